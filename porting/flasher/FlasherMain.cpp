// The flasher program, started by CimFlasher:
//   cmpiCorvex_ConcreteJobProvider-flasher <textOutputFlag> <host> [<file>]
// (no file: the caller had none). This middle process forks the supervisor
// and ends at once, so the caller reaps it and neither the supervisor nor the
// flasher ever waits as a zombie of the caller. The supervisor forks the
// flasher and stays its parent (FlasherSupervisor.cpp); it tells CimFlasher
// on descriptor kStartReportFd whether the flasher was created.
#include "Flasher.h"
#include "FlasherSupervisor.h"
#include "tftp/TftpClient.h"
#include "tftp/TftpTransport.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The start report, when CimFlasher handed one over; -1 otherwise (started by
// hand).
int StartReport()
{
    struct stat st {};
    if (::fstat(corvex::porting::kStartReportFd, &st) != 0 || !S_ISFIFO(st.st_mode))
        return -1;
    return corvex::porting::kStartReportFd;
}

// The transport for the server the caller named.
std::unique_ptr<corvex::porting::ImageTransport> MakeTransport(const char *host)
{
    return std::make_unique<corvex::porting::TftpTransport>(host);
}

}  // namespace

int main(int argc, char **argv)
{
    namespace p = corvex::porting;
    if (argc < 3 || argc > 4) {
        std::fputs("usage: cmpiCorvex_ConcreteJobProvider-flasher <textOutputFlag> <host> [<file>]\n", stderr);
        return 2;
    }
    char *end = nullptr;
    const long flag = std::strtol(argv[1], &end, 10);
    textOutputFlag = (end != argv[1] && *end == '\0' && flag == 1) ? 1 : 0;
    // The messages are best effort: a standard output whose reader has gone
    // never stops an update.
    std::signal(SIGPIPE, SIG_IGN);

    const int report = StartReport();
    std::fflush(stdout);
    const pid_t supervisor = ::fork();
    if (supervisor < 0) {
        const std::string reason = std::string("cannot create the supervisor: ") + std::strerror(errno);
        std::fprintf(stderr, "%s: %s\n", p::kFlasherProgram, reason.c_str());
        p::ReportStart(report, reason);
        return 1;
    }
    if (supervisor > 0)
        return 0;
    const char *file = argc == 4 ? argv[3] : nullptr;
    const std::unique_ptr<p::ImageTransport> transport = MakeTransport(argv[2]);
    return p::SuperviseFlasher([&transport, file](int phaseFd) { return p::RunFlasher(*transport, file, phaseFd); },
                               report);
}
