// Helpers shared by the stand-in's sources; nothing here is exported.
#ifndef CORVEX_FWSERVICES_INTERNAL_H
#define CORVEX_FWSERVICES_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <string>

#include <unistd.h>

// Marks the definitions of the exported names (the build hides the rest;
// fwservices.map lists the same names).
#define FWSERVICES_EXPORT __attribute__((visibility("default")))

namespace corvex::fwservices {

// State shared by the broker process, the flasher child and the fwsim tool.
inline constexpr const char *kStateDir = "/var/lib/fwservices";
inline constexpr const char *kPrivilegeTable = "/var/lib/fwservices/privileges";
inline constexpr const char *kFlashStateFile = "/var/lib/fwservices/flash-state";
inline constexpr const char *kFlashSecondsFile = "/var/lib/fwservices/flash-seconds";
inline constexpr const char *kForcedProgressFile = "/var/lib/fwservices/forced-progress";
inline constexpr const char *kForcedCompleteFile = "/var/lib/fwservices/forced-complete";
inline constexpr const char *kRestartLogFile = "/var/lib/fwservices/restart-requests";
inline constexpr const char *kFlashCallLogFile = "/var/lib/fwservices/flash-calls";

// Image trailer: magic followed by the big-endian CRC-32 of everything before it.
inline constexpr char kImageMagic[4] = {'C', 'V', 'X', 'I'};
inline constexpr std::size_t kImageTrailerSize = 8;

class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    int release() noexcept
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) noexcept
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// Creates the state directory (and its parents) when missing.
bool EnsureStateDir();
// Reads at most max bytes of a file; false when it cannot be opened or read.
bool ReadSmallFile(const char *path, std::string &out, std::size_t max);
// Replaces a file by a complete new one (temporary file + rename), so a reader
// in another process sees the old or the new content, never a part.
bool WriteFileAtomic(const char *path, const std::string &content);
// Standard CRC-32 (reflected, polynomial 0xEDB88320); start with 0, chain results.
std::uint32_t Crc32(std::uint32_t crc, const unsigned char *data, std::size_t size);
// A whole decimal number within [min, max]; false for anything else.
bool ParseInt(const char *text, long long min, long long max, long long &value);

}  // namespace corvex::fwservices

#endif
