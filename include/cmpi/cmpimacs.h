/*
 * CMPI convenience macros (macro forms) and MI stub generators.
 *
 * Macros taking a value argument `v` cast it to const CMPIValue*: pass the
 * address of a variable of the C type matching the type code, the address
 * of the object pointer for strings, instances, references, date-times,
 * args and arrays, and the char* itself (not its address) for CMPI_chars.
 */
#ifndef CMPIMACS_H
#define CMPIMACS_H

#include <stddef.h>

#include "cmpidt.h"
#include "cmpift.h"

/* ---- Status helpers ---------------------------------------------------- */

#define CMReturn(rc) \
    do { \
        CMPIStatus cmpi_stat_ = { (CMPIrc)(rc), NULL }; \
        return cmpi_stat_; \
    } while (0)

/* The initializer is positional because the parameter is named rc: a member access spelled .rc in
   this body would be replaced by the caller's argument. str is stored as given, without a clone;
   NULL gives the same status as CMReturn. */
#define CMReturnWithString(rc, str) \
    do { \
        CMPIStatus cmpi_stat_ = { (CMPIrc)(rc), (str) }; \
        return cmpi_stat_; \
    } while (0)

/* b is expanded twice and dereferenced without a test, so it must be a non-NULL broker expression
   without side effects. newString gets NULL for its own status, so a failure to create the text is
   not reported separately; rc is returned either way. */
#define CMReturnWithChars(b, rc, chars) \
    do { \
        CMPIStatus cmpi_stat_ = { (CMPIrc)(rc), NULL }; \
        cmpi_stat_.msg = (b)->eft->newString((b), (chars), NULL); \
        return cmpi_stat_; \
    } while (0)

/* st is an rc out-parameter and may be NULL: then nothing is stored. */
#define CMSetStatus(st, rcp) \
    do { \
        CMPIStatus *cmpi_st_ = (st); \
        if (cmpi_st_ != NULL) { \
            cmpi_st_->rc = (CMPIrc)(rcp); \
            cmpi_st_->msg = NULL; \
        } \
    } while (0)

/* The code parameter is called rcp because one named rc would also replace the member name in
   cmpi_st_->rc. string is evaluated only when st is not NULL, so a CMNewString call written there
   does not run for a NULL st. */
#define CMSetStatusWithString(st, rcp, string) \
    do { \
        CMPIStatus *cmpi_st_ = (st); \
        if (cmpi_st_ != NULL) { \
            cmpi_st_->rc = (CMPIrc)(rcp); \
            cmpi_st_->msg = (string); \
        } \
    } while (0)

/* A NULL st stores nothing; a NULL mb stores the code without a message. */
#define CMSetStatusWithChars(mb, st, rcp, chars) \
    do { \
        CMPIStatus *cmpi_st_ = (st); \
        if (cmpi_st_ != NULL) { \
            const CMPIBroker *cmpi_mb_ = (mb); \
            cmpi_st_->rc = (CMPIrc)(rcp); \
            cmpi_st_->msg = cmpi_mb_ != NULL \
                ? cmpi_mb_->eft->newString(cmpi_mb_, (chars), NULL) : NULL; \
        } \
    } while (0)

/* ---- Tests on objects and data ---------------------------------------- */

/* True for a NULL object or one whose handle (first member) is NULL. */
#define CMIsNullObject(o) ((o) == NULL || *((void *const *)(o)) == NULL)

/* d is a CMPIData value, not a pointer. The state is a set of flags, so the bit is masked instead
   of compared: CMPI_nullValue | CMPI_keyValue satisfies both this test and CMIsKeyValue. */
#define CMIsNullValue(d) (((d).state & CMPI_nullValue) != 0)
#define CMIsKeyValue(d)  (((d).state & CMPI_keyValue) != 0)
/* An array type is the element type with the CMPI_ARRAY bit added: CMPI_ARRAY | CMPI_uint16 is
   true here, plain CMPI_uint16 is false. Only the type is examined, so a null array also counts;
   check CMIsNullValue before using the value. */
#define CMIsArray(d)     (((d).type & CMPI_ARRAY) != 0)

/* ---- Broker encapsulated-object factories (eft) ----------------------- */

#define CMNewInstance(b, op, rc)      ((b)->eft->newInstance((b), (op), (rc)))
/* Like the other call macros below, this expands its first argument twice: once to reach the
   function table and once as the argument of the call. Pass a plain variable, since a nested
   create call would run twice. The object, its table and the table entry are not tested for NULL. */
#define CMNewObjectPath(b, ns, cn, rc) ((b)->eft->newObjectPath((b), (ns), (cn), (rc)))
#define CMNewArgs(b, rc)              ((b)->eft->newArgs((b), (rc)))
#define CMNewString(b, s, rc)         ((b)->eft->newString((b), (s), (rc)))
/* t is the element type, e.g. CMPI_uint16 */
#define CMNewArray(b, n, t, rc)       ((b)->eft->newArray((b), (n), (t), (rc)))
#define CMNewDateTime(b, rc)          ((b)->eft->newDateTime((b), (rc)))
/* d is in microseconds; i is the interval flag */
#define CMNewDateTimeFromBinary(b, d, i, rc) \
    ((b)->eft->newDateTimeFromBinary((b), (d), (i), (rc)))
#define CMNewDateTimeFromChars(b, d, rc) ((b)->eft->newDateTimeFromChars((b), (d), (rc)))
#define CMNewSelectExp(b, q, l, p, rc) ((b)->eft->newSelectExp((b), (q), (l), (p), (rc)))
#define CMClassPathIsA(b, p, cn, rc)  ((b)->eft->classPathIsA((b), (p), (cn), (rc)))
#define CDToString(b, o, rc)          ((b)->eft->toString((b), (const void *)(o), (rc)))
#define CDIsOfType(b, o, t, rc)       ((b)->eft->isOfType((b), (const void *)(o), (t), (rc)))
#define CDGetType(b, o, rc)           ((b)->eft->getType((b), (const void *)(o), (rc)))
#define CMLogMessage(b, severity, id, text, string) \
    ((b)->eft->logMessage((b), (severity), (id), (text), (string)))
#define CMTraceMessage(b, level, component, text, string) \
    ((b)->eft->trace((b), (level), (component), (text), (string)))
#define CMNewCMPIError(b, owner, msgID, msg, sev, pc, cimStatusCode, rc) \
    ((b)->eft->newCMPIError((b), (owner), (msgID), (msg), (sev), (pc), (cimStatusCode), (rc)))

/* ---- Broker up-calls (bft) --------------------------------------------- */

#define CBBrokerVersion(b) ((b)->bft->brokerVersion)
#define CBBrokerName(b)    ((b)->bft->brokerName)

/* Order for a thread the provider starts itself: prepare in the existing thread to obtain a new
   context, attach with that context inside the new thread before other up-calls, and detach in
   that same thread before it ends. */
#define CBPrepareAttachThread(b, c) ((b)->bft->prepareAttachThread((b), (c)))
#define CBAttachThread(b, c)        ((b)->bft->attachThread((b), (c)))
#define CBDetachThread(b, c)        ((b)->bft->detachThread((b), (c)))
#define CBDeliverIndication(b, c, ns, ind) \
    ((b)->bft->deliverIndication((b), (c), (ns), (ind)))

#define CBEnumInstanceNames(b, c, p, rc) ((b)->bft->enumerateInstanceNames((b), (c), (p), (rc)))
#define CBEnumInstances(b, c, p, pr, rc) \
    ((b)->bft->enumerateInstances((b), (c), (p), (pr), (rc)))
#define CBGetInstance(b, c, p, pr, rc)   ((b)->bft->getInstance((b), (c), (p), (pr), (rc)))
#define CBCreateInstance(b, c, p, i, rc) ((b)->bft->createInstance((b), (c), (p), (i), (rc)))
/* There is no rc parameter here, in CBDeleteInstance or in CBSetProperty: the status is the value
   of the expression itself, so discarding the result loses the error. */
#define CBModifyInstance(b, c, p, i, pr) ((b)->bft->modifyInstance((b), (c), (p), (i), (pr)))
#define CBDeleteInstance(b, c, p)        ((b)->bft->deleteInstance((b), (c), (p)))
#define CBExecQuery(b, c, p, query, lang, rc) \
    ((b)->bft->execQuery((b), (c), (p), (query), (lang), (rc)))
#define CBAssociators(b, c, p, acl, rcl, r, rr, pr, rc) \
    ((b)->bft->associators((b), (c), (p), (acl), (rcl), (r), (rr), (pr), (rc)))
#define CBAssociatorNames(b, c, p, acl, rcl, r, rr, rc) \
    ((b)->bft->associatorNames((b), (c), (p), (acl), (rcl), (r), (rr), (rc)))
#define CBReferences(b, c, p, rcl, r, pr, rc) \
    ((b)->bft->references((b), (c), (p), (rcl), (r), (pr), (rc)))
#define CBReferenceNames(b, c, p, rcl, r, rc) \
    ((b)->bft->referenceNames((b), (c), (p), (rcl), (r), (rc)))
#define CBInvokeMethod(b, c, p, m, in, out, rc) \
    ((b)->bft->invokeMethod((b), (c), (p), (m), (in), (out), (rc)))
#define CBSetProperty(b, c, p, n, v, t) \
    ((b)->bft->setProperty((b), (c), (p), (n), (const CMPIValue *)(v), (t)))
#define CBGetProperty(b, c, p, n, rc) ((b)->bft->getProperty((b), (c), (p), (n), (rc)))

/* ---- Any encapsulated object ------------------------------------------ */

#define CMClone(o, rc) ((o)->ft->clone((o), (rc)))
/* Counterpart of CMClone: a clone belongs to the caller, who releases it once and does not use the
   pointer afterwards. */
#define CMRelease(o)   ((o)->ft->release((o)))

/* ---- Instance ---------------------------------------------------------- */

#define CMGetProperty(i, n, rc)          ((i)->ft->getProperty((i), (n), (rc)))
/* num is a zero-based position below CMGetPropertyCount, and s is an output: the address of a
   CMPIString pointer that receives the property name. */
#define CMGetPropertyAt(i, num, s, rc)   ((i)->ft->getPropertyAt((i), (num), (s), (rc)))
#define CMGetPropertyCount(i, rc)        ((i)->ft->getPropertyCount((i), (rc)))
/* The cast removes type checking on v, so t alone tells the callee which union member to read.
   With CMPIUint32 n = 5, pass &n and CMPI_uint32; CMPI_uint64 would claim eight bytes for a
   four-byte variable. */
#define CMSetProperty(i, n, v, t) \
    ((i)->ft->setProperty((i), (n), (const CMPIValue *)(v), (t)))
#define CMGetObjectPath(i, rc)           ((i)->ft->getObjectPath((i), (rc)))
#define CMSetObjectPath(i, op)           ((i)->ft->setObjectPath((i), (op)))
#define CMSetPropertyFilter(i, pl, keys) ((i)->ft->setPropertyFilter((i), (pl), (keys)))
#define CMSetPropertyWithOrigin(i, n, v, t, o) \
    ((i)->ft->setPropertyWithOrigin((i), (n), (const CMPIValue *)(v), (t), (o)))

/* ---- Object path ------------------------------------------------------- */

#define CMSetNameSpace(p, ns)     ((p)->ft->setNameSpace((p), (ns)))
#define CMGetNameSpace(p, rc)     ((p)->ft->getNameSpace((p), (rc)))
#define CMSetHostname(p, hn)      ((p)->ft->setHostname((p), (hn)))
#define CMGetHostname(p, rc)      ((p)->ft->getHostname((p), (rc)))
#define CMSetClassName(p, cn)     ((p)->ft->setClassName((p), (cn)))
#define CMGetClassName(p, rc)     ((p)->ft->getClassName((p), (rc)))
#define CMAddKey(p, n, v, t)      ((p)->ft->addKey((p), (n), (const CMPIValue *)(v), (t)))
#define CMGetKey(p, n, rc)        ((p)->ft->getKey((p), (n), (rc)))
#define CMGetKeyAt(p, i, n, rc)   ((p)->ft->getKeyAt((p), (i), (n), (rc)))
#define CMGetKeyCount(p, rc)      ((p)->ft->getKeyCount((p), (rc)))
#define CMSetNameSpaceFromObjectPath(p, s) ((p)->ft->setNameSpaceFromObjectPath((p), (s)))
#define CMSetHostAndNameSpaceFromObjectPath(p, s) \
    ((p)->ft->setHostAndNameSpaceFromObjectPath((p), (s)))
#define CMObjectPathToString(p, rc) ((p)->ft->toString((p), (rc)))

/* ---- Array ------------------------------------------------------------- */

#define CMGetArrayCount(a, rc)        ((a)->ft->getSize((a), (rc)))
#define CMGetArrayType(a, rc)         ((a)->ft->getSimpleType((a), (rc)))
#define CMGetArrayElementAt(a, n, rc) ((a)->ft->getElementAt((a), (n), (rc)))
/* t is the element type */
#define CMSetArrayElementAt(a, n, v, t) \
    ((a)->ft->setElementAt((a), (n), (const CMPIValue *)(v), (t)))

/* ---- Args -------------------------------------------------------------- */

#define CMAddArg(a, n, v, t)     ((a)->ft->addArg((a), (n), (const CMPIValue *)(v), (t)))
#define CMGetArg(a, n, rc)       ((a)->ft->getArg((a), (n), (rc)))
#define CMGetArgAt(a, p, n, rc)  ((a)->ft->getArgAt((a), (p), (n), (rc)))
#define CMGetArgCount(a, rc)     ((a)->ft->getArgCount((a), (rc)))

/* ---- String ------------------------------------------------------------ */

/* No call: relies on the broker keeping the text in hdl. */
#define CMGetCharPtr(s)      ((char *)(s)->hdl)
/* Asks the string's own function table for the text, so unlike CMGetCharPtr it does not depend on
   what hdl holds. */
#define CMGetCharsPtr(s, rc) ((s)->ft->getCharPtr((s), (rc)))

/* ---- Date-time --------------------------------------------------------- */

#define CMGetStringFormat(d, rc) ((d)->ft->getStringFormat((d), (rc)))
#define CMGetBinaryFormat(d, rc) ((d)->ft->getBinaryFormat((d), (rc)))
#define CMIsInterval(d, rc)      ((d)->ft->isInterval((d), (rc)))

/* ---- Enumeration ------------------------------------------------------- */

#define CMGetNext(e, rc) ((e)->ft->getNext((e), (rc)))
#define CMHasNext(e, rc) ((e)->ft->hasNext((e), (rc)))
#define CMToArray(e, rc) ((e)->ft->toArray((e), (rc)))

/* ---- Result ------------------------------------------------------------ */

#define CMReturnData(r, v, t)       ((r)->ft->returnData((r), (const CMPIValue *)(v), (t)))
/* Unlike CMReturn, the macros of this group contain no return statement: each is an expression
   that passes something to the broker and yields a status. A provider function hands over its
   results, calls CMReturnDone after the last one, and must still leave with CMReturn or a return
   of its own. */
#define CMReturnInstance(r, i)      ((r)->ft->returnInstance((r), (i)))
#define CMReturnObjectPath(r, o)    ((r)->ft->returnObjectPath((r), (o)))
#define CMReturnDone(r)             ((r)->ft->returnDone((r)))
#define CMReturnError(r, e)         ((r)->ft->returnError((r), (e)))

/* ---- Context ----------------------------------------------------------- */

#define CMGetContextEntry(c, n, rc)        ((c)->ft->getEntry((c), (n), (rc)))
#define CMGetContextEntryAt(c, p, n, rc)   ((c)->ft->getEntryAt((c), (p), (n), (rc)))
#define CMGetContextEntryCount(c, rc)      ((c)->ft->getEntryCount((c), (rc)))
#define CMAddContextEntry(c, n, v, t) \
    ((c)->ft->addEntry((c), (n), (const CMPIValue *)(v), (t)))

/* ---- MI stubs -------------------------------------------------------------
 * Each stub defines a file-scope static (non-const) function table named
 * after the provider, and the exported factory pn_Create_<kind>MI. The
 * factory stores its broker argument in the variable `broker`, runs `hook`
 * (which may use the factory parameters brkr, ctx and rc) and returns the
 * address of one function-local static MI record (hdl NULL). The status is
 * not written. In C++ an exception escaping the hook makes the factory
 * fail (NULL, CMPI_RC_ERR_FAILED) instead of unwinding into the broker.
 */

#define CMNoHook

#ifdef __cplusplus
/* Opens a block that CMPI_STUB_CATCH_ closes, so the two must be used as a pair. The factory
   assigns the broker variable before this point, so the hook can already make calls through it. */
#  define CMPI_STUB_TRY_ try {
/* Fits only inside a factory body, because it refers to the parameter rc by name and returns NULL
   as the MI pointer. After a failure the broker variable keeps the value stored before the hook
   ran. */
#  define CMPI_STUB_CATCH_ \
    } catch (...) { \
        if (rc != NULL) { \
            rc->rc = CMPI_RC_ERR_FAILED; \
            rc->msg = NULL; \
        } \
        return NULL; \
    }
#else
/* C has no exceptions, so the pair shrinks to plain braces. They still give the hook a block of
   its own, so variables declared in it have the same scope in both languages. */
#  define CMPI_STUB_TRY_ {
#  define CMPI_STUB_CATCH_ }
#endif

/* The hook goes last, as variadic arguments, so commas inside it survive. */
#define CMPI_STUB_FACTORY_(kind, pn, broker, table, ...) \
    CMPI_EXTERN_C CMPI##kind##MI *pn##_Create_##kind##MI(const CMPIBroker *brkr, \
                                                         const CMPIContext *ctx, \
                                                         CMPIStatus *rc); \
    CMPI_EXTERN_C CMPI##kind##MI *pn##_Create_##kind##MI(const CMPIBroker *brkr, \
                                                         const CMPIContext *ctx, \
                                                         CMPIStatus *rc) \
    { \
        static CMPI##kind##MI mi = { NULL, &table }; \
        (void)ctx; \
        (void)rc; \
        broker = brkr; \
        CMPI_STUB_TRY_ __VA_ARGS__; CMPI_STUB_CATCH_ \
        return &mi; \
    }

/* With pfx Foo and pn Bar this makes the table Bar_cmpiInstanceMIFT, holding FooCleanup,
   FooEnumInstanceNames and so on, and the factory Bar_Create_InstanceMI. The entries are
   positional and must keep the member order of CMPIInstanceMIFT. Declare the functions and the
   broker variable before using the macro. hook is a single argument here, so a comma outside
   parentheses must come from a macro that expands to it; CMNoHook leaves just an empty statement. */
#define CMInstanceMIStub(pfx, pn, broker, hook) \
    static CMPIInstanceMIFT pn##_cmpiInstanceMIFT = { \
        CMPICurrentVersion, \
        CMPICurrentVersion, \
        "instance" #pn, \
        pfx##Cleanup, \
        pfx##EnumInstanceNames, \
        pfx##EnumInstances, \
        pfx##GetInstance, \
        pfx##CreateInstance, \
        pfx##ModifyInstance, \
        pfx##DeleteInstance, \
        pfx##ExecQuery \
    }; \
    CMPI_STUB_FACTORY_(Instance, pn, broker, pn##_cmpiInstanceMIFT, hook)

/* The cleanup function carries the kind in its name, FooMethodCleanup for pfx Foo, while the
   instance stub expects plain FooCleanup. Table and factory names differ by kind too, so one
   source file can use the same pfx, pn and broker variable for several stubs. */
#define CMMethodMIStub(pfx, pn, broker, hook) \
    static CMPIMethodMIFT pn##_cmpiMethodMIFT = { \
        CMPICurrentVersion, \
        CMPICurrentVersion, \
        "method" #pn, \
        pfx##MethodCleanup, \
        pfx##InvokeMethod \
    }; \
    CMPI_STUB_FACTORY_(Method, pn, broker, pn##_cmpiMethodMIFT, hook)

/* The table names all four operations, so each needs a function even if the provider does not
   support it; such a function can return CMPI_RC_ERR_NOT_SUPPORTED. */
#define CMAssociationMIStub(pfx, pn, broker, hook) \
    static CMPIAssociationMIFT pn##_cmpiAssociationMIFT = { \
        CMPICurrentVersion, \
        CMPICurrentVersion, \
        "association" #pn, \
        pfx##AssociationCleanup, \
        pfx##Associators, \
        pfx##AssociatorNames, \
        pfx##References, \
        pfx##ReferenceNames \
    }; \
    CMPI_STUB_FACTORY_(Association, pn, broker, pn##_cmpiAssociationMIFT, hook)

/* setPropertyWithOrigin is left NULL. */
#define CMPropertyMIStub(pfx, pn, broker, hook) \
    static CMPIPropertyMIFT pn##_cmpiPropertyMIFT = { \
        CMPICurrentVersion, \
        CMPICurrentVersion, \
        "property" #pn, \
        pfx##PropertyCleanup, \
        pfx##SetProperty, \
        pfx##GetProperty, \
        NULL \
    }; \
    CMPI_STUB_FACTORY_(Property, pn, broker, pn##_cmpiPropertyMIFT, hook)

/* Function names are pasted together, so their spelling must match exactly: note the capital A in
   DeActivateFilter. The name string starts with a capital as well, "IndicationBar" for pn Bar,
   where the instance stub gives "instanceBar". */
#define CMIndicationMIStub(pfx, pn, broker, hook) \
    static CMPIIndicationMIFT pn##_cmpiIndicationMIFT = { \
        CMPICurrentVersion, \
        CMPICurrentVersion, \
        "Indication" #pn, \
        pfx##IndicationCleanup, \
        pfx##AuthorizeFilter, \
        pfx##MustPoll, \
        pfx##ActivateFilter, \
        pfx##DeActivateFilter, \
        pfx##EnableIndications, \
        pfx##DisableIndications \
    }; \
    CMPI_STUB_FACTORY_(Indication, pn, broker, pn##_cmpiIndicationMIFT, hook)

#endif /* CMPIMACS_H */
