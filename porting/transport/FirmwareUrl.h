// Reading the tftp URL that starts a firmware update:
// tftp://host[:port]/file. The port is skipped: transfers always go to 69.
#ifndef CORVEX_FIRMWARE_URL_H
#define CORVEX_FIRMWARE_URL_H

#include <string>

namespace corvex::porting {

// Longest host and file name printed; the flasher gets one character less.
constexpr std::size_t kUrlPartPrinted = 128;
constexpr std::size_t kUrlPartFlasher = 127;
// Only this much of the protocol is compared.
constexpr std::size_t kUrlProtocolLength = 6;

struct FirmwareUrl {
    enum class Verdict { NotTftp, BadSeparator, Read };
    Verdict verdict = Verdict::NotTftp;
    std::string protocol;  // at most kUrlProtocolLength characters
    std::string host;      // whole, uncut
    std::string file;      // whole, uncut; inner '/' kept
};

// Never fails on any text; a null URL reads as an empty one.
FirmwareUrl ReadFirmwareUrl(const char *url);

}  // namespace corvex::porting

#endif
