// Firmware update status from the marker file, the flash services' progress
// and the image file, inside the test sandbox.
#include "OEM_ConcreteJob.h"
#include "FwServicesControl.h"
#include "flasher/ImageSizeFile.h"
#include "base/StorePaths.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <unistd.h>

namespace {

namespace t = corvex::test;

// The rows pin down which source decides. A missing marker wins even over a completed flash (state
// 10). With the marker there, completion gives 7, a progress above 0 gives the update text, and
// otherwise the image file's size gives the download share, both with state 4.
TEST(FirmwareStatus, Table)
{
    enum Flash { NotBegun, Progress, Complete };
    struct Case {
        const char *name;
        bool marker;
        Flash flash;
        const char *progress;  // text at byte 60 of the record
        long long imageSize;   // -1: no image file
        // Counts the terminating NUL: with 10, "Process Not Found" is cut to the nine characters
        // "Process N".
        int size;              // of the text buffer
        const char *text;
        int state;
    };
    // The size rows count against 16 MiB, 16777216 bytes. 1000000 bytes are 5.96%, shown as 6, so
    // the share is rounded and not cut off; 2097152 bytes are exactly 12.5%, shown as 12, the even
    // neighbour. 20971520 bytes show as 125%, so there is no cap at 100.
    const Case cases[] = {
        {"no marker", false, Complete, nullptr, 8388608, 1024, "Process Not Found", 10},
        {"no marker, short buffer", false, NotBegun, nullptr, -1, 10, "Process N", 10},
        {"complete", true, Complete, nullptr, 8388608, 1024, "Process Complete", 7},
        {"flashing", true, Progress, "37", 20971520, 1024, "Update Status-37%", 4},
        {"flashing, loose number", true, Progress, " +5 of 100", -1, 1024, "Update Status-5%", 4},
        {"progress 0, no image", true, Progress, "0", -1, 1024, "Download Status-0%", 4},
        {"not begun, no image", true, NotBegun, nullptr, -1, 1024, "Download Status-0%", 4},
        {"half of 16 MiB", true, NotBegun, nullptr, 8388608, 1024, "Download Status-50%", 4},
        {"1,000,000 bytes", true, Progress, "", 1000000, 1024, "Download Status-6%", 4},
        {"12.5 to even", true, NotBegun, nullptr, 2097152, 1024, "Download Status-12%", 4},
        {"more than 16 MiB", true, NotBegun, nullptr, 20971520, 1024, "Download Status-125%", 4},
        {"short buffer", true, NotBegun, nullptr, 8388608, 10, "Download ", 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Both resets come before any setup, so a marker, image or progress from one row can't
        // decide the next.
        t::ResetSandbox();
        FwSim_ResetFlash();
        if (c.marker)
            t::WriteFile(FLASHER_MARKER_FILE, "");
        if (c.flash == Progress)
            FwSim_SetFlashProgressText(c.progress);
        if (c.flash == Complete)
            FwSim_SetFlashComplete();
        if (c.imageSize >= 0) {
            t::WriteFile(FIRMWARE_IMAGE_FILE, "");
            // truncate extends the empty file to the wanted length without writing data, so even
            // the 20 MiB row is cheap; the length alone matters here.
            ASSERT_EQ(truncate(FIRMWARE_IMAGE_FILE, c.imageSize), 0);
        }

        int state = 0;
        // Larger than the biggest size in the table, 1024, so that text[c.size] below is still
        // inside the array.
        char text[1100];
        std::memset(text, '#', sizeof text);
        EXPECT_EQ(GetFirmwareStatus(0, &state, text, c.size), 0);
        EXPECT_STREQ(text, c.text);
        EXPECT_EQ(text[c.size], '#') << "nothing written past the given size";
        EXPECT_EQ(state, c.state);
    }
}

// With the size the server told beside the marker, the download's share is
// counted against it; without a size that reads as one, against 16 MiB.
TEST(FirmwareStatus, ToldImageSize)
{
    struct Case {
        const char *told;  // the size file's content
        long long imageSize;
        const char *progress;
        const char *text;
    };
    // The first row tells the two bases apart: 33554432 of 67108864 bytes is 50%, but against 16
    // MiB it would be 200%. The last five rows hold sizes that don't count (zero, empty, trailing
    // letter, negative, too big for 64 bits), and 8388608 bytes then give 50% of 16 MiB.
    const Case cases[] = {
        {"67108864\n", 33554432, nullptr, "Download Status-50%"},
        {"67108864\n", 67108864, nullptr, "Download Status-100%"},
        {"134217728\n", 1000000, nullptr, "Download Status-1%"},
        {"67108864\n", -1, nullptr, "Download Status-0%"},
        {"67108864\n", 33554432, "37", "Update Status-37%"},
        {"0\n", 8388608, nullptr, "Download Status-50%"},
        {"", 8388608, nullptr, "Download Status-50%"},
        {"12x\n", 8388608, nullptr, "Download Status-50%"},
        {"-5\n", 8388608, nullptr, "Download Status-50%"},
        {"99999999999999999999999\n", 8388608, nullptr, "Download Status-50%"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.told);
        t::ResetSandbox();
        FwSim_ResetFlash();
        t::WriteFile(FLASHER_MARKER_FILE, "");
        t::WriteFile(IMAGE_SIZE_FILE, c.told);
        // Without progress text the flash stays as the reset left it, and the image's size
        // decides.
        if (c.progress != nullptr)
            FwSim_SetFlashProgressText(c.progress);
        if (c.imageSize >= 0) {
            t::WriteFile(FIRMWARE_IMAGE_FILE, "");
            ASSERT_EQ(truncate(FIRMWARE_IMAGE_FILE, c.imageSize), 0);
        }
        int state = 0;
        char text[64] = {};
        EXPECT_EQ(GetFirmwareStatus(0, &state, text, sizeof text), 0);
        EXPECT_STREQ(text, c.text);
        EXPECT_EQ(state, 4);
    }
}

}  // namespace
