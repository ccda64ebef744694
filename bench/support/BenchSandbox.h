// What the benchmarks that start real servers share: private mount and network
// namespaces to run in, child processes, generated content and timing. Free of
// any benchmark framework; for bench/ targets only.
#ifndef CORVEX_BENCH_SANDBOX_H
#define CORVEX_BENCH_SANDBOX_H

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace corvex::bench {

// Prints "program: what: <errno's text>"; always false, for `return Fail(...)`.
bool Fail(const char *program, const char *what);

struct Tmpfs {
    const char *dir;
    const char *mode;  // e.g. "mode=1777"
};

// Moves the process into private mount and network namespaces (needs root):
// a fresh tmpfs on each of `mounts`, loopback up, and with `secondAddress`
// 127.0.0.2 on it as well (tftpd-hpa must resolve its bind address). False,
// with a message, when a step fails: the caller must then not run.
bool EnterSandbox(const char *program, const std::vector<Tmpfs> &mounts, bool secondAddress);

// Keeps this process, and what it starts from now on, on the CPU it runs on.
bool PinToOneCpu();

// Starts args[0] (a path) with these arguments; `quiet`: its standard output
// and error go to /dev/null. -1 when it cannot start.
pid_t Spawn(std::vector<std::string> args, bool quiet = false);
// The child's exit code; -1 when a signal ended it.
int Wait(pid_t pid);
// Runs a command to its end and returns its exit code (-1: it could not start
// or was killed), its standard output into `out` when given. With
// `background`: returns 0 once the command printed its first line (a server's
// port) and leaves it running, its pid in *background.
int Run(std::vector<std::string> args, std::string *out = nullptr, pid_t *background = nullptr);

// Reproducible bytes with no repeating 512-byte blocks.
std::string Content(std::size_t size);
bool WriteFile(const std::string &path, const std::string &content, mode_t mode);

using Clock = std::chrono::steady_clock;
double Seconds(Clock::time_point start);
// The middle value (the mean of the two middle ones for an even count); 0 for none.
double Median(std::vector<double> v);

}  // namespace corvex::bench

#endif
