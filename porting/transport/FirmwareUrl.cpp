// Reader of the firmware URL; printing and the cuts for printing and for the
// flasher belong to the caller.
#include "FirmwareUrl.h"

#include <algorithm>

namespace corvex::porting {

FirmwareUrl ReadFirmwareUrl(const char *url)
{
    FirmwareUrl out;
    const std::string text = url != nullptr ? url : "";
    const std::size_t colon = text.find(':');
    const std::size_t protocolEnd = colon == std::string::npos ? text.size() : colon;
    out.protocol = text.substr(0, std::min(protocolEnd, kUrlProtocolLength));
    if (out.protocol != "tftp")
        return out;

    // Two '/' and then anything but a third one; the end of the text counts
    // as "not a '/'" and leaves an empty host.
    out.verdict = FirmwareUrl::Verdict::BadSeparator;
    if (colon == std::string::npos || text.compare(colon + 1, 2, "//") != 0 ||
        (colon + 3 < text.size() && text[colon + 3] == '/'))
        return out;
    out.verdict = FirmwareUrl::Verdict::Read;

    const std::size_t hostStart = colon + 3;
    std::size_t pos = text.find_first_of(":/", hostStart);
    out.host = text.substr(hostStart, pos == std::string::npos ? std::string::npos : pos - hostStart);
    if (pos != std::string::npos && text[pos] == ':')
        pos = text.find('/', pos + 1);  // the port: skipped
    if (pos != std::string::npos)
        out.file = text.substr(pos + 1);
    return out;
}

}  // namespace corvex::porting
