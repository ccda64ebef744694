// The fwsim command drives the same state the library reads.
#include "FirmwareServices.h"
#include "PlatformTestSupport.h"
#include "base/StorePaths.h"

#include <cstdio>
#include <string>

namespace corvex::test {
namespace {

// Runs the fwsim program through a shell and checks that the state it sets shows up in library
// calls made by this process. The helper returns the exit status and standard output, with -1 when
// the pipe cannot be opened or the command does not exit normally.
struct Run {
    int status;
    std::string out;
};

Run Fwsim(const std::string &args)
{
    const std::string cmd = std::string(FWSIM_TOOL) + " " + args + " 2>/dev/null";
    Run r{-1, ""};
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return r;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p) != nullptr)
        r.out += buf;
    // Called once the output has been read to its end; closing earlier could break the pipe under
    // a tool that is still writing.
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

using FwsimTool = FwServicesTest;

TEST_F(FwsimTool, CommandsReachTheServices)
{
    CORVEX_SKIP_IF_UNABLE(corvex::test::OwnProgramsUnavailable());
    unsigned char work[FIRMWARE_VERIFY_AREA_SIZE] = {};
    EXPECT_EQ(Fwsim("make-image /mnt/rom.ima 4096").status, 0);
    EXPECT_EQ(VerifyFirmwareImage(work), 0);
    // The argument must be refused whole, not read as 4.
    EXPECT_NE(Fwsim("make-image /mnt/rom.ima 4x").status, 0);

    EXPECT_EQ(Fwsim("allow eve 3").status, 0);
    EXPECT_EQ(CPL_IsOperationSupported("eve", 3), CPL_OPERATION_ALLOWED);

    unsigned char record[FLASH_PROGRESS_RECORD_SIZE] = {};
    EXPECT_EQ(Fwsim("progress 37").status, 0);
    EXPECT_EQ(GetFlashProgress(record), 0);
    EXPECT_STREQ(reinterpret_cast<char *>(record + FLASH_PROGRESS_TEXT_OFFSET), "37");
    EXPECT_EQ(Fwsim("complete").status, 0);
    EXPECT_EQ(GetFlashProgress(record), FLASH_PROGRESS_COMPLETE);
    EXPECT_EQ(Fwsim("reset").status, 0);
    EXPECT_EQ(GetFlashProgress(record), 0);

    EXPECT_EQ(Fwsim("restarts").out, "0\n");
    EXPECT_NE(Fwsim("bogus").status, 0);
}

}  // namespace
}  // namespace corvex::test
