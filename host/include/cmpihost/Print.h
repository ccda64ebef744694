// Printing host values for people (MOF-like text) and scripts (JSON).
#ifndef CMPIHOST_PRINT_H
#define CMPIHOST_PRINT_H

#include <string>
#include <string_view>

#include "cmpihost/Model.h"

namespace cmpihost {

// instance of CIM_X {
//     Name = "text";
//     Count = 4;
// };
// Nested instances are indented by `indent` levels of four blanks.
std::string ToMof(const InstanceData &instance, int indent = 0);
// A value as MOF writes it: quoted escaped strings, bare numbers, true/false,
// {a, b} arrays, NULL.
std::string MofValue(const Value &value, int indent = 0);

// {"className": ..., "nameSpace": ..., "path": ..., "properties": {...}}
std::string ToJson(const InstanceData &instance);
// Numbers as numbers, booleans, null, escaped strings, date-times as their
// CIM text, references as path text, arrays, instances as objects.
std::string JsonValue(const Value &value);
// A JSON string literal.
std::string JsonString(std::string_view s);

}  // namespace cmpihost

#endif
