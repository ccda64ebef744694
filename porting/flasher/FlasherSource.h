// Where the flasher fetches the image from, and how CimFlasher's side hands
// that to the flasher program: host, port and file on its command line, the
// user and password (never on a command line, which every user can read) on
// descriptor kCredentialsFd.
//   <textOutputFlag> <host> [<file>]                        tftp
//   <textOutputFlag> https|http <host> <port> <file>        https, http
#ifndef CORVEX_FLASHER_SOURCE_H
#define CORVEX_FLASHER_SOURCE_H

#include "transport/FirmwareUrl.h"

#include <cstdint>
#include <string>
#include <vector>

namespace corvex::porting {

// The flasher program reads the credentials from this descriptor (a pipe),
// when it is open.
constexpr int kCredentialsFd = 4;

struct FlasherSource {
    UrlScheme scheme = UrlScheme::Tftp;
    std::string host;
    std::uint16_t port = 0;  // https and http only
    bool hasFile = true;     // tftp: CimFlasher may be given none
    std::string file;
    bool credentials = false;
    std::string user;
    std::string password;
};

// The flasher's arguments after its output flag.
std::vector<std::string> FlasherArguments(const FlasherSource &source);
// What goes to kCredentialsFd: the user's length, ':', the user, the password.
std::string CredentialsText(const FlasherSource &source);

// The flasher program's reading of its arguments (those after the output
// flag); false, with why, when they are not of either form.
bool ReadFlasherArguments(const std::vector<std::string> &args, FlasherSource &source, std::string &why);
// Takes the credentials from fd when it is a pipe and closes it; false when
// what it holds is malformed.
bool ReadCredentials(int fd, FlasherSource &source);

}  // namespace corvex::porting

#endif
