// The flasher program, started by CimFlasher:
//   cmpiCorvex_ConcreteJobProvider-flasher <textOutputFlag> <host> [<file>]
// (no file: the caller had none). It forks the flasher and ends at once,
// with 0 when the flasher was created, so the flasher is reparented and
// never waits as a zombie of the caller.
#include "Flasher.h"
#include "TftpClient.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 3 || argc > 4) {
        std::fputs("usage: cmpiCorvex_ConcreteJobProvider-flasher <textOutputFlag> <host> [<file>]\n", stderr);
        return 2;
    }
    char *end = nullptr;
    const long flag = std::strtol(argv[1], &end, 10);
    textOutputFlag = (end != argv[1] && *end == '\0' && flag == 1) ? 1 : 0;

    const pid_t flasher = ::fork();
    if (flasher < 0)
        return 1;
    if (flasher > 0)
        return 0;
    const int status = corvex::porting::RunFlasher(argv[2], argc == 4 ? argv[3] : nullptr);
    std::fflush(stdout);
    return status;
}
