// A rewrite writes the new text over the old one in place (StoreFile.cpp).
// Before it does, the journal records both texts:
//
//   "corvex store journal 1 <old size> <new size>\n" <old text> <new text>
//   <SHA-256 of all that, 64 hex digits> "\n"
//
// It is written whole and flushed as an unnamed file, then linked under its
// name, so it is never seen half written; one that does not read back whole
// with its digest was not written by this provider and is never trusted.
//
// Other firmware components write the store too, under the same lock but
// knowing nothing of the journal. So a journal found before an operation is
// compared with the store, and applied only to what its own rewrite left:
//   - the new text: the rewrite finished;
//   - the old text: it never began;
//   - a prefix of the new text over the rest of the old one (cut short in the
//     write), or the whole new text not yet cut to its length: the old text
//     goes back;
//   - anything else was written since: it stays.
// The journal goes in each case.
#include "StoreJournal.h"

#include "Sha256.h"
#include "StoreIo.h"
#include "base/StorePaths.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

namespace corvex::store::journal {
namespace {

constexpr char kJournal[] = CONCRETE_JOB_STORE ".journal";
// The journal under construction where the folder has no unnamed files.
constexpr char kPartialJournal[] = CONCRETE_JOB_STORE ".journal.new";
constexpr char kMagic[] = "corvex store journal 1 ";
constexpr std::size_t kDigestLine = 65;
constexpr std::size_t kPage = 4096;

struct Record {
    std::string oldText;
    std::string newText;
};

std::string Encode(const std::string &oldText, const std::string &newText)
{
    std::string body = kMagic + std::to_string(oldText.size()) + " " +
                       std::to_string(newText.size()) + "\n";
    body.reserve(body.size() + oldText.size() + newText.size() + kDigestLine);
    body += oldText;
    body += newText;
    const std::string digest = Sha256Hex(body);
    return body + digest + "\n";
}

bool ParseSize(std::string_view text, std::size_t &out)
{
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (error != std::errc() || end != text.data() + text.size() || text.empty() ||
        value > SIZE_MAX / 4)
        return false;
    out = static_cast<std::size_t>(value);
    return true;
}

// The record, when the bytes are a whole journal.
bool Decode(const std::string &bytes, Record &record)
{
    const std::string_view all(bytes);
    const std::size_t magic = sizeof kMagic - 1;
    const std::size_t eol = all.find('\n');
    if (all.compare(0, magic, kMagic) != 0 || eol == std::string_view::npos)
        return false;
    const std::string_view sizes = all.substr(magic, eol - magic);
    const std::size_t blank = sizes.find(' ');
    std::size_t oldSize = 0;
    std::size_t newSize = 0;
    if (blank == std::string_view::npos || !ParseSize(sizes.substr(0, blank), oldSize) ||
        !ParseSize(sizes.substr(blank + 1), newSize))
        return false;
    const std::size_t head = eol + 1;
    if (all.size() != head + oldSize + newSize + kDigestLine || all.back() != '\n')
        return false;
    const std::string_view body = all.substr(0, head + oldSize + newSize);
    if (Sha256Hex(body) != all.substr(body.size(), kDigestLine - 1))
        return false;
    record.oldText.assign(all.substr(head, oldSize));
    record.newText.assign(all.substr(head + oldSize, newSize));
    return true;
}

// Only a journal of the broker's user, the store's owner or root is trusted:
// anyone else could plant one to have it copied into the store.
bool TrustedOwner(uid_t owner, uid_t storeOwner)
{
    return owner == ::geteuid() || owner == storeOwner || owner == 0;
}

std::string AsideName(const char *path)
{
    unsigned char random[6] = {};
    if (::getrandom(random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
        const auto mix = static_cast<std::uint64_t>(::getpid()) ^ static_cast<std::uint64_t>(::time(nullptr));
        for (std::size_t i = 0; i < sizeof random; ++i)
            random[i] = static_cast<unsigned char>(mix >> (8 * i));
    }
    std::string name = std::string(path) + ".aside-";
    static const char digits[] = "0123456789abcdef";
    for (const unsigned char byte : random) {
        name += digits[byte >> 4];
        name += digits[byte & 0x0f];
    }
    return name;
}

// Takes what stands at the path away without following it: a file, link or
// FIFO is unlinked, an empty folder removed, a full one renamed aside. True
// when the path is free.
bool MoveAside(const char *path)
{
    struct stat st {};
    if (::lstat(path, &st) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(st.st_mode))
        return ::unlink(path) == 0 || errno == ENOENT;
    if (::rmdir(path) == 0 || errno == ENOENT)
        return true;
    if (errno != ENOTEMPTY && errno != EEXIST)
        return false;
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (::renameat2(AT_FDCWD, path, AT_FDCWD, AsideName(path).c_str(), RENAME_NOREPLACE) == 0) {
            SyncFolder();
            return true;
        }
        if (errno != EEXIST)
            return false;
    }
    return false;
}

std::size_t CommonPrefix(const std::string &a, const std::string &b)
{
    const std::size_t n = std::min(a.size(), b.size());
    std::size_t i = 0;
    while (i < n && a[i] == b[i])
        ++i;
    return i;
}

// Where the equal tail of two texts of one size begins.
std::size_t EqualTailFrom(const std::string &a, const std::string &b)
{
    std::size_t i = a.size();
    while (i > 0 && a[i - 1] == b[i - 1])
        --i;
    return i;
}

// What writing the new text over the old one leaves when cut short:
// new[0, k) followed by old[k, ...), for some k up to the new text's size.
bool CutShort(const std::string &store, const Record &r)
{
    if (store.size() > r.oldText.size())
        return store.size() <= r.newText.size() && CommonPrefix(store, r.newText) == store.size();
    if (store.size() < r.oldText.size())
        return false;
    return EqualTailFrom(store, r.oldText) <= CommonPrefix(store, r.newText);
}

bool Settle(const Record &record, std::string &why)
{
    UniqueFd store = OpenRegular(CONCRETE_JOB_STORE, O_RDWR);
    if (!store && errno != ENOENT) {
        why = "it is not a regular file of its own";
        return false;
    }
    std::string current;
    if (store && !ReadAll(store.get(), current)) {
        why = "it cannot be read";
        return false;
    }
    if (store && current != record.newText && current != record.oldText && CutShort(current, record) &&
        !PutBack(store.get(), current, record.oldText)) {
        why = "the rewrite that was cut short cannot be undone";
        return false;
    }
    return true;
}

}  // namespace

bool PutBack(int fd, const std::string &current, const std::string &oldText)
{
    // Cut first: what is left is a prefix of the new text, as before.
    std::size_t size = current.size();
    if (size > oldText.size()) {
        if (::ftruncate(fd, static_cast<off_t>(oldText.size())) != 0)
            return false;
        size = oldText.size();
    } else if (size < oldText.size()) {
        if (!WriteAllAt(fd, oldText.data() + size, oldText.size() - size, size))
            return false;
    }
    // Then the part that differs, backwards one page at a time: a page is
    // written whole or not at all, so a process that dies here leaves a
    // prefix of the new text over the rest of the old one again.
    std::size_t end = EqualTailFrom(current.substr(0, std::min(size, current.size())),
                                    oldText.substr(0, std::min(size, current.size())));
    while (end > 0) {
        const std::size_t begin = (end - 1) / kPage * kPage;
        if (!WriteAllAt(fd, oldText.data() + begin, end - begin, begin))
            return false;
        end = begin;
    }
    return ::fsync(fd) == 0;
}

bool Recover(std::string &why, bool &found)
{
    found = false;
    UniqueFd fd = OpenRegular(kJournal, O_RDONLY);
    if (!fd) {
        if (errno == ENOENT)
            return true;
        if (errno != ELOOP && errno != EINVAL && errno != EACCES) {
            why = std::string("its journal cannot be opened: ") + std::strerror(errno);
            return false;
        }
        MoveAside(kJournal);  // a link, FIFO, device, folder or another's file: not ours
        return true;
    }
    struct stat journal {};
    struct stat store {};
    if (::lstat(CONCRETE_JOB_STORE, &store) != 0)
        store.st_uid = ::geteuid();
    std::string bytes;
    if (::fstat(fd.get(), &journal) != 0 || !ReadAll(fd.get(), bytes)) {
        why = std::string("its journal cannot be read: ") + std::strerror(errno);
        return false;
    }
    fd.reset();
    found = true;
    Record record;
    if (!TrustedOwner(journal.st_uid, store.st_uid) || !Decode(bytes, record)) {
        MoveAside(kJournal);
        return true;
    }
    if (!Settle(record, why))
        return false;
    // A journal the broker may not remove (root's, for a broker of another
    // user) stays; it is settled again each time, and changes nothing once
    // the store has moved on.
    if (::unlink(kJournal) == 0)
        SyncFolder();
    return true;
}

bool Pending()
{
    struct stat journal {};
    if (::lstat(kJournal, &journal) != 0 || !S_ISREG(journal.st_mode))
        return false;
    struct stat store {};
    if (::lstat(CONCRETE_JOB_STORE, &store) != 0)
        store.st_uid = ::geteuid();
    return TrustedOwner(journal.st_uid, store.st_uid);
}

Begun Begin(const std::string &oldText, const std::string &newText, mode_t mode)
{
    const std::string bytes = Encode(oldText, newText);
    const mode_t access = mode & 0777;
    bool named = false;
    UniqueFd fd(::open(StoreFolder().c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, access));
    if (fd) {
        // Never trusted, and not needed here: left half written by a rewrite
        // that died where the folder had no unnamed files, or put there.
        MoveAside(kPartialJournal);
    } else {
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            return Begun::Failed;
        if (!MoveAside(kPartialJournal))
            return Begun::Blocked;
        fd.reset(::open(kPartialJournal, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                        access));
        if (!fd)
            return errno == EEXIST ? Begun::Blocked : Begun::Failed;
        named = true;
    }
    const auto drop = [&](Begun result) {
        if (named)
            ::unlink(kPartialJournal);
        return result;
    };
    if (::fchmod(fd.get(), access) != 0 || !WriteAll(fd.get(), bytes.data(), bytes.size()) ||
        ::fsync(fd.get()) != 0)
        return drop(Begun::Failed);

    // A name that is taken is freed once; what cannot be freed blocks.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int linked = named ? ::rename(kPartialJournal, kJournal)
                                 : ::linkat(AT_FDCWD, DescriptorPath(fd.get()).c_str(), AT_FDCWD,
                                            kJournal, AT_SYMLINK_FOLLOW);
        if (linked == 0) {
            if (SyncFolder())
                return Begun::Journaled;
            ::unlink(kJournal);
            return Begun::Failed;
        }
        const bool taken = errno == EEXIST || errno == EISDIR || errno == ENOTEMPTY ||
                           errno == EPERM || errno == EACCES || errno == ENOTDIR;
        if (!taken)
            return drop(Begun::Failed);
        if (attempt > 0 || !MoveAside(kJournal))
            return drop(Begun::Blocked);
    }
    return drop(Begun::Blocked);
}

bool End() { return ::unlink(kJournal) == 0 && SyncFolder(); }

}  // namespace corvex::store::journal
