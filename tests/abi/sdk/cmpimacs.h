/*
 * Stand-in platform SDK, CMPI 2.0 header set: the convenience macros, in
 * their macro forms and with the 2.0 header's own quirks (CMGetCharPtr
 * reads hdl, CMSetStatus* test nothing for NULL, CMIsNullObject looks at
 * hdl, the two broker enumerations name a member that does not exist,
 * CBModifyInstance and CMObjectPathToString are missing, the indication
 * stub leaves out the enable and disable entries).
 */
#ifndef _CMPIMACS_H_
#define _CMPIMACS_H_

#include "cmpift.h"

/* Ends the calling function, so it fits a function that returns CMPIStatus by value. The do/while
   (0) makes it one statement: "if (x) CMReturn(rc); else ..." still parses. An argument must not
   refer to a caller's variable named stat, because the inner one hides it. */
#define CMReturn(rc) \
    do { \
        CMPIStatus stat = {(rc), NULL}; \
        return stat; \
    } while (0)
/* Stores the string pointer itself, without copying the text, so the string has to outlive the
   return. */
#define CMReturnWithString(rc, str) \
    do { \
        CMPIStatus stat = {(rc), (str)}; \
        return stat; \
    } while (0)
/* The message is made by the broker's newString after stat has a NULL msg. NULL is passed as that
   call's status pointer, so its own error code is dropped and just the returned pointer reaches
   the caller. b is evaluated twice. */
#define CMReturnWithChars(b, rc, chars) \
    do { \
        CMPIStatus stat = {(rc), NULL}; \
        stat.msg = (b)->eft->newString((b), (chars), NULL); \
        return stat; \
    } while (0)

/* Writes through the pointer st, which is evaluated twice. Clearing msg keeps a message from an
   earlier status from being paired with the new code; the earlier string is not released here. */
#define CMSetStatus(st, rcp) \
    do { \
        (st)->rc = (rcp); \
        (st)->msg = NULL; \
    } while (0)
#define CMSetStatusWithString(st, rcp, string) \
    do { \
        (st)->rc = (rcp); \
        (st)->msg = (string); \
    } while (0)
/* Here the broker comes first and the status second. The code is stored before the string is made,
   so rc is set whatever newString returns. */
#define CMSetStatusWithChars(mb, st, rcp, chars) \
    do { \
        (st)->rc = (rcp); \
        (st)->msg = (mb)->eft->newString((mb), (chars), NULL); \
    } while (0)

/* The || stops at a NULL o, before it is dereferenced. The second test reads the object's first
   member as a pointer, which lets one macro serve different object types as long as their first
   member is a pointer. */
#define CMIsNullObject(o) ((o) == NULL || *((void **)(o)) == NULL)
/* Takes the data by value, not a pointer. The result is the masked bits rather than 0 or 1, so
   test it for nonzero; the same goes for the next two. */
#define CMIsNullValue(v) ((v).state & CMPI_nullValue)
#define CMIsKeyValue(v) ((v).state & CMPI_keyValue)
#define CMIsArray(v) ((v).type & CMPI_ARRAY)

/* Dispatches through the object's own function table and passes the object along as first
   argument. The object expression is expanded twice, so CMClone(next(), rc) would call next()
   twice; the other ft macros below behave alike. */
#define CMClone(o, rc) ((o)->ft->clone((o), (rc)))
#define CMRelease(o) ((o)->ft->release((o)))

/* The factories go through the broker's eft table instead of an object's ft, since there is no
   object yet. rc is a CMPIStatus pointer handed on unchanged. */
#define CMNewInstance(b, c, rc) ((b)->eft->newInstance((b), (c), (rc)))
#define CMNewObjectPath(b, n, c, rc) ((b)->eft->newObjectPath((b), (n), (c), (rc)))
#define CMNewString(b, s, rc) ((b)->eft->newString((b), (s), (rc)))
#define CMNewArgs(b, rc) ((b)->eft->newArgs((b), (rc)))
#define CMNewArray(b, c, t, rc) ((b)->eft->newArray((b), (c), (t), (rc)))
#define CMNewDateTime(b, rc) ((b)->eft->newDateTime((b), (rc)))
#define CMNewDateTimeFromBinary(b, d, i, rc) \
    ((b)->eft->newDateTimeFromBinary((b), (d), (i), (rc)))
#define CMNewDateTimeFromChars(b, d, rc) ((b)->eft->newDateTimeFromChars((b), (d), (rc)))
#define CMNewSelectExp(b, q, l, p, rc) ((b)->eft->newSelectExp((b), (q), (l), (p), (rc)))
#define CMClassPathIsA(b, p, pn, rc) ((b)->eft->classPathIsA((b), (p), (pn), (rc)))
/* The cast to void * lets one entry take any object type, so the compiler no longer checks what
   kind of pointer o is. */
#define CDToString(b, o, rc) ((b)->eft->toString((b), (void *)(o), (rc)))
#define CDIsOfType(b, o, t, rc) ((b)->eft->isOfType((b), (void *)(o), (t), (rc)))
#define CDGetType(b, o, rc) ((b)->eft->getType((b), (void *)(o), (rc)))
#define CMLogMessage(b, severity, id, text, string) \
    ((b)->eft->logMessage((b), (severity), (id), (text), (string)))
#define CMTraceMessage(b, level, component, text, string) \
    ((b)->eft->trace((b), (level), (component), (text), (string)))
#define CMNewCMPIError(b, owner, msgID, msg, sev, pc, cimStatusCode, rc) \
    ((b)->eft->newCMPIError((b), (owner), (msgID), (msg), (sev), (pc), (cimStatusCode), (rc)))

/* Reads the characters straight from the handle, with no function call and no status.
   CMGetCharsPtr is the form that goes through the function table and can report an error in rc. */
#define CMGetCharPtr(s) ((char *)(s)->hdl)
#define CMGetCharsPtr(st, rc) ((st)->ft->getCharPtr((st), (rc)))

#define CMGetArrayCount(a, rc) ((a)->ft->getSize((a), (rc)))
#define CMGetArrayType(a, rc) ((a)->ft->getSimpleType((a), (rc)))
#define CMGetArrayElementAt(a, n, rc) ((a)->ft->getElementAt((a), (n), (rc)))
/* The cast lets a caller pass the address of a plain variable, such as a CMPIUint32, as the value.
   It also removes type checking, so t has to name the type v really points to. */
#define CMSetArrayElementAt(a, n, v, t) \
    ((a)->ft->setElementAt((a), (n), (CMPIValue *)(v), (t)))

#define CMGetNext(n, rc) ((n)->ft->getNext((n), (rc)))
#define CMHasNext(n, rc) ((n)->ft->hasNext((n), (rc)))
#define CMToArray(n, rc) ((n)->ft->toArray((n), (rc)))

/* Results are handed over one at a time with the return macros; CMReturnDone closes the sequence
   and so comes after the last of them. */
#define CMReturnData(r, v, t) ((r)->ft->returnData((r), (CMPIValue *)(v), (t)))
#define CMReturnInstance(r, i) ((r)->ft->returnInstance((r), (i)))
#define CMReturnObjectPath(r, o) ((r)->ft->returnObjectPath((r), (o)))
#define CMReturnDone(r) ((r)->ft->returnDone((r)))
#define CMReturnError(r, e) ((r)->ft->returnError((r), (e)))

#define CMGetProperty(i, n, rc) ((i)->ft->getProperty((i), (n), (rc)))
#define CMGetPropertyAt(i, num, s, rc) ((i)->ft->getPropertyAt((i), (num), (s), (rc)))
#define CMSetProperty(i, n, v, t) ((i)->ft->setProperty((i), (n), (CMPIValue *)(v), (t)))
#define CMGetPropertyCount(i, rc) ((i)->ft->getPropertyCount((i), (rc)))
#define CMGetObjectPath(i, rc) ((i)->ft->getObjectPath((i), (rc)))
#define CMSetObjectPath(i, op) ((i)->ft->setObjectPath((i), (op)))
#define CMSetPropertyFilter(i, pl, k) ((i)->ft->setPropertyFilter((i), (pl), (k)))
#define CMSetPropertyWithOrigin(i, n, v, t, o) \
    ((i)->ft->setPropertyWithOrigin((i), (n), (CMPIValue *)(v), (t), (o)))

#define CMSetHostname(p, n) ((p)->ft->setHostname((p), (n)))
#define CMGetHostname(p, rc) ((p)->ft->getHostname((p), (rc)))
#define CMSetNameSpace(p, n) ((p)->ft->setNameSpace((p), (n)))
#define CMGetNameSpace(p, rc) ((p)->ft->getNameSpace((p), (rc)))
#define CMSetClassName(p, n) ((p)->ft->setClassName((p), (n)))
#define CMGetClassName(p, rc) ((p)->ft->getClassName((p), (rc)))
#define CMAddKey(p, n, v, t) ((p)->ft->addKey((p), (n), (CMPIValue *)(v), (t)))
#define CMGetKey(p, n, rc) ((p)->ft->getKey((p), (n), (rc)))
#define CMGetKeyAt(p, i, n, rc) ((p)->ft->getKeyAt((p), (i), (n), (rc)))
#define CMGetKeyCount(p, rc) ((p)->ft->getKeyCount((p), (rc)))
#define CMSetNameSpaceFromObjectPath(p, s) ((p)->ft->setNameSpaceFromObjectPath((p), (s)))
#define CMSetHostAndNameSpaceFromObjectPath(p, s) \
    ((p)->ft->setHostAndNameSpaceFromObjectPath((p), (s)))

#define CMAddArg(a, n, v, t) ((a)->ft->addArg((a), (n), (CMPIValue *)(v), (t)))
#define CMGetArg(a, n, rc) ((a)->ft->getArg((a), (n), (rc)))
#define CMGetArgAt(a, p, n, rc) ((a)->ft->getArgAt((a), (p), (n), (rc)))
#define CMGetArgCount(a, rc) ((a)->ft->getArgCount((a), (rc)))

#define CMGetStringFormat(d, rc) ((d)->ft->getStringFormat((d), (rc)))
#define CMGetBinaryFormat(d, rc) ((d)->ft->getBinaryFormat((d), (rc)))
#define CMIsInterval(d, rc) ((d)->ft->isInterval((d), (rc)))

#define CMGetContextEntry(c, n, rc) ((c)->ft->getEntry((c), (n), (rc)))
#define CMGetContextEntryAt(c, p, n, rc) ((c)->ft->getEntryAt((c), (p), (n), (rc)))
#define CMGetContextEntryCount(c, rc) ((c)->ft->getEntryCount((c), (rc)))
#define CMAddContextEntry(c, n, v, t) ((c)->ft->addEntry((c), (n), (CMPIValue *)(v), (t)))

/* This and the next are plain member reads, not calls, so they take no status. */
#define CBBrokerVersion(b) ((b)->bft->brokerVersion)
#define CBBrokerName(b) ((b)->bft->brokerName)
/* Called in the existing thread to make a context for a new one. The new thread passes that
   context to CBAttachThread before it uses the broker and to CBDetachThread before it ends. */
#define CBPrepareAttachThread(b, c) ((b)->bft->prepareAttachThread((b), (c)))
#define CBAttachThread(b, c) ((b)->bft->attachThread((b), (c)))
#define CBDetachThread(b, c) ((b)->bft->detachThread((b), (c)))
#define CBDeliverIndication(b, c, n, i) ((b)->bft->deliverIndication((b), (c), (n), (i)))
/* As in the 2.0 header: these two name a member the table does not have. */
#define CBEnumInstanceNames(b, c, p, rc) ((b)->bft->enumInstanceNames((b), (c), (p), (rc)))
#define CBEnumInstances(b, c, p, pr, rc) ((b)->bft->enumInstances((b), (c), (p), (pr), (rc)))
#define CBGetInstance(b, c, p, pr, rc) ((b)->bft->getInstance((b), (c), (p), (pr), (rc)))
#define CBCreateInstance(b, c, p, i, rc) ((b)->bft->createInstance((b), (c), (p), (i), (rc)))
#define CBDeleteInstance(b, c, p) ((b)->bft->deleteInstance((b), (c), (p)))
#define CBExecQuery(b, c, p, q, l, rc) ((b)->bft->execQuery((b), (c), (p), (q), (l), (rc)))
#define CBInvokeMethod(b, c, p, m, ai, ao, rc) \
    ((b)->bft->invokeMethod((b), (c), (p), (m), (ai), (ao), (rc)))
#define CBSetProperty(b, c, p, n, v, t) \
    ((b)->bft->setProperty((b), (c), (p), (n), (CMPIValue *)(v), (t)))
#define CBGetProperty(b, c, p, n, rc) ((b)->bft->getProperty((b), (c), (p), (n), (rc)))

/* ---- MI stubs -------------------------------------------------------- */

#define CMNoHook
/* With pfx Foo and pn bar it defines bar_Create_InstanceMI and needs FooCleanup, FooGetInstance
   and the rest declared beforehand. The broker variable is set before hook runs, so the hook may
   use it; CMNoHook leaves an empty statement. mi is static, so repeated calls return the same
   object. */
#define CMInstanceMIStub(pfx, pn, broker, hook) \
    static CMPIInstanceMIFT instMIFT__ = { \
        CMPICurrentVersion, CMPICurrentVersion, "instance" #pn, \
        pfx##Cleanup, pfx##EnumInstanceNames, pfx##EnumInstances, pfx##GetInstance, \
        pfx##CreateInstance, pfx##ModifyInstance, pfx##DeleteInstance, pfx##ExecQuery}; \
    CMPI_EXTERN_C_ CMPIInstanceMI *pn##_Create_InstanceMI(const CMPIBroker *brkr, \
                                                         const CMPIContext *ctx, \
                                                         CMPIStatus *rc) \
    { \
        static CMPIInstanceMI mi = {NULL, &instMIFT__}; \
        (void)ctx; \
        (void)rc; \
        broker = brkr; \
        hook; \
        return &mi; \
    }
/* Uses pfx##MethodCleanup and its own table name, so it can share a prefix and a source file with
   the instance stub. */
#define CMMethodMIStub(pfx, pn, broker, hook) \
    static CMPIMethodMIFT methMIFT__ = {CMPICurrentVersion, CMPICurrentVersion, "method" #pn, \
                                        pfx##MethodCleanup, pfx##InvokeMethod}; \
    CMPI_EXTERN_C_ CMPIMethodMI *pn##_Create_MethodMI(const CMPIBroker *brkr, \
                                                     const CMPIContext *ctx, CMPIStatus *rc) \
    { \
        static CMPIMethodMI mi = {NULL, &methMIFT__}; \
        (void)ctx; \
        (void)rc; \
        broker = brkr; \
        hook; \
        return &mi; \
    }
/* The same pattern with indMIFT__ and pfx##IndicationCleanup, again free of clashes with the other
   two stubs. The factory returns its static object and assigns the broker on each call. */
#define CMIndicationMIStub(pfx, pn, broker, hook) \
    static CMPIIndicationMIFT indMIFT__ = { \
        CMPICurrentVersion, CMPICurrentVersion, "Indication" #pn, \
        pfx##IndicationCleanup, pfx##AuthorizeFilter, pfx##MustPoll, \
        pfx##ActivateFilter, pfx##DeActivateFilter, NULL, NULL}; \
    CMPI_EXTERN_C_ CMPIIndicationMI *pn##_Create_IndicationMI(const CMPIBroker *brkr, \
                                                             const CMPIContext *ctx, \
                                                             CMPIStatus *rc) \
    { \
        static CMPIIndicationMI mi = {NULL, &indMIFT__}; \
        (void)ctx; \
        (void)rc; \
        broker = brkr; \
        hook; \
        return &mi; \
    }

#ifdef __cplusplus
/* Defining this after the stubs works because a macro body is expanded where it is used. extern
   "C" keeps the factory's name unmangled, so it can be looked up by name, and CMPI_EXPORT keeps it
   visible in a library built with hidden visibility. */
#  define CMPI_EXTERN_C_ extern "C" CMPI_EXPORT
#else
/* C has no name mangling and no extern "C" syntax, so the export attribute is enough. */
#  define CMPI_EXTERN_C_ CMPI_EXPORT
#endif

#endif /* _CMPIMACS_H_ */
