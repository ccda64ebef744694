// The type of every table entry the provider fills or calls, against the
// version 200 prototypes. Expected types are spelled out here, scalars as
// the C types they must be (CMPIBoolean unsigned char, CMPIType unsigned
// short, CMPICount unsigned int), so a wrong declaration in whichever CMPI
// headers this is built with fails the build: a provider entry that returns
// the wrong type, or takes its arguments in other registers than a broker
// passes them, shows here rather than as a crash in the broker. Nothing
// here runs.
#include <cmpidt.h>
#include <cmpift.h>
#include <cmpimacs.h>

#include <type_traits>

#include "cmpiCorvex_ConcreteJobProvider.h"

namespace {

#define ABI_ENTRY(T, member, ...) \
    static_assert(std::is_same<decltype(T::member), __VA_ARGS__>::value, #T "." #member)

using Boolean = unsigned char;
using Type = unsigned short;
using Count = unsigned int;
using Uint64 = unsigned long long;

// ---- The MI tables and records the provider fills ---------------------------

ABI_ENTRY(CMPIInstanceMI, hdl, const void *);
ABI_ENTRY(CMPIInstanceMI, ft, CMPIInstanceMIFT *);
ABI_ENTRY(CMPIInstanceMIFT, ftVersion, int);
ABI_ENTRY(CMPIInstanceMIFT, miVersion, int);
ABI_ENTRY(CMPIInstanceMIFT, miName, const char *);
ABI_ENTRY(CMPIInstanceMIFT, cleanup, CMPIStatus (*)(CMPIInstanceMI *, const CMPIContext *, Boolean));
ABI_ENTRY(CMPIInstanceMIFT, enumerateInstanceNames,
          CMPIStatus (*)(CMPIInstanceMI *, const CMPIContext *, const CMPIResult *,
                         const CMPIObjectPath *));
ABI_ENTRY(CMPIInstanceMIFT, enumerateInstances,
          CMPIStatus (*)(CMPIInstanceMI *, const CMPIContext *, const CMPIResult *,
                         const CMPIObjectPath *, const char **));
ABI_ENTRY(CMPIInstanceMIFT, getInstance,
          CMPIStatus (*)(CMPIInstanceMI *, const CMPIContext *, const CMPIResult *,
                         const CMPIObjectPath *, const char **));
ABI_ENTRY(CMPIInstanceMIFT, createInstance,
          CMPIStatus (*)(CMPIInstanceMI *, const CMPIContext *, const CMPIResult *,
                         const CMPIObjectPath *, const CMPIInstance *));
ABI_ENTRY(CMPIInstanceMIFT, modifyInstance,
          CMPIStatus (*)(CMPIInstanceMI *, const CMPIContext *, const CMPIResult *,
                         const CMPIObjectPath *, const CMPIInstance *, const char **));
ABI_ENTRY(CMPIInstanceMIFT, deleteInstance,
          CMPIStatus (*)(CMPIInstanceMI *, const CMPIContext *, const CMPIResult *,
                         const CMPIObjectPath *));
ABI_ENTRY(CMPIInstanceMIFT, execQuery,
          CMPIStatus (*)(CMPIInstanceMI *, const CMPIContext *, const CMPIResult *,
                         const CMPIObjectPath *, const char *, const char *));

ABI_ENTRY(CMPIMethodMI, hdl, void *);
ABI_ENTRY(CMPIMethodMI, ft, CMPIMethodMIFT *);
ABI_ENTRY(CMPIMethodMIFT, ftVersion, int);
ABI_ENTRY(CMPIMethodMIFT, miVersion, int);
ABI_ENTRY(CMPIMethodMIFT, miName, const char *);
ABI_ENTRY(CMPIMethodMIFT, cleanup, CMPIStatus (*)(CMPIMethodMI *, const CMPIContext *, Boolean));
ABI_ENTRY(CMPIMethodMIFT, invokeMethod,
          CMPIStatus (*)(CMPIMethodMI *, const CMPIContext *, const CMPIResult *,
                         const CMPIObjectPath *, const char *, const CMPIArgs *, CMPIArgs *));

ABI_ENTRY(CMPIIndicationMI, hdl, void *);
ABI_ENTRY(CMPIIndicationMI, ft, CMPIIndicationMIFT *);
ABI_ENTRY(CMPIIndicationMIFT, ftVersion, int);
ABI_ENTRY(CMPIIndicationMIFT, miVersion, int);
ABI_ENTRY(CMPIIndicationMIFT, miName, const char *);
ABI_ENTRY(CMPIIndicationMIFT, cleanup,
          CMPIStatus (*)(CMPIIndicationMI *, const CMPIContext *, Boolean));
ABI_ENTRY(CMPIIndicationMIFT, authorizeFilter,
          CMPIStatus (*)(CMPIIndicationMI *, const CMPIContext *, const CMPISelectExp *,
                         const char *, const CMPIObjectPath *, const char *));
ABI_ENTRY(CMPIIndicationMIFT, mustPoll,
          CMPIStatus (*)(CMPIIndicationMI *, const CMPIContext *, const CMPISelectExp *,
                         const char *, const CMPIObjectPath *));
ABI_ENTRY(CMPIIndicationMIFT, activateFilter,
          CMPIStatus (*)(CMPIIndicationMI *, const CMPIContext *, const CMPISelectExp *,
                         const char *, const CMPIObjectPath *, Boolean));
ABI_ENTRY(CMPIIndicationMIFT, deActivateFilter,
          CMPIStatus (*)(CMPIIndicationMI *, const CMPIContext *, const CMPISelectExp *,
                         const char *, const CMPIObjectPath *, Boolean));
ABI_ENTRY(CMPIIndicationMIFT, enableIndications,
          CMPIStatus (*)(CMPIIndicationMI *, const CMPIContext *));
ABI_ENTRY(CMPIIndicationMIFT, disableIndications,
          CMPIStatus (*)(CMPIIndicationMI *, const CMPIContext *));

// The factories a broker looks up by name.
static_assert(std::is_same<decltype(&Corvex_ConcreteJobProvider_Create_InstanceMI),
                           CMPIInstanceMI *(*)(const CMPIBroker *, const CMPIContext *,
                                               CMPIStatus *)>::value,
              "instance MI factory");
static_assert(std::is_same<decltype(&Corvex_ConcreteJobProvider_Create_MethodMI),
                           CMPIMethodMI *(*)(const CMPIBroker *, const CMPIContext *,
                                             CMPIStatus *)>::value,
              "method MI factory");
static_assert(std::is_same<decltype(&Corvex_ConcreteJobProvider_Create_IndicationMI),
                           CMPIIndicationMI *(*)(const CMPIBroker *, const CMPIContext *,
                                                 CMPIStatus *)>::value,
              "indication MI factory");

// ---- Broker entries the provider calls, with the macro that reaches each ----
// Every CB.../CM... macro and direct ft-> call in common/ and porting/ is
// listed (abi.entry_types_cover checks that no new one is missing).

// CMPIBroker: bft and eft are the tables the macros go through.
ABI_ENTRY(CMPIBroker, bft, CMPIBrokerFT *);
ABI_ENTRY(CMPIBroker, eft, CMPIBrokerEncFT *);

// CBPrepareAttachThread
ABI_ENTRY(CMPIBrokerFT, prepareAttachThread,
          CMPIContext *(*)(const CMPIBroker *, const CMPIContext *));
// CBAttachThread
ABI_ENTRY(CMPIBrokerFT, attachThread, CMPIStatus (*)(const CMPIBroker *, const CMPIContext *));
// CBDetachThread
ABI_ENTRY(CMPIBrokerFT, detachThread, CMPIStatus (*)(const CMPIBroker *, const CMPIContext *));
// CBDeliverIndication
ABI_ENTRY(CMPIBrokerFT, deliverIndication,
          CMPIStatus (*)(const CMPIBroker *, const CMPIContext *, const char *,
                         const CMPIInstance *));
// CBGetInstance
ABI_ENTRY(CMPIBrokerFT, getInstance,
          CMPIInstance *(*)(const CMPIBroker *, const CMPIContext *, const CMPIObjectPath *,
                            const char **, CMPIStatus *));

// CMNewInstance
ABI_ENTRY(CMPIBrokerEncFT, newInstance,
          CMPIInstance *(*)(const CMPIBroker *, const CMPIObjectPath *, CMPIStatus *));
// CMNewObjectPath
ABI_ENTRY(CMPIBrokerEncFT, newObjectPath,
          CMPIObjectPath *(*)(const CMPIBroker *, const char *, const char *, CMPIStatus *));
// CMNewString, CMSetStatusWithChars
ABI_ENTRY(CMPIBrokerEncFT, newString,
          CMPIString *(*)(const CMPIBroker *, const char *, CMPIStatus *));
// CMNewArray
ABI_ENTRY(CMPIBrokerEncFT, newArray,
          CMPIArray *(*)(const CMPIBroker *, Count, Type, CMPIStatus *));
// CMNewDateTime
ABI_ENTRY(CMPIBrokerEncFT, newDateTime, CMPIDateTime *(*)(const CMPIBroker *, CMPIStatus *));
// CMNewDateTimeFromBinary
ABI_ENTRY(CMPIBrokerEncFT, newDateTimeFromBinary,
          CMPIDateTime *(*)(const CMPIBroker *, Uint64, Boolean, CMPIStatus *));
// CMNewDateTimeFromChars
ABI_ENTRY(CMPIBrokerEncFT, newDateTimeFromChars,
          CMPIDateTime *(*)(const CMPIBroker *, const char *, CMPIStatus *));

// CMReturnData
ABI_ENTRY(CMPIResult, ft, CMPIResultFT *);
ABI_ENTRY(CMPIResultFT, returnData,
          CMPIStatus (*)(const CMPIResult *, const CMPIValue *, Type));
// CMReturnInstance
ABI_ENTRY(CMPIResultFT, returnInstance, CMPIStatus (*)(const CMPIResult *, const CMPIInstance *));
// CMReturnObjectPath
ABI_ENTRY(CMPIResultFT, returnObjectPath,
          CMPIStatus (*)(const CMPIResult *, const CMPIObjectPath *));
// CMReturnDone
ABI_ENTRY(CMPIResultFT, returnDone, CMPIStatus (*)(const CMPIResult *));

// CMGetCharsPtr
ABI_ENTRY(CMPIString, ft, CMPIStringFT *);
ABI_ENTRY(CMPIStringFT, getCharPtr, const char *(*)(const CMPIString *, CMPIStatus *));

// CMSetArrayElementAt
ABI_ENTRY(CMPIArray, ft, CMPIArrayFT *);
ABI_ENTRY(CMPIArrayFT, setElementAt,
          CMPIStatus (*)(CMPIArray *, Count, const CMPIValue *, Type));

// ft->release of what an indication is made of
ABI_ENTRY(CMPIInstance, ft, CMPIInstanceFT *);
ABI_ENTRY(CMPIInstanceFT, release, CMPIStatus (*)(CMPIInstance *));
// CMClone of the enumeration's template instance
ABI_ENTRY(CMPIInstanceFT, clone, CMPIInstance *(*)(const CMPIInstance *, CMPIStatus *));
// CMGetProperty
ABI_ENTRY(CMPIInstanceFT, getProperty,
          CMPIData (*)(const CMPIInstance *, const char *, CMPIStatus *));
// CMSetProperty
ABI_ENTRY(CMPIInstanceFT, setProperty,
          CMPIStatus (*)(const CMPIInstance *, const char *, const CMPIValue *, Type));

// ft->release
ABI_ENTRY(CMPIObjectPath, ft, CMPIObjectPathFT *);
ABI_ENTRY(CMPIObjectPathFT, release, CMPIStatus (*)(CMPIObjectPath *));
// CMGetNameSpace
ABI_ENTRY(CMPIObjectPathFT, getNameSpace, CMPIString *(*)(const CMPIObjectPath *, CMPIStatus *));
// CMGetClassName
ABI_ENTRY(CMPIObjectPathFT, getClassName, CMPIString *(*)(const CMPIObjectPath *, CMPIStatus *));
// CMAddKey
ABI_ENTRY(CMPIObjectPathFT, addKey,
          CMPIStatus (*)(CMPIObjectPath *, const char *, const CMPIValue *, Type));
// CMGetKey
ABI_ENTRY(CMPIObjectPathFT, getKey,
          CMPIData (*)(const CMPIObjectPath *, const char *, CMPIStatus *));

// CMAddArg
ABI_ENTRY(CMPIArgs, ft, CMPIArgsFT *);
ABI_ENTRY(CMPIArgsFT, addArg,
          CMPIStatus (*)(const CMPIArgs *, const char *, const CMPIValue *, Type));
// CMGetArg
ABI_ENTRY(CMPIArgsFT, getArg, CMPIData (*)(const CMPIArgs *, const char *, CMPIStatus *));

// ft->release
ABI_ENTRY(CMPIDateTime, ft, CMPIDateTimeFT *);
ABI_ENTRY(CMPIDateTimeFT, release, CMPIStatus (*)(CMPIDateTime *));

// ft->getString of a filter
ABI_ENTRY(CMPISelectExp, ft, CMPISelectExpFT *);
ABI_ENTRY(CMPISelectExpFT, getString, CMPIString *(*)(const CMPISelectExp *, CMPIStatus *));

// ---- What the records passed and returned by value must stay ----------------
// (their layout is pinned in abi_layout.c)
static_assert(std::is_same<decltype(CMPIStatus::rc), CMPIrc>::value, "CMPIStatus.rc");
static_assert(std::is_same<decltype(CMPIStatus::msg), CMPIString *>::value, "CMPIStatus.msg");
static_assert(std::is_same<decltype(CMPIData::type), Type>::value, "CMPIData.type");
static_assert(std::is_same<decltype(CMPIData::state), unsigned short>::value, "CMPIData.state");
static_assert(std::is_same<decltype(CMPIData::value), CMPIValue>::value, "CMPIData.value");
static_assert(sizeof(CMPIrc) == 4, "CMPIrc is int-sized");

}  // namespace
