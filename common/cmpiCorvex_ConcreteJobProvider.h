// Broker entry points of the provider Corvex_ConcreteJobProvider.
#ifndef CORVEX_CMPI_CONCRETE_JOB_PROVIDER_H
#define CORVEX_CMPI_CONCRETE_JOB_PROVIDER_H

#include <cmpidt.h>
#include <cmpift.h>

#include "base/Export.h"

#ifdef __cplusplus
extern "C" {
#endif

// The provider keeps the broker pointer, so the broker must outlive the operations that follow.
// The returned object is static: do not free it. Nothing is written to rc.
CORVEX_EXPORT CMPIInstanceMI *Corvex_ConcreteJobProvider_Create_InstanceMI(const CMPIBroker *broker,
                                                                          const CMPIContext *ctx,
                                                                          CMPIStatus *rc);
// May be called before or after the other factories, in any order; each call replaces the broker
// used by all operations.
CORVEX_EXPORT CMPIMethodMI *Corvex_ConcreteJobProvider_Create_MethodMI(const CMPIBroker *broker,
                                                                      const CMPIContext *ctx,
                                                                      CMPIStatus *rc);
// Besides storing the broker for the operations, this also passes it to the indication code, which
// the other two factories do not do.
CORVEX_EXPORT CMPIIndicationMI *Corvex_ConcreteJobProvider_Create_IndicationMI(
    const CMPIBroker *broker, const CMPIContext *ctx, CMPIStatus *rc);

// Ignores terminating and returns CMPI_RC_OK in every case.
CORVEX_EXPORT CMPIStatus Corvex_ConcreteJobProviderCleanup(CMPIInstanceMI *mi, const CMPIContext *ctx,
                                                          CMPIBoolean terminating);
// Sends one object path per listed job. On a failure partway, paths already sent stay sent, so
// callers must look at the status and not just at the results.
CORVEX_EXPORT CMPIStatus Corvex_ConcreteJobProviderEnumInstanceNames(CMPIInstanceMI *mi,
                                                                    const CMPIContext *ctx,
                                                                    const CMPIResult *rslt,
                                                                    const CMPIObjectPath *ref);
// Behaves like EnumInstanceNames but sends instances; properties is handed on to the instance
// builder.
CORVEX_EXPORT CMPIStatus Corvex_ConcreteJobProviderEnumInstances(CMPIInstanceMI *mi,
                                                                const CMPIContext *ctx,
                                                                const CMPIResult *rslt,
                                                                const CMPIObjectPath *ref,
                                                                const char **properties);
// The path needs a non-empty text key InstanceID. Failures, an unknown job included, come back as
// CMPI_RC_ERR_FAILED with differing texts, so the code alone does not tell them apart.
CORVEX_EXPORT CMPIStatus Corvex_ConcreteJobProviderGetInstance(CMPIInstanceMI *mi,
                                                              const CMPIContext *ctx,
                                                              const CMPIResult *rslt,
                                                              const CMPIObjectPath *cop,
                                                              const char **properties);
// Refused with CMPI_RC_ERR_NOT_SUPPORTED whatever the arguments, like the three operations that
// follow; none of them reads the store.
CORVEX_EXPORT CMPIStatus Corvex_ConcreteJobProviderCreateInstance(CMPIInstanceMI *mi,
                                                                 const CMPIContext *ctx,
                                                                 const CMPIResult *rslt,
                                                                 const CMPIObjectPath *cop,
                                                                 const CMPIInstance *ci);
// Sits in the table slot after CreateInstance, whose signature differs from this one by the
// properties list.
CORVEX_EXPORT CMPIStatus Corvex_ConcreteJobProviderModifyInstance(CMPIInstanceMI *mi,
                                                                 const CMPIContext *ctx,
                                                                 const CMPIResult *rslt,
                                                                 const CMPIObjectPath *cop,
                                                                 const CMPIInstance *ci,
                                                                 const char **properties);
CORVEX_EXPORT CMPIStatus Corvex_ConcreteJobProviderDeleteInstance(CMPIInstanceMI *mi,
                                                                 const CMPIContext *ctx,
                                                                 const CMPIResult *rslt,
                                                                 const CMPIObjectPath *cop);
// The query text is not looked at, and no completion is sent on rslt.
CORVEX_EXPORT CMPIStatus Corvex_ConcreteJobProviderExecQuery(CMPIInstanceMI *mi, const CMPIContext *ctx,
                                                            const CMPIResult *rslt,
                                                            const CMPIObjectPath *ref,
                                                            const char *query, const char *lang);

// Releases nothing, since the method interface holds no state of its own.
CORVEX_EXPORT CMPIStatus Corvex_ConcreteJobProviderMethodCleanup(CMPIMethodMI *mi,
                                                                const CMPIContext *ctx,
                                                                CMPIBoolean terminating);
// Supports RequestStateChange for power-on-time jobs and GetError for "clpjob" jobs. The store
// lock must be free on entry, as this call takes it itself. When the status is CMPI_RC_OK, rslt
// carries a CMPI_uint32 return value, which may be 1; a GetError that finds a record adds it to
// out as "Error".
CORVEX_EXPORT CMPIStatus Corvex_ConcreteJobProviderInvokeMethod(CMPIMethodMI *mi,
                                                               const CMPIContext *ctx,
                                                               const CMPIResult *rslt,
                                                               const CMPIObjectPath *ref,
                                                               const char *methodName,
                                                               const CMPIArgs *in, CMPIArgs *out);

#ifdef __cplusplus
}
#endif

#endif
