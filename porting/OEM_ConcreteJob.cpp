// Firmware-update engine of the porting layer: the status of the update under
// way, as the job store's refresh shows it.
#define PROVIDER_TRACE_FILE "porting/OEM_ConcreteJob.cpp"
#include "ProviderTrace.h"

#include "OEM_ConcreteJob.h"
#include "FirmwareServices.h"
#include "JobStates.h"
#include "StorePaths.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace {

using corvex::kJobCompleted;
using corvex::kJobException;
using corvex::kJobRunning;
// The share of the download is counted against a fixed 16 MiB.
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
    const double share = static_cast<double>(image.st_size) * kDownloadTotalInverse * 100.0;
    std::snprintf(text, room, "Download Status-%.0lf%%", share);
    setState(kJobRunning);
}

}  // namespace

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
