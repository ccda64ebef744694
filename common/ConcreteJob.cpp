// The exported job store functions. Each operation is one cycle of loading
// the store (or taking its kept parse, StoreSession.cpp), reading and
// changing it and, when changed, writing it back whole, in place
// under a rollback journal (StoreFile.cpp, StoreJournal.cpp); the concerns live beside this
// file: the index of a loaded store (StoreIndex), the records (JobRecords),
// the refresh of running jobs (JobRefresh, ProcessLister), the listing and
// lookup (JobListing) and the purge and termination (JobExpiry).
#define PROVIDER_TRACE_FILE "common/ConcreteJob.cpp"
#include "base/ProviderTrace.h"

#include "ConcreteJob.h"
#include "jobs/JobExpiry.h"
#include "jobs/JobListing.h"
#include "jobs/JobRecords.h"
#include "jobs/JobRefresh.h"
#include "store/StoreIndex.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <ctime>

using namespace corvex::store;

extern "C" {

// ---- records ----------------------------------------------------------------

int AppendConcreteJob_list(ConcreteJob_list **list, ConcreteJob_list **node)
{
    if (list == nullptr || node == nullptr)
        return 1;
    *node = nullptr;
    // *node is already null here, so a failed allocation leaves the caller with a null node and an
    // unchanged list.
    ConcreteJob_list *created = NewNode();
    if (created == nullptr)
        return 1;
    if (*list == nullptr) {
        *list = created;
    } else {
        // The list keeps no tail pointer, so each append walks to the end; the order of appending
        // is kept.
        ConcreteJob_list *last = *list;
        while (last->next != nullptr)
            last = last->next;
        last->next = created;
    }
    *node = created;
    return 0;
}

int free_ConcreteJob_data(ConcreteJob_data *job)
{
    PROVIDER_TRACE_ENTER("free_ConcreteJob_data");
    ReleaseJob(job);
    PROVIDER_TRACE_LEAVE("free_ConcreteJob_data");
    return 0;
}

int free_Error_data(Error_data *error)
{
    PROVIDER_TRACE_ENTER("free_Error_data");
    ReleaseError(error);
    PROVIDER_TRACE_LEAVE("free_Error_data");
    return 0;
}

int free_ConcreteJob_list(ConcreteJob_list *list)
{
    PROVIDER_TRACE_ENTER("free_ConcreteJob_list");
    // Looked at once for the whole list, not twice a job: each job's own
    // lines are written only when tracing is on.
    const bool traced = provider_trace_on();
    while (list != nullptr) {
        ConcreteJob_list *next = list->next;
        if (list->data != nullptr) {
            if (traced)
                free_ConcreteJob_data(list->data);
            else
                ReleaseJob(list->data);
        }
        std::free(list);
        list = next;
    }
    PROVIDER_TRACE_LEAVE("free_ConcreteJob_list");
    return 0;
}

// ---- listing and lookup -----------------------------------------------------

int enum_all_ConcreteJob(ConcreteJob_list **list)
{
    PROVIDER_TRACE_ENTER("enum_all_ConcreteJob");
    int result = 1;
    // No C++ exception may pass through this C interface, so any that is thrown becomes the
    // failure result 1.
    try {
        if (list != nullptr)
            result = ListJobs(list, false);
    } catch (...) {
        result = 1;
    }
    PROVIDER_TRACE_LEAVE("enum_all_ConcreteJob");
    return result;
}

int get_ConcreteJob_data(const char *instanceID, ConcreteJob_data **job, Error_data **error)
{
    PROVIDER_TRACE_ENTER("get_ConcreteJob_data");
    const int result = LookUpJob(instanceID, job, error, false);
    PROVIDER_TRACE_LEAVE("get_ConcreteJob_data");
    return result;
}

// Fills the data of a node the caller has already allocated, from the section at this index of an
// already loaded dictionary. It neither loads nor writes the store file.
int FillConcreteJob(int index, ConcreteJob_list **node, dictionary *store)
{
    try {
        if (node == nullptr || *node == nullptr || (*node)->data == nullptr || store == nullptr)
            return 1;
        // An index past the last section has no name and gives 1.
        const char *section = iniparser_getsecname(store, index);
        if (section == nullptr)
            return 1;
        return FillListedJob(Store(store), section, (*node)->data);
    } catch (...) {
        return 1;
    }
}

int FillErrorData(int index, Error_data **error, dictionary *store)
{
    try {
        if (error == nullptr || *error == nullptr || store == nullptr)
            return 1;
        const char *section = iniparser_getsecname(store, index);
        if (section == nullptr)
            return 1;
        return FillErrors(Store(store), section, *error);
    } catch (...) {
        return 1;
    }
}

// ---- refresh ------------------------------------------------------------------

int UpdateJobStatus(dictionary *store, int index)
{
    // This function and UpdateNTPStatus share RefreshSection and differ only in the status
    // function they pass to it.
    return RefreshSection(store, index, TracedUpdateJobStatus);
}

int UpdateNTPStatus(dictionary *store, int index)
{
    return RefreshSection(store, index, TracedUpdateNTPStatus);
}

// ---- expiry and termination ---------------------------------------------------

int InitializeJob(void)
{
    PROVIDER_TRACE_ENTER("InitializeJob");
    int result = 1;
    try {
        result = PurgeExpiredJobs();
    } catch (...) {
        result = 1;
    }
    PROVIDER_TRACE_LEAVE("InitializeJob");
    return result;
}

// Removes the section only if its job has expired, and returns 0 whether or not it did. Without a
// stored timebeforeremoval the limit is 300 seconds: a job finished 301 seconds ago goes, one
// finished 300 seconds ago stays. Nothing here writes the file back; that is left to the caller
// who owns the dictionary.
int DeleteJob(const char *section, dictionary *store)
{
    if (section == nullptr || store == nullptr)
        return 0;
    try {
        Store view(store);
        if (Expired(view, section, static_cast<long long>(std::time(nullptr))))
            view.RemoveSection(section);
    } catch (...) {
    }
    return 0;
}

int getTimeLimit(const char *interval)
{
    const long long limit = TimeLimitSeconds(interval);
    // The 64-bit limit is clamped to fit an int. "00000001010000" is one day and one hour, 90000;
    // "99999999000000" is over 8 * 10^12 seconds and becomes INT_MAX. A null interval gives 0.
    return static_cast<int>(std::min<long long>(std::max<long long>(limit, INT_MIN), INT_MAX));
}

// Marks the jobs with this InstanceID as terminated, with the current time as their finish time;
// it changes no power-on time. Finding no such job is not an error in itself, while a null ID
// gives 1.
int ModifyPowerOnTime(const char *instanceID)
{
    PROVIDER_TRACE_ENTER("ModifyPowerOnTime");
    int result = 1;
    try {
        if (instanceID != nullptr)
            result = TerminateJobs(instanceID);
    } catch (...) {
        result = 1;
    }
    PROVIDER_TRACE_LEAVE("ModifyPowerOnTime");
    return result;
}

}  // extern "C"
