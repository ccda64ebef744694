#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>


namespace corvex::test {

void WriteFile(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    ASSERT_TRUE(out.good()) << "cannot write " << path;
    out << content;
    out.close();
    // Checked again after closing, because buffered output may fail only when it is flushed.
    ASSERT_TRUE(out.good()) << "cannot write " << path;
}

std::optional<std::string> ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in.good())
        return std::nullopt;
    std::ostringstream s;
    // An empty file adds nothing here and comes back as an empty string, not as nullopt.
    s << in.rdbuf();
    return s.str();
}

bool FileExists(const std::string &path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

void RemoveFile(const std::string &path) { std::remove(path.c_str()); }

void InstallCommand(const std::string &name, const std::string &script)
{
    const std::string path = "/usr/local/bin/" + name;
    WriteFile(path, script);
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
}

bool IsBoundBack(const std::string &path)
{
    for (const std::string kept : {BinaryDir(), SourceDir()}) {
        // The slash check stops at whole names: with /tmp/build kept, /tmp matches but /tmp/bu
        // does not.
        if (kept == path || (kept.size() > path.size() && kept.compare(0, path.size(), path) == 0 &&
                             kept[path.size()] == '/'))
            return true;
    }
    return false;
}

void ResetSandbox()
{
    namespace fs = std::filesystem;
    for (const char *dir : {"/tmp", "/var", "/mnt", "/usr/local/bin", FIRMWARE_KEYS_DIR}) {
        std::error_code ec;
        for (const auto &entry : fs::directory_iterator(dir, ec)) {
            const std::string p = entry.path().string();
            if (IsBoundBack(p))
                continue;
            fs::remove_all(entry.path(), ec);
        }
    }
}

namespace {

class FreshSandbox : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo &) override
    {
        ResetSandbox();
        prctl(PR_SET_CHILD_SUBREAPER, 0);
    }
};

}  // namespace

bool FreshSandboxEachCase()
{
    // gtest owns and frees the listener.
    ::testing::UnitTest::GetInstance()->listeners().Append(new FreshSandbox);
    return true;
}

std::vector<std::string> TmpNames()
{
    std::vector<std::string> names;
    DIR *dir = opendir("/tmp");
    while (dir != nullptr) {
        const dirent *entry = readdir(dir);
        if (entry == nullptr)
            break;
        const std::string name = entry->d_name;
        if (name != "." && name != ".." && !IsBoundBack("/tmp/" + name))
            names.push_back(name);
    }
    if (dir != nullptr)
        closedir(dir);
    return names;
}

namespace {

int WaitStatus(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}

std::string ProbeOwnPrograms()
{
    // This very test binary, asked only to list nothing: it starts without a sandbox.
    char self[4096];
    // readlink adds no terminating zero, hence the spare byte.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return {};
    self[n] = '\0';
    const pid_t pid = fork();
    if (pid < 0)
        return {};
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 1);
            dup2(null, 2);
        }
        execl(self, self, "--gtest_list_tests", "--gtest_filter=-*", static_cast<char *>(nullptr));
        // Reached only when the exec failed; 126 tells the parent that the kernel did not know the
        // program's format.
        _exit(errno == ENOEXEC ? 126 : 127);
    }
    // Any other trouble is the test's to show, not a reason to skip it.
    const int status = WaitStatus(pid);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 126)
        return {};
    return "this machine cannot start programs built for the test's CPU (exec: "
           "Exec format error); for the ARM build under qemu-user register qemu-arm "
           "with binfmt_misc (tools/run-tests.sh does so as root)";
}

}  // namespace

std::string OwnProgramsUnavailable()
{
    // The probe forks once per process; later calls reuse its answer.
    static const std::string reason = ProbeOwnPrograms();
    return reason;
}

namespace {

// Swaps the descriptor itself, so output of child programs that fn starts is caught too. Flushing
// before the swap keeps earlier text out of the file, and flushing after fn gets its buffered text
// in.
std::string Capture(int stream, const std::function<void()> &fn)
{
    std::fflush(stdout);
    std::fflush(stderr);
    char path[] = "/tmp/output-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    const int saved = dup(stream);
    dup2(fd, stream);
    fn();
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(saved, stream);
    close(saved);
    close(fd);
    std::string out = ReadFile(path).value_or("");
    unlink(path);
    return out;
}

}  // namespace

std::string CaptureStdout(const std::function<void()> &fn) { return Capture(1, fn); }

std::string CaptureStderr(const std::function<void()> &fn) { return Capture(2, fn); }

SleepingProcess::SleepingProcess(const std::string &argv0)
{
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0)
        return;
    pid_ = fork();
    if (pid_ == 0) {
        execl("/bin/sleep", argv0.c_str(), "300", static_cast<char *>(nullptr));
        _exit(127);
    }
    // The parent's own write end must go first, or the read below would never see end of file. If
    // the exec fails, the child's exit closes the other end, so the wait still finishes.
    close(ready[1]);
    char c;
    // End of file once the exec has happened (the write end closes on exec).
    while (read(ready[0], &c, 1) > 0) {
    }
    close(ready[0]);
}

SleepingProcess::~SleepingProcess()
{
    // With pid_ at -1, kill would signal every process it may reach.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

ProcessTableHidden::ProcessTableHidden(const std::function<void()> &fill)
{
    // The descriptor folder is bound aside first, because covering /proc hides the original. It is
    // then bound into the new tmpfs, and the spare mount is dropped.
    const char *kept = "/var/proc-self-fd";
    if (mkdir(kept, 0700) != 0 || mount("/proc/self/fd", kept, nullptr, MS_BIND, nullptr) != 0)
        return;
    // Kept apart from ok_, so the destructor uncovers /proc even when a later step failed.
    covered_ = mount("tmpfs", "/proc", "tmpfs", 0, "mode=0755") == 0;
    ok_ = covered_ && mkdir("/proc/self", 0755) == 0 && mkdir("/proc/self/fd", 0755) == 0 &&
          mount(kept, "/proc/self/fd", nullptr, MS_BIND, nullptr) == 0;
    umount2(kept, MNT_DETACH);
    rmdir(kept);
    if (ok_ && fill)
        fill();
}

ProcessTableHidden::~ProcessTableHidden()
{
    // Detaching also takes along the descriptor folder mounted inside the tmpfs.
    if (covered_)
        umount2("/proc", MNT_DETACH);
}

const char *SourceDir() { return CORVEX_SOURCE_DIR; }
const char *BinaryDir() { return CORVEX_BINARY_DIR; }
const char *ProviderLibrary() { return CORVEX_PROVIDER_LIBRARY; }

}  // namespace corvex::test
