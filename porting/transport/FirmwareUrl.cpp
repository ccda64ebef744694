// Reader of the firmware URL; printing and the cuts for printing and for the
// flasher belong to the caller.
#include "FirmwareUrl.h"

#include <algorithm>
#include <charconv>
#include <string_view>

namespace corvex::porting {

namespace {

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// %XX decoded; a '%' without two hex digits stays as it is.
std::string PercentDecoded(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const int high = i + 2 < text.size() && text[i] == '%' ? HexValue(text[i + 1]) : -1;
        const int low = high >= 0 ? HexValue(text[i + 2]) : -1;
        if (low >= 0) {
            out.push_back(static_cast<char>(high * 16 + low));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// Authority of an https or http URL: [user[:password]@]host[:port]. The
// userinfo ends at the last '@' (a password may hold one unencoded).
void ReadAuthority(std::string_view rest, FirmwareUrl &out)
{
    const std::size_t at = rest.rfind('@');
    if (at != std::string_view::npos) {
        const std::string_view userinfo = rest.substr(0, at);
        const std::size_t colon = userinfo.find(':');
        out.credentials = true;
        out.user = PercentDecoded(userinfo.substr(0, colon));
        if (colon != std::string_view::npos)
            out.password = PercentDecoded(userinfo.substr(colon + 1));
        rest.remove_prefix(at + 1);
    }
    const std::size_t colon = rest.find(':');
    out.host = rest.substr(0, colon);
    out.port = out.scheme == UrlScheme::Https ? 443 : 80;
    if (colon == std::string_view::npos)
        return;
    const std::string_view port = rest.substr(colon + 1);
    unsigned value = 0;
    const char *end = port.data() + port.size();
    const auto [stop, error] = std::from_chars(port.data(), end, value, 10);
    out.portValid = !port.empty() && error == std::errc() && stop == end && value >= 1 && value <= 65535;
    if (out.portValid)
        out.port = static_cast<std::uint16_t>(value);
}

}  // namespace

FirmwareUrl ReadFirmwareUrl(const char *url, bool tftpAccepted)
{
    FirmwareUrl out;
    const std::string_view text = url != nullptr ? url : "";
    const std::size_t colon = text.find(':');
    const std::size_t protocolEnd = colon == std::string_view::npos ? text.size() : colon;
    out.protocol = text.substr(0, std::min(protocolEnd, kUrlProtocolLength));
    if (out.protocol == "tftp" && tftpAccepted)
        out.scheme = UrlScheme::Tftp;
    else if (out.protocol == "https")
        out.scheme = UrlScheme::Https;
    else if (out.protocol == "http")
        out.scheme = UrlScheme::Http;
    else
        return out;

    // Two '/' and then anything but a third one; the end of the text counts
    // as "not a '/'" and leaves an empty host.
    out.verdict = FirmwareUrl::Verdict::BadSeparator;
    if (colon == std::string_view::npos || text.compare(colon + 1, 2, "//") != 0 ||
        (colon + 3 < text.size() && text[colon + 3] == '/'))
        return out;
    out.verdict = FirmwareUrl::Verdict::Read;

    const std::string_view rest = text.substr(colon + 3);
    // tftp: the host ends at ':' or '/', and the port is skipped; the others
    // read their authority up to the first '/'.
    const bool tftp = out.scheme == UrlScheme::Tftp;
    const std::size_t hostEnd = tftp ? rest.find_first_of(":/") : rest.find('/');
    if (tftp)
        out.host = rest.substr(0, hostEnd);
    else
        ReadAuthority(rest.substr(0, hostEnd), out);
    std::size_t slash = hostEnd;
    if (tftp && slash != std::string_view::npos && rest[slash] == ':')
        slash = rest.find('/', slash + 1);
    if (slash != std::string_view::npos)
        out.file = rest.substr(slash + 1);
    return out;
}

}  // namespace corvex::porting
