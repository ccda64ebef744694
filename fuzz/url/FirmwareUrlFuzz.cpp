// Any bytes as the firmware URL (terminated where the input ends), through
// the URL reader and through DownloadFirmwareImage. The reader's pieces must
// be pieces of the text, in their places. The start is run five ways (the last without a start flag): with an
// update under way it must refuse without a word; without one, with the flash
// preparation, the wait and the flasher start played by this harness (so no
// 10 s wait and nothing prepared or started), it must reach the preparation
// exactly for a readable URL with a host and a file (and, for https and http,
// a usable port, lengths and credentials), pass a tftp host and file to
// CimFlasher cut to 127 characters, print them cut to 128, answer 0 only when
// the flasher started and touch the start flag only then. An https or http
// start goes to the program start itself, which this harness refuses.
#include "transport/FirmwareUrl.h"
#include "FuzzSandbox.h"
#include "OEM_ConcreteJob.h"
#include "base/StorePaths.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

namespace p = corvex::porting;

[[noreturn]] void Fault(const std::string &what, const std::string &url)
{
    std::fprintf(stderr, "firmware url: %s (URL of %zu bytes)\n", what.c_str(), url.size());
    std::abort();
}

// What the stand-ins below were asked to do during one start.
struct Calls {
    bool prepareSucceeds = false;
    bool flasherStarts = false;
    int prepares = 0;
    int restarts = 0;
    unsigned slept = 0;
    int flashers = 0;
    int spawns = 0;
    std::string host;
    std::string file;
};

Calls g_calls;
thread_local bool t_starting = false;  // sleep is ours only inside a start

bool StartsWith(const std::string &text, std::size_t at, const std::string &piece)
{
    return text.compare(at, piece.size(), piece) == 0;
}

// https and http: [userinfo@]host[:port] up to the first '/', the file after it.
void CheckAuthority(const std::string &url, const std::string &head, const p::FirmwareUrl &parts)
{
    if (!StartsWith(url, 0, head) || StartsWith(url, head.size(), "/"))
        Fault("read a URL that does not start with its scheme's :// and a host", url);
    const std::size_t slash = url.find('/', head.size());
    const std::string authority = url.substr(head.size(), slash == std::string::npos ? std::string::npos
                                                                                      : slash - head.size());
    const std::size_t at = authority.rfind('@');
    if (parts.credentials != (at != std::string::npos))
        Fault("credentials read where the authority has no '@', or missed", url);
    const std::size_t hostAt = at == std::string::npos ? 0 : at + 1;
    const std::size_t colon = authority.find(':', hostAt);
    if (parts.host != authority.substr(hostAt, colon == std::string::npos ? std::string::npos : colon - hostAt))
        Fault("the host is not the authority's after its '@' up to ':'", url);
    if (parts.file != (slash == std::string::npos ? "" : url.substr(slash + 1)))
        Fault("the file is not all that follows the first '/' after the authority", url);
    if (parts.user.size() + parts.password.size() > (at == std::string::npos ? 0 : at))
        Fault("credentials longer than their text", url);
}

void CheckReader(const std::string &url, const p::FirmwareUrl &parts)
{
    const std::string &proto = parts.protocol;
    if (proto.size() > p::kUrlProtocolLength || !StartsWith(url, 0, proto) ||
        proto.find(':') != std::string::npos)
        Fault("the protocol is not the text before ':' cut to its length", url);
    const bool known = proto == "tftp" || proto == "https" || proto == "http";
    if ((parts.verdict == p::FirmwareUrl::Verdict::NotTftp) != !known)
        Fault("a verdict that does not follow the protocol", url);
    if (parts.verdict != p::FirmwareUrl::Verdict::Read) {
        if (!parts.host.empty() || !parts.file.empty() || parts.credentials)
            Fault("host, file or credentials read from a URL refused", url);
        return;
    }
    if (proto != "tftp") {
        CheckAuthority(url, proto + "://", parts);
        return;
    }
    const std::string head = "tftp://";
    if (!StartsWith(url, 0, head) || StartsWith(url, head.size(), "/"))
        Fault("read a URL that does not start with tftp:// and a host", url);
    if (!StartsWith(url, head.size(), parts.host) || parts.host.find_first_of(":/") != std::string::npos)
        Fault("the host is not the text up to ':' or '/'", url);
    const std::size_t afterHost = head.size() + parts.host.size();
    if (afterHost < url.size() && url[afterHost] != ':' && url[afterHost] != '/')
        Fault("the host stops early", url);
    const std::size_t slash = url.find('/', afterHost);
    const std::string file = slash == std::string::npos ? "" : url.substr(slash + 1);
    if (parts.file != file)
        Fault("the file is not all that follows the first '/' after the host", url);
}

void ResetStdout()
{
    std::fflush(stdout);
    if (ftruncate(1, 0) != 0 || lseek(1, 0, SEEK_SET) != 0)
        Fault("cannot reset the captured output", "");
}

std::string Captured()
{
    std::fflush(stdout);
    std::string out;
    char buf[4096];
    off_t at = 0;
    ssize_t n;
    while ((n = pread(1, buf, sizeof buf, at)) > 0) {
        out.append(buf, static_cast<std::size_t>(n));
        at += n;
    }
    return out;
}

struct Outcome {
    int result = -1;
    int started = 0;
    std::string output;
};

constexpr int kUntouched = -7;

Outcome Start(const char *url, bool prepareSucceeds, bool flasherStarts)
{
    g_calls = Calls{};
    g_calls.prepareSucceeds = prepareSucceeds;
    g_calls.flasherStarts = flasherStarts;
    ResetStdout();
    Outcome out;
    out.started = kUntouched;
    t_starting = true;
    out.result = DownloadFirmwareImage(url, &out.started);
    t_starting = false;
    out.output = Captured();
    return out;
}

void CheckStart(const std::string &url, const char *text, const p::FirmwareUrl &parts, bool prepareSucceeds,
                bool flasherStarts)
{
    const Outcome out = Start(text, prepareSucceeds, flasherStarts);
    const Calls &c = g_calls;
    const bool tftp = parts.scheme == p::UrlScheme::Tftp;
    const bool reaches = parts.verdict == p::FirmwareUrl::Verdict::Read && !parts.host.empty() &&
                         !parts.file.empty() &&
                         (tftp || (parts.portValid && parts.host.size() <= p::kUrlHostLongest &&
                                   parts.file.size() <= p::kUrlFileLongest &&
                                   parts.user.size() + parts.password.size() <= p::kUrlCredentialsLongest &&
                                   !(parts.credentials && parts.scheme == p::UrlScheme::Http)));
    const bool starts = reaches && prepareSucceeds && flasherStarts && tftp;
    if (out.result != (starts ? 0 : 1))
        Fault("answered " + std::to_string(out.result), url);
    if (out.started != (starts ? 1 : kUntouched))
        Fault("start flag " + std::to_string(out.started), url);
    if (c.prepares != (reaches ? 1 : 0))
        Fault("prepared the flash area " + std::to_string(c.prepares) + " times", url);
    const bool waits = reaches && prepareSucceeds;
    if (c.slept != (waits ? 10u : 0u) || c.flashers != (waits && tftp ? 1 : 0) || c.spawns != (waits && !tftp ? 1 : 0))
        Fault("waited " + std::to_string(c.slept) + " s, started " + std::to_string(c.flashers + c.spawns) +
                  " flashers",
              url);
    if (c.restarts != (reaches && !starts ? 1 : 0))
        Fault("asked for " + std::to_string(c.restarts) + " restarts", url);
    if (waits && tftp && (c.host != parts.host.substr(0, p::kUrlPartFlasher) ||
                  c.file != parts.file.substr(0, p::kUrlPartFlasher)))
        Fault("the flasher got other than the host and the file cut to their length", url);
    if (parts.verdict == p::FirmwareUrl::Verdict::Read) {
        const std::string ip = "\n ip = " + parts.host.substr(0, p::kUrlPartPrinted) + " \n";
        const std::string name = "\n\n filename = " + parts.file.substr(0, p::kUrlPartPrinted) + " \n\n";
        if (out.output.find(ip) == std::string::npos || out.output.find(name) == std::string::npos)
            Fault("the host or the file printed other than cut to their length", url);
        if (!tftp) {
            // Every byte printed is one of these: none is the user or password.
            std::string rest = out.output;
            for (const std::string &known :
                 {"\n protocol = " + parts.protocol + "\n", ip, name, std::string("\nInvalid URL\n"),
                  std::string("\nhttp: a user and password are sent over https only\n"),
                  std::string("\nFailed while preparing flash area"), std::string("\n CimFlasher failed \n")}) {
                const std::size_t at = rest.find(known);
                if (at != std::string::npos)
                    rest.erase(at, known.size());
            }
            if (!rest.empty())
                Fault("printed more than the URL's lines: " + rest, url);
        }
    }
}

void MakeMarker()
{
    const int fd = open(FLASHER_MARKER_FILE, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        Fault("cannot make the update marker", "");
    close(fd);
}

bool MarkerPresent() { return access(FLASHER_MARKER_FILE, F_OK) == 0; }

}  // namespace

// Stand-ins for the flash services, the flasher start and the wait, found
// before the library's own and the stand-in services library's.
extern "C" int PrepareFlashArea(void)
{
    ++g_calls.prepares;
    return g_calls.prepareSucceeds ? 0 : 1;
}

extern "C" int RestartDeviceWithNewFirmware(void)
{
    ++g_calls.restarts;
    return 0;
}

extern "C" int CimFlasher(const char *host, const char *file)
{
    ++g_calls.flashers;
    g_calls.host = host != nullptr ? host : "(null)";
    g_calls.file = file != nullptr ? file : "(null)";
    return g_calls.flasherStarts ? 0 : 1;
}

// The start of the flasher program for https and http: refused, so no
// process starts (the library then takes its no-flasher path).
extern "C" int posix_spawn(pid_t *, const char *, const posix_spawn_file_actions_t *, const posix_spawnattr_t *,
                           char *const[], char *const[])
{
    if (!t_starting)
        Fault("a program started outside a firmware update start", "");
    ++g_calls.spawns;
    return ENOSYS;
}

extern "C" unsigned int sleep(unsigned int seconds)
{
    if (t_starting) {
        g_calls.slept += seconds;
        return 0;
    }
    using Sleep = unsigned int (*)(unsigned int);
    static const Sleep real = reinterpret_cast<Sleep>(dlsym(RTLD_NEXT, "sleep"));
    return real != nullptr ? real(seconds) : 0;
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    corvex::fuzz::EnterSandbox(*argc, *argv);
    unsetenv("DEBUG_PROVIDER");
    // The engine's output is read back from here.
    const int out = memfd_create("stdout", MFD_CLOEXEC);
    if (out < 0 || dup2(out, 1) < 0)
        Fault("cannot capture the output", "");
    close(out);
    // The library must call the flasher start through the dynamic linker, or
    // a start would run the real flasher: refuse to fuzz then.
    if (dlsym(RTLD_DEFAULT, "CimFlasher") != reinterpret_cast<void *>(&CimFlasher))
        Fault("the harness's CimFlasher is not the one found", "");
    if (p::ReadFirmwareUrl(nullptr).verdict != p::FirmwareUrl::Verdict::NotTftp)
        Fault("a null URL was read", "");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    // Exactly the text and its terminator: a read past them is ASan's to see.
    std::unique_ptr<char[]> text(new char[size + 1]);
    std::memcpy(text.get(), data, size);
    text[size] = '\0';
    const std::string url(text.get());
    const p::FirmwareUrl parts = p::ReadFirmwareUrl(text.get());
    CheckReader(url, parts);

    unlink(FLASHER_MARKER_FILE);
    MakeMarker();
    const Outcome busy = Start(text.get(), true, true);
    if (busy.result != 1 || busy.started != kUntouched || !busy.output.empty() || g_calls.prepares != 0 ||
        g_calls.flashers != 0 || g_calls.restarts != 0 || !MarkerPresent())
        Fault("an update under way was not refused silently", url);
    unlink(FLASHER_MARKER_FILE);

    CheckStart(url, text.get(), parts, false, false);
    CheckStart(url, text.get(), parts, true, false);
    CheckStart(url, text.get(), parts, true, true);
    // Without a start flag to set, a start must not crash either.
    g_calls = Calls{};
    g_calls.prepareSucceeds = g_calls.flasherStarts = true;
    t_starting = true;
    DownloadFirmwareImage(text.get(), nullptr);
    t_starting = false;
    return 0;
}
