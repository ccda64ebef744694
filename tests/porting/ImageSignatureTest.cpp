// Signed firmware images: the flasher against tftpd-hpa serving the image and
// its .sig, with keys and signatures made by the openssl command line, and
// the trust store's rules. What reaches the flash services is read from the
// stand-in's call log.
#include "OEM_ConcreteJob.h"
#include "FwServicesControl.h"
#include "base/StorePaths.h"
#include "TestSupport.h"
#include "TftpPeers.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace t = corvex::test;
using Clock = std::chrono::steady_clock;

constexpr const char *kRestartLine = "fwservices: controller restart requested\n";
constexpr const char *kVerifyFailed = "\nFailed while verifying firmware image";
constexpr const char *kServed = "/var/tftpboot";
constexpr const char *kPrivate = "/var/keys";  // private keys and work files
const std::string kKeys = FIRMWARE_KEYS_DIR;

const bool kFreshSandbox = t::FreshSandboxEachCase();

// Runs a shell command line; true when it ends with status 0.
bool Sh(const std::string &command)
{
    const int status = std::system(("(" + command + ") >/var/sh-out 2>&1").c_str());
    const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    EXPECT_TRUE(ok) << command << "\n" << t::ReadFile("/var/sh-out").value_or("");
    return ok;
}

std::string Private(const std::string &name) { return std::string(kPrivate) + "/" + name; }

// A private key made by openssl genpkey, its public half in PEM beside it.
void MakeKey(const std::string &name, const std::string &options)
{
    mkdir(kPrivate, 0700);
    Sh("openssl genpkey " + options + " -out " + Private(name + ".key") + " && openssl pkey -in " +
       Private(name + ".key") + " -pubout -out " + Private(name + ".pub"));
}

// The key's public half into the trust store, root's and 0644.
void Trust(const std::string &name, const std::string &as = "")
{
    const std::string file = kKeys + "/" + (as.empty() ? name + ".pem" : as);
    t::WriteFile(file, t::ReadFile(Private(name + ".pub")).value_or(""));
    chmod(file.c_str(), 0644);
}

enum class Scheme { Pkcs1, Pss, Ecdsa, Ed25519 };

// The detached signature of `content` with the named key, as the README
// shows making one.
std::string Sign(const std::string &key, Scheme scheme, const std::string &content)
{
    const std::string data = Private("to-sign");
    const std::string sig = Private("sig");
    t::WriteFile(data, content);
    const std::string k = Private(key + ".key");
    switch (scheme) {
    case Scheme::Pkcs1:
    case Scheme::Ecdsa:
        Sh("openssl dgst -sha256 -sign " + k + " -out " + sig + " " + data);
        break;
    case Scheme::Pss:
        Sh("openssl dgst -sha256 -binary -out " + Private("hash") + " " + data + " && openssl pkeyutl -sign -inkey " +
           k + " -pkeyopt digest:sha256 -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:digest -in " +
           Private("hash") + " -out " + sig);
        break;
    case Scheme::Ed25519:
        Sh("openssl pkeyutl -sign -rawin -inkey " + k + " -in " + data + " -out " + sig);
        break;
    }
    return t::ReadFile(sig).value_or("");
}

// The flasher's supervisor: a child of this subreaper of the flasher
// program's name (once CimFlasher's middle process has ended), perhaps ended
// already; -1 when none shows.
// tftpd-hpa's transfer children, orphaned when it stops, may be children
// here too.
pid_t FlasherChild()
{
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
        DIR *proc = opendir("/proc");
        pid_t found = -1;
        while (proc != nullptr && found < 0) {
            const dirent *e = readdir(proc);
            if (e == nullptr)
                break;
            const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
            const std::string stat = pid > 0 ? t::ReadFile("/proc/" + std::to_string(pid) + "/stat").value_or("") : "";
            const std::size_t close = stat.rfind(')');
            if (close == std::string::npos || close + 4 > stat.size())
                continue;
            if (std::atol(stat.c_str() + close + 4) != getpid())
                continue;
            // The name, not the command line: that of a zombie is empty.
            const std::size_t open = stat.find('(');
            if (open != std::string::npos && stat.compare(open + 1, 15, "cmpiCorvex_Conc") == 0)
                found = pid;
        }
        if (proc != nullptr)
            closedir(proc);
        if (found > 0)
            return found;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

// The flasher's exit status, or -1.
int WaitForFlasher()
{
    const pid_t pid = FlasherChild();
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// qemu-user refuses PR_SET_CHILD_SUBREAPER; the ARM build's native launcher
// has made the process one already.
bool BecomeSubreaper()
{
    const char *launched = std::getenv("CORVEX_TEST_SUBREAPER");
    return prctl(PR_SET_CHILD_SUBREAPER, 1) == 0 || (launched != nullptr && std::strcmp(launched, "1") == 0);
}

struct Update {
    std::string output;
    int status = -1;
    int verifyCalls = 0;  // of this update
    int startCalls = 0;
    int restarts = 0;
    std::optional<std::string> imageFile;
};

// One flasher run against tftpd-hpa serving rom.ima and, when given,
// rom.ima.sig; `extra` goes to tftpd-hpa (e.g. -r tsize).
Update RunUpdate(const std::string &image, const std::optional<std::string> &signature,
                 const std::vector<std::string> &extra = {})
{
    Update run;
    t::RemoveFile(std::string(kServed) + "/rom.ima.sig");
    t::ServeFile(kServed, "rom.ima", image);
    if (signature)
        t::ServeFile(kServed, "rom.ima.sig", *signature);
    t::TftpdHpa server(kServed, extra);
    EXPECT_EQ(server.error(), "");
    const int verify = FwSim_FlashCallCount("VerifyFirmwareImage");
    const int start = FwSim_FlashCallCount("StartImageFlash");
    const int restarts = FwSim_RestartRequestCount();
    if (!BecomeSubreaper()) {
        ADD_FAILURE() << "cannot become a child subreaper";
        return run;
    }
    run.output = t::CaptureStdout([&] {
        EXPECT_EQ(CimFlasher("127.0.0.1", "rom.ima"), 0);
        run.status = WaitForFlasher();
    });
    run.verifyCalls = FwSim_FlashCallCount("VerifyFirmwareImage") - verify;
    run.startCalls = FwSim_FlashCallCount("StartImageFlash") - start;
    run.restarts = FwSim_RestartRequestCount() - restarts;
    run.imageFile = t::ReadFile(FIRMWARE_IMAGE_FILE);
    return run;
}

bool Contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// A refused image: a line with the reason and the keys, the verification
// failure path, nothing for the flash services, no image file.
void ExpectRefused(const Update &run, const std::string &reasonLine)
{
    EXPECT_TRUE(Contains(run.output, reasonLine + "\n" + kVerifyFailed + kRestartLine)) << run.output;
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.verifyCalls, 0);
    EXPECT_EQ(run.startCalls, 0);
    EXPECT_EQ(run.restarts, 1);
    EXPECT_FALSE(run.imageFile.has_value()) << "a refused image is removed";
}

// Verified, so handed to VerifyFirmwareImage (which refuses this pattern:
// no flash start, no 10-second waits).
void ExpectVerified(const Update &run, const std::string &key)
{
    EXPECT_TRUE(Contains(run.output, "firmware image signature verified with key " + key + "\n" + kVerifyFailed))
        << run.output;
    EXPECT_EQ(run.verifyCalls, 1);
    EXPECT_EQ(run.status, 1);
}

#define CORVEX_NEEDS_TFTPD()                                                     \
    do {                                                                         \
        if (!t::RealRoot())                                                      \
            GTEST_SKIP() << "SKIPPED: tftpd-hpa needs real root to drop its privileges"; \
    } while (0)

const std::string kImage = t::PatternBytes(100000);

TEST(SignedImages, EachKeyTypeVerifies)
{
    CORVEX_NEEDS_TFTPD();
    MakeKey("rsa", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048");
    MakeKey("ec", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256");
    MakeKey("ed", "-algorithm ED25519");
    for (const char *name : {"rsa", "ec", "ed"})
        Trust(name);
    struct Case {
        const char *key;
        Scheme scheme;
    };
    const Case cases[] = {
        {"rsa", Scheme::Pkcs1}, {"rsa", Scheme::Pss}, {"ec", Scheme::Ecdsa}, {"ed", Scheme::Ed25519}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + std::to_string(static_cast<int>(c.scheme)));
        const Update run = RunUpdate(kImage, Sign(c.key, c.scheme, kImage));
        ExpectVerified(run, std::string(c.key) + ".pem");
        EXPECT_TRUE(run.imageFile == kImage);
    }
}

// The order of what the flasher prints: the signature's fetch first, then
// the image's as it always was, then the check.
TEST(SignedImages, OutputOfASignedUpdate)
{
    CORVEX_NEEDS_TFTPD();
    MakeKey("ec", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256");
    Trust("ec");
    const std::string signature = Sign("ec", Scheme::Ecdsa, kImage);
    const Update run = RunUpdate(kImage, signature);
    // The signature is asked for without options: one block, one round trip.
    EXPECT_EQ(run.output, std::string("fetching the signature rom.ima.sig\nbefore calling tftp\nAfter calling tftp\n"
                                      "before calling tftp\ntftp options: blksize 1468 windowsize 1 tsize 100000\n"
                                      "######After calling tftp\nfirmware image signature verified with key ec.pem\n") +
                              kVerifyFailed + kRestartLine);
}

TEST(SignedImages, BadSignaturesAreRefused)
{
    CORVEX_NEEDS_TFTPD();
    MakeKey("rsa", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048");
    MakeKey("ec", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256");
    MakeKey("ed", "-algorithm ED25519");
    Trust("rsa");
    Trust("ed");
    std::string flipped = kImage;
    flipped[54321] = static_cast<char>(flipped[54321] ^ 0x10);
    const std::string noKey = "no key verifies the signature";
    struct Case {
        const char *name;
        std::function<std::optional<std::string>()> signature;
        std::string served;
        std::vector<std::string> server;
        std::string reason;
    };
    const Case cases[] = {
        {"of another image", [] { return Sign("rsa", Scheme::Pkcs1, t::PatternBytes(99999) + "x"); }, kImage, {},
         noKey},
        {"of the truncated image", [] { return Sign("rsa", Scheme::Pkcs1, kImage.substr(0, 65536)); }, kImage, {},
         noKey},
        {"of the image, one bit flipped in what is served", [] { return Sign("rsa", Scheme::Pss, kImage); },
         flipped, {}, noKey},
        {"Ed25519 of the image, one bit flipped in what is served", [] { return Sign("ed", Scheme::Ed25519, kImage); },
         flipped, {}, noKey},
        {"by a key of another type (ECDSA, store RSA and Ed25519)", [] { return Sign("ec", Scheme::Ecdsa, kImage); },
         kImage, {}, noKey},
        {"empty", [] { return std::string(); }, kImage, {}, "the signature file is empty"},
        {"garbage", [] { return t::PatternBytes(256); }, kImage, {}, noKey},
        {"garbage of an Ed25519 signature's size", [] { return t::PatternBytes(64); }, kImage, {}, noKey},
        {"huge", [] { return std::string(16 * 1024 + 1, 's'); }, kImage, {},
         "the signature cannot be fetched over tftp: file too large"},
        {"far too large", [] { return std::string(1024 * 1024, 's'); }, kImage, {},
         "the signature cannot be fetched over tftp: file too large"},
        {"missing", [] { return std::nullopt; }, kImage, {},
         "the signature cannot be fetched over tftp: server refused the transfer"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Update run = RunUpdate(c.served, c.signature(), c.server);
        ExpectRefused(run, "firmware image refused: " + c.reason + " (keys tried: ed.pem, rsa.pem)");
    }
}

// A signature of 16 KiB exactly is fetched (and checked) like any other.
TEST(SignedImages, SignatureOfTheLargestSizeIsTaken)
{
    CORVEX_NEEDS_TFTPD();
    MakeKey("ec", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256");
    Trust("ec");
    const Update run = RunUpdate(kImage, std::string(16 * 1024, 's'));
    ExpectRefused(run, "firmware image refused: no key verifies the signature (keys tried: ec.pem)");
    EXPECT_FALSE(Contains(run.output, "file too large")) << run.output;
}

TEST(TrustStore, UnusableKeyFilesAreIgnoredEachWithALine)
{
    CORVEX_NEEDS_TFTPD();
    MakeKey("rsa", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048");
    MakeKey("p384", "-algorithm EC -pkeyopt ec_paramgen_curve:P-384");
    MakeKey("x25519", "-algorithm X25519");
    MakeKey("other", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048");
    Trust("rsa", "good.pem");
    t::WriteFile(kKeys + "/broken.pem", "-----BEGIN PUBLIC KEY-----\nnot base64 at all\n-----END PUBLIC KEY-----\n");
    t::WriteFile(kKeys + "/der.key", t::PatternBytes(294));
    Trust("rsa", "private.pem");
    Sh("cp " + Private("rsa.key") + " " + kKeys + "/private.pem");  // a private key is not a public one
    Trust("p384", "p384.pem");
    Trust("x25519", "x25519.pem");
    Trust("other", "others-may-write.pem");
    chmod((kKeys + "/others-may-write.pem").c_str(), 0666);
    Trust("other", "not-roots.pem");
    // Only real root can give a file away; without it the case is left out.
    const bool chowned = chown((kKeys + "/not-roots.pem").c_str(), 1, 1) == 0;
    if (!chowned)
        t::RemoveFile(kKeys + "/not-roots.pem");
    ASSERT_EQ(symlink(Private("other.pub").c_str(), (kKeys + "/link.pem").c_str()), 0);
    ASSERT_EQ(mkdir((kKeys + "/folder.pem").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo((kKeys + "/fifo.pem").c_str(), 0644), 0);

    // Signed by a key that is present only in ignored files: refused, and
    // only the usable key is named as tried.
    const Update refused = RunUpdate(kImage, Sign("other", Scheme::Pkcs1, kImage));
    const std::string ignored = "firmware key " + kKeys + "/";
    const char *const lines[] = {
        "broken.pem ignored: not a PEM public key\n",
        "der.key ignored: not a PEM public key\n",
        "fifo.pem ignored: not a regular file\n",
        "folder.pem ignored: not a regular file\n",
        "link.pem ignored: not a regular file\n",
        "others-may-write.pem ignored: writable by others\n",
        "p384.pem ignored: key type not taken (RSA, ECDSA P-256, Ed25519)\n",
        "private.pem ignored: not a PEM public key\n",
        "x25519.pem ignored: key type not taken (RSA, ECDSA P-256, Ed25519)\n",
    };
    std::string expected;
    for (const char *line : lines) {
        if (chowned && std::strncmp(line, "others", 6) == 0)
            expected += ignored + "not-roots.pem ignored: not owned by root\n";
        expected += ignored + line;
    }
    EXPECT_EQ(refused.output.substr(0, expected.size()), expected) << refused.output;
    ExpectRefused(refused, "firmware image refused: no key verifies the signature (keys tried: good.pem)");

    // The one good key of the store verifies.
    const Update verified = RunUpdate(kImage, Sign("rsa", Scheme::Pkcs1, kImage));
    ExpectVerified(verified, "good.pem");
}

// No usable key: the update goes on unchecked (no .sig is asked for), or,
// when built to require signed images, is refused before any fetch.
TEST(TrustStore, NoUsableKey)
{
    CORVEX_NEEDS_TFTPD();
    t::WriteFile(kKeys + "/broken.pem", "not a key\n");
    const Update run = RunUpdate(kImage, std::nullopt);
    const std::string ignored = "firmware key " + kKeys + "/broken.pem ignored: not a PEM public key\n";
#ifdef CORVEX_REQUIRE_SIGNED_IMAGES
    EXPECT_EQ(run.output, ignored + "firmware image refused: no usable key in " + kKeys + "\n" + kVerifyFailed + kRestartLine);
    EXPECT_EQ(run.verifyCalls, 0);
    EXPECT_FALSE(run.imageFile.has_value());
#else
    EXPECT_EQ(run.output, ignored + "before calling tftp\ntftp options: blksize 1468 windowsize 1 tsize 100000\n"
                                    "######After calling tftp\nfirmware image not checked: no usable key in " +
                              kKeys + "\n" + kVerifyFailed + kRestartLine);
    EXPECT_EQ(run.verifyCalls, 1);
    EXPECT_TRUE(run.imageFile == kImage);
#endif
    EXPECT_EQ(run.startCalls, 0);
}

// Slow (about 35 s): the whole update through the host CLI's download verb,
// with an image made by fwsim and signed with openssl, up to the flash start.
TEST(SignedImagesSlow, SignedUpdateThroughTheCli)
{
    CORVEX_NEEDS_TFTPD();
    CORVEX_SKIP_IF_UNABLE(t::OwnProgramsUnavailable());
    MakeKey("rsa", "-algorithm RSA -pkeyopt rsa_keygen_bits:3072");
    Trust("rsa");
    mkdir(kServed, 0755);
    ASSERT_TRUE(Sh(std::string(CORVEX_FWSIM_BINARY) + " make-image " + kServed + "/rom.ima 300000"));
    ASSERT_TRUE(Sh("openssl dgst -sha256 -sign " + Private("rsa.key") + " -out " + kServed + "/rom.ima.sig " +
                   kServed + "/rom.ima && chmod a+r " + kServed + "/rom.ima.sig"));
    t::TftpdHpa server(kServed);
    ASSERT_EQ(server.error(), "");
    ASSERT_TRUE(BecomeSubreaper());
    setenv("CORVEX_FWSERVICES_FLASH_SECONDS", "12", 1);
    const std::string cli = std::string(CMPIHOST_CLI_BINARY) + " --provider " + t::ProviderLibrary() +
                            " --quiet download tftp://127.0.0.1/rom.ima >/var/cli-out 2>/var/cli-err </dev/null";
    const int status = std::system(cli.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(t::ReadFile("/var/cli-out").value_or(""), "result: 0\nstarted: 1\n");
    EXPECT_EQ(WaitForFlasher(), 0);
    const std::string err = t::ReadFile("/var/cli-err").value_or("");
    EXPECT_TRUE(Contains(err, "firmware image signature verified with key rsa.pem\n")) << err;
    EXPECT_EQ(FwSim_FlashCallCount("VerifyFirmwareImage"), 1);
    EXPECT_EQ(FwSim_FlashCallCount("StartImageFlash"), 1);
    EXPECT_EQ(FwSim_RestartRequestCount(), 0);
}

}  // namespace
