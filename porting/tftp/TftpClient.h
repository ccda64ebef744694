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

namespace corvex::porting {

// Told once, when the server has acknowledged options, before the first block.
using TftpNegotiated = void (*)(const TftpOptions &options, void *context);

// tftp(), telling `negotiated` (may be null) what the server accepted.
int FetchByTftp(const in_addr &server, const char *remoteFile, int fd, TftpNegotiated negotiated, void *context);

// Largest image taken with options, where block numbers wrap: what a
// controller's flash holds.
constexpr unsigned long long kLargestImage = 128ULL * 1024 * 1024;

}  // namespace corvex::porting
#endif

#endif
