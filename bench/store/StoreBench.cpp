// One listing cycle of the job store (the purge pass, then the listing) on
// stores of 10 to 10,000 jobs, beside the floor for the same file: one
// iniparser load plus one dump. The ratio of the two is printed per size; it
// should stay roughly flat as the store grows.
//
// The store's path is fixed, so the program first moves itself into a private
// mount namespace with a fresh tmpfs on /tmp and never touches the machine's
// own store. It refuses to run when it cannot.
//
//   ./bench_store                      (as root)
//   ./bench_store --benchmark_filter=/1000$
#include "ConcreteJob.h"
#include "StorePaths.h"

#include <iniparser.h>

#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <unistd.h>

namespace {

bool WriteSmall(const char *path, const std::string &text)
{
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

bool EnterPrivateTmp()
{
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    int flags = CLONE_NEWNS;
    if (uid != 0)
        flags |= CLONE_NEWUSER;
    if (unshare(flags) != 0) {
        std::fprintf(stderr, "bench_store: cannot make a private mount namespace: %s\n",
                     std::strerror(errno));
        return false;
    }
    if (uid != 0) {
        WriteSmall("/proc/self/setgroups", "deny");
        if (!WriteSmall("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !WriteSmall("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
            std::fprintf(stderr, "bench_store: cannot map the user namespace\n");
            return false;
        }
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
        std::fprintf(stderr, "bench_store: cannot mount a private /tmp: %s\n", std::strerror(errno));
        return false;
    }
    return true;
}

// A store of n jobs of every kind, none of which the purge removes and none
// of which starts a process: CLP jobs with error data, finished firmware
// updates and SNTP jobs with a long time before removal, running power-on-time
// jobs.
void WriteStore(int n)
{
    FILE *f = std::fopen(CONCRETE_JOB_STORE, "w");
    if (f == nullptr) {
        std::perror(CONCRETE_JOB_STORE);
        std::exit(1);
    }
    const long long now = static_cast<long long>(std::time(nullptr));
    for (int i = 0; i < n; ++i) {
        switch (i % 4) {
        case 0:
            std::fprintf(f,
                         "[clpjob-%d]\ninstanceid = Corvex:clpjob:%d\njobstate = 10\n"
                         "jobstatus = Failed\nerrortype = 4\nmessage = Disk full\n\n",
                         i, i);
            break;
        case 1:
            std::fprintf(f,
                         "[pid-%d]\ninstanceid = Corvex:FirmwareUpdate:%d\njobstate = 7\n"
                         "jobstatus = Process Complete\njobfinishtime = %lld\n"
                         "timebeforeremoval = 00000000990000.000000:000\n\n",
                         100000 + i, i, now);
            break;
        case 2:
            std::fprintf(f,
                         "[sntp-ntpd%d]\ninstanceid = Corvex:SNTP:%d\njobstate = 7\n"
                         "jobstatus = Completed\njobfinishtime = %lld\n\n",
                         i, i, now);
            break;
        default:
            std::fprintf(f,
                         "[powerontime-%d]\ninstanceid = Corvex:PowerOnTime:%d\njobstate = 4\n"
                         "jobstatus = Running\n\n",
                         i, i);
            break;
        }
    }
    std::fclose(f);
}

void BM_ListingCycle(benchmark::State &state)
{
    WriteStore(static_cast<int>(state.range(0)));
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

void BM_LoadAndDump(benchmark::State &state)
{
    WriteStore(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        dictionary *d = iniparser_load(CONCRETE_JOB_STORE);
        FILE *out = std::fopen("/tmp/floor.ini", "w");
        if (d == nullptr || out == nullptr) {
            state.SkipWithError("load or open failed");
            break;
        }
        iniparser_dump_ini(d, out);
        std::fclose(out);
        iniparser_freedict(d);
    }
}

BENCHMARK(BM_ListingCycle)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadAndDump)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// Keeps each run's mean real time for the ratio table.
class Collector : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred)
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
    if (!EnterPrivateTmp())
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
    return 0;
}
