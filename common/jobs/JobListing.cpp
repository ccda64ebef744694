#include "JobListing.h"

#include "JobRecords.h"
#include "JobRefresh.h"
#include "JobExpiry.h"
#include "store/StoreSession.h"
#include "store/StoreIndex.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace corvex::store {
namespace {

int RefreshAll(Store &store)
{
    const bool traced = TracingOn();
    for (const std::string &section : store.Sections()) {
        const char *instanceID = store.Entry(section, "InstanceID");
        if (instanceID != nullptr && RefreshJob(store, section, instanceID, traced) != 0)
            return 1;
    }
    return 0;
}

// Appends at a kept tail: the same order as AppendConcreteJob_list.
int AppendJobs(const Store &store, ConcreteJob_list **list)
{
    ConcreteJob_list *tail = *list;
    while (tail != nullptr && tail->next != nullptr)
        tail = tail->next;
    for (const std::string &section : store.Sections()) {
        ConcreteJob_list *node = NewNode();
        if (node == nullptr)
            return 1;
        if (tail == nullptr)
            *list = node;
        else
            tail->next = node;
        tail = node;
        if (FillListedJob(store, section, node->data) != 0)
            return 1;
    }
    return 0;
}

Lookup FindIn(Store &store, const char *instanceID, ConcreteJob_data *job, Error_data *error)
{
    const std::string *match = nullptr;
    for (const std::string &section : store.Sections()) {
        const char *value = store.Entry(section, "instanceid", "instanceid");
        if (std::strcmp(value, instanceID) == 0) {
            match = &section;
            break;
        }
    }
    if (match == nullptr)
        return Lookup::NotFound;
    // A copy: the refresh may add to the section list.
    const std::string section = *match;
    if (!CopyText(job->InstanceID, store.Entry(section, "instanceid", "instanceid")))
        return Lookup::Failed;
    if (RefreshJob(store, section, job->InstanceID, TracingOn()) != 0)
        return Lookup::Failed;
    job->JobState = Low16(store.EntryInt(section, "jobstate", 0));
    if (!CopyText(job->JobStatus, store.Entry(section, "jobstatus", "jobstatus")) ||
        !SetElementName(job))
        return Lookup::Failed;
    // As the listing fills them, so get-instance shows what enumerate-instances shows.
    CopyTimeBeforeRemoval(store, section, job);
    if (!CopyFinishTime(store, section, job))
        return Lookup::Failed;
    if (FillErrors(store, section, error) != 0)
        return Lookup::Failed;
    return Lookup::Found;
}

}  // namespace

int ListJobs(ConcreteJob_list **list, bool purgeFirst)
{
    StoreSession session;
    if (!session.Load())
        return 1;
    Store &store = session.store();
    if (purgeFirst && PurgeExpired(store) != 0)
        return 1;
    if (RefreshAll(store) != 0 || !session.Finish())
        return 1;
    return AppendJobs(store, list);
}

Lookup FindJob(const char *instanceID, ConcreteJob_data *job, Error_data *error, bool purgeFirst)
{
    StoreSession session;
    if (!session.Load())
        return Lookup::Failed;
    Store &store = session.store();
    if (purgeFirst && PurgeExpired(store) != 0)
        return Lookup::Failed;
    const Lookup found = FindIn(store, instanceID, job, error);
    if (found == Lookup::Failed || !session.Finish())
        return Lookup::Failed;
    return found;
}

int LookUpJob(const char *instanceID, ConcreteJob_data **job, Error_data **error, bool purgeFirst)
{
    if (job == nullptr || error == nullptr)
        return 1;
    *job = static_cast<ConcreteJob_data *>(std::calloc(1, sizeof(ConcreteJob_data)));
    if (*job != nullptr)
        *error = static_cast<Error_data *>(std::calloc(1, sizeof(Error_data)));
    if (*job == nullptr || *error == nullptr || instanceID == nullptr)
        return 1;
    Lookup found = Lookup::Failed;
    try {
        found = FindJob(instanceID, *job, *error, purgeFirst);
    } catch (...) {
        found = Lookup::Failed;
    }
    if (found == Lookup::Failed) {
        ReleaseJob(*job);
        ReleaseError(*error);
        *job = nullptr;
        *error = nullptr;
    }
    return found == Lookup::Found ? 0 : 1;
}

}  // namespace corvex::store
