// CMPI value passing <-> host values.
#ifndef CMPIHOST_SRC_VALUES_H
#define CMPIHOST_SRC_VALUES_H

#include <cmpidt.h>
#include <cmpift.h>

#include "cmpihost/Model.h"

namespace cmpihost::detail {

class HostCore;

// Booleans, char16 and the numbers: types whose value is the CMPIValue member
// itself, with nothing to own or share.
inline bool IsScalarType(CMPIType t)
{
    switch (t) {
    case CMPI_boolean:
    case CMPI_char16:
    case CMPI_real32:
    case CMPI_real64:
    case CMPI_uint8:
    case CMPI_uint16:
    case CMPI_uint32:
    case CMPI_uint64:
    case CMPI_sint8:
    case CMPI_sint16:
    case CMPI_sint32:
    case CMPI_sint64: return true;
    default: return false;
    }
}

// Reads a provider's value pointer for `type` (CMPI_chars: the text itself;
// numbers: only the member of the type; objects: the variable holding the
// pointer) into a deep copy. NULL value pointer: a null value of the type.
// Returns CMPI_RC_OK or the reason it cannot be stored.
CMPIrc ValueFromPointer(const CMPIValue *value, CMPIType type, Value &out);

// A CMPIData as the provider would receive it (member value, not pointer).
CMPIrc ValueFromData(const CMPIData &data, Value &out);

// Materialises a stored value for the provider; objects come from `core`'s
// arena and share the stored data.
CMPIData DataFor(HostCore &core, const Value &value, CMPIValueState extraState = 0);

// What a missing property, key, argument or entry reads as.
CMPIData NotFoundData();

}  // namespace cmpihost::detail

#endif
