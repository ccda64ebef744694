// The fuzz targets enter the same sandbox as the tests; what they must keep
// reachable comes from the fuzzer's command line.
#include "FuzzSandbox.h"

#include "Sandbox.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace corvex::fuzz {
namespace {

// An existing file or folder named by a command-line word: the word itself or
// the value of a -flag=value. For a path not made yet (an artifact prefix),
// its folder.
void Remember(const std::string &word, std::vector<std::string> &keep)
{
    std::string candidate = word;
    if (!candidate.empty() && candidate[0] == '-') {
        const std::size_t eq = candidate.find('=');
        if (eq == std::string::npos)
            return;
        candidate = candidate.substr(eq + 1);
    }
    if (candidate.empty())
        return;
    char resolved[PATH_MAX];
    struct stat st {};
    if (realpath(candidate.c_str(), resolved) == nullptr || stat(resolved, &st) != 0) {
        const std::size_t slash = candidate.rfind('/');
        if (slash == std::string::npos)
            return;
        const std::string parent = slash == 0 ? "/" : candidate.substr(0, slash);
        if (realpath(parent.c_str(), resolved) == nullptr || stat(resolved, &st) != 0)
            return;
    }
    keep.emplace_back(resolved);
}

}  // namespace

void EnterSandbox(int argc, char **argv)
{
    std::vector<std::string> keep;
    for (int i = 1; i < argc; ++i)
        Remember(argv[i], keep);
    if (!corvex::test::EnterSandbox(keep))
        std::_Exit(1);
}

}  // namespace corvex::fuzz
