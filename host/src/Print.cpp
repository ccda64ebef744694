/*
 * Renders host values and instances as MOF text and as JSON. MofValue and ToMof call each other
 * when an instance holds an embedded instance, and JsonValue and ToJson do the same, so recursion
 * goes as deep as the data is nested. Both value printers test for null first, then for an array,
 * and only then switch on the type; an array element goes back through the same function. Strings
 * are escaped by QuoteString on the MOF side and by JsonString on the JSON side. No state is kept
 * between calls.
 */
#include "cmpihost/Print.h"

#include <cmath>
#include <cstdio>

#include "cmpihost/Text.h"

namespace cmpihost {
namespace {

// Four spaces a level, so indent 2 gives 8 spaces. The cast needs a level of 0 or more: a negative
// one would turn into a huge length.
std::string Pad(int indent) { return std::string(static_cast<std::size_t>(indent) * 4, ' '); }

std::string RealJson(double d)
{
    if (!std::isfinite(d))
        return "null";  // JSON has no NaN or infinity
    char buf[40];
    // 17 significant digits are enough to read the same double back; 0.1 prints as
    // 0.10000000000000001. The longest results take about 24 characters, well inside the buffer.
    std::snprintf(buf, sizeof buf, "%.17g", d);
    return buf;
}

}  // namespace

std::string MofValue(const Value &value, int indent)
{
    if (value.null)
        return "NULL";
    if (value.isArray()) {
        // A non-null array without elements, or without array data, prints as {}; a null array has
        // already returned NULL above.
        std::string out = "{";
        if (value.array) {
            for (std::size_t i = 0; i < value.array->elements.size(); ++i) {
                if (i)
                    out += ", ";
                out += MofValue(value.array->elements[i], indent);
            }
        }
        return out + "}";
    }
    switch (value.type) {
    case CMPI_string: return QuoteString(value.text);
    case CMPI_char16: return QuoteString(std::string(1, static_cast<char>(value.scalar.char16)));
    case CMPI_dateTime: return QuoteString(value.dateTime.text());
    case CMPI_ref: return QuoteString(value.ref ? PathToText(*value.ref) : "");
    case CMPI_instance: {
        if (!value.instance)
            return "NULL";
        // The level is passed on so that the closing brace lines up with the property that holds
        // the instance. For a property at level 1, the nested properties get 8 spaces and the
        // nested brace 4.
        std::string mof = ToMof(*value.instance, indent);
        // The caller's ';' ends the statement.
        if (mof.size() >= 2 && mof.compare(mof.size() - 2, 2, ";\n") == 0)
            mof.resize(mof.size() - 2);
        return mof;
    }
    default: return value.toText();
    }
}

std::string ToMof(const InstanceData &instance, int indent)
{
    // The heading is not padded: for a nested instance it continues the line after "name = ".
    std::string out = "instance of " + instance.path.className + " {\n";
    for (const NamedValue &p : instance.properties)
        out += Pad(indent + 1) + p.name + " = " + MofValue(p.value, indent + 1) + ";\n";
    return out + Pad(indent) + "};\n";
}

namespace {

// Length of the valid UTF-8 sequence starting at s[i], 0 if it is not one.
std::size_t Utf8Length(std::string_view s, std::size_t i)
{
    // Plain char may be signed, which would make bytes from 0x80 up negative and break the range
    // tests below.
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = at(i);
    std::size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    // 0xC0 and 0xC1 are left out as they could only start overlong forms of ASCII characters.
    if (c >= 0xC2 && c <= 0xDF)
        n = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        // After 0xE0 a second byte below 0xA0 would be overlong; after 0xED one above 0x9F would
        // encode a surrogate, U+D800 to U+DFFF.
        lo = c == 0xE0 ? 0xA0 : 0x80;
        hi = c == 0xED ? 0x9F : 0xBF;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        // The same for four bytes: 0xF0 needs at least 0x90 to reach U+10000, and 0xF4 at most
        // 0x8F to stay within U+10FFFF.
        lo = c == 0xF0 ? 0x90 : 0x80;
        hi = c == 0xF4 ? 0x8F : 0xBF;
    } else
        return 0;
    // The length test must come first, as it keeps the following reads inside the string when a
    // sequence is cut off at the end.
    if (i + n > s.size() || at(i + 1) < lo || at(i + 1) > hi)
        return 0;
    for (std::size_t k = 2; k < n; ++k)
        if (at(i + k) < 0x80 || at(i + k) > 0xBF)
            return 0;
    return n;
}

}  // namespace

std::string JsonString(std::string_view s)
{
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char ch = s[i];
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x80) {
            // Invalid UTF-8 would make the document unreadable: replace it.
            const std::size_t n = Utf8Length(s, i);
            if (n == 0) {
                out += "\\ufffd";
            } else {
                out.append(s.substr(i, n));
                // The loop's own ++i adds the last step, so a 3-byte sequence moves i by 2 here
                // and by 1 there.
                i += n - 1;
            }
            continue;
        }
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += ch;
            }
        }
    }
    return out + "\"";
}

std::string JsonValue(const Value &value)
{
    if (value.null)
        return "null";
    if (value.isArray()) {
        std::string out = "[";
        if (value.array) {
            for (std::size_t i = 0; i < value.array->elements.size(); ++i) {
                if (i)
                    out += ", ";
                out += JsonValue(value.array->elements[i]);
            }
        }
        return out + "]";
    }
    switch (value.type) {
    case CMPI_boolean: return value.scalar.boolean ? "true" : "false";
    // The float is widened to double first, so 0.1f prints as 0.10000000149011612.
    case CMPI_real32: return RealJson(value.scalar.real32);
    case CMPI_real64: return RealJson(value.scalar.real64);
    case CMPI_string: return JsonString(value.text);
    case CMPI_char16: return JsonString(std::string(1, static_cast<char>(value.scalar.char16)));
    case CMPI_dateTime: return JsonString(value.dateTime.text());
    case CMPI_ref: return JsonString(value.ref ? PathToText(*value.ref) : "");
    case CMPI_instance: return value.instance ? ToJson(*value.instance) : "null";
    case CMPI_args: {
        std::string out = "{";
        if (value.args) {
            for (std::size_t i = 0; i < value.args->args.size(); ++i) {
                if (i)
                    out += ", ";
                out += JsonString(value.args->args[i].name) + ": " +
                       JsonValue(value.args->args[i].value);
            }
        }
        return out + "}";
    }
    default: break;
    }
    // Read from its own member before asInteger is tried, so the whole unsigned range prints, up
    // to 18446744073709551615.
    if (value.type == CMPI_uint64)
        return std::to_string(value.scalar.uint64);
    if (const auto i = value.asInteger())
        return std::to_string(*i);
    // What asInteger cannot give as a number still yields valid JSON, as a quoted string.
    return JsonString(value.toText());
}

std::string ToJson(const InstanceData &instance)
{
    std::string out = "{\"className\": " + JsonString(instance.path.className) +
                      ", \"nameSpace\": " + JsonString(instance.path.nameSpace) +
                      ", \"path\": " + JsonString(PathToText(instance.path)) +
                      ", \"properties\": {";
    for (std::size_t i = 0; i < instance.properties.size(); ++i) {
        if (i)
            out += ", ";
        out += JsonString(instance.properties[i].name) + ": " +
               JsonValue(instance.properties[i].value);
    }
    // The first brace closes "properties", the second the whole object.
    return out + "}}";
}

}  // namespace cmpihost
