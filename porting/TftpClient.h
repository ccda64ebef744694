// TFTP client of the flasher: fetches one file (read request, octet mode,
// 512-byte blocks in lock step) into a file that is already open. It only
// reads: it sends nothing but RRQ and ACK packets.
#ifndef CORVEX_TFTP_CLIENT_H
#define CORVEX_TFTP_CLIENT_H

#include "Export.h"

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
#endif

#endif
