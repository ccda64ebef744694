// CIM object builders: job records to CIM_ConcreteJob paths and instances,
// error records to CIM_Error instances. Everything made here belongs to the broker.
#ifndef CORVEX_CMPI_CONCRETE_JOB_H
#define CORVEX_CMPI_CONCRETE_JOB_H

#include <cmpidt.h>
#include <cmpift.h>

#include "ConcreteJob.h"

#include "base/Export.h"

#ifdef __cplusplus
extern "C" {
#endif

CORVEX_EXPORT CMPIObjectPath *_makePath_ConcreteJob(const CMPIBroker *broker, const CMPIContext *ctx,
                                      const CMPIObjectPath *ref, const ConcreteJob_data *job,
                                      CMPIStatus *status);
CORVEX_EXPORT CMPIInstance *_makeInst_ConcreteJob(const CMPIBroker *broker, const CMPIContext *ctx,
                                    const CMPIObjectPath *ref, const char **properties,
                                    const ConcreteJob_data *job, CMPIStatus *status);
/* A keyless CIM_Error instance in the namespace of ref; properties is not
   used (no filtering). Null on failure. */
CORVEX_EXPORT CMPIInstance *_makeInst_Error(const CMPIBroker *broker, const CMPIContext *ctx,
                              const CMPIObjectPath *ref, const char **properties,
                              const Error_data *error, CMPIStatus *status);

#ifdef __cplusplus
}
#endif

#endif
