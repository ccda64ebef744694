// The store file lives in a world-writable /tmp and may be locked, by the
// controller's lock service, on its own inode. So it is never replaced: a
// rewrite writes the new text over the old one in place, under a rollback
// journal (StoreJournal.cpp):
//
//   1. build the new text and check that it loads back with every entry;
//   2. write the journal of old and new text;
//   3. write the new text into the store from offset 0, cut it to its length,
//      flush; a failure here puts the old bytes back at once;
//   4. remove the journal.
// Before every load, a journal left by a rewrite that died is settled.
//
// A load reads the store's bytes from a descriptor, checks that iniparser
// reads every line of them, and only then has iniparser parse them (from
// memory): a store it would refuse costs one line of our own on standard
// error, naming the store, and none of iniparser's.
//
// Every path is opened without following a symlink and without blocking, and
// only a regular file is accepted.
#include "StoreFile.h"

#include "StoreIo.h"
#include "StoreJournal.h"
#include "base/StorePaths.h"
#include "StoreReport.h"
#include "StoreSyntax.h"
#include "io/UniqueFd.h"

#include <iniparser.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace corvex::store {

void DictionaryFree::operator()(dictionary *d) const { iniparser_freedict(d); }

namespace {

// iniparser refuses to load a line of more characters than this (newline excluded).
constexpr std::size_t kMaxLoadableLine = 1022;
constexpr mode_t kNewStoreMode = 0644;
constexpr std::size_t kPage = 4096;

// The store, opened for the rewrite; created empty (mode 0644) when missing,
// so there is always an inode to keep.
UniqueFd OpenStoreForWriting()
{
    UniqueFd fd = OpenRegular(CONCRETE_JOB_STORE, O_RDWR);
    if (fd || errno != ENOENT)
        return fd;
    fd.reset(::open(CONCRETE_JOB_STORE, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                    kNewStoreMode));
    // Made here, so a regular file: not opened a second time.
    if (!fd || ::fchmod(fd.get(), kNewStoreMode) != 0)
        return UniqueFd();
    return fd;
}

// Without a journal only a rewrite that cannot be left half done is safe:
// one write within the first page that needs no cut afterwards, which the
// kernel makes whole or not at all even for a process killed during it.
bool SafeWithoutJournal(const std::string &oldText, const std::string &newText)
{
    return newText.size() >= oldText.size() && newText.size() <= kPage;
}

// ---- the new text ---------------------------------------------------------

// iniparser cuts a value at ';' or '#', strips blanks at either end and
// takes a leading quote as the start of a quoted value: such a value, dumped
// as it is, would load back as another value.
bool NeedsQuotes(const char *value)
{
    if (value == nullptr || value[0] == '\0')
        return false;
    const std::size_t len = std::strlen(value);
    const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    return std::strpbrk(value, ";#") != nullptr || blank(value[0]) || blank(value[len - 1]) ||
           value[0] == '"' || value[0] == '\'';
}

// For the length of a dump, the values that need it stand in the dictionary
// in quotes (iniparser reads "..." and '...' back without them); the
// original values are back in place when this goes out of scope.
class QuotedValues {
public:
    explicit QuotedValues(const dictionary *d) : d_(const_cast<dictionary *>(d)) {}
    ~QuotedValues()
    {
        for (const Swap &s : swaps_) {
            std::free(d_->val[s.slot]);
            d_->val[s.slot] = s.original;
        }
    }
    QuotedValues(const QuotedValues &) = delete;
    QuotedValues &operator=(const QuotedValues &) = delete;

    // False when a value holds both quote characters and so cannot be
    // written in a form that loads back.
    bool Apply()
    {
        for (ssize_t i = 0; i < d_->size; ++i) {
            char *value = d_->val[i];
            if (d_->key[i] == nullptr || !NeedsQuotes(value))
                continue;
            const char quote = std::strchr(value, '"') == nullptr ? '"' : '\'';
            if (std::strchr(value, quote) != nullptr)
                return false;
            const std::string quoted = quote + std::string(value) + quote;
            char *copy = strdup(quoted.c_str());
            if (copy == nullptr)
                return false;
            swaps_.push_back({i, value});
            d_->val[i] = copy;
        }
        return true;
    }

private:
    struct Swap {
        ssize_t slot;
        char *original;
    };
    dictionary *d_;
    std::vector<Swap> swaps_;
};

// The reloaded text holds exactly the entries the dump writes, with the same
// values (a section entry or a missing value counts as the empty text). An
// entry under no section is left out by the dump, as the garbage it is.
bool SameEntries(const dictionary *expected, const dictionary *reloaded)
{
    std::unordered_set<std::string_view> sections;
    for (ssize_t i = 0; i < expected->size; ++i) {
        if (expected->key[i] != nullptr && std::strchr(expected->key[i], ':') == nullptr)
            sections.emplace(expected->key[i]);
    }
    // Without sections the dump writes every entry as a loose line.
    if (sections.empty())
        return reloaded->n == expected->n;

    std::unordered_map<std::string_view, std::string_view> loaded;
    loaded.reserve(static_cast<std::size_t>(reloaded->n));
    for (ssize_t i = 0; i < reloaded->size; ++i) {
        if (reloaded->key[i] != nullptr)
            loaded.emplace(reloaded->key[i], reloaded->val[i] != nullptr ? reloaded->val[i] : "");
    }
    std::size_t written = 0;
    for (ssize_t i = 0; i < expected->size; ++i) {
        const char *key = expected->key[i];
        if (key == nullptr)
            continue;
        const char *colon = std::strchr(key, ':');
        if (colon != nullptr &&
            sections.count(std::string_view(key, static_cast<std::size_t>(colon - key))) == 0)
            continue;
        ++written;
        const auto found = loaded.find(key);
        const std::string_view value = expected->val[i] != nullptr ? expected->val[i] : "";
        if (found == loaded.end() || found->second != value)
            return false;
    }
    return written == loaded.size();
}

// An entry line in its shortest form, "key=value" (iniparser reads blanks
// around the '=' or none alike); other lines stay as they are.
std::string Compact(const std::string &line)
{
    const std::size_t eq = line.find('=');
    if (line.empty() || line[0] == '[' || eq == std::string::npos)
        return line;
    std::size_t keyEnd = eq;
    while (keyEnd > 0 && line[keyEnd - 1] == ' ')
        --keyEnd;
    const std::size_t value = eq + 1 < line.size() && line[eq + 1] == ' ' ? eq + 2 : eq + 1;
    return line.substr(0, keyEnd) + "=" + line.substr(value);
}

// The dump pads every key to 30 characters, so a line that loaded can come
// back longer than iniparser loads: such lines go out compact. False when a
// line is too long even so (a value no line can carry).
bool MakeLinesLoadable(std::string &text)
{
    std::size_t longest = 0;
    for (std::size_t start = 0, end = 0; start < text.size(); start = end + 1) {
        end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        longest = std::max(longest, end - start);
    }
    if (longest <= kMaxLoadableLine)
        return true;
    std::string out;
    bool changed = false;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (line.size() > kMaxLoadableLine) {
            line = Compact(line);
            if (line.size() > kMaxLoadableLine)
                return false;
            changed = true;
        }
        out += line;
        if (end < text.size())
            out += '\n';
        start = end + 1;
    }
    if (changed)
        text.swap(out);
    return true;
}

// iniparser_dump_ini's text, values that would not load back as they are
// quoted. False when there is no such text.
bool Dump(const dictionary *d, std::string &out)
{
    QuotedValues quoted(d);
    if (!quoted.Apply())
        return false;
    char *text = nullptr;
    std::size_t size = 0;
    FILE *memory = ::open_memstream(&text, &size);
    if (memory == nullptr)
        return false;
    iniparser_dump_ini(d, memory);
    bool ok = std::ferror(memory) == 0;
    if (std::fclose(memory) != 0)
        ok = false;
    try {
        if (ok && text != nullptr)
            out.assign(text, size);
    } catch (...) {
        ok = false;
    }
    std::free(text);
    return ok && text != nullptr;
}

// The dictionary of a store text that `path` holds; null, with the reason,
// when iniparser would not load it.
Dictionary Parse(const std::string &text, const std::string &path, std::string &why)
{
    if (!LoadsCleanly(text, why))
        return nullptr;
    Dictionary d(iniparser_load(path.c_str()));
    if (!d)
        why = "iniparser could not load it";
    return d;
}

// Makes the store hold the text, in place under the journal.
bool Rewrite(const std::string &text)
{
    UniqueFd store = OpenStoreForWriting();
    struct stat st {};
    std::string old;
    if (!store || ::fstat(store.get(), &st) != 0 || !ReadAll(store.get(), old))
        return false;
    if (old == text)
        return true;
    switch (journal::Begin(old, text, st.st_mode)) {
    case journal::Begun::Journaled:
        break;
    case journal::Begun::Failed:
        return false;
    case journal::Begun::Blocked:
        if (!SafeWithoutJournal(old, text)) {
            ReportRewriteRefused("its journal's path is taken by something this broker may not remove");
            return false;
        }
        if (WriteAllAt(store.get(), text.data(), text.size(), 0) && ::fsync(store.get()) == 0)
            return true;
        if (OverwriteInPlace(store.get(), old))
            return false;
        ReportRewriteRefused("a failed write could not be undone");
        return false;
    }
    if (OverwriteInPlace(store.get(), text) && journal::End())
        return true;
    // Should even putting the old text back fail, the journal stays and the
    // next operation settles it.
    std::string now;
    if (ReadAll(store.get(), now) && journal::PutBack(store.get(), now, old))
        journal::End();
    return false;
}

}  // namespace

StoreRead ReadStoreText(std::string &text, UniqueFd &fd, bool &journalFound)
{
    std::string why;
    if (!journal::Recover(why, journalFound)) {
        ReportLoadFailure(why);
        return StoreRead::Failed;
    }
    off_t size = -1;
    fd = OpenRegular(CONCRETE_JOB_STORE, O_RDONLY, &size);
    if (!fd) {
        if (errno == ENOENT)
            return StoreRead::Missing;
        ReportLoadFailure(errno == EINVAL || errno == ELOOP ? "it is not a regular file"
                                                            : std::strerror(errno));
        return StoreRead::Failed;
    }
    if (!ReadAll(fd.get(), text, size)) {
        ReportLoadFailure(std::strerror(errno));
        return StoreRead::Failed;
    }
    return StoreRead::Text;
}

Dictionary ParseStoreText(const std::string &text, int fd)
{
    // The bytes just read: others write the store only under the lock.
    std::string why;
    Dictionary d = Parse(text, DescriptorPath(fd), why);
    if (!d)
        ReportLoadFailure(why);
    return d;
}

bool JournalPending()
{
    return journal::Pending();
}

Dictionary LoadStore()
{
    std::string text;
    UniqueFd fd;
    bool journalFound = false;
    switch (ReadStoreText(text, fd, journalFound)) {
    case StoreRead::Text:
        return ParseStoreText(text, fd.get());
    case StoreRead::Missing:
        return Dictionary(dictionary_new(0));
    case StoreRead::Failed:
        break;
    }
    return nullptr;
}

bool WriteStore(const dictionary *d, std::string &written, Dictionary &reloaded)
{
    // Only the text to be written is verified; its parse is what the caller
    // may keep, since it is exactly the written bytes' parse.
    std::string text;
    if (!Dump(d, text) || !MakeLinesLoadable(text))
        return false;
    // Loaded back from memory, never from a path in /tmp.
    UniqueFd memory(::memfd_create("ConcreteJob.ini", MFD_CLOEXEC));
    if (!memory || !WriteAll(memory.get(), text.data(), text.size()))
        return false;
    std::string why;
    Dictionary parsed = Parse(text, DescriptorPath(memory.get()), why);
    if (!parsed || !SameEntries(d, parsed.get()) || !Rewrite(text))
        return false;
    written.swap(text);
    reloaded = std::move(parsed);
    return true;
}

}  // namespace corvex::store
