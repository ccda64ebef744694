// The listing of every job and the lookup of one, each a whole cycle of
// loading, refreshing and (when changed) rewriting the store.
#ifndef CORVEX_JOB_LISTING_H
#define CORVEX_JOB_LISTING_H

#include "ConcreteJob.h"

namespace corvex::store {

// Each is one operation on the store: one load, at most one write. With
// purgeFirst the expired jobs go first, in the same operation.

// Appends one node per section to the list: 0, or 1 on failure.
int ListJobs(ConcreteJob_list **list, bool purgeFirst);

enum class Lookup { Found, NotFound, Failed };
Lookup FindJob(const char *instanceID, ConcreteJob_data *job, Error_data *error, bool purgeFirst);
// get_ConcreteJob_data's contract: fresh records in *job and *error, both
// freed and null when the lookup failed; 0 when the job was found.
int LookUpJob(const char *instanceID, ConcreteJob_data **job, Error_data **error, bool purgeFirst);

}  // namespace corvex::store

#endif
