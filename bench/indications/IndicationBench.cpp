// The job-change watcher through the in-process host, one subscription:
//   - its CPU time while nothing changes, as milliseconds a minute (measured
//     over a shorter run and scaled), with no running job and with one
//     running firmware update (looked at once a second);
//   - the delay from a write of the store to its indication, and from a
//     change of the flash progress to its indication.
//
//   ./bench_indications [idle seconds (10)] [store writes (50)] [progress changes (5)]
//
// It moves itself into a private mount namespace with fresh tmpfs on /tmp
// and /var first (root, or unprivileged user namespaces), so neither the
// machine's store nor its flash-service state is touched.
#include "BenchStore.h"

#include "FirmwareServices.h"
#include "FwServicesControl.h"
#include "cmpihost/Host.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/mount.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
const char kProgram[] = "bench_indications";
const char kFilter[] = "SELECT * FROM CIM_InstModification WHERE SourceInstance ISA CIM_ConcreteJob";

double CpuSeconds()
{
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool WriteUnderLock(const std::string &text)
{
    if (GetFileLock(CONCRETE_JOB_STORE, 1) != 0)
        return false;
    FILE *f = std::fopen(CONCRETE_JOB_STORE, "w");
    const bool ok = f != nullptr && std::fputs(text.c_str(), f) >= 0;
    if (f != nullptr)
        std::fclose(f);
    ReleaseFileLock(CONCRETE_JOB_STORE, 1);
    return ok;
}

std::string Job(const std::string &status)
{
    return "[job-1]\ninstanceid = Corvex:Other:1\njobstate = 4\njobstatus = " + status + "\n\n";
}

class Arrivals {
public:
    cmpihost::IndicationSink sink()
    {
        return [this](const cmpihost::Indication &) {
            std::lock_guard<std::mutex> lock(mu_);
            times_.push_back(Clock::now());
            cv_.notify_all();
        };
    }
    // The arrival time of indication n (0-based); false after 5 s.
    bool wait(std::size_t n, Clock::time_point &at)
    {
        std::unique_lock<std::mutex> lock(mu_);
        if (!cv_.wait_for(lock, std::chrono::seconds(5), [&] { return times_.size() > n; }))
            return false;
        at = times_[n];
        return true;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Clock::time_point> times_;
};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void PrintDelays(FILE *report, const char *what, std::vector<double> delays)
{
    if (delays.empty()) {
        std::fprintf(report, "%-40s no indication arrived\n", what);
        return;
    }
    std::sort(delays.begin(), delays.end());
    std::fprintf(report, "%-40s n %3zu  median %8.1f ms  p90 %8.1f ms  max %8.1f ms\n", what, delays.size(),
                delays[delays.size() / 2], delays[delays.size() * 9 / 10], delays.back());
}

// Subscribes the benchmark's filter with its arrivals; says why not.
bool Subscribe(cmpihost::Host &host, Arrivals &arrivals, int &id)
{
    const cmpihost::OpResult subscribed = host.subscribe(nullptr, kFilter, "WQL", arrivals.sink(), &id);
    if (!subscribed.ok())
        std::fprintf(stderr, "%s: cannot subscribe: %s\n", kProgram, subscribed.describe().c_str());
    return subscribed.ok();
}

// The watcher's CPU time over seconds of nothing changing, per minute.
double IdleCpuMsPerMinute(cmpihost::Host &host, int seconds)
{
    Arrivals none;
    int id = 0;
    if (!host.subscribe(nullptr, kFilter, "WQL", none.sink(), &id).ok())
        return -1;
    const double before = CpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double used = CpuSeconds() - before;
    host.unsubscribe(id);
    return used * 1000.0 * 60.0 / seconds;
}

}  // namespace

int main(int argc, char **argv)
{
    const int idleSeconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const int writes = argc > 2 ? std::max(1, std::atoi(argv[2])) : 50;
    const int progressChanges = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
    if (!corvex::bench::EnterPrivateTmp(kProgram))
        return 1;
    if (::mount("tmpfs", "/var", "tmpfs", MS_NOSUID | MS_NODEV, "mode=755") != 0) {
        std::fprintf(stderr, "%s: cannot mount a private /var\n", kProgram);
        return 1;
    }
    // The provider's fixed prints go nowhere, as a broker daemon's would.
    std::fflush(stdout);
    const int reportFd = ::dup(STDOUT_FILENO);
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (reportFd < 0 || devNull < 0 || ::dup2(devNull, STDOUT_FILENO) < 0)
        return 1;
    ::close(devNull);
    FILE *report = ::fdopen(reportFd, "w");
    if (report == nullptr)
        return 1;
    std::setvbuf(report, nullptr, _IOLBF, 0);

    cmpihost::HostOptions options;
    options.callLog = false;
    cmpihost::Host host(options);
    const auto loaded = host.loadProvider(CORVEX_PROVIDER_LIBRARY, "Corvex_ConcreteJobProvider",
                                          {"CIM_ConcreteJob"});
    if (!loaded.ok) {
        std::fprintf(stderr, "%s: cannot load the provider: %s\n", kProgram, loaded.error.c_str());
        return 1;
    }

    // Idle: 100 finished jobs of every kind, nothing running that needs a look.
    corvex::bench::WriteStore(100);
    std::fprintf(report, "%-40s %8.3f ms/min (goal < 10), over %d s\n",
                 "idle CPU, no running job", IdleCpuMsPerMinute(host, idleSeconds), idleSeconds);
    // One running firmware update, looked at once a second.
    std::fclose(std::fopen(FLASHER_MARKER_FILE, "w"));
    FwSim_SetFlashProgressText("10");
    WriteUnderLock("[pid-4242]\ninstanceid = Corvex:FirmwareUpdate:4242\njobstate = 4\n\n");
    std::fprintf(report, "%-40s %8.3f ms/min, over %d s\n", "CPU, one running firmware update",
                 IdleCpuMsPerMinute(host, idleSeconds), idleSeconds);

    // Store writes: each waited for before the next, so none coalesce.
    {
        WriteUnderLock(Job("start"));
        Arrivals arrivals;
        int id = 0;
        if (!Subscribe(host, arrivals, id))
            return 1;
        std::vector<double> delays;
        for (int i = 0; i < writes; ++i) {
            const auto written = Clock::now();
            if (!WriteUnderLock(Job("step " + std::to_string(i))))
                break;
            Clock::time_point at;
            if (!arrivals.wait(static_cast<std::size_t>(i), at))
                break;
            delays.push_back(Ms(at - written));
        }
        host.unsubscribe(id);
        PrintDelays(report, "store write to indication (goal < 100)", delays);
    }

    // Flash progress: told at the next look, within a second.
    {
        FwSim_SetFlashProgressText("10");
        WriteUnderLock("[pid-4242]\ninstanceid = Corvex:FirmwareUpdate:4242\njobstate = 4\n\n");
        Arrivals arrivals;
        int id = 0;
        if (!Subscribe(host, arrivals, id))
            return 1;
        std::vector<double> delays;
        for (int i = 0; i < progressChanges; ++i) {
            const auto changed = Clock::now();
            FwSim_SetFlashProgressText(std::to_string(20 + i * 10).c_str());
            Clock::time_point at;
            if (!arrivals.wait(static_cast<std::size_t>(i), at))
                break;
            delays.push_back(Ms(at - changed));
        }
        host.unsubscribe(id);
        PrintDelays(report, "flash progress to indication (<= 1 look)", delays);
    }
    FwSim_ResetFlash();
    std::fclose(report);
    return 0;
}
