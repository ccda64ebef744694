/*
 * Turns the command line into a CliOptions and, for cm, turns argument texts into typed values.
 * ParseCommandLine makes one pass over argv, sorting options from positional words, and checks the
 * words against the operation only after the loop. It leaves method arguments as raw text, because
 * their types depend on the class and method. ParseMethodArg takes those later and picks a type
 * from an explicit :type, from the table of known parameters, or falls back to string. Both return
 * nothing and fill error when the input cannot be used.
 */
#include "CliOptions.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>

#include "cmpihost/DateTime.h"
#include "cmpihost/Text.h"

namespace cmpihost::cli {
namespace {

struct KnownParameter {
    const char *className;
    const char *method;
    const char *parameter;
    CMPIType type;
};

// Parameter types the tool knows without being told.
const KnownParameter kKnownParameters[] = {
    {"CIM_ConcreteJob", "RequestStateChange", "RequestedState", CMPI_uint16},
    {"CIM_ConcreteJob", "RequestStateChange", "TimeoutPeriod", CMPI_dateTime},
};

// Matches class, method and parameter without regard to case. Nothing means only that the table
// has no entry, which is not an error: ParseMethodArg then sends a string.
std::optional<CMPIType> KnownType(std::string_view cls, std::string_view method,
                                  std::string_view param)
{
    for (const KnownParameter &k : kKnownParameters)
        if (EqualsIgnoreCase(cls, k.className) && EqualsIgnoreCase(method, k.method) &&
            EqualsIgnoreCase(param, k.parameter))
            return k.type;
    return std::nullopt;
}

// The whole text has to be one decimal number that fits T. from_chars takes no leading blank or
// plus sign and reports overflow, so for CMPIUint8 "255" gives 255, while "256", "+5" and "-1"
// give nothing.
template <class T>
std::optional<T> Integer(std::string_view s)
{
    T v{};
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    // The end pointer catches trailing text: for "5x" from_chars succeeds but stops at the x.
    if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size())
        return std::nullopt;
    return v;
}

// Looser than Integer, since strtod also takes leading blanks, hexadecimal and "inf". It needs a
// terminated string, hence std::string and not a view.
std::optional<double> Real(const std::string &s)
{
    // For an empty text strtod leaves end at the start, which is also the end, so without this
    // test it would pass as 0.
    if (s.empty())
        return std::nullopt;
    char *end = nullptr;
    // strtod sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would make a good number fail.
    errno = 0;
    const double d = std::strtod(s.c_str(), &end);
    if (errno != 0 || end != s.c_str() + s.size())
        return std::nullopt;
    return d;
}

// The value text as the given type; nothing when it does not parse.
std::optional<Value> Typed(CMPIType type, const std::string &text)
{
    switch (type) {
    case CMPI_string: return Value::string(text);
    case CMPI_boolean:
        if (EqualsIgnoreCase(text, "true") || EqualsIgnoreCase(text, "false"))
            return Value::boolean(EqualsIgnoreCase(text, "true"));
        return std::nullopt;
    case CMPI_char16:
        // One byte is the character code. Going through unsigned char keeps bytes from 0x80 up
        // from being sign-extended; a character that UTF-8 encodes in several bytes has a larger
        // size and gives nothing.
        if (text.size() == 1)
            return Value::char16(static_cast<CMPIChar16>(static_cast<unsigned char>(text[0])));
        return std::nullopt;
    case CMPI_uint8:
        if (auto v = Integer<CMPIUint8>(text))
            return Value::uint8(*v);
        return std::nullopt;
    case CMPI_uint16:
        if (auto v = Integer<CMPIUint16>(text))
            return Value::uint16(*v);
        return std::nullopt;
    case CMPI_uint32:
        if (auto v = Integer<CMPIUint32>(text))
            return Value::uint32(*v);
        return std::nullopt;
    case CMPI_uint64:
        if (auto v = Integer<CMPIUint64>(text))
            return Value::uint64(*v);
        return std::nullopt;
    case CMPI_sint8:
        if (auto v = Integer<CMPISint8>(text))
            return Value::sint8(*v);
        return std::nullopt;
    case CMPI_sint16:
        if (auto v = Integer<CMPISint16>(text))
            return Value::sint16(*v);
        return std::nullopt;
    case CMPI_sint32:
        if (auto v = Integer<CMPISint32>(text))
            return Value::sint32(*v);
        return std::nullopt;
    case CMPI_sint64:
        if (auto v = Integer<CMPISint64>(text))
            return Value::sint64(*v);
        return std::nullopt;
    case CMPI_real32:
        // The range is tested as double before narrowing: 1e39 is a valid double but above the
        // largest float, about 3.4e38. Infinity fails the bounds, and NaN fails because its
        // comparisons are false.
        if (auto v = Real(text); v && *v <= std::numeric_limits<float>::max() &&
                                 *v >= -std::numeric_limits<float>::max())
            return Value::real32(static_cast<float>(*v));
        return std::nullopt;
    case CMPI_real64:
        if (auto v = Real(text))
            return Value::real64(*v);
        return std::nullopt;
    case CMPI_dateTime:
        if (auto dt = DateTime::parse(text))
            return Value::dateTimeOf(*dt);
        return std::nullopt;
    case CMPI_ref:
        if (auto p = ParsePath(text))
            return Value::refOf(*p);
        return std::nullopt;
    default: return std::nullopt;
    }
}

// At least one character, ASCII letters, digits and underscore only. The ranges are spelled out,
// so the locale has no influence; a leading digit passes.
bool ValidName(std::string_view name)
{
    if (name.empty())
        return false;
    for (const char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_'))
            return false;
    return true;
}

bool IsOperation(std::string_view op)
{
    return op == "ein" || op == "ei" || op == "gi" || op == "cm";
}

// Splits at commas and drops empty items: "A,,B" gives A and B, and an empty text gives an empty
// list.
std::vector<std::string> SplitList(std::string_view s)
{
    std::vector<std::string> out;
    while (true) {
        // Without a further comma, substr(0, npos) takes the whole rest, so the last item is added
        // before the loop returns.
        const std::size_t comma = s.find(',');
        const std::string_view item = s.substr(0, comma);
        if (!item.empty())
            out.emplace_back(item);
        if (comma == std::string_view::npos)
            return out;
        s.remove_prefix(comma + 1);
    }
}

}  // namespace

// Starts at 1 to skip the program name. An option error ends the parse at once, while the words
// are judged after the loop, so options may stand before, between or after them.
std::optional<CliOptions> ParseCommandLine(int argc, const char *const *argv, std::string &error)
{
    CliOptions o;
    std::vector<std::string> positional;
    bool optionsDone = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // A lone "-" counts as a word, and so does what follows "--", which lets a word begin with
        // a dash.
        if (optionsDone || arg.size() < 2 || arg[0] != '-') {
            positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsDone = true;
            continue;
        }
        if (arg == "-h" || arg == "--help") {
            o.help = true;
            continue;
        }
        // Flags are compared as whole arguments, so "--json=1" does not match here and ends below
        // as an unknown option.
        if (arg == "--json") {
            o.json = true;
            continue;
        }
        std::string key = arg, value;
        // The first '=' separates key and value, so the value may contain more of them.
        const std::size_t eq = arg.find('=');
        bool hasValue = false;
        if (eq != std::string::npos) {
            key = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            hasValue = true;
        }
        // Tested before a value is fetched, so that an unknown option is reported as unknown and
        // not as lacking a value.
        if (key != "--provider" && key != "--name" && key != "--class" && key != "--user" &&
            key != "--properties") {
            error = "unknown option " + key;
            return std::nullopt;
        }
        if (!hasValue) {
            if (i + 1 >= argc) {
                error = key + " needs a value";
                return std::nullopt;
            }
            // Takes the next argument even if it begins with a dash, and moves i past it so that
            // the loop does not read it again as an option or word.
            value = argv[++i];
        }
        // A repeated option replaces the earlier value. --properties is set even by an empty text,
        // which gives an empty list and not the unset state that stands for all properties.
        if (key == "--provider")
            o.provider = value;
        else if (key == "--name")
            o.name = value;
        else if (key == "--class")
            o.className = value;
        else if (key == "--user")
            o.user = value;
        else
            o.properties = SplitList(value);
        // An empty provider has to be refused because CliOptions uses the empty string to say that
        // none was given. --user and --properties may be empty.
        if ((key == "--name" || key == "--class" || key == "--provider") && value.empty()) {
            error = key + " needs a non-empty value";
            return std::nullopt;
        }
    }
    // Help wins over missing or wrong words, but not over an option error, which has already
    // returned.
    if (o.help)
        return o;
    if (positional.empty()) {
        error = "missing operation (ein, ei, gi or cm)";
        return std::nullopt;
    }
    o.operation = positional[0];
    if (!IsOperation(o.operation)) {
        error = "unknown operation '" + o.operation + "' (ein, ei, gi or cm)";
        return std::nullopt;
    }
    if (positional.size() < 2) {
        error = o.operation + " needs an object path";
        return std::nullopt;
    }
    o.path = positional[1];
    // The words are operation, path, method, then arguments. With exactly three of them begin() +
    // 3 equals end(), and args stays empty.
    if (o.operation == "cm") {
        if (positional.size() < 3) {
            error = "cm needs a method name after the object path";
            return std::nullopt;
        }
        o.method = positional[2];
        o.args.assign(positional.begin() + 3, positional.end());
    } else if (positional.size() > 2) {
        error = o.operation + " takes no arguments after the object path";
        return std::nullopt;
    }
    // Asks whether the option was given, not whether its list has items, so an empty list is
    // refused here too.
    if (o.properties && (o.operation == "ein" || o.operation == "cm")) {
        error = "--properties applies to ei and gi only";
        return std::nullopt;
    }
    return o;
}

// Splits at the first '=' and looks for a ':' only before it, so the value keeps its own:
// "P:string=a:b=c" has the name P and the value a:b=c. The class and method serve only the table
// lookup.
std::optional<MethodArg> ParseMethodArg(std::string_view text, std::string_view className,
                                        std::string_view method, std::string &error)
{
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) {
        error = "argument '" + std::string(text) + "' is not Name=value";
        return std::nullopt;
    }
    std::string_view name = text.substr(0, eq);
    const std::string value(text.substr(eq + 1));
    std::optional<CMPIType> explicitType;
    if (const std::size_t colon = name.find(':'); colon != std::string_view::npos) {
        const std::string_view typeName = name.substr(colon + 1);
        explicitType = TypeFromName(typeName);
        name = name.substr(0, colon);
        // Types that cannot be written as argument text are refused as unknown before the value is
        // looked at.
        if (!explicitType || *explicitType == CMPI_null || *explicitType == CMPI_instance ||
            *explicitType == CMPI_args || *explicitType == CMPI_chars ||
            *explicitType == CMPI_ptr || *explicitType == CMPI_charsptr ||
            *explicitType == CMPI_enumeration) {
            error = "unknown argument type '" + std::string(typeName) + "'";
            return std::nullopt;
        }
    }
    // Has to follow the removal of :type, since ValidName accepts no colon.
    if (!ValidName(name)) {
        error = "bad argument name '" + std::string(name) + "'";
        return std::nullopt;
    }
    MethodArg out;
    out.name = std::string(name);
    if (explicitType) {
        // An explicit type bypasses the table and has no fallback: text that does not parse is an
        // error, unlike for a known parameter below.
        auto v = Typed(*explicitType, value);
        if (!v) {
            error = "'" + value + "' is not a valid " + TypeName(*explicitType) + " for " +
                    out.name;
            return std::nullopt;
        }
        out.value = std::move(*v);
        return out;
    }
    // A known parameter gets its type when the text fits it; otherwise the
    // text goes as a string and the provider judges it.
    if (const auto known = KnownType(className, method, name)) {
        // RequestedState=4 becomes the uint16 4. RequestedState=70000 exceeds 65535, so Typed
        // gives nothing and the string "70000" is sent.
        if (auto v = Typed(*known, value)) {
            out.value = std::move(*v);
            return out;
        }
    }
    out.value = Value::string(value);
    return out;
}

const char *HelpText()
{
    return "usage: cmpihost [options] ein|ei|gi <object path>\n"
           "       cmpihost [options] cm <object path> <method> [Name=value ...]\n"
           "\n"
           "Loads a CMPI provider in-process and runs one operation through it.\n"
           "\n"
           "operations:\n"
           "  ein   enumerate instance names    ein root/cimv2:CIM_ConcreteJob\n"
           "  ei    enumerate instances         ei root/cimv2:CIM_ConcreteJob\n"
           "  gi    get one instance            gi 'root/cimv2:CIM_ConcreteJob.InstanceID=\"pid-42\"'\n"
           "  cm    call a method               cm '<path>' RequestStateChange RequestedState=4\n"
           "\n"
           "object path: [//host/]namespace:Class[.Key=value,...]; string keys in double\n"
           "  quotes with \\\" and \\\\ escapes, integer and true/false keys bare.\n"
           "method arguments: Name=value is a string, except that parameters the tool\n"
           "  knows (CIM_ConcreteJob.RequestStateChange: RequestedState uint16,\n"
           "  TimeoutPeriod datetime) are typed when the value fits; Name:type=value\n"
           "  gives the type: string boolean char16 uint8 uint16 uint32 uint64 sint8\n"
           "  sint16 sint32 sint64 real32 real64 datetime ref.\n"
           "\n"
           "options:\n"
           "  --provider PATH     provider library (default: the installed or built one)\n"
           "  --name NAME         provider name (default Corvex_ConcreteJobProvider)\n"
           "  --class CLASS       class to register the provider for (default CIM_ConcreteJob)\n"
           "  --user NAME         calling user (context entry CMPIPrincipal)\n"
           "  --properties A,B    property list for ei and gi (default: all properties)\n"
           "  --json              one JSON document on standard output\n"
           "  -h, --help          this text\n"
           "\n"
           "The provider's own output goes to standard error. Exit status: 0 success,\n"
           "1 the provider (or loading it) failed, 2 usage error.\n";
}

}  // namespace cmpihost::cli
