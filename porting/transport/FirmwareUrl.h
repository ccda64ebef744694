// Reading the URL that starts a firmware update:
//   tftp://host[:port]/file     the port is skipped: transfers always go to 69
//   https://[user:password@]host[:port]/file, http://... (same form)
#ifndef CORVEX_FIRMWARE_URL_H
#define CORVEX_FIRMWARE_URL_H

#include <cstdint>
#include <string>

// The build turns tftp updates off with CORVEX_TFTP_UPDATES=0; on by default.
#ifndef CORVEX_TFTP_UPDATES
#define CORVEX_TFTP_UPDATES 1
#endif

namespace corvex::porting {

constexpr bool kTftpUpdates = CORVEX_TFTP_UPDATES != 0;

// Longest host and file name printed; the flasher gets one character less.
constexpr std::size_t kUrlPartPrinted = 128;
constexpr std::size_t kUrlPartFlasher = 127;
// Only this much of the protocol is compared.
constexpr std::size_t kUrlProtocolLength = 6;
// Longest user name and password together, as handed to the flasher.
constexpr std::size_t kUrlCredentialsLongest = 1024;
// Longest host and file an https or http URL may name: the flasher gets them
// whole (a cut one would name another server or file).
constexpr std::size_t kUrlHostLongest = 253;
constexpr std::size_t kUrlFileLongest = 2048;

enum class UrlScheme { Tftp, Https, Http };

struct FirmwareUrl {
    // NotTftp: a protocol this build does not fetch from.
    enum class Verdict { NotTftp, BadSeparator, Read };
    Verdict verdict = Verdict::NotTftp;
    UrlScheme scheme = UrlScheme::Tftp;
    std::string protocol;  // at most kUrlProtocolLength characters
    std::string host;      // whole, uncut; never the user or password
    std::string file;      // whole, uncut; inner '/' kept
    // https and http only.
    std::uint16_t port = 0;    // the URL's, else the scheme's own
    bool portValid = true;     // false: a port that is not 1 to 65535
    bool credentials = false;  // the URL named a user
    std::string user;          // percent-decoded
    std::string password;      // percent-decoded
};

// Never fails on any text; a null URL reads as an empty one. tftpAccepted
// false: tftp URLs read as an unknown protocol.
FirmwareUrl ReadFirmwareUrl(const char *url, bool tftpAccepted = true);

}  // namespace corvex::porting

#endif
