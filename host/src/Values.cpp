/*
 * Converts between the CMPI values a provider passes and the host's own Value. Incoming values end
 * up in ValueFromPointer, which ValueFromData also uses once it has dealt with null and
 * CMPI_chars; the result is a CMPIrc, and `out` is meaningful only with CMPI_RC_OK. In the other
 * direction DataFor has the core make an object for each non-scalar value, and NotFoundData stands
 * for an absent entry.
 */
#include "Values.h"

#include <cstring>

#include "HostCore.h"
#include "Objects.h"

namespace cmpihost::detail {
namespace {

template <class T>
T Load(const CMPIValue *value)
{
    // memcpy: the pointer may address a lone variable of T, not a whole
    // (more strictly aligned) CMPIValue.
    T out;
    // Reads only as many bytes as T has, one for a CMPIUint8. This works for a whole CMPIValue
    // too, as all union members start at its first byte.
    std::memcpy(&out, value, sizeof out);
    return out;
}

CMPIrc LoadScalar(const CMPIValue *value, CMPIType t, Value &out)
{
    // nullOf supplies the type; the null flag is then cleared because the switch fills in the
    // member.
    out = Value::nullOf(t);
    out.null = false;
    switch (t) {
    case CMPI_boolean: out.scalar.boolean = Load<CMPIBoolean>(value); break;
    case CMPI_char16: out.scalar.char16 = Load<CMPIChar16>(value); break;
    case CMPI_real32: out.scalar.real32 = Load<CMPIReal32>(value); break;
    case CMPI_real64: out.scalar.real64 = Load<CMPIReal64>(value); break;
    case CMPI_uint8: out.scalar.uint8 = Load<CMPIUint8>(value); break;
    case CMPI_uint16: out.scalar.uint16 = Load<CMPIUint16>(value); break;
    case CMPI_uint32: out.scalar.uint32 = Load<CMPIUint32>(value); break;
    case CMPI_uint64: out.scalar.uint64 = Load<CMPIUint64>(value); break;
    case CMPI_sint8: out.scalar.sint8 = Load<CMPISint8>(value); break;
    case CMPI_sint16: out.scalar.sint16 = Load<CMPISint16>(value); break;
    case CMPI_sint32: out.scalar.sint32 = Load<CMPISint32>(value); break;
    case CMPI_sint64: out.scalar.sint64 = Load<CMPISint64>(value); break;
    // Not reached through ValueFromPointer as long as this switch covers the types of
    // IsScalarType. A type added there needs a case here.
    default: return CMPI_RC_ERR_INVALID_DATA_TYPE;
    }
    return CMPI_RC_OK;
}

// Whatever text type the provider named, a null pointer becomes a null value of type CMPI_string.
CMPIrc FromText(const char *text, Value &out)
{
    out = text ? Value::string(text) : Value::nullOf(CMPI_string);
    return CMPI_RC_OK;
}

// An object-valued member: a NULL handle reads as a null value, a handle this
// host did not make is refused.
template <class Handle, class Obj, class Copy>
CMPIrc FromObject(const CMPIValue *value, CMPIType type, Value &out, Obj *(*as)(const Handle *),
                  Copy copy)
{
    // `value` is the address of the variable that holds the handle, so the handle itself has to be
    // loaded first.
    const Handle *h = Load<Handle *>(value);
    if (h == nullptr) {
        out = Value::nullOf(type);
        return CMPI_RC_OK;
    }
    Obj *obj = as(h);
    if (obj == nullptr)
        return CMPI_RC_ERR_INVALID_HANDLE;
    out = copy(*obj);
    return CMPI_RC_OK;
}

}  // namespace

// The order of the tests matters. CMPI_chars comes first because its pointer is the text itself,
// and loading through it would take the characters for an address. Null is settled next, before
// anything reads through `value`.
CMPIrc ValueFromPointer(const CMPIValue *value, CMPIType type, Value &out)
{
    if (type == CMPI_chars)
        return FromText(reinterpret_cast<const char *>(value), out);
    if (type == CMPI_null || value == nullptr) {
        out = Value::nullOf(type);
        return CMPI_RC_OK;
    }
    if (IsScalarType(type))
        return LoadScalar(value, type, out);

    if (type & CMPI_ARRAY) {
        const CMPIArray *a = Load<CMPIArray *>(value);
        // Without the array bit the element type remains: 0x3600 (CMPI_stringA) gives 0x1600
        // (CMPI_string). Arrays of CMPI_chars count as string arrays.
        auto elem = static_cast<CMPIType>(type & ~CMPI_ARRAY);
        if (elem == CMPI_chars)
            elem = CMPI_string;
        // A null array keeps its element type, so it still reads as a null of that array type.
        if (a == nullptr) {
            out = Value::nullOf(static_cast<CMPIType>(elem | CMPI_ARRAY));
            return CMPI_RC_OK;
        }
        ArrayObj *obj = AsArray(a);
        if (obj == nullptr)
            return CMPI_RC_ERR_INVALID_HANDLE;
        // Element types must be equal, with no widening: a uint16 array passed as CMPI_uint32A is
        // refused.
        if (obj->data->elementType != elem)
            return CMPI_RC_ERR_TYPE_MISMATCH;
        out = Value::arrayOf(elem, obj->data->elements);
        return CMPI_RC_OK;
    }

    switch (type) {
    case CMPI_charsptr: return FromText(Load<const char *>(value), out);
    case CMPI_string: {
        const CMPIString *s = Load<CMPIString *>(value);
        // Like other brokers, take the text straight from the handle.
        return FromText(s ? static_cast<const char *>(s->hdl) : nullptr, out);
    }
    case CMPI_dateTime:
        return FromObject(value, type, out, AsDateTime,
                          [](const DateTimeObj &o) { return Value::dateTimeOf(o.value); });
    case CMPI_ref:
        return FromObject(value, type, out, AsPath,
                          [](const PathObj &o) { return Value::refOf(*o.data); });
    case CMPI_instance:
        return FromObject(value, type, out, AsInstance,
                          [](const InstanceObj &o) { return Value::instanceOf(*o.data); });
    case CMPI_args:
        return FromObject(value, type, out, AsArgs,
                          [](const ArgsObj &o) { return Value::argsOf(*o.data); });
    default: return CMPI_RC_ERR_INVALID_DATA_TYPE;
    }
}

CMPIrc ValueFromData(const CMPIData &data, Value &out)
{
    // The null bit is tested before the value is touched, because a null record need not hold a
    // usable member.
    if (data.state & CMPI_nullValue || data.type == CMPI_null) {
        out = Value::nullOf(data.type);
        return CMPI_RC_OK;
    }
    // Here the member already holds the char pointer. Passing its address on, as done for the
    // other types, would read the pointer's own bytes as text.
    if (data.type == CMPI_chars)
        return FromText(data.value.chars, out);
    return ValueFromPointer(&data.value, data.type, out);
}

// A null value returns with its type and no object made. Otherwise a scalar is copied, and any
// other supported type gets a handle from the core.
CMPIData DataFor(HostCore &core, const Value &value, CMPIValueState extraState)
{
    CMPIData d{};
    d.type = value.type;
    // Adds the null bit to the caller's bits: a null key is 0x200 | 0x100 = 0x300.
    d.state = static_cast<CMPIValueState>(extraState | (value.null ? CMPI_nullValue : 0));
    if (value.null)
        return d;
    if (IsScalarType(value.type)) {
        d.value = value.scalar;
        return d;
    }
    // Comes before the switch, whose cases have no array bit. If the array data is absent an empty
    // array is made, so the provider does not get a null handle for a value marked as present;
    // refs, instances and args below follow the same rule.
    if (value.isArray()) {
        d.value.array =
            &core.makeArray(value.array ? value.array : std::make_shared<ArrayData>())->shell.cmpi;
        return d;
    }
    switch (value.type) {
    case CMPI_string: d.value.string = &core.makeString(value.text)->shell.cmpi; break;
    case CMPI_dateTime: d.value.dateTime = &core.makeDateTime(value.dateTime)->shell.cmpi; break;
    case CMPI_ref:
        d.value.ref =
            &core.makePath(value.ref ? value.ref : std::make_shared<ObjectPathData>())->shell.cmpi;
        break;
    case CMPI_instance:
        d.value.inst = &core.makeInstance(value.instance ? value.instance
                                                         : std::make_shared<InstanceData>())
                            ->shell.cmpi;
        break;
    case CMPI_args:
        d.value.args =
            &core.makeArgs(value.args ? value.args : std::make_shared<ArgsData>())->shell.cmpi;
        break;
    // A type without a case is passed on as null, so the provider does not read an unset member.
    default: d.state = static_cast<CMPIValueState>(d.state | CMPI_nullValue); break;
    }
    return d;
}

CMPIData NotFoundData()
{
    CMPIData d{};
    d.type = CMPI_null;
    // Both bits together, 0x500, so a caller that tests only for null also stops here.
    d.state = CMPI_notFound | CMPI_nullValue;
    return d;
}

}  // namespace cmpihost::detail
