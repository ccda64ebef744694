// Firmware-update engine of the porting layer: the status of the update under
// way, as the job store's refresh shows it, and the start of an update.
#define PROVIDER_TRACE_FILE "porting/OEM_ConcreteJob.cpp"
#include "base/ProviderTrace.h"

#include "OEM_ConcreteJob.h"
#include "FirmwareServices.h"
#include "base/JobStates.h"
#include "base/StorePaths.h"
#include "transport/FirmwareUrl.h"
#include "flasher/Flasher.h"
#include "flasher/FlasherSource.h"
#include "flasher/ImageSizeFile.h"
#include "tftp/TftpClient.h"
#include "flasher/UpdateStartLock.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using corvex::kJobCompleted;
using corvex::kJobException;
using corvex::kJobRunning;
// The share of the download is counted against the size the server told or,
// without one, a fixed 16 MiB.
constexpr double kDownloadTotalInverse = 1.0 / 16777216.0;

// JobState and status text from the marker file, the flash services and the
// image file; writes at most size bytes of text, terminator included.
void FirmwareStatus(int *state, char *text, int size)
{
    const std::size_t room = (text != nullptr && size > 0) ? static_cast<std::size_t>(size) : 0;
    auto setState = [state](int value) {
        if (state != nullptr)
            *state = value;
    };

    if (FILE *marker = std::fopen(FLASHER_MARKER_FILE, "r")) {
        std::fclose(marker);
    } else {
        // Nothing shows that an update ran to its end: an exception, so the
        // job gets its finish time and expires.
        std::snprintf(text, room, "Process Not Found");
        setState(kJobException);
        return;
    }

    unsigned char record[FLASH_PROGRESS_RECORD_SIZE] = {};
    if (GetFlashProgress(record) == FLASH_PROGRESS_COMPLETE) {
        std::snprintf(text, room, "Process Complete");
        setState(kJobCompleted);
        return;
    }
    // The percentage text from byte 60, terminated within the record.
    char percentage[FLASH_PROGRESS_RECORD_SIZE - FLASH_PROGRESS_TEXT_OFFSET + 1] = {};
    std::memcpy(percentage, record + FLASH_PROGRESS_TEXT_OFFSET,
                FLASH_PROGRESS_RECORD_SIZE - FLASH_PROGRESS_TEXT_OFFSET);
    const long flashed = std::strtol(percentage, nullptr, 10);
    if (flashed != 0) {
        std::snprintf(text, room, "Update Status-%d%%", static_cast<int>(flashed));
        setState(kJobRunning);
        return;
    }

    struct stat image {};
    if (::stat(FIRMWARE_IMAGE_FILE, &image) != 0)
        image = {};
    const std::uint64_t told = corvex::porting::ReadImageSize();
    const double share = told > 0 ? static_cast<double>(image.st_size) / static_cast<double>(told) * 100.0
                                  : static_cast<double>(image.st_size) * kDownloadTotalInverse * 100.0;
    std::snprintf(text, room, "Download Status-%.0lf%%", share);
    setState(kJobRunning);
}

constexpr unsigned kPrepareWaitSeconds = 10;

bool UpdateUnderWay()
{
    FILE *marker = std::fopen(FLASHER_MARKER_FILE, "r");
    if (marker == nullptr)
        return false;
    std::fclose(marker);
    return true;
}

// What the flasher fetches from; false (with the line printed) for an https
// or http URL the flasher could not use as it is.
bool SourceOf(const corvex::porting::FirmwareUrl &parts, corvex::porting::FlasherSource &source)
{
    namespace p = corvex::porting;
    source.scheme = parts.scheme;
    if (parts.scheme == p::UrlScheme::Tftp) {
        source.host = parts.host.substr(0, p::kUrlPartFlasher);
        source.file = parts.file.substr(0, p::kUrlPartFlasher);
        return true;
    }
    if (!parts.portValid || parts.host.size() > p::kUrlHostLongest || parts.file.size() > p::kUrlFileLongest ||
        parts.user.size() + parts.password.size() > p::kUrlCredentialsLongest) {
        std::fputs("\nInvalid URL\n", stdout);
        return false;
    }
    if (parts.credentials && parts.scheme == p::UrlScheme::Http) {
        // Basic authentication over plain http would show the password to
        // the whole path.
        std::fputs("\nhttp: a user and password are sent over https only\n", stdout);
        std::fputs("\nInvalid URL\n", stdout);
        return false;
    }
    source.host = parts.host;
    source.port = parts.port;
    source.file = parts.file;
    source.credentials = parts.credentials;
    source.user = parts.user;
    source.password = parts.password;
    return true;
}

bool LaunchForUrl(const corvex::porting::FlasherSource &source)
{
    namespace p = corvex::porting;
    std::fflush(stdout);
    return p::LaunchFlasher(p::FlasherProgramPath(), source, textOutputFlag);
}

int StartUpdate(const char *url, int *started)
{
    namespace p = corvex::porting;
    // Held until the flasher was asked to start, so a second call sees the
    // marker of the first one's preparation.
    const p::UpdateStartLock lock;
    if (!lock.held()) {
        std::fputs("\nFirmware update lock unavailable\n", stdout);
        return 1;
    }
    if (UpdateUnderWay())
        return 1;
    const p::FirmwareUrl parts = p::ReadFirmwareUrl(url, p::kTftpUpdates);
    std::printf("\n protocol = %s\n", parts.protocol.c_str());
    if (parts.verdict == p::FirmwareUrl::Verdict::NotTftp) {
        std::fputs("\n not tftp \n", stdout);
        std::fputs("\nInvalid URL. parseurl failed\n", stdout);
        return 1;
    }
    if (parts.verdict == p::FirmwareUrl::Verdict::BadSeparator) {
        std::fputs("\nInvalid URL. parseurl failed\n", stdout);
        return 1;
    }
    std::printf("\n ip = %s \n", parts.host.substr(0, p::kUrlPartPrinted).c_str());
    std::printf("\n\n filename = %s \n\n", parts.file.substr(0, p::kUrlPartPrinted).c_str());
    if (parts.host.empty() || parts.file.empty()) {
        std::fputs("\nInvalid URL\n", stdout);
        return 1;
    }
    p::FlasherSource source;
    if (!SourceOf(parts, source))
        return 1;

    if (PrepareFlashArea() != 0) {
        std::fputs("\nFailed while preparing flash area", stdout);
        std::fflush(stdout);
        RestartDeviceWithNewFirmware();
        return 1;
    }
    std::fflush(stdout);
    for (unsigned left = kPrepareWaitSeconds; left > 0;)
        left = ::sleep(left);
    // tftp goes through CimFlasher, as the porting layer's callers know it;
    // the others carry more than a host and a file.
    const bool launched = source.scheme == p::UrlScheme::Tftp
                              ? CimFlasher(source.host.c_str(), source.file.c_str()) == 0
                              : LaunchForUrl(source);
    if (!launched) {
        std::fputs("\n CimFlasher failed \n", stdout);
        std::fflush(stdout);
        RestartDeviceWithNewFirmware();
        return 1;
    }
    if (started != nullptr)
        *started = 1;
    return 0;
}

}  // namespace

extern "C" int DownloadFirmwareImage(const char *url, int *started)
{
    try {
        const int result = StartUpdate(url, started);
        std::fflush(stdout);
        return result;
    } catch (...) {  // out of memory: nothing started
        std::fflush(stdout);
        return 1;
    }
}

extern "C" int CimFlasher(const char *host, const char *file)
{
    try {
        // The flasher writes to the same standard output: ours goes first.
        std::fflush(stdout);
        return corvex::porting::LaunchFlasher(corvex::porting::FlasherProgramPath(), host, file,
                                              textOutputFlag)
                   ? 0
                   : 1;
    } catch (...) {
        return 1;
    }
}

extern "C" int GetFirmwareStatus(int pid, int *state, char *text, int size)
{
    (void)pid;  // the marker file stands for the update under way
    try {
        PROVIDER_TRACE_ENTER("GetFirmwareStatus");
    } catch (...) {  // a trace line never leaves the function as an exception
    }
    FirmwareStatus(state, text, size);
    try {
        PROVIDER_TRACE_LEAVE("GetFirmwareStatus");
    } catch (...) {
    }
    return 0;
}
