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
#include "BenchSandbox.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace p = corvex::porting;
namespace b = corvex::bench;
using b::Clock;
using b::Median;
using b::Run;
using b::Seconds;

constexpr std::size_t kImageSize = 64u * 1024u * 1024u;
const std::string kSource = CORVEX_SOURCE_DIR;
constexpr const char *kPki = "/tmp/pki";
constexpr const char *kWww = "/tmp/www";
constexpr const char *kCurl = "/usr/bin/curl";

bool Fail(const char *what) { return b::Fail("bench_https", what); }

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
    if (!b::EnterSandbox("bench_https", {{"/tmp", "mode=1777"}, {"/var", "mode=1777"}, {"/mnt", "mode=1777"}}, false))
        return 1;
    if (Run({"/bin/sh", kSource + "/tests/porting/https/make-pki.sh", kPki}) != 0)
        return Fail("openssl certificates"), 1;
    ::mkdir(kWww, 0755);
    if (!b::WriteFile(std::string(kWww) + "/rom.ima", b::Content(kImageSize), 0644))
        return Fail("image"), 1;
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
