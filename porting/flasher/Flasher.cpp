// The flasher's steps: download into the image file, verification, flash
// start. Each failure requests the controller's restart and takes no further
// flash step.
#include "Flasher.h"
#include "FlasherSupervisor.h"
#include "tftp/TftpClient.h"
#include "FirmwareServices.h"
#include "ImageSizeFile.h"
#include "base/StorePaths.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvex::porting {

namespace {

constexpr unsigned kFlashWaitSeconds = 10;

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
    int get() const { return fd_; }
    void reset()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// Created with mode 644 whatever the umask; an existing file is emptied and
// keeps its mode.
int OpenImageFile()
{
    int fd = ::open(FIRMWARE_IMAGE_FILE, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
        (void)::fchmod(fd, 0644);
        return fd;
    }
    if (errno != EEXIST)
        return -1;
    return ::open(FIRMWARE_IMAGE_FILE, O_WRONLY | O_TRUNC | O_CLOEXEC);
}

bool ResolveIPv4(const char *host, in_addr &address)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *found = nullptr;
    if (host == nullptr || ::getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr)
        return false;
    bool ok = false;
    for (const addrinfo *a = found; a != nullptr; a = a->ai_next) {
        if (a->ai_family == AF_INET && a->ai_addr != nullptr) {
            address = reinterpret_cast<const sockaddr_in *>(a->ai_addr)->sin_addr;
            ok = true;
            break;
        }
    }
    ::freeaddrinfo(found);
    return ok;
}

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

// What the server accepted, for whoever reads the flasher's output, and the
// told size for the download's share in the firmware status.
void Negotiated(const TftpOptions &options, void *)
{
    std::printf("tftp options: blksize %u windowsize %u", static_cast<unsigned>(options.blockSize),
                static_cast<unsigned>(options.windowSize));
    if (options.sizeTold)
        std::printf(" tsize %llu", static_cast<unsigned long long>(options.size));
    std::fputs("\n", stdout);
    if (options.sizeTold && options.size > 0)
        (void)WriteImageSize(options.size);
}

bool Download(const char *host, const char *file)
{
    if (file == nullptr)
        return false;
    FileDescriptor image(OpenImageFile());
    if (image.get() < 0) {
        std::printf("cannot open local file..%s\n", FIRMWARE_IMAGE_FILE);
        return false;
    }
    in_addr server{};
    if (!ResolveIPv4(host, server))
        return false;
    std::fputs("before calling tftp\n", stdout);
    const int result = FetchByTftp(server, file, image.get(), Negotiated, nullptr);
    std::fputs("After calling tftp\n", stdout);
    image.reset();
    return result == 0;
}

}  // namespace

int RunFlasher(const char *host, const char *file, int phaseFd)
{
    const ImageSizeScope toldSize;
    ReportPhase(phaseFd, FlasherPhase::Downloading);
    if (!Download(host, file))
        return Fail("tftp FAILED", phaseFd);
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
