// One listing cycle of the job store (the purge pass, then the listing) on
// stores of 10 to 10,000 jobs, beside the floor for the same file: one
// iniparser load plus one dump. The ratio of the two is printed per size.
// Then the same cycle against the reading floor (read the file and compare it
// with a kept copy of its bytes), and a changing store: one expired job
// appended before each cycle, for its purge to remove.
//
// The store's path is fixed, so the program first moves itself into a private
// mount namespace with a fresh tmpfs on /tmp and never touches the machine's
// own store. It refuses to run when it cannot.
//
//   ./bench_store                      (as root)
//   ./bench_store --benchmark_filter=/1000$
#include "BenchStore.h"

#include "ConcreteJob.h"
#include "base/StorePaths.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

const char kProgram[] = "bench_store";

// The shared generator, but a store that cannot be written ends the run.
void WriteStore(int n)
{
    if (!corvex::bench::WriteStore(n)) {
        std::perror(CONCRETE_JOB_STORE);
        std::exit(1);
    }
}

// One cycle, not timed: a broker's first request after a change parses
// the store; the cycles timed here are the steady ones after it.
bool WarmUp()
{
    ConcreteJob_list *list = nullptr;
    const bool ok = InitializeJob() == 0 && enum_all_ConcreteJob(&list) == 0;
    free_ConcreteJob_list(list);
    return ok;
}

void BM_ListingCycle(benchmark::State &state)
{
    WriteStore(static_cast<int>(state.range(0)));
    if (!WarmUp()) {
        state.SkipWithError("listing cycle failed");
        return;
    }
    for (auto _ : state) {
        ConcreteJob_list *list = nullptr;
        const int purged = InitializeJob();
        const int listed = enum_all_ConcreteJob(&list);
        free_ConcreteJob_list(list);
        if (purged != 0 || listed != 0) {
            state.SkipWithError("listing cycle failed");
            break;
        }
    }
}

// The same cycle with the last job a running SNTP job whose process is alive:
// every cycle reads the process table.
void BM_ListingCycleRunningSntp(benchmark::State &state)
{
    const corvex::bench::LiveDaemon daemon;
    if (!daemon.ok() ||
        !corvex::bench::WriteStoreWithRunningSntp(static_cast<int>(state.range(0)), daemon.pattern())) {
        state.SkipWithError("cannot start the daemon or write the store");
        return;
    }
    for (auto _ : state) {
        ConcreteJob_list *list = nullptr;
        const int purged = InitializeJob();
        const int listed = enum_all_ConcreteJob(&list);
        const ConcreteJob_list *last = list;
        while (last != nullptr && last->next != nullptr)
            last = last->next;
        const bool running = last != nullptr && last->data != nullptr && last->data->JobState == 4;
        free_ConcreteJob_list(list);
        if (purged != 0 || listed != 0 || !running) {
            state.SkipWithError("listing cycle failed or the SNTP job did not stay Running");
            break;
        }
    }
}

void BM_LoadAndDump(benchmark::State &state)
{
    WriteStore(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        if (!corvex::bench::LoadAndDump()) {
            state.SkipWithError("load or open failed");
            break;
        }
    }
}

// The changing store: before every cycle another component appends one
// expired job (not timed), which the cycle's purge removes and writes.
void BM_ListingCycleChanging(benchmark::State &state)
{
    WriteStore(static_cast<int>(state.range(0)));
    long serial = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const bool appended = corvex::bench::AppendExpiredJob(++serial);
        state.ResumeTiming();
        ConcreteJob_list *list = nullptr;
        const int purged = InitializeJob();
        const int listed = enum_all_ConcreteJob(&list);
        free_ConcreteJob_list(list);
        if (!appended || purged != 0 || listed != 0) {
            state.SkipWithError("changing cycle failed");
            break;
        }
    }
}

void BM_ReadAndCompare(benchmark::State &state)
{
    WriteStore(static_cast<int>(state.range(0)));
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

BENCHMARK(BM_ListingCycle)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListingCycleRunningSntp)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadAndDump)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListingCycleChanging)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadAndCompare)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// Keeps each benchmark's real time for the ratio table: the median when
// repetitions were asked for, else the single run's.
class Collector : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if ((run.run_type != Run::RT_Iteration && !median) || run.error_occurred)
                continue;
            const std::string name = run.benchmark_name();
            const std::size_t slash = name.find('/');
            if (slash == std::string::npos)
                continue;
            const long jobs = std::stol(name.substr(slash + 1));
            times[jobs][name.substr(0, slash)] = run.GetAdjustedRealTime();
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
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();

    std::printf("\n%8s %14s %14s %8s\n", "jobs", "cycle (ms)", "floor (ms)", "ratio");
    for (const auto &[jobs, byName] : collector.times) {
        const auto cycle = byName.find("BM_ListingCycle");
        const auto floor = byName.find("BM_LoadAndDump");
        if (cycle == byName.end() || floor == byName.end() || floor->second <= 0)
            continue;
        std::printf("%8ld %14.3f %14.3f %8.2f\n", jobs, cycle->second, floor->second,
                    cycle->second / floor->second);
    }
    std::printf("\none running SNTP job whose process is alive (%d processes)\n",
                corvex::bench::ProcessCount());
    std::printf("%8s %14s %14s %12s\n", "jobs", "cycle (ms)", "with it (ms)", "added (ms)");
    for (const auto &[jobs, byName] : collector.times) {
        const auto cycle = byName.find("BM_ListingCycle");
        const auto sntp = byName.find("BM_ListingCycleRunningSntp");
        if (cycle == byName.end() || sntp == byName.end())
            continue;
        std::printf("%8ld %14.3f %14.3f %12.3f\n", jobs, cycle->second, sntp->second,
                    sntp->second - cycle->second);
    }

    // The unchanged cycle against the reading floor (read the store and
    // compare it with a kept copy of its bytes).
    std::printf("\n%8s %14s %14s %8s\n", "jobs", "cycle (ms)", "read (ms)", "ratio");
    for (const auto &[jobs, byName] : collector.times) {
        const auto cycle = byName.find("BM_ListingCycle");
        const auto read = byName.find("BM_ReadAndCompare");
        if (cycle == byName.end() || read == byName.end() || read->second <= 0)
            continue;
        std::printf("%8ld %14.3f %14.4f %8.2f\n", jobs, cycle->second, read->second,
                    cycle->second / read->second);
    }

    // The changing store (one expired job purged in every cycle) against today's floor.
    std::printf("\n%8s %14s %14s %8s\n", "jobs", "changing (ms)", "floor (ms)", "ratio");
    for (const auto &[jobs, byName] : collector.times) {
        const auto changing = byName.find("BM_ListingCycleChanging");
        const auto floor = byName.find("BM_LoadAndDump");
        if (changing == byName.end() || floor == byName.end() || floor->second <= 0)
            continue;
        std::printf("%8ld %14.3f %14.3f %8.2f\n", jobs, changing->second, floor->second,
                    changing->second / floor->second);
    }
    return 0;
}
