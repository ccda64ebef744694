// Shared pieces of the CIM_ConcreteJob tests: a job record the tests own, a
// host with the provider loaded, the store file and the store lock as other
// processes see them.
#ifndef CORVEX_TESTS_CIM_SUPPORT_H
#define CORVEX_TESTS_CIM_SUPPORT_H

#include <gtest/gtest.h>

#include <cmpimacs.h>

#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <future>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "ConcreteJob.h"
#include "FirmwareServices.h"
#include "FwServicesControl.h"
#include "base/StorePaths.h"
#include "TestSupport.h"
#include "cmpihost/Host.h"

namespace corvex::test::cim {

constexpr const char kProvider[] = "Corvex_ConcreteJobProvider";
constexpr const char kClass[] = "CIM_ConcreteJob";
constexpr const char kStore[] = CONCRETE_JOB_STORE;

// A ConcreteJob_data whose texts live in this object; the builders only read it.
struct JobRecord {
    std::string instanceID = "Corvex:Other:1";
    std::string elementName = "ConcreteJob";
    std::string jobStatus = "Fine";
    bool hasInstanceID = true;
    bool hasElementName = true;
    bool hasJobStatus = true;
    uint16_t jobState = 7;
    bool deleteOnCompletion = true;
    std::string timeBeforeRemoval;  // empty: the five-minute default
    std::vector<uint16_t> operationalStatus = {2, 6};
    std::string jobFinishTime = "1767225599";
    bool hasJobFinishTime = true;

    ConcreteJob_data data() const
    {
        ConcreteJob_data d{};
        d.InstanceID = hasInstanceID ? const_cast<char *>(instanceID.c_str()) : nullptr;
        d.ElementName = hasElementName ? const_cast<char *>(elementName.c_str()) : nullptr;
        d.JobStatus = hasJobStatus ? const_cast<char *>(jobStatus.c_str()) : nullptr;
        d.JobState = jobState;
        d.DeleteOnCompletion = deleteOnCompletion ? 1 : 0;
        timeBeforeRemoval.copy(d.TimeBeforeRemoval, sizeof d.TimeBeforeRemoval - 1);
        d.OperationalStatus = operationalStatus.empty() ? nullptr
                                                        : const_cast<uint16_t *>(operationalStatus.data());
        d.OperationalStatusCount = static_cast<uint16_t>(operationalStatus.size());
        d.JobFinishTime = hasJobFinishTime ? const_cast<char *>(jobFinishTime.c_str()) : nullptr;
        return d;
    }
};

// Every property the builder can set, in the order it sets them.
inline const std::vector<std::string> &AllProperties()
{
    static const std::vector<std::string> names = {
        "InstanceID", "ElementName", "JobState", "JobStatus",
        "DeleteOnCompletion", "TimeBeforeRemoval", "OperationalStatus",
        "PercentComplete", "TimeOfLastStateChange"};
    return names;
}

inline std::string StatusText(const CMPIStatus &status)
{
    return status.msg != nullptr ? cmpihost::Read(status.msg) : std::string("<none>");
}

inline long long Now() { return static_cast<long long>(std::time(nullptr)); }

inline std::string StoreText() { return ReadFile(kStore).value_or("<no store>"); }

inline std::string Fixture(const std::string &name)
{
    const auto text = ReadFile(std::string(SourceDir()) + "/tests/fixtures/" + name);
    EXPECT_TRUE(text.has_value()) << name;
    return text.value_or("");
}

// A plain job: never refreshed, never purged.
inline std::string PlainJob(const std::string &section, const std::string &instanceID,
                            int state = 7, const std::string &status = "Fine")
{
    return "[" + section + "]\ninstanceid = " + instanceID + "\njobstate = " + std::to_string(state) +
           "\njobstatus = " + status + "\n\n";
}

// A finished job whose default time before removal (300 s) ran out 100 s ago.
inline std::string ExpiredJob(const std::string &section, const std::string &instanceID)
{
    return "[" + section + "]\ninstanceid = " + instanceID +
           "\njobstate = 7\njobstatus = Done\njobfinishtime = " + std::to_string(Now() - 400) + "\n\n";
}

// Whether another thread of this process can take the store lock now (each
// acquisition is its own flock, so a lock left held by an operation blocks it).
inline bool LockIsFree()
{
    return std::async(std::launch::async, [] {
               if (GetFileLock(kStore, CONCRETE_JOB_LOCK_MODE) != 0)
                   return false;
               ReleaseFileLock(kStore, CONCRETE_JOB_LOCK_MODE);
               return true;
           }).get();
}

// Another process holding the store lock for the object's lifetime.
class ForeignLockHolder {
public:
    ForeignLockHolder()
    {
        int ready[2];
        int release[2];
        if (::pipe(ready) != 0 || ::pipe(release) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            const char held = GetFileLock(kStore, CONCRETE_JOB_LOCK_MODE) == 0 ? 'y' : 'n';
            if (::write(ready[1], &held, 1) != 1)
                ::_exit(1);
            char c;
            while (::read(release[0], &c, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        release_ = release[1];
        char held = 'n';
        held_ = pid_ > 0 && ::read(ready[0], &held, 1) == 1 && held == 'y';
        ::close(ready[0]);
    }
    ~ForeignLockHolder()
    {
        if (release_ >= 0)
            ::close(release_);
        if (pid_ > 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    ForeignLockHolder(const ForeignLockHolder &) = delete;
    ForeignLockHolder &operator=(const ForeignLockHolder &) = delete;

    bool held() const { return held_; }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool held_ = false;
};

// A host with the provider loaded, tracing off and a short lock wait.
class ProviderTest : public ::testing::Test {
protected:
    explicit ProviderTest(cmpihost::HostOptions options = {}) : host(options) {}

    void SetUp() override
    {
        ::unsetenv("DEBUG_PROVIDER");
        FwSim_SetLockTimeoutMs(50);
        const auto loaded = host.loadProvider(ProviderLibrary(), kProvider, {kClass});
        ASSERT_TRUE(loaded.ok) << loaded.error;
        ASSERT_TRUE(loaded.instanceMI);
    }

    // Whatever a test did, the provider kept to the broker's ownership rules.
    void TearDown() override
    {
        for (const cmpihost::Misuse &m : host.misuses())
            ADD_FAILURE() << "provider misuse: " << m.text();
    }

    CMPIObjectPath *ClassPath() { return host.parseObjectPath("root/cimv2:CIM_ConcreteJob"); }
    CMPIObjectPath *JobPath(const std::string &instanceID)
    {
        CMPIObjectPath *path = ClassPath();
        host.addKey(path, "InstanceID", cmpihost::Value::string(instanceID));
        return path;
    }

    cmpihost::Host host;
};

inline std::string KeyOf(const cmpihost::ObjectPathData &path)
{
    const cmpihost::Value *key = path.key("InstanceID");
    return key != nullptr ? key->text : std::string("<no key>");
}

inline std::string IdOf(const cmpihost::InstanceData &instance)
{
    const cmpihost::Value *id = instance.property("InstanceID");
    return id != nullptr ? id->text : std::string("<no InstanceID>");
}

inline std::multiset<std::string> KeysOf(const cmpihost::Records &records)
{
    std::multiset<std::string> out;
    for (const auto &path : records.paths())
        out.insert(KeyOf(path));
    return out;
}

inline std::multiset<std::string> IdsOf(const cmpihost::Records &records)
{
    std::multiset<std::string> out;
    for (const auto &instance : records.instances())
        out.insert(IdOf(instance));
    return out;
}

}  // namespace corvex::test::cim

#endif
