/*
 * Keeps one decimal number and a newline in IMAGE_SIZE_FILE. The writer fills a second file and
 * renames it, so a reader finds the old content or the new, never a part; the reader turns
 * whatever is not exactly one number into 0.
 */
#include "ImageSizeFile.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace corvex::porting {

namespace {

constexpr const char *kNewFile = IMAGE_SIZE_FILE ".new";
constexpr std::size_t kLongest = 20;  // digits of a 64-bit size

}  // namespace

bool WriteImageSize(std::uint64_t size)
{
    const std::string text = std::to_string(size) + "\n";
    const int fd = ::open(kNewFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return false;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || std::rename(kNewFile, IMAGE_SIZE_FILE) != 0) {
        ::unlink(kNewFile);
        return false;
    }
    return true;
}

std::uint64_t ReadImageSize()
{
    const int fd = ::open(IMAGE_SIZE_FILE, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return 0;
    // The longest valid content is 20 digits and a newline, 21 bytes. A read that fills all 22
    // therefore means the file holds something else.
    char text[kLongest + 2] = {};
    ssize_t got = -1;
    do {
        got = ::read(fd, text, sizeof text);
    } while (got < 0 && errno == EINTR);
    ::close(fd);
    if (got <= 0 || static_cast<std::size_t>(got) == sizeof text)
        return 0;
    const char *end = text + got;
    if (end[-1] == '\n')
        --end;
    std::uint64_t size = 0;
    // For "1048576\n" got is 8, end drops to 7 digits and stop reaches it. "12x" stops early and a
    // number beyond 64 bits sets error, so both give 0.
    const auto [stop, error] = std::from_chars(text, end, size, 10);
    return (error == std::errc() && stop == end && stop != text) ? size : 0;
}

void RemoveImageSize()
{
    ::unlink(IMAGE_SIZE_FILE);
    ::unlink(kNewFile);
}

}  // namespace corvex::porting
