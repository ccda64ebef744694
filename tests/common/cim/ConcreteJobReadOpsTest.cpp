// Enumerate-instance-names, enumerate-instances and get-instance through the
// host, against the store file and the store lock of the sandbox.
#include <gtest/gtest.h>

#include <algorithm>

#include <functional>
#include <string>
#include <vector>

#include "CimTestSupport.h"
#include "cmpihost/Print.h"

namespace {

using namespace corvex::test::cim;
using cmpihost::Faults;
using cmpihost::FaultRule;
using cmpihost::OpResult;
using cmpihost::PropertyList;
using cmpihost::Record;
using corvex::test::FileExists;
using corvex::test::WriteFile;

// Runs the enumerate and get operations of the job provider through the host and judges each
// answer by its return code, message and exact list of sent records. A test writes the store text,
// calls Names, Instances or Get, and then looks at the store file and the store lock as well,
// because a read also purges expired jobs and must give the lock back. Several tests plant an
// expired job as evidence: whether it is still in the file afterwards tells if the request got as
// far as the purge. Injected faults and a foreign lock holder cover the failures that no store
// text can cause.
class ReadOps : public ProviderTest {
protected:
    OpResult Names() { return host.enumerateInstanceNames(nullptr, ClassPath()); }
    OpResult Instances(const PropertyList &list = {})
    {
        return host.enumerateInstances(nullptr, ClassPath(), list);
    }
    // With no list given the answer carries the job's full set of properties. A list narrows it,
    // as the lookup of Corvex:Other:4 shows with six names against two.
    OpResult Get(const std::string &instanceID, const PropertyList &list = {})
    {
        return host.getInstance(nullptr, JobPath(instanceID), list);
    }

    // A failure that sends nothing but the completion.
    static void ExpectFailedWithCompletionOnly(const OpResult &r, const std::string &message)
    {
        EXPECT_EQ(r.rc, CMPI_RC_ERR_FAILED);
        // The fallback text keeps a result without a message from being dereferenced and shows up
        // as a plain mismatch.
        EXPECT_EQ(r.message.value_or("<none>"), message);
        // One record that is also the completion means that no path or instance went out before
        // the failure.
        EXPECT_EQ(r.records.items.size(), 1U);
        EXPECT_TRUE(r.records.completedOnce());
    }

    // The IDs end in 1 to 3 in file order, so a test can work out the expected ID from a position
    // in the answer.
    const std::string threeJobs = PlainJob("job-1", "Corvex:Other:1") + PlainJob("job-2", "Corvex:Other:2") +
                                  PlainJob("job-3", "Corvex:Other:3");
};

TEST_F(ReadOps, EmptyStoreSendsOnlyTheCompletion)
{
    // The round without a file has to come first, since the empty file written in the second round
    // stays. Within the first round the second request already meets the empty store that the
    // first one left behind.
    for (const bool fileExists : {false, true}) {
        SCOPED_TRACE(fileExists ? "empty file" : "no file");
        if (fileExists)
            WriteFile(kStore, "");
        // Both requests run while the list is being built, so the checks in the body see finished
        // results only.
        for (const OpResult &r : {Names(), Instances()}) {
            EXPECT_EQ(r.rc, CMPI_RC_OK) << r.describe();
            EXPECT_FALSE(r.message);
            EXPECT_EQ(r.records.items.size(), 1U);
            EXPECT_TRUE(r.records.completedOnce());
        }
        EXPECT_TRUE(LockIsFree());
    }
}

TEST_F(ReadOps, EveryJobIsSentInStoreOrder)
{
    WriteFile(kStore, threeJobs);
    const OpResult names = Names();
    ASSERT_TRUE(names.ok()) << names.describe();
    const auto paths = names.records.paths();
    // Stops here on a wrong count, because the loop below would pass on an empty list without
    // checking anything.
    ASSERT_EQ(paths.size(), 3U);
    EXPECT_TRUE(names.records.completedOnce());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const auto &path = paths[i];
        // Position 0 must hold Corvex:Other:1 and position 2 Corvex:Other:3, so a reordered answer
        // fails even when all three jobs are in it.
        EXPECT_EQ(KeyOf(path), "Corvex:Other:" + std::to_string(i + 1));
        EXPECT_EQ(path.className, kClass);
        EXPECT_EQ(path.nameSpace, "root/cimv2");
    }

    const OpResult instances = Instances();
    ASSERT_TRUE(instances.ok()) << instances.describe();
    const auto list = instances.records.instances();
    ASSERT_EQ(list.size(), 3U);
    EXPECT_EQ(IdOf(list[2]), "Corvex:Other:3");
    ASSERT_NE(list[0].property("ElementName"), nullptr);
    EXPECT_EQ(list[0].property("ElementName")->text, "ConcreteJob");
    EXPECT_TRUE(instances.records.completedOnce());
}

// Each case makes the build of the second of three jobs fail. The first job must already have been
// sent, the third must not be started, and the same request without the fault must work again.
TEST_F(ReadOps, FirstObjectThatCannotBeBuiltEndsTheEnumeration)
{
    Faults keyFault;
    // Listing names adds one key per job, so the second call belongs to the second job.
    keyFault.addKey = FaultRule::onCall(2);
    Faults setFault;
    setFault.setProperty = FaultRule::onCall(2);
    // Counting only the calls that set InstanceID makes the second hit fall on the second job and
    // not on the second property of the first.
    setFault.setPropertyName = "InstanceID";
    Faults cloneFault;
    cloneFault.cloneInstance = FaultRule::onCall(2);
    struct Case {
        const char *what;
        Faults faults;
        std::function<OpResult()> run;
        Record::Kind sent;
        std::string message;
        const char *builtCall;  // one per object the operation started to build
        std::size_t made;       // objects made with newInstance
    };
    // The paths are built one by one, while instances come from a single newInstance that is
    // cloned for each job. That is why the last column is 0 for names and 1 for both instance
    // cases.
    const std::vector<Case> cases = {
        {"names", keyFault, [this] { return Names(); }, Record::Kind::ObjectPath,
         "Failed to Add Keys", "newObjectPath", 0},
        {"instances", setFault, [this] { return Instances(); }, Record::Kind::Instance,
         "Failed To Set Properties", "clone", 1},
        {"instances, clone refused", cloneFault, [this] { return Instances(); }, Record::Kind::Instance,
         "Failed To Set Properties", "clone", 1},
    };
    // Written once for all cases: the plain jobs do not expire, so the requests leave the store as
    // it is.
    WriteFile(kStore, threeJobs);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The call counts further down are absolute, so calls left from the case before would
        // spoil them.
        host.clearCalls();
        host.setFaults(c.faults);
        const OpResult r = c.run();
        EXPECT_EQ(r.rc, CMPI_RC_ERR_FAILED);
        EXPECT_EQ(r.message.value_or("<none>"), c.message);
        // The two records are the first job's object and the completion. The check must stop the
        // test when it fails, as the next line reads the first record.
        ASSERT_EQ(r.records.items.size(), 2U);
        EXPECT_EQ(r.records.items[0].kind, c.sent);
        EXPECT_TRUE(r.records.completedOnce());
        // A multiset keeps duplicates, so the first job sent twice would not pass for one.
        const std::multiset<std::string> first = {"Corvex:Other:1"};
        EXPECT_EQ(c.sent == Record::Kind::ObjectPath ? KeysOf(r.records) : IdsOf(r.records), first);
        EXPECT_EQ(host.countCalls(c.builtCall), 2U) << "the third job is never built";
        EXPECT_EQ(host.countCalls("newInstance"), c.made) << "instances are clones of one template";
        EXPECT_TRUE(host.misuses().empty()) << "the failed job's clone is released too";
        EXPECT_TRUE(LockIsFree());

        host.clearFaults();
        const OpResult again = c.run();
        EXPECT_TRUE(again.ok()) << again.describe();
        // Three objects show that the failed run left nothing behind that hinders the next one.
        EXPECT_EQ(again.records.count(c.sent), 3U);
    }
}

// Each request on a store that cannot be loaded fails with the store's
// message and costs one line on standard error that names the store.
TEST_F(ReadOps, UnloadableStoreFailsAndIsKept)
{
    const std::string unreadable = "Job Store Unreadable: " + std::string(kStore) + " cannot be loaded";
    for (const char *name : {"bad/syntax_error.ini", "bad/long_line.ini"}) {
        SCOPED_TRACE(name);
        // The text is kept to compare with later: a store that fails to parse must not be
        // rewritten or emptied by any of the three requests.
        const std::string original = Fixture(name);
        WriteFile(kStore, original);
        // The get fails with the same message as the enumerations, because loading comes before
        // the lookup and the ID is never searched for.
        const std::vector<std::function<cmpihost::OpResult()>> requests = {
            [this] { return Names(); }, [this] { return Instances(); },
            [this] { return Get("Corvex:clpjob:1"); }};
        for (const auto &request : requests) {
            cmpihost::OpResult r;
            // The capture returns only the error text, so the result leaves the lambda through the
            // captured variable.
            const std::string stderrText = corvex::test::CaptureStderr([&] { r = request(); });
            ExpectFailedWithCompletionOnly(r, unreadable);
            // The parser library's own diagnostics must not reach standard error, only the
            // provider's single line.
            EXPECT_EQ(stderrText.find("iniparser"), std::string::npos) << stderrText;
            EXPECT_EQ(std::count(stderrText.begin(), stderrText.end(), '\n'), 1) << stderrText;
            EXPECT_NE(stderrText.find(std::string(kStore) + " cannot be loaded"), std::string::npos)
                << stderrText;
        }
        EXPECT_EQ(StoreText(), original);
        EXPECT_TRUE(LockIsFree());
    }
}

// A request whose path holds no usable InstanceID is refused before the purge. The expired job
// proves it, since a lookup with a key would have removed it from the file.
TEST_F(ReadOps, GetInstanceWithoutKeyTextPurgesNothing)
{
    const std::string original = ExpiredJob("pid-77", "Corvex:FirmwareUpdate:77");
    WriteFile(kStore, original);
    struct Case {
        const char *what;
        // A function and not a finished path, so each path is made only when its case runs.
        std::function<CMPIObjectPath *()> path;
    };
    const std::vector<Case> cases = {
        {"no key", [this] { return ClassPath(); }},
        {"empty key", [this] { return JobPath(""); }},
        {"key of another type",
         [this] {
             CMPIObjectPath *p = ClassPath();
             // The key has the right name but holds a number, which does not count as key text.
             host.addKey(p, "InstanceID", cmpihost::Value::uint16(77));
             return p;
         }},
        {"other key only",
         [this] {
             CMPIObjectPath *p = ClassPath();
             // The text is a valid job ID, but under another key name it must not be taken for the
             // InstanceID.
             host.addKey(p, "Name", cmpihost::Value::string("Corvex:FirmwareUpdate:77"));
             return p;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ExpectFailedWithCompletionOnly(host.getInstance(nullptr, c.path()), "Key Value Missing");
        EXPECT_EQ(StoreText(), original) << "the expired job is still there";
        EXPECT_TRUE(LockIsFree());
    }
}

TEST_F(ReadOps, GetInstanceOfAnUnknownInstanceIDFails)
{
    WriteFile(kStore, threeJobs);
    // An unused number, another letter case and a trailing blank: the ID has to match exactly,
    // with no folding and no trimming.
    for (const char *id : {"Corvex:Other:4", "corvex:other:1", "Corvex:Other:1 "}) {
        SCOPED_TRACE(id);
        ExpectFailedWithCompletionOnly(Get(id), "Get Instance Failed");
    }
    EXPECT_TRUE(LockIsFree());
}

TEST_F(ReadOps, GetInstanceReturnsTheLookedUpJob)
{
    WriteFile(kStore, threeJobs + "[job-4]\ninstanceid = Corvex:Other:4\njobstate = 10\njobstatus = Broken\n"
                                  "timebeforeremoval = 00000000001000.000000:000\n");
    OpResult r = Get("Corvex:Other:4");
    ASSERT_TRUE(r.ok()) << r.describe();
    ASSERT_EQ(r.records.items.size(), 2U);
    EXPECT_TRUE(r.records.completedOnce());
    const auto inst = r.records.instances().at(0);
    EXPECT_EQ(inst.path.className, kClass);
    EXPECT_EQ(inst.path.nameSpace, "root/cimv2");
    // The vector compares order as well as names. The job has neither progress nor a finish time,
    // so PercentComplete and TimeOfLastStateChange are absent.
    EXPECT_EQ(inst.propertyNames(),
              (std::vector<std::string>{"InstanceID", "ElementName", "JobState", "JobStatus",
                                        "DeleteOnCompletion", "TimeBeforeRemoval"}));
    EXPECT_EQ(IdOf(inst), "Corvex:Other:4");
    // The section has no element name and no deletion flag, so this text and the false below are
    // supplied by the provider.
    EXPECT_EQ(inst.property("ElementName")->text, "ConcreteJob");
    EXPECT_EQ(inst.property("JobState")->scalar.uint16, 10);
    EXPECT_EQ(inst.property("JobStatus")->text, "Broken");
    EXPECT_FALSE(inst.property("DeleteOnCompletion")->scalar.boolean);
    // The interval 00000000001000 reads as 0 days, 00 hours, 10 minutes and 00 seconds. That is
    // 600 seconds, or 600000000 microseconds.
    EXPECT_EQ(inst.property("TimeBeforeRemoval")->dateTime, cmpihost::DateTime::fromBinary(600000000ULL, true));

    // The same instance as the enumeration shows.
    const OpResult all = host.enumerateInstances(nullptr, ClassPath());
    ASSERT_TRUE(all.ok()) << all.describe();
    // Without this flag the loop would also pass if the job were missing from the enumeration.
    bool seen = false;
    for (const auto &listed : all.records.instances()) {
        if (IdOf(listed) != "Corvex:Other:4")
            continue;
        seen = true;
        EXPECT_EQ(cmpihost::ToJson(listed), cmpihost::ToJson(inst));
    }
    EXPECT_TRUE(seen);

    r = Get("Corvex:Other:4", PropertyList{"JobState"});
    ASSERT_TRUE(r.ok()) << r.describe();
    // InstanceID comes back although only JobState was asked for.
    EXPECT_EQ(r.records.instances().at(0).propertyNames(),
              (std::vector<std::string>{"InstanceID", "JobState"}));
    EXPECT_TRUE(LockIsFree());
}

// The first request after a job expires must already leave it out. One expired job sits between
// live ones and one at the end, so both places are covered.
TEST_F(ReadOps, JobsExpiredSinceTheLastCallAreNotReturned)
{
    const std::string store = PlainJob("job-1", "Corvex:Other:1") +
                              ExpiredJob("pid-77", "Corvex:FirmwareUpdate:77") +
                              PlainJob("job-2", "Corvex:Other:2") + ExpiredJob("clpjob-9", "Corvex:clpjob:9");
    const std::multiset<std::string> live = {"Corvex:Other:1", "Corvex:Other:2"};

    WriteFile(kStore, store);
    const OpResult names = Names();
    ASSERT_TRUE(names.ok()) << names.describe();
    EXPECT_EQ(KeysOf(names.records), live);

    // The request before has purged the file, so it is written afresh to give this one expired
    // jobs to deal with.
    WriteFile(kStore, store);
    const OpResult instances = Instances();
    ASSERT_TRUE(instances.ok()) << instances.describe();
    EXPECT_EQ(IdsOf(instances.records), live);

    for (const char *expired : {"Corvex:FirmwareUpdate:77", "Corvex:clpjob:9"}) {
        SCOPED_TRACE(expired);
        WriteFile(kStore, store);
        // The purge runs before the lookup, so an expired job fails just like an unknown one.
        ExpectFailedWithCompletionOnly(Get(expired), "Get Instance Failed");
        const std::string after = StoreText();
        // Both expired jobs are gone, not just the one asked for, while the live job-2 behind them
        // stays.
        EXPECT_EQ(after.find("pid-77"), std::string::npos) << after;
        EXPECT_EQ(after.find("clpjob-9"), std::string::npos) << after;
        EXPECT_NE(after.find("job-2"), std::string::npos) << after;
    }
}

TEST_F(ReadOps, BusyLockFailsAndSendsNothing)
{
    const std::string original = threeJobs + ExpiredJob("pid-77", "Corvex:FirmwareUpdate:77");
    WriteFile(kStore, original);
    {
        // The lock is held until the end of this block, and the request after the block relies on
        // its release.
        ForeignLockHolder other;
        ASSERT_TRUE(other.held());
        for (const OpResult &r : {Names(), Instances(), Get("Corvex:Other:1")}) {
            EXPECT_EQ(r.rc, CMPI_RC_ERR_FAILED);
            EXPECT_EQ(r.message.value_or("<none>"), "Job Store Busy: the job store lock could not be taken");
            // Unlike the other failures, this one sends not even the completion.
            EXPECT_TRUE(r.records.items.empty());
        }
        EXPECT_EQ(StoreText(), original) << "nothing purged without the lock";
    }
    const OpResult after = Names();
    EXPECT_TRUE(after.ok()) << after.describe();
    // With the lock free again the expired job is purged and the three plain ones remain.
    EXPECT_EQ(after.records.paths().size(), 3U);
}

TEST_F(ReadOps, ProgressAndLastChangeOnListedAndLookedUpJobs)
{
    // A running update in its flash phase, and a finished CLP job.
    WriteFile(FLASHER_MARKER_FILE, "");
    FwSim_SetFlashProgressText("37");
    // Ten seconds ago is in the past, yet recent enough for the finished job still to be listed.
    const long long finished = Now() - 10;
    WriteFile(kStore, "[pid-4242]\ninstanceid = Corvex:FirmwareUpdate:4242\njobstate = 4\n\n"
                      "[clpjob-1]\ninstanceid = Corvex:clpjob:1\njobstate = 7\njobstatus = Done\n"
                      "jobfinishtime = " + std::to_string(finished) + "\n\n");
    // The host counts in microseconds since the epoch and the store in whole seconds, hence the
    // factor of a million.
    const std::string finishedText =
        cmpihost::DateTime::fromBinary(static_cast<std::uint64_t>(finished) * 1000000U, false).text();

    const OpResult listed = Instances();
    ASSERT_TRUE(listed.ok()) << listed.describe();
    const auto instances = listed.records.instances();
    ASSERT_EQ(instances.size(), 2U);
    // Two listed and two looked-up instances go through the same checks. The braces copy them, so
    // they outlive the temporary results of the two Get calls.
    for (const cmpihost::InstanceData &inst :
         {instances[0], instances[1], Get("Corvex:FirmwareUpdate:4242").records.instances().at(0),
          Get("Corvex:clpjob:1").records.instances().at(0)}) {
        SCOPED_TRACE(IdOf(inst));
        const bool update = IdOf(inst) == "Corvex:FirmwareUpdate:4242";
        const auto *percent = inst.property("PercentComplete");
        ASSERT_NE(percent, nullptr);
        // The running update shows the simulated flasher's 37, the finished job 100.
        EXPECT_EQ(percent->scalar.uint16, update ? 37 : 100);
        const auto *changed = inst.property("TimeOfLastStateChange");
        if (update) {
            // The running update's section holds no finish time, and the property is then left
            // out, not sent empty.
            EXPECT_EQ(changed, nullptr);
        } else {
            ASSERT_NE(changed, nullptr);
            EXPECT_EQ(changed->dateTime.text(), finishedText);
        }
    }
    FwSim_ResetFlash();
}

}  // namespace
