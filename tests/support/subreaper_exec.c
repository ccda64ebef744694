/* Native launcher for test programs under an emulator: makes itself a child
 * subreaper, then executes the emulator with the test program. qemu-user
 * refuses PR_SET_CHILD_SUBREAPER from the emulated program, but the setting
 * survives execve, so the test process already is one when it starts;
 * CORVEX_TEST_SUBREAPER=1 tells it so.
 *   subreaper-exec <emulator> [args ...] <test program> [args ...]
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: subreaper-exec <program> [args ...]\n");
        return 2;
    }
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        fprintf(stderr, "subreaper-exec: prctl: %s\n", strerror(errno));
        return 1;
    }
    if (setenv("CORVEX_TEST_SUBREAPER", "1", 1) != 0)
        return 1;
    execvp(argv[1], argv + 1);
    fprintf(stderr, "subreaper-exec: %s: %s\n", argv[1], strerror(errno));
    return 127;
}
