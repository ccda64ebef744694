// Fetches from tftpd-hpa and atftpd: our TFTP client against Debian's clients,
// in interleaved rounds inside a private mount and network namespace.
//   tftpd-hpa: ours, 64 MiB with the block size it takes (a plain client can
//     never number that many blocks), against tftp-hpa's client, which has no
//     options, fetching 32 MiB less one block plain; compared per MiB.
//   atftpd: ours, 64 MiB with block size and window, against atftp with the
//     same options (--option "blksize 1468" --option "windowsize 16").
//   Then the same two over a user-space relay that delays each datagram by
//   1 ms (a 2 ms round trip), with smaller plain files: 8 MiB from tftpd-hpa
//   for ours, 4 MiB plain for tftp-hpa, 64 MiB with windows from atftpd.
//   bench_tftp [--all-cpus] [rounds]     (default 5, 3 over the relay; needs
//   real root for the servers)
// By default everything runs on one CPU, as on a single-core controller: the
// time is then the work of client and server, not the latency of waking a
// process on another CPU.
#include "BenchSandbox.h"
#include "DelayRelay.h"
#include "tftp/TftpClient.h"
#include "TftpdPort.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace b = corvex::bench;
using b::Clock;
using b::Median;
using b::Seconds;
using b::Spawn;
using b::Wait;

constexpr std::size_t kMiB = 1024u * 1024u;
constexpr std::size_t kImageSize = 64u * kMiB;
constexpr std::size_t kPlainLongest = 32u * kMiB - 512u;  // 65,535 full blocks and an empty one
constexpr const char *kServeDir = "/tmp/tftpboot";
constexpr const char *kTftpd = "/usr/sbin/in.tftpd";
constexpr const char *kTftpClient = "/usr/bin/tftp";
// Root of the tree holding the atftp programs, set by the build; main appends paths such as
// /usr/sbin/atftpd.
const std::string kPeers = CORVEX_TFTP_PEERS_DIR;

bool Fail(const char *what) { return b::Fail("bench_tftp", what); }

// A file that cannot be opened reads as empty, which then fails the comparison in Rounds.
std::string Slurp(const char *path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// Runs our client inside this process and returns its seconds, or -1 when tftp() reports failure.
// The output file is opened before the clock starts, and O_TRUNC removes the previous round's
// bytes.
double Ours(const char *name, const char *address)
{
    const int fd = ::open("/tmp/ours", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    in_addr server{};
    ::inet_pton(AF_INET, address, &server);
    const auto start = Clock::now();
    const int result = tftp(&server, name, fd);
    const double seconds = Seconds(start);
    ::close(fd);
    return result == 0 ? seconds : -1;
}

// Returns the seconds from starting the client process to its exit, so process start-up counts
// here, unlike in Ours. The old file is removed first, or a client that wrote nothing could pass
// with the previous round's result.
double Theirs(std::vector<std::string> command)
{
    ::unlink("/tmp/theirs");
    const auto start = Clock::now();
    const pid_t pid = Spawn(std::move(command), true);
    const int status = pid > 0 ? Wait(pid) : -1;
    const double seconds = Seconds(start);
    return status == 0 ? seconds : -1;
}

// The result of mkdir is ignored because the directory already exists from the second call on; if
// it is really missing, WriteFile fails.
bool Serve(const std::string &name, const std::string &content)
{
    ::mkdir(kServeDir, 0755);
    return b::WriteFile(std::string(kServeDir) + "/" + name, content, 0644);
}

// Seconds per round; equal indexes in the two vectors belong to the same round.
struct Figures {
    std::vector<double> ours, theirs;
};

// Rounds of ours against theirs with the server up, each going first in
// every other round; false when a fetch failed or its file differs.
constexpr const char *kServer = "127.0.0.1";
// An address of its own, because the server already holds port 69 on 127.0.0.1.
constexpr const char *kRelay = "127.0.0.3";

bool Rounds(int rounds, bool relayed, const std::vector<std::string> &server, const char *ourName,
            const std::string &ourContent, const std::vector<std::string> &theirCommand,
            const std::string &theirContent, Figures &out)
{
    const pid_t pid = Spawn(server, true);
    if (pid < 0)
        return Fail("server");
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    // Spawn returns before the server has bound its port, and a fetch sent too early would go
    // unanswered. The state is asked for again below because the loop can also end at the
    // deadline.
    while (!corvex::test::Port69Bound() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    bool ok = corvex::test::Port69Bound();
    std::unique_ptr<corvex::bench::DelayRelay> relay;
    if (ok && relayed) {
        relay = std::make_unique<corvex::bench::DelayRelay>(kRelay, kServer, std::chrono::milliseconds(1));
        ok = relay->ok() || Fail("relay");
    }
    const char *address = relayed ? kRelay : kServer;
    for (int r = 0; ok && r < rounds; ++r) {
        const bool oursFirst = r % 2 == 0;
        // Taking turns spreads any advantage of going first. In round 0 a is ours and b theirs; in
        // round 1 a is theirs and b ours, and o and t put them back in place.
        const double a = oursFirst ? Ours(ourName, address) : Theirs(theirCommand);
        const double b = oursFirst ? Theirs(theirCommand) : Ours(ourName, address);
        const double o = oursFirst ? a : b;
        const double t = oursFirst ? b : a;
        // A quick but wrong transfer must not count, so both files are compared byte by byte,
        // outside the timed part.
        ok = o > 0 && t > 0 && Slurp("/tmp/ours") == ourContent && Slurp("/tmp/theirs") == theirContent;
        out.ours.push_back(o);
        out.theirs.push_back(t);
        std::printf("  round %2d: ours %.3f s, theirs %.3f s\n", r + 1, o, t);
    }
    // Destroying the relay joins its thread and closes its port 69. The server is stopped next,
    // and the loop below waits until the port is free, since the next phase starts a server on it
    // again.
    relay.reset();
    ::kill(pid, SIGTERM);
    Wait(pid);
    while (corvex::test::Port69Bound())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return ok;
}

// Prints one row of the table. v must not be empty, because lo and hi are dereferenced. The last
// argument is the size of the file in MiB: 64 with a median of 0.5 s prints 128.0 MiB/s.
void Spread(const char *what, const std::vector<double> &v, double perMiB)
{
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    std::printf("| %s | %.3f | %.3f – %.3f | %.1f |\n", what, Median(v), *lo, *hi, perMiB / Median(v));
}

}  // namespace

// Exits with 0 when our client is not slower than atftp over loopback, 3 when it is, 2 for wrong
// usage or missing programs, and 1 when a step or a fetch fails.
int main(int argc, char **argv)
{
    int arg = 1;
    const bool allCpus = argc > arg && std::strcmp(argv[arg], "--all-cpus") == 0;
    if (allCpus)
        ++arg;
    // Text that is not a number becomes 0 and ends in the usage message.
    const int rounds = argc > arg ? std::atoi(argv[arg]) : 5;
    if (rounds < 1 || ::geteuid() != 0) {
        std::fprintf(stderr, "usage: bench_tftp [--all-cpus] [rounds]   (as root: the servers drop their privileges)\n");
        return 2;
    }
    // Done before any server or client starts, so that they inherit the single CPU. The comma
    // expression prints the message and returns 1.
    if (!allCpus && !b::PinToOneCpu())
        return Fail("one CPU"), 1;
    const std::string atftpd = kPeers + "/usr/sbin/atftpd";
    const std::string atftp = kPeers + "/usr/bin/atftp";
    if (::access(kTftpd, X_OK) != 0 || ::access(kTftpClient, X_OK) != 0 || ::access(atftpd.c_str(), X_OK) != 0 ||
        ::access(atftp.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "bench_tftp: needs tftpd-hpa, tftp-hpa, atftpd and atftp (tools/setup-deps.sh)\n");
        return 2;
    }
    // tftpd-hpa must be able to resolve its bind address.
    if (!b::EnterSandbox("bench_tftp", {{"/tmp", "mode=1777"}}, true))
        return 1;

    // The other files are prefixes of this one, so a single generated buffer supplies all the
    // expected contents. It is served only after EnterSandbox, which puts a fresh tmpfs on /tmp.
    const std::string image = b::Content(kImageSize);
    const std::string plain = image.substr(0, kPlainLongest);
    textOutputFlag = 0;
    // Plain TFTP waits a round trip for each 512-byte block: 4 MiB are 8,192 blocks, at least 16 s
    // at 2 ms each. The full plain file would take over two minutes per round.
    const std::string relayOurs = image.substr(0, 8 * kMiB);
    const std::string relayPlain = image.substr(0, 4 * kMiB);
    if (!Serve("rom.ima", image) || !Serve("plain.ima", plain) || !Serve("relay8.ima", relayOurs) ||
        !Serve("relay4.ima", relayPlain))
        return Fail("served files"), 1;
    // -L keeps the server in the foreground, so the pid Rounds signals and waits for is the
    // server's own. With -s the served directory becomes its root, and clients ask for bare file
    // names.
    const std::vector<std::string> hpaServer = {kTftpd, "-L", "-a", "127.0.0.1:69", "-s", kServeDir};
    // --no-fork has the same purpose as -L above: the spawned process remains the server.
    const std::vector<std::string> atServer = {atftpd, "--daemon", "--no-fork", "--port", "69", "--bind-address",
                                               "127.0.0.1", "--user", "root.root", "--logfile", "/dev/null",
                                               kServeDir};
    // Binary mode prevents newline translation, which would make the file differ. -c takes the
    // rest of the line as its command, so it has to come last.
    auto hpaClient = [&](const char *address, const char *name) {
        return std::vector<std::string>{kTftpClient, "-m", "binary", address, "-c", "get", name, "/tmp/theirs"};
    };
    // A window of 16 blocks costs one round trip: 64 MiB are 45,715 blocks of 1468 bytes or 2,858
    // windows, about 6 s of waiting at 2 ms. That is why the relay phase can keep the full image.
    auto atClient = [&](const char *address) {
        return std::vector<std::string>{atftp, "--get", "-r", "rom.ima", "-l", "/tmp/theirs", "--option",
                                        "blksize 1468", "--option", "windowsize 16", address, "69"};
    };
    // Caps the slower relay phases: 5 rounds become 3, while 2 stay 2.
    const int relayRounds = std::min(rounds, 3);
    Figures hpa, at, hpaRelay, atRelay;
    // The reference members point at locals of main, which must outlive the phases. theirs is a
    // value because the lambdas return temporaries. The phases are const, yet Rounds can still
    // fill figures through its reference.
    struct Phase {
        const char *what;
        int rounds;
        bool relayed;
        const std::vector<std::string> &server;
        const char *ourName;
        const std::string &ourContent;
        std::vector<std::string> theirs;
        const std::string &theirContent;
        Figures &figures;
    };
    const Phase phases[] = {
        {"tftpd-hpa: ours 64 MiB with options, tftp-hpa 32 MiB less a block plain", rounds, false, hpaServer,
         "rom.ima", image, hpaClient(kServer, "plain.ima"), plain, hpa},
        {"atftpd: both 64 MiB with block size 1468 and window 16", rounds, false, atServer, "rom.ima", image,
         atClient(kServer), image, at},
        {"tftpd-hpa over the 2 ms relay: ours 8 MiB with options, tftp-hpa 4 MiB plain", relayRounds, true,
         hpaServer, "relay8.ima", relayOurs, hpaClient(kRelay, "relay4.ima"), relayPlain, hpaRelay},
        {"atftpd over the 2 ms relay: both 64 MiB with block size 1468 and window 16", relayRounds, true, atServer,
         "rom.ima", image, atClient(kRelay), image, atRelay},
    };
    for (const Phase &phase : phases) {
        std::printf("%s\n", phase.what);
        // Shows the heading before a long phase even when the output goes to a pipe.
        std::fflush(stdout);
        if (!Rounds(phase.rounds, phase.relayed, phase.server, phase.ourName, phase.ourContent, phase.theirs,
                    phase.theirContent, phase.figures)) {
            std::fprintf(stderr, "bench_tftp: a fetch failed or its file differs\n");
            return 1;
        }
    }

    const double mib = static_cast<double>(kMiB);
    const double image64 = static_cast<double>(kImageSize) / mib;
    // Just under 32, namely 33,553,920 / 1,048,576 = 31.9995.
    const double plain32 = static_cast<double>(kPlainLongest) / mib;
    std::printf("\n%s, %d rounds (%d over the relay)\n| fetch | median (s) | spread (s) | MiB/s |\n|---|---:|---:|---:|\n",
                allCpus ? "all CPUs" : "one CPU", rounds, relayRounds);
    Spread("ours from tftpd-hpa, 64 MiB, blksize 1468", hpa.ours, image64);
    Spread("tftp-hpa from tftpd-hpa, 32 MiB less a block, plain", hpa.theirs, plain32);
    Spread("ours from atftpd, 64 MiB, blksize 1468, windowsize 16", at.ours, image64);
    Spread("atftp from atftpd, 64 MiB, same options", at.theirs, image64);
    Spread("2 ms: ours from tftpd-hpa, 8 MiB, blksize 1468", hpaRelay.ours, 8);
    Spread("2 ms: tftp-hpa from tftpd-hpa, 4 MiB, plain", hpaRelay.theirs, 4);
    Spread("2 ms: ours from atftpd, 64 MiB, blksize 1468, windowsize 16", atRelay.ours, image64);
    Spread("2 ms: atftp from atftpd, 64 MiB, same options", atRelay.theirs, image64);
    // The two files differ in size, so times are divided by MiB first. If both took 0.64 s, ours
    // would need 0.01 s per MiB and theirs about 0.02, giving 0.5; below 1 means ours is faster.
    const double perMiBRatio = (Median(hpa.ours) / image64) / (Median(hpa.theirs) / plain32);
    // Both sides fetch the same image here, so the medians compare directly.
    const double atRatio = Median(at.ours) / Median(at.theirs);
    const double plainPerMiB = Median(hpaRelay.theirs) / 4;
    std::printf("\nloopback: time per MiB, ours with options / tftp-hpa plain: %.3f\n", perMiBRatio);
    std::printf("loopback: ratio ours / atftp, same options: %.3f (%s)\n", atRatio,
                atRatio <= 1.0 ? "not slower" : "SLOWER");
    // These factors are the other way round, theirs over ours, so above 1 means ours is faster.
    // Both use the plain tftp-hpa time as their base: 16 s for 4 MiB against 12 s for our 8 MiB is
    // 4 / 1.5, printed as 2.7x.
    std::printf("2 ms: plain tftp-hpa per MiB / ours per MiB: from tftpd-hpa (block size) %.1fx, from atftpd "
                "(block size and window) %.1fx\n",
                plainPerMiB / (Median(hpaRelay.ours) / 8), plainPerMiB / (Median(atRelay.ours) / image64));
    std::printf("2 ms: ratio ours / atftp, same options: %.3f\n", Median(atRelay.ours) / Median(atRelay.theirs));
    // Only the loopback comparison with atftp decides the exit code; the relay figures are for
    // information.
    return atRatio <= 1.0 ? 0 : 3;
}
