// Object paths as text, both directions: [//host/]namespace:Class[.Key=value,...]
// String keys are double-quoted with \" and \\ escapes; integer and boolean
// keys are bare; reference keys are the quoted text of the path.
#ifndef CMPIHOST_TEXT_H
#define CMPIHOST_TEXT_H

#include <cmpidt.h>

#include <optional>
#include <string>
#include <string_view>

#include "cmpihost/Model.h"

namespace cmpihost {

std::string PathToText(const ObjectPathData &path);

// Parses path text. A bare quoted value gives a string key, true/false a
// boolean key, a decimal integer a sint64 key (uint64 above its range).
// Without a namespace ("CIM_X") the namespace is defaultNameSpace.
// On failure: nothing, with a reason in *error when given.
std::optional<ObjectPathData> ParsePath(std::string_view text, std::string *error = nullptr,
                                        std::string_view defaultNameSpace = "root/cimv2");

// Double-quoted, with \" \\ and control characters escaped.
std::string QuoteString(std::string_view s);

// "CIM_ERR_NOT_SUPPORTED" etc. for a CMPIrc value; "CMPI_RC_<n>" for unknown ones.
std::string StatusName(int rc);

}  // namespace cmpihost

#endif
