// The listing of every job and the lookup of one, each a whole cycle of
// loading, refreshing and rewriting the store.
#ifndef CORVEX_JOB_LISTING_H
#define CORVEX_JOB_LISTING_H

#include "ConcreteJob.h"

namespace corvex::store {

// Appends one node per section to the list: 0, or 1 on failure.
int ListJobs(ConcreteJob_list **list);

enum class Lookup { Found, NotFound, Failed };
Lookup FindJob(const char *instanceID, ConcreteJob_data *job, Error_data *error);

}  // namespace corvex::store

#endif
