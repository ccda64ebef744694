/*
 * Converts object paths to and from text such as //host/root/cimv2:Class.Id=5,Name="a", and names
 * status codes. PathToText writes the keys through KeyText and QuoteString; ParsePath reads them
 * back through ParseKeyValue, which knows the same escapes. The text carries no key types, so the
 * parser picks them from the form of the value: a reference or date key, written in quotes, comes
 * back as a string. Parse errors go through Fail into an optional error string.
 */
#include "cmpihost/Text.h"

#include <charconv>

#include "Values.h"

namespace cmpihost {
namespace {

// ASCII only and independent of the locale. ParsePath uses it for class and key names alike, and
// the first character outside this set ends the name.
bool IsNameChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_';
}

// Scalars are written bare, everything else that is not null in quotes. A reference becomes a path
// inside a string, so its own quotes are escaped: R="Y.K=\"a\"".
std::string KeyText(const Value &v)
{
    if (v.null)
        return "NULL";
    if (detail::IsScalarType(v.type))
        return v.toText();
    switch (v.type) {
    case CMPI_string: return QuoteString(v.text);
    case CMPI_ref: return QuoteString(v.ref ? PathToText(*v.ref) : "");
    case CMPI_dateTime: return QuoteString(v.dateTime.text());
    default: return QuoteString(v.toText());
    }
}

// Returns false so that a parser can report and leave in one statement; callers that want no
// message pass a null `error`.
bool Fail(std::string *error, const std::string &why)
{
    if (error)
        *error = why;
    return false;
}

// Reads one key value starting at text[pos]; leaves pos after it.
bool ParseKeyValue(std::string_view text, std::size_t &pos, Value &out, std::string *error)
{
    // Inside quotes a comma or an equals sign is plain text; only an unescaped quote ends the
    // value.
    if (pos < text.size() && text[pos] == '"') {
        std::string s;
        ++pos;
        while (pos < text.size() && text[pos] != '"') {
            char c = text[pos++];
            if (c == '\\') {
                if (pos >= text.size())
                    return Fail(error, "unterminated escape in key value");
                const char e = text[pos++];
                // These are the five escapes QuoteString writes. Others are refused, so that a
                // mistyped one does not change the key unnoticed.
                switch (e) {
                case '"':
                case '\\': c = e; break;
                case 'n': c = '\n'; break;
                case 't': c = '\t'; break;
                case 'r': c = '\r'; break;
                default: return Fail(error, std::string("unknown escape \\") + e + " in key value");
                }
            }
            s += c;
        }
        // The loop also stops when the text runs out, which means that the closing quote is
        // absent.
        if (pos >= text.size())
            return Fail(error, "unterminated quoted key value");
        ++pos;
        out = Value::string(s);
        return true;
    }
    // A bare value runs up to the next comma or the end, blanks included, so "5 " is refused as a
    // number.
    const std::size_t start = pos;
    while (pos < text.size() && text[pos] != ',')
        ++pos;
    const std::string_view bare = text.substr(start, pos - start);
    if (EqualsIgnoreCase(bare, "true") || EqualsIgnoreCase(bare, "false")) {
        out = Value::boolean(EqualsIgnoreCase(bare, "true"));
        return true;
    }
    if (!bare.empty()) {
        // Signed is tried first: 5 becomes a sint64, and only values above 9223372036854775807 go
        // on to the unsigned attempt.
        CMPISint64 s = 0;
        auto r = std::from_chars(bare.data(), bare.data() + bare.size(), s);
        // The whole text must be used up: from_chars reads 12 from "12ab" and stops at the a, so
        // this test refuses it.
        if (r.ec == std::errc() && r.ptr == bare.data() + bare.size()) {
            out = Value::sint64(s);
            return true;
        }
        // The unsigned from_chars takes no minus sign, so a negative number too small for sint64
        // fails here too.
        CMPIUint64 u = 0;
        r = std::from_chars(bare.data(), bare.data() + bare.size(), u);
        if (r.ec == std::errc() && r.ptr == bare.data() + bare.size()) {
            out = Value::uint64(u);
            return true;
        }
    }
    return Fail(error, "bad key value '" + std::string(bare) +
                           "' (quote strings; bare values are integers or true/false)");
}

}  // namespace

std::string QuoteString(std::string_view s)
{
    std::string out = "\"";
    for (const char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
        }
    }
    return out + "\"";
}

// An empty host or namespace is left out together with its separators; the first key follows a dot
// and the later ones a comma.
std::string PathToText(const ObjectPathData &path)
{
    std::string out;
    if (!path.hostName.empty())
        out += "//" + path.hostName + "/";
    if (!path.nameSpace.empty())
        out += path.nameSpace + ":";
    out += path.className;
    for (std::size_t i = 0; i < path.keys.size(); ++i) {
        out += i == 0 ? "." : ",";
        out += path.keys[i].name + "=" + KeyText(path.keys[i].value);
    }
    return out;
}

// Returns nullopt on the first error. The default namespace applies only when the text has none of
// its own.
std::optional<ObjectPathData> ParsePath(std::string_view text, std::string *error,
                                        std::string_view defaultNameSpace)
{
    ObjectPathData path;
    std::size_t pos = 0;
    if (text.substr(0, 2) == "//") {
        const std::size_t slash = text.find('/', 2);
        // slash == 2 means "///", an empty host name.
        if (slash == std::string_view::npos || slash == 2) {
            Fail(error, "host name must be followed by /namespace:Class");
            return std::nullopt;
        }
        path.hostName = std::string(text.substr(2, slash - 2));
        pos = slash + 1;
    }
    const std::size_t colon = text.find(':', pos);
    // A colon ends the namespace only if it stands before the first dot, equals sign or quote. In
    // C.Id="a:b" the dot at 1 comes before the colon at 7, so the colon belongs to the key value.
    const std::size_t firstSpecial = text.find_first_of(".=\"", pos);
    if (colon != std::string_view::npos && colon < firstSpecial) {
        path.nameSpace = std::string(text.substr(pos, colon - pos));
        pos = colon + 1;
        // A leading colon, as in ":C", is an error and does not select the default.
        if (path.nameSpace.empty()) {
            Fail(error, "empty namespace");
            return std::nullopt;
        }
    } else {
        path.nameSpace = std::string(defaultNameSpace);
    }
    const std::size_t classStart = pos;
    while (pos < text.size() && IsNameChar(text[pos]))
        ++pos;
    path.className = std::string(text.substr(classStart, pos - classStart));
    if (path.className.empty()) {
        Fail(error, "missing class name");
        return std::nullopt;
    }
    // A class name without keys is a complete path.
    if (pos == text.size())
        return path;
    if (text[pos] != '.') {
        Fail(error, std::string("unexpected '") + text[pos] + "' after the class name");
        return std::nullopt;
    }
    ++pos;
    // One pass for each Key=value. A dot or comma must be followed by another key: "C." and
    // "C.A=1," both reach the empty name check and fail.
    while (true) {
        const std::size_t nameStart = pos;
        while (pos < text.size() && IsNameChar(text[pos]))
            ++pos;
        const std::string name(text.substr(nameStart, pos - nameStart));
        if (name.empty() || pos >= text.size() || text[pos] != '=') {
            Fail(error, "expected Key=value after '" + std::string(text.substr(0, nameStart)) + "'");
            return std::nullopt;
        }
        ++pos;
        Value v;
        if (!ParseKeyValue(text, pos, v, error))
            return std::nullopt;
        path.keys.push_back({name, std::move(v)});
        // ParseKeyValue has moved pos behind the value, so the text may end here.
        if (pos == text.size())
            return path;
        // A bare value stops only at a comma or the end, so this catches text after a closing
        // quote, as in K="a"b.
        if (text[pos] != ',') {
            Fail(error, "expected ',' between keys");
            return std::nullopt;
        }
        ++pos;
    }
}

std::string StatusName(int rc)
{
    // Takes an int, so that a code outside the list still gets a name: 99 becomes CMPI_RC_99.
    switch (rc) {
    case CMPI_RC_OK: return "CIM_ERR_OK";
    case CMPI_RC_ERR_FAILED: return "CIM_ERR_FAILED";
    case CMPI_RC_ERR_ACCESS_DENIED: return "CIM_ERR_ACCESS_DENIED";
    case CMPI_RC_ERR_INVALID_NAMESPACE: return "CIM_ERR_INVALID_NAMESPACE";
    case CMPI_RC_ERR_INVALID_PARAMETER: return "CIM_ERR_INVALID_PARAMETER";
    case CMPI_RC_ERR_INVALID_CLASS: return "CIM_ERR_INVALID_CLASS";
    case CMPI_RC_ERR_NOT_FOUND: return "CIM_ERR_NOT_FOUND";
    case CMPI_RC_ERR_NOT_SUPPORTED: return "CIM_ERR_NOT_SUPPORTED";
    case CMPI_RC_ERR_CLASS_HAS_CHILDREN: return "CIM_ERR_CLASS_HAS_CHILDREN";
    case CMPI_RC_ERR_CLASS_HAS_INSTANCES: return "CIM_ERR_CLASS_HAS_INSTANCES";
    case CMPI_RC_ERR_INVALID_SUPERCLASS: return "CIM_ERR_INVALID_SUPERCLASS";
    case CMPI_RC_ERR_ALREADY_EXISTS: return "CIM_ERR_ALREADY_EXISTS";
    case CMPI_RC_ERR_NO_SUCH_PROPERTY: return "CIM_ERR_NO_SUCH_PROPERTY";
    case CMPI_RC_ERR_TYPE_MISMATCH: return "CIM_ERR_TYPE_MISMATCH";
    case CMPI_RC_ERR_QUERY_LANGUAGE_NOT_SUPPORTED: return "CIM_ERR_QUERY_LANGUAGE_NOT_SUPPORTED";
    case CMPI_RC_ERR_INVALID_QUERY: return "CIM_ERR_INVALID_QUERY";
    case CMPI_RC_ERR_METHOD_NOT_AVAILABLE: return "CIM_ERR_METHOD_NOT_AVAILABLE";
    case CMPI_RC_ERR_METHOD_NOT_FOUND: return "CIM_ERR_METHOD_NOT_FOUND";
    case CMPI_RC_DO_NOT_UNLOAD: return "CMPI_RC_DO_NOT_UNLOAD";
    case CMPI_RC_NEVER_UNLOAD: return "CMPI_RC_NEVER_UNLOAD";
    case CMPI_RC_ERR_INVALID_HANDLE: return "CMPI_RC_ERR_INVALID_HANDLE";
    case CMPI_RC_ERR_INVALID_DATA_TYPE: return "CMPI_RC_ERR_INVALID_DATA_TYPE";
    case CMPI_RC_ERROR_SYSTEM: return "CMPI_RC_ERROR_SYSTEM";
    case CMPI_RC_ERROR: return "CMPI_RC_ERROR";
    default: return "CMPI_RC_" + std::to_string(rc);
    }
}

}  // namespace cmpihost
