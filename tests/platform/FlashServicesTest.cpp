// Simulated flash services: marker, image check, flash progress and restart.
#include "FirmwareServices.h"
#include "PlatformTestSupport.h"
#include "base/StorePaths.h"

#include <array>
#include <functional>
#include <cstring>
#include <string>
#include <sys/stat.h>

namespace corvex::test {
namespace {

// Checks the simulated flash services from preparing the area to the restart, along with the image
// check and the progress record. StartImageFlash needs the marker that PrepareFlashArea makes;
// preparing again or restarting ends a running flash. Progress comes back in two ways, as a return
// code for a finished flash and as text inside the caller's record. The larger buffers handed over
// lie between guard bytes, so a write just past either end shows.
constexpr std::size_t kGuard = 32;
constexpr unsigned char kGuardByte = 0xA5;

// A zeroed progress record with guard bytes on both sides.
struct Record {
    // The order is 32 guard bytes, the record, 32 guard bytes. The record part is cleared because
    // Text reads up to the first zero byte, and an untouched record must read as empty.
    std::array<unsigned char, kGuard + FLASH_PROGRESS_RECORD_SIZE + kGuard> buf{};
    Record()
    {
        buf.fill(kGuardByte);
        std::memset(Data(), 0, FLASH_PROGRESS_RECORD_SIZE);
    }
    unsigned char *Data() { return buf.data() + kGuard; }
    std::string Text() { return reinterpret_cast<const char *>(Data() + FLASH_PROGRESS_TEXT_OFFSET); }
    bool GuardsIntact() const
    {
        for (std::size_t i = 0; i < kGuard; ++i) {
            // Walks from both ends towards the record: i = 0 compares the first and the last byte,
            // i = 31 the two guard bytes next to the record.
            if (buf[i] != kGuardByte || buf[buf.size() - 1 - i] != kGuardByte)
                return false;
        }
        return true;
    }
    bool OnlyTextWritten()
    {
        // Looks only at the bytes in front of the text.
        for (std::size_t i = 0; i < FLASH_PROGRESS_TEXT_OFFSET; ++i) {
            if (Data()[i] != 0)
                return false;
        }
        return true;
    }
};

using Flash = FwServicesTest;

TEST_F(Flash, PrepareCreatesTheMarkerAndRestartRemovesIt)
{
    ASSERT_FALSE(FileExists(FLASHER_MARKER_FILE));
    EXPECT_EQ(FwSim_RestartRequestCount(), 0);
    ASSERT_EQ(PrepareFlashArea(), 0);
    EXPECT_TRUE(FileExists(FLASHER_MARKER_FILE));
    // A running flash gives the restart something to end; the empty progress text below shows that
    // it did.
    ASSERT_EQ(StartImageFlash(0), 0);

    testing::internal::CaptureStdout();
    EXPECT_EQ(RestartDeviceWithNewFirmware(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "fwservices: controller restart requested\n");
    EXPECT_FALSE(FileExists(FLASHER_MARKER_FILE));
    EXPECT_EQ(FwSim_RestartRequestCount(), 1);
    Record r;
    EXPECT_EQ(GetFlashProgress(r.Data()), 0) << "the flash must end with the restart";
    EXPECT_EQ(r.Text(), "");

    // Captured only to keep the line out of the test's output. The count rises again although the
    // marker has gone already.
    testing::internal::CaptureStdout();
    EXPECT_EQ(RestartDeviceWithNewFirmware(), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(FwSim_RestartRequestCount(), 2);
}

TEST_F(Flash, VerifyAcceptsOnlyAnIntactImage)
{
    std::array<unsigned char, kGuard + FIRMWARE_VERIFY_AREA_SIZE + kGuard> area;
    area.fill(kGuardByte);
    unsigned char *work = area.data() + kGuard;
    // Flips the lowest bit of one byte, counted from the end: 1 is the last CRC byte, and 100 lies
    // in the payload because the trailer takes only 8 bytes.
    const auto flip = [](long offsetFromEnd) {
        std::string image = *ReadFile(FIRMWARE_IMAGE_FILE);
        image[image.size() - static_cast<std::size_t>(offsetFromEnd)] ^= 0x01;
        WriteFile(FIRMWARE_IMAGE_FILE, image);
    };
    // The check value of the standard CRC-32 over "123456789" is 0xCBF43926.
    const std::string handMade = std::string("123456789CVXI") + "\xCB\xF4\x39\x26";

    struct Case {
        const char *what;
        std::function<void()> make;
        bool valid;
    };
    // The trailer is the magic followed by the CRC of the payload alone, high byte first. The
    // trailer-only case gives its length, 8, because the literal holds zero bytes. Zero is also
    // the CRC-32 of no data, so only the lack of a payload makes that image invalid.
    const Case cases[] = {
        {"missing", [] {}, false},
        {"empty", [] { WriteFile(FIRMWARE_IMAGE_FILE, ""); }, false},
        {"trailer only", [] { WriteFile(FIRMWARE_IMAGE_FILE, std::string("CVXI\0\0\0\0", 8)); }, false},
        {"hand made", [&] { WriteFile(FIRMWARE_IMAGE_FILE, handMade); }, true},
        {"hand made, wrong magic", [&] { WriteFile(FIRMWARE_IMAGE_FILE, "123456789CVXJ\xCB\xF4\x39\x26"); }, false},
        {"smallest", [] { ASSERT_EQ(FwSim_MakeImage(FIRMWARE_IMAGE_FILE, 9), 0); }, true},
        {"over one read chunk", [] { ASSERT_EQ(FwSim_MakeImage(FIRMWARE_IMAGE_FILE, 200000), 0); }, true},
        {"payload byte flipped", [&] { ASSERT_EQ(FwSim_MakeImage(FIRMWARE_IMAGE_FILE, 5000), 0); flip(100); }, false},
        {"crc byte flipped", [&] { ASSERT_EQ(FwSim_MakeImage(FIRMWARE_IMAGE_FILE, 5000), 0); flip(1); }, false},
        {"truncated", [] {
             ASSERT_EQ(FwSim_MakeImage(FIRMWARE_IMAGE_FILE, 5000), 0);
             // With one byte gone, the last 8 bytes start one byte early and no longer line up
             // with the trailer.
             ASSERT_EQ(truncate(FIRMWARE_IMAGE_FILE, 4999), 0);
         }, false},
        {"a directory", [] { ASSERT_EQ(mkdir(FIRMWARE_IMAGE_FILE, 0755), 0); }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one path, so each needs an empty sandbox: mkdir in the last one would
        // fail on an image file left by the case before.
        ResetSandbox();
        c.make();
        EXPECT_EQ(VerifyFirmwareImage(work) == 0, c.valid);
    }
    for (std::size_t i = 0; i < kGuard; ++i) {
        EXPECT_EQ(area[i], kGuardByte);
        EXPECT_EQ(area[area.size() - 1 - i], kGuardByte);
    }
    ResetSandbox();
    ASSERT_EQ(FwSim_MakeImage(FIRMWARE_IMAGE_FILE, 100), 0);
    EXPECT_NE(VerifyFirmwareImage(nullptr), 0);
    // The size includes the 8-byte trailer, so 9 leaves one payload byte and 8 leaves none.
    EXPECT_NE(FwSim_MakeImage(FIRMWARE_IMAGE_FILE, 8), 0) << "no room for a payload";
}

TEST_F(Flash, StartNeedsTheMarkerAndModeZero)
{
    EXPECT_NE(StartImageFlash(0), 0);
    ASSERT_EQ(PrepareFlashArea(), 0);
    EXPECT_NE(StartImageFlash(1), 0);
    Record before;
    EXPECT_EQ(GetFlashProgress(before.Data()), 0);
    EXPECT_EQ(before.Text(), "") << "no flash begun";

    // One percent of an hour is 36 seconds, so a reading taken at once is far from complete.
    setenv("CORVEX_FWSERVICES_FLASH_SECONDS", "3600", 1);
    ASSERT_EQ(StartImageFlash(0), 0);
    Record running;
    EXPECT_EQ(GetFlashProgress(running.Data()), 0);
    // stoi throws on text that does not start with a number, which fails the test as well.
    const int percent = std::stoi(running.Text());
    EXPECT_GE(percent, 1);
    EXPECT_LE(percent, 99);
    EXPECT_TRUE(running.OnlyTextWritten());
    EXPECT_TRUE(running.GuardsIntact());

    ASSERT_EQ(PrepareFlashArea(), 0);
    Record reset;
    EXPECT_EQ(GetFlashProgress(reset.Data()), 0);
    EXPECT_EQ(reset.Text(), "") << "preparing again ends the earlier flash";
}

TEST_F(Flash, FlashOfNoDurationIsCompleteAtOnce)
{
    ASSERT_EQ(PrepareFlashArea(), 0);
    // Gives the duration by file this time; SetUp has cleared the environment variable for it.
    WriteFile("/var/lib/fwservices/flash-seconds", "0\n");
    ASSERT_EQ(StartImageFlash(0), 0);
    Record r;
    EXPECT_EQ(GetFlashProgress(r.Data()), FLASH_PROGRESS_COMPLETE);
    EXPECT_TRUE(r.GuardsIntact());
}

TEST_F(Flash, ForcedAnswersStayInsideTheRecord)
{
    const std::string longText(50, '7');
    struct Case {
        std::string forced;
        std::string expected;
    };
    // The text comes back as given, leading space and letters included, but cut to 33 characters:
    // of the 50 sevens, 33 return.
    const Case cases[] = {
        {"37", "37"}, {"", ""}, {"0", "0"}, {" 12abc", " 12abc"}, {longText, longText.substr(0, 33)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.forced);
        FwSim_SetFlashProgressText(c.forced.c_str());
        Record r;
        EXPECT_EQ(GetFlashProgress(r.Data()), 0);
        EXPECT_EQ(r.Text(), c.expected);
        EXPECT_TRUE(r.OnlyTextWritten());
        EXPECT_TRUE(r.GuardsIntact());
    }

    // Forced states are shared with other processes, such as the flasher.
    const pid_t child = ForkChild([] {
        // Runs in the child only, so the parent can see the result below only through state kept
        // outside process memory.
        FwSim_SetFlashComplete();
        return 0;
    });
    ASSERT_EQ(WaitExit(child), 0);
    Record done;
    EXPECT_EQ(GetFlashProgress(done.Data()), FLASH_PROGRESS_COMPLETE);
    EXPECT_TRUE(done.GuardsIntact());

    FwSim_ResetFlash();
    Record idle;
    EXPECT_EQ(GetFlashProgress(idle.Data()), 0);
    EXPECT_EQ(idle.Text(), "");
    EXPECT_NE(GetFlashProgress(nullptr), 0);
    // The refusal must differ from the completion code too, or a caller could take it for a
    // finished flash.
    EXPECT_NE(GetFlashProgress(nullptr), FLASH_PROGRESS_COMPLETE);
}

}  // namespace
}  // namespace corvex::test
