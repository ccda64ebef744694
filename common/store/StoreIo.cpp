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

UniqueFd OpenRegular(const char *path, int access, off_t *size)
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
    if (size != nullptr)
        *size = st.st_size;
    return fd;
}

bool ReadAll(int fd, std::string &out, off_t size)
{
    // One byte more than the size asked for: a read that stops at the size
    // is the end of the file, and saves the read that would return 0.
    std::size_t room = size >= 0 ? static_cast<std::size_t>(size) + 1 : 8192;
    std::size_t done = 0;
    out.clear();
    for (;;) {
        if (out.size() < done + room)
            out.resize(done + room);
        const ssize_t n = ::pread(fd, &out[done], room, static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            out.clear();
            return false;
        }
        done += static_cast<std::size_t>(n);
        if (n == 0 || (size >= 0 && done == static_cast<std::size_t>(size))) {
            out.resize(done);
            return true;
        }
        room = done < 8192 ? 8192 : done;  // grown: read on in larger steps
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
