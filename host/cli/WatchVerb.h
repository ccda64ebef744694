// The watch verb of cmpihost: subscribes a filter with the provider's
// indication MI and prints each indication as it arrives.
//   cmpihost [--provider PATH] [--name NAME] [--class CLASS] [--user NAME]
//            [--json] [--seconds N] [--language LANG] [--namespace NS] watch <filter query>
#ifndef CMPIHOST_CLI_WATCHVERB_H
#define CMPIHOST_CLI_WATCHVERB_H

#include <functional>
#include <optional>
#include <string>

namespace cmpihost::cli {

// Nothing when the command line names no watch verb; else the exit status.
// write gets one indication at a time (MOF text, or one JSON line), from the
// provider's thread, and must flush it.
std::optional<int> RunWatchVerb(int argc, const char *const *argv, const std::string &defaultProvider,
                                const std::function<void(const std::string &)> &write);

const char *WatchHelpText();

}  // namespace cmpihost::cli

#endif
