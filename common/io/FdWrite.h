// Whole writes to a descriptor, shared by the library, the flasher and the
// trace facility (header only: each of them is built on its own).
#ifndef CORVEX_FD_WRITE_H
#define CORVEX_FD_WRITE_H

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <ctime>
#include <pthread.h>
#include <unistd.h>

namespace corvex {

// Writes every byte, retrying an interrupted write; false on the first failure.
inline bool WriteAll(int fd, const void *data, std::size_t size)
{
    const char *at = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t put = ::write(fd, at, size);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        at += put;
        size -= static_cast<std::size_t>(put);
    }
    return true;
}

// The same to a stream that may be a pipe whose reader has gone (the broker's
// standard output or error): SIGPIPE is blocked in this thread around the write
// and the one the write raised is taken back, so the broker lives on and no
// disposition changes. Best effort; errno is kept.
inline void WriteAllWithoutSigpipe(int fd, const void *data, std::size_t size)
{
    sigset_t pipe;
    sigset_t saved;
    sigset_t pending;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    if (pthread_sigmask(SIG_BLOCK, &pipe, &saved) != 0)
        return;
    // A SIGPIPE already pending is not ours to take.
    sigemptyset(&pending);
    const bool pendingBefore = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    const int savedErrno = errno;
    if (fd >= 0)
        (void)WriteAll(fd, data, size);
    if (!pendingBefore) {
        sigemptyset(&pending);
        if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
            const struct timespec now = {0, 0};
            while (sigtimedwait(&pipe, nullptr, &now) < 0 && errno == EINTR) {
            }
        }
    }
    errno = savedErrno;
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

}  // namespace corvex

#endif
