// Helpers shared by the test binaries. Every test binary starts inside its own
// sandbox (sandbox_main.cpp): private mount and network namespaces with empty
// tmpfs on /tmp, /var, /mnt and /usr/local/bin, so the product's fixed paths
// are the test's own.
#ifndef CORVEX_TEST_SUPPORT_H
#define CORVEX_TEST_SUPPORT_H

#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace corvex::test {

// Writes (creating or replacing) a file; fails the test on error.
void WriteFile(const std::string &path, const std::string &content);
// The whole file, or nothing when it cannot be read.
std::optional<std::string> ReadFile(const std::string &path);
bool FileExists(const std::string &path);
void RemoveFile(const std::string &path);
// Installs an executable shell script as /usr/local/bin/<name>.
void InstallCommand(const std::string &name, const std::string &script);
// True for a folder the sandbox binds back (the build or source folder, or
// one of their parents), which a test that lists a covered folder must skip.
bool IsBoundBack(const std::string &path);
// Empties /tmp, /var and /mnt and /usr/local/bin of the sandbox (between tests).
void ResetSandbox();
// For binaries whose cases start processes: every case, also when several run
// in one process, starts from an empty sandbox and as no subreaper. Call it
// once, at static initialisation: `const bool kFresh = t::FreshSandboxEachCase();`
bool FreshSandboxEachCase();
// The names in /tmp besides what the sandbox binds back.
std::vector<std::string> TmpNames();

// Empty when this machine starts programs built like the test itself;
// else why not (an ARM build under qemu-user with no qemu-arm entry in
// binfmt_misc). Tests that start programs of the build skip with it.
std::string OwnProgramsUnavailable();

// Runs fn with standard output (fd 1) going to a file; returns what was written.
std::string CaptureStdout(const std::function<void()> &fn);
// The same for standard error (fd 2).
std::string CaptureStderr(const std::function<void()> &fn);

// A process whose command line is argv0 followed by "300", running once the
// constructor returns; killed at the end.
class SleepingProcess {
public:
    explicit SleepingProcess(const std::string &argv0);
    ~SleepingProcess();
    SleepingProcess(const SleepingProcess &) = delete;
    SleepingProcess &operator=(const SleepingProcess &) = delete;

private:
    pid_t pid_ = -1;
};

// For its lifetime /proc holds no process table: an empty tmpfs (with what
// fill writes into it) covers it, but for this process's own /proc/self/fd,
// through which the store is loaded. ok() tells whether it could.
class ProcessTableHidden {
public:
    explicit ProcessTableHidden(const std::function<void()> &fill = {});
    ~ProcessTableHidden();
    ProcessTableHidden(const ProcessTableHidden &) = delete;
    ProcessTableHidden &operator=(const ProcessTableHidden &) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
    bool covered_ = false;
};

// Build-time locations (absolute; still valid inside the sandbox).
const char *SourceDir();
const char *BinaryDir();
const char *ProviderLibrary();

}  // namespace corvex::test

// Skips the test, with the reason, when the expression gives a non-empty text.
#define CORVEX_SKIP_IF_UNABLE(reason)             \
    do {                                          \
        const std::string corvex_why_ = (reason); \
        if (!corvex_why_.empty())                 \
            GTEST_SKIP() << corvex_why_;          \
    } while (0)

#endif
