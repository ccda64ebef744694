// RequestStateChange and GetError through the host: the access check, the
// existence up-call, the dispatch, the power-on-time command (the sandbox's
// stand-in) and the store.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "CimTestSupport.h"
#include "cmpiCorvex_ConcreteJobProvider.h"

namespace {

using namespace corvex::test::cim;
using cmpihost::Faults;
using cmpihost::FaultRule;
using cmpihost::OpResult;
using cmpihost::Value;
using corvex::test::ReadFile;
using corvex::test::WriteFile;

// SetUp installs the script here from the source tree. Some tests overwrite or remove it to make
// the command misbehave.
const char kCommand[] = "/usr/local/bin/SetPowerOnTime";
const char kCommandCalls[] = "/var/lib/poweron/calls";
const char kBusy[] = "Job Store Busy: the job store lock could not be taken";

const char kPowerOnTime[] = "Corvex:PowerOnTime:1";
const char kClpFailed[] = "Corvex:clpjob:7";
const char kClpDone[] = "Corvex:clpjob:8";
// Contains both markers, so either method can be dispatched to this one job. The access and
// both-markers tests depend on that.
const char kBoth[] = "Corvex:powerontime:clpjob:9";

// Finish times far ahead: nothing here is purged unless a test says so.
const char kJobs[] =
    "[powerontime-1]\ninstanceid = Corvex:PowerOnTime:1\njobstate = 4\njobstatus = Running\n\n"
    "[powerontime-2]\ninstanceid = Corvex:POWERONTIME:2\njobstate = 4\njobstatus = Running\n\n"
    "[job-3]\ninstanceid = Corvex:Other:3\njobstate = 4\njobstatus = Running\n\n"
    "[clpjob-7]\ninstanceid = Corvex:clpjob:7\njobstate = 10\njobstatus = Exception\n"
    "jobfinishtime = 4102444800\nerrortype = 1\nothererrortype = Vendor\nowningentity = Corvex\n"
    "messageid = CLP0042\nmessage = Firmware file not found\nperceivedseverity = 2\n"
    "probablecause = 7\nerrorsource = /admin1/system1\nerrorsourceformat = 1\n"
    "othererrorsourceformat = CLP target\ncimstatuscode = 70000\n\n"
    "[clpjob-8]\ninstanceid = Corvex:clpjob:8\njobstate = 7\njobstatus = Completed\n"
    "jobfinishtime = 4102444800\n\n"
    "[powerontime-clpjob-9]\ninstanceid = Corvex:powerontime:clpjob:9\njobstate = 10\n"
    "jobstatus = Exception\njobfinishtime = 4102444800\nerrortype = 2\nperceivedseverity = 3\n"
    "probablecause = 1\nerrorsourceformat = 0\ncimstatuscode = 5\n\n";

// Where the digits of the first jobfinishtime entry are in a store text.
std::optional<std::pair<std::size_t, std::size_t>> FinishTime(const std::string &store)
{
    // Only the first entry in the text is looked at, so a caller must know which section that
    // belongs to. In "jobfinishtime = 4102444800\n" the result is the offset of the 4 and a length
    // of 10.
    const std::size_t entry = store.find("jobfinishtime");
    if (entry == std::string::npos)
        return std::nullopt;
    const std::size_t begin = store.find_first_of("0123456789", entry);
    // When no digit follows the entry, begin is npos and this search yields npos too, so the check
    // below catches both cases. Digits that run to the very end of the text also count as not
    // found.
    const std::size_t end = store.find_first_not_of("0123456789", begin);
    if (begin == std::string::npos || end == std::string::npos)
        return std::nullopt;
    return std::make_pair(begin, end - begin);
}

// Fixture for the two methods. Each test starts with two known users, the real command script and
// the six jobs of kJobs, then goes through StateChange or GetError, which both end in Call.
// Results are judged by the returned records, by the store text and by the log of command runs.
class Methods : public ProviderTest {
protected:
    void SetUp() override
    {
        ProviderTest::SetUp();
        // The two methods ask for operation 3. The auditor is in the table too but holds only 1
        // and 2, so a refusal of that user shows that the operation is checked and not just the
        // name.
        ASSERT_EQ(FwSim_AllowUser("operator", "3"), 0);
        ASSERT_EQ(FwSim_AllowUser("auditor", "1, 2"), 0);
        const auto script =
            ReadFile(std::string(corvex::test::SourceDir()) + "/platform/poweron/SetPowerOnTime");
        ASSERT_TRUE(script.has_value());
        WriteFile(kCommand, *script);
        // The command is run as a program, so the copied script needs its execute bits.
        ASSERT_EQ(::chmod(kCommand, 0755), 0);
        WriteFile(kStore, kJobs);
    }

    // Calls a method through the host. An empty user gives a context without a principal, and no
    // value for requested leaves the RequestedState argument out altogether, which is a different
    // case from passing it with a null value.
    OpResult Call(const std::string &user, CMPIObjectPath *target, const char *method,
                  const std::optional<Value> &requested = std::nullopt)
    {
        CMPIArgs *in = host.newArgs();
        if (requested)
            host.addArg(in, "RequestedState", *requested);
        const CMPIContext *ctx = user.empty() ? host.newContext() : host.newContext(user);
        return host.invokeMethod(ctx, target, method, in);
    }
    OpResult StateChange(const std::string &id, const std::optional<Value> &requested,
                         const std::string &user = "operator")
    {
        return Call(user, JobPath(id), "RequestStateChange", requested);
    }
    OpResult GetError(const std::string &id, const std::string &user = "operator")
    {
        return Call(user, JobPath(id), "GetError");
    }

    // The job as get-instance shows it (the same rewrite the up-call does).
    cmpihost::InstanceData Job(const std::string &id)
    {
        // This read is also an up-call that the host records and that may rewrite the store. Tests
        // that count calls or compare raw store text must do so before they come here.
        const OpResult r = host.getInstance(nullptr, JobPath(id));
        EXPECT_TRUE(r.ok()) << id << ": " << r.describe();
        const auto instances = r.records.instances();
        // A job that cannot be read has already failed the expectation above. The empty instance
        // only lets the caller go on without indexing an empty list.
        return instances.empty() ? cmpihost::InstanceData{} : instances[0];
    }
    std::uint64_t JobState(const std::string &id)
    {
        const cmpihost::InstanceData job = Job(id);
        const Value *state = job.property("JobState");
        // Zero stands for a job without a readable state. It cannot pass for one of the states
        // expected here, which are 4, 8 and 10.
        return state != nullptr ? state->asUnsigned().value_or(0) : 0;
    }
    // The store once the existence up-call has rewritten it.
    std::string SettledStore()
    {
        // Called for its side effect. Without it, the rewrite made by a method's own existence
        // check could show up as a difference when a test compares the store before and after.
        Job(kPowerOnTime);
        return StoreText();
    }
    // A log that does not exist reads as empty, so a command that never ran compares equal to "".
    static std::string CommandCalls() { return ReadFile(kCommandCalls).value_or(""); }

    // Checks a call that worked: one uint32 return value, no message and a single completion. The
    // value need not be 0, since GetError answers 1 for a job that has no error to give.
    static void ExpectSucceeded(const OpResult &r, CMPIUint32 returnValue)
    {
        EXPECT_EQ(r.rc, CMPI_RC_OK) << r.describe();
        EXPECT_FALSE(r.message);
        const auto data = r.records.data();
        // Guards the indexing below. In a helper like this, a failed ASSERT leaves only the
        // helper, and the calling test carries on.
        ASSERT_EQ(data.size(), 1U);
        EXPECT_EQ(data[0].type, CMPI_uint32);
        EXPECT_EQ(data[0].scalar.uint32, returnValue);
        EXPECT_TRUE(r.records.completedOnce());
    }
    // A failure sends nothing, not even the completion, and leaves the lock free.
    static void ExpectFailed(const OpResult &r, CMPIrc rc, const std::string &message)
    {
        EXPECT_EQ(r.rc, rc) << r.describe();
        // The placeholder keeps an absent message apart from an empty one in the failure output.
        EXPECT_EQ(r.message.value_or("<none>"), message);
        EXPECT_TRUE(r.records.items.empty());
        EXPECT_TRUE(r.outArgs.args.empty());
        EXPECT_TRUE(LockIsFree());
    }
};

// The target carries both markers and exists in the store, so nothing but the access check can
// stop either method.
TEST_F(Methods, CallersWithoutTheRightAreRefusedBeforeAnythingElse)
{
    const std::string longUser(300, 'u');
    std::string wideUser;  // 300 bytes of two-byte characters
    for (int i = 0; i < 150; ++i)
        wideUser += "\xc3\xa9";
    struct Case {
        const char *what;
        std::string user;
        std::string named;  // as the message names the caller
    };
    // Messages are cut to 255 bytes by shortening the user name. The fixed text takes 8 bytes
    // before the name and 32 after it, which leaves 215. With two-byte characters, byte 215 would
    // be half a character, so the name ends at 214 bytes, or 107 whole characters.
    const std::vector<Case> cases = {
        {"not in the table", "guest", "guest"},
        {"other operations only", "auditor", "auditor"},
        {"no principal", "", "unknown"},
        {"300 characters", longUser, std::string(215, 'u')},
        {"cut before a split character", wideUser, wideUser.substr(0, 214)},
    };
    // The raw text is used here, not SettledStore. A refused call must not get as far as the
    // existence check, so even the rewrite which that check causes would be a failure.
    const std::string before = StoreText();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        host.clearCalls();
        for (const char *method : {"RequestStateChange", "GetError"}) {
            const OpResult r = Call(c.user, JobPath(kBoth), method, Value::uint16(5));
            const std::string message = "User ID " + c.named + " does not have proper privileges";
            ExpectFailed(r, CMPI_RC_ERR_ACCESS_DENIED, message);
            EXPECT_LE(r.message.value_or("").size(), 255U);
        }
        EXPECT_EQ(host.countCalls("getInstance"), 0U) << "the broker was asked for the instance";
    }
    EXPECT_EQ(StoreText(), before);
    EXPECT_EQ(CommandCalls(), "");
}

// States 2, 3 and 6 are accepted and answered with 0 but have no effect, while 4 and 5 run the
// command and end the job in state 8.
TEST_F(Methods, RequestStateChangeActsOnlyOnTerminateAndKill)
{
    const std::string settled = SettledStore();
    for (const Value &state : {Value::uint16(2), Value::uint16(3), Value::uint16(6)}) {
        SCOPED_TRACE(state.toText());
        ExpectSucceeded(StateChange(kPowerOnTime, state), 0);
    }
    EXPECT_EQ(CommandCalls(), "") << "the command ran";
    EXPECT_EQ(StoreText(), settled);

    // Kill: the command runs once, then the job is Terminated with a finish time.
    const long long start = Now();
    ExpectSucceeded(StateChange(kPowerOnTime, Value::uint16(5)), 0);
    EXPECT_EQ(CommandCalls(), "15\n");
    EXPECT_EQ(JobState(kPowerOnTime), 8U);
    const std::string store = StoreText();
    // The first section of kJobs has no finish time at the start, so the first entry found is the
    // one this kill has just written. This relies on the rewrite keeping the order of the
    // sections.
    const auto finish = FinishTime(store);
    ASSERT_TRUE(finish.has_value()) << store;
    EXPECT_GE(std::stoll(store.substr(finish->first, finish->second)), start);
    EXPECT_EQ(JobState("Corvex:POWERONTIME:2"), 4U) << "only the named job changes";

    // Once its time is up, the next purge removes it.
    WriteFile(kStore, std::string(store).replace(finish->first, finish->second,
                                                 std::to_string(Now() - 400)));
    // Listing the names is what triggers the purge. The finish time was moved 400 seconds into the
    // past above, while the other finish times are far ahead, so five of the six jobs remain.
    const OpResult names = host.enumerateInstanceNames(nullptr, ClassPath());
    ASSERT_TRUE(names.ok());
    EXPECT_EQ(KeysOf(names.records).count(kPowerOnTime), 0U);
    EXPECT_EQ(KeysOf(names.records).size(), 5U);

    // Terminate, with the state as another integer type that fits.
    ExpectSucceeded(StateChange(kBoth, Value::uint32(4)), 0);
    // The log has not been cleared since the kill, so the second line is the run for this
    // terminate.
    EXPECT_EQ(CommandCalls(), "15\n15\n");
    EXPECT_EQ(JobState(kBoth), 8U);
}

TEST_F(Methods, RequestedStateMustReadAsSixteenBitUnsigned)
{
    struct Case {
        const char *what;
        std::optional<Value> value;
    };
    // 65541 is 65536 + 5, so cutting it to 16 bits would turn it into 5, a kill. The string "5"
    // would do the same if text were converted. The empty command log at the end shows that
    // neither was taken as a request.
    const std::vector<Case> cases = {
        {"missing", std::nullopt},
        {"string", Value::string("5")},
        {"null", Value::nullOf(CMPI_uint16)},
        {"negative", Value::sint32(-1)},
        {"too large", Value::uint32(65541)},
        {"boolean", Value::boolean(true)},
    };
    const std::string settled = SettledStore();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ExpectFailed(StateChange(kPowerOnTime, c.value), CMPI_RC_ERR_INVALID_PARAMETER,
                     "RequestedState Parameter is Invalid");
    }
    EXPECT_EQ(CommandCalls(), "");
    EXPECT_EQ(StoreText(), settled);
}

TEST_F(Methods, FailingCommandLeavesTheStore)
{
    const std::string settled = SettledStore();
    ::mkdir("/var/lib", 0755);
    ASSERT_EQ(::mkdir("/var/lib/poweron", 0755), 0);
    WriteFile("/var/lib/poweron/exit-status", "3\n");
    ExpectFailed(StateChange(kPowerOnTime, Value::uint16(5)), CMPI_RC_ERROR_SYSTEM,
                 "CMPI_RC_ERROR_SYSTEM");
    EXPECT_EQ(CommandCalls(), "15\n");
    EXPECT_EQ(StoreText(), settled);

    // A command that cannot be started gives the same error as one that exits with a failure. The
    // log is not checked again because no script is left to write it.
    ASSERT_EQ(std::remove(kCommand), 0);  // not installed at all
    ExpectFailed(StateChange(kPowerOnTime, Value::uint16(4)), CMPI_RC_ERROR_SYSTEM,
                 "CMPI_RC_ERROR_SYSTEM");
    EXPECT_EQ(StoreText(), settled);
    EXPECT_EQ(JobState(kPowerOnTime), 4U);
}

TEST_F(Methods, StoreThatCannotBeRewrittenFailsTheStateChangeAndIsKept)
{
    // A small /tmp that the command fills: the existence check still reads
    // the store, the rewrite after the command cannot be made.
    ASSERT_EQ(mount("tmpfs", "/tmp", "tmpfs", 0, "size=64k,mode=1777"), 0) << std::strerror(errno);
    // A destructor undoes the mount even when an ASSERT leaves the test early. MNT_DETACH lets the
    // unmount go through while files there are still open.
    struct Unmount {
        ~Unmount() { umount2("/tmp", MNT_DETACH); }
    } unmount;
    // The new mount hides the store that SetUp wrote, so the jobs are written again inside it.
    WriteFile(kStore, kJobs);
    const std::string settled = SettledStore();
    // The run is logged outside /tmp, which is about to be full. cat stops with an error once the
    // space is used up, and the explicit exit 0 makes the command count as a success, so the only
    // step left to fail is the store rewrite.
    WriteFile(kCommand, "#!/bin/sh\necho \"$*\" >>/var/lib/poweron-calls\n"
                        "cat /dev/zero >/tmp/filler 2>/dev/null\nexit 0\n");
    ExpectFailed(StateChange(kPowerOnTime, Value::uint16(5)), CMPI_RC_ERR_FAILED,
                 "Failed To Modify PowerOn Time Job");
    EXPECT_EQ(ReadFile("/var/lib/poweron-calls").value_or(""), "15\n");
    // A rewrite that fails must leave the old store whole, neither cut short nor empty.
    EXPECT_EQ(StoreText(), settled);
}

// Class and method names match in any letter case, but the power-on-time marker does not:
// "POWERONTIME" is refused, while "PowerOnTime" here and "powerontime" in kBoth are accepted. All
// of the targets exist in kJobs, so a refusal comes from the dispatch and not from a missing job.
TEST_F(Methods, DispatchByMarkerClassAndMethodName)
{
    struct Case {
        const char *what;
        std::string path;
        const char *method;
        CMPIrc rc;
    };
    const std::string lower = "root/cimv2:cim_concretejob.InstanceID=";
    const std::vector<Case> cases = {
        {"marker only in capitals", "root/cimv2:CIM_ConcreteJob.InstanceID=\"Corvex:POWERONTIME:2\"",
         "RequestStateChange", CMPI_RC_ERR_NOT_SUPPORTED},
        {"no marker", "root/cimv2:CIM_ConcreteJob.InstanceID=\"Corvex:Other:3\"", "RequestStateChange",
         CMPI_RC_ERR_NOT_SUPPORTED},
        {"GetError without clpjob", "root/cimv2:CIM_ConcreteJob.InstanceID=\"Corvex:PowerOnTime:1\"",
         "GetError", CMPI_RC_ERR_NOT_SUPPORTED},
        {"other method", "root/cimv2:CIM_ConcreteJob.InstanceID=\"Corvex:clpjob:7\"", "KillJob",
         CMPI_RC_ERR_NOT_SUPPORTED},
        {"names in lower case", lower + "\"Corvex:PowerOnTime:1\"", "requeststatechange", CMPI_RC_OK},
        {"names in capitals", "root/cimv2:CIM_CONCRETEJOB.InstanceID=\"Corvex:clpjob:8\"", "GETERROR",
         CMPI_RC_OK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // State 2 lets a dispatched RequestStateChange succeed without running the command, which
        // keeps the log check at the end valid for all of the cases.
        const OpResult r = Call("operator", host.parseObjectPath(c.path), c.method, Value::uint16(2));
        if (c.rc == CMPI_RC_OK) {
            EXPECT_TRUE(r.ok() && r.records.completedOnce()) << r.describe();
        } else {
            ExpectFailed(r, c.rc, "Method Not Supported");
        }
    }
    EXPECT_EQ(CommandCalls(), "");
}

TEST_F(Methods, GetErrorReturnsTheErrorOfAnExceptionJob)
{
    // A job that is not in the Exception state (this one is in state 7) is no failure: the call
    // succeeds with return value 1 and sets no Error argument.
    const OpResult done = GetError(kClpDone);
    ExpectSucceeded(done, 1);
    EXPECT_TRUE(done.outArgs.args.empty());

    const OpResult failed = GetError(kClpFailed);
    ExpectSucceeded(failed, 0);
    ASSERT_EQ(failed.outArgs.args.size(), 1U);
    const Value *error = failed.outArgs.arg("Error");
    ASSERT_NE(error, nullptr);
    ASSERT_EQ(error->type, CMPI_instance);
    const cmpihost::InstanceData &inst = *error->instance;
    EXPECT_EQ(inst.path.className, "CIM_Error");
    EXPECT_EQ(inst.path.nameSpace, "root/cimv2");
    EXPECT_TRUE(inst.path.keys.empty());
    // The order matters, because the loop below compares position by position. CIMStatusCode is 32
    // bits wide and 70000 is above 65535, so a 16-bit conversion would show.
    const std::vector<std::pair<std::string, Value>> want = {
        {"ErrorType", Value::uint16(1)},
        {"OtherErrorType", Value::string("Vendor")},
        {"OwningEntity", Value::string("Corvex")},
        {"Message", Value::string("Firmware file not found")},
        {"MessageID", Value::string("CLP0042")},
        {"PerceivedSeverity", Value::uint16(2)},
        {"ProbableCause", Value::uint16(7)},
        {"ErrorSource", Value::string("/admin1/system1")},
        {"ErrorSourceFormat", Value::uint16(1)},
        {"OtherErrorSourceFormat", Value::string("CLP target")},
        {"CIMStatusCode", Value::uint32(70000)},
    };
    // Must stop the test on a mismatch, since the loop indexes both lists with the same counter.
    ASSERT_EQ(inst.properties.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(want[i].first);
        EXPECT_EQ(inst.properties[i].name, want[i].first);
        EXPECT_EQ(inst.properties[i].value.type, want[i].second.type);
        EXPECT_EQ(inst.properties[i].value.toText(), want[i].second.toText());
    }
    EXPECT_EQ(JobState(kClpFailed), 10U) << "GetError changes nothing";
}

TEST_F(Methods, BothMarkersTakeEachMethodsOwnPath)
{
    const OpResult error = GetError(kBoth);
    ExpectSucceeded(error, 0);
    const Value *instance = error.outArgs.arg("Error");
    ASSERT_TRUE(instance != nullptr && instance->instance);
    // Only entries present in the job's section become properties; the missing texts are left out
    // and not sent as empty strings. An entry of 0 is still an entry: errorsourceformat = 0 gives
    // a property.
    EXPECT_EQ(instance->instance->propertyNames(),
              (std::vector<std::string>{"ErrorType", "PerceivedSeverity", "ProbableCause",
                                        "ErrorSourceFormat", "CIMStatusCode"}));
    EXPECT_EQ(CommandCalls(), "");

    ExpectSucceeded(StateChange(kBoth, Value::uint16(4)), 0);
    EXPECT_EQ(CommandCalls(), "15\n");
    EXPECT_EQ(JobState(kBoth), 8U);
    ExpectSucceeded(GetError(kBoth), 1);  // no longer in the Exception state
}

TEST_F(Methods, ErrorInstanceThatCannotBeBuiltFails)
{
    Faults faults;
    // The fault hits CIMStatusCode, the last property to be set, so the instance is almost
    // complete by then. None of it may reach the caller: ExpectFailed wants no out argument and no
    // records.
    faults.setProperty = FaultRule::always();
    faults.setPropertyName = "CIMStatusCode";
    host.setFaults(faults);
    ExpectFailed(GetError(kClpFailed), CMPI_RC_ERR_FAILED, "Failed To Set Properties for CIM_Error");
}

TEST_F(Methods, ExistenceIsAskedOfOurOwnGetInstanceWithoutTheLock)
{
    host.clearCalls();
    ExpectSucceeded(StateChange(kPowerOnTime, Value::uint16(5)), 0);
    // The up-call reached this provider's get-instance (another thread, the
    // same store lock) and answered; a lock kept across it would have made
    // that answer "Job Store Busy" and the call "Instance Not Found".
    EXPECT_EQ(host.countCalls("getInstance",
                              "root/cimv2:CIM_ConcreteJob.InstanceID=\"Corvex:PowerOnTime:1\""),
              1U);
    EXPECT_EQ(host.countCalls("returnInstance"), 1U);
    // Comes after the two counts, because JobState makes a get-instance call of its own and would
    // raise them.
    EXPECT_EQ(JobState(kPowerOnTime), 8U);

    const std::string settled = SettledStore();
    // SettledStore has just read an instance through the host, so the calls are cleared after it,
    // not before.
    host.clearCalls();
    ExpectFailed(StateChange("Corvex:PowerOnTime:99", Value::uint16(5)), CMPI_RC_ERR_NOT_FOUND,
                 "Instance Not Found");
    EXPECT_EQ(host.countCalls("getInstance"), 1U);
    EXPECT_EQ(CommandCalls(), "15\n");

    Faults faults;
    // This job does exist, but the up-call for it is made to fail. The caller gets the same answer
    // as for a missing job.
    faults.getInstance = FaultRule::always();
    host.setFaults(faults);
    ExpectFailed(GetError(kClpFailed), CMPI_RC_ERR_NOT_FOUND, "Instance Not Found");
    host.clearFaults();
    EXPECT_EQ(StoreText(), settled);
}

// A store cut inside a section header by another component: the existence
// up-call fails, and that is not a missing job. Both methods fail with the
// store's message; the power-on-time command is not run.
TEST_F(Methods, UnloadableStoreIsNeverNotFound)
{
    const std::string unreadable = "Job Store Unreadable: " + std::string(kStore) + " cannot be loaded";
    // Keeps everything up to "[clpj", a header with no closing bracket. The sections of both jobs
    // asked for lie whole before the cut, so the calls fail because the store as a whole does not
    // load, not because their jobs are gone.
    const std::string cut = std::string(kJobs).substr(0, std::string(kJobs).find("[clpjob-8") + 5);
    WriteFile(kStore, cut);
    ExpectFailed(GetError(kClpFailed), CMPI_RC_ERR_FAILED, unreadable);
    ExpectFailed(StateChange(kPowerOnTime, Value::uint16(4)), CMPI_RC_ERR_FAILED, unreadable);
    EXPECT_EQ(CommandCalls(), "");
    // A store that cannot be loaded must not be rewritten either. Saving just the sections that
    // could still be read would lose jobs for good.
    EXPECT_EQ(StoreText(), cut);

    // A job that is not there, in a store that loads, is still not found.
    WriteFile(kStore, kJobs);
    ExpectFailed(GetError("Corvex:clpjob:77"), CMPI_RC_ERR_NOT_FOUND, "Instance Not Found");
}

// The host's test provider answers the existence check without the store,
// so the lock is first asked for after it; its instances have no InstanceID.
TEST_F(Methods, LockAndInstanceIDAreCheckedAfterTheExistenceCheck)
{
    // Registers Test_Job with a provider that never touches the job store, so an instance can be
    // found while somebody else holds the store lock.
    const auto test = host.loadProvider(CMPIHOST_TEST_PROVIDER, "HostTest", {"Test_Job"});
    ASSERT_TRUE(test.ok) << test.error;
    CMPIObjectPath *target = host.parseObjectPath("root/cimv2:Test_Job.Id=\"a\"");
    // The provider function is called directly, since the host would send a method call on
    // Test_Job to the test provider that owns the class.
    auto invoke = [&](CMPIResult *result, CMPIArgs *out) {
        return Corvex_ConcreteJobProviderInvokeMethod(nullptr, host.newContext("operator"), result,
                                                      target, "GetError", host.newArgs(), out);
    };
    {
        // The block limits how long the foreign lock is held; the second call below needs it
        // released.
        ForeignLockHolder holder;
        ASSERT_TRUE(holder.held());
        CMPIResult *result = host.newResult();
        CMPIArgs *out = host.newArgs();
        const CMPIStatus st = invoke(result, out);
        EXPECT_EQ(st.rc, CMPI_RC_ERR_FAILED);
        EXPECT_EQ(StatusText(st), kBusy);
        EXPECT_TRUE(host.records(result).items.empty());
        EXPECT_TRUE(cmpihost::Read(out).args.empty());
        // One up-call was made although the lock was taken, so the existence check comes before
        // the lock is asked for.
        EXPECT_EQ(host.countCalls("getInstance", "root/cimv2:Test_Job.Id=\"a\""), 1U);
    }
    CMPIResult *result = host.newResult();
    const CMPIStatus st = invoke(result, host.newArgs());
    EXPECT_EQ(st.rc, CMPI_RC_ERR_NOT_FOUND);
    EXPECT_EQ(StatusText(st), "Key:InstanceID Missing");
    EXPECT_TRUE(host.records(result).items.empty());
    // The second call fails after it has taken the lock, so the error path has to release it as
    // well.
    EXPECT_TRUE(LockIsFree());
}

// A broker's own SIGCHLD handling for the life of the object.
class BrokerSigchld {
public:
    // Three ways for a child's exit status to get lost. With SIGCHLD ignored or SA_NOCLDWAIT, the
    // kernel discards the status and a later waitpid fails with ECHILD. With the handler, another
    // waitpid may collect the status first.
    enum class Kind { Ignored, NoChildWait, ReapingHandler };
    explicit BrokerSigchld(Kind kind)
    {
        struct sigaction action {};
        sigemptyset(&action.sa_mask);
        action.sa_handler = SIG_DFL;
        if (kind == Kind::Ignored)
            action.sa_handler = SIG_IGN;
        if (kind == Kind::NoChildWait)
            action.sa_flags = SA_NOCLDWAIT;
        if (kind == Kind::ReapingHandler) {
            action.sa_handler = Reap;
            action.sa_flags = SA_RESTART;
        }
        // EXPECT and not ASSERT, because a fatal assertion returns from the function, which a
        // constructor does not allow.
        EXPECT_EQ(sigaction(SIGCHLD, &action, &old_), 0);
    }
    ~BrokerSigchld() { sigaction(SIGCHLD, &old_, nullptr); }
    // A copy would restore the old handler a second time, perhaps while the original object is
    // still in use.
    BrokerSigchld(const BrokerSigchld &) = delete;
    BrokerSigchld &operator=(const BrokerSigchld &) = delete;

    static std::atomic<int> reaped;

private:
    // Waits for any child, as brokers with a child-reaping handler do.
    static void Reap(int)
    {
        // The handler can interrupt code that is about to read errno, and the last waitpid of the
        // loop usually changes it, so the old value is put back.
        const int saved = errno;
        int status = 0;
        // Several children ending close together may raise only one signal, so the loop goes on
        // until none is left to collect. WNOHANG keeps it from blocking on children that still
        // run.
        while (waitpid(-1, &status, WNOHANG) > 0)
            ++reaped;
        errno = saved;
    }
    struct sigaction old_ {};
};

std::atomic<int> BrokerSigchld::reaped{0};

// Whether the process runs (a zombie or a vanished process does not).
bool Running(pid_t pid)
{
    const auto stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    if (!stat)
        return false;
    // The state letter follows the process name, which stands in parentheses and may itself
    // contain ")" or blanks. Searching from the end finds the right one: in "42 (a) b) S 1" the
    // last ")" is followed by a blank and then S.
    const std::size_t close = stat->rfind(')');
    return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

// The command's outcome reaches the call whatever the broker does with
// SIGCHLD: a success is a success (the command ran once, no retry needed), a
// failure stays a failure.
TEST_F(Methods, CommandStatusSurvivesTheBrokersSigchldHandling)
{
    ::mkdir("/var/lib", 0755);
    ASSERT_EQ(::mkdir("/var/lib/poweron", 0755), 0);
    const struct {
        const char *what;
        BrokerSigchld::Kind kind;
    } brokers[] = {
        {"SIGCHLD ignored", BrokerSigchld::Kind::Ignored},
        {"SA_NOCLDWAIT", BrokerSigchld::Kind::NoChildWait},
        {"handler that reaps every child", BrokerSigchld::Kind::ReapingHandler},
    };
    // Both outcomes are tried under each kind of handling. A provider that took every lost status
    // as a success, or every one as a failure, would pass only one of the two.
    for (const auto &broker : brokers) {
        SCOPED_TRACE(broker.what);
        for (const bool succeeds : {true, false}) {
            SCOPED_TRACE(succeeds ? "command succeeds" : "command fails");
            // The round before may have ended the job in state 8 and left a line in the log, so
            // the store and the log start afresh each time.
            WriteFile(kStore, kJobs);
            std::remove(kCommandCalls);
            WriteFile("/var/lib/poweron/exit-status", succeeds ? "0\n" : "3\n");
            const std::string settled = SettledStore();
            {
                // The handling is changed only around the call under test. The old one is back
                // before the results are read.
                BrokerSigchld sigchld(broker.kind);
                const OpResult r = StateChange(kPowerOnTime, Value::uint16(5));
                if (succeeds)
                    ExpectSucceeded(r, 0);
                else
                    ExpectFailed(r, CMPI_RC_ERROR_SYSTEM, "CMPI_RC_ERROR_SYSTEM");
            }
            EXPECT_EQ(CommandCalls(), "15\n");
            if (succeeds) {
                EXPECT_EQ(JobState(kPowerOnTime), 8U);
            } else {
                EXPECT_EQ(StoreText(), settled);
            }
        }
    }
}

// The command gets its one argument, a fixed environment and the standard
// streams, none of the broker's other descriptors (its listening sockets).
TEST_F(Methods, CommandGetsItsArgumentAFixedEnvironmentAndNoOtherDescriptor)
{
    ASSERT_EQ(::setenv("CORVEX_BROKER_ONLY", "broker", 1), 0);
    // dup2 leaves the copy open across an exec, so the command would inherit descriptor 57 unless
    // the provider closes it on the way.
    const int leaked = ::dup2(::open("/dev/null", O_RDONLY), 57);  // not close-on-exec
    ASSERT_EQ(leaked, 57);
    // Printing "$0" and then "$@" one to a line shows the number of arguments as well as their
    // text. $$ is the shell's own process, so the listing shows the script's descriptors and not
    // those of ls.
    WriteFile(kCommand, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" >/var/poweron-argv\n"
                        "env >/var/poweron-env\nls /proc/$$/fd >/var/poweron-fds\nexit 0\n");
    ExpectSucceeded(StateChange(kPowerOnTime, Value::uint16(5)), 0);
    ::close(leaked);
    ::unsetenv("CORVEX_BROKER_ONLY");

    EXPECT_EQ(ReadFile("/var/poweron-argv").value_or("<none>"), std::string(kCommand) + "\n15\n");
    const std::string env = ReadFile("/var/poweron-env").value_or("<none>");
    EXPECT_EQ(env.find("CORVEX_BROKER_ONLY"), std::string::npos) << env;
    EXPECT_NE(env.find("PATH=/usr/sbin:/usr/bin:/sbin:/bin\n"), std::string::npos) << env;
    // The list is searched and not compared as a whole, because the shell may hold descriptors of
    // its own, such as the one it reads the script from.
    std::vector<std::string> fds;
    std::istringstream listing(ReadFile("/var/poweron-fds").value_or(""));
    for (std::string fd; listing >> fd;)
        fds.push_back(fd);
    for (const char *standard : {"0", "1", "2"})
        EXPECT_NE(std::find(fds.begin(), fds.end(), standard), fds.end()) << standard;
    EXPECT_EQ(std::find(fds.begin(), fds.end(), "57"), fds.end()) << "the broker's descriptor reached it";
    EXPECT_EQ(JobState(kPowerOnTime), 8U);
}

// Slow (20 s, the command's bound): a command that hangs is killed with what it
// started, the call fails and the store and its lock are free again.
class MethodsSlow : public Methods {};

TEST_F(MethodsSlow, HangingCommandIsKilledAtItsBound)
{
    // The script starts a child and waits for it, and 60 seconds is well beyond the 20 second
    // bound. Killing only the shell would leave the sleep running, so both process numbers are
    // saved for the check below. The last file appears only if the script gets past the wait.
    WriteFile(kCommand, "#!/bin/sh\necho $$ >/var/poweron-pid\nsleep 60 &\necho $! >/var/poweron-child\n"
                        "wait\necho finished >/var/poweron-end\nexit 0\n");
    const std::string settled = SettledStore();
    ExpectFailed(StateChange(kPowerOnTime, Value::uint16(4)), CMPI_RC_ERROR_SYSTEM,
                 "CMPI_RC_ERROR_SYSTEM");
    EXPECT_FALSE(ReadFile("/var/poweron-end").has_value()) << "the command ran to its end";
    EXPECT_EQ(StoreText(), settled);
    for (const char *file : {"/var/poweron-pid", "/var/poweron-child"}) {
        // A missing or empty file turns into 0, which the assertion rejects before it could be
        // taken for a process that is gone.
        const pid_t pid = static_cast<pid_t>(std::atoi(ReadFile(file).value_or("0").c_str()));
        ASSERT_GT(pid, 0) << file;
        EXPECT_FALSE(Running(pid)) << file;
    }
    EXPECT_EQ(JobState(kPowerOnTime), 4U);
}

}  // namespace
