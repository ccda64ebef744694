// The trace facility evaluates nothing while tracing is off: not the
// arguments of a trace call, not the process id of its entry and exit lines.
// The test binary supplies the C library's getpid(), which the header's
// macros here and the provider library's trace calls reach.
#define PROVIDER_TRACE_FILE "tests/common/base/ProviderTraceTest.cpp"
#include "base/ProviderTrace.h"

#include "ConcreteJob.h"
#include "base/StorePaths.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

std::atomic<int> g_getpids{0};

}  // namespace

extern "C" pid_t getpid() noexcept
{
    g_getpids.fetch_add(1);
    return static_cast<pid_t>(::syscall(SYS_getpid));
}

namespace {

namespace t = corvex::test;

// DEBUG_PROVIDER values, unset included, and whether they switch tracing on.
struct Setting {
    std::optional<std::string> value;
    bool on;
};
const Setting kSettings[] = {
    {std::nullopt, false}, {std::string(""), false}, {std::string("yes"), false},
    {std::string("YES "), false}, {std::string("YES"), true},
};

class ProviderTrace : public ::testing::Test {
protected:
    void SetUp() override { t::ResetSandbox(); }
    void TearDown() override { unsetenv("DEBUG_PROVIDER"); }

    static void Set(const Setting &s)
    {
        if (s.value)
            setenv("DEBUG_PROVIDER", s.value->c_str(), 1);
        else
            unsetenv("DEBUG_PROVIDER");
    }
};

const char *Named(int &evaluated)
{
    ++evaluated;
    return "Traced";
}

TEST_F(ProviderTrace, ArgumentsAreEvaluatedOnlyWithTracingOn)
{
    for (const Setting &s : kSettings) {
        SCOPED_TRACE(s.value.value_or("<unset>"));
        Set(s);
        int evaluated = 0;
        g_getpids.store(0);
        const std::string out = t::CaptureStdout([&] {
            PROVIDER_TRACE_ENTER(Named(evaluated));
            provider_trace(1, "step %d\n", ++evaluated);
            PROVIDER_TRACE_LEAVE(Named(evaluated));
        });
        EXPECT_EQ(evaluated, s.on ? 3 : 0);
        EXPECT_EQ(g_getpids.load(), s.on ? 2 : 0);
        if (s.on) {
            const std::string pid = std::to_string(::syscall(SYS_getpid));
            EXPECT_NE(out.find("[pid: " + pid + "] - Entering Traced\n\tstep 2\n"), std::string::npos) << out;
            EXPECT_NE(out.find("[pid: " + pid + "] - Leaving  Traced\n"), std::string::npos) << out;
        } else {
            EXPECT_EQ(out, "");
        }
    }
}

// A whole listing through the library's traced functions: tracing off, the
// library asks for no process id at all; on, the same calls trace.
TEST_F(ProviderTrace, ListingWithTracingOffAsksForNoProcessId)
{
    t::WriteFile(CONCRETE_JOB_STORE,
                 "[pid-1]\ninstanceid = Corvex:FirmwareUpdate:1\njobstate = 7\njobstatus = Done\n"
                 "[clpjob-2]\ninstanceid = Corvex:clpjob:2\njobstate = 10\n");
    for (const Setting &s : kSettings) {
        SCOPED_TRACE(s.value.value_or("<unset>"));
        Set(s);
        g_getpids.store(0);
        const std::string out = t::CaptureStdout([] {
            EXPECT_EQ(InitializeJob(), 0);
            ConcreteJob_list *list = nullptr;
            EXPECT_EQ(enum_all_ConcreteJob(&list), 0);
            EXPECT_NE(list, nullptr);
            free_ConcreteJob_list(list);
        });
        if (s.on) {
            EXPECT_GT(g_getpids.load(), 0);
            EXPECT_NE(out.find("Entering enum_all_ConcreteJob\n"), std::string::npos) << out;
        } else {
            EXPECT_EQ(g_getpids.load(), 0);
            EXPECT_EQ(out, "");
        }
    }
}

}  // namespace
