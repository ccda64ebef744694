// Enumerate-instances of CIM_ConcreteJob through the in-process host (one
// Request scope per call, call log off) on stores of 10 to 10,000 jobs,
// beside the floor for the same file: one iniparser load plus one dump. The
// ratio of the two is printed per size. Then enumerate against the reading
// floor (read the file, compare it with a kept copy of its bytes), and a
// changing store: one expired job appended before each enumerate, for its purge.
//
// The store's path is fixed, so the program first moves itself into a private
// mount namespace with a fresh tmpfs on /tmp and never touches the machine's
// own store. It refuses to run when it cannot.
//
//   ./bench_host                      (as root)
//   ./bench_host --benchmark_filter=/1000$
//   CORVEX_BENCH_PROVIDER=/other/build/common/libcmpiCorvex_ConcreteJobProvider.so.1 ./bench_host
//
// The provider prints two lines per instance it builds; they go to /dev/null
// as a broker daemon's would. The report goes to the original standard output.
// Besides time, the enumerates report broker calls per instance (calls/inst,
// the host's count) and read/write system calls per request (rw/req).
#include "BenchStore.h"

#include "cmpihost/Host.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const char kProgram[] = "bench_host";

cmpihost::Host *g_host = nullptr;

// An unbuffered stream onto a descriptor: the report's own way out.
class FdBuf : public std::streambuf {
public:
    explicit FdBuf(int fd) : fd_(fd) {}

protected:
    int_type overflow(int_type c) override
    {
        if (c == traits_type::eof())
            return traits_type::not_eof(c);
        const char ch = traits_type::to_char_type(c);
        return ::write(fd_, &ch, 1) == 1 ? c : traits_type::eof();
    }
    std::streamsize xsputn(const char *s, std::streamsize n) override
    {
        std::streamsize done = 0;
        while (done < n) {
            const ssize_t w = ::write(fd_, s + done, static_cast<std::size_t>(n - done));
            if (w <= 0)
                break;
            done += w;
        }
        return done;
    }

private:
    int fd_;
};

// Read and write system calls of this process so far (/proc/self/io: syscr
// plus syscw); 0 when it cannot be read.
double ReadWriteCalls()
{
    std::FILE *f = std::fopen("/proc/self/io", "r");
    if (f == nullptr)
        return 0;
    char line[128];
    double total = 0;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        unsigned long long n = 0;
        if (std::sscanf(line, "syscr: %llu", &n) == 1 || std::sscanf(line, "syscw: %llu", &n) == 1)
            total += static_cast<double>(n);
    }
    std::fclose(f);
    return total;
}

// What the timed loop cost besides time: broker calls per instance (the
// host counts every call) and read/write system calls per request (the
// count's own reads of /proc/self/io left out).
void CountCalls(benchmark::State &state, cmpihost::Host &host, std::size_t jobs, unsigned long long calls0,
                double io0)
{
    const double requests = static_cast<double>(state.iterations());
    if (requests <= 0)
        return;
    const double calls = static_cast<double>(host.brokerCalls() - calls0);
    state.counters["calls/inst"] = jobs > 0 ? calls / requests / static_cast<double>(jobs) : 0;
    state.counters["rw/req"] = (ReadWriteCalls() - io0 - 2) / requests;
}

// One enumerate of all the jobs; false, with the benchmark skipped, when it
// fails or lists another number of jobs.
bool EnumerateOnce(benchmark::State &state, cmpihost::Host &host, std::size_t jobs)
{
    cmpihost::Request scope(host);
    const CMPIObjectPath *path = host.newObjectPath("root/cimv2", "CIM_ConcreteJob");
    const cmpihost::OpResult result = host.enumerateInstances(nullptr, path);
    if (result.ok() && result.records.count(cmpihost::Record::Kind::Instance) == jobs)
        return true;
    state.SkipWithError(("enumeration failed: " + result.describe()).c_str());
    return false;
}

void BM_HostEnumerateInstances(benchmark::State &state)
{
    const auto jobs = static_cast<std::size_t>(state.range(0));
    if (!corvex::bench::WriteStore(static_cast<int>(jobs))) {
        state.SkipWithError("cannot write the store");
        return;
    }
    cmpihost::Host &host = *g_host;
    // One enumerate, not timed: a broker's first request after a change
    // parses the store; the ones timed here are the steady ones after it.
    {
        cmpihost::Request scope(host);
        if (!host.enumerateInstances(nullptr, host.newObjectPath("root/cimv2", "CIM_ConcreteJob")).ok()) {
            state.SkipWithError("enumeration failed");
            return;
        }
    }
    const unsigned long long calls0 = host.brokerCalls();
    const double io0 = ReadWriteCalls();
    for (auto _ : state) {
        if (!EnumerateOnce(state, host, jobs))
            break;
    }
    CountCalls(state, host, jobs, calls0, io0);
}

// The same enumeration with the last job a running SNTP job whose process is
// alive: every request reads the process table.
void BM_HostEnumerateRunningSntp(benchmark::State &state)
{
    const auto jobs = static_cast<std::size_t>(state.range(0));
    const corvex::bench::LiveDaemon daemon;
    if (!daemon.ok() || !corvex::bench::WriteStoreWithRunningSntp(static_cast<int>(jobs), daemon.pattern())) {
        state.SkipWithError("cannot start the daemon or write the store");
        return;
    }
    cmpihost::Host &host = *g_host;
    const unsigned long long calls0 = host.brokerCalls();
    const double io0 = ReadWriteCalls();
    for (auto _ : state) {
        if (!EnumerateOnce(state, host, jobs))
            break;
    }
    CountCalls(state, host, jobs, calls0, io0);
    // Still Running: the process was found on every request.
    dictionary *d = iniparser_load(CONCRETE_JOB_STORE);
    const int state4 = d != nullptr ? iniparser_getint(d, ("sntp-" + daemon.pattern() + ":jobstate").c_str(), 0) : 0;
    iniparser_freedict(d);
    if (state4 != 4)
        state.SkipWithError("the SNTP job did not stay Running");
}

// The changing store: before every enumerate another component appends one
// expired job (not timed), which the enumerate's purge removes and writes.
void BM_HostEnumerateChanging(benchmark::State &state)
{
    const auto jobs = static_cast<std::size_t>(state.range(0));
    if (!corvex::bench::WriteStore(static_cast<int>(jobs))) {
        state.SkipWithError("cannot write the store");
        return;
    }
    cmpihost::Host &host = *g_host;
    long serial = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const bool appended = corvex::bench::AppendExpiredJob(++serial);
        state.ResumeTiming();
        if (!appended) {
            state.SkipWithError("cannot append the expired job");
            break;
        }
        if (!EnumerateOnce(state, host, jobs))
            break;
    }
}

void BM_ReadAndCompare(benchmark::State &state)
{
    if (!corvex::bench::WriteStore(static_cast<int>(state.range(0)))) {
        state.SkipWithError("cannot write the store");
        return;
    }
    std::string kept;
    if (!corvex::bench::ReadWhole(kept)) {
        state.SkipWithError("cannot read the store");
        return;
    }
    for (auto _ : state) {
        if (!corvex::bench::ReadAndCompare(kept)) {
            state.SkipWithError("read or compare failed");
            break;
        }
    }
}

void BM_LoadAndDump(benchmark::State &state)
{
    if (!corvex::bench::WriteStore(static_cast<int>(state.range(0)))) {
        state.SkipWithError("cannot write the store");
        return;
    }
    for (auto _ : state) {
        if (!corvex::bench::LoadAndDump()) {
            state.SkipWithError("load or open failed");
            break;
        }
    }
}

BENCHMARK(BM_HostEnumerateInstances)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostEnumerateRunningSntp)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadAndDump)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostEnumerateChanging)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadAndCompare)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// Keeps each benchmark's real time for the ratio table: the median when
// repetitions were asked for, else the single run's.
class Collector : public benchmark::ConsoleReporter {
public:
    explicit Collector(OutputOptions options) : ConsoleReporter(options) {}

    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if ((run.run_type != Run::RT_Iteration && !median) || run.error_occurred)
                continue;
            if (run.run_name.args.empty())
                continue;
            const long jobs = std::stol(run.run_name.args);
            times[jobs][run.run_name.function_name] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<long, std::map<std::string, double>> times;
};

}  // namespace

int main(int argc, char **argv)
{
    if (!corvex::bench::EnterPrivateTmp(kProgram))
        return 1;

    // The report keeps the real standard output; the provider's prints do not reach it.
    std::fflush(stdout);
    const int reportFd = ::dup(STDOUT_FILENO);
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (reportFd < 0 || devNull < 0 || ::dup2(devNull, STDOUT_FILENO) < 0) {
        std::fprintf(stderr, "%s: cannot set up the output\n", kProgram);
        return 1;
    }
    ::close(devNull);
    FdBuf reportBuf(reportFd);
    std::ostream report(&reportBuf);

    cmpihost::HostOptions options;
    options.callLog = false;
    auto host = std::make_unique<cmpihost::Host>(options);
    // Another build of the provider (CORVEX_BENCH_PROVIDER) runs on this host
    // for a comparison, e.g. the one of an earlier commit.
    const char *other = std::getenv("CORVEX_BENCH_PROVIDER");
    const std::string library = other != nullptr && *other != '\0' ? other : CORVEX_PROVIDER_LIBRARY;
    const auto loaded = host->loadProvider(library, "Corvex_ConcreteJobProvider", {"CIM_ConcreteJob"});
    if (!loaded.ok) {
        std::fprintf(stderr, "%s: cannot load the provider: %s\n", kProgram, loaded.error.c_str());
        return 1;
    }
    g_host = host.get();

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // Colours only for a terminal.
    Collector collector(::isatty(reportFd) ? benchmark::ConsoleReporter::OO_Defaults
                                           : benchmark::ConsoleReporter::OO_Tabular);
    collector.SetOutputStream(&report);
    collector.SetErrorStream(&report);
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();

    char line[128];
    std::snprintf(line, sizeof line, "\n%8s %14s %14s %8s\n", "jobs", "host (ms)", "floor (ms)", "ratio");
    report << line;
    for (const auto &[jobs, byName] : collector.times) {
        const auto viaHost = byName.find("BM_HostEnumerateInstances");
        const auto floor = byName.find("BM_LoadAndDump");
        if (viaHost == byName.end() || floor == byName.end() || floor->second <= 0)
            continue;
        std::snprintf(line, sizeof line, "%8ld %14.3f %14.3f %8.2f\n", jobs, viaHost->second,
                      floor->second, viaHost->second / floor->second);
        report << line;
    }
    std::snprintf(line, sizeof line, "\none running SNTP job whose process is alive (%d processes)\n",
                  corvex::bench::ProcessCount());
    report << line;
    std::snprintf(line, sizeof line, "%8s %14s %14s %12s\n", "jobs", "host (ms)", "with it (ms)", "added (ms)");
    report << line;
    for (const auto &[jobs, byName] : collector.times) {
        const auto viaHost = byName.find("BM_HostEnumerateInstances");
        const auto sntp = byName.find("BM_HostEnumerateRunningSntp");
        if (viaHost == byName.end() || sntp == byName.end())
            continue;
        std::snprintf(line, sizeof line, "%8ld %14.3f %14.3f %12.3f\n", jobs, viaHost->second,
                      sntp->second, sntp->second - viaHost->second);
        report << line;
    }

    // Enumerate against the reading floor (read the store and compare it
    // with a kept copy of its bytes), with its cost per job.
    std::snprintf(line, sizeof line, "\n%8s %14s %14s %8s %14s\n", "jobs", "host (ms)", "read (ms)", "ratio",
                  "per job (us)");
    report << line;
    for (const auto &[jobs, byName] : collector.times) {
        const auto viaHost = byName.find("BM_HostEnumerateInstances");
        const auto read = byName.find("BM_ReadAndCompare");
        if (viaHost == byName.end() || read == byName.end() || read->second <= 0)
            continue;
        std::snprintf(line, sizeof line, "%8ld %14.3f %14.4f %8.2f %14.2f\n", jobs, viaHost->second,
                      read->second, viaHost->second / read->second,
                      viaHost->second * 1000.0 / static_cast<double>(jobs));
        report << line;
    }

    // The changing store (one expired job purged by every enumerate) against today's floor.
    std::snprintf(line, sizeof line, "\n%8s %14s %14s %8s\n", "jobs", "changing (ms)", "floor (ms)", "ratio");
    report << line;
    for (const auto &[jobs, byName] : collector.times) {
        const auto changing = byName.find("BM_HostEnumerateChanging");
        const auto floor = byName.find("BM_LoadAndDump");
        if (changing == byName.end() || floor == byName.end() || floor->second <= 0)
            continue;
        std::snprintf(line, sizeof line, "%8ld %14.3f %14.3f %8.2f\n", jobs, changing->second,
                      floor->second, changing->second / floor->second);
        report << line;
    }
    report.flush();
    g_host = nullptr;
    host.reset();
    ::close(reportFd);
    return 0;
}
