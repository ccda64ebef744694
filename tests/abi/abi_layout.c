/*
 * Compile-time pins of the CMPI binary layout: sizes, alignments, member
 * offsets and numeric codes. A broker built against the reference layout
 * reads our records and tables at exactly these positions, so any drift is a
 * crash or silent corruption at load time. Nothing here runs.
 *
 * Builds as C99 (pedantic), C11 and C++ (abi_headers.cpp includes it), for
 * LP64 hosts and 32-bit targets (i686, ARM EABI).
 */
#include <stddef.h>

#include "cmpidt.h"
#include "cmpift.h"
#include "cmpimacs.h"

/* Operands of ## are pasted unexpanded, so the paste needs a second macro: ABI_CAT_ expands
   __COUNTER__ first and ABI_CAT2_ then joins abi_assert_ and 0, next abi_assert_ and 1. In one
   step each C99 assertion would get the same typedef name, and C99 does not allow a typedef to be
   repeated. */
#define ABI_CAT2_(a, b) a##b
#define ABI_CAT_(a, b) ABI_CAT2_(a, b)

#if defined(__cplusplus)
/* None of the three forms ends in a semicolon; the user of the macro supplies it. An extra one at
   file scope draws a warning in pedantic C99. */
#  define ABI_ASSERT(cond, what) static_assert(cond, what)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#  define ABI_ASSERT(cond, what) _Static_assert(cond, what)
#else
/* C99: a negative array size fails the build. */
#  define ABI_ASSERT(cond, what) \
    typedef char ABI_CAT_(abi_assert_, __COUNTER__)[(cond) ? 1 : -1]
#endif

#if __SIZEOF_POINTER__ == 8
/* Defined as 1 or 0 rather than left undefined, so `#if ABI_LP64` below is a test of value and any
   other pointer width stops the build. */
#  define ABI_LP64 1
#elif __SIZEOF_POINTER__ == 4
#  define ABI_LP64 0
#else
#  error "unexpected pointer size"
#endif

/* Pick the LP64 or the ILP32 expectation. */
#if ABI_LP64
#  define ABI_PICK(lp64, ilp32) (lp64)
#else
/* Only the chosen number survives preprocessing: ABI_PICK(16, 8) is (8) here. It has two outcomes,
   so figures that also differ between 32-bit targets must bring in ABI_ALIGN64. */
#  define ABI_PICK(lp64, ilp32) (ilp32)
#endif

/* 64-bit scalars: 4-byte aligned inside records on i686 only. */
#if ABI_LP64
#  define ABI_ALIGN64 8
#elif defined(__i386__)
/* The i386 System V ABI aligns long long and double members to 4 bytes, so a uint64 that follows a
   char sits at offset 4, not 8. */
#  define ABI_ALIGN64 4
#elif defined(__arm__) || defined(__mips__)
/* These ABIs align 64-bit members to 8 although pointers have 4 bytes, so records with a 64-bit
   member are padded differently than on i686. */
#  define ABI_ALIGN64 8
#else
#  error "no 64-bit alignment expectation for this 32-bit target"
#endif

/* #T puts the type's name in the message, so in C11 and C++ a failure says which record moved. The
   C99 form drops the message and shows only a negative array size. */
#define ABI_SIZE(T, lp64, ilp32) \
    ABI_ASSERT(sizeof(T) == ABI_PICK(lp64, ilp32), "size of " #T)
#define ABI_OFF(T, member, lp64, ilp32) \
    ABI_ASSERT(offsetof(T, member) == ABI_PICK(lp64, ilp32), #T "." #member " offset")
#define ABI_EQ(a, b) ABI_ASSERT((a) == (b), #a " == " #b)

/* ---- Scalars ------------------------------------------------------------ */

/* Alignment as a record member (what layouts use), not the preferred one
 * that __alignof__ reports for 64-bit scalars on i686. */
#define ABI_ALIGN(T, align) \
    struct abi_align_##T { char c; T m; }; \
    ABI_ASSERT(offsetof(struct abi_align_##T, m) == (align), "alignment of " #T)
/* Expands to three declarations, the last one left for the caller's semicolon. ABI_ALIGN makes a
   struct tag from T, so T must be a single identifier, and a type can be listed only once in a
   translation unit or its struct would be defined twice. */
#define ABI_SCALAR(T, size, align) \
    ABI_ASSERT(sizeof(T) == (size), "size of " #T); \
    ABI_ALIGN(T, align)

/* The aliases give ABI_ALIGN one plain identifier to paste, whatever tokens a CMPI name expands
   to: ABI_SCALAR expands its argument before handing it on, and a type spelled `void *` could not
   become part of a struct tag. */
typedef CMPI_THREAD_TYPE abi_thread_type;
typedef CMPI_THREAD_RETURN abi_thread_return;
typedef CMPI_MUTEX_TYPE abi_mutex_type;
typedef CMPI_COND_TYPE abi_cond_type;
typedef CMPI_THREAD_KEY_TYPE abi_thread_key_type;

ABI_SCALAR(CMPIBoolean, 1, 1);
ABI_SCALAR(CMPIChar16, 2, 2);
ABI_SCALAR(CMPIUint8, 1, 1);
ABI_SCALAR(CMPIUint16, 2, 2);
ABI_SCALAR(CMPIUint32, 4, 4);
/* The size is 8 everywhere and only the alignment varies: after the leading char of the probe
   struct the member lands at 8 on LP64, ARM and MIPS, and at 4 on i686. */
ABI_SCALAR(CMPIUint64, 8, ABI_ALIGN64);
ABI_SCALAR(CMPISint8, 1, 1);
ABI_SCALAR(CMPISint16, 2, 2);
ABI_SCALAR(CMPISint32, 4, 4);
ABI_SCALAR(CMPISint64, 8, ABI_ALIGN64);
ABI_SCALAR(CMPIReal32, 4, 4);
ABI_SCALAR(CMPIReal64, 8, ABI_ALIGN64);
ABI_SCALAR(CMPIType, 2, 2);
ABI_SCALAR(CMPIValueState, 2, 2);
ABI_SCALAR(CMPIrc, 4, 4);
ABI_SCALAR(CMPICount, 4, 4);
ABI_SCALAR(CMPIFlags, 4, 4);
ABI_SCALAR(CMPIMsgFileHandle, ABI_PICK(8, 4), ABI_PICK(8, 4));
/* The code enumerations must fill a whole int. A build with GCC's -fshort-enums would shrink a
   small enumeration to one byte and fail here, before it could shift the members that follow one
   in a record. */
ABI_SCALAR(CMPIPredOp, 4, 4);
ABI_SCALAR(CMPISeverity, 4, 4);
ABI_SCALAR(CMPILevel, 4, 4);
ABI_SCALAR(CMPISelectCondType, 4, 4);
ABI_SCALAR(CMPIErrorType, 4, 4);
ABI_SCALAR(CMPIErrorSeverity, 4, 4);
ABI_SCALAR(CMPIErrorProbableCause, 4, 4);
ABI_SCALAR(CMPIErrorSrcFormat, 4, 4);
/* The thread types are pinned to the width of a pointer, so a platform object of another size,
   such as a whole mutex structure, cannot take the place of a handle. */
ABI_SCALAR(abi_thread_type, ABI_PICK(8, 4), ABI_PICK(8, 4));
ABI_SCALAR(abi_thread_return, ABI_PICK(8, 4), ABI_PICK(8, 4));
ABI_SCALAR(abi_mutex_type, ABI_PICK(8, 4), ABI_PICK(8, 4));
ABI_SCALAR(abi_cond_type, ABI_PICK(8, 4), ABI_PICK(8, 4));
ABI_SCALAR(abi_thread_key_type, ABI_PICK(8, 4), ABI_PICK(8, 4));

/* Signedness matters for comparisons and varargs promotion. */
ABI_ASSERT((CMPIBoolean)-1 > 0, "CMPIBoolean unsigned");
/* Converting -1 gives the largest value of an unsigned type, here 65535, and leaves a signed type
   negative. The 16-bit result is promoted to int before the comparison and stays positive. */
ABI_ASSERT((CMPIType)-1 > 0, "CMPIType unsigned");
ABI_ASSERT((CMPICount)-1 > 0, "CMPICount unsigned");
/* Plain char is unsigned on ARM, where (char)-1 is 255, so a CMPISint8 declared without `signed`
   would pass on x86 and fail here on ARM. */
ABI_ASSERT((CMPISint8)-1 < 0, "CMPISint8 signed");

/* ---- Status, value and data records ----------------------------------- */

ABI_OFF(CMPIStatus, rc, 0, 0);
/* rc takes 4 bytes. On LP64 another 4 bytes of padding bring the pointer to 8; on ILP32 it follows
   directly at 4. */
ABI_OFF(CMPIStatus, msg, 8, 4);
ABI_SIZE(CMPIStatus, 16, 8);
ABI_ALIGN(CMPIStatus, ABI_PICK(8, 4));

ABI_OFF(CMPIValuePtr, ptr, 0, 0);
/* With a 4-byte length the LP64 members end at 12, and the record is padded to 16, a multiple of
   its pointer's alignment. On ILP32 they end at 8 with nothing to pad. */
ABI_OFF(CMPIValuePtr, length, 8, 4);
ABI_SIZE(CMPIValuePtr, 16, 8);

/* No 8-byte scalar explains 16 on LP64: the union must also hold a pointer with its length, the 16
   bytes of CMPIValuePtr. On ILP32 that pair is 8 bytes, as large as a 64-bit scalar. */
ABI_SIZE(CMPIValue, 16, 8);
/* The 64-bit members set this alignment, and through it the place of the value inside CMPIData. */
ABI_ALIGN(CMPIValue, ABI_ALIGN64);
#define ABI_VALUE_MEMBERS(X) \
    X(uint64) X(uint32) X(uint16) X(uint8) X(sint64) X(sint32) X(sint16) X(sint8) \
    X(real64) X(real32) X(boolean) X(char16) X(inst) X(ref) X(args) X(filter) X(Enum) \
    X(array) X(string) X(chars) X(dateTime) X(dataPtr) X(Byte) X(Short) X(Int) X(Long) \
    X(Float) X(Double)
/* Brings its own semicolon because the rows of ABI_VALUE_MEMBERS stand side by side with no
   separator; the line that expands the list therefore ends without one. */
#define ABI_VALUE_AT0(m) ABI_OFF(CMPIValue, m, 0, 0);
/* Members of a union share offset 0, so the gain is elsewhere: a member that was renamed or
   dropped no longer compiles, and a union turned into a struct fails from its second member on. */
ABI_VALUE_MEMBERS(ABI_VALUE_AT0)

ABI_OFF(CMPIData, type, 0, 0);
ABI_OFF(CMPIData, state, 2, 2);
/* type and state fill bytes 0 to 3. The value then starts at the next multiple of its alignment: 8
   on LP64, ARM and MIPS, after 4 bytes of padding, but 4 on i686. */
ABI_ASSERT(offsetof(CMPIData, value) == ABI_PICK(8, ABI_ALIGN64), "CMPIData.value offset");
/* Offset of the value plus its size: 8 + 16 = 24 on LP64, 8 + 8 = 16 on ARM and MIPS, 4 + 8 = 12
   on i686. The inner choice is needed because the 32-bit targets do not agree. */
ABI_ASSERT(sizeof(CMPIData) == ABI_PICK(24, ABI_ALIGN64 == 8 ? 16 : 12), "size of CMPIData");
ABI_ALIGN(CMPIData, ABI_ALIGN64);

/* ---- Object records ------------------------------------------------------ */

#define ABI_RECORD(T) \
    ABI_OFF(T, hdl, 0, 0); \
    ABI_OFF(T, ft, 8, 4); \
    ABI_SIZE(T, 16, 8)

/* These records have one shape, a handle and then the pointer to a function table. The size leaves
   no room for a third pointer, so a private field added to a record fails here and has to live
   behind hdl. */
ABI_RECORD(CMPIContext);
ABI_RECORD(CMPIResult);
ABI_RECORD(CMPIString);
ABI_RECORD(CMPIArray);
ABI_RECORD(CMPIEnumeration);
ABI_RECORD(CMPIInstance);
ABI_RECORD(CMPIObjectPath);
ABI_RECORD(CMPIArgs);
ABI_RECORD(CMPIDateTime);
ABI_RECORD(CMPISelectExp);
ABI_RECORD(CMPISelectCond);
ABI_RECORD(CMPISubCond);
ABI_RECORD(CMPIPredicate);
ABI_RECORD(CMPIError);
/* The MI records have the same shape, but the calls run the other way: a provider fills the table
   and the broker calls through it. */
ABI_RECORD(CMPIInstanceMI);
ABI_RECORD(CMPIMethodMI);
ABI_RECORD(CMPIAssociationMI);
ABI_RECORD(CMPIPropertyMI);
ABI_RECORD(CMPIIndicationMI);

/* The broker has four tables behind one handle, so ABI_RECORD does not fit: five pointers make 40
   bytes on LP64 and 20 on ILP32. Swapping two table pointers would leave the size alone and is
   caught by the offsets. */
ABI_OFF(CMPIBroker, hdl, 0, 0);
ABI_OFF(CMPIBroker, bft, 8, 4);
ABI_OFF(CMPIBroker, eft, 16, 8);
ABI_OFF(CMPIBroker, xft, 24, 12);
ABI_OFF(CMPIBroker, mft, 32, 16);
ABI_SIZE(CMPIBroker, 40, 20);

/* ---- Function tables -----------------------------------------------------
 * One list per table: X(member, LP64 offset, ILP32 offset), then the size of
 * the complete table, so a missing, extra or swapped entry fails.
 */

#define ABI_TABLE(T, LIST, lp64size, ilp32size) \
    LIST(T, ABI_OFF) \
    ABI_SIZE(T, lp64size, ilp32size)

/* Two 4-byte fields come first, so brokerName is at 8 for both pointer widths. From there entry k
   is at 8 + 8k on LP64 and 8 + 4k on ILP32: prepareAttachThread (k = 1) at 16 and 12, getProperty
   (k = 18) at 152 and 80. */
#define ABI_BROKER_FT(T, X) \
    X(T, brokerCapabilities, 0, 0); X(T, brokerVersion, 4, 4); X(T, brokerName, 8, 8); \
    X(T, prepareAttachThread, 16, 12); X(T, attachThread, 24, 16); \
    X(T, detachThread, 32, 20); X(T, deliverIndication, 40, 24); \
    X(T, enumerateInstanceNames, 48, 28); X(T, getInstance, 56, 32); \
    X(T, createInstance, 64, 36); X(T, modifyInstance, 72, 40); \
    X(T, deleteInstance, 80, 44); X(T, execQuery, 88, 48); \
    X(T, enumerateInstances, 96, 52); X(T, associators, 104, 56); \
    X(T, associatorNames, 112, 60); X(T, references, 120, 64); \
    X(T, referenceNames, 128, 68); X(T, invokeMethod, 136, 72); \
    X(T, setProperty, 144, 76); X(T, getProperty, 152, 80);
/* The list goes in as a bare name: a function-like macro expands only where parentheses follow,
   which happens inside ABI_TABLE. The size is the last offset plus one pointer, 152 + 8 and 80 +
   4; it alone notices an entry appended at the end, which moves no offset. */
ABI_TABLE(CMPIBrokerFT, ABI_BROKER_FT, 160, 84);

/* ftVersion is the only field that is no pointer. On LP64 the first pointer skips 4 bytes of
   padding to reach 8, on ILP32 it follows at 4, so the version takes one pointer-sized slot on
   both and getMessage2, in slot 20, is at 160 and 80. */
#define ABI_BROKER_ENC_FT(T, X) \
    X(T, ftVersion, 0, 0); X(T, newInstance, 8, 4); X(T, newObjectPath, 16, 8); \
    X(T, newArgs, 24, 12); X(T, newString, 32, 16); X(T, newArray, 40, 20); \
    X(T, newDateTime, 48, 24); X(T, newDateTimeFromBinary, 56, 28); \
    X(T, newDateTimeFromChars, 64, 32); X(T, newSelectExp, 72, 36); \
    X(T, classPathIsA, 80, 40); X(T, toString, 88, 44); X(T, isOfType, 96, 48); \
    X(T, getType, 104, 52); X(T, getMessage, 112, 56); X(T, logMessage, 120, 60); \
    X(T, trace, 128, 64); X(T, newCMPIError, 136, 68); X(T, openMessageFile, 144, 72); \
    X(T, closeMessageFile, 152, 76); X(T, getMessage2, 160, 80);
ABI_TABLE(CMPIBrokerEncFT, ABI_BROKER_ENC_FT, 168, 84);

/* This table has as many slots as the CMPIBrokerEncFT one and the same size, 168 and 84, so sizes
   cannot tell the two apart; the member names tied to offsets can. */
#define ABI_BROKER_EXT_FT(T, X) \
    X(T, ftVersion, 0, 0); X(T, resolveFileName, 8, 4); X(T, newThread, 16, 8); \
    X(T, joinThread, 24, 12); X(T, exitThread, 32, 16); X(T, cancelThread, 40, 20); \
    X(T, threadSleep, 48, 24); X(T, threadOnce, 56, 28); X(T, createThreadKey, 64, 32); \
    X(T, destroyThreadKey, 72, 36); X(T, getThreadSpecific, 80, 40); \
    X(T, setThreadSpecific, 88, 44); X(T, newMutex, 96, 48); X(T, destroyMutex, 104, 52); \
    X(T, lockMutex, 112, 56); X(T, unlockMutex, 120, 60); X(T, newCondition, 128, 64); \
    X(T, destroyCondition, 136, 68); X(T, condWait, 144, 72); \
    X(T, timedCondWait, 152, 76); X(T, signalCondition, 160, 80);
ABI_TABLE(CMPIBrokerExtFT, ABI_BROKER_EXT_FT, 168, 84);

#define ABI_BROKER_MEM_FT(T, X) \
    X(T, ftVersion, 0, 0); X(T, mark, 8, 4); X(T, release, 16, 8); X(T, cmpiMalloc, 24, 12); \
    X(T, cmpiCalloc, 32, 16); X(T, cmpiRealloc, 40, 20); X(T, cmpiStrDup, 48, 24); \
    X(T, cmpiFree, 56, 28); X(T, freeInstance, 64, 32); X(T, freeObjectPath, 72, 36); \
    X(T, freeArgs, 80, 40); X(T, freeString, 88, 44); X(T, freeArray, 96, 48); \
    X(T, freeDateTime, 104, 52); X(T, freeSelectExp, 112, 56);
/* 15 slots, the version and 14 pointers: 15 * 8 = 120 and 15 * 4 = 60. */
ABI_TABLE(CMPIBrokerMemFT, ABI_BROKER_MEM_FT, 120, 60);

/* From this table down to CMPIErrorFT each object table opens with ftVersion, release and clone,
   so these two calls are in slots 1 and 2 whatever the object. The entries of its own begin at 24
   and 12. */
#define ABI_CONTEXT_FT(T, X) \
    X(T, ftVersion, 0, 0); X(T, release, 8, 4); X(T, clone, 16, 8); X(T, getEntry, 24, 12); \
    X(T, getEntryAt, 32, 16); X(T, getEntryCount, 40, 20); X(T, addEntry, 48, 24);
ABI_TABLE(CMPIContextFT, ABI_CONTEXT_FT, 56, 28);

#define ABI_RESULT_FT(T, X) \
    X(T, ftVersion, 0, 0); X(T, release, 8, 4); X(T, clone, 16, 8); \
    X(T, returnData, 24, 12); X(T, returnInstance, 32, 16); \
    X(T, returnObjectPath, 40, 20); X(T, returnDone, 48, 24); X(T, returnError, 56, 28);
ABI_TABLE(CMPIResultFT, ABI_RESULT_FT, 64, 32);

#define ABI_STRING_FT(T, X) \
    X(T, ftVersion, 0, 0); X(T, release, 8, 4); X(T, clone, 16, 8); X(T, getCharPtr, 24, 12);
/* The smallest of the object tables: getCharPtr in slot 3 is its one entry beyond the shared
   three, which gives 4 * 8 = 32 and 4 * 4 = 16. */
ABI_TABLE(CMPIStringFT, ABI_STRING_FT, 32, 16);

#define ABI_ARRAY_FT(T, X) \
    X(T, ftVersion, 0, 0); X(T, release, 8, 4); X(T, clone, 16, 8); X(T, getSize, 24, 12); \
    X(T, getSimpleType, 32, 16); X(T, getElementAt, 40, 20); X(T, setElementAt, 48, 24);
ABI_TABLE(CMPIArrayFT, ABI_ARRAY_FT, 56, 28);

#define ABI_ENUMERATION_FT(T, X) \
    X(T, ftVersion, 0, 0); X(T, release, 8, 4); X(T, clone, 16, 8); X(T, getNext, 24, 12); \
    X(T, hasNext, 32, 16); X(T, toArray, 40, 20);
ABI_TABLE(CMPIEnumerationFT, ABI_ENUMERATION_FT, 48, 24);

#define ABI_INSTANCE_FT(T, X) \
    X(T, ftVersion, 0, 0); X(T, release, 8, 4); X(T, clone, 16, 8); \
    X(T, getProperty, 24, 12); X(T, getPropertyAt, 32, 16); \
    X(T, getPropertyCount, 40, 20); X(T, setProperty, 48, 24); \
    X(T, getObjectPath, 56, 28); X(T, setPropertyFilter, 64, 32); \
    X(T, setObjectPath, 72, 36); X(T, setPropertyWithOrigin, 80, 40);
ABI_TABLE(CMPIInstanceFT, ABI_INSTANCE_FT, 88, 44);

/* The offsets pin order, not signatures. Two neighbours of one type, swapped in the header, would
   still compile in a provider and call the wrong function; here both rows fail. */
#define ABI_OBJECT_PATH_FT(T, X) \
    X(T, ftVersion, 0, 0); X(T, release, 8, 4); X(T, clone, 16, 8); \
    X(T, setNameSpace, 24, 12); X(T, getNameSpace, 32, 16); X(T, setHostname, 40, 20); \
    X(T, getHostname, 48, 24); X(T, setClassName, 56, 28); X(T, getClassName, 64, 32); \
    X(T, addKey, 72, 36); X(T, getKey, 80, 40); X(T, getKeyAt, 88, 44); \
    X(T, getKeyCount, 96, 48); X(T, setNameSpaceFromObjectPath, 104, 52); \
    X(T, setHostAndNameSpaceFromObjectPath, 112, 56); X(T, getClassQualifier, 120, 60); \
    X(T, getPropertyQualifier, 128, 64); X(T, getMethodQualifier, 136, 68); \
    X(T, getParameterQualifier, 144, 72); X(T, toString, 152, 76);
ABI_TABLE(CMPIObjectPathFT, ABI_OBJECT_PATH_FT, 160, 80);

#define ABI_ARGS_FT(T, X) \
    X(T, ftVersion, 0, 0); X(T, release, 8, 4); X(T, clone, 16, 8); X(T, addArg, 24, 12); \
    X(T, getArg, 32, 16); X(T, getArgAt, 40, 20); X(T, getArgCount, 48, 24);
/* Same slot count as the array and context tables, so these sizes agree too and only the named
   rows tell the three apart. */
ABI_TABLE(CMPIArgsFT, ABI_ARGS_FT, 56, 28);

#define ABI_DATE_TIME_FT(T, X) \
    X(T, ftVersion, 0, 0); X(T, release, 8, 4); X(T, clone, 16, 8); \
    X(T, getBinaryFormat, 24, 12); X(T, getStringFormat, 32, 16); X(T, isInterval, 40, 20);
ABI_TABLE(CMPIDateTimeFT, ABI_DATE_TIME_FT, 48, 24);

#define ABI_SELECT_EXP_FT(T, X) \
    X(T, ftVersion, 0, 0); X(T, release, 8, 4); X(T, clone, 16, 8); X(T, evaluate, 24, 12); \
    X(T, getString, 32, 16); X(T, getDOC, 40, 20); X(T, getCOD, 48, 24); \
    X(T, evaluateUsingAccessor, 56, 28);
ABI_TABLE(CMPISelectExpFT, ABI_SELECT_EXP_FT, 64, 32);

/* Query tables: entry k after ftVersion sits at 8k (LP64) / 4k (ILP32). */
#define ABI_SELECT_COND_FT(T, X) \
    X(T, ftVersion, 0, 0); X(T, release, 8, 4); X(T, clone, 16, 8); \
    X(T, getCountAndType, 24, 12); X(T, getSubCondAt, 32, 16);
ABI_TABLE(CMPISelectCondFT, ABI_SELECT_COND_FT, 40, 20);

#define ABI_SUB_COND_FT(T, X) \
    X(T, ftVersion, 0, 0); X(T, release, 8, 4); X(T, clone, 16, 8); X(T, getCount, 24, 12); \
    X(T, getPredicateAt, 32, 16); X(T, getPredicate, 40, 20);
ABI_TABLE(CMPISubCondFT, ABI_SUB_COND_FT, 48, 24);

#define ABI_PREDICATE_FT(T, X) \
    X(T, ftVersion, 0, 0); X(T, release, 8, 4); X(T, clone, 16, 8); X(T, getData, 24, 12); \
    X(T, evaluateUsingAccessor, 32, 16);
ABI_TABLE(CMPIPredicateFT, ABI_PREDICATE_FT, 40, 20);

/* The setters follow the getters as a block, and not each getter has one, so the distance between
   a pair varies: setErrorType is 15 slots after getErrorType, setProbableCauseDescription 10 slots
   after its getter. A new entry must go at the end to keep the others in place. */
#define ABI_ERROR_FT(T, X) \
    X(T, ftVersion, 0, 0); X(T, release, 8, 4); X(T, clone, 16, 8); \
    X(T, getErrorType, 24, 12); X(T, getOtherErrorType, 32, 16); \
    X(T, getOwningEntity, 40, 20); X(T, getMessageID, 48, 24); X(T, getMessage, 56, 28); \
    X(T, getPerceivedSeverity, 64, 32); X(T, getProbableCause, 72, 36); \
    X(T, getProbableCauseDescription, 80, 40); X(T, getRecommendedActions, 88, 44); \
    X(T, getErrorSource, 96, 48); X(T, getErrorSourceFormat, 104, 52); \
    X(T, getOtherErrorSourceFormat, 112, 56); X(T, getCIMStatusCode, 120, 60); \
    X(T, getCIMStatusCodeDescription, 128, 64); X(T, getMessageArguments, 136, 68); \
    X(T, setErrorType, 144, 72); X(T, setOtherErrorType, 152, 76); \
    X(T, setProbableCauseDescription, 160, 80); X(T, setRecommendedActions, 168, 84); \
    X(T, setErrorSource, 176, 88); X(T, setErrorSourceFormat, 184, 92); \
    X(T, setOtherErrorSourceFormat, 192, 96); X(T, setCIMStatusCodeDescription, 200, 100); \
    X(T, setMessageArguments, 208, 104);
ABI_TABLE(CMPIErrorFT, ABI_ERROR_FT, 216, 108);

/* MI tables: ftVersion, miVersion, miName, then one pointer per entry. */
#define ABI_INSTANCE_MI_FT(T, X) \
    X(T, ftVersion, 0, 0); X(T, miVersion, 4, 4); X(T, miName, 8, 8); \
    X(T, cleanup, 16, 12); X(T, enumerateInstanceNames, 24, 16); \
    X(T, enumerateInstances, 32, 20); X(T, getInstance, 40, 24); \
    X(T, createInstance, 48, 28); X(T, modifyInstance, 56, 32); \
    X(T, deleteInstance, 64, 36); X(T, execQuery, 72, 40);
/* The header of an MI table is 16 bytes on LP64 and 12 on ILP32. Counting from cleanup as 0, entry
   k is at 16 + 8k and 12 + 4k: execQuery (k = 7) at 72 and 40, and one more pointer gives the
   sizes 80 and 44. */
ABI_TABLE(CMPIInstanceMIFT, ABI_INSTANCE_MI_FT, 80, 44);

#define ABI_METHOD_MI_FT(T, X) \
    X(T, ftVersion, 0, 0); X(T, miVersion, 4, 4); X(T, miName, 8, 8); \
    X(T, cleanup, 16, 12); X(T, invokeMethod, 24, 16);
/* Two entries after the header: 16 + 2 * 8 = 32 and 12 + 2 * 4 = 20. */
ABI_TABLE(CMPIMethodMIFT, ABI_METHOD_MI_FT, 32, 20);

#define ABI_ASSOCIATION_MI_FT(T, X) \
    X(T, ftVersion, 0, 0); X(T, miVersion, 4, 4); X(T, miName, 8, 8); \
    X(T, cleanup, 16, 12); X(T, associators, 24, 16); X(T, associatorNames, 32, 20); \
    X(T, references, 40, 24); X(T, referenceNames, 48, 28);
ABI_TABLE(CMPIAssociationMIFT, ABI_ASSOCIATION_MI_FT, 56, 32);

#define ABI_PROPERTY_MI_FT(T, X) \
    X(T, ftVersion, 0, 0); X(T, miVersion, 4, 4); X(T, miName, 8, 8); \
    X(T, cleanup, 16, 12); X(T, setProperty, 24, 16); X(T, getProperty, 32, 20); \
    X(T, setPropertyWithOrigin, 40, 24);
ABI_TABLE(CMPIPropertyMIFT, ABI_PROPERTY_MI_FT, 48, 28);

/* cleanup is in the same place in all five MI tables; what follows differs, so a table filled in
   the order of another kind would send calls to the wrong entry. Here disableIndications (k = 6)
   ends the table at 64 and 36. */
#define ABI_INDICATION_MI_FT(T, X) \
    X(T, ftVersion, 0, 0); X(T, miVersion, 4, 4); X(T, miName, 8, 8); \
    X(T, cleanup, 16, 12); X(T, authorizeFilter, 24, 16); X(T, mustPoll, 32, 20); \
    X(T, activateFilter, 40, 24); X(T, deActivateFilter, 48, 28); \
    X(T, enableIndications, 56, 32); X(T, disableIndications, 64, 36);
ABI_TABLE(CMPIIndicationMIFT, ABI_INDICATION_MI_FT, 72, 40);

/* ---- Numeric codes --------------------------------------------------------
 * Brokers compare these as raw numbers; each row is (name, value).
 */

#define ABI_CODES(X) \
    X(CMPIVersion100, 100) X(CMPIVersion200, 200) X(CMPICurrentVersion, 200) \
    /* type codes */ \
    X(CMPI_null, 0x0000) X(CMPI_SIMPLE, 0x0002) X(CMPI_boolean, 0x0002) \
    X(CMPI_char16, 0x0003) X(CMPI_REAL, 0x0008) X(CMPI_real32, 0x0008) \
    X(CMPI_real64, 0x000C) X(CMPI_UINT, 0x0080) X(CMPI_uint8, 0x0080) \
    X(CMPI_uint16, 0x0090) X(CMPI_uint32, 0x00A0) X(CMPI_uint64, 0x00B0) \
    X(CMPI_SINT, 0x00C0) X(CMPI_sint8, 0x00C0) X(CMPI_sint16, 0x00D0) \
    X(CMPI_sint32, 0x00E0) X(CMPI_sint64, 0x00F0) X(CMPI_INTEGER, 0x00C0) \
    X(CMPI_ENC, 0x1000) X(CMPI_instance, 0x1000) X(CMPI_ref, 0x1100) \
    X(CMPI_args, 0x1200) X(CMPI_class, 0x1300) X(CMPI_filter, 0x1400) \
    X(CMPI_enumeration, 0x1500) X(CMPI_string, 0x1600) X(CMPI_chars, 0x1700) \
    X(CMPI_dateTime, 0x1800) X(CMPI_ptr, 0x1900) X(CMPI_charsptr, 0x1A00) \
    X(CMPI_ARRAY, 0x2000) \
    X(CMPI_booleanA, 0x2002) X(CMPI_SIMPLEA, 0x2002) X(CMPI_char16A, 0x2003) \
    X(CMPI_real32A, 0x2008) X(CMPI_REALA, 0x2008) X(CMPI_real64A, 0x200C) \
    X(CMPI_uint8A, 0x2080) X(CMPI_UINTA, 0x2080) X(CMPI_uint16A, 0x2090) \
    X(CMPI_uint32A, 0x20A0) X(CMPI_uint64A, 0x20B0) X(CMPI_sint8A, 0x20C0) \
    X(CMPI_SINTA, 0x20C0) X(CMPI_INTEGERA, 0x20C0) X(CMPI_sint16A, 0x20D0) \
    X(CMPI_sint32A, 0x20E0) X(CMPI_sint64A, 0x20F0) X(CMPI_instanceA, 0x3000) \
    X(CMPI_ENCA, 0x3000) X(CMPI_refA, 0x3100) X(CMPI_stringA, 0x3600) \
    X(CMPI_charsA, 0x3700) X(CMPI_dateTimeA, 0x3800) X(CMPI_charsptrA, 0x3A00) \
    X(CMPI_keyInteger, 240) X(CMPI_keyString, 5632) X(CMPI_keyBoolean, 2) \
    X(CMPI_keyRef, 4352) \
    X(CMPI_charString, 0x1600) X(CMPI_integerString, 0x16F0) \
    X(CMPI_realString, 0x160C) X(CMPI_numericString, 0x16FC) \
    X(CMPI_booleanString, 0x1602) X(CMPI_dateTimeString, 0x1E00) \
    X(CMPI_classNameString, 0x1700) X(CMPI_nameString, 0x1E00) \
    X(CMPI_Byte, 0x00C0) X(CMPI_Short, 0x00D0) X(CMPI_Int, 0x00E0) \
    X(CMPI_Long, 0x00F0) X(CMPI_Float, 0x0008) X(CMPI_Double, 0x000C) \
    X(CMPI_ByteA, 0x20C0) X(CMPI_ShortA, 0x20D0) X(CMPI_IntA, 0x20E0) \
    X(CMPI_LongA, 0x20F0) X(CMPI_FloatA, 0x2008) X(CMPI_DoubleA, 0x200C) \
    /* value states */ \
    X(CMPI_goodValue, 0) X(CMPI_nullValue, 256) X(CMPI_keyValue, 512) \
    X(CMPI_notFound, 1024) X(CMPI_badValue, 32768) \
    /* return codes */ \
    X(CMPI_RC_OK, 0) X(CMPI_RC_ERR_FAILED, 1) X(CMPI_RC_ERR_ACCESS_DENIED, 2) \
    X(CMPI_RC_ERR_INVALID_NAMESPACE, 3) X(CMPI_RC_ERR_INVALID_PARAMETER, 4) \
    X(CMPI_RC_ERR_INVALID_CLASS, 5) X(CMPI_RC_ERR_NOT_FOUND, 6) \
    X(CMPI_RC_ERR_NOT_SUPPORTED, 7) X(CMPI_RC_ERR_CLASS_HAS_CHILDREN, 8) \
    X(CMPI_RC_ERR_CLASS_HAS_INSTANCES, 9) X(CMPI_RC_ERR_INVALID_SUPERCLASS, 10) \
    X(CMPI_RC_ERR_ALREADY_EXISTS, 11) X(CMPI_RC_ERR_NO_SUCH_PROPERTY, 12) \
    X(CMPI_RC_ERR_TYPE_MISMATCH, 13) X(CMPI_RC_ERR_QUERY_LANGUAGE_NOT_SUPPORTED, 14) \
    X(CMPI_RC_ERR_INVALID_QUERY, 15) X(CMPI_RC_ERR_METHOD_NOT_AVAILABLE, 16) \
    X(CMPI_RC_ERR_METHOD_NOT_FOUND, 17) X(CMPI_RC_DO_NOT_UNLOAD, 50) \
    X(CMPI_RC_NEVER_UNLOAD, 51) X(CMPI_RC_ERR_INVALID_HANDLE, 60) \
    X(CMPI_RC_ERR_INVALID_DATA_TYPE, 61) X(CMPI_RC_ERROR_SYSTEM, 100) \
    X(CMPI_RC_ERROR, 200) \
    /* invocation flags */ \
    X(CMPI_FLAG_LocalOnly, 1) X(CMPI_FLAG_DeepInheritance, 2) \
    X(CMPI_FLAG_IncludeQualifiers, 4) X(CMPI_FLAG_IncludeClassOrigin, 8) \
    /* broker capabilities */ \
    X(CMPI_MB_Class_0, 0x1) X(CMPI_MB_Class_1, 0x3) X(CMPI_MB_Class_2, 0x7) \
    X(CMPI_MB_Supports_PropertyMI, 0x100) X(CMPI_MB_Supports_IndicationMI, 0x200) \
    X(CMPI_MB_Supports_IndicationPolling, 0x400) \
    X(CMPI_MB_Supports_QueryNormalization, 0x800) X(CMPI_MB_Supports_Qualifier, 0x1000) \
    X(CMPI_MB_Supports_Schema, 0x3000) X(CMPI_MB_Supports_MemEnhancements, 0x4000) \
    X(CMPI_MB_Supports_Extended_Error, 0x8000) X(CMPI_MB_BasicRead, 0x1) \
    X(CMPI_MB_BasicWrite, 0x3) X(CMPI_MB_InstanceManipulation, 0x7) \
    X(CMPI_MB_AssociationTraversal, 0x9) X(CMPI_MB_QueryExecution, 0x11) \
    X(CMPI_MB_QueryNormalization, 0x31) X(CMPI_MB_Indications, 0x81) \
    X(CMPI_MB_BasicQualifierSupport, 0x47) X(CMPI_MB_OSEncapsulationSupport, 0x100) \
    /* enumerations */ \
    X(CMPI_PredOp_Equals, 1) X(CMPI_PredOp_NotEquals, 2) X(CMPI_PredOp_LessThan, 3) \
    X(CMPI_PredOp_GreaterThanOrEquals, 4) X(CMPI_PredOp_GreaterThan, 5) \
    X(CMPI_PredOp_LessThanOrEquals, 6) X(CMPI_PredOp_Isa, 7) X(CMPI_PredOp_NotIsa, 8) \
    X(CMPI_PredOp_Like, 9) X(CMPI_PredOp_NotLike, 10) X(CMPI_PredOp_Not_Null, 11) \
    X(CMPI_PredOp_Null, 12) X(CMPI_PredOp_And, 13) X(CMPI_PredOp_Or, 14) \
    X(CMPI_SEV_ERROR, 1) X(CMPI_SEV_INFO, 2) X(CMPI_SEV_WARNING, 3) X(CMPI_DEV_DEBUG, 4) \
    X(CMPI_LEV_INFO, 1) X(CMPI_LEV_WARNING, 2) X(CMPI_LEV_VERBOSE, 3) \
    X(CMPI_COND_DOC, 0) X(CMPI_COND_COD, 1) \
    X(UnknownErrorType, 0) X(OtherErrorType, 1) X(CommunicationsError, 2) \
    X(QualityOfServiceError, 3) X(SoftwareError, 4) X(HardwareError, 5) \
    X(EnvironmentalError, 6) X(SecurityError, 7) X(Oversubscription_Error, 8) \
    X(UnavailableResourceError, 9) X(UnsupportedOperationError, 10) \
    X(ErrorSevUnknown, 0) X(ErrorSevLow, 2) X(ErrorSevMedium, 3) X(ErrorSevHigh, 4) \
    X(ErrorSevFatal, 5) \
    X(ErrorProbCauseUnknown, 0) X(ErrorProbCauseOther, 1) X(Adapter_Card_Error, 2) \
    X(Leak_Detected_113, 113) X(Unexpected_Information, 130) \
    X(CMPIErrSrcUnknown, 0) X(CMPIErrSrcOther, 1) X(CIMObjectHandle, 2)

/* Each row is tested alone, so names may share a value, as CMPI_SINT and CMPI_sint8 do. For a new
   array type the code is the element's plus CMPI_ARRAY: 0x00E0 becomes 0x20E0 for sint32, 0x1600
   becomes 0x3600 for string. */
#define ABI_CODE(name, value) ABI_ASSERT((name) == (value), #name " value");
/* Expands to one assertion per row, each named after its code in the message. The semicolon comes
   with ABI_CODE, so none follows here. */
ABI_CODES(ABI_CODE)

/* Every type code fits CMPIType and every state bit CMPIValueState. */
ABI_ASSERT(CMPI_charsptrA <= 0xFFFF && CMPI_badValue <= 0xFFFF, "16-bit codes");
