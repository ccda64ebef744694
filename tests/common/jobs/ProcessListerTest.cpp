// The SNTP refresh's process check against a real "ps -x", run here with the
// fixed environment the refresh once gave it (PATH=/bin:/usr/bin, LC_ALL=C):
// the same processes count, each on the command column ps prints for it.
// This binary carries its own copy of the process table reader (to compare
// whole lines) and supplies the C library's process-starting calls, which
// the provider library's calls reach, to see that the check starts nothing.
#include "ConcreteJob.h"
#include "jobs/ProcessLister.h"
#include "base/StorePaths.h"
#include "TestSupport.h"

#include <iniparser.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <map>
#include <iterator>
#include <sstream>
#include <fstream>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

std::atomic<int> g_starts{0};

template <class Fn>
Fn Next(const char *name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// Every way a library starts a program or a process, counted.
extern "C" {

pid_t fork()
{
    g_starts.fetch_add(1);
    return Next<pid_t (*)()>("fork")();
}

pid_t vfork()
{
    g_starts.fetch_add(1);
    return Next<pid_t (*)()>("fork")();
}

int execve(const char *path, char *const argv[], char *const envp[])
{
    g_starts.fetch_add(1);
    return Next<int (*)(const char *, char *const[], char *const[])>("execve")(path, argv, envp);
}

int posix_spawn(pid_t *pid, const char *path, const posix_spawn_file_actions_t *actions,
                const posix_spawnattr_t *attr, char *const argv[], char *const envp[])
{
    g_starts.fetch_add(1);
    return Next<decltype(&posix_spawn)>("posix_spawn")(pid, path, actions, attr, argv, envp);
}

int posix_spawnp(pid_t *pid, const char *file, const posix_spawn_file_actions_t *actions,
                 const posix_spawnattr_t *attr, char *const argv[], char *const envp[])
{
    g_starts.fetch_add(1);
    return Next<decltype(&posix_spawnp)>("posix_spawnp")(pid, file, actions, attr, argv, envp);
}

FILE *popen(const char *command, const char *mode)
{
    g_starts.fetch_add(1);
    return Next<FILE *(*)(const char *, const char *)>("popen")(command, mode);
}

int system(const char *command)
{
    g_starts.fetch_add(1);
    return Next<int (*)(const char *)>("system")(command);
}

}  // extern "C"

namespace {

namespace t = corvex::test;

const std::string kStore = CONCRETE_JOB_STORE;

// A process started here, running its program once the constructor returns,
// killed and reaped at the end. "/bin/sh" with the given argv (a shell given
// no script reads one from its standard input, which stays open and empty),
// or /bin/sleep 300 for a single name; as another user when user is set.
class Process {
public:
    Process(const std::string &program, const std::vector<std::string> &argv,
            std::optional<uid_t> user = std::nullopt)
    {
        int ready[2];
        int input[2];
        if (pipe2(ready, O_CLOEXEC) != 0)
            return;
        if (pipe2(input, O_CLOEXEC) != 0) {
            close(ready[0]);
            close(ready[1]);
            return;
        }
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        char *env[] = {nullptr};
        pid_ = fork();
        if (pid_ == 0) {
            dup2(input[0], 0);
            if (user && (setresgid(*user, *user, *user) != 0 || setresuid(*user, *user, *user) != 0))
                _exit(126);
            execve(program.c_str(), args.data(), env);
            _exit(127);
        }
        close(ready[1]);
        close(input[0]);
        input_ = input[1];
        char c;
        // End of file once the exec has happened (or the child is gone).
        while (read(ready[0], &c, 1) > 0) {
        }
        close(ready[0]);
    }
    explicit Process(const std::string &name) : Process("/bin/sleep", {name, "300"}) {}
    ~Process()
    {
        Kill();
        if (input_ >= 0)
            close(input_);
    }
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;
    pid_t pid() const { return pid_; }
    // True while it has not ended.
    bool Running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
    // Ends it and reaps it now.
    void Kill()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }
    // Gives its standard input a line.
    bool Send(const std::string &line) const
    {
        return input_ >= 0 && write(input_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
};

// A child that has ended under a name and is not reaped yet: a zombie.
class Zombie {
public:
    explicit Zombie(const std::string &name)
    {
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_NAME, name.c_str());
            _exit(0);
        }
        siginfo_t info {};
        if (pid_ > 0)
            waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
    }
    ~Zombie()
    {
        if (pid_ > 0)
            waitpid(pid_, nullptr, 0);
    }
    Zombie(const Zombie &) = delete;
    Zombie &operator=(const Zombie &) = delete;
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// "ps -x": every process of this effective user, by id, with its command column.
std::map<long, std::string> RunPs()
{
    int out[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    const char *ps = access("/bin/ps", X_OK) == 0 ? "/bin/ps" : "/usr/bin/ps";
    char *argv[] = {const_cast<char *>("ps"), const_cast<char *>("-x"), nullptr};
    char *env[] = {const_cast<char *>("PATH=/bin:/usr/bin"), const_cast<char *>("LC_ALL=C"), nullptr};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        execve(ps, argv, env);
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buffer[65536];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "ps -x failed";

    // PID, TTY, STAT and TIME hold no blank; one blank, then the command.
    std::map<long, std::string> commands;
    std::size_t at = text.find('\n');  // past the header
    while (at != std::string::npos && at + 1 < text.size()) {
        const std::size_t start = at + 1;
        at = text.find('\n', start);
        const std::string line = text.substr(start, at == std::string::npos ? std::string::npos : at - start);
        std::size_t p = 0;
        long id = -1;
        for (int field = 0; field < 4; ++field) {
            p = line.find_first_not_of(' ', p);
            const std::size_t end = line.find(' ', p);
            if (field == 0)
                id = std::atol(line.substr(p, end - p).c_str());
            p = end;
        }
        if (p != std::string::npos)
            commands[id] = line.substr(p + 1);
    }
    return commands;
}

// Whether ps -x lists a process for a pattern, under the refresh's rules.
bool PsLists(const std::string &pattern)
{
    for (const auto &[pid, command] : RunPs()) {
        if (command == "ps -x")
            continue;  // the lister's own line
        if (command.find(pattern) != std::string::npos && command.find("/bin/grep") == std::string::npos)
            return true;
    }
    return false;
}

// A running SNTP job that looks for pattern (lower case, as the store holds
// section names): UpdateNTPStatus's result and the state it leaves.
struct Refresh {
    int result;
    std::string state;
};

Refresh RefreshSntp(const std::string &pattern)
{
    const std::string section = "sntp-" + pattern;
    dictionary *d = dictionary_new(0);
    EXPECT_NE(d, nullptr);
    if (d == nullptr)
        return {-1, ""};
    dictionary_set(d, section.c_str(), nullptr);
    dictionary_set(d, (section + ":instanceid").c_str(), "Corvex:SNTP:1");
    dictionary_set(d, (section + ":jobstate").c_str(), "4");
    dictionary_set(d, (section + ":jobstatus").c_str(), "Running");
    Refresh r{UpdateNTPStatus(d, 0), iniparser_getstring(d, (section + ":jobstate").c_str(), "")};
    dictionary_del(d);
    return r;
}

// A process to look for, and whether ps is known to list it.
struct Other {
    std::string pattern;
    std::optional<bool> listed;
};

// A kernel thread's "[name]" (lower case), and whether ps -x lists it (it
// does when the thread's user is ours), or nothing when none is visible.
std::optional<Other> KernelThread()
{
    for (const char *pid : {"2", "3", "4"}) {
        const auto cmdline = t::ReadFile(std::string("/proc/") + pid + "/cmdline");
        const auto comm = t::ReadFile(std::string("/proc/") + pid + "/comm");
        if (!cmdline || !comm || !cmdline->empty() || comm->size() < 2)
            continue;
        const std::string name = comm->substr(0, comm->size() - 1);
        uid_t user = 0;
        if (name.find_first_not_of("abcdefghijklmnopqrstuvwxyz_/") == std::string::npos &&
            corvex::store::EffectiveUser(std::atol(pid), user))
            return Other{"[" + name + "]", user == geteuid()};
    }
    return std::nullopt;
}

// Another user's process: one started here as another user, or one already
// running as someone else.
std::optional<Other> OtherUsersProcess(std::optional<Process> &own, const std::string &pattern)
{
    if (geteuid() == 0) {
        own.emplace("/bin/sleep", std::vector<std::string>{pattern + "other", "300"}, 4242);
        if (own->Running())
            return Other{pattern + "other", false};
        own.reset();
    }
    std::optional<Other> found;
    corvex::store::ForEachProcess([&](long pid, const std::string &line) {
        uid_t user = 0;
        // One that a section name can hold: short, and in lower case.
        if (line.empty() || line.size() > 200 ||
            line.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789 /._-") != std::string::npos ||
            !corvex::store::EffectiveUser(pid, user) || user == geteuid())
            return false;
        found = Other{line, std::nullopt};
        return true;
    });
    return found;
}

class ProcessLister : public ::testing::Test {
protected:
    void SetUp() override
    {
        t::ResetSandbox();
        pattern_ = "corvexsntp" + std::to_string(getpid()) + "probe";
    }
    std::string pattern_;
};

// The kinds of process the check meets, each answered as ps -x answers.
TEST_F(ProcessLister, AgreesWithPsOnEachKindOfProcess)
{
    struct Case {
        std::string name;
        std::string pattern;
        std::optional<bool> listed;  // what ps must say too, where it is known
    };
    std::vector<Case> cases;
    std::vector<std::unique_ptr<Process>> processes;
    std::optional<Process> other;
    const std::string zombieName = "cz" + std::to_string(getpid());  // fits 15 characters
    Zombie zombie(zombieName);

    processes.push_back(std::make_unique<Process>("/usr/sbin/" + pattern_ + "d"));
    cases.push_back({"a live daemon", pattern_ + "d", true});
    {
        Process ended(pattern_ + "gone");
    }
    cases.push_back({"a process that has ended", pattern_ + "gone", false});
    cases.push_back({"a zombie, by its name", "[" + zombieName + "] <defunct>", true});
    if (const auto o = OtherUsersProcess(other, pattern_))
        cases.push_back({"another user's process", o->pattern, o->listed});
    else
        std::printf("no other user's process to look for\n");
    if (const auto thread = KernelThread())
        cases.push_back({"a kernel thread", thread->pattern, thread->listed});
    else
        std::printf("no kernel thread visible\n");
    // Once read in pieces of 1023 bytes, a line is now matched whole: here
    // the pattern starts some 1015 bytes into ps's line (after its 27 or so
    // bytes of other columns) and runs over byte 1023.
    const std::string across = std::string(988, 'a') + pattern_ + "across";
    processes.push_back(std::make_unique<Process>(across));
    cases.push_back({"a pattern across byte 1023", pattern_ + "across", true});

    // ps cuts a long command line: where, it tells itself.
    const std::string marker = pattern_ + "cut";
    std::size_t shown = 0;
    {
        Process longest(marker + std::string(131060 - marker.size(), 'm'));
        for (const auto &[pid, command] : RunPs()) {
            if (command.compare(0, marker.size(), marker) == 0)
                shown = command.size();
        }
    }
    ASSERT_GT(shown, 100000U);
    ASSERT_LT(shown, 131060U);
    const std::string fits = pattern_ + "fits";
    const std::string cut = pattern_ + "past";
    processes.push_back(std::make_unique<Process>(std::string(shown - fits.size(), 'f') + fits));
    cases.push_back({"a pattern ending where ps cuts", fits, true});
    processes.push_back(std::make_unique<Process>(std::string(shown - cut.size() + 1, 'p') + cut));
    cases.push_back({"a pattern one byte past the cut", cut, false});

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const bool ps = PsLists(c.pattern);
        if (c.listed) {
            EXPECT_EQ(ps, *c.listed) << "ps -x itself";
        }
        const Refresh r = RefreshSntp(c.pattern);
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(r.state, ps ? "4" : "7");
    }
}

// kthreadd and its children.
bool KernelThread(long pid)
{
    if (pid == 2)
        return true;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return false;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    long parent = 0;
    return static_cast<bool>(fields >> state >> parent) && parent == 2;
}

// Whole command columns, byte for byte, for command lines ps rewrites.
TEST_F(ProcessLister, CommandColumnsAreThoseOfPs)
{
    std::string everyByte = pattern_;
    for (int c = 1; c < 256; ++c)
        everyByte += static_cast<char>(c);
    const std::vector<std::vector<std::string>> argvs = {
        {""},                                     // "?"
        {"", "-c", "read x"},                     // a leading blank
        {pattern_ + " \t\nx\n", "-c", "read x"},  // blanks, a tab, newlines
        {everyByte, "-c", "read x"},              // controls, DEL and bytes from 0x80
        {pattern_, "-c", "read x", "", "y", "", ""},  // empty arguments inside and at the end
        {"   "},                                  // blanks only
    };
    std::vector<std::unique_ptr<Process>> processes;
    for (const auto &argv : argvs)
        processes.push_back(std::make_unique<Process>("/bin/sh", argv));
    processes.push_back(std::make_unique<Process>(std::string(131060, 'l')));  // cut by ps
    Zombie zombie("z\n\x01(x) \xc3\xa9");  // a name ps escapes, in brackets

    std::map<long, std::string> mine;
    ASSERT_TRUE(corvex::store::ForEachProcess([&](long pid, const std::string &command) {
        mine[pid] = command;
        return false;
    }));
    const std::map<long, std::string> ps = RunPs();
    std::vector<pid_t> pids{zombie.pid()};
    for (const auto &p : processes) {
        ASSERT_TRUE(p->Running());
        pids.push_back(p->pid());
    }
    for (const pid_t pid : pids) {
        SCOPED_TRACE(pid);
        ASSERT_EQ(ps.count(pid), 1U);
        ASSERT_EQ(mine.count(pid), 1U);
        EXPECT_EQ(mine.at(pid), ps.at(pid));
    }
    // Kernel threads whose names stay (a worker's name tells its current work);
    // other processes' zombies (tests running beside this one) end between the reads.
    int threads = 0;
    const std::string defunct = " <defunct>";
    for (const auto &[pid, command] : ps) {
        if (command.front() != '[' || command.compare(0, 8, "[kworker") == 0 || mine.count(pid) == 0)
            continue;
        if (command.size() >= defunct.size() &&
            command.compare(command.size() - defunct.size(), defunct.size(), defunct) == 0)
            continue;
        // A process that is ending also shows in brackets, for a moment.
        if (!KernelThread(pid))
            continue;
        EXPECT_EQ(mine.at(pid), command) << pid;
        ++threads;
    }
    std::printf("%d kernel threads compared\n", threads);
    EXPECT_EQ(mine.at(zombie.pid()), "[z..(x) ??] <defunct>");
    EXPECT_EQ(mine.at(processes[0]->pid()), "?");
}

// Neither a ps nor anything else is started for the check.
TEST_F(ProcessLister, StartsNoProcess)
{
    // A ps planted where a search would find it, and over the system's own.
    t::InstallCommand("ps", "#!/bin/sh\necho \"1 ? S 0:00 " + pattern_ + "\"\n");
    setenv("PATH", "/usr/local/bin:/usr/bin:/bin", 1);
    Process live(pattern_ + "live");

    g_starts.store(0);
    const Refresh listed = RefreshSntp(pattern_ + "live");
    const Refresh gone = RefreshSntp(pattern_ + "none");
    t::WriteFile(kStore, "[sntp-" + pattern_ + "]\ninstanceid = Corvex:SNTP:1\njobstate = 4\n");
    ConcreteJob_list *list = nullptr;
    EXPECT_EQ(enum_all_ConcreteJob(&list), 0);
    free_ConcreteJob_list(list);
    EXPECT_EQ(g_starts.load(), 0);

    EXPECT_EQ(listed.result, 0);
    EXPECT_EQ(listed.state, "4");
    EXPECT_EQ(gone.result, 0);
    EXPECT_EQ(gone.state, "7");
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), 0) << "only the test's own child is left";
}

// No process table to read fails the refresh, and the job stays as it was:
// not even a folder on /proc that looks like one counts.
TEST_F(ProcessLister, UnreadableTableFailsTheRefresh)
{
    struct Case {
        const char *name;
        std::function<void()> fill;
    };
    const std::string pattern = pattern_;
    const Case cases[] = {
        {"nothing on /proc", {}},
        {"a look-alike on /proc",
         [&] {
             mkdir("/proc/1", 0755);
             t::WriteFile("/proc/1/cmdline", pattern + std::string(1, '\0'));
             t::WriteFile("/proc/1/status", "Name:\tx\nUid:\t" + std::to_string(geteuid()) + "\t" +
                                                std::to_string(geteuid()) + "\t0\t0\n");
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const t::ProcessTableHidden hidden(c.fill);
        ASSERT_TRUE(hidden.ok()) << std::strerror(errno);
        const Refresh r = RefreshSntp(pattern);
        EXPECT_EQ(r.result, 1);
        EXPECT_EQ(r.state, "4");
    }
}

namespace store = corvex::store;

// This binary's FindProcess: its answer, and whether it read the whole table.
struct Check {
    store::Listing listing;
    bool scanned;
};

Check Find(const std::string &pattern)
{
    const unsigned long before = store::TableReads();
    const store::Listing listing = store::FindProcess(pattern.c_str());
    return {listing, store::TableReads() != before};
}

store::Listing PsListing(const std::string &pattern)
{
    return PsLists(pattern) ? store::Listing::Listed : store::Listing::NotListed;
}

// Keeps the process with this id for the pattern, its start time moved by
// shift (another start time: the id has come round to another process).
void Keep(const std::string &pattern, pid_t pid, long long shift = 0)
{
    store::ProcessIdentity identity;
    ASSERT_TRUE(store::Identify(pid, identity));
    identity.startTime += static_cast<unsigned long long>(shift);
    store::KeepMatch(pattern.c_str(), identity);
}

// Waits, bounded, until a process's command line no longer holds text.
bool CommandLineLoses(pid_t pid, const std::string &text)
{
    for (int i = 0; i < 5000; ++i) {
        const auto cmdline = t::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
        if (cmdline && cmdline->find(text) == std::string::npos)
            return true;
        usleep(1000);
    }
    return false;
}

// Once a process matched, the next check reads no table while that process
// still matches: each kind of line the table shows.
TEST_F(ProcessLister, KeptMatchAnswersWithoutTheTable)
{
    struct Case {
        std::string name;
        std::string pattern;
    };
    std::vector<Case> cases;
    Process daemon("/usr/sbin/" + pattern_ + "d");
    cases.push_back({"a live daemon", pattern_ + "d"});
    Process longer(std::string(5000, 'q') + pattern_ + "long");
    cases.push_back({"a command line longer than a page", pattern_ + "long"});
    const std::string zombieName = "cy" + std::to_string(getpid());
    Zombie zombie(zombieName);
    cases.push_back({"a zombie, by its name", "[" + zombieName + "] <defunct>"});
    if (const auto thread = KernelThread(); thread && *thread->listed)
        cases.push_back({"a kernel thread", thread->pattern});

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Check first = Find(c.pattern);
        EXPECT_EQ(first.listing, store::Listing::Listed);
        EXPECT_TRUE(first.scanned);
        const Check again = Find(c.pattern);
        EXPECT_EQ(again.listing, store::Listing::Listed);
        EXPECT_FALSE(again.scanned);
    }
    // The library's own refresh keeps its match too: asked twice, as ps says.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name + ", refreshed");
        for (int round = 0; round < 2; ++round)
            EXPECT_EQ(RefreshSntp(c.pattern).state, "4");
    }
}

// Any doubt about the kept process reads the whole table, whose answer is ps's.
TEST_F(ProcessLister, DoubtAboutTheKeptMatchReadsTheTable)
{
    {
        SCOPED_TRACE("the process has ended");
        Process ended(pattern_ + "ended");
        ASSERT_EQ(Find(pattern_ + "ended").listing, store::Listing::Listed);
        ended.Kill();
        const Check c = Find(pattern_ + "ended");
        EXPECT_TRUE(c.scanned);
        EXPECT_EQ(c.listing, store::Listing::NotListed);
        EXPECT_EQ(c.listing, PsListing(pattern_ + "ended"));
        EXPECT_TRUE(Find(pattern_ + "ended").scanned) << "nothing is kept for a pattern not listed";
    }
    {
        SCOPED_TRACE("the process has ended, another one matches");
        Process kept(pattern_ + "twin");
        Process other(pattern_ + "twin");
        Keep(pattern_ + "twin", kept.pid());
        ASSERT_FALSE(Find(pattern_ + "twin").scanned);
        kept.Kill();
        const Check c = Find(pattern_ + "twin");
        EXPECT_TRUE(c.scanned);
        EXPECT_EQ(c.listing, store::Listing::Listed);
        EXPECT_FALSE(Find(pattern_ + "twin").scanned) << "the other one is kept";
    }
    {
        SCOPED_TRACE("its id now belongs to a process of another start time");
        Process reused(pattern_ + "reused");
        for (const long long shift : {1LL, -1LL}) {
            Keep(pattern_ + "reused", reused.pid(), shift);
            const Check c = Find(pattern_ + "reused");
            EXPECT_TRUE(c.scanned);
            EXPECT_EQ(c.listing, store::Listing::Listed);
            EXPECT_FALSE(Find(pattern_ + "reused").scanned) << "the process itself is kept now";
        }
    }
    {
        SCOPED_TRACE("it has executed a program that does not match");
        Process shell("/bin/sh", {pattern_ + "execs", "-c", "read x; exec /bin/sleep 300"});
        ASSERT_EQ(Find(pattern_ + "execs").listing, store::Listing::Listed);
        ASSERT_FALSE(Find(pattern_ + "execs").scanned);
        ASSERT_TRUE(shell.Send("\n"));
        ASSERT_TRUE(CommandLineLoses(shell.pid(), pattern_));
        const Check c = Find(pattern_ + "execs");
        EXPECT_TRUE(c.scanned);
        EXPECT_EQ(c.listing, store::Listing::NotListed);
        EXPECT_EQ(c.listing, PsListing(pattern_ + "execs"));
    }
    if (geteuid() == 0) {
        SCOPED_TRACE("another user's process, its own start time");
        Process other("/bin/sleep", {pattern_ + "other", "300"}, 4242);
        ASSERT_TRUE(other.Running());
        Keep(pattern_ + "other", other.pid());
        const Check c = Find(pattern_ + "other");
        EXPECT_TRUE(c.scanned);
        EXPECT_EQ(c.listing, store::Listing::NotListed);
    }
    {
        SCOPED_TRACE("a look-alike of the kept process's files on /proc");
        Process live(pattern_ + "hidden");
        store::ProcessIdentity identity;
        ASSERT_TRUE(store::Identify(live.pid(), identity));
        store::KeepMatch((pattern_ + "hidden").c_str(), identity);
        const std::string folder = "/proc/" + std::to_string(live.pid());
        const std::string stat = t::ReadFile(folder + "/stat").value_or("");
        const std::string status = t::ReadFile(folder + "/status").value_or("");
        const std::string cmdline = t::ReadFile(folder + "/cmdline").value_or("");
        const t::ProcessTableHidden hidden([&] {
            mkdir(folder.c_str(), 0755);
            t::WriteFile(folder + "/stat", stat);
            t::WriteFile(folder + "/status", status);
            t::WriteFile(folder + "/cmdline", cmdline);
        });
        ASSERT_TRUE(hidden.ok()) << std::strerror(errno);
        const Check c = Find(pattern_ + "hidden");
        EXPECT_TRUE(c.scanned);
        EXPECT_EQ(c.listing, store::Listing::Failed);
    }
}

}  // namespace
