// The controller's firmware support services: closed platform libraries the
// provider imports by name (a stand-in lives in platform/fwservices).
#ifndef CORVEX_FIRMWARE_SERVICES_H
#define CORVEX_FIRMWARE_SERVICES_H

#include <cmpidt.h>
#include <cmpift.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Size of the record GetFlashProgress fills, and where its percentage text starts. */
#define FLASH_PROGRESS_RECORD_SIZE 94
#define FLASH_PROGRESS_TEXT_OFFSET 60
/* GetFlashProgress answers this when flashing is complete. */
#define FLASH_PROGRESS_COMPLETE 255
/* Size of the work area VerifyFirmwareImage is handed. */
#define FIRMWARE_VERIFY_AREA_SIZE 104
/* CPL_IsOperationSupported: the operation code of a method call, and the answer that allows it. */
#define CPL_OPERATION_INVOKE_METHOD 3
#define CPL_OPERATION_ALLOWED 4

/* Store lock. 0: the caller holds the lock; other: not taken. */
int GetFileLock(const char *path, int mode);
int ReleaseFileLock(const char *path, int mode);

/* 0: *user names the calling user (owned by the services, never released by the caller). */
int GetUserForAuthentication(const CMPIBroker *broker, const CMPIContext *ctx, char **user);
/* CPL_OPERATION_ALLOWED when the user may perform the operation. */
int CPL_IsOperationSupported(const char *user, int operation);

/* 0: *value holds the argument as a 16-bit unsigned value; other: invalid argument. */
int GetUINT16Value(CMPIData data, CMPIUint16 *value);
/* 1: the property is wanted (a null list wants every property). */
int ExistsInList(const char **properties, const char *name);

/* Flash services. */
int GetFlashProgress(unsigned char *record);
int PrepareFlashArea(void);
int VerifyFirmwareImage(unsigned char *work_area);
int StartImageFlash(int mode);
int RestartDeviceWithNewFirmware(void);

#ifdef __cplusplus
}
#endif

#endif
