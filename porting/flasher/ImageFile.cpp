/*
 * Stores the image as it arrives: each block goes to FIRMWARE_IMAGE_FILE and then to an optional
 * second sink, and a told size passes the second sink before it reaches the size file.
 */
#include "ImageFile.h"
#include "io/FdWrite.h"
#include "ImageSizeFile.h"
#include "base/StorePaths.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvex::porting {

namespace {

// Created with mode 644 whatever the umask; an existing file is emptied and
// keeps its mode.
int OpenImageFile()
{
    // O_EXCL separates a new file from an existing one, so the fchmod below, which undoes the
    // umask, touches only a file this call made.
    int fd = ::open(FIRMWARE_IMAGE_FILE, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
        (void)::fchmod(fd, 0644);
        return fd;
    }
    if (errno != EEXIST)
        return -1;
    return ::open(FIRMWARE_IMAGE_FILE, O_WRONLY | O_TRUNC | O_CLOEXEC);
}

}  // namespace

ImageFileSink::ImageFileSink(ImageSink *also) : fd_(OpenImageFile()), also_(also) {}

bool ImageFileSink::Close() { return fd_.close(); }

bool ImageFileSink::Told(std::uint64_t size)
{
    if (also_ != nullptr && !also_->Told(size))
        return false;
    // Size 0 is not recorded because ReadImageSize returns 0 for no size; a failed write is
    // ignored and does not stop the fetch.
    if (size > 0)
        (void)WriteImageSize(size);
    return true;
}

bool ImageFileSink::Write(const unsigned char *data, std::size_t size)
{
    if (!fd_ || !corvex::WriteAll(fd_.get(), data, size))
        return false;
    return also_ == nullptr || also_->Write(data, size);
}

void RemoveImageFile() { (void)::unlink(FIRMWARE_IMAGE_FILE); }

}  // namespace corvex::porting
