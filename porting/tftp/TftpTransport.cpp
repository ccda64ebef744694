#include "TftpTransport.h"
#include "TftpClient.h"

#include <arpa/inet.h>
#include <cstdio>
#include <netdb.h>

namespace corvex::porting {

namespace {

constexpr std::uint64_t kSmallFile = 64 * 1024;

bool ResolveIPv4(const std::string &host, in_addr &address)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *found = nullptr;
    if (host.empty() || ::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
        return false;
    bool ok = false;
    for (const addrinfo *a = found; a != nullptr; a = a->ai_next) {
        if (a->ai_family == AF_INET && a->ai_addr != nullptr) {
            address = reinterpret_cast<const sockaddr_in *>(a->ai_addr)->sin_addr;
            ok = true;
            break;
        }
    }
    ::freeaddrinfo(found);
    return ok;
}

// What the server accepted, for whoever reads the flasher's output.
void Negotiated(const TftpOptions &options, void *)
{
    std::printf("tftp options: blksize %u windowsize %u", static_cast<unsigned>(options.blockSize),
                static_cast<unsigned>(options.windowSize));
    if (options.sizeTold)
        std::printf(" tsize %llu", static_cast<unsigned long long>(options.size));
    std::fputs("\n", stdout);
}

}  // namespace

bool TftpTransport::Fetch(const std::string &file, ImageSink &sink, std::uint64_t limit, std::string &reason)
{
    in_addr server{};
    if (!ResolveIPv4(host_, server)) {
        reason = "cannot resolve the host";
        return false;
    }
    std::fputs("before calling tftp\n", stdout);
    const char *failure = "transfer failed";
    TftpFetch fetch;
    fetch.negotiated = Negotiated;
    fetch.limit = limit;
    // A small file (a signature) is usually one block: plain is quicker.
    fetch.options = limit > kSmallFile;
    fetch.failure = &failure;
    const int result = FetchByTftp(server, file.c_str(), sink, fetch);
    std::fputs("After calling tftp\n", stdout);
    if (result != 0)
        reason = failure;
    return result == 0;
}

}  // namespace corvex::porting
