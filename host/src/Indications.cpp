/*
 * Handles indication filters from subscription to delivery. Host::subscribe reads the query,
 * offers the filter to each loaded provider with an indication MI, and stores the subscription in
 * the IndicationHub with the providers that accepted. DeliverIndication later takes a snapshot of
 * the hub and passes a copy of the indication to the sinks whose namespace and selection match.
 * Host::unsubscribe takes the entry out before it deactivates the filter, so the hub's counts tell
 * when a provider has no subscription left. The CMPISelectExp function table and the strict-mode
 * arena scopes for provider calls and attached threads are here too.
 */
#include "Indications.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include "Entry.h"
#include "HostCore.h"
#include "cmpihost/Text.h"

namespace cmpihost::detail {
namespace {

// The indication classes of instance life cycles, and the classes a filter
// on one of them may name instead.
const char *const kLifeCycleClasses[] = {"CIM_InstCreation", "CIM_InstModification",
                                         "CIM_InstDeletion"};
const char *const kLifeCycleParents[] = {"CIM_InstIndication", "CIM_Indication"};

// The classes the host knows the ancestors of, for "ISA".
struct Lineage {
    const char *className;
    // A flat list that must name the whole chain, since IsA does not look up the ancestors of an
    // ancestor.
    std::vector<const char *> ancestors;
};
const Lineage kLineages[] = {
    {"CIM_ConcreteJob",
     {"CIM_Job", "CIM_LogicalElement", "CIM_ManagedSystemElement", "CIM_ManagedElement"}},
};

// True for the class itself or a listed ancestor, ignoring case: CIM_ConcreteJob is a CIM_Job.
// CIM_Job is not a CIM_LogicalElement here, because it has no row of its own; a class without a
// row matches only itself.
bool IsA(const std::string &cls, const std::string &wanted)
{
    if (EqualsIgnoreCase(cls, wanted))
        return true;
    for (const Lineage &l : kLineages) {
        if (!EqualsIgnoreCase(cls, l.className))
            continue;
        for (const char *a : l.ancestors)
            if (EqualsIgnoreCase(wanted, a))
                return true;
    }
    return false;
}

// Takes the array by reference so that N is deduced and both life cycle lists can use it.
template <std::size_t N>
bool OneOf(const std::string &name, const char *const (&names)[N])
{
    return std::any_of(std::begin(names), std::end(names),
                       [&](const char *n) { return EqualsIgnoreCase(n, name); });
}

// A stack per thread, so nested attaches unwind in reverse order. Each Scope sits behind a pointer
// so that its address stays the same between open and close when the vector grows.
thread_local std::vector<std::unique_ptr<Arena::Scope>> tlsAttached;

// ---- CMPISelectExp ----

CMPIStatus SeRelease(CMPISelectExp *se)
{
    if (auto *obj = AsSelectExp(se)) {
        obj->core->release(obj);
        return Status(CMPI_RC_OK);
    }
    return Status(CMPI_RC_ERR_INVALID_HANDLE);
}

// Builds a new expression from the stored query and language, so the copy has its own handle and
// can be released apart from the original.
CMPISelectExp *SeClone(const CMPISelectExp *se, CMPIStatus *rc)
{
    return Guard<CMPISelectExp *>(rc, nullptr, [&]() -> CMPISelectExp * {
        SelectExpObj *obj = AsSelectExp(se);
        if (obj == nullptr) {
            SetRc(rc, CMPI_RC_ERR_INVALID_HANDLE);
            return nullptr;
        }
        SetRc(rc, CMPI_RC_OK);
        return &MakeSelectExp(*obj->core, obj->query, obj->language)->shell.cmpi;
    });
}

CMPIBoolean SeEvaluate(const CMPISelectExp *se, const CMPIInstance *inst, CMPIStatus *rc)
{
    return Guard<CMPIBoolean>(rc, 0, [&]() -> CMPIBoolean {
        SelectExpObj *obj = AsSelectExp(se);
        InstanceObj *i = AsInstance(inst);
        if (obj == nullptr || i == nullptr) {
            SetRc(rc, CMPI_RC_ERR_INVALID_HANDLE);
            return 0;
        }
        // An error and not a plain 0, so the caller can tell a filter the host cannot interpret
        // from an instance that was not selected.
        if (!obj->selection.readable) {
            SetRc(rc, CMPI_RC_ERR_INVALID_QUERY);
            return 0;
        }
        SetRc(rc, CMPI_RC_OK);
        return obj->selection.selects(*i->data) ? 1 : 0;
    });
}

CMPIString *SeGetString(const CMPISelectExp *se, CMPIStatus *rc)
{
    return Guard<CMPIString *>(rc, nullptr, [&]() -> CMPIString * {
        SelectExpObj *obj = AsSelectExp(se);
        if (obj == nullptr) {
            SetRc(rc, CMPI_RC_ERR_INVALID_HANDLE);
            return nullptr;
        }
        SetRc(rc, CMPI_RC_OK);
        return &obj->core->makeString(obj->query)->shell.cmpi;
    });
}

CMPISelectCond *SeGetCond(const CMPISelectExp *, CMPIStatus *rc)
{
    SetRc(rc, CMPI_RC_ERR_NOT_SUPPORTED);
    return nullptr;
}

CMPIBoolean SeEvaluateUsingAccessor(const CMPISelectExp *, CMPIAccessor *, void *, CMPIStatus *rc)
{
    SetRc(rc, CMPI_RC_ERR_NOT_SUPPORTED);
    return 0;
}

// The address of this table is also the type mark that AsSelectExp compares, so expressions must
// point at this very object and not at a copy. SeGetCond fills two slots because both have the
// same signature and the same answer.
CMPISelectExpFT gSelectExpFT = {200,       SeRelease, SeClone,   SeEvaluate,
                                SeGetString, SeGetCond, SeGetCond, SeEvaluateUsingAccessor};

OpResult Refused(CMPIrc rc, std::string why)
{
    OpResult out;
    out.rc = rc;
    out.message = std::move(why);
    return out;
}

// Copies the message text out of the CMPIString, whose handle is its character buffer. Callers
// inside a CallScope need that copy, as the string may be freed when the scope closes.
OpResult FromStatus(const CMPIStatus &st)
{
    OpResult out;
    out.rc = st.rc;
    if (st.msg != nullptr && st.msg->hdl != nullptr)
        out.message = static_cast<const char *>(st.msg->hdl);
    return out;
}

// Strict: what an indication MI call makes is freed when it returns.
struct CallScope {
    // Outside strict mode arena stays null and the destructor does nothing.
    explicit CallScope(HostCore &core)
    {
        if (core.options.strict) {
            arena = &core.arena();
            arena->open(scope);
        }
    }
    ~CallScope()
    {
        if (arena != nullptr)
            arena->close(scope);
    }
    // A copy would close the same scope a second time.
    CallScope(const CallScope &) = delete;
    CallScope &operator=(const CallScope &) = delete;
    Arena *arena = nullptr;
    Arena::Scope scope;
};

}  // namespace

bool FilterSelection::selects(const InstanceData &indication) const
{
    if (!readable)
        return false;
    const std::string &cls = indication.path.className;
    // The parent rule works one way: a filter on CIM_InstIndication selects a CIM_InstCreation
    // indication, but a filter on CIM_InstCreation does not select an indication of class
    // CIM_InstIndication.
    const bool classMatches = EqualsIgnoreCase(cls, from) ||
                              (OneOf(from, kLifeCycleParents) && OneOf(cls, kLifeCycleClasses));
    if (!classMatches)
        return false;
    if (isa.empty())
        return true;
    // With ISA given, an indication whose SourceInstance is absent, null or not an instance is not
    // selected.
    const Value *source = indication.property("SourceInstance");
    return source != nullptr && source->type == CMPI_instance && source->instance &&
           IsA(source->instance->path.className, isa);
}

// Splits on white space and sets readable for just two shapes, with or without the WHERE clause.
// Any other query comes back without it, though from may already be filled in, so callers must
// test readable before they rely on the rest.
FilterSelection ReadFilter(const std::string &query)
{
    FilterSelection selection;
    std::vector<std::string> w;
    std::istringstream in(query);
    for (std::string word; in >> word;)
        w.push_back(word);
    // SELECT <list> FROM <class> [WHERE SourceInstance ISA <class>]
    auto from = std::find_if(w.begin(), w.end(),
                             [](const std::string &s) { return EqualsIgnoreCase(s, "FROM"); });
    // Four words are the least that hold a select list, so SELECT FROM X is turned down. The last
    // test keeps from + 1 from being read past the end.
    if (w.size() < 4 || !EqualsIgnoreCase(w[0], "SELECT") || from == w.end() ||
        from + 1 == w.end())
        return selection;
    selection.from = *(from + 1);
    // Words after the class name. SELECT * FROM CIM_InstCreation WHERE SourceInstance ISA
    // CIM_ConcreteJob has eight, with FROM at index 2, so rest is 8 - 4 = 4.
    const auto rest = static_cast<std::size_t>(w.end() - (from + 2));
    if (rest == 0) {
        selection.readable = true;
    } else if (rest == 4 && EqualsIgnoreCase(*(from + 2), "WHERE") &&
               EqualsIgnoreCase(*(from + 3), "SourceInstance") &&
               EqualsIgnoreCase(*(from + 4), "ISA")) {
        selection.isa = *(from + 5);
        selection.readable = true;
    }
    return selection;
}

// Checks the table before the cast, because only expressions made here are known to sit at the
// start of a Shell with a self pointer. A cleared handle gives null as well.
SelectExpObj *AsSelectExp(const CMPISelectExp *se)
{
    if (se == nullptr || se->hdl == nullptr || se->ft != &gSelectExpFT)
        return nullptr;
    return static_cast<SelectExpObj *>(reinterpret_cast<const Shell<CMPISelectExp> *>(se)->self);
}

SelectExpObj *MakeSelectExp(HostCore &core, const std::string &query, const std::string &language)
{
    auto obj = std::make_unique<SelectExpObj>(&core, query, language);
    SelectExpObj *raw = obj.get();
    raw->shell.self = raw;
    raw->type = SelectExpObj::kType;
    raw->shell.cmpi.hdl = raw;
    raw->shell.cmpi.ft = &gSelectExpFT;
    raw->clearHandle = [](Object *o) { static_cast<SelectExpObj *>(o)->shell.cmpi.hdl = nullptr; };
    // Has to be constructed before adopt and live through it. A subscription keeps the returned
    // raw pointer and uses it again in unsubscribe, long after the call that made it.
    const Arena::Detached detached;
    core.arena().adopt(std::move(obj));
    return raw;
}

int IndicationHub::add(std::shared_ptr<Subscription> s)
{
    std::lock_guard<std::mutex> lock(mu_);
    // The number is taken and the entry stored under one lock, so concurrent subscribers get
    // different ids.
    s->id = nextId_++;
    subs_[s->id] = s;
    return s->id;
}

// Finds and removes under one lock: of two threads ending the same id, one gets the subscription
// and the other null.
std::shared_ptr<IndicationHub::Subscription> IndicationHub::take(int id)
{
    std::lock_guard<std::mutex> lock(mu_);
    auto it = subs_.find(id);
    if (it == subs_.end())
        return nullptr;
    auto s = it->second;
    subs_.erase(it);
    return s;
}

// Compares providers by address. The answer depends on when it is asked: subscribe calls it before
// add and unsubscribe after take, so in both cases the subscription at hand is left out.
int IndicationHub::activeFor(const LoadedProvider *p) const
{
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    for (const auto &entry : subs_)
        for (const auto &provider : entry.second->providers)
            if (provider.get() == p)
                ++n;
    return n;
}

// A snapshot, so sinks run without mu_ held and may subscribe or unsubscribe themselves. A
// subscription withdrawn after the snapshot can still receive that one indication.
std::vector<std::shared_ptr<IndicationHub::Subscription>> IndicationHub::all() const
{
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::shared_ptr<Subscription>> out;
    for (const auto &entry : subs_)
        out.push_back(entry.second);
    return out;
}

std::size_t IndicationHub::unmatched() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return unmatched_;
}

void IndicationHub::countUnmatched()
{
    std::lock_guard<std::mutex> lock(mu_);
    ++unmatched_;
}

CMPIStatus DeliverIndication(HostCore &core, const CMPIContext *ctx, const char *ns,
                             const CMPIInstance *ind)
{
    return GuardStatus([&]() -> CMPIStatus {
        InstanceObj *instance = AsInstance(ind);
        if (AsContext(ctx) == nullptr || instance == nullptr)
            return Status(CMPI_RC_ERR_INVALID_PARAMETER);
        if (ns == nullptr || *ns == '\0')
            return Status(CMPI_RC_ERR_INVALID_NAMESPACE);
        core.log("deliverIndication", instance->data->path.className);
        // A copy: the provider may release its objects as soon as this returns.
        const Indication copy{ns, *Value::instanceOf(*instance->data).instance};
        bool matched = false;
        for (const auto &s : core.indications().all()) {
            if (!EqualsIgnoreCase(s->sourceNamespace, ns) || !s->selection.selects(copy.instance))
                continue;
            matched = true;
            // A subscription without a sink still counts as a match.
            if (s->sink)
                s->sink(copy);
        }
        // Counted once per indication, however many subscriptions passed it over. The provider
        // gets OK either way.
        if (!matched)
            core.indications().countUnmatched();
        return Status(CMPI_RC_OK);
    });
}

void AttachThread(HostCore &core)
{
    if (!core.options.strict)
        return;
    // The scope goes on the stack before it is opened, so the arena is given its lasting address.
    tlsAttached.push_back(std::make_unique<Arena::Scope>());
    core.arena().open(*tlsAttached.back());
}

void DetachThread(HostCore &core)
{
    if (!core.options.strict || tlsAttached.empty())
        return;
    // Closed before the pop, which destroys the Scope. A detach without a matching attach returned
    // above.
    core.arena().close(*tlsAttached.back());
    tlsAttached.pop_back();
}

}  // namespace cmpihost::detail

namespace cmpihost {

using detail::HostCore;
using detail::IndicationHub;
using detail::LoadedProvider;
using detail::Status;

// Succeeds when at least one provider authorizes and activates the filter and no newly needed
// provider fails to enable. Refusals from others are then dropped: if A refuses and B accepts, the
// subscription runs with B alone. On failure *id stays 0.
OpResult Host::subscribe(const CMPIContext *ctx, const std::string &query,
                         const std::string &language, IndicationSink sink, int *id,
                         const std::string &sourceNamespace)
{
    HostCore &core = *core_;
    if (id != nullptr)
        *id = 0;
    auto sub = std::make_shared<IndicationHub::Subscription>();
    sub->selection = detail::ReadFilter(query);
    sub->sourceNamespace = sourceNamespace;
    sub->sink = std::move(sink);
    // The class after FROM, as brokers pick indication providers by it.
    {
        // Parsed apart from ReadFilter, which may give up before it stores a class. For SELECT
        // FROM X it leaves from unset, while this loop sets next at FROM and takes X, so providers
        // still see a class name.
        std::istringstream in(query);
        std::string word;
        bool next = false;
        while (in >> word && sub->className.empty()) {
            if (next)
                sub->className = word;
            next = EqualsIgnoreCase(word, "FROM");
        }
    }
    sub->filter = detail::MakeSelectExp(core, query, language);
    if (ctx == nullptr)
        ctx = newContext();
    CMPIObjectPath *classPath = newObjectPath(sourceNamespace, sub->className);
    // Stays empty when the context carries no CMPIPrincipal entry, and authorizeFilter then gets
    // an empty string.
    std::string owner;
    if (const Value *user = FindNamed(ReadContext(ctx), "CMPIPrincipal"))
        owner = user->text;

    // Holds the first refusal only, and is used just when no provider accepts.
    std::optional<OpResult> refusal;
    const CMPISelectExp *filter = &sub->filter->shell.cmpi;
    // Works on a copy of the list, so provider code runs without the registry lock and the shared
    // pointers keep each entry alive meanwhile.
    for (const auto &p : core.providers()) {
        CMPIIndicationMI *mi = p->indicationMI;
        if (mi == nullptr)
            continue;
        // One scope per provider, closed at the end of the pass and on each continue.
        const detail::CallScope scope(core);
        core.log("authorizeFilter", p->name);
        CMPIStatus st = mi->ft->authorizeFilter != nullptr
                            ? mi->ft->authorizeFilter(mi, ctx, filter, sub->className.c_str(),
                                                      classPath, owner.c_str())
                            : Status(CMPI_RC_ERR_NOT_SUPPORTED);
        if (st.rc != CMPI_RC_OK) {
            if (!refusal)
                refusal = detail::FromStatus(st);
            continue;
        }
        // Called for the provider's sake; the answer is not used.
        if (mi->ft->mustPoll != nullptr)
            mi->ft->mustPoll(mi, ctx, filter, sub->className.c_str(), classPath);
        st = mi->ft->activateFilter != nullptr
                 ? mi->ft->activateFilter(mi, ctx, filter, sub->className.c_str(), classPath, 1)
                 : Status(CMPI_RC_ERR_NOT_SUPPORTED);
        if (st.rc != CMPI_RC_OK) {
            if (!refusal)
                refusal = detail::FromStatus(st);
            continue;
        }
        sub->providers.push_back(p);
    }
    // No provider activated the filter, so there is nothing to withdraw.
    if (sub->providers.empty())
        return refusal ? *refusal
                       : detail::Refused(CMPI_RC_ERR_NOT_SUPPORTED,
                                         "no loaded provider has an indication MI");
    if (!sub->selection.readable) {
        // The providers took it, but this host cannot tell what it selects.
        for (const auto &p : sub->providers) {
            const detail::CallScope scope(core);
            p->indicationMI->ft->deActivateFilter(p->indicationMI, ctx, filter,
                                                   sub->className.c_str(), classPath, 1);
        }
        return detail::Refused(CMPI_RC_ERR_INVALID_QUERY,
                               "cmpihost reads only SELECT ... FROM <class> [WHERE "
                               "SourceInstance ISA <class>]");
    }
    // Must be worked out before add: afterwards activeFor would be at least 1 for each of these
    // providers and none would be enabled. Those already serving another subscription are left
    // out.
    std::vector<std::shared_ptr<LoadedProvider>> first;
    for (const auto &p : sub->providers)
        if (core.indications().activeFor(p.get()) == 0)
            first.push_back(p);
    // Added before any provider is enabled, so an indication sent from within enableIndications
    // already finds its subscription.
    const int subscription = core.indications().add(sub);
    std::optional<OpResult> notEnabled;
    for (const auto &p : first) {
        CMPIIndicationMI *mi = p->indicationMI;
        const detail::CallScope scope(core);
        core.log("enableIndications", p->name);
        // A provider without this entry counts as enabled.
        if (mi->ft->enableIndications == nullptr)
            continue;
        // A failure does not end the loop; the first one is kept for the caller.
        const CMPIStatus st = mi->ft->enableIndications(mi, ctx);
        if (st.rc != CMPI_RC_OK && !notEnabled)
            notEnabled = detail::FromStatus(st);
    }
    if (notEnabled) {
        // A provider that cannot deliver: the filter is withdrawn everywhere.
        unsubscribe(subscription);
        return *notEnabled;
    }
    if (id != nullptr)
        *id = subscription;
    return OpResult{};
}

// Carries on through all providers of the subscription after an error and returns the first one.
// The entry has left the hub by then, so the same id cannot be tried again.
OpResult Host::unsubscribe(int id)
{
    HostCore &core = *core_;
    auto sub = core.indications().take(id);
    if (!sub)
        return detail::Refused(CMPI_RC_ERR_NOT_FOUND, "no subscription " + std::to_string(id));
    CMPIContext *ctx = newContext();
    CMPIObjectPath *classPath = newObjectPath(sub->sourceNamespace, sub->className);
    const CMPISelectExp *filter = &sub->filter->shell.cmpi;
    OpResult out;
    for (const auto &p : sub->providers) {
        CMPIIndicationMI *mi = p->indicationMI;
        const detail::CallScope scope(core);
        core.log("deActivateFilter", p->name);
        const CMPIStatus st =
            mi->ft->deActivateFilter != nullptr
                ? mi->ft->deActivateFilter(mi, ctx, filter, sub->className.c_str(), classPath, 1)
                : Status(CMPI_RC_ERR_NOT_SUPPORTED);
        if (st.rc != CMPI_RC_OK && out.ok())
            out = detail::FromStatus(st);
        // The subscription was taken out above, so 0 means this was the provider's last. With two
        // subscriptions on one provider, ending the first leaves 1 and it stays enabled; ending
        // the second gives 0 and it is disabled, after its filter was deactivated.
        if (core.indications().activeFor(p.get()) == 0 && mi->ft->disableIndications != nullptr) {
            core.log("disableIndications", p->name);
            const CMPIStatus disabled = mi->ft->disableIndications(mi, ctx);
            if (disabled.rc != CMPI_RC_OK && out.ok())
                out = detail::FromStatus(disabled);
        }
    }
    return out;
}

std::size_t Host::unmatchedIndications() const { return core_->indications().unmatched(); }

}  // namespace cmpihost
