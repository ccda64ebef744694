// Failure injection: each hook fails the entry it names, on the chosen call,
// and the call log shows what was asked and what failed.
#include <cmpidt.h>
#include <cmpift.h>
#include <cmpimacs.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cmpihost/Host.h"

namespace {

using cmpihost::Faults;
using cmpihost::FaultRule;
using cmpihost::Host;
using cmpihost::ObjectFault;

// A table pairs each fault setting with a small call through the CMPI broker, and the first test
// takes each row through three phases on its own Host: the call works, fails while the fault is
// armed, and works again once it is cleared. The remaining tests drive a Host directly to check
// call counting, the property name filter and the log. A Faults value is filled in first and takes
// effect through setFaults. Tests call clearCalls after their setup where the log must hold only
// the calls being checked.
struct HookCase {
    const char *name;
    // Receives a default Faults and sets only the fields of its own row, so no other entry is
    // disturbed.
    std::function<void(Faults &)> arm;
    // Makes the call once; true when it succeeded.
    std::function<bool(Host &)> call;
    // The two newObjectPath rows share an entry, as do the two newInstance rows, so failures are
    // told apart by name and not by this field.
    const char *entry;  // logged as faulted
};

// This goes through the broker's newObjectPath itself, so it suits only rows that leave that entry
// unarmed.
CMPIObjectPath *Path(const CMPIBroker *b)
{
    return CMNewObjectPath(b, "root/cimv2", "Test_Job", nullptr);
}

const std::vector<HookCase> &Hooks()
{
    static const std::vector<HookCase> hooks = {
        {"newObjectPath returns NULL",
         [](Faults &f) { f.newObjectPath = FaultRule::always(); },
         [](Host &h) {
             CMPIStatus rc{CMPI_RC_OK, nullptr};
             CMPIObjectPath *op = CMNewObjectPath(h.broker(), "ns", "C", &rc);
             return op != nullptr && rc.rc == CMPI_RC_OK;
         },
         "newObjectPath"},
        {"newObjectPath without handle",
         [](Faults &f) {
             f.newObjectPath = FaultRule::always();
             f.newObjectPathMode = ObjectFault::NullHandle;
         },
         [](Host &h) {
             CMPIObjectPath *op = CMNewObjectPath(h.broker(), "ns", "C", nullptr);
             if (op == nullptr)
                 return false;
             // A null object refuses every call instead of crashing.
             const bool refuses = CMAddKey(op, "Id", "x", CMPI_chars).rc ==
                                  CMPI_RC_ERR_INVALID_HANDLE;
             return !CMIsNullObject(op) && !refuses;
         },
         "newObjectPath"},
        {"newInstance returns NULL",
         [](Faults &f) { f.newInstance = FaultRule::always(); },
         [](Host &h) { return CMNewInstance(h.broker(), Path(h.broker()), nullptr) != nullptr; },
         "newInstance"},
        {"newInstance without handle",
         [](Faults &f) {
             f.newInstance = FaultRule::always();
             f.newInstanceMode = ObjectFault::NullHandle;
         },
         [](Host &h) {
             CMPIInstance *inst = CMNewInstance(h.broker(), Path(h.broker()), nullptr);
             return inst != nullptr && !CMIsNullObject(inst) &&
                    CMSetProperty(inst, "P", "v", CMPI_chars).rc == CMPI_RC_OK;
         },
         "newInstance"},
        {"newString",
         [](Faults &f) { f.newString = FaultRule::always(); },
         [](Host &h) { return CMNewString(h.broker(), "s", nullptr) != nullptr; },
         "newString"},
        {"newArgs",
         [](Faults &f) { f.newArgs = FaultRule::always(); },
         [](Host &h) { return CMNewArgs(h.broker(), nullptr) != nullptr; },
         "newArgs"},
        {"newArray",
         [](Faults &f) { f.newArray = FaultRule::always(); },
         [](Host &h) { return CMNewArray(h.broker(), 2, CMPI_uint16, nullptr) != nullptr; },
         "newArray"},
        {"newDateTimeFromChars",
         [](Faults &f) { f.newDateTimeFromChars = FaultRule::always(); },
         [](Host &h) {
             return CMNewDateTimeFromChars(h.broker(), "00000000000500.000000:000", nullptr) !=
                    nullptr;
         },
         "newDateTimeFromChars"},
        {"newDateTimeFromBinary",
         [](Faults &f) { f.newDateTimeFromBinary = FaultRule::always(); },
         [](Host &h) { return CMNewDateTimeFromBinary(h.broker(), 5, 1, nullptr) != nullptr; },
         "newDateTimeFromBinary"},
        {"addKey",
         [](Faults &f) { f.addKey = FaultRule::always(); },
         [](Host &h) {
             CMPIObjectPath *op = Path(h.broker());
             const bool ok = CMAddKey(op, "Id", "x", CMPI_chars).rc == CMPI_RC_OK;
             return ok && CMGetKeyCount(op, nullptr) == 1;
         },
         "addKey"},
        {"setProperty",
         [](Faults &f) { f.setProperty = FaultRule::always(); },
         [](Host &h) {
             CMPIInstance *inst = CMNewInstance(h.broker(), Path(h.broker()), nullptr);
             const bool ok = CMSetProperty(inst, "P", "v", CMPI_chars).rc == CMPI_RC_OK;
             return ok && CMGetPropertyCount(inst, nullptr) == 1;
         },
         "setProperty"},
        {"clone of an instance",
         [](Faults &f) { f.cloneInstance = FaultRule::always(); },
         [](Host &h) {
             CMPIStatus rc{CMPI_RC_OK, nullptr};
             CMPIInstance *inst = CMNewInstance(h.broker(), Path(h.broker()), nullptr);
             CMPIInstance *clone = CMClone(inst, &rc);
             if (clone != nullptr)
                 CMRelease(clone);
             return clone != nullptr && rc.rc == CMPI_RC_OK;
         },
         "clone"},
        {"getInstance up-call",
         [](Faults &f) { f.getInstance = FaultRule::always(); },
         [](Host &h) {
             CMPIStatus rc{CMPI_RC_OK, nullptr};
             CMPIInstance *inst =
                 CBGetInstance(h.broker(), h.newContext(), Path(h.broker()), nullptr, &rc);
             // No provider serves the class: unfaulted, this is INVALID_CLASS.
             return inst != nullptr || rc.rc != CMPI_RC_ERR_NOT_FOUND;
         },
         "getInstance"},
        {"prepareAttachThread",
         [](Faults &f) { f.prepareAttachThread = FaultRule::always(); },
         [](Host &h) { return CBPrepareAttachThread(h.broker(), h.newContext()) != nullptr; },
         "prepareAttachThread"},
    };
    return hooks;
}

TEST(Faults, EachHookFailsItsEntryUntilCleared)
{
    for (const HookCase &hook : Hooks()) {
        SCOPED_TRACE(hook.name);
        // A new Host for each row keeps faults and log entries from leaking into the next one.
        Host host;
        // This first run shows that the call can succeed, so a later false comes from the fault.
        EXPECT_TRUE(hook.call(host));
        Faults f;
        hook.arm(f);
        host.setFaults(f);
        // Drops the calls of the unfaulted run, so the count below covers just the two armed runs.
        host.clearCalls();
        EXPECT_FALSE(hook.call(host));
        EXPECT_FALSE(hook.call(host));  // "always" keeps failing
        std::size_t faulted = 0;
        for (const cmpihost::Call &c : host.calls())
            faulted += c.faulted && c.entry == hook.entry;
        // Each armed run hits the named entry once, so two runs leave two faulted log entries.
        EXPECT_EQ(faulted, 2u);
        host.clearFaults();
        EXPECT_TRUE(hook.call(host));
    }
}

TEST(Faults, OnCallFailsOnlyTheNthCountedFromArming)
{
    Host host;
    const CMPIBroker *b = host.broker();
    // If this call counted, the first call in the loop would be number 2 and fail.
    CMNewString(b, "before arming", nullptr);
    Faults f;
    f.newString = FaultRule::onCall(2);
    host.setFaults(f);
    std::vector<bool> made;
    for (int i = 0; i < 4; ++i)
        made.push_back(CMNewString(b, "s", nullptr) != nullptr);
    // Only call 2 fails. Calls 3 and 4 succeed, so the rule fires once and does not stay on.
    EXPECT_EQ(made, (std::vector<bool>{true, false, true, true}));
    // Four calls have been counted by now, so a failure on the second call below is possible only
    // if the count starts again from zero.
    host.setFaults(f);  // re-arming restarts the count
    EXPECT_NE(CMNewString(b, "s", nullptr), nullptr);
    EXPECT_EQ(CMNewString(b, "s", nullptr), nullptr);
}

TEST(Faults, NamedSetPropertyFailsOnlyThatPropertyAndTheLogShowsTheOrder)
{
    Host host;
    const CMPIBroker *b = host.broker();
    Faults f;
    f.setProperty = FaultRule::always();
    // Narrows the rule above: always now means each time this property is set, and other
    // properties go through.
    f.setPropertyName = "JobState";
    host.setFaults(f);
    CMPIInstance *inst = CMNewInstance(b, Path(b), nullptr);
    const CMPIUint16 state = 4;
    // Removes the newObjectPath and newInstance entries, so index 1 below is the second
    // setProperty.
    host.clearCalls();
    EXPECT_EQ(CMSetProperty(inst, "InstanceID", "x", CMPI_chars).rc, CMPI_RC_OK);
    // The lower-case name still matches JobState, so the filter ignores case. JobStatus on the
    // next line shares only the start of the name and is not matched.
    EXPECT_EQ(CMSetProperty(inst, "jobstate", &state, CMPI_uint16).rc, CMPI_RC_ERR_FAILED);
    EXPECT_EQ(CMSetProperty(inst, "JobStatus", "ok", CMPI_chars).rc, CMPI_RC_OK);
    // The failed call is logged too, in its place and with the caller's spelling, jobstate.
    EXPECT_EQ(host.callTexts(), (std::vector<std::string>{"setProperty InstanceID",
                                                          "setProperty jobstate",
                                                          "setProperty JobStatus"}));
    EXPECT_TRUE(host.calls()[1].faulted);
    // The refused property leaves no trace in the instance.
    EXPECT_EQ(cmpihost::Read(inst).propertyNames(),
              (std::vector<std::string>{"InstanceID", "JobStatus"}));
}

TEST(Faults, CallLogNamesEntriesWithKeyArguments)
{
    Host host;
    const CMPIBroker *b = host.broker();
    CMPIObjectPath *op = CMNewObjectPath(b, "root/cimv2", "CIM_ConcreteJob", nullptr);
    CMAddKey(op, "InstanceID", "pid-1", CMPI_chars);
    CMGetKey(op, "InstanceID", nullptr);
    CMNewString(b, "Key Value Missing", nullptr);
    // Each text is the entry name, a space and the main argument. The path appears as
    // namespace:class, and a string with spaces is kept whole.
    EXPECT_EQ(host.callTexts(), (std::vector<std::string>{
                                    "newObjectPath root/cimv2:CIM_ConcreteJob",
                                    "addKey InstanceID", "getKey InstanceID",
                                    "newString Key Value Missing"}));
    EXPECT_EQ(host.countCalls("newString"), 1u);
    // The second argument narrows the count to calls with that key argument.
    EXPECT_EQ(host.countCalls("getKey", "InstanceID"), 1u);
    // The host's own helpers are not broker calls.
    host.newObjectPath("root/cimv2", "CIM_ConcreteJob");
    host.newString("x");
    EXPECT_EQ(host.calls().size(), 4u);
    host.setCallLogging(false);
    CMNewString(b, "unlogged", nullptr);
    // Turning logging off keeps the four earlier entries and adds no new one, though the broker
    // call is still made.
    EXPECT_EQ(host.calls().size(), 4u);
}

}  // namespace
