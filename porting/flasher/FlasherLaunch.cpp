// Starting the flasher program from a multi-threaded caller: posix_spawn
// (no forked copy of the caller runs any code of ours), a clean signal state,
// only the standard streams and the start report passed on.
#include "Flasher.h"
#include "FlasherSource.h"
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

    // The start report's write end becomes kStartReportFd in the program,
    // the credentials' read end (when there is one) kCredentialsFd. Both
    // come from above kCredentialsFd.
    bool prepare(int reportFd, int credentialsFd)
    {
        if (!okActions_ || !okAttributes_ ||
            ::posix_spawn_file_actions_adddup2(&actions_, reportFd, kStartReportFd) != 0 ||
            (credentialsFd >= 0 &&
             ::posix_spawn_file_actions_adddup2(&actions_, credentialsFd, kCredentialsFd) != 0) ||
            !closeInherited(credentialsFd >= 0 ? kCredentialsFd + 1 : kStartReportFd + 1))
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
    bool closeInherited(int from)
    {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
        return ::posix_spawn_file_actions_addclosefrom_np(&actions_, from) == 0;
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
            if (end == entry->d_name || *end != '\0' || fd < from || fd == own)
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

// A descriptor the spawn moves to a fixed number must not be one of those
// numbers itself: dup2 onto itself would keep close-on-exec, and a later
// dup2 would overwrite it.
bool MoveAbove(UniqueFd &fd, int highest)
{
    if (fd.get() > highest)
        return true;
    fd.reset(::fcntl(fd.get(), F_DUPFD_CLOEXEC, highest + 1));
    return static_cast<bool>(fd);
}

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
    FlasherSource source;
    source.host = host != nullptr ? host : "";
    source.hasFile = file != nullptr;
    source.file = file != nullptr ? file : "";
    return LaunchFlasher(program, source, outputFlag);
}

bool LaunchFlasher(const std::string &program, const FlasherSource &source, int outputFlag)
{
    if (program.empty())
        return false;
    // Close-on-exec: no other child of the caller keeps the report open.
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return false;
    UniqueFd reportIn(ends[0]);
    UniqueFd reportOut(ends[1]);
    if (!MoveAbove(reportOut, kCredentialsFd))
        return false;
    // The credentials are in the pipe before the program starts; they fit
    // its buffer, so the write does not wait for a reader.
    UniqueFd credentialsIn;
    if (source.credentials) {
        const std::string text = CredentialsText(source);
        if (text.size() > 2 * kUrlCredentialsLongest + 16 || ::pipe2(ends, O_CLOEXEC) != 0)
            return false;
        credentialsIn.reset(ends[0]);
        UniqueFd credentialsOut(ends[1]);
        if (!MoveAbove(credentialsIn, kCredentialsFd) ||
            ::write(credentialsOut.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            return false;
    }
    SpawnSetup setup;
    if (!setup.prepare(reportOut.get(), credentialsIn.get()))
        return false;
    std::vector<std::string> args = {program, std::to_string(outputFlag)};
    for (const std::string &arg : FlasherArguments(source))
        args.push_back(arg);
    std::vector<char *> argv;
    for (std::string &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    pid_t middle = -1;
    if (::posix_spawn(&middle, program.c_str(), setup.actions(), setup.attributes(), argv.data(), environ) != 0)
        return false;
    reportOut.reset();
    credentialsIn.reset();
    const std::string report = ReadStartReport(reportIn.get());
    // The middle process ends at once. Its status tells nothing: a caller that
    // ignores SIGCHLD or reaps its children itself may take it first.
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    return report == kStartedReport;
}

}  // namespace corvex::porting
