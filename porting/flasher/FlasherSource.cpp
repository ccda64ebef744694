// Both sides of the flasher program's arguments and credentials.
#include "FlasherSource.h"

#include <cerrno>
#include <charconv>
#include <sys/stat.h>
#include <unistd.h>

namespace corvex::porting {

namespace {

const char *SchemeName(UrlScheme scheme)
{
    return scheme == UrlScheme::Https ? "https" : "http";
}

}  // namespace

std::vector<std::string> FlasherArguments(const FlasherSource &source)
{
    if (source.scheme == UrlScheme::Tftp) {
        std::vector<std::string> args = {source.host};
        if (source.hasFile)
            args.push_back(source.file);
        return args;
    }
    return {SchemeName(source.scheme), source.host, std::to_string(source.port), source.file};
}

std::string CredentialsText(const FlasherSource &source)
{
    std::string text = std::to_string(source.user.size());
    text += ':';
    text += source.user;
    text += source.password;
    return text;
}

bool ReadFlasherArguments(const std::vector<std::string> &args, FlasherSource &source, std::string &why)
{
    source = FlasherSource{};
    if (args.size() == 1 || args.size() == 2) {
        source.host = args[0];
        source.hasFile = args.size() == 2;
        if (source.hasFile)
            source.file = args[1];
        return true;
    }
    if (args.size() != 4 || (args[0] != "https" && args[0] != "http")) {
        why = "expected <host> [<file>] or https|http <host> <port> <file>";
        return false;
    }
    source.scheme = args[0] == "https" ? UrlScheme::Https : UrlScheme::Http;
    source.host = args[1];
    source.file = args[3];
    unsigned port = 0;
    const std::string &text = args[2];
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port, 10);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) {
        why = "port not 1 to 65535: " + text;
        return false;
    }
    source.port = static_cast<std::uint16_t>(port);
    return true;
}

bool ReadCredentials(int fd, FlasherSource &source)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode))
        return true;  // none handed over
    std::string text;
    char buf[512];
    bool ok = true;
    while (text.size() <= 2 * kUrlCredentialsLongest) {
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            ok = false;
        if (got <= 0)
            break;
        text.append(buf, static_cast<std::size_t>(got));
    }
    ::close(fd);
    const std::size_t colon = text.find(':');
    std::size_t userLength = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + (colon == std::string::npos ? 0 : colon),
                                              userLength, 10);
    if (!ok || colon == std::string::npos || colon == 0 || error != std::errc() || end != text.data() + colon ||
        userLength > text.size() - colon - 1)
        return false;
    source.credentials = true;
    source.user = text.substr(colon + 1, userLength);
    source.password = text.substr(colon + 1 + userLength);
    return true;
}

}  // namespace corvex::porting
