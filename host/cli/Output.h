// What the cmpihost tool prints for an operation's outcome.
#ifndef CMPIHOST_CLI_OUTPUT_H
#define CMPIHOST_CLI_OUTPUT_H

#include <string>

#include "CliOptions.h"
#include "cmpihost/Host.h"

namespace cmpihost::cli {

// MOF-like text: paths one per line (ein), instances (ei, gi), the return
// value and output arguments (cm).
std::string RenderText(const CliOptions &options, const OpResult &result);
// One JSON document with the status and the objects.
std::string RenderJson(const CliOptions &options, const OpResult &result);
// "cmpihost: CMPI status 7 (CIM_ERR_NOT_SUPPORTED): message"
std::string StatusLine(const OpResult &result);

}  // namespace cmpihost::cli

#endif
