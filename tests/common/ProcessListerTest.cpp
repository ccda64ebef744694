// The SNTP refresh's process lister: found in fixed system folders, started
// with a fixed environment and no inherited descriptors, bounded in time, and
// trusted only when it exits with status 0. Fake listers are bound over the
// system's own ps inside the test's private mount namespace.
#include "ConcreteJob.h"
#include "StorePaths.h"
#include "TestSupport.h"

#include <iniparser.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace t = corvex::test;

const std::string kStore = CONCRETE_JOB_STORE;
const char *const kSystemListers[] = {"/bin/ps", "/usr/bin/ps"};

// A running SNTP job that looks for pattern; UpdateNTPStatus's answer and the
// state it leaves in the dictionary.
struct Refresh {
    int result;
    std::string state;
};

Refresh RefreshSntp(const std::string &pattern)
{
    const std::string section = "sntp-" + pattern;
    t::WriteFile(kStore, "[" + section + "]\ninstanceid = Corvex:SNTP:1\njobstate = 4\njobstatus = Running\n");
    dictionary *d = iniparser_load(kStore.c_str());
    EXPECT_NE(d, nullptr);
    if (d == nullptr)
        return {-1, ""};
    Refresh r{UpdateNTPStatus(d, 0), iniparser_getstring(d, (section + ":jobstate").c_str(), "")};
    iniparser_freedict(d);
    return r;
}

// Binds a shell script over the system's ps for the life of the object.
class FakeLister {
public:
    explicit FakeLister(const std::string &script)
    {
        t::WriteFile(kScript, "#!/bin/sh\n" + script + "\n");
        EXPECT_EQ(chmod(kScript, 0755), 0);
        for (const char *lister : kSystemListers) {
            struct stat st {};
            if (stat(lister, &st) != 0)
                continue;
            EXPECT_EQ(mount(kScript, lister, nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
            // /bin may be a link to /usr/bin: one mount covers both.
            mounted_.push_back(lister);
            break;
        }
    }
    ~FakeLister()
    {
        for (const std::string &m : mounted_)
            umount2(m.c_str(), MNT_DETACH);
    }
    FakeLister(const FakeLister &) = delete;
    FakeLister &operator=(const FakeLister &) = delete;

private:
    static constexpr const char *kScript = "/var/fake-ps";
    std::vector<std::string> mounted_;
};

class ProcessLister : public ::testing::Test {
protected:
    void SetUp() override
    {
        t::ResetSandbox();
        pattern_ = "corvexsntp" + std::to_string(getpid()) + "probe";
    }
    std::string pattern_;
};

// Neither the broker's PATH nor its COLUMNS reach the lister.
TEST_F(ProcessLister, BrokerEnvironmentDoesNotReachTheLister)
{
    setenv("PATH", "/usr/local/bin:/usr/bin:/bin", 1);
    t::InstallCommand("ps", "#!/bin/sh\necho \" 1 ? S 0:00 " + pattern_ + "\"\n");
    EXPECT_EQ(RefreshSntp(pattern_).state, "7") << "a ps planted in the PATH was run";

    // A live job whose text stands past column 80 of its line.
    setenv("COLUMNS", "80", 1);
    const std::string longPattern = pattern_ + std::string(100, 'x') + "tail";
    t::SleepingProcess process("/" + std::string(90, 'p') + "/" + longPattern);
    const Refresh r = RefreshSntp(longPattern.substr(longPattern.size() - 30));
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.state, "4") << "the listing was cut at COLUMNS";
    unsetenv("COLUMNS");
}

TEST_F(ProcessLister, ListerSeesAFixedEnvironmentAndNoOtherDescriptor)
{
    setenv("COLUMNS", "80", 1);
    setenv("LC_ALL", "de_DE.UTF-8", 1);
    const int leaked = dup2(open("/dev/null", O_RDONLY), 57);  // not close-on-exec
    ASSERT_EQ(leaked, 57);
    FakeLister lister("env > /var/ps-env; ls /proc/self/fd > /var/ps-fds; echo \"1 ? S 0:00 " +
                      pattern_ + "\"");
    const Refresh r = RefreshSntp(pattern_);
    close(leaked);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.state, "4");
    const std::string env = t::ReadFile("/var/ps-env").value_or("<none>");
    EXPECT_NE(env.find("PATH=/bin:/usr/bin\n"), std::string::npos) << env;
    EXPECT_NE(env.find("LC_ALL=C\n"), std::string::npos) << env;
    EXPECT_EQ(env.find("COLUMNS"), std::string::npos) << env;
    const std::string fds = t::ReadFile("/var/ps-fds").value_or("<none>");
    // ls itself holds one more, for the folder it lists.
    EXPECT_EQ(fds.find("57"), std::string::npos) << fds;
    unsetenv("COLUMNS");
    unsetenv("LC_ALL");
}

// A lister that does not end well fails the refresh: the job stays as it was.
TEST_F(ProcessLister, FailedListerFailsTheRefresh)
{
    struct Case {
        const char *name;
        std::string script;
    };
    const Case cases[] = {
        {"exits 1 after listing the job", "echo \"1 ? S 0:00 " + pattern_ + "\"; exit 1"},
        {"exits 1 listing nothing", "exit 1"},
        {"killed", "echo \"1 ? S 0:00 other\"; kill -9 $$"},
        {"cannot run", "exec /nonexistent"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeLister lister(c.script);
        const Refresh r = RefreshSntp(pattern_);
        EXPECT_EQ(r.result, 1);
        EXPECT_EQ(r.state, "4");
    }
}

TEST_F(ProcessLister, HungListerIsKilledAndFailsTheRefresh)
{
    FakeLister lister("echo \"1 ? S 0:00 " + pattern_ + "\"; exec sleep 60");
    const auto start = time(nullptr);
    const Refresh r = RefreshSntp(pattern_);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.state, "4");
    EXPECT_LT(time(nullptr) - start, 30) << "the wait is bounded";
    // Killed and reaped: no child of ours is left.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// A broker that lets the system reap its children leaves no exit status:
// a listing read to its end still counts.
TEST_F(ProcessLister, BrokerThatIgnoresSigchldStillRefreshes)
{
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGCHLD, &ignore, &old), 0);
    Refresh listed{};
    Refresh gone{};
    {
        t::SleepingProcess process(pattern_);
        listed = RefreshSntp(pattern_);
    }
    gone = RefreshSntp(pattern_);
    sigaction(SIGCHLD, &old, nullptr);
    EXPECT_EQ(listed.result, 0);
    EXPECT_EQ(listed.state, "4");
    EXPECT_EQ(gone.result, 0);
    EXPECT_EQ(gone.state, "7");
}

void OnAlarm(int) {}

// A broker whose signal handlers do not restart system calls.
TEST_F(ProcessLister, InterruptedReadsAreRetried)
{
    struct sigaction action {};
    action.sa_handler = OnAlarm;  // no SA_RESTART
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGALRM, &action, &old), 0);
    struct itimerval every {{0, 2000}, {0, 2000}};
    ASSERT_EQ(setitimer(ITIMER_REAL, &every, nullptr), 0);
    Refresh r{};
    {
        FakeLister lister("sleep 0.3; echo \"1 ? S 0:00 " + pattern_ + "\"; sleep 0.1");
        r = RefreshSntp(pattern_);
    }
    struct itimerval off {};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.state, "4");
}

}  // namespace
