// cmpihost: run one CIM operation through a provider loaded in-process.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "CliOptions.h"
#include "FirmwareVerbs.h"
#include "Output.h"
#include "WatchVerb.h"
#include "cmpihost/Host.h"
#include "cmpihost/Text.h"

namespace {

using cmpihost::Host;
using cmpihost::OpResult;
using cmpihost::cli::CliOptions;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// The tool's own output. Providers print to standard output as they please,
// so fd 1 is pointed at standard error while they run and the tool writes
// to a private copy of the real standard output.
class Output {
public:
    Output()
    {
        // Text already buffered belongs to the real standard output, so it has to leave before fd
        // 1 is redirected.
        std::fflush(stdout);
        // Asking for a descriptor from 3 up keeps the copy off the standard ones even if one of
        // them is closed. Close-on-exec keeps it from programs a provider may start.
        const int fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        if (fd >= 0) {
            file_ = fdopen(fd, "w");
            // On success the stream owns fd and fclose closes it; only on failure does it have to
            // be closed here.
            if (file_ == nullptr)
                close(fd);
        }
        // fd 1 is redirected only once the private copy is usable, otherwise the tool would have
        // nowhere to write its output.
        if (file_ != nullptr)
            dup2(STDERR_FILENO, STDOUT_FILENO);
        else
            file_ = stdout;  // no spare descriptor: share standard output
    }
    ~Output()
    {
        // Pushes out text that providers left in the stdout buffer. It goes to standard error,
        // since fd 1 still points there.
        std::fflush(stdout);
        // In the fallback case file_ is stdout itself, which is not this object's to close.
        if (file_ != stdout)
            std::fclose(file_);
    }
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;

    void write(const std::string &text) { std::fputs(text.c_str(), file_); }
    // Writes are buffered, so a full disk or closed pipe may show only here.
    bool flush() { return std::fflush(file_) == 0; }

private:
    FILE *file_ = nullptr;
};

std::string DefaultProvider()
{
    const std::string installed = CMPIHOST_INSTALLED_PROVIDER;
    const std::string built = CMPIHOST_BUILT_PROVIDER;
    // The installed library wins if it is readable. It is also returned when there is no built
    // path, so that the load error names a path.
    if (access(installed.c_str(), R_OK) == 0 || built.empty())
        return installed;
    return built;
}

int Usage(const std::string &why)
{
    std::fprintf(stderr, "cmpihost: %s\nTry 'cmpihost --help'.\n", why.c_str());
    return kExitUsage;
}

// Reports a failure (not OK status) and picks the exit status.
int Finish(Output &out, const CliOptions &options, const OpResult &result)
{
    // Printed for a failed result too: JSON then carries the status, and text shows whatever
    // records came in.
    if (options.json)
        out.write(cmpihost::cli::RenderJson(options, result));
    else
        out.write(cmpihost::cli::RenderText(options, result));
    // Tested before the operation's own status, so output that could not be written gives a
    // failure even when the operation succeeded.
    if (!out.flush()) {
        std::fprintf(stderr, "cmpihost: cannot write standard output\n");
        return kExitFailed;
    }
    if (!result.ok()) {
        std::fprintf(stderr, "%s\n", cmpihost::cli::StatusLine(result).c_str());
        return kExitFailed;
    }
    return kExitOk;
}

int Run(Output &out, const CliOptions &options)
{
    std::string error;
    // The path and the arguments are parsed before the provider is loaded, so a mistake in them
    // ends as a usage error without running provider code.
    const auto path = cmpihost::ParsePath(options.path, &error);
    if (!path)
        return Usage("bad object path '" + options.path + "': " + error);
    std::vector<cmpihost::cli::MethodArg> args;
    for (const std::string &a : options.args) {
        // Types are looked up by the class in the object path, not by options.className, which
        // only says what the provider is registered for.
        auto parsed = cmpihost::cli::ParseMethodArg(a, path->className, options.method, error);
        if (!parsed)
            return Usage(error);
        args.push_back(std::move(*parsed));
    }

    Host host;
    const std::string library = options.provider.empty() ? DefaultProvider() : options.provider;
    const cmpihost::LoadResult load = host.loadProvider(library, options.name, {options.className});
    if (!load.ok) {
        // A load failure is dressed up as an operation result, so that JSON readers get the same
        // document shape, with the reason as its message. In text form only standard error gets
        // it.
        OpResult failed;
        failed.rc = CMPI_RC_ERR_FAILED;
        failed.message = load.error;
        if (options.json)
            out.write(cmpihost::cli::RenderJson(options, failed));
        out.flush();
        std::fprintf(stderr, "cmpihost: %s\n", load.error.c_str());
        return kExitFailed;
    }

    const CMPIContext *ctx = host.newContext(options.user);
    const CMPIObjectPath *op = host.newObjectPath(*path);
    // An empty list given by the user and no list at all are different requests, so the unset case
    // uses the default PropertyList.
    const cmpihost::PropertyList props =
        options.properties ? cmpihost::PropertyList(*options.properties) : cmpihost::PropertyList();
    OpResult result;
    if (options.operation == "ein") {
        result = host.enumerateInstanceNames(ctx, op);
    } else if (options.operation == "ei") {
        result = host.enumerateInstances(ctx, op, props);
    } else if (options.operation == "gi") {
        result = host.getInstance(ctx, op, props);
    } else {
        // Only cm is left here, since ParseCommandLine accepts no other word. The arguments are
        // added in command-line order.
        CMPIArgs *in = host.newArgs();
        for (const auto &a : args)
            host.addArg(in, a.name, a.value);
        result = host.invokeMethod(ctx, op, options.method.c_str(), in);
    }
    return Finish(out, options, result);
}

}  // namespace

int main(int argc, char **argv)
{
    // Created before the verbs run, so that fd 1 is already redirected when a provider is loaded,
    // and outside the try block, so that it outlasts the handlers.
    Output out;
    try {
        // Each verb runner looks at the same argv and returns nothing if the verb is not its own.
        // The general parser has to come last, because it rejects download, fwstatus and watch as
        // unknown operations.
        if (const auto verb = cmpihost::cli::RunFirmwareVerb(
                argc, argv, DefaultProvider(), [&out](const std::string &text) { out.write(text); }))
            return *verb;
        if (const auto verb = cmpihost::cli::RunWatchVerb(argc, argv, DefaultProvider(),
                                                          [&out](const std::string &text) {
                                                              out.write(text);
                                                              // Flushed for each indication so that a reader on a
                                                              // pipe sees it when it arrives and not when the
                                                              // buffer fills.
                                                              out.flush();
                                                          }))
            return *verb;
        std::string error;
        const auto options = cmpihost::cli::ParseCommandLine(argc, argv, error);
        if (!options)
            return Usage(error);
        // Tested before Run, because with help set the operation and path may be empty. The text
        // is flushed when out is destroyed.
        if (options->help) {
            out.write(cmpihost::cli::HelpText());
            out.write(cmpihost::cli::FirmwareHelpText());
            out.write(cmpihost::cli::WatchHelpText());
            return kExitOk;
        }
        return Run(out, *options);
    } catch (const std::exception &e) {
        // Exceptions end here as a message and the failure status, and out is still destroyed
        // normally, which flushes what was written.
        std::fprintf(stderr, "cmpihost: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "cmpihost: unexpected failure\n");
    }
    return kExitFailed;
}
