/*
 * Builds the CMPIBroker record that providers call through and makes the objects behind it,
 * choosing full or legacy function tables once, at construction. The make functions set a table
 * pointer and pass the object through adopt, which hands ownership to the arena and returns a raw
 * pointer. The provider list, fault rules, misuse records and call log have a mutex each, and
 * their getters return copies so that callers work without a lock. Strict mode decides what
 * release does with an object.
 */
#include "HostCore.h"

#include <algorithm>

#include "Indications.h"

namespace cmpihost::detail {

HostCore::HostCore(const HostOptions &opts)
    : options(opts),
      tables(opts.legacyTables ? LegacyObjectTables() : FullObjectTables()),
      indications_(std::make_unique<IndicationHub>()),
      logging_(opts.callLog)
{
    // Same switch as for tables above, so the broker record and the objects made for it are both
    // full or both legacy.
    const BrokerTables &bt = opts.legacyTables ? LegacyBrokerTables() : FullBrokerTables();
    broker_.cmpi.hdl = this;
    broker_.cmpi.bft = bt.bft;
    broker_.cmpi.eft = bt.eft;
    broker_.cmpi.xft = bt.xft;
    broker_.cmpi.mft = bt.mft;
    broker_.core = this;
}

// Defined here because the header only forward-declares IndicationHub, and destroying the
// unique_ptr needs the complete type.
HostCore::~HostCore() = default;

// Recovers the core from the handle set by the constructor. The bft test comes before the cast, so
// a broker record with some other function table gives null instead of a wrongly typed pointer.
HostCore *HostCore::FromBroker(const CMPIBroker *mb)
{
    if (mb == nullptr || mb->hdl == nullptr)
        return nullptr;
    if (mb->bft != FullBrokerTables().bft && mb->bft != LegacyBrokerTables().bft)
        return nullptr;
    return static_cast<HostCore *>(mb->hdl);
}

template <class T>
T *HostCore::adopt(std::unique_ptr<T> obj)
{
    T *raw = obj.get();
    raw->shell.self = raw;
    raw->type = T::kType;
    // Strings arrive with the handle already on their characters; the other types get their own
    // address.
    if (raw->shell.cmpi.hdl == nullptr)
        raw->shell.cmpi.hdl = raw;
    // T is fixed here, so code that holds just an Object pointer can still clear the handle in the
    // right shell.
    raw->clearHandle = [](Object *o) { static_cast<T *>(o)->shell.cmpi.hdl = nullptr; };
    arena_.adopt(std::move(obj));
    return raw;
}

StringObj *HostCore::makeString(std::string text)
{
    auto obj = std::make_unique<StringObj>(this, std::move(text));
    // Taken after the text has moved into the object, because a short string's buffer can change
    // address in a move. The handle holds only while obj->text is left unchanged.
    obj->shell.cmpi.hdl = const_cast<char *>(obj->text.c_str());
    obj->shell.cmpi.ft = tables.string;
    return adopt(std::move(obj));
}

PathObj *HostCore::makePath(std::shared_ptr<ObjectPathData> data)
{
    auto obj = std::make_unique<PathObj>(this, std::move(data));
    obj->shell.cmpi.ft = tables.path;
    return adopt(std::move(obj));
}

InstanceObj *HostCore::makeInstance(std::shared_ptr<InstanceData> data)
{
    auto obj = std::make_unique<InstanceObj>(this, std::move(data));
    obj->shell.cmpi.ft = tables.instance;
    return adopt(std::move(obj));
}

ArgsObj *HostCore::makeArgs(std::shared_ptr<ArgsData> data)
{
    auto obj = std::make_unique<ArgsObj>(this, std::move(data));
    obj->shell.cmpi.ft = tables.args;
    return adopt(std::move(obj));
}

ArrayObj *HostCore::makeArray(std::shared_ptr<ArrayData> data)
{
    auto obj = std::make_unique<ArrayObj>(this, std::move(data));
    obj->shell.cmpi.ft = tables.array;
    return adopt(std::move(obj));
}

DateTimeObj *HostCore::makeDateTime(const DateTime &value)
{
    auto obj = std::make_unique<DateTimeObj>(this, value);
    obj->shell.cmpi.ft = tables.dateTime;
    return adopt(std::move(obj));
}

ContextObj *HostCore::makeContext()
{
    auto obj = std::make_unique<ContextObj>(this);
    obj->shell.cmpi.ft = tables.context;
    return adopt(std::move(obj));
}

ResultObj *HostCore::makeResult()
{
    auto obj = std::make_unique<ResultObj>(this);
    obj->shell.cmpi.ft = tables.result;
    return adopt(std::move(obj));
}

EnumObj *HostCore::makeEnum(std::vector<Value> items)
{
    auto obj = std::make_unique<EnumObj>(this, std::move(items));
    obj->shell.cmpi.ft = tables.enumeration;
    return adopt(std::move(obj));
}

void HostCore::addProvider(std::shared_ptr<LoadedProvider> p)
{
    std::unique_lock<std::shared_mutex> lock(providersMu_);
    providers_.push_back(std::move(p));
}

// The first registered provider that lists the class wins, and case is ignored.
std::shared_ptr<LoadedProvider> HostCore::providerFor(std::string_view className) const
{
    std::shared_lock<std::shared_mutex> lock(providersMu_);
    for (const auto &p : providers_)
        for (const std::string &c : p->classes)
            if (EqualsIgnoreCase(c, className))
                return p;
    return nullptr;
}

std::vector<std::shared_ptr<LoadedProvider>> HostCore::providers() const
{
    std::shared_lock<std::shared_mutex> lock(providersMu_);
    return providers_;
}

// Swaps under the exclusive lock, so the registry is empty at once and no second caller gets the
// same entries.
std::vector<std::shared_ptr<LoadedProvider>> HostCore::takeProviders()
{
    std::unique_lock<std::shared_mutex> lock(providersMu_);
    std::vector<std::shared_ptr<LoadedProvider>> out;
    out.swap(providers_);
    return out;
}

namespace {
// The result points into f, so for faults_ it may be used only while faultsMu_ is held.
const FaultRule &RuleFor(const Faults &f, FaultPoint point)
{
    switch (point) {
    case FaultPoint::NewObjectPath: return f.newObjectPath;
    case FaultPoint::NewInstance: return f.newInstance;
    case FaultPoint::NewString: return f.newString;
    case FaultPoint::NewArgs: return f.newArgs;
    case FaultPoint::NewArray: return f.newArray;
    case FaultPoint::NewDateTimeFromChars: return f.newDateTimeFromChars;
    case FaultPoint::NewDateTimeFromBinary: return f.newDateTimeFromBinary;
    case FaultPoint::AddKey: return f.addKey;
    case FaultPoint::SetProperty: return f.setProperty;
    case FaultPoint::GetInstance: return f.getInstance;
    case FaultPoint::CloneInstance: return f.cloneInstance;
    case FaultPoint::PrepareAttachThread: return f.prepareAttachThread;
    case FaultPoint::Count: break;
    }
    return f.getInstance;
}
}  // namespace

// Only calls that reach the counter are numbered. With nth 3 the third matching call fails and the
// fourth passes; with nth 0 each one fails. A SetProperty call for a name other than
// setPropertyName returns earlier and uses up no number.
bool HostCore::injected(FaultPoint point, std::string_view name)
{
    if (!anyFault_.load(std::memory_order_acquire))
        return false;
    std::lock_guard<std::mutex> lock(faultsMu_);
    const FaultRule &rule = RuleFor(faults_, point);
    if (!rule.enabled)
        return false;
    if (point == FaultPoint::SetProperty && !faults_.setPropertyName.empty() &&
        !EqualsIgnoreCase(name, faults_.setPropertyName))
        return false;
    const unsigned n = ++faultCounts_[point];
    return rule.nth == 0 || rule.nth == n;
}

Faults HostCore::faults() const
{
    std::lock_guard<std::mutex> lock(faultsMu_);
    return faults_;
}

void HostCore::setFaults(const Faults &f)
{
    std::lock_guard<std::mutex> lock(faultsMu_);
    faults_ = f;
    // New rules count from one again, even for a point that was already enabled.
    faultCounts_.clear();
    bool any = false;
    for (int p = 0; p < static_cast<int>(FaultPoint::Count); ++p)
        any = any || RuleFor(f, static_cast<FaultPoint>(p)).enabled;
    anyFault_.store(any, std::memory_order_release);
}

ObjectFault HostCore::objectFaultMode(FaultPoint point) const
{
    std::lock_guard<std::mutex> lock(faultsMu_);
    return point == FaultPoint::NewInstance ? faults_.newInstanceMode : faults_.newObjectPathMode;
}

void HostCore::log(std::string_view entry, std::string_view detail, bool faulted)
{
    // Counted before the logging test, so brokerCalls() includes calls made while the log is off.
    brokerCalls_.fetch_add(1, std::memory_order_relaxed);
    if (!logging_.load(std::memory_order_relaxed))
        return;
    std::lock_guard<std::mutex> lock(logMu_);
    calls_.push_back({std::string(entry), std::string(detail), faulted});
}

void HostCore::release(Object *object)
{
    // Clones are settled first, whether or not a request is open, because they belong to the
    // caller.
    if (object->clone) {
        if (options.strict)
            arena_.retireClone(object);
        else
            arena_.freeClone(object);
        return;
    }
    if (!options.strict)
        return;
    if (arena_.request() != nullptr) {
        reportMisuse(MisuseKind::ReleaseOfBrokerObject, object);
        return;
    }
    arena_.free(object);
}

void HostCore::reportMisuse(MisuseKind kind, const Object *object)
{
    std::lock_guard<std::mutex> lock(misuseMu_);
    // Keeps the type and not the pointer, so the entry stays readable after the object is freed.
    misuses_.push_back({kind, object->type});
}

std::vector<Misuse> HostCore::misuses() const
{
    std::lock_guard<std::mutex> lock(misuseMu_);
    return misuses_;
}

void HostCore::clearMisuses()
{
    std::lock_guard<std::mutex> lock(misuseMu_);
    misuses_.clear();
}

std::vector<Call> HostCore::calls() const
{
    std::lock_guard<std::mutex> lock(logMu_);
    return calls_;
}

void HostCore::clearCalls()
{
    std::lock_guard<std::mutex> lock(logMu_);
    calls_.clear();
}

}  // namespace cmpihost::detail
