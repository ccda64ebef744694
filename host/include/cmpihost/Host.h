// The in-process CMPI broker: one Host is one CMPIBroker. It makes and owns
// every broker object, loads providers and routes operations and up-calls to
// them by class, and offers failure injection, a call log and read-back
// helpers for tests.
#ifndef CMPIHOST_HOST_H
#define CMPIHOST_HOST_H

#include <cmpidt.h>
#include <cmpift.h>

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmpihost/DateTime.h"
#include "cmpihost/Faults.h"
#include "cmpihost/Model.h"
#include "cmpihost/Records.h"

namespace cmpihost {

namespace detail {
class HostCore;
}

// True when CMPIHOST_STRICT is "1" (the test support sets it for every test).
bool StrictByDefault();

struct HostOptions {
    // Reproduce older brokers: the slots added in 2.0 (broker encapsulated
    // #17-#20, result returnError, instance setPropertyWithOrigin), the
    // object-path qualifier getters and several thread entries are NULL, and
    // CMPIBroker.mft is NULL.
    bool legacyTables = false;
    // Record every broker call (turn off for long benchmark loops).
    bool callLog = true;
    // As strict as a real broker: the objects made during an operation are
    // freed when it returns (its results are copied out first), and a freed
    // object's memory is gone, so that AddressSanitizer reports any later use.
    // Clones belong to the provider and live until released. Reported as
    // misuses(): a clone not released by the end of the operation that made
    // it, a call on a released clone, and a release of a broker-owned object
    // during an operation (outside one, release() frees it at once).
    bool strict = StrictByDefault();
};

// A provider's status plus everything it sent to the result.
struct OpResult {
    CMPIrc rc = CMPI_RC_OK;
    std::optional<std::string> message;
    Records records;
    ArgsData outArgs;  // invokeMethod: the output arguments after the call

    bool ok() const { return rc == CMPI_RC_OK; }
    // "7 (CIM_ERR_NOT_SUPPORTED): Method Not Supported"
    std::string describe() const;
};

struct LoadResult {
    bool ok = false;
    std::string error;
    bool instanceMI = false;
    bool methodMI = false;
    bool indicationMI = false;
};

// An indication as a provider delivered it, copied at delivery.
struct Indication {
    std::string nameSpace;
    InstanceData instance;
};
// Called on the thread that delivers (a provider's own thread, as a rule).
using IndicationSink = std::function<void(const Indication &)>;

// A property-list argument: null (all properties) by default.
class PropertyList {
public:
    PropertyList() = default;
    PropertyList(std::initializer_list<std::string> names) : PropertyList(std::vector<std::string>(names)) {}
    explicit PropertyList(std::vector<std::string> names);
    PropertyList(const PropertyList &other);
    PropertyList &operator=(const PropertyList &other);

    bool isNull() const { return !names_; }
    // NULL, or a NULL-terminated array valid while this list lives.
    const char **get() const;

private:
    std::optional<std::vector<std::string>> names_;
    mutable std::vector<const char *> pointers_;
};

class Host {
public:
    explicit Host(HostOptions options = {});
    // Calls every loaded MI's cleanup (terminating), unloads the libraries,
    // then frees every object made by this broker.
    ~Host();
    Host(const Host &) = delete;
    Host &operator=(const Host &) = delete;

    const CMPIBroker *broker() const;
    const HostOptions &options() const;

    // ---- providers ---------------------------------------------------------
    // dlopen the library, call <providerName>_Create_InstanceMI and/or
    // _Create_MethodMI (at least one must exist) and register the provider
    // for the classes (case-insensitive, each class once per Host).
    LoadResult loadProvider(const std::string &library, const std::string &providerName,
                            const std::vector<std::string> &classNames);
    bool hasProviderFor(std::string_view className) const;

    // ---- objects for callers (no call log, no faults) --------------------------
    CMPIContext *newContext(std::string_view user = {}, CMPIFlags invocationFlags = 0);
    void addContextEntry(const CMPIContext *ctx, std::string_view name, const Value &value);
    CMPIObjectPath *newObjectPath(std::string_view nameSpace, std::string_view className);
    CMPIObjectPath *newObjectPath(const ObjectPathData &path);
    // Path text as ParsePath reads it; throws std::invalid_argument when malformed.
    CMPIObjectPath *parseObjectPath(std::string_view text);
    void addKey(const CMPIObjectPath *path, std::string_view name, const Value &value);
    CMPIInstance *newInstance(const InstanceData &instance);
    CMPIArgs *newArgs(const ArgsData &args = {});
    void addArg(const CMPIArgs *args, std::string_view name, const Value &value);
    CMPIString *newString(std::string_view text);
    CMPIDateTime *newDateTime(const DateTime &dt);
    CMPIArray *newArray(CMPIType elementType, const std::vector<Value> &elements = {});
    // A recording result, for calling MI functions directly.
    CMPIResult *newResult();
    Records records(const CMPIResult *result) const;

    // ---- operations, routed by the path's class name --------------------------
    // A NULL context is replaced by a fresh one without user.
    OpResult enumerateInstanceNames(const CMPIContext *ctx, const CMPIObjectPath *classPath);
    OpResult enumerateInstances(const CMPIContext *ctx, const CMPIObjectPath *classPath,
                                const PropertyList &properties = {});
    OpResult getInstance(const CMPIContext *ctx, const CMPIObjectPath *instPath,
                         const PropertyList &properties = {});
    OpResult createInstance(const CMPIContext *ctx, const CMPIObjectPath *classPath,
                            const CMPIInstance *instance);
    OpResult modifyInstance(const CMPIContext *ctx, const CMPIObjectPath *instPath,
                            const CMPIInstance *instance, const PropertyList &properties = {});
    OpResult deleteInstance(const CMPIContext *ctx, const CMPIObjectPath *instPath);
    OpResult execQuery(const CMPIContext *ctx, const CMPIObjectPath *classPath,
                       const char *query, const char *language);
    // out NULL: the host makes the output arguments; OpResult::outArgs holds them.
    OpResult invokeMethod(const CMPIContext *ctx, const CMPIObjectPath *objPath,
                          const char *method, const CMPIArgs *in, CMPIArgs *out = nullptr);
    // Both MIs' cleanup of the provider registered for the class; the first
    // non-OK status wins.
    OpResult cleanup(std::string_view className, bool terminating);

    // ---- indications -----------------------------------------------------------
    // Subscribes a filter as a broker does: each provider with an indication
    // MI is asked authorizeFilter (the class after FROM, a class path in
    // sourceNamespace), mustPoll and activateFilter, and enableIndications
    // with its first active filter. The indications those providers deliver
    // that the filter selects go to sink until unsubscribe. OK: *id names the
    // subscription; otherwise the first refusal (or why none could serve it).
    // A status other than OK from enableIndications withdraws the filter
    // again, as unsubscribe does, and is the answer.
    OpResult subscribe(const CMPIContext *ctx, const std::string &query,
                       const std::string &language, IndicationSink sink, int *id,
                       const std::string &sourceNamespace = "root/cimv2");
    // deActivateFilter, and disableIndications after a provider's last filter;
    // the first status other than OK of either is the answer.
    OpResult unsubscribe(int id);
    // Indications delivered that no subscription selected.
    std::size_t unmatchedIndications() const;

    // ---- failure injection ----------------------------------------------------
    // Replaces the faults and restarts their call counting.
    void setFaults(const Faults &faults);
    void clearFaults() { setFaults(Faults{}); }
    Faults faults() const;

    // ---- call log ---------------------------------------------------------------
    std::vector<Call> calls() const;
    std::vector<std::string> callTexts() const;
    // Calls of the entry (and with the detail, when given).
    std::size_t countCalls(std::string_view entry, std::string_view detail = {}) const;
    void clearCalls();
    void setCallLogging(bool on);

    // ---- object ownership (strict mode) ---------------------------------------
    // What providers did against the ownership rules (Misuse), oldest first.
    std::vector<Misuse> misuses() const;
    void clearMisuses();

    // Broker calls made so far (table entries of the broker and its objects),
    // counted whether or not the call log is on.
    unsigned long long brokerCalls() const;

    // ---- memory -------------------------------------------------------------------
    // Objects held outside any Request scope.
    std::size_t objectCount() const;
    // Objects of this broker alive now, in scopes or not.
    long liveObjects() const;
    // Frees every object held outside Request scopes. Only while no call is
    // running through this broker.
    void releaseObjects();

    detail::HostCore &core() { return *core_; }

private:
    std::unique_ptr<detail::HostCore> core_;
};

// While alive, objects that this Host's broker makes on this thread belong to
// the scope and are freed with it (so request loops stay bounded). Scopes
// nest; they must end on their thread, in reverse order, before the Host.
// Read what you need (Read(), OpResult) before the scope ends.
class Request {
public:
    explicit Request(Host &host);
    ~Request();
    Request(const Request &) = delete;
    Request &operator=(const Request &) = delete;

    std::size_t objectCount() const;

private:
    struct Frame;
    std::unique_ptr<Frame> frame_;
};

// ---- read-back of broker objects (throw std::invalid_argument for a NULL or
// foreign object, or one with a NULL handle) ---------------------------------
InstanceData Read(const CMPIInstance *instance);
ObjectPathData Read(const CMPIObjectPath *path);
ArgsData Read(const CMPIArgs *args);
DateTime Read(const CMPIDateTime *dateTime);
ArrayData Read(const CMPIArray *array);
std::string Read(const CMPIString *string);
NamedValues ReadContext(const CMPIContext *ctx);
// A CMPIData as a host value; CMPI_chars reads as CMPI_string.
Value Read(const CMPIData &data);

}  // namespace cmpihost

#endif
