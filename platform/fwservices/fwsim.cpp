// fwsim: drives the firmware services stand-in from shell scripts.
#include "FwServicesControl.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Status 2 marks a wrong command line, apart from 1 for a command that failed.
int Usage()
{
    std::fputs("usage: fwsim progress <text>\n"
               "       fwsim complete\n"
               "       fwsim reset\n"
               "       fwsim restarts\n"
               "       fwsim make-image <path> <size>\n"
               "       fwsim allow <user> [ops]\n",
               stderr);
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return Usage();
    const char *cmd = argv[1];
    // The argument count is part of each test, so a known command with the wrong number of
    // arguments falls through to Usage.
    if (std::strcmp(cmd, "progress") == 0 && argc == 3) {
        FwSim_SetFlashProgressText(argv[2]);
        return 0;
    }
    if (std::strcmp(cmd, "complete") == 0 && argc == 2) {
        FwSim_SetFlashComplete();
        return 0;
    }
    if (std::strcmp(cmd, "reset") == 0 && argc == 2) {
        FwSim_ResetFlash();
        return 0;
    }
    if (std::strcmp(cmd, "restarts") == 0 && argc == 2) {
        std::printf("%d\n", FwSim_RestartRequestCount());
        return 0;
    }
    if (std::strcmp(cmd, "make-image") == 0 && argc == 4) {
        // strtoll sets errno on overflow but does not clear it on success.
        errno = 0;
        char *end = nullptr;
        const long long size = std::strtoll(argv[3], &end, 10);
        // The number is checked first, so for "4096k" FwSim_MakeImage is not called and no file is
        // touched.
        if (errno != 0 || end == argv[3] || *end != '\0' || FwSim_MakeImage(argv[2], size) != 0) {
            std::fprintf(stderr, "fwsim: cannot write an image of %s bytes (at least 9) to %s\n", argv[3], argv[2]);
            return 1;
        }
        return 0;
    }
    if (std::strcmp(cmd, "allow") == 0 && (argc == 3 || argc == 4)) {
        // A missing ops argument is passed as null, which grants "*"; an empty one is passed on as
        // it is.
        if (FwSim_AllowUser(argv[2], argc == 4 ? argv[3] : nullptr) != 0) {
            std::fprintf(stderr, "fwsim: cannot add privileges for %s\n", argv[2]);
            return 1;
        }
        return 0;
    }
    return Usage();
}
