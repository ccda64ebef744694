// The controller's fixed paths and constants. Tests run the product against
// these same paths inside a private mount namespace.
#ifndef CORVEX_STORE_PATHS_H
#define CORVEX_STORE_PATHS_H

#define CONCRETE_JOB_STORE "/tmp/ConcreteJob.ini"
#define CONCRETE_JOB_LOCK_MODE 1
#define FLASHER_MARKER_FILE "/var/flasher.initcomplete"
#define FIRMWARE_IMAGE_FILE "/mnt/rom.ima"
#define POWER_ON_TIME_PROGRAM "/usr/local/bin/SetPowerOnTime"
#define POWER_ON_TIME_ARGUMENT "15"
// Public keys firmware images are checked against (a build setting).
#ifndef FIRMWARE_KEYS_DIR
#define FIRMWARE_KEYS_DIR "/etc/corvex/firmware-keys"
#endif

#endif
