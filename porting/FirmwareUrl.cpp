// Reader of the firmware URL; printing and the cuts for printing and for the
// flasher belong to the caller.
#include "FirmwareUrl.h"

#include <algorithm>
#include <charconv>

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
std::string PercentDecoded(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// Authority of an https or http URL: [user[:password]@]host[:port]. The
// userinfo ends at the last '@' (a password may hold one unencoded).
void ReadAuthority(const std::string &authority, FirmwareUrl &out)
{
    std::string rest = authority;
    const std::size_t at = rest.rfind('@');
    if (at != std::string::npos) {
        const std::string userinfo = rest.substr(0, at);
        rest = rest.substr(at + 1);
        const std::size_t colon = userinfo.find(':');
        out.credentials = true;
        out.user = PercentDecoded(userinfo.substr(0, colon));
        if (colon != std::string::npos)
            out.password = PercentDecoded(userinfo.substr(colon + 1));
    }
    const std::size_t colon = rest.find(':');
    out.host = rest.substr(0, colon);
    out.port = out.scheme == UrlScheme::Https ? 443 : 80;
    if (colon == std::string::npos)
        return;
    const std::string port = rest.substr(colon + 1);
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
    const std::string text = url != nullptr ? url : "";
    const std::size_t colon = text.find(':');
    const std::size_t protocolEnd = colon == std::string::npos ? text.size() : colon;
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
    if (colon == std::string::npos || text.compare(colon + 1, 2, "//") != 0 ||
        (colon + 3 < text.size() && text[colon + 3] == '/'))
        return out;
    out.verdict = FirmwareUrl::Verdict::Read;

    const std::size_t hostStart = colon + 3;
    if (out.scheme != UrlScheme::Tftp) {
        const std::size_t slash = text.find('/', hostStart);
        ReadAuthority(text.substr(hostStart, slash == std::string::npos ? std::string::npos : slash - hostStart),
                      out);
        if (slash != std::string::npos)
            out.file = text.substr(slash + 1);
        return out;
    }
    std::size_t pos = text.find_first_of(":/", hostStart);
    out.host = text.substr(hostStart, pos == std::string::npos ? std::string::npos : pos - hostStart);
    if (pos != std::string::npos && text[pos] == ':')
        pos = text.find('/', pos + 1);  // the port: skipped
    if (pos != std::string::npos)
        out.file = text.substr(pos + 1);
    return out;
}

}  // namespace corvex::porting
