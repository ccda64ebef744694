// CIM_ConcreteJob object paths and instances from job records, CIM_Error
// instances from error records. Only reads the records and asks the broker
// for objects; never touches the store.
#define PROVIDER_TRACE_FILE "common/cmpiCorvex_ConcreteJob.cpp"

#include "cmpiCorvex_ConcreteJob.h"

#include <cmpimacs.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "FirmwareServices.h"
#include "base/JobStates.h"
#include "base/ProviderTrace.h"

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

// A whole decimal number, nothing before or after it.
bool ParseWhole(const char *begin, const char *end, long long *value)
{
    const auto [stop, ec] = std::from_chars(begin, end, *value, 10);
    return ec == std::errc() && stop == end && begin != end;
}

// The share a job's status tells: 100 once Completed; for a running firmware
// update the number of its "Download Status-N%" or "Update Status-N%" text,
// kept within 0-100. Nothing for other jobs or other texts.
bool PercentComplete(const ConcreteJob_data *job, CMPIUint16 *percent)
{
    if (job->JobState == corvex::kJobCompleted) {
        *percent = 100;
        return true;
    }
    if (job->JobState != corvex::kJobRunning || job->InstanceID == nullptr ||
        std::strstr(job->InstanceID, "FirmwareUpdate") == nullptr || job->JobStatus == nullptr)
        return false;
    for (const char *prefix : {"Download Status-", "Update Status-"}) {
        const std::size_t n = std::strlen(prefix);
        if (std::strncmp(job->JobStatus, prefix, n) != 0)
            continue;
        const char *digits = job->JobStatus + n;
        const char *sign = std::strchr(digits, '%');
        long long value = 0;
        if (sign == nullptr || sign[1] != '\0' || !ParseWhole(digits, sign, &value))
            return false;
        *percent = static_cast<CMPIUint16>(value < 0 ? 0 : value > 100 ? 100 : value);
        return true;
    }
    return false;
}

// "yyyymmddhhmmss.000000+000" for seconds since the epoch, in UTC; false
// outside years 1970-9999. Computed here rather than by the C library, whose
// time_t is 32 bits on some controllers.
bool UtcDateTimeText(long long seconds, char (&text)[64])
{
    const long long kLast = 253402300799LL;  // 9999-12-31 23:59:59
    if (seconds < 0 || seconds > kLast)
        return false;
    const long long days = seconds / 86400;
    const long long rest = seconds % 86400;
    // Days to a civil date (proleptic Gregorian), from 0000-03-01 eras.
    const long long z = days + 719468;
    const long long era = z / 146097;
    const long long doe = z - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    const long long day = doy - (153 * mp + 2) / 5 + 1;
    const long long month = mp < 10 ? mp + 3 : mp - 9;
    const long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    std::snprintf(text, sizeof text, "%04lld%02lld%02lld%02lld%02lld%02lld.000000+000", year, month,
                  day, rest / 3600, rest / 60 % 60, rest % 60);
    return true;
}

// When a finished job last changed state: its stored finish time, if that
// is a plain number of seconds. Nothing while the job runs.
CMPIDateTime *LastStateChange(const CMPIBroker *broker, const ConcreteJob_data *job)
{
    if (job->JobState == corvex::kJobRunning || job->JobFinishTime == nullptr)
        return nullptr;
    const char *begin = job->JobFinishTime;
    long long seconds = 0;
    char text[64];
    if (!ParseWhole(begin, begin + std::strlen(begin), &seconds) || !UtcDateTimeText(seconds, text))
        return nullptr;
    return CMNewDateTimeFromChars(broker, text, nullptr);
}

// Sets the job's properties on ci, an instance that has none yet (a fresh
// one, or a clone of the template), as the property list asks. False when a
// set fails: the build ends there.
bool SetJobProperties(const CMPIBroker *broker, CMPIInstance *ci, const char **properties,
                      const ConcreteJob_data *job, CMPIStatus *status)
{
    // The key is always set; the property list never filters it.
    if (job->InstanceID != nullptr &&
        !SetOk(CMSetProperty(ci, "InstanceID", job->InstanceID, CMPI_chars)))
        return false;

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
    CMPIUint16 percent = 0;
    if (ok && PercentComplete(job, &percent) && Wanted(properties, "PercentComplete"))
        ok = SetOk(CMSetProperty(ci, "PercentComplete", &percent, CMPI_uint16));
    if (ok && job->JobFinishTime != nullptr && Wanted(properties, "TimeOfLastStateChange")) {
        // Left out, like TimeBeforeRemoval, when the broker cannot make it.
        CMPIDateTime *dt = LastStateChange(broker, job);
        if (dt != nullptr)
            ok = SetOk(CMSetProperty(ci, "TimeOfLastStateChange", &dt, CMPI_dateTime));
    }
    return ok;
}

// The fresh instance of the keyless path; null, with status set, when the
// broker cannot make one.
CMPIInstance *NewJobInstance(const CMPIBroker *broker, const CMPIObjectPath *ref, CMPIStatus *status)
{
    CMPIObjectPath *op = NewJobPath(broker, ref, status);
    if (op == nullptr)
        return nullptr;
    CMPIInstance *ci = CMNewInstance(broker, op, status);
    if (ci == nullptr || ci->hdl == nullptr) {
        SetFailure(broker, status, "Create CMPIInstance failed.");
        return nullptr;
    }
    return ci;
}

}  // namespace

namespace corvex::cim {

CMPIInstance *NewJobTemplate(const CMPIBroker *broker, const CMPIObjectPath *ref, CMPIStatus *status)
{
    return NewJobInstance(broker, ref, status);
}

bool FillJobInstance(const CMPIBroker *broker, CMPIInstance *ci, const char **properties,
                     const ConcreteJob_data *job, CMPIStatus *status)
{
    // Traced under the builder's name: a trace reads the same either way.
    PROVIDER_TRACE_ENTER("_makeInst_ConcreteJob");
    const bool ok = job != nullptr && ci != nullptr && SetJobProperties(broker, ci, properties, job, status);
    if (job == nullptr || ci == nullptr)
        SetFailure(broker, status, "Create CMPIInstance failed.");
    PROVIDER_TRACE_LEAVE("_makeInst_ConcreteJob");
    return ok;
}

}  // namespace corvex::cim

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
    if (job == nullptr) {
        SetFailure(broker, status, "Create CMPIObjectPath failed.");
        PROVIDER_TRACE_LEAVE("_makeInst_ConcreteJob");
        return nullptr;
    }
    CMPIInstance *ci = NewJobInstance(broker, ref, status);
    const bool ok = ci != nullptr && SetJobProperties(broker, ci, properties, job, status);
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
