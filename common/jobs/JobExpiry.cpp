#include "JobExpiry.h"

#include "JobRefresh.h"
#include "base/JobStates.h"
#include "store/StoreSession.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

// Finish times must not wrap in 2038, on 32-bit targets either.
static_assert(sizeof(std::time_t) >= 8, "build with _TIME_BITS=64");

namespace corvex::store {
namespace {

constexpr int kDefaultTimeLimit = 300;
// 2001-01-01 00:00:00 UTC. No job finishes before it: a finish time before it
// was stamped by a clock still at 1970 after a boot, before time
// synchronisation stepped it.
constexpr long long kEarliestFinish = 978307200;

bool ExpiringKind(const std::string &section)
{
    return section.find("pid-") != std::string::npos ||
           section.find("clpjob") != std::string::npos ||
           section.find("powerontime") != std::string::npos;
}

}  // namespace

long long TimeLimitSeconds(const char *interval)
{
    if (interval == nullptr)
        return 0;
    const std::size_t length = ::strnlen(interval, 14);
    auto field = [&](std::size_t at, std::size_t width) {
        char digits[9] = {};
        long long value = 0;
        bool plain = true;  // digits only: strtol's reading, without its set-up
        for (std::size_t i = 0; i < width && at + i < length; ++i) {
            digits[i] = interval[at + i];
            plain = plain && digits[i] >= '0' && digits[i] <= '9';
            value = value * 10 + (digits[i] - '0');
        }
        return plain ? value : static_cast<long long>(std::strtol(digits, nullptr, 10));
    };
    return field(0, 8) * 86400 + field(8, 2) * 3600 + field(10, 2) * 60 + field(12, 2);
}

namespace {

// Expired, with the finish time already looked up (null: none).
bool ExpiredAt(const Store &store, const std::string &section, const char *finished, long long now)
{
    if (finished == nullptr)
        return false;
    const char *removal = store.Entry(section, "timebeforeremoval");
    const long long limit = removal != nullptr ? TimeLimitSeconds(removal) : kDefaultTimeLimit;
    const long long finish = std::strtoll(finished, nullptr, 10);
    // now - finish > limit, without overflow for any stored number.
    return finish < now && finish < now - limit;
}

// RestampImpossibleFinish, with the finish time already looked up (not null);
// finished then points at the stamp the job holds.
bool RestampAt(Store &store, const std::string &section, const char *&finished, long long now)
{
    if (now <= kEarliestFinish)
        return true;  // the clock itself is not set yet: no stamp can be told wrong
    // Only a number counts; a text that holds none is a finish time read as 0.
    char *end = nullptr;
    const long long finish = std::strtoll(finished, &end, 10);
    if (end == finished || finish >= kEarliestFinish)
        return true;
    if (!store.Set(EntryName(section, "jobfinishtime"), FormatTime(static_cast<std::time_t>(now)).c_str()))
        return false;
    finished = store.Entry(section, "jobfinishtime");
    return true;
}

}  // namespace

bool Expired(const Store &store, const std::string &section, long long now)
{
    return ExpiredAt(store, section, store.Entry(section, "jobfinishtime"), now);
}

bool RestampImpossibleFinish(Store &store, const std::string &section, long long now)
{
    const char *finished = store.Entry(section, "jobfinishtime");
    return finished == nullptr || RestampAt(store, section, finished, now);
}

int PurgeExpired(Store &store)
{
    const long long now = static_cast<long long>(std::time(nullptr));
    // Every section is examined once; the expired ones go after the pass.
    std::vector<std::string> expired;
    for (const std::string &section : store.Sections()) {
        if (!ExpiringKind(section))
            continue;
        // One lookup of the finish time for both.
        const char *finished = store.Entry(section, "jobfinishtime");
        if (finished != nullptr && !RestampAt(store, section, finished, now))
            return 1;
        if (ExpiredAt(store, section, finished, now))
            expired.push_back(section);
    }
    for (const std::string &section : expired)
        store.RemoveSection(section);
    return 0;
}

int PurgeExpiredJobs()
{
    StoreSession session;
    if (!session.Load() || PurgeExpired(session.store()) != 0)
        return 1;
    return session.Finish() ? 0 : 1;
}

int TerminateJobs(const char *instanceID)
{
    const std::string finish = FormatTime(std::time(nullptr));
    StoreSession session;
    if (!session.Load())
        return 1;
    Store &store = session.store();
    for (const std::string &section : store.Sections()) {
        const char *value = store.Entry(section, "instanceid", "instanceid");
        if (*value == '\0' || std::strcmp(value, instanceID) != 0)
            continue;
        if (!store.Set(EntryName(section, "JobState"), std::to_string(kJobTerminated).c_str()) ||
            !store.Set(EntryName(section, "JobStatus"), "Terminated") ||
            !store.Set(EntryName(section, "JobFinishTime"), finish.c_str()))
            return 1;
    }
    return session.Finish() ? 0 : 1;
}

}  // namespace corvex::store
