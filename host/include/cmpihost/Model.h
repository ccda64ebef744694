// The host's own copy of CIM data: what broker objects hold and what tests
// read back. Plain C++ values, independent of any broker object's lifetime.
#ifndef CMPIHOST_MODEL_H
#define CMPIHOST_MODEL_H

#include <cmpidt.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmpihost/DateTime.h"

namespace cmpihost {

struct ObjectPathData;
struct InstanceData;
struct ArgsData;
struct ArrayData;

// One typed value. `type` is never CMPI_chars: text is kept as CMPI_string.
// Object-valued members share their data; containers store deep copies.
struct Value {
    CMPIType type = CMPI_null;
    bool null = true;
    CMPIValue scalar{};  // numeric, boolean, char16: only the member for `type` is meaningful
    std::string text;    // CMPI_string
    DateTime dateTime;   // CMPI_dateTime
    std::shared_ptr<ObjectPathData> ref;
    std::shared_ptr<InstanceData> instance;
    std::shared_ptr<ArgsData> args;
    std::shared_ptr<ArrayData> array;  // any type with CMPI_ARRAY set

    static Value nullOf(CMPIType t);
    static Value string(std::string_view s);
    static Value boolean(bool b);
    static Value char16(CMPIChar16 c);
    static Value uint8(CMPIUint8 v);
    static Value uint16(CMPIUint16 v);
    static Value uint32(CMPIUint32 v);
    static Value uint64(CMPIUint64 v);
    static Value sint8(CMPISint8 v);
    static Value sint16(CMPISint16 v);
    static Value sint32(CMPISint32 v);
    static Value sint64(CMPISint64 v);
    static Value real32(CMPIReal32 v);
    static Value real64(CMPIReal64 v);
    static Value dateTimeOf(const DateTime &dt);
    static Value refOf(const ObjectPathData &path);
    static Value instanceOf(const InstanceData &inst);
    static Value argsOf(const ArgsData &args);
    static Value arrayOf(CMPIType elementType, std::vector<Value> elements);

    bool isArray() const { return (type & CMPI_ARRAY) != 0; }
    // Integer reading of any integer, boolean or char16 type.
    std::optional<std::int64_t> asInteger() const;
    std::optional<std::uint64_t> asUnsigned() const;
    // Plain text form: numbers in decimal, true/false, the text itself for
    // strings, CIM text for date-times, path text for references,
    // {a, b} for arrays, "NULL" for null.
    std::string toText() const;
};

// A deep copy: nothing shared with the source afterwards.
Value DeepCopy(const Value &v);

struct NamedValue {
    std::string name;
    Value value;
};
using NamedValues = std::vector<NamedValue>;

// Case-insensitive lookup, as CIM names are.
const Value *FindNamed(const NamedValues &list, std::string_view name);
NamedValue *FindNamedEntry(NamedValues &list, std::string_view name);
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

struct ObjectPathData {
    std::string nameSpace;
    std::string className;
    std::string hostName;
    NamedValues keys;  // in the order added

    const Value *key(std::string_view name) const { return FindNamed(keys, name); }
};

struct InstanceData {
    ObjectPathData path;
    NamedValues properties;  // in the order first set
    // Set by setPropertyFilter: when present, only these names (and the key
    // list) are stored by later setProperty calls.
    std::optional<std::vector<std::string>> filter;

    const Value *property(std::string_view name) const { return FindNamed(properties, name); }
    std::vector<std::string> propertyNames() const;
};

struct ArgsData {
    NamedValues args;  // in the order added
    const Value *arg(std::string_view name) const { return FindNamed(args, name); }
};

struct ArrayData {
    CMPIType elementType = CMPI_null;  // never CMPI_chars
    std::vector<Value> elements;
};

// "uint16", "string", "dateTime", "uint16[]", ...
std::string TypeName(CMPIType type);
// Inverse of TypeName for the scalar names (and "datetime", "ref"); nothing if unknown.
std::optional<CMPIType> TypeFromName(std::string_view name);

}  // namespace cmpihost

#endif
