// The flasher's steps: download into the image file, verification, flash
// start. Each failure requests the controller's restart and takes no further
// flash step.
#include "Flasher.h"
#include "FlasherSupervisor.h"
#include "FirmwareServices.h"
#include "ImageFile.h"
#include "ImageSizeFile.h"
#include "base/StorePaths.h"
#include "signature/ImageSignature.h"
#include "signature/TrustStore.h"
#include "tftp/TftpClient.h"
#include "transport/ImageTransport.h"
#include "transport/MemorySink.h"

#include <cstdio>
#include <string>
#include <unistd.h>

namespace corvex::porting {

namespace {

constexpr unsigned kFlashWaitSeconds = 10;
constexpr const char *kVerifyFailed = "\nFailed while verifying firmware image";
#ifdef CORVEX_REQUIRE_SIGNED_IMAGES
constexpr bool kRequireSigned = true;
#else
constexpr bool kRequireSigned = false;
#endif

void Wait(unsigned seconds)
{
    while (seconds > 0)
        seconds = ::sleep(seconds);
}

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

// The verification-failure path for an image that is not flashed: nothing of
// it stays for the flash services.
int Refuse(const std::string &why, const TrustStore &store, int phaseFd)
{
    if (store.empty())
        std::printf("firmware image refused: %s\n", why.c_str());
    else
        std::printf("firmware image refused: %s (keys tried: %s)\n", why.c_str(), store.Names().c_str());
    RemoveImageFile();
    return Fail(kVerifyFailed, phaseFd);
}

}  // namespace

int RunFlasher(ImageTransport &transport, const char *file, int phaseFd)
{
    const ImageSizeScope toldSize;
    ReportPhase(phaseFd, FlasherPhase::Downloading);
    if (file == nullptr)
        return TransferFailed(transport, "no file name", phaseFd);
    const TrustStore store = TrustStore::Load(FIRMWARE_KEYS_DIR);
    if (store.empty() && kRequireSigned)
        return Refuse(std::string("no usable key in ") + FIRMWARE_KEYS_DIR, store, phaseFd);

    // The signature first: an image that cannot pass is not fetched at all.
    MemorySink signature(kLargestSignature);
    if (!store.empty()) {
        const std::string name = std::string(file) + ".sig";
        std::printf("fetching the signature %s\n", name.c_str());
        std::string reason;
        if (!transport.Fetch(name, signature, kLargestSignature, reason))
            return Refuse("the signature cannot be fetched over " + std::string(transport.Name()) + ": " + reason,
                          store, phaseFd);
        if (signature.bytes().empty())
            return Refuse("the signature file is empty", store, phaseFd);
    }

    ImageDigest digest;
    {
        ImageFileSink image(store.empty() ? nullptr : &digest);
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
    if (store.empty()) {
        std::printf("firmware image not checked: no usable key in %s\n", FIRMWARE_KEYS_DIR);
    } else {
        ImageHash hash{};
        if (!digest.Finish(hash))
            return Refuse("the image digest cannot be taken", store, phaseFd);
        const SignatureCheck check = CheckImageSignature(store, hash, signature.bytes(), FIRMWARE_IMAGE_FILE);
        if (!check.verified)
            return Refuse(check.reason, store, phaseFd);
        std::printf("firmware image signature verified with key %s\n", check.key.c_str());
    }
    unsigned char workArea[FIRMWARE_VERIFY_AREA_SIZE] = {};
    if (VerifyFirmwareImage(workArea) != 0)
        return Fail(kVerifyFailed, phaseFd);
    ReportPhase(phaseFd, FlasherPhase::StartingFlash);
    std::fflush(stdout);
    Wait(kFlashWaitSeconds);
    if (StartImageFlash(0) != 0)
        return Fail(kVerifyFailed, phaseFd);
    ReportPhase(phaseFd, FlasherPhase::FlashStarted);
    std::fflush(stdout);
    Wait(kFlashWaitSeconds);
    return 0;
}

}  // namespace corvex::porting
