// Firmware-update engine of the porting layer.
#ifndef CORVEX_OEM_CONCRETE_JOB_H
#define CORVEX_OEM_CONCRETE_JOB_H

#include "Export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* State (JobState) and status text of the firmware update under way; always 0. */
CORVEX_EXPORT int GetFirmwareStatus(int pid, int *state, char *text, int size);

#ifdef __cplusplus
}
#endif

#endif
