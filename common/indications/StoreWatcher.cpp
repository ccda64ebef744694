#include "StoreWatcher.h"

#include "FirmwareServices.h"
#include "jobs/JobRecords.h"
#include "jobs/JobRefresh.h"
#include "base/JobStates.h"
#include "store/StoreFile.h"
#include "store/StoreIndex.h"
#include "base/StorePaths.h"
#include "io/UniqueFd.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace corvex::watch {

void JobFree::operator()(ConcreteJob_data *job) const { store::ReleaseJob(job); }

namespace {

using Clock = std::chrono::steady_clock;

// Jobs whose state the refresh takes from outside the store.
bool Refreshed(const char *instanceID)
{
    return std::strstr(instanceID, "FirmwareUpdate") != nullptr ||
           std::strstr(instanceID, "SNTP") != nullptr;
}

bool SameText(const char *a, const char *b)
{
    if (a == nullptr || b == nullptr)
        return a == b;
    return std::strcmp(a, b) == 0;
}

bool CopyField(char *&field, const char *text)
{
    if (text == nullptr) {
        std::free(field);
        field = nullptr;
        return true;
    }
    return store::CopyText(field, text);
}

// The store lock for one look; released on every path.
class ReadLock {
public:
    ReadLock() : held_(GetFileLock(CONCRETE_JOB_STORE, CONCRETE_JOB_LOCK_MODE) == 0) {}
    ~ReadLock()
    {
        if (held_)
            ReleaseFileLock(CONCRETE_JOB_STORE, CONCRETE_JOB_LOCK_MODE);
    }
    ReadLock(const ReadLock &) = delete;
    ReadLock &operator=(const ReadLock &) = delete;
    bool held() const { return held_; }

private:
    bool held_;
};

std::string StoreName()
{
    const std::string store(CONCRETE_JOB_STORE);
    return store.substr(store.rfind('/') + 1);
}

std::string StoreFolder()
{
    const std::string store(CONCRETE_JOB_STORE);
    const std::size_t slash = store.rfind('/');
    return slash == 0 ? "/" : store.substr(0, slash);
}

// The store itself, or its journal: a name that tells the store may have changed.
bool StoreEvent(const char *name, const std::string &store)
{
    if (std::strncmp(name, store.c_str(), store.size()) != 0)
        return false;
    const char *rest = name + store.size();
    return *rest == '\0' || std::strncmp(rest, ".journal", 8) == 0;
}

int MillisecondsUntil(Clock::time_point due)
{
    // Rounded up, so a wait never ends just before it is due.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now());
    if (left.count() <= 0)
        return 0;
    return left.count() > INT_MAX ? INT_MAX : static_cast<int>(left.count());
}

}  // namespace

std::vector<Change> Compare(const JobView &before, const JobView &now)
{
    std::vector<Change> changes;
    for (const std::string &id : now.order) {
        const ConcreteJob_data *job = now.jobs.at(id).get();
        const auto old = before.jobs.find(id);
        if (old == before.jobs.end()) {
            changes.push_back({ChangeKind::Created, job, nullptr});
        } else if (old->second->JobState != job->JobState ||
                   !SameText(old->second->JobStatus, job->JobStatus)) {
            changes.push_back({ChangeKind::Modified, job, old->second.get()});
        }
    }
    for (const std::string &id : before.order) {
        if (now.jobs.find(id) == now.jobs.end())
            changes.push_back({ChangeKind::Deleted, before.jobs.at(id).get(), nullptr});
    }
    return changes;
}

Look TakeLook(bool refresh, const JobView &previous, JobView &view, bool &refreshed, bool &running)
{
    view = JobView{};
    refreshed = false;
    running = false;
    ReadLock lock;
    // Rolling a journal back is a write: the next operation of the front end does it.
    if (!lock.held() || store::JournalPending())
        return Look::Busy;
    store::Dictionary d = store::LoadStore();
    if (!d)
        return Look::Failed;
    store::Store loaded(d.get());
    loaded.BuildIndex();

    const bool traced = store::TracingOn();
    for (const std::string &section : loaded.Sections()) {
        const char *stored = loaded.Get(store::EntryName(section, "instanceid"));
        const bool watched = stored != nullptr && Refreshed(stored) &&
                             loaded.GetInt(store::EntryName(section, "jobstate"), 0) == kJobRunning;
        // The refresh changes only this in-memory copy: it is never written.
        if (watched && refresh) {
            refreshed = true;
            if (store::RefreshJob(loaded, section, stored, traced) != 0)
                return Look::Failed;
        }
        Job job(static_cast<ConcreteJob_data *>(std::calloc(1, sizeof(ConcreteJob_data))));
        if (!job || store::FillListedJob(loaded, section, job.get()) != 0)
            return Look::Failed;
        const std::string id = job->InstanceID;
        if (view.jobs.find(id) != view.jobs.end())
            continue;
        if (watched && !refresh) {
            const auto seen = previous.jobs.find(id);
            if (seen != previous.jobs.end()) {
                job->JobState = seen->second->JobState;
                if (!CopyField(job->JobStatus, seen->second->JobStatus) ||
                    !CopyField(job->JobFinishTime, seen->second->JobFinishTime))
                    return Look::Failed;
            }
        }
        if (Refreshed(job->InstanceID) && job->JobState == kJobRunning)
            running = true;
        view.order.push_back(id);
        view.jobs.emplace(id, std::move(job));
    }
    return Look::Taken;
}

StoreWatcher::StoreWatcher(Deliver deliver, Hook onStart, Hook onEnd, WatchTiming timing)
    : deliver_(std::move(deliver)),
      onStart_(std::move(onStart)),
      onEnd_(std::move(onEnd)),
      timing_(timing)
{
}

StoreWatcher::~StoreWatcher() { Stop(); }

bool StoreWatcher::Start()
{
    if (thread_.joinable())
        return true;
    wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_)
        return false;
    // Changes of content, not closes: a lock service that opens the store
    // for writing to lock it (ours included) changes nothing.
    events_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    watching_ = events_ && ::inotify_add_watch(events_.get(), StoreFolder().c_str(),
                                               IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                                   IN_MOVED_TO) >= 0;
    // The first view is taken on the caller's thread, once the watch is in
    // place, so every change made after the subscription is told. Should it
    // fail, the thread takes it.
    const JobView none;
    bool refreshed = false;
    haveLast_ = TakeLook(true, none, last_, refreshed, running_) == Look::Taken;
    haveRefresh_ = refreshed;
    lastRefresh_ = std::chrono::steady_clock::now();
    stop_.store(false);
    try {
        thread_ = std::thread([this] { Run(); });
        // Named, so that it can be told apart among the broker's threads.
        pthread_setname_np(thread_.native_handle(), "job-watcher");
    } catch (...) {
        wake_.reset();
        events_.reset();
        return false;
    }
    return true;
}

void StoreWatcher::Stop()
{
    if (!thread_.joinable())
        return;
    stop_.store(true);
    const std::uint64_t one = 1;
    // The eventfd cannot be full here: at most a few wakes are ever pending.
    if (::write(wake_.get(), &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
    }
    thread_.join();
    wake_.reset();
    events_.reset();
}

void StoreWatcher::Run()
{
    if (onStart_)
        onStart_();
    try {
        Watch();
    } catch (...) {
        // Out of memory: the watch ends, and nothing more is delivered.
    }
    if (onEnd_)
        onEnd_();
}

void StoreWatcher::Watch()
{
    const std::string storeName = StoreName();
    const UniqueFd events(events_.release());
    bool watching = watching_;

    JobView last = std::move(last_);
    bool haveLast = haveLast_;
    bool haveRefresh = haveRefresh_;
    Clock::time_point lastRefresh = lastRefresh_;
    // When the next look is due; kNever: only a store event brings one.
    const Clock::time_point kNever = Clock::time_point::max();
    Clock::time_point due = !haveLast ? Clock::now()
                            : running_ ? lastRefresh + timing_.lookInterval
                                       : kNever;
    auto retry = timing_.retry;

    while (!stop_.load()) {
        pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {watching ? events.get() : -1, POLLIN, 0}};
        const int timeout = due == kNever ? -1 : MillisecondsUntil(due);
        if (::poll(fds, 2, timeout) < 0 && errno != EINTR)
            break;
        if (stop_.load())
            break;
        if ((fds[1].revents & POLLIN) != 0) {
            alignas(inotify_event) char buffer[4096];
            bool touched = false;
            ssize_t n;
            while ((n = ::read(events.get(), buffer, sizeof buffer)) > 0) {
                for (ssize_t at = 0; at < n;) {
                    const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
                    if ((event->mask & IN_IGNORED) != 0)
                        watching = false;  // the folder went: look once a second instead
                    else if (event->len > 0 && StoreEvent(event->name, storeName))
                        touched = true;
                    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                }
            }
            // A burst settles into one look; a look already due stays due.
            const auto settled = Clock::now() + timing_.settle;
            if (touched && due > settled)
                due = settled;
        } else if ((fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            watching = false;
        }
        if (!watching && due == kNever)
            due = Clock::now() + timing_.lookInterval;
        if (Clock::now() < due)
            continue;

        due = kNever;
        const auto now = Clock::now();
        const bool refresh = !haveRefresh || now - lastRefresh >= timing_.lookInterval;
        JobView view;
        bool refreshed = false;
        bool running = false;
        const Look look = TakeLook(refresh, last, view, refreshed, running);
        if (refreshed) {
            haveRefresh = true;
            lastRefresh = now;
        }
        if (look == Look::Busy) {
            due = Clock::now() + retry;
            retry = std::min<std::chrono::milliseconds>(retry * 2, timing_.lookInterval);
            continue;
        }
        retry = timing_.retry;
        if (look == Look::Taken) {
            if (haveLast) {
                for (const Change &change : Compare(last, view)) {
                    if (stop_.load())
                        break;
                    deliver_(change);
                }
            }
            last = std::move(view);
            haveLast = true;
        } else {
            // No view: the last good one stays what the next look is compared with.
            for (const auto &entry : last.jobs)
                if (Refreshed(entry.first.c_str()) && entry.second->JobState == kJobRunning)
                    running = true;
        }
        if (running)
            due = (haveRefresh ? lastRefresh : now) + timing_.lookInterval;
        if (!watching && due == kNever)
            due = Clock::now() + timing_.lookInterval;
    }
}

}  // namespace corvex::watch
