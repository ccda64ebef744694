// DownloadFirmwareImage and CimFlasher on the flash services stand-in: the
// URL table, the flasher program and its failure paths, the whole update
// against tftpd-hpa, and starting the flasher from a busy multi-threaded
// process. Cases with the fixed 10-second waits are test cases of their own
// so that they run in parallel.
#include "OEM_ConcreteJob.h"
#include "ConcreteJob.h"
#include "FirmwareServices.h"
#include "FwServicesControl.h"
#include "flasher/ImageSizeFile.h"
#include "base/StorePaths.h"
#include "TestSupport.h"
#include "TftpPeers.h"
#include "tftp/TftpClient.h"
#include "HttpsPeer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <spawn.h>
#include <grp.h>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace t = corvex::test;
using Clock = std::chrono::steady_clock;

constexpr const char *kArgsFile = "/var/flasher-args";
constexpr const char *kRestartLine = "fwservices: controller restart requested\n";
// The key folder of the sandbox is empty: images go on unchecked.
constexpr const char *kNotChecked = "firmware image not checked: no usable key in " FIRMWARE_KEYS_DIR "\n";

// ctest runs each case in a process of its own; run together, each case
// still starts from an empty sandbox and as no subreaper.
const bool kFreshSandbox = t::FreshSandboxEachCase();

std::string FlasherPath()
{
    const std::string library = t::ProviderLibrary();
    return library.substr(0, library.rfind('/') + 1) + "cmpiCorvex_ConcreteJobProvider-flasher";
}

// A program of the test's own over the flasher program while it lives, in
// this process's private mount namespace only.
class ReplacedFlasher {
public:
    ReplacedFlasher(const std::string &script, mode_t mode)
    {
        const std::string path = "/var/fake-flasher";
        t::WriteFile(path, script);
        EXPECT_EQ(chmod(path.c_str(), mode), 0);
        mounted_ = mount(path.c_str(), FlasherPath().c_str(), nullptr, MS_BIND, nullptr) == 0;
        EXPECT_TRUE(mounted_) << std::strerror(errno);
    }
    ~ReplacedFlasher()
    {
        if (mounted_)
            umount2(FlasherPath().c_str(), MNT_DETACH);
    }
    ReplacedFlasher(const ReplacedFlasher &) = delete;
    ReplacedFlasher &operator=(const ReplacedFlasher &) = delete;

private:
    bool mounted_ = false;
};

// Records the arguments it is given (count first), one a line, then tells
// CimFlasher on descriptor 3 that the flasher started.
std::string RecordingScript()
{
    return std::string("#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > ") + kArgsFile +
           "\n(printf 'started\\n' >&3) 2>/dev/null || :\n";
}

// Standard output into a file for as long as it lives (the flasher keeps
// writing to it after the call returns).
class StdoutToFile {
public:
    StdoutToFile()
    {
        std::fflush(stdout);
        fd_ = open(path_, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        saved_ = dup(1);
        dup2(fd_, 1);
    }
    ~StdoutToFile() { restore(); }
    std::string text()
    {
        restore();
        return t::ReadFile(path_).value_or("<unreadable>");
    }

private:
    void restore()
    {
        if (saved_ < 0)
            return;
        std::fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
        close(fd_);
        saved_ = -1;
    }
    const char *path_ = "/var/stdout";
    int fd_ = -1;
    int saved_ = -1;
};

// qemu-user refuses PR_SET_CHILD_SUBREAPER; the ARM build therefore starts
// this program through a native launcher that has made the process a
// subreaper already, for every case.
bool LaunchedAsSubreaper()
{
    const char *launched = std::getenv("CORVEX_TEST_SUBREAPER");
    return launched != nullptr && std::strcmp(launched, "1") == 0;
}

// The flasher is reparented to this process once its middle process ends.
void BecomeSubreaper()
{
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) == 0)
        return;
    const int error = errno;
    ASSERT_TRUE(LaunchedAsSubreaper()) << "cannot become a child subreaper: " << std::strerror(error);
}

// Waits for the next child to end; its exit status, or -1.
int WaitForFlasher(int seconds = 90)
{
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < deadline) {
        int status = 0;
        const pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid > 0)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (pid < 0)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

// Children of a process (this one by default), with their state letter.
std::vector<std::pair<pid_t, char>> Children(pid_t of = getpid())
{
    std::vector<std::pair<pid_t, char>> out;
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return out;
    while (const dirent *e = readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid <= 0)
            continue;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line) || line.rfind(')') == std::string::npos)
            continue;
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        char state = '?';
        long parent = 0;
        rest >> state >> parent;
        if (parent == of)
            out.emplace_back(pid, state);
    }
    closedir(proc);
    return out;
}

// The flasher: the child of its supervisor, which is this subreaper's child
// once the middle process has ended. -1 when none shows within the time.
pid_t FindFlasher(int seconds = 10)
{
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < deadline) {
        for (const auto &supervisor : Children()) {
            const auto flashers = Children(supervisor.first);
            if (!flashers.empty())
                return flashers.front().first;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

// Waits until the file holds the text; false when it does not within the time.
bool WaitForText(const std::string &path, const std::string &text, int seconds)
{
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < deadline) {
        if (t::ReadFile(path).value_or("").find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::string Banner(const std::string &host, const std::string &file, const std::string &protocol = "tftp")
{
    return "\n protocol = " + protocol + "\n\n ip = " + host + " \n\n\n filename = " + file + " \n\n";
}

// Serves content to one read request (any name) in a thread, as a TFTP server
// on 127.0.0.1:69 would.
class OneShotServer {
public:
    // error: answer with ERROR code 1 instead.
    explicit OneShotServer(std::string content, bool error = false)
        : content_(std::move(content)), error_(error), listen_("127.0.0.1", 69)
    {
        EXPECT_TRUE(listen_.ok());
        thread_ = std::thread([this] { serve(); });
    }
    ~OneShotServer() { thread_.join(); }
    OneShotServer(const OneShotServer &) = delete;
    OneShotServer &operator=(const OneShotServer &) = delete;

private:
    void serve()
    {
        auto request = listen_.receive(30000);
        if (!request)
            return;
        t::Udp xfer("127.0.0.1", 0);
        if (error_) {
            xfer.sendTo(request->from, t::ErrorPacket(1, ""));
            return;
        }
        for (unsigned n = 1;; ++n) {
            const std::size_t at = std::size_t{n - 1} * 512;
            const std::string chunk = at < content_.size() ? content_.substr(at, 512) : "";
            xfer.sendTo(request->from, t::DataPacket(n, chunk));
            auto ack = xfer.receive(7000);
            if (!ack || chunk.size() < 512)
                return;
        }
    }
    std::string content_;
    bool error_;
    t::Udp listen_;
    std::thread thread_;
};

std::string ValidImage(long long size)
{
    EXPECT_EQ(FwSim_MakeImage("/var/image-source", size), 0);
    return t::ReadFile("/var/image-source").value_or("");
}

// --- the URL and the refusals (no flasher started) ----------------------------

TEST(DownloadFirmwareImage, RefusedUrls)
{
    ReplacedFlasher recorder(RecordingScript(), 0755);
    struct Case {
        const char *url;
        bool marker;
        const char *output;
    };
    const std::string notTftp = "\n not tftp \n\nInvalid URL. parseurl failed\n";
    const std::string separator = "\nInvalid URL. parseurl failed\n";
    const std::string invalid = "\nInvalid URL\n";
    const std::vector<std::pair<Case, std::string>> cases = {
        {{"tftp://192.0.2.7/rom.ima", true, nullptr}, ""},
        {{"TFTP://192.0.2.7/rom.ima", false, nullptr}, "\n protocol = TFTP\n" + notTftp},
        {{"tftpserver://h/f", false, nullptr}, "\n protocol = tftpse\n" + notTftp},
        {{"", false, nullptr}, "\n protocol = \n" + notTftp},
        {{"tftp:/192.0.2.7/rom.ima", false, nullptr}, "\n protocol = tftp\n" + separator},
        {{"tftp:///rom.ima", false, nullptr}, "\n protocol = tftp\n" + separator},
        {{"tftp", false, nullptr}, "\n protocol = tftp\n" + separator},
        {{"tftp://192.0.2.7/", false, nullptr}, Banner("192.0.2.7", "") + invalid},
        {{"tftp://192.0.2.7", false, nullptr}, Banner("192.0.2.7", "") + invalid},
        {{"tftp://192.0.2.7:999", false, nullptr}, Banner("192.0.2.7", "") + invalid},
        {{"tftp:///", false, nullptr}, "\n protocol = tftp\n" + separator},
        {{"tftp://:69/rom.ima", false, nullptr}, Banner("", "rom.ima") + invalid},
        {{"https://192.0.2.7/rom.ima", true, nullptr}, ""},
        {{"HTTPS://192.0.2.7/rom.ima", false, nullptr}, "\n protocol = HTTPS\n" + notTftp},
        {{"ftp://192.0.2.7/rom.ima", false, nullptr}, "\n protocol = ftp\n" + notTftp},
        {{"https:/192.0.2.7/rom.ima", false, nullptr}, "\n protocol = https\n" + separator},
        {{"http:///rom.ima", false, nullptr}, "\n protocol = http\n" + separator},
        {{"https://fw:pw@192.0.2.7/", false, nullptr}, Banner("192.0.2.7", "", "https") + invalid},
        {{"https://fw:pw@:443/rom.ima", false, nullptr}, Banner("", "rom.ima", "https") + invalid},
        {{"https://192.0.2.7:0/rom.ima", false, nullptr}, Banner("192.0.2.7", "rom.ima", "https") + invalid},
        {{"https://192.0.2.7:70000/rom.ima", false, nullptr}, Banner("192.0.2.7", "rom.ima", "https") + invalid},
        {{"http://192.0.2.7:x/rom.ima", false, nullptr}, Banner("192.0.2.7", "rom.ima", "http") + invalid},
        {{"http://fw:pw@192.0.2.7/rom.ima", false, nullptr},
         Banner("192.0.2.7", "rom.ima", "http") + "\nhttp: a user and password are sent over https only\n" + invalid},
    };
    for (const auto &[c, output] : cases) {
        SCOPED_TRACE(c.url);
        t::RemoveFile(FLASHER_MARKER_FILE);
        FwSim_ResetFlash();
        if (c.marker)
            t::WriteFile(FLASHER_MARKER_FILE, "");
        int started = 7;
        int result = -1;
        const auto begin = Clock::now();
        const std::string printed = t::CaptureStdout([&] { result = DownloadFirmwareImage(c.url, &started); });
        EXPECT_LT(Clock::now() - begin, std::chrono::seconds(2)) << "no wait";
        EXPECT_EQ(printed, output);
        EXPECT_EQ(result, 1);
        EXPECT_EQ(started, 7) << "start flag untouched";
        EXPECT_EQ(t::FileExists(FLASHER_MARKER_FILE), c.marker) << "nothing prepared";
        EXPECT_EQ(FwSim_RestartRequestCount(), 0);
        EXPECT_FALSE(t::FileExists(kArgsFile)) << "no flasher";
    }
    t::CaptureStdout([] { EXPECT_EQ(DownloadFirmwareImage(nullptr, nullptr), 1); });
}

TEST(DownloadFirmwareImage, PreparationFails)
{
    ReplacedFlasher recorder(RecordingScript(), 0755);
    // The stand-in keeps its state in a folder; a file in its place fails the preparation.
    t::WriteFile("/var/lib", "");
    int started = 7;
    int result = -1;
    const std::string printed =
        t::CaptureStdout([&] { result = DownloadFirmwareImage("tftp://192.0.2.7/rom.ima", &started); });
    EXPECT_EQ(printed, Banner("192.0.2.7", "rom.ima") + "\nFailed while preparing flash area" + kRestartLine);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(started, 7);
    EXPECT_FALSE(t::FileExists(kArgsFile));
}

// Slow (10 s each): accepted URLs, what is printed and what the flasher gets.
struct Accepted {
    const char *url;
    std::string host;  // printed
    std::string file;  // printed
    std::string flasherHost;
    std::string flasherFile;
    int outputFlag;
};

void ExpectAccepted(const Accepted &c)
{
    ReplacedFlasher recorder(RecordingScript(), 0755);
    textOutputFlag = c.outputFlag;
    int started = 7;
    int result = -1;
    const auto begin = Clock::now();
    const std::string printed = t::CaptureStdout([&] { result = DownloadFirmwareImage(c.url, &started); });
    const auto took = Clock::now() - begin;
    textOutputFlag = 1;
    EXPECT_EQ(printed, Banner(c.host, c.file));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(started, 1);
    EXPECT_GE(took, std::chrono::seconds(10));
    EXPECT_TRUE(t::FileExists(FLASHER_MARKER_FILE)) << "flash area prepared";
    EXPECT_EQ(FwSim_RestartRequestCount(), 0);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!t::FileExists(kArgsFile) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(t::ReadFile(kArgsFile).value_or(""),
              "3\n" + std::to_string(c.outputFlag) + "\n" + c.flasherHost + "\n" + c.flasherFile + "\n");
}

TEST(DownloadFirmwareImageSlow, HostAndPath)
{
    ExpectAccepted({"tftp://192.0.2.7/fw/rom.ima", "192.0.2.7", "fw/rom.ima", "192.0.2.7", "fw/rom.ima", 1});
}

TEST(DownloadFirmwareImageSlow, PortSkippedAndQuietFlagHandedOver)
{
    ExpectAccepted({"tftp://192.0.2.7:999/rom.ima", "192.0.2.7", "rom.ima", "192.0.2.7", "rom.ima", 0});
}

TEST(DownloadFirmwareImageSlow, LongHostAndFileAreCut)
{
    const std::string host(200, 'h');
    const std::string file(200, 'f');
    const std::string url = "tftp://" + host + "/" + file;
    ExpectAccepted({url.c_str(), host.substr(0, 128), file.substr(0, 128), host.substr(0, 127), file.substr(0, 127), 1});
}

// https: the port and the whole file go to the flasher, the user and
// password over a pipe only; neither is printed nor on any command line.
std::string RecordingScriptWithCredentials()
{
    return std::string("#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > ") + kArgsFile +
           "\ncat <&4 > /var/flasher-credentials 2>/dev/null\n(printf 'started\\n' >&3) 2>/dev/null || :\n";
}

TEST(DownloadFirmwareImageSlow, HttpsSourceAndCredentialsHandedOver)
{
    ReplacedFlasher recorder(RecordingScriptWithCredentials(), 0755);
    const std::string file = "fw/" + std::string(200, 'f') + "?v=2";
    const std::string url = "https://fw%2Duser:p%40ss:word@fw.example:8443/" + file;
    int started = 7;
    int result = -1;
    const std::string printed = t::CaptureStdout([&] { result = DownloadFirmwareImage(url.c_str(), &started); });
    EXPECT_EQ(printed, Banner("fw.example", file.substr(0, 128), "https"));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(started, 1);
    ASSERT_TRUE(WaitForText(kArgsFile, "\n", 10));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(t::ReadFile(kArgsFile).value_or(""), "5\n1\nhttps\nfw.example\n8443\n" + file + "\n");
    EXPECT_EQ(t::ReadFile("/var/flasher-credentials").value_or(""), "7:fw-userp@ss:word");
}

TEST(DownloadFirmwareImageSlow, HttpWithoutCredentials)
{
    ReplacedFlasher recorder(RecordingScriptWithCredentials(), 0755);
    int started = 7;
    int result = -1;
    const std::string printed =
        t::CaptureStdout([&] { result = DownloadFirmwareImage("http://192.0.2.7/fw/rom.ima", &started); });
    EXPECT_EQ(printed, Banner("192.0.2.7", "fw/rom.ima", "http"));
    EXPECT_EQ(result, 0);
    ASSERT_TRUE(WaitForText(kArgsFile, "\n", 10));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(t::ReadFile(kArgsFile).value_or(""), "5\n1\nhttp\n192.0.2.7\n80\nfw/rom.ima\n");
    EXPECT_EQ(t::ReadFile("/var/flasher-credentials").value_or(""), "") << "no descriptor 4";
}

TEST(DownloadFirmwareImageSlow, FlasherNotCreated)
{
    ReplacedFlasher broken("not a program\n", 0644);
    int started = 7;
    int result = -1;
    const std::string printed =
        t::CaptureStdout([&] { result = DownloadFirmwareImage("tftp://192.0.2.7/rom.ima", &started); });
    EXPECT_EQ(printed, Banner("192.0.2.7", "rom.ima") + "\n CimFlasher failed \n" + kRestartLine);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(started, 7) << "start flag untouched";
    EXPECT_EQ(FwSim_RestartRequestCount(), 1);
    EXPECT_EQ(CimFlasher("192.0.2.7", "rom.ima"), 1);
}

// --- the flasher's failure paths (CimFlasher directly: no 10-second wait) -------

struct FlasherRun {
    int status = -1;
    std::string output;
};

FlasherRun RunFlasher(const char *host, const char *file)
{
    BecomeSubreaper();
    FlasherRun run;
    StdoutToFile out;
    EXPECT_EQ(CimFlasher(host, file), 0);
    run.status = WaitForFlasher();
    run.output = out.text();
    return run;
}

TEST(CimFlasher, ImageFileCannotBeOpened)
{
    ASSERT_EQ(mkdir(FIRMWARE_IMAGE_FILE, 0755), 0);
    const FlasherRun run = RunFlasher("127.0.0.1", "rom.ima");
    EXPECT_EQ(run.output, std::string("cannot open local file../mnt/rom.ima\n"
                                      "tftp download failed: cannot open the image file\ntftp FAILED") +
                              kRestartLine);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(FwSim_RestartRequestCount(), 1);
}

TEST(CimFlasher, FileNameMissingOrHostNotResolved)
{
    struct Case {
        const char *host;
        const char *file;
        const char *reason;
    };
    const Case cases[] = {{"127.0.0.1", nullptr, "no file name"},
                          {"no-such-host.invalid", "rom.ima", "cannot resolve the host"},
                          {"", "rom.ima", "cannot resolve the host"}};
    int restarts = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.host);
        const FlasherRun run = RunFlasher(c.host, c.file);
        EXPECT_EQ(run.output, std::string("tftp download failed: ") + c.reason + "\ntftp FAILED" + kRestartLine);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(FwSim_RestartRequestCount(), ++restarts);
    }
    EXPECT_EQ(CimFlasher(nullptr, nullptr), 0);
    EXPECT_EQ(WaitForFlasher(), 1);
}

TEST(CimFlasher, TransferFails)
{
    FlasherRun run;
    {
        OneShotServer server("", true);
        run = RunFlasher("127.0.0.1", "rom.ima");
    }
    EXPECT_EQ(run.output, std::string("before calling tftp\nServer says :File not found\nAfter calling tftp\n"
                                      "tftp download failed: server refused the transfer\ntftp FAILED") +
                              kRestartLine);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(FwSim_RestartRequestCount(), 1);
}

// The size the server told stands beside the marker while the flasher
// downloads, and the download's share is counted against it; it goes with
// the flasher.
TEST(CimFlasher, ToldSizeWhileDownloading)
{
    t::WriteFile(FLASHER_MARKER_FILE, "");
    std::string sizeFile, status;
    FlasherRun run;
    {
        t::Udp listen("127.0.0.1", 69);
        ASSERT_TRUE(listen.ok());
        std::thread server([&] {
            auto request = listen.receive(30000);
            if (!request)
                return;
            t::Udp xfer("127.0.0.1", 0);
            const std::string oack = std::string("\0\6blksize\0" "1024\0tsize\0" "1048576\0", 29);
            xfer.sendTo(request->from, std::vector<unsigned char>(oack.begin(), oack.end()));
            auto ack = xfer.receive(7000);
            for (unsigned n = 1; ack && n <= 64; ++n) {  // one write batch of 64 KiB
                xfer.sendTo(request->from, t::DataPacket(n, std::string(1024, 'i')));
                ack = xfer.receive(7000);
            }
            sizeFile = t::ReadFile(IMAGE_SIZE_FILE).value_or("<none>");
            int state = 0;
            char text[64] = {};
            GetFirmwareStatus(0, &state, text, sizeof text);
            status = text;
            xfer.sendTo(request->from, t::ErrorPacket(2, "stop"));
        });
        run = RunFlasher("127.0.0.1", "rom.ima");
        server.join();
    }
    EXPECT_EQ(sizeFile, "1048576\n");
    EXPECT_EQ(status, "Download Status-6%") << "65,536 of 1,048,576 bytes, not of 16 MiB";
    EXPECT_EQ(run.output, std::string("before calling tftp\ntftp options: blksize 1024 windowsize 1 tsize 1048576\n"
                                      "####Server says :stop\nAfter calling tftp\n"
                                      "tftp download failed: server refused the transfer\ntftp FAILED") +
                              kRestartLine);
    EXPECT_EQ(run.status, 1);
    EXPECT_FALSE(t::FileExists(IMAGE_SIZE_FILE));
}

TEST(CimFlasher, VerificationFails)
{
    const std::string content = t::PatternBytes(700);
    FlasherRun run;
    {
        OneShotServer server(content);
        run = RunFlasher("localhost", "rom.ima");
    }
    EXPECT_EQ(run.output, std::string("before calling tftp\nAfter calling tftp\n") + kNotChecked +
                              "\nFailed while verifying firmware image" +
                              kRestartLine);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(FwSim_RestartRequestCount(), 1);
    EXPECT_TRUE(t::ReadFile(FIRMWARE_IMAGE_FILE) == content);
}

// Slow (10 s): a valid image, but the flash does not start (the stand-in
// refuses without the marker of a prepared flash area).
TEST(CimFlasherSlow, FlashStartFails)
{
    const std::string image = ValidImage(4096);
    // An image file that exists is emptied and keeps its mode.
    t::WriteFile(FIRMWARE_IMAGE_FILE, std::string(100000, 'x'));
    chmod(FIRMWARE_IMAGE_FILE, 0600);
    FlasherRun run;
    const auto begin = Clock::now();
    {
        OneShotServer server(image);
        run = RunFlasher("127.0.0.1", "rom.ima");
    }
    EXPECT_GE(Clock::now() - begin, std::chrono::seconds(10));
    EXPECT_EQ(run.output, std::string("before calling tftp\nAfter calling tftp\n") + kNotChecked +
                              "\nFailed while verifying firmware image" +
                              kRestartLine);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(FwSim_RestartRequestCount(), 1);
    EXPECT_TRUE(t::ReadFile(FIRMWARE_IMAGE_FILE) == image);
    EXPECT_FALSE(t::FileExists(IMAGE_SIZE_FILE)) << "the told size goes with the flasher";
    struct stat st {};
    ASSERT_EQ(stat(FIRMWARE_IMAGE_FILE, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// The flasher and its supervisor hold no descriptor of the caller but the
// standard streams, and write to the caller's standard output.
TEST(CimFlasher, InheritsOnlyTheStandardStreams)
{
    BecomeSubreaper();
    int leak[2];
    ASSERT_EQ(pipe(leak), 0);  // without close-on-exec on purpose
    StdoutToFile out;
    t::Udp listen("127.0.0.1", 69);
    ASSERT_TRUE(listen.ok());
    ASSERT_EQ(CimFlasher("127.0.0.1", "rom.ima"), 0);
    auto request = listen.receive(10000);
    ASSERT_TRUE(request.has_value());
    const pid_t flasher = FindFlasher();
    ASSERT_GT(flasher, 0);
    const auto children = Children();
    ASSERT_EQ(children.size(), 1u) << "the supervisor";
    auto link = [](const std::string &path) {
        char buf[512] = {};
        const ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    };
    // Targets of the descriptors above the standard streams.
    auto others = [&link](pid_t pid) {
        const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
        std::vector<std::string> found;
        DIR *dir = opendir(fds.c_str());
        EXPECT_NE(dir, nullptr);
        if (dir == nullptr)
            return found;
        while (const dirent *e = readdir(dir)) {
            if (e->d_name[0] == '.')
                continue;
            const int fd = std::atoi(e->d_name);
            const std::string target = link(fds + "/" + e->d_name);
            if (fd == 1) {
                EXPECT_EQ(target, link("/proc/self/fd/1"));
            }
            if (fd > 2)
                found.push_back(target);
        }
        closedir(dir);
        return found;
    };
    const std::string leakTarget = link("/proc/self/fd/" + std::to_string(leak[0]));
    const std::vector<std::string> flasherFds = others(flasher);
    for (const std::string &target : flasherFds) {
        EXPECT_NE(target, leakTarget);
        EXPECT_TRUE(target == FIRMWARE_IMAGE_FILE || target.rfind("socket:", 0) == 0 ||
                    target.rfind("pipe:", 0) == 0)
            << target;
    }
    EXPECT_EQ(flasherFds.size(), 3u) << "the image file, the flasher's own socket, its report to the supervisor";
    const std::vector<std::string> supervisorFds = others(children[0].first);
    EXPECT_EQ(supervisorFds.size(), 1u) << "the flasher's report";
    for (const std::string &target : supervisorFds)
        EXPECT_NE(target, leakTarget);
    t::Udp xfer("127.0.0.1", 0);
    xfer.sendTo(request->from, t::ErrorPacket(2, ""));
    EXPECT_EQ(WaitForFlasher(), 1);
    close(leak[0]);
    close(leak[1]);
    EXPECT_EQ(out.text(), std::string("before calling tftp\nServer says :Access violation\nAfter calling tftp\n"
                                    "tftp download failed: server refused the transfer\ntftp FAILED") +
                              kRestartLine);
}

// --- the flasher's life: supervised, never killed by a broken pipe ---------------

// Killed before the flash started: its supervisor requests the restart, once,
// and says where the flasher was. The signals stand for a kill, the
// out-of-memory killer and a shutdown.
TEST(CimFlasher, KilledBeforeTheFlashStartGetsOneRestart)
{
    BecomeSubreaper();
    struct Case {
        int signal;
        bool verified;  // killed in the wait after the verification, else in the transfer
        const char *phase;
    };
    const Case cases[] = {
        {SIGKILL, false, "downloading the image"},
        {SIGTERM, false, "downloading the image"},
        {SIGHUP, false, "downloading the image"},
        {SIGTERM, true, "starting the flash"},
        {SIGKILL, true, "starting the flash"},
    };
    int restarts = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.signal)) + " while " + c.phase);
        // Failures are told once standard output is back.
        std::string trouble;
        int status = -1;
        std::string output;
        {
            StdoutToFile out;
            auto killFlasher = [&] {
                const pid_t flasher = FindFlasher();
                if (flasher <= 0) {
                    trouble = "no flasher";
                    return;
                }
                kill(flasher, c.signal);
                status = WaitForFlasher();
            };
            if (c.verified) {
                OneShotServer server(ValidImage(4096));
                if (CimFlasher("127.0.0.1", "rom.ima") != 0)
                    trouble = "not started";
                // Flushed once the image has passed its verification.
                else if (!WaitForText("/var/stdout", "After calling tftp\n", 20))
                    trouble = "not verified";
                else
                    killFlasher();
            } else {
                t::Udp listen("127.0.0.1", 69);
                if (!listen.ok() || CimFlasher("127.0.0.1", "rom.ima") != 0)
                    trouble = "not started";
                else if (!listen.receive(10000).has_value())
                    trouble = "no request";
                else
                    killFlasher();
            }
            if (!trouble.empty())
                WaitForFlasher(20);
            output = out.text();
        }
        ASSERT_EQ(trouble, "");
        const std::string before = c.verified ? std::string("before calling tftp\nAfter calling tftp\n") + kNotChecked : "";
        EXPECT_EQ(output, before + "\nflasher ended by signal " + std::to_string(c.signal) + " while " + c.phase +
                              "\n" + kRestartLine);
        EXPECT_EQ(status, 128 + c.signal);
        EXPECT_EQ(FwSim_RestartRequestCount(), ++restarts) << "exactly one restart";
    }
}

// The fetched, verified image is flashed although nobody reads the standard
// output any more; a failure still ends with its restart request.
struct BrokenStdout {
    BrokenStdout()
    {
        std::fflush(stdout);
        int ends[2] = {-1, -1};
        EXPECT_EQ(pipe(ends), 0);
        close(ends[0]);
        saved_ = dup(1);
        dup2(ends[1], 1);
        close(ends[1]);
        signal(SIGPIPE, SIG_IGN);  // this process's own writes
    }
    ~BrokenStdout() { restore(); }
    void restore()
    {
        if (saved_ < 0)
            return;
        std::fflush(stdout);
        std::clearerr(stdout);
        dup2(saved_, 1);
        close(saved_);
        saved_ = -1;
        signal(SIGPIPE, SIG_DFL);
    }
    int saved_ = -1;
};

TEST(CimFlasher, BrokenStandardOutputStillRequestsTheRestart)
{
    BecomeSubreaper();
    BrokenStdout broken;
    EXPECT_EQ(CimFlasher("no-such-host.invalid", "rom.ima"), 0);
    broken.restore();
    EXPECT_EQ(WaitForFlasher(), 1);
    EXPECT_EQ(FwSim_RestartRequestCount(), 1);
}

// Slow (20 s): the whole flasher run with its standard output broken.
TEST(CimFlasherSlow, BrokenStandardOutput)
{
    BecomeSubreaper();
    setenv("CORVEX_FWSERVICES_FLASH_SECONDS", "60", 1);
    ASSERT_EQ(PrepareFlashArea(), 0);
    int status = -1;
    {
        OneShotServer server(ValidImage(4096));
        BrokenStdout broken;
        EXPECT_EQ(CimFlasher("127.0.0.1", "rom.ima"), 0);
        broken.restore();
        status = WaitForFlasher();
    }
    EXPECT_EQ(status, 0);
    EXPECT_EQ(FwSim_RestartRequestCount(), 0);
    unsigned char record[FLASH_PROGRESS_RECORD_SIZE] = {};
    EXPECT_EQ(GetFlashProgress(record), 0);
    EXPECT_NE(record[FLASH_PROGRESS_TEXT_OFFSET], 0) << "the flash is under way";
}

// Slow (10 s): once the flash services have started the flash they own the
// update; a restart would cut the flash short.
TEST(CimFlasherSlow, KilledAfterTheFlashStartIsLeftAlone)
{
    BecomeSubreaper();
    setenv("CORVEX_FWSERVICES_FLASH_SECONDS", "60", 1);
    ASSERT_EQ(PrepareFlashArea(), 0);
    StdoutToFile out;
    OneShotServer server(ValidImage(4096));
    ASSERT_EQ(CimFlasher("127.0.0.1", "rom.ima"), 0);
    unsigned char record[FLASH_PROGRESS_RECORD_SIZE] = {};
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
        std::memset(record, 0, sizeof record);
        if (GetFlashProgress(record) == 0 && record[FLASH_PROGRESS_TEXT_OFFSET] != 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_NE(record[FLASH_PROGRESS_TEXT_OFFSET], 0) << "the flash started";
    const pid_t flasher = FindFlasher();
    ASSERT_GT(flasher, 0);
    kill(flasher, SIGKILL);
    EXPECT_EQ(WaitForFlasher(), 128 + SIGKILL);
    EXPECT_EQ(out.text(), std::string("before calling tftp\nAfter calling tftp\n") + kNotChecked);
    EXPECT_EQ(FwSim_RestartRequestCount(), 0);
    EXPECT_TRUE(t::FileExists(FLASHER_MARKER_FILE));
}

// A broker that lets the system reap its children: CimFlasher still tells a
// flasher that was never created (process creation refused to the middle
// process) from one that was.
TEST(CimFlasher, NotCreatedWhileTheBrokerIgnoresSigchld)
{
    if (!t::RealRoot())
        GTEST_SKIP() << "SKIPPED: the process limit needs a user of its own (real root)";
    if (LaunchedAsSubreaper())
        GTEST_SKIP() << "SKIPPED: qemu-user's own threads count against the process limit";
    BecomeSubreaper();
    constexpr uid_t kUser = 54321;
    struct Case {
        const char *name;
        // Processes of the case's own user: the caller and the middle
        // process, which then may not fork. 0: no limit, as root.
        rlim_t processes;
        int result;
    };
    const Case cases[] = {
        {"supervisor refused", 2, 1},
        {"created", 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int status = -1;
        {
            StdoutToFile out;
            const pid_t caller = fork();
            ASSERT_GE(caller, 0);
            if (caller == 0) {
                setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
                if (c.processes != 0) {
                    const rlimit limit{c.processes, c.processes};
                    if (setrlimit(RLIMIT_NPROC, &limit) != 0 || setgroups(0, nullptr) != 0 ||
                        setresgid(kUser, kUser, kUser) != 0 || setresuid(kUser, kUser, kUser) != 0)
                        _exit(20);
                }
                struct sigaction ignore {};
                ignore.sa_handler = SIG_IGN;
                if (sigaction(SIGCHLD, &ignore, nullptr) != 0)
                    _exit(21);
                _exit(CimFlasher("", "rom.ima"));
            }
            if (waitpid(caller, &status, 0) != caller)
                status = -1;
            // A supervisor that was created ends on its own (the host is empty).
            while (WaitForFlasher(20) >= 0) {
            }
        }
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.result);
    }
    EXPECT_EQ(FwSim_RestartRequestCount(), 1) << "the flasher that ran failed its transfer";
}

// Slow (10 s): started while other threads keep malloc and stdio busy, the
// update completes its start; neither the middle process nor the flasher is
// left as a zombie of the caller.
TEST(DownloadFirmwareImageSlow, BusyMultiThreadedCaller)
{
    std::atomic<bool> stop{false};
    FILE *sink = std::fopen("/dev/null", "w");
    ASSERT_NE(sink, nullptr);
    std::vector<std::thread> busy;
    for (int i = 0; i < 4; ++i) {
        busy.emplace_back([&stop, sink, i] {
            while (!stop.load()) {
                std::vector<std::string> junk;
                for (int k = 0; k < 64; ++k)
                    junk.emplace_back(static_cast<std::size_t>(100 + k * i), 'x');
                std::fprintf(sink, "%s", junk.back().c_str());
                std::fflush(sink);
                std::printf("%s", junk.front().substr(0, 8).c_str());
            }
        });
    }
    int started = 0;
    int result = -1;
    {
        StdoutToFile out;
        result = DownloadFirmwareImage("tftp://no-such-host.invalid/rom.ima", &started);
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (FwSim_RestartRequestCount() == 0 && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stop = true;
        for (std::thread &th : busy)
            th.join();
        const std::string text = out.text();
        EXPECT_NE(text.find("tftp FAILED"), std::string::npos);
    }
    std::fclose(sink);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(started, 1);
    EXPECT_EQ(FwSim_RestartRequestCount(), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // A subreaper inherits the flasher (it fails to resolve the host); the
    // middle process must still have been reaped by the library.
    if (LaunchedAsSubreaper()) {
        EXPECT_EQ(WaitForFlasher(), 1);
    }
    EXPECT_TRUE(Children().empty()) << "no child left, zombie or not";
}

// Slow (10 s): three calls at once, two threads and another process; one
// starts the update, the others find it under way.
TEST(DownloadFirmwareImageSlow, SimultaneousCallsStartOneFlasher)
{
    const std::string starts = "/var/flasher-starts";
    ReplacedFlasher counter("#!/bin/sh\necho started >> " + starts + "\n(printf 'started\\n' >&3) 2>/dev/null || :\n",
                            0755);
    StdoutToFile out;
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    const char *url = "tftp://192.0.2.7/rom.ima";
    const pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        close(go[1]);
        char c;
        if (read(go[0], &c, 1) != 1)
            _exit(20);
        int started = 7;
        const int result = DownloadFirmwareImage(url, &started);
        std::fflush(stdout);
        _exit(result == 0 && started == 1 ? 0 : result == 1 && started == 7 ? 1 : 2);
    }
    close(go[0]);
    std::atomic<bool> ready{false};
    int started[2] = {7, 7};
    int results[2] = {-1, -1};
    std::vector<std::thread> callers;
    for (int i = 0; i < 2; ++i) {
        callers.emplace_back([&, i] {
            while (!ready.load())
                std::this_thread::yield();
            results[i] = DownloadFirmwareImage(url, &started[i]);
        });
    }
    ASSERT_EQ(write(go[1], "x", 1), 1);
    ready = true;
    for (std::thread &th : callers)
        th.join();
    close(go[1]);
    int status = 0;
    const bool waited = waitpid(other, &status, 0) == other;
    const std::string text = out.text();
    ASSERT_TRUE(waited);
    ASSERT_TRUE(WIFEXITED(status));
    const int otherOutcome = WEXITSTATUS(status);
    ASSERT_LE(otherOutcome, 1) << "result 0 with the flag set, or 1 with it untouched";
    int begun = otherOutcome == 0 ? 1 : 0;
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE((results[i] == 0 && started[i] == 1) || (results[i] == 1 && started[i] == 7))
            << results[i] << " " << started[i];
        begun += results[i] == 0 ? 1 : 0;
    }
    EXPECT_EQ(begun, 1) << "one update started";
    EXPECT_EQ(t::ReadFile(starts).value_or(""), "started\n") << "one flasher";
    EXPECT_EQ(FwSim_RestartRequestCount(), 0);
    EXPECT_EQ(text, Banner("192.0.2.7", "rom.ima")) << "the others print nothing";
}

// A link planted where the update lock lives is not followed: the call is
// refused and the link's target never made.
TEST(DownloadFirmwareImage, LinkAtTheLockIsNotFollowed)
{
    ReplacedFlasher recorder(RecordingScript(), 0755);
    ASSERT_EQ(symlink("/var/planted-target", "/var/flasher.start.lock"), 0);
    int started = 7;
    int result = -1;
    const std::string printed =
        t::CaptureStdout([&] { result = DownloadFirmwareImage("tftp://192.0.2.7/rom.ima", &started); });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(started, 7);
    EXPECT_EQ(printed, "\nFirmware update lock unavailable\n");
    EXPECT_FALSE(t::FileExists("/var/planted-target"));
    EXPECT_FALSE(t::FileExists(FLASHER_MARKER_FILE)) << "nothing prepared";
    EXPECT_FALSE(t::FileExists(kArgsFile));
}

// --- the whole update ----------------------------------------------------------

// Slow (about 35 s): marker, preparation, 10 s, flasher, download from
// tftpd-hpa, verification, flash start, and the job following it.
TEST(FirmwareUpdateSlow, WholeUpdateAgainstTftpdHpa)
{
    if (!t::RealRoot())
        GTEST_SKIP() << "SKIPPED: tftpd-hpa needs real root to drop its privileges";
    BecomeSubreaper();
    setenv("CORVEX_FWSERVICES_FLASH_SECONDS", "12", 1);
    const std::string image = ValidImage(1024 * 1024 + 123);
    t::ServeFile("/var/tftpboot", "rom.ima", image);
    t::TftpdHpa server("/var/tftpboot");
    ASSERT_EQ(server.error(), "");
    t::WriteFile(CONCRETE_JOB_STORE,
                 "[pid-4242]\ninstanceid = Corvex:FirmwareUpdate:4242\njobstate = 4\n"
                 "jobstatus = Download Status-0%\n");
    auto jobStatus = [] {
        ConcreteJob_list *list = nullptr;
        std::string status = "<none>";
        if (enum_all_ConcreteJob(&list) == 0) {
            for (ConcreteJob_list *n = list; n != nullptr; n = n->next) {
                if (n->data != nullptr && n->data->InstanceID != nullptr &&
                    std::strcmp(n->data->InstanceID, "Corvex:FirmwareUpdate:4242") == 0)
                    status = std::to_string(n->data->JobState) + " " + (n->data->JobStatus ? n->data->JobStatus : "");
            }
        }
        free_ConcreteJob_list(list);
        return status;
    };

    int started = 0;
    int result = -1;
    std::string output;
    {
        StdoutToFile out;
        result = DownloadFirmwareImage("tftp://127.0.0.1:6969/rom.ima", &started);
        EXPECT_TRUE(t::FileExists(FLASHER_MARKER_FILE));
        EXPECT_EQ(WaitForFlasher(), 0);
        output = out.text();
    }
    EXPECT_EQ(result, 0);
    EXPECT_EQ(started, 1);
    std::string marks;
    for (int i = 0; i < 34; ++i)  // 1,048,699 bytes: a mark every 30,720
        marks += i == 31 ? "##\n" : "##";
    // tftpd-hpa takes the block size and tells the size; it has no windows.
    EXPECT_EQ(output, Banner("127.0.0.1", "rom.ima") + "before calling tftp\n" +
                          "tftp options: blksize 1468 windowsize 1 tsize 1048699\n" + marks + "After calling tftp\n" + kNotChecked);
    EXPECT_TRUE(t::ReadFile(FIRMWARE_IMAGE_FILE) == image);
    EXPECT_FALSE(t::FileExists(IMAGE_SIZE_FILE)) << "the told size goes with the flasher";
    struct stat st {};
    ASSERT_EQ(stat(FIRMWARE_IMAGE_FILE, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // The flasher ends 10 s into a 12-second flash.
    int state = 0;
    char text[64] = {};
    GetFirmwareStatus(4242, &state, text, sizeof text);
    EXPECT_EQ(state, 4);
    EXPECT_EQ(std::string(text).rfind("Update Status-", 0), 0u) << text;
    EXPECT_EQ(jobStatus().rfind("4 Update Status-", 0), 0u);
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (GetFirmwareStatus(4242, &state, text, sizeof text) == 0 && state != 7 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_STREQ(text, "Process Complete");
    EXPECT_EQ(jobStatus(), "7 Process Complete");
    EXPECT_EQ(FwSim_RestartRequestCount(), 0);
}

// --- over https: the flasher program against a Python TLS server --------------

constexpr const char *kPki = "/var/pki";
constexpr const char *kWww = "/var/www";
constexpr const char *kRequests = "/var/requests.log";
// Of this process alone: other tests' processes show in /proc too.
const std::string kUser = "fw-operator-" + std::to_string(getpid());
const std::string kPassword = "Pa55:w@rd-" + std::to_string(getpid());

// The server's CA is the only one the flasher's TLS library trusts; false
// (the test skips) when that cannot be arranged.
std::string HttpsReady()
{
    std::string why = t::MakeTestPki(kPki);
    if (why.empty())
        why = t::TrustOnlyTestCa(kPki);
    mkdir(kWww, 0755);
    mkdir((std::string(kWww) + "/fw").c_str(), 0755);
    return why;
}

std::unique_ptr<t::HttpsPeer> ServeHttps(const std::string &cert)
{
    auto peer = std::make_unique<t::HttpsPeer>(kPki, cert, kWww, kRequests,
                                               kUser + ":" + kPassword);
    EXPECT_EQ(peer->error(), "");
    return peer;
}

// The flasher program started as DownloadFirmwareImage starts it, without
// the 10-second wait: https, the server's port, the file; the user and
// password, when given, on descriptor 4.
FlasherRun RunHttpsFlasher(std::uint16_t port, const std::string &file, bool credentials = false)
{
    BecomeSubreaper();
    FlasherRun run;
    StdoutToFile out;
    int ends[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (credentials) {
        EXPECT_EQ(pipe(ends), 0);
        const std::string text = std::to_string(kUser.size()) + ":" + kUser + kPassword;
        EXPECT_EQ(write(ends[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(ends[1]);
        posix_spawn_file_actions_adddup2(&actions, ends[0], 4);
    }
    std::vector<std::string> args = {FlasherPath(), "1", "https", "127.0.0.1", std::to_string(port), file};
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t middle = -1;
    EXPECT_EQ(posix_spawn(&middle, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    if (credentials)
        close(ends[0]);
    int status = 0;
    EXPECT_EQ(waitpid(middle, &status, 0), middle);
    run.status = WaitForFlasher();
    run.output = out.text();
    return run;
}

TEST(HttpsFlasher, FetchesIntoTheImageFileAndVerifies)
{
    CORVEX_SKIP_IF_UNABLE(t::OwnProgramsUnavailable());
    CORVEX_SKIP_IF_UNABLE(HttpsReady());
    const std::string content = t::PatternBytes(300000);
    t::WriteFile(std::string(kWww) + "/fw/rom.ima", content);
    const auto peer = ServeHttps("good");
    const FlasherRun run = RunHttpsFlasher(peer->port(), "auth/files/fw/rom.ima", true);
    // Not an image the flash services take: the download reached them whole.
    EXPECT_EQ(run.output, std::string("firmware image not checked: no usable key in ") + FIRMWARE_KEYS_DIR +
                              "\n\nFailed while verifying firmware image" + kRestartLine);
    EXPECT_EQ(FwSim_FlashCallCount("VerifyFirmwareImage"), 1);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(t::ReadFile(FIRMWARE_IMAGE_FILE) == content);
    EXPECT_EQ(t::ReadFile(kRequests).value_or(""), "/auth/files/fw/rom.ima auth=yes\n");
}

// Every failed transfer: one line naming https and the reason, then the
// Part's failure path; the flash services are never asked about the image.
TEST(HttpsFlasher, FailedTransfers)
{
    CORVEX_SKIP_IF_UNABLE(t::OwnProgramsUnavailable());
    CORVEX_SKIP_IF_UNABLE(HttpsReady());
    t::WriteFile(std::string(kWww) + "/fw/rom.ima", ValidImage(4096));
    struct Case {
        const char *cert;
        std::string file;
        bool credentials;
        std::string reason;  // part of the line
    };
    const Case cases[] = {
        {"unknownca", "files/fw/rom.ima", false, "unable to get local issuer certificate"},
        {"expired", "files/fw/rom.ima", false, "certificate has expired"},
        {"otherhost", "files/fw/rom.ima", false, "no alternative certificate subject name matches"},
        {"selfsigned", "files/fw/rom.ima", false, "self-signed certificate"},
        {"good", "tohttp/files/fw/rom.ima", false, "redirect to another protocol refused"},
        {"good", "loop", false, "more than 3 redirects"},
        {"good", "files/fw/none.ima", false, "server answered 404"},
        {"good", "status/500", false, "server answered 500"},
        {"good", "auth/files/fw/rom.ima", false, "server answered 401"},
        {"good", "early/3000", false, "server closed after 3000 of 6000 bytes"},
        {"good", "more/3000", false, "more bytes than the announced 3000"},
        {"good", "big/134217729", false, "server announced 134217729 bytes, more than 134217728"},
    };
    int restarts = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.cert) + " " + c.file);
        const auto peer = ServeHttps(c.cert);
        const FlasherRun run = RunHttpsFlasher(peer->port(), c.file, c.credentials);
        const std::string head = "https download failed: ";
        const std::string tail = std::string("\ntftp FAILED") + kRestartLine;
        EXPECT_EQ(run.output.rfind(head, 0), 0u) << run.output;
        EXPECT_NE(run.output.find(c.reason), std::string::npos) << run.output;
        ASSERT_GE(run.output.size(), tail.size());
        EXPECT_EQ(run.output.substr(run.output.size() - tail.size()), tail);
        EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n'), 2) << "one line, then the Part's";
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(FwSim_RestartRequestCount(), ++restarts);
        EXPECT_EQ(FwSim_FlashCallCount("VerifyFirmwareImage"), 0);
        EXPECT_EQ(FwSim_FlashCallCount("StartImageFlash"), 0);
    }
}

// A signed image over https: the .sig comes by the same transport, with the
// same user and password; a signature of other bytes refuses the image
// before the flash services hear of it.
TEST(HttpsFlasher, SignedImage)
{
    CORVEX_SKIP_IF_UNABLE(t::OwnProgramsUnavailable());
    CORVEX_SKIP_IF_UNABLE(HttpsReady());
    const std::string keys = FIRMWARE_KEYS_DIR;
    ASSERT_EQ(std::system(("mkdir -p " + keys + " /var/signing && openssl genpkey -algorithm EC -pkeyopt "
                           "ec_paramgen_curve:P-256 -out /var/signing/ec.key 2>/dev/null && openssl pkey -in "
                           "/var/signing/ec.key -pubout -out " + keys + "/ec.pem && chmod 0644 " + keys + "/ec.pem")
                              .c_str()),
              0);
    const std::string content = t::PatternBytes(200000);
    const std::string image = std::string(kWww) + "/fw/rom.ima";
    t::WriteFile(image, content);
    const auto sign = [&image](const std::string &what) {
        t::WriteFile("/var/signing/data", what);
        return std::system(("openssl dgst -sha256 -sign /var/signing/ec.key -out " + image +
                            ".sig /var/signing/data")
                               .c_str()) == 0;
    };
    const auto peer = ServeHttps("good");
    ASSERT_TRUE(sign(content));
    FlasherRun run = RunHttpsFlasher(peer->port(), "auth/files/fw/rom.ima", true);
    EXPECT_NE(run.output.find("firmware image signature verified with key ec.pem\n"
                              "\nFailed while verifying firmware image"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(FwSim_FlashCallCount("VerifyFirmwareImage"), 1);
    EXPECT_EQ(t::ReadFile(kRequests).value_or(""),
              "/auth/files/fw/rom.ima.sig auth=yes\n/auth/files/fw/rom.ima auth=yes\n");

    ASSERT_TRUE(sign(content + "x"));
    run = RunHttpsFlasher(peer->port(), "auth/files/fw/rom.ima", true);
    EXPECT_NE(run.output.find("\nFailed while verifying firmware image" + std::string(kRestartLine)),
              std::string::npos)
        << run.output;
    EXPECT_EQ(FwSim_FlashCallCount("VerifyFirmwareImage"), 1) << "not asked again";
    EXPECT_EQ(FwSim_FlashCallCount("StartImageFlash"), 0);
    EXPECT_FALSE(t::FileExists(FIRMWARE_IMAGE_FILE)) << "a refused image is removed";
}

// The announced size stands beside the marker while the flasher downloads,
// and the download's share is counted against it.
TEST(HttpsFlasher, ToldSizeWhileDownloading)
{
    CORVEX_SKIP_IF_UNABLE(t::OwnProgramsUnavailable());
    CORVEX_SKIP_IF_UNABLE(HttpsReady());
    t::WriteFile(FLASHER_MARKER_FILE, "");
    auto peer = ServeHttps("good");
    std::string sizeFile, status;
    std::thread watcher([&] {
        // The server sends half of what it announced, then nothing.
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        struct stat st {};
        while (Clock::now() < deadline && !(stat(FIRMWARE_IMAGE_FILE, &st) == 0 && st.st_size == 65536))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        sizeFile = t::ReadFile(IMAGE_SIZE_FILE).value_or("<none>");
        int state = 0;
        char text[64] = {};
        GetFirmwareStatus(0, &state, text, sizeof text);
        status = text;
        peer.reset();  // the connection ends early
    });
    const FlasherRun run = RunHttpsFlasher(peer->port(), "stall/65536");
    watcher.join();
    EXPECT_EQ(sizeFile, "131072\n");
    EXPECT_EQ(status, "Download Status-50%");
    EXPECT_EQ(run.output, std::string("https download failed: server closed after 65536 of 131072 bytes\ntftp FAILED") +
                              kRestartLine);
    EXPECT_FALSE(t::FileExists(IMAGE_SIZE_FILE));
}

// Every file under the sandbox's folders that holds text.
std::vector<std::string> FilesHolding(const std::string &text)
{
    std::vector<std::string> found;
    for (const char *dir : {"/tmp", "/var", "/mnt"}) {
        const std::string command = std::string("grep -rlaF -- '") + text + "' " + dir + " 2>/dev/null";
        FILE *p = popen(command.c_str(), "r");
        if (p == nullptr)
            continue;
        char line[512];
        while (std::fgets(line, sizeof line, p) != nullptr)
            found.emplace_back(line);
        pclose(p);
    }
    return found;
}

// Slow (about 35 s): the whole update over https with a user and password,
// traced: they reach the server, and no output, file or command line.
TEST(FirmwareUpdateSlow, WholeUpdateOverHttpsWithCredentials)
{
    CORVEX_SKIP_IF_UNABLE(t::OwnProgramsUnavailable());
    CORVEX_SKIP_IF_UNABLE(HttpsReady());
    BecomeSubreaper();
    setenv("CORVEX_FWSERVICES_FLASH_SECONDS", "12", 1);
    setenv("DEBUG_PROVIDER", "YES", 1);
    t::WriteFile(std::string(kWww) + "/fw/rom.ima", ValidImage(1024 * 1024 + 123));
    t::WriteFile(CONCRETE_JOB_STORE,
                 "[pid-4242]\ninstanceid = Corvex:FirmwareUpdate:4242\njobstate = 4\n"
                 "jobstatus = Download Status-0%\n");
    const auto peer = ServeHttps("good");
    const std::string url = "https://" + kUser + ":Pa55%3Aw%40rd-" + std::to_string(getpid()) + "@localhost:" +
                            std::to_string(peer->port()) + "/auth/files/fw/rom.ima";
    int started = 0;
    int result = -1;
    std::string output;
    std::vector<std::string> commandLines;
    std::fflush(stderr);
    const int savedErr = dup(2);
    const int errFile = open("/var/stderr", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    dup2(errFile, 2);
    {
        StdoutToFile out;
        result = DownloadFirmwareImage(url.c_str(), &started);
        // The flasher waits before the flash start: every process's command line.
        DIR *proc = opendir("/proc");
        while (proc != nullptr) {
            const dirent *e = readdir(proc);
            if (e == nullptr)
                break;
            const auto cmdline = t::ReadFile(std::string("/proc/") + e->d_name + "/cmdline");
            // The test's servers are told them on their own command lines.
            if (std::atoi(e->d_name) > 0 && cmdline && cmdline->find("https/server.py") == std::string::npos)
                commandLines.push_back(*cmdline);
        }
        if (proc != nullptr)
            closedir(proc);
        ConcreteJob_list *list = nullptr;
        EXPECT_EQ(enum_all_ConcreteJob(&list), 0);
        free_ConcreteJob_list(list);
        EXPECT_EQ(WaitForFlasher(), 0);
        output = out.text();
    }
    std::fflush(stderr);
    dup2(savedErr, 2);
    close(savedErr);
    close(errFile);
    unsetenv("DEBUG_PROVIDER");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(started, 1);
    EXPECT_EQ(output.rfind(Banner("localhost", "auth/files/fw/rom.ima", "https"), 0), 0u) << output;
    EXPECT_EQ(t::ReadFile(kRequests).value_or(""), "/auth/files/fw/rom.ima auth=yes\n");
    EXPECT_EQ(FwSim_RestartRequestCount(), 0);
    EXPECT_NE(output.find("Entering"), std::string::npos) << "traced";
    bool flasherSeen = false;
    for (const std::string &line : commandLines) {
        flasherSeen = flasherSeen || line.find("-flasher") != std::string::npos;
        for (const std::string &secret : {kPassword, kUser})
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
    EXPECT_TRUE(flasherSeen);
    for (const std::string &secret : {kPassword, kUser}) {
        EXPECT_EQ(output.find(secret), std::string::npos) << output;
        EXPECT_EQ(FilesHolding(secret), std::vector<std::string>{}) << "stdout, stderr, store, size file, image";
    }
}

}  // namespace
