/*
 * Builds, reads, copies and prints the typed values that paths, instances, arguments and arrays
 * are made of. The makers tag a value with its CMPI type and fill the matching field, and the
 * readers choose the field by that tag, so the two must agree. Nested data hangs on shared
 * pointers; makers that take such data pass it through DeepCopy, which keeps the result
 * independent of its source. Names of properties, keys and types are compared without regard to
 * ASCII case.
 */
#include "cmpihost/Model.h"

#include <cstdio>

#include "cmpihost/Text.h"

namespace cmpihost {
namespace {

// Stores the whole union. The caller must have set the member that belongs to t, since readers
// pick the member by type.
Value Scalar(CMPIType t, const CMPIValue &v)
{
    Value out;
    out.type = t;
    out.null = false;
    out.scalar = v;
    return out;
}

// Seventeen significant digits are enough to read the same double back; 0.1 prints as
// 0.10000000000000001. The longest finite result, such as -1.2345678901234567e-308, has 24
// characters and fits the buffer.
std::string RealText(double d)
{
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", d);
    return buf;
}

}  // namespace

// Text is kept under CMPI_string, so CMPI_chars is changed here as in arrayOf. The null flag keeps
// its default, whereas the other makers clear it.
Value Value::nullOf(CMPIType t)
{
    Value v;
    v.type = t == CMPI_chars ? static_cast<CMPIType>(CMPI_string) : t;
    return v;
}

Value Value::string(std::string_view s)
{
    Value v;
    v.type = CMPI_string;
    v.null = false;
    v.text = std::string(s);
    return v;
}

// Makes one maker per scalar type. The member and the code must name the same type: uint16(7)
// fills v.uint16 and tags it CMPI_uint16, which is the member asInteger later reads.
#define CMPIHOST_SCALAR_MAKER(fn, member, code, ctype) \
    Value Value::fn(ctype x)                           \
    {                                                  \
        CMPIValue v{};                                 \
        v.member = x;                                  \
        return Scalar(code, v);                        \
    }
CMPIHOST_SCALAR_MAKER(char16, char16, CMPI_char16, CMPIChar16)
CMPIHOST_SCALAR_MAKER(uint8, uint8, CMPI_uint8, CMPIUint8)
CMPIHOST_SCALAR_MAKER(uint16, uint16, CMPI_uint16, CMPIUint16)
CMPIHOST_SCALAR_MAKER(uint32, uint32, CMPI_uint32, CMPIUint32)
CMPIHOST_SCALAR_MAKER(uint64, uint64, CMPI_uint64, CMPIUint64)
CMPIHOST_SCALAR_MAKER(sint8, sint8, CMPI_sint8, CMPISint8)
CMPIHOST_SCALAR_MAKER(sint16, sint16, CMPI_sint16, CMPISint16)
CMPIHOST_SCALAR_MAKER(sint32, sint32, CMPI_sint32, CMPISint32)
CMPIHOST_SCALAR_MAKER(sint64, sint64, CMPI_sint64, CMPISint64)
CMPIHOST_SCALAR_MAKER(real32, real32, CMPI_real32, CMPIReal32)
CMPIHOST_SCALAR_MAKER(real64, real64, CMPI_real64, CMPIReal64)
#undef CMPIHOST_SCALAR_MAKER

Value Value::boolean(bool b)
{
    CMPIValue v{};
    v.boolean = b ? 1 : 0;
    return Scalar(CMPI_boolean, v);
}

Value Value::dateTimeOf(const DateTime &dt)
{
    Value v;
    v.type = CMPI_dateTime;
    v.null = false;
    v.dateTime = dt;
    return v;
}

// make_shared copies the path itself, but its keys would still share nested references with the
// original. DeepCopy separates those too. instanceOf and argsOf work the same way.
Value Value::refOf(const ObjectPathData &path)
{
    Value v;
    v.type = CMPI_ref;
    v.null = false;
    v.ref = std::make_shared<ObjectPathData>(path);
    return DeepCopy(v);
}

Value Value::instanceOf(const InstanceData &inst)
{
    Value v;
    v.type = CMPI_instance;
    v.null = false;
    v.instance = std::make_shared<InstanceData>(inst);
    return DeepCopy(v);
}

Value Value::argsOf(const ArgsData &args)
{
    Value v;
    v.type = CMPI_args;
    v.null = false;
    v.args = std::make_shared<ArgsData>(args);
    return DeepCopy(v);
}

// The value's type is the element type with the CMPI_ARRAY bit added, while ArrayData keeps the
// plain element type. The elements are not checked against it, so the caller must pass matching
// ones.
Value Value::arrayOf(CMPIType elementType, std::vector<Value> elements)
{
    if (elementType == CMPI_chars)
        elementType = CMPI_string;
    Value v;
    v.type = static_cast<CMPIType>(elementType | CMPI_ARRAY);
    v.null = false;
    v.array = std::make_shared<ArrayData>();
    v.array->elementType = elementType;
    v.array->elements = std::move(elements);
    return DeepCopy(v);
}

// Gives nothing for null, text, reals and arrays; an array's type carries the extra bit and falls
// to the default case.
std::optional<std::int64_t> Value::asInteger() const
{
    if (null)
        return std::nullopt;
    switch (type) {
    case CMPI_boolean: return scalar.boolean;
    case CMPI_char16: return scalar.char16;
    case CMPI_uint8: return scalar.uint8;
    case CMPI_uint16: return scalar.uint16;
    case CMPI_uint32: return scalar.uint32;
    case CMPI_uint64:
        // Values above INT64_MAX do not fit the result: 9223372036854775808 gives nullopt instead
        // of turning negative. asUnsigned covers that upper half.
        if (scalar.uint64 > static_cast<CMPIUint64>(INT64_MAX))
            return std::nullopt;
        return static_cast<std::int64_t>(scalar.uint64);
    case CMPI_sint8: return scalar.sint8;
    case CMPI_sint16: return scalar.sint16;
    case CMPI_sint32: return scalar.sint32;
    case CMPI_sint64: return scalar.sint64;
    default: return std::nullopt;
    }
}

// uint64 is read directly to reach its full range. Other types go through asInteger, and a
// negative number such as sint32 -1 gives nullopt.
std::optional<std::uint64_t> Value::asUnsigned() const
{
    if (!null && type == CMPI_uint64)
        return scalar.uint64;
    const auto i = asInteger();
    if (!i || *i < 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(*i);
}

// For display, not for parsing back: text is unquoted, so the string "NULL" looks like a null
// value. An array of 1 and 2 prints as {1, 2}.
std::string Value::toText() const
{
    if (null)
        return "NULL";
    if (isArray()) {
        std::string out = "{";
        if (array) {
            for (std::size_t i = 0; i < array->elements.size(); ++i) {
                if (i)
                    out += ", ";
                out += array->elements[i].toText();
            }
        }
        return out + "}";
    }
    switch (type) {
    case CMPI_boolean: return scalar.boolean ? "true" : "false";
    case CMPI_real32: return RealText(scalar.real32);
    case CMPI_real64: return RealText(scalar.real64);
    // Handled here because asInteger refuses the upper half of the range.
    case CMPI_uint64: return std::to_string(scalar.uint64);
    case CMPI_string: return text;
    case CMPI_dateTime: return dateTime.text();
    case CMPI_ref: return ref ? PathToText(*ref) : "NULL";
    case CMPI_instance:
        return instance ? "instance of " + instance->path.className : "NULL";
    case CMPI_args: return "args";
    default: break;
    }
    // The remaining integer types and char16 end here; a char16 prints as its number, 'A' as 65.
    if (const auto i = asInteger())
        return std::to_string(*i);
    return "<" + TypeName(type) + ">";
}

// The plain copy still shares its pointers with v, so each one that is set is replaced by a new
// object and its nested values are copied in turn. The recursion ends as long as the data holds no
// cycle.
Value DeepCopy(const Value &v)
{
    Value out = v;
    if (v.ref) {
        out.ref = std::make_shared<ObjectPathData>(*v.ref);
        for (NamedValue &k : out.ref->keys)
            k.value = DeepCopy(k.value);
    }
    if (v.instance) {
        out.instance = std::make_shared<InstanceData>(*v.instance);
        for (NamedValue &k : out.instance->path.keys)
            k.value = DeepCopy(k.value);
        for (NamedValue &p : out.instance->properties)
            p.value = DeepCopy(p.value);
    }
    if (v.args) {
        out.args = std::make_shared<ArgsData>(*v.args);
        for (NamedValue &a : out.args->args)
            a.value = DeepCopy(a.value);
    }
    if (v.array) {
        out.array = std::make_shared<ArrayData>(*v.array);
        for (Value &e : out.array->elements)
            e = DeepCopy(e);
    }
    return out;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto ca = static_cast<unsigned char>(a[i]);
        const auto cb = static_cast<unsigned char>(b[i]);
        // Setting bit 0x20 folds upper to lower case, but also makes '@' equal to '`'; the range
        // check limits the folding to letters. Bytes from 128 up must be identical, and the locale
        // plays no part.
        if (ca != cb && !(ca < 128 && cb < 128 && (ca | 0x20) == (cb | 0x20) &&
                          (ca | 0x20) >= 'a' && (ca | 0x20) <= 'z'))
            return false;
    }
    return true;
}

// The first match wins. The pointer leads into the list and must not be kept across a change to
// it.
const Value *FindNamed(const NamedValues &list, std::string_view name)
{
    for (const NamedValue &nv : list)
        if (EqualsIgnoreCase(nv.name, name))
            return &nv.value;
    return nullptr;
}

NamedValue *FindNamedEntry(NamedValues &list, std::string_view name)
{
    for (NamedValue &nv : list)
        if (EqualsIgnoreCase(nv.name, name))
            return &nv;
    return nullptr;
}

std::vector<std::string> InstanceData::propertyNames() const
{
    std::vector<std::string> names;
    names.reserve(properties.size());
    for (const NamedValue &p : properties)
        names.push_back(p.name);
    return names;
}

namespace {
struct TypeNameEntry {
    CMPIType type;
    const char *name;
};
const TypeNameEntry kTypeNames[] = {
    {CMPI_null, "null"},         {CMPI_boolean, "boolean"},   {CMPI_char16, "char16"},
    {CMPI_real32, "real32"},     {CMPI_real64, "real64"},     {CMPI_uint8, "uint8"},
    {CMPI_uint16, "uint16"},     {CMPI_uint32, "uint32"},     {CMPI_uint64, "uint64"},
    {CMPI_sint8, "sint8"},       {CMPI_sint16, "sint16"},     {CMPI_sint32, "sint32"},
    {CMPI_sint64, "sint64"},     {CMPI_instance, "instance"}, {CMPI_ref, "ref"},
    {CMPI_args, "args"},         {CMPI_string, "string"},     {CMPI_chars, "chars"},
    {CMPI_dateTime, "dateTime"}, {CMPI_ptr, "ptr"},           {CMPI_charsptr, "charsptr"},
    {CMPI_enumeration, "enumeration"},
};
}  // namespace

// Drops the array bit for the lookup and shows it as "[]", so an array of uint32 is "uint32[]". An
// unknown type prints its full number, array bit included.
std::string TypeName(CMPIType type)
{
    const bool array = (type & CMPI_ARRAY) != 0;
    const auto base = static_cast<CMPIType>(type & ~CMPI_ARRAY);
    for (const TypeNameEntry &e : kTypeNames)
        if (e.type == base)
            return std::string(e.name) + (array ? "[]" : "");
    return "type" + std::to_string(type);
}

// Knows base names alone: "uint32[]" gives nullopt, so this does not reverse TypeName for arrays.
std::optional<CMPIType> TypeFromName(std::string_view name)
{
    for (const TypeNameEntry &e : kTypeNames)
        if (EqualsIgnoreCase(name, e.name))
            return e.type;
    if (EqualsIgnoreCase(name, "datetime"))
        return static_cast<CMPIType>(CMPI_dateTime);
    return std::nullopt;
}

}  // namespace cmpihost
