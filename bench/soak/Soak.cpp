// Soak through the broker host: threads of mixed requests (enumerate names,
// enumerate instances, get instance, RequestStateChange on a power-on-time job
// and GetError on a CLP job, as a permitted user) while a child process adds
// and removes jobs under the store lock, the way other firmware components
// change the store. Every answer is checked as it comes, the store once more
// at the end, and the resident size after every round.
//
//   corvex_soak [--threads N] [--requests N] [--rounds N] [--slack-kib N]
//               [--writer-pause-us N] [--writer-jobs N] [--memory rss|heap]
//
// It moves itself into a private sandbox first (mount and network namespaces,
// tmpfs on /tmp, /var, /mnt and /usr/local/bin: root or unprivileged user
// namespaces), installs the power-on-time stand-in and a privilege table
// there, and never touches the machine's own store. Exit status 0 when every
// check held, 1 when one failed, 2 on a usage error.
#include "Sandbox.h"

#include "FirmwareServices.h"
#include "base/StorePaths.h"
#include "cmpihost/Host.h"

#include <iniparser.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <signal.h>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Sanitizer builds measure the sanitizer allocator's heap count (see HeapKiB).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CORVEX_SOAK_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define CORVEX_SOAK_HEAP 1
#endif
#endif

namespace {

constexpr bool SanitizerHeap()
{
#ifdef CORVEX_SOAK_HEAP
    return true;
#else
    return false;
#endif
}

const char kProgram[] = "corvex_soak";
const char kNameSpace[] = "root/cimv2";
const char kClass[] = "CIM_ConcreteJob";
const char kUser[] = "soak";
const char kPowerOnTimeJob[] = "Corvex:PowerOnTime:1";
const char kClpJob[] = "Corvex:clpjob:7";
const char kClpMessageID[] = "CLP0042";
const char kCalls[] = "/var/lib/poweron/calls";
// Jobs that are never purged during a run: 99 hours before removal.
const char kLongRemoval[] = "00000000990000.000000:000";
const char kStoreBusy[] = "Job Store Busy: the job store lock could not be taken";

// The jobs the store starts with; none of them goes away during a run.
const char *const kBaseJobs[] = {kPowerOnTimeJob, kClpJob, "Corvex:FirmwareUpdate:100001",
                                 "Corvex:SNTP:1", "Corvex:Other:1"};

// ---- options ----------------------------------------------------------------

struct Options {
    unsigned threads = 8;
    unsigned requests = 1000;  // per thread and round
    unsigned rounds = 5;
    // Growth over the first round's figure that still counts as flat: 1 MiB
    // (glibc keeps freed memory in per-thread arenas and caches, a little
    // differently each round, and code and data pages the program touches
    // first in a later round count in VmRSS too); 256 KiB of the sanitizer's
    // heap count, which moves only with what the program holds. 0: that default.
    unsigned slackKiB = 0;
    unsigned writerPauseUs = 2000;
    unsigned writerJobs = 24;  // writer jobs kept in the store (one out, one in)
    bool heap = SanitizerHeap();  // see HeapKiB
};

bool ParseCount(const char *text, unsigned low, unsigned high, unsigned &out)
{
    if (text == nullptr)
        return false;
    const char *end = text + std::strlen(text);
    unsigned value = 0;
    const auto [stop, ec] = std::from_chars(text, end, value, 10);
    if (ec != std::errc() || stop != end || value < low || value > high)
        return false;
    out = value;
    return true;
}

void Usage(FILE *to)
{
    std::fprintf(to,
                 "usage: %s [--threads N] [--requests N] [--rounds N] [--slack-kib N]\n"
                 "          [--writer-pause-us N] [--writer-jobs N] [--memory rss|heap]\n"
                 "  --threads N          request threads (default 8)\n"
                 "  --requests N         requests per thread and round (default 1000)\n"
                 "  --rounds N           rounds; memory is taken after each (default 5)\n"
                 "  --slack-kib N        growth over round 1 still counted flat (default 1024,\n"
                 "                       256 for the heap of a sanitizer build)\n"
                 "  --writer-pause-us N  the writer's pause between two changes (default 2000)\n"
                 "  --writer-jobs N      writer jobs in the store at once (default 24)\n"
                 "  --memory rss|heap    what the flatness check takes: VmRSS or the heap in\n"
                 "                       use (default %s; heap under an emulator)\n",
                 kProgram, Options{}.heap ? "heap" : "rss");
}

// nullopt: usage error (already reported).
std::optional<Options> ParseOptions(int argc, char **argv, bool &help)
{
    Options o;
    struct Flag {
        const char *name;
        unsigned *field;
        unsigned low, high;
    };
    const Flag flags[] = {{"--threads", &o.threads, 1, 256},
                          {"--requests", &o.requests, 1, 10000000},
                          {"--rounds", &o.rounds, 1, 100000},
                          {"--slack-kib", &o.slackKiB, 1, 16777216},
                          {"--writer-pause-us", &o.writerPauseUs, 0, 1000000},
                          {"--writer-jobs", &o.writerJobs, 1, 10000}};
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            help = true;
            return o;
        }
        if (std::strcmp(argv[i], "--memory") == 0 && i + 1 < argc &&
            (std::strcmp(argv[i + 1], "rss") == 0 || std::strcmp(argv[i + 1], "heap") == 0)) {
            o.heap = std::strcmp(argv[++i], "heap") == 0;
            continue;
        }
        const Flag *flag = nullptr;
        for (const Flag &f : flags)
            if (std::strcmp(argv[i], f.name) == 0)
                flag = &f;
        if (flag == nullptr || i + 1 >= argc ||
            !ParseCount(argv[i + 1], flag->low, flag->high, *flag->field)) {
            std::fprintf(stderr, "%s: bad or unknown option '%s'%s\n", kProgram, argv[i],
                         flag != nullptr ? " (a whole number in range is needed)" : "");
            Usage(stderr);
            return std::nullopt;
        }
        ++i;
    }
    if (o.slackKiB == 0)
        o.slackKiB = SanitizerHeap() && o.heap ? 256 : 1024;
    return o;
}

// ---- what the writer and the readers share -----------------------------------

// Life of one writer job. A job is kAdded only once the store holding it is
// written, and kRemoving before the store without it is written.
enum JobLife : std::uint8_t { kUnused = 0, kAdding, kAdded, kRemoving, kRemoved };

constexpr std::uint32_t kMaxWriterJobs = 1U << 18;

struct Shared {
    std::atomic<std::uint32_t> next;  // writer job numbers handed out so far
    std::atomic<std::uint32_t> stop;
    std::atomic<std::uint32_t> adds;
    std::atomic<std::uint32_t> removes;
    std::atomic<std::uint8_t> life[kMaxWriterJobs];
};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free &&
                  std::atomic<std::uint8_t>::is_always_lock_free,
              "the writer and the readers are two processes");

// Shared with the writer across its fork, all pages present from the start
// (so the mapping adds nothing to the resident size as the run goes on).
Shared *MapShared()
{
    void *p = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE,
                     MAP_SHARED | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (p == MAP_FAILED)
        return nullptr;
    return new (p) Shared;  // fresh pages read as zeros: every counter 0, every job unused
}

std::string WriterSection(std::uint32_t k)
{
    return (k % 2 == 0 ? "clpjob-soak" : "pid-soak") + std::to_string(k);
}

std::string WriterID(std::uint32_t k)
{
    return (k % 2 == 0 ? "Corvex:clpjob:soak" : "Corvex:FirmwareUpdate:soak") + std::to_string(k);
}

// The writer job an InstanceID names, if any.
std::optional<std::uint32_t> WriterJobOf(std::string_view id)
{
    for (std::string_view prefix : {"Corvex:clpjob:soak", "Corvex:FirmwareUpdate:soak"}) {
        if (id.substr(0, prefix.size()) != prefix)
            continue;
        const std::string_view digits = id.substr(prefix.size());
        std::uint32_t k = 0;
        const char *const end = digits.data() + digits.size();
        const auto [stop, ec] = std::from_chars(digits.data(), end, k, 10);
        if (ec == std::errc() && stop == digits.data() + digits.size() && !digits.empty() &&
            WriterID(k) == id)
            return k;
    }
    return std::nullopt;
}

// ---- the writer process ------------------------------------------------------

struct DictionaryFree {
    void operator()(dictionary *d) const { iniparser_freedict(d); }
};
using Dictionary = std::unique_ptr<dictionary, DictionaryFree>;

// Rewrites the store in place from the dictionary (under the lock).
bool DumpStore(dictionary *d)
{
    FILE *f = std::fopen(CONCRETE_JOB_STORE, "w");
    if (f == nullptr)
        return false;
    iniparser_dump_ini(d, f);
    const bool written = std::fflush(f) == 0 && !std::ferror(f);
    return std::fclose(f) == 0 && written;
}

Dictionary LoadForWriter()
{
    struct stat st {};
    if (::stat(CONCRETE_JOB_STORE, &st) != 0 && errno == ENOENT)
        return Dictionary(dictionary_new(0));
    return Dictionary(iniparser_load(CONCRETE_JOB_STORE));
}

bool AddJob(Shared &shared, std::uint32_t k)
{
    Dictionary d = LoadForWriter();
    if (!d)
        return false;
    const std::string section = WriterSection(k);
    const std::string now = std::to_string(static_cast<long long>(std::time(nullptr)));
    struct Entry {
        const char *key;
        std::string value;
    };
    std::vector<Entry> entries = {{"instanceid", WriterID(k)},
                                  {"jobfinishtime", now},
                                  {"timebeforeremoval", kLongRemoval}};
    if (k % 2 == 0) {
        entries.push_back({"jobstate", "10"});
        entries.push_back({"jobstatus", "Failed"});
        entries.push_back({"errortype", "4"});
        entries.push_back({"messageid", "SOAK" + std::to_string(k)});
        entries.push_back({"message", "Soak job failed"});
    } else {
        entries.push_back({"jobstate", "7"});
        entries.push_back({"jobstatus", "Process Complete"});
    }
    if (iniparser_set(d.get(), section.c_str(), nullptr) != 0)
        return false;
    for (const Entry &e : entries)
        if (iniparser_set(d.get(), (section + ":" + e.key).c_str(), e.value.c_str()) != 0)
            return false;
    shared.life[k].store(kAdding);
    if (!DumpStore(d.get()))
        return false;
    shared.life[k].store(kAdded);
    shared.adds.fetch_add(1);
    return true;
}

bool RemoveJob(Shared &shared, std::uint32_t k)
{
    Dictionary d = LoadForWriter();
    if (!d)
        return false;
    const std::string section = WriterSection(k);
    const int n = iniparser_getsecnkeys(d.get(), section.c_str());
    if (n < 0)
        return false;
    std::vector<const char *> keys(static_cast<std::size_t>(n) + 1, nullptr);
    if (n > 0 && iniparser_getseckeys(d.get(), section.c_str(), keys.data()) == nullptr)
        return false;
    std::vector<std::string> names(keys.begin(), keys.begin() + n);
    for (const std::string &name : names)
        iniparser_unset(d.get(), name.c_str());
    iniparser_unset(d.get(), section.c_str());
    shared.life[k].store(kRemoving);
    if (!DumpStore(d.get()))
        return false;
    shared.life[k].store(kRemoved);
    shared.removes.fetch_add(1);
    return true;
}

// Fills the store with its jobs, then removes one and adds one by turns, one
// change per store lock, until told to stop or its parent is gone. Exit
// status 0 when every change went through.
int RunWriter(Shared *shared, unsigned pauseUs, unsigned most, pid_t parent)
{
    std::mt19937 random(20261224U);
    std::vector<std::uint32_t> alive;
    while (shared->stop.load() == 0 && ::getppid() == parent) {
        const bool full = shared->next.load() >= kMaxWriterJobs;
        // Fills up to the most, then removes and adds by turns, so the store
        // keeps one size from round to round.
        bool add = alive.size() < most;
        if (add && full) {
            if (alive.empty()) {
                ::usleep(10000);
                continue;
            }
            add = false;
        }
        if (GetFileLock(CONCRETE_JOB_STORE, CONCRETE_JOB_LOCK_MODE) != 0) {
            std::fprintf(stderr, "%s writer: the store lock could not be taken\n", kProgram);
            return 1;
        }
        bool ok = false;
        if (add) {
            const std::uint32_t k = shared->next.fetch_add(1);
            ok = AddJob(*shared, k);
            alive.push_back(k);
        } else {
            const std::size_t at = random() % alive.size();
            ok = RemoveJob(*shared, alive[at]);
            alive[at] = alive.back();
            alive.pop_back();
        }
        ReleaseFileLock(CONCRETE_JOB_STORE, CONCRETE_JOB_LOCK_MODE);
        if (!ok) {
            std::fprintf(stderr, "%s writer: the store could not be changed\n", kProgram);
            return 1;
        }
        if (pauseUs > 0)
            ::usleep(pauseUs);
    }
    return 0;
}

// ---- the set-up inside the sandbox -------------------------------------------

bool WriteText(const std::string &path, const std::string &text, mode_t mode)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return ::close(fd) == 0 && ok && ::chmod(path.c_str(), mode) == 0;
}

std::optional<std::string> ReadText(const char *path)
{
    FILE *f = std::fopen(path, "r");
    if (f == nullptr)
        return std::nullopt;
    std::string text;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        text.append(buffer, n);
    const bool ok = !std::ferror(f);
    std::fclose(f);
    if (!ok)
        return std::nullopt;
    return text;
}

std::string BaseStore()
{
    const std::string now = std::to_string(static_cast<long long>(std::time(nullptr)));
    const std::string removal = std::string("timebeforeremoval = ") + kLongRemoval + "\n";
    return "[powerontime-1]\ninstanceid = Corvex:PowerOnTime:1\njobstate = 4\n"
           "jobstatus = Running\n" + removal + "\n"
           "[clpjob-7]\ninstanceid = Corvex:clpjob:7\njobstate = 10\njobstatus = Failed\n"
           "jobfinishtime = " + now + "\n" + removal +
           "errortype = 4\nowningentity = Corvex\nmessageid = CLP0042\n"
           "message = Firmware file not found on the server\nperceivedseverity = 2\n"
           "probablecause = 7\nerrorsource = /admin1/system1\nerrorsourceformat = 1\n"
           "othererrorsourceformat = CLP target\ncimstatuscode = 1\n\n"
           "[pid-100001]\ninstanceid = Corvex:FirmwareUpdate:100001\njobstate = 7\n"
           "jobstatus = Process Complete\njobfinishtime = " + now + "\n" + removal + "\n"
           "[sntp-ntpd]\ninstanceid = Corvex:SNTP:1\njobstate = 7\njobstatus = Completed\n"
           "jobfinishtime = " + now + "\n\n"
           "[other-1]\ninstanceid = Corvex:Other:1\njobstate = 7\njobstatus = Fine\n\n";
}

bool MakeDirs(const std::string &path)
{
    for (std::size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            if (::mkdir(path.substr(0, i).c_str(), 0755) != 0 && errno != EEXIST)
                return false;
        }
    }
    return true;
}

// The power-on-time stand-in, a privilege table granting the user method
// calls, and the base store.
bool SetUp(const std::string &powerOnScript)
{
    return MakeDirs("/usr/local/bin") && MakeDirs("/var/lib/fwservices") &&
           MakeDirs("/var/lib/poweron") &&
           WriteText("/usr/local/bin/SetPowerOnTime", powerOnScript, 0755) &&
           WriteText("/var/lib/fwservices/privileges", std::string(kUser) + ": 3\n", 0644) &&
           WriteText(CONCRETE_JOB_STORE, BaseStore(), 0644);
}

// VmRSS of this process in KiB, 0 when it cannot be read.
long ResidentKiB()
{
    const std::optional<std::string> status = ReadText("/proc/self/status");
    if (!status)
        return 0;
    const std::size_t at = status->find("VmRSS:");
    if (at == std::string::npos)
        return 0;
    return std::strtol(status->c_str() + at + 6, nullptr, 10);
}

// The heap in use: what the flatness check takes instead of VmRSS where the
// resident size is not the program's own. In sanitizer builds it holds the
// sanitizer's bookkeeping and, under AddressSanitizer, its quarantine of
// freed blocks (256 MiB by default), which fills over the first thousands of
// requests: there the sanitizer's count of bytes allocated and not freed.
// Under an emulator (the ARM build under qemu-user) it is the emulator's,
// whose cache of translated code grows as new code runs: there malloc's own.
#ifdef CORVEX_SOAK_HEAP
}  // namespace
// The sanitizer runtime's own count (gcc ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
namespace {
const char kHeapName[] = "sanitizer heap";
long HeapKiB() { return static_cast<long>(__sanitizer_get_current_allocated_bytes() / 1024); }
#else
const char kHeapName[] = "malloc heap";
long HeapKiB()
{
    const struct mallinfo2 m = ::mallinfo2();
    return static_cast<long>((m.uordblks + m.hblkhd) / 1024);
}
#endif

long MeasuredKiB(bool heap) { return heap ? HeapKiB() : ResidentKiB(); }

// ---- requests and their checks -----------------------------------------------

enum Kind { kNames, kInstances, kGet, kStateChange, kGetError, kKinds };
const char *const kKindNames[kKinds] = {"enumerate names", "enumerate instances", "get instance",
                                        "RequestStateChange", "GetError"};

struct Tally {
    std::uint64_t ok[kKinds] = {};
    std::uint64_t documented[kKinds] = {};
    std::uint64_t failed[kKinds] = {};
    double slowestMs[kKinds] = {};
    std::uint64_t stateChanges = 0;  // successful RequestStateChange calls

    void Add(const Tally &t)
    {
        for (int i = 0; i < kKinds; ++i) {
            ok[i] += t.ok[i];
            documented[i] += t.documented[i];
            failed[i] += t.failed[i];
            slowestMs[i] = std::max(slowestMs[i], t.slowestMs[i]);
        }
        stateChanges += t.stateChanges;
    }
    std::uint64_t Sum(const std::uint64_t (&a)[kKinds]) const
    {
        std::uint64_t s = 0;
        for (std::uint64_t v : a)
            s += v;
        return s;
    }
};

// The first failures in words; every one is counted.
class Problems {
public:
    void Report(const char *format, ...) __attribute__((format(printf, 2, 3)))
    {
        char text[512];
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        std::lock_guard<std::mutex> lock(mutex_);
        ++count_;
        if (first_.size() < kKept)
            first_.emplace_back(text);
    }
    std::uint64_t Count() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }
    std::vector<std::string> First() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return first_;
    }

private:
    static constexpr std::size_t kKept = 20;
    mutable std::mutex mutex_;
    std::uint64_t count_ = 0;
    std::vector<std::string> first_;
};

// Failures docs/operations.md names for the operation that trouble with the store or
// its lock can cause here. A permitted user calling on jobs that exist must
// not meet the others.
bool Documented(Kind kind, const cmpihost::OpResult &r)
{
    const std::string message = r.message.value_or("");
    if (r.rc == CMPI_RC_ERR_FAILED && message == kStoreBusy)
        return true;
    switch (kind) {
    case kNames:
        return r.rc == CMPI_RC_ERR_FAILED &&
               (message == "Enumerate Instance Names Failed" || message == "Failed to Add Keys");
    case kInstances:
        return r.rc == CMPI_RC_ERR_FAILED &&
               (message == "Enumerate Instances Failed" || message == "Failed To Set Properties");
    case kGet:
        return r.rc == CMPI_RC_ERR_FAILED && message == "Failed To Set Properties";
    case kStateChange:
        // The broker's read of the target fails when the store lock cannot be taken.
        return (r.rc == CMPI_RC_ERR_NOT_FOUND && message == "Instance Not Found") ||
               (r.rc == CMPI_RC_ERR_FAILED && message == "Failed To Modify PowerOn Time Job");
    case kGetError:
        return (r.rc == CMPI_RC_ERR_NOT_FOUND && message == "Instance Not Found") ||
               (r.rc == CMPI_RC_ERR_FAILED &&
                (message == "Could not get Error data for this instance" ||
                 message == "Failed To Set Properties for CIM_Error"));
    default:
        return false;
    }
}

// Each writer job's life as one request found it on starting.
struct Snapshot {
    std::uint32_t count = 0;  // jobs numbered below this were looked at
    std::vector<std::uint8_t> life = std::vector<std::uint8_t>(kMaxWriterJobs);

    void Take(const Shared &shared)
    {
        count = std::min(shared.next.load(), kMaxWriterJobs);
        for (std::uint32_t k = 0; k < count; ++k)
            life[k] = shared.life[k].load();
    }
};

class Soak {
public:
    Soak(cmpihost::Host &host, const Shared &shared, Problems &problems)
        : host_(host), shared_(shared), problems_(problems)
    {
    }

    // One request of the kind; counts it in the tally.
    void Run(Kind kind, unsigned n, Snapshot &before, std::mt19937 &random, Tally &tally)
    {
        const auto start = std::chrono::steady_clock::now();
        const Outcome outcome = Request(kind, n, before, random);
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        tally.slowestMs[kind] = std::max(tally.slowestMs[kind], ms);
        switch (outcome) {
        case Outcome::Ok:
            ++tally.ok[kind];
            if (kind == kStateChange)
                ++tally.stateChanges;
            break;
        case Outcome::Documented:
            ++tally.documented[kind];
            break;
        case Outcome::Failed:
            ++tally.failed[kind];
            break;
        }
    }

    // The store as a final enumerate-names sees it, once the writer is done:
    // the base jobs and exactly the writer jobs it added and did not remove.
    bool FinalCheck()
    {
        cmpihost::Request scope(host_);
        const cmpihost::OpResult r = host_.enumerateInstanceNames(nullptr, ClassPath());
        if (!r.ok() || !r.records.completedOnce()) {
            problems_.Report("final enumerate names: %s", r.describe().c_str());
            return false;
        }
        std::vector<std::string> ids;
        for (const cmpihost::ObjectPathData &path : r.records.paths()) {
            const cmpihost::Value *key = path.key("InstanceID");
            ids.push_back(key != nullptr ? key->text : std::string());
        }
        std::vector<std::string> expected(std::begin(kBaseJobs), std::end(kBaseJobs));
        const std::uint32_t count = std::min(shared_.next.load(), kMaxWriterJobs);
        for (std::uint32_t k = 0; k < count; ++k)
            if (shared_.life[k].load() == kAdded)
                expected.push_back(WriterID(k));
        std::sort(ids.begin(), ids.end());
        std::sort(expected.begin(), expected.end());
        if (ids == expected)
            return true;
        std::vector<std::string> missing, extra;
        std::set_difference(expected.begin(), expected.end(), ids.begin(), ids.end(),
                            std::back_inserter(missing));
        std::set_difference(ids.begin(), ids.end(), expected.begin(), expected.end(),
                            std::back_inserter(extra));
        problems_.Report("final listing: %zu jobs missing (first %s), %zu unexpected (first %s)",
                         missing.size(), missing.empty() ? "-" : missing[0].c_str(), extra.size(),
                         extra.empty() ? "-" : extra[0].c_str());
        return false;
    }

private:
    enum class Outcome { Ok, Documented, Failed };

    const CMPIObjectPath *ClassPath() { return host_.newObjectPath(kNameSpace, kClass); }

    const CMPIObjectPath *JobPath(const std::string &id)
    {
        CMPIObjectPath *path = host_.newObjectPath(kNameSpace, kClass);
        host_.addKey(path, "InstanceID", cmpihost::Value::string(id));
        return path;
    }

    Outcome Fail(Kind kind, const char *what, const cmpihost::OpResult *r = nullptr)
    {
        problems_.Report("%s: %s%s%s", kKindNames[kind], what, r != nullptr ? ": " : "",
                         r != nullptr ? r->describe().c_str() : "");
        return Outcome::Failed;
    }

    // A failed call: documented, or a failure of the run.
    Outcome Refused(Kind kind, const cmpihost::OpResult &r)
    {
        return Documented(kind, r) ? Outcome::Documented : Fail(kind, "undocumented failure", &r);
    }

    // A listing against the writer's jobs: every base job once; every writer
    // job that was added before the request began and whose removal had not
    // begun when it ended; none that was removed before it began; none the
    // writer never made.
    Outcome CheckListing(Kind kind, std::vector<std::string> &ids, const Snapshot &before)
    {
        std::sort(ids.begin(), ids.end());
        if (std::adjacent_find(ids.begin(), ids.end()) != ids.end())
            return Fail(kind, ("job listed twice: " +
                               *std::adjacent_find(ids.begin(), ids.end())).c_str());
        for (const char *base : kBaseJobs)
            if (!std::binary_search(ids.begin(), ids.end(), std::string(base)))
                return Fail(kind, (std::string("base job lost: ") + base).c_str());
        std::vector<std::uint32_t> listed;
        for (const std::string &id : ids) {
            if (std::find(std::begin(kBaseJobs), std::end(kBaseJobs), id) != std::end(kBaseJobs))
                continue;
            const std::optional<std::uint32_t> k = WriterJobOf(id);
            if (!k || *k >= shared_.next.load())
                return Fail(kind, ("job nobody added: " + id).c_str());
            if (*k < before.count && before.life[*k] == kRemoved)
                return Fail(kind, ("job back after its removal: " + id).c_str());
            listed.push_back(*k);
        }
        std::sort(listed.begin(), listed.end());
        for (std::uint32_t k = 0; k < before.count; ++k) {
            if (before.life[k] != kAdded || shared_.life[k].load() != kAdded)
                continue;
            if (!std::binary_search(listed.begin(), listed.end(), k))
                return Fail(kind, ("job lost: " + WriterID(k)).c_str());
        }
        return Outcome::Ok;
    }

    Outcome Request(Kind kind, unsigned n, Snapshot &before, std::mt19937 &random)
    {
        cmpihost::Request scope(host_);
        switch (kind) {
        case kNames: {
            before.Take(shared_);
            const cmpihost::OpResult r = host_.enumerateInstanceNames(nullptr, ClassPath());
            if (!r.ok())
                return Refused(kind, r);
            if (!r.records.completedOnce())
                return Fail(kind, "no single completion");
            std::vector<std::string> ids;
            for (const cmpihost::ObjectPathData &path : r.records.paths()) {
                const cmpihost::Value *key = path.key("InstanceID");
                if (key == nullptr || key->type != CMPI_string)
                    return Fail(kind, "a path without a string InstanceID");
                ids.push_back(key->text);
            }
            return CheckListing(kind, ids, before);
        }
        case kInstances: {
            before.Take(shared_);
            const cmpihost::OpResult r = host_.enumerateInstances(nullptr, ClassPath());
            if (!r.ok())
                return Refused(kind, r);
            if (!r.records.completedOnce())
                return Fail(kind, "no single completion");
            std::vector<std::string> ids;
            for (const cmpihost::InstanceData &instance : r.records.instances()) {
                const cmpihost::Value *id = instance.property("InstanceID");
                const cmpihost::Value *state = instance.property("JobState");
                if (id == nullptr || id->type != CMPI_string || state == nullptr)
                    return Fail(kind, "an instance without InstanceID or JobState");
                ids.push_back(id->text);
            }
            return CheckListing(kind, ids, before);
        }
        case kGet:
            return Get(n, before, random);
        case kStateChange: {
            const CMPIContext *ctx = host_.newContext(kUser);
            CMPIArgs *in = host_.newArgs();
            host_.addArg(in, "RequestedState", cmpihost::Value::uint16(4));
            const cmpihost::OpResult r =
                host_.invokeMethod(ctx, JobPath(kPowerOnTimeJob), "RequestStateChange", in);
            if (!r.ok())
                return Refused(kind, r);
            const std::vector<cmpihost::Value> data = r.records.data();
            if (!r.records.completedOnce() || data.size() != 1 || data[0].type != CMPI_uint32 ||
                data[0].asUnsigned() != 0U)
                return Fail(kind, "not one return value 0 and completion", &r);
            return Outcome::Ok;
        }
        case kGetError: {
            const CMPIContext *ctx = host_.newContext(kUser);
            const cmpihost::OpResult r =
                host_.invokeMethod(ctx, JobPath(kClpJob), "GetError", host_.newArgs());
            if (!r.ok())
                return Refused(kind, r);
            const std::vector<cmpihost::Value> data = r.records.data();
            if (!r.records.completedOnce() || data.size() != 1 || data[0].asUnsigned() != 0U)
                return Fail(kind, "not one return value 0 and completion", &r);
            const cmpihost::Value *error = r.outArgs.arg("Error");
            const cmpihost::Value *messageID =
                error != nullptr && error->instance ? error->instance->property("MessageID")
                                                    : nullptr;
            if (messageID == nullptr || messageID->text != kClpMessageID)
                return Fail(kind, "no Error with the job's MessageID", &r);
            return Outcome::Ok;
        }
        default:
            return Outcome::Failed;
        }
    }

    // By turns a base job, a writer job that was there when the request
    // began, and one removed by then.
    Outcome Get(unsigned n, Snapshot &before, std::mt19937 &random)
    {
        before.Take(shared_);
        const unsigned turn = n % 3;
        std::optional<std::uint32_t> k;
        if (turn != 0 && before.count > 0) {
            const JobLife wanted = turn == 1 ? kAdded : kRemoved;
            // A few random tries, then the newest of that life.
            for (int tries = 0; tries < 8 && !k; ++tries) {
                const std::uint32_t pick = static_cast<std::uint32_t>(random() % before.count);
                if (before.life[pick] == wanted)
                    k = pick;
            }
            for (std::uint32_t i = before.count; i-- > 0 && !k;)
                if (before.life[i] == wanted)
                    k = i;
        }
        const std::string id = k ? WriterID(*k) : std::string(kBaseJobs[n % std::size(kBaseJobs)]);
        const cmpihost::OpResult r = host_.getInstance(nullptr, JobPath(id));
        const bool mayBeGone =
            k && (before.life[*k] == kRemoved || shared_.life[*k].load() != kAdded);
        const bool mustBeGone = k && before.life[*k] == kRemoved;
        if (!r.ok()) {
            if (r.rc == CMPI_RC_ERR_FAILED && r.message.value_or("") == "Get Instance Failed") {
                if (mayBeGone)
                    return Outcome::Ok;
                return Fail(kGet, ("job lost: " + id).c_str(), &r);
            }
            return Refused(kGet, r);
        }
        if (mustBeGone)
            return Fail(kGet, ("job back after its removal: " + id).c_str());
        const std::vector<cmpihost::InstanceData> instances = r.records.instances();
        const cmpihost::Value *got =
            instances.size() == 1 ? instances[0].property("InstanceID") : nullptr;
        if (!r.records.completedOnce() || got == nullptr || got->text != id)
            return Fail(kGet, ("not the one instance of " + id).c_str(), &r);
        return Outcome::Ok;
    }

    cmpihost::Host &host_;
    const Shared &shared_;
    Problems &problems_;
};

// ---- the run ---------------------------------------------------------------

// The report goes to the original standard output; the provider's own prints
// go to /dev/null, as a broker daemon's would.
class Report {
public:
    bool Open()
    {
        std::fflush(stdout);
        fd_ = ::dup(STDOUT_FILENO);
        const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        const bool ok = fd_ >= 0 && devNull >= 0 && ::dup2(devNull, STDOUT_FILENO) >= 0;
        if (devNull >= 0)
            ::close(devNull);
        return ok;
    }
    ~Report()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    void Line(const char *format, ...) __attribute__((format(printf, 2, 3)))
    {
        va_list args;
        va_start(args, format);
        ::vdprintf(fd_, format, args);
        va_end(args);
    }

private:
    int fd_ = -1;
};

// The writer: a child process of its own, forked before any thread exists.
// It dies with us.
pid_t StartWriter(Shared *shared, const Options &o)
{
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::_exit(::getppid() == parent ? RunWriter(shared, o.writerPauseUs, o.writerJobs, parent) : 1);
}

// 0 when the writer ended by itself with status 0.
bool StopWriter(pid_t pid, Shared &shared)
{
    shared.stop.store(1);
    int status = 0;
    for (int waited = 0; waited < 1000; ++waited) {
        const pid_t got = ::waitpid(pid, &status, WNOHANG);
        if (got == pid)
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (got < 0 && errno != EINTR)
            return false;
        ::usleep(10000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return false;
}

// Opens the rounds one by one to the request threads and waits for them.
class RoundGate {
public:
    void Open(unsigned round)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = round;
        finished_ = 0;
        changed_.notify_all();
    }
    void WaitOpen(unsigned round)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return open_ >= round; });
    }
    void Finish()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++finished_;
        changed_.notify_all();
    }
    void WaitFinished(unsigned threads)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return finished_ >= threads; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    unsigned open_ = 0;
    unsigned finished_ = 0;
};

struct Round {
    double seconds = 0;
    Tally tally;
    std::uint32_t adds = 0, removes = 0;
    long rssKiB = 0;
    long measuredKiB = 0;  // what the flatness check compares
    std::size_t hostObjects = 0;  // broker objects left outside any request
};

int RunSoak(const Options &o)
{
    const std::optional<std::string> powerOn = ReadText(CORVEX_POWERON_SCRIPT);
    if (!powerOn) {
        std::fprintf(stderr, "%s: cannot read %s\n", kProgram, CORVEX_POWERON_SCRIPT);
        return 1;
    }
    if (!corvex::test::EnterSandbox({CORVEX_SOURCE_DIR, CORVEX_BINARY_DIR}))
        return 1;
    if (!SetUp(*powerOn)) {
        std::fprintf(stderr, "%s: cannot set up the sandbox: %s\n", kProgram, std::strerror(errno));
        return 1;
    }

    Shared *shared = MapShared();
    if (shared == nullptr) {
        std::fprintf(stderr, "%s: cannot map the shared state: %s\n", kProgram,
                     std::strerror(errno));
        return 1;
    }
    // Before any thread exists.
    const pid_t writer = StartWriter(shared, o);
    if (writer < 0) {
        std::fprintf(stderr, "%s: cannot start the writer: %s\n", kProgram, std::strerror(errno));
        return 1;
    }
    // The first round starts on a store of its usual size.
    for (int waited = 0; waited < 1000 && shared->adds.load() < o.writerJobs; ++waited)
        ::usleep(10000);

    Report report;
    if (!report.Open()) {
        std::fprintf(stderr, "%s: cannot set up the output\n", kProgram);
        StopWriter(writer, *shared);
        return 1;
    }

    Problems problems;
    std::vector<Round> rounds(o.rounds);
    bool writerOk = false;
    bool finalOk = false;
    std::uint64_t runProblems = 0;
    std::uint64_t calls = 0;
    {
        cmpihost::HostOptions options;
        options.callLog = false;
        options.strict = true;  // object lifetimes as a real broker keeps them
        cmpihost::Host host(options);
        const cmpihost::LoadResult loaded =
            host.loadProvider(CORVEX_PROVIDER_LIBRARY, "Corvex_ConcreteJobProvider", {kClass});
        if (!loaded.ok) {
            std::fprintf(stderr, "%s: cannot load the provider: %s\n", kProgram,
                         loaded.error.c_str());
            StopWriter(writer, *shared);
            return 1;
        }
        Soak soak(host, *shared, problems);
        // Made once, so the rounds allocate nothing of their own that lasts.
        std::vector<Snapshot> snapshots(o.threads);
        std::vector<Tally> tallies(o.threads);

        // The same threads serve every round, so a round's figure holds no
        // start-up of threads of its own.
        RoundGate gate;
        std::vector<std::thread> threads;
        threads.reserve(o.threads);
        for (unsigned t = 0; t < o.threads; ++t) {
            threads.emplace_back([&, t] {
                for (unsigned round = 1; round <= o.rounds; ++round) {
                    gate.WaitOpen(round);
                    std::mt19937 random(1000U * round + t);
                    for (unsigned i = 0; i < o.requests; ++i) {
                        // Each thread goes through every kind; the threads are out of step.
                        const Kind kind = static_cast<Kind>((i + t) % kKinds);
                        soak.Run(kind, i / kKinds, snapshots[t], random, tallies[t]);
                    }
                    gate.Finish();
                }
            });
        }
        for (unsigned round = 0; round < o.rounds; ++round) {
            std::fill(tallies.begin(), tallies.end(), Tally{});
            const auto start = std::chrono::steady_clock::now();
            gate.Open(round + 1);
            gate.WaitFinished(o.threads);
            Round &r = rounds[round];
            r.seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            for (const Tally &t : tallies)
                r.tally.Add(t);
            r.adds = shared->adds.load();
            r.removes = shared->removes.load();
            r.rssKiB = ResidentKiB();
            r.measuredKiB = MeasuredKiB(o.heap);
            r.hostObjects = host.objectCount();
        }
        for (std::thread &thread : threads)
            thread.join();
        writerOk = StopWriter(writer, *shared);
        runProblems = problems.Count();
        finalOk = soak.FinalCheck();
        const std::optional<std::string> callText = ReadText(kCalls);
        if (callText)
            calls = static_cast<std::uint64_t>(
                std::count(callText->begin(), callText->end(), '\n'));
    }

    // ---- the table
    Tally total;
    report.Line("%s: %u threads x %u requests x %u rounds, %u writer jobs kept, "
                "writer pause %u us\n\n",
                kProgram, o.threads, o.requests, o.rounds, o.writerJobs, o.writerPauseUs);
    // Under AddressSanitizer the measured heap gets a column of its own.
    const bool heap = o.heap;
    const char *const kMeasured = heap ? kHeapName : "VmRSS";
    const std::string measured = heap ? " " + std::string(kMeasured) + " KiB" : std::string();
    report.Line("%5s %9s %8s %7s %10s %6s %11s %14s %12s %10s%s %10s\n", "round", "requests",
                "seconds", "req/s", "documented", "failed", "writer adds", "writer removes",
                "host objects", "VmRSS KiB", measured.c_str(), "growth KiB");
    const long baseline = rounds.empty() ? 0 : rounds[0].measuredKiB;
    long growth = 0;
    for (std::size_t i = 0; i < rounds.size(); ++i) {
        const Round &r = rounds[i];
        const std::uint64_t n = r.tally.Sum(r.tally.ok) + r.tally.Sum(r.tally.documented) +
                                r.tally.Sum(r.tally.failed);
        const long over = r.measuredKiB - baseline;
        if (i > 0)
            growth = std::max(growth, over);
        char heapKiB[32] = "";
        if (heap)
            std::snprintf(heapKiB, sizeof heapKiB, " %*ld", static_cast<int>(measured.size() - 1),
                          r.measuredKiB);
        report.Line("%5zu %9" PRIu64 " %8.2f %7.0f %10" PRIu64 " %6" PRIu64
                    " %11u %14u %12zu %10ld%s %10ld\n",
                    i + 1, n, r.seconds, r.seconds > 0 ? static_cast<double>(n) / r.seconds : 0.0,
                    r.tally.Sum(r.tally.documented), r.tally.Sum(r.tally.failed), r.adds, r.removes,
                    r.hostObjects, r.rssKiB, heapKiB, over);
        total.Add(r.tally);
    }
    report.Line("\n%-20s %9s %10s %8s %12s\n", "request", "ok", "documented", "failed",
                "slowest ms");
    for (int k = 0; k < kKinds; ++k)
        report.Line("%-20s %9" PRIu64 " %10" PRIu64 " %8" PRIu64 " %12.1f\n", kKindNames[k],
                    total.ok[k], total.documented[k], total.failed[k], total.slowestMs[k]);

    // ---- the verdict
    bool passed = true;
    auto check = [&](bool ok, const std::string &what) {
        report.Line("%-4s %s\n", ok ? "ok" : "FAIL", what.c_str());
        passed = passed && ok;
    };
    report.Line("\n");
    check(runProblems == 0, "every answer as documented, no job lost or back after its removal (" +
                                std::to_string(runProblems) + " problems)");
    check(writerOk, "the writer made every change under the store lock and stopped when told");
    check(finalOk, "the final listing holds the base jobs and exactly the writer's remaining jobs");
    // A call refused after the command (the store could not be rewritten) ran it too.
    check(calls >= total.stateChanges &&
              calls <= total.stateChanges + total.documented[kStateChange],
          "SetPowerOnTime ran once per successful RequestStateChange (" + std::to_string(calls) +
              " runs, " + std::to_string(total.stateChanges) + " calls)");
    if (rounds.size() > 1)
        check(growth <= static_cast<long>(o.slackKiB),
              std::string(kMeasured) + " flat after round 1: at most " + std::to_string(growth) +
                  " KiB over it (slack " +
                  std::to_string(o.slackKiB) + " KiB)");
    else
        report.Line("--   %s not checked: one round only\n", kMeasured);
    for (const std::string &p : problems.First())
        report.Line("  %s\n", p.c_str());
    return passed ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv)
{
    bool help = false;
    const std::optional<Options> options = ParseOptions(argc, argv, help);
    if (!options)
        return 2;
    if (help) {
        Usage(stdout);
        return 0;
    }
    return RunSoak(*options);
}
