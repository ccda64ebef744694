// Job-change indications through the host: filter authorisation, the
// watcher's thread, each kind of change from each kind of writer, and the
// faults a watcher must ride out.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <dirent.h>
#include <mutex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "CimTestSupport.h"
#include "cmpiCorvex_ConcreteJobProvider.h"

namespace {

using namespace corvex::test::cim;
using cmpihost::Indication;
using cmpihost::InstanceData;
using cmpihost::OpResult;
using corvex::test::RemoveFile;
using corvex::test::WriteFile;
using std::chrono::milliseconds;
using std::chrono::seconds;

const char kAllChanges[] = "SELECT * FROM CIM_InstIndication WHERE SourceInstance ISA CIM_ConcreteJob";

// The provider's watcher threads alive now.
int ThreadCount()
{
    int n = 0;
    if (DIR *d = ::opendir("/proc/self/task")) {
        while (const dirent *e = ::readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            const auto name = corvex::test::ReadFile(std::string("/proc/self/task/") + e->d_name + "/comm");
            if (name && *name == "job-watcher\n")
                ++n;
        }
        ::closedir(d);
    }
    return n;
}

// After the watcher was joined: its task may still show for a moment (under
// qemu-user a thread's task ends only after the join has returned).
int ThreadCountAfterJoin(int expected)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int n = ThreadCount();
    while (n != expected && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        n = ThreadCount();
    }
    return n;
}

// The indications a subscription received, for the test thread to wait on.
class Received {
public:
    cmpihost::IndicationSink sink()
    {
        return [this](const Indication &i) {
            std::lock_guard<std::mutex> lock(mu_);
            all_.push_back(i);
            cv_.notify_all();
        };
    }
    // Waits (bounded) until n have arrived; all that arrived so far.
    std::vector<Indication> waitFor(std::size_t n, milliseconds limit = seconds(20))
    {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait_for(lock, limit, [&] { return all_.size() >= n; });
        return all_;
    }
    std::vector<Indication> now()
    {
        std::lock_guard<std::mutex> lock(mu_);
        return all_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Indication> all_;
};

std::string ClassOf(const Indication &i) { return i.instance.path.className; }

const InstanceData *Embedded(const Indication &i, const char *name)
{
    const cmpihost::Value *v = i.instance.property(name);
    return v != nullptr && v->type == CMPI_instance && v->instance ? v->instance.get() : nullptr;
}

std::string SourceId(const Indication &i)
{
    const InstanceData *source = Embedded(i, "SourceInstance");
    return source != nullptr ? IdOf(*source) : "<no source>";
}

std::string Text(const InstanceData *inst, const char *name)
{
    const cmpihost::Value *v = inst != nullptr ? inst->property(name) : nullptr;
    return v != nullptr ? v->toText() : "<absent>";
}

// A writer of the store other than this library: under the store lock, as
// the controller's firmware components write it.
void WriteUnderLock(const std::string &text)
{
    ASSERT_EQ(GetFileLock(kStore, CONCRETE_JOB_LOCK_MODE), 0);
    WriteFile(kStore, text);
    ReleaseFileLock(kStore, CONCRETE_JOB_LOCK_MODE);
}

class JobIndications : public ProviderTest {
protected:
    void SetUp() override
    {
        ProviderTest::SetUp();
        FwSim_SetLockTimeoutMs(5000);
    }
    void TearDown() override
    {
        if (subscription != 0) {
            EXPECT_TRUE(host.unsubscribe(subscription).ok());
        }
        FwSim_ResetFlash();
        ProviderTest::TearDown();
    }

    void Subscribe(const std::string &query = kAllChanges)
    {
        const OpResult r = host.subscribe(nullptr, query, "WQL", received.sink(), &subscription);
        ASSERT_TRUE(r.ok()) << r.describe();
    }

    // A job created as a marker (store keeps every other job): once its
    // indication is in, every change made before it has been delivered too.
    std::vector<Indication> UpTo(const std::string &store, const std::string &marker)
    {
        WriteUnderLock(store + PlainJob("marker", marker));
        for (int i = 0; i < 40; ++i) {
            const auto all = received.waitFor(received.now().size() + 1, milliseconds(500));
            for (const Indication &ind : all)
                if (SourceId(ind) == marker)
                    return all;
        }
        ADD_FAILURE() << "marker " << marker << " never arrived";
        return received.now();
    }

    Received received;
    int subscription = 0;
};

TEST_F(JobIndications, WatcherThreadLivesOnlyWhileSubscribed)
{
    const int before = ThreadCount();
    Subscribe();
    EXPECT_EQ(ThreadCount(), before + 1);
    // A second filter shares the watcher.
    Received second;
    int other = 0;
    ASSERT_TRUE(host.subscribe(nullptr, "SELECT * FROM CIM_InstCreation", "CQL", second.sink(), &other).ok());
    EXPECT_EQ(ThreadCount(), before + 1);
    ASSERT_TRUE(host.unsubscribe(other).ok());
    EXPECT_EQ(ThreadCount(), before + 1);
    ASSERT_TRUE(host.unsubscribe(subscription).ok());
    subscription = 0;
    EXPECT_EQ(ThreadCountAfterJoin(before), before);
    EXPECT_EQ(host.countCalls("disableIndications"), 1U);
}

TEST_F(JobIndications, CleanupKeepsTheLibraryWhileSubscribedAndEndsTheThreadWhenTerminating)
{
    Subscribe();
    CMPIStatus rc{CMPI_RC_OK, nullptr};
    CMPIIndicationMI *mi =
        Corvex_ConcreteJobProvider_Create_IndicationMI(host.broker(), host.newContext(), &rc);
    ASSERT_NE(mi, nullptr);
    EXPECT_STREQ(mi->ft->miName, "indicationCorvex_ConcreteJobProvider");
    EXPECT_EQ(mi->ft->cleanup(mi, host.newContext(), 0).rc, CMPI_RC_DO_NOT_UNLOAD);
    EXPECT_EQ(ThreadCount(), 1);
    EXPECT_EQ(mi->ft->cleanup(mi, host.newContext(), 1).rc, CMPI_RC_OK);
    EXPECT_EQ(ThreadCountAfterJoin(0), 0);
    EXPECT_EQ(mi->ft->cleanup(mi, host.newContext(), 0).rc, CMPI_RC_OK);
}

// enableIndications answers with a status a broker reads: a watcher that
// cannot start is a failure, not a subscription that never delivers.
TEST_F(JobIndications, EnableFailsWhenTheWatcherCannotStartAndTheSubscriptionIsRefused)
{
    const int before = ThreadCount();
    cmpihost::Faults faults;
    faults.prepareAttachThread = cmpihost::FaultRule::always();
    host.setFaults(faults);
    int id = -1;
    const OpResult r = host.subscribe(nullptr, kAllChanges, "WQL", received.sink(), &id);
    EXPECT_EQ(r.rc, CMPI_RC_ERR_FAILED) << r.describe();
    EXPECT_NE(r.message.value_or("").find("watcher could not be started"), std::string::npos)
        << r.describe();
    EXPECT_EQ(id, 0);
    EXPECT_EQ(host.countCalls("enableIndications"), 1U);
    EXPECT_EQ(host.countCalls("deActivateFilter"), 1U);
    EXPECT_EQ(host.countCalls("disableIndications"), 1U);
    EXPECT_EQ(ThreadCount(), before);

    // Nothing was left enabled or active: the next subscription starts afresh.
    host.clearFaults();
    Subscribe();
    EXPECT_EQ(ThreadCount(), before + 1);
}

TEST_F(JobIndications, FiltersThatCannotBeServedAreRefusedWithTheirReason)
{
    struct Case {
        const char *query;
        std::string nameSpace;
        CMPIrc rc;
        const char *says;  // part of the message
    } cases[] = {
        {"SELECT * FROM CIM_AlertIndication", "root/cimv2", CMPI_RC_ERR_NOT_SUPPORTED,
         "CIM_AlertIndication is not served"},
        {"SELECT * FROM CIM_InstModification WHERE SourceInstance ISA CIM_ComputerSystem",
         "root/cimv2", CMPI_RC_ERR_NOT_SUPPORTED, "CIM_ComputerSystem are not served"},
        {"/CIM_InstModification[SourceInstance]", "root/cimv2",
         CMPI_RC_ERR_QUERY_LANGUAGE_NOT_SUPPORTED, "Only WQL and CQL"},
        {"", "root/cimv2", CMPI_RC_ERR_QUERY_LANGUAGE_NOT_SUPPORTED, "Only WQL and CQL"},
        {"SELECT * FROM CIM_InstCreation", "root/interop", CMPI_RC_ERR_INVALID_NAMESPACE,
         "root/cimv2"},
    };
    const int before = ThreadCount();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.query);
        int id = -1;
        const OpResult r = host.subscribe(nullptr, c.query, "WQL", received.sink(), &id, c.nameSpace);
        EXPECT_EQ(r.rc, c.rc) << r.describe();
        EXPECT_NE(r.message.value_or("").find(c.says), std::string::npos) << r.describe();
        EXPECT_EQ(id, 0);
    }
    EXPECT_EQ(host.countCalls("enableIndications"), 0U);
    EXPECT_EQ(ThreadCountAfterJoin(before), before);

    for (const char *query :
         {"SELECT * FROM CIM_InstCreation WHERE SourceInstance ISA CIM_ConcreteJob",
          "select * from cim_instmodification where SourceInstance isa CIM_Job",
          "SELECT * FROM CIM_InstDeletion"}) {
        SCOPED_TRACE(query);
        int id = 0;
        ASSERT_TRUE(host.subscribe(nullptr, query, "DMTF:CQL", received.sink(), &id).ok());
        EXPECT_TRUE(host.unsubscribe(id).ok());
    }
}

// A broker that never asks authorizeFilter or mustPoll, only activateFilter
// (with the indication class and a class path in the source namespace):
// activateFilter refuses what authorizeFilter refuses, with the same code, and
// a refused filter starts no watcher even with indications enabled. The same
// in WQL and CQL, keywords in any case.
TEST_F(JobIndications, ActivateFilterAloneChecksTheFilter)
{
    CMPIStatus rc{CMPI_RC_OK, nullptr};
    const CMPIContext *ctx = host.newContext();
    CMPIIndicationMI *mi = Corvex_ConcreteJobProvider_Create_IndicationMI(host.broker(), ctx, &rc);
    ASSERT_NE(mi, nullptr);
    struct Case {
        const char *query;
        const char *indicationClass;
        const char *nameSpace;
        CMPIrc rc;
    };
    const Case cases[] = {
        {"SELECT * FROM CIM_InstModification WHERE SourceInstance ISA CIM_ComputerSystem",
         "CIM_InstModification", "root/cimv2", CMPI_RC_ERR_NOT_SUPPORTED},
        {"select * from cim_instcreation where sourceinstance isa cim_computersystem", "CIM_InstCreation",
         "root/cimv2", CMPI_RC_ERR_NOT_SUPPORTED},
        {"SELECT * FROM CIM_InstIndication AS i WHERE (i.SourceInstance ISA CIM_ComputerSystem)",
         "CIM_InstIndication", "root/cimv2", CMPI_RC_ERR_NOT_SUPPORTED},
        {"SELECT * FROM CIM_AlertIndication", "CIM_AlertIndication", "root/cimv2", CMPI_RC_ERR_NOT_SUPPORTED},
        {"/CIM_InstModification[SourceInstance]", "CIM_InstModification", "root/cimv2",
         CMPI_RC_ERR_QUERY_LANGUAGE_NOT_SUPPORTED},
        {"SELECT * FROM CIM_InstCreation", "CIM_InstCreation", "root/interop", CMPI_RC_ERR_INVALID_NAMESPACE},
        {"SELECT * FROM CIM_InstModification WHERE SourceInstance ISA CIM_ConcreteJob",
         "CIM_InstModification", "root/cimv2", CMPI_RC_OK},
        {"Select * From CIM_InstIndication Where SourceInstance Isa cim_concretejob", "CIM_InstIndication",
         "root/cimv2", CMPI_RC_OK},
        {"SELECT * FROM CIM_InstDeletion AS d WHERE (d.SourceInstance ISA CIM_Job)", "CIM_InstDeletion",
         "root/cimv2", CMPI_RC_OK},
        {"SELECT * FROM CIM_InstCreation", "CIM_InstCreation", "root/cimv2", CMPI_RC_OK},
    };
    const int before = ThreadCount();
    mi->ft->enableIndications(mi, ctx);
    for (const char *language : {"WQL", "DMTF:CQL"}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(language) + ": " + c.query + " in " + c.nameSpace);
            const CMPISelectExp *filter = CMNewSelectExp(host.broker(), c.query, language, nullptr, &rc);
            ASSERT_NE(filter, nullptr);
            const CMPIObjectPath *classPath = host.newObjectPath(c.nameSpace, c.indicationClass);
            const CMPIStatus activated =
                mi->ft->activateFilter(mi, ctx, filter, c.indicationClass, classPath, 1);
            EXPECT_EQ(activated.rc, c.rc) << StatusText(activated);
            if (c.rc != CMPI_RC_OK) {
                EXPECT_NE(activated.msg, nullptr);
                EXPECT_EQ(ThreadCount(), before) << "a refused filter started the watcher";
                continue;
            }
            EXPECT_EQ(ThreadCount(), before + 1);
            EXPECT_EQ(mi->ft->deActivateFilter(mi, ctx, filter, c.indicationClass, classPath, 1).rc,
                      CMPI_RC_OK);
            EXPECT_EQ(ThreadCountAfterJoin(before), before);
        }
    }
    mi->ft->disableIndications(mi, ctx);
    EXPECT_EQ(host.countCalls("authorizeFilter"), 0U);
    EXPECT_EQ(mi->ft->cleanup(mi, ctx, 1).rc, CMPI_RC_OK);  // whatever a failure left active
    EXPECT_EQ(ThreadCountAfterJoin(before), before);
}

// A broker that enables before it activates hears of a watcher that cannot
// start from activateFilter, and the refused filter is not counted as active.
TEST_F(JobIndications, ActivateFilterFailsWhenTheWatcherCannotStart)
{
    CMPIStatus rc{CMPI_RC_OK, nullptr};
    const CMPIContext *ctx = host.newContext();
    CMPIIndicationMI *mi = Corvex_ConcreteJobProvider_Create_IndicationMI(host.broker(), ctx, &rc);
    ASSERT_NE(mi, nullptr);
    const char *query = "SELECT * FROM CIM_InstModification WHERE SourceInstance ISA CIM_ConcreteJob";
    const CMPISelectExp *filter = CMNewSelectExp(host.broker(), query, "DMTF:CQL", nullptr, &rc);
    ASSERT_NE(filter, nullptr);
    const CMPIObjectPath *classPath = host.newObjectPath("root/cimv2", "CIM_InstModification");
    const int before = ThreadCount();
    ASSERT_EQ(mi->ft->enableIndications(mi, ctx).rc, CMPI_RC_OK);

    cmpihost::Faults faults;
    faults.prepareAttachThread = cmpihost::FaultRule::always();
    host.setFaults(faults);
    const CMPIStatus refused = mi->ft->activateFilter(mi, ctx, filter, "CIM_InstModification", classPath, 1);
    EXPECT_EQ(refused.rc, CMPI_RC_ERR_FAILED) << StatusText(refused);
    EXPECT_NE(refused.msg, nullptr);
    EXPECT_EQ(ThreadCount(), before);

    host.clearFaults();
    ASSERT_EQ(mi->ft->activateFilter(mi, ctx, filter, "CIM_InstModification", classPath, 1).rc, CMPI_RC_OK);
    EXPECT_EQ(ThreadCount(), before + 1);
    // One deactivation ends the watcher: the refused activation left nothing counted.
    EXPECT_EQ(mi->ft->deActivateFilter(mi, ctx, filter, "CIM_InstModification", classPath, 1).rc, CMPI_RC_OK);
    EXPECT_EQ(ThreadCountAfterJoin(before), before);
    EXPECT_EQ(mi->ft->disableIndications(mi, ctx).rc, CMPI_RC_OK);
    EXPECT_EQ(mi->ft->cleanup(mi, ctx, 1).rc, CMPI_RC_OK);
}

TEST_F(JobIndications, OutsideWriterCreatesChangesAndRemovesJobs)
{
    WriteUnderLock(PlainJob("job-1", "Corvex:Other:1", 4, "Queued"));
    Subscribe();
    // Each change waited for: changes within a few milliseconds of each
    // other are told as one look at the store.
    WriteUnderLock(PlainJob("job-1", "Corvex:Other:1", 4, "Queued") +
                   PlainJob("job-2", "Corvex:Other:2", 4, "Queued"));
    ASSERT_EQ(received.waitFor(1).size(), 1U);
    WriteUnderLock(PlainJob("job-1", "Corvex:Other:1", 7, "Done") +
                   PlainJob("job-2", "Corvex:Other:2", 4, "Queued"));
    ASSERT_EQ(received.waitFor(2).size(), 2U);
    // Rewritten with the same jobs: no change to tell.
    WriteUnderLock(PlainJob("job-1", "Corvex:Other:1", 7, "Done") +
                   PlainJob("job-2", "Corvex:Other:2", 4, "Queued"));
    UpTo(PlainJob("job-1", "Corvex:Other:1", 7, "Done") + PlainJob("job-2", "Corvex:Other:2", 4, "Queued"),
         "Corvex:Marker:1");
    WriteUnderLock(PlainJob("marker", "Corvex:Marker:1"));
    const auto all = received.waitFor(5);

    std::vector<std::string> seen;
    for (const Indication &i : all) {
        EXPECT_EQ(i.nameSpace, "root/cimv2");
        EXPECT_EQ(i.instance.path.nameSpace, "root/cimv2");
        const InstanceData *source = Embedded(i, "SourceInstance");
        ASSERT_NE(source, nullptr);
        EXPECT_EQ(source->path.className, kClass);
        EXPECT_EQ(source->path.nameSpace, "root/cimv2");
        seen.push_back(ClassOf(i) + " " + SourceId(i) + " " + Text(source, "JobState") + " " +
                       Text(Embedded(i, "PreviousInstance"), "JobState"));
    }
    // Creation, the change of job-1, and the removal of both; nothing for the rewrite.
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "CIM_InstCreation Corvex:Other:2 4 <absent>",
                        "CIM_InstModification Corvex:Other:1 7 4",
                        "CIM_InstCreation Corvex:Marker:1 7 <absent>",
                        "CIM_InstDeletion Corvex:Other:1 7 <absent>",
                        "CIM_InstDeletion Corvex:Other:2 4 <absent>",
                    }));
    const Indication &modified = all.at(1);
    EXPECT_EQ(Text(Embedded(modified, "SourceInstance"), "JobStatus"), "Done");
    EXPECT_EQ(Text(Embedded(modified, "SourceInstance"), "PercentComplete"), "100");
    EXPECT_EQ(Text(Embedded(modified, "PreviousInstance"), "JobStatus"), "Queued");
    EXPECT_NE(modified.instance.property("IndicationTime"), nullptr);
}

TEST_F(JobIndications, OnlyWhatTheFilterSelectsIsDelivered)
{
    Subscribe("SELECT * FROM CIM_InstDeletion WHERE SourceInstance ISA CIM_ConcreteJob");
    Received all;
    int everything = 0;
    ASSERT_TRUE(host.subscribe(nullptr, kAllChanges, "WQL", all.sink(), &everything).ok());
    WriteUnderLock(PlainJob("job-1", "Corvex:Other:1"));
    ASSERT_EQ(all.waitFor(1).size(), 1U);
    WriteUnderLock("");
    const auto deletions = received.waitFor(1);
    ASSERT_EQ(all.waitFor(2).size(), 2U);
    ASSERT_EQ(deletions.size(), 1U);
    EXPECT_EQ(ClassOf(deletions[0]), "CIM_InstDeletion");
    EXPECT_TRUE(host.unsubscribe(everything).ok());
}

TEST_F(JobIndications, OurOwnRequestsAreTold)
{
    ASSERT_EQ(FwSim_AllowUser("operator", "3"), 0);
    const auto script =
        corvex::test::ReadFile(std::string(corvex::test::SourceDir()) + "/platform/poweron/SetPowerOnTime");
    ASSERT_TRUE(script.has_value());
    WriteFile("/usr/local/bin/SetPowerOnTime", *script);
    ASSERT_EQ(::chmod("/usr/local/bin/SetPowerOnTime", 0755), 0);
    WriteUnderLock(PlainJob("powerontime-1", "Corvex:PowerOnTime:1", 4, "Running") +
                   ExpiredJob("clpjob-1", "Corvex:clpjob:1"));
    Subscribe();

    CMPIArgs *in = host.newArgs();
    host.addArg(in, "RequestedState", cmpihost::Value::uint16(4));
    const OpResult r = host.invokeMethod(host.newContext("operator"), JobPath("Corvex:PowerOnTime:1"),
                                         "RequestStateChange", in);
    ASSERT_TRUE(r.ok()) << r.describe();
    const auto all = received.waitFor(2);
    ASSERT_EQ(all.size(), 2U);
    // The method's own get-instance purged the expired job; then the
    // termination. Both may be told from one look.
    std::multiset<std::string> seen;
    const Indication *modified = nullptr;
    for (const Indication &i : all) {
        seen.insert(ClassOf(i) + " " + SourceId(i));
        if (ClassOf(i) == "CIM_InstModification")
            modified = &i;
    }
    EXPECT_EQ(seen, (std::multiset<std::string>{"CIM_InstDeletion Corvex:clpjob:1",
                                                "CIM_InstModification Corvex:PowerOnTime:1"}));
    ASSERT_NE(modified, nullptr);
    const InstanceData *source = Embedded(*modified, "SourceInstance");
    EXPECT_EQ(Text(source, "JobState"), "8");
    EXPECT_EQ(Text(source, "JobStatus"), "Terminated");
    EXPECT_NE(Text(source, "TimeOfLastStateChange"), "<absent>");
}

TEST_F(JobIndications, UnloadableStoreIsSkippedAndTheNextGoodOneComparedWithTheLast)
{
    WriteUnderLock(PlainJob("job-1", "Corvex:Other:1", 4, "Queued"));
    Subscribe();
    WriteUnderLock(Fixture("bad/syntax_error.ini"));
    // Time for the watcher to look at the store that cannot be loaded.
    std::this_thread::sleep_for(milliseconds(200));
    const auto all = UpTo(PlainJob("job-1", "Corvex:Other:1", 7, "Done"), "Corvex:Marker:2");
    std::vector<std::string> seen;
    for (const Indication &i : all)
        seen.push_back(ClassOf(i) + " " + SourceId(i));
    EXPECT_EQ(seen, (std::vector<std::string>{"CIM_InstModification Corvex:Other:1",
                                              "CIM_InstCreation Corvex:Marker:2"}));
}

TEST_F(JobIndications, JournalLeftByARewriteIsNeverRolledBackByTheWatcher)
{
    WriteUnderLock(PlainJob("job-1", "Corvex:Other:1", 4, "Queued"));
    Subscribe();
    const std::string journal = std::string(kStore) + ".journal";
    const std::string changed = PlainJob("job-1", "Corvex:Other:1", 7, "Done");
    ASSERT_EQ(GetFileLock(kStore, CONCRETE_JOB_LOCK_MODE), 0);
    WriteFile(journal, PlainJob("job-1", "Corvex:Other:1", 4, "Queued"));
    WriteFile(kStore, changed);
    ReleaseFileLock(kStore, CONCRETE_JOB_LOCK_MODE);
    // The watcher keeps trying while the journal is there, and leaves both alone.
    EXPECT_TRUE(received.waitFor(1, seconds(1)).empty());
    EXPECT_EQ(StoreText(), changed);
    EXPECT_TRUE(corvex::test::FileExists(journal));
    RemoveFile(journal);
    const auto all = received.waitFor(1);
    ASSERT_EQ(all.size(), 1U);
    EXPECT_EQ(ClassOf(all[0]), "CIM_InstModification");
}

TEST_F(JobIndications, BurstsOfRewritesRemovalsAndReplacementsConverge)
{
    WriteUnderLock(PlainJob("job-1", "Corvex:Other:1", 4, "step 0"));
    Subscribe();
    const std::string temp = std::string(kStore) + ".new";
    for (int step = 1; step <= 60; ++step) {
        const std::string text = PlainJob("job-1", "Corvex:Other:1", 4, "step " + std::to_string(step));
        ASSERT_EQ(GetFileLock(kStore, CONCRETE_JOB_LOCK_MODE), 0);
        if (step % 3 == 0) {
            WriteFile(temp, text);
            ASSERT_EQ(::rename(temp.c_str(), kStore), 0);
        } else if (step % 3 == 1) {
            RemoveFile(kStore);
            WriteFile(kStore, text);
        } else {
            WriteFile(kStore, text);
        }
        ReleaseFileLock(kStore, CONCRETE_JOB_LOCK_MODE);
    }
    const auto all = UpTo(PlainJob("job-1", "Corvex:Other:1", 4, "step 60"), "Corvex:Marker:3");
    std::vector<const Indication *> job;
    for (const Indication &i : all)
        if (SourceId(i) == "Corvex:Other:1")
            job.push_back(&i);
    // Coalesced, not one per write; and the last one tells where the job ended.
    ASSERT_FALSE(job.empty());
    EXPECT_LT(job.size(), 20U);
    EXPECT_EQ(Text(Embedded(*job.back(), "SourceInstance"), "JobStatus"), "step 60");
    for (const Indication *i : job)
        EXPECT_EQ(ClassOf(*i), "CIM_InstModification");
}

TEST_F(JobIndications, DisableWhileDeliveringWaitsForTheDeliveryAndEndsTheThread)
{
    const int before = ThreadCount();
    std::mutex mu;
    std::condition_variable cv;
    bool inDelivery = false;
    bool releaseDelivery = false;
    int delivered = 0;
    const OpResult r = host.subscribe(
        nullptr, kAllChanges, "WQL",
        [&](const Indication &) {
            std::unique_lock<std::mutex> lock(mu);
            inDelivery = true;
            cv.notify_all();
            cv.wait_for(lock, seconds(20), [&] { return releaseDelivery; });
            ++delivered;
            inDelivery = false;
        },
        &subscription);
    ASSERT_TRUE(r.ok()) << r.describe();
    WriteUnderLock(PlainJob("job-1", "Corvex:Other:1") + PlainJob("job-2", "Corvex:Other:2") +
                   PlainJob("job-3", "Corvex:Other:3"));
    {
        std::unique_lock<std::mutex> lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, seconds(20), [&] { return inDelivery; }));
    }
    std::thread releaser([&] {
        // Let the delivery end once the unsubscribe has begun.
        while (host.countCalls("deActivateFilter") == 0)
            std::this_thread::yield();
        std::lock_guard<std::mutex> lock(mu);
        releaseDelivery = true;
        cv.notify_all();
    });
    ASSERT_TRUE(host.unsubscribe(subscription).ok());
    subscription = 0;
    releaser.join();
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_FALSE(inDelivery);
    EXPECT_GE(delivered, 1);
    EXPECT_LT(delivered, 3);
    EXPECT_EQ(ThreadCountAfterJoin(before), before);
}

// The looks at the firmware status and the process list: once a second.
using JobIndicationsSlow = JobIndications;

TEST_F(JobIndicationsSlow, FlasherProgressAndEndAreToldWithoutWritingTheStore)
{
    WriteFile(FLASHER_MARKER_FILE, "");
    FwSim_SetFlashProgressText("37");
    const std::string stored = "[pid-4242]\ninstanceid = Corvex:FirmwareUpdate:4242\njobstate = 4\n\n";
    WriteUnderLock(stored);
    Subscribe();
    // The first look is the baseline, with the flash at 37 %.
    FwSim_SetFlashProgressText("60");
    auto all = received.waitFor(1);
    ASSERT_EQ(all.size(), 1U);
    EXPECT_EQ(Text(Embedded(all[0], "SourceInstance"), "JobStatus"), "Update Status-60%");
    EXPECT_EQ(Text(Embedded(all[0], "SourceInstance"), "PercentComplete"), "60");
    EXPECT_EQ(Text(Embedded(all[0], "PreviousInstance"), "PercentComplete"), "37");
    FwSim_SetFlashComplete();
    all = received.waitFor(2);
    ASSERT_EQ(all.size(), 2U);
    const InstanceData *done = Embedded(all[1], "SourceInstance");
    EXPECT_EQ(Text(done, "JobState"), "7");
    EXPECT_EQ(Text(done, "JobStatus"), "Process Complete");
    EXPECT_EQ(Text(done, "PercentComplete"), "100");
    EXPECT_EQ(StoreText(), stored);
}

TEST_F(JobIndicationsSlow, EndedSntpProcessIsTold)
{
    auto sntp = std::make_unique<corvex::test::SleepingProcess>("cvxsntpd");
    WriteUnderLock("[sntp-cvxsntpd]\ninstanceid = Corvex:SNTP:1\njobstate = 4\njobstatus = Running\n\n");
    Subscribe();
    sntp.reset();
    const auto all = received.waitFor(1);
    ASSERT_EQ(all.size(), 1U);
    EXPECT_EQ(ClassOf(all[0]), "CIM_InstModification");
    EXPECT_EQ(Text(Embedded(all[0], "SourceInstance"), "JobState"), "7");
    EXPECT_EQ(Text(Embedded(all[0], "SourceInstance"), "JobStatus"), "Completed");
    EXPECT_EQ(Text(Embedded(all[0], "PreviousInstance"), "JobStatus"), "Running");
}

}  // namespace
