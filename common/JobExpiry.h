// The purge of expired jobs and the termination of power-on-time jobs.
#ifndef CORVEX_JOB_EXPIRY_H
#define CORVEX_JOB_EXPIRY_H

#include "StoreIndex.h"

#include <string>

namespace corvex::store {

// The time limit of an interval text, in 64 bits: the days (characters 1-8),
// hours, minutes and seconds (9-14 in pairs), each field read by itself as
// strtol reads base 10; missing characters are empty, the rest does not count.
long long TimeLimitSeconds(const char *interval);
// Finished more than its time limit ago.
bool Expired(const Store &store, const std::string &section);
// One purge pass over the store: 0, or 1 when it cannot be loaded or rewritten.
int PurgeExpiredJobs();
// Marks every job of this InstanceID Terminated: 0, or 1 on failure.
int TerminateJobs(const char *instanceID);

}  // namespace corvex::store

#endif
