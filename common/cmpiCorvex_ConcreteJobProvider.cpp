// Broker entry points of Corvex_ConcreteJobProvider: the two factories, the
// static interfaces, the refused operations and the cleanups.
#define PROVIDER_TRACE_FILE "common/cmpiCorvex_ConcreteJobProvider.cpp"

#include "cmpiCorvex_ConcreteJobProvider.h"

#include <atomic>
#include <cmpimacs.h>

#include "ConcreteJob.h"
#include "FirmwareServices.h"
#include "ProviderTrace.h"
#include "StorePaths.h"
#include "cmpiCorvex_ConcreteJob.h"

namespace {

// Written by the factories, read by every operation without a lock; the last
// factory call wins. Atomic, since a broker may call a factory while other
// threads already run operations.
std::atomic<const CMPIBroker *> _broker{nullptr};

const CMPIBroker *Broker() { return _broker.load(std::memory_order_relaxed); }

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

const CMPIMethodMIFT methodTable = {
    200,
    200,
    "methodCorvex_ConcreteJobProvider",
    Corvex_ConcreteJobProviderMethodCleanup,
    Corvex_ConcreteJobProviderInvokeMethod,
};

CMPIInstanceMI instanceMI = {nullptr, const_cast<CMPIInstanceMIFT *>(&instanceTable)};
CMPIMethodMI methodMI = {nullptr, const_cast<CMPIMethodMIFT *>(&methodTable)};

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
    StoreLock() : held_(GetFileLock(CONCRETE_JOB_STORE, CONCRETE_JOB_LOCK_MODE) == 0) {}
    ~StoreLock()
    {
        if (held_)
            ReleaseFileLock(CONCRETE_JOB_STORE, CONCRETE_JOB_LOCK_MODE);
    }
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

// The text of a string key, or null when it is missing.
const char *KeyText(const CMPIObjectPath *cop, const char *name, CMPIStatus *status)
{
    if (cop == nullptr)
        return nullptr;
    CMPIData key = CMGetKey(cop, name, status);
    if ((key.state & (CMPI_nullValue | CMPI_notFound)) != 0)
        return nullptr;
    if (key.type == CMPI_string)
        return key.value.string != nullptr ? CMGetCharsPtr(key.value.string, nullptr) : nullptr;
    if (key.type == CMPI_chars)
        return key.value.chars;
    return nullptr;
}

// One read operation: traced, and run under the store lock, which is
// released on every way out. A lock that cannot be taken fails the
// operation with nothing sent (not even completion).
template <typename Body>
CMPIStatus UnderStoreLock(const char *name, Body body)
{
    CMPIStatus status = {CMPI_RC_OK, nullptr};
    PROVIDER_TRACE_ENTER(name);
    {
        StoreLock lock;
        if (lock.held())
            body(&status);
        else
            SetStatus(&status, CMPI_RC_ERR_FAILED, kStoreBusy);
    }
    PROVIDER_TRACE_LEAVE(name);
    return status;
}

// Both enumerations: purge, list, build one object per job, complete.
template <typename Build, typename Send>
CMPIStatus EnumerateJobs(const char *name, const char *listFailed, const char *buildFailed,
                         const CMPIResult *rslt, Build build, Send send)
{
    return UnderStoreLock(name, [&](CMPIStatus *status) {
        InitializeJob();
        ConcreteJob_list *head = nullptr;
        if (enum_all_ConcreteJob(&head) != 0) {
            SetStatus(status, CMPI_RC_ERR_FAILED, listFailed);
        } else {
            for (const ConcreteJob_list *node = head; node != nullptr; node = node->next) {
                auto *object = build(node->data, status);
                if (object == nullptr) {
                    SetStatus(status, CMPI_RC_ERR_FAILED, buildFailed);
                    break;
                }
                if (rslt != nullptr)
                    send(object);
            }
        }
        free_ConcreteJob_list(head);
        ReturnDone(rslt);
    });
}

}  // namespace

extern "C" {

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
        "Failed to Add Keys", rslt,
        [&](const ConcreteJob_data *job, CMPIStatus *status) {
            return _makePath_ConcreteJob(Broker(), ctx, ref, job, status);
        },
        [&](const CMPIObjectPath *op) { CMReturnObjectPath(rslt, op); });
}

CMPIStatus Corvex_ConcreteJobProviderEnumInstances(CMPIInstanceMI *, const CMPIContext *ctx,
                                                  const CMPIResult *rslt, const CMPIObjectPath *ref,
                                                  const char **properties)
{
    return EnumerateJobs(
        "Corvex_ConcreteJobProviderEnumInstances", "Enumerate Instances Failed",
        "Failed To Set Properties", rslt,
        [&](const ConcreteJob_data *job, CMPIStatus *status) {
            return _makeInst_ConcreteJob(Broker(), ctx, ref, properties, job, status);
        },
        [&](const CMPIInstance *ci) { CMReturnInstance(rslt, ci); });
}

CMPIStatus Corvex_ConcreteJobProviderGetInstance(CMPIInstanceMI *, const CMPIContext *ctx,
                                                const CMPIResult *rslt, const CMPIObjectPath *cop,
                                                const char **properties)
{
    return UnderStoreLock("Corvex_ConcreteJobProviderGetInstance", [&](CMPIStatus *status) {
        ConcreteJob_data *job = nullptr;
        Error_data *error = nullptr;
        const char *instanceID = KeyText(cop, "InstanceID", status);
        if (instanceID == nullptr || instanceID[0] == '\0') {
            // Nothing is purged in this case.
            SetStatus(status, CMPI_RC_ERR_FAILED, "Key Value Missing");
        } else {
            InitializeJob();
            if (get_ConcreteJob_data(instanceID, &job, &error) != 0) {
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
        ReturnDone(rslt);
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

CMPIStatus Corvex_ConcreteJobProviderInvokeMethod(CMPIMethodMI *, const CMPIContext *,
                                                 const CMPIResult *, const CMPIObjectPath *,
                                                 const char *, const CMPIArgs *, CMPIArgs *)
{
    return NotSupported("Corvex_ConcreteJobProviderInvokeMethod");
}

}  // extern "C"
