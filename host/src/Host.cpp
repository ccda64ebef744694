/*
 * Implements the host object that tests or drives CMPI providers: it makes broker-side objects,
 * sends operations to the provider registered for a class and turns the answers into plain C++
 * values. Most operations share one path, Run, which finds the provider, calls its table entry
 * with a fresh result object and copies status, message and records into an OpResult. Objects come
 * from the shared HostCore as bare CMPI pointers, so a pointer is usable only while the arena
 * keeps its object. A strict operation and a Request each open an arena scope and close it at
 * their end. The Read functions turn such objects back into values that do not depend on the
 * arena.
 */
#include "cmpihost/Host.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "Dispatch.h"
#include "HostCore.h"
#include "ProviderLoader.h"
#include "Values.h"
#include "cmpihost/Text.h"

namespace cmpihost {

using detail::HostCore;
using detail::MiKind;

// The message part appears only when one is set, so a status of 1 gives "1 (name)" or "1 (name):
// text".
std::string OpResult::describe() const
{
    std::string out = std::to_string(rc) + " (" + StatusName(rc) + ")";
    if (message)
        out += ": " + *message;
    return out;
}

// ---- PropertyList ----

PropertyList::PropertyList(std::vector<std::string> names) : names_(std::move(names)) {}
// Only the names are copied. The cached pointers refer to the strings of the other list and would
// dangle once that list is changed or destroyed; get() builds new ones.
PropertyList::PropertyList(const PropertyList &other) : names_(other.names_) {}
PropertyList &PropertyList::operator=(const PropertyList &other)
{
    names_ = other.names_;
    // The cached pointers referred to the old strings, so they are dropped along with them.
    pointers_.clear();
    return *this;
}

// Builds the null-terminated array that a CMPI entry takes. Without a list it returns null, which
// means no filter; an empty list gives an array holding just the terminator, which selects no
// properties. For two names the array has three elements. It stays valid until the next get(), an
// assignment or the end of this object.
const char **PropertyList::get() const
{
    if (!names_)
        return nullptr;
    pointers_.clear();
    for (const std::string &n : *names_)
        pointers_.push_back(n.c_str());
    pointers_.push_back(nullptr);
    return pointers_.data();
}

// Just the exact text "1" turns strict mode on; an unset variable, "true" or "01" leaves it off.
bool StrictByDefault()
{
    const char *flag = std::getenv("CMPIHOST_STRICT");
    return flag != nullptr && std::strcmp(flag, "1") == 0;
}

// ---- Host ----

Host::Host(HostOptions options) : core_(std::make_unique<HostCore>(options)) {}

Host::~Host()
{
    try {
        // Must run in the destructor body, while core_ still exists; the member itself is
        // destroyed after the body ends.
        detail::UnloadProviders(*core_);
    } catch (...) {
        // A destructor must not throw; the arena is freed regardless.
    }
}

const CMPIBroker *Host::broker() const { return core_->broker(); }
const HostOptions &Host::options() const { return core_->options; }

LoadResult Host::loadProvider(const std::string &library, const std::string &providerName,
                              const std::vector<std::string> &classNames)
{
    return detail::LoadProvider(*core_, library, providerName, classNames);
}

// Looks at the class alone, not the MI kind, so true does not promise that both instance and
// method operations can be routed.
bool Host::hasProviderFor(std::string_view className) const
{
    return core_->providerFor(className) != nullptr;
}

namespace {

// Accepts a const CMPI pointer but returns the host's own object for changing, since the const
// belongs to the CMPI signature and not to the data behind it.
detail::PathObj *PathOrThrow(const CMPIObjectPath *p)
{
    detail::PathObj *obj = detail::AsPath(p);
    if (obj == nullptr)
        throw std::invalid_argument("not an object path of a host");
    return obj;
}

// Sets a named value with at most one entry per name: storing Id=1 and then Id=2 leaves a single
// Id of 2 in its first position. A new name goes to the end. The value is deep-copied so that the
// list shares nothing with the caller.
void StoreNamed(NamedValues &list, std::string_view name, const Value &value)
{
    if (NamedValue *e = FindNamedEntry(list, name))
        e->value = DeepCopy(value);
    else
        list.push_back({std::string(name), DeepCopy(value)});
}

}  // namespace

CMPIContext *Host::newContext(std::string_view user, CMPIFlags invocationFlags)
{
    // No lock is taken here, because no other thread can know the context before it is returned.
    detail::ContextObj *ctx = core_->makeContext();
    if (!user.empty())
        ctx->entries.push_back({CMPIPrincipal, Value::string(user)});
    // Added even when the flags are zero, so a provider finds this entry in every context made
    // here; the principal is present only for a non-empty user.
    ctx->entries.push_back({CMPIInvocationFlags, Value::uint32(invocationFlags)});
    return &ctx->shell.cmpi;
}

void Host::addContextEntry(const CMPIContext *ctx, std::string_view name, const Value &value)
{
    detail::ContextObj *obj = detail::AsContext(ctx);
    if (obj == nullptr)
        throw std::invalid_argument("not a context of a host");
    // The same mutex guards the copy in ReadContext, so entries can be added while another thread
    // reads them.
    std::lock_guard<std::mutex> lock(obj->mu);
    StoreNamed(obj->entries, name, value);
}

CMPIObjectPath *Host::newObjectPath(std::string_view nameSpace, std::string_view className)
{
    ObjectPathData d;
    d.nameSpace = std::string(nameSpace);
    d.className = std::string(className);
    return newObjectPath(d);
}

// The other ways of making a path end here. Value::refOf puts the data into the pointer-held form
// that makePath takes.
CMPIObjectPath *Host::newObjectPath(const ObjectPathData &path)
{
    return &core_->makePath(Value::refOf(path).ref)->shell.cmpi;
}

// Unparsable text throws with the parser's reason in the message, so this never returns null for
// bad input.
CMPIObjectPath *Host::parseObjectPath(std::string_view text)
{
    std::string error;
    const auto path = ParsePath(text, &error);
    if (!path)
        throw std::invalid_argument("bad object path '" + std::string(text) + "': " + error);
    return newObjectPath(*path);
}

// Changes the path object in place, so whoever holds the same pointer sees the key. No lock is
// taken, unlike for context entries.
void Host::addKey(const CMPIObjectPath *path, std::string_view name, const Value &value)
{
    StoreNamed(PathOrThrow(path)->data->keys, name, value);
}

CMPIInstance *Host::newInstance(const InstanceData &instance)
{
    return &core_->makeInstance(Value::instanceOf(instance).instance)->shell.cmpi;
}

CMPIArgs *Host::newArgs(const ArgsData &args)
{
    return &core_->makeArgs(Value::argsOf(args).args)->shell.cmpi;
}

void Host::addArg(const CMPIArgs *args, std::string_view name, const Value &value)
{
    detail::ArgsObj *obj = detail::AsArgs(args);
    if (obj == nullptr)
        throw std::invalid_argument("not an argument list of a host");
    StoreNamed(obj->data->args, name, value);
}

CMPIString *Host::newString(std::string_view text)
{
    return &core_->makeString(std::string(text))->shell.cmpi;
}

CMPIDateTime *Host::newDateTime(const DateTime &dt) { return &core_->makeDateTime(dt)->shell.cmpi; }

CMPIArray *Host::newArray(CMPIType elementType, const std::vector<Value> &elements)
{
    return &core_->makeArray(Value::arrayOf(elementType, elements).array)->shell.cmpi;
}

CMPIResult *Host::newResult() { return &core_->makeResult()->shell.cmpi; }

// Uses snapshot() to look at the records, where Run uses take() to collect them at the end of an
// operation.
Records Host::records(const CMPIResult *result) const
{
    detail::ResultObj *obj = detail::AsResult(result);
    if (obj == nullptr)
        throw std::invalid_argument("not a result of a host");
    return obj->recorder->snapshot();
}

// ---- operations ----

namespace {

// Common frame of the operations. The call argument returns false when the provider's table lacks
// the entry, and otherwise stores the provider's status in st and returns true. Routing failures
// and missing entries become statuses in the OpResult, not exceptions.
template <class Call>
OpResult Run(HostCore &core, const CMPIContext *ctx, const CMPIObjectPath *path, MiKind kind,
             Call &&call)
{
    OpResult out;
    // Strict: what the operation makes is freed when it returns, after its
    // results were copied into out.
    // A clone the provider still holds at the end is reported and stays.
    struct OperationScope {
        explicit OperationScope(detail::Arena &a) : arena(a)
        {
            // Set before open() to mark the scope as belonging to one operation.
            scope.request = true;
            arena.open(scope);
        }
        ~OperationScope() { arena.close(scope, ReportUnreleased); }
        static void ReportUnreleased(detail::Object *clone)
        {
            clone->core->reportMisuse(MisuseKind::UnreleasedClone, clone);
        }
        detail::Arena &arena;
        detail::Arena::Scope scope;
    };
    // The optional makes the scope conditional, and emplace builds it in place, so open() and
    // close() get the same Scope object. Its destructor covers every return below as well as
    // exceptions.
    std::optional<OperationScope> strictScope;
    if (core.options.strict)
        strictScope.emplace(core.arena());
    // The route holds a shared_ptr, which keeps the provider object alive for the whole call.
    const detail::Route route = detail::RouteFor(core, path, kind);
    if (!route.provider) {
        out.rc = route.rc;
        out.message = route.why;
        return out;
    }
    if (ctx == nullptr)
        ctx = &core.makeContext()->shell.cmpi;
    detail::ResultObj *result = core.makeResult();
    CMPIStatus st{CMPI_RC_OK, nullptr};
    if (!call(*route.provider, ctx, &result->shell.cmpi, st)) {
        out.rc = CMPI_RC_ERR_NOT_SUPPORTED;
        out.message = "provider " + route.provider->name + " leaves this entry empty";
        return out;
    }
    // Status and records are taken independently: a provider that returns two instances and then
    // fails yields its error code together with both records.
    out.rc = st.rc;
    // The text is copied into the OpResult here because a strict scope may free the CMPI string on
    // return. A message without a handle counts as no message.
    if (st.msg != nullptr && st.msg->hdl != nullptr)
        out.message = static_cast<const char *>(st.msg->hdl);
    // Has to happen before the return, while the result object still exists.
    out.records = result->recorder->take();
    return out;
}

// Calls an instance-MI entry when the provider's table has it.
#define CMPIHOST_INSTANCE_CALL(entry, ...)                                                  \
    [&](detail::LoadedProvider &p, const CMPIContext *c, const CMPIResult *r,              \
        CMPIStatus &st) {                                                                  \
        CMPIInstanceMI *mi = p.instanceMI;                                                 \
        if (mi->ft->entry == nullptr)                                                      \
            return false;                                                                  \
        st = mi->ft->entry(mi, c, r, __VA_ARGS__);                                         \
        return true;                                                                       \
    }

}  // namespace

// The class path serves twice: Run routes by it, and the provider receives the same pointer.
OpResult Host::enumerateInstanceNames(const CMPIContext *ctx, const CMPIObjectPath *classPath)
{
    return Run(*core_, ctx, classPath, MiKind::Instance,
               CMPIHOST_INSTANCE_CALL(enumerateInstanceNames, classPath));
}

OpResult Host::enumerateInstances(const CMPIContext *ctx, const CMPIObjectPath *classPath,
                                  const PropertyList &properties)
{
    // Fetched once before the call; the array belongs to the caller's list, which outlives Run.
    const char **props = properties.get();
    return Run(*core_, ctx, classPath, MiKind::Instance,
               CMPIHOST_INSTANCE_CALL(enumerateInstances, classPath, props));
}

OpResult Host::getInstance(const CMPIContext *ctx, const CMPIObjectPath *instPath,
                           const PropertyList &properties)
{
    const char **props = properties.get();
    return Run(*core_, ctx, instPath, MiKind::Instance,
               CMPIHOST_INSTANCE_CALL(getInstance, instPath, props));
}

OpResult Host::createInstance(const CMPIContext *ctx, const CMPIObjectPath *classPath,
                              const CMPIInstance *instance)
{
    return Run(*core_, ctx, classPath, MiKind::Instance,
               CMPIHOST_INSTANCE_CALL(createInstance, classPath, instance));
}

OpResult Host::modifyInstance(const CMPIContext *ctx, const CMPIObjectPath *instPath,
                              const CMPIInstance *instance, const PropertyList &properties)
{
    const char **props = properties.get();
    return Run(*core_, ctx, instPath, MiKind::Instance,
               CMPIHOST_INSTANCE_CALL(modifyInstance, instPath, instance, props));
}

OpResult Host::deleteInstance(const CMPIContext *ctx, const CMPIObjectPath *instPath)
{
    return Run(*core_, ctx, instPath, MiKind::Instance,
               CMPIHOST_INSTANCE_CALL(deleteInstance, instPath));
}

// Routing follows classPath; the query text is not examined here and goes to the provider
// unchanged with its language.
OpResult Host::execQuery(const CMPIContext *ctx, const CMPIObjectPath *classPath,
                         const char *query, const char *language)
{
    return Run(*core_, ctx, classPath, MiKind::Instance,
               CMPIHOST_INSTANCE_CALL(execQuery, classPath, query, language));
}

#undef CMPIHOST_INSTANCE_CALL

OpResult Host::invokeMethod(const CMPIContext *ctx, const CMPIObjectPath *objPath,
                            const char *method, const CMPIArgs *in, CMPIArgs *out)
{
    // Missing lists are made before Run opens its strict scope. The output list is read after Run
    // returns, so one made inside that scope would already be freed.
    if (in == nullptr)
        in = newArgs();
    if (out == nullptr)
        out = newArgs();
    OpResult result = Run(*core_, ctx, objPath, MiKind::Method,
                          [&](detail::LoadedProvider &p, const CMPIContext *c,
                              const CMPIResult *r, CMPIStatus &st) {
                              CMPIMethodMI *mi = p.methodMI;
                              if (mi->ft->invokeMethod == nullptr)
                                  return false;
                              st = mi->ft->invokeMethod(mi, c, r, objPath, method, in, out);
                              return true;
                          });
    // Filled whatever the status is, so arguments set before a failure are still visible. The
    // values are copied out of the list, which stays usable by the caller.
    if (detail::ArgsObj *o = detail::AsArgs(out))
        result.outArgs = *Value::argsOf(*o->data).args;
    return result;
}

// Calls the provider's cleanup entries directly rather than through Run, as there is no object
// path and no result. Missing MIs or entries are skipped, and if neither exists the outcome is OK.
OpResult Host::cleanup(std::string_view className, bool terminating)
{
    OpResult out;
    auto provider = core_->providerFor(className);
    if (!provider) {
        out.rc = CMPI_RC_ERR_INVALID_CLASS;
        out.message = "no provider registered for class " + std::string(className);
        return out;
    }
    CMPIContext *ctx = newContext();
    const CMPIBoolean flag = terminating ? 1 : 0;
    CMPIStatus first{CMPI_RC_OK, nullptr};
    if (provider->instanceMI && provider->instanceMI->ft->cleanup)
        first = provider->instanceMI->ft->cleanup(provider->instanceMI, ctx, flag);
    if (provider->methodMI && provider->methodMI->ft->cleanup) {
        const CMPIStatus st = provider->methodMI->ft->cleanup(provider->methodMI, ctx, flag);
        // Both entries run even if the first fails, and the first failure wins: 0 then 4 reports
        // 4, while 1 then 4 reports 1. The message comes from the same status as the code.
        if (first.rc == CMPI_RC_OK)
            first = st;
    }
    out.rc = first.rc;
    if (first.msg != nullptr && first.msg->hdl != nullptr)
        out.message = static_cast<const char *>(first.msg->hdl);
    return out;
}

// ---- faults, log, memory ----

void Host::setFaults(const Faults &faults) { core_->setFaults(faults); }
Faults Host::faults() const { return core_->faults(); }
std::vector<Call> Host::calls() const { return core_->calls(); }

std::vector<std::string> Host::callTexts() const
{
    std::vector<std::string> out;
    for (const Call &c : core_->calls())
        out.push_back(c.text());
    return out;
}

// An empty detail matches any call of the entry. With calls (e, a) and (e, b), asking for e alone
// gives 2 and asking for e with a gives 1. Both comparisons are exact.
std::size_t Host::countCalls(std::string_view entry, std::string_view detail) const
{
    std::size_t n = 0;
    for (const Call &c : core_->calls())
        if (c.entry == entry && (detail.empty() || c.detail == detail))
            ++n;
    return n;
}

void Host::clearCalls() { core_->clearCalls(); }
std::vector<Misuse> Host::misuses() const { return core_->misuses(); }
void Host::clearMisuses() { core_->clearMisuses(); }
unsigned long long Host::brokerCalls() const { return core_->brokerCalls(); }
void Host::setCallLogging(bool on) { core_->setLogging(on); }
std::size_t Host::objectCount() const { return core_->arena().globalCount(); }
long Host::liveObjects() const { return core_->liveObjects(); }
// Pointers to the released objects must not be used afterwards; copy what is still needed with
// Read first.
void Host::releaseObjects() { core_->arena().releaseGlobal(); }

// ---- Request ----

struct Request::Frame {
    detail::Arena *arena = nullptr;
    detail::Arena::Scope scope;
};

// Keeps a plain pointer to the host's arena, so the host must outlive the request. The frame sits
// on the heap, which gives the scope a fixed address between open and close.
Request::Request(Host &host) : frame_(std::make_unique<Frame>())
{
    frame_->arena = &host.core().arena();
    frame_->arena->open(frame_->scope);
}

// Closes without a report callback, unlike the strict scope in Run.
Request::~Request() { frame_->arena->close(frame_->scope); }

std::size_t Request::objectCount() const { return frame_->scope.objects.size(); }

// ---- read-back ----

namespace {
// Turns the null that the As... lookups give for a foreign pointer into an exception, so the Read
// functions can dereference the result directly.
template <class T>
T *OrThrow(T *obj, const char *what)
{
    if (obj == nullptr)
        throw std::invalid_argument(std::string("not a ") + what + " made by a host");
    return obj;
}
}  // namespace

// Wrapping the data in a Value and copying that out gives the caller its own data, which remains
// usable after the object's scope has closed.
InstanceData Read(const CMPIInstance *instance)
{
    return *Value::instanceOf(*OrThrow(detail::AsInstance(instance), "instance")->data).instance;
}

ObjectPathData Read(const CMPIObjectPath *path)
{
    return *Value::refOf(*OrThrow(detail::AsPath(path), "object path")->data).ref;
}

ArgsData Read(const CMPIArgs *args)
{
    return *Value::argsOf(*OrThrow(detail::AsArgs(args), "argument list")->data).args;
}

DateTime Read(const CMPIDateTime *dateTime)
{
    return OrThrow(detail::AsDateTime(dateTime), "date-time")->value;
}

// The element type is passed on separately, so an empty array keeps its type too.
ArrayData Read(const CMPIArray *array)
{
    const auto *obj = OrThrow(detail::AsArray(array), "array");
    return *Value::arrayOf(obj->data->elementType, obj->data->elements).array;
}

std::string Read(const CMPIString *string) { return OrThrow(detail::AsString(string), "string")->text; }

NamedValues ReadContext(const CMPIContext *ctx)
{
    const auto *obj = OrThrow(detail::AsContext(ctx), "context");
    // The returned copy is made before the lock is released, so it never shows a half-added entry.
    std::lock_guard<std::mutex> lock(obj->mu);
    return obj->entries;
}

// A data item that cannot be converted throws with the status name rather than giving back an
// empty Value.
Value Read(const CMPIData &data)
{
    Value v;
    const CMPIrc rc = detail::ValueFromData(data, v);
    if (rc != CMPI_RC_OK)
        throw std::invalid_argument("data item cannot be read: " + StatusName(rc));
    return v;
}

}  // namespace cmpihost
