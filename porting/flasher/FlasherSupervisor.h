// The flasher's supervisor: the process that forks the flasher stays its
// parent, learns from the flasher how far it has got, and runs the update's
// failure path for a flasher that ends before the flash start without having
// run its own (killed, out of memory, a crash).
#ifndef CORVEX_FLASHER_SUPERVISOR_H
#define CORVEX_FLASHER_SUPERVISOR_H

#include <functional>
#include <string>

namespace corvex::porting {

// What the flasher tells its supervisor, one byte each, as it gets there.
enum class FlasherPhase : char {
    Downloading = 'd',
    Verifying = 'v',
    StartingFlash = 's',
    // StartImageFlash answered 0: from here the flash services own the update.
    FlashStarted = 'f',
    // The flasher requests the restart itself.
    OwnFailurePath = 'r',
};

// Best effort: a supervisor that has gone costs the flasher nothing.
void ReportPhase(int phaseFd, FlasherPhase phase);

// One line to CimFlasher on the start report (kStartReportFd): "started" or
// why no flasher runs. Best effort; a negative descriptor is skipped.
void ReportStart(int reportFd, const std::string &text);

// Forks the flasher, which runs flasher(phaseFd) and ends with its result;
// tells CimFlasher on reportFd (closed here) whether it was created; waits for
// it and, when it ended before the flash start without taking its own failure
// path, requests the controller's restart, once. The flasher's exit status,
// 128 + its signal, or 1 when it was not created.
int SuperviseFlasher(const std::function<int(int phaseFd)> &flasher, int reportFd);

}  // namespace corvex::porting

#endif
