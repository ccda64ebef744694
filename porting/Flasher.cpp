// The flasher's steps: download into the image file, verification, flash
// start. Each failure requests the controller's restart and takes no further
// flash step.
#include "Flasher.h"
#include "FlasherSupervisor.h"
#include "FirmwareServices.h"
#include "ImageFile.h"
#include "ImageSizeFile.h"
#include "ImageTransport.h"
#include "StorePaths.h"
#include "TftpClient.h"

#include <cstdio>
#include <string>
#include <unistd.h>

namespace corvex::porting {

namespace {

// Waited twice on the successful path, before and after the flash start, so that path takes at
// least 20 seconds.
constexpr unsigned kFlashWaitSeconds = 10;

void Wait(unsigned seconds)
{
    // sleep returns the seconds left when a signal handler interrupts it, so the loop sleeps the
    // rest.
    while (seconds > 0)
        seconds = ::sleep(seconds);
}

// Returns 1 so that RunFlasher can pass it on as its own result. The message is flushed and the
// phase reported before the restart is requested.
int Fail(const char *message, int phaseFd)
{
    std::fputs(message, stdout);
    std::fflush(stdout);
    ReportPhase(phaseFd, FlasherPhase::OwnFailurePath);
    RestartDeviceWithNewFirmware();
    return 1;
}

// The transfer-failure path, after one line naming the transport and why.
int TransferFailed(const ImageTransport &transport, const std::string &reason, int phaseFd)
{
    std::printf("%s download failed: %s\n", transport.Name(), reason.c_str());
    return Fail("tftp FAILED", phaseFd);
}

}  // namespace

int RunFlasher(ImageTransport &transport, const char *file, int phaseFd)
{
    const ImageSizeScope toldSize;
    ReportPhase(phaseFd, FlasherPhase::Downloading);
    if (file == nullptr)
        return TransferFailed(transport, "no file name", phaseFd);
    {
        ImageFileSink image;
        if (!image.ok()) {
            std::printf("cannot open local file..%s\n", FIRMWARE_IMAGE_FILE);
            return TransferFailed(transport, "cannot open the image file", phaseFd);
        }
        std::string reason;
        if (!transport.Fetch(file, image, kLargestImage, reason))
            return TransferFailed(transport, reason, phaseFd);
        if (!image.Close())
            return TransferFailed(transport, "cannot write the image file", phaseFd);
    }
    ReportPhase(phaseFd, FlasherPhase::Verifying);
    unsigned char workArea[FIRMWARE_VERIFY_AREA_SIZE] = {};
    if (VerifyFirmwareImage(workArea) != 0)
        return Fail("\nFailed while verifying firmware image", phaseFd);
    ReportPhase(phaseFd, FlasherPhase::StartingFlash);
    std::fflush(stdout);
    Wait(kFlashWaitSeconds);
    if (StartImageFlash(0) != 0)
        return Fail("\nFailed while verifying firmware image", phaseFd);
    ReportPhase(phaseFd, FlasherPhase::FlashStarted);
    std::fflush(stdout);
    Wait(kFlashWaitSeconds);
    return 0;
}

}  // namespace corvex::porting
