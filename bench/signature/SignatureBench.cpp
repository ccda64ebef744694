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
#include "BenchSandbox.h"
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

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace p = corvex::porting;
namespace b = corvex::bench;
using b::Median;
using b::Seconds;

constexpr std::size_t kMiB = 1024u * 1024u;
constexpr const char *kServeDir = "/tmp/tftpboot";
constexpr const char *kTftpd = "/usr/sbin/in.tftpd";
constexpr const char *kServer = "127.0.0.1";
constexpr const char *kRelay = "127.0.0.3";

bool Fail(const char *what) { return b::Fail("bench_signature", what); }

bool Sh(const std::string &command)
{
    if (std::system((command + " >/dev/null 2>&1").c_str()) == 0)
        return true;
    std::fprintf(stderr, "bench_signature: failed: %s\n", command.c_str());
    return false;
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
            const auto start = b::Clock::now();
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
    if (!allCpus && !b::PinToOneCpu())
        return Fail("one CPU"), 1;
    if (::access(kTftpd, X_OK) != 0) {
        std::fprintf(stderr, "bench_signature: needs tftpd-hpa (tools/setup-deps.sh)\n");
        return 2;
    }
    if (!b::EnterSandbox("bench_signature", {{"/tmp", "mode=1777"}, {"/var", "mode=0755"}, {"/mnt", "mode=0755"}}, true))
        return 1;
    ::mkdir(kServeDir, 0755);
    if (!b::WriteFile(std::string(kServeDir) + "/image", b::Content(64 * kMiB), 0644) ||
        !b::WriteFile(std::string(kServeDir) + "/small-image", b::Content(64 * 1024), 0644))
        return Fail("image"), 1;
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

    const pid_t pid = b::Spawn({kTftpd, "-L", "-a", "127.0.0.1:69", "-s", kServeDir});
    if (pid < 0)
        return Fail("tftpd-hpa"), 1;
    const auto deadline = b::Clock::now() + std::chrono::seconds(10);
    while (!corvex::test::Port69Bound() && b::Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    benchmark::RunSpecifiedBenchmarks();
    gRelay.reset();
    ::kill(pid, SIGTERM);
    b::Wait(pid);
    return 0;
}
