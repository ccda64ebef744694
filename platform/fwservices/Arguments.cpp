// Method-argument conversion and property-list lookup.
#include "FirmwareServices.h"
#include "FwInternal.h"

#include <type_traits>

namespace {

constexpr CMPIUint16 kMax = 0xFFFF;

// Accepts 0 to 65535: 65535 passes, while 65536 and -1 fail. out is written only on success.
template <typename T>
bool Fits(T v, CMPIUint16 &out)
{
    if constexpr (std::is_signed_v<T>) {
        if (v < 0)
            return false;
    }
    if (static_cast<CMPIUint64>(v) > kMax)
        return false;
    out = static_cast<CMPIUint16>(v);
    return true;
}

// Only the union member that matches the type code is read.
bool AsUint16(const CMPIData &data, CMPIUint16 &out)
{
    // Array types carry the extra CMPI_ARRAY bit and so fall to default, as do booleans, reals and
    // strings.
    switch (data.type) {
    case CMPI_uint8: return Fits(data.value.uint8, out);
    case CMPI_uint16: return Fits(data.value.uint16, out);
    case CMPI_uint32: return Fits(data.value.uint32, out);
    case CMPI_uint64: return Fits(data.value.uint64, out);
    case CMPI_sint8: return Fits(data.value.sint8, out);
    case CMPI_sint16: return Fits(data.value.sint16, out);
    case CMPI_sint32: return Fits(data.value.sint32, out);
    case CMPI_sint64: return Fits(data.value.sint64, out);
    default: return false;
    }
}

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(const char *a, const char *b)
{
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        if (AsciiLower(*a) != AsciiLower(*b))
            return false;
    }
    // At least one string has ended here; they are equal only if both have, so "ab" and "abc"
    // differ.
    return *a == *b;
}

}  // namespace

extern "C" {

// Returns 0 on success and 1 on failure, the reverse of ExistsInList; *value stays untouched on
// failure.
FWSERVICES_EXPORT int GetUINT16Value(CMPIData data, CMPIUint16 *value)
{
    if (value == nullptr || (data.state & (CMPI_nullValue | CMPI_notFound | CMPI_badValue)) != 0)
        return 1;
    CMPIUint16 v = 0;
    if (!AsUint16(data, v))
        return 1;
    *value = v;
    return 0;
}

FWSERVICES_EXPORT int ExistsInList(const char **properties, const char *name)
{
    if (name == nullptr)
        return 0;
    // A NULL list means no filter, so a non-NULL name counts as present; an empty list, whose
    // first entry is NULL, contains nothing.
    if (properties == nullptr)
        return 1;
    for (const char **p = properties; *p != nullptr; ++p) {
        if (SameName(*p, name))
            return 1;
    }
    return 0;
}

}  // extern "C"
