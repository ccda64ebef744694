/*
 * Scans the command line once, picks out the verbs download and fwstatus, and runs them by calling
 * C functions looked up by name in the provider library. A command line with another verb, or
 * none, gets an empty result before anything is loaded or printed, so the caller can handle it.
 * Arguments are checked before the library is opened, and the library stays open until the call's
 * outcome has been written. Errors go to standard error, outcomes through write.
 */
#include "FirmwareVerbs.h"

#include <dlfcn.h>

#include <cstdio>
#include <vector>


namespace cmpihost::cli {

namespace {

// 1 covers a library or symbol that cannot be loaded and a nonzero result from the library; 2
// covers a wrong command line and an empty URL on standard input.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

using DownloadFn = int (*)(const char *, int *);
using StatusFn = int (*)(int, int *, char *, int);

// Owns the dlopen handle, null when loading failed. Copying is deleted because two owners would
// each call dlclose. Pointers from symbol() are valid only while this object lives.
struct Library {
    // RTLD_NOW makes an unresolved function fail here, where it is reported, instead of in the
    // middle of a firmware call.
    explicit Library(const std::string &path) : handle(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {}
    ~Library()
    {
        if (handle != nullptr)
            dlclose(handle);
    }
    Library(const Library &) = delete;
    Library &operator=(const Library &) = delete;
    void *symbol(const char *name) const { return handle != nullptr ? dlsym(handle, name) : nullptr; }
    void *handle;
};

// Options whose value may be the next word. The scan must skip that word: in "--user download ei"
// the verb is ei, not download.
bool TakesValue(const std::string &key)
{
    return key == "--provider" || key == "--name" || key == "--class" || key == "--user" || key == "--properties";
}

int Usage(const std::string &why)
{
    std::fprintf(stderr, "cmpihost: %s\nTry 'cmpihost --help'.\n", why.c_str());
    return kExitUsage;
}

std::string JsonString(const std::string &text)
{
    std::string out = "\"";
    for (const char c : text) {
        // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass the control
        // character test below; unsigned, it is copied unchanged.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", u);
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// The first line of standard input, without its line end.
bool ReadUrl(std::string &url)
{
    url.clear();
    // An int, so that EOF stays distinct from the byte 0xFF.
    int c = 0;
    while ((c = std::getchar()) != EOF && c != '\n' && url.size() < 16384)
        url.push_back(static_cast<char>(c));
    // Input with CRLF line ends leaves a '\r' here; a line of nothing else then counts as no URL.
    if (!url.empty() && url.back() == '\r')
        url.pop_back();
    return !url.empty();
}

}  // namespace

std::optional<int> RunFirmwareVerb(int argc, const char *const *argv, const std::string &defaultProvider,
                                   const std::function<void(const std::string &)> &write)
{
    std::string provider = defaultProvider;
    bool json = false;
    bool quiet = false;
    std::vector<std::string> positional;
    std::vector<std::string> otherOptions;
    bool optionsDone = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // A lone "-" is shorter than two characters and so positional, which is how "download -"
        // gets through.
        if (optionsDone || arg.size() < 2 || arg[0] != '-') {
            positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsDone = true;
            continue;
        }
        const std::size_t eq = arg.find('=');
        const std::string key = arg.substr(0, eq);
        if (arg == "--json") {
            json = true;
        } else if (arg == "--quiet") {
            quiet = true;
        } else if (key == "--provider") {
            if (eq != std::string::npos)
                provider = arg.substr(eq + 1);
            else if (i + 1 < argc)
                provider = argv[++i];
        } else {
            // Kept, not refused at once: the verb may still follow, and another verb may accept
            // the option.
            otherOptions.push_back(key);
            if (TakesValue(key) && eq == std::string::npos)
                ++i;
        }
    }
    if (positional.empty() || (positional[0] != "download" && positional[0] != "fwstatus"))
        return std::nullopt;
    const std::string verb = positional[0];
    // The first foreign option decides: "--user x --help download" is a usage error, "--help
    // --user x download" goes back to the caller.
    if (!otherOptions.empty() && otherOptions[0] != "-h" && otherOptions[0] != "--help")
        return Usage(otherOptions[0] + " does not apply to " + verb);
    if (!otherOptions.empty())
        return std::nullopt;  // --help: the usage text
    if (verb == "download" && positional.size() != 2)
        return Usage("download needs one firmware URL (or - to read it from standard input)");
    if (verb == "fwstatus" && positional.size() != 1)
        return Usage("fwstatus takes no arguments");
    if (quiet && verb != "download")
        return Usage("--quiet applies to download only");

    Library library(provider);
    if (library.handle == nullptr) {
        const char *why = dlerror();
        std::fprintf(stderr, "cmpihost: cannot load %s: %s\n", provider.c_str(), why != nullptr ? why : "?");
        return kExitFailed;
    }
    if (verb == "download") {
        auto download = reinterpret_cast<DownloadFn>(library.symbol("DownloadFirmwareImage"));
        // For a variable dlsym gives its address, so writing through flag changes the library's
        // own copy. It is required even without --quiet.
        auto *flag = static_cast<int *>(library.symbol("textOutputFlag"));
        if (download == nullptr || flag == nullptr) {
            std::fprintf(stderr, "cmpihost: %s has no DownloadFirmwareImage\n", provider.c_str());
            return kExitFailed;
        }
        if (quiet)
            *flag = 0;
        // A URL with a password is read from standard input: a command
        // line is visible to every user.
        std::string url = positional[1];
        if (url == "-" && !ReadUrl(url)) {
            std::fprintf(stderr, "cmpihost: no URL on standard input\n");
            return kExitUsage;
        }
        // A start that fails may leave the flag untouched, so it needs a value to print.
        int started = 0;
        const int result = download(url.c_str(), &started);
        // Puts out what the library printed through stdio before the result lines follow.
        std::fflush(stdout);
        if (json)
            write("{\"operation\": \"download\", \"result\": " + std::to_string(result) +
                  ", \"started\": " + std::to_string(started) + "}\n");
        else
            write("result: " + std::to_string(result) + "\nstarted: " + std::to_string(started) + "\n");
        return result == 0 ? kExitOk : kExitFailed;
    }

    auto status = reinterpret_cast<StatusFn>(library.symbol("GetFirmwareStatus"));
    if (status == nullptr) {
        std::fprintf(stderr, "cmpihost: %s has no GetFirmwareStatus\n", provider.c_str());
        return kExitFailed;
    }
    int state = 0;
    // Zeroed, so the status prints as empty text if the call writes none.
    char text[256] = {};
    const int result = status(0, &state, text, sizeof text);
    std::fflush(stdout);
    // Only the JSON form carries the result number; in the text form it shows just in the exit
    // status.
    if (json)
        write("{\"operation\": \"fwstatus\", \"result\": " + std::to_string(result) + ", \"state\": " +
              std::to_string(state) + ", \"status\": " + JsonString(text) + "}\n");
    else
        write("state: " + std::to_string(state) + "\nstatus: " + text + "\n");
    return result == 0 ? kExitOk : kExitFailed;
}

const char *FirmwareHelpText()
{
    return "\nfirmware verbs (the porting layer, as the controller's firmware component calls it):\n"
           "  cmpihost [--provider PATH] [--json] [--quiet] download <URL>|-\n"
           "        DownloadFirmwareImage with tftp://host/file, https://[user:password@]host[:port]/file\n"
           "        or http://host[:port]/file (-: the URL from standard input, for one with a\n"
           "        password, which a command line would show to every user); prints its result\n"
           "        and start flag\n"
           "        (--quiet: textOutputFlag 0, no progress marks); the flasher's output\n"
           "        names the TFTP options the server took (\"tftp options: ...\")\n"
           "  cmpihost [--provider PATH] [--json] fwstatus\n"
           "        GetFirmwareStatus: prints the state (JobState) and status text\n";
}

}  // namespace cmpihost::cli
