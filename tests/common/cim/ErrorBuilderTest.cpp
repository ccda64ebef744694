// The CIM_Error builder, called with a host's broker, a table of error
// records and failures injected into the broker.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "CimTestSupport.h"
#include "cmpiCorvex_ConcreteJob.h"

namespace {

using namespace corvex::test::cim;
using cmpihost::Faults;
using cmpihost::FaultRule;
using cmpihost::InstanceData;
using cmpihost::ObjectFault;

// An Error_data whose texts live in this object; nullopt: the field is null.
struct ErrorRecord {
    // The defaults describe a record with neither OtherErrorType nor OtherErrorSourceFormat; a
    // test that wants either text also sets the matching number to 1, because the cases below
    // expect the text only then.
    uint16_t errorType = 4;
    std::optional<std::string> otherErrorType;
    std::optional<std::string> owningEntity = "Corvex";
    std::optional<std::string> messageID = "CLP0042";
    std::optional<std::string> message = "Firmware file not found";
    uint16_t perceivedSeverity = 2;
    uint16_t probableCause = 7;
    std::optional<std::string> errorSource = "/admin1/system1";
    uint16_t errorSourceFormat = 2;
    std::optional<std::string> otherErrorSourceFormat;
    // Too large for 16 bits on purpose: cut to uint16 it would read 70000 - 65536 = 4464, so a
    // builder that narrowed the value would be noticed.
    uint32_t cimStatusCode = 70000;

    // The result borrows its char pointers from this record's strings. It must not outlive the
    // record, and assigning to one of the texts afterwards can leave its pointer dangling.
    Error_data data() const
    {
        // An empty string gives a pointer to a lone terminator while nullopt gives null, so a test
        // can hand the builder both forms of "no text". The cast only drops const to fit the
        // struct's fields.
        auto text = [](const std::optional<std::string> &s) {
            return s ? const_cast<char *>(s->c_str()) : nullptr;
        };
        Error_data d{};
        d.ErrorType = errorType;
        d.OtherErrorType = text(otherErrorType);
        d.OwningEntity = text(owningEntity);
        d.MessageID = text(messageID);
        d.Message = text(message);
        d.PerceivedSeverity = perceivedSeverity;
        d.ProbableCause = probableCause;
        d.ErrorSource = text(errorSource);
        d.ErrorSourceFormat = errorSourceFormat;
        d.OtherErrorSourceFormat = text(otherErrorSourceFormat);
        d.CIMStatusCode = cimStatusCode;
        return d;
    }
};

// Only four texts need clearing, since the two Other... texts already start as nullopt. The
// numbers keep their defaults.
ErrorRecord NoTexts()
{
    ErrorRecord r;
    r.owningEntity = r.messageID = r.message = r.errorSource = std::nullopt;
    return r;
}

class ErrorBuilder : public ProviderTest {
protected:
    // The Error_data is a local that points into the caller's record, so both live until the
    // builder returns. The builder's verdict lands in the fixture's status, which is not reset
    // here; a test that makes several calls and checks each one resets it first.
    CMPIInstance *Make(const ErrorRecord &record, const CMPIObjectPath *ref)
    {
        const Error_data data = record.data();
        return _makeInst_Error(host.broker(), host.newContext(), ref, nullptr, &data, &status);
    }
    // The reference carries an InstanceID key so that a test can show the key does not turn up in
    // the path of the built error.
    CMPIObjectPath *Ref(const std::string &nameSpace = "root/cimv2")
    {
        CMPIObjectPath *ref = host.newObjectPath(nameSpace, kClass);
        host.addKey(ref, "InstanceID", cmpihost::Value::string("Corvex:clpjob:1"));
        return ref;
    }
    // Names come back in call order and include a set that failed, because the log records the
    // attempt. The log keeps growing until clearCalls, so clear it before the build to be
    // examined.
    std::vector<std::string> PropertiesSet() const
    {
        std::vector<std::string> names;
        for (const auto &call : host.calls())
            if (call.entry == "setProperty")
                names.push_back(call.detail);
        return names;
    }

    CMPIStatus status{CMPI_RC_OK, nullptr};
};

TEST_F(ErrorBuilder, PropertiesFollowTheRecordInOrder)
{
    struct Case {
        const char *what;
        ErrorRecord record;
        std::vector<std::string> names;
    };
    // This is the order in which the builder sets properties, not the order of the record's
    // fields: Message comes before MessageID here, the other way round in ErrorRecord.
    const std::vector<std::string> all = {"ErrorType",        "OtherErrorType", "OwningEntity",
                                          "Message",          "MessageID",      "PerceivedSeverity",
                                          "ProbableCause",    "ErrorSource",    "ErrorSourceFormat",
                                          "OtherErrorSourceFormat", "CIMStatusCode"};
    // Filters the full list and so keeps its order, which matters because the expected names are
    // compared as a sequence.
    auto without = [&](std::initializer_list<const char *> gone) {
        std::vector<std::string> out;
        for (const std::string &n : all) {
            bool drop = false;
            for (const char *g : gone)
                drop = drop || n == g;
            if (!drop)
                out.push_back(n);
        }
        return out;
    };
    std::vector<Case> cases;
    {
        // One record is changed step by step and copied into each case, so earlier changes carry
        // over. By "ErrorType 2 with OtherErrorType", for instance, errorSourceFormat is still 1
        // with its text "CLP target". Moving or inserting a case alters the ones after it.
        ErrorRecord r;
        r.errorType = 1;
        r.otherErrorType = "Vendor";
        r.errorSourceFormat = 1;
        r.otherErrorSourceFormat = "CLP target";
        cases.push_back({"everything", r, all});
        r.otherErrorType = "";
        cases.push_back({"ErrorType 1, empty OtherErrorType", r, without({"OtherErrorType"})});
        r.otherErrorType = std::nullopt;
        cases.push_back({"ErrorType 1, no OtherErrorType", r, without({"OtherErrorType"})});
        r.errorType = 2;
        r.otherErrorType = "Vendor";
        cases.push_back({"ErrorType 2 with OtherErrorType", r, without({"OtherErrorType"})});
        // The two texts differ here: an empty OtherErrorType is left out, but an empty
        // OtherErrorSourceFormat is still expected as a property. Only a null one is dropped.
        r.otherErrorSourceFormat = "";
        cases.push_back({"ErrorSourceFormat 1, empty text", r, without({"OtherErrorType"})});
        r.otherErrorSourceFormat = std::nullopt;
        cases.push_back({"ErrorSourceFormat 1, no text", r,
                         without({"OtherErrorType", "OtherErrorSourceFormat"})});
        r.errorSourceFormat = 3;
        r.otherErrorSourceFormat = "ignored";
        cases.push_back({"ErrorSourceFormat 3 with text", r,
                         without({"OtherErrorType", "OtherErrorSourceFormat"})});
    }
    {
        // Both numbers are 1, which would admit the Other... texts, so it is the null pointers
        // alone that keep them out.
        ErrorRecord r = NoTexts();
        r.errorType = 1;
        r.errorSourceFormat = 1;
        cases.push_back({"all texts missing", r,
                         {"ErrorType", "PerceivedSeverity", "ProbableCause", "ErrorSourceFormat",
                          "CIMStatusCode"}});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        host.clearCalls();
        CMPIInstance *ci = Make(c.record, Ref());
        ASSERT_NE(ci, nullptr) << StatusText(status);
        const InstanceData inst = cmpihost::Read(ci);
        // The finished instance and the broker's call log are checked separately: a property set
        // twice would lengthen the log even if the instance held it once.
        EXPECT_EQ(inst.propertyNames(), c.names);
        EXPECT_EQ(PropertiesSet(), c.names);
        if (const cmpihost::Value *v = inst.property("OtherErrorSourceFormat")) {
            EXPECT_EQ(v->text, c.record.otherErrorSourceFormat.value_or("<none>"));
        }
        if (const cmpihost::Value *v = inst.property("OtherErrorType")) {
            EXPECT_EQ(v->text, "Vendor");
        }
    }
    EXPECT_EQ(status.rc, CMPI_RC_OK);
    EXPECT_EQ(status.msg, nullptr);
}

TEST_F(ErrorBuilder, ValuesKeepTheirTypesWhole)
{
    ErrorRecord r;
    r.cimStatusCode = 70000;
    CMPIInstance *ci = Make(r, Ref("root/interop"));
    ASSERT_NE(ci, nullptr) << StatusText(status);
    const InstanceData inst = cmpihost::Read(ci);
    EXPECT_EQ(inst.path.className, "CIM_Error");
    // The namespace follows the reference, while the class is CIM_Error and the reference's
    // InstanceID key is not carried over.
    EXPECT_EQ(inst.path.nameSpace, "root/interop");
    EXPECT_TRUE(inst.path.keys.empty());
    struct Want {
        const char *name;
        CMPIType type;
        std::uint64_t value;
    };
    for (const Want &w : {Want{"ErrorType", CMPI_uint16, 4},
                          Want{"PerceivedSeverity", CMPI_uint16, 2},
                          Want{"ProbableCause", CMPI_uint16, 7},
                          Want{"ErrorSourceFormat", CMPI_uint16, 2},
                          Want{"CIMStatusCode", CMPI_uint32, 70000}}) {
        SCOPED_TRACE(w.name);
        const cmpihost::Value *v = inst.property(w.name);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->type, w.type);
        // None of the wanted values is 0, so a value that cannot be read as unsigned falls back to
        // 0 and fails.
        EXPECT_EQ(v->asUnsigned().value_or(0), w.value);
    }
    for (const auto &[name, text] : std::vector<std::pair<const char *, std::string>>{
             {"OwningEntity", "Corvex"},
             {"Message", "Firmware file not found"},
             {"MessageID", "CLP0042"},
             {"ErrorSource", "/admin1/system1"}}) {
        const cmpihost::Value *v = inst.property(name);
        ASSERT_NE(v, nullptr) << name;
        EXPECT_EQ(v->type, CMPI_string) << name;
        EXPECT_EQ(v->text, text) << name;
    }
}

TEST_F(ErrorBuilder, FirstFailingSetEndsTheBuild)
{
    // These are the first, a middle and the last property in build order.
    for (const char *failing : {"ErrorType", "Message", "CIMStatusCode"}) {
        SCOPED_TRACE(failing);
        host.clearCalls();
        Faults faults;
        faults.setProperty = FaultRule::always();
        // Limits the fault to one property; the sets before it succeed, which is why the failing
        // name is expected at the end of the log.
        faults.setPropertyName = failing;
        host.setFaults(faults);
        status = {CMPI_RC_OK, nullptr};
        EXPECT_EQ(Make(ErrorRecord{}, Ref()), nullptr);
        // A failed set shows only in the null result: status stays as it was, with no message. A
        // caller has to test the pointer and not just the return code.
        EXPECT_EQ(status.rc, CMPI_RC_OK);
        EXPECT_EQ(status.msg, nullptr);
        const std::vector<std::string> set = PropertiesSet();
        // Guards the back() below, which is undefined on an empty vector.
        ASSERT_FALSE(set.empty());
        EXPECT_EQ(set.back(), failing);
        if (std::string(failing) == "ErrorType") {
            EXPECT_EQ(set.size(), 1U);
        }
    }
}

TEST_F(ErrorBuilder, ObjectsThatCannotBeMadeFailWithTheirMessage)
{
    // Each object fails in two ways, the default mode and NullHandle, and both must lead to the
    // same message. The NoHandle variants copy the rule and change only the mode.
    Faults pathNull;
    pathNull.newObjectPath = FaultRule::always();
    Faults pathNoHandle = pathNull;
    pathNoHandle.newObjectPathMode = ObjectFault::NullHandle;
    Faults instNull;
    instNull.newInstance = FaultRule::always();
    Faults instNoHandle = instNull;
    instNoHandle.newInstanceMode = ObjectFault::NullHandle;
    const std::string pathFailed = "Create CMPIObjectPath failed.";
    const std::string instFailed = "Create CMPIInstance failed.";
    for (const auto &[faults, message] : std::vector<std::pair<Faults, std::string>>{
             {pathNull, pathFailed},
             {pathNoHandle, pathFailed},
             {instNull, instFailed},
             {instNoHandle, instFailed}}) {
        SCOPED_TRACE(message);
        host.clearCalls();
        host.setFaults(faults);
        status = {CMPI_RC_OK, nullptr};
        EXPECT_EQ(Make(ErrorRecord{}, Ref()), nullptr);
        EXPECT_EQ(status.rc, CMPI_RC_ERR_FAILED);
        EXPECT_EQ(StatusText(status), message);
        // The failure has to be noticed before the first property is set, not when a set is tried
        // on an unusable object.
        EXPECT_EQ(host.countCalls("setProperty"), 0U);
    }
    // With the faults gone, the failure below can come only from the arguments: both the context
    // and the error data are null.
    host.clearFaults();
    status = {CMPI_RC_OK, nullptr};
    EXPECT_EQ(_makeInst_Error(host.broker(), nullptr, Ref(), nullptr, nullptr, &status), nullptr);
    EXPECT_EQ(status.rc, CMPI_RC_ERR_FAILED);
}

}  // namespace
