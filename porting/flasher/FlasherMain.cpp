// The flasher program, started by CimFlasher or DownloadFirmwareImage:
//   cmpiCorvex_ConcreteJobProvider-flasher <textOutputFlag> <host> [<file>]
//   cmpiCorvex_ConcreteJobProvider-flasher <textOutputFlag> https|http <host> <port> <file>
// (no file: the caller had none; a user and password come on descriptor
// kCredentialsFd, FlasherSource.h). This middle process forks the supervisor
// and ends at once, so the caller reaps it and neither the supervisor nor the
// flasher ever waits as a zombie of the caller. The supervisor forks the
// flasher and stays its parent (FlasherSupervisor.cpp); it tells CimFlasher
// on descriptor kStartReportFd whether the flasher was created.
#include "Flasher.h"
#include "FlasherSource.h"
#include "FlasherSupervisor.h"
#include "https/HttpsTransport.h"
#include "tftp/TftpClient.h"
#include "tftp/TftpTransport.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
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

// Fails every transfer with one reason: tftp in a build without tftp
// updates, or credentials that did not arrive whole.
class RefusedTransport final : public corvex::porting::ImageTransport {
public:
    RefusedTransport(const char *name, const char *reason) : name_(name), reason_(reason) {}
    const char *Name() const override { return name_; }
    bool Fetch(const std::string &, corvex::porting::ImageSink &, std::uint64_t, std::string &reason) override
    {
        reason = reason_;
        return false;
    }

private:
    const char *name_;
    const char *reason_;
};

// The transport for the server the caller named.
std::unique_ptr<corvex::porting::ImageTransport> MakeTransport(const corvex::porting::FlasherSource &source)
{
    namespace p = corvex::porting;
    if (source.scheme == p::UrlScheme::Tftp) {
        if (!p::kTftpUpdates)
            return std::make_unique<RefusedTransport>("tftp", "tftp updates are off in this build");
        return std::make_unique<p::TftpTransport>(source.host);
    }
    p::HttpServer server;
    server.tls = source.scheme == p::UrlScheme::Https;
    server.host = source.host;
    server.port = source.port;
    server.credentials = source.credentials;
    server.user = source.user;
    server.password = source.password;
    return std::make_unique<p::HttpsTransport>(server);
}

}  // namespace

int main(int argc, char **argv)
{
    namespace p = corvex::porting;
    p::FlasherSource source;
    std::string why;
    if (argc < 3 || !p::ReadFlasherArguments(std::vector<std::string>(argv + 2, argv + argc), source, why)) {
        std::fputs("usage: cmpiCorvex_ConcreteJobProvider-flasher <textOutputFlag> <host> [<file>]\n"
                   "       cmpiCorvex_ConcreteJobProvider-flasher <textOutputFlag> https|http <host> <port> <file>\n",
                   stderr);
        return 2;
    }
    // Read before anything else runs; a malformed hand-over fails the
    // transfer rather than fetching without them.
    const bool credentialsRead = p::ReadCredentials(p::kCredentialsFd, source);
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
    const char *file = source.hasFile ? source.file.c_str() : nullptr;
    std::unique_ptr<p::ImageTransport> transport = MakeTransport(source);
    if (!credentialsRead)
        transport = std::make_unique<RefusedTransport>(transport->Name(), "user and password not handed over whole");
    return p::SuperviseFlasher([&transport, file](int phaseFd) { return p::RunFlasher(*transport, file, phaseFd); },
                               report);
}
