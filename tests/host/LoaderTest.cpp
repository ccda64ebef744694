// Loading a provider by factory name, operations routed by class, the
// getInstance up-call, two brokers, and concurrent calls.
#include <cmpidt.h>
#include <cmpift.h>
#include <cmpimacs.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "cmpihost/Host.h"
#include "cmpihost/Text.h"

namespace {

using cmpihost::Host;
using cmpihost::OpResult;
using cmpihost::Read;

// Drives a Host against the test provider library, from loading it by factory name to running
// operations and reading back what was recorded. Tests on the Loader fixture start with Test_Job
// already registered, while the LoadProvider tests build their own Host to control loading and
// teardown. Results come back as an OpResult that joins the provider's status with the records it
// returned. The library is one shared object per process, so its broker pointer and cleanup
// counter are shared by the Hosts that load it.
const char *const kProvider = CMPIHOST_TEST_PROVIDER;

// Keeps the test provider loaded so its counters outlive a Host.
class ProviderCounters {
public:
    // This handle holds its own reference on the library. Without it the last Host could unload
    // the library, and a later load would start the counter from zero again.
    ProviderCounters() : handle_(dlopen(kProvider, RTLD_NOW | RTLD_LOCAL)) {}
    ~ProviderCounters()
    {
        if (handle_)
            dlclose(handle_);
    }
    // Gives -1 when the library or the symbol is not found, so a caller can tell that from a count
    // of zero.
    int cleanups() const
    {
        const void *sym = handle_ ? dlsym(handle_, "HostTestCleanupCount") : nullptr;
        // The symbol is a variable, so dlsym returns the address of the counter and each call
        // reads its current value.
        return sym ? *static_cast<const int *>(sym) : -1;
    }

private:
    void *handle_;
};

class Loader : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes the test framework skip the test body, so the tests can
        // rely on a registered provider.
        const cmpihost::LoadResult r = host.loadProvider(kProvider, "HostTest", {"Test_Job"});
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_TRUE(r.instanceMI);
        EXPECT_TRUE(r.methodMI);
    }
    CMPIObjectPath *Job(const char *id)
    {
        // QuoteString adds the quotes that a string key needs: Job("a") parses
        // root/cimv2:Test_Job.Id="a".
        return host.parseObjectPath(std::string("root/cimv2:Test_Job.Id=") +
                                    cmpihost::QuoteString(id));
    }

    Host host;
    // Must stay below host, because members are initialised in declaration order and this one
    // calls host.
    const CMPIContext *ctx = host.newContext("alice");
};

TEST(LoadProvider, FailuresSayWhy)
{
    struct Case {
        const char *library;
        const char *name;
        std::vector<std::string> classes;
        const char *reason;
    };
    const Case cases[] = {
        {"/nonexistent/libnothing.so", "HostTest", {"Test_Job"}, "cannot load"},
        {kProvider, "Nope", {"Test_Job"}, "has none of Nope_Create_InstanceMI, Nope_Create_MethodMI and Nope_Create_IndicationMI"},
        {kProvider, "hosttest", {"Test_Job"}, "has none of"},  // factory names are exact
        {kProvider, "HostTestBroken", {"Test_Job"}, "HostTestBroken_Create_InstanceMI returned NULL"},
        {kProvider, "HostTest", {}, "at least one class"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new Host for each case, so the final check proves that this failed load, and no
        // earlier one, left the class without a provider.
        Host host;
        const cmpihost::LoadResult r = host.loadProvider(c.library, c.name, c.classes);
        EXPECT_FALSE(r.ok);
        EXPECT_NE(r.error.find(c.reason), std::string::npos) << r.error;
        EXPECT_FALSE(host.hasProviderFor("Test_Job"));
    }
}

TEST_F(Loader, AClassHasOneProvider)
{
    // The different letter case shows that the check for a taken class ignores case, as routing
    // does.
    const cmpihost::LoadResult again = host.loadProvider(kProvider, "HostTest", {"TEST_JOB"});
    EXPECT_FALSE(again.ok);
    EXPECT_NE(again.error.find("already has a provider"), std::string::npos);
}

TEST(LoadProvider, MethodOnlyProviderRefusesInstanceOperations)
{
    Host host;
    const cmpihost::LoadResult r = host.loadProvider(kProvider, "HostTestMethodOnly", {"Test_Job"});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_FALSE(r.instanceMI);
    EXPECT_TRUE(r.methodMI);
    // The load succeeds with one kind of MI; the gap is reported only when an operation needs the
    // other kind.
    const OpResult res = host.enumerateInstances(nullptr, host.newObjectPath("ns", "Test_Job"));
    EXPECT_EQ(res.rc, CMPI_RC_ERR_NOT_SUPPORTED);
    EXPECT_NE(res.message->find("no instance MI"), std::string::npos);
}

TEST_F(Loader, EnumeratesAndGetsThroughTheProvider)
{
    const CMPIObjectPath *cls = host.newObjectPath("root/cimv2", "Test_Job");
    const OpResult names = host.enumerateInstanceNames(ctx, cls);
    ASSERT_TRUE(names.ok()) << names.describe();
    ASSERT_EQ(names.records.paths().size(), 2u);
    // Index 1 is job "b" because the provider returns its jobs in table order.
    EXPECT_EQ(cmpihost::PathToText(names.records.paths()[1]), "root/cimv2:Test_Job.Id=\"b\"");
    EXPECT_TRUE(names.records.completedOnce());

    const OpResult all = host.enumerateInstances(ctx, cls, {"Id"});
    ASSERT_TRUE(all.ok()) << all.describe();
    const auto instances = all.records.instances();
    ASSERT_EQ(instances.size(), 2u);
    // Only "Id" was requested, yet six properties arrive: the test provider ignores the property
    // list and the Host does not filter the result.
    EXPECT_EQ(instances[0].propertyNames(),
              (std::vector<std::string>{"Id", "Count", "Flag", "Note", "Age", "Codes"}));
    EXPECT_EQ(instances[1].property("Count")->scalar.uint16, 7);
    // The provider stores count and count + 1, so job "b" with count 7 gives 7 and 8.
    EXPECT_EQ(instances[1].property("Codes")->toText(), "{7, 8}");
    // An interval of 93784500000 microseconds is 93784.5 seconds: 1 day, 2 hours, 3 minutes and
    // 4.5 seconds.
    EXPECT_EQ(instances[0].property("Age")->dateTime.text(), "00000001020304.500000:000");

    const OpResult one = host.getInstance(ctx, Job("a"));
    ASSERT_TRUE(one.ok());
    ASSERT_EQ(one.records.instances().size(), 1u);
    EXPECT_EQ(one.records.instances()[0].property("Id")->text, "a");

    const OpResult missing = host.getInstance(ctx, Job("zz"));
    // The message is the provider's own, and describe puts the numeric code and its CIM name in
    // front of it.
    EXPECT_EQ(missing.rc, CMPI_RC_ERR_NOT_FOUND);
    EXPECT_EQ(missing.message, "No such job");
    EXPECT_EQ(missing.describe(), "6 (CIM_ERR_NOT_FOUND): No such job");
}

TEST_F(Loader, RoutesByClassIgnoringCase)
{
    EXPECT_TRUE(host.enumerateInstanceNames(ctx, host.newObjectPath("ns", "TEST_JOB")).ok());
    const OpResult other = host.enumerateInstanceNames(ctx, host.newObjectPath("ns", "Other"));
    EXPECT_EQ(other.rc, CMPI_RC_ERR_INVALID_CLASS);
    // A null path has no class to route by, so it gets a different code from an unknown class.
    EXPECT_EQ(host.enumerateInstanceNames(ctx, nullptr).rc, CMPI_RC_ERR_INVALID_PARAMETER);
}

TEST_F(Loader, RefusedOperationsPassTheProviderStatusThrough)
{
    const CMPIObjectPath *op = Job("a");
    cmpihost::InstanceData data;
    // The instance carries the same path as the operation, so both arguments name job "a".
    data.path = Read(op);
    const CMPIInstance *inst = host.newInstance(data);
    const OpResult results[] = {
        host.createInstance(ctx, op, inst),
        host.modifyInstance(ctx, op, inst),
        host.deleteInstance(ctx, op),
        host.execQuery(ctx, op, "select * from Test_Job", "WQL"),
    };
    for (const OpResult &r : results) {
        EXPECT_EQ(r.rc, CMPI_RC_ERR_NOT_SUPPORTED);
        EXPECT_EQ(r.message, "CIM_ERR_NOT_SUPPORTED");
        EXPECT_TRUE(r.records.items.empty());
    }
}

TEST_F(Loader, MethodUpcallReachesTheRegisteredProvider)
{
    // Starts the call log afresh, so the count checked below covers this Probe alone.
    host.clearCalls();
    const OpResult probe = host.invokeMethod(ctx, Job("b"), "Probe", nullptr);
    ASSERT_TRUE(probe.ok()) << probe.describe();
    ASSERT_EQ(probe.records.data().size(), 1u);
    EXPECT_EQ(probe.records.data()[0].type, CMPI_uint32);
    EXPECT_EQ(probe.records.data()[0].scalar.uint32, 7u);  // Count of job b
    const cmpihost::Value *target = probe.outArgs.arg("Target");
    ASSERT_NE(target, nullptr);
    ASSERT_EQ(target->type, CMPI_instance);
    EXPECT_EQ(target->instance->property("Id")->text, "b");
    EXPECT_EQ(probe.outArgs.arg("User")->text, "alice");
    // The test itself never calls getInstance here, so the single entry is the provider's up-call.
    EXPECT_EQ(host.countCalls("getInstance", "root/cimv2:Test_Job.Id=\"b\""), 1u);

    // The provider's answer to the up-call comes back to the caller.
    const OpResult missing = host.invokeMethod(ctx, Job("zz"), "Probe", nullptr);
    EXPECT_EQ(missing.rc, CMPI_RC_ERR_NOT_FOUND);
    EXPECT_EQ(missing.message, "No such job");

    cmpihost::Faults f;
    // The rule makes the up-call fail although job "b" exists, so the error cannot stem from the
    // lookup.
    f.getInstance = cmpihost::FaultRule::always();
    host.setFaults(f);
    host.clearCalls();
    const OpResult faulted = host.invokeMethod(ctx, Job("b"), "Probe", nullptr);
    EXPECT_EQ(faulted.rc, CMPI_RC_ERR_NOT_FOUND);
    // Had the up-call reached the provider, it would have returned the instance of job "b" and
    // left one entry in the log.
    EXPECT_EQ(host.countCalls("returnInstance"), 0u);  // the provider was not asked
}

TEST_F(Loader, UpcallIsAnsweredOnAnotherThreadWhileTheCallerWaits)
{
    // As in a real broker: a provider that kept a lock across the up-call
    // would wait for itself.
    const OpResult probe = host.invokeMethod(ctx, Job("a"), "ProbeThread", nullptr);
    ASSERT_TRUE(probe.ok()) << probe.describe();
    ASSERT_EQ(probe.records.data().size(), 1u);
    // The provider returns 1 when the getInstance counter of the calling thread did not move
    // during the up-call.
    EXPECT_EQ(probe.records.data()[0].scalar.uint32, 1u);
}

TEST_F(Loader, MethodArgumentsKeepTheirTypes)
{
    CMPIArgs *in = host.newArgs();
    host.addArg(in, "State", cmpihost::Value::uint16(5));
    // One microsecond as an interval, the smallest step the text form can show.
    host.addArg(in, "When", cmpihost::Value::dateTimeOf(cmpihost::DateTime::fromBinary(1, true)));
    const OpResult echo = host.invokeMethod(ctx, Job("a"), "Echo", in);
    ASSERT_TRUE(echo.ok());
    EXPECT_EQ(echo.outArgs.arg("State")->type, CMPI_uint16);
    EXPECT_EQ(echo.outArgs.arg("State")->scalar.uint16, 5);
    EXPECT_EQ(echo.outArgs.arg("When")->dateTime.text(), "00000000000000.000001:000");
    const OpResult fail = host.invokeMethod(ctx, Job("a"), "Fail", in);
    // The same arguments go to Fail, which must leave no records behind.
    EXPECT_EQ(fail.rc, CMPI_RC_ERR_NOT_SUPPORTED);
    EXPECT_TRUE(fail.records.items.empty());
}

TEST(LoadProvider, CleanupRunsOnRequestAndAtTheEnd)
{
    ProviderCounters counters;
    // The counter lasts as long as the library and other Hosts raise it too, so the checks compare
    // against this starting value.
    const int before = counters.cleanups();
    ASSERT_GE(before, 0);
    {
        Host host;
        ASSERT_TRUE(host.loadProvider(kProvider, "HostTest", {"Test_Job"}).ok);
        EXPECT_TRUE(host.cleanup("Test_Job", false).ok());
        EXPECT_EQ(counters.cleanups(), before + 2);  // instance and method MI
        // Cleanup on request does not end the registration: the class still answers, and the end
        // of the Host adds two more cleanups.
        EXPECT_TRUE(
            host.enumerateInstanceNames(nullptr, host.newObjectPath("ns", "Test_Job")).ok());
    }
    EXPECT_EQ(counters.cleanups(), before + 4);
}

TEST(LoadProvider, TheProviderUsesTheBrokerThatLoadedItLast)
{
    Host a, b;
    ASSERT_TRUE(a.loadProvider(kProvider, "HostTest", {"Test_Job"}).ok);
    ASSERT_TRUE(b.loadProvider(kProvider, "HostTest", {"Test_Job"}).ok);
    a.clearCalls();
    b.clearCalls();
    // The call enters through a, but the provider builds its error text with its one broker
    // pointer, which loading into b replaced. The newString entry therefore lands in b's log.
    const OpResult r = a.getInstance(nullptr, a.parseObjectPath("ns:Test_Job.Id=\"zz\""));
    EXPECT_EQ(r.message, "No such job");
    EXPECT_EQ(a.countCalls("newString"), 0u);
    EXPECT_EQ(b.countCalls("newString", "No such job"), 1u);
}

TEST_F(Loader, ConcurrentCallsRecordConsistently)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 40;
    const CMPIObjectPath *cls = host.newObjectPath("root/cimv2", "Test_Job");
    // One result object takes instances from all threads, so a lost or torn append would show in
    // the final count.
    CMPIResult *shared = host.newResult();
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the threads run; the rest is
        // shared by reference and outlives them through the join.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                cmpihost::Request request(host);
                // Odd threads enumerate and expect two instances; even threads probe job "a" and
                // expect its count, 4.
                const OpResult r = (t % 2) ? host.enumerateInstances(ctx, cls)
                                           : host.invokeMethod(ctx, Job("a"), "Probe", nullptr);
                const bool ok = (t % 2) ? r.ok() && r.records.instances().size() == 2 &&
                                              r.records.completedOnce()
                                        : r.ok() && r.records.data().size() == 1 &&
                                              r.records.data()[0].scalar.uint32 == 4;
                // Threads only bump an atomic counter; the checks wait until the threads have been
                // joined.
                if (!ok)
                    ++bad;
                CMPIInstance *inst =
                    CMNewInstance(host.broker(), host.newObjectPath("ns", "Test_Job"), nullptr);
                CMReturnInstance(shared, inst);
            }
        });
    }
    for (std::thread &th : threads)
        th.join();
    EXPECT_EQ(bad.load(), 0);
    // 8 threads times 40 rounds gives 320 instances, one for each round whatever its outcome.
    EXPECT_EQ(host.records(shared).instances().size(),
              static_cast<std::size_t>(kThreads * kRounds));
}

}  // namespace
