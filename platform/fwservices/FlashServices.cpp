// Simulated flash services. Nothing here touches hardware: the flash is a
// start time and a duration in a state file, so the broker process (which
// asks for progress) and the flasher child (which starts the flash) agree.
//
// Image check: the image file must be a regular file of more than 8 bytes
// whose last 8 bytes are "CVXI" followed by the big-endian CRC-32 (the common
// reflected 0xEDB88320 polynomial) of every byte before them.
#include "FirmwareServices.h"
#include "FwServicesControl.h"
#include "FwInternal.h"
#include "base/StorePaths.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

namespace fw = corvex::fwservices;

constexpr long long kDefaultFlashSeconds = 20;
constexpr long long kMaxFlashSeconds = 24 * 3600;
constexpr const char *kFlashSecondsEnv = "CORVEX_FWSERVICES_FLASH_SECONDS";
// The text must end inside the record, terminator included.
constexpr std::size_t kMaxProgressText = FLASH_PROGRESS_RECORD_SIZE - FLASH_PROGRESS_TEXT_OFFSET - 1;
// Images are checked and made in pieces of this size, so memory use does not grow with the image.
constexpr std::size_t kChunk = 64 * 1024;
constexpr long long kMaxImageSize = 1LL << 30;

bool WriteAll(int fd, const unsigned char *data, std::size_t size);

// One line a call, so a test sees what reached the flash services from
// whichever process called them.
void LogCall(const char *service) noexcept
{
    try {
        if (!fw::EnsureStateDir())
            return;
        fw::UniqueFd log(::open(fw::kFlashCallLogFile, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
        const std::string line = std::string(service) + "\n";
        if (log)
            (void)WriteAll(log.get(), reinterpret_cast<const unsigned char *>(line.data()), line.size());
    } catch (...) {
    }
}

// Follows symlinks, and a path that cannot be examined for whatever reason counts as absent.
bool Exists(const char *path)
{
    struct stat st {};
    return ::stat(path, &st) == 0;
}

// The record must hold FLASH_PROGRESS_RECORD_SIZE bytes. Longer text is cut silently: with the
// text at byte 60 and a limit of 33 bytes, the terminator lands at byte 93 at the latest. Bytes
// outside the text and its terminator keep what they had.
void WriteProgressText(unsigned char *record, const std::string &text)
{
    const std::size_t n = std::min(text.size(), kMaxProgressText);
    std::memcpy(record + FLASH_PROGRESS_TEXT_OFFSET, text.data(), n);
    record[FLASH_PROGRESS_TEXT_OFFSET + n] = '\0';
}

// Asks the environment first, then the flash-seconds file, then takes the default. A source that
// is missing, malformed or out of range is passed over without an error, so "20s" in the
// environment lets the file decide.
long long FlashSeconds()
{
    long long seconds = 0;
    if (fw::ParseInt(std::getenv(kFlashSecondsEnv), 0, kMaxFlashSeconds, seconds))
        return seconds;
    std::string text;
    if (fw::ReadSmallFile(fw::kFlashSecondsFile, text, 32)) {
        // ParseInt refuses trailing characters, so the newline that echo leaves must go first:
        // "45\n" becomes "45". A trailing tab or carriage return is kept and makes the value
        // invalid.
        while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
            text.pop_back();
        if (fw::ParseInt(text.c_str(), 0, kMaxFlashSeconds, seconds))
            return seconds;
    }
    return kDefaultFlashSeconds;
}

// Counted from the epoch, so a start time stored by one process can be compared in another. The
// clock may be set back in between, and GetFlashProgress has to allow for that.
long long RealtimeMs()
{
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// flash-state holds "<start, ms since the epoch> <duration ms>".
bool LoadFlash(long long &startMs, long long &durationMs)
{
    std::string text;
    if (!fw::ReadSmallFile(fw::kFlashStateFile, text, 64))
        return false;
    // Both numbers must be present, otherwise the file counts as no flash at all. A duration of 0
    // is accepted and means complete at the first question.
    return std::sscanf(text.c_str(), "%lld %lld", &startMs, &durationMs) == 2 && durationMs >= 0;
}

bool WriteAll(int fd, const unsigned char *data, std::size_t size)
{
    // write may take fewer bytes than offered, so the loop moves on by what was taken. A result of
    // 0 counts as failure, since retrying it could loop forever.
    while (size > 0) {
        const ssize_t put = ::write(fd, data, size);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        data += put;
        size -= static_cast<std::size_t>(put);
    }
    return true;
}

bool ReadAll(int fd, unsigned char *data, std::size_t size)
{
    while (size > 0) {
        const ssize_t got = ::read(fd, data, size);
        if (got < 0 && errno == EINTR)
            continue;
        // End of file before size bytes is a failure, so an image that shrinks after its size was
        // taken is refused.
        if (got <= 0)
            return false;
        data += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

bool ImageIsValid()
{
    fw::UniqueFd fd(::open(FIRMWARE_IMAGE_FILE, O_RDONLY | O_CLOEXEC));
    struct stat st {};
    // The size test also protects the subtraction below, which is unsigned and would wrap for a
    // file shorter than the trailer.
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size <= static_cast<off_t>(fw::kImageTrailerSize))
        return false;
    std::vector<unsigned char> buf(kChunk);
    // For a file of 100000 bytes this is 99992, read as one chunk of 65536 and one of 34456. The
    // descriptor then stands exactly at the trailer, so no seek is needed.
    auto left = static_cast<unsigned long long>(st.st_size) - fw::kImageTrailerSize;
    std::uint32_t crc = 0;
    while (left > 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<unsigned long long>(left, kChunk));
        if (!ReadAll(fd.get(), buf.data(), n))
            return false;
        crc = fw::Crc32(crc, buf.data(), n);
        left -= n;
    }
    unsigned char trailer[fw::kImageTrailerSize];
    if (!ReadAll(fd.get(), trailer, sizeof trailer) || std::memcmp(trailer, fw::kImageMagic, 4) != 0)
        return false;
    // Bytes 12 34 56 78 (hex) give 0x12345678. Each byte is widened to unsigned before its shift,
    // because a plain one of 0x80 or more would be shifted into the sign bit of an int.
    const std::uint32_t stored = (std::uint32_t{trailer[4]} << 24) | (std::uint32_t{trailer[5]} << 16) |
                                 (std::uint32_t{trailer[6]} << 8) | std::uint32_t{trailer[7]};
    return stored == crc;
}

}  // namespace

extern "C" {

// Has to succeed before StartImageFlash, which refuses to run without the marker made here. The
// old flash state goes too, so progress of an earlier flash is not reported for the new one.
// Forced answers stay in effect.
FWSERVICES_EXPORT int PrepareFlashArea(void)
{
    try {
        if (!fw::EnsureStateDir())
            return 1;
        fw::UniqueFd marker(::open(FLASHER_MARKER_FILE, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        if (!marker)
            return 1;
        ::unlink(fw::kFlashStateFile);
        return 0;
    } catch (...) {
        return 1;
    }
}

FWSERVICES_EXPORT int VerifyFirmwareImage(unsigned char *work_area)
{
    LogCall("VerifyFirmwareImage");
    if (work_area == nullptr)
        return 1;
    try {
        return ImageIsValid() ? 0 : 1;
    } catch (...) {
        return 1;
    }
}

FWSERVICES_EXPORT int StartImageFlash(int mode)
{
    LogCall("StartImageFlash");
    if (mode != 0 || !Exists(FLASHER_MARKER_FILE))
        return 1;
    try {
        const std::string state =
            std::to_string(RealtimeMs()) + " " + std::to_string(FlashSeconds() * 1000) + "\n";
        return fw::WriteFileAtomic(fw::kFlashStateFile, state) ? 0 : 1;
    } catch (...) {
        return 1;
    }
}

FWSERVICES_EXPORT int GetFlashProgress(unsigned char *record)
{
    if (record == nullptr)
        return 1;
    try {
        // Forced completion outranks forced text, and both outrank the simulated flash. The record
        // is written for a forced text or a running flash; the other answers leave it as the
        // caller passed it.
        if (Exists(fw::kForcedCompleteFile))
            return FLASH_PROGRESS_COMPLETE;
        std::string forced;
        if (fw::ReadSmallFile(fw::kForcedProgressFile, forced, kMaxProgressText)) {
            WriteProgressText(record, forced);
            return 0;
        }
        long long startMs = 0;
        long long durationMs = 0;
        if (!LoadFlash(startMs, durationMs))
            return 0;  // no flash begun: the text stays empty
        // A clock set back after the start would give a negative time, which counts as 0 here.
        const long long elapsed = std::max(0LL, RealtimeMs() - startMs);
        // This return also covers a duration of 0, so the division below cannot be by zero.
        if (elapsed >= durationMs)
            return FLASH_PROGRESS_COMPLETE;
        // At 5000 of 20000 ms this gives 25. At 100 ms the division gives 0, which the clamp
        // raises to 1.
        const long long percent = std::clamp(elapsed * 100 / durationMs, 1LL, 99LL);
        WriteProgressText(record, std::to_string(percent));
        return 0;
    } catch (...) {
        return 1;
    }
}

// Restarts nothing: the request is logged, printed, and the marker and flash state are dropped, so
// a new flash needs PrepareFlashArea again. The clean-up also happens when logging failed; the
// result tells whether the log line was written.
FWSERVICES_EXPORT int RestartDeviceWithNewFirmware(void)
{
    try {
        bool recorded = false;
        if (fw::EnsureStateDir()) {
            // O_APPEND puts each write at the current end, so requests from several processes do
            // not overwrite one another.
            fw::UniqueFd log(::open(fw::kRestartLogFile, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
            const std::string line =
                std::to_string(static_cast<long long>(std::time(nullptr))) + " controller restart requested\n";
            recorded = log && WriteAll(log.get(), reinterpret_cast<const unsigned char *>(line.data()), line.size());
        }
        std::fputs("fwservices: controller restart requested\n", stdout);
        std::fflush(stdout);
        ::unlink(FLASHER_MARKER_FILE);
        ::unlink(fw::kFlashStateFile);
        return recorded ? 0 : 1;
    } catch (...) {
        return 1;
    }
}

FWSERVICES_EXPORT void FwSim_SetFlashProgressText(const char *text)
{
    // The completion file goes first because it would outrank the text.
    try {
        ::unlink(fw::kForcedCompleteFile);
        // Null still creates an empty file, which forces an empty text instead of falling back to
        // the simulated flash.
        fw::WriteFileAtomic(fw::kForcedProgressFile, text != nullptr ? text : "");
    } catch (...) {
    }
}

FWSERVICES_EXPORT void FwSim_SetFlashComplete(void)
{
    try {
        ::unlink(fw::kForcedProgressFile);
        // The existence of this file is what counts, so it has no content.
        fw::WriteFileAtomic(fw::kForcedCompleteFile, "");
    } catch (...) {
    }
}

// Leaves the flasher marker, the configured duration and the restart log alone.
FWSERVICES_EXPORT void FwSim_ResetFlash(void)
{
    ::unlink(fw::kForcedCompleteFile);
    ::unlink(fw::kForcedProgressFile);
    ::unlink(fw::kFlashStateFile);
}

FWSERVICES_EXPORT int FwSim_RestartRequestCount(void)
{
    fw::UniqueFd fd(::open(fw::kRestartLogFile, O_RDONLY | O_CLOEXEC));
    if (!fd)
        return 0;
    int lines = 0;
    char buf[4096];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buf, sizeof buf);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        // Each request is one line, so newlines are counted, which works wherever a read happens
        // to split a line.
        lines += static_cast<int>(std::count(buf, buf + got, '\n'));
    }
    return lines;
}

FWSERVICES_EXPORT int FwSim_FlashCallCount(const char *service)
{
    std::string log;
    if (service == nullptr || !fw::ReadSmallFile(fw::kFlashCallLogFile, log, 1 << 20))
        return 0;
    const std::string line = std::string(service) + "\n";
    int calls = 0;
    for (std::size_t at = 0; (at = log.find(line, at)) != std::string::npos; at += line.size()) {
        if (at == 0 || log[at - 1] == '\n')
            ++calls;
    }
    return calls;
}

FWSERVICES_EXPORT int FwSim_MakeImage(const char *path, long long size)
{
    // Checked before the open, so a refused size does not empty an existing file. The smallest
    // accepted size, 9, leaves one byte of body.
    if (path == nullptr || *path == '\0' || size <= static_cast<long long>(fw::kImageTrailerSize) ||
        size > kMaxImageSize)
        return 1;
    try {
        fw::UniqueFd fd(::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!fd)
            return 1;
        std::vector<unsigned char> buf(kChunk);
        auto left = static_cast<unsigned long long>(size) - fw::kImageTrailerSize;
        std::uint32_t crc = 0;
        // A fixed seed makes images of equal size identical from run to run.
        std::uint32_t seed = 0x2545F491U;
        while (left > 0) {
            const std::size_t n = static_cast<std::size_t>(std::min<unsigned long long>(left, kChunk));
            for (std::size_t i = 0; i < n; ++i) {
                // Unsigned arithmetic wraps modulo 2^32 as intended. The top byte is used because
                // the low bits of such a generator repeat after short periods.
                seed = seed * 1664525U + 1013904223U;
                buf[i] = static_cast<unsigned char>(seed >> 24);
            }
            crc = fw::Crc32(crc, buf.data(), n);
            if (!WriteAll(fd.get(), buf.data(), n))
                return 1;
            left -= n;
        }
        // Must match the layout ImageIsValid reads: magic, then the CRC with its highest byte
        // first.
        const unsigned char trailer[fw::kImageTrailerSize] = {
            'C', 'V', 'X', 'I', static_cast<unsigned char>(crc >> 24), static_cast<unsigned char>(crc >> 16),
            static_cast<unsigned char>(crc >> 8), static_cast<unsigned char>(crc)};
        return WriteAll(fd.get(), trailer, sizeof trailer) ? 0 : 1;
    } catch (...) {
        return 1;
    }
}

}  // extern "C"
