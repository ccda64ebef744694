// The image file the flash services read: the sink the image is fetched into.
#ifndef CORVEX_IMAGE_FILE_H
#define CORVEX_IMAGE_FILE_H

#include "io/UniqueFd.h"
#include "transport/ImageTransport.h"

namespace corvex::porting {

// Writes the image file and hands every block to `also` (may be null) as it
// arrives; a told size goes to the firmware status's size file.
class ImageFileSink final : public ImageSink {
public:
    explicit ImageFileSink(ImageSink *also = nullptr);
    ImageFileSink(const ImageFileSink &) = delete;
    ImageFileSink &operator=(const ImageFileSink &) = delete;

    // False when the file could not be opened.
    bool ok() const { return static_cast<bool>(fd_); }
    // Closes the file; false when the last of it could not be written.
    bool Close();

    bool Told(std::uint64_t size) override;
    bool Write(const unsigned char *data, std::size_t size) override;

private:
    UniqueFd fd_;
    ImageSink *also_;
};

// Removes the image file (an image that was refused).
void RemoveImageFile();

}  // namespace corvex::porting

#endif
