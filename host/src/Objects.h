// Broker-made objects. Each embeds the CMPI record the provider sees (a
// Shell: record first, then a back pointer), so a record pointer leads back
// to its object. Records are only trusted when their ft is one of our tables.
#ifndef CMPIHOST_SRC_OBJECTS_H
#define CMPIHOST_SRC_OBJECTS_H

#include <cmpidt.h>
#include <cmpift.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cmpihost/Model.h"
#include "cmpihost/Records.h"

namespace cmpihost::detail {

class HostCore;

struct Object {
    explicit Object(HostCore *c);
    virtual ~Object();
    Object(const Object &) = delete;
    Object &operator=(const Object &) = delete;

    HostCore *const core;
    const char *type = "Object";  // the CMPI type's short name, for reports
    bool clone = false;     // made by clone(): the caller's until released
    bool released = false;  // a released clone kept to catch later uses
    // Clears the record's handle, so a freed object's record (should its
    // memory be read before reuse) refuses every call.
    void (*clearHandle)(Object *) = nullptr;
};

template <class Rec>
struct Shell {
    Rec cmpi;
    Object *self;
};

// Collects what a provider sends to a result; shared by several threads.
class Recorder {
public:
    void add(Record r)
    {
        std::lock_guard<std::mutex> lock(mu_);
        records_.items.push_back(std::move(r));
    }
    Records snapshot() const
    {
        std::lock_guard<std::mutex> lock(mu_);
        return records_;
    }
    // Everything recorded so far, moved out: for a result whose operation
    // has returned.
    Records take()
    {
        std::lock_guard<std::mutex> lock(mu_);
        Records out = std::move(records_);
        records_ = Records{};
        return out;
    }

private:
    mutable std::mutex mu_;
    Records records_;
};

struct StringObj final : Object {
    static constexpr const char *kType = "String";
    StringObj(HostCore *c, std::string t) : Object(c), text(std::move(t)) {}
    const std::string text;  // shell.cmpi.hdl points at its characters
    Shell<CMPIString> shell{};
};

struct PathObj final : Object {
    static constexpr const char *kType = "ObjectPath";
    PathObj(HostCore *c, std::shared_ptr<ObjectPathData> d) : Object(c), data(std::move(d)) {}
    std::shared_ptr<ObjectPathData> data;
    Shell<CMPIObjectPath> shell{};
};

struct InstanceObj final : Object {
    static constexpr const char *kType = "Instance";
    InstanceObj(HostCore *c, std::shared_ptr<InstanceData> d) : Object(c), data(std::move(d)) {}
    std::shared_ptr<InstanceData> data;
    Shell<CMPIInstance> shell{};
};

struct ArgsObj final : Object {
    static constexpr const char *kType = "Args";
    ArgsObj(HostCore *c, std::shared_ptr<ArgsData> d) : Object(c), data(std::move(d)) {}
    std::shared_ptr<ArgsData> data;
    Shell<CMPIArgs> shell{};
};

struct ArrayObj final : Object {
    static constexpr const char *kType = "Array";
    ArrayObj(HostCore *c, std::shared_ptr<ArrayData> d) : Object(c), data(std::move(d)) {}
    std::shared_ptr<ArrayData> data;
    Shell<CMPIArray> shell{};
};

struct DateTimeObj final : Object {
    static constexpr const char *kType = "DateTime";
    DateTimeObj(HostCore *c, const DateTime &v) : Object(c), value(v) {}
    const DateTime value;
    Shell<CMPIDateTime> shell{};
};

// Context entries may be added while a provider reads them on another thread.
struct ContextObj final : Object {
    static constexpr const char *kType = "Context";
    explicit ContextObj(HostCore *c) : Object(c) {}
    mutable std::mutex mu;
    NamedValues entries;
    Shell<CMPIContext> shell{};
};

struct ResultObj final : Object {
    static constexpr const char *kType = "Result";
    explicit ResultObj(HostCore *c) : Object(c), recorder(std::make_shared<Recorder>()) {}
    std::shared_ptr<Recorder> recorder;
    Shell<CMPIResult> shell{};
};

struct EnumObj final : Object {
    static constexpr const char *kType = "Enumeration";
    EnumObj(HostCore *c, std::vector<Value> v) : Object(c), items(std::move(v)) {}
    std::vector<Value> items;
    std::size_t next = 0;
    Shell<CMPIEnumeration> shell{};
};

// Our objects behind records; nullptr when the record is NULL, not made by a
// host (foreign ft) or has a NULL handle.
StringObj *AsString(const CMPIString *s);
PathObj *AsPath(const CMPIObjectPath *p);
InstanceObj *AsInstance(const CMPIInstance *i);
ArgsObj *AsArgs(const CMPIArgs *a);
ArrayObj *AsArray(const CMPIArray *a);
DateTimeObj *AsDateTime(const CMPIDateTime *d);
ContextObj *AsContext(const CMPIContext *c);
ResultObj *AsResult(const CMPIResult *r);
EnumObj *AsEnum(const CMPIEnumeration *e);

// The function tables of one broker flavour.
struct ObjectTables {
    CMPIStringFT *string;
    CMPIObjectPathFT *path;
    CMPIInstanceFT *instance;
    CMPIArgsFT *args;
    CMPIArrayFT *array;
    CMPIDateTimeFT *dateTime;
    CMPIContextFT *context;
    CMPIResultFT *result;
    CMPIEnumerationFT *enumeration;
};
const ObjectTables &FullObjectTables();
const ObjectTables &LegacyObjectTables();

struct BrokerTables {
    CMPIBrokerFT *bft;
    CMPIBrokerEncFT *eft;
    CMPIBrokerExtFT *xft;
    CMPIBrokerMemFT *mft;  // NULL in the legacy flavour
};
const BrokerTables &FullBrokerTables();
const BrokerTables &LegacyBrokerTables();

}  // namespace cmpihost::detail

#endif
