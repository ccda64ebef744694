// The image's size as the TFTP server told it, in a small file beside the
// flasher's marker: the flasher writes it once the size is known and removes
// it when it ends; the firmware status reads it for the download's share.
#ifndef CORVEX_IMAGE_SIZE_FILE_H
#define CORVEX_IMAGE_SIZE_FILE_H

#include <cstdint>

#define IMAGE_SIZE_FILE "/var/flasher.imagesize"

namespace corvex::porting {

// Written whole or not at all (a new file renamed into place).
bool WriteImageSize(std::uint64_t size);
// The told size; 0 when there is none or the file does not hold one.
std::uint64_t ReadImageSize();
void RemoveImageSize();

// Removes the file when made and again when it goes: a flasher's told size
// lasts only as long as that flasher.
class ImageSizeScope {
public:
    ImageSizeScope() { RemoveImageSize(); }
    ~ImageSizeScope() { RemoveImageSize(); }
    ImageSizeScope(const ImageSizeScope &) = delete;
    ImageSizeScope &operator=(const ImageSizeScope &) = delete;
};

}  // namespace corvex::porting

#endif
