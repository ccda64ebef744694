/*
 * Builds the strings the tool prints from an OpResult, without printing anything itself.
 * RenderText and RenderJson both branch on the operation word to decide which part of the records
 * to read, and treat any word other than ein, ei and gi as a method call. Only the JSON form
 * includes the status; with text, StatusLine supplies it separately.
 */
#include "Output.h"

#include "cmpihost/Print.h"
#include "cmpihost/Text.h"

namespace cmpihost::cli {

std::string RenderText(const CliOptions &options, const OpResult &result)
{
    std::string out;
    if (options.operation == "ein") {
        for (const ObjectPathData &p : result.records.paths())
            out += PathToText(p) + "\n";
    } else if (options.operation == "ei" || options.operation == "gi") {
        bool first = true;
        for (const InstanceData &i : result.records.instances()) {
            // The blank line goes between instances, so none leads or trails the output.
            if (!first)
                out += "\n";
            first = false;
            out += ToMof(i);
        }
    } else {
        const std::vector<Value> data = result.records.data();
        // A call that returned no data gets no ReturnValue line; output arguments are printed
        // either way.
        if (!data.empty())
            out += "ReturnValue = " + MofValue(data.front()) + ";\n";
        for (const NamedValue &a : result.outArgs.args)
            out += a.name + " = " + MofValue(a.value) + ";\n";
    }
    return out;
}

std::string RenderJson(const CliOptions &options, const OpResult &result)
{
    // The status comes first and is present on failure too. Without a message the field is a bare
    // null, not an empty string.
    std::string out = "{\"operation\": " + JsonString(options.operation) +
                      ", \"status\": {\"code\": " + std::to_string(result.rc) +
                      ", \"name\": " + JsonString(StatusName(result.rc)) + ", \"message\": " +
                      (result.message ? JsonString(*result.message) : "null") + "}";
    if (options.operation == "ein") {
        out += ", \"paths\": [";
        const auto paths = result.records.paths();
        // The separator precedes each item but the first, so an empty list gives [] and two items
        // give one comma.
        for (std::size_t i = 0; i < paths.size(); ++i)
            out += (i ? ", " : "") + JsonString(PathToText(paths[i]));
        out += "]";
    } else if (options.operation == "ei") {
        out += ", \"instances\": [";
        const auto instances = result.records.instances();
        for (std::size_t i = 0; i < instances.size(); ++i)
            out += (i ? ", " : "") + ToJson(instances[i]);
        out += "]";
    } else if (options.operation == "gi") {
        // gi gives a single object and not a list; with no instance, as after a failure, the key
        // stays and holds null.
        const auto instances = result.records.instances();
        out += ", \"instance\": " + (instances.empty() ? std::string("null") : ToJson(instances[0]));
    } else {
        const std::vector<Value> data = result.records.data();
        out += ", \"returnValue\": " + (data.empty() ? std::string("null") : JsonValue(data[0]));
        out += ", \"outArgs\": {";
        for (std::size_t i = 0; i < result.outArgs.args.size(); ++i)
            out += (i ? ", " : "") + JsonString(result.outArgs.args[i].name) + ": " +
                   JsonValue(result.outArgs.args[i].value);
        out += "}";
    }
    return out + "}\n";
}

std::string StatusLine(const OpResult &result)
{
    return "cmpihost: CMPI status " + result.describe();
}

}  // namespace cmpihost::cli
