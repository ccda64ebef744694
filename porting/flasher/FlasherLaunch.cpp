// Starting the flasher program from a multi-threaded caller: posix_spawn
// (no forked copy of the caller runs any code of ours), a clean signal state,
// only the standard streams and the start report passed on.
#include "Flasher.h"
#include "io/UniqueFd.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace corvex::porting {

namespace {

class SpawnSetup {
public:
    SpawnSetup()
    {
        okActions_ = ::posix_spawn_file_actions_init(&actions_) == 0;
        okAttributes_ = ::posix_spawnattr_init(&attributes_) == 0;
    }
    ~SpawnSetup()
    {
        if (okActions_)
            ::posix_spawn_file_actions_destroy(&actions_);
        if (okAttributes_)
            ::posix_spawnattr_destroy(&attributes_);
    }
    SpawnSetup(const SpawnSetup &) = delete;
    SpawnSetup &operator=(const SpawnSetup &) = delete;

    // The start report's write end becomes kStartReportFd in the program.
    bool prepare(int reportFd)
    {
        if (!okActions_ || !okAttributes_ ||
            ::posix_spawn_file_actions_adddup2(&actions_, reportFd, kStartReportFd) != 0 || !closeInherited())
            return false;
        sigset_t none;
        sigset_t all;
        sigemptyset(&none);
        sigfillset(&all);
        return ::posix_spawnattr_setsigmask(&attributes_, &none) == 0 &&
               ::posix_spawnattr_setsigdefault(&attributes_, &all) == 0 &&
               ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
    }
    const posix_spawn_file_actions_t *actions() const { return &actions_; }
    const posix_spawnattr_t *attributes() const { return &attributes_; }

private:
    bool closeInherited()
    {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
        return ::posix_spawn_file_actions_addclosefrom_np(&actions_, kStartReportFd + 1) == 0;
#else
        // Descriptors open now; one another thread opens meanwhile without
        // close-on-exec can slip through.
        DIR *dir = ::opendir("/proc/self/fd");
        if (dir == nullptr)
            return false;
        const int own = ::dirfd(dir);
        bool ok = true;
        while (const dirent *entry = ::readdir(dir)) {
            char *end = nullptr;
            const long fd = std::strtol(entry->d_name, &end, 10);
            if (end == entry->d_name || *end != '\0' || fd <= kStartReportFd || fd == own)
                continue;
            ok = ok && ::posix_spawn_file_actions_addclose(&actions_, static_cast<int>(fd)) == 0;
        }
        ::closedir(dir);
        return ok;
#endif
    }

    posix_spawn_file_actions_t actions_{};
    posix_spawnattr_t attributes_{};
    bool okActions_ = false;
    bool okAttributes_ = false;
};

// The program's one-line start report; empty when it ended without one.
std::string ReadStartReport(int fd)
{
    std::string line;
    char c = '\0';
    while (line.size() < 512) {
        const ssize_t got = ::read(fd, &c, 1);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0 || c == '\n')
            break;
        line.push_back(c);
    }
    return line;
}

}  // namespace

std::string FlasherProgramPath()
{
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void *>(&FlasherProgramPath), &info) == 0 || info.dli_fname == nullptr)
        return {};
    std::string library = info.dli_fname;
    if (library.empty())
        return {};
    if (library.front() != '/') {
        char *resolved = ::realpath(library.c_str(), nullptr);
        if (resolved == nullptr)
            return {};
        library = resolved;
        std::free(resolved);
    }
    return library.substr(0, library.rfind('/') + 1) + kFlasherProgram;
}

bool LaunchFlasher(const std::string &program, const char *host, const char *file, int outputFlag)
{
    if (program.empty())
        return false;
    // Close-on-exec: no other child of the caller keeps the report open.
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return false;
    UniqueFd reportIn(ends[0]);
    UniqueFd reportOut(ends[1]);
    if (reportOut.get() == kStartReportFd) {
        // dup2 onto itself would leave close-on-exec set.
        reportOut.reset(::fcntl(kStartReportFd, F_DUPFD_CLOEXEC, kStartReportFd + 1));
        if (!reportOut)
            return false;
    }
    SpawnSetup setup;
    if (!setup.prepare(reportOut.get()))
        return false;
    std::string flag = std::to_string(outputFlag);
    std::string hostText = host != nullptr ? host : "";
    std::string fileText = file != nullptr ? file : "";
    std::string programText = program;
    std::vector<char *> argv = {programText.data(), flag.data(), hostText.data()};
    if (file != nullptr)
        argv.push_back(fileText.data());
    argv.push_back(nullptr);

    pid_t middle = -1;
    if (::posix_spawn(&middle, program.c_str(), setup.actions(), setup.attributes(), argv.data(), environ) != 0)
        return false;
    reportOut.reset();
    const std::string report = ReadStartReport(reportIn.get());
    // The middle process ends at once. Its status tells nothing: a caller that
    // ignores SIGCHLD or reaps its children itself may take it first.
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    return report == kStartedReport;
}

}  // namespace corvex::porting
