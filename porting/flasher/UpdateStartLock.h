// The lock that lets one DownloadFirmwareImage at a time, in any thread or
// process, go from its marker test to the flasher's start: a second call
// waits, then sees the marker the first one's preparation made.
#ifndef CORVEX_UPDATE_START_LOCK_H
#define CORVEX_UPDATE_START_LOCK_H

#include "io/UniqueFd.h"

namespace corvex::porting {

// Ours alone, beside the flash services' marker file.
constexpr const char *kUpdateStartLockFile = "/var/flasher.start.lock";

class UpdateStartLock {
public:
    // Waits for the lock. A link or anything but a regular file at the path
    // is never followed or used: held() is then false.
    UpdateStartLock();
    UpdateStartLock(const UpdateStartLock &) = delete;
    UpdateStartLock &operator=(const UpdateStartLock &) = delete;
    bool held() const { return held_; }

private:
    UniqueFd fd_;  // closing it releases the lock
    bool held_ = false;
};

}  // namespace corvex::porting

#endif
