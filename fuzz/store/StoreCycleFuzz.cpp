// Any bytes as the job store, then the operations the front end runs on it:
// listing, lookup, purge and termination. Each one must leave the store as it
// was when it fails, loadable with every job that never expires when it
// succeeds, and no temporary file behind; a store that does not load stays
// byte for byte. Crashes and leaks are the sanitizers' and libFuzzer's part.
#include "ConcreteJob.h"
#include "FuzzSandbox.h"
#include "base/StorePaths.h"

#include <iniparser.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <string>
#include <unistd.h>

namespace {

const char *const kStore = CONCRETE_JOB_STORE;
const char *const kStoreName = "ConcreteJob.ini";  // the store's name in /tmp
const char *const kFallbackId = "Corvex:PowerOnTime:1";

[[noreturn]] void Fault(const char *operation, const char *what)
{
    std::fprintf(stderr, "store cycle: after %s: %s\n", operation, what);
    std::abort();
}

bool ReadAll(std::string &text)
{
    text.clear();
    FILE *in = std::fopen(kStore, "rb");
    if (in == nullptr)
        return false;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0)
        text.append(buf, n);
    const bool ok = std::ferror(in) == 0;
    std::fclose(in);
    return ok;
}

bool WriteAll(const uint8_t *data, std::size_t size)
{
    const int fd = open(kStore, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = true;
    std::size_t done = 0;
    while (ok && done < size) {
        const ssize_t n = write(fd, data + done, size - done);
        ok = n > 0;
        if (ok)
            done += static_cast<std::size_t>(n);
    }
    return close(fd) == 0 && ok;
}

// The store and the library's temporary files beside it (folders named on
// the command line may be bound back into /tmp as well).
std::set<std::string> StoreFiles()
{
    std::set<std::string> names;
    DIR *dir = opendir("/tmp");
    if (dir == nullptr)
        return names;
    while (const dirent *e = readdir(dir)) {
        if (std::strncmp(e->d_name, kStoreName, std::strlen(kStoreName)) == 0)
            names.insert(e->d_name);
    }
    closedir(dir);
    return names;
}

void ClearTmp()
{
    for (const std::string &name : StoreFiles())
        unlink(("/tmp/" + name).c_str());
}

struct Loaded {
    bool ok = false;
    std::set<std::string> sections;
    std::string firstId;
};

// Silences iniparser's complaints about the input while it loads.
Loaded Load()
{
    Loaded result;
    fflush(stderr);
    const int saved = dup(2);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, 2);
        close(null);
    }
    dictionary *d = iniparser_load(kStore);
    if (saved >= 0) {
        dup2(saved, 2);
        close(saved);
    }
    if (d == nullptr)
        return result;
    result.ok = true;
    for (int i = 0; i < iniparser_getnsec(d); ++i) {
        const char *name = iniparser_getsecname(d, i);
        if (name == nullptr)
            continue;
        result.sections.insert(name);
        if (result.firstId.empty()) {
            const std::string key = std::string(name) + ":instanceid";
            const char *id = iniparser_getstring(d, key.c_str(), nullptr);
            if (id != nullptr)
                result.firstId = id;
        }
    }
    iniparser_freedict(d);
    return result;
}

bool NeverExpires(const std::string &section)
{
    return section.find("pid-") == std::string::npos && section.find("clpjob") == std::string::npos &&
           section.find("powerontime") == std::string::npos;
}

// What one operation may leave behind, against the store before it.
void Check(const char *operation, int result, const std::string &before, const Loaded &loadedBefore)
{
    std::string after;
    if (!ReadAll(after))
        Fault(operation, before.empty() ? "an empty store was removed" : "the store is gone");
    for (const std::string &name : StoreFiles()) {
        if (("/tmp/" + name) != kStore)
            Fault(operation, ("left " + name + " in /tmp").c_str());
    }
    if (!loadedBefore.ok) {
        if (after != before)
            Fault(operation, "a store that does not load was changed");
        if (result == 0)
            Fault(operation, "a store that does not load was reported as read");
        return;
    }
    if (result != 0 && after != before)
        Fault(operation, "failed but changed the store");
    const Loaded loadedAfter = Load();
    if (!loadedAfter.ok)
        Fault(operation, "left a store that does not load");
    for (const std::string &section : loadedBefore.sections) {
        if (NeverExpires(section) && loadedAfter.sections.count(section) == 0)
            Fault(operation, ("lost the job " + section).c_str());
    }
}

void Step(const char *operation, int result, std::string &before, Loaded &loadedBefore)
{
    Check(operation, result, before, loadedBefore);
    ReadAll(before);
    loadedBefore = Load();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    corvex::fuzz::EnterSandbox(*argc, *argv);
    unsetenv("DEBUG_PROVIDER");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    ClearTmp();
    if (!WriteAll(data, size))
        Fault("writing the input", "cannot write the store");
    std::string before(reinterpret_cast<const char *>(data), size);
    Loaded loaded = Load();
    const std::string id = loaded.firstId.empty() ? kFallbackId : loaded.firstId;

    ConcreteJob_list *list = nullptr;
    const int listed = enum_all_ConcreteJob(&list);
    free_ConcreteJob_list(list);
    Step("the listing", listed, before, loaded);

    ConcreteJob_data *job = nullptr;
    Error_data *error = nullptr;
    const int found = get_ConcreteJob_data(id.c_str(), &job, &error);
    // Not finding the job is an answer, not a failure: the store is rewritten.
    const int lookupFailed = found != 0 && job == nullptr ? 1 : 0;
    free_ConcreteJob_data(job);
    free_Error_data(error);
    Step("the lookup", lookupFailed, before, loaded);

    Step("the purge", InitializeJob(), before, loaded);
    Step("the termination", ModifyPowerOnTime(id.c_str()), before, loaded);
    ClearTmp();
    return 0;
}
