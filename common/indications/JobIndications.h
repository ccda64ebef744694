// The indication MI of Corvex_ConcreteJobProvider: job-change indications
// (CIM_InstCreation, CIM_InstModification, CIM_InstDeletion of
// CIM_ConcreteJob in root/cimv2), delivered through the broker from a
// watcher thread that runs only while indications are enabled and a filter
// is active.
#ifndef CORVEX_JOB_INDICATIONS_H
#define CORVEX_JOB_INDICATIONS_H

#include <cmpidt.h>
#include <cmpift.h>

#ifdef __cplusplus
extern "C" {
#endif

CMPIStatus Corvex_ConcreteJobProviderIndicationCleanup(CMPIIndicationMI *mi, const CMPIContext *ctx,
                                                       CMPIBoolean terminating);
CMPIStatus Corvex_ConcreteJobProviderAuthorizeFilter(CMPIIndicationMI *mi, const CMPIContext *ctx,
                                                     const CMPISelectExp *filter,
                                                     const char *className,
                                                     const CMPIObjectPath *classPath,
                                                     const char *owner);
CMPIStatus Corvex_ConcreteJobProviderMustPoll(CMPIIndicationMI *mi, const CMPIContext *ctx,
                                              const CMPISelectExp *filter, const char *className,
                                              const CMPIObjectPath *classPath);
CMPIStatus Corvex_ConcreteJobProviderActivateFilter(CMPIIndicationMI *mi, const CMPIContext *ctx,
                                                    const CMPISelectExp *filter,
                                                    const char *className,
                                                    const CMPIObjectPath *classPath,
                                                    CMPIBoolean firstActivation);
CMPIStatus Corvex_ConcreteJobProviderDeActivateFilter(CMPIIndicationMI *mi, const CMPIContext *ctx,
                                                      const CMPISelectExp *filter,
                                                      const char *className,
                                                      const CMPIObjectPath *classPath,
                                                      CMPIBoolean lastActivation);
CMPIStatus Corvex_ConcreteJobProviderEnableIndications(CMPIIndicationMI *mi, const CMPIContext *ctx);
CMPIStatus Corvex_ConcreteJobProviderDisableIndications(CMPIIndicationMI *mi, const CMPIContext *ctx);

#ifdef __cplusplus
}

namespace corvex::indications {

// The broker indications are made by and delivered to; the factory sets it.
void UseBroker(const CMPIBroker *broker);

}  // namespace corvex::indications
#endif

#endif
