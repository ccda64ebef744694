// Job store: the INI file of jobs, its records, the refresh of running jobs,
// the purge of expired jobs and the termination of power-on-time jobs.
//
// Every operation loads its own dictionary and writes the whole store back
// through WriteStore (StoreFile.cpp), in place under a rollback journal.
// Lookups inside the library go through
// a one-pass index of the dictionary (iniparser's own lookups scan every
// entry), so a listing costs no more per job than the library's load does.
#define PROVIDER_TRACE_FILE "common/ConcreteJob.cpp"
#include "ProviderTrace.h"

#include "ConcreteJob.h"
#include "OEM_ConcreteJob.h"
#include "ProcessLister.h"
#include "StoreFile.h"
#include "StorePaths.h"

#include <iniparser.h>

#include <cctype>
#include <cerrno>
#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// A trace line must never be the exception that leaves an exported function.
#define TRACE_ENTER(name)                                                                      \
    do {                                                                                       \
        try {                                                                                  \
            PROVIDER_TRACE_ENTER(name);                                                        \
        } catch (...) {                                                                        \
        }                                                                                      \
    } while (0)
#define TRACE_LEAVE(name)                                                                      \
    do {                                                                                       \
        try {                                                                                  \
            PROVIDER_TRACE_LEAVE(name);                                                        \
        } catch (...) {                                                                        \
        }                                                                                      \
    } while (0)

// Finish times must not wrap in 2038, on 32-bit targets either.
static_assert(sizeof(std::time_t) >= 8, "build with _TIME_BITS=64");

namespace {

constexpr int kJobRunning = 4;
constexpr int kJobCompleted = 7;
constexpr int kDefaultTimeLimit = 300;
constexpr int kStatusTextSize = 1024;

using corvex::store::Dictionary;
using corvex::store::LoadStore;
using corvex::store::WriteStore;
using corvex::store::FindProcess;
using corvex::store::Listing;

std::string Lower(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string EntryName(const std::string &section, const char *key)
{
    std::string name(section);
    name += ':';
    name += key;
    return name;
}

std::string FormatTime(std::time_t t)
{
    char text[32];
    std::snprintf(text, sizeof text, "%lld", static_cast<long long>(t));
    return text;
}

// Replaces an owned text field by a heap copy of text.
bool CopyText(char *&field, const char *text)
{
    std::free(field);
    field = strdup(text);
    return field != nullptr;
}

// Reads and changes one loaded store. Names are case-insensitive: they are
// turned to lower case here, as iniparser does, but without its 1,024
// character cut, so a long name never lands on a different entry.
// Unindexed, every read is iniparser's own lookup; indexed (stores this file
// loaded), a read is a hash lookup into the dictionary's slots.
class Store {
public:
    explicit Store(dictionary *d) : d_(d) {}

    dictionary *Dict() const { return d_; }

    // One pass over the slots: section names in iniparser's section order
    // (slot order, as iniparser_getsecname counts them) and every key's slot.
    void BuildIndex()
    {
        slots_.clear();
        sections_.clear();
        slots_.reserve(static_cast<std::size_t>(d_->n));
        for (ssize_t i = 0; i < d_->size; ++i) {
            const char *key = d_->key[i];
            if (key == nullptr)
                continue;
            slots_.emplace(key, i);
            if (std::strchr(key, ':') == nullptr)
                sections_.emplace_back(key);
        }
        indexed_ = true;
    }

    // The sections as the index found them (BuildIndex first).
    const std::vector<std::string> &Sections() const { return sections_; }

    // The value, or def when the entry is missing (or has no value).
    const char *Get(const std::string &name, const char *def = nullptr) const
    {
        const std::string key = Lower(name);
        const char *value = nullptr;
        if (indexed_) {
            auto it = slots_.find(key);
            if (it != slots_.end())
                value = d_->val[it->second];
        } else {
            value = dictionary_get(d_, key.c_str(), nullptr);
        }
        return value != nullptr ? value : def;
    }

    // iniparser_getint's reading: base 0, default when missing.
    int GetInt(const std::string &name, int def) const
    {
        const char *value = Get(name);
        if (value == nullptr)
            return def;
        return static_cast<int>(std::strtol(value, nullptr, 0));
    }

    bool Set(const std::string &name, const char *value)
    {
        const std::string key = Lower(name);
        if (dictionary_set(d_, key.c_str(), value) != 0)
            return false;
        if (indexed_ && slots_.find(key) == slots_.end()) {
            for (ssize_t i = 0; i < d_->size; ++i) {
                if (d_->key[i] != nullptr && key == d_->key[i]) {
                    slots_.emplace(d_->key[i], i);
                    break;
                }
            }
        }
        return true;
    }

    // Removes the section entry and every entry of the section.
    void RemoveSection(const std::string &name)
    {
        const std::string section = Lower(name);
        std::vector<std::string> doomed;
        for (ssize_t i = 0; i < d_->size; ++i) {
            const char *key = d_->key[i];
            if (key == nullptr || std::strncmp(key, section.c_str(), section.size()) != 0)
                continue;
            const char tail = key[section.size()];
            if (tail == '\0' || tail == ':')
                doomed.emplace_back(key);
        }
        for (const std::string &key : doomed) {
            if (indexed_)
                slots_.erase(key);
            dictionary_unset(d_, key.c_str());
        }
    }

private:
    dictionary *d_;
    bool indexed_ = false;
    std::unordered_map<std::string_view, ssize_t> slots_;
    std::vector<std::string> sections_;
};

// ---- records ------------------------------------------------------------

ConcreteJob_list *NewNode()
{
    auto *node = static_cast<ConcreteJob_list *>(std::calloc(1, sizeof(ConcreteJob_list)));
    if (node == nullptr)
        return nullptr;
    node->data = static_cast<ConcreteJob_data *>(std::calloc(1, sizeof(ConcreteJob_data)));
    if (node->data == nullptr) {
        std::free(node);
        return nullptr;
    }
    return node;
}

void ReleaseJob(ConcreteJob_data *job)
{
    if (job == nullptr)
        return;
    std::free(job->InstanceID);
    std::free(job->ElementName);
    std::free(job->JobStatus);
    std::free(job->OperationalStatus);
    std::free(job);
}

void ReleaseError(Error_data *error)
{
    if (error == nullptr)
        return;
    std::free(error->OwningEntity);
    std::free(error->OtherErrorType);
    std::free(error->MessageID);
    std::free(error->Message);
    std::free(error->ErrorSource);
    std::free(error->OtherErrorSourceFormat);
    std::free(error);
}

uint16_t Low16(int value) { return static_cast<uint16_t>(static_cast<unsigned>(value) & 0xFFFFU); }

void CopyTimeBeforeRemoval(const Store &store, const std::string &section, ConcreteJob_data *job)
{
    const char *removal = store.Get(EntryName(section, "timebeforeremoval"));
    if (removal == nullptr)
        return;
    // Longer texts are cut to the field.
    const std::size_t n = ::strnlen(removal, CONCRETE_JOB_TIME_BEFORE_REMOVAL_SIZE - 1);
    std::memcpy(job->TimeBeforeRemoval, removal, n);
    job->TimeBeforeRemoval[n] = '\0';
}

bool SetElementName(ConcreteJob_data *job)
{
    std::free(job->ElementName);
    job->ElementName = static_cast<char *>(std::calloc(CONCRETE_JOB_ELEMENT_NAME_SIZE, 1));
    if (job->ElementName == nullptr)
        return false;
    std::memcpy(job->ElementName, "ConcreteJob", sizeof "ConcreteJob");
    return true;
}

// A listed job: 0, or 1 when a copy cannot be allocated (what was filled
// stays in the record).
int FillListedJob(const Store &store, const std::string &section, ConcreteJob_data *job)
{
    if (!CopyText(job->InstanceID, store.Get(EntryName(section, "instanceid"), "InstanceID")) ||
        !SetElementName(job))
        return 1;
    job->JobState = Low16(store.GetInt(EntryName(section, "jobstate"), 0));
    if (!CopyText(job->JobStatus, store.Get(EntryName(section, "jobstatus"), "Jobstatus")))
        return 1;
    CopyTimeBeforeRemoval(store, section, job);
    return 0;
}

int FillErrors(const Store &store, const std::string &section, Error_data *error)
{
    auto text = [&](char *&field, const char *key) {
        const char *value = store.Get(EntryName(section, key));
        return value == nullptr || CopyText(field, value);
    };
    auto number = [&](const char *key) { return store.GetInt(EntryName(section, key), 0); };

    error->ErrorType = Low16(number("errortype"));
    if (!text(error->OtherErrorType, "othererrortype") ||
        !text(error->OwningEntity, "owningentity") || !text(error->MessageID, "messageid") ||
        !text(error->Message, "message"))
        return 1;
    error->PerceivedSeverity = Low16(number("perceivedseverity"));
    error->ProbableCause = Low16(number("probablecause"));
    if (!text(error->ErrorSource, "errorsource"))
        return 1;
    error->ErrorSourceFormat = Low16(number("errorsourceformat"));
    if (!text(error->OtherErrorSourceFormat, "othererrorsourceformat"))
        return 1;
    error->CIMStatusCode = static_cast<uint32_t>(number("cimstatuscode"));
    return 0;
}

// ---- refresh of running jobs ----------------------------------------------

// The text after the first '-' of a section name, or null without a hyphen.
const char *SectionParameter(const std::string &section)
{
    const std::size_t hyphen = section.find('-');
    return hyphen == std::string::npos ? nullptr : section.c_str() + hyphen + 1;
}

bool StampFinishTime(Store &store, const std::string &section)
{
    if (store.Get(EntryName(section, "jobfinishtime")) != nullptr)
        return true;
    return store.Set(EntryName(section, "JobFinishTime"), FormatTime(std::time(nullptr)).c_str());
}

int RefreshFirmwareJob(Store &store, const char *name)
{
    if (name == nullptr)
        return 1;
    const std::string section(name);
    const char *parameter = SectionParameter(section);
    const long pid = parameter != nullptr ? std::strtol(parameter, nullptr, 10) : 0;
    if (store.GetInt(EntryName(section, "jobstate"), 0) != kJobRunning || pid == 0)
        return 0;

    int state = 0;
    char status[kStatusTextSize] = {};
    if (GetFirmwareStatus(static_cast<int>(pid), &state, status, kStatusTextSize) != 0)
        return 1;
    status[kStatusTextSize - 1] = '\0';
    if (!store.Set(EntryName(section, "JobState"), std::to_string(state).c_str()) ||
        !store.Set(EntryName(section, "JobStatus"), status))
        return 1;
    if (state == kJobRunning)
        return 0;
    return StampFinishTime(store, section) ? 0 : 1;
}

int RefreshSntpJob(Store &store, const char *name)
{
    if (name == nullptr)
        return 1;
    const std::string section(name);
    const char *pattern = SectionParameter(section);
    if (store.GetInt(EntryName(section, "jobstate"), 0) != kJobRunning || pattern == nullptr)
        return 0;

    const Listing found = FindProcess(pattern);
    if (found == Listing::Failed)
        return 1;
    const bool listed = found == Listing::Listed;
    const int state = listed ? kJobRunning : kJobCompleted;
    if (!store.Set(EntryName(section, "JobState"), std::to_string(state).c_str()))
        return 1;
    if (!listed && !StampFinishTime(store, section))
        return 1;
    return store.Set(EntryName(section, "JobStatus"), listed ? "Running" : "Completed") ? 0 : 1;
}

int TracedUpdateJobStatus(Store &store, const char *section)
{
    TRACE_ENTER("UpdateJobStatus");
    int result = 1;
    try {
        result = RefreshFirmwareJob(store, section);
    } catch (...) {
        result = 1;
    }
    TRACE_LEAVE("UpdateJobStatus");
    return result;
}

int TracedUpdateNTPStatus(Store &store, const char *section)
{
    TRACE_ENTER("UpdateNTPStatus");
    int result = 1;
    try {
        result = RefreshSntpJob(store, section);
    } catch (...) {
        result = 1;
    }
    TRACE_LEAVE("UpdateNTPStatus");
    return result;
}

// The refresh a job's InstanceID calls for; 0 when it needs none.
// One refresh of a caller's dictionary, by section index.
int RefreshSection(dictionary *store, int index, int (*refresh)(Store &, const char *))
{
    try {
        Store view(store);
        return refresh(view, store != nullptr ? iniparser_getsecname(store, index) : nullptr);
    } catch (...) {
        return 1;
    }
}

int RefreshJob(Store &store, const std::string &section, const char *instanceID)
{
    if (std::strstr(instanceID, "FirmwareUpdate") != nullptr)
        return TracedUpdateJobStatus(store, section.c_str());
    if (std::strstr(instanceID, "SNTP") != nullptr)
        return TracedUpdateNTPStatus(store, section.c_str());
    return 0;
}

// ---- listing and lookup ---------------------------------------------------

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

enum class Lookup { Found, NotFound, Failed };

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
        if (FillErrors(store, section, error) != 0)
            return Lookup::Failed;
    }
    if (!WriteStore(d.get()))
        return Lookup::Failed;
    return match != nullptr ? Lookup::Found : Lookup::NotFound;
}

// ---- expiry and termination ------------------------------------------------

bool ExpiringKind(const std::string &section)
{
    return section.find("pid-") != std::string::npos ||
           section.find("clpjob") != std::string::npos ||
           section.find("powerontime") != std::string::npos;
}

// The time limit of an interval text, in 64 bits: the days (characters 1-8),
// hours, minutes and seconds (9-14 in pairs), each field read by itself as
// strtol reads base 10; missing characters are empty, the rest does not count.
long long TimeLimitSeconds(const char *interval)
{
    if (interval == nullptr)
        return 0;
    const std::size_t length = ::strnlen(interval, 14);
    auto field = [&](std::size_t at, std::size_t width) {
        char digits[9] = {};
        for (std::size_t i = 0; i < width && at + i < length; ++i)
            digits[i] = interval[at + i];
        return static_cast<long long>(std::strtol(digits, nullptr, 10));
    };
    return field(0, 8) * 86400 + field(8, 2) * 3600 + field(10, 2) * 60 + field(12, 2);
}

// Finished more than its time limit ago.
bool Expired(const Store &store, const std::string &section)
{
    const char *finished = store.Get(EntryName(section, "jobfinishtime"));
    const char *removal = store.Get(EntryName(section, "timebeforeremoval"));
    const long long limit = removal != nullptr ? TimeLimitSeconds(removal) : kDefaultTimeLimit;
    const long long now = static_cast<long long>(std::time(nullptr));
    if (finished == nullptr)
        return false;
    const long long finish = std::strtoll(finished, nullptr, 10);
    // now - finish > limit, without overflow for any stored number.
    return finish < now && finish < now - limit;
}

int PurgeExpiredJobs()
{
    Dictionary d = LoadStore();
    if (!d)
        return 1;
    Store store(d.get());
    store.BuildIndex();
    // Every section is examined once, also those behind a removed one.
    for (const std::string &section : store.Sections()) {
        if (ExpiringKind(section) && Expired(store, section))
            store.RemoveSection(section);
    }
    return WriteStore(d.get()) ? 0 : 1;
}

int TerminateJobs(const char *instanceID)
{
    const std::string finish = FormatTime(std::time(nullptr));
    Dictionary d = LoadStore();
    if (!d)
        return 1;
    Store store(d.get());
    store.BuildIndex();
    for (const std::string &section : store.Sections()) {
        const char *value = store.Get(EntryName(section, "instanceid"), "instanceid");
        if (*value == '\0' || std::strcmp(value, instanceID) != 0)
            continue;
        if (!store.Set(EntryName(section, "JobState"), "8") ||
            !store.Set(EntryName(section, "JobStatus"), "Terminated") ||
            !store.Set(EntryName(section, "JobFinishTime"), finish.c_str()))
            return 1;
    }
    return WriteStore(d.get()) ? 0 : 1;
}

}  // namespace

extern "C" {

// ---- records ----------------------------------------------------------------

int AppendConcreteJob_list(ConcreteJob_list **list, ConcreteJob_list **node)
{
    if (list == nullptr || node == nullptr)
        return 1;
    *node = nullptr;
    ConcreteJob_list *created = NewNode();
    if (created == nullptr)
        return 1;
    if (*list == nullptr) {
        *list = created;
    } else {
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
    TRACE_ENTER("free_ConcreteJob_data");
    ReleaseJob(job);
    TRACE_LEAVE("free_ConcreteJob_data");
    return 0;
}

int free_Error_data(Error_data *error)
{
    TRACE_ENTER("free_Error_data");
    ReleaseError(error);
    TRACE_LEAVE("free_Error_data");
    return 0;
}

int free_ConcreteJob_list(ConcreteJob_list *list)
{
    TRACE_ENTER("free_ConcreteJob_list");
    while (list != nullptr) {
        ConcreteJob_list *next = list->next;
        if (list->data != nullptr)
            free_ConcreteJob_data(list->data);
        std::free(list);
        list = next;
    }
    TRACE_LEAVE("free_ConcreteJob_list");
    return 0;
}

// ---- listing and lookup -----------------------------------------------------

int enum_all_ConcreteJob(ConcreteJob_list **list)
{
    TRACE_ENTER("enum_all_ConcreteJob");
    int result = 1;
    try {
        if (list != nullptr)
            result = ListJobs(list);
    } catch (...) {
        result = 1;
    }
    TRACE_LEAVE("enum_all_ConcreteJob");
    return result;
}

int get_ConcreteJob_data(const char *instanceID, ConcreteJob_data **job, Error_data **error)
{
    TRACE_ENTER("get_ConcreteJob_data");
    int result = 1;
    if (job != nullptr && error != nullptr) {
        *job = static_cast<ConcreteJob_data *>(std::calloc(1, sizeof(ConcreteJob_data)));
        if (*job != nullptr)
            *error = static_cast<Error_data *>(std::calloc(1, sizeof(Error_data)));
        if (*job != nullptr && *error != nullptr && instanceID != nullptr) {
            Lookup found = Lookup::Failed;
            try {
                found = FindJob(instanceID, *job, *error);
            } catch (...) {
                found = Lookup::Failed;
            }
            if (found == Lookup::Failed) {
                free_ConcreteJob_data(*job);
                free_Error_data(*error);
                *job = nullptr;
                *error = nullptr;
            }
            result = found == Lookup::Found ? 0 : 1;
        }
    }
    TRACE_LEAVE("get_ConcreteJob_data");
    return result;
}

int FillConcreteJob(int index, ConcreteJob_list **node, dictionary *store)
{
    try {
        if (node == nullptr || *node == nullptr || (*node)->data == nullptr || store == nullptr)
            return 1;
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
    return RefreshSection(store, index, TracedUpdateJobStatus);
}

int UpdateNTPStatus(dictionary *store, int index)
{
    return RefreshSection(store, index, TracedUpdateNTPStatus);
}

// ---- expiry and termination ---------------------------------------------------

int InitializeJob(void)
{
    TRACE_ENTER("InitializeJob");
    int result = 1;
    try {
        result = PurgeExpiredJobs();
    } catch (...) {
        result = 1;
    }
    TRACE_LEAVE("InitializeJob");
    return result;
}

int DeleteJob(const char *section, dictionary *store)
{
    if (section == nullptr || store == nullptr)
        return 0;
    try {
        Store view(store);
        if (Expired(view, section))
            view.RemoveSection(section);
    } catch (...) {
    }
    return 0;
}

int getTimeLimit(const char *interval)
{
    const long long limit = TimeLimitSeconds(interval);
    return static_cast<int>(std::min<long long>(std::max<long long>(limit, INT_MIN), INT_MAX));
}

int ModifyPowerOnTime(const char *instanceID)
{
    TRACE_ENTER("ModifyPowerOnTime");
    int result = 1;
    try {
        if (instanceID != nullptr)
            result = TerminateJobs(instanceID);
    } catch (...) {
        result = 1;
    }
    TRACE_LEAVE("ModifyPowerOnTime");
    return result;
}

}  // extern "C"
