// Command line of the cmpihost tool.
#ifndef CMPIHOST_CLI_CLIOPTIONS_H
#define CMPIHOST_CLI_CLIOPTIONS_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmpihost/Model.h"

namespace cmpihost::cli {

struct CliOptions {
    std::string provider;  // empty: the compiled-in default
    std::string name = "Corvex_ConcreteJobProvider";
    std::string className = "CIM_ConcreteJob";
    std::string user;  // empty: no CMPIPrincipal in the context
    std::optional<std::vector<std::string>> properties;
    bool json = false;
    bool help = false;
    std::string operation;  // ein, ei, gi, cm
    std::string path;
    std::string method;
    std::vector<std::string> args;  // Name=value or Name:type=value
};

// Nothing on a usage error, with the reason in `error`.
std::optional<CliOptions> ParseCommandLine(int argc, const char *const *argv, std::string &error);

struct MethodArg {
    std::string name;
    Value value;
};

// Name=value is a string unless the built-in table knows the parameter (then
// an integer literal, or a date-time text, is typed accordingly);
// Name:type=value is always of that type and must parse.
std::optional<MethodArg> ParseMethodArg(std::string_view text, std::string_view className,
                                        std::string_view method, std::string &error);

const char *HelpText();

}  // namespace cmpihost::cli

#endif
