// The kept match of the process check under a broker's threads and in a
// forked child: the answers stay those of the table.
#include "jobs/ProcessLister.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace store = corvex::store;

// A sleep whose command line holds name, killed and reaped at the end.
class Sleeper {
public:
    explicit Sleeper(const std::string &name)
    {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            execl("/bin/sleep", name.c_str(), "300", static_cast<char *>(nullptr));
            _exit(127);
        }
        close(ready[1]);
        char c;
        while (read(ready[0], &c, 1) > 0) {
        }
        close(ready[0]);
    }
    ~Sleeper()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Sleeper(const Sleeper &) = delete;
    Sleeper &operator=(const Sleeper &) = delete;
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// Threads check two live patterns and one without a process while another
// thread keeps planting identities of the wrong start time: every answer is
// the table's.
TEST(ProcessListerThreads, AnswersStayTheTablesUnderThreads)
{
    const std::string base = "corvexthreads" + std::to_string(getpid());
    Sleeper first(base + "first");
    Sleeper second(base + "second");
    store::ProcessIdentity wrong;
    ASSERT_TRUE(store::Identify(first.pid(), wrong));
    ++wrong.startTime;

    std::atomic<bool> done{false};
    std::atomic<int> wrongAnswers{0};
    std::thread spoiler([&] {
        while (!done.load()) {
            store::KeepMatch((base + "first").c_str(), wrong);
            store::KeepMatch((base + "none").c_str(), {first.pid(), wrong.startTime - 1});
        }
    });
    std::vector<std::thread> checkers;
    for (int i = 0; i < 4; ++i) {
        checkers.emplace_back([&] {
            for (int round = 0; round < 40; ++round) {
                if (store::FindProcess((base + "first").c_str()) != store::Listing::Listed ||
                    store::FindProcess((base + "second").c_str()) != store::Listing::Listed ||
                    store::FindProcess((base + "none").c_str()) != store::Listing::NotListed)
                    wrongAnswers.fetch_add(1);
            }
        });
    }
    for (std::thread &checker : checkers)
        checker.join();
    done.store(true);
    spoiler.join();
    EXPECT_EQ(wrongAnswers.load(), 0);
}

// A forked child uses what its parent kept, and finds a process of its own.
TEST(ProcessListerThreads, ForkedChildKeepsAnswering)
{
    const std::string base = "corvexforked" + std::to_string(getpid());
    Sleeper parents(base + "parents");
    ASSERT_EQ(store::FindProcess((base + "parents").c_str()), store::Listing::Listed);
    const pid_t child = fork();
    if (child == 0) {
        const unsigned long reads = store::TableReads();
        bool ok = store::FindProcess((base + "parents").c_str()) == store::Listing::Listed &&
                  store::TableReads() == reads;
        {
            Sleeper own(base + "own");
            ok = ok && store::FindProcess((base + "own").c_str()) == store::Listing::Listed;
        }
        ok = ok && store::FindProcess((base + "own").c_str()) == store::Listing::NotListed;
        _exit(ok ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
