// Function tables of the encapsulated objects (string, object path,
// instance, args, array, date-time, context, result, enumeration).
// release() ends a clone (the caller's) at once. Other objects are the
// broker's: in strict mode release frees them at once outside a request and is
// a reported misuse inside one; otherwise it is a no-op and they live until
// their arena or Request scope frees them. Clones live until released or the
// Host ends.
#include <cstring>
#include <string>

#include "Entry.h"
#include "HostCore.h"
#include "Objects.h"
#include "Values.h"
#include "cmpihost/Text.h"

namespace cmpihost::detail {
namespace {

// The answer for anything looked up and not there: a null name, an unknown name, an index past the
// end, or an enumeration that has run out. The status and the returned data both say so, so a
// caller that checks only one of them still notices.
CMPIData Missing(CMPIStatus *rc)
{
    SetRc(rc, CMPI_RC_ERR_NOT_FOUND);
    return NotFoundData();
}

// The answer when the As... functions reject a handle. It differs from Missing in its status code,
// and its state is CMPI_nullValue. The braces zero the rest of the structure, so no leftover bytes
// reach the caller as a type or a value.
CMPIData BadHandle(CMPIStatus *rc)
{
    SetRc(rc, CMPI_RC_ERR_INVALID_HANDLE);
    CMPIData d{};
    d.state = CMPI_nullValue;
    return d;
}

// The returned pointer points at the shell inside the StringObj, so it is good for as long as that
// object lives. Apart from the clone functions, which make their copies under Arena::Detached, a
// string made here is the broker's, and a provider need not release it.
CMPIString *NewStringOf(HostCore *core, std::string text)
{
    return &core->makeString(std::move(text))->shell.cmpi;
}

// Building a string_view from a null pointer is undefined, so provider text passes through here
// before it is logged or stored. The view borrows the characters: it must be used before the
// provider's buffer goes away, and a setter that keeps the text has to store it in a std::string.
std::string_view Str(const char *s) { return s ? s : ""; }

// Copies of a path's or an instance's data with nothing shared: one copy,
// deep only where a value holds another object.
void Unshare(NamedValues &list)
{
    // A plain copy of the list still points at the same nested paths, instances, argument lists
    // and arrays as its source. Only those values are replaced by deep copies. Numbers and text
    // are already separate after the plain copy, so they are skipped.
    for (NamedValue &v : list)
        if (v.value.ref || v.value.instance || v.value.args || v.value.array)
            v.value = DeepCopy(v.value);
}

// Copies the whole structure first and then cuts the keys loose, because a key may be a reference
// that holds another path. ResReturnObjectPath uses this for its records.
ObjectPathData CopyOf(const ObjectPathData &from)
{
    ObjectPathData out = from;
    Unshare(out.keys);
    return out;
}

// Both lists need separating: the keys inside the path and the properties. The property filter is
// an ordinary member and comes along with the first copy, so a clone of a filtered instance
// filters the same names. InstClone and ResReturnInstance depend on this function.
InstanceData CopyOf(const InstanceData &from)
{
    InstanceData out = from;
    Unshare(out.path.keys);
    Unshare(out.properties);
    return out;
}

// ---- named value lists (keys, properties, arguments, context entries) ----

CMPIData GetNamed(HostCore *core, const NamedValues &list, const char *name, CMPIStatus *rc,
                  CMPIValueState extra = 0)
{
    // The lookup behind getKey, getProperty, getArg and getEntry. A null name is answered like an
    // unknown one, before FindNamed sees it, so getters report not found where SetNamed reports an
    // invalid parameter for the same null.
    if (name == nullptr)
        return Missing(rc);
    // The pointer leads into the list itself, so the list must not change until DataFor has built
    // the result. CtxGetEntry therefore keeps its lock across this whole call.
    const Value *v = FindNamed(list, name);
    if (v == nullptr)
        return Missing(rc);
    SetRc(rc, CMPI_RC_OK);
    // The extra state bits are handed to DataFor with the value. Path keys pass CMPI_keyValue, the
    // other lists leave it at 0.
    return DataFor(*core, *v, extra);
}

CMPIData GetNamedAt(HostCore *core, const NamedValues &list, CMPICount index, CMPIString **name,
                    CMPIStatus *rc, CMPIValueState extra = 0)
{
    // The count is unsigned, so one comparison covers the bad indexes. With two entries, 0 and 1
    // are valid and 2 ends here: the name pointer is cleared, so the caller is not left with the
    // name from an earlier round of its loop.
    if (index >= list.size()) {
        if (name)
            *name = nullptr;
        return Missing(rc);
    }
    // The name is optional for the caller. When it is not wanted, no string object is made for it,
    // which matters in loops over many entries.
    if (name)
        *name = NewStringOf(core, list[index].name);
    SetRc(rc, CMPI_RC_OK);
    return DataFor(*core, list[index].value, extra);
}

// The one way in for keys, properties, arguments and context entries. A null or empty name is
// refused. A name already in the list gets the new value, and a new name is appended, so index
// order is the order of first setting.
CMPIrc SetNamed(NamedValues &list, const char *name, const CMPIValue *value, CMPIType type)
{
    if (name == nullptr || *name == '\0')
        return CMPI_RC_ERR_INVALID_PARAMETER;
    Value v;
    // The conversion runs into a local value before the list is touched. If it fails, the list is
    // exactly as it was, and a value already stored under this name stays.
    const CMPIrc rc = ValueFromPointer(value, type, v);
    if (rc != CMPI_RC_OK)
        return rc;
    // Replacing changes only the value: the entry keeps its position and the name it was first
    // stored with. Setting A, B and then A again leaves two entries, with A still at index 0.
    if (NamedValue *existing = FindNamedEntry(list, name)) {
        existing->value = std::move(v);
    } else {
        // Room is reserved only for the first entry. Entries one to eight then fit without moving
        // the list, and the ninth makes it grow. Growth moves the entries, so pointers from
        // FindNamed must not be held across a call to this function.
        if (list.empty())
            list.reserve(8);  // an instance's properties, without regrowing
        list.push_back({name, std::move(v)});
    }
    return CMPI_RC_OK;
}

// ---- CMPIString ----

CMPIStatus StrRelease(CMPIString *r)
{
    // The release functions of the other types follow this pattern. The handle check comes first
    // because the core is reached through the object. A handle that was already released fails in
    // Unwrap, which reports the misuse, so a second release answers with an invalid handle and
    // never reaches the core's release.
    if (auto *obj = AsString(r)) {
        obj->core->release(obj);
        return Status(CMPI_RC_OK);
    }
    return Status(CMPI_RC_ERR_INVALID_HANDLE);
}

CMPIString *StrClone(const CMPIString *s, CMPIStatus *rc)
{
    // The lambda's return type is written out because its body returns both nullptr and a typed
    // pointer, which C++ cannot deduce to one type. The same holds for the other functions here
    // that return objects.
    return Guard<CMPIString *>(rc, nullptr, [&]() -> CMPIString * {
        StringObj *obj = AsString(s);
        if (obj == nullptr) {
            SetRc(rc, CMPI_RC_ERR_INVALID_HANDLE);
            return nullptr;
        }
        obj->core->log("clone", "String");
        // Declared before the copy is made and alive until the lambda ends, so that making and
        // adopting the copy both happen under it. The copy has to outlive the current request,
        // unlike the strings made by NewStringOf. The other clone functions need the same order:
        // guard, make, adopt.
        const Arena::Detached detached;
        StringObj *copy = obj->core->makeString(obj->text);
        // Marks the copy as the caller's. This is what lets a later release end it at once instead
        // of treating it as one of the broker's objects. The copy is handed out only after this
        // step.
        obj->core->adoptClone(copy);
        SetRc(rc, CMPI_RC_OK);
        return &copy->shell.cmpi;
    });
}

const char *StrGetCharPtr(const CMPIString *s, CMPIStatus *rc)
{
    StringObj *obj = AsString(s);
    if (obj == nullptr) {
        SetRc(rc, CMPI_RC_ERR_INVALID_HANDLE);
        return nullptr;
    }
    SetRc(rc, CMPI_RC_OK);
    // The pointer leads into the object's own text and no copy is made. It is valid only while the
    // string object lives, so a provider that needs the text for longer has to clone the string or
    // copy the characters.
    return obj->text.c_str();
}

// The initializers are positional and must follow the member order of the CMPI header. The table's
// address also serves as the type check: Unwrap accepts a handle only if its ft points here, so a
// copy of the table elsewhere would not be recognized.
CMPIStringFT gStringFT = {200, StrRelease, StrClone, StrGetCharPtr};

// ---- CMPIObjectPath ----

CMPIStatus OpRelease(CMPIObjectPath *r)
{
    if (auto *obj = AsPath(r)) {
        obj->core->release(obj);
        return Status(CMPI_RC_OK);
    }
    return Status(CMPI_RC_ERR_INVALID_HANDLE);
}

CMPIObjectPath *OpClone(const CMPIObjectPath *op, CMPIStatus *rc)
{
    return Guard<CMPIObjectPath *>(rc, nullptr, [&]() -> CMPIObjectPath * {
        PathObj *obj = AsPath(op);
        if (obj == nullptr) {
            SetRc(rc, CMPI_RC_ERR_INVALID_HANDLE);
            return nullptr;
        }
        obj->core->log("clone", "ObjectPath");
        const Arena::Detached detached;
        // The new path object gets data built by refOf from the source's data, not the source's
        // own data pointer. The result is adopted like the other clones.
        PathObj *copy = obj->core->makePath(Value::refOf(*obj->data).ref);
        obj->core->adoptClone(copy);
        SetRc(rc, CMPI_RC_OK);
        return &copy->shell.cmpi;
    });
}

// One body for the namespace, host name and class name setters. The member to write is a template
// argument and entry is the name that appears in the log. Null text is stored as an empty string,
// so these setters can clear a field but cannot tell null from empty.
template <std::string ObjectPathData::*Field>
CMPIStatus OpSetText(CMPIObjectPath *op, const char *text, const char *entry)
{
    return GuardStatus([&] {
        PathObj *obj = AsPath(op);
        if (obj == nullptr)
            return Status(CMPI_RC_ERR_INVALID_HANDLE);
        obj->core->log(entry, Str(text));
        (*obj->data).*Field = Str(text);
        return Status(CMPI_RC_OK);
    });
}

// The reading side of OpSetText. Each call makes a new string object, so the text a provider got
// earlier does not change when the path is changed later. An empty field yields an empty string,
// not a null pointer.
template <std::string ObjectPathData::*Field>
CMPIString *OpGetText(const CMPIObjectPath *op, CMPIStatus *rc, const char *entry)
{
    return Guard<CMPIString *>(rc, nullptr, [&]() -> CMPIString * {
        PathObj *obj = AsPath(op);
        if (obj == nullptr) {
            SetRc(rc, CMPI_RC_ERR_INVALID_HANDLE);
            return nullptr;
        }
        obj->core->log(entry);
        SetRc(rc, CMPI_RC_OK);
        return NewStringOf(obj->core, (*obj->data).*Field);
    });
}

CMPIStatus OpSetNameSpace(CMPIObjectPath *op, const char *ns)
{
    return OpSetText<&ObjectPathData::nameSpace>(op, ns, "setNameSpace");
}
CMPIString *OpGetNameSpace(const CMPIObjectPath *op, CMPIStatus *rc)
{
    return OpGetText<&ObjectPathData::nameSpace>(op, rc, "getNameSpace");
}
CMPIStatus OpSetHostname(CMPIObjectPath *op, const char *hn)
{
    return OpSetText<&ObjectPathData::hostName>(op, hn, "setHostname");
}
CMPIString *OpGetHostname(const CMPIObjectPath *op, CMPIStatus *rc)
{
    return OpGetText<&ObjectPathData::hostName>(op, rc, "getHostname");
}
CMPIStatus OpSetClassName(CMPIObjectPath *op, const char *cn)
{
    return OpSetText<&ObjectPathData::className>(op, cn, "setClassName");
}
CMPIString *OpGetClassName(const CMPIObjectPath *op, CMPIStatus *rc)
{
    return OpGetText<&ObjectPathData::className>(op, rc, "getClassName");
}

// The checks run in a fixed order: handle, injected fault, log, type, then SetNamed. A key refused
// for its type or name has therefore still been logged, and in each refused case the key list is
// unchanged.
CMPIStatus OpAddKey(CMPIObjectPath *op, const char *name, const CMPIValue *value, CMPIType type)
{
    return GuardStatus([&] {
        PathObj *obj = AsPath(op);
        if (obj == nullptr)
            return Status(CMPI_RC_ERR_INVALID_HANDLE);
        // The core can be told to fail this call for a given key name. Such a call is logged with
        // the extra flag set and returns before the key is stored, so the provider meets an error
        // with no side effect on the path.
        if (obj->core->injected(FaultPoint::AddKey, Str(name))) {
            obj->core->log("addKey", Str(name), true);
            return Status(CMPI_RC_ERR_FAILED);
        }
        obj->core->log("addKey", Str(name));
        // Keys are scalars, text, date-times or references.
        if ((type & CMPI_ARRAY) || type == CMPI_null || type == CMPI_instance ||
            type == CMPI_args)
            return Status(CMPI_RC_ERR_INVALID_DATA_TYPE);
        // Adding a key that is already there replaces its value and does not add a second one, so
        // the key count stays the same.
        return Status(SetNamed(obj->data->keys, name, value, type));
    });
}

CMPIData OpGetKey(const CMPIObjectPath *op, const char *name, CMPIStatus *rc)
{
    return Guard<CMPIData>(rc, NotFoundData(), [&] {
        PathObj *obj = AsPath(op);
        if (obj == nullptr)
            return BadHandle(rc);
        obj->core->log("getKey", Str(name));
        // CMPI_keyValue goes along as the extra state, so the data is marked as a key. The
        // property and argument getters do not pass it.
        return GetNamed(obj->core, obj->data->keys, name, rc, CMPI_keyValue);
    });
}

CMPIData OpGetKeyAt(const CMPIObjectPath *op, CMPICount index, CMPIString **name, CMPIStatus *rc)
{
    return Guard<CMPIData>(rc, NotFoundData(), [&] {
        PathObj *obj = AsPath(op);
        if (obj == nullptr)
            return BadHandle(rc);
        obj->core->log("getKeyAt", std::to_string(index));
        return GetNamedAt(obj->core, obj->data->keys, index, name, rc, CMPI_keyValue);
    });
}

CMPICount OpGetKeyCount(const CMPIObjectPath *op, CMPIStatus *rc)
{
    PathObj *obj = AsPath(op);
    if (obj == nullptr) {
        SetRc(rc, CMPI_RC_ERR_INVALID_HANDLE);
        return 0;
    }
    obj->core->log("getKeyCount");
    SetRc(rc, CMPI_RC_OK);
    return static_cast<CMPICount>(obj->data->keys.size());
}

CMPIStatus OpSetNsFromPath(CMPIObjectPath *op, const CMPIObjectPath *src)
{
    return GuardStatus([&] {
        PathObj *obj = AsPath(op);
        PathObj *from = AsPath(src);
        // Both handles are checked before anything is written, so a bad source leaves the target
        // path unchanged. Only the namespace is taken over; host name, class name and keys stay.
        if (obj == nullptr || from == nullptr)
            return Status(CMPI_RC_ERR_INVALID_HANDLE);
        obj->core->log("setNameSpaceFromObjectPath");
        obj->data->nameSpace = from->data->nameSpace;
        return Status(CMPI_RC_OK);
    });
}

CMPIStatus OpSetHostNsFromPath(CMPIObjectPath *op, const CMPIObjectPath *src)
{
    return GuardStatus([&] {
        PathObj *obj = AsPath(op);
        PathObj *from = AsPath(src);
        if (obj == nullptr || from == nullptr)
            return Status(CMPI_RC_ERR_INVALID_HANDLE);
        obj->core->log("setHostAndNameSpaceFromObjectPath");
        obj->data->nameSpace = from->data->nameSpace;
        obj->data->hostName = from->data->hostName;
        return Status(CMPI_RC_OK);
    });
}

// The host has no class schema: qualifiers are not available.
CMPIData NoQualifier(CMPIStatus *rc)
{
    // The four qualifier functions end here without looking at their handle. Even an invalid path
    // gets CMPI_RC_ERR_NOT_SUPPORTED, and the data carries the null state so that it cannot pass
    // for a real value.
    SetRc(rc, CMPI_RC_ERR_NOT_SUPPORTED);
    CMPIData d{};
    d.state = CMPI_nullValue;
    return d;
}
CMPIData OpClassQualifier(const CMPIObjectPath *, const char *, CMPIStatus *rc)
{
    return NoQualifier(rc);
}
CMPIData OpPropertyQualifier(const CMPIObjectPath *, const char *, const char *, CMPIStatus *rc)
{
    return NoQualifier(rc);
}
CMPIData OpMethodQualifier(const CMPIObjectPath *, const char *, const char *, CMPIStatus *rc)
{
    return NoQualifier(rc);
}
CMPIData OpParameterQualifier(const CMPIObjectPath *, const char *, const char *, const char *,
                              CMPIStatus *rc)
{
    return NoQualifier(rc);
}

CMPIString *OpToString(const CMPIObjectPath *op, CMPIStatus *rc)
{
    return Guard<CMPIString *>(rc, nullptr, [&]() -> CMPIString * {
        PathObj *obj = AsPath(op);
        if (obj == nullptr) {
            SetRc(rc, CMPI_RC_ERR_INVALID_HANDLE);
            return nullptr;
        }
        obj->core->log("toString", "ObjectPath");
        SetRc(rc, CMPI_RC_OK);
        return NewStringOf(obj->core, PathToText(*obj->data));
    });
}

// The full table fills the qualifier slots with functions that answer not supported. A provider
// can call them without testing the pointer first.
CMPIObjectPathFT gPathFT = {
    200,          OpRelease,        OpClone,         OpSetNameSpace,     OpGetNameSpace,
    OpSetHostname, OpGetHostname,   OpSetClassName,  OpGetClassName,     OpAddKey,
    OpGetKey,     OpGetKeyAt,       OpGetKeyCount,   OpSetNsFromPath,    OpSetHostNsFromPath,
    OpClassQualifier, OpPropertyQualifier, OpMethodQualifier, OpParameterQualifier, OpToString,
};
// The same functions as in gPathFT, but the four qualifier slots are null, so a provider has to
// test the pointer before calling. A function added to or replaced in gPathFT has to be entered
// here as well, since the two lists are kept by hand.
CMPIObjectPathFT gPathFTLegacy = {
    200,          OpRelease,        OpClone,         OpSetNameSpace,     OpGetNameSpace,
    OpSetHostname, OpGetHostname,   OpSetClassName,  OpGetClassName,     OpAddKey,
    OpGetKey,     OpGetKeyAt,       OpGetKeyCount,   OpSetNsFromPath,    OpSetHostNsFromPath,
    nullptr,      nullptr,          nullptr,         nullptr,            OpToString,
};

// ---- CMPIInstance ----

CMPIStatus InstRelease(CMPIInstance *r)
{
    if (auto *obj = AsInstance(r)) {
        obj->core->release(obj);
        return Status(CMPI_RC_OK);
    }
    return Status(CMPI_RC_ERR_INVALID_HANDLE);
}

CMPIInstance *InstClone(const CMPIInstance *inst, CMPIStatus *rc)
{
    return Guard<CMPIInstance *>(rc, nullptr, [&]() -> CMPIInstance * {
        InstanceObj *obj = AsInstance(inst);
        if (obj == nullptr) {
            SetRc(rc, CMPI_RC_ERR_INVALID_HANDLE);
            return nullptr;
        }
        // Unlike the string and path clones, this one can be made to fail on request. The check
        // comes before any copy exists, so a simulated failure leaves nothing to release.
        if (obj->core->injected(FaultPoint::CloneInstance)) {
            obj->core->log("clone", "Instance", true);
            SetRc(rc, CMPI_RC_ERR_FAILED);
            return nullptr;
        }
        obj->core->log("clone", "Instance");
        const Arena::Detached detached;
        // CopyOf separates the nested objects, so a change to the clone's properties, arrays or
        // references does not show in the source, or the other way round. The filter is copied
        // too.
        InstanceObj *copy = obj->core->makeInstance(std::make_shared<InstanceData>(CopyOf(*obj->data)));
        obj->core->adoptClone(copy);
        SetRc(rc, CMPI_RC_OK);
        return &copy->shell.cmpi;
    });
}

CMPIData InstGetProperty(const CMPIInstance *inst, const char *name, CMPIStatus *rc)
{
    return Guard<CMPIData>(rc, NotFoundData(), [&] {
        InstanceObj *obj = AsInstance(inst);
        if (obj == nullptr)
            return BadHandle(rc);
        obj->core->log("getProperty", Str(name));
        return GetNamed(obj->core, obj->data->properties, name, rc);
    });
}

CMPIData InstGetPropertyAt(const CMPIInstance *inst, CMPICount index, CMPIString **name,
                           CMPIStatus *rc)
{
    return Guard<CMPIData>(rc, NotFoundData(), [&] {
        InstanceObj *obj = AsInstance(inst);
        if (obj == nullptr)
            return BadHandle(rc);
        obj->core->log("getPropertyAt", std::to_string(index));
        return GetNamedAt(obj->core, obj->data->properties, index, name, rc);
    });
}

CMPICount InstGetPropertyCount(const CMPIInstance *inst, CMPIStatus *rc)
{
    InstanceObj *obj = AsInstance(inst);
    if (obj == nullptr) {
        SetRc(rc, CMPI_RC_ERR_INVALID_HANDLE);
        return 0;
    }
    obj->core->log("getPropertyCount");
    SetRc(rc, CMPI_RC_OK);
    return static_cast<CMPICount>(obj->data->properties.size());
}

// Tells whether a property is to be dropped. Without a filter nothing is dropped; with one, only
// listed names pass, regardless of case. With a filter of Name and Caption, "name" is kept and
// "Status" is dropped. A filter that exists but lists no names drops everything. The name must not
// be null.
bool Filtered(const InstanceData &d, const char *name)
{
    if (!d.filter)
        return false;
    for (const std::string &n : *d.filter)
        if (EqualsIgnoreCase(n, name))
            return false;
    return true;
}

// Shared by both property setters, which differ only in the entry name they log. The instance
// handle is const in the CMPI signature, yet the change goes through, because the data is reached
// through the object behind the handle.
CMPIStatus SetPropertyAs(const char *entry, const CMPIInstance *inst, const char *name,
                         const CMPIValue *value, CMPIType type)
{
    return GuardStatus([&] {
        InstanceObj *obj = AsInstance(inst);
        if (obj == nullptr)
            return Status(CMPI_RC_ERR_INVALID_HANDLE);
        if (obj->core->injected(FaultPoint::SetProperty, Str(name))) {
            obj->core->log(entry, Str(name), true);
            return Status(CMPI_RC_ERR_FAILED);
        }
        obj->core->log(entry, Str(name));
        // The null test keeps Filtered from comparing with a null name; a null name goes on to
        // SetNamed and is refused there. A dropped property returns before its value is converted,
        // so an unsuitable value for it is not reported.
        if (name != nullptr && Filtered(*obj->data, name))
            return Status(CMPI_RC_OK);  // filtered out: accepted, not stored
        return Status(SetNamed(obj->data->properties, name, value, type));
    });
}

CMPIStatus InstSetProperty(const CMPIInstance *inst, const char *name, const CMPIValue *value,
                           CMPIType type)
{
    return SetPropertyAs("setProperty", inst, name, value, type);
}

// The unnamed last parameter, the origin, is not stored. Apart from the logged entry name the call
// acts exactly like setProperty.
CMPIStatus InstSetPropertyWithOrigin(const CMPIInstance *inst, const char *name,
                                     const CMPIValue *value, CMPIType type, const char *)
{
    return SetPropertyAs("setPropertyWithOrigin", inst, name, value, type);
}

CMPIObjectPath *InstGetObjectPath(const CMPIInstance *inst, CMPIStatus *rc)
{
    return Guard<CMPIObjectPath *>(rc, nullptr, [&]() -> CMPIObjectPath * {
        InstanceObj *obj = AsInstance(inst);
        if (obj == nullptr) {
            SetRc(rc, CMPI_RC_ERR_INVALID_HANDLE);
            return nullptr;
        }
        obj->core->log("getObjectPath");
        SetRc(rc, CMPI_RC_OK);
        // Each call makes a new path object for the provider and does not hand out one kept with
        // the instance. Use setObjectPath to put a changed path back.
        return &obj->core->makePath(Value::refOf(obj->data->path).ref)->shell.cmpi;
    });
}

// The filter acts when properties are set, not when they are read: those already stored stay and
// can still be fetched. Each call replaces the former filter as a whole and does not add to it.
CMPIStatus InstSetPropertyFilter(CMPIInstance *inst, const char **properties, const char **keys)
{
    return GuardStatus([&] {
        InstanceObj *obj = AsInstance(inst);
        if (obj == nullptr)
            return Status(CMPI_RC_ERR_INVALID_HANDLE);
        obj->core->log("setPropertyFilter");
        // Null for the property list removes the filter, and the key list is then not looked at.
        // This differs from a list that is present but empty, which sets a filter that lets only
        // the keys through.
        if (properties == nullptr) {
            obj->data->filter.reset();
            return Status(CMPI_RC_OK);
        }
        std::vector<std::string> names;
        // Both lists end with a null pointer, not with a count. The key list may be missing
        // altogether, the property list may not at this point. Properties {Name} with keys
        // {DeviceID} give a filter that lets both names through, so keys stay settable as
        // properties.
        for (const char **p = properties; *p; ++p)
            names.emplace_back(*p);
        for (const char **k = keys; k && *k; ++k)
            names.emplace_back(*k);
        obj->data->filter = std::move(names);
        return Status(CMPI_RC_OK);
    });
}

CMPIStatus InstSetObjectPath(CMPIInstance *inst, const CMPIObjectPath *op)
{
    return GuardStatus([&] {
        InstanceObj *obj = AsInstance(inst);
        PathObj *path = AsPath(op);
        if (obj == nullptr || path == nullptr)
            return Status(CMPI_RC_ERR_INVALID_HANDLE);
        // The path is turned into text only if logging is on, since that work would be wasted
        // otherwise. ResReturnObjectPath does the same.
        obj->core->log("setObjectPath", obj->core->logging() ? PathToText(*path->data) : std::string());
        // Replaces the whole path, keys included, not just single fields. The instance's
        // properties are not adjusted to the new keys.
        obj->data->path = *Value::refOf(*path->data).ref;
        return Status(CMPI_RC_OK);
    });
}

CMPIInstanceFT gInstanceFT = {
    200, InstRelease, InstClone, InstGetProperty, InstGetPropertyAt, InstGetPropertyCount,
    InstSetProperty, InstGetObjectPath, InstSetPropertyFilter, InstSetObjectPath,
    InstSetPropertyWithOrigin,
};
// Only the last slot differs from gInstanceFT: setPropertyWithOrigin is null here. Providers that
// use it have to test the pointer first.
CMPIInstanceFT gInstanceFTLegacy = {
    200, InstRelease, InstClone, InstGetProperty, InstGetPropertyAt, InstGetPropertyCount,
    InstSetProperty, InstGetObjectPath, InstSetPropertyFilter, InstSetObjectPath,
    nullptr,
};

// ---- CMPIArgs ----

CMPIStatus ArgsRelease(CMPIArgs *r)
{
    if (auto *obj = AsArgs(r)) {
        obj->core->release(obj);
        return Status(CMPI_RC_OK);
    }
    return Status(CMPI_RC_ERR_INVALID_HANDLE);
}

CMPIArgs *ArgsClone(const CMPIArgs *args, CMPIStatus *rc)
{
    return Guard<CMPIArgs *>(rc, nullptr, [&]() -> CMPIArgs * {
        ArgsObj *obj = AsArgs(args);
        if (obj == nullptr) {
            SetRc(rc, CMPI_RC_ERR_INVALID_HANDLE);
            return nullptr;
        }
        obj->core->log("clone", "Args");
        const Arena::Detached detached;
        ArgsObj *copy = obj->core->makeArgs(Value::argsOf(*obj->data).args);
        obj->core->adoptClone(copy);
        SetRc(rc, CMPI_RC_OK);
        return &copy->shell.cmpi;
    });
}

CMPIStatus ArgsAdd(const CMPIArgs *args, const char *name, const CMPIValue *value, CMPIType type)
{
    return GuardStatus([&] {
        ArgsObj *obj = AsArgs(args);
        if (obj == nullptr)
            return Status(CMPI_RC_ERR_INVALID_HANDLE);
        obj->core->log("addArg", Str(name));
        // Arguments have no type restriction of their own here, unlike path keys, so arrays and
        // instances get as far as the conversion in SetNamed. Adding the same name twice keeps the
        // later value.
        return Status(SetNamed(obj->data->args, name, value, type));
    });
}

CMPIData ArgsGet(const CMPIArgs *args, const char *name, CMPIStatus *rc)
{
    return Guard<CMPIData>(rc, NotFoundData(), [&] {
        ArgsObj *obj = AsArgs(args);
        if (obj == nullptr)
            return BadHandle(rc);
        obj->core->log("getArg", Str(name));
        return GetNamed(obj->core, obj->data->args, name, rc);
    });
}

CMPIData ArgsGetAt(const CMPIArgs *args, CMPICount index, CMPIString **name, CMPIStatus *rc)
{
    return Guard<CMPIData>(rc, NotFoundData(), [&] {
        ArgsObj *obj = AsArgs(args);
        if (obj == nullptr)
            return BadHandle(rc);
        obj->core->log("getArgAt", std::to_string(index));
        return GetNamedAt(obj->core, obj->data->args, index, name, rc);
    });
}

CMPICount ArgsCount(const CMPIArgs *args, CMPIStatus *rc)
{
    ArgsObj *obj = AsArgs(args);
    if (obj == nullptr) {
        SetRc(rc, CMPI_RC_ERR_INVALID_HANDLE);
        return 0;
    }
    obj->core->log("getArgCount");
    SetRc(rc, CMPI_RC_OK);
    return static_cast<CMPICount>(obj->data->args.size());
}

CMPIArgsFT gArgsFT = {200, ArgsRelease, ArgsClone, ArgsAdd, ArgsGet, ArgsGetAt, ArgsCount};

// ---- CMPIArray ----

CMPIStatus ArrRelease(CMPIArray *r)
{
    if (auto *obj = AsArray(r)) {
        obj->core->release(obj);
        return Status(CMPI_RC_OK);
    }
    return Status(CMPI_RC_ERR_INVALID_HANDLE);
}

CMPIArray *ArrClone(const CMPIArray *ar, CMPIStatus *rc)
{
    return Guard<CMPIArray *>(rc, nullptr, [&]() -> CMPIArray * {
        ArrayObj *obj = AsArray(ar);
        if (obj == nullptr) {
            SetRc(rc, CMPI_RC_ERR_INVALID_HANDLE);
            return nullptr;
        }
        obj->core->log("clone", "Array");
        const Arena::Detached detached;
        // The element type is passed along with the elements, so an empty array keeps its type in
        // the clone.
        ArrayObj *copy = obj->core->makeArray(
            Value::arrayOf(obj->data->elementType, obj->data->elements).array);
        obj->core->adoptClone(copy);
        SetRc(rc, CMPI_RC_OK);
        return &copy->shell.cmpi;
    });
}

CMPICount ArrGetSize(const CMPIArray *ar, CMPIStatus *rc)
{
    ArrayObj *obj = AsArray(ar);
    if (obj == nullptr) {
        SetRc(rc, CMPI_RC_ERR_INVALID_HANDLE);
        return 0;
    }
    obj->core->log("getSize");
    SetRc(rc, CMPI_RC_OK);
    return static_cast<CMPICount>(obj->data->elements.size());
}

CMPIType ArrGetSimpleType(const CMPIArray *ar, CMPIStatus *rc)
{
    ArrayObj *obj = AsArray(ar);
    if (obj == nullptr) {
        SetRc(rc, CMPI_RC_ERR_INVALID_HANDLE);
        return CMPI_null;
    }
    obj->core->log("getSimpleType");
    SetRc(rc, CMPI_RC_OK);
    return obj->data->elementType;
}

CMPIData ArrGetElementAt(const CMPIArray *ar, CMPICount index, CMPIStatus *rc)
{
    return Guard<CMPIData>(rc, NotFoundData(), [&] {
        ArrayObj *obj = AsArray(ar);
        if (obj == nullptr)
            return BadHandle(rc);
        obj->core->log("getElementAt", std::to_string(index));
        if (index >= obj->data->elements.size())
            return Missing(rc);
        SetRc(rc, CMPI_RC_OK);
        return DataFor(*obj->core, obj->data->elements[index]);
    });
}

// Replaces an element and never makes the array longer. In an array of three, index 2 is the last
// that works and index 3 gives not found. The order of the checks decides the code: a bad index is
// reported before a wrong type.
CMPIStatus ArrSetElementAt(CMPIArray *ar, CMPICount index, const CMPIValue *value, CMPIType type)
{
    return GuardStatus([&] {
        ArrayObj *obj = AsArray(ar);
        if (obj == nullptr)
            return Status(CMPI_RC_ERR_INVALID_HANDLE);
        obj->core->log("setElementAt", std::to_string(index));
        if (index >= obj->data->elements.size())
            return Status(CMPI_RC_ERR_NOT_FOUND);
        const CMPIType elem = obj->data->elementType;
        // Text may come as CMPI_chars into a string array; otherwise the
        // type must be the array's element type.
        if (type != elem && !(type == CMPI_chars && elem == CMPI_string))
            return Status(CMPI_RC_ERR_TYPE_MISMATCH);
        // As in SetNamed, the value is converted aside first, so a failed conversion leaves the
        // old element in place.
        Value v;
        const CMPIrc rc = ValueFromPointer(value, type, v);
        if (rc == CMPI_RC_OK)
            obj->data->elements[index] = std::move(v);
        return Status(rc);
    });
}

CMPIArrayFT gArrayFT = {200,          ArrRelease,      ArrClone,       ArrGetSize,
                        ArrGetSimpleType, ArrGetElementAt, ArrSetElementAt};

// ---- CMPIDateTime ----

CMPIStatus DtRelease(CMPIDateTime *r)
{
    if (auto *obj = AsDateTime(r)) {
        obj->core->release(obj);
        return Status(CMPI_RC_OK);
    }
    return Status(CMPI_RC_ERR_INVALID_HANDLE);
}

CMPIDateTime *DtClone(const CMPIDateTime *dt, CMPIStatus *rc)
{
    return Guard<CMPIDateTime *>(rc, nullptr, [&]() -> CMPIDateTime * {
        DateTimeObj *obj = AsDateTime(dt);
        if (obj == nullptr) {
            SetRc(rc, CMPI_RC_ERR_INVALID_HANDLE);
            return nullptr;
        }
        obj->core->log("clone", "DateTime");
        const Arena::Detached detached;
        DateTimeObj *copy = obj->core->makeDateTime(obj->value);
        obj->core->adoptClone(copy);
        SetRc(rc, CMPI_RC_OK);
        return &copy->shell.cmpi;
    });
}

// Returns the stored microseconds for points in time and for intervals alike; isInterval tells
// which one it is. A bad handle also yields 0, which can be a real value, so only the status
// separates the two.
CMPIUint64 DtGetBinary(const CMPIDateTime *dt, CMPIStatus *rc)
{
    DateTimeObj *obj = AsDateTime(dt);
    if (obj == nullptr) {
        SetRc(rc, CMPI_RC_ERR_INVALID_HANDLE);
        return 0;
    }
    obj->core->log("getBinaryFormat");
    SetRc(rc, CMPI_RC_OK);
    return obj->value.microseconds;
}

CMPIString *DtGetString(const CMPIDateTime *dt, CMPIStatus *rc)
{
    return Guard<CMPIString *>(rc, nullptr, [&]() -> CMPIString * {
        DateTimeObj *obj = AsDateTime(dt);
        if (obj == nullptr) {
            SetRc(rc, CMPI_RC_ERR_INVALID_HANDLE);
            return nullptr;
        }
        obj->core->log("getStringFormat");
        SetRc(rc, CMPI_RC_OK);
        return NewStringOf(obj->core, obj->value.text());
    });
}

CMPIBoolean DtIsInterval(const CMPIDateTime *dt, CMPIStatus *rc)
{
    DateTimeObj *obj = AsDateTime(dt);
    if (obj == nullptr) {
        SetRc(rc, CMPI_RC_ERR_INVALID_HANDLE);
        return 0;
    }
    obj->core->log("isInterval");
    SetRc(rc, CMPI_RC_OK);
    return obj->value.interval ? 1 : 0;
}

CMPIDateTimeFT gDateTimeFT = {200, DtRelease, DtClone, DtGetBinary, DtGetString, DtIsInterval};

// ---- CMPIContext ----

CMPIStatus CtxRelease(CMPIContext *r)
{
    if (auto *obj = AsContext(r)) {
        obj->core->release(obj);
        return Status(CMPI_RC_OK);
    }
    return Status(CMPI_RC_ERR_INVALID_HANDLE);
}

// Contexts cannot be cloned here. The handle is not examined, so the answer is the same for a good
// and a bad one, and ResClone acts likewise.
CMPIContext *CtxClone(const CMPIContext *, CMPIStatus *rc)
{
    SetRc(rc, CMPI_RC_ERR_NOT_SUPPORTED);
    return nullptr;
}

CMPIData CtxGetEntry(const CMPIContext *ctx, const char *name, CMPIStatus *rc)
{
    return Guard<CMPIData>(rc, NotFoundData(), [&] {
        ContextObj *obj = AsContext(ctx);
        if (obj == nullptr)
            return BadHandle(rc);
        obj->core->log("getEntry", Str(name));
        // The lock covers both the search and the building of the result. Another thread's
        // addEntry may move the entries while the list grows, which would leave the found value's
        // pointer dangling. Logging is done before the lock is taken.
        std::lock_guard<std::mutex> lock(obj->mu);
        return GetNamed(obj->core, obj->entries, name, rc);
    });
}

CMPIData CtxGetEntryAt(const CMPIContext *ctx, CMPICount index, CMPIString **name, CMPIStatus *rc)
{
    return Guard<CMPIData>(rc, NotFoundData(), [&] {
        ContextObj *obj = AsContext(ctx);
        if (obj == nullptr)
            return BadHandle(rc);
        obj->core->log("getEntryAt", std::to_string(index));
        std::lock_guard<std::mutex> lock(obj->mu);
        return GetNamedAt(obj->core, obj->entries, index, name, rc);
    });
}

CMPICount CtxGetEntryCount(const CMPIContext *ctx, CMPIStatus *rc)
{
    ContextObj *obj = AsContext(ctx);
    if (obj == nullptr) {
        SetRc(rc, CMPI_RC_ERR_INVALID_HANDLE);
        return 0;
    }
    obj->core->log("getEntryCount");
    std::lock_guard<std::mutex> lock(obj->mu);
    SetRc(rc, CMPI_RC_OK);
    return static_cast<CMPICount>(obj->entries.size());
}

CMPIStatus CtxAddEntry(const CMPIContext *ctx, const char *name, const CMPIValue *value,
                       CMPIType type)
{
    return GuardStatus([&] {
        ContextObj *obj = AsContext(ctx);
        if (obj == nullptr)
            return Status(CMPI_RC_ERR_INVALID_HANDLE);
        obj->core->log("addEntry", Str(name));
        // The writing side of the lock that the context getters take. Values are stored by
        // SetNamed, so adding an existing name replaces its entry while the count stays the same.
        std::lock_guard<std::mutex> lock(obj->mu);
        return Status(SetNamed(obj->entries, name, value, type));
    });
}

CMPIContextFT gContextFT = {200,          CtxRelease,       CtxClone,   CtxGetEntry,
                            CtxGetEntryAt, CtxGetEntryCount, CtxAddEntry};

// ---- CMPIResult ----

CMPIStatus ResRelease(CMPIResult *r)
{
    if (auto *obj = AsResult(r)) {
        obj->core->release(obj);
        return Status(CMPI_RC_OK);
    }
    return Status(CMPI_RC_ERR_INVALID_HANDLE);
}

CMPIResult *ResClone(const CMPIResult *, CMPIStatus *rc)
{
    SetRc(rc, CMPI_RC_ERR_NOT_SUPPORTED);
    return nullptr;
}

CMPIStatus ResReturnData(const CMPIResult *r, const CMPIValue *value, CMPIType type)
{
    return GuardStatus([&] {
        ResultObj *obj = AsResult(r);
        if (obj == nullptr)
            return Status(CMPI_RC_ERR_INVALID_HANDLE);
        obj->core->log("returnData", TypeName(type));
        Record rec;
        rec.kind = Record::Kind::Data;
        // The value is converted straight into the record, and the record is added only if that
        // worked. A refused value thus leaves no trace among the results, though the call itself
        // has been logged.
        const CMPIrc rc = ValueFromPointer(value, type, rec.data);
        if (rc == CMPI_RC_OK)
            obj->recorder->add(std::move(rec));
        return Status(rc);
    });
}

CMPIStatus ResReturnInstance(const CMPIResult *r, const CMPIInstance *inst)
{
    return GuardStatus([&] {
        ResultObj *obj = AsResult(r);
        InstanceObj *i = AsInstance(inst);
        if (obj == nullptr || i == nullptr)
            return Status(CMPI_RC_ERR_INVALID_HANDLE);
        obj->core->log("returnInstance", i->data->path.className);
        Record rec;
        rec.kind = Record::Kind::Instance;
        // The record gets its own deep copy. Providers often reuse one instance and change it
        // between returns; without the copy, such a change to a nested value would alter results
        // already delivered.
        rec.instance = CopyOf(*i->data);
        obj->recorder->add(std::move(rec));
        return Status(CMPI_RC_OK);
    });
}

CMPIStatus ResReturnObjectPath(const CMPIResult *r, const CMPIObjectPath *op)
{
    return GuardStatus([&] {
        ResultObj *obj = AsResult(r);
        PathObj *p = AsPath(op);
        if (obj == nullptr || p == nullptr)
            return Status(CMPI_RC_ERR_INVALID_HANDLE);
        obj->core->log("returnObjectPath", obj->core->logging() ? PathToText(*p->data) : std::string());
        Record rec;
        rec.kind = Record::Kind::ObjectPath;
        // Copied for the same reason as a returned instance: the provider may go on changing the
        // path, for example its key references, after this call.
        rec.path = CopyOf(*p->data);
        obj->recorder->add(std::move(rec));
        return Status(CMPI_RC_OK);
    });
}

CMPIStatus ResReturnDone(const CMPIResult *r)
{
    return GuardStatus([&] {
        ResultObj *obj = AsResult(r);
        if (obj == nullptr)
            return Status(CMPI_RC_ERR_INVALID_HANDLE);
        obj->core->log("returnDone");
        // Adds a record with its default contents. It goes into the same recorder as the data, so
        // its place among the records shows what was returned before and after it.
        obj->recorder->add(Record{});
        return Status(CMPI_RC_OK);
    });
}

// Records that an error was returned at this point in the sequence. The CMPIError argument is not
// read, so the record carries the kind and no details.
CMPIStatus ResReturnError(const CMPIResult *r, const CMPIError *)
{
    return GuardStatus([&] {
        ResultObj *obj = AsResult(r);
        if (obj == nullptr)
            return Status(CMPI_RC_ERR_INVALID_HANDLE);
        obj->core->log("returnError");
        Record rec;
        rec.kind = Record::Kind::Error;
        obj->recorder->add(std::move(rec));
        return Status(CMPI_RC_OK);
    });
}

CMPIResultFT gResultFT = {200,           ResRelease,          ResClone,      ResReturnData,
                          ResReturnInstance, ResReturnObjectPath, ResReturnDone, ResReturnError};
// Differs from gResultFT only in the last slot, returnError, which is null here.
CMPIResultFT gResultFTLegacy = {200,           ResRelease,          ResClone,      ResReturnData,
                                ResReturnInstance, ResReturnObjectPath, ResReturnDone, nullptr};

// ---- CMPIEnumeration ----

CMPIStatus EnumRelease(CMPIEnumeration *r)
{
    if (auto *obj = AsEnum(r)) {
        obj->core->release(obj);
        return Status(CMPI_RC_OK);
    }
    return Status(CMPI_RC_ERR_INVALID_HANDLE);
}

CMPIEnumeration *EnumClone(const CMPIEnumeration *e, CMPIStatus *rc)
{
    return Guard<CMPIEnumeration *>(rc, nullptr, [&]() -> CMPIEnumeration * {
        EnumObj *obj = AsEnum(e);
        if (obj == nullptr) {
            SetRc(rc, CMPI_RC_ERR_INVALID_HANDLE);
            return nullptr;
        }
        obj->core->log("clone", "Enumeration");
        const Arena::Detached detached;
        EnumObj *copy = obj->core->makeEnum(obj->items);
        // The clone starts where the source stands, not at the beginning. With five items and two
        // already read, both go on with the third, and from then on each moves by itself.
        copy->next = obj->next;
        obj->core->adoptClone(copy);
        SetRc(rc, CMPI_RC_OK);
        return &copy->shell.cmpi;
    });
}

CMPIData EnumGetNext(const CMPIEnumeration *e, CMPIStatus *rc)
{
    return Guard<CMPIData>(rc, NotFoundData(), [&] {
        EnumObj *obj = AsEnum(e);
        if (obj == nullptr)
            return BadHandle(rc);
        obj->core->log("getNext");
        // At the end the position is left alone, so further calls keep answering not found. With
        // two items the first two calls succeed and move the position to 2, and the third and
        // later ones end here.
        if (obj->next >= obj->items.size())
            return Missing(rc);
        SetRc(rc, CMPI_RC_OK);
        return DataFor(*obj->core, obj->items[obj->next++]);
    });
}

CMPIBoolean EnumHasNext(const CMPIEnumeration *e, CMPIStatus *rc)
{
    EnumObj *obj = AsEnum(e);
    if (obj == nullptr) {
        SetRc(rc, CMPI_RC_ERR_INVALID_HANDLE);
        return 0;
    }
    obj->core->log("hasNext");
    SetRc(rc, CMPI_RC_OK);
    return obj->next < obj->items.size() ? 1 : 0;
}

// The array holds all the items, including those getNext has already passed, and the position does
// not move. A provider can therefore call it before, during or after reading the enumeration.
CMPIArray *EnumToArray(const CMPIEnumeration *e, CMPIStatus *rc)
{
    return Guard<CMPIArray *>(rc, nullptr, [&]() -> CMPIArray * {
        EnumObj *obj = AsEnum(e);
        if (obj == nullptr) {
            SetRc(rc, CMPI_RC_ERR_INVALID_HANDLE);
            return nullptr;
        }
        obj->core->log("toArray");
        // The array needs one element type and takes it from the first item. An empty enumeration
        // has none to ask, so CMPI_instance is used.
        const CMPIType elem = obj->items.empty() ? static_cast<CMPIType>(CMPI_instance)
                                                 : obj->items.front().type;
        SetRc(rc, CMPI_RC_OK);
        return &obj->core->makeArray(Value::arrayOf(elem, obj->items).array)->shell.cmpi;
    });
}

CMPIEnumerationFT gEnumFT = {200, EnumRelease, EnumClone, EnumGetNext, EnumHasNext, EnumToArray};

// Positional like the function tables: the order must match the members of ObjectTables.
const ObjectTables kFull = {&gStringFT, &gPathFT,     &gInstanceFT, &gArgsFT,  &gArrayFT,
                            &gDateTimeFT, &gContextFT, &gResultFT,  &gEnumFT};
// Swaps in the path, instance and result tables that have null slots. The other six types have a
// single table, which both sets share.
const ObjectTables kLegacy = {&gStringFT,   &gPathFTLegacy, &gInstanceFTLegacy,
                              &gArgsFT,     &gArrayFT,      &gDateTimeFT,
                              &gContextFT,  &gResultFTLegacy, &gEnumFT};

// The gate each handle passes before its object is used. The order matters: the table pointer is
// compared first, and only a record with one of this type's own tables is cast to its shell. The
// cast works only if the CMPI record is the first member of Shell, so nothing may be placed before
// it there.
template <class Obj, class Rec, class FT>
Obj *Unwrap(const Rec *rec, FT *full, FT *legacy)
{
    if (rec == nullptr || rec->hdl == nullptr || (rec->ft != full && rec->ft != legacy))
        return nullptr;
    Object *self = reinterpret_cast<const Shell<Rec> *>(rec)->self;
    // An object marked as released is treated as an invalid handle, and the misuse is reported to
    // its core. Callers see only a null pointer and need no check of their own for this case.
    if (self->released) {
        self->core->reportMisuse(MisuseKind::UseAfterRelease, self);
        return nullptr;
    }
    return static_cast<Obj *>(self);
}

}  // namespace

const ObjectTables &FullObjectTables() { return kFull; }
const ObjectTables &LegacyObjectTables() { return kLegacy; }

// Types with a single table pass it twice, which makes the second comparison redundant but
// harmless. If a type gains a legacy table, it has to be named here too, or the handles that use
// it are refused.
StringObj *AsString(const CMPIString *s) { return Unwrap<StringObj>(s, &gStringFT, &gStringFT); }
// Accepts either table, so the same functions serve paths made with the full or the legacy set,
// and a path of one set can be used in a call on the other.
PathObj *AsPath(const CMPIObjectPath *p) { return Unwrap<PathObj>(p, &gPathFT, &gPathFTLegacy); }
InstanceObj *AsInstance(const CMPIInstance *i)
{
    return Unwrap<InstanceObj>(i, &gInstanceFT, &gInstanceFTLegacy);
}
ArgsObj *AsArgs(const CMPIArgs *a) { return Unwrap<ArgsObj>(a, &gArgsFT, &gArgsFT); }
ArrayObj *AsArray(const CMPIArray *a) { return Unwrap<ArrayObj>(a, &gArrayFT, &gArrayFT); }
DateTimeObj *AsDateTime(const CMPIDateTime *d)
{
    return Unwrap<DateTimeObj>(d, &gDateTimeFT, &gDateTimeFT);
}
ContextObj *AsContext(const CMPIContext *c) { return Unwrap<ContextObj>(c, &gContextFT, &gContextFT); }
ResultObj *AsResult(const CMPIResult *r)
{
    return Unwrap<ResultObj>(r, &gResultFT, &gResultFTLegacy);
}
EnumObj *AsEnum(const CMPIEnumeration *e) { return Unwrap<EnumObj>(e, &gEnumFT, &gEnumFT); }

}  // namespace cmpihost::detail
