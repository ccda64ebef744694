// What a request's prints cost and look like: the fixed lines and the trace
// lines of one enumerate go out in one write, in their order, byte for byte;
// no signal calls where standard output cannot raise SIGPIPE, and no death
// where it can. The test binary supplies write(), pthread_sigmask() and
// sigpending(), which the provider library's calls reach, to count them.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "CimTestSupport.h"

namespace {

std::atomic<bool> g_counting{false};
std::atomic<int> g_stdoutWrites{0};
std::atomic<int> g_signalCalls{0};

template <class F>
F Next(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" ssize_t write(int fd, const void *data, size_t size)
{
    static const auto next = Next<ssize_t (*)(int, const void *, size_t)>("write");
    if (fd == STDOUT_FILENO && g_counting.load())
        g_stdoutWrites.fetch_add(1);
    return next(fd, data, size);
}

extern "C" int pthread_sigmask(int how, const sigset_t *set, sigset_t *old) noexcept
{
    static const auto next = Next<int (*)(int, const sigset_t *, sigset_t *)>("pthread_sigmask");
    if (g_counting.load())
        g_signalCalls.fetch_add(1);
    return next(how, set, old);
}

extern "C" int sigpending(sigset_t *set) noexcept
{
    static const auto next = Next<int (*)(sigset_t *)>("sigpending");
    if (g_counting.load())
        g_signalCalls.fetch_add(1);
    return next(set);
}

namespace {

using namespace corvex::test::cim;
using cmpihost::OpResult;
using cmpihost::PropertyList;
using corvex::test::ReadFile;
using corvex::test::WriteFile;

const char kCheck[] = "\n Check for Properties..\n";
const char kHave[] = "\n Have Properties..\n";

// The text with each trace line's "(<line>) [pid: <pid>]" as "(L) [pid: P]".
std::string Normal(const std::string &text)
{
    std::string out;
    std::size_t at = 0;
    for (std::size_t pid; (pid = text.find(") [pid: ", at)) != std::string::npos;) {
        const std::size_t open = text.rfind('(', pid);
        const std::size_t close = text.find(']', pid);
        if (open == std::string::npos || open < at || close == std::string::npos) {
            out.append(text, at, pid + 1 - at);
            at = pid + 1;
            continue;
        }
        out.append(text, at, open - at).append("(L) [pid: P]");
        at = close + 1;
    }
    return out.append(text, at, std::string::npos);
}

std::string Traced(const char *file, const char *what, const char *name)
{
    return std::string(file) + "(L) [pid: P] - " + what + " " + name + "\n";
}

// Standard output onto another descriptor while the object lives.
class StdoutTo {
public:
    explicit StdoutTo(int fd) : saved_(dup(STDOUT_FILENO)) { dup2(fd, STDOUT_FILENO); }
    ~StdoutTo()
    {
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }
    StdoutTo(const StdoutTo &) = delete;
    StdoutTo &operator=(const StdoutTo &) = delete;

private:
    int saved_;
};

class ProviderOutput : public ProviderTest {
protected:
    void TearDown() override
    {
        ::unsetenv("DEBUG_PROVIDER");
        ProviderTest::TearDown();
    }

    void WriteJobs(int count)
    {
        std::string text;
        for (int i = 1; i <= count; ++i)
            text += PlainJob("job-" + std::to_string(i), "Corvex:Other:" + std::to_string(i));
        WriteFile(kStore, text);
    }

    // One enumerate with standard output on fd, counted.
    OpResult Enumerate(int fd, const PropertyList &list)
    {
        const StdoutTo redirect(fd);
        g_stdoutWrites.store(0);
        g_signalCalls.store(0);
        g_counting.store(true);
        const OpResult r = host.enumerateInstances(nullptr, ClassPath(), list);
        g_counting.store(false);
        return r;
    }

    // What an enumerate of `jobs` plain jobs prints, traced or not: the
    // operation, each instance's build with its fixed lines, the list freed.
    static std::string Expected(int jobs, bool list, bool traced)
    {
        const char *front = "common/cmpiCorvex_ConcreteJobProvider.cpp";
        const char *builder = "common/cmpiCorvex_ConcreteJob.cpp";
        std::string out;
        if (traced)
            out += Traced(front, "Entering", "Corvex_ConcreteJobProviderEnumInstances");
        for (int i = 0; i < jobs; ++i) {
            if (traced)
                out += Traced(builder, "Entering", "_makeInst_ConcreteJob");
            out += kCheck;
            if (list)
                out += kHave;
            if (traced)
                out += Traced(builder, "Leaving ", "_makeInst_ConcreteJob");
        }
        if (traced) {
            const char *store = "common/ConcreteJob.cpp";
            out += Traced(store, "Entering", "free_ConcreteJob_list");
            for (int i = 0; i < jobs; ++i)
                out += Traced(store, "Entering", "free_ConcreteJob_data") +
                       Traced(store, "Leaving ", "free_ConcreteJob_data");
            out += Traced(store, "Leaving ", "free_ConcreteJob_list");
            out += Traced(front, "Leaving ", "Corvex_ConcreteJobProviderEnumInstances");
        }
        return out;
    }
};

// Any number of instances, traced or not, into a file or onto a character
// device: one write and no signal call; the file holds today's text.
TEST_F(ProviderOutput, OneWriteAndNoSignalCallsOntoAFileOrACharacterDevice)
{
    struct Case {
        int jobs;
        bool traced;
        bool list;
    };
    const Case cases[] = {{1, false, false}, {40, false, false}, {40, false, true},
                          {3, true, false},  {40, true, true}};
    for (const Case &c : cases) {
        for (const char *target : {"/tmp/provider.out", "/dev/null"}) {
            SCOPED_TRACE(std::string(target) + " jobs " + std::to_string(c.jobs) +
                         (c.traced ? " traced" : "") + (c.list ? " with a list" : ""));
            WriteJobs(c.jobs);
            if (c.traced)
                ::setenv("DEBUG_PROVIDER", "YES", 1);
            else
                ::unsetenv("DEBUG_PROVIDER");
            const int fd = open(target, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
            const OpResult r = Enumerate(fd, c.list ? PropertyList{"JobState"} : PropertyList{});
            close(fd);
            ASSERT_TRUE(r.ok()) << r.describe();
            EXPECT_EQ(r.records.instances().size(), static_cast<std::size_t>(c.jobs));
            EXPECT_EQ(g_stdoutWrites.load(), 1);
            EXPECT_EQ(g_signalCalls.load(), 0);
            if (std::string(target) != "/dev/null") {
                const std::string written = ReadFile(target).value_or("<none>");
                EXPECT_EQ(c.traced ? Normal(written) : written, Expected(c.jobs, c.list, c.traced));
            }
        }
    }
}

// A pipe may raise SIGPIPE: the one write there is made SIGPIPE-safe, and the
// reader gets today's text.
TEST_F(ProviderOutput, OneSigpipeSafeWriteOntoAPipe)
{
    WriteJobs(40);
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    const OpResult r = Enumerate(ends[1], {});
    close(ends[1]);
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_EQ(g_stdoutWrites.load(), 1);
    EXPECT_GT(g_signalCalls.load(), 0);
    std::string read;
    char buffer[4096];
    for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;)
        read.append(buffer, static_cast<std::size_t>(n));
    close(ends[0]);
    EXPECT_EQ(read, Expected(40, false, false));
}

// A pipe whose reader has gone, SIGPIPE at its default (death): the request
// completes, the process lives, and no SIGPIPE is left pending.
TEST_F(ProviderOutput, PipeWithoutReaderNeverKillsTheBroker)
{
    WriteJobs(3);
    for (const bool traced : {false, true}) {
        SCOPED_TRACE(traced ? "traced" : "not traced");
        const pid_t pid = fork();
        if (pid == 0) {
            signal(SIGPIPE, SIG_DFL);
            int ends[2];
            if (pipe(ends) != 0)
                _exit(3);
            close(ends[0]);
            if (traced)
                ::setenv("DEBUG_PROVIDER", "YES", 1);
            const OpResult r = Enumerate(ends[1], {});
            sigset_t pending;
            sigpending(&pending);
            _exit(!r.ok() || r.records.instances().size() != 3 ? 4 : sigismember(&pending, SIGPIPE) ? 5 : 0);
        }
        int exit = 0;
        ASSERT_EQ(waitpid(pid, &exit, 0), pid);
        EXPECT_FALSE(WIFSIGNALED(exit)) << "killed by signal " << WTERMSIG(exit);
        EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << "exit status " << WEXITSTATUS(exit);
    }
}

}  // namespace
