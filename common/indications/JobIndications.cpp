// Filter authorisation, activation, enabling and delivery of job-change
// indications. The watcher (StoreWatcher) runs only while indications are
// enabled and at least one filter is active; stopping it waits for its
// thread, so nothing is delivered once a disable or the last deactivation
// has returned.
#define PROVIDER_TRACE_FILE "common/indications/JobIndications.cpp"

#include "JobIndications.h"

#include <cmpimacs.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <strings.h>
#include <vector>

#include "base/ProviderTrace.h"
#include "StoreWatcher.h"
#include "cmpiCorvex_ConcreteJob.h"

namespace corvex::indications {
namespace {

const char kNamespace[] = "root/cimv2";
const char kJobClass[] = "CIM_ConcreteJob";
// The indication classes served, and their parent, which stands for all three.
const char *const kIndicationClasses[] = {"CIM_InstCreation", "CIM_InstModification",
                                          "CIM_InstDeletion", "CIM_InstIndication"};
// CIM_ConcreteJob and the classes it derives from: a filter on any of them
// takes in our jobs.
const char *const kJobLineage[] = {"CIM_ConcreteJob", "CIM_Job", "CIM_LogicalElement",
                                   "CIM_ManagedSystemElement", "CIM_ManagedElement"};

std::atomic<const CMPIBroker *> _broker{nullptr};

const CMPIBroker *Broker() { return _broker.load(std::memory_order_relaxed); }

bool SameName(const char *a, const std::string &b) { return a != nullptr && strcasecmp(a, b.c_str()) == 0; }

template <std::size_t N>
bool OneOf(const std::string &name, const char *const (&names)[N])
{
    return std::any_of(std::begin(names), std::end(names),
                       [&](const char *n) { return SameName(n, name); });
}

CMPIStatus Status(CMPIrc rc, const std::string &text = {})
{
    CMPIStatus status = {rc, nullptr};
    const CMPIBroker *broker = Broker();
    if (!text.empty() && broker != nullptr)
        status.msg = CMNewString(broker, text.c_str(), nullptr);
    return status;
}

// What a filter's query asks for: the class after FROM and the class after
// ISA (empty when the query has none). WQL and CQL filters share this form.
struct FilterQuery {
    bool parsed = false;
    std::string from;
    std::string isa;
};

FilterQuery ParseQuery(const char *text)
{
    FilterQuery query;
    std::vector<std::string> words;
    std::istringstream in(text != nullptr ? text : "");
    for (std::string word; in >> word;)
        words.push_back(word);
    if (words.empty() || strcasecmp(words[0].c_str(), "SELECT") != 0)
        return query;
    for (std::size_t i = 1; i + 1 < words.size(); ++i) {
        if (query.from.empty() && strcasecmp(words[i].c_str(), "FROM") == 0)
            query.from = words[i + 1];
        else if (query.isa.empty() && strcasecmp(words[i].c_str(), "ISA") == 0)
            query.isa = words[i + 1];
    }
    // A class name may end the clause it is in: "... ISA CIM_ConcreteJob)".
    for (std::string *name : {&query.from, &query.isa}) {
        while (!name->empty() && !std::isalnum(static_cast<unsigned char>(name->back())) &&
               name->back() != '_')
            name->pop_back();
        while (!name->empty() && !std::isalnum(static_cast<unsigned char>(name->front())) &&
               name->front() != '_')
            name->erase(0, 1);
    }
    query.parsed = !query.from.empty();
    return query;
}

std::string NamespaceOf(const CMPIObjectPath *path)
{
    if (path == nullptr)
        return {};
    CMPIString *ns = CMGetNameSpace(path, nullptr);
    const char *text = ns != nullptr ? CMGetCharsPtr(ns, nullptr) : nullptr;
    return text != nullptr ? text : "";
}

// Whether the filter is one this provider serves: OK, or the refusal with
// its reason. Some brokers ask authorizeFilter first, others only
// activateFilter: both answer from here.
CMPIStatus CheckFilter(const CMPISelectExp *filter, const char *className, const CMPIObjectPath *classPath)
{
    CMPIString *text = filter != nullptr && filter->ft != nullptr && filter->ft->getString != nullptr
                           ? filter->ft->getString(filter, nullptr)
                           : nullptr;
    const char *query = text != nullptr ? CMGetCharsPtr(text, nullptr) : nullptr;
    if (query == nullptr)
        return Status(CMPI_RC_ERR_INVALID_QUERY, "The filter has no query text");
    const FilterQuery parsed = ParseQuery(query);
    if (!parsed.parsed)
        return Status(CMPI_RC_ERR_QUERY_LANGUAGE_NOT_SUPPORTED,
                      "Only WQL and CQL filters (SELECT ... FROM ...) are served");
    const std::string indicationClass = className != nullptr && *className != '\0' ? className
                                                                                    : parsed.from;
    if (!OneOf(indicationClass, kIndicationClasses))
        return Status(CMPI_RC_ERR_NOT_SUPPORTED,
                      "Indication class " + indicationClass +
                          " is not served: only CIM_InstCreation, CIM_InstModification and "
                          "CIM_InstDeletion of CIM_ConcreteJob");
    if (!parsed.isa.empty() && !OneOf(parsed.isa, kJobLineage))
        return Status(CMPI_RC_ERR_NOT_SUPPORTED,
                      "Source instances of " + parsed.isa + " are not served: only CIM_ConcreteJob");
    const std::string ns = NamespaceOf(classPath);
    if (!ns.empty() && strcasecmp(ns.c_str(), kNamespace) != 0)
        return Status(CMPI_RC_ERR_INVALID_NAMESPACE, "Job indications come from root/cimv2, not " + ns);
    return Status(CMPI_RC_OK);
}

// The objects one delivery makes, released once the broker has the indication.
class Made {
public:
    ~Made()
    {
        for (auto it = objects_.rbegin(); it != objects_.rend(); ++it)
            it->second(it->first);
    }
    template <class T>
    T *keep(T *object)
    {
        if (object != nullptr)
            objects_.emplace_back(object, [](void *o) {
                T *typed = static_cast<T *>(o);
                if (typed->ft != nullptr && typed->ft->release != nullptr)
                    typed->ft->release(typed);
            });
        return object;
    }

private:
    std::vector<std::pair<void *, void (*)(void *)>> objects_;
};

void DeliverChange(const CMPIBroker *broker, const CMPIContext *ctx, const watch::Change &change)
{
    const char *className = change.kind == watch::ChangeKind::Created    ? "CIM_InstCreation"
                            : change.kind == watch::ChangeKind::Modified ? "CIM_InstModification"
                                                                         : "CIM_InstDeletion";
    Made made;
    CMPIStatus status = {CMPI_RC_OK, nullptr};
    CMPIObjectPath *jobRef = made.keep(CMNewObjectPath(broker, kNamespace, kJobClass, &status));
    if (jobRef == nullptr)
        return;
    CMPIInstance *source =
        made.keep(_makeInst_ConcreteJob(broker, ctx, jobRef, nullptr, change.job, &status));
    CMPIInstance *previous =
        change.previous != nullptr
            ? made.keep(_makeInst_ConcreteJob(broker, ctx, jobRef, nullptr, change.previous, &status))
            : nullptr;
    CMPIObjectPath *path = made.keep(CMNewObjectPath(broker, kNamespace, className, &status));
    CMPIInstance *indication = path != nullptr ? made.keep(CMNewInstance(broker, path, &status)) : nullptr;
    if (source == nullptr || indication == nullptr || (change.previous != nullptr && previous == nullptr)) {
        provider_trace(1, "%s of a job could not be made\n", className);
        return;
    }
    if (CMSetProperty(indication, "SourceInstance", &source, CMPI_instance).rc != CMPI_RC_OK ||
        (previous != nullptr &&
         CMSetProperty(indication, "PreviousInstance", &previous, CMPI_instance).rc != CMPI_RC_OK))
        return;
    if (CMPIDateTime *now = made.keep(CMNewDateTime(broker, nullptr)))
        CMSetProperty(indication, "IndicationTime", &now, CMPI_dateTime);
    const CMPIStatus delivered = CBDeliverIndication(broker, ctx, kNamespace, indication);
    if (delivered.rc != CMPI_RC_OK)
        provider_trace(1, "%s not delivered: status %d\n", className, static_cast<int>(delivered.rc));
}

// Subscriptions as the broker has told them; the watcher runs while both allow.
struct Subscriptions {
    std::mutex mu;
    int active = 0;
    bool enabled = false;
    std::unique_ptr<watch::StoreWatcher> watcher;
};

Subscriptions &State()
{
    static Subscriptions state;
    return state;
}

// Starts or stops the watcher to match; the caller holds the state's lock.
// False when the watcher is wanted but could not be started.
bool Reconcile(Subscriptions &state, const CMPIContext *ctx)
{
    const bool wanted = state.enabled && state.active > 0;
    if (!wanted) {
        if (state.watcher) {
            state.watcher->Stop();
            state.watcher.reset();
        }
        return true;
    }
    if (state.watcher)
        return true;
    const CMPIBroker *broker = Broker();
    if (broker == nullptr || ctx == nullptr)
        return false;
    // The watcher's own context, for a thread the broker did not start.
    CMPIContext *threadCtx = CBPrepareAttachThread(broker, ctx);
    if (threadCtx == nullptr) {
        provider_trace(1, "no thread context from the broker: no indications\n");
        return false;
    }
    auto watcher = std::make_unique<watch::StoreWatcher>(
        [broker, threadCtx](const watch::Change &change) { DeliverChange(broker, threadCtx, change); },
        [broker, threadCtx] { CBAttachThread(broker, threadCtx); },
        [broker, threadCtx] { CBDetachThread(broker, threadCtx); });
    if (!watcher->Start()) {
        provider_trace(1, "the indication watcher could not be started\n");
        return false;
    }
    state.watcher = std::move(watcher);
    return true;
}

constexpr const char *kWatcherNotStarted =
    "Job indications cannot be delivered: the store watcher could not be started";

template <typename Body>
CMPIStatus Traced(const char *name, Body body) noexcept
{
    PROVIDER_TRACE_ENTER(name);
    CMPIStatus status = {CMPI_RC_ERR_FAILED, nullptr};
    try {
        status = body();
    } catch (...) {
        status = Status(CMPI_RC_ERR_FAILED, "Out of memory");
    }
    PROVIDER_TRACE_LEAVE(name);
    return status;
}

}  // namespace

void UseBroker(const CMPIBroker *broker) { _broker.store(broker, std::memory_order_relaxed); }

}  // namespace corvex::indications

using namespace corvex::indications;

extern "C" {

CMPIStatus Corvex_ConcreteJobProviderIndicationCleanup(CMPIIndicationMI *, const CMPIContext *,
                                                       CMPIBoolean terminating)
{
    return Traced("Corvex_ConcreteJobProviderIndicationCleanup", [&] {
        Subscriptions &state = State();
        std::lock_guard<std::mutex> lock(state.mu);
        // Subscriptions still active keep the library loaded unless the broker ends.
        if (!terminating && state.active > 0)
            return Status(CMPI_RC_DO_NOT_UNLOAD);
        state.active = 0;
        state.enabled = false;
        Reconcile(state, nullptr);
        return Status(CMPI_RC_OK);
    });
}

CMPIStatus Corvex_ConcreteJobProviderAuthorizeFilter(CMPIIndicationMI *, const CMPIContext *,
                                                     const CMPISelectExp *filter,
                                                     const char *className,
                                                     const CMPIObjectPath *classPath, const char *)
{
    return Traced("Corvex_ConcreteJobProviderAuthorizeFilter",
                  [&] { return CheckFilter(filter, className, classPath); });
}

CMPIStatus Corvex_ConcreteJobProviderMustPoll(CMPIIndicationMI *, const CMPIContext *,
                                              const CMPISelectExp *, const char *,
                                              const CMPIObjectPath *)
{
    // The provider delivers by itself: the broker has nothing to poll.
    return Traced("Corvex_ConcreteJobProviderMustPoll",
                  [] { return Status(CMPI_RC_ERR_NOT_SUPPORTED); });
}

CMPIStatus Corvex_ConcreteJobProviderActivateFilter(CMPIIndicationMI *, const CMPIContext *ctx,
                                                    const CMPISelectExp *filter, const char *className,
                                                    const CMPIObjectPath *classPath, CMPIBoolean)
{
    return Traced("Corvex_ConcreteJobProviderActivateFilter", [&] {
        // A refused filter is not active: the broker never deactivates it.
        const CMPIStatus served = CheckFilter(filter, className, classPath);
        if (served.rc != CMPI_RC_OK)
            return served;
        Subscriptions &state = State();
        std::lock_guard<std::mutex> lock(state.mu);
        ++state.active;
        if (!Reconcile(state, ctx)) {
            --state.active;
            return Status(CMPI_RC_ERR_FAILED, kWatcherNotStarted);
        }
        return Status(CMPI_RC_OK);
    });
}

CMPIStatus Corvex_ConcreteJobProviderDeActivateFilter(CMPIIndicationMI *, const CMPIContext *ctx,
                                                      const CMPISelectExp *, const char *,
                                                      const CMPIObjectPath *, CMPIBoolean)
{
    return Traced("Corvex_ConcreteJobProviderDeActivateFilter", [&] {
        Subscriptions &state = State();
        std::lock_guard<std::mutex> lock(state.mu);
        if (state.active > 0)
            --state.active;
        Reconcile(state, ctx);
        return Status(CMPI_RC_OK);
    });
}

CMPIStatus Corvex_ConcreteJobProviderEnableIndications(CMPIIndicationMI *, const CMPIContext *ctx)
{
    return Traced("Corvex_ConcreteJobProviderEnableIndications", [&] {
        Subscriptions &state = State();
        std::lock_guard<std::mutex> lock(state.mu);
        state.enabled = true;
        if (!Reconcile(state, ctx))
            return Status(CMPI_RC_ERR_FAILED, kWatcherNotStarted);
        return Status(CMPI_RC_OK);
    });
}

CMPIStatus Corvex_ConcreteJobProviderDisableIndications(CMPIIndicationMI *, const CMPIContext *ctx)
{
    return Traced("Corvex_ConcreteJobProviderDisableIndications", [&] {
        Subscriptions &state = State();
        std::lock_guard<std::mutex> lock(state.mu);
        state.enabled = false;
        Reconcile(state, ctx);
        return Status(CMPI_RC_OK);
    });
}

}  // extern "C"
