// Peak memory of one enumerate-instances of CIM_ConcreteJob through the
// in-process host. Each measurement is a fresh process (this program again,
// started with --child) that loads the host and the provider and then either
// runs one enumerate or does nothing; its peak resident size (VmHWM) is read
// at the end. The difference of the two is the enumerate's own share. A
// second table gives the heap still in use after the enumerate (what the
// kept parse holds between requests), with the kept parse on and off.
//
//   ./bench_memory [rounds] [jobs ...]      (default 5 rounds, 1000 jobs; as root)
//
// The store's path is fixed, so the program first moves itself into a private
// mount namespace with a fresh tmpfs on /tmp; the children inherit it.
#include "BenchStore.h"

#include "cmpihost/Host.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const char kProgram[] = "bench_memory";

// A "Vm...:" line of /proc/self/status in KiB, or -1.
long StatusKiB(const char *field)
{
    FILE *f = std::fopen("/proc/self/status", "r");
    if (f == nullptr)
        return -1;
    char line[256];
    long value = -1;
    const std::size_t len = std::strlen(field);
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, field, len) == 0 && line[len] == ':') {
            value = std::strtol(line + len + 1, nullptr, 10);
            break;
        }
    }
    std::fclose(f);
    return value;
}

// The child: load, optionally enumerate `jobs` instances, print the peak in
// KiB on the descriptor it was given. Exit status 0 on success.
int Child(bool enumerate, std::size_t jobs, int reportFd)
{
    // The provider prints two lines per instance; a broker daemon's go nowhere.
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devNull < 0 || ::dup2(devNull, STDOUT_FILENO) < 0)
        return 1;
    ::close(devNull);

    cmpihost::HostOptions options;
    options.callLog = false;
    auto host = std::make_unique<cmpihost::Host>(options);
    const auto loaded = host->loadProvider(CORVEX_PROVIDER_LIBRARY, "Corvex_ConcreteJobProvider",
                                           {"CIM_ConcreteJob"});
    if (!loaded.ok) {
        std::fprintf(stderr, "%s: cannot load the provider: %s\n", kProgram, loaded.error.c_str());
        return 1;
    }
    if (enumerate) {
        cmpihost::Request scope(*host);
        const CMPIObjectPath *path = host->newObjectPath("root/cimv2", "CIM_ConcreteJob");
        const cmpihost::OpResult result = host->enumerateInstances(nullptr, path);
        if (!result.ok() || result.records.count(cmpihost::Record::Kind::Instance) != jobs) {
            std::fprintf(stderr, "%s: enumeration failed: %s\n", kProgram, result.describe().c_str());
            return 1;
        }
    }
    // The peak, then the heap still in use once the request is over: what
    // the provider keeps between requests (the kept parse).
    const long inUse = static_cast<long>(::mallinfo2().uordblks / 1024);
    const std::string line = std::to_string(StatusKiB("VmHWM")) + " " + std::to_string(inUse) + "\n";
    return ::write(reportFd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0 : 1;
}

// Runs one child and returns its peak in KiB, or -1; `inUse` gets its heap
// in use at the end. keptParse "off": the child runs without the kept parse.
long Measure(const char *self, bool enumerate, std::size_t jobs, long *inUse = nullptr,
             const char *keptParse = "on")
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return -1;
    }
    if (pid == 0) {
        ::close(fds[0]);
        const int out = ::dup(fds[1]);  // without O_CLOEXEC: survives the exec
        const std::string fd = std::to_string(out);
        const std::string n = std::to_string(jobs);
        ::setenv("CORVEX_KEPT_PARSE", keptParse, 1);
        ::execl(self, self, "--child", enumerate ? "enumerate" : "load", n.c_str(), fd.c_str(),
                static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    char buf[64] = {};
    std::size_t got = 0;
    ssize_t r;
    while (got + 1 < sizeof buf && (r = ::read(fds[0], buf + got, sizeof buf - 1 - got)) > 0)
        got += static_cast<std::size_t>(r);
    ::close(fds[0]);
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || got == 0)
        return -1;
    char *rest = nullptr;
    const long peak = std::strtol(buf, &rest, 10);
    if (inUse != nullptr)
        *inUse = std::strtol(rest, nullptr, 10);
    return peak;
}

long Median(std::vector<long> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 5 && std::strcmp(argv[1], "--child") == 0)
        return Child(std::strcmp(argv[2], "enumerate") == 0, std::strtoul(argv[3], nullptr, 10),
                     std::atoi(argv[4]));

    int rounds = 5;
    std::vector<std::size_t> sizes;
    for (int i = 1; i < argc; ++i) {
        const char *const end = argv[i] + std::strlen(argv[i]);
        unsigned v = 0;
        const auto parsed = std::from_chars(argv[i], end, v);
        if (parsed.ec != std::errc() || parsed.ptr != end || v == 0 || v > 1000000) {
            std::fprintf(stderr, "usage: %s [rounds] [jobs ...]\n", kProgram);
            return 2;
        }
        if (i == 1)
            rounds = static_cast<int>(v);
        else
            sizes.push_back(v);
    }
    if (sizes.empty())
        sizes.push_back(1000);

    if (!corvex::bench::EnterPrivateTmp(kProgram))
        return 1;
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return 1;
    self[n] = '\0';

    std::printf("%8s %6s %16s %16s %16s %16s\n", "jobs", "rounds", "load only (KiB)",
                "enumerate (KiB)", "its share (KiB)", "share min-max");
    for (const std::size_t jobs : sizes) {
        if (!corvex::bench::WriteStore(static_cast<int>(jobs))) {
            std::perror(CONCRETE_JOB_STORE);
            return 1;
        }
        std::vector<long> base, total, share;
        for (int r = 0; r < rounds; ++r) {
            // Alternate which goes first, as the machine's load drifts.
            const bool enumerateFirst = r % 2 == 1;
            const long a = Measure(self, enumerateFirst, jobs);
            const long b = Measure(self, !enumerateFirst, jobs);
            const long withEnum = enumerateFirst ? a : b;
            const long without = enumerateFirst ? b : a;
            if (withEnum < 0 || without < 0) {
                std::fprintf(stderr, "%s: a measuring process failed\n", kProgram);
                return 1;
            }
            base.push_back(without);
            total.push_back(withEnum);
            share.push_back(withEnum - without);
        }
        char range[64];
        std::snprintf(range, sizeof range, "%ld-%ld", *std::min_element(share.begin(), share.end()),
                      *std::max_element(share.begin(), share.end()));
        std::printf("%8zu %6d %16ld %16ld %16ld %16s\n", jobs, rounds, Median(base), Median(total),
                    Median(share), range);
    }

    // What stays between requests: the heap in use after one enumerate, less
    // the heap of a process that only loaded, with the kept parse on and off.
    std::printf("\n%8s %6s %16s %16s %16s\n", "jobs", "rounds", "store (KiB)", "kept (KiB)",
                "kept off (KiB)");
    for (const std::size_t jobs : sizes) {
        if (!corvex::bench::WriteStore(static_cast<int>(jobs))) {
            std::perror(CONCRETE_JOB_STORE);
            return 1;
        }
        struct stat st {};
        ::stat(CONCRETE_JOB_STORE, &st);
        std::vector<long> on, off;
        for (int r = 0; r < rounds; ++r) {
            long base = 0, withKept = 0, without = 0;
            if (Measure(self, false, jobs, &base) < 0 || Measure(self, true, jobs, &withKept) < 0 ||
                Measure(self, true, jobs, &without, "off") < 0) {
                std::fprintf(stderr, "%s: a measuring process failed\n", kProgram);
                return 1;
            }
            on.push_back(withKept - base);
            off.push_back(without - base);
        }
        std::printf("%8zu %6d %16ld %16ld %16ld\n", jobs, rounds, static_cast<long>(st.st_size / 1024),
                    Median(on), Median(off));
    }
    return 0;
}
