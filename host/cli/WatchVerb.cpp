/*
 * Implements the watch verb: loads a provider into a Host, subscribes one filter query, and prints
 * indications until a stop signal comes or the time is up. RunWatchVerb returns nothing when the
 * first word is not watch, leaving the arguments to another parser. The calling thread blocks the
 * stop signals before loading the provider and then only waits for them, while indications reach
 * the sink on the provider's thread and go out through write. The subscription is removed before
 * the function returns.
 */
#include "WatchVerb.h"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <vector>

#include "Output.h"
#include "cmpihost/Host.h"
#include "cmpihost/Print.h"

namespace cmpihost::cli {

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

int Usage(const std::string &why)
{
    std::fprintf(stderr, "cmpihost: %s\nTry 'cmpihost --help'.\n", why.c_str());
    return kExitUsage;
}

struct WatchOptions {
    std::string provider;
    std::string name = "Corvex_ConcreteJobProvider";
    std::string className = "CIM_ConcreteJob";
    std::string user;
    std::string language = "WQL";
    std::string nameSpace = "root/cimv2";
    bool json = false;
    long seconds = -1;  // -1: until interrupted
    std::vector<std::string> positional;
};

}  // namespace

std::optional<int> RunWatchVerb(int argc, const char *const *argv, const std::string &defaultProvider,
                                const std::function<void(const std::string &)> &write)
{
    WatchOptions o;
    o.provider = defaultProvider;
    // Holds the first option error. It is reported only once the verb is known to be watch, since
    // the same option may be right for another operation.
    std::string bad;
    bool optionsDone = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (optionsDone || arg.size() < 2 || arg[0] != '-') {
            o.positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsDone = true;
            continue;
        }
        const std::size_t eq = arg.find('=');
        const std::string key = arg.substr(0, eq);
        // Fetches the option's value from after '=' or from the next argument. The second case
        // advances i through the reference, so call it at most once per option.
        auto value = [&]() -> std::optional<std::string> {
            if (eq != std::string::npos)
                return arg.substr(eq + 1);
            if (i + 1 < argc)
                return std::string(argv[++i]);
            return std::nullopt;
        };
        // Options that simply store a text share one path through this pointer; null means that
        // the key is not one of them.
        std::string *target = key == "--provider"    ? &o.provider
                              : key == "--name"      ? &o.name
                              : key == "--class"     ? &o.className
                              : key == "--user"      ? &o.user
                              : key == "--language"  ? &o.language
                              : key == "--namespace" ? &o.nameSpace
                                                     : nullptr;
        if (arg == "--json") {
            o.json = true;
        } else if (target != nullptr) {
            const auto v = value();
            if (!v && bad.empty())
                bad = key + " needs a value";
            else if (v)
                *target = *v;
        } else if (key == "--seconds") {
            const auto v = value();
            // The whole text has to be a number from 0 up: "10" passes, while "10s", "-1" and an
            // empty text do not. A missing value is turned into an error code so that one test
            // covers it.
            long n = -1;
            const auto r = v ? std::from_chars(v->data(), v->data() + v->size(), n)
                             : std::from_chars_result{nullptr, std::errc::invalid_argument};
            if ((!v || r.ec != std::errc() || r.ptr != v->data() + v->size() || n < 0) && bad.empty())
                bad = "--seconds needs a whole number of seconds";
            else
                o.seconds = n;
        } else if (bad.empty()) {
            bad = key + " does not apply to watch";
        }
    }
    // Any error noted in bad is dropped here, because the command line belongs to another verb.
    if (o.positional.empty() || o.positional[0] != "watch")
        return std::nullopt;
    if (!bad.empty())
        return Usage(bad);
    if (o.positional.size() != 2)
        return Usage("watch needs one filter query, e.g. \"SELECT * FROM CIM_InstModification\"");

    // Interrupts are taken by this thread alone (threads started later,
    // the provider's included, inherit the mask) and end the watch.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    // Has to come before the provider is loaded. The signals must be blocked for the wait below to
    // receive them; unblocked, their default action would end the process without unsubscribing.
    // One that arrives during loading stays pending and ends the first wait.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    Host host;
    const LoadResult load = host.loadProvider(o.provider, o.name, {o.className});
    if (!load.ok) {
        std::fprintf(stderr, "cmpihost: %s\n", load.error.c_str());
        return kExitFailed;
    }
    std::mutex outMu;
    const bool json = o.json;
    // Runs on a provider thread and refers to outMu, json and write in this function, so it may be
    // called only while they exist.
    auto sink = [&](const Indication &indication) {
        const std::string text =
            json ? "{\"nameSpace\": " + JsonString(indication.nameSpace) +
                       ", \"indication\": " + ToJson(indication.instance) + "}\n"
                 : ToMof(indication.instance);
        // The text is built before the lock is taken; the lock covers only the write, so that
        // indications from several threads do not mix.
        std::lock_guard<std::mutex> lock(outMu);
        write(text);
    };
    // Filled in by subscribe and needed again to unsubscribe.
    int id = 0;
    const OpResult subscribed = host.subscribe(host.newContext(o.user), o.positional[1], o.language,
                                               sink, &id, o.nameSpace);
    if (!subscribed.ok()) {
        std::fprintf(stderr, "%s\n", StatusLine(subscribed).c_str());
        return kExitFailed;
    }
    std::fprintf(stderr, "cmpihost: watching %s\n", o.positional[1].c_str());

    timespec limit{o.seconds, 0};
    while (true) {
        // A limit of 0 seconds only checks for a pending signal and returns at once; the default
        // of -1 waits without a limit.
        const int signal = o.seconds >= 0 ? sigtimedwait(&stopSignals, nullptr, &limit)
                                          : sigwaitinfo(&stopSignals, nullptr);
        // EINTR means that some other signal's handler ran, so the wait goes on. A timeout gives
        // EAGAIN and leaves the loop like a stop signal.
        if (signal >= 0 || errno != EINTR)
            break;  // a stop signal, or the time is up
    }
    // Ends the subscription while the objects the sink refers to still exist. Its status decides
    // the exit status, so an interrupt alone does not count as a failure.
    const OpResult ended = host.unsubscribe(id);
    return ended.ok() ? kExitOk : kExitFailed;
}

const char *WatchHelpText()
{
    return "\nindications:\n"
           "  cmpihost [--provider PATH] [--user NAME] [--json] [--seconds N] [--language LANG]\n"
           "           [--namespace NS] watch <filter query>\n"
           "        subscribes the filter (language WQL by default, source namespace\n"
           "        root/cimv2) and prints each indication as it arrives, in MOF form or\n"
           "        one JSON document a line, until interrupted or for N seconds\n";
}

}  // namespace cmpihost::cli
