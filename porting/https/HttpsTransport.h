// Fetching an update's files over HTTPS (or plain HTTP, whose integrity rests
// on the image's signature) with libcurl. Linked into the flasher only: the
// library the broker loads carries no TLS stack.
#ifndef CORVEX_HTTPS_TRANSPORT_H
#define CORVEX_HTTPS_TRANSPORT_H

#include "transport/ImageTransport.h"

#include <chrono>
#include <cstdint>
#include <string>

// The build names the bundle (CORVEX_CA_BUNDLE); empty by default.
#ifndef CORVEX_CA_BUNDLE
#define CORVEX_CA_BUNDLE ""
#endif

namespace corvex::porting {

// No byte for this long ends a transfer.
constexpr std::chrono::seconds kHttpStallLimit{30};
// Redirects followed at most; an https transfer is never redirected to
// another protocol.
constexpr long kHttpMaxRedirects = 3;

struct HttpServer {
    bool tls = true;  // https, else http
    std::string host;
    std::uint16_t port = 443;
    bool credentials = false;
    std::string user;
    std::string password;
};

// What a build fixes; tests shorten the stall limit and name their own CA.
struct HttpSettings {
    std::chrono::milliseconds stall = kHttpStallLimit;
    // PEM bundle of the CAs a server certificate must chain to; empty: the
    // TLS library's own store of the controller.
    std::string caBundle = CORVEX_CA_BUNDLE;
};

class HttpsTransport : public ImageTransport {
public:
    explicit HttpsTransport(HttpServer server, HttpSettings settings = {});
    ~HttpsTransport() override;
    HttpsTransport(const HttpsTransport &) = delete;
    HttpsTransport &operator=(const HttpsTransport &) = delete;

    const char *Name() const override;
    // The server's certificate and name are always checked (TLS 1.2 or
    // later); a body that does not match its Content-Length fails.
    bool Fetch(const std::string &file, ImageSink &sink, std::uint64_t limit, std::string &reason) override;

private:
    HttpServer server_;
    HttpSettings settings_;
};

}  // namespace corvex::porting

#endif
