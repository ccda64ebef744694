// How the flasher fetches files of an update: one transport per URL scheme
// (TFTP, HTTPS), each handing the bytes to a sink as they arrive, so whatever
// watches the image (its file, a running digest) sees every block once.
#ifndef CORVEX_IMAGE_TRANSPORT_H
#define CORVEX_IMAGE_TRANSPORT_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace corvex::porting {

// Receives one fetched file.
class ImageSink {
public:
    virtual ~ImageSink() = default;
    // The size the server announced, before the first byte; false refuses the
    // transfer (too large for this sink).
    virtual bool Told(std::uint64_t size) = 0;
    // The next bytes in order; false stops the transfer.
    virtual bool Write(const unsigned char *data, std::size_t size) = 0;
};

// One server, as the URL named it.
class ImageTransport {
public:
    virtual ~ImageTransport() = default;
    // Names the transport in the line printed before a failure ("tftp", "https").
    virtual const char *Name() const = 0;
    // Fetches `file` (the URL's path part) into sink, at most `limit` bytes.
    // On failure, `reason` says why in a few words, never with credentials.
    virtual bool Fetch(const std::string &file, ImageSink &sink, std::uint64_t limit, std::string &reason) = 0;
};

}  // namespace corvex::porting

#endif
