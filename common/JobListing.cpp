#include "JobListing.h"

#include "JobRecords.h"
#include "JobRefresh.h"
#include "StoreFile.h"
#include "StoreIndex.h"

#include <cstring>
#include <string>

namespace corvex::store {

int ListJobs(ConcreteJob_list **list)
{
    Dictionary d = LoadStore();
    if (!d)
        return 1;
    Store store(d.get());
    store.BuildIndex();

    for (const std::string &section : store.Sections()) {
        const char *instanceID = store.Get(EntryName(section, "InstanceID"));
        if (instanceID != nullptr && RefreshJob(store, section, instanceID) != 0)
            return 1;
    }
    if (!WriteStore(d.get()))
        return 1;

    // Appends at a kept tail: the same order as AppendConcreteJob_list.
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

Lookup FindJob(const char *instanceID, ConcreteJob_data *job, Error_data *error)
{
    Dictionary d = LoadStore();
    if (!d)
        return Lookup::Failed;
    Store store(d.get());
    store.BuildIndex();

    const std::string *match = nullptr;
    for (const std::string &section : store.Sections()) {
        const char *value = store.Get(EntryName(section, "instanceid"), "instanceid");
        if (std::strcmp(value, instanceID) == 0) {
            match = &section;
            break;
        }
    }
    if (match != nullptr) {
        const std::string &section = *match;
        if (!CopyText(job->InstanceID, store.Get(EntryName(section, "instanceid"), "instanceid")))
            return Lookup::Failed;
        if (RefreshJob(store, section, job->InstanceID) != 0)
            return Lookup::Failed;
        job->JobState = Low16(store.GetInt(EntryName(section, "jobstate"), 0));
        if (!CopyText(job->JobStatus, store.Get(EntryName(section, "jobstatus"), "jobstatus")) ||
            !SetElementName(job))
            return Lookup::Failed;
        // As the listing fills them, so get-instance shows what enumerate-instances shows.
        CopyTimeBeforeRemoval(store, section, job);
        if (!CopyFinishTime(store, section, job))
            return Lookup::Failed;
        if (FillErrors(store, section, error) != 0)
            return Lookup::Failed;
    }
    if (!WriteStore(d.get()))
        return Lookup::Failed;
    return match != nullptr ? Lookup::Found : Lookup::NotFound;
}

}  // namespace corvex::store
