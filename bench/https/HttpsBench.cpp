// 64 MiB over HTTPS on loopback: our transport (libcurl through the flasher's
// image-file sink, into /mnt/rom.ima) against the curl command line fetching
// the same file from the same server, in interleaved rounds inside a private
// mount and network namespace. The server is the tests' Python TLS peer with
// their openssl-made certificates.
//   bench_https [rounds]     (default 15; as root)
// curl is timed twice: the whole process, and its own time_total (connect
// to last byte, no process start), which is what ours is held against.
#include "https/HttpsTransport.h"
#include "flasher/ImageFile.h"
#include "base/StorePaths.h"
#include "tftp/TftpClient.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

namespace p = corvex::porting;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kImageSize = 64u * 1024u * 1024u;
const std::string kSource = CORVEX_SOURCE_DIR;
constexpr const char *kPki = "/tmp/pki";
constexpr const char *kWww = "/tmp/www";
constexpr const char *kCurl = "/usr/bin/curl";

bool Fail(const char *what)
{
    std::fprintf(stderr, "bench_https: %s: %s\n", what, std::strerror(errno));
    return false;
}

bool EnterSandbox()
{
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0)
        return Fail("unshare (needs root)");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return Fail("private mounts");
    for (const char *dir : {"/tmp", "/var", "/mnt"}) {
        if (::mount("tmpfs", dir, "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
            return Fail(dir);
    }
    const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (sock < 0 || ::ioctl(sock, SIOCGIFFLAGS, &ifr) != 0)
        return Fail("loopback");
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    const bool up = ::ioctl(sock, SIOCSIFFLAGS, &ifr) == 0;
    ::close(sock);
    return up || Fail("loopback up");
}

// Runs a command, its standard output into `out` (when given).
int Run(std::vector<std::string> args, std::string *out = nullptr, pid_t *background = nullptr)
{
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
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
    // A background program prints one line (its port) and goes on.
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
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double Ours(const p::HttpServer &server, const p::HttpSettings &settings)
{
    // As for curl: freeing the last round's pages is not part of the fetch.
    ::unlink(FIRMWARE_IMAGE_FILE);
    const auto start = Clock::now();
    p::HttpsTransport transport(server, settings);
    p::ImageFileSink image;
    std::string reason;
    const bool ok = image.ok() && transport.Fetch("files/rom.ima", image, p::kLargestImage, reason) && image.Close();
    const double seconds = Seconds(start);
    if (!ok)
        std::fprintf(stderr, "bench_https: ours failed: %s\n", reason.c_str());
    struct stat st {};
    return ok && ::stat(FIRMWARE_IMAGE_FILE, &st) == 0 && static_cast<std::size_t>(st.st_size) == kImageSize ? seconds
                                                                                                              : -1;
}

// The whole process and curl's own time_total.
std::pair<double, double> Curl(const std::string &url)
{
    ::unlink("/mnt/curl.ima");
    std::string out;
    const auto start = Clock::now();
    const int status = Run({kCurl, "-sS", "--fail", "--cacert", std::string(kPki) + "/ca.pem", "-o",
                            "/mnt/curl.ima", "-w", "%{time_total}", url},
                           &out);
    const double seconds = Seconds(start);
    struct stat st {};
    if (status != 0 || ::stat("/mnt/curl.ima", &st) != 0 || static_cast<std::size_t>(st.st_size) != kImageSize)
        return {-1, -1};
    return {seconds, std::atof(out.c_str())};
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv)
{
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
    if (rounds < 1 || ::geteuid() != 0) {
        std::fprintf(stderr, "usage: bench_https [rounds]   (as root)\n");
        return 2;
    }
    if (::access(kCurl, X_OK) != 0) {
        std::fprintf(stderr, "bench_https: needs curl and openssl (tools/setup-deps.sh)\n");
        return 2;
    }
    if (!EnterSandbox())
        return 1;
    if (Run({"/bin/sh", kSource + "/tests/porting/https/make-pki.sh", kPki}) != 0)
        return Fail("openssl certificates"), 1;
    ::mkdir(kWww, 0755);
    {
        std::string content(kImageSize, '\0');
        std::uint32_t x = 2463534242u;
        for (std::size_t i = 0; i < content.size(); ++i) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            content[i] = static_cast<char>(x);
        }
        FILE *f = std::fopen((std::string(kWww) + "/rom.ima").c_str(), "wb");
        if (f == nullptr || std::fwrite(content.data(), 1, content.size(), f) != content.size() || std::fclose(f) != 0)
            return Fail("image"), 1;
    }
    std::string line;
    pid_t server = -1;
    if (Run({"/usr/bin/python3", kSource + "/tests/porting/https/server.py", "--root", kWww, "--cert",
             std::string(kPki) + "/good.pem", "--key", std::string(kPki) + "/good.key"},
            &line, &server) != 0 ||
        line.rfind("port ", 0) != 0)
        return Fail("server"), 1;
    const int port = std::atoi(line.c_str() + 5);

    p::HttpServer target;
    target.host = "127.0.0.1";
    target.port = static_cast<std::uint16_t>(port);
    p::HttpSettings settings;
    settings.caBundle = std::string(kPki) + "/ca.pem";
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/files/rom.ima";

    std::vector<double> ours, curlProcess, curlTotal, ratios;
    std::printf("64 MiB over HTTPS (TLS, loopback), %d interleaved rounds\n", rounds);
    std::printf("%-6s %12s %16s %18s\n", "round", "ours (s)", "curl process (s)", "curl time_total (s)");
    for (int r = 0; r < rounds; ++r) {
        const double o = Ours(target, settings);
        const auto [cp, ct] = Curl(url);
        if (o < 0 || cp < 0) {
            std::fprintf(stderr, "bench_https: round %d failed\n", r + 1);
            kill(server, SIGKILL);
            return 1;
        }
        ours.push_back(o);
        curlProcess.push_back(cp);
        curlTotal.push_back(ct);
        ratios.push_back(o / ct);
        std::printf("%-6d %12.3f %16.3f %18.3f\n", r + 1, o, cp, ct);
    }
    kill(server, SIGKILL);
    int status = 0;
    waitpid(server, &status, 0);
    const double mo = Median(ours), mp = Median(curlProcess), mt = Median(curlTotal);
    std::printf("median %12.3f %16.3f %18.3f\n", mo, mp, mt);
    // Each round's pair ran back to back: the median of their ratios is the
    // figure least moved by load elsewhere on the machine.
    std::printf("ours / curl time_total: %.3f of the medians, %.3f median of the rounds' ratios   (goal <= 1.05)\n",
                mo / mt, Median(ratios));
    std::printf("ours: %.0f MiB/s\n", 64.0 / mo);
    std::printf("ours / curl process:    %.3f\n", mo / mp);
    return 0;
}
