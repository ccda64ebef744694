#include "JobRecords.h"

#include <cstdlib>
#include <cstring>

namespace corvex::store {

bool CopyText(char *&field, const char *text)
{
    std::free(field);
    field = strdup(text);
    return field != nullptr;
}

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
    std::free(job->JobFinishTime);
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
    const char *removal = store.Entry(section, "timebeforeremoval");
    if (removal == nullptr)
        return;
    // Longer texts are cut to the field.
    const std::size_t n = ::strnlen(removal, CONCRETE_JOB_TIME_BEFORE_REMOVAL_SIZE - 1);
    std::memcpy(job->TimeBeforeRemoval, removal, n);
    job->TimeBeforeRemoval[n] = '\0';
}

bool CopyFinishTime(const Store &store, const std::string &section, ConcreteJob_data *job)
{
    const char *finished = store.Entry(section, "jobfinishtime");
    if (finished == nullptr) {
        std::free(job->JobFinishTime);
        job->JobFinishTime = nullptr;
        return true;
    }
    return CopyText(job->JobFinishTime, finished);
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

int FillListedJob(const Store &store, const std::string &section, ConcreteJob_data *job)
{
    if (!CopyText(job->InstanceID, store.Entry(section, "instanceid", "InstanceID")) ||
        !SetElementName(job))
        return 1;
    job->JobState = Low16(store.EntryInt(section, "jobstate", 0));
    if (!CopyText(job->JobStatus, store.Entry(section, "jobstatus", "Jobstatus")))
        return 1;
    CopyTimeBeforeRemoval(store, section, job);
    return CopyFinishTime(store, section, job) ? 0 : 1;
}

int FillErrors(const Store &store, const std::string &section, Error_data *error)
{
    auto text = [&](char *&field, const char *key) {
        const char *value = store.Entry(section, key);
        return value == nullptr || CopyText(field, value);
    };
    auto number = [&](const char *key) { return store.EntryInt(section, key, 0); };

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

}  // namespace corvex::store
