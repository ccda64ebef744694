// Fetching over TFTP from the host a tftp:// URL named.
#ifndef CORVEX_TFTP_TRANSPORT_H
#define CORVEX_TFTP_TRANSPORT_H

#include "transport/ImageTransport.h"

#include <string>

namespace corvex::porting {

class TftpTransport final : public ImageTransport {
public:
    explicit TftpTransport(std::string host) : host_(std::move(host)) {}

    const char *Name() const override { return "tftp"; }
    // Resolves the host (IPv4) on each fetch, and prints the client's lines
    // around the transfer ("before calling tftp", "tftp options: ..."). A
    // fetch limited to 64 KiB or less asks for no options.
    bool Fetch(const std::string &file, ImageSink &sink, std::uint64_t limit, std::string &reason) override;

private:
    std::string host_;
};

}  // namespace corvex::porting

#endif
