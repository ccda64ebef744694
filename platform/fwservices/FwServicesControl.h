/* Controls of the workstation stand-in for the firmware support services, for
   tests and tools. Only the stand-in exports these; the controller's own
   libraries do not. State set here lives under /var/lib/fwservices, so it is
   seen by every process (broker, flasher child, fwsim). */
#ifndef CORVEX_FWSERVICES_CONTROL_H
#define CORVEX_FWSERVICES_CONTROL_H

#ifdef __cplusplus
extern "C" {
#endif

/* How long GetFileLock waits for a lock held elsewhere, in this process.
   A negative value goes back to CORVEX_FWSERVICES_LOCK_TIMEOUT_MS or 30 s. */
void FwSim_SetLockTimeoutMs(int ms);
/* Nonzero: GetFileLock flocks the store file itself instead of "<path>.lock"
   (CORVEX_FWSERVICES_LOCK_STYLE=store does the same). Negative: back to the
   environment. */
void FwSim_SetLockOnStore(int onStore);

/* GetFlashProgress writes exactly this text (cut to 33 bytes) at byte 60 of
   the record and answers 0, until another FwSim_ call changes it. Null: "". */
void FwSim_SetFlashProgressText(const char *text);
/* GetFlashProgress answers FLASH_PROGRESS_COMPLETE until reset. */
void FwSim_SetFlashComplete(void);
/* Drops the forced answers and any simulated flash: no flash under way. */
void FwSim_ResetFlash(void);
/* Restart requests recorded by RestartDeviceWithNewFirmware so far. */
int FwSim_RestartRequestCount(void);

/* Calls of VerifyFirmwareImage or StartImageFlash (by that name) so far. */
int FwSim_FlashCallCount(const char *service);

/* Writes a file of exactly size bytes (at least 9) that VerifyFirmwareImage
   accepts when it is the image file. 0 on success. */
int FwSim_MakeImage(const char *path, long long size);
/* Appends "user: ops" to the privilege table (ops: "*" or decimal codes
   separated by commas; null means "*"). 0 on success. */
int FwSim_AllowUser(const char *user, const char *ops);

#ifdef __cplusplus
}
#endif

#endif
