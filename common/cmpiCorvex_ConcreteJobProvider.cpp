// Broker entry points of Corvex_ConcreteJobProvider: the two factories, the
// static interfaces, the refused operations and the cleanups.
#define PROVIDER_TRACE_FILE "common/cmpiCorvex_ConcreteJobProvider.cpp"

#include "cmpiCorvex_ConcreteJobProvider.h"

#include <cmpimacs.h>

#include "ProviderTrace.h"

namespace {

// Written by the factories, read by every operation. A broker hands the same
// broker to every factory call in practice; the last one wins.
const CMPIBroker *_broker = nullptr;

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
    CMSetStatusWithChars(_broker, &status, CMPI_RC_ERR_NOT_SUPPORTED, "CIM_ERR_NOT_SUPPORTED");
    PROVIDER_TRACE_LEAVE(name);
    return status;
}

}  // namespace

extern "C" {

CMPIInstanceMI *Corvex_ConcreteJobProvider_Create_InstanceMI(const CMPIBroker *broker,
                                                            const CMPIContext *, CMPIStatus *)
{
    _broker = broker;
    return &instanceMI;
}

CMPIMethodMI *Corvex_ConcreteJobProvider_Create_MethodMI(const CMPIBroker *broker,
                                                        const CMPIContext *, CMPIStatus *)
{
    _broker = broker;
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

CMPIStatus Corvex_ConcreteJobProviderEnumInstanceNames(CMPIInstanceMI *, const CMPIContext *,
                                                      const CMPIResult *, const CMPIObjectPath *)
{
    return NotSupported("Corvex_ConcreteJobProviderEnumInstanceNames");
}

CMPIStatus Corvex_ConcreteJobProviderEnumInstances(CMPIInstanceMI *, const CMPIContext *,
                                                  const CMPIResult *, const CMPIObjectPath *,
                                                  const char **)
{
    return NotSupported("Corvex_ConcreteJobProviderEnumInstances");
}

CMPIStatus Corvex_ConcreteJobProviderGetInstance(CMPIInstanceMI *, const CMPIContext *,
                                                const CMPIResult *, const CMPIObjectPath *,
                                                const char **)
{
    return NotSupported("Corvex_ConcreteJobProviderGetInstance");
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
