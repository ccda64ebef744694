// The controller's power-on-time command, run from the broker's process.
#ifndef CORVEX_POWER_ON_TIME_COMMAND_H
#define CORVEX_POWER_ON_TIME_COMMAND_H

#include <chrono>

namespace corvex::poweron {

// Well inside the wait of other requests for the store lock, which the
// caller holds all along.
constexpr std::chrono::milliseconds kCommandTime(20000);

enum class CommandEnd {
    Succeeded,  // exit status 0
    Failed,     // another exit status, a signal, or the program could not be run
    TimedOut,   // still running at the bound: killed, with what it started, and reaped
    NotRun,     // no process could be made, or its outcome was lost
};

// Runs POWER_ON_TIME_PROGRAM with its one argument, without a shell, with a
// fixed environment, default signal handling and no descriptor but the
// standard streams, and waits for it at most `bound`. The outcome comes from
// a middle process of ours, so it holds whatever the broker does with
// SIGCHLD (ignored, or a handler that reaps every child).
CommandEnd RunPowerOnTimeCommand(std::chrono::milliseconds bound = kCommandTime);

}  // namespace corvex::poweron

#endif
