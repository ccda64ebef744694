// Fetch of a 16 MiB file from tftpd-hpa: our TFTP client against Debian's
// tftp-hpa client, both in plain 512-byte blocks without options, in
// interleaved rounds inside a private mount and network namespace.
//   bench_tftp [--all-cpus] [rounds]     (default 11; needs real root for tftpd-hpa)
// By default everything runs on one CPU, as on a single-core controller: the
// time is then the work of client and server, not the latency of waking a
// process on another CPU.
#include "TftpClient.h"
#include "TftpdPort.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <net/if.h>
#include <sched.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

constexpr std::size_t kFileSize = 16u * 1024u * 1024u;
constexpr const char *kServeDir = "/tmp/tftpboot";
constexpr const char *kTftpd = "/usr/sbin/in.tftpd";
constexpr const char *kTftpClient = "/usr/bin/tftp";

bool Fail(const char *what)
{
    std::fprintf(stderr, "bench_tftp: %s: %s\n", what, std::strerror(errno));
    return false;
}

bool EnterSandbox()
{
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0)
        return Fail("unshare (needs root)");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
        return Fail("private /tmp");
    const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (sock < 0 || ::ioctl(sock, SIOCGIFFLAGS, &ifr) != 0)
        return Fail("loopback");
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    const bool up = ::ioctl(sock, SIOCSIFFLAGS, &ifr) == 0;
    ::close(sock);
    if (!up)
        return Fail("loopback up");
    // tftpd-hpa must be able to resolve its bind address.
    return std::system("ip addr add 127.0.0.2/8 dev lo") == 0;
}

pid_t Spawn(std::vector<std::string> args, bool quiet)
{
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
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

std::string Slurp(const char *path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

using Clock = std::chrono::steady_clock;

double Ours()
{
    const int fd = ::open("/tmp/ours", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    in_addr server{};
    ::inet_pton(AF_INET, "127.0.0.1", &server);
    const auto start = Clock::now();
    const int result = tftp(&server, "rom.ima", fd);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(fd);
    return result == 0 ? seconds : -1;
}

double Theirs()
{
    ::unlink("/tmp/theirs");
    const auto start = Clock::now();
    const pid_t pid = Spawn({kTftpClient, "-m", "binary", "127.0.0.1", "-c", "get", "rom.ima", "/tmp/theirs"}, true);
    const int status = pid > 0 ? Wait(pid) : -1;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return status == 0 ? seconds : -1;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char **argv)
{
    int arg = 1;
    const bool allCpus = argc > arg && std::strcmp(argv[arg], "--all-cpus") == 0;
    if (allCpus)
        ++arg;
    const int rounds = argc > arg ? std::atoi(argv[arg]) : 11;
    if (rounds < 1 || ::geteuid() != 0) {
        std::fprintf(stderr, "usage: bench_tftp [--all-cpus] [rounds]   (as root: tftpd-hpa drops its privileges)\n");
        return 2;
    }
    if (!allCpus) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(static_cast<unsigned>(std::max(0, ::sched_getcpu())), &one);
        if (::sched_setaffinity(0, sizeof one, &one) != 0)
            return Fail("one CPU"), 1;
    }
    if (::access(kTftpd, X_OK) != 0 || ::access(kTftpClient, X_OK) != 0) {
        std::fprintf(stderr, "bench_tftp: needs tftpd-hpa and tftp-hpa (tools/setup-deps.sh)\n");
        return 2;
    }
    if (!EnterSandbox())
        return 1;

    std::string content(kFileSize, '\0');
    std::uint32_t seed = 7;
    for (char &c : content) {
        seed = seed * 1664525U + 1013904223U;
        c = static_cast<char>(seed >> 24);
    }
    ::mkdir(kServeDir, 0755);
    {
        std::ofstream out(std::string(kServeDir) + "/rom.ima", std::ios::binary);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    ::chmod((std::string(kServeDir) + "/rom.ima").c_str(), 0644);
    const pid_t server = Spawn({kTftpd, "-L", "-s", kServeDir}, false);
    if (server < 0)
        return Fail("tftpd-hpa"), 1;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!corvex::test::Port69Bound() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    textOutputFlag = 0;
    std::vector<double> ours, theirs;
    bool ok = corvex::test::Port69Bound();
    for (int r = 0; ok && r < rounds; ++r) {
        // Interleaved, each going first in every other round.
        const bool oursFirst = r % 2 == 0;
        const double a = oursFirst ? Ours() : Theirs();
        const double b = oursFirst ? Theirs() : Ours();
        const double o = oursFirst ? a : b;
        const double t = oursFirst ? b : a;
        ok = o > 0 && t > 0 && Slurp("/tmp/ours") == content && Slurp("/tmp/theirs") == content;
        ours.push_back(o);
        theirs.push_back(t);
        std::printf("round %2d: ours %.3f s, tftp-hpa %.3f s\n", r + 1, o, t);
    }
    ::kill(server, SIGTERM);
    Wait(server);
    if (!ok) {
        std::fprintf(stderr, "bench_tftp: a fetch failed or its file differs\n");
        return 1;
    }
    const double mo = Median(ours);
    const double mt = Median(theirs);
    std::printf("\n%s\n| client | median of %d fetches of 16 MiB (s) | MiB/s |\n|---|---:|---:|\n",
                allCpus ? "all CPUs" : "one CPU", rounds);
    std::printf("| ours | %.3f | %.1f |\n| tftp-hpa | %.3f | %.1f |\n", mo, 16 / mo, mt, 16 / mt);
    std::printf("\nratio ours / tftp-hpa: %.3f (%s)\n", mo / mt, mo <= mt ? "not slower" : "SLOWER");
    return mo <= mt ? 0 : 3;
}
