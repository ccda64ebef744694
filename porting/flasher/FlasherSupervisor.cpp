// The flasher's supervisor, in the flasher program: it forks the flasher,
// stays its parent and decides from the phases the flasher reported whether
// an ended flasher still needs the update's failure path.
#include "FlasherSupervisor.h"
#include "io/FdWrite.h"
#include "ImageSizeFile.h"
#include "Flasher.h"
#include "FirmwareServices.h"
#include "io/UniqueFd.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace corvex::porting {

namespace {

// What the flasher reported before it ended. Read without waiting: the
// flasher has ended, and a process it forked may still hold the write end.
struct Reported {
    char last = '\0';
    bool flashStarted = false;
    bool ownFailurePath = false;
};

Reported ReadPhases(int fd)
{
    Reported reported;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    char buf[64];
    for (;;) {
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return reported;
        for (ssize_t i = 0; i < got; ++i) {
            reported.last = buf[i];
            reported.flashStarted |= buf[i] == static_cast<char>(FlasherPhase::FlashStarted);
            reported.ownFailurePath |= buf[i] == static_cast<char>(FlasherPhase::OwnFailurePath);
        }
    }
}

const char *Doing(char phase)
{
    switch (static_cast<FlasherPhase>(phase)) {
    case FlasherPhase::Downloading:
        return "downloading the image";
    case FlasherPhase::Verifying:
        return "verifying the image";
    case FlasherPhase::StartingFlash:
        return "starting the flash";
    default:
        return "starting";
    }
}

pid_t Wait(pid_t pid, int &status)
{
    pid_t waited;
    do {
        waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    return waited;
}

}  // namespace

void ReportPhase(int phaseFd, FlasherPhase phase)
{
    if (phaseFd < 0)
        return;
    const char byte = static_cast<char>(phase);
    (void)corvex::WriteAll(phaseFd, &byte, 1);
}

void ReportStart(int reportFd, const std::string &text)
{
    if (reportFd < 0)
        return;
    const std::string line = text + "\n";
    (void)corvex::WriteAll(reportFd, line.data(), line.size());
}

int SuperviseFlasher(const std::function<int(int phaseFd)> &flasher, int reportFd)
{
    UniqueFd report(reportFd);
    auto notCreated = [&report](const char *what) {
        const std::string reason = std::string(what) + ": " + std::strerror(errno);
        std::fprintf(stderr, "%s: %s\n", kFlasherProgram, reason.c_str());
        ReportStart(report.get(), reason);
        return 1;
    };
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return notCreated("cannot create the flasher's report pipe");
    UniqueFd phasesIn(ends[0]);
    UniqueFd phasesOut(ends[1]);
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid < 0)
        return notCreated("cannot create the flasher");
    if (pid == 0) {
        report.reset();
        phasesIn.reset();
        const int result = flasher(phasesOut.get());
        std::fflush(stdout);
        std::exit(result);
    }
    phasesOut.reset();
    ReportStart(report.get(), kStartedReport);
    report.reset();

    int status = 0;
    const bool waited = Wait(pid, status) == pid;
    // A flasher that was killed could not remove its told size itself.
    RemoveImageSize();
    const Reported reported = ReadPhases(phasesIn.get());
    const int exitStatus = !waited                ? 1
                           : WIFEXITED(status)   ? WEXITSTATUS(status)
                           : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                                 : 1;
    // A flasher that ran its own failure path has requested the restart; one
    // whose flash started must not be cut short by one.
    if (reported.flashStarted || reported.ownFailurePath)
        return exitStatus;
    if (waited && WIFSIGNALED(status))
        std::printf("\nflasher ended by signal %d while %s\n", WTERMSIG(status), Doing(reported.last));
    else
        std::printf("\nflasher ended with status %d while %s\n", exitStatus, Doing(reported.last));
    std::fflush(stdout);
    RestartDeviceWithNewFirmware();
    return exitStatus;
}

}  // namespace corvex::porting
