// What a signed image costs the flasher, against tftpd-hpa in a private mount
// and network namespace, by default everything on one CPU as on a
// single-core controller.
// Each iteration is a pair, in alternating order: the plain fetch of the
// image into the image file (an unsigned update) and the signed one (the
// .sig, then the image with its SHA-256 taken as the blocks arrive, then the
// check), as the flasher does them.
//   key:0 (RSA-3072, PKCS#1 v1.5), key:1 (ECDSA P-256): 64 MiB on loopback;
//   relay:1: 64 KiB over a relay that delays each datagram by 1 ms (a 2 ms
//     round trip), ECDSA: the .sig's fetch, one block without options.
//   bench_signature [benchmark options] [--all-cpus]   (as root; --all-cpus:
//     client and server on any CPU, where the hash overlaps the waits)
#include "DelayRelay.h"
#include "flasher/ImageFile.h"
#include "signature/ImageSignature.h"
#include "transport/MemorySink.h"
#include "base/StorePaths.h"
#include "tftp/TftpClient.h"
#include "tftp/TftpTransport.h"
#include "TftpdPort.h"
#include "signature/TrustStore.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <memory>
#include <net/if.h>
#include <sched.h>
#include <spawn.h>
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

namespace p = corvex::porting;

constexpr std::size_t kMiB = 1024u * 1024u;
constexpr const char *kServeDir = "/tmp/tftpboot";
constexpr const char *kTftpd = "/usr/sbin/in.tftpd";
constexpr const char *kServer = "127.0.0.1";
constexpr const char *kRelay = "127.0.0.3";

bool Fail(const char *what)
{
    std::fprintf(stderr, "bench_signature: %s: %s\n", what, std::strerror(errno));
    return false;
}

bool Sh(const std::string &command)
{
    if (std::system((command + " >/dev/null 2>&1").c_str()) == 0)
        return true;
    std::fprintf(stderr, "bench_signature: failed: %s\n", command.c_str());
    return false;
}

bool EnterSandbox()
{
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0)
        return Fail("unshare (needs root)");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return Fail("private mounts");
    for (const char *dir : {"/tmp", "/var", "/mnt"}) {
        if (::mount("tmpfs", dir, "tmpfs", MS_NOSUID | MS_NODEV, std::strcmp(dir, "/tmp") == 0 ? "mode=1777" : "mode=0755") != 0)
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
    if (!up)
        return Fail("loopback up");
    return Sh("ip addr add 127.0.0.2/8 dev lo");
}

std::string Content(std::size_t size)
{
    std::string content(size, '\0');
    std::uint32_t seed = 7;
    for (char &c : content) {
        seed = seed * 1664525U + 1013904223U;
        c = static_cast<char>(seed >> 24);
    }
    return content;
}

void WriteFile(const std::string &path, const std::string &content, mode_t mode)
{
    std::ofstream out(path, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    ::chmod(path.c_str(), mode);
}

// A key pair made by openssl, its public half alone in a store folder of its
// own, and the image's signature served beside the image.
bool MakeSigned(const std::string &name, const std::string &keyOptions, const std::string &image)
{
    const std::string dir = std::string(kServeDir) + "/" + name;
    const std::string store = "/var/keys-" + name;
    ::mkdir(dir.c_str(), 0755);
    ::mkdir(store.c_str(), 0755);
    if (::link((std::string(kServeDir) + "/" + image).c_str(), (dir + "/rom.ima").c_str()) != 0)
        return Fail("link");
    return Sh("openssl genpkey " + keyOptions + " -out /var/" + name + ".key") &&
           Sh("openssl pkey -in /var/" + name + ".key -pubout -out " + store + "/key.pem") &&
           Sh("openssl dgst -sha256 -sign /var/" + name + ".key -out " + dir + "/rom.ima.sig " + dir + "/rom.ima") &&
           ::chmod((dir + "/rom.ima.sig").c_str(), 0644) == 0;
}

// The transport's lines ("before calling tftp") go nowhere while it lives.
class Quiet {
public:
    Quiet() : saved_(::dup(1))
    {
        std::fflush(stdout);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null, 1);
        ::close(null);
    }
    ~Quiet()
    {
        std::fflush(stdout);
        ::dup2(saved_, 1);
        ::close(saved_);
    }
    Quiet(const Quiet &) = delete;
    Quiet &operator=(const Quiet &) = delete;

private:
    int saved_;
};

// The flasher's fetch of an unsigned image.
bool FetchOnly(p::ImageTransport &transport, const std::string &file)
{
    p::ImageFileSink image;
    std::string reason;
    return image.ok() && transport.Fetch(file, image, p::kLargestImage, reason) && image.Close();
}

// The flasher's fetch and check of a signed one.
bool FetchVerify(p::ImageTransport &transport, const std::string &file, const p::TrustStore &store)
{
    p::MemorySink signature(p::kLargestSignature);
    std::string reason;
    if (!transport.Fetch(file + ".sig", signature, p::kLargestSignature, reason))
        return false;
    p::ImageDigest digest;
    {
        p::ImageFileSink image(&digest);
        if (!image.ok() || !transport.Fetch(file, image, p::kLargestImage, reason) || !image.Close())
            return false;
    }
    p::ImageHash hash{};
    return digest.Finish(hash) && p::CheckImageSignature(store, hash, signature.bytes(), FIRMWARE_IMAGE_FILE).verified;
}

struct Setup {
    std::map<std::string, p::TrustStore> stores;
};
Setup *gSetup = nullptr;

const char *const kKeyNames[] = {"rsa3072", "ecp256"};

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n == 0 ? 0 : n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double Seconds(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One iteration is a pair: the plain fetch and the signed one, each going
// first in every other pair, so both see the same machine. Counters: the
// median over pairs of signed/plain and of signed - plain (ms).
void BM_SignedAgainstPlain(benchmark::State &state)
{
    const std::string key = kKeyNames[state.range(0)];
    const bool relayed = state.range(1) != 0;
    p::TftpTransport transport(relayed ? kRelay : kServer);
    const std::string plainFile = relayed ? "small/rom.ima" : "rsa3072/rom.ima";
    const std::string signedFile = (relayed ? "small-" + key : key) + "/rom.ima";
    const p::TrustStore &store = gSetup->stores.at(relayed ? "small-" + key : key);
    std::vector<double> ratios, added;
    bool plainFirst = true;
    for (auto _ : state) {
        double plain = 0, both = 0;
        bool ok = true;
        for (int i = 0; i < 2; ++i) {
            const Quiet quiet;
            const auto start = std::chrono::steady_clock::now();
            if (plainFirst == (i == 0)) {
                ok = ok && FetchOnly(transport, plainFile);
                plain = Seconds(start);
            } else {
                ok = ok && FetchVerify(transport, signedFile, store);
                both = Seconds(start);
            }
        }
        plainFirst = !plainFirst;
        if (!ok) {
            state.SkipWithError("fetch or check failed");
            break;
        }
        state.SetIterationTime(plain + both);
        ratios.push_back(both / plain);
        added.push_back((both - plain) * 1000);
    }
    state.counters["signed/plain"] = Median(ratios);
    state.counters["added_ms"] = Median(added);
}

// The relay starts with the first case that uses it.
std::unique_ptr<corvex::bench::DelayRelay> gRelay;

void StartRelay(const benchmark::State &state)
{
    if (state.range(1) != 0 && !gRelay)
        gRelay = std::make_unique<corvex::bench::DelayRelay>(kRelay, kServer, std::chrono::milliseconds(1));
}

BENCHMARK(BM_SignedAgainstPlain)
    ->ArgNames({"key", "relay"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Iterations(9)
    ->Setup(StartRelay)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace

int main(int argc, char **argv)
{
    if (::geteuid() != 0) {
        std::fprintf(stderr, "usage: bench_signature [benchmark options]   (as root: tftpd-hpa drops its privileges)\n");
        return 2;
    }
    benchmark::Initialize(&argc, argv);
    const bool allCpus = argc > 1 && std::strcmp(argv[1], "--all-cpus") == 0;
    if (!allCpus) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(static_cast<unsigned>(std::max(0, ::sched_getcpu())), &one);
        if (::sched_setaffinity(0, sizeof one, &one) != 0)
            return Fail("one CPU"), 1;
    }
    if (::access(kTftpd, X_OK) != 0) {
        std::fprintf(stderr, "bench_signature: needs tftpd-hpa (tools/setup-deps.sh)\n");
        return 2;
    }
    if (!EnterSandbox())
        return 1;
    ::mkdir(kServeDir, 0755);
    WriteFile(std::string(kServeDir) + "/image", Content(64 * kMiB), 0644);
    WriteFile(std::string(kServeDir) + "/small-image", Content(64 * 1024), 0644);
    ::mkdir((std::string(kServeDir) + "/small").c_str(), 0755);
    if (::link((std::string(kServeDir) + "/small-image").c_str(), (std::string(kServeDir) + "/small/rom.ima").c_str()) != 0 ||
        !MakeSigned("rsa3072", "-algorithm RSA -pkeyopt rsa_keygen_bits:3072", "image") ||
        !MakeSigned("ecp256", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256", "image") ||
        !MakeSigned("small-ecp256", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256", "small-image"))
        return 1;
    Setup setup;
    for (const char *key : {"rsa3072", "ecp256", "small-ecp256"}) {
        setup.stores.emplace(key, p::TrustStore::Load(std::string("/var/keys-") + key));
        if (setup.stores.at(key).empty())
            return Fail("key store"), 1;
    }
    gSetup = &setup;
    textOutputFlag = 0;

    std::vector<std::string> server = {kTftpd, "-L", "-a", "127.0.0.1:69", "-s", kServeDir};
    std::vector<char *> serverArgv;
    for (std::string &a : server)
        serverArgv.push_back(a.data());
    serverArgv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, serverArgv[0], nullptr, nullptr, serverArgv.data(), environ) != 0)
        return Fail("tftpd-hpa"), 1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!corvex::test::Port69Bound() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    benchmark::RunSpecifiedBenchmarks();
    gRelay.reset();
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    return 0;
}
