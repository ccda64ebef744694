#define PROVIDER_TRACE_FILE "common/jobs/JobRefresh.cpp"
#include "base/ProviderTrace.h"

#include "JobRefresh.h"
#include "base/JobStates.h"
#include "OEM_ConcreteJob.h"
#include "ProcessLister.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace corvex::store {

std::string FormatTime(std::time_t t)
{
    char text[32];
    std::snprintf(text, sizeof text, "%lld", static_cast<long long>(t));
    return text;
}

namespace {

constexpr int kStatusTextSize = 1024;

// The text after the first '-' of a section name, or null without a hyphen.
const char *SectionParameter(const std::string &section)
{
    const std::size_t hyphen = section.find('-');
    return hyphen == std::string::npos ? nullptr : section.c_str() + hyphen + 1;
}

bool StampFinishTime(Store &store, const std::string &section)
{
    if (store.Entry(section, "jobfinishtime") != nullptr)
        return true;
    return store.Set(EntryName(section, "JobFinishTime"), FormatTime(std::time(nullptr)).c_str());
}

int RefreshFirmwareJob(Store &store, const std::string &section)
{
    const char *parameter = SectionParameter(section);
    const long pid = parameter != nullptr ? std::strtol(parameter, nullptr, 10) : 0;
    if (store.EntryInt(section, "jobstate", 0) != kJobRunning || pid == 0)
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

int RefreshSntpJob(Store &store, const std::string &section)
{
    const char *pattern = SectionParameter(section);
    if (store.EntryInt(section, "jobstate", 0) != kJobRunning || pattern == nullptr)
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

}  // namespace

int TracedUpdateJobStatus(Store &store, const char *section)
{
    PROVIDER_TRACE_ENTER("UpdateJobStatus");
    int result = 1;
    try {
        result = section != nullptr ? RefreshFirmwareJob(store, section) : 1;
    } catch (...) {
        result = 1;
    }
    PROVIDER_TRACE_LEAVE("UpdateJobStatus");
    return result;
}

int TracedUpdateNTPStatus(Store &store, const char *section)
{
    PROVIDER_TRACE_ENTER("UpdateNTPStatus");
    int result = 1;
    try {
        result = section != nullptr ? RefreshSntpJob(store, section) : 1;
    } catch (...) {
        result = 1;
    }
    PROVIDER_TRACE_LEAVE("UpdateNTPStatus");
    return result;
}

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

bool TracingOn() { return provider_trace_on(); }

// The refresh a job's InstanceID calls for; 0 when it needs none.
int RefreshJob(Store &store, const std::string &section, const char *instanceID, bool traced)
{
    int (*refresh)(Store &, const std::string &) = nullptr;
    if (std::strstr(instanceID, "FirmwareUpdate") != nullptr) {
        if (traced)
            return TracedUpdateJobStatus(store, section.c_str());
        refresh = RefreshFirmwareJob;
    } else if (std::strstr(instanceID, "SNTP") != nullptr) {
        if (traced)
            return TracedUpdateNTPStatus(store, section.c_str());
        refresh = RefreshSntpJob;
    } else {
        return 0;
    }
    try {
        return refresh(store, section);
    } catch (...) {
        return 1;
    }
}

}  // namespace corvex::store
