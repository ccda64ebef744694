// Job store: the INI file of jobs, its records and the operations on it.
// Every operation loads the store once (or takes its kept parse) and writes it
// back whole only when it changed it; callers hold the store lock (GetFileLock
// on CONCRETE_JOB_STORE).
#ifndef CORVEX_CONCRETE_JOB_H
#define CORVEX_CONCRETE_JOB_H

#include <stdint.h>

#include "base/Export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* iniparser's dictionary, kept opaque here. */
typedef struct _dictionary_ dictionary;

#define CONCRETE_JOB_ELEMENT_NAME_SIZE 21
#define CONCRETE_JOB_TIME_BEFORE_REMOVAL_SIZE 256

/* One job, as the store hands it out (owned texts are heap copies). */
typedef struct ConcreteJob_data {
    char *ElementName;
    char *InstanceID;
    uint16_t JobState;
    char *JobStatus;
    unsigned char DeleteOnCompletion;
    char TimeBeforeRemoval[CONCRETE_JOB_TIME_BEFORE_REMOVAL_SIZE];
    uint16_t *OperationalStatus;
    uint16_t OperationalStatusCount;
    /* The stored jobfinishtime text (seconds since the epoch), or null. */
    char *JobFinishTime;
} ConcreteJob_data;

/* The CIM_Error data a job left in the store. */
typedef struct Error_data {
    uint16_t ErrorType;
    char *OtherErrorType;
    char *OwningEntity;
    char *MessageID;
    char *Message;
    uint16_t PerceivedSeverity;
    uint16_t ProbableCause;
    char *ErrorSource;
    uint16_t ErrorSourceFormat;
    char *OtherErrorSourceFormat;
    uint32_t CIMStatusCode;
} Error_data;

typedef struct ConcreteJob_list {
    ConcreteJob_data *data;
    struct ConcreteJob_list *next;
} ConcreteJob_list;

CORVEX_EXPORT int AppendConcreteJob_list(ConcreteJob_list **list, ConcreteJob_list **node);
CORVEX_EXPORT int free_ConcreteJob_data(ConcreteJob_data *job);
CORVEX_EXPORT int free_Error_data(Error_data *error);
CORVEX_EXPORT int free_ConcreteJob_list(ConcreteJob_list *list);

CORVEX_EXPORT int enum_all_ConcreteJob(ConcreteJob_list **list);
CORVEX_EXPORT int get_ConcreteJob_data(const char *instanceID, ConcreteJob_data **job, Error_data **error);
CORVEX_EXPORT int FillConcreteJob(int index, ConcreteJob_list **node, dictionary *store);
CORVEX_EXPORT int FillErrorData(int index, Error_data **error, dictionary *store);

CORVEX_EXPORT int UpdateJobStatus(dictionary *store, int index);
CORVEX_EXPORT int UpdateNTPStatus(dictionary *store, int index);

CORVEX_EXPORT int InitializeJob(void);
CORVEX_EXPORT int DeleteJob(const char *section, dictionary *store);
CORVEX_EXPORT int getTimeLimit(const char *interval);
CORVEX_EXPORT int ModifyPowerOnTime(const char *instanceID);

#ifdef __cplusplus
}
#endif

#endif
