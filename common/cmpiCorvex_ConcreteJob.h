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

// The way an operation that returns many instances builds them: one
// template per request, then for each job a clone of it (the caller's to
// release) filled by FillJobInstance.
namespace corvex::cim {

// A fresh CIM_ConcreteJob instance of ref's namespace with nothing set on it,
// to be cloned and never changed itself. Null (status set) on failure.
CMPIInstance *NewJobTemplate(const CMPIBroker *broker, const CMPIObjectPath *ref, CMPIStatus *status);
// Sets the job's properties on an instance that has none yet, exactly as
// _makeInst_ConcreteJob does; false when the build failed.
bool FillJobInstance(const CMPIBroker *broker, CMPIInstance *ci, const char **properties,
                     const ConcreteJob_data *job, CMPIStatus *status);

}  // namespace corvex::cim
#endif

#endif
