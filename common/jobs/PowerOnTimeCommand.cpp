// The command runs under a middle process of ours: a broker that ignores
// SIGCHLD has its children reaped by the kernel, and one with a handler that
// waits for any child takes their status first, so the broker's own child
// never tells the command's status. The middle, with SIGCHLD of its own, waits
// for the command, kills it at the bound and writes how it ended into a pipe.
#include "PowerOnTimeCommand.h"

#include "base/StorePaths.h"
#include "io/UniqueFd.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace corvex::poweron {
namespace {

using Clock = std::chrono::steady_clock;

// Past the bound, what the middle needs to kill and reap the command and
// answer; a middle that has not answered by then is killed itself.
constexpr std::chrono::milliseconds kAnswerTime(5000);
// A middle that has answered is gone within this time.
constexpr std::chrono::milliseconds kExitTime(1000);

enum : int { kExited = 1, kSignalled, kTimedOut, kNoProcess };

// Written once by the middle (well under PIPE_BUF: one write, never torn).
struct Report {
    int end;
    int value;
};

long long MonotonicNs()
{
    struct timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// From here on only async-signal-safe calls: the forked copy of a
// multi-threaded broker.

void CloseFrom3(long maxFd)
{
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, 3U, ~0U, 0U) == 0)
        return;
#endif
    for (long fd = 3; fd < maxFd; ++fd)
        ::close(static_cast<int>(fd));
}

[[noreturn]] void Answer(int out, int end, int value)
{
    const Report report{end, value};
    while (::write(out, &report, sizeof report) < 0 && errno == EINTR) {
    }
    ::_exit(0);
}

[[noreturn]] void RunMiddle(int out, char *const argv[], char *const env[], long maxFd, long long boundNs)
{
    // None of the broker's handlers: SIGCHLD is ours, and the command starts
    // with default handling (exec keeps ignored signals ignored).
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig)
        ::sigaction(sig, &byDefault, nullptr);
    // Blocked, SIGCHLD stays pending for sigtimedwait.
    sigset_t childEnded;
    sigemptyset(&childEnded);
    sigaddset(&childEnded, SIGCHLD);
    ::sigprocmask(SIG_SETMASK, &childEnded, nullptr);

    const long long deadline = MonotonicNs() + boundNs;
    const pid_t self = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0)
        Answer(out, kNoProcess, errno);
    if (pid == 0) {
        // A group of its own, so that what it starts goes with it at the bound.
        ::setpgid(0, 0);
        // And it dies with the middle, should the middle itself be killed.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != self)
            ::_exit(127);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        CloseFrom3(maxFd);
        ::execve(argv[0], argv, env);
        ::_exit(127);
    }
    ::setpgid(pid, pid);  // either side may come first

    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            if (WIFEXITED(status))
                Answer(out, kExited, WEXITSTATUS(status));
            Answer(out, kSignalled, WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        }
        if (done < 0 && errno != EINTR)
            Answer(out, kNoProcess, errno);
        const long long left = deadline - MonotonicNs();
        if (left <= 0) {
            // Not reaped yet, so neither id can have been reused.
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            Answer(out, kTimedOut, 0);
        }
        struct timespec wait {};
        wait.tv_sec = static_cast<time_t>(left / 1000000000LL);
        wait.tv_nsec = static_cast<long>(left % 1000000000LL);
        ::sigtimedwait(&childEnded, nullptr, &wait);
    }
}

// Async-signal-safe part ends here.

// Reads the middle's report until the pipe's end (the middle has gone) or the
// deadline. True when the end was reached.
bool ReadToEnd(int fd, Clock::time_point deadline, Report &report, std::size_t &got)
{
    char *into = reinterpret_cast<char *>(&report);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 60000)));
        if (ready <= 0)
            continue;  // interrupted, or the deadline decides
        char extra[sizeof(Report)];
        char *buffer = got < sizeof report ? into + got : extra;
        const std::size_t room = got < sizeof report ? sizeof report - got : sizeof extra;
        const ssize_t n = ::read(fd, buffer, room);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return n == 0;
        if (got < sizeof report)
            got += static_cast<std::size_t>(n);
    }
}

// Reaps the middle unless the broker did (then waitpid says ECHILD). Never
// blocks: once the broker has reaped it, its id may belong to another child.
void ReapMiddle(pid_t middle)
{
    const auto until = Clock::now() + kExitTime;
    for (auto pause = std::chrono::microseconds(50); Clock::now() < until;) {
        int status = 0;
        const pid_t done = ::waitpid(middle, &status, WNOHANG);
        if (done == middle || (done < 0 && errno != EINTR))
            return;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(10000));
    }
}

}  // namespace

CommandEnd RunPowerOnTimeCommand(std::chrono::milliseconds bound)
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return CommandEnd::NotRun;
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);

    // Everything the middle and the command need is ready before the fork.
    char program[] = POWER_ON_TIME_PROGRAM;
    char argument[] = POWER_ON_TIME_ARGUMENT;
    char *argv[] = {program, argument, nullptr};
    char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char *env[] = {path, nullptr};
    struct rlimit limit {};
    const long maxFd = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                           ? static_cast<long>(limit.rlim_cur)
                           : 65536;
    const long long boundNs = std::max<long long>(bound.count(), 0) * 1000000LL;
    const auto deadline = Clock::now() + bound + kAnswerTime;

    const pid_t middle = ::fork();
    if (middle < 0)
        return CommandEnd::NotRun;
    if (middle == 0)
        RunMiddle(writeEnd.get(), argv, env, maxFd, boundNs);
    writeEnd.reset();

    Report report{};
    std::size_t got = 0;
    bool lost = false;
    if (!ReadToEnd(readEnd.get(), deadline, report, got)) {
        // The pipe is still open, so the middle has not been reaped: its id is
        // still its own. The command dies with it.
        ::kill(middle, SIGKILL);
        lost = !ReadToEnd(readEnd.get(), Clock::now() + kExitTime, report, got);
    }
    if (!lost)
        ReapMiddle(middle);
    if (got < sizeof report)
        return CommandEnd::NotRun;
    switch (report.end) {
    case kExited:
        return report.value == 0 ? CommandEnd::Succeeded : CommandEnd::Failed;
    case kSignalled:
        return CommandEnd::Failed;
    case kTimedOut:
        return CommandEnd::TimedOut;
    default:
        return CommandEnd::NotRun;
    }
}

}  // namespace corvex::poweron
