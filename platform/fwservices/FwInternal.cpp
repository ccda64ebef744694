/*
 * Implements the file access, checksum and number parsing that the services build on.
 * WriteFileAtomic runs EnsureStateDir itself, so its callers need no setup, while ReadSmallFile
 * answers false for a missing file and leaves the fallback to its caller. Crc32 works from a
 * constant table computed at compile time. No mutable state is kept in memory here; processes
 * share what they know through the files.
 */
#include "FwInternal.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace corvex::fwservices {

namespace {

constexpr std::array<std::uint32_t, 256> MakeCrcTable()
{
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k)
            c = (c & 1U) ? (0xEDB88320U ^ (c >> 1)) : (c >> 1);
        table[n] = c;
    }
    return table;
}

constexpr std::array<std::uint32_t, 256> kCrcTable = MakeCrcTable();

bool MakeDir(const std::string &path)
{
    // EEXIST covers a directory made by another process meanwhile, but also a plain file of that
    // name, hence the check below.
    if (::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    return false;
}

}  // namespace

bool EnsureStateDir()
{
    const std::string dir = kStateDir;
    // Makes "/var", "/var/lib" and "/var/lib/fwservices" in turn. Starting at 1 skips the empty
    // prefix before the first slash.
    for (std::size_t i = 1; i <= dir.size(); ++i) {
        if ((i == dir.size() || dir[i] == '/') && !MakeDir(dir.substr(0, i)))
            return false;
    }
    return true;
}

bool ReadSmallFile(const char *path, std::string &out, std::size_t max)
{
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd)
        return false;
    out.clear();
    char buf[512];
    // A file longer than max is cut, not refused.
    while (out.size() < max) {
        const std::size_t want = std::min(sizeof buf, max - out.size());
        const ssize_t got = ::read(fd.get(), buf, want);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (got == 0)
            break;
        out.append(buf, static_cast<std::size_t>(got));
    }
    return true;
}

bool WriteFileAtomic(const char *path, const std::string &content)
{
    if (!EnsureStateDir())
        return false;
    std::string tmp = std::string(path) + ".XXXXXX";
    UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
    if (!fd)
        return false;
    // mkostemp creates the file with mode 0600, which would shut out readers running as another
    // user.
    bool ok = ::fchmod(fd.get(), 0644) == 0;
    std::size_t done = 0;
    while (ok && done < content.size()) {
        const ssize_t put = ::write(fd.get(), content.data() + done, content.size() - done);
        if (put < 0 && errno == EINTR)
            continue;
        ok = put > 0;
        if (ok)
            done += static_cast<std::size_t>(put);
    }
    fd.reset();
    ok = ok && ::rename(tmp.c_str(), path) == 0;
    if (!ok)
        ::unlink(tmp.c_str());
    return ok;
}

std::uint32_t Crc32(std::uint32_t crc, const unsigned char *data, std::size_t size)
{
    // The inversion here undoes the one at the previous call's return, which is what lets results
    // be chained.
    crc = ~crc;
    for (std::size_t i = 0; i < size; ++i)
        crc = kCrcTable[(crc ^ data[i]) & 0xFFU] ^ (crc >> 8);
    return ~crc;
}

bool ParseInt(const char *text, long long min, long long max, long long &value)
{
    if (text == nullptr || *text == '\0')
        return false;
    errno = 0;
    char *end = nullptr;
    const long long v = std::strtoll(text, &end, 10);
    // "12x" fails because end stops at the x, and overflow shows in errno. On failure value keeps
    // what it had.
    if (errno != 0 || end == text || *end != '\0' || v < min || v > max)
        return false;
    value = v;
    return true;
}

}  // namespace corvex::fwservices
