// The broker behind a Host: its CMPIBroker record, object arena, provider
// registry, faults and call log. Table entries reach it through the broker's
// or an object's back pointer.
#ifndef CMPIHOST_SRC_HOSTCORE_H
#define CMPIHOST_SRC_HOSTCORE_H

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Arena.h"
#include "Objects.h"
#include "cmpihost/Host.h"

namespace cmpihost::detail {

struct LoadedProvider {
    std::string library;
    std::string name;
    void *handle = nullptr;
    CMPIInstanceMI *instanceMI = nullptr;
    CMPIMethodMI *methodMI = nullptr;
    CMPIIndicationMI *indicationMI = nullptr;
    std::vector<std::string> classes;
};

class IndicationHub;

enum class FaultPoint {
    NewObjectPath,
    NewInstance,
    NewString,
    NewArgs,
    NewArray,
    NewDateTimeFromChars,
    NewDateTimeFromBinary,
    AddKey,
    SetProperty,
    GetInstance,
    CloneInstance,
    PrepareAttachThread,
    Count,  // not a point: the number of them
};

class HostCore {
public:
    explicit HostCore(const HostOptions &options);
    ~HostCore();
    HostCore(const HostCore &) = delete;
    HostCore &operator=(const HostCore &) = delete;

    static HostCore *FromBroker(const CMPIBroker *mb);

    const HostOptions options;
    const ObjectTables &tables;
    const CMPIBroker *broker() const { return &broker_.cmpi; }

    // ---- objects (owned by the arena) ----
    StringObj *makeString(std::string text);
    PathObj *makePath(std::shared_ptr<ObjectPathData> data);
    InstanceObj *makeInstance(std::shared_ptr<InstanceData> data);
    ArgsObj *makeArgs(std::shared_ptr<ArgsData> data);
    ArrayObj *makeArray(std::shared_ptr<ArrayData> data);
    DateTimeObj *makeDateTime(const DateTime &value);
    ContextObj *makeContext();
    ResultObj *makeResult();
    EnumObj *makeEnum(std::vector<Value> items);
    // Clears the handle: a "null object" that refuses every call.
    template <class Rec>
    static void Nullify(Shell<Rec> &shell) { shell.cmpi.hdl = nullptr; }
    Arena &arena() { return arena_; }
    // Objects of this broker alive now, wherever they are held.
    long liveObjects() const { return live_.load(); }
    void countObject(int delta) { live_.fetch_add(delta); }
    // release() and the memory functions' frees. A clone is the caller's:
    // releasing it ends it (in strict mode a call on it later is reported).
    // Other objects are the broker's: in strict mode freed at once outside a
    // request and reported inside one (the broker frees them at its end);
    // a no-op otherwise.
    void release(Object *object);
    // clone() made the object: it belongs to the caller.
    void adoptClone(Object *object) { arena_.noteClone(object); }
    // Ownership breaches seen in strict mode, oldest first.
    void reportMisuse(MisuseKind kind, const Object *object);
    std::vector<Misuse> misuses() const;
    void clearMisuses();

    // ---- providers ----
    void addProvider(std::shared_ptr<LoadedProvider> p);
    std::shared_ptr<LoadedProvider> providerFor(std::string_view className) const;
    std::vector<std::shared_ptr<LoadedProvider>> providers() const;
    std::vector<std::shared_ptr<LoadedProvider>> takeProviders();

    IndicationHub &indications() { return *indications_; }

    // ---- faults and call log ----
    // Counts the call against the fault point and answers whether it fails.
    bool injected(FaultPoint point, std::string_view name = {});
    Faults faults() const;
    void setFaults(const Faults &f);
    ObjectFault objectFaultMode(FaultPoint point) const;

    // Counts every broker call; records it when the call log is on.
    void log(std::string_view entry, std::string_view detail = {}, bool faulted = false);
    bool logging() const { return logging_.load(std::memory_order_relaxed); }
    unsigned long long brokerCalls() const { return brokerCalls_.load(std::memory_order_relaxed); }
    std::vector<Call> calls() const;
    void clearCalls();
    void setLogging(bool on) { logging_.store(on); }

private:
    struct BrokerShell {
        CMPIBroker cmpi;
        HostCore *core;
    };
    template <class T>
    T *adopt(std::unique_ptr<T> obj);

    BrokerShell broker_{};
    std::atomic<long> live_{0};
    Arena arena_;

    std::unique_ptr<IndicationHub> indications_;

    mutable std::shared_mutex providersMu_;
    std::vector<std::shared_ptr<LoadedProvider>> providers_;

    mutable std::mutex faultsMu_;
    std::atomic<bool> anyFault_{false};  // lets calls skip the lock while no rule is set
    Faults faults_;
    std::map<FaultPoint, unsigned> faultCounts_;

    std::atomic<bool> logging_;
    std::atomic<unsigned long long> brokerCalls_{0};
    mutable std::mutex misuseMu_;
    std::vector<Misuse> misuses_;
    mutable std::mutex logMu_;
    std::vector<Call> calls_;
};

}  // namespace cmpihost::detail

#endif
