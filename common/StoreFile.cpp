// The store file lives in a world-writable /tmp and may be locked, by the
// controller's lock service, on its own inode. So it is never replaced: a
// rewrite writes the new text over the old one in place, under a rollback
// journal that holds the old bytes until the new ones are on disk.
//
//   1. build the new text and check that it loads back with every entry;
//   2. write the old bytes to "<store>.journal" (complete under a temporary
//      name, flushed, then renamed, so a partial journal is never seen);
//   3. write the new text into the store from offset 0, cut it to its length,
//      flush; a failure here puts the old bytes back at once;
//   4. remove the journal.
// A journal found before an operation is left by a rewrite that died between
// 2 and 4: its bytes go back into the store first.
//
// Every path is opened without following a symlink and without blocking, and
// only a regular file is accepted.
#include "StoreFile.h"

#include "StorePaths.h"
#include "UniqueFd.h"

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

constexpr char kJournal[] = CONCRETE_JOB_STORE ".journal";
// The journal while it is written; one left by a rewrite that died is never trusted.
constexpr char kPartialJournal[] = CONCRETE_JOB_STORE ".journal.new";
// iniparser refuses to load a line of more characters than this (newline excluded).
constexpr std::size_t kMaxLoadableLine = 1022;
constexpr mode_t kNewStoreMode = 0644;
constexpr int kOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

std::string StoreFolder()
{
    const std::string store(CONCRETE_JOB_STORE);
    const std::size_t slash = store.rfind('/');
    return slash == 0 ? "/" : store.substr(0, slash);
}

// Opens an existing path as a regular file; invalid (errno set) otherwise.
UniqueFd OpenRegular(const char *path, int access)
{
    UniqueFd fd(::open(path, access | kOpenFlags));
    if (!fd)
        return fd;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return UniqueFd();
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return UniqueFd();
    }
    // Reads and writes of a regular file block as usual.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return UniqueFd();
    return fd;
}

// The file a descriptor holds, by a name that does not depend on its path.
std::string DescriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

bool ReadAll(int fd, std::string &out)
{
    out.clear();
    char buffer[8192];
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            return true;
        out.append(buffer, static_cast<std::size_t>(n));
        at += n;
    }
}

bool WriteAll(int fd, const char *data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Makes the file hold exactly these bytes, on disk.
bool OverwriteInPlace(int fd, const std::string &bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n =
            ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return ::ftruncate(fd, static_cast<off_t>(bytes.size())) == 0 && ::fsync(fd) == 0;
}

bool SyncFolder()
{
    UniqueFd dir(::open(StoreFolder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return dir && ::fsync(dir.get()) == 0;
}

// Only a journal of ours, of the store's owner or of root is trusted: any
// other user could plant one in /tmp to have it copied into the store.
bool TrustedOwner(uid_t owner, const struct stat &store)
{
    return owner == ::geteuid() || owner == store.st_uid || owner == 0;
}

// The store, opened for the rewrite; created empty (mode 0644) when missing,
// so there is always an inode to keep.
UniqueFd OpenStoreForWriting()
{
    UniqueFd fd = OpenRegular(CONCRETE_JOB_STORE, O_RDWR);
    if (fd || errno != ENOENT)
        return fd;
    fd.reset(::open(CONCRETE_JOB_STORE, O_RDWR | O_CREAT | O_EXCL | kOpenFlags, kNewStoreMode));
    if (!fd || ::fchmod(fd.get(), kNewStoreMode) != 0)
        return UniqueFd();
    return OpenRegular(CONCRETE_JOB_STORE, O_RDWR);
}

// Puts a left-behind journal back into the store and removes it. True when
// there was none or it was rolled back.
bool RollBack()
{
    if (::unlink(kPartialJournal) != 0 && errno != ENOENT)
        return false;
    UniqueFd journal = OpenRegular(kJournal, O_RDONLY);
    if (!journal)
        return errno == ENOENT;
    UniqueFd store = OpenStoreForWriting();
    struct stat storeStat {};
    struct stat journalStat {};
    if (!store || ::fstat(store.get(), &storeStat) != 0 ||
        ::fstat(journal.get(), &journalStat) != 0 || !TrustedOwner(journalStat.st_uid, storeStat))
        return false;
    std::string old;
    if (!ReadAll(journal.get(), old) || !OverwriteInPlace(store.get(), old))
        return false;
    return ::unlink(kJournal) == 0 && SyncFolder();
}

// Writes the old bytes as the journal: complete and flushed under a
// temporary name before the rename makes it the journal.
bool WriteJournal(const std::string &old, mode_t mode)
{
    UniqueFd fd(::open(kPartialJournal, O_WRONLY | O_CREAT | O_EXCL | kOpenFlags, mode & 0777));
    if (!fd)
        return false;
    const bool ok = ::fchmod(fd.get(), mode & 0777) == 0 && WriteAll(fd.get(), old.data(), old.size()) &&
                    ::fsync(fd.get()) == 0 && fd.close() &&
                    ::rename(kPartialJournal, kJournal) == 0;
    if (!ok) {
        ::unlink(kPartialJournal);
        return false;
    }
    return SyncFolder();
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

// The text loads back (from memory, never from a path in /tmp) with every
// entry and value of the dictionary.
bool LoadsBack(const dictionary *d, const std::string &text)
{
    UniqueFd memory(::memfd_create("ConcreteJob.ini", MFD_CLOEXEC));
    if (!memory || !WriteAll(memory.get(), text.data(), text.size()))
        return false;
    Dictionary reloaded(iniparser_load(DescriptorPath(memory.get()).c_str()));
    return reloaded && SameEntries(d, reloaded.get());
}

}  // namespace

bool JournalPending()
{
    struct stat st {};
    return ::lstat(kJournal, &st) == 0 || ::lstat(kPartialJournal, &st) == 0;
}

Dictionary LoadStore()
{
    if (!RollBack())
        return nullptr;
    UniqueFd fd = OpenRegular(CONCRETE_JOB_STORE, O_RDONLY);
    if (!fd)
        return errno == ENOENT ? Dictionary(dictionary_new(0)) : nullptr;
    return Dictionary(iniparser_load(DescriptorPath(fd.get()).c_str()));
}

bool WriteStore(const dictionary *d)
{
    std::string text;
    if (!Dump(d, text) || !MakeLinesLoadable(text) || !LoadsBack(d, text))
        return false;

    UniqueFd store = OpenStoreForWriting();
    struct stat st {};
    std::string old;
    if (!store || ::fstat(store.get(), &st) != 0 || !ReadAll(store.get(), old))
        return false;
    if (old == text)
        return true;
    if (!WriteJournal(old, st.st_mode))
        return false;
    if (OverwriteInPlace(store.get(), text) && ::unlink(kJournal) == 0)
        return true;
    // The old bytes fit in the blocks the store already has. Should even
    // that fail, the journal stays and the next operation rolls it back.
    if (OverwriteInPlace(store.get(), old))
        ::unlink(kJournal);
    return false;
}

}  // namespace corvex::store
