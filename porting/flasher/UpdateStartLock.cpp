// flock on an open file description of each call's own, so threads of one
// process exclude each other as other processes do; the kernel drops it when
// its holder dies.
#include "UpdateStartLock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

namespace corvex::porting {

UpdateStartLock::UpdateStartLock()
    // O_NONBLOCK: a FIFO planted at the path never blocks the open.
    : fd_(::open(kUpdateStartLockFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600))
{
    struct stat st {};
    if (!fd_ || ::fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return;
    int locked;
    do {
        locked = ::flock(fd_.get(), LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    held_ = locked == 0;
}

}  // namespace corvex::porting
