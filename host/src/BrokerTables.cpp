// The broker's own tables: up-calls (bft), object factories and helpers
// (eft), operating-system services (xft) and memory services (mft).
#include <pthread.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <optional>
#include <string>
#include <thread>

#include "Dispatch.h"
#include "Entry.h"
#include "HostCore.h"
#include "Indications.h"
#include "Objects.h"
#include "Values.h"
#include "cmpihost/Text.h"

namespace cmpihost::detail {
namespace {

// Maps null to an empty string, because building a std::string from a null pointer is undefined.
std::string Str(const char *s) { return s ? s : ""; }

// Shared entry check for functions with a status pointer: finds the HostCore behind mb, or sets
// CMPI_RC_ERR_INVALID_HANDLE and returns null. On success rc is left alone, so the caller still
// has to set it on each way out.
HostCore *CoreOr(const CMPIBroker *mb, CMPIStatus *rc)
{
    HostCore *core = HostCore::FromBroker(mb);
    if (core == nullptr)
        SetRc(rc, CMPI_RC_ERR_INVALID_HANDLE);
    return core;
}

// Gives a placeholder when AsPath finds no path object, so an up-call can be logged before its
// path has been checked.
std::string PathText(const CMPIObjectPath *op)
{
    PathObj *p = AsPath(op);
    return p ? PathToText(*p->data) : "<invalid path>";
}

// ---- up-calls ----

CMPIContext *BkPrepareAttachThread(const CMPIBroker *mb, const CMPIContext *ctx)
{
    // There is no status argument here, so a bad handle and an injected fault both reach the
    // caller as a null context; only the log tells them apart.
    return Guard<CMPIContext *>(nullptr, nullptr, [&]() -> CMPIContext * {
        HostCore *core = HostCore::FromBroker(mb);
        ContextObj *from = AsContext(ctx);
        if (core == nullptr || from == nullptr)
            return nullptr;
        if (core->injected(FaultPoint::PrepareAttachThread)) {
            core->log("prepareAttachThread", {}, true);
            return nullptr;
        }
        core->log("prepareAttachThread");
        // For a thread of the provider's own: it outlives the call that asks.
        const Arena::Detached detached;
        ContextObj *copy = core->makeContext();
        // The source entries are read under their own mutex, and DeepCopy leaves the new context
        // sharing nothing with ctx, which may be gone while the new thread still runs.
        std::lock_guard<std::mutex> lock(from->mu);
        for (const NamedValue &e : from->entries)
            copy->entries.push_back({e.name, DeepCopy(e.value)});
        return &copy->shell.cmpi;
    });
}

// The context is not looked at: only the broker handle decides whether the call succeeds.
CMPIStatus BkAttachThread(const CMPIBroker *mb, const CMPIContext *)
{
    HostCore *core = HostCore::FromBroker(mb);
    if (core == nullptr)
        return Status(CMPI_RC_ERR_INVALID_HANDLE);
    core->log("attachThread");
    AttachThread(*core);
    return Status(CMPI_RC_OK);
}

CMPIStatus BkDetachThread(const CMPIBroker *mb, const CMPIContext *)
{
    HostCore *core = HostCore::FromBroker(mb);
    if (core == nullptr)
        return Status(CMPI_RC_ERR_INVALID_HANDLE);
    core->log("detachThread");
    DetachThread(*core);
    return Status(CMPI_RC_OK);
}

CMPIStatus BkDeliverIndication(const CMPIBroker *mb, const CMPIContext *ctx, const char *ns,
                               const CMPIInstance *ind)
{
    HostCore *core = HostCore::FromBroker(mb);
    if (core == nullptr)
        return Status(CMPI_RC_ERR_INVALID_HANDLE);
    // Only the broker handle is checked here; ctx, ns and ind are passed on as they came.
    return DeliverIndication(*core, ctx, ns, ind);
}

// Runs an instance-MI read for an up-call and collects what it returned.
// As in a real broker the provider is called on another thread while the
// caller waits, so a provider that holds a lock of its own across the
// up-call deadlocks here as it would there. What the provider makes on that
// thread is freed when it has answered; records and message are copies.
template <class Call>
bool UpcallRead(HostCore &core, const CMPIContext *ctx, const CMPIObjectPath *op, CMPIStatus *rc,
                Records &out, Call &&call)
{
    // Route, nesting depth and context are settled on the caller's thread before a worker exists.
    // If the route or the depth is refused, rc is set, out stays untouched and the provider is not
    // called.
    const Route route = RouteFor(core, op, MiKind::Instance);
    if (!route.provider) {
        SetRc(rc, route.rc);
        return false;
    }
    UpcallDepth depth;
    if (depth.tooDeep()) {
        SetRc(rc, CMPI_RC_ERR_FAILED);
        return false;
    }
    // Made on the calling thread, so it does not belong to the worker's scope and is still there
    // after that scope closes.
    if (ctx == nullptr)
        ctx = &core.makeContext()->shell.cmpi;
    CMPIInstanceMI *mi = route.provider->instanceMI;
    // Read before the worker starts and handed over through inherit, so a chain of up-calls that
    // moves from thread to thread keeps counting towards the tooDeep limit.
    const int level = UpcallDepth::current();
    CMPIrc code = CMPI_RC_OK;
    std::optional<std::string> message;
    Records records;
    std::exception_ptr failure;
    // The lambda captures locals by reference. That holds because join comes before any use of the
    // results and before the return; join also orders the worker's writes before the reads below,
    // so no lock is needed.
    std::thread worker([&] {
        // An exception that left a thread function would end the process through std::terminate.
        // It is stored instead and thrown again on the caller's thread after join.
        try {
            UpcallDepth::inherit(level);
            // The up-call is a request of its own, held to the same rules.
            Arena::Scope scope;
            scope.request = true;
            core.arena().open(scope);
            // Closes the scope on a normal end and on an exception alike. It must be declared
            // after scope, since locals are destroyed in reverse order and the arena must drop its
            // pointer to the scope before the scope dies.
            struct Close {
                Arena &arena;
                Arena::Scope &scope;
                bool strict;
                ~Close()
                {
                    // In strict mode clones the provider did not release are reported; otherwise a
                    // null callback skips the report. The cast gives both branches of the
                    // conditional one function pointer type.
                    arena.close(scope, strict ? [](Object *clone) {
                        clone->core->reportMisuse(MisuseKind::UnreleasedClone, clone);
                    } : static_cast<void (*)(Object *)>(nullptr));
                }
            } close{core.arena(), scope, core.options.strict};
            ResultObj *result = core.makeResult();
            const CMPIStatus st = call(mi, ctx, &result->shell.cmpi);
            code = st.rc;
            // Text and records are taken out before close runs, because the string behind st.msg
            // and the result may belong to the scope that is about to be emptied.
            if (StringObj *text = AsString(st.msg))
                message = text->text;
            records = result->recorder->take();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    worker.join();
    if (failure)
        std::rethrow_exception(failure);
    // A failed read drops the records the provider returned before failing. The message is rebuilt
    // as a new string on the caller's thread, since the provider's own may have gone with the
    // worker's scope.
    if (code != CMPI_RC_OK) {
        if (rc != nullptr) {
            rc->rc = code;
            rc->msg = message ? &core.makeString(*message)->shell.cmpi : nullptr;
        }
        return false;
    }
    out = std::move(records);
    SetRc(rc, CMPI_RC_OK);
    return true;
}

CMPIInstance *BkGetInstance(const CMPIBroker *mb, const CMPIContext *ctx,
                            const CMPIObjectPath *op, const char **properties, CMPIStatus *rc)
{
    return Guard<CMPIInstance *>(rc, nullptr, [&]() -> CMPIInstance * {
        HostCore *core = CoreOr(mb, rc);
        if (core == nullptr)
            return nullptr;
        // The injected fault is decided before routing, so no provider runs and the caller sees
        // the same CMPI_RC_ERR_NOT_FOUND as for an instance that does not exist.
        if (core->injected(FaultPoint::GetInstance)) {
            core->log("getInstance", PathText(op), true);
            SetRc(rc, CMPI_RC_ERR_NOT_FOUND);
            return nullptr;
        }
        core->log("getInstance", PathText(op));
        Records records;
        const bool ok = UpcallRead(*core, ctx, op, rc, records,
                                   [&](CMPIInstanceMI *mi, const CMPIContext *c,
                                       const CMPIResult *r) {
                                       // The property list goes to the provider unchanged; nothing
                                       // here trims the instance that comes back.
                                       return mi->ft->getInstance(mi, c, r, op, properties);
                                   });
        if (!ok)
            return nullptr;
        // The first instance record is the answer and later ones are ignored. A provider that
        // reports success without returning an instance falls through to CMPI_RC_ERR_NOT_FOUND,
        // replacing the OK that UpcallRead had set.
        for (const Record &rec : records.items) {
            if (rec.kind == Record::Kind::Instance)
                return &core->makeInstance(std::make_shared<InstanceData>(rec.instance))->shell.cmpi;
        }
        SetRc(rc, CMPI_RC_ERR_NOT_FOUND);
        return nullptr;
    });
}

// The enumeration is not lazy: the provider has finished before the first name can be read. Paths
// are copied into an enumeration made on the caller's thread; with no paths the result is an empty
// enumeration and an OK status, not null.
CMPIEnumeration *BkEnumerateInstanceNames(const CMPIBroker *mb, const CMPIContext *ctx,
                                          const CMPIObjectPath *op, CMPIStatus *rc)
{
    return Guard<CMPIEnumeration *>(rc, nullptr, [&]() -> CMPIEnumeration * {
        HostCore *core = CoreOr(mb, rc);
        if (core == nullptr)
            return nullptr;
        core->log("enumerateInstanceNames", PathText(op));
        Records records;
        if (!UpcallRead(*core, ctx, op, rc, records,
                        [&](CMPIInstanceMI *mi, const CMPIContext *c, const CMPIResult *r) {
                            return mi->ft->enumerateInstanceNames(mi, c, r, op);
                        }))
            return nullptr;
        std::vector<Value> items;
        for (const ObjectPathData &p : records.paths())
            items.push_back(Value::refOf(p));
        return &core->makeEnum(std::move(items))->shell.cmpi;
    });
}

// Works as the name enumeration does, but keeps the instance records and passes the property list
// through; records of other kinds are dropped.
CMPIEnumeration *BkEnumerateInstances(const CMPIBroker *mb, const CMPIContext *ctx,
                                      const CMPIObjectPath *op, const char **properties,
                                      CMPIStatus *rc)
{
    return Guard<CMPIEnumeration *>(rc, nullptr, [&]() -> CMPIEnumeration * {
        HostCore *core = CoreOr(mb, rc);
        if (core == nullptr)
            return nullptr;
        core->log("enumerateInstances", PathText(op));
        Records records;
        if (!UpcallRead(*core, ctx, op, rc, records,
                        [&](CMPIInstanceMI *mi, const CMPIContext *c, const CMPIResult *r) {
                            return mi->ft->enumerateInstances(mi, c, r, op, properties);
                        }))
            return nullptr;
        std::vector<Value> items;
        for (const InstanceData &i : records.instances())
            items.push_back(Value::instanceOf(i));
        return &core->makeEnum(std::move(items))->shell.cmpi;
    });
}

CMPIData BkInvokeMethod(const CMPIBroker *mb, const CMPIContext *ctx, const CMPIObjectPath *op,
                        const char *method, const CMPIArgs *in, CMPIArgs *out, CMPIStatus *rc)
{
    // Zeroed data would carry the state CMPI_goodValue, which is 0, so the null state has to be
    // set for callers that look at the data without checking rc.
    CMPIData none{};
    none.state = CMPI_nullValue;
    return Guard<CMPIData>(rc, none, [&]() -> CMPIData {
        HostCore *core = CoreOr(mb, rc);
        if (core == nullptr)
            return none;
        core->log("invokeMethod", PathText(op) + " " + Str(method));
        const Route route = RouteFor(*core, op, MiKind::Method);
        if (!route.provider) {
            SetRc(rc, route.rc);
            return none;
        }
        // Counts this call for as long as the block runs, so methods that invoke each other
        // without end are refused with CMPI_RC_ERR_FAILED before the stack runs out.
        UpcallDepth depth;
        if (depth.tooDeep()) {
            SetRc(rc, CMPI_RC_ERR_FAILED);
            return none;
        }
        // The provider gets real objects even where the caller passed null. Output arguments
        // written to a substitute out are not handed back to the caller.
        if (ctx == nullptr)
            ctx = &core->makeContext()->shell.cmpi;
        if (in == nullptr)
            in = &core->makeArgs(std::make_shared<ArgsData>())->shell.cmpi;
        if (out == nullptr)
            out = &core->makeArgs(std::make_shared<ArgsData>())->shell.cmpi;
        // Unlike the instance reads, the method runs on the calling thread and opens no scope of
        // its own, so what it makes lands in whatever scope the caller has open.
        ResultObj *result = core->makeResult();
        CMPIMethodMI *mi = route.provider->methodMI;
        const CMPIStatus st = mi->ft->invokeMethod(mi, ctx, &result->shell.cmpi, op, method, in, out);
        // The provider's status is passed on whole, message included; no copy of the message is
        // needed because no scope was closed in between.
        if (rc != nullptr)
            *rc = st;
        if (st.rc != CMPI_RC_OK)
            return none;
        // The first data record is the return value. A method that returned OK without data gives
        // the null value with rc still OK. The vector is named because data() returns a copy, and
        // front() must refer to something that outlives the expression.
        const std::vector<Value> data = result->recorder->snapshot().data();
        return data.empty() ? none : DataFor(*core, data.front());
    });
}

// This and the up-calls down to BkGetProperty are refused without a log entry or a look at the
// broker handle. Their table slots are still filled, so a provider that calls one gets
// CMPI_RC_ERR_NOT_SUPPORTED instead of jumping through a null pointer.
CMPIObjectPath *BkCreateInstance(const CMPIBroker *, const CMPIContext *, const CMPIObjectPath *,
                                 const CMPIInstance *, CMPIStatus *rc)
{
    SetRc(rc, CMPI_RC_ERR_NOT_SUPPORTED);
    return nullptr;
}

CMPIStatus BkModifyInstance(const CMPIBroker *, const CMPIContext *, const CMPIObjectPath *,
                            const CMPIInstance *, const char **)
{
    return Status(CMPI_RC_ERR_NOT_SUPPORTED);
}

CMPIStatus BkDeleteInstance(const CMPIBroker *, const CMPIContext *, const CMPIObjectPath *)
{
    return Status(CMPI_RC_ERR_NOT_SUPPORTED);
}

CMPIEnumeration *BkExecQuery(const CMPIBroker *, const CMPIContext *, const CMPIObjectPath *,
                             const char *, const char *, CMPIStatus *rc)
{
    SetRc(rc, CMPI_RC_ERR_NOT_SUPPORTED);
    return nullptr;
}

CMPIEnumeration *BkAssociators(const CMPIBroker *, const CMPIContext *, const CMPIObjectPath *,
                               const char *, const char *, const char *, const char *,
                               const char **, CMPIStatus *rc)
{
    SetRc(rc, CMPI_RC_ERR_NOT_SUPPORTED);
    return nullptr;
}

CMPIEnumeration *BkAssociatorNames(const CMPIBroker *, const CMPIContext *,
                                   const CMPIObjectPath *, const char *, const char *,
                                   const char *, const char *, CMPIStatus *rc)
{
    SetRc(rc, CMPI_RC_ERR_NOT_SUPPORTED);
    return nullptr;
}

CMPIEnumeration *BkReferences(const CMPIBroker *, const CMPIContext *, const CMPIObjectPath *,
                              const char *, const char *, const char **, CMPIStatus *rc)
{
    SetRc(rc, CMPI_RC_ERR_NOT_SUPPORTED);
    return nullptr;
}

CMPIEnumeration *BkReferenceNames(const CMPIBroker *, const CMPIContext *,
                                  const CMPIObjectPath *, const char *, const char *,
                                  CMPIStatus *rc)
{
    SetRc(rc, CMPI_RC_ERR_NOT_SUPPORTED);
    return nullptr;
}

CMPIStatus BkSetProperty(const CMPIBroker *, const CMPIContext *, const CMPIObjectPath *,
                         const char *, const CMPIValue *, CMPIType)
{
    return Status(CMPI_RC_ERR_NOT_SUPPORTED);
}

CMPIData BkGetProperty(const CMPIBroker *, const CMPIContext *, const CMPIObjectPath *,
                       const char *, CMPIStatus *rc)
{
    SetRc(rc, CMPI_RC_ERR_NOT_SUPPORTED);
    CMPIData d{};
    d.state = CMPI_nullValue;
    return d;
}

// ---- object factories ----

// An injected "object without handle": the object exists, refuses every call.
template <class Obj>
auto *WithoutHandle(Obj *obj, CMPIStatus *rc)
{
    // rc says OK although the handle is gone, so a provider that checks only the status and the
    // pointer finds out at its first call on the object.
    HostCore::Nullify(obj->shell);
    SetRc(rc, CMPI_RC_OK);
    return &obj->shell.cmpi;
}

// Builds the instance data before asking for a fault, because the object without a handle needs
// data too. An injected fault therefore wins over a bad op: with op null and the fault on, the
// caller gets the fault's result and not a parameter error.
CMPIInstance *EfNewInstance(const CMPIBroker *mb, const CMPIObjectPath *op, CMPIStatus *rc)
{
    return Guard<CMPIInstance *>(rc, nullptr, [&]() -> CMPIInstance * {
        HostCore *core = CoreOr(mb, rc);
        if (core == nullptr)
            return nullptr;
        PathObj *path = AsPath(op);
        // The text is built only when logging is on, which spares formatting the path for each new
        // instance otherwise.
        const std::string detail = !core->logging() ? std::string()
                                   : path               ? PathToText(*path->data)
                                                        : std::string("<invalid path>");
        auto data = std::make_shared<InstanceData>();
        // The temporary Value lives to the end of this statement, long enough for its path to be
        // assigned by value into the instance.
        if (path)
            data->path = *Value::refOf(*path->data).ref;
        if (core->injected(FaultPoint::NewInstance)) {
            core->log("newInstance", detail, true);
            // ReturnNull gives null with CMPI_RC_ERR_FAILED; any other mode gives an object whose
            // handle has been removed, with an OK status.
            if (core->objectFaultMode(FaultPoint::NewInstance) == ObjectFault::ReturnNull) {
                SetRc(rc, CMPI_RC_ERR_FAILED);
                return nullptr;
            }
            return WithoutHandle(core->makeInstance(data), rc);
        }
        core->log("newInstance", detail);
        if (path == nullptr) {
            // A null op is a bad parameter, while a pointer that AsPath does not accept is a bad
            // handle.
            SetRc(rc, op == nullptr ? CMPI_RC_ERR_INVALID_PARAMETER : CMPI_RC_ERR_INVALID_HANDLE);
            return nullptr;
        }
        SetRc(rc, CMPI_RC_OK);
        return &core->makeInstance(std::move(data))->shell.cmpi;
    });
}

// Neither name is checked: null becomes empty text, so two nulls make a path with no namespace and
// no class, logged as ":".
CMPIObjectPath *EfNewObjectPath(const CMPIBroker *mb, const char *ns, const char *cn,
                                CMPIStatus *rc)
{
    return Guard<CMPIObjectPath *>(rc, nullptr, [&]() -> CMPIObjectPath * {
        HostCore *core = CoreOr(mb, rc);
        if (core == nullptr)
            return nullptr;
        auto data = std::make_shared<ObjectPathData>();
        data->nameSpace = Str(ns);
        data->className = Str(cn);
        const std::string detail =
            core->logging() ? data->nameSpace + ":" + data->className : std::string();
        if (core->injected(FaultPoint::NewObjectPath)) {
            core->log("newObjectPath", detail, true);
            if (core->objectFaultMode(FaultPoint::NewObjectPath) == ObjectFault::ReturnNull) {
                SetRc(rc, CMPI_RC_ERR_FAILED);
                return nullptr;
            }
            return WithoutHandle(core->makePath(data), rc);
        }
        core->log("newObjectPath", detail);
        SetRc(rc, CMPI_RC_OK);
        return &core->makePath(std::move(data))->shell.cmpi;
    });
}

CMPIArgs *EfNewArgs(const CMPIBroker *mb, CMPIStatus *rc)
{
    return Guard<CMPIArgs *>(rc, nullptr, [&]() -> CMPIArgs * {
        HostCore *core = CoreOr(mb, rc);
        if (core == nullptr)
            return nullptr;
        // The fault is asked for once and its answer kept, so the log entry and the returned
        // status cannot disagree.
        const bool fault = core->injected(FaultPoint::NewArgs);
        core->log("newArgs", {}, fault);
        if (fault) {
            SetRc(rc, CMPI_RC_ERR_FAILED);
            return nullptr;
        }
        SetRc(rc, CMPI_RC_OK);
        return &core->makeArgs(std::make_shared<ArgsData>())->shell.cmpi;
    });
}

CMPIString *EfNewString(const CMPIBroker *mb, const char *data, CMPIStatus *rc)
{
    return Guard<CMPIString *>(rc, nullptr, [&]() -> CMPIString * {
        HostCore *core = CoreOr(mb, rc);
        if (core == nullptr)
            return nullptr;
        const bool fault = core->injected(FaultPoint::NewString);
        // Logged before the null check, so a refused null string still leaves an entry, with empty
        // text.
        core->log("newString", Str(data), fault);
        if (fault) {
            SetRc(rc, CMPI_RC_ERR_FAILED);
            return nullptr;
        }
        if (data == nullptr) {
            SetRc(rc, CMPI_RC_ERR_INVALID_PARAMETER);
            return nullptr;
        }
        SetRc(rc, CMPI_RC_OK);
        return &core->makeString(data)->shell.cmpi;
    });
}

// Element types an array may hold. Contexts, enumerations, argument lists and nested arrays fall
// to the default and are refused.
bool StorableElement(CMPIType t)
{
    if (IsScalarType(t))
        return true;
    switch (t) {
    case CMPI_string:
    case CMPI_dateTime:
    case CMPI_ref:
    case CMPI_instance: return true;
    default: return false;
    }
}

CMPIArray *EfNewArray(const CMPIBroker *mb, CMPICount size, CMPIType type, CMPIStatus *rc)
{
    return Guard<CMPIArray *>(rc, nullptr, [&]() -> CMPIArray * {
        HostCore *core = CoreOr(mb, rc);
        if (core == nullptr)
            return nullptr;
        // The array bit is masked off, so CMPI_uint16 and CMPI_uint16A both ask for uint16
        // elements. CMPI_chars becomes CMPI_string because stored values never carry the chars
        // type.
        auto elem = static_cast<CMPIType>(type & ~CMPI_ARRAY);
        if (elem == CMPI_chars)
            elem = CMPI_string;
        const bool fault = core->injected(FaultPoint::NewArray);
        core->log("newArray",
                  core->logging() ? std::to_string(size) + " " + TypeName(elem) : std::string(), fault);
        if (fault) {
            SetRc(rc, CMPI_RC_ERR_FAILED);
            return nullptr;
        }
        // The cap is 16777216 elements, that number included. It is tested before anything is
        // allocated, and when size and type are both bad the size decides the status:
        // CMPI_RC_ERR_INVALID_PARAMETER.
        constexpr CMPICount kMaxElements = 1u << 24;
        if (!StorableElement(elem) || size > kMaxElements) {
            SetRc(rc, size > kMaxElements ? CMPI_RC_ERR_INVALID_PARAMETER
                                          : CMPI_RC_ERR_INVALID_DATA_TYPE);
            return nullptr;
        }
        auto data = std::make_shared<ArrayData>();
        data->elementType = elem;
        // Elements start as typed nulls, so the array has its full size at once and an element not
        // yet set reads as null rather than as zero.
        data->elements.assign(size, Value::nullOf(elem));
        SetRc(rc, CMPI_RC_OK);
        return &core->makeArray(std::move(data))->shell.cmpi;
    });
}

CMPIDateTime *EfNewDateTime(const CMPIBroker *mb, CMPIStatus *rc)
{
    return Guard<CMPIDateTime *>(rc, nullptr, [&]() -> CMPIDateTime * {
        HostCore *core = CoreOr(mb, rc);
        if (core == nullptr)
            return nullptr;
        core->log("newDateTime");
        SetRc(rc, CMPI_RC_OK);
        return &core->makeDateTime(DateTime::now())->shell.cmpi;
    });
}

CMPIDateTime *EfNewDateTimeFromBinary(const CMPIBroker *mb, CMPIUint64 binTime,
                                      CMPIBoolean interval, CMPIStatus *rc)
{
    return Guard<CMPIDateTime *>(rc, nullptr, [&]() -> CMPIDateTime * {
        HostCore *core = CoreOr(mb, rc);
        if (core == nullptr)
            return nullptr;
        const bool fault = core->injected(FaultPoint::NewDateTimeFromBinary);
        // A binTime of 5000000 is logged as "5000000 interval" or "5000000 point", according to
        // the flag that also decides how fromBinary reads it.
        core->log("newDateTimeFromBinary",
                  core->logging() ? std::to_string(binTime) + (interval ? " interval" : " point")
                                  : std::string(),
                  fault);
        if (fault) {
            SetRc(rc, CMPI_RC_ERR_FAILED);
            return nullptr;
        }
        SetRc(rc, CMPI_RC_OK);
        return &core->makeDateTime(DateTime::fromBinary(binTime, interval != 0))->shell.cmpi;
    });
}

CMPIDateTime *EfNewDateTimeFromChars(const CMPIBroker *mb, const char *text, CMPIStatus *rc)
{
    return Guard<CMPIDateTime *>(rc, nullptr, [&]() -> CMPIDateTime * {
        HostCore *core = CoreOr(mb, rc);
        if (core == nullptr)
            return nullptr;
        const bool fault = core->injected(FaultPoint::NewDateTimeFromChars);
        core->log("newDateTimeFromChars", Str(text), fault);
        if (fault) {
            SetRc(rc, CMPI_RC_ERR_FAILED);
            return nullptr;
        }
        // Null text and text that does not parse both leave dt empty and end in the same
        // CMPI_RC_ERR_INVALID_PARAMETER.
        const auto dt = text ? DateTime::parse(text) : std::nullopt;
        if (!dt) {
            SetRc(rc, CMPI_RC_ERR_INVALID_PARAMETER);
            return nullptr;
        }
        SetRc(rc, CMPI_RC_OK);
        return &core->makeDateTime(*dt)->shell.cmpi;
    });
}

CMPISelectExp *EfNewSelectExp(const CMPIBroker *mb, const char *query, const char *lang,
                              CMPIArray **projection, CMPIStatus *rc)
{
    return Guard<CMPISelectExp *>(rc, nullptr, [&]() -> CMPISelectExp * {
        HostCore *core = CoreOr(mb, rc);
        if (core == nullptr)
            return nullptr;
        // No projection is ever produced. The pointer is cleared before the arguments are checked,
        // so a caller does not read a stale array after a refused query either.
        if (projection != nullptr)
            *projection = nullptr;
        if (query == nullptr || lang == nullptr) {
            SetRc(rc, CMPI_RC_ERR_INVALID_PARAMETER);
            return nullptr;
        }
        core->log("newSelectExp", query);
        SetRc(rc, CMPI_RC_OK);
        return &MakeSelectExp(*core, query, lang)->shell.cmpi;
    });
}

// A 0 can mean "other class" or "failed", and only rc tells which. A bad broker gives
// CMPI_RC_ERR_INVALID_HANDLE; a bad path or a null class name gives CMPI_RC_ERR_INVALID_PARAMETER.
CMPIBoolean EfClassPathIsA(const CMPIBroker *mb, const CMPIObjectPath *op, const char *cn,
                           CMPIStatus *rc)
{
    return Guard<CMPIBoolean>(rc, 0, [&]() -> CMPIBoolean {
        HostCore *core = CoreOr(mb, rc);
        PathObj *path = AsPath(op);
        if (core == nullptr || path == nullptr || cn == nullptr) {
            SetRc(rc, core ? CMPI_RC_ERR_INVALID_PARAMETER : CMPI_RC_ERR_INVALID_HANDLE);
            return 0;
        }
        core->log("classPathIsA", cn);
        SetRc(rc, CMPI_RC_OK);
        // No class hierarchy here: a class is only itself.
        return EqualsIgnoreCase(path->data->className, cn) ? 1 : 0;
    });
}

// Finds the kind of an untyped pointer by asking one As function after another until one accepts
// it. The casts claim nothing about the real type; the As functions decide. Returns a string
// literal, which nobody frees, or null for a kind that is not tried here. A new object kind needs
// a line here to be known to toString, isOfType and getType.
const char *TypeOf(const void *object)
{
    if (AsInstance(static_cast<const CMPIInstance *>(object)))
        return "CMPIInstance";
    if (AsPath(static_cast<const CMPIObjectPath *>(object)))
        return "CMPIObjectPath";
    if (AsString(static_cast<const CMPIString *>(object)))
        return "CMPIString";
    if (AsArgs(static_cast<const CMPIArgs *>(object)))
        return "CMPIArgs";
    if (AsArray(static_cast<const CMPIArray *>(object)))
        return "CMPIArray";
    if (AsDateTime(static_cast<const CMPIDateTime *>(object)))
        return "CMPIDateTime";
    if (AsContext(static_cast<const CMPIContext *>(object)))
        return "CMPIContext";
    if (AsResult(static_cast<const CMPIResult *>(object)))
        return "CMPIResult";
    if (AsEnum(static_cast<const CMPIEnumeration *>(object)))
        return "CMPIEnumeration";
    return nullptr;
}

CMPIString *EfToString(const CMPIBroker *mb, const void *object, CMPIStatus *rc)
{
    return Guard<CMPIString *>(rc, nullptr, [&]() -> CMPIString * {
        HostCore *core = CoreOr(mb, rc);
        if (core == nullptr)
            return nullptr;
        core->log("toString");
        std::string text;
        if (object == nullptr || TypeOf(object) == nullptr) {
            SetRc(rc, CMPI_RC_ERR_INVALID_PARAMETER);
            return nullptr;
        }
        // Four kinds have a text of their own and the rest give just their type name. An instance
        // is shown by its path without its properties, for example: instance of
        // root/cimv2:CIM_X.Name="a". An argument list gives "CMPIArgs".
        if (auto *i = AsInstance(static_cast<const CMPIInstance *>(object)))
            text = "instance of " + PathToText(i->data->path);
        else if (auto *p = AsPath(static_cast<const CMPIObjectPath *>(object)))
            text = PathToText(*p->data);
        else if (auto *s = AsString(static_cast<const CMPIString *>(object)))
            text = s->text;
        else if (auto *d = AsDateTime(static_cast<const CMPIDateTime *>(object)))
            text = d->value.text();
        else
            text = TypeOf(object);
        SetRc(rc, CMPI_RC_OK);
        return &core->makeString(std::move(text))->shell.cmpi;
    });
}

// The comparison is exact, including case: "CMPIInstance" matches an instance and "cmpiinstance"
// does not. A mismatch is a plain 0 with an OK status, while an unknown object or a null type is
// an error.
CMPIBoolean EfIsOfType(const CMPIBroker *mb, const void *object, const char *type, CMPIStatus *rc)
{
    HostCore *core = CoreOr(mb, rc);
    if (core == nullptr)
        return 0;
    core->log("isOfType", Str(type));
    const char *actual = object ? TypeOf(object) : nullptr;
    if (actual == nullptr || type == nullptr) {
        SetRc(rc, CMPI_RC_ERR_INVALID_PARAMETER);
        return 0;
    }
    SetRc(rc, CMPI_RC_OK);
    return std::strcmp(actual, type) == 0 ? 1 : 0;
}

CMPIString *EfGetType(const CMPIBroker *mb, const void *object, CMPIStatus *rc)
{
    return Guard<CMPIString *>(rc, nullptr, [&]() -> CMPIString * {
        HostCore *core = CoreOr(mb, rc);
        if (core == nullptr)
            return nullptr;
        core->log("getType");
        const char *actual = object ? TypeOf(object) : nullptr;
        // A null object and one that TypeOf does not know are treated alike, so makeString is not
        // reached without a type name.
        if (actual == nullptr) {
            SetRc(rc, CMPI_RC_ERR_INVALID_PARAMETER);
            return nullptr;
        }
        SetRc(rc, CMPI_RC_OK);
        return &core->makeString(actual)->shell.cmpi;
    });
}

// No message files here: the default message is the message.
CMPIString *DefaultMessage(const CMPIBroker *mb, const char *entry, const char *msgId,
                           const char *defMsg, CMPIStatus *rc)
{
    // The entry name is passed in so that both message functions share this body and still show up
    // separately in the log. A null default message gives an empty string with an OK status, not
    // null.
    return Guard<CMPIString *>(rc, nullptr, [&]() -> CMPIString * {
        HostCore *core = CoreOr(mb, rc);
        if (core == nullptr)
            return nullptr;
        core->log(entry, Str(msgId));
        SetRc(rc, CMPI_RC_OK);
        return &core->makeString(Str(defMsg))->shell.cmpi;
    });
}

// The variable arguments are not read, so placeholders in defMsg come back as they are.
CMPIString *EfGetMessage(const CMPIBroker *mb, const char *msgId, const char *defMsg,
                         CMPIStatus *rc, CMPICount, ...)
{
    return DefaultMessage(mb, "getMessage", msgId, defMsg, rc);
}

// The file handle is not used, so the result is the same as from getMessage with the same id and
// default.
CMPIString *EfGetMessage2(const CMPIBroker *mb, const char *msgId, CMPIMsgFileHandle,
                          const char *defMsg, CMPIStatus *rc, CMPICount, ...)
{
    return DefaultMessage(mb, "getMessage2", msgId, defMsg, rc);
}

// The severity is not logged. Plain text wins over the string object, whose hdl is read as a C
// string; with neither, the entry is the id followed by one blank.
CMPIStatus EfLogMessage(const CMPIBroker *mb, int, const char *id, const char *text,
                        const CMPIString *string)
{
    return GuardStatus([&] {
        HostCore *core = HostCore::FromBroker(mb);
        if (core == nullptr)
            return Status(CMPI_RC_ERR_INVALID_HANDLE);
        const char *s = string ? static_cast<const char *>(string->hdl) : nullptr;
        core->log("logMessage", Str(id) + " " + (text ? Str(text) : Str(s)));
        return Status(CMPI_RC_OK);
    });
}

// Follows the same rule as logMessage, with the component in place of the id; the level is
// dropped.
CMPIStatus EfTrace(const CMPIBroker *mb, int, const char *component, const char *text,
                   const CMPIString *string)
{
    return GuardStatus([&] {
        HostCore *core = HostCore::FromBroker(mb);
        if (core == nullptr)
            return Status(CMPI_RC_ERR_INVALID_HANDLE);
        const char *s = string ? static_cast<const char *>(string->hdl) : nullptr;
        core->log("trace", Str(component) + " " + (text ? Str(text) : Str(s)));
        return Status(CMPI_RC_OK);
    });
}

CMPIError *EfNewCMPIError(const CMPIBroker *, const char *, const char *, const char *,
                          CMPIErrorSeverity, CMPIErrorProbableCause, CMPIrc, CMPIStatus *rc)
{
    SetRc(rc, CMPI_RC_ERR_NOT_SUPPORTED);
    return nullptr;
}

CMPIStatus EfOpenMessageFile(const CMPIBroker *, const char *, CMPIMsgFileHandle *handle)
{
    // Cleared even though the call is refused, so a caller that ignores the status does not go on
    // with an uninitialised handle.
    if (handle)
        *handle = nullptr;
    return Status(CMPI_RC_ERR_NOT_SUPPORTED);
}

CMPIStatus EfCloseMessageFile(const CMPIBroker *, CMPIMsgFileHandle)
{
    return Status(CMPI_RC_ERR_NOT_SUPPORTED);
}

// ---- operating-system services ----

char *XResolveFileName(const char *) { return nullptr; }

// Carries the thread id in the returned pointer, with null meaning the thread was not started.
// With detached set the thread's resources are freed when it ends, and its id must not be given to
// XJoinThread or XCancelThread afterwards.
CMPI_THREAD_TYPE XNewThread(CMPI_THREAD_RETURN(CMPI_THREAD_CDECL *start)(void *), void *parm,
                            int detached)
{
    pthread_t t;
    if (start == nullptr || pthread_create(&t, nullptr, start, parm) != 0)
        return nullptr;
    if (detached)
        pthread_detach(t);
    // Fails the build on a platform where the cast below would cut the id short.
    static_assert(sizeof(pthread_t) <= sizeof(void *), "thread id must fit a pointer");
    return reinterpret_cast<void *>(t);
}

// Blocks until the thread ends and returns 0 or an error number. A thread may be joined once;
// after that its id is no longer valid.
int XJoinThread(CMPI_THREAD_TYPE thread, CMPI_THREAD_RETURN *retval)
{
    return pthread_join(reinterpret_cast<pthread_t>(thread), retval);
}

// pthread_exit does not return, so the int result is never produced.
int XExitThread(CMPI_THREAD_RETURN code) { pthread_exit(code); }

// Only requests cancellation: the thread ends when it reaches a cancellation point, and unless
// detached it must still be joined.
int XCancelThread(CMPI_THREAD_TYPE thread)
{
    return pthread_cancel(reinterpret_cast<pthread_t>(thread));
}

int XThreadSleep(CMPIUint32 msec)
{
    struct timespec ts;
    // Splits milliseconds into seconds and nanoseconds: 2500 becomes 2 s and 500000000 ns. The
    // remainder is at most 999 ms, which keeps tv_nsec below the limit of one billion.
    ts.tv_sec = static_cast<time_t>(msec / 1000);
    ts.tv_nsec = static_cast<long>(msec % 1000) * 1000000L;
    // When a signal interrupts the sleep, nanosleep writes the time left back into ts, so the loop
    // sleeps the rest and does not start over.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
    return 0;
}

// The caller's int is used directly as the pthread once flag, so it must start as
// PTHREAD_ONCE_INIT and outlive all callers. Threads that arrive while init runs wait until it has
// finished.
int XThreadOnce(int *once, void (*init)(void))
{
    static_assert(sizeof(pthread_once_t) == sizeof(int), "once flag is an int");
    if (once == nullptr || init == nullptr)
        return EINVAL;
    return pthread_once(reinterpret_cast<pthread_once_t *>(once), init);
}

int XCreateThreadKey(CMPI_THREAD_KEY_TYPE *key, void (*cleanup)(void *))
{
    pthread_key_t k;
    if (key == nullptr)
        return EINVAL;
    const int r = pthread_key_create(&k, cleanup);
    // Written only on success, so after a failure the caller's key keeps its old value. The
    // cleanup function runs at thread exit for threads whose value is not null.
    if (r == 0)
        *key = static_cast<CMPI_THREAD_KEY_TYPE>(k);
    return r;
}

// Deleting a key does not run its cleanup function; values still stored in threads are the
// caller's to free.
int XDestroyThreadKey(CMPI_THREAD_KEY_TYPE key)
{
    return pthread_key_delete(static_cast<pthread_key_t>(key));
}

// Returns null both for a thread that has set no value and for one that stored null.
void *XGetThreadSpecific(CMPI_THREAD_KEY_TYPE key)
{
    return pthread_getspecific(static_cast<pthread_key_t>(key));
}

int XSetThreadSpecific(CMPI_THREAD_KEY_TYPE key, void *value)
{
    return pthread_setspecific(static_cast<pthread_key_t>(key), value);
}

// Gives a heap-allocated mutex that the caller must hand to XDestroyMutex. It is recursive: a
// thread that holds it may lock it again, and must unlock it as many times as it locked it. The
// int argument is ignored.
CMPI_MUTEX_TYPE XNewMutex(int)
{
    auto *m = static_cast<pthread_mutex_t *>(std::malloc(sizeof(pthread_mutex_t)));
    if (m == nullptr)
        return nullptr;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(m, &attr);
    pthread_mutexattr_destroy(&attr);
    return m;
}

// Null is ignored. The mutex must be unlocked and out of use, as its memory goes back to the heap
// here.
void XDestroyMutex(CMPI_MUTEX_TYPE m)
{
    if (m) {
        pthread_mutex_destroy(static_cast<pthread_mutex_t *>(m));
        std::free(m);
    }
}

// Returns nothing, so neither a null mutex nor a failed lock is reported; with null the caller
// goes on without exclusion.
void XLockMutex(CMPI_MUTEX_TYPE m)
{
    if (m)
        pthread_mutex_lock(static_cast<pthread_mutex_t *>(m));
}

void XUnlockMutex(CMPI_MUTEX_TYPE m)
{
    if (m)
        pthread_mutex_unlock(static_cast<pthread_mutex_t *>(m));
}

// Default attributes also fix the clock that timed waits on this condition use, the realtime
// clock.
CMPI_COND_TYPE XNewCondition(int)
{
    auto *c = static_cast<pthread_cond_t *>(std::malloc(sizeof(pthread_cond_t)));
    if (c)
        pthread_cond_init(c, nullptr);
    return c;
}

void XDestroyCondition(CMPI_COND_TYPE c)
{
    if (c) {
        pthread_cond_destroy(static_cast<pthread_cond_t *>(c));
        std::free(c);
    }
}

// The caller must hold m exactly once. These mutexes are recursive, and a wait on one locked twice
// may not really let it go, so the thread meant to signal could never get in. Waits can also end
// without a signal, so the condition has to be tested again in a loop.
int XCondWait(CMPI_COND_TYPE c, CMPI_MUTEX_TYPE m)
{
    if (c == nullptr || m == nullptr)
        return EINVAL;
    return pthread_cond_wait(static_cast<pthread_cond_t *>(c), static_cast<pthread_mutex_t *>(m));
}

// The time in wait is an absolute point on the realtime clock, not a duration: to wait two
// seconds, pass the current time plus two. When it passes, ETIMEDOUT is returned and m is held
// again, as after a normal wake-up.
int XTimedCondWait(CMPI_COND_TYPE c, CMPI_MUTEX_TYPE m, struct timespec *wait)
{
    if (c == nullptr || m == nullptr || wait == nullptr)
        return EINVAL;
    return pthread_cond_timedwait(static_cast<pthread_cond_t *>(c),
                                  static_cast<pthread_mutex_t *>(m), wait);
}

int XSignalCondition(CMPI_COND_TYPE c)
{
    if (c == nullptr)
        return EINVAL;
    // Wakes at least one waiting thread if there is one. A signal sent while nobody waits is lost,
    // which is why waiters must test their condition before waiting.
    return pthread_cond_signal(static_cast<pthread_cond_t *>(c));
}

// ---- memory services: plain heap memory; broker objects belong to the arena ----

CMPIGcStat *MfMark(const CMPIBroker *, CMPIStatus *rc)
{
    // Marks are refused, so there is no mark to release and MfRelease refuses as well.
    SetRc(rc, CMPI_RC_ERR_NOT_SUPPORTED);
    return nullptr;
}
CMPIStatus MfRelease(const CMPIBroker *, const CMPIGcStat *)
{
    return Status(CMPI_RC_ERR_NOT_SUPPORTED);
}
// The broker handle is ignored in these heap functions, so they work with any broker pointer. The
// caller owns the memory and gives it back through MfFree; the arena does not know of it and will
// not free it when a scope closes.
void *MfMalloc(const CMPIBroker *, size_t size) { return std::malloc(size); }
void *MfCalloc(const CMPIBroker *, size_t n, size_t size) { return std::calloc(n, size); }
void *MfRealloc(const CMPIBroker *, void *ptr, size_t size) { return std::realloc(ptr, size); }
// The copy comes from malloc, so it is freed through MfFree like the rest.
char *MfStrDup(const CMPIBroker *, const char *s) { return s ? strdup(s) : nullptr; }
void MfFree(const CMPIBroker *, void *ptr) { std::free(ptr); }
// Explicit frees free at once in strict mode, as release() does.
template <class Obj>
void FreeNow(Obj *obj)
{
    // The As function of the caller yields null for a pointer it does not accept, and the free
    // then does nothing. Otherwise the object's own core releases it, not the broker passed to the
    // memory call, which is not looked at.
    if (obj != nullptr)
        obj->core->release(obj);
}
void MfFreeInstance(const CMPIBroker *, CMPIInstance *i) { FreeNow(AsInstance(i)); }
void MfFreeObjectPath(const CMPIBroker *, CMPIObjectPath *p) { FreeNow(AsPath(p)); }
void MfFreeArgs(const CMPIBroker *, CMPIArgs *a) { FreeNow(AsArgs(a)); }
void MfFreeString(const CMPIBroker *, CMPIString *s) { FreeNow(AsString(s)); }
void MfFreeArray(const CMPIBroker *, CMPIArray *a) { FreeNow(AsArray(a)); }
void MfFreeDateTime(const CMPIBroker *, CMPIDateTime *d) { FreeNow(AsDateTime(d)); }
void MfFreeSelectExp(const CMPIBroker *, CMPISelectExp *se) { FreeNow(AsSelectExp(se)); }

// ---- the tables ----

#define CMPIHOST_BFT(version, caps)                                                          \
    {                                                                                        \
        caps, version, "cmpihost", BkPrepareAttachThread, BkAttachThread, BkDetachThread,   \
            BkDeliverIndication, BkEnumerateInstanceNames, BkGetInstance, BkCreateInstance, \
            BkModifyInstance, BkDeleteInstance, BkExecQuery, BkEnumerateInstances,          \
            BkAssociators, BkAssociatorNames, BkReferences, BkReferenceNames,               \
            BkInvokeMethod, BkSetProperty, BkGetProperty                                    \
    }

// The entries are positional and must follow the field order of CMPIBrokerFT. The compiler catches
// only differing signatures: BkAttachThread and BkDetachThread have the same one, so swapping them
// would build and misbehave.
CMPIBrokerFT gBft = CMPIHOST_BFT(200, CMPI_MB_InstanceManipulation |
                                          CMPI_MB_OSEncapsulationSupport |
                                          CMPI_MB_Supports_MemEnhancements);
// Has the same functions as the full table but version 0 and no CMPI_MB_Supports_MemEnhancements,
// in step with the legacy set having no memory table.
CMPIBrokerFT gBftLegacy =
    CMPIHOST_BFT(0, CMPI_MB_InstanceManipulation | CMPI_MB_OSEncapsulationSupport);
#undef CMPIHOST_BFT

// Positional as well. EfLogMessage and EfTrace share a signature, so the compiler would not notice
// them changing places.
CMPIBrokerEncFT gEft = {
    200,          EfNewInstance,   EfNewObjectPath,         EfNewArgs,
    EfNewString,  EfNewArray,      EfNewDateTime,           EfNewDateTimeFromBinary,
    EfNewDateTimeFromChars, EfNewSelectExp, EfClassPathIsA, EfToString,
    EfIsOfType,   EfGetType,       EfGetMessage,            EfLogMessage,
    EfTrace,      EfNewCMPIError,  EfOpenMessageFile,       EfCloseMessageFile,
    EfGetMessage2,
};
// The error, message-file and getMessage2 slots are null although the version still reads 200. A
// provider has to test the pointers, as the version number does not reveal the gap.
CMPIBrokerEncFT gEftLegacy = {
    200,          EfNewInstance,   EfNewObjectPath,         EfNewArgs,
    EfNewString,  EfNewArray,      EfNewDateTime,           EfNewDateTimeFromBinary,
    EfNewDateTimeFromChars, EfNewSelectExp, EfClassPathIsA, EfToString,
    EfIsOfType,   EfGetType,       EfGetMessage,            EfLogMessage,
    EfTrace,      nullptr,         nullptr,                 nullptr,
    nullptr,
};

// The lock, unlock and destroy functions for mutexes share one signature, so their order here
// needs care.
CMPIBrokerExtFT gXft = {
    200,              XResolveFileName,  XNewThread,         XJoinThread,
    XExitThread,      XCancelThread,     XThreadSleep,       XThreadOnce,
    XCreateThreadKey, XDestroyThreadKey, XGetThreadSpecific, XSetThreadSpecific,
    XNewMutex,        XDestroyMutex,     XLockMutex,         XUnlockMutex,
    XNewCondition,    XDestroyCondition, XCondWait,          XTimedCondWait,
    XSignalCondition,
};
// Join, exit, cancel, sleep and signal are null here, again under version 200. A thread can be
// started through this table but not joined through it.
CMPIBrokerExtFT gXftLegacy = {
    200,              XResolveFileName,  XNewThread,         nullptr,
    nullptr,          nullptr,           nullptr,            XThreadOnce,
    XCreateThreadKey, XDestroyThreadKey, XGetThreadSpecific, XSetThreadSpecific,
    XNewMutex,        XDestroyMutex,     XLockMutex,         XUnlockMutex,
    XNewCondition,    XDestroyCondition, XCondWait,          XTimedCondWait,
    nullptr,
};

// Takes the same functions for all brokers: the typed frees reach the right core through the
// object they are given.
CMPIBrokerMemFT gMft = {
    200,          MfMark,         MfRelease,        MfMalloc,       MfCalloc,
    MfRealloc,    MfStrDup,       MfFree,           MfFreeInstance, MfFreeObjectPath,
    MfFreeArgs,   MfFreeString,   MfFreeArray,      MfFreeDateTime, MfFreeSelectExp,
};

// The order is up-calls, factories, operating-system services, memory services. The tables are
// static, so these pointers stay valid for the life of the program.
const BrokerTables kFull = {&gBft, &gEft, &gXft, &gMft};
// The memory table is a null pointer here, not a table of null entries, so code must test the
// pointer itself before reading any slot.
const BrokerTables kLegacy = {&gBftLegacy, &gEftLegacy, &gXftLegacy, nullptr};

}  // namespace

// Returns a reference to one shared set, so hosts that use it see the same tables and a change to
// an entry would reach them all.
const BrokerTables &FullBrokerTables() { return kFull; }
const BrokerTables &LegacyBrokerTables() { return kLegacy; }

}  // namespace cmpihost::detail
