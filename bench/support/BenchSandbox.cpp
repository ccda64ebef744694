/*
 * Gives a benchmark a private place to run in, and starts, feeds and times the programs measured
 * there. EnterSandbox and PinToOneCpu come before Spawn and Run, because children take over the
 * namespaces and the CPU set that the process has when it starts them. Spawn and Run both build
 * their argument array with Argv and call posix_spawn. A pid from Spawn, or from Run's background
 * mode, belongs to the caller, who collects it with Wait.
 */
#include "BenchSandbox.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace corvex::bench {

namespace {

bool LoopbackUp(const char *program)
{
    const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (sock < 0 || ::ioctl(sock, SIOCGIFFLAGS, &ifr) != 0) {
        if (sock >= 0)
            ::close(sock);
        return Fail(program, "loopback");
    }
    // The flags just read are extended, not replaced, so the interface keeps its others.
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    const bool up = ::ioctl(sock, SIOCSIFFLAGS, &ifr) == 0;
    ::close(sock);
    return up || Fail(program, "loopback up");
}

// argv for posix_spawn, pointing into args.
std::vector<char *> Argv(std::vector<std::string> &args)
{
    std::vector<char *> argv;
    // By reference: the pointers must lead into args itself, which has to stay unchanged while
    // argv is in use.
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
}

}  // namespace

bool Fail(const char *program, const char *what)
{
    std::fprintf(stderr, "%s: %s: %s\n", program, what, std::strerror(errno));
    return false;
}

bool EnterSandbox(const char *program, const std::vector<Tmpfs> &mounts, bool secondAddress)
{
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0)
        return Fail(program, "unshare (needs root)");
    // Where the root mount is shared, the tmpfs mounts below would otherwise spread to the host's
    // namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return Fail(program, "private mounts");
    for (const Tmpfs &m : mounts) {
        if (::mount("tmpfs", m.dir, "tmpfs", MS_NOSUID | MS_NODEV, m.mode) != 0)
            return Fail(program, m.dir);
    }
    if (!LoopbackUp(program))
        return false;
    // The command's exit status says nothing through errno, hence a message of its own instead of
    // Fail.
    if (secondAddress && std::system("ip addr add 127.0.0.2/8 dev lo >/dev/null 2>&1") != 0) {
        std::fprintf(stderr, "%s: failed: ip addr add 127.0.0.2/8 dev lo\n", program);
        return false;
    }
    return true;
}

bool PinToOneCpu()
{
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(static_cast<unsigned>(std::max(0, ::sched_getcpu())), &one);
    return ::sched_setaffinity(0, sizeof one, &one) == 0;
}

pid_t Spawn(std::vector<std::string> args, bool quiet)
{
    std::vector<char *> argv = Argv(args);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

int Wait(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int Run(std::vector<std::string> args, std::string *out, pid_t *background)
{
    std::vector<char *> argv = Argv(args);
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy on descriptor 1 loses close-on-exec, so it stays open in the child while both
    // original ends close at exec.
    posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    if (spawned != 0) {
        ::close(ends[0]);
        return -1;
    }
    std::string text;
    char buf[256];
    pollfd pfd{ends[0], POLLIN, 0};
    // The 30 seconds limit each silence, not the whole run. End of file can arrive because the
    // parent has closed its own write end.
    while (::poll(&pfd, 1, 30000) > 0) {
        const ssize_t n = ::read(ends[0], buf, sizeof buf);
        if (n <= 0)
            break;
        text.append(buf, static_cast<std::size_t>(n));
        if (background != nullptr && text.find('\n') != std::string::npos)
            break;
    }
    ::close(ends[0]);
    if (out != nullptr)
        *out = text;
    if (background != nullptr) {
        *background = pid;
        return 0;
    }
    return Wait(pid);
}

std::string Content(std::size_t size)
{
    std::string content(size, '\0');
    std::uint32_t seed = 7;
    for (char &c : content) {
        // The top byte is taken because the low bits of such a generator repeat after short
        // periods. From seed 7 the first step gives 1025555898, so the first byte is 61.
        seed = seed * 1664525U + 1013904223U;
        c = static_cast<char>(seed >> 24);
    }
    return content;
}

bool WriteFile(const std::string &path, const std::string &content, mode_t mode)
{
    std::ofstream out(path, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Closing flushes the buffer, so good() below also covers a failed last write.
    out.close();
    return out.good() && ::chmod(path.c_str(), mode) == 0;
}

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n == 0 ? 0 : n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace corvex::bench
