// The firmware verbs of cmpihost: they call the provider library's porting
// layer as the controller's firmware component does, without a broker.
//   cmpihost [--provider PATH] [--json] [--quiet] download <tftp URL>
//   cmpihost [--provider PATH] [--json] fwstatus
#ifndef CMPIHOST_CLI_FIRMWAREVERBS_H
#define CMPIHOST_CLI_FIRMWAREVERBS_H

#include <functional>
#include <optional>
#include <string>

namespace cmpihost::cli {

// Nothing when the command line names no firmware verb; else the exit
// status. Output goes through write; the library's own prints go to
// standard output as it is when called.
std::optional<int> RunFirmwareVerb(int argc, const char *const *argv, const std::string &defaultProvider,
                                   const std::function<void(const std::string &)> &write);

const char *FirmwareHelpText();

}  // namespace cmpihost::cli

#endif
