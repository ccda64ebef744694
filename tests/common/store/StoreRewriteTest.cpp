// How the store is rewritten: in place, under a rollback journal, so that its
// inode, owner and mode stay and a lock held on the store file itself holds
// across rewrites. Faults come from this binary's own definitions of the
// file calls, which the library's calls resolve to.
#include "ConcreteJob.h"
#include "FirmwareServices.h"
#include "FwServicesControl.h"
#include "base/StorePaths.h"
#include "TestSupport.h"

#include <iniparser.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <dlfcn.h>
#include <functional>
#include <fcntl.h>
#include <map>
#include <random>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace t = corvex::test;

const std::string kStore = CONCRETE_JOB_STORE;
const std::string kJournal = kStore + ".journal";

// ---- fault injection ---------------------------------------------------------

enum FaultCall { kWrite, kPwrite, kFtruncate, kFsync, kRename, kUnlink, kCallCount };
const char *const kCallNames[kCallCount] = {"write", "pwrite", "ftruncate", "fsync", "rename",
                                            "unlink"};

std::atomic<bool> g_armed{false};
std::atomic<int> g_failCall{-1};
std::atomic<int> g_failAt{0};  // the n-th armed call of that kind fails (1 = first)
std::atomic<bool> g_failOn{false};  // and every later one too
std::atomic<int> g_seen[kCallCount];

// A death instead of a failure: the n-th call of that kind ends the process
// (a pwrite first writes the given number of bytes of its buffer).
std::atomic<int> g_dieCall{-1};
std::atomic<int> g_dieAt{0};
std::atomic<long> g_dieKeep{0};
std::atomic<int> g_dieSeen{0};

void MaybeDie(FaultCall call, int fd, const void *buf = nullptr, size_t n = 0, off_t at = 0);

// True when this call is the one to fail. Only descriptors above the standard
// streams count, so test output never does.
bool Fails(FaultCall call, int fd = 3)
{
    MaybeDie(call, fd);
    if (!g_armed.load() || fd <= 2)
        return false;
    const int n = g_seen[call].fetch_add(1) + 1;
    if (g_failCall.load() == call && (n == g_failAt.load() || (g_failOn.load() && n > g_failAt.load()))) {
        errno = call == kWrite || call == kPwrite ? ENOSPC : EIO;
        return true;
    }
    return false;
}

template <class Fn>
Fn Next(const char *name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

class Armed {
public:
    Armed(int call, int at, bool from = false)
    {
        for (auto &s : g_seen)
            s.store(0);
        g_failCall.store(call);
        g_failAt.store(at);
        g_failOn.store(from);
        g_armed.store(true);
    }
    ~Armed() { g_armed.store(false); }
    int Seen(FaultCall call) const { return g_seen[call].load(); }
};

}  // namespace

extern "C" {

ssize_t write(int fd, const void *buf, size_t n)
{
    static auto next = Next<ssize_t (*)(int, const void *, size_t)>("write");
    if (Fails(kWrite, fd))
        return -1;
    return next(fd, buf, n);
}

ssize_t pwrite(int fd, const void *buf, size_t n, off_t at)
{
    // The 64-bit entry: on 32-bit targets this definition itself is
    // pwrite64, and plain pwrite would take a 32-bit offset.
    static auto next = Next<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite64");
    MaybeDie(kPwrite, fd, buf, n, at);
    if (Fails(kPwrite, fd))
        return -1;
    return next(fd, buf, n, at);
}

int ftruncate(int fd, off_t size)
{
    static auto next = Next<int (*)(int, off_t)>("ftruncate64");
    if (Fails(kFtruncate, fd))
        return -1;
    return next(fd, size);
}

int fsync(int fd)
{
    static auto next = Next<int (*)(int)>("fsync");
    if (Fails(kFsync, fd))
        return -1;
    return next(fd);
}

int rename(const char *from, const char *to)
{
    static auto next = Next<int (*)(const char *, const char *)>("rename");
    if (Fails(kRename))
        return -1;
    return next(from, to);
}

int unlink(const char *path)
{
    static auto next = Next<int (*)(const char *)>("unlink");
    if (Fails(kUnlink))
        return -1;
    return next(path);
}

}  // extern "C"

namespace {

void MaybeDie(FaultCall call, int fd, const void *buf, size_t n, off_t at)
{
    if (g_dieCall.load() != call || fd <= 2 || ++g_dieSeen != g_dieAt.load())
        return;
    if (call == kPwrite && buf != nullptr) {
        static auto next = Next<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite64");
        const size_t keep = std::min(n, static_cast<size_t>(g_dieKeep.load()));
        if (keep > 0 && next(fd, buf, keep, at) != static_cast<ssize_t>(keep))
            _exit(98);
    }
    _exit(99);
}

// Runs fn in a child that dies at the n-th call of that kind; true when it did.
bool DiesAt(FaultCall call, int at, long keep, const std::function<void()> &fn)
{
    const pid_t pid = fork();
    if (pid == 0) {
        g_dieCall.store(call);
        g_dieAt.store(at);
        g_dieKeep.store(keep);
        g_dieSeen.store(0);
        fn();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 99;
}

std::string StoreText() { return t::ReadFile(kStore).value_or("<no store>"); }

std::map<std::string, std::string> EntriesOf(const std::string &path)
{
    std::map<std::string, std::string> entries;
    dictionary *d = iniparser_load(path.c_str());
    EXPECT_NE(d, nullptr) << t::ReadFile(path).value_or("<none>");
    for (ssize_t i = 0; d != nullptr && i < d->size; ++i) {
        if (d->key[i] != nullptr)
            entries[d->key[i]] = d->val[i] != nullptr ? d->val[i] : "<section>";
    }
    if (d != nullptr)
        iniparser_freedict(d);
    return entries;
}

// A store in the form a rewrite leaves it, so that "unchanged" means the same bytes.
std::string StoreOfJobs(int jobs)
{
    std::string text;
    for (int i = 0; i < jobs; ++i) {
        const std::string n = std::to_string(i);
        text += "\n[powerontime-" + n + "]\n";
        text += "instanceid                     = Corvex:PowerOnTime:" + n + "\n";
        text += "jobstate                       = 4\n";
        text += "jobstatus                      = Running\n\n";
    }
    return text + "\n";
}

struct Identity {
    ino_t ino;
    dev_t dev;
    uid_t uid;
    gid_t gid;
    mode_t mode;
    bool operator==(const Identity &o) const
    {
        return ino == o.ino && dev == o.dev && uid == o.uid && gid == o.gid && mode == o.mode;
    }
};

Identity StoreIdentity()
{
    struct stat st {};
    EXPECT_EQ(lstat(kStore.c_str(), &st), 0);
    return {st.st_ino, st.st_dev, st.st_uid, st.st_gid, st.st_mode};
}

// Entries after terminating job 0 (the finish time aside).
bool IsTerminated(std::map<std::string, std::string> entries)
{
    if (entries["powerontime-0:jobstate"] != "8" ||
        entries["powerontime-0:jobstatus"] != "Terminated" ||
        entries.erase("powerontime-0:jobfinishtime") != 1)
        return false;
    entries["powerontime-0:jobstate"] = "4";
    entries["powerontime-0:jobstatus"] = "Running";
    return true;
}

// The job's state as a lookup answers it; -1 when the lookup fails.
int LookedUpState(const char *instanceID)
{
    ConcreteJob_data *job = nullptr;
    Error_data *error = nullptr;
    const int state = get_ConcreteJob_data(instanceID, &job, &error) == 0 ? job->JobState : -1;
    free_ConcreteJob_data(job);
    free_Error_data(error);
    return state;
}

class StoreRewrite : public ::testing::Test {
protected:
    void SetUp() override
    {
        t::ResetSandbox();
        old_ = StoreOfJobs(3);
        t::WriteFile(kStore, old_);
        ASSERT_EQ(chmod(kStore.c_str(), 0640), 0);
        before_ = StoreIdentity();
        oldEntries_ = EntriesOf(kStore);
    }
    std::string old_;
    Identity before_{};
    std::map<std::string, std::string> oldEntries_;
};

TEST_F(StoreRewrite, KeepsInodeOwnerAndModeAndLeavesNoJournal)
{
    ASSERT_EQ(ModifyPowerOnTime("Corvex:PowerOnTime:0"), 0);
    EXPECT_TRUE(IsTerminated(EntriesOf(kStore))) << StoreText();
    EXPECT_TRUE(StoreIdentity() == before_) << "the store was replaced, not rewritten";
    EXPECT_EQ(t::TmpNames(), std::vector<std::string>{"ConcreteJob.ini"});

    // Shorter than before: nothing of the old tail stays behind.
    std::string comments;
    for (int i = 0; i < 50; ++i)
        comments += "; " + std::string(500, 'c') + "\n";
    t::WriteFile(kStore, old_ + comments);
    ASSERT_EQ(ModifyPowerOnTime("Corvex:PowerOnTime:0"), 0);
    EXPECT_LT(StoreText().size(), old_.size() + 100) << StoreText();
    EXPECT_TRUE(IsTerminated(EntriesOf(kStore)));
    EXPECT_TRUE(StoreIdentity() == before_);
}

// Each file call of a rewrite, failing at its first, second, ... use (and,
// in the second round, at every use from there on, so that putting the old
// bytes back fails too): the operation either fails and the store holds the
// old bytes, or succeeds with the new ones; never a half-written store or
// another inode, and a journal left behind is rolled back by the next one.
TEST_F(StoreRewrite, FaultAtEveryStepKeepsOldOrNew)
{
    int journalsLeft = 0;
    for (const bool from : {false, true}) {
        for (int call = 0; call < kCallCount; ++call) {
            for (int at = 1;; ++at) {
                SCOPED_TRACE(std::string(kCallNames[call]) + (from ? " from #" : " #") + std::to_string(at));
                t::WriteFile(kStore, old_);
                int result = 0;
                int seen = 0;
                {
                    Armed armed(call, at, from);
                    result = ModifyPowerOnTime("Corvex:PowerOnTime:0");
                    seen = armed.Seen(static_cast<FaultCall>(call));
                }
                EXPECT_TRUE(StoreIdentity() == before_);
                if (t::FileExists(kJournal)) {
                    // Not even the old bytes could be put back: the next
                    // operation settles the journal, to the old text or, when
                    // the store already held all of the new one, to that.
                    ++journalsLeft;
                    EXPECT_EQ(result, 1);
                    EXPECT_EQ(InitializeJob(), 0);
                    const auto after = EntriesOf(kStore);
                    EXPECT_TRUE(after == oldEntries_ || IsTerminated(after)) << StoreText();
                } else if (result != 0) {
                    EXPECT_EQ(StoreText(), old_);
                } else {
                    EXPECT_TRUE(IsTerminated(EntriesOf(kStore))) << StoreText();
                }
                EXPECT_EQ(t::TmpNames(), std::vector<std::string>{"ConcreteJob.ini"});
                // What the next operation answers is the file's, never the
                // parse the failed operation had changed.
                EXPECT_EQ(LookedUpState("Corvex:PowerOnTime:0"),
                          std::stoi(EntriesOf(kStore)["powerontime-0:jobstate"]));
                if (seen < at)
                    break;  // this call failed nowhere: every use of it was tried
            }
        }
    }
    EXPECT_GT(journalsLeft, 0) << "no case left a journal for the next operation";
}

// A broker killed at a random point of a rewrite leaves the old or the new
// store, whole, once the next operation has rolled back what it found.
TEST_F(StoreRewrite, KilledMidRewriteLeavesOldOrNew)
{
    old_ = StoreOfJobs(300);
    const auto run = [](bool killAfter, long delayUs) {
        int ready[2];
        EXPECT_EQ(pipe(ready), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            close(ready[0]);
            close(ready[1]);
            _exit(ModifyPowerOnTime("Corvex:PowerOnTime:0") == 0 ? 0 : 3);
        }
        close(ready[1]);
        char c;
        (void)read(ready[0], &c, 1);  // end of file: the child runs
        close(ready[0]);
        if (killAfter) {
            struct timespec ts = {0, delayUs * 1000};
            nanosleep(&ts, nullptr);
            kill(pid, SIGKILL);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return status;
    };

    t::WriteFile(kStore, old_);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(run(false, 0), 0);
    const long fullUs = static_cast<long>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
            .count());
    const auto oldEntries = [&] {
        t::WriteFile(kStore, old_);
        return EntriesOf(kStore);
    }();

    std::mt19937 random(12345);
    std::uniform_int_distribution<long> delay(0, fullUs + fullUs / 4);
    int killed = 0;
    for (int i = 0; i < 150; ++i) {
        SCOPED_TRACE(i);
        t::WriteFile(kStore, old_);
        const int status = run(true, delay(random));
        killed += WIFSIGNALED(status) ? 1 : 0;
        EXPECT_EQ(InitializeJob(), 0);
        const auto after = EntriesOf(kStore);
        EXPECT_TRUE(after == oldEntries || IsTerminated(after));
        EXPECT_TRUE(StoreIdentity() == before_);
        EXPECT_EQ(t::TmpNames(), std::vector<std::string>{"ConcreteJob.ini"});
        if (HasFailure())
            break;
    }
    EXPECT_GT(killed, 0) << "no child was killed before it finished";
}

// Whether another process can take the store lock right now: through the
// lock service (either style) and, with flock, on the store's inode itself.
struct OutsideView {
    bool service;
    bool storeInode;
};

OutsideView FromAnotherProcess()
{
    const pid_t pid = fork();
    if (pid == 0) {
        FwSim_SetLockTimeoutMs(0);
        int bits = 0;
        const int fd = open(CONCRETE_JOB_STORE, O_RDONLY | O_CLOEXEC);
        if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0)
            bits |= 2;
        close(fd);
        if (GetFileLock(CONCRETE_JOB_STORE, CONCRETE_JOB_LOCK_MODE) == 0)
            bits |= 1;
        _exit(bits);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const int bits = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
    return {(bits & 1) != 0, (bits & 2) != 0};
}

// Both lock styles of the stand-in: the holder keeps the lock across its
// rewrites; in the store style a flock on the store's inode is that lock.
TEST_F(StoreRewrite, LockHoldsAcrossRewritesInBothStyles)
{
    for (const int onStore : {0, 1}) {
        SCOPED_TRACE(onStore != 0 ? "flock on the store" : "flock on a lock file");
        FwSim_SetLockOnStore(onStore);
        ASSERT_EQ(GetFileLock(CONCRETE_JOB_STORE, CONCRETE_JOB_LOCK_MODE), 0);
        ASSERT_EQ(ModifyPowerOnTime("Corvex:PowerOnTime:0"), 0);
        ASSERT_EQ(InitializeJob(), 0);
        const OutsideView held = FromAnotherProcess();
        EXPECT_FALSE(held.service) << "two holders at once";
        if (onStore != 0) {
            EXPECT_FALSE(held.storeInode) << "the lock was left on an old inode";
        }
        ASSERT_EQ(ReleaseFileLock(CONCRETE_JOB_STORE, CONCRETE_JOB_LOCK_MODE), 0);
        const OutsideView released = FromAnotherProcess();
        EXPECT_TRUE(released.service);
        EXPECT_TRUE(released.storeInode);
        EXPECT_TRUE(StoreIdentity() == before_);
    }

    // Another process's flock on the store's inode excludes us in the store style.
    FwSim_SetLockOnStore(1);
    FwSim_SetLockTimeoutMs(0);
    int fd = open(CONCRETE_JOB_STORE, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        close(ready[0]);
        if (flock(fd, LOCK_EX) == 0)
            (void)::write(ready[1], "x", 1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    close(fd);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    EXPECT_NE(GetFileLock(CONCRETE_JOB_STORE, CONCRETE_JOB_LOCK_MODE), 0);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(GetFileLock(CONCRETE_JOB_STORE, CONCRETE_JOB_LOCK_MODE), 0);
    EXPECT_EQ(ReleaseFileLock(CONCRETE_JOB_STORE, CONCRETE_JOB_LOCK_MODE), 0);
    FwSim_SetLockOnStore(-1);
    FwSim_SetLockTimeoutMs(-1);
}

// What stands at the journal's path or its temporary name was not written by
// this provider: it is never trusted, read through or waited for, and never
// stops the store. A broker that may remove it (root) takes it out of the
// way; one that may not (another user, in the sticky /tmp) goes on where a
// rewrite is safe without a journal and otherwise fails, the store unchanged.
TEST_F(StoreRewrite, PlantedJournalObjectsNeverStopTheStore)
{
    alarm(120);  // a FIFO that blocks fails the test instead of hanging it
    const uid_t other = 4321;
    const std::string victim = "/tmp/victim.ini";
    const std::string victimText = "[victim]\ninstanceid = Corvex:Other:1\n";
    const std::string large = StoreOfJobs(100);  // more than a page
    ASSERT_GT(large.size(), 4096U);
    enum Kind { kFile, kLink, kEmptyFolder, kFullFolder, kFifo };
    const char *const kinds[] = {"file", "symlink", "empty folder", "full folder", "FIFO"};
    const auto plant = [&](Kind kind, const std::string &at, uid_t owner) {
        switch (kind) {
        case kFile:
            t::WriteFile(at, "[planted]\ninstanceid = Corvex:PowerOnTime:0\njobstate = 10\n");
            break;
        case kLink:
            ASSERT_EQ(symlink(victim.c_str(), at.c_str()), 0);
            break;
        case kEmptyFolder:
        case kFullFolder:
            ASSERT_EQ(mkdir(at.c_str(), 0755), 0);
            if (kind == kFullFolder) {
                t::WriteFile(at + "/inside", "x");
                ASSERT_EQ(lchown((at + "/inside").c_str(), owner, owner), 0);
            }
            break;
        case kFifo:
            ASSERT_EQ(mkfifo(at.c_str(), 0666), 0);
            break;
        }
        ASSERT_EQ(lchown(at.c_str(), owner, owner), 0);
    };
    const auto kindAt = [](const std::string &at) {
        struct stat st {};
        if (lstat(at.c_str(), &st) != 0)
            return -1;
        return static_cast<int>(st.st_mode & S_IFMT);
    };
    // Runs the operations as a broker of that user; the exit status is
    // ModifyPowerOnTime's result, or 2 when a read operation failed.
    const auto asBroker = [](uid_t uid) {
        const pid_t pid = fork();
        if (pid == 0) {
            if (uid != 0 && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0))
                _exit(3);
            if (InitializeJob() != 0)
                _exit(2);
            _exit(ModifyPowerOnTime("Corvex:PowerOnTime:0"));
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
    };

    for (const uid_t broker : {uid_t(0), other}) {
        for (const std::string &at : {kJournal, kJournal + ".new"}) {
            for (int kind = kFile; kind <= kFifo; ++kind) {
                for (const bool big : {false, true}) {
                    SCOPED_TRACE(std::string(broker == 0 ? "root" : "another user") + ", " + kinds[kind] +
                                 " at " + at + (big ? ", a store of many pages" : ""));
                    t::ResetSandbox();
                    const std::string text = big ? large : old_;
                    t::WriteFile(kStore, text);
                    ASSERT_EQ(chown(kStore.c_str(), other, other), 0);
                    const auto oldEntries = EntriesOf(kStore);
                    t::WriteFile(victim, victimText);
                    plant(static_cast<Kind>(kind), at, broker == 0 ? other : 0);
                    const int type = kindAt(at);

                    const int result = asBroker(broker);
                    ASSERT_NE(result, 3) << "cannot become user " << other;
                    EXPECT_EQ(t::ReadFile(victim), victimText) << "the link was followed";
                    if (broker == 0) {
                        EXPECT_EQ(result, 0);
                        EXPECT_TRUE(IsTerminated(EntriesOf(kStore))) << StoreText();
                        EXPECT_EQ(kindAt(at), -1) << "still in the way";
                        if (kind == kFullFolder) {
                            bool aside = false;
                            for (const std::string &name : t::TmpNames())
                                aside = aside || (name.find(".aside-") != std::string::npos &&
                                                  t::FileExists("/tmp/" + name + "/inside"));
                            EXPECT_TRUE(aside) << "the full folder was not kept aside";
                        }
                        continue;
                    }
                    EXPECT_EQ(kindAt(at), type) << "another user's object was touched";
                    if (big && at == kJournal) {
                        // No journal, and a rewrite of many pages could be left half done.
                        EXPECT_EQ(result, 1);
                        EXPECT_EQ(StoreText(), text);
                        EXPECT_EQ(EntriesOf(kStore), oldEntries);
                    } else {
                        EXPECT_EQ(result, 0);
                        EXPECT_TRUE(IsTerminated(EntriesOf(kStore))) << StoreText();
                    }
                }
            }
        }
    }
    alarm(0);
}

}  // namespace

namespace {

// What another firmware component does: load the store with iniparser, add a
// job and write the file back in place, knowing nothing of our journal.
void OutsideWriterAddsAJob()
{
    dictionary *d = iniparser_load(kStore.c_str());
    ASSERT_NE(d, nullptr) << StoreText();
    ASSERT_EQ(iniparser_set(d, "clpjob-99", nullptr), 0);
    ASSERT_EQ(iniparser_set(d, "clpjob-99:instanceid", "Corvex:clpjob:99"), 0);
    ASSERT_EQ(iniparser_set(d, "clpjob-99:jobstate", "7"), 0);
    FILE *out = std::fopen(kStore.c_str(), "w");
    ASSERT_NE(out, nullptr);
    iniparser_dump_ini(d, out);
    std::fclose(out);
    iniparser_freedict(d);
}

// A rewrite (terminating job 0) that dies at each point, then, or not, a
// later write by another component: the next operation undoes only what the
// dead rewrite itself left cut short, never what came after it.
TEST_F(StoreRewrite, LeftJournalNeverUndoesALaterWrite)
{
    // Comments make the old text longer than the new one, so a rewrite cut
    // before its truncation leaves the old tail behind the whole new text.
    std::string comments;
    for (int i = 0; i < 20; ++i)
        comments += "; " + std::string(300, 'c') + "\n";
    struct Point {
        const char *what;
        FaultCall call;
        int at;
        long keep;             // bytes the dying pwrite still writes
        bool newTextStays;     // without an outside write, the next operation keeps the new text
    };
    const Point points[] = {
        {"journal written, store untouched", kPwrite, 1, 0, false},
        {"new text cut short in the write", kPwrite, 1, 200, false},
        {"new text written, not yet cut", kFtruncate, 1, 0, false},
        {"new text complete, journal not yet removed", kUnlink, 1, 0, true},
    };
    for (const Point &p : points) {
        for (const bool outside : {false, true}) {
            SCOPED_TRACE(std::string(p.what) + (outside ? ", then an outside write" : ""));
            t::WriteFile(kStore, old_ + comments);
            const auto oldEntries = EntriesOf(kStore);
            ASSERT_TRUE(DiesAt(p.call, p.at, p.keep, [] { ModifyPowerOnTime("Corvex:PowerOnTime:0"); }));
            ASSERT_TRUE(t::FileExists(kJournal)) << "the dead rewrite left no journal";
            if (p.call == kPwrite && p.keep > 0) {
                const std::string torn = StoreText();
                EXPECT_EQ(torn.size(), (old_ + comments).size());
                EXPECT_NE(torn, old_ + comments);
            }
            if (!outside) {
                ASSERT_EQ(InitializeJob(), 0);
                const auto after = EntriesOf(kStore);
                if (p.newTextStays)
                    EXPECT_TRUE(IsTerminated(after)) << StoreText();
                else
                    EXPECT_EQ(after, oldEntries) << StoreText();
            } else {
                if (dictionary *loads = iniparser_load(kStore.c_str()))
                    iniparser_freedict(loads);
                else
                    t::WriteFile(kStore, old_);  // the component wrote a store it could not read anew
                OutsideWriterAddsAJob();
                const auto written = EntriesOf(kStore);
                ASSERT_EQ(written.count("clpjob-99:instanceid"), 1U);
                ASSERT_EQ(InitializeJob(), 0);
                EXPECT_EQ(EntriesOf(kStore), written) << StoreText();
            }
            EXPECT_FALSE(t::FileExists(kJournal));
            EXPECT_TRUE(StoreIdentity() == before_);
        }
    }
}

// A whole journal of ours that another user came to own (or copied) is never
// applied: the store it would roll back stays as it is.
TEST_F(StoreRewrite, JournalOfAnotherUserIsNeverApplied)
{
    ASSERT_TRUE(DiesAt(kPwrite, 1, 200, [] { ModifyPowerOnTime("Corvex:PowerOnTime:0"); }));
    const std::string torn = StoreText();
    ASSERT_NE(torn, old_);
    ASSERT_TRUE(t::FileExists(kJournal));
    if (chown(kJournal.c_str(), 4321, 4321) != 0)
        GTEST_SKIP() << "no second user here to own the journal";
    InitializeJob();
    EXPECT_FALSE(t::FileExists(kJournal));
    EXPECT_NE(StoreText(), old_) << "another user's journal was rolled back";
}

// Undoing a rewrite cut short can itself be cut short: what that leaves is
// again undone by the next operation.
TEST_F(StoreRewrite, UndoCutShortIsUndoneAgain)
{
    const std::string old = StoreOfJobs(200);  // many pages
    for (const int at : {1, 2, 3}) {
        SCOPED_TRACE(at);
        t::WriteFile(kStore, old);
        const auto oldEntries = EntriesOf(kStore);
        // The rewrite of job 199's entries dies late in its write ...
        ASSERT_TRUE(DiesAt(kPwrite, 1, static_cast<long>(old.size()) - 100,
                           [] { ModifyPowerOnTime("Corvex:PowerOnTime:0"); }));
        // ... and the undo, one page at a time from the end, dies at its at-th page.
        ASSERT_TRUE(DiesAt(kPwrite, at, 0, [] { InitializeJob(); }));
        ASSERT_TRUE(t::FileExists(kJournal));
        ASSERT_EQ(InitializeJob(), 0);
        EXPECT_EQ(EntriesOf(kStore), oldEntries);
        EXPECT_EQ(StoreText(), old);
        EXPECT_FALSE(t::FileExists(kJournal));
    }
}

}  // namespace
