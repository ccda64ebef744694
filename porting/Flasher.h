// The flasher: the process that fetches the image, has it verified and
// starts the flash. It runs as a program of its own (FlasherMain.cpp), so a
// multi-threaded caller never goes on working in a forked copy of itself.
#ifndef CORVEX_FLASHER_H
#define CORVEX_FLASHER_H

#include <string>

namespace corvex::porting {

// File name of the flasher program, installed beside the library.
constexpr const char *kFlasherProgram = "cmpiCorvex_ConcreteJobProvider-flasher";

// The flasher's steps, in the flasher process. A null file name counts as a
// failed transfer. 0 when the flash was started; 1 after any failure (each
// ends with a restart request).
int RunFlasher(const char *host, const char *file);

// Starts the flasher program detached from the caller: the caller waits only
// for a short-lived middle process, so the flasher is never its zombie, and
// the flasher gets no descriptor of the caller but the standard streams.
// false when no flasher could be created.
bool LaunchFlasher(const std::string &program, const char *host, const char *file, int outputFlag);

// The flasher program beside the loaded library; empty when it cannot be told.
std::string FlasherProgramPath();

}  // namespace corvex::porting

#endif
