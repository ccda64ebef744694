// Store lock: an exclusive flock on "<path>.lock", or, in the store style, on
// the store file itself (as the controller's own lock service may do; the
// store is rewritten in place, so its inode stays). Every acquisition opens its own file description, so two threads of one
// process exclude each other as two processes do. The registry maps
// (path, thread) to that descriptor so ReleaseFileLock drops the caller's own.
#include "FirmwareServices.h"
#include "FwServicesControl.h"
#include "FwInternal.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/file.h>
#include <thread>
#include <utility>

namespace {

using corvex::fwservices::ParseInt;
using corvex::fwservices::UniqueFd;

constexpr int kExclusiveMode = 1;
constexpr int kDefaultTimeoutMs = 30000;
constexpr long long kMaxTimeoutMs = 24LL * 3600 * 1000;
constexpr const char *kTimeoutEnv = "CORVEX_FWSERVICES_LOCK_TIMEOUT_MS";
constexpr const char *kStyleEnv = "CORVEX_FWSERVICES_LOCK_STYLE";

std::atomic<int> g_timeoutOverrideMs{-1};
std::atomic<int> g_onStoreOverride{-1};

using HeldKey = std::pair<std::string, std::thread::id>;

struct Registry {
    std::mutex mutex;
    std::map<HeldKey, int> held;
};

Registry &TheRegistry();

// A child made by fork without exec must neither hold nor be able to release
// the parent's locks: it drops its copies of the descriptors (close only, no
// LOCK_UN, which would unlock the shared description for the parent too).
void BeforeFork() { TheRegistry().mutex.lock(); }
void AfterForkParent() { TheRegistry().mutex.unlock(); }
void AfterForkChild()
{
    Registry &r = TheRegistry();
    for (const auto &entry : r.held)
        ::close(entry.second);
    r.held.clear();
    r.mutex.unlock();
}

Registry &TheRegistry()
{
    // An object, not a leaked pointer: the library may be unloaded with its
    // host (a broker dlclose-ing the provider), and must take its memory along.
    static Registry registry;
    static const int forkHandlers = ::pthread_atfork(BeforeFork, AfterForkParent, AfterForkChild);
    (void)forkHandlers;
    return registry;
}

int TimeoutMs()
{
    const int forced = g_timeoutOverrideMs.load();
    if (forced >= 0)
        return forced;
    long long fromEnv = 0;
    if (ParseInt(std::getenv(kTimeoutEnv), 0, kMaxTimeoutMs, fromEnv))
        return static_cast<int>(fromEnv);
    return kDefaultTimeoutMs;
}

bool LocksStoreItself()
{
    const int forced = g_onStoreOverride.load();
    if (forced >= 0)
        return forced != 0;
    const char *style = std::getenv(kStyleEnv);
    return style != nullptr && std::strcmp(style, "store") == 0;
}

// The file to flock. The store itself is created (empty, as a missing store
// reads) when missing; a symlink there is never followed.
UniqueFd OpenLockFile(const std::string &path)
{
    if (LocksStoreItself())
        return UniqueFd(::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644));
    const std::string lockPath = path + ".lock";
    return UniqueFd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
}

// Polls with growing pauses up to a monotonic deadline.
bool WaitForLock(int fd, int timeoutMs)
{
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + milliseconds(timeoutMs);
    nanoseconds pause = milliseconds(1);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            return false;
        const auto now = steady_clock::now();
        if (now >= deadline)
            return false;
        std::this_thread::sleep_for(std::min<nanoseconds>(pause, deadline - now));
        pause = std::min<nanoseconds>(pause * 2, milliseconds(10));
    }
}

}  // namespace

extern "C" {

FWSERVICES_EXPORT int GetFileLock(const char *path, int mode)
{
    if (path == nullptr || *path == '\0' || mode != kExclusiveMode)
        return 1;
    try {
        Registry &registry = TheRegistry();
        HeldKey key(path, std::this_thread::get_id());
        {
            // The caller already holds it: waiting for itself would only time out.
            std::lock_guard<std::mutex> guard(registry.mutex);
            if (registry.held.count(key) != 0)
                return 1;
        }
        UniqueFd fd = OpenLockFile(key.first);
        if (!fd || !WaitForLock(fd.get(), TimeoutMs()))
            return 1;
        std::lock_guard<std::mutex> guard(registry.mutex);
        registry.held.emplace(std::move(key), fd.get());
        fd.release();
        return 0;
    } catch (...) {
        return 1;
    }
}

FWSERVICES_EXPORT int ReleaseFileLock(const char *path, int mode)
{
    if (path == nullptr || mode != kExclusiveMode)
        return 1;
    try {
        Registry &registry = TheRegistry();
        UniqueFd fd;
        {
            std::lock_guard<std::mutex> guard(registry.mutex);
            auto it = registry.held.find(HeldKey(path, std::this_thread::get_id()));
            if (it == registry.held.end())
                return 1;
            fd.reset(it->second);
            registry.held.erase(it);
        }
        ::flock(fd.get(), LOCK_UN);
        return 0;
    } catch (...) {
        return 1;
    }
}

FWSERVICES_EXPORT void FwSim_SetLockTimeoutMs(int ms) { g_timeoutOverrideMs.store(ms < 0 ? -1 : ms); }

FWSERVICES_EXPORT void FwSim_SetLockOnStore(int onStore)
{
    g_onStoreOverride.store(onStore < 0 ? -1 : (onStore != 0 ? 1 : 0));
}

}  // extern "C"
