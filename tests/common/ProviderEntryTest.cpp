// Registration and entry points: factories, static interfaces, the refused
// operations, cleanups and their trace lines.
#include <gtest/gtest.h>

#include <cmpimacs.h>
#include <cstdlib>
#include <string>

#include "TestSupport.h"
#include "cmpiCorvex_ConcreteJobProvider.h"
#include "cmpihost/Host.h"

namespace {

using cmpihost::Host;
using corvex::test::CaptureStdout;

// Drives the provider through its C entry points and through an in-process host broker. The
// fixture loads the provider library anew for each test, and the tests then either call the
// factories and functions directly or send requests through the host. They share process-wide
// state: the broker stored by the latest factory call and the DEBUG_PROVIDER variable, so the
// order of factory calls decides which host's log receives the provider's messages.
const char kProvider[] = "Corvex_ConcreteJobProvider";

class ProviderEntry : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A value inherited from the calling shell would switch tracing on and spoil the checks
        // for empty output.
        unsetenv("DEBUG_PROVIDER");
        auto loaded = host.loadProvider(corvex::test::ProviderLibrary(), kProvider, {"CIM_ConcreteJob"});
        // A fatal failure here keeps the test body from running, so the tests can use the
        // interfaces without checking the load again.
        ASSERT_TRUE(loaded.ok) << loaded.error;
        ASSERT_TRUE(loaded.instanceMI && loaded.methodMI);
    }
    // The environment belongs to the whole process, so a value set by one test would otherwise
    // reach the next.
    void TearDown() override { unsetenv("DEBUG_PROVIDER"); }

    Host host;
};

TEST_F(ProviderEntry, FactoriesHandOutOneInterfaceAndKeepTheLastBroker)
{
    // The factories leave the status alone.
    CMPIString *const sentinel = host.newString("untouched");
    // Starts from an error code and a known message, so that a factory writing either field, even
    // with OK and null, shows up in the checks below.
    CMPIStatus rc = {CMPI_RC_ERR_NOT_FOUND, sentinel};
    CMPIInstanceMI *first = Corvex_ConcreteJobProvider_Create_InstanceMI(host.broker(), nullptr, &rc);
    Host second;
    CMPIInstanceMI *again = Corvex_ConcreteJobProvider_Create_InstanceMI(second.broker(), nullptr, &rc);
    EXPECT_EQ(first, again);
    EXPECT_EQ(Corvex_ConcreteJobProvider_Create_MethodMI(host.broker(), nullptr, &rc),
              Corvex_ConcreteJobProvider_Create_MethodMI(second.broker(), nullptr, &rc));
    EXPECT_EQ(rc.rc, CMPI_RC_ERR_NOT_FOUND);
    EXPECT_EQ(rc.msg, sentinel);

    ASSERT_NE(first, nullptr);
    ASSERT_NE(first->ft, nullptr);
    EXPECT_EQ(first->ft->ftVersion, 200);
    EXPECT_EQ(first->ft->miVersion, 200);
    EXPECT_STREQ(first->ft->miName, "instanceCorvex_ConcreteJobProvider");
    EXPECT_EQ(first->hdl, nullptr);
    CMPIMethodMI *method = Corvex_ConcreteJobProvider_Create_MethodMI(second.broker(), nullptr, &rc);
    EXPECT_STREQ(method->ft->miName, "methodCorvex_ConcreteJobProvider");
    EXPECT_EQ(method->ft->invokeMethod, &Corvex_ConcreteJobProviderInvokeMethod);

    // The last factory call stored the second broker: messages now come from it.
    host.clearCalls();
    // Both logs are emptied so that the counts below cover the delete request alone.
    second.clearCalls();
    // The request enters through the first host, yet its refusal text must be created by the
    // second, which shows that the stored broker is used and not the caller's.
    auto result = host.deleteInstance(nullptr, host.parseObjectPath("root/cimv2:CIM_ConcreteJob"));
    EXPECT_EQ(result.rc, CMPI_RC_ERR_NOT_SUPPORTED);
    EXPECT_EQ(host.countCalls("newString"), 0U);
    EXPECT_EQ(second.countCalls("newString", "CIM_ERR_NOT_SUPPORTED"), 1U);
}

TEST_F(ProviderEntry, RefusedOperationsAnswerNotSupportedAndSendNothing)
{
    // This call also makes the fixture's host the stored broker, from which the refusal messages
    // are then created.
    CMPIInstanceMI *mi = Corvex_ConcreteJobProvider_Create_InstanceMI(host.broker(), nullptr, nullptr);
    CMPIResult *rslt = host.newResult();
    // The first four calls pass null for everything but the result, the last two pass real
    // arguments: the refusal must not depend on what is passed.
    const CMPIStatus results[] = {
        mi->ft->createInstance(nullptr, nullptr, rslt, nullptr, nullptr),
        mi->ft->modifyInstance(nullptr, nullptr, rslt, nullptr, nullptr, nullptr),
        mi->ft->deleteInstance(nullptr, nullptr, rslt, nullptr),
        mi->ft->execQuery(nullptr, nullptr, rslt, nullptr, nullptr, nullptr),
        mi->ft->createInstance(mi, host.newContext("admin"), rslt,
                               host.parseObjectPath("root/cimv2:CIM_ConcreteJob"), nullptr),
        mi->ft->execQuery(mi, host.newContext(), rslt, host.parseObjectPath("root/cimv2:CIM_ConcreteJob"),
                          "SELECT * FROM CIM_ConcreteJob", "WQL"),
    };
    for (const CMPIStatus &status : results) {
        EXPECT_EQ(status.rc, CMPI_RC_ERR_NOT_SUPPORTED);
        ASSERT_NE(status.msg, nullptr);
        EXPECT_STREQ(CMGetCharsPtr(status.msg, nullptr), "CIM_ERR_NOT_SUPPORTED");
    }
    EXPECT_TRUE(host.records(rslt).items.empty());
}

TEST_F(ProviderEntry, CleanupsAnswerOkAndTheProviderStillServes)
{
    // Neither value of the terminating flag may change the answer, and the listing after the loop
    // shows that cleaning up leaves the provider usable.
    for (CMPIBoolean terminating : {CMPIBoolean{0}, CMPIBoolean{1}}) {
        CMPIStatus st = Corvex_ConcreteJobProviderCleanup(nullptr, nullptr, terminating);
        EXPECT_EQ(st.rc, CMPI_RC_OK);
        EXPECT_EQ(st.msg, nullptr);
        st = Corvex_ConcreteJobProviderMethodCleanup(nullptr, nullptr, terminating);
        EXPECT_EQ(st.rc, CMPI_RC_OK);
        EXPECT_EQ(st.msg, nullptr);
    }
    auto listed = host.enumerateInstanceNames(nullptr, host.parseObjectPath("root/cimv2:CIM_ConcreteJob"));
    EXPECT_TRUE(listed.ok()) << listed.describe();
    EXPECT_TRUE(listed.records.completedOnce());
}

TEST_F(ProviderEntry, TraceLinesOnlyWithDebugProviderExactlyYes)
{
    // Runs the same three calls under each setting, so that the outputs differ only through
    // DEBUG_PROVIDER.
    const auto cleanupTrace = [] {
        return CaptureStdout([] {
            Corvex_ConcreteJobProviderCleanup(nullptr, nullptr, 0);
            Corvex_ConcreteJobProviderMethodCleanup(nullptr, nullptr, 0);
            Corvex_ConcreteJobProviderModifyInstance(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        });
    };
    EXPECT_EQ(cleanupTrace(), "");
    setenv("DEBUG_PROVIDER", "yes", 1);
    EXPECT_EQ(cleanupTrace(), "");
    // The trailing space rules out a comparison of the first three characters only.
    setenv("DEBUG_PROVIDER", "YES ", 1);
    EXPECT_EQ(cleanupTrace(), "");

    setenv("DEBUG_PROVIDER", "YES", 1);
    const std::string out = cleanupTrace();
    // The method cleanup writes nothing; the modify operation traces under its old name.
    const char *const expected[] = {
        "Entering Corvex_ConcreteJobProviderCleanup",
        "Leaving  Corvex_ConcreteJobProviderCleanup",
        "Entering Corvex_ConcreteJobProviderSetInstance",
        "Leaving  Corvex_ConcreteJobProviderSetInstance",
    };
    const std::string head = "common/cmpiCorvex_ConcreteJobProvider.cpp(";
    const std::string pid = ") [pid: " + std::to_string(getpid()) + "] - ";
    // Position of the next unread character; each matched piece moves it on, so the lines must
    // follow one another in this order with nothing between them.
    std::size_t at = 0;
    for (const char *tail : expected) {
        SCOPED_TRACE(tail);
        ASSERT_EQ(out.compare(at, head.size(), head), 0) << out;
        at += head.size();
        // The line number may be any run of digits: for "57)" the search stops two characters on,
        // at the bracket, while a missing number leaves it where it began.
        const std::size_t digits = out.find_first_not_of("0123456789", at);
        ASSERT_NE(digits, at) << "line number missing: " << out;
        at = digits;
        const std::string rest = pid + tail + "\n";
        ASSERT_EQ(out.compare(at, rest.size(), rest), 0) << out;
        at += rest.size();
    }
    // Ending exactly at the end of the output proves that no further line was written, the method
    // cleanup's included.
    EXPECT_EQ(at, out.size()) << out;
}

}  // namespace
