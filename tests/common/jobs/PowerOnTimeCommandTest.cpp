// The power-on-time command run by itself, with a short bound: how each
// ending of the command is told, and what is left once it is over.
#include "jobs/PowerOnTimeCommand.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace t = corvex::test;
using corvex::poweron::CommandEnd;
using corvex::poweron::RunPowerOnTimeCommand;

const char kCommand[] = "SetPowerOnTime";
const std::chrono::milliseconds kShortBound(300);

bool Running(pid_t pid)
{
    const auto stat = t::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    if (!stat)
        return false;
    const std::size_t close = stat->rfind(')');
    return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

// Nothing of the run is left as a child of ours, not even a zombie.
void ExpectNoChildLeft()
{
    int status = 0;
    errno = 0;
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

class PowerOnTimeCommand : public ::testing::Test {
protected:
    void SetUp() override { t::ResetSandbox(); }
};

TEST_F(PowerOnTimeCommand, EachEndingIsTold)
{
    struct Case {
        const char *what;
        std::string script;  // empty: not installed
        mode_t mode;
        CommandEnd end;
    };
    const Case cases[] = {
        {"exit status 0", "#!/bin/sh\nexit 0\n", 0755, CommandEnd::Succeeded},
        {"exit status 3", "#!/bin/sh\nexit 3\n", 0755, CommandEnd::Failed},
        {"killed by a signal", "#!/bin/sh\nkill -9 $$\n", 0755, CommandEnd::Failed},
        {"not executable", "#!/bin/sh\nexit 0\n", 0644, CommandEnd::Failed},
        {"not installed", "", 0, CommandEnd::Failed},
        {"no interpreter", "#!/nonexistent/sh\nexit 0\n", 0755, CommandEnd::Failed},
        {"stops to run at the bound", "#!/bin/sh\nexec sleep 60\n", 0755, CommandEnd::TimedOut},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        t::RemoveFile(std::string("/usr/local/bin/") + kCommand);
        if (!c.script.empty()) {
            t::InstallCommand(kCommand, c.script);
            ASSERT_EQ(chmod((std::string("/usr/local/bin/") + kCommand).c_str(), c.mode), 0);
        }
        EXPECT_EQ(RunPowerOnTimeCommand(kShortBound), c.end);
        ExpectNoChildLeft();
    }
}

// At the bound the command goes with everything it started, and the run
// ends without waiting for any of it.
TEST_F(PowerOnTimeCommand, HangingCommandIsKilledWithWhatItStarted)
{
    t::InstallCommand(kCommand, "#!/bin/sh\necho $$ >/var/command-pid\nsleep 60 &\n"
                                "echo $! >/var/command-child\nwait\n");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(RunPowerOnTimeCommand(kShortBound), CommandEnd::TimedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << "waited for the sleep";
    ExpectNoChildLeft();
    for (const char *file : {"/var/command-pid", "/var/command-child"}) {
        const pid_t pid = static_cast<pid_t>(std::atoi(t::ReadFile(file).value_or("0").c_str()));
        ASSERT_GT(pid, 0) << file;
        // Killed, but a process the kernel has not yet finished ending still shows.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (Running(pid) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_FALSE(Running(pid)) << file;
    }
}

}  // namespace
