// The CIM_ConcreteJob path and instance builders, called with a host's
// broker and host-made references, with failures injected into the broker.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include "CimTestSupport.h"
#include "cmpiCorvex_ConcreteJob.h"

namespace {

using namespace corvex::test::cim;
using cmpihost::DateTime;
using cmpihost::Faults;
using cmpihost::FaultRule;
using cmpihost::InstanceData;
using cmpihost::ObjectFault;
using cmpihost::PropertyList;
using corvex::test::CaptureStdout;

// The instance builder prints the first text in each build that gets as far as setting properties,
// and adds the second when the caller passes a property list, even an empty one. Tests compare the
// captured output exactly, so the leading space and both newlines count.
const char kCheckLine[] = "\n Check for Properties..\n";
const char kHaveLine[] = "\n Have Properties..\n";

// The builders write to the shared status through a pointer, and BuiltInstance overwrites printed
// on each call. No helper resets status, so a test that loops over failing builds has to set it
// back to OK with a null message before each call, or ExpectStatusUntouched would see the previous
// round's error.
class Builders : public ProviderTest {
protected:
    CMPIObjectPath *Ref(const std::string &nameSpace = "root/cimv2",
                        const std::string &className = kClass)
    {
        return host.newObjectPath(nameSpace, className);
    }

    // The ConcreteJob_data holds pointers into job's strings, so job must outlive the builder
    // call. A temporary JobRecord{} as the argument is fine, because it lives until the end of the
    // full expression that contains the call.
    CMPIObjectPath *MakePath(const JobRecord &job, const CMPIObjectPath *ref)
    {
        const ConcreteJob_data data = job.data();
        return _makePath_ConcreteJob(host.broker(), host.newContext(), ref, &data, &status);
    }

    CMPIInstance *MakeInst(const JobRecord &job, const CMPIObjectPath *ref,
                           const PropertyList &properties = {})
    {
        const ConcreteJob_data data = job.data();
        return _makeInst_ConcreteJob(host.broker(), host.newContext(), ref, properties.get(), &data,
                                     &status);
    }

    // Builds with the caller's stdout captured into printed.
    InstanceData BuiltInstance(const JobRecord &job, const PropertyList &properties = {})
    {
        // ASSERT_NE cannot be used in a function that returns a value, so a null instance is
        // recorded with EXPECT_NE and an empty InstanceData is returned. Callers then find
        // properties missing instead of reading through a null pointer.
        CMPIInstance *ci = nullptr;
        printed = CaptureStdout([&] { ci = MakeInst(job, Ref(), properties); });
        EXPECT_NE(ci, nullptr) << StatusText(status);
        return ci != nullptr ? cmpihost::Read(ci) : InstanceData{};
    }

    // The property names of the setProperty calls logged so far, in order.
    std::vector<std::string> PropertiesSet() const
    {
        // The log grows until clearCalls, so a test that builds more than once has to clear it
        // first. An attempt that the broker refused is in the log too, which lets a test see where
        // a build stopped.
        std::vector<std::string> names;
        for (const auto &call : host.calls())
            if (call.entry == "setProperty")
                names.push_back(call.detail);
        return names;
    }

    // This holds only if status was OK with a null message before the build. It is also used after
    // builds that return null, because some failures are reported by the null pointer alone.
    void ExpectStatusUntouched() const
    {
        EXPECT_EQ(status.rc, CMPI_RC_OK);
        EXPECT_EQ(status.msg, nullptr) << StatusText(status);
    }

    CMPIStatus status{CMPI_RC_OK, nullptr};
    std::string printed;
};

// A null InstanceID is no error for either builder: the path is made without its key and the
// instance without that one property.
TEST_F(Builders, RecordWithoutInstanceIDGivesKeylessPathAndInstanceWithTheRest)
{
    JobRecord job;
    job.hasInstanceID = false;

    CMPIObjectPath *op = MakePath(job, Ref());
    ASSERT_NE(op, nullptr) << StatusText(status);
    const auto path = cmpihost::Read(op);
    EXPECT_EQ(path.className, kClass);
    EXPECT_EQ(path.nameSpace, "root/cimv2");
    EXPECT_TRUE(path.keys.empty());
    // The key is skipped altogether, not added with a null value.
    EXPECT_EQ(host.countCalls("addKey"), 0U);

    const InstanceData inst = BuiltInstance(job);
    // InstanceID is the first entry of AllProperties, so starting one past the beginning gives
    // exactly the other eight names in builder order.
    const std::vector<std::string> rest(AllProperties().begin() + 1, AllProperties().end());
    EXPECT_EQ(inst.propertyNames(), rest);
    ExpectStatusUntouched();
}

TEST_F(Builders, PathCarriesTheInstanceIDKey)
{
    JobRecord job;
    CMPIObjectPath *op = MakePath(job, Ref());
    ASSERT_NE(op, nullptr) << StatusText(status);
    const auto path = cmpihost::Read(op);
    ASSERT_EQ(path.keys.size(), 1U);
    EXPECT_EQ(path.keys[0].name, "InstanceID");
    EXPECT_EQ(path.keys[0].value.type, CMPI_string);
    EXPECT_EQ(path.keys[0].value.text, job.instanceID);
    ExpectStatusUntouched();
}

// A null list means every property, while an empty list means InstanceID alone. InstanceID is set
// whether or not the list names it, and unknown names are ignored.
TEST_F(Builders, PropertyListDecidesWhatIsSetAndWhatIsPrinted)
{
    const std::string both = std::string(kCheckLine) + kHaveLine;
    struct Case {
        const char *what;
        PropertyList list;
        std::vector<std::string> expected;
        std::string printed;
    };
    // The expected names follow the builder's order, not the list's: the last case asks for
    // OperationalStatus before JobStatus and gets JobStatus first.
    const std::vector<Case> cases = {
        {"null list", PropertyList(), AllProperties(), kCheckLine},
        {"JobState alone", PropertyList{"JobState"}, {"InstanceID", "JobState"}, both},
        {"names ignore case", PropertyList{"jobstate"}, {"InstanceID", "JobState"}, both},
        {"empty list", PropertyList(std::vector<std::string>{}), {"InstanceID"}, both},
        {"unknown names", PropertyList{"Bogus", "OperationalStatus", "JobStatus"},
         {"InstanceID", "JobStatus", "OperationalStatus"}, both},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const InstanceData inst = BuiltInstance(JobRecord{}, c.list);
        EXPECT_EQ(inst.propertyNames(), c.expected);
        EXPECT_EQ(printed, c.printed);
    }
}

TEST_F(Builders, ValuesAndTypesOfEveryProperty)
{
    JobRecord job;
    // The digits before the dot are eight for days and two each for hours, minutes and seconds, so
    // this is 0 days 00:10:00, ten minutes.
    job.timeBeforeRemoval = "00000000001000.000000:000";
    const InstanceData inst = BuiltInstance(job);
    const auto *id = inst.property("InstanceID");
    const auto *name = inst.property("ElementName");
    const auto *state = inst.property("JobState");
    const auto *jobStatus = inst.property("JobStatus");
    const auto *del = inst.property("DeleteOnCompletion");
    const auto *removal = inst.property("TimeBeforeRemoval");
    const auto *ops = inst.property("OperationalStatus");
    // The pointers are dereferenced below, so a missing property has to end the test here.
    ASSERT_TRUE(id && name && state && jobStatus && del && removal && ops);
    EXPECT_EQ(id->type, CMPI_string);
    EXPECT_EQ(id->text, job.instanceID);
    EXPECT_EQ(name->text, "ConcreteJob");
    EXPECT_EQ(state->type, CMPI_uint16);
    EXPECT_EQ(state->scalar.uint16, 7);
    EXPECT_EQ(jobStatus->text, "Fine");
    EXPECT_EQ(del->type, CMPI_boolean);
    EXPECT_TRUE(del->scalar.boolean);
    EXPECT_EQ(removal->type, CMPI_dateTime);
    EXPECT_EQ(ops->type, CMPI_uint16A);
    ASSERT_TRUE(ops->array);
    EXPECT_EQ(ops->array->elementType, CMPI_uint16);
    ASSERT_EQ(ops->array->elements.size(), 2U);
    EXPECT_EQ(ops->array->elements[0].scalar.uint16, 2);
    EXPECT_EQ(ops->array->elements[1].scalar.uint16, 6);
    EXPECT_EQ(inst.path.className, kClass);
    // The instance's own path stays without keys even though the record has an InstanceID; the
    // identifier is carried as a property only.
    EXPECT_TRUE(inst.path.keys.empty());
    ExpectStatusUntouched();
}

// With hasJobStatus false the builder gets a null pointer, otherwise a pointer to an empty string;
// both have to drop the property. JobState is requested as well to show that the build carries on
// after the omission.
TEST_F(Builders, EmptyOrMissingJobStatusIsLeftOut)
{
    for (const bool missing : {false, true}) {
        SCOPED_TRACE(missing ? "missing" : "empty");
        JobRecord job;
        job.jobStatus = "";
        job.hasJobStatus = !missing;
        const InstanceData inst = BuiltInstance(job, PropertyList{"JobStatus", "JobState"});
        EXPECT_EQ(inst.propertyNames(), (std::vector<std::string>{"InstanceID", "JobState"}));
    }
}

TEST_F(Builders, TimeBeforeRemovalFromTheStoredTextOrFiveMinutes)
{
    struct Case {
        std::string stored;
        DateTime expected;
        const char *factory;
        std::string detail;  // of the factory call
    };
    const std::string point = "20240102030405.000000+060";
    // Binary values are in microseconds. An empty text gives 300 s, or 300000000, without any
    // parsing. The second text is 10 minutes, 600 s, or 600000000. The third is 1 day and 5
    // minutes, 86400 + 300 = 86700 s, or 86700000000.
    const std::vector<Case> cases = {
        {"", DateTime::fromBinary(300000000ULL, true), "newDateTimeFromBinary", "300000000 interval"},
        {"00000000001000.000000:000", DateTime::fromBinary(600000000ULL, true),
         "newDateTimeFromChars", "00000000001000.000000:000"},
        {"00000001000500.000000:000", DateTime::fromBinary(86700000000ULL, true),
         "newDateTimeFromChars", "00000001000500.000000:000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("stored '" + c.stored + "'");
        host.clearCalls();
        JobRecord job;
        job.timeBeforeRemoval = c.stored;
        // Asking for this property alone matters for the counts below: the default record is
        // finished and has a finish time, so a full build would also make a date-time from text
        // for TimeOfLastStateChange.
        const InstanceData inst = BuiltInstance(job, PropertyList{"TimeBeforeRemoval"});
        const auto *removal = inst.property("TimeBeforeRemoval");
        ASSERT_NE(removal, nullptr);
        EXPECT_EQ(removal->type, CMPI_dateTime);
        EXPECT_EQ(removal->dateTime, c.expected) << removal->dateTime.text();
        // Exactly one factory is used per build, so the default is not made first and then
        // replaced by the stored value.
        EXPECT_EQ(host.countCalls("newDateTimeFromBinary") + host.countCalls("newDateTimeFromChars"), 1U);
        EXPECT_EQ(host.countCalls(c.factory, c.detail), 1U);
    }
}

// Only the exact interval form reaches the broker's parser; any other text
// leaves the property out, as when the broker refuses it.
TEST_F(Builders, TimeBeforeRemovalOtherThanAnIntervalIsLeftOut)
{
    // Each text breaks the form in one way: cut short, one digit too few or too many after the
    // colon, a letter among the digits on either side of the dot, a comma for the dot, a plus sign
    // that makes it a point in time, a real point in time, and a leading space.
    for (const std::string stored :
         {"0000000000100", "00000000001000.000000:00", "00000000001000.000000:0000",
          "0000000000100a.000000:000", "00000000001000,000000:000", "00000000001000.00000a:000",
          "00000000001000.000000+000", "20240102030405.000000+060", " 0000000001000.000000:000"}) {
        SCOPED_TRACE("stored '" + stored + "'");
        host.clearCalls();
        JobRecord job;
        job.timeBeforeRemoval = stored;
        // A finish time would send TimeOfLastStateChange through newDateTimeFromChars and spoil
        // the zero count expected below.
        job.hasJobFinishTime = false;
        const InstanceData inst = BuiltInstance(job);
        EXPECT_EQ(inst.property("TimeBeforeRemoval"), nullptr);
        EXPECT_NE(inst.property("JobState"), nullptr);
        EXPECT_EQ(host.countCalls("newDateTimeFromChars"), 0U);
        EXPECT_EQ(host.countCalls("newDateTimeFromBinary"), 0U);
    }
}

// A standard output whose reader has gone: the fixed lines and the traces are
// lost, the broker lives on, and its signal dispositions stay as they were.
TEST_F(Builders, BrokenStandardOutputNeverKillsTheBroker)
{
    // The build runs in a child process, so a fatal signal there is seen as a wait status and does
    // not end the test run. The child leaves through _exit, which skips exit handlers and does not
    // flush stdio buffers copied from the parent.
    const pid_t pid = fork();
    if (pid == 0) {
        // The default action for SIGPIPE ends the process. Setting it explicitly keeps an ignored
        // signal inherited from the test's environment from hiding a failure.
        signal(SIGPIPE, SIG_DFL);
        int ends[2];
        if (pipe(ends) != 0 || dup2(ends[1], STDOUT_FILENO) < 0)
            _exit(3);
        // The pipe was made in the child, so this closes its only read end. From here on a write
        // to standard output fails with EPIPE and raises SIGPIPE.
        close(ends[0]);
        setenv("DEBUG_PROVIDER", "YES", 1);
        const JobRecord job;
        const ConcreteJob_data data = job.data();
        CMPIStatus st{CMPI_RC_OK, nullptr};
        const bool built = _makeInst_ConcreteJob(host.broker(), host.newContext(), Ref(), nullptr, &data, &st) != nullptr;
        InitializeJob();
        struct sigaction now {};
        sigaction(SIGPIPE, nullptr, &now);
        sigset_t pending;
        sigpending(&pending);
        // The exit code tells which check failed: 3 is a pipe that could not be set up, 4 no
        // instance, 5 a changed SIGPIPE disposition, 6 a SIGPIPE left pending, which would strike
        // as soon as the signal was unblocked. 0 means all held.
        _exit(!built ? 4 : now.sa_handler != SIG_DFL ? 5 : sigismember(&pending, SIGPIPE) ? 6 : 0);
    }
    int exit = 0;
    ASSERT_EQ(waitpid(pid, &exit, 0), pid);
    EXPECT_FALSE(WIFSIGNALED(exit)) << "killed by signal " << WTERMSIG(exit);
    EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << "exit status " << WEXITSTATUS(exit);
}

// An empty vector in the record becomes a null pointer with a count of 0, and the builder must not
// ask the broker for an array at all.
TEST_F(Builders, OperationalStatusArrayOnlyForAPositiveCount)
{
    JobRecord none;
    none.operationalStatus.clear();
    InstanceData inst = BuiltInstance(none);
    EXPECT_EQ(inst.property("OperationalStatus"), nullptr);
    EXPECT_EQ(host.countCalls("newArray"), 0U);

    inst = BuiltInstance(JobRecord{});
    // The log is not cleared between the two builds; the first one made no array, so these counts
    // belong to the second.
    EXPECT_EQ(host.countCalls("newArray", "2 uint16"), 1U);
    EXPECT_EQ(host.countCalls("setElementAt"), 2U);
    const auto *ops = inst.property("OperationalStatus");
    ASSERT_NE(ops, nullptr);
    EXPECT_EQ(ops->toText(), "{2, 6}");
}

// A refused setProperty gives a null instance while status stays OK, so a caller has to test the
// pointer and not just the return code.
TEST_F(Builders, FirstFailingSetEndsTheBuildAndLeavesTheStatus)
{
    for (std::size_t failing = 0; failing < AllProperties().size(); ++failing) {
        const std::string &name = AllProperties()[failing];
        SCOPED_TRACE("failing " + name);
        host.clearCalls();
        Faults faults;
        faults.setProperty = FaultRule::always();
        // The fault hits this one name only, so the properties before it are set normally.
        faults.setPropertyName = name;
        host.setFaults(faults);
        status = {CMPI_RC_OK, nullptr};

        CMPIInstance *ci = nullptr;
        CaptureStdout([&] { ci = MakeInst(JobRecord{}, Ref()); });
        EXPECT_EQ(ci, nullptr);
        ExpectStatusUntouched();
        // The refused call is logged too, hence the + 1. With failing = 2 the list is InstanceID,
        // ElementName, JobState, and nothing after JobState may be tried.
        const std::vector<std::string> attempted(AllProperties().begin(),
                                                 AllProperties().begin() + failing + 1);
        EXPECT_EQ(PropertiesSet(), attempted);
        // JobState is set before the properties that need a date-time or an array, so stopping
        // there must leave none of those objects made.
        if (name == "JobState") {
            EXPECT_EQ(host.countCalls("newDateTimeFromBinary"), 0U);
            EXPECT_EQ(host.countCalls("newArray"), 0U);
        }
    }
}

TEST_F(Builders, ClassNameIsFixedAndNamespaceComesFromTheReference)
{
    CMPIObjectPath *ref = Ref("root/interop", "Other_Class");
    // A key on the reference must not find its way into the new path; only the namespace is taken
    // over.
    host.addKey(ref, "Name", cmpihost::Value::string("ignored"));
    CMPIObjectPath *op = MakePath(JobRecord{}, ref);
    ASSERT_NE(op, nullptr);
    const auto path = cmpihost::Read(op);
    EXPECT_EQ(path.className, kClass);
    EXPECT_EQ(path.nameSpace, "root/interop");
    EXPECT_EQ(path.key("Name"), nullptr);

    CMPIInstance *ci = nullptr;
    CaptureStdout([&] { ci = MakeInst(JobRecord{}, ref); });
    ASSERT_NE(ci, nullptr);
    const InstanceData inst = cmpihost::Read(ci);
    EXPECT_EQ(inst.path.className, kClass);
    EXPECT_EQ(inst.path.nameSpace, "root/interop");
    // One call comes from the path builder and one from the instance builder, which makes a path
    // of its own. The reference was made under Other_Class, so it does not match this detail.
    EXPECT_EQ(host.countCalls("newObjectPath", "root/interop:CIM_ConcreteJob"), 2U);
}

// The broker can fail in two ways, by returning null or by returning an object whose handle is
// null, and both have to be treated as failure. The instance builder needs a path first, so a path
// fault gives it the path's message, while an instance fault leaves the path builder working.
TEST_F(Builders, ObjectsThatCannotBeMadeFailWithTheirMessage)
{
    const std::string pathFailed = "Create CMPIObjectPath failed.";
    const std::string instFailed = "Create CMPIInstance failed.";
    struct Case {
        const char *what;
        Faults faults;
        bool pathBuilderFails;
        std::string message;  // of the instance builder
    };
    Faults pathNull;
    pathNull.newObjectPath = FaultRule::always();
    Faults pathNoHandle = pathNull;
    pathNoHandle.newObjectPathMode = ObjectFault::NullHandle;
    Faults instNull;
    instNull.newInstance = FaultRule::always();
    Faults instNoHandle = instNull;
    instNoHandle.newInstanceMode = ObjectFault::NullHandle;
    const std::vector<Case> cases = {
        {"path null", pathNull, true, pathFailed},
        {"path without handle", pathNoHandle, true, pathFailed},
        {"instance null", instNull, false, instFailed},
        {"instance without handle", instNoHandle, false, instFailed},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        host.setFaults(c.faults);
        status = {CMPI_RC_OK, nullptr};
        CMPIObjectPath *op = MakePath(JobRecord{}, Ref());
        if (c.pathBuilderFails) {
            EXPECT_EQ(op, nullptr);
            EXPECT_EQ(status.rc, CMPI_RC_ERR_FAILED);
            EXPECT_EQ(StatusText(status), pathFailed);
        } else {
            EXPECT_NE(op, nullptr);
        }
        status = {CMPI_RC_OK, nullptr};
        CMPIInstance *ci = nullptr;
        printed = CaptureStdout([&] { ci = MakeInst(JobRecord{}, Ref()); });
        EXPECT_EQ(ci, nullptr);
        EXPECT_EQ(status.rc, CMPI_RC_ERR_FAILED);
        EXPECT_EQ(StatusText(status), c.message);
        // The check line is printed only once both the path and the instance exist, so a build
        // that fails this early prints nothing.
        EXPECT_EQ(printed, "");
        EXPECT_EQ(host.countCalls("setProperty"), 0U);
    }
}

TEST_F(Builders, ReferenceWithoutNamespaceTextCannotMakeAPath)
{
    // A reference whose handle is gone answers no namespace.
    Faults noHandle;
    noHandle.newObjectPath = FaultRule::always();
    noHandle.newObjectPathMode = ObjectFault::NullHandle;
    host.setFaults(noHandle);
    CMPIStatus rc{CMPI_RC_OK, nullptr};
    // The reference is made through the broker's own function while the fault is set, which yields
    // a non-null object with a null handle.
    CMPIObjectPath *deadRef = CMNewObjectPath(host.broker(), "root/cimv2", kClass, &rc);
    ASSERT_NE(deadRef, nullptr);
    // With the faults gone, the failures below can come only from the reference.
    host.clearFaults();
    const JobRecord job;
    const ConcreteJob_data data = job.data();

    // The casts give both elements the same type, without which the list's element type could not
    // be deduced.
    for (const CMPIObjectPath *ref : {static_cast<const CMPIObjectPath *>(deadRef),
                                      static_cast<const CMPIObjectPath *>(nullptr)}) {
        SCOPED_TRACE(ref == nullptr ? "no reference" : "reference without handle");
        host.clearCalls();
        status = {CMPI_RC_OK, nullptr};
        EXPECT_EQ(_makePath_ConcreteJob(host.broker(), nullptr, ref, &data, &status), nullptr);
        EXPECT_EQ(status.rc, CMPI_RC_ERR_FAILED);
        EXPECT_EQ(StatusText(status), "Create CMPIObjectPath failed.");
        status = {CMPI_RC_OK, nullptr};
        EXPECT_EQ(_makeInst_ConcreteJob(host.broker(), nullptr, ref, nullptr, &data, &status), nullptr);
        EXPECT_EQ(status.rc, CMPI_RC_ERR_FAILED);
        EXPECT_EQ(StatusText(status), "Create CMPIObjectPath failed.");
        // The builders give up before they ask the broker for a path, although the message is the
        // same as when the broker fails to make one.
        EXPECT_EQ(host.countCalls("newObjectPath"), 0U);
    }
}

// As with a refused setProperty, the null pointer is the only sign of failure. The key is tried
// once and not retried.
TEST_F(Builders, FailedKeyGivesNullAndLeavesTheStatus)
{
    Faults faults;
    faults.addKey = FaultRule::always();
    host.setFaults(faults);
    EXPECT_EQ(MakePath(JobRecord{}, Ref()), nullptr);
    ExpectStatusUntouched();
    EXPECT_EQ(host.countCalls("addKey", "InstanceID"), 1U);
}

// A value that cannot be made costs only its own property, and those after it are still set. This
// differs from a refused setProperty, which ends the whole build.
TEST_F(Builders, MissingArrayOrDateTimeLeavesOnlyThatPropertyOut)
{
    struct Case {
        const char *what;
        Faults faults;
        std::string storedRemoval;
        std::vector<std::string> leftOut;
    };
    Faults array;
    array.newArray = FaultRule::always();
    Faults fromChars;
    fromChars.newDateTimeFromChars = FaultRule::always();
    Faults fromBinary;
    fromBinary.newDateTimeFromBinary = FaultRule::always();
    // The second case loses two properties because a stored interval and the finish time both go
    // through newDateTimeFromChars. In the third, only the five-minute default uses the binary
    // factory, so TimeOfLastStateChange survives. The last needs no fault, as its text is not in
    // interval form.
    const std::vector<Case> cases = {
        {"no array", array, "", {"OperationalStatus"}},
        {"no date-time from text", fromChars, "00000000001000.000000:000",
         {"TimeBeforeRemoval", "TimeOfLastStateChange"}},
        {"no default date-time", fromBinary, "", {"TimeBeforeRemoval"}},
        {"stored text not a date-time", Faults{}, "five minutes", {"TimeBeforeRemoval"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        host.setFaults(c.faults);
        status = {CMPI_RC_OK, nullptr};
        JobRecord job;
        job.timeBeforeRemoval = c.storedRemoval;
        const InstanceData inst = BuiltInstance(job);
        std::vector<std::string> expected;
        for (const std::string &name : AllProperties())
            if (std::find(c.leftOut.begin(), c.leftOut.end(), name) == c.leftOut.end())
                expected.push_back(name);
        EXPECT_EQ(inst.propertyNames(), expected);
        ExpectStatusUntouched();
    }
}

}  // namespace

namespace {

using namespace corvex::test::cim;

class JobProgress : public ProviderTest {
protected:
    // Status is local here and the captured output is dropped, so each call starts fresh and can
    // be repeated in a loop without any reset.
    InstanceData Build(const JobRecord &job, const PropertyList &properties = {})
    {
        const ConcreteJob_data data = job.data();
        CMPIStatus status{CMPI_RC_OK, nullptr};
        CMPIInstance *ci = nullptr;
        CaptureStdout([&] {
            ci = _makeInst_ConcreteJob(host.broker(), host.newContext(),
                                       host.newObjectPath("root/cimv2", kClass), properties.get(),
                                       &data, &status);
        });
        EXPECT_NE(ci, nullptr) << StatusText(status);
        return ci != nullptr ? cmpihost::Read(ci) : InstanceData{};
    }
};

// State 7 gives 100 for every kind of job, whatever the text says. In state 4 only a
// FirmwareUpdate job's text is read: it needs the exact prefix with matching case, a number, and a
// percent sign as its last character. States 8 and 10 give nothing, even with a well-formed text.
TEST_F(JobProgress, PercentCompleteOnlyWhereTheStateOrTheFirmwareStatusTellsIt)
{
    // Numbers out of range are clamped: 125 becomes 100, and the second dash in "--5%" is a minus
    // sign, so -5 becomes 0. A number too large to convert drops the property and is not clamped
    // to 100.
    struct Case {
        const char *instanceID;
        uint16_t state;
        const char *status;
        int percent;  // -1: absent
    } cases[] = {
        {"Corvex:FirmwareUpdate:42", 4, "Download Status-0%", 0},
        {"Corvex:FirmwareUpdate:42", 4, "Download Status-50%", 50},
        {"Corvex:FirmwareUpdate:42", 4, "Download Status-125%", 100},
        {"Corvex:FirmwareUpdate:42", 4, "Update Status-37%", 37},
        {"Corvex:FirmwareUpdate:42", 4, "Update Status--5%", 0},
        {"Corvex:FirmwareUpdate:42", 4, "Update Status-99999999999999999999%", -1},
        {"Corvex:FirmwareUpdate:42", 4, "Download Status-50", -1},
        {"Corvex:FirmwareUpdate:42", 4, "Download Status-50%!", -1},
        {"Corvex:FirmwareUpdate:42", 4, "Download Status-%", -1},
        {"Corvex:FirmwareUpdate:42", 4, "download status-50%", -1},
        {"Corvex:FirmwareUpdate:42", 4, "Running", -1},
        {"Corvex:FirmwareUpdate:42", 7, "Process Complete", 100},
        {"Corvex:FirmwareUpdate:42", 10, "Process Not Found", -1},
        {"Corvex:FirmwareUpdate:42", 8, "Update Status-37%", -1},
        // Other kinds of job: never read from the text.
        {"Corvex:SNTP:1", 4, "Download Status-50%", -1},
        {"Corvex:clpjob:7", 4, "Update Status-37%", -1},
        {"Corvex:SNTP:1", 7, "Completed", 100},
        {"Corvex:PowerOnTime:1", 8, "Terminated", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.instanceID) + " " + std::to_string(c.state) + " " + c.status);
        JobRecord job;
        job.instanceID = c.instanceID;
        job.jobState = c.state;
        job.jobStatus = c.status;
        const InstanceData inst = Build(job);
        const auto *percent = inst.property("PercentComplete");
        // Absent and 0 are different answers: "Download Status-0%" must yield a property with the
        // value 0.
        if (c.percent < 0) {
            EXPECT_EQ(percent, nullptr);
        } else {
            ASSERT_NE(percent, nullptr);
            EXPECT_EQ(percent->type, CMPI_uint16);
            EXPECT_EQ(percent->scalar.uint16, c.percent);
        }
    }
}

// The text must be a plain run of digits: a sign, a leading space, trailing letters, an empty text
// or an overflowing number leaves the property out. Zero is valid and gives the start of 1970.
TEST_F(JobProgress, TimeOfLastStateChangeIsTheFinishTimeInUtc)
{
    // 951782400 falls on 29 February 2000, a leap day in a century year. 253402300799 is the last
    // second of year 9999; one second more would need a five-digit year, which the date-time text
    // has no room for, so the property is left out.
    struct Case {
        uint16_t state;
        const char *finished;  // null: no jobfinishtime
        const char *text;      // null: absent
    } cases[] = {
        {7, "0", "19700101000000.000000+000"},
        {7, "951782400", "20000229000000.000000+000"},
        {8, "1767225599", "20251231235959.000000+000"},
        // Past a 32-bit time_t.
        {10, "4102444800", "21000101000000.000000+000"},
        {7, "253402300799", "99991231235959.000000+000"},
        {7, "253402300800", nullptr},
        {7, "-1", nullptr},
        {7, "12abc", nullptr},
        {7, " 12", nullptr},
        {7, "", nullptr},
        {7, "99999999999999999999999", nullptr},
        {7, nullptr, nullptr},
        // A running job has not changed state since it started.
        {4, "1767225599", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.state) + " " + (c.finished ? c.finished : "<none>"));
        JobRecord job;
        job.jobState = c.state;
        // A null entry becomes a null pointer in the record, while "" stays a real but empty text;
        // both are covered. The next line swaps null for "" because a std::string must not be
        // assigned from a null pointer.
        job.hasJobFinishTime = c.finished != nullptr;
        job.jobFinishTime = c.finished != nullptr ? c.finished : "";
        const InstanceData inst = Build(job);
        const auto *changed = inst.property("TimeOfLastStateChange");
        if (c.text == nullptr) {
            EXPECT_EQ(changed, nullptr);
        } else {
            ASSERT_NE(changed, nullptr);
            EXPECT_EQ(changed->type, CMPI_dateTime);
            // The value has to be a point in time, not an interval like TimeBeforeRemoval,
            // although both properties have the same CMPI type.
            EXPECT_FALSE(changed->dateTime.interval);
            EXPECT_EQ(changed->dateTime.text(), c.text);
        }
    }
}

TEST_F(JobProgress, PropertyListFiltersTheNewProperties)
{
    JobRecord job;
    // The record is in state 7 with a finish time, so both computed properties could be set; where
    // they are missing, the list alone is the cause.
    job.hasJobFinishTime = true;
    job.jobFinishTime = "1767225599";
    EXPECT_EQ(Build(job, {"JobState"}).propertyNames(),
              (std::vector<std::string>{"InstanceID", "JobState"}));
    EXPECT_EQ(Build(job, {"percentcomplete", "TimeOfLastStateChange"}).propertyNames(),
              (std::vector<std::string>{"InstanceID", "PercentComplete", "TimeOfLastStateChange"}));
}

}  // namespace
