// The purge of expired jobs and the termination of power-on-time jobs.
#ifndef CORVEX_JOB_EXPIRY_H
#define CORVEX_JOB_EXPIRY_H

#include "store/StoreIndex.h"

#include <string>

namespace corvex::store {

// The time limit of an interval text, in 64 bits: the days (characters 1-8),
// hours, minutes and seconds (9-14 in pairs), each field read by itself as
// strtol reads base 10; missing characters are empty, the rest does not count.
long long TimeLimitSeconds(const char *interval);
// Finished more than its time limit before now.
bool Expired(const Store &store, const std::string &section, long long now);
// A finish time before any real one (2001), while the clock reads later,
// was stamped by a clock at 1970: it is replaced by now, so the job gets its
// whole time before removal from here on. Other finish times stay as they
// are. False when the entry cannot be written.
bool RestampImpossibleFinish(Store &store, const std::string &section, long long now);
// One purge pass over a loaded store: 0, or 1 when an entry cannot be written.
int PurgeExpired(Store &store);
// One purge pass as an operation of its own: 0, or 1 when the store cannot
// be loaded or rewritten.
int PurgeExpiredJobs();
// Marks every job of this InstanceID Terminated: 0, or 1 on failure.
int TerminateJobs(const char *instanceID);

}  // namespace corvex::store

#endif
