// Job store against the real iniparser, real processes and the store's fixed
// path inside the test sandbox.
#include "ConcreteJob.h"
#include "FwServicesControl.h"
#include "base/StorePaths.h"
#include "TestSupport.h"

#include <iniparser.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <optional>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace t = corvex::test;

// The path is a compile-time constant shared with the library, so a test's store has to be written
// to this very file, and a store left by one test would be read by the next.
const std::string kStore = CONCRETE_JOB_STORE;

// A missing fixture is recorded with EXPECT and read as empty text, because ASSERT macros cannot
// be used in a function that returns a value.
std::string Fixture(const std::string &name)
{
    const auto text = t::ReadFile(std::string(t::SourceDir()) + "/tests/fixtures/" + name);
    EXPECT_TRUE(text.has_value()) << name;
    return text.value_or("");
}

// The marker text keeps a missing file apart from an empty one, which reads as "".
std::string StoreText() { return t::ReadFile(kStore).value_or("<no store>"); }

// In whole seconds, the unit of the stored finish times, so both can be compared directly.
long long Now() { return static_cast<long long>(std::time(nullptr)); }

// The store as iniparser loads it: entry name -> value ("<section>" for a section).
std::map<std::string, std::string> Entries()
{
    std::map<std::string, std::string> entries;
    dictionary *d = iniparser_load(kStore.c_str());
    EXPECT_NE(d, nullptr) << StoreText();
    if (d == nullptr)
        return entries;
    // Walks the slots up to size, not n: removing an entry leaves a hole with a null key, so the
    // used slots need not be the first n.
    for (ssize_t i = 0; i < d->size; ++i) {
        // iniparser stores a section as a key with a null value. Giving it a visible text lets map
        // comparisons notice a lost or added section too.
        if (d->key[i] != nullptr)
            entries[d->key[i]] = d->val[i] != nullptr ? d->val[i] : "<section>";
    }
    // The map holds copies by now, so the dictionary's strings may go.
    iniparser_freedict(d);
    return entries;
}

// Keeps the order of the file, which Entries() loses by sorting; tests that care about section
// order use this one.
std::vector<std::string> Sections()
{
    std::vector<std::string> names;
    dictionary *d = iniparser_load(kStore.c_str());
    EXPECT_NE(d, nullptr) << StoreText();
    // The test for d in the loop condition turns a failed load into an empty list, after EXPECT
    // has recorded the failure.
    for (int i = 0; d != nullptr && i < iniparser_getnsec(d); ++i)
        names.emplace_back(iniparser_getsecname(d, i));
    iniparser_freedict(d);
    return names;
}

// A copy of a job record that owns its strings, so it can be checked after the C record is
// released. elementName is optional to tell an absent name from any text.
struct Job {
    std::string instanceID;
    std::optional<std::string> elementName;
    int state;
    std::string status;
    std::string timeBeforeRemoval;
};

Job Copy(const ConcreteJob_data &data)
{
    // A std::string must not be built from a null pointer, hence the tests on the pointer members.
    // TimeBeforeRemoval is an array inside the record and needs none.
    return Job{data.InstanceID != nullptr ? data.InstanceID : "<null>",
               data.ElementName != nullptr ? std::optional<std::string>(data.ElementName)
                                           : std::nullopt,
               data.JobState, data.JobStatus != nullptr ? data.JobStatus : "<null>",
               data.TimeBeforeRemoval};
}

struct Listing {
    int result;
    std::vector<Job> jobs;
};

// Lists through the library, copies the jobs out and releases the list, so callers have nothing to
// free. The checks in the loop hold for any job that any test lists.
Listing List()
{
    ConcreteJob_list *list = nullptr;
    // The call fills list before the loop below reads it; on failure list is expected to stay null
    // and the loop is skipped.
    Listing listing{enum_all_ConcreteJob(&list), {}};
    for (ConcreteJob_list *node = list; node != nullptr; node = node->next) {
        EXPECT_NE(node->data, nullptr);
        EXPECT_EQ(node->data->DeleteOnCompletion, 0);
        EXPECT_EQ(node->data->OperationalStatus, nullptr);
        listing.jobs.push_back(Copy(*node->data));
    }
    // Also reached with a null list, which the release must accept with 0.
    EXPECT_EQ(free_ConcreteJob_list(list), 0);
    return listing;
}

// result and records are separate because a lookup that finds no job returns 1 and still hands
// back both records, while a failing one returns 1 and hands back none.
struct Found {
    int result;
    bool records;  // both records handed back
    Job job;
    // The index follows the array in Lookup: 0 OtherErrorType, 1 OwningEntity, 2 MessageID, 3
    // Message, 4 ErrorSource, 5 OtherErrorSourceFormat.
    std::string texts[6];  // the error record's texts, "<null>" when absent
};

Found Lookup(const char *instanceID)
{
    ConcreteJob_data *job = nullptr;
    Error_data *error = nullptr;
    // A braced initializer is evaluated from left to right, so the lookup has filled job and error
    // before the second item tests them. Moving records ahead of result would test two null
    // pointers.
    Found found{get_ConcreteJob_data(instanceID, &job, &error), job != nullptr && error != nullptr,
                {}, {}};
    EXPECT_EQ(job == nullptr, error == nullptr) << "records are handed back together";
    if (found.records) {
        found.job = Copy(*job);
        // Changing this order changes what the indices in the tests mean.
        const char *texts[6] = {error->OtherErrorType, error->OwningEntity,
                                error->MessageID,      error->Message,
                                error->ErrorSource,    error->OtherErrorSourceFormat};
        for (int i = 0; i < 6; ++i)
            found.texts[i] = texts[i] != nullptr ? texts[i] : "<null>";
    }
    // Runs with or without records, so the release of a null pointer is exercised here as well.
    EXPECT_EQ(free_ConcreteJob_data(job), 0);
    EXPECT_EQ(free_Error_data(error), 0);
    return found;
}

class JobStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Also called inside the tests that loop over cases, because SetUp runs once for a whole
        // test and not once per case.
        t::ResetSandbox();
        // The simulated flash has its own state besides the files, so progress set by one test
        // must be cleared for the next.
        FwSim_ResetFlash();
    }
    static void Store(const std::string &text) { t::WriteFile(kStore, text); }
    // The file's presence is what counts, so it is empty. With it a running firmware job follows
    // the simulated flash; without it the job is taken as gone and moves to state 10.
    static void Marker() { t::WriteFile(FLASHER_MARKER_FILE, ""); }
};

// ---- records ------------------------------------------------------------------

TEST_F(JobStore, AppendKeepsOrderAndReleaseTakesNull)
{
    ConcreteJob_list *list = nullptr;
    ConcreteJob_list *nodes[3] = {};
    // list is null for the first append and holds a chain for the later two, so both ways of
    // linking a node are run.
    for (auto &node : nodes) {
        node = reinterpret_cast<ConcreteJob_list *>(&list);  // must be reset to the new node
        ASSERT_EQ(AppendConcreteJob_list(&list, &node), 0);
        ASSERT_NE(node, nullptr);
        ASSERT_NE(node->data, nullptr);
        EXPECT_EQ(node->next, nullptr);
        EXPECT_EQ(node->data->InstanceID, nullptr);
        EXPECT_EQ(node->data->TimeBeforeRemoval[0], '\0');
    }
    // The head must stay on the first node while later ones are linked behind it in the order of
    // the calls.
    EXPECT_EQ(list, nodes[0]);
    EXPECT_EQ(nodes[0]->next, nodes[1]);
    EXPECT_EQ(nodes[1]->next, nodes[2]);
    EXPECT_EQ(free_ConcreteJob_list(list), 0);

    // Lookup and List pass null after a failed call and count on this result.
    EXPECT_EQ(free_ConcreteJob_list(nullptr), 0);
    EXPECT_EQ(free_ConcreteJob_data(nullptr), 0);
    EXPECT_EQ(free_Error_data(nullptr), 0);
}

// ---- names, defaults, listing ----------------------------------------------

TEST_F(JobStore, MixedCaseNamesReadBackAndAreWrittenInLowerCase)
{
    Store(Fixture("good/power_on_time.ini"));
    ASSERT_EQ(ModifyPowerOnTime("Corvex:PowerOnTime:1"), 0);

    // Set as "%s:JobState", read as "%s:jobstate".
    const Listing listing = List();
    ASSERT_EQ(listing.result, 0);
    ASSERT_EQ(listing.jobs.size(), 3U);
    EXPECT_EQ(listing.jobs[0].state, 8);
    EXPECT_EQ(listing.jobs[0].status, "Terminated");
    EXPECT_EQ(listing.jobs[0].instanceID, "Corvex:PowerOnTime:1") << "values keep their case";

    // Checked in the raw file, because iniparser lowers names as it loads and Entries() could not
    // show how they were written.
    const std::string text = StoreText();
    EXPECT_NE(text.find("[powerontime-1]"), std::string::npos) << text;
    EXPECT_NE(text.find("\njobstate                       = 8\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\njobfinishtime "), std::string::npos) << text;
    // The bracket and the equals sign keep these searches to names: the value Corvex:PowerOnTime:1
    // rightly keeps its capitals and must not match.
    for (const char *mixed : {"PowerOnTime-1]", "JobState", "JobStatus", "JobFinishTime", "InstanceID ="})
        EXPECT_EQ(text.find(mixed), std::string::npos) << mixed << " in\n" << text;
}

TEST_F(JobStore, MissingEntriesTakeTheirDefaults)
{
    Store(Fixture("good/defaults.ini"));

    const Listing listing = List();
    ASSERT_EQ(listing.result, 0);
    ASSERT_EQ(listing.jobs.size(), 2U);
    // The first section has none of these entries, so what is checked here is the listing's
    // default for each field.
    const Job &bare = listing.jobs[0];
    EXPECT_EQ(bare.instanceID, "InstanceID");
    EXPECT_EQ(bare.status, "Jobstatus");
    EXPECT_EQ(bare.elementName, std::optional<std::string>("ConcreteJob"));
    EXPECT_EQ(bare.state, 3);
    EXPECT_EQ(bare.timeBeforeRemoval, "");
    const Job &full = listing.jobs[1];
    EXPECT_EQ(full.instanceID, "Corvex:Other:2");
    EXPECT_EQ(full.status, "Fine");
    EXPECT_EQ(full.timeBeforeRemoval, "00000000001000.000000:000");

    // The lookup's defaults are lower case; ElementName and the time as the listing has them.
    const Found found = Lookup("instanceid");
    // The search text equals the lookup's default for a missing InstanceID, which is how a section
    // without one can be found at all.
    ASSERT_EQ(found.result, 0);
    EXPECT_EQ(found.job.instanceID, "instanceid");
    EXPECT_EQ(found.job.status, "jobstatus");
    EXPECT_EQ(found.job.state, 3);
    EXPECT_EQ(found.job.elementName, std::optional<std::string>("ConcreteJob"));
    EXPECT_EQ(found.job.timeBeforeRemoval, "");
    const Found other = Lookup("Corvex:Other:2");
    ASSERT_EQ(other.result, 0);
    EXPECT_EQ(other.job.elementName, std::optional<std::string>("ConcreteJob"));
    EXPECT_EQ(other.job.timeBeforeRemoval, "00000000001000.000000:000");
}

TEST_F(JobStore, ListingRefreshesRunningJobsAndRewritesTheStore)
{
    Store(Fixture("good/three_jobs.ini"));
    Marker();
    FwSim_SetFlashProgressText("37");

    // The finish time is written by the library at a moment the test cannot know, so it is
    // bracketed by two clock readings.
    const long long before = Now();
    const Listing listing = List();
    const long long after = Now();
    ASSERT_EQ(listing.result, 0);
    ASSERT_EQ(listing.jobs.size(), 3U);
    EXPECT_EQ(listing.jobs[0].instanceID, "Corvex:FirmwareUpdate:1234");
    EXPECT_EQ(listing.jobs[0].state, 4);
    EXPECT_EQ(listing.jobs[0].status, "Update Status-37%");
    EXPECT_EQ(listing.jobs[1].instanceID, "Corvex:SNTP:1");
    // The part after the hyphen is the text looked for among the processes. None has it, so the
    // job counts as completed, state 7.
    EXPECT_EQ(listing.jobs[1].state, 7);
    EXPECT_EQ(listing.jobs[1].status, "Completed");
    EXPECT_EQ(listing.jobs[2].instanceID, "Corvex:clpjob:7");
    EXPECT_EQ(listing.jobs[2].state, 10);
    EXPECT_EQ(listing.jobs[2].status, "Failed");

    auto entries = Entries();
    EXPECT_EQ(entries["pid-1234:jobstate"], "4");
    EXPECT_EQ(entries["pid-1234:jobstatus"], "Update Status-37%");
    // count() is used for absence, since operator[] on the map would insert the entry it asks for.
    EXPECT_EQ(entries.count("pid-1234:jobfinishtime"), 0U) << "still running";
    EXPECT_EQ(entries["sntp-corvexnosuchprocess:jobstate"], "7");
    EXPECT_EQ(entries["sntp-corvexnosuchprocess:jobstatus"], "Completed");
    // A missing entry would become 0 here and fail the lower bound.
    const long long finished = std::atoll(entries["sntp-corvexnosuchprocess:jobfinishtime"].c_str());
    EXPECT_GE(finished, before);
    EXPECT_LE(finished, after);
    EXPECT_EQ(entries["clpjob-7:message"], "Disk full");
    // The rewrite must keep the sections in their old order.
    EXPECT_EQ(Sections(), (std::vector<std::string>{"pid-1234", "sntp-corvexnosuchprocess", "clpjob-7"}));
}

TEST_F(JobStore, FailingRefreshLeavesTheStoreByteForByte)
{
    const std::string original = Fixture("good/three_jobs.ini");
    Store(original);
    Marker();
    FwSim_SetFlashProgressText("37");
    // The process table cannot be read: the SNTP refresh fails after the
    // firmware job was refreshed in memory.
    const t::ProcessTableHidden hidden;
    // The object lives to the end of the test, so the listing and the lookup below both run
    // without the process table.
    ASSERT_TRUE(hidden.ok()) << std::strerror(errno);

    ConcreteJob_list *list = nullptr;
    EXPECT_EQ(enum_all_ConcreteJob(&list), 1);
    EXPECT_EQ(list, nullptr);
    // Expected to be null; releasing it anyway avoids a leak if that expectation fails.
    free_ConcreteJob_list(list);
    // The firmware job's new state existed in memory only. A pass that fails halfway must write
    // nothing, not the part it managed.
    EXPECT_EQ(StoreText(), original);

    ConcreteJob_data *job = nullptr;
    Error_data *error = nullptr;
    // The lookup fails for the same reason, as the job it finds is the SNTP one. Unlike a job not
    // found, this hands back no records.
    EXPECT_EQ(get_ConcreteJob_data("Corvex:SNTP:1", &job, &error), 1);
    EXPECT_EQ(job, nullptr);
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(StoreText(), original);
}

// Each operation on a store file that does not exist: it answers as for an
// empty store and leaves an empty regular file behind (mode 0644 whatever
// the umask, no journal), which the next operation no longer rewrites.
struct MissingStoreCase {
    const char *name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    int (*run)();
    int result;  // with an empty store
};

// The results differ by operation: a lookup in an empty store finds no job and returns 1, while
// the other three have nothing to do and return 0.
const MissingStoreCase kMissingStoreCases[] = {
    {"InitializeJob", [] { return InitializeJob(); }, 0},
    {"enum_all_ConcreteJob",
     [] {
         const Listing listing = List();
         EXPECT_TRUE(listing.jobs.empty());
         return listing.result;
     },
     0},
    {"get_ConcreteJob_data", [] { return Lookup("Corvex:clpjob:1").result; }, 1},  // no such job
    {"ModifyPowerOnTime", [] { return ModifyPowerOnTime("Corvex:PowerOnTime:1"); }, 0},
};

TEST_F(JobStore, MissingStoreIsCreatedEmptyOnce)
{
    // Under this umask a file opened with mode 0644 would end up as 0600, so the 0644 expected
    // below cannot come from the open call's mode alone.
    const mode_t umaskBefore = umask(077);
    for (const MissingStoreCase &c : kMissingStoreCases) {
        SCOPED_TRACE(c.name);
        // Removes the store again, so that every operation in the table gets to be the one that
        // creates it.
        t::ResetSandbox();
        EXPECT_EQ(c.run(), c.result);
        struct stat created {};
        // lstat looks at the path itself, so a symbolic link would not pass as a regular file.
        ASSERT_EQ(lstat(kStore.c_str(), &created), 0) << "no store was left behind";
        EXPECT_TRUE(S_ISREG(created.st_mode));
        EXPECT_EQ(created.st_size, 0);
        EXPECT_EQ(created.st_mode & 07777, 0644U);
        EXPECT_EQ(created.st_uid, geteuid());
        // A journal or temporary file left in /tmp would show up as a second name.
        EXPECT_EQ(t::TmpNames(), std::vector<std::string>{"ConcreteJob.ini"});

        // Sets the modification time far back, so any later write is visible even within the same
        // second.
        const timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, kStore.c_str(), past, 0), 0);
        for (const MissingStoreCase &next : kMissingStoreCases)
            EXPECT_EQ(next.run(), next.result) << next.name;
        struct stat after {};
        ASSERT_EQ(lstat(kStore.c_str(), &after), 0);
        // A new inode would mean the file had been replaced, which an unchanged size would not
        // reveal.
        EXPECT_EQ(after.st_ino, created.st_ino);
        EXPECT_EQ(after.st_mtim.tv_sec, past[1].tv_sec) << "an empty store was written again";
        EXPECT_EQ(after.st_size, 0);
    }
    // The umask belongs to the whole process, so it is put back for the tests that follow.
    umask(umaskBefore);
}

// A folder where the missing store cannot be created: the operation fails,
// as any write that fails, instead of answering for a store it could not make.
TEST_F(JobStore, MissingStoreThatCannotBeCreatedFailsTheOperation)
{
    // A read-only file system mounted over /tmp makes creation fail even for root, which
    // permission bits would not. The test needs the right to mount.
    ASSERT_EQ(mount("tmpfs", "/tmp", "tmpfs", MS_RDONLY, "size=8k,mode=1777"), 0) << std::strerror(errno);
    struct Unmount {
        // Runs on any way out of the test, including a failed ASSERT. MNT_DETACH takes the mount
        // away even if something still has it open.
        ~Unmount() { umount2("/tmp", MNT_DETACH); }
    } unmount;
    for (const MissingStoreCase &c : kMissingStoreCases) {
        SCOPED_TRACE(c.name);
        // All four return 1 here, including the three that return 0 for an empty store.
        EXPECT_EQ(c.run(), 1);
        EXPECT_FALSE(t::FileExists(kStore));
    }
}

// ---- lookup -------------------------------------------------------------------

TEST_F(JobStore, LookupMatchesExactlyAndTakesTheFirstMatch)
{
    struct Case {
        const char *wanted;
        int result;
        int state;
        const char *status;
        bool errors;  // the error entries of clpjob-1
    };
    const Case cases[] = {
        {"Corvex:clpjob:1", 0, 10, "Failed", true},
        {"Corvex:Shared:1", 0, 7, "First", false},  // first of two sections
        {"corvex:clpjob:1", 1, 0, "<null>", false},  // letter case differs
        {"Corvex:clpjob", 1, 0, "<null>", false},    // a prefix is no match
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.wanted);
        // Written afresh for each case, so the comparison at the end of the loop starts from the
        // fixture's exact text.
        Store(Fixture("good/lookup.ini"));
        const Found found = Lookup(c.wanted);
        EXPECT_EQ(found.result, c.result);
        ASSERT_TRUE(found.records) << "found or not, both records stay with the caller";
        EXPECT_EQ(found.job.instanceID, c.result == 0 ? c.wanted : "<null>");
        // For a job that is not found the record comes back blank, hence state 0 and the "<null>"
        // texts in the table.
        EXPECT_EQ(found.job.state, c.state);
        EXPECT_EQ(found.job.status, c.status);
        const std::string none[6] = {"<null>", "<null>", "<null>", "<null>", "<null>", "<null>"};
        const std::string all[6] = {"Disk", "Corvex", "CVX0042", "Disk full", "/dev/sda", "Path"};
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(found.texts[i], c.errors ? all[i] : none[i]) << i;
        // A rewrite would change spacing and letter case, so identical text shows the file was not
        // rewritten in the usual form.
        EXPECT_EQ(StoreText(), Fixture("good/lookup.ini")) << "nothing changed: left as it is";
    }

    Store(Fixture("good/lookup.ini"));
    ConcreteJob_data *job = nullptr;
    Error_data *error = nullptr;
    ASSERT_EQ(get_ConcreteJob_data("Corvex:clpjob:1", &job, &error), 0);
    // Found carries the texts only, so the numeric error fields are checked on the record itself.
    EXPECT_EQ(error->ErrorType, 4);
    EXPECT_EQ(error->PerceivedSeverity, 6);
    EXPECT_EQ(error->ProbableCause, 65);
    EXPECT_EQ(error->ErrorSourceFormat, 2);
    EXPECT_EQ(error->CIMStatusCode, 100U);
    free_ConcreteJob_data(job);
    free_Error_data(error);
    // Both point at released records; null makes sure the next checks see what the next call
    // stored.
    job = nullptr;
    error = nullptr;
    ASSERT_EQ(get_ConcreteJob_data("Corvex:Shared:1", &job, &error), 0);
    // This job has no error entries, so the numbers read as 0 and a record is still supplied.
    EXPECT_EQ(error->ErrorType, 0);
    EXPECT_EQ(error->PerceivedSeverity, 0);
    EXPECT_EQ(error->ProbableCause, 0);
    EXPECT_EQ(error->ErrorSourceFormat, 0);
    EXPECT_EQ(error->CIMStatusCode, 0U);
    free_ConcreteJob_data(job);
    free_Error_data(error);

    job = nullptr;
    error = nullptr;
    const std::string before = StoreText();
    // Returns 1 like a job not found, and likewise leaves two records for the caller to release.
    EXPECT_EQ(get_ConcreteJob_data(nullptr, &job, &error), 1);
    EXPECT_NE(job, nullptr);
    EXPECT_NE(error, nullptr);
    free_ConcreteJob_data(job);
    free_Error_data(error);
    EXPECT_EQ(StoreText(), before) << "without an InstanceID the store is not touched";
}

TEST_F(JobStore, LookupRefreshesOnlyTheJobItFinds)
{
    // Both sections carry the same InstanceID and both updates are equally gone, so only the
    // choice of the first match can explain a difference between them.
    Store("[pid-11]\ninstanceid = Corvex:FirmwareUpdate:A\njobstate = 4\njobstatus = Download Status-0%\n"
          "[pid-12]\ninstanceid = Corvex:FirmwareUpdate:A\njobstate = 4\njobstatus = Download Status-0%\n");
    // No marker file: the update is gone.
    const Found found = Lookup("Corvex:FirmwareUpdate:A");
    ASSERT_EQ(found.result, 0);
    EXPECT_EQ(found.job.state, 10);
    EXPECT_EQ(found.job.status, "Process Not Found");
    auto entries = Entries();
    // Only pid-11 was reported, so only pid-11 moves to 10 and gets a finish time; pid-12 stays at
    // 4 until something refreshes it.
    EXPECT_EQ(entries["pid-11:jobstate"], "10");
    EXPECT_EQ(entries.count("pid-11:jobfinishtime"), 1U);
    EXPECT_EQ(entries["pid-12:jobstate"], "4");
    EXPECT_EQ(entries.count("pid-12:jobfinishtime"), 0U);
}

// ---- refresh --------------------------------------------------------------------

TEST_F(JobStore, FirmwareJobRefreshTable)
{
    // Absent means no marker file; the other two create it and then set the simulated flash.
    enum Flash { Absent, Progress37, Complete };
    struct Case {
        const char *name;
        const char *section;
        const char *state;
        const char *finish;  // null: no entry
        Flash flash;
        const char *newState;
        const char *newStatus;
        bool stamped;  // a finish time of now was written
    };
    // A refresh needs state 4 and a nonzero number after the hyphen. The last four rows each miss
    // one of these and keep the status "old" although the flash is complete. In the third row the
    // job completes but its stored finish time 1000 is not overwritten.
    const Case cases[] = {
        {"still flashing", "pid-42", "4", nullptr, Progress37, "4", "Update Status-37%", false},
        {"complete", "pid-42", "4", nullptr, Complete, "7", "Process Complete", true},
        {"complete, finish kept", "pid-42", "4", "1000", Complete, "7", "Process Complete", false},
        {"update gone", "pid-42", "4", nullptr, Absent, "10", "Process Not Found", true},
        {"not running", "pid-42", "7", nullptr, Complete, "7", "old", false},
        {"process id 0", "pid-0", "4", nullptr, Complete, "4", "old", false},
        {"no number", "pid-x1", "4", nullptr, Complete, "4", "old", false},
        {"no hyphen", "pid42", "4", nullptr, Complete, "4", "old", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        t::ResetSandbox();
        FwSim_ResetFlash();
        if (c.flash != Absent)
            Marker();
        if (c.flash == Progress37)
            FwSim_SetFlashProgressText("37");
        if (c.flash == Complete)
            FwSim_SetFlashComplete();
        std::string text = std::string("[") + c.section + "]\ninstanceid = Corvex:FirmwareUpdate:1\njobstate = " +
                           c.state + "\njobstatus = old\n";
        if (c.finish != nullptr)
            text += std::string("jobfinishtime = ") + c.finish + "\n";
        Store(text);
        // UpdateJobStatus changes the dictionary it is given, so the results are read from d and
        // not from the file.
        dictionary *d = iniparser_load(kStore.c_str());
        ASSERT_NE(d, nullptr);
        const std::string s = c.section;
        const long long before = Now();
        EXPECT_EQ(UpdateJobStatus(d, 0), 0);
        const long long after = Now();
        EXPECT_STREQ(iniparser_getstring(d, (s + ":jobstate").c_str(), nullptr), c.newState);
        EXPECT_STREQ(iniparser_getstring(d, (s + ":jobstatus").c_str(), nullptr), c.newStatus);
        // The null default tells an absent entry from an empty one.
        const char *finish = iniparser_getstring(d, (s + ":jobfinishtime").c_str(), nullptr);
        if (c.stamped) {
            ASSERT_NE(finish, nullptr);
            EXPECT_GE(std::atoll(finish), before);
            EXPECT_LE(std::atoll(finish), after);
        } else if (c.finish != nullptr) {
            EXPECT_STREQ(finish, c.finish);
        } else {
            EXPECT_EQ(finish, nullptr);
        }
        // The store has one section, so index 1 is just past the end.
        EXPECT_EQ(UpdateJobStatus(d, 1), 1) << "no section at that index";
        iniparser_freedict(d);
    }
}

TEST_F(JobStore, SntpRefreshAgainstRealProcesses)
{
    // The process id makes the text unique to this run, so another test process on the machine
    // cannot match it.
    const std::string pattern = "corvexsntp" + std::to_string(getpid()) + "probe";
    std::string upper = pattern;
    for (char &ch : upper)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    struct Case {
        const char *name;
        std::string commandLine;  // empty: no process
        bool listed;
    };
    // Only the first process keeps the job running. The second contains the text but is a grep
    // command, which is not counted, and the third shows that letter case matters.
    const Case cases[] = {
        {"process listed", pattern, true},
        {"only a grep line", "/bin/grep " + pattern, false},
        {"only in capitals", upper, false},
        {"no process", "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Declared inside the loop so that the process ends with its case and cannot be found by
        // the next one.
        std::optional<t::SleepingProcess> process;
        if (!c.commandLine.empty())
            process.emplace(c.commandLine);
        const std::string section = "sntp-" + pattern;
        Store("[" + section + "]\ninstanceid = Corvex:SNTP:1\njobstate = 4\njobstatus = Running\n");
        dictionary *d = iniparser_load(kStore.c_str());
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(UpdateNTPStatus(d, 0), 0);
        EXPECT_STREQ(iniparser_getstring(d, (section + ":jobstate").c_str(), nullptr), c.listed ? "4" : "7");
        EXPECT_STREQ(iniparser_getstring(d, (section + ":jobstatus").c_str(), nullptr),
                     c.listed ? "Running" : "Completed");
        // Checks presence: still running means no finish time, completed means one was added.
        EXPECT_EQ(iniparser_find_entry(d, (section + ":jobfinishtime").c_str()), c.listed ? 0 : 1);
        iniparser_freedict(d);
    }

    // Without a hyphen there is nothing to look for: never refreshed.
    Store("[sntpjob]\ninstanceid = Corvex:SNTP:2\njobstate = 4\njobstatus = Running\n");
    dictionary *d = iniparser_load(kStore.c_str());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(UpdateNTPStatus(d, 0), 0);
    // The job keeps state 4 although no such process runs, and the call still returns 0.
    EXPECT_STREQ(iniparser_getstring(d, "sntpjob:jobstate", nullptr), "4");
    EXPECT_EQ(iniparser_find_entry(d, "sntpjob:jobfinishtime"), 0);
    iniparser_freedict(d);
}

// ---- expiry -----------------------------------------------------------------------

TEST_F(JobStore, TimeLimitTable)
{
    struct Case {
        const char *text;
        int seconds;
    };
    // The text is read as eight digits of days, then two each of hours, minutes and seconds. For
    // 00000001000500 that is 1 * 86400 + 0 + 5 * 60 + 0 = 86700, and for 00000000010203 it is 3600
    // + 2 * 60 + 3 = 3723.
    const Case cases[] = {
        {"00000000001000.000000:000", 600},   // 10 minutes
        {"00000001000500.000000:000", 86700},  // 1 day 5 minutes
        {"99999999000000.000000:000", 2147483647},  // beyond an int: the largest
        {"-0000001000000.000000:000", -86400},  // read as strtol reads the eight
        {"00000000010203.000000:000", 3723},  //
        {"000000000010", 600},                // short: missing seconds read as 0
        {"0000000001", 3600},
        {"00000000", 0},
        {"", 0},
        {nullptr, 0},
        {"00000000 1 2 3", 3723},    // each pair read by strtol: blanks allowed
        {"00000000-1+1x9", -3600 + 60},  // signs allowed, reading stops at a non-digit
        {"0000000000000199999", 1},  // past the 14th character nothing counts
    };
    for (const Case &c : cases)
        EXPECT_EQ(getTimeLimit(c.text), c.seconds) << (c.text != nullptr ? c.text : "(null)");
}

TEST_F(JobStore, PurgeTable)
{
    struct Case {
        const char *section;
        // Relative to the clock reading of each attempt; a negative number puts the finish in the
        // future.
        std::optional<long long> finishedAgo;  // seconds before now; none: no entry
        const char *timeBeforeRemoval;         // null: no entry
        bool purged;
    };
    // A job goes when now minus its finish time is greater than its limit, 300 s if it has no
    // entry. For clpjob-12 the limit is 86400 + 600 = 87000 and its age 87001, so it goes.
    // xpowerontimex shows that the kind is found anywhere in the name.
    const Case cases[] = {
        {"pid-1", 400, nullptr, true},  // 400 > 300
        {"clpjob-2", 1, "", true},      // empty interval: limit 0; next to an expired job
        {"pid-3", 300, nullptr, false},  // exactly the limit
        {"clpjob-4", std::nullopt, nullptr, false},  // never finished
        {"powerontime-5", -100, nullptr, false},     // finishes in the future
        {"other-6", 100000, nullptr, false},         // not a kind that expires
        {"clpjob-7", 400, "00000000001000.000000:000", false},  // 600 s limit
        {"clpjob-11", 660, "00000001001000.000000:000", false},  // one day and ten minutes
        {"clpjob-12", 86400 + 601, "00000001001000.000000:000", true},
        {"clpjob-13", 1000, "99999999000000.000000:000", false},  // no overflow
        {"xpowerontimex", 400, nullptr, true},
        {"pid-9", 400, nullptr, true},
        {"pid-10", 400, nullptr, true},  // three expired jobs in a row
    };
    // The boundary case needs the clock to stay within one second; retried otherwise.
    for (int attempt = 0; attempt < 5; ++attempt) {
        t::ResetSandbox();
        // The finish times are worked out from this reading, so the ages hold only while the clock
        // still shows this second.
        const long long now = Now();
        std::string text;
        for (const Case &c : cases) {
            text += std::string("[") + c.section + "]\ninstanceid = Corvex:" + c.section + "\njobstate = 7\n";
            text += "jobstatus = Completed\nmessage = kept with the job\n";
            if (c.finishedAgo)
                text += "jobfinishtime = " + std::to_string(now - *c.finishedAgo) + "\n";
            if (c.timeBeforeRemoval != nullptr)
                text += std::string("timebeforeremoval = ") + c.timeBeforeRemoval + "\n";
        }
        Store(text);
        ASSERT_EQ(InitializeJob(), 0);
        // If the second changed during the pass, pid-3 may have been seen at 301 s and purged, so
        // the attempt is dropped before anything is checked.
        if (Now() != now)
            continue;

        std::vector<std::string> kept;
        for (const Case &c : cases) {
            if (!c.purged)
                kept.emplace_back(c.section);
        }
        // With expired jobs side by side, a pass that moved on by index after a removal would skip
        // the neighbour.
        EXPECT_EQ(Sections(), kept) << "one pass examines every section";
        for (const auto &entry : Entries()) {
            // The section entry has no colon; find then gives npos and substr returns the whole
            // name, so leftover sections are caught as well as leftover entries.
            const std::string owner = entry.first.substr(0, entry.first.find(':'));
            for (const Case &c : cases)
                EXPECT_FALSE(c.purged && owner == c.section) << entry.first << " left behind";
        }
        return;
    }
    // Reached only when five attempts in a row crossed a second boundary.
    FAIL() << "the clock kept moving";
}

TEST_F(JobStore, PurgeOfEveryJobLeavesAnEmptyStore)
{
    // 1000 s is past the default limit of 300 s, and neither job sets its own.
    const std::string old = std::to_string(Now() - 1000);
    Store("[pid-1]\ninstanceid = Corvex:FirmwareUpdate:1\njobstate = 7\njobfinishtime = " + old +
          "\nmessage = gone\n\n[clpjob-2]\ninstanceid = Corvex:clpjob:2\njobstate = 10\n"
          "jobfinishtime = " + old + "\nerrortype = 4\nmessage = gone too\n");
    ASSERT_EQ(InitializeJob(), 0);
    // Compared as text, because entries left without their section would still be visible in the
    // file.
    EXPECT_EQ(StoreText(), "") << "no loose entries of purged jobs";
}

TEST_F(JobStore, DeleteJobRemovesEveryEntryOfAnExpiredJob)
{
    const std::string old = std::to_string(Now() - 1000);
    Store("[clpjob-1]\ninstanceid = A\njobfinishtime = " + old + "\nmessage = m\nerrortype = 3\n"
          "[clpjob-2]\ninstanceid = B\n");
    dictionary *d = iniparser_load(kStore.c_str());
    ASSERT_NE(d, nullptr);
    // A null name is accepted and changes nothing.
    EXPECT_EQ(DeleteJob(nullptr, d), 0);
    EXPECT_EQ(DeleteJob("clpjob-2", d), 0);  // never finished
    // n counts section entries too: clpjob-1 has 1 + 4 and clpjob-2 has 1 + 1, together 7.
    // Removing the first leaves 2.
    EXPECT_EQ(d->n, 7);
    EXPECT_EQ(DeleteJob("ClpJob-1", d), 0);  // names are case-insensitive
    EXPECT_EQ(d->n, 2);
    EXPECT_EQ(iniparser_find_entry(d, "clpjob-2:instanceid"), 1);
    iniparser_freedict(d);
}

// ---- termination ----------------------------------------------------------------------

TEST_F(JobStore, TerminationMarksEveryMatchWithOneFinishTime)
{
    Store(Fixture("good/power_on_time.ini"));
    const long long before = Now();
    ASSERT_EQ(ModifyPowerOnTime("Corvex:PowerOnTime:1"), 0);
    const long long after = Now();
    auto entries = Entries();
    // These two sections share the InstanceID; other-2 stands between them, so the search must go
    // on after its first match.
    for (const char *section : {"powerontime-1", "powerontime-3"}) {
        const std::string s = section;
        EXPECT_EQ(entries[s + ":jobstate"], "8") << s;
        EXPECT_EQ(entries[s + ":jobstatus"], "Terminated") << s;
    }
    // Equal texts show that the clock was read once for the whole operation, not once per section.
    EXPECT_EQ(entries["powerontime-1:jobfinishtime"], entries["powerontime-3:jobfinishtime"]);
    EXPECT_GE(std::atoll(entries["powerontime-1:jobfinishtime"].c_str()), before);
    EXPECT_LE(std::atoll(entries["powerontime-1:jobfinishtime"].c_str()), after);
    EXPECT_EQ(entries["other-2:jobstate"], "4");
    // The section in between must be left alone, with no finish time added.
    EXPECT_EQ(entries.count("other-2:jobfinishtime"), 0U);
}

TEST_F(JobStore, TerminationWithoutMatchLeavesTheStoreAsItIs)
{
    Store(Fixture("good/power_on_time.ini"));
    // 0600 differs from the 0644 given to a newly created store, so replacing the file without
    // carrying over its mode would show.
    ASSERT_EQ(chmod(kStore.c_str(), 0600), 0);
    // A null InstanceID is an error and returns 1, while one that matches nothing, even an empty
    // one, returns 0.
    EXPECT_EQ(ModifyPowerOnTime(nullptr), 1);
    EXPECT_EQ(StoreText(), Fixture("good/power_on_time.ini")) << "a null InstanceID touches nothing";
    EXPECT_EQ(ModifyPowerOnTime("Corvex:PowerOnTime:9"), 0);
    EXPECT_EQ(ModifyPowerOnTime(""), 0);
    EXPECT_EQ(StoreText(), Fixture("good/power_on_time.ini"));
    struct stat st {};
    ASSERT_EQ(stat(kStore.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600U) << "the rewrite keeps the store's permissions";
}

// ---- faults ----------------------------------------------------------------------------

// Every operation that rewrites the store, each expected to fail here; the
// lookup is of `lookedUp`.
void ExpectEveryOperationFailsAndKeeps(const std::string &original,
                                       const char *lookedUp = "Corvex:clpjob:1")
{
    // The store is compared after each call and not once at the end, so a failure points at the
    // operation that changed it.
    EXPECT_EQ(InitializeJob(), 1);
    EXPECT_EQ(StoreText(), original);
    EXPECT_EQ(List().result, 1);
    EXPECT_EQ(StoreText(), original);
    ConcreteJob_data *job = nullptr;
    Error_data *error = nullptr;
    // When the fault is in writing, lookedUp has to name a job the refresh will change: a lookup
    // with nothing to write would succeed.
    EXPECT_EQ(get_ConcreteJob_data(lookedUp, &job, &error), 1);
    // A failed operation hands back neither record, so there is nothing to release here.
    EXPECT_EQ(job, nullptr);
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(StoreText(), original);
    EXPECT_EQ(ModifyPowerOnTime("Corvex:clpjob:1"), 1);
    EXPECT_EQ(StoreText(), original);

    // Catches a half-written journal or temporary file that a failed write did not clean up.
    for (const std::string &name : t::TmpNames())
        EXPECT_EQ(name, "ConcreteJob.ini") << "left behind";
}

TEST_F(JobStore, FailedWriteKeepsTheOldStore)
{
    // A /tmp of two pages, filled by the store: the new store cannot be written.
    ASSERT_EQ(mount("tmpfs", "/tmp", "tmpfs", 0, "size=8k,mode=1777"), 0) << std::strerror(errno);
    // Declared straight after the mount, so that a failed ASSERT further down also uncovers the
    // sandbox's own /tmp.
    struct Unmount {
        ~Unmount() { umount2("/tmp", MNT_DETACH); }
    } unmount;
    // Each operation has something to write: an expired job to purge, a
    // running update to refresh (its process is gone), a job to terminate.
    std::string text = "[clpjob-old]\ninstanceid = Corvex:clpjob:old\njobfinishtime = 1000000000\n"
                       "[pid-7]\ninstanceid = Corvex:FirmwareUpdate:7\njobstate = 4\n";
    // Small sections fill most of the space. Stopping at 7900 leaves room for the last section to
    // overshoot and still have a padding line behind it.
    for (int i = 0; text.size() < 7900; ++i)
        text += "[clpjob-" + std::to_string(i) + "]\ninstanceid = Corvex:clpjob:" + std::to_string(i) + "\n";
    // A comment line of ';', the padding and a newline. With 7940 characters so far it holds 8192
    // - 7940 - 2 = 250 letters, short enough for iniparser's line limit.
    text += ";" + std::string(8192 - text.size() - 2, 'p') + "\n";  // exactly two pages
    Store(text);
    // Rules out a load error, so the failures below can only come from writing.
    dictionary *loads = iniparser_load(kStore.c_str());
    ASSERT_NE(loads, nullptr) << "the store itself is sound";
    iniparser_freedict(loads);
    FILE *probe = std::fopen("/tmp/probe", "w");
    ASSERT_NE(probe, nullptr);
    // fputs may just fill the stream's buffer, so fflush is needed to force the byte out and meet
    // the full file system.
    const bool full = std::fputs("x", probe) < 0 || std::fflush(probe) != 0;
    std::fclose(probe);
    std::remove("/tmp/probe");
    ASSERT_TRUE(full) << "the small /tmp should be full";

    // The lookup is of the firmware job: its update is gone, so finding it changes its state and
    // forces a write.
    ExpectEveryOperationFailsAndKeeps(text, "Corvex:FirmwareUpdate:7");
}

TEST_F(JobStore, UnloadableStoreIsNeverEmptied)
{
    // Syntax error; a line over iniparser's limit.
    for (const char *name : {"bad/syntax_error.ini", "bad/long_line.ini"}) {
        SCOPED_TRACE(name);
        t::ResetSandbox();
        // Kept for comparison: a store that cannot be parsed must stay as it is and not be taken
        // for an empty one that may be written over.
        const std::string original = Fixture(name);
        Store(original);
        ExpectEveryOperationFailsAndKeeps(original);
    }
}

// Every rewriting operation fails, without blocking.
void ExpectEveryOperationFails()
{
    // Checks the results only. The path may hold a FIFO or a directory here, and reading a FIFO to
    // compare its text would block.
    EXPECT_EQ(InitializeJob(), 1);
    EXPECT_EQ(List().result, 1);
    EXPECT_EQ(Lookup("Corvex:clpjob:1").result, 1);
    EXPECT_EQ(ModifyPowerOnTime("Corvex:clpjob:1"), 1);
}

std::string LinkTarget(const std::string &path)
{
    // readlink does not add a terminator, so the returned length is used to build the string.
    char target[256] = {};
    const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    // Failure and an empty result give a text that no path in these tests equals, so a link
    // replaced by a file fails the comparison.
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "<not a link>";
}

// Planted in a world-writable /tmp: what stands at the store's path is never
// followed, read, replaced or waited for. (At the journal's path:
// StoreRewrite.PlantedJournalObjectsNeverStopTheStore.)
TEST_F(JobStore, HostileStoreFilesAreRefused)
{
    // The default action of SIGALRM ends the process, which also works while a call is blocked in
    // the kernel.
    alarm(60);  // a FIFO that blocks the load fails the test instead of hanging it
    const std::string victim = "/tmp/victim.ini";
    const std::string text = "[clpjob-1]\ninstanceid = Corvex:clpjob:1\n";
    const std::string &at = kStore;
    t::ResetSandbox();
    t::WriteFile(victim, text);
    ASSERT_EQ(symlink(victim.c_str(), at.c_str()), 0);
    ExpectEveryOperationFails();
    // Both halves matter: the file behind the link is unchanged, and the link itself has not been
    // replaced by a new store.
    EXPECT_EQ(t::ReadFile(victim), text);
    EXPECT_EQ(LinkTarget(at), victim);

    // A link to nothing: a missing store is created, but never through it.
    t::ResetSandbox();
    ASSERT_EQ(symlink(victim.c_str(), at.c_str()), 0);
    ExpectEveryOperationFails();
    // Creating the store through the link would have made this file.
    EXPECT_FALSE(t::FileExists(victim));
    EXPECT_EQ(LinkTarget(at), victim);

    t::ResetSandbox();
    // Opening a FIFO for reading waits for a writer unless the open is non-blocking, and there is
    // no writer here.
    ASSERT_EQ(mkfifo(at.c_str(), 0666), 0);
    ExpectEveryOperationFails();
    struct stat st {};
    // lstat inspects the FIFO without opening it, so the check itself cannot block.
    EXPECT_EQ(lstat(at.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));

    t::ResetSandbox();
    ASSERT_EQ(mkdir(at.c_str(), 0755), 0);
    ExpectEveryOperationFails();
    // Cancels the timer, which would otherwise end a later test.
    alarm(0);
}

std::size_t Count(const std::string &text, const std::string &part)
{
    std::size_t n = 0;
    // Searches on from one character after each match, so overlapping matches count too: "aa" is
    // found twice in "aaa".
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// The store is checked line by line as iniparser reads it before iniparser
// sees it: a store iniparser refuses fails with one line of ours that names
// the store and none of iniparser's, and one it takes is never refused.
// iniparser's messages to anyone else in the process stay as they were.
TEST_F(JobStore, UnloadableStoreCostsOneLineNamingItAndNoneOfIniparsers)
{
    // "k = " and 1018 characters make 1022, and the newline 1023, which still fits iniparser's
    // 1024-byte line buffer with its terminator. The rows with one or more extra characters lie on
    // the other side of that edge.
    const std::string x1018(1018, 'x');
    // No expected result is listed: the real iniparser decides for each text, and the library must
    // agree. One row has an embedded null byte, so its length of 12 is given explicitly.
    const std::vector<std::string> texts = {
        "[a]\nk = v\n",
        "[a]\nno equals sign\n",
        "[a]\n= v\n",
        "[a]\nk =\n",
        "[a]\nk = ;c\n",
        "[a]\nk = #c\n",
        "[a]\nk = \"v\n",
        "[a]\nk = 'v'\n",
        "[a]\nk = \"\"\n",
        "[a\nk = v\n",
        "a]\nk = v\n",
        "[]\nk = v\n",
        "k = v\n",
        "[a]\nk = v \\\n  w\n",
        "[a]\nk \\\n= v\n",
        "[a]\n\\\n",
        std::string("[a]\nk = v\0w\n", 12),
        "[a]\nk = " + x1018 + "\n",
        "[a]\nk = " + x1018 + "x\n",
        "[a]\nk = " + x1018 + "xx",
        "[a]\nk = " + x1018 + x1018,
        "[a]\nx",
        "[a]\nxy",
        "[a]\r\nk = v\r\n",
        "[a]\nk\t=\tv\n",
        "[a]\n\xff\xfe = v\n",
        "[a]\n\xa0\n",
        "[a]\n  ; comment\n\t# another\n",
        "[a]\nk = v = w\n",
        "[a] [b]\n",
        "[a]x\n",
        "\n\n\n",
    };
    for (const std::string &text : texts) {
        SCOPED_TRACE("store: " + text.substr(0, 60));
        t::ResetSandbox();
        Store(text);
        dictionary *d = nullptr;
        // iniparser is called directly first, to learn its verdict and to show that its own
        // messages still appear for other callers.
        const std::string theirs = t::CaptureStderr([&] { d = iniparser_load(kStore.c_str()); });
        const bool refused = d == nullptr;
        if (d != nullptr)
            iniparser_freedict(d);
        // A refusal and a message from iniparser must come together, which confirms that the
        // capture works before the silence below is trusted.
        EXPECT_EQ(refused, theirs.find("iniparser:") != std::string::npos) << theirs;

        int result = -1;
        const std::string ours = t::CaptureStderr([&] { result = InitializeJob(); });
        EXPECT_EQ(result, refused ? 1 : 0);
        EXPECT_EQ(ours.find("iniparser"), std::string::npos) << ours;
        // Counting newlines counts lines: one for a refused store, none for one that loads.
        EXPECT_EQ(Count(ours, "\n"), refused ? 1U : 0U) << ours;
        EXPECT_EQ(Count(ours, kStore + " cannot be loaded"), refused ? 1U : 0U) << ours;
        if (refused) {
            // Compared only for a refused store, which must keep its exact text.
            EXPECT_EQ(StoreText(), text);
        }
    }
}

// A line that loads comes back loadable, however long: the dump pads keys,
// so such an entry is written as key=value.
TEST_F(JobStore, EveryStoreThatLoadsCanBeWrittenBack)
{
    // "messageid=" has 10 characters, so 10 + 1012 = 1022, which with the newline fills
    // iniparser's line buffer. Padding the key or adding blanks would push the line over the
    // limit.
    const std::string at1022 = "messageid=" + std::string(1012, 'i');
    // 9 + 500 + 1 + 511 + 1 = 1022. The ';' inside means the quotes cannot be dropped to gain
    // room, since the value would then be cut there.
    const std::string quoted = "message=\"" + std::string(500, 'q') + ";" + std::string(511, 'q') + "\"";
    ASSERT_EQ(at1022.size(), 1022U);
    ASSERT_EQ(quoted.size(), 1022U);
    const std::string stores[] = {
        Fixture("good/long_value.ini"),
        "[clpjob-2]\ninstanceid = Corvex:clpjob:2\n" + at1022 + "\n" + quoted + "\njobstate = 10\n",
    };
    // A job to terminate, so that every pass writes the store.
    const std::string terminated = "[powerontime-9]\ninstanceid = Corvex:PowerOnTime:9\njobstate = 4\n";
    // The terminated job changes with each pass, so it is left out before entries are compared.
    // rfind with position 0 tests for a prefix, and erase returns the next iterator, so the loop
    // moves on by itself.
    const auto others = [] {
        auto entries = Entries();
        for (auto it = entries.begin(); it != entries.end();)
            it = it->first.rfind("powerontime-9", 0) == 0 ? entries.erase(it) : std::next(it);
        return entries;
    };
    for (const std::string &text : stores) {
        SCOPED_TRACE(text.substr(0, 40));
        Store(text + terminated);
        const auto before = others();
        ASSERT_FALSE(before.empty());
        for (int pass = 0; pass < 2; ++pass) {
            // The second pass puts the changing job first, so the long lines are written both
            // before and after it.
            t::WriteFile(kStore, pass == 0 ? text + terminated : terminated + text);
            EXPECT_EQ(InitializeJob(), 0);
            EXPECT_EQ(List().result, 0);
            EXPECT_EQ(ModifyPowerOnTime("Corvex:PowerOnTime:9"), 0);
            // Shows that a rewrite took place; without one, the equal entries below would prove
            // nothing.
            EXPECT_NE(StoreText(), pass == 0 ? text + terminated : terminated + text) << "written";
            EXPECT_EQ(others(), before);
        }
        // The compact key=value form is for lines that need it, so a short entry must still be
        // padded.
        EXPECT_NE(StoreText().find("\njobstate                       = 10\n"), std::string::npos)
            << "short lines keep the usual form";
    }
}

TEST_F(JobStore, ValuesIniparserWouldCutSurviveRewrites)
{
    // Quoted in the file, these load whole; written back bare they would load
    // cut at ';' or '#', without their blanks, or without their quotes.
    Store("[clpjob-1]\n"
          "instanceid = Corvex:clpjob:1\n"
          "jobstatus = \"Failed; see #2\"\n"
          "message = \"Disk full; retry #2\"\n"
          "owningentity = \"  padded  \"\n"
          "errorsource = '\"quoted\" source'\n"
          "messageid = \"'single'\"\n"
          "othererrortype = plain\"inner\n");
    const auto before = Entries();
    // Pins one value to its full text. If the quoting above were already misread, before would
    // hold cut values and the later comparisons would still pass.
    ASSERT_EQ(before.at("clpjob-1:message"), "Disk full; retry #2");
    // The second pass starts from whatever the first left in the file, so a value altered by one
    // round of quoting would show.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        EXPECT_EQ(InitializeJob(), 0);
        const Listing listing = List();
        ASSERT_EQ(listing.result, 0);
        ASSERT_EQ(listing.jobs.size(), 1U);
        EXPECT_EQ(listing.jobs[0].status, "Failed; see #2");
        EXPECT_EQ(Entries(), before) << StoreText();
    }
    const Found found = Lookup("Corvex:clpjob:1");
    ASSERT_EQ(found.result, 0);
    // OtherErrorType, OwningEntity, MessageID, Message, ErrorSource
    EXPECT_EQ(found.texts[0], "plain\"inner");
    // The blanks at both ends have to come through, which they would not if the value were written
    // without quotes.
    EXPECT_EQ(found.texts[1], "  padded  ");
    EXPECT_EQ(found.texts[2], "'single'");
    EXPECT_EQ(found.texts[3], "Disk full; retry #2");
    EXPECT_EQ(found.texts[4], "\"quoted\" source");
    EXPECT_EQ(Entries(), before) << StoreText();
}

TEST_F(JobStore, LongNamesAndValuesInTheStoreAreSafe)
{
    const std::string section = "clpjob-" + std::string(300, 'x');
    const std::string id = "Corvex:clpjob:" + std::string(900, 'i');
    // The first 25 characters are a complete interval of ten minutes; the 600 zeros after it only
    // make the value longer than the record's field.
    const std::string removal = "00000000001000.000000:000" + std::string(600, '0');
    Store("[" + section + "]\ninstanceid = " + id + "\njobstate = 10\ntimebeforeremoval = " + removal +
          "\nmessage = " + std::string(800, 'm') + "\n");

    const Listing listing = List();
    ASSERT_EQ(listing.result, 0);
    ASSERT_EQ(listing.jobs.size(), 1U);
    EXPECT_EQ(listing.jobs[0].instanceID, id);
    // 255 characters and the terminator are what the field takes, while InstanceID above is
    // returned whole.
    EXPECT_EQ(listing.jobs[0].timeBeforeRemoval, removal.substr(0, 255)) << "cut to the field";
    const Found found = Lookup(id.c_str());
    EXPECT_EQ(found.result, 0);
    EXPECT_EQ(found.texts[3], std::string(800, 'm'));
    EXPECT_EQ(ModifyPowerOnTime(id.c_str()), 0);
    // The 307-character section name must be used in full to build the entry names, or the new
    // state would land under another key.
    EXPECT_EQ(Entries()[section + ":jobstate"], "8");
    EXPECT_EQ(InitializeJob(), 0);
    // The job was finished a moment ago by the call above, and the extra zeros do not change the
    // ten minutes read from its first 14 characters.
    EXPECT_EQ(Sections(), std::vector<std::string>{section}) << "limit of 600 s not yet passed";
}

TEST_F(JobStore, LongNamesAndValuesInACallersDictionaryAreSafe)
{
    // Longer than any line iniparser loads: only a caller's dictionary holds these.
    const std::string section = "pid-77" + std::string(2000, 'x');
    const std::string id = "Corvex:FirmwareUpdate:" + std::string(5000, 'i');
    dictionary *d = dictionary_new(0);
    ASSERT_NE(d, nullptr);
    // A null value makes a section entry, as iniparser does when it loads a file; the indices
    // passed below count these.
    ASSERT_EQ(dictionary_set(d, section.c_str(), nullptr), 0);
    ASSERT_EQ(dictionary_set(d, (section + ":instanceid").c_str(), id.c_str()), 0);
    ASSERT_EQ(dictionary_set(d, (section + ":jobstate").c_str(), "4"), 0);
    const std::string removal = std::string(10, '0') + std::string(590, '1');  // 11 min 11 s
    ASSERT_EQ(dictionary_set(d, (section + ":timebeforeremoval").c_str(), removal.c_str()), 0);
    // The temporary string lasts until the call returns, and dictionary_set stores its own copy of
    // the value.
    ASSERT_EQ(dictionary_set(d, (section + ":othererrorsourceformat").c_str(), std::string(3000, 'f').c_str()), 0);

    ConcreteJob_list *list = nullptr;
    ConcreteJob_list *node = nullptr;
    ASSERT_EQ(AppendConcreteJob_list(&list, &node), 0);
    EXPECT_EQ(FillConcreteJob(0, &node, d), 0);
    EXPECT_EQ(std::string(node->data->InstanceID), id);
    // Text beyond the field is dropped here just as when the store is read from the file.
    EXPECT_EQ(std::string(node->data->TimeBeforeRemoval), removal.substr(0, 255));
    EXPECT_EQ(FillConcreteJob(1, &node, d), 1) << "no section at that index";
    free_ConcreteJob_list(list);

    // Zeroed memory leaves the texts that are not filled in as null, and free_Error_data then
    // releases the record.
    auto *error = static_cast<Error_data *>(std::calloc(1, sizeof(Error_data)));
    EXPECT_EQ(FillErrorData(0, &error, d), 0);
    EXPECT_EQ(std::string(error->OtherErrorSourceFormat), std::string(3000, 'f'));
    free_Error_data(error);

    // No marker file: the job leaves Running, under its own long name.
    EXPECT_EQ(UpdateJobStatus(d, 0), 0);
    EXPECT_STREQ(dictionary_get(d, (section + ":jobstate").c_str(), nullptr), "10");
    // The stamp is compared with null and not read as text, since only its presence matters before
    // it is replaced.
    ASSERT_NE(dictionary_get(d, (section + ":jobfinishtime").c_str(), nullptr), nullptr);
    // Puts the finish at one second after the epoch. The time just stamped lies within the job's
    // limit of 11 * 60 + 11 = 671 s, and DeleteJob would keep the job.
    ASSERT_EQ(dictionary_set(d, (section + ":jobfinishtime").c_str(), "1"), 0);
    EXPECT_EQ(DeleteJob(section.c_str(), d), 0);
    // n includes the section's own entry, so 0 means that it went along with the rest.
    EXPECT_EQ(d->n, 0) << "every entry of the expired job is gone";
    dictionary_del(d);
}

}  // namespace
