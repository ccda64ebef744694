// Job store against a clock set past 2038 (and past 2106): finish times that
// no longer fit 32 bits are stamped and purged like any other. The test
// binary supplies the C library's time(), which the provider library calls;
// with 64-bit time on 32-bit targets that name is the 64-bit entry point.
#include "ConcreteJob.h"
#include "base/StorePaths.h"
#include "TestSupport.h"

#include <iniparser.h>

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <set>
#include <string>
#include <vector>

namespace {

std::atomic<long long> g_clock{0};  // 0: the real clock

}  // namespace

extern "C" time_t time(time_t *out) noexcept
{
    time_t now = static_cast<time_t>(g_clock.load());
    if (now == 0) {
        struct timespec ts {};
        clock_gettime(CLOCK_REALTIME, &ts);
        now = ts.tv_sec;
    }
    if (out != nullptr)
        *out = now;
    return now;
}

namespace {

namespace t = corvex::test;

const std::string kStore = CONCRETE_JOB_STORE;

const long long kAfter2038 = (1LL << 31) + 1000;         // just past the signed 32-bit end
const long long kAfter2106 = (1LL << 32) + 12345;        // past the unsigned 32-bit end
const long long kYear9999 = 253402300799LL;              // 9999-12-31 23:59:59

std::set<std::string> Sections()
{
    std::set<std::string> names;
    dictionary *d = iniparser_load(kStore.c_str());
    EXPECT_NE(d, nullptr);
    if (d == nullptr)
        return names;
    for (int i = 0; i < iniparser_getnsec(d); ++i)
        names.insert(iniparser_getsecname(d, i));
    iniparser_freedict(d);
    return names;
}

std::string Entry(const std::string &key)
{
    dictionary *d = iniparser_load(kStore.c_str());
    EXPECT_NE(d, nullptr);
    if (d == nullptr)
        return {};
    const std::string value = iniparser_getstring(d, key.c_str(), "<missing>");
    iniparser_freedict(d);
    return value;
}

std::string Job(const std::string &section, const std::string &id, long long finish,
                const char *removal = nullptr)
{
    std::string text = "[" + section + "]\nInstanceID = " + id + "\nJobState = 7\n" +
                       "JobFinishTime = " + std::to_string(finish) + "\n";
    if (removal != nullptr)
        text += std::string("TimeBeforeRemoval = ") + removal + "\n";
    return text + "\n";
}

class StoreClock : public ::testing::TestWithParam<long long> {
protected:
    void SetUp() override { t::ResetSandbox(); }
    void TearDown() override { g_clock = 0; }
};

TEST_P(StoreClock, PurgeCountsFromFinishTimesPastThe32BitRange)
{
    const long long now = GetParam();
    g_clock = now;
    t::WriteFile(kStore, Job("pid-1", "Corvex:FirmwareUpdate:1", now - 301) +        // default 300 s
                             Job("pid-2", "Corvex:FirmwareUpdate:2", now - 299) +
                             Job("clpjob-3", "Corvex:clpjob:3", now - 3601, "00000000010000.000000:000") +
                             Job("clpjob-4", "Corvex:clpjob:4", now - 3599, "00000000010000.000000:000") +
                             Job("powerontime-5", "Corvex:PowerOnTime:5", now - 61, "00000000000100.000000:000") +
                             Job("powerontime-6", "Corvex:PowerOnTime:6", now - 10, "00000000000100.000000:000") +
                             Job("pid-7", "Corvex:FirmwareUpdate:7", now + 100000) +      // finishes later
                             Job("sntp-8", "Corvex:SNTP:8", now - 100000));               // never expires
    ASSERT_EQ(InitializeJob(), 0);
    EXPECT_EQ(Sections(), (std::set<std::string>{"pid-2", "clpjob-4", "powerontime-6", "pid-7", "sntp-8"}));
    EXPECT_EQ(Entry("pid-7:jobfinishtime"), std::to_string(now + 100000)) << "kept as written";
}

TEST_P(StoreClock, TerminationStampsTheWholeTimeAndItExpiresOnSchedule)
{
    const long long now = GetParam();
    g_clock = now;
    t::WriteFile(kStore, "[powerontime-1]\nInstanceID = Corvex:PowerOnTime:1\nJobState = 4\n"
                         "TimeBeforeRemoval = 00000000000500.000000:000\n");
    ASSERT_EQ(ModifyPowerOnTime("Corvex:PowerOnTime:1"), 0);
    EXPECT_EQ(Entry("powerontime-1:jobstate"), "8");
    EXPECT_EQ(Entry("powerontime-1:jobfinishtime"), std::to_string(now));

    g_clock = now + 300;
    ASSERT_EQ(InitializeJob(), 0);
    EXPECT_EQ(Sections(), std::set<std::string>{"powerontime-1"}) << "five minutes are not past five minutes";
    g_clock = now + 301;
    ASSERT_EQ(InitializeJob(), 0);
    EXPECT_TRUE(Sections().empty());
}

INSTANTIATE_TEST_SUITE_P(Clocks, StoreClock, ::testing::Values(kAfter2038, kAfter2106, kYear9999),
                         [](const ::testing::TestParamInfo<long long> &clock) {
                             return "at" + std::to_string(clock.param);
                         });

// A controller that booted with its clock at 1970 and stamped jobs then, its
// clock since stepped to the real time.
class BootClock : public ::testing::Test {
protected:
    void SetUp() override { t::ResetSandbox(); }
    void TearDown() override { g_clock = 0; }
};

const long long kSynchronised = 1766000000;   // late 2025
const long long kEarliestFinish = 978307200;  // 2001-01-01 00:00:00 UTC

TEST_F(BootClock, FinishTimesBeforeTheEarliestAreRestampedOnceAndKeepTheirTime)
{
    g_clock = kSynchronised;
    const std::string now = std::to_string(kSynchronised);
    const std::string recent = std::to_string(kSynchronised - 10);
    const std::string future = std::to_string(kSynchronised + 100000);
    struct Case {
        std::string section;
        std::string finish;  // as stored
        std::string after;   // as stored after the pass; empty: purged
    };
    const std::vector<Case> cases = {
        {"clpjob-1", "600", now},  // stamped at boot
        {"pid-2", "0", now},
        {"powerontime-3", std::to_string(kEarliestFinish - 1), now},
        {"clpjob-4", "-5", now},
        {"clpjob-5", std::to_string(kEarliestFinish), ""},  // plausible and long past
        {"clpjob-6", recent, recent},
        {"clpjob-7", future, future},  // stamped ahead on purpose
        {"clpjob-8", "not a time", ""},  // no number at all
        {"sntp-9", "600", "600"},  // never expires
    };
    std::string text;
    for (const Case &c : cases)
        text += "[" + c.section + "]\nInstanceID = Corvex:" + c.section + "\nJobState = 10\n" +
                "JobFinishTime = " + c.finish + "\nMessage = kept\n\n";
    t::WriteFile(kStore, text);
    ASSERT_EQ(InitializeJob(), 0);
    std::set<std::string> kept;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.section);
        if (c.after.empty())
            continue;
        kept.insert(c.section);
        EXPECT_EQ(Entry(c.section + ":jobfinishtime"), c.after);
        EXPECT_EQ(Entry(c.section + ":message"), "kept");
    }
    EXPECT_EQ(Sections(), kept);

    // From the restamp on, each job gets its whole time (300 s by default), and
    // is restamped no more.
    g_clock = kSynchronised + 300;
    ASSERT_EQ(InitializeJob(), 0);
    kept.erase("clpjob-6");  // counted from its own finish time
    EXPECT_EQ(Sections(), kept);
    EXPECT_EQ(Entry("clpjob-1:jobfinishtime"), now);
    g_clock = kSynchronised + 301;
    ASSERT_EQ(InitializeJob(), 0);
    EXPECT_EQ(Sections(), (std::set<std::string>{"clpjob-7", "sntp-9"}));
}

TEST_F(BootClock, ClockStillBeforeTheEarliestFinishRestampsNothing)
{
    g_clock = 650;
    t::WriteFile(kStore, Job("clpjob-1", "Corvex:clpjob:1", 600) + Job("pid-2", "Corvex:FirmwareUpdate:2", 400));
    ASSERT_EQ(InitializeJob(), 0);
    EXPECT_EQ(Sections(), (std::set<std::string>{"clpjob-1", "pid-2"}));
    EXPECT_EQ(Entry("clpjob-1:jobfinishtime"), "600");
    EXPECT_EQ(Entry("pid-2:jobfinishtime"), "400");
    g_clock = 701;
    ASSERT_EQ(InitializeJob(), 0);
    EXPECT_EQ(Sections(), std::set<std::string>{"clpjob-1"}) << "301 s after 400";
}

}  // namespace
