// The headers seen from C++: the layout pins again, plus the properties that
// decide how g++ passes records and which function types a C++ provider must
// store in the tables. Nothing here runs.
#include "abi_layout.c"

#include <type_traits>

namespace {

// Returned and passed by value through the tables: must stay plain C
// aggregates, or g++ switches to passing them through hidden references.
template <typename T>
constexpr bool plain_record = std::is_trivial<T>::value &&
                              std::is_standard_layout<T>::value &&
                              std::is_aggregate<T>::value;
// g++ passes a record with a non-trivial copy constructor or destructor by address, while a C
// broker passes it by value; one such member added to a record would make the two sides disagree
// without a compile error.
static_assert(plain_record<CMPIStatus>, "CMPIStatus is a plain C record");
static_assert(plain_record<CMPIData>, "CMPIData is a plain C record");
static_assert(plain_record<CMPIValuePtr>, "CMPIValuePtr is a plain C record");
// The union is held only to being trivially copyable, the part that matters when CMPIData carries
// it by value.
static_assert(std::is_trivially_copyable<CMPIValue>::value, "CMPIValue is a plain union");

// The size pins in abi_layout.c cannot tell bool from unsigned char, both one byte. The types
// differ all the same: storing 2 in a bool gives 1, and function types built on them do not match.
static_assert(std::is_same<CMPIBoolean, unsigned char>::value, "CMPIBoolean is not bool");
static_assert(std::is_same<CMPIType, unsigned short>::value, "CMPIType");
static_assert(std::is_same<CMPIValueState, unsigned short>::value, "CMPIValueState");
static_assert(std::is_same<CMPICount, unsigned int>::value, "CMPICount");
// Offsets and sizes ignore const, so only this test notices that the two MI records declare hdl
// differently.
static_assert(std::is_same<decltype(CMPIInstanceMI::hdl), const void *>::value,
              "CMPIInstanceMI.hdl is const void*");
static_assert(std::is_same<decltype(CMPIMethodMI::hdl), void *>::value,
              "CMPIMethodMI.hdl is void*");

// Entry types where a wrong parameter type still compiles in C but breaks
// the calling convention: CMPIBoolean, CMPIType, CMPICount, by-value
// records, variadic tails.
#define ABI_ENTRY(T, member, ...) \
    static_assert(std::is_same<decltype(T::member), __VA_ARGS__>::value, #T "." #member)

// The commas of a parameter list would split a macro argument, so ABI_ENTRY takes the function
// type as __VA_ARGS__. is_same then compares the return type and every parameter at once.
ABI_ENTRY(CMPIInstanceMIFT, cleanup,
          CMPIStatus (*)(CMPIInstanceMI *, const CMPIContext *, CMPIBoolean));
ABI_ENTRY(CMPIInstanceMIFT, modifyInstance,
          CMPIStatus (*)(CMPIInstanceMI *, const CMPIContext *, const CMPIResult *,
                         const CMPIObjectPath *, const CMPIInstance *, const char **));
ABI_ENTRY(CMPIMethodMIFT, invokeMethod,
          CMPIStatus (*)(CMPIMethodMI *, const CMPIContext *, const CMPIResult *,
                         const CMPIObjectPath *, const char *, const CMPIArgs *, CMPIArgs *));
// A top-level const on a by-value parameter is no part of a function's type, so this also matches
// an entry declared with plain CMPIData.
ABI_ENTRY(CMPIPropertyMIFT, setProperty,
          CMPIStatus (*)(CMPIPropertyMI *, const CMPIContext *, const CMPIResult *,
                         const CMPIObjectPath *, const char *, const CMPIData));
ABI_ENTRY(CMPIBrokerFT, invokeMethod,
          CMPIData (*)(const CMPIBroker *, const CMPIContext *, const CMPIObjectPath *,
                       const char *, const CMPIArgs *, CMPIArgs *, CMPIStatus *));
ABI_ENTRY(CMPIBrokerFT, modifyInstance,
          CMPIStatus (*)(const CMPIBroker *, const CMPIContext *, const CMPIObjectPath *,
                         const CMPIInstance *, const char **));
// The count comes before the type. Both are integers that convert silently, so a call with the two
// swapped would still compile.
ABI_ENTRY(CMPIBrokerEncFT, newArray,
          CMPIArray *(*)(const CMPIBroker *, CMPICount, CMPIType, CMPIStatus *));
ABI_ENTRY(CMPIBrokerEncFT, newDateTimeFromBinary,
          CMPIDateTime *(*)(const CMPIBroker *, CMPIUint64, CMPIBoolean, CMPIStatus *));
// The ellipsis is part of the type: on x86-64 a variadic call also passes the number of vector
// registers used, which a call through a fixed-argument type leaves out.
ABI_ENTRY(CMPIBrokerEncFT, getMessage,
          CMPIString *(*)(const CMPIBroker *, const char *, const char *, CMPIStatus *,
                          CMPICount, ...));
ABI_ENTRY(CMPIBrokerEncFT, getMessage2,
          CMPIString *(*)(const CMPIBroker *, const char *, CMPIMsgFileHandle, const char *,
                          CMPIStatus *, CMPICount, ...));
ABI_ENTRY(CMPIBrokerEncFT, newCMPIError,
          CMPIError *(*)(const CMPIBroker *, const char *, const char *, const char *,
                         CMPIErrorSeverity, CMPIErrorProbableCause, CMPIrc, CMPIStatus *));
ABI_ENTRY(CMPIBrokerExtFT, createThreadKey,
          int (*)(CMPI_THREAD_KEY_TYPE *, void (*)(void *)));
// The thread function's own return type is compared as well, as it is nested in the first
// parameter.
ABI_ENTRY(CMPIBrokerExtFT, newThread,
          CMPI_THREAD_TYPE (*)(CMPI_THREAD_RETURN (*)(void *), void *, int));
ABI_ENTRY(CMPIArrayFT, getSimpleType, CMPIType (*)(const CMPIArray *, CMPIStatus *));
ABI_ENTRY(CMPIArrayFT, setElementAt,
          CMPIStatus (*)(CMPIArray *, CMPICount, const CMPIValue *, CMPIType));
ABI_ENTRY(CMPIEnumerationFT, hasNext, CMPIBoolean (*)(const CMPIEnumeration *, CMPIStatus *));
ABI_ENTRY(CMPIContextFT, getEntryAt,
          CMPIData (*)(const CMPIContext *, CMPICount, CMPIString **, CMPIStatus *));
ABI_ENTRY(CMPIObjectPathFT, addKey,
          CMPIStatus (*)(CMPIObjectPath *, const char *, const CMPIValue *, CMPIType));
ABI_ENTRY(CMPIStringFT, getCharPtr, const char *(*)(const CMPIString *, CMPIStatus *));
ABI_ENTRY(CMPIDateTimeFT, getBinaryFormat, CMPIUint64 (*)(const CMPIDateTime *, CMPIStatus *));
// The accessor returns CMPIData by value, so the callback depends on the plain-record tests above
// too.
ABI_ENTRY(CMPISelectExpFT, evaluateUsingAccessor,
          CMPIBoolean (*)(const CMPISelectExp *, CMPIData (*)(const char *, void *), void *,
                          CMPIStatus *));

} // namespace
