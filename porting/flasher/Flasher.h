// The flasher: the process that fetches the image, has it verified and
// starts the flash. It runs as a program of its own (FlasherMain.cpp), so a
// multi-threaded caller never goes on working in a forked copy of itself.
#ifndef CORVEX_FLASHER_H
#define CORVEX_FLASHER_H

#include <string>

namespace corvex::porting {

// File name of the flasher program, installed beside the library.
constexpr const char *kFlasherProgram = "cmpiCorvex_ConcreteJobProvider-flasher";

// The flasher program tells CimFlasher on this descriptor, in one line,
// whether the flasher was created: kStartedReport, or the reason it was not.
constexpr int kStartReportFd = 3;
constexpr const char *kStartedReport = "started";

class ImageTransport;

// The flasher's steps, in the flasher process, fetching over `transport`. A
// null file name counts as a failed transfer. 0 when the flash was started;
// 1 after any failure (each ends with a restart request). Each phase is
// reported on phaseFd (none when negative) before it begins.
int RunFlasher(ImageTransport &transport, const char *file, int phaseFd = -1);

// Starts the flasher program detached from the caller: the caller waits only
// for a short-lived middle process, so neither the flasher nor its supervisor
// is ever its zombie, and they get no descriptor of the caller but the
// standard streams. The outcome comes from the program's start report, not
// from an exit status the caller's SIGCHLD handling may take first. false
// when no flasher could be created.
bool LaunchFlasher(const std::string &program, const char *host, const char *file, int outputFlag);
// The same for any source; its credentials go over a pipe, never on the
// program's command line.
bool LaunchFlasher(const std::string &program, const struct FlasherSource &source, int outputFlag);

// The flasher program beside the loaded library; empty when it cannot be told.
std::string FlasherProgramPath();

}  // namespace corvex::porting

#endif
