// Store lock: an exclusive flock on "<path>.lock", never on the store itself
// (the store is replaced by rename, which would leave a lock on a dead inode).
// Every acquisition opens its own file description, so two threads of one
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

std::atomic<int> g_timeoutOverrideMs{-1};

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
        const std::string lockPath = key.first + ".lock";
        UniqueFd fd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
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

}  // extern "C"
