// Several broker threads read the store (and call the two methods) through
// one host while another process appends jobs under the same store lock: no
// call fails and no job is ever missing from what a call sees.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "CimTestSupport.h"

namespace {

using namespace corvex::test::cim;
using cmpihost::OpResult;
using corvex::test::WriteFile;

constexpr int kOriginalJobs = 5;
constexpr int kAddedJobs = 40;
constexpr int kReaders = 6;
constexpr int kRounds = 25;

std::string OriginalID(int i) { return "Corvex:Other:" + std::to_string(i); }
std::string AddedID(int i) { return "Corvex:Added:" + std::to_string(i); }

// The writer process: appends one job at a time, each a whole new store put
// in place by rename while it holds the store lock. After the first append it
// waits for a token, which a reader leaves when it sees more added jobs than
// before, so appends and reads interleave (once the readers are done, tokens
// read as end of file and the writer goes on alone). Exits 0 when every
// append went through.
[[noreturn]] void AppendJobs(int tokenFd)
{
    int failures = 0;
    for (int i = 0; i < kAddedJobs && failures == 0; ++i) {
        char token;
        if (i > 0 && ::read(tokenFd, &token, 1) < 0)
            ++failures;
        if (GetFileLock(kStore, CONCRETE_JOB_LOCK_MODE) != 0) {
            ++failures;
            break;
        }
        std::string text;
        {
            std::ifstream in(kStore);
            std::ostringstream s;
            s << in.rdbuf();
            text = s.str();
        }
        text += "\n" + PlainJob("added-" + std::to_string(i), AddedID(i));
        const std::string temp = std::string(kStore) + ".writer";
        {
            std::ofstream out(temp, std::ios::trunc);
            out << text;
            out.close();
            if (!out.good())
                ++failures;
        }
        if (::rename(temp.c_str(), kStore) != 0)
            ++failures;
        ReleaseFileLock(kStore, CONCRETE_JOB_LOCK_MODE);
    }
    ::_exit(failures == 0 ? 0 : 1);
}

class Concurrency : public ProviderTest {
protected:
    static cmpihost::HostOptions Quiet()
    {
        cmpihost::HostOptions options;
        options.callLog = false;
        return options;
    }
    Concurrency() : ProviderTest(Quiet()) {}

    // What a reader found wrong with one answer; empty when it was sound.
    // Every original job (and each of the extra ones) is there, and the added
    // ones form an unbroken run 0..n-1 that never shrinks for this reader.
    static std::string Check(const OpResult &r, const std::multiset<std::string> &ids, int &added,
                             const std::vector<std::string> &extra = {})
    {
        if (!r.ok())
            return "call failed: " + r.describe();
        if (!r.records.completedOnce())
            return "no single completion";
        for (int i = 0; i < kOriginalJobs; ++i)
            if (ids.count(OriginalID(i)) != 1)
                return "lost " + OriginalID(i);
        for (const std::string &id : extra)
            if (ids.count(id) != 1)
                return "lost " + id;
        const int seen =
            static_cast<int>(ids.size()) - kOriginalJobs - static_cast<int>(extra.size());
        for (int i = 0; i < seen; ++i)
            if (ids.count(AddedID(i)) != 1)
                return "added jobs not a run: missing " + AddedID(i);
        if (seen < added)
            return "fewer added jobs than before";
        added = seen;
        return {};
    }
};

TEST_F(Concurrency, ReadersAndAnAppendingProcessLoseNoJob)
{
    std::string store;
    for (int i = 0; i < kOriginalJobs; ++i)
        store += PlainJob("job-" + std::to_string(i), OriginalID(i));
    WriteFile(kStore, store);
    // Waits here are for the other readers and the writer, never a failure.
    FwSim_SetLockTimeoutMs(120000);

    // A socket pair, not a pipe: a token left after the writer ended must not raise SIGPIPE.
    int tokens[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, tokens), 0);
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        ::close(tokens[1]);
        AppendJobs(tokens[0]);
    }
    ::close(tokens[0]);
    auto leaveToken = [&] {
        if (::send(tokens[1], "t", 1, MSG_DONTWAIT | MSG_NOSIGNAL) != 1) {
            // buffer full, or the writer is done
        }
    };

    std::mutex mu;
    std::vector<std::string> problems;
    auto read = [&](int t) {
        int added = 0;
        auto report = [&](const std::string &what, const std::string &problem) {
            std::lock_guard<std::mutex> lock(mu);
            problems.push_back("reader " + std::to_string(t) + " " + what + ": " + problem);
        };
        for (int round = 0; round < kRounds; ++round) {
            cmpihost::Request scope(host);
            const OpResult names = host.enumerateInstanceNames(nullptr, ClassPath());
            const int before = added;
            std::string problem = Check(names, KeysOf(names.records), added);
            if (!problem.empty())
                return report("names", problem);
            const OpResult instances = host.enumerateInstances(nullptr, ClassPath());
            problem = Check(instances, IdsOf(instances.records), added);
            if (!problem.empty())
                return report("instances", problem);
            if (added > before)
                leaveToken();
            const std::string id = OriginalID((t + round) % kOriginalJobs);
            const OpResult one = host.getInstance(nullptr, JobPath(id));
            if (!one.ok() || one.records.instances().size() != 1 || IdOf(one.records.instances()[0]) != id)
                return report("get " + id, one.describe());
        }
    };
    // The builders' fixed lines go to a file, not the test log.
    corvex::test::CaptureStdout([&] {
        std::vector<std::thread> readers;
        for (int t = 0; t < kReaders; ++t)
            readers.emplace_back(read, t);
        for (std::thread &reader : readers)
            reader.join();
        ::close(tokens[1]);
    });
    int status = -1;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer status " << status;
    for (const std::string &problem : problems)
        ADD_FAILURE() << problem;

    const OpResult final = host.enumerateInstanceNames(nullptr, ClassPath());
    ASSERT_TRUE(final.ok()) << final.describe();
    std::multiset<std::string> expected;
    for (int i = 0; i < kOriginalJobs; ++i)
        expected.insert(OriginalID(i));
    for (int i = 0; i < kAddedJobs; ++i)
        expected.insert(AddedID(i));
    EXPECT_EQ(KeysOf(final.records), expected);
    EXPECT_TRUE(LockIsFree());
}

// Method calls join the readers: each answers, and the methods' own jobs
// are never lost while the writer replaces the store under them.
TEST_F(Concurrency, MethodCallsReadersAndAnAppendingProcessLoseNoJob)
{
    const std::string powerOnTime = "Corvex:PowerOnTime:1";
    const std::string clpJob = "Corvex:clpjob:7";
    const std::vector<std::string> extra = {powerOnTime, clpJob};
    std::string store;
    for (int i = 0; i < kOriginalJobs; ++i)
        store += PlainJob("job-" + std::to_string(i), OriginalID(i));
    store += PlainJob("powerontime-1", powerOnTime, 4, "Running");
    store += "[clpjob-7]\ninstanceid = Corvex:clpjob:7\njobstate = 10\njobfinishtime = 4102444800\n"
             "errortype = 4\nmessage = Disk full\ncimstatuscode = 70000\n\n";
    WriteFile(kStore, store);
    WriteFile("/usr/local/bin/SetPowerOnTime", "#!/bin/sh\nexit 0\n");
    ASSERT_EQ(::chmod("/usr/local/bin/SetPowerOnTime", 0755), 0);
    ASSERT_EQ(FwSim_AllowUser("operator", "3"), 0);
    FwSim_SetLockTimeoutMs(120000);

    int tokens[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, tokens), 0);
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        ::close(tokens[1]);
        AppendJobs(tokens[0]);
    }
    ::close(tokens[0]);

    std::mutex mu;
    std::vector<std::string> problems;
    auto work = [&](int t) {
        int added = 0;
        auto report = [&](const std::string &what, const std::string &problem) {
            std::lock_guard<std::mutex> lock(mu);
            problems.push_back("thread " + std::to_string(t) + " " + what + ": " + problem);
        };
        for (int round = 0; round < kRounds / 5; ++round) {
            cmpihost::Request scope(host);
            const CMPIContext *ctx = host.newContext("operator");
            const OpResult instances = host.enumerateInstances(nullptr, ClassPath());
            const int before = added;
            const std::string problem = Check(instances, IdsOf(instances.records), added, extra);
            if (!problem.empty())
                return report("instances", problem);
            if (added > before && ::send(tokens[1], "t", 1, MSG_DONTWAIT | MSG_NOSIGNAL) != 1) {
                // buffer full, or the writer is done
            }
            const OpResult error = host.invokeMethod(ctx, JobPath(clpJob), "GetError", nullptr);
            const auto data = error.records.data();
            if (!error.ok() || data.size() != 1 || data[0].scalar.uint32 != 0 ||
                error.outArgs.arg("Error") == nullptr)
                return report("GetError", error.describe());
            CMPIArgs *in = host.newArgs();
            host.addArg(in, "RequestedState", cmpihost::Value::uint16(round % 2 == 0 ? 5 : 2));
            const OpResult change =
                host.invokeMethod(ctx, JobPath(powerOnTime), "RequestStateChange", in);
            if (!change.ok() || change.records.data().size() != 1 || !change.records.completedOnce())
                return report("RequestStateChange", change.describe());
        }
    };
    corvex::test::CaptureStdout([&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < kReaders; ++t)
            threads.emplace_back(work, t);
        for (std::thread &thread : threads)
            thread.join();
        ::close(tokens[1]);
    });
    int status = -1;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer status " << status;
    for (const std::string &problem : problems)
        ADD_FAILURE() << problem;

    const OpResult final = host.enumerateInstanceNames(nullptr, ClassPath());
    ASSERT_TRUE(final.ok()) << final.describe();
    EXPECT_EQ(KeysOf(final.records).size(), static_cast<std::size_t>(kOriginalJobs + kAddedJobs + 2));
    EXPECT_EQ(KeysOf(final.records).count(powerOnTime), 1U);
    EXPECT_EQ(KeysOf(final.records).count(clpJob), 1U);
    EXPECT_TRUE(LockIsFree());
}

}  // namespace
