// Firmware-update engine of the porting layer.
#ifndef CORVEX_OEM_CONCRETE_JOB_H
#define CORVEX_OEM_CONCRETE_JOB_H

#include "base/Export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* State (JobState) and status text of the firmware update under way; always 0. */
CORVEX_EXPORT int GetFirmwareStatus(int pid, int *state, char *text, int size);

/* Starts a firmware update from tftp://host[:port]/file (unless the build
   turned tftp off), https://[user:password@]host[:port]/file or
   http://host[:port]/file: prepares the flash area, waits 10 s and starts
   the flasher, then sets *started to 1 and answers 0. The user and password
   are never printed, and reach the flasher over a pipe. 1: refused (an
   update under way, not a valid URL) or
   failed (preparation, no flasher, the update lock unusable); *started is
   then untouched. Blocks for at least 10 s once the flash area is prepared;
   a call made meanwhile, in any thread or process, waits for it and then
   finds the update under way. */
CORVEX_EXPORT int DownloadFirmwareImage(const char *url, int *started);

/* Starts the flasher process, which fetches file from host's TFTP server
   into the image file, has it verified and starts the flash; not waited for
   (a supervisor of its own requests the restart should it die before the
   flash started). 1: no flasher process could be created; 0: it was. */
CORVEX_EXPORT int CimFlasher(const char *host, const char *file);

#ifdef __cplusplus
}
#endif

#endif
