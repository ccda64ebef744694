// The refresh of running firmware-update and SNTP jobs.
#ifndef CORVEX_JOB_REFRESH_H
#define CORVEX_JOB_REFRESH_H

#include "store/StoreIndex.h"

#include <ctime>
#include <string>

namespace corvex::store {

// Seconds since the epoch, in decimal.
std::string FormatTime(std::time_t t);

// The traced refreshes of one section (UpdateJobStatus, UpdateNTPStatus): 0, or 1 on failure.
int TracedUpdateJobStatus(Store &store, const char *section);
int TracedUpdateNTPStatus(Store &store, const char *section);
int RefreshSection(dictionary *store, int index, int (*refresh)(Store &, const char *));
// Whether the refreshes write their trace lines: looked at once per
// operation, not once per job.
bool TracingOn();
// The refresh a job's InstanceID calls for, traced as UpdateJobStatus or
// UpdateNTPStatus when traced is set; 0 when it needs none.
int RefreshJob(Store &store, const std::string &section, const char *instanceID, bool traced);

}  // namespace corvex::store

#endif
