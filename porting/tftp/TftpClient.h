// TFTP client of the flasher: fetches one file (read request, octet mode)
// into a file that is already open. It asks for a larger block, a window of
// blocks and the file's size; a server that ignores or refuses the options
// gets plain RFC 1350 (512-byte blocks in lock step). It only reads: it sends
// nothing but RRQ and ACK packets, and an ERROR to end a negotiation it
// cannot accept.
#ifndef CORVEX_TFTP_CLIENT_H
#define CORVEX_TFTP_CLIENT_H

#include "base/Export.h"

#include <netinet/in.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 1: the client prints its progress marks, "TT" and "LTT". */
CORVEX_EXPORT extern int textOutputFlag;
/* Transfer directions; the client performs the get direction only. */
CORVEX_EXPORT extern const int tftp_cmd_get;
CORVEX_EXPORT extern const int tftp_cmd_put;

/* Fetches remoteFile from port 69 of server into fd (written in batches of
   blocks; after a failure fd holds the blocks taken before it). 0 when the
   last block was written and acknowledged, else 1. fd stays open. */
__attribute__((visibility("hidden"))) int tftp(const struct in_addr *server, const char *remoteFile, int fd);

#ifdef __cplusplus
}

#include "TftpOptions.h"

#include <cstdint>

namespace corvex::porting {

class ImageSink;

// Told once, when the server has acknowledged options, before the first block.
using TftpNegotiated = void (*)(const TftpOptions &options, void *context);

// Largest image taken with options, where block numbers wrap: what a
// controller's flash holds.
constexpr unsigned long long kLargestImage = 128ULL * 1024 * 1024;

struct TftpFetch {
    TftpNegotiated negotiated = nullptr;  // may be null
    void *context = nullptr;
    // More bytes than this, told or sent, end the transfer.
    std::uint64_t limit = kLargestImage;
    // false: plain RFC 1350 from the start, where a file of one block takes
    // one round trip (asking for options costs one more).
    bool options = true;
    // Set on a failure: why, in a few words (static text).
    const char **failure = nullptr;
};

// Fetches remoteFile into sink: the told size goes to sink.Told() after
// `negotiated`, the blocks to sink.Write() in batches. 0 when the last block
// was taken and acknowledged, else 1.
int FetchByTftp(const in_addr &server, const char *remoteFile, ImageSink &sink, const TftpFetch &fetch);

// tftp(), telling `negotiated` (may be null) what the server accepted.
int FetchByTftp(const in_addr &server, const char *remoteFile, int fd, TftpNegotiated negotiated, void *context);

}  // namespace corvex::porting
#endif

#endif
