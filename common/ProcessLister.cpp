// The lister runs from a fixed system folder with a small fixed environment,
// so neither the broker's PATH nor its COLUMNS (which cuts command lines)
// changes what it lists, and it inherits no descriptor but the pipe and the
// standard streams. It gets a bounded time; then it is killed and reaped.
#include "ProcessLister.h"

#include "UniqueFd.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace corvex::store {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char *kListers[] = {"/bin/ps", "/usr/bin/ps"};
constexpr std::chrono::milliseconds kListerTime(5000);
// fgets-sized pieces: at most this many characters each.
constexpr std::size_t kPieceSize = 1023;

const char *FindLister()
{
    for (const char *path : kListers) {
        struct stat st {};
        if (::stat(path, &st) == 0 && S_ISREG(st.st_mode) && ::access(path, X_OK) == 0)
            return path;
    }
    return nullptr;
}

// Closes every descriptor from 3 up; only async-signal-safe calls (a forked child).
void CloseFrom3(long maxFd)
{
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, 3U, ~0U, 0U) == 0)
        return;
#endif
    for (long fd = 3; fd < maxFd; ++fd)
        ::close(static_cast<int>(fd));
}

// The started lister: killed and reaped when it goes out of scope unscathed.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) {}
    ~Child()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            Reap(status, 0);
        }
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    enum class End { Exited, Unknown, TimedOut };

    // Waits until the deadline (the child then dies with this object).
    // Unknown: a broker that reaps its children itself (SIGCHLD ignored, or
    // a handler that waits for any child) took the status first.
    End Wait(Clock::time_point deadline, int &status)
    {
        for (auto pause = std::chrono::microseconds(100);;) {
            const pid_t done = Reap(status, WNOHANG);
            if (done == pid_) {
                pid_ = -1;
                return End::Exited;
            }
            if (done < 0) {
                pid_ = -1;
                return End::Unknown;
            }
            const auto now = Clock::now();
            if (now >= deadline)
                return End::TimedOut;
            std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
            pause = std::min(pause * 2, std::chrono::microseconds(10000));
        }
    }

private:
    pid_t Reap(int &status, int flags)
    {
        for (;;) {
            const pid_t done = ::waitpid(pid_, &status, flags);
            if (done >= 0 || errno != EINTR)
                return done;
        }
    }
    pid_t pid_;
};

// Reads the listing until its end or the deadline; false on a read error or
// when the deadline passed first.
bool ReadListing(int fd, Clock::time_point deadline, const char *pattern, bool &listed)
{
    std::string piece;
    piece.reserve(kPieceSize);
    const auto check = [&] {
        if (std::strstr(piece.c_str(), pattern) != nullptr &&
            std::strstr(piece.c_str(), "/bin/grep") == nullptr)
            listed = true;
        piece.clear();
    };
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return false;
        if (ready == 0)
            continue;  // the deadline decides
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        // Read to the end even once the job is found, so the lister is never
        // cut off by a closed pipe.
        for (ssize_t i = 0; i < n; ++i) {
            piece += buffer[i];
            if (buffer[i] == '\n' || piece.size() == kPieceSize)
                check();
        }
    }
    if (!piece.empty())
        check();
    return true;
}

}  // namespace

Listing FindProcess(const char *pattern)
{
    const char *lister = FindLister();
    if (lister == nullptr || pattern == nullptr)
        return Listing::Failed;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return Listing::Failed;
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);

    // Everything the child needs is ready before the fork.
    char program[] = "ps";
    char option[] = "-x";
    char *argv[] = {program, option, nullptr};
    char path[] = "PATH=/bin:/usr/bin";
    char locale[] = "LC_ALL=C";
    char *env[] = {path, locale, nullptr};
    struct rlimit limit {};
    const long maxFd = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                           ? static_cast<long>(limit.rlim_cur)
                           : 65536;
    const int out = writeEnd.get();

    const auto deadline = Clock::now() + kListerTime;
    const pid_t pid = ::fork();
    if (pid < 0)
        return Listing::Failed;
    if (pid == 0) {
        if (out == STDOUT_FILENO ? ::fcntl(out, F_SETFD, 0) != 0 : ::dup2(out, STDOUT_FILENO) < 0)
            ::_exit(127);
        CloseFrom3(maxFd);
        ::execve(lister, argv, env);
        ::_exit(127);
    }
    Child child(pid);
    writeEnd.reset();

    bool listed = false;
    if (!ReadListing(readEnd.get(), deadline, pattern, listed))
        return Listing::Failed;
    readEnd.reset();
    int status = 0;
    switch (child.Wait(deadline, status)) {
    case Child::End::TimedOut:
        return Listing::Failed;
    case Child::End::Exited:
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return Listing::Failed;
        break;
    case Child::End::Unknown:
        break;  // the listing was read to its end: as good as it gets
    }
    return listed ? Listing::Listed : Listing::NotListed;
}

}  // namespace corvex::store
