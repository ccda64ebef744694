// What a request costs the store file: an unchanged store is never opened for
// writing, a changed one is written once per request, an outside rewrite is
// always seen, and the kept parse changes no answer and no byte.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "CimTestSupport.h"
#include "cmpihost/Print.h"

namespace {

using namespace corvex::test::cim;
using cmpihost::OpResult;
using cmpihost::Value;
using corvex::test::ReadFile;
using corvex::test::RemoveFile;
using corvex::test::WriteFile;

const char kCommand[] = "/usr/local/bin/SetPowerOnTime";
// A bare file name without the directory, since that is how the events of a directory watch report
// it.
const char kJournalName[] = "ConcreteJob.ini.journal";

// Written by hand, not as a rewrite would write it: a rewrite shows.
const std::string kSteadyJobs =
    "[clpjob-1]\ninstanceid=Corvex:clpjob:1\njobstate=10\njobstatus=Exception\n"
    "jobfinishtime=4102444800\nerrortype=1\nmessage=Firmware file not found\n"
    "[job-2]\ninstanceid=Corvex:Other:2\njobstate=7\njobstatus=Fine\n"
    "[powerontime-3]\ninstanceid=Corvex:PowerOnTime:3\njobstate=4\njobstatus=Running\n"
    "[sntp-ntpd]\ninstanceid=Corvex:SNTP:4\njobstate=7\njobstatus=Completed\n"
    "jobfinishtime=4102444800\n";

// Opens of the store for writing, and journals made, from construction on.
class StoreWrites {
public:
    StoreWrites()
    {
        // Non-blocking, so that Take() can read until the queue is empty and return. A blocking
        // descriptor would hang there whenever nothing had happened.
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        EXPECT_GE(fd_, 0) << std::strerror(errno);
        // The watch is on the directory, not on the store, because the journal does not exist yet
        // when the watch is set. Events queue up from here on, so a test has to finish its own
        // writes to the store before it creates this object.
        EXPECT_GE(::inotify_add_watch(fd_, "/tmp", IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO), 0);
    }
    ~StoreWrites() { ::close(fd_); }
    // The object owns the descriptor, and a copy would close it a second time.
    StoreWrites(const StoreWrites &) = delete;
    StoreWrites &operator=(const StoreWrites &) = delete;

    // Reads what happened since the last call.
    void Take(int &opened, int &journals)
    {
        opened = 0;
        journals = 0;
        // Aligned for the event header, because the bytes are read in place through a pointer to
        // that type.
        alignas(inotify_event) char buffer[8192];
        ssize_t n;
        while ((n = ::read(fd_, buffer, sizeof buffer)) > 0) {
            for (char *p = buffer; p < buffer + n;) {
                const auto *event = reinterpret_cast<const inotify_event *>(p);
                // The name is optional in an event, and len is 0 when there is none.
                const std::string name = event->len > 0 ? event->name : "";
                // Counted when the file is closed after being open for writing, so an open that
                // wrote no byte still shows up.
                if ((event->mask & IN_CLOSE_WRITE) != 0 && name == "ConcreteJob.ini")
                    ++opened;
                if ((event->mask & (IN_CREATE | IN_MOVED_TO)) != 0 && name == kJournalName)
                    ++journals;
                // Events vary in length: the fixed header is followed by len bytes of name and
                // padding. A step of the header size alone would land inside the name.
                p += sizeof(inotify_event) + event->len;
            }
        }
    }

private:
    int fd_ = -1;
};

struct stat StoreStat()
{
    struct stat st {};
    EXPECT_EQ(::stat(kStore, &st), 0);
    return st;
}

// Writes the same number of bytes over the store in place and puts its time
// stamps back: inode, size and modification time all stay.
void RewriteInPlaceUnseen(const std::string &text)
{
    const struct stat before = StoreStat();
    // A longer text would change the size, and a shorter one would leave the old tail behind,
    // since the file is not truncated.
    ASSERT_EQ(static_cast<off_t>(text.size()), before.st_size);
    // Opened without O_TRUNC or a rename, so the inode stays the same and the file is at no moment
    // empty.
    const int fd = ::open(kStore, O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    // Access and modification time can be put back this way. The change time cannot, and it moves
    // with the write.
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);
    // Confirms the premise of the tests that use this helper: if one of these values had moved,
    // they would no longer show that such a rewrite is noticed.
    const struct stat after = StoreStat();
    ASSERT_EQ(after.st_ino, before.st_ino);
    ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

// Fixture that adds method calls to the read requests. Reads go out with a null context, while
// methods run as the user "operator", whom SetUp() registers first.
class StoreCost : public ProviderTest {
protected:
    void SetUp() override
    {
        ProviderTest::SetUp();
        ASSERT_EQ(FwSim_AllowUser("operator", "3"), 0);
    }

    OpResult Names() { return host.enumerateInstanceNames(nullptr, ClassPath()); }
    OpResult Instances() { return host.enumerateInstances(nullptr, ClassPath()); }
    OpResult Get(const std::string &id) { return host.getInstance(nullptr, JobPath(id)); }
    // Without a value for requested the argument is left out altogether, which is how GetError is
    // called. RequestStateChange passes the wanted state here.
    OpResult Method(const std::string &id, const char *method, std::optional<CMPIUint16> requested = {})
    {
        CMPIArgs *in = host.newArgs();
        if (requested)
            host.addArg(in, "RequestedState", Value::uint16(*requested));
        return host.invokeMethod(host.newContext("operator"), JobPath(id), method, in);
    }

    // Puts the real script from the source tree at the path of the command and makes it
    // executable. The tests that send RequestStateChange to the PowerOnTime job call this first.
    void InstallCommand()
    {
        const auto script =
            ReadFile(std::string(corvex::test::SourceDir()) + "/platform/poweron/SetPowerOnTime");
        ASSERT_TRUE(script.has_value());
        WriteFile(kCommand, *script);
        ASSERT_EQ(::chmod(kCommand, 0755), 0);
    }

    // Every request that changes nothing, each twice (the second time from a kept parse).
    std::vector<std::pair<std::string, std::function<OpResult()>>> SteadyRequests()
    {
        // The label of the missing job is compared as text in the test below, which accepts a
        // failure from that entry alone. Change both places together.
        return {
            {"names", [this] { return Names(); }},
            {"instances", [this] { return Instances(); }},
            {"get", [this] { return Get("Corvex:Other:2"); }},
            {"get of a missing job", [this] { return Get("Corvex:Other:99"); }},
            {"GetError", [this] { return Method("Corvex:clpjob:1", "GetError"); }},
        };
    }
};

TEST_F(StoreCost, UnchangedStoreKeepsItsBytesInodeAndTimeThroughEveryRequest)
{
    WriteFile(kStore, kSteadyJobs);
    // A time far in the past with an odd nanosecond part: a write during the test would stamp the
    // current time, and the difference would show in either field.
    const timespec past[2] = {{1000000000, 123456789}, {1000000000, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, kStore, past, 0), 0);
    const struct stat before = StoreStat();
    // Created after the store is written and its time set, so that this preparation is not
    // counted.
    StoreWrites writes;
    for (const auto &[name, request] : SteadyRequests()) {
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(name + (round == 0 ? "" : " again"));
            const OpResult r = request();
            EXPECT_TRUE(r.ok() || name == "get of a missing job") << r.describe();
            int opened = 0;
            int journals = 0;
            // Taking the events in each round empties the queue, so a count belongs to the request
            // just sent.
            writes.Take(opened, journals);
            EXPECT_EQ(opened, 0) << "the store is not even opened for writing";
            EXPECT_EQ(journals, 0);
            EXPECT_EQ(StoreText(), kSteadyJobs);
            const struct stat after = StoreStat();
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
            EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        }
    }
}

// Each request on a store file that does not exist answers as for an empty
// store and leaves an empty regular file behind, created by one open for
// writing and no journal; the same request again does not write at all.
TEST_F(StoreCost, MissingStoreIsCreatedEmptyOncePerRequest)
{
    InstallCommand();
    struct Case {
        const char *name;
        std::function<OpResult()> request;
        CMPIrc rc;
        const char *message;
    };
    // A method's target is not there: its own get-instance up-call and the
    // not-found answer both run on an empty store.
    const Case cases[] = {
        {"names", [this] { return Names(); }, CMPI_RC_OK, ""},
        {"instances", [this] { return Instances(); }, CMPI_RC_OK, ""},
        {"get", [this] { return Get("Corvex:Other:2"); }, CMPI_RC_ERR_FAILED, "Get Instance Failed"},
        {"GetError", [this] { return Method("Corvex:clpjob:1", "GetError"); }, CMPI_RC_ERR_NOT_FOUND,
         "Instance Not Found"},
        {"RequestStateChange", [this] { return Method("Corvex:PowerOnTime:3", "RequestStateChange", 4); },
         CMPI_RC_ERR_NOT_FOUND, "Instance Not Found"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RemoveFile(kStore);
        StoreWrites writes;
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round == 0 ? "without a store" : "again");
            const OpResult r = c.request();
            EXPECT_EQ(r.rc, c.rc) << r.describe();
            EXPECT_EQ(r.message.value_or(""), c.message);
            int opened = 0;
            int journals = 0;
            writes.Take(opened, journals);
            EXPECT_EQ(opened, round == 0 ? 1 : 0) << "opens of the store for writing";
            EXPECT_EQ(journals, 0);
            struct stat st {};
            ASSERT_EQ(::lstat(kStore, &st), 0) << "no store was left behind";
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_size, 0);
            EXPECT_EQ(st.st_mode & 07777, 0644U);
        }
    }
}

TEST_F(StoreCost, ChangedStoreIsWrittenOncePerRequest)
{
    InstallCommand();
    // An expired job for the purge and a running update whose flasher is gone
    // for the refresh: two changes, one write.
    const std::string changing = ExpiredJob("clpjob-5", "Corvex:clpjob:5") +
                                 "[pid-77]\ninstanceid = Corvex:FirmwareUpdate:77\njobstate = 4\n"
                                 "jobstatus = Download Status-10%\n\n";
    struct Case {
        const char *name;
        std::function<OpResult()> request;
        const char *marked;  // a text that the request writes
        // Expected writes in total, including that of the up-call. GetError changes nothing itself
        // and stays at 1, while RequestStateChange adds its own write of the new state and comes
        // to 2.
        int writes;
    };
    // A method's own get-instance up-call is a request of its own, which
    // purges; the method then writes only what it changes itself.
    const Case cases[] = {
        {"names", [this] { return Names(); }, "Process Not Found", 1},
        {"instances", [this] { return Instances(); }, "Process Not Found", 1},
        {"get", [this] { return Get("Corvex:FirmwareUpdate:77"); }, "Process Not Found", 1},
        {"GetError", [this] { return Method("Corvex:clpjob:1", "GetError"); }, "Exception", 1},
        {"RequestStateChange", [this] { return Method("Corvex:PowerOnTime:3", "RequestStateChange", 4); },
         "Terminated", 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs the expired job and the stale update back, because the request before
        // has removed the one and finished the other.
        WriteFile(kStore, kSteadyJobs + changing);
        StoreWrites writes;
        const OpResult r = c.request();
        EXPECT_TRUE(r.ok()) << r.describe();
        int opened = 0;
        int journals = 0;
        writes.Take(opened, journals);
        const std::string text = StoreText();
        EXPECT_EQ(text.find("[clpjob-5]"), std::string::npos) << "purged";
        EXPECT_NE(text.find(c.marked), std::string::npos);
        EXPECT_EQ(opened, c.writes) << "opens of the store for writing";
        // One journal for each write of the store, so a write that bypassed the journal would fail
        // here even if the store's text came out right.
        EXPECT_EQ(journals, c.writes);
    }
}

TEST_F(StoreCost, OutsideRewriteOfTheSameSizeWithinTheSecondIsSeen)
{
    WriteFile(kStore, kSteadyJobs);
    // Two rounds, so that a parse has been kept and used before the file changes behind it.
    for (int round = 0; round < 2; ++round) {
        const OpResult first = Get("Corvex:Other:2");
        ASSERT_TRUE(first.ok()) << first.describe();
    }
    // Another component changes the job's state and status, to the byte as long.
    std::string changed = StoreText();
    const std::size_t job = changed.find("[job-2]");
    ASSERT_NE(job, std::string::npos);
    // The search is chained from the section header to its jobstate key and then to the digit,
    // because other jobs in the store have a state of 7 too. If the key is missing, the inner npos
    // makes the outer search return npos, which the check below catches.
    const std::size_t digit = changed.find('7', changed.find("jobstate", job));
    const std::size_t fine = changed.find("Fine", job);
    ASSERT_NE(digit, std::string::npos);
    ASSERT_NE(fine, std::string::npos);
    changed[digit] = '9';
    // "Stop" is as long as "Fine" and the digit replaces a digit, so the size does not give the
    // change away.
    changed.replace(fine, 4, "Stop");
    RewriteInPlaceUnseen(changed);

    const OpResult after = Get("Corvex:Other:2");
    ASSERT_TRUE(after.ok()) << after.describe();
    const auto instances = after.records.instances();
    ASSERT_EQ(instances.size(), 1U);
    const Value *state = instances[0].property("JobState");
    const Value *status = instances[0].property("JobStatus");
    ASSERT_NE(state, nullptr);
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(state->asUnsigned().value_or(0), 9U);
    EXPECT_EQ(status->text, "Stop");
    // The request has to take over the outside change without writing the file again.
    EXPECT_EQ(StoreText(), changed);
}

// ---- the kept parse on and off --------------------------------------------------

// One request's answer, in a form two runs can compare: finish times stamped
// during the run read NOW.
std::string Answer(const std::string &step, const OpResult &r, long long start)
{
    std::string text = step + ": " + r.describe() + "\n";
    for (const auto &path : r.records.paths())
        text += "  path " + KeyOf(path) + "\n";
    for (const auto &instance : r.records.instances())
        text += cmpihost::ToMof(instance, 2) + "\n";
    for (const Value &value : r.records.data())
        text += "  returned " + cmpihost::MofValue(value) + "\n";
    for (const auto &arg : r.outArgs.args)
        text += "  out " + arg.name + " = " + cmpihost::MofValue(arg.value, 2) + "\n";
    // A job finished during the run shows that time as its last change.
    const std::string property = "TimeOfLastStateChange = \"";
    // The search goes on one character after the last hit, which stays valid after a replacement
    // has shortened the text behind it.
    for (std::size_t at = text.find(property); at != std::string::npos; at = text.find(property, at + 1)) {
        const std::size_t digits = at + property.size();
        struct tm shown {};
        // Fourteen digits, yyyymmddhhmmss, must be left in the text. Anything that does not parse
        // as a time stays as it is.
        if (text.size() < digits + 14 ||
            ::strptime(text.substr(digits, 14).c_str(), "%Y%m%d%H%M%S", &shown) == nullptr)
            continue;
        const long long value = static_cast<long long>(::timegm(&shown));
        // One second of slack on both sides: for a run from 1000 to 1002, the values 999 to 1003
        // are masked. Finish times set by the test's own data stay visible, so a change to them
        // would still show.
        if (value >= start - 1 && value <= Now() + 1)
            text.replace(digits, 14, "NOW");
    }
    // Every run of ten digits that reads as a time within the run.
    const std::string store = StoreText();
    std::string masked;
    for (std::size_t i = 0; i < store.size();) {
        std::size_t end = i;
        while (end < store.size() && std::isdigit(static_cast<unsigned char>(store[end])) != 0)
            ++end;
        if (end == i) {
            masked += store[i++];
            continue;
        }
        const std::string digits = store.substr(i, end - i);
        // Only runs of exactly ten digits are converted, so a longer run cannot overflow stoll.
        // Others, such as the 77 in pid-77, become 0, which is outside the window, and are copied
        // unchanged.
        const long long value = digits.size() == 10 ? std::stoll(digits) : 0;
        const bool stamped = value >= start - 1 && value <= Now() + 1;
        masked += stamped ? "NOW" : digits;
        i = end;
    }
    return text + "  store:\n" + masked + "\n";
}

TEST_F(StoreCost, KeptParseOnAndOffGiveTheSameAnswersAndBytes)
{
    InstallCommand();
    const std::string initial =
        kSteadyJobs + ExpiredJob("clpjob-5", "Corvex:clpjob:5") +
        "[pid-77]\ninstanceid = Corvex:FirmwareUpdate:77\njobstate = 4\njobstatus = Download Status-10%\n";

    // The whole sequence, in a child of its own with the switch as given.
    const auto run = [&](const char *keptParse) {
        WriteFile(kStore, initial);
        int out[2];
        EXPECT_EQ(::pipe(out), 0);
        // The child gets the environment switch and its own copy of the provider's state, and both
        // end with it, so the second run does not inherit anything from the first.
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(out[0]);
            ::setenv("CORVEX_KEPT_PARSE", keptParse, 1);
            const long long start = Now();
            std::string transcript;
            // The request has already run when step is entered, so the store text that Answer()
            // adds is the one the request left behind.
            const auto step = [&](const std::string &name, const OpResult &r) {
                transcript += Answer(name, r, start);
            };
            step("instances", Instances());
            step("names", Names());
            step("get", Get("Corvex:clpjob:1"));
            std::string same = StoreText();
            const std::size_t at = same.find("Fine");
            // If the text is missing, the rewrite puts back the same bytes, and the later search
            // for "Lost" in the transcript reports it.
            if (at != std::string::npos)
                same.replace(at, 4, "Lost");
            RewriteInPlaceUnseen(same);
            step("instances after a same-size rewrite", Instances());
            WriteFile(kStore, StoreText());
            step("names after a rewrite to the same bytes", Names());
            step("GetError", Method("Corvex:clpjob:1", "GetError"));
            step("RequestStateChange", Method("Corvex:PowerOnTime:3", "RequestStateChange", 4));
            step("instances", Instances());
            // Saved before the store is broken on purpose, so that the following steps can bring
            // the same jobs back.
            const std::string kept = StoreText();
            WriteFile(kStore, "[broken\n");
            step("instances of an unloadable store", Instances());
            WriteFile(kStore, kept);
            step("instances of the store back", Instances());
            RemoveFile(kStore);
            step("names without a store", Names());
            WriteFile(kStore, kept + PlainJob("job-9", "Corvex:Other:9"));
            step("instances of a grown store", Instances());
            step("get of the new job", Get("Corvex:Other:9"));
            // The transcript goes out in one piece after the last step. The exit code is 0 only if
            // it was written in full and no check failed, because a failure recorded in the child
            // does not reach the parent's results by itself.
            const bool sent = ::write(out[1], transcript.data(), transcript.size()) ==
                              static_cast<ssize_t>(transcript.size());
            ::_exit(sent && !::testing::Test::HasFailure() ? 0 : 1);
        }
        ::close(out[1]);
        std::string transcript;
        char buffer[4096];
        ssize_t n;
        // Ends when the last write end of the pipe is closed. The parent has to close its own copy
        // first, or this read would wait forever after the child is gone.
        while ((n = ::read(out[0], buffer, sizeof buffer)) > 0)
            transcript.append(buffer, static_cast<std::size_t>(n));
        ::close(out[0]);
        int status = 0;
        // Waiting comes after the reading: a transcript larger than the pipe's buffer blocks the
        // child until it is read, and waiting first would then hang both processes.
        EXPECT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << keptParse;
        return transcript;
    };

    // This process keeps a parse first: a child never goes by it.
    WriteFile(kStore, initial);
    // Has to happen before the forks, so that both children start with a parse kept by the parent.
    ASSERT_TRUE(Instances().ok());
    const std::string off = run("off");
    const std::string on = run("on");
    // These four searches show that the steps really took effect. Two runs that failed in the same
    // way would also give equal transcripts and pass the final comparison.
    EXPECT_NE(off.find("Process Not Found"), std::string::npos) << off;
    EXPECT_NE(off.find("Lost"), std::string::npos) << off;
    EXPECT_NE(off.find("Terminated"), std::string::npos) << off;
    EXPECT_NE(off.find("Job Store Unreadable"), std::string::npos) << off;
    EXPECT_EQ(on, off);
}

}  // namespace
