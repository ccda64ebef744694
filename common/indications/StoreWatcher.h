// The watcher behind job-change indications: a thread of its own that sees
// the store change (inotify on the store's folder), looks at the firmware
// status and the SNTP processes at most once a second while such a job runs,
// and reports each job that appeared, changed state or status text, or went.
// It takes the store lock only to read and never writes the store.
#ifndef CORVEX_STORE_WATCHER_H
#define CORVEX_STORE_WATCHER_H

#include "ConcreteJob.h"
#include "io/UniqueFd.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace corvex::watch {

struct JobFree {
    void operator()(ConcreteJob_data *job) const;
};
using Job = std::unique_ptr<ConcreteJob_data, JobFree>;

// The jobs a listing would show now, by InstanceID (the first section of an
// InstanceID wins), in store order.
struct JobView {
    std::vector<std::string> order;
    std::map<std::string, Job> jobs;
};

enum class ChangeKind { Created, Modified, Deleted };

struct Change {
    ChangeKind kind;
    const ConcreteJob_data *job;       // the job now; for a deletion, as last seen
    const ConcreteJob_data *previous;  // modifications only
};

// What changed from one view to the next, in store order: creations and
// modifications in the new view's order, then deletions in the old one's.
std::vector<Change> Compare(const JobView &before, const JobView &now);

enum class Look { Taken, Busy, Failed };

// One look at the store under the store lock. refresh: ask the firmware
// status and the process list for running jobs of those kinds; otherwise
// such a job keeps what the previous view showed for it while the store
// still has it running. Busy: the lock could not be taken or a rewrite's
// journal is there (try again soon); Failed: the store could not be loaded
// or a refresh failed. refreshed: a refresh was asked for some job;
// running: a job of those kinds is running in the new view.
Look TakeLook(bool refresh, const JobView &previous, JobView &view, bool &refreshed,
              bool &running);

struct WatchTiming {
    std::chrono::milliseconds settle{20};
    std::chrono::milliseconds lookInterval{1000};
    std::chrono::milliseconds retry{50};
};

class StoreWatcher {
public:
    using Deliver = std::function<void(const Change &)>;
    using Hook = std::function<void()>;

    // onStart and onEnd run on the watcher's thread, first and last.
    StoreWatcher(Deliver deliver, Hook onStart, Hook onEnd, WatchTiming timing = {});
    ~StoreWatcher();
    StoreWatcher(const StoreWatcher &) = delete;
    StoreWatcher &operator=(const StoreWatcher &) = delete;

    // False when the thread cannot be started.
    bool Start();
    // Returns once the thread has ended: nothing is delivered afterwards.
    void Stop();

private:
    void Run();
    void Watch();

    Deliver deliver_;
    Hook onStart_;
    Hook onEnd_;
    WatchTiming timing_;
    // The first view, from Start to the thread.
    JobView last_;
    bool haveLast_ = false;
    bool running_ = false;
    bool haveRefresh_ = false;
    std::chrono::steady_clock::time_point lastRefresh_{};
    std::atomic<bool> stop_{false};
    UniqueFd wake_;
    UniqueFd events_;
    bool watching_ = false;
    std::thread thread_;
};

}  // namespace corvex::watch

#endif
