// CIM_ConcreteJob object paths and instances from job records, CIM_Error
// instances from error records. Only reads the records and asks the broker
// for objects; never touches the store.
#define PROVIDER_TRACE_FILE "common/cmpiCorvex_ConcreteJob.cpp"

#include "cmpiCorvex_ConcreteJob.h"

#include <cmpimacs.h>

#include "FirmwareServices.h"
#include "ProviderTrace.h"

namespace {

const char kClassName[] = "CIM_ConcreteJob";
const char kErrorClassName[] = "CIM_Error";
// ErrorType and ErrorSourceFormat value "Other", which brings in its text.
const CMPIUint16 kOther = 1;
// A job without a time before removal shows five minutes.
const CMPIUint64 kDefaultTimeBeforeRemoval = 300000000ULL;

void SetFailure(const CMPIBroker *broker, CMPIStatus *status, const char *text)
{
    if (status == nullptr)
        return;
    status->rc = CMPI_RC_ERR_FAILED;
    status->msg = broker != nullptr ? CMNewString(broker, text, nullptr) : nullptr;
}

// The keyless path both builders start from; null (status set) when the
// broker cannot make it. A reference without a namespace text cannot name
// one, so it counts as a path that cannot be made.
CMPIObjectPath *NewPath(const CMPIBroker *broker, const CMPIObjectPath *ref, const char *className,
                        CMPIStatus *status)
{
    const char *ns = nullptr;
    if (ref != nullptr) {
        CMPIString *nsString = CMGetNameSpace(ref, status);
        if (nsString != nullptr)
            ns = CMGetCharsPtr(nsString, nullptr);
    }
    CMPIObjectPath *op = ns != nullptr && broker != nullptr
                             ? CMNewObjectPath(broker, ns, className, status)
                             : nullptr;
    if (op == nullptr || op->hdl == nullptr) {
        SetFailure(broker, status, "Create CMPIObjectPath failed.");
        return nullptr;
    }
    return op;
}

CMPIObjectPath *NewJobPath(const CMPIBroker *broker, const CMPIObjectPath *ref, CMPIStatus *status)
{
    return NewPath(broker, ref, kClassName, status);
}

bool Wanted(const char **properties, const char *name)
{
    return ExistsInList(properties, name) == 1;
}

// "ddddddddhhmmss.mmmmmm:000" exactly: some brokers' parsers read past the
// end of a shorter text.
bool IsIntervalText(const char *text)
{
    static const char kForm[] = "dddddddddddddd.dddddd:000";
    for (std::size_t i = 0; i < sizeof kForm - 1; ++i) {
        const char c = text[i];
        if (kForm[i] == 'd' ? (c < '0' || c > '9') : c != kForm[i])
            return false;  // a shorter text stops here, at its terminator
    }
    return text[sizeof kForm - 1] == '\0';
}

bool SetOk(CMPIStatus st) { return st.rc == CMPI_RC_OK; }

}  // namespace

extern "C" {

CMPIObjectPath *_makePath_ConcreteJob(const CMPIBroker *broker, const CMPIContext *,
                                      const CMPIObjectPath *ref, const ConcreteJob_data *job,
                                      CMPIStatus *status)
{
    PROVIDER_TRACE_ENTER("_makePath_ConcreteJob");
    CMPIObjectPath *op = job != nullptr ? NewJobPath(broker, ref, status) : nullptr;
    if (op == nullptr) {
        if (job == nullptr)
            SetFailure(broker, status, "Create CMPIObjectPath failed.");
        PROVIDER_TRACE_LEAVE("_makePath_ConcreteJob");
        return nullptr;
    }
    if (job->InstanceID != nullptr &&
        !SetOk(CMAddKey(op, "InstanceID", job->InstanceID, CMPI_chars))) {
        PROVIDER_TRACE_LEAVE("_makePath_ConcreteJob");
        return nullptr;
    }
    PROVIDER_TRACE_LEAVE("_makePath_ConcreteJob");
    return op;
}

CMPIInstance *_makeInst_ConcreteJob(const CMPIBroker *broker, const CMPIContext *,
                                    const CMPIObjectPath *ref, const char **properties,
                                    const ConcreteJob_data *job, CMPIStatus *status)
{
    PROVIDER_TRACE_ENTER("_makeInst_ConcreteJob");
    CMPIObjectPath *op = job != nullptr ? NewJobPath(broker, ref, status) : nullptr;
    if (op == nullptr) {
        if (job == nullptr)
            SetFailure(broker, status, "Create CMPIObjectPath failed.");
        PROVIDER_TRACE_LEAVE("_makeInst_ConcreteJob");
        return nullptr;
    }
    CMPIInstance *ci = CMNewInstance(broker, op, status);
    if (ci == nullptr || ci->hdl == nullptr) {
        SetFailure(broker, status, "Create CMPIInstance failed.");
        PROVIDER_TRACE_LEAVE("_makeInst_ConcreteJob");
        return nullptr;
    }

    // The key is always set; the property list never filters it.
    if (job->InstanceID != nullptr &&
        !SetOk(CMSetProperty(ci, "InstanceID", job->InstanceID, CMPI_chars))) {
        PROVIDER_TRACE_LEAVE("_makeInst_ConcreteJob");
        return nullptr;
    }

    provider_print("\n Check for Properties..\n");
    if (properties != nullptr)
        provider_print("\n Have Properties..\n");

    bool ok = true;
    if (ok && job->ElementName != nullptr && Wanted(properties, "ElementName"))
        ok = SetOk(CMSetProperty(ci, "ElementName", job->ElementName, CMPI_chars));
    if (ok && Wanted(properties, "JobState")) {
        CMPIUint16 state = job->JobState;
        ok = SetOk(CMSetProperty(ci, "JobState", &state, CMPI_uint16));
    }
    if (ok && job->JobStatus != nullptr && job->JobStatus[0] != '\0' &&
        Wanted(properties, "JobStatus"))
        ok = SetOk(CMSetProperty(ci, "JobStatus", job->JobStatus, CMPI_chars));
    if (ok && Wanted(properties, "DeleteOnCompletion")) {
        CMPIBoolean flag = job->DeleteOnCompletion;
        ok = SetOk(CMSetProperty(ci, "DeleteOnCompletion", &flag, CMPI_boolean));
    }
    if (ok && Wanted(properties, "TimeBeforeRemoval")) {
        const char *stored = job->TimeBeforeRemoval;
        CMPIDateTime *dt = nullptr;
        if (stored[0] == '\0')
            dt = CMNewDateTimeFromBinary(broker, kDefaultTimeBeforeRemoval, 1, nullptr);
        else if (IsIntervalText(stored))
            dt = CMNewDateTimeFromChars(broker, stored, nullptr);
        // A stored text the broker cannot read leaves the property out
        // rather than hiding the whole job.
        if (dt != nullptr)
            ok = SetOk(CMSetProperty(ci, "TimeBeforeRemoval", &dt, CMPI_dateTime));
    }
    if (ok && job->OperationalStatusCount > 0 && job->OperationalStatus != nullptr &&
        Wanted(properties, "OperationalStatus")) {
        // A missing array leaves the property out; the status the broker
        // reported for it is not the operation's.
        const CMPIStatus before = status != nullptr ? *status : CMPIStatus{CMPI_RC_OK, nullptr};
        CMPIArray *array = CMNewArray(broker, job->OperationalStatusCount, CMPI_uint16, status);
        if (array != nullptr) {
            for (CMPICount i = 0; i < job->OperationalStatusCount; ++i) {
                CMPIUint16 value = job->OperationalStatus[i];
                CMSetArrayElementAt(array, i, &value, CMPI_uint16);
            }
            ok = SetOk(CMSetProperty(ci, "OperationalStatus", &array, CMPI_uint16A));
        } else if (status != nullptr) {
            *status = before;
        }
    }
    PROVIDER_TRACE_LEAVE("_makeInst_ConcreteJob");
    return ok ? ci : nullptr;
}

CMPIInstance *_makeInst_Error(const CMPIBroker *broker, const CMPIContext *,
                              const CMPIObjectPath *ref, const char **, const Error_data *error,
                              CMPIStatus *status)
{
    PROVIDER_TRACE_ENTER("_makeInst_Error");
    CMPIObjectPath *op = error != nullptr ? NewPath(broker, ref, kErrorClassName, status) : nullptr;
    if (op == nullptr) {
        if (error == nullptr)
            SetFailure(broker, status, "Create CMPIObjectPath failed.");
        PROVIDER_TRACE_LEAVE("_makeInst_Error");
        return nullptr;
    }
    CMPIInstance *ci = CMNewInstance(broker, op, status);
    if (ci == nullptr || ci->hdl == nullptr) {
        SetFailure(broker, status, "Create CMPIInstance failed.");
        PROVIDER_TRACE_LEAVE("_makeInst_Error");
        return nullptr;
    }

    // In this order; the first set that fails ends the build and leaves the
    // caller's status as it was.
    bool ok = true;
    auto text = [&](const char *name, const char *value) {
        if (ok && value != nullptr)
            ok = SetOk(CMSetProperty(ci, name, value, CMPI_chars));
    };
    auto u16 = [&](const char *name, CMPIUint16 value) {
        if (ok)
            ok = SetOk(CMSetProperty(ci, name, &value, CMPI_uint16));
    };
    u16("ErrorType", error->ErrorType);
    if (error->ErrorType == kOther && error->OtherErrorType != nullptr &&
        error->OtherErrorType[0] != '\0')
        text("OtherErrorType", error->OtherErrorType);
    text("OwningEntity", error->OwningEntity);
    text("Message", error->Message);
    text("MessageID", error->MessageID);
    u16("PerceivedSeverity", error->PerceivedSeverity);
    u16("ProbableCause", error->ProbableCause);
    text("ErrorSource", error->ErrorSource);
    u16("ErrorSourceFormat", error->ErrorSourceFormat);
    // Here an empty text is set as an empty value.
    if (error->ErrorSourceFormat == kOther)
        text("OtherErrorSourceFormat", error->OtherErrorSourceFormat);
    if (ok) {
        CMPIUint32 code = error->CIMStatusCode;
        ok = SetOk(CMSetProperty(ci, "CIMStatusCode", &code, CMPI_uint32));
    }
    PROVIDER_TRACE_LEAVE("_makeInst_Error");
    return ok ? ci : nullptr;
}

}  // extern "C"
