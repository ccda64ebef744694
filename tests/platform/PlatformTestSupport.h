// Small helpers for the firmware services tests.
#ifndef CORVEX_PLATFORM_TEST_SUPPORT_H
#define CORVEX_PLATFORM_TEST_SUPPORT_H

#include "FwServicesControl.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

namespace corvex::test {

// Every case starts from empty fixed folders and default controls.
class FwServicesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetSandbox();
        FwSim_SetLockTimeoutMs(-1);
        unsetenv("CORVEX_FWSERVICES_LOCK_TIMEOUT_MS");
        unsetenv("CORVEX_FWSERVICES_FLASH_SECONDS");
    }
    void TearDown() override { FwSim_SetLockTimeoutMs(-1); }
};

// Runs body in a forked child; the child's exit status is body's result.
template <typename Body>
pid_t ForkChild(Body body)
{
    const pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    return pid;
}

inline int WaitExit(pid_t pid)
{
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

}  // namespace corvex::test

#endif
