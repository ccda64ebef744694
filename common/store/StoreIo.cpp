#include "StoreIo.h"

#include "base/StorePaths.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace corvex::store {

std::string StoreFolder()
{
    const std::string store(CONCRETE_JOB_STORE);
    const std::size_t slash = store.rfind('/');
    return slash == 0 ? "/" : store.substr(0, slash);
}

UniqueFd OpenRegular(const char *path, int access)
{
    UniqueFd fd(::open(path, access | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return fd;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return UniqueFd();
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return UniqueFd();
    }
    // O_NONBLOCK only kept the open from waiting on a FIFO: reads and writes
    // of a regular file ignore it, so it stays (two calls fewer an open).
    return fd;
}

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

bool WriteAllAt(int fd, const char *data, std::size_t size, std::size_t at)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(at + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool OverwriteInPlace(int fd, const std::string &bytes)
{
    return WriteAllAt(fd, bytes.data(), bytes.size(), 0) &&
           ::ftruncate(fd, static_cast<off_t>(bytes.size())) == 0 && ::fsync(fd) == 0;
}

bool SyncFolder()
{
    UniqueFd dir(::open(StoreFolder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return dir && ::fsync(dir.get()) == 0;
}

std::string DescriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace corvex::store
