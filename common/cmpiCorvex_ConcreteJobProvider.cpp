// Broker entry points of Corvex_ConcreteJobProvider: the two factories, the
// static interfaces, the read operations, the method operation, the refused
// operations and the cleanups.
#define PROVIDER_TRACE_FILE "common/cmpiCorvex_ConcreteJobProvider.cpp"

#include "cmpiCorvex_ConcreteJobProvider.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <cmpimacs.h>

#include "ConcreteJob.h"
#include "FirmwareServices.h"
#include "indications/JobIndications.h"
#include "jobs/JobListing.h"
#include "jobs/PowerOnTimeCommand.h"
#include "io/ProviderOutput.h"
#include "base/OwnedObject.h"
#include "base/ProviderTrace.h"
#include "base/StorePaths.h"
#include "store/StoreReport.h"
#include "cmpiCorvex_ConcreteJob.h"

namespace {

// Written by the factories, read by every operation without a lock; the last
// factory call wins. Atomic, since a broker may call a factory while other
// threads already run operations.
std::atomic<const CMPIBroker *> _broker{nullptr};

// Null until a factory has run. The relaxed load yields a whole pointer but orders no other
// memory, so an operation can count on the pointer value alone.
const CMPIBroker *Broker() { return _broker.load(std::memory_order_relaxed); }

// Filled by position, so the order must follow CMPIInstanceMIFT. The compiler would not catch
// every swap: EnumInstanceNames and DeleteInstance share one signature, as do EnumInstances and
// GetInstance.
const CMPIInstanceMIFT instanceTable = {
    200,
    200,
    "instanceCorvex_ConcreteJobProvider",
    Corvex_ConcreteJobProviderCleanup,
    Corvex_ConcreteJobProviderEnumInstanceNames,
    Corvex_ConcreteJobProviderEnumInstances,
    Corvex_ConcreteJobProviderGetInstance,
    Corvex_ConcreteJobProviderCreateInstance,
    Corvex_ConcreteJobProviderModifyInstance,
    Corvex_ConcreteJobProviderDeleteInstance,
    Corvex_ConcreteJobProviderExecQuery,
};

// The cleanup slot needs its own function, since its first parameter is a CMPIMethodMI and not the
// CMPIInstanceMI that the instance cleanup takes.
const CMPIMethodMIFT methodTable = {
    200,
    200,
    "methodCorvex_ConcreteJobProvider",
    Corvex_ConcreteJobProviderMethodCleanup,
    Corvex_ConcreteJobProviderInvokeMethod,
};

// Position matters here too: ActivateFilter and DeActivateFilter take the same parameter types, so
// swapping them would still compile.
const CMPIIndicationMIFT indicationTable = {
    200,
    200,
    "indicationCorvex_ConcreteJobProvider",
    Corvex_ConcreteJobProviderIndicationCleanup,
    Corvex_ConcreteJobProviderAuthorizeFilter,
    Corvex_ConcreteJobProviderMustPoll,
    Corvex_ConcreteJobProviderActivateFilter,
    Corvex_ConcreteJobProviderDeActivateFilter,
    Corvex_ConcreteJobProviderEnableIndications,
    Corvex_ConcreteJobProviderDisableIndications,
};

// One static object per interface, handed out on each factory call, so nobody may free it; the
// null handle means that no state hangs on it. The cast only fits the table to a non-const pointer
// member: the tables are const objects, and writing through that pointer would be undefined
// behaviour.
CMPIInstanceMI instanceMI = {nullptr, const_cast<CMPIInstanceMIFT *>(&instanceTable)};
CMPIMethodMI methodMI = {nullptr, const_cast<CMPIMethodMIFT *>(&methodTable)};
CMPIIndicationMI indicationMI = {nullptr, const_cast<CMPIIndicationMIFT *>(&indicationTable)};

// Refuses without touching the store or its lock, so the answer does not wait for an operation
// that holds the lock. The name goes to the trace only; the caller gets the fixed text.
CMPIStatus NotSupported(const char *name)
{
    CMPIStatus status = {CMPI_RC_OK, nullptr};
    PROVIDER_TRACE_ENTER(name);
    CMSetStatusWithChars(Broker(), &status, CMPI_RC_ERR_NOT_SUPPORTED, "CIM_ERR_NOT_SUPPORTED");
    PROVIDER_TRACE_LEAVE(name);
    return status;
}

}  // namespace

namespace {

const char kStoreBusy[] = "Job Store Busy: the job store lock could not be taken";
// The store name is joined in by literal concatenation, so CONCRETE_JOB_STORE has to be a string
// literal.
const char kStoreUnreadable[] = "Job Store Unreadable: " CONCRETE_JOB_STORE " cannot be loaded";

// Overwrites both fields, so the last call decides what the caller sees; UnderStoreLock uses this
// to replace the message of a failed body. With no broker the code is still set and only the text
// is missing.
void SetStatus(CMPIStatus *status, CMPIrc rc, const char *text)
{
    status->rc = rc;
    const CMPIBroker *broker = Broker();
    status->msg = broker != nullptr ? CMNewString(broker, text, nullptr) : nullptr;
}

// The job store lock for one operation; released when the operation leaves
// its scope, on every path.
class StoreLock {
public:
    // A failed attempt does not throw. It is kept in held_, so whoever creates a StoreLock must
    // check held() before touching the store.
    StoreLock() : held_(GetFileLock(CONCRETE_JOB_STORE, CONCRETE_JOB_LOCK_MODE) == 0) {}
    ~StoreLock()
    {
        // Without this test a failed attempt would end by releasing a lock that this object never
        // took.
        if (held_)
            ReleaseFileLock(CONCRETE_JOB_STORE, CONCRETE_JOB_LOCK_MODE);
    }
    // A copy would release the same lock a second time.
    StoreLock(const StoreLock &) = delete;
    StoreLock &operator=(const StoreLock &) = delete;
    bool held() const { return held_; }

private:
    bool held_;
};

void ReturnDone(const CMPIResult *rslt)
{
    if (rslt != nullptr)
        CMReturnDone(rslt);
}

// The text of a string value (CMPI_string or CMPI_chars), or null when it is
// missing or of another type.
const char *StringText(const CMPIData &data)
{
    // The state is a set of flags. Either of these two means that the value holds nothing to read,
    // so they are tested before the type.
    if ((data.state & (CMPI_nullValue | CMPI_notFound)) != 0)
        return nullptr;
    // The value is a union, so the type decides which member may be read. The text is not copied:
    // it lives only as long as the string object that holds it.
    if (data.type == CMPI_string)
        return data.value.string != nullptr ? CMGetCharsPtr(data.value.string, nullptr) : nullptr;
    if (data.type == CMPI_chars)
        return data.value.chars;
    // A key sent as CMPI_uint16, for example, ends here and is treated like a missing one.
    return nullptr;
}

// The text of a string key, or null when it is missing.
const char *KeyText(const CMPIObjectPath *cop, const char *name, CMPIStatus *status)
{
    // CMGetKey may leave its own code in *status; GetInstance, the caller, replaces it when null
    // comes back.
    return cop != nullptr ? StringText(CMGetKey(cop, name, status)) : nullptr;
}

// One read operation: traced, and run under the store lock, which is
// released on every way out. A lock that cannot be taken fails the
// operation with nothing sent (not even completion); one that failed because
// the store could not be loaded says so. Its printed text goes out in one
// write as it returns.
template <typename Body>
CMPIStatus UnderStoreLock(const char *name, Body body)
{
    CMPIStatus status = {CMPI_RC_OK, nullptr};
    const corvex::output::OutputBatch output;
    PROVIDER_TRACE_ENTER(name);
    {
        StoreLock lock;
        if (lock.held()) {
            corvex::store::LoadFailures loads;
            body(&status);
            if (status.rc != CMPI_RC_OK && loads.Seen())
                SetStatus(&status, CMPI_RC_ERR_FAILED, kStoreUnreadable);
        } else {
            SetStatus(&status, CMPI_RC_ERR_FAILED, kStoreBusy);
        }
    }
    PROVIDER_TRACE_LEAVE(name);
    return status;
}

// Both enumerations: purge, refresh and list in one operation on the store,
// then build and send one object per job (sendJob false: it could not be
// built, which ends the enumeration), complete.
template <typename SendJob>
CMPIStatus EnumerateJobs(const char *name, const char *listFailed, const char *buildFailed,
                         const CMPIResult *rslt, SendJob sendJob)
{
    return UnderStoreLock(name, [&](CMPIStatus *status) {
        ConcreteJob_list *head = nullptr;
        int listed = 1;
        try {
            listed = corvex::store::ListJobs(&head, true);
        } catch (...) {
            listed = 1;
        }
        if (listed != 0) {
            SetStatus(status, CMPI_RC_ERR_FAILED, listFailed);
        } else {
            for (const ConcreteJob_list *node = head; node != nullptr; node = node->next) {
                if (!sendJob(node->data, status)) {
                    SetStatus(status, CMPI_RC_ERR_FAILED, buildFailed);
                    break;
                }
            }
        }
        free_ConcreteJob_list(head);
        ReturnDone(rslt);
    });
}

// Names the caller in a refusal when the services could not say who it is.
const char kUnknownUser[] = "unknown";
// Size in bytes, including the terminating NUL.
const std::size_t kRefusalSize = 256;
// GetError looks up an error record only for a job in this state; in any other state it answers 1.
const CMPIUint16 kJobStateException = 10;
// This value and the next are the two RequestedState values for which RunMethod runs the
// power-on-time command.
const CMPIUint16 kRequestedStateTerminate = 4;
const CMPIUint16 kRequestedStateKill = 5;

// "User ID <user> does not have proper privileges" in a buffer of
// kRefusalSize bytes. A user name too long for it is cut, never inside a
// UTF-8 sequence, so the message stays valid text.
void FormatRefusal(char (&buffer)[kRefusalSize], const char *user)
{
    static const char head[] = "User ID ";
    static const char tail[] = " does not have proper privileges";
    // The room for the name is 256 - 1 - 8 - 32 = 215 bytes: the buffer less the NUL, the head and
    // the tail. A name of exactly 215 bytes fits uncut.
    const std::size_t room = kRefusalSize - 1 - (sizeof head - 1) - (sizeof tail - 1);
    std::size_t n = std::strlen(user);
    if (n > room) {
        n = room;
        // user[n] is the first byte dropped. If it is a continuation byte (10xxxxxx), the cut lies
        // inside a character, so n moves back to that character's first byte, which is dropped
        // too. With a three-byte character at bytes 214 to 216, n goes from 215 to 214 and the
        // whole character is left out.
        while (n > 0 && (static_cast<unsigned char>(user[n]) & 0xC0U) == 0x80U)
            --n;
    }
    // The precision must be an int; n is at most 215 here, so the cast loses nothing.
    std::snprintf(buffer, kRefusalSize, "%s%.*s%s", head, static_cast<int>(n), user, tail);
}

// Case matters here, which is why RunMethod tests two spellings of the power-on-time mark;
// "POWERONTIME" would match neither. Both arguments must be non-null.
bool Contains(const char *text, const char *part) { return std::strstr(text, part) != nullptr; }

// CIM class and method names are compared without regard to case. A null matches nothing, not even
// another null.
bool SameName(const char *a, const char *b)
{
    return a != nullptr && b != nullptr && strcasecmp(a, b) == 0;
}

// The method itself, under the store lock. True: the call succeeded with
// *returnValue to send; false: *status holds the failure and nothing is sent.
bool RunMethod(const CMPIBroker *broker, const CMPIContext *ctx, const CMPIObjectPath *ref,
               const CMPIInstance *target, const char *methodName, const CMPIArgs *in,
               CMPIArgs *out, ConcreteJob_data **job, Error_data **error,
               CMPIUint32 *returnValue, CMPIStatus *status)
{
    // The ID points into a string of the target instance and is used until the method ends.
    // Whatever the getters write to *status on the way, each return of false sets it again.
    const char *instanceID = StringText(CMGetProperty(target, "InstanceID", status));
    if (instanceID == nullptr) {
        SetStatus(status, CMPI_RC_ERR_NOT_FOUND, "Key:InstanceID Missing");
        return false;
    }
    const CMPIData stateData = CMGetProperty(target, "JobState", status);
    // A missing state or one of another type counts as 0, which is not the exception state, so
    // GetError then answers 1.
    const CMPIUint16 jobState =
        (stateData.state & (CMPI_nullValue | CMPI_notFound)) == 0 && stateData.type == CMPI_uint16
            ? stateData.value.uint16
            : 0;
    // The class is taken from the path the caller used, not from the instance that was found.
    const CMPIString *classString = CMGetClassName(ref, status);
    const char *className = classString != nullptr ? CMGetCharsPtr(classString, nullptr) : nullptr;
    const bool jobClass = SameName(className, "CIM_ConcreteJob");

    // Class, method and kind of job must all match; otherwise control falls through to "Method Not
    // Supported" at the end.
    if (jobClass && SameName(methodName, "RequestStateChange") &&
        (Contains(instanceID, "PowerOnTime") || Contains(instanceID, "powerontime"))) {
        CMPIUint16 requested = 0;
        // Marked as not found in advance, so that a call without input arguments hands
        // GetUINT16Value a defined value.
        CMPIData arg{};
        arg.state = CMPI_notFound;
        if (in != nullptr)
            arg = CMGetArg(in, "RequestedState", status);
        if (GetUINT16Value(arg, &requested) != 0) {
            SetStatus(status, CMPI_RC_ERR_INVALID_PARAMETER, "RequestedState Parameter is Invalid");
            return false;
        }
        // Any other readable value, such as 2, runs no command and ends with return value 0.
        if (requested != kRequestedStateTerminate && requested != kRequestedStateKill)
            return true;
        // The command comes before the change to the job record, so a failed command leaves the
        // record as it was.
        if (corvex::poweron::RunPowerOnTimeCommand() != corvex::poweron::CommandEnd::Succeeded) {
            provider_trace(1, "Failed to Stop Power On Time Operation\n");
            SetStatus(status, CMPI_RC_ERROR_SYSTEM, "CMPI_RC_ERROR_SYSTEM");
            return false;
        }
        provider_trace(1, "Power On Time Operation has been Stopped\n");
        // By now the command has succeeded; a failure here is reported to the caller but does not
        // undo it.
        if (ModifyPowerOnTime(instanceID) != 0) {
            SetStatus(status, CMPI_RC_ERR_FAILED, "Failed To Modify PowerOn Time Job");
            return false;
        }
        return true;
    }

    if (jobClass && SameName(methodName, "GetError") && Contains(instanceID, "clpjob")) {
        // This is still a successful call: the 1 travels as the method's return value, with status
        // CMPI_RC_OK. The state comes from the target, which was read before this lock was taken.
        if (jobState != kJobStateException) {
            *returnValue = 1;
            return true;
        }
        // Reads the store again, now under the lock. The records go to the caller's pointers, and
        // InvokeMethod frees them however this method ends.
        if (corvex::store::LookUpJob(instanceID, job, error, true) != 0) {
            SetStatus(status, CMPI_RC_ERR_FAILED, "Could not get Error data for this instance");
            return false;
        }
        CMPIInstance *ci = _makeInst_Error(broker, ctx, ref, nullptr, *error, status);
        if (ci == nullptr) {
            SetStatus(status, CMPI_RC_ERR_FAILED, "Failed To Set Properties for CIM_Error");
            return false;
        }
        // For CMPI_instance the argument is the address of the instance pointer, hence &ci. The
        // return value stays at the caller's 0.
        if (out != nullptr)
            CMAddArg(out, "Error", &ci, CMPI_instance);
        return true;
    }

    // Also reached by a known method on the wrong kind of job, such as GetError on an ID without
    // "clpjob".
    SetStatus(status, CMPI_RC_ERR_NOT_SUPPORTED, "Method Not Supported");
    return false;
}

// The broker found no target instance: "not found", unless the store cannot
// be loaded (or its lock not taken) to tell.
void SetTargetMissing(CMPIStatus *status)
{
    // Takes the lock itself, so the caller must not hold it; InvokeMethod calls this before its
    // own StoreLock.
    StoreLock lock;
    if (!lock.held()) {
        SetStatus(status, CMPI_RC_ERR_FAILED, kStoreBusy);
        return;
    }
    // Must exist before InitializeJob runs, since the choice below rests on whether a load failed
    // during that call.
    corvex::store::LoadFailures loads;
    InitializeJob();
    if (loads.Seen())
        SetStatus(status, CMPI_RC_ERR_FAILED, kStoreUnreadable);
    else
        SetStatus(status, CMPI_RC_ERR_NOT_FOUND, "Instance Not Found");
}

}  // namespace

extern "C" {

// The context and status arguments are ignored, and the result is never null. The stored broker
// serves all three interfaces, not just this one.
CMPIInstanceMI *Corvex_ConcreteJobProvider_Create_InstanceMI(const CMPIBroker *broker,
                                                            const CMPIContext *, CMPIStatus *)
{
    _broker.store(broker, std::memory_order_relaxed);
    return &instanceMI;
}

CMPIMethodMI *Corvex_ConcreteJobProvider_Create_MethodMI(const CMPIBroker *broker,
                                                        const CMPIContext *, CMPIStatus *)
{
    _broker.store(broker, std::memory_order_relaxed);
    return &methodMI;
}

CMPIIndicationMI *Corvex_ConcreteJobProvider_Create_IndicationMI(const CMPIBroker *broker,
                                                                const CMPIContext *, CMPIStatus *)
{
    _broker.store(broker, std::memory_order_relaxed);
    // Done before the interface is returned, so the indication code has its broker before anyone
    // can call it through the table.
    corvex::indications::UseBroker(broker);
    return &indicationMI;
}

// There is nothing to release: the interface objects and tables are static, and _broker keeps its
// value.
CMPIStatus Corvex_ConcreteJobProviderCleanup(CMPIInstanceMI *, const CMPIContext *, CMPIBoolean)
{
    CMPIStatus status = {CMPI_RC_OK, nullptr};
    PROVIDER_TRACE_ENTER("Corvex_ConcreteJobProviderCleanup");
    PROVIDER_TRACE_LEAVE("Corvex_ConcreteJobProviderCleanup");
    return status;
}

CMPIStatus Corvex_ConcreteJobProviderMethodCleanup(CMPIMethodMI *, const CMPIContext *, CMPIBoolean)
{
    CMPIStatus status = {CMPI_RC_OK, nullptr};
    return status;
}

CMPIStatus Corvex_ConcreteJobProviderEnumInstanceNames(CMPIInstanceMI *, const CMPIContext *ctx,
                                                      const CMPIResult *rslt,
                                                      const CMPIObjectPath *ref)
{
    return EnumerateJobs(
        "Corvex_ConcreteJobProviderEnumInstanceNames", "Enumerate Instance Names Failed",
        "Failed to Add Keys", rslt, [&](const ConcreteJob_data *job, CMPIStatus *status) {
            const CMPIObjectPath *op = _makePath_ConcreteJob(Broker(), ctx, ref, job, status);
            if (op != nullptr && rslt != nullptr)
                CMReturnObjectPath(rslt, op);
            return op != nullptr;
        });
}

CMPIStatus Corvex_ConcreteJobProviderEnumInstances(CMPIInstanceMI *, const CMPIContext *,
                                                  const CMPIResult *rslt, const CMPIObjectPath *ref,
                                                  const char **properties)
{
    // Made with the first job and left as made: each job's instance is a
    // clone of it. The broker frees it with the request.
    CMPIInstance *jobTemplate = nullptr;
    return EnumerateJobs(
        "Corvex_ConcreteJobProviderEnumInstances", "Enumerate Instances Failed",
        "Failed To Set Properties", rslt, [&](const ConcreteJob_data *job, CMPIStatus *status) {
            // A broker makes a fresh instance at a cost that grows with the
            // class; a clone of one made for the whole request costs far less.
            const CMPIBroker *broker = Broker();
            if (jobTemplate == nullptr)
                jobTemplate = corvex::cim::NewJobTemplate(broker, ref, status);
            if (jobTemplate == nullptr)
                return false;
            const corvex::cim::Owned<CMPIInstance> ci(CMClone(jobTemplate, status));
            if (!ci)
                return false;
            if (!corvex::cim::FillJobInstance(broker, ci.get(), properties, job, status))
                return false;
            if (rslt != nullptr)
                CMReturnInstance(rslt, ci.get());
            return true;
        });
}

CMPIStatus Corvex_ConcreteJobProviderGetInstance(CMPIInstanceMI *, const CMPIContext *ctx,
                                                const CMPIResult *rslt, const CMPIObjectPath *cop,
                                                const char **properties)
{
    return UnderStoreLock("Corvex_ConcreteJobProviderGetInstance", [&](CMPIStatus *status) {
        // Both start as null so that the frees at the end have a defined value when no lookup took
        // place.
        ConcreteJob_data *job = nullptr;
        Error_data *error = nullptr;
        const char *instanceID = KeyText(cop, "InstanceID", status);
        // A key that is missing, not text or empty is refused before the lookup.
        if (instanceID == nullptr || instanceID[0] == '\0') {
            // Nothing is purged in this case.
            SetStatus(status, CMPI_RC_ERR_FAILED, "Key Value Missing");
        } else {
            if (corvex::store::LookUpJob(instanceID, &job, &error, true) != 0) {
                SetStatus(status, CMPI_RC_ERR_FAILED, "Get Instance Failed");
            } else {
                CMPIInstance *ci =
                    _makeInst_ConcreteJob(Broker(), ctx, cop, properties, job, status);
                if (ci == nullptr)
                    SetStatus(status, CMPI_RC_ERR_FAILED, "Failed To Set Properties");
                else if (rslt != nullptr)
                    CMReturnInstance(rslt, ci);
            }
        }
        // Completion is sent after a failure too; only a lock that was not taken leaves it out.
        ReturnDone(rslt);
        // Freed only now, because the instance is built from the job record. The error record is
        // not used here, but the lookup may fill it, so it is freed as well.
        free_ConcreteJob_data(job);
        free_Error_data(error);
    });
}

CMPIStatus Corvex_ConcreteJobProviderCreateInstance(CMPIInstanceMI *, const CMPIContext *,
                                                   const CMPIResult *, const CMPIObjectPath *,
                                                   const CMPIInstance *)
{
    return NotSupported("Corvex_ConcreteJobProviderCreateInstance");
}

CMPIStatus Corvex_ConcreteJobProviderModifyInstance(CMPIInstanceMI *, const CMPIContext *,
                                                   const CMPIResult *, const CMPIObjectPath *,
                                                   const CMPIInstance *, const char **)
{
    // Traced under its pre-1.0 name.
    return NotSupported("Corvex_ConcreteJobProviderSetInstance");
}

CMPIStatus Corvex_ConcreteJobProviderDeleteInstance(CMPIInstanceMI *, const CMPIContext *,
                                                   const CMPIResult *, const CMPIObjectPath *)
{
    return NotSupported("Corvex_ConcreteJobProviderDeleteInstance");
}

CMPIStatus Corvex_ConcreteJobProviderExecQuery(CMPIInstanceMI *, const CMPIContext *,
                                              const CMPIResult *, const CMPIObjectPath *,
                                              const char *, const char *)
{
    return NotSupported("Corvex_ConcreteJobProviderExecQuery");
}

// Works in three stages: check the user, let the broker fetch the target, then run the method
// under the store lock. Rights come first, so a refused caller gets the same answer whether or not
// the job exists.
CMPIStatus Corvex_ConcreteJobProviderInvokeMethod(CMPIMethodMI *, const CMPIContext *ctx,
                                                 const CMPIResult *rslt, const CMPIObjectPath *ref,
                                                 const char *methodName, const CMPIArgs *in,
                                                 CMPIArgs *out)
{
    static const char name[] = "Corvex_ConcreteJobProviderInvokeMethod";
    CMPIStatus status = {CMPI_RC_OK, nullptr};
    PROVIDER_TRACE_ENTER(name);
    const CMPIBroker *broker = Broker();

    // Only callers whose rights allow method calls get any further.
    char *user = nullptr;
    // Both conditions are needed: the user text is read below only when this is true.
    const bool known = GetUserForAuthentication(broker, ctx, &user) == 0 && user != nullptr;
    if (!known ||
        CPL_IsOperationSupported(user, CPL_OPERATION_INVOKE_METHOD) != CPL_OPERATION_ALLOWED) {
        const char *who = known ? user : kUnknownUser;
        provider_trace(1, "%s not authorized for this operation\n", who);
        char refusal[kRefusalSize];
        FormatRefusal(refusal, who);
        SetStatus(&status, CMPI_RC_ERR_ACCESS_DENIED, refusal);
        PROVIDER_TRACE_LEAVE(name);
        return status;
    }

    // The broker may answer this through our own get-instance, which takes
    // the store lock: it must not be held yet.
    const CMPIInstance *target = broker != nullptr && ref != nullptr
                                     ? CBGetInstance(broker, ctx, ref, nullptr, &status)
                                     : nullptr;
    // A null broker or path also ends up here, since the fetch is then skipped.
    if (target == nullptr) {
        // Our own get-instance fails the same way for a job that is not there
        // and for a store that cannot be loaded: only the first is "not found".
        SetTargetMissing(&status);
        PROVIDER_TRACE_LEAVE(name);
        return status;
    }

    {
        StoreLock lock;
        if (!lock.held()) {
            SetStatus(&status, CMPI_RC_ERR_FAILED, kStoreBusy);
        } else {
            corvex::store::LoadFailures loads;
            ConcreteJob_data *job = nullptr;
            Error_data *error = nullptr;
            CMPIUint32 returnValue = 0;
            // A value and completion are sent only on success; a failure is told by the status
            // alone.
            if (RunMethod(broker, ctx, ref, target, methodName, in, out, &job, &error, &returnValue,
                          &status)) {
                if (rslt != nullptr) {
                    CMReturnData(rslt, &returnValue, CMPI_uint32);
                    CMReturnDone(rslt);
                }
                // The getters in RunMethod may have left a code behind although the method
                // succeeded, for example when JobState is missing and GetError answers 1. Without
                // this reset the broker would see a failure.
                status.rc = CMPI_RC_OK;
                status.msg = nullptr;
            } else if (loads.Seen()) {
                SetStatus(&status, CMPI_RC_ERR_FAILED, kStoreUnreadable);
            }
            // Frees the store records on success and failure alike; the CIM_Error instance added
            // to the output belongs to the broker.
            free_ConcreteJob_data(job);
            free_Error_data(error);
        }
    }
    PROVIDER_TRACE_LEAVE(name);
    return status;
}

}  // extern "C"
