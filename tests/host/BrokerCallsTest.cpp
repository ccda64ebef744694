// The broker's table entries as a provider calls them, through the standard
// macros: value passing, read-back, date-times, arrays, missing names,
// unsupported entries and object lifetime.
#include <cmpidt.h>
#include <cmpift.h>
#include <cmpimacs.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cmpihost/Host.h"
#include "cmpihost/Text.h"

namespace {

using cmpihost::Host;
using cmpihost::HostOptions;
using cmpihost::OpResult;
using cmpihost::Read;
using cmpihost::Value;

// Fixture for the tests that need one default host. googletest builds a new fixture object for
// each test, so objects, misuse reports and counters of one test do not reach the next.
class BrokerCalls : public ::testing::Test {
protected:
    // A new path without keys on each call. The host owns it, so tests drop the pointer freely and
    // leave freeing to the host or to an enclosing request.
    CMPIObjectPath *Path() { return CMNewObjectPath(b, "root/cimv2", "Test_Job", nullptr); }
    // Makes two broker objects, the path and then the instance. Tests that count objects rely on
    // this: StrictReleaseFreesAtOnceAndClonesStay expects one string plus one Instance() call to
    // add three.
    CMPIInstance *Instance() { return CMNewInstance(b, Path(), nullptr); }

    // Must stay declared before b: members are initialized in declaration order, and b takes its
    // value from host.broker().
    Host host;
    const CMPIBroker *b = host.broker();
};

// ---- date-times ----------------------------------------------------------

struct DateTimeCase {
    const char *text;
    // Microseconds, either the length of an interval or the time since 1970 in UTC. For example 1
    // day 2:03:04.5 is 93784.5 seconds, so 93784500000.
    CMPIUint64 us;
    // Selects between the two meanings of us. The same 0 is an empty interval when true and the
    // start of 1970 when false.
    bool interval;
};

// Checks text to binary and back to text. The text must return unchanged, offset included,
// although the binary value is in UTC, so a date-time object has to keep its offset and cannot
// rebuild the text from microseconds alone.
TEST_F(BrokerCalls, DateTimeTextRoundTrips)
{
    // Local time minus the offset in minutes gives UTC. With -300, midnight on 1 January 2024
    // becomes 05:00 UTC: 1704067200 + 18000 = 1704085200 seconds. The longest interval, 99999999
    // days plus 23:59:59.999999, still fits in 64 bits.
    const DateTimeCase cases[] = {
        {"00000001020304.500000:000", 93784500000ULL, true},
        {"00000000000000.000000:000", 0, true},
        {"00000000000500.000000:000", 300000000ULL, true},
        {"99999999235959.999999:000", 99999999ULL * 86400000000ULL + 86399999999ULL, true},
        {"19700101000000.000000+000", 0, false},
        {"20240229123456.789012+060", 1709206496789012ULL, false},  // offset: UTC is 11:34
        {"20240101000000.000000-300", 1704085200000000ULL, false},
    };
    for (const DateTimeCase &c : cases) {
        SCOPED_TRACE(c.text);
        // Starts as a failure, so the check for CMPI_RC_OK below passes only if the broker really
        // writes the status on success.
        CMPIStatus rc{CMPI_RC_ERR_FAILED, nullptr};
        CMPIDateTime *dt = CMNewDateTimeFromChars(b, c.text, &rc);
        ASSERT_NE(dt, nullptr);
        EXPECT_EQ(rc.rc, CMPI_RC_OK);
        EXPECT_EQ(CMGetBinaryFormat(dt, nullptr), c.us);
        EXPECT_EQ(CMIsInterval(dt, nullptr), c.interval ? 1 : 0);
        EXPECT_STREQ(CMGetCharPtr(CMGetStringFormat(dt, nullptr)), c.text);
    }
}

// The opposite direction: a binary value carries no offset, so an absolute time prints with +000.
// The instant that was written 12:34 at +060 in the round-trip test prints here as 11:34.
TEST_F(BrokerCalls, DateTimeFromBinaryGivesCimText)
{
    const DateTimeCase cases[] = {
        {"00000001020304.500000:000", 93784500000ULL, true},
        {"00000000000500.000000:000", 300000000ULL, true},
        {"19700101000000.000000+000", 0, false},
        {"20240229113456.789012+000", 1709206496789012ULL, false},
        // Beyond what the text holds: the largest text, not a wrapped one.
        {"99999999235959.999999:000", ~0ULL, true},
    };
    for (const DateTimeCase &c : cases) {
        SCOPED_TRACE(c.text);
        CMPIDateTime *dt = CMNewDateTimeFromBinary(b, c.us, c.interval ? 1 : 0, nullptr);
        ASSERT_NE(dt, nullptr);
        EXPECT_STREQ(CMGetCharPtr(CMGetStringFormat(dt, nullptr)), c.text);
        EXPECT_EQ(CMIsInterval(dt, nullptr), c.interval ? 1 : 0);
        // The stored number stays exact even where the text is capped: for ~0ULL the text shows
        // the largest interval while microseconds still reads back as ~0ULL.
        EXPECT_EQ(Read(dt).microseconds, c.us);
    }
}

// Each text breaks a single rule of the fixed 25-character form, so a failure names the check that
// is missing. The last one is well formed, but one minute east of UTC puts it at 60 seconds before
// 1970, which an unsigned count cannot hold.
TEST_F(BrokerCalls, MalformedDateTimeTextIsRefused)
{
    const char *const bad[] = {
        "",
        "00000001020304.500000:00",    // 24 characters
        "00000001020304.500000:0000",  // 26
        "0000000102030.4500000:000",   // point misplaced
        "00000001250304.500000:000",   // hour 25
        "00000001026004.500000:000",   // minute 60
        "00000001020360.500000:000",   // second 60
        "00000001020304.500000:001",   // interval must end in :000
        "2023010100000a.000000+000",   // not a digit
        "20230229000000.000000+000",   // 2023 is no leap year
        "20231301000000.000000+000",   // month 13
        "20230100000000.000000+000",   // day 0
        "20230101000000.000000*000",   // neither interval nor offset sign
        "19700101000000.000000+001",   // before 1970 in UTC
    };
    for (const char *text : bad) {
        SCOPED_TRACE(text);
        // Starts as CMPI_RC_OK, so a refusal that returned null without setting the status would
        // be noticed.
        CMPIStatus rc{CMPI_RC_OK, nullptr};
        EXPECT_EQ(CMNewDateTimeFromChars(b, text, &rc), nullptr);
        EXPECT_EQ(rc.rc, CMPI_RC_ERR_INVALID_PARAMETER);
    }
    CMPIStatus rc{CMPI_RC_OK, nullptr};
    // A null text must be refused as well, but here the test only asks for some error and does not
    // fix which code is used.
    EXPECT_EQ(CMNewDateTimeFromChars(b, nullptr, &rc), nullptr);
    EXPECT_NE(rc.rc, CMPI_RC_OK);
}

// ---- values ----------------------------------------------------------------

TEST_F(BrokerCalls, PropertiesKeepTypeValueAndSetOrder)
{
    CMPIInstance *inst = Instance();
    const CMPIUint16 u16 = 4;
    const CMPIBoolean flag = 1;
    // Needs more than 32 bits, so a value cut to an int on the way in or out would show.
    const CMPISint64 s64 = -5000000000LL;
    // Above the largest signed 64-bit number, about 9.22e18. If it passed through a signed type,
    // it would print as a negative number.
    const CMPIUint64 u64 = 18000000000000000000ULL;
    const CMPIReal64 r64 = 2.5;
    // Above 65535, so a read of only 16 bits would give 70000 - 65536 = 4464.
    const CMPIUint32 u32 = 70000;
    CMPIString *str = CMNewString(b, "from string", nullptr);
    CMPIDateTime *dt = CMNewDateTimeFromBinary(b, 300000000ULL, 1, nullptr);
    CMPIArray *arr = CMNewArray(b, 2, CMPI_uint16, nullptr);
    const CMPIUint16 e0 = 2, e1 = 3;
    CMSetArrayElementAt(arr, 0, &e0, CMPI_uint16);
    CMSetArrayElementAt(arr, 1, &e1, CMPI_uint16);
    CMPIObjectPath *ref = Path();
    CMAddKey(ref, "Id", "r", CMPI_chars);

    // Value passing follows the CMPI convention: for CMPI_chars the value argument is the text
    // itself, while for other types it is the address of a variable. Strings, arrays and
    // references are therefore passed as the address of the object pointer.
    ASSERT_EQ(CMSetProperty(inst, "Chars", "text", CMPI_chars).rc, CMPI_RC_OK);
    ASSERT_EQ(CMSetProperty(inst, "Str", &str, CMPI_string).rc, CMPI_RC_OK);
    ASSERT_EQ(CMSetProperty(inst, "U16", &u16, CMPI_uint16).rc, CMPI_RC_OK);
    ASSERT_EQ(CMSetProperty(inst, "Flag", &flag, CMPI_boolean).rc, CMPI_RC_OK);
    ASSERT_EQ(CMSetProperty(inst, "S64", &s64, CMPI_sint64).rc, CMPI_RC_OK);
    ASSERT_EQ(CMSetProperty(inst, "U64", &u64, CMPI_uint64).rc, CMPI_RC_OK);
    ASSERT_EQ(CMSetProperty(inst, "R64", &r64, CMPI_real64).rc, CMPI_RC_OK);
    ASSERT_EQ(CMSetProperty(inst, "U32", &u32, CMPI_uint32).rc, CMPI_RC_OK);
    ASSERT_EQ(CMSetProperty(inst, "When", &dt, CMPI_dateTime).rc, CMPI_RC_OK);
    ASSERT_EQ(CMSetProperty(inst, "Codes", &arr, CMPI_uint16A).rc, CMPI_RC_OK);
    ASSERT_EQ(CMSetProperty(inst, "Ref", &ref, CMPI_ref).rc, CMPI_RC_OK);
    // A null value pointer is not an error. The property exists, keeps its declared type uint16
    // and reads as null.
    ASSERT_EQ(CMSetProperty(inst, "Nothing", nullptr, CMPI_uint16).rc, CMPI_RC_OK);

    struct Expect {
        const char *name;
        CMPIType type;
        const char *text;
    };
    // The rows are in the order of the CMSetProperty calls above, because the loop compares by
    // index. Chars is listed as CMPI_string, since the broker stores character input under the
    // string type.
    const Expect expect[] = {
        {"Chars", CMPI_string, "text"},
        {"Str", CMPI_string, "from string"},
        {"U16", CMPI_uint16, "4"},
        {"Flag", CMPI_boolean, "true"},
        {"S64", CMPI_sint64, "-5000000000"},
        {"U64", CMPI_uint64, "18000000000000000000"},
        {"R64", CMPI_real64, "2.5"},
        {"U32", CMPI_uint32, "70000"},
        {"When", CMPI_dateTime, "00000000000500.000000:000"},
        {"Codes", CMPI_uint16A, "{2, 3}"},
        {"Ref", CMPI_ref, "root/cimv2:Test_Job.Id=\"r\""},
        {"Nothing", CMPI_uint16, "NULL"},
    };
    const cmpihost::InstanceData data = Read(inst);
    // Has to be fatal: the loop below indexes data.properties up to the size of the expectation
    // table and would run past the end if some were missing.
    ASSERT_EQ(data.properties.size(), std::size(expect));
    ASSERT_EQ(CMGetPropertyCount(inst, nullptr), std::size(expect));
    for (std::size_t i = 0; i < std::size(expect); ++i) {
        SCOPED_TRACE(expect[i].name);
        EXPECT_EQ(data.properties[i].name, expect[i].name);
        EXPECT_EQ(data.properties[i].value.type, expect[i].type);
        EXPECT_EQ(data.properties[i].value.toText(), expect[i].text);
        // The same through the table, by name and by index.
        CMPIStatus rc{CMPI_RC_ERR_FAILED, nullptr};
        const CMPIData d = CMGetProperty(inst, expect[i].name, &rc);
        EXPECT_EQ(rc.rc, CMPI_RC_OK);
        EXPECT_EQ(d.type, expect[i].type);
        EXPECT_EQ(Read(d).toText(), expect[i].text);
        CMPIString *name = nullptr;
        const CMPIData at = CMGetPropertyAt(inst, static_cast<CMPICount>(i), &name, nullptr);
        EXPECT_STREQ(CMGetCharPtr(name), expect[i].name);
        EXPECT_EQ(at.type, expect[i].type);
    }
    EXPECT_TRUE(CMIsNullValue(CMGetProperty(inst, "Nothing", nullptr)));
    // Text stored as chars reads back as a string object whose hdl is the text.
    const CMPIData chars = CMGetProperty(inst, "Chars", nullptr);
    EXPECT_STREQ(CMGetCharPtr(chars.value.string), "text");
    EXPECT_EQ(CMGetProperty(inst, "U16", nullptr).value.uint16, 4);
}

// Property names match without regard to case. The second set of jobstate changes the value to 2,
// but the entry keeps its first spelling and its place before Other.
TEST_F(BrokerCalls, SetPropertyReplacesInPlaceIgnoringCase)
{
    CMPIInstance *inst = Instance();
    const CMPIUint16 one = 1, two = 2;
    CMSetProperty(inst, "JobState", &one, CMPI_uint16);
    CMSetProperty(inst, "Other", "x", CMPI_chars);
    CMSetProperty(inst, "jobstate", &two, CMPI_uint16);
    const auto data = Read(inst);
    ASSERT_EQ(data.propertyNames(), (std::vector<std::string>{"JobState", "Other"}));
    EXPECT_EQ(data.property("JOBSTATE")->scalar.uint16, 2);
}

TEST_F(BrokerCalls, ValuesAreReadOnlyThroughTheirOwnMember)
{
    // A value pointer may address a lone, unaligned variable: the broker must
    // read exactly its bytes (sanitizers catch anything wider).
    CMPIInstance *inst = Instance();
    // Two bytes alone on the heap. A broker that copied a whole eight-byte CMPIValue from this
    // address would read beyond the allocation.
    auto u16 = std::make_unique<CMPIUint16>(0x1234);
    auto flag = std::make_unique<CMPIBoolean>(1);
    // The buffer is aligned to 8, so raw + 1 is certain to be misaligned for a uint32. Without
    // alignas the compiler might place the array where raw + 1 happens to be aligned.
    alignas(8) unsigned char raw[16] = {};
    const CMPIUint32 u32 = 0xA1B2C3D4u;
    std::memcpy(raw + 1, &u32, sizeof u32);
    ASSERT_EQ(CMSetProperty(inst, "U16", u16.get(), CMPI_uint16).rc, CMPI_RC_OK);
    ASSERT_EQ(CMSetProperty(inst, "Flag", flag.get(), CMPI_boolean).rc, CMPI_RC_OK);
    ASSERT_EQ(CMSetProperty(inst, "Odd", raw + 1, CMPI_uint32).rc, CMPI_RC_OK);
    EXPECT_EQ(CMGetProperty(inst, "U16", nullptr).value.uint16, 0x1234);
    EXPECT_EQ(CMGetProperty(inst, "Flag", nullptr).value.boolean, 1);
    EXPECT_EQ(CMGetProperty(inst, "Odd", nullptr).value.uint32, 0xA1B2C3D4u);
}

// Setting a property copies the array with its elements, not just the pointer. The change to 9
// afterwards reaches the provider's array only, and the property still shows {1}.
TEST_F(BrokerCalls, StoredValuesAreCopies)
{
    CMPIInstance *inst = Instance();
    CMPIArray *arr = CMNewArray(b, 1, CMPI_uint16, nullptr);
    const CMPIUint16 first = 1, later = 9;
    CMSetArrayElementAt(arr, 0, &first, CMPI_uint16);
    CMSetProperty(inst, "Codes", &arr, CMPI_uint16A);
    CMSetArrayElementAt(arr, 0, &later, CMPI_uint16);
    EXPECT_EQ(Read(inst).property("Codes")->toText(), "{1}");
}

// Covers the key types a path accepts here, then its text form. Inside the quotes a quote and a
// backslash each get a backslash in front, while numbers and booleans are printed bare.
TEST_F(BrokerCalls, KeysKeepTypesAndPrintAsPathText)
{
    CMPIObjectPath *op = Path();
    const CMPISint64 n = 5;
    const CMPIBoolean t = 1;
    CMPIString *s = CMNewString(b, "s", nullptr);
    ASSERT_EQ(CMAddKey(op, "Id", "a\"b\\c", CMPI_chars).rc, CMPI_RC_OK);
    ASSERT_EQ(CMAddKey(op, "Name", &s, CMPI_string).rc, CMPI_RC_OK);
    // CMPI_keyInteger is passed as a 64-bit signed variable and is read back through value.sint64
    // below, so the variable has to be a CMPISint64 and not a plain int.
    ASSERT_EQ(CMAddKey(op, "N", &n, CMPI_keyInteger).rc, CMPI_RC_OK);
    ASSERT_EQ(CMAddKey(op, "F", &t, CMPI_boolean).rc, CMPI_RC_OK);
    EXPECT_EQ(CMGetKeyCount(op, nullptr), 4u);

    const CMPIData id = CMGetKey(op, "id", nullptr);
    EXPECT_EQ(id.type, CMPI_string);
    // Data read from a path carries the key flag in its state, which lets a caller tell it from an
    // ordinary property value.
    EXPECT_TRUE(CMIsKeyValue(id));
    EXPECT_STREQ(CMGetCharPtr(id.value.string), "a\"b\\c");
    CMPIString *name = nullptr;
    const CMPIData at2 = CMGetKeyAt(op, 2, &name, nullptr);
    EXPECT_STREQ(CMGetCharPtr(name), "N");
    EXPECT_EQ(at2.value.sint64, 5);

    const std::string text = cmpihost::PathToText(Read(op));
    EXPECT_EQ(text, "root/cimv2:Test_Job.Id=\"a\\\"b\\\\c\",Name=\"s\",N=5,F=true");
    EXPECT_STREQ(CMGetCharPtr(CMObjectPathToString(op, nullptr)), text.c_str());
    // The text form reads back to the same keys.
    const auto parsed = cmpihost::ParsePath(text);
    ASSERT_TRUE(parsed);
    // Parsing and printing again must give identical text. This proves that the escapes are undone
    // exactly once: a parser that left them in would double the backslashes on the second print.
    EXPECT_EQ(cmpihost::PathToText(*parsed), text);
    EXPECT_STREQ(CMGetCharPtr(CMGetNameSpace(op, nullptr)), "root/cimv2");
    EXPECT_STREQ(CMGetCharPtr(CMGetClassName(op, nullptr)), "Test_Job");
}

TEST_F(BrokerCalls, KeysRefuseArraysAndInstances)
{
    CMPIObjectPath *op = Path();
    CMPIArray *arr = CMNewArray(b, 1, CMPI_uint16, nullptr);
    CMPIInstance *inst = Instance();
    EXPECT_EQ(CMAddKey(op, "A", &arr, CMPI_uint16A).rc, CMPI_RC_ERR_INVALID_DATA_TYPE);
    EXPECT_EQ(CMAddKey(op, "I", &inst, CMPI_instance).rc, CMPI_RC_ERR_INVALID_DATA_TYPE);
    // A refused key must leave no trace, so the count is still zero after both attempts.
    EXPECT_EQ(CMGetKeyCount(op, nullptr), 0u);
}

// Runs the lookups by name and by index through one table, since all of them must answer a miss in
// the same way: a not-found status together with a null value.
TEST_F(BrokerCalls, MissingNamesReadAsNotFound)
{
    CMPIInstance *inst = Instance();
    CMPIObjectPath *op = Path();
    CMPIArgs *args = CMNewArgs(b, nullptr);
    const CMPIContext *ctx = host.newContext("alice");
    CMPIArray *arr = CMNewArray(b, 1, CMPI_uint16, nullptr);
    struct Case {
        const char *what;
        // The lambdas in the table capture nothing and so convert to this plain function pointer.
        // Each casts the void pointer back to its own object type, so a row must pair a getter
        // with the matching object.
        CMPIData (*get)(void *, CMPIStatus *);
        void *obj;
    };
    // The indexes are out of range on purpose: 3 on an instance without properties, and 1 on an
    // array whose only valid index is 0.
    const Case cases[] = {
        {"property", [](void *o, CMPIStatus *rc) { return CMGetProperty(static_cast<CMPIInstance *>(o), "Nope", rc); }, inst},
        {"property at", [](void *o, CMPIStatus *rc) { return CMGetPropertyAt(static_cast<CMPIInstance *>(o), 3, nullptr, rc); }, inst},
        {"key", [](void *o, CMPIStatus *rc) { return CMGetKey(static_cast<CMPIObjectPath *>(o), "Nope", rc); }, op},
        {"arg", [](void *o, CMPIStatus *rc) { return CMGetArg(static_cast<CMPIArgs *>(o), "Nope", rc); }, args},
        {"context entry", [](void *o, CMPIStatus *rc) { return CMGetContextEntry(static_cast<const CMPIContext *>(o), "Nope", rc); }, const_cast<CMPIContext *>(ctx)},
        {"array element", [](void *o, CMPIStatus *rc) { return CMGetArrayElementAt(static_cast<CMPIArray *>(o), 1, rc); }, arr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CMPIStatus rc{CMPI_RC_OK, nullptr};
        const CMPIData d = c.get(c.obj, &rc);
        EXPECT_EQ(rc.rc, CMPI_RC_ERR_NOT_FOUND);
        EXPECT_EQ(d.type, CMPI_null);
        // Both flags are set together, so a provider that only tests for null also notices a
        // missing entry.
        EXPECT_EQ(d.state, CMPI_notFound | CMPI_nullValue);
    }
}

// An array has a fixed size and one element type, both given at creation. Elements start as null,
// and a rejected store must be reported as either a wrong type or a wrong index.
TEST_F(BrokerCalls, ArraysHoldTypedElements)
{
    CMPIStatus rc{CMPI_RC_ERR_FAILED, nullptr};
    CMPIArray *arr = CMNewArray(b, 3, CMPI_uint16, &rc);
    ASSERT_NE(arr, nullptr);
    EXPECT_EQ(rc.rc, CMPI_RC_OK);
    EXPECT_EQ(CMGetArrayCount(arr, nullptr), 3u);
    EXPECT_EQ(CMGetArrayType(arr, nullptr), CMPI_uint16);
    EXPECT_TRUE(CMIsNullValue(CMGetArrayElementAt(arr, 0, nullptr)));

    const CMPIUint16 v = 7;
    // The same number as v under another type. The store below must fail on the type alone,
    // because the broker does not convert even a value that would fit.
    const CMPISint32 wrong = 7;
    EXPECT_EQ(CMSetArrayElementAt(arr, 1, &v, CMPI_uint16).rc, CMPI_RC_OK);
    EXPECT_EQ(CMSetArrayElementAt(arr, 2, &wrong, CMPI_sint32).rc, CMPI_RC_ERR_TYPE_MISMATCH);
    // Index 3 is the first one past the end of three elements, and the array does not grow to take
    // it.
    EXPECT_EQ(CMSetArrayElementAt(arr, 3, &v, CMPI_uint16).rc, CMPI_RC_ERR_NOT_FOUND);
    const CMPIData d = CMGetArrayElementAt(arr, 1, nullptr);
    EXPECT_EQ(d.type, CMPI_uint16);
    EXPECT_EQ(d.value.uint16, 7);
    EXPECT_EQ(Read(arr).elements[1].toText(), "7");

    // Text arrays: chars go in, strings come out.
    CMPIArray *texts = CMNewArray(b, 1, CMPI_chars, nullptr);
    EXPECT_EQ(CMGetArrayType(texts, nullptr), CMPI_string);
    EXPECT_EQ(CMSetArrayElementAt(texts, 0, "t", CMPI_chars).rc, CMPI_RC_OK);
    const CMPIData t = CMGetArrayElementAt(texts, 0, nullptr);
    EXPECT_EQ(t.type, CMPI_string);
    EXPECT_STREQ(CMGetCharPtr(t.value.string), "t");

    // Argument lists cannot be array elements, so creation itself fails and no array of an
    // unusable type ever exists.
    EXPECT_EQ(CMNewArray(b, 1, CMPI_args, &rc), nullptr);
    EXPECT_EQ(rc.rc, CMPI_RC_ERR_INVALID_DATA_TYPE);
}

// Argument lists and contexts share the rules seen for properties: names ignore case, chars become
// strings, and a nested instance comes back as an object that Read accepts.
TEST_F(BrokerCalls, ArgsAndContextEntries)
{
    CMPIArgs *args = CMNewArgs(b, nullptr);
    const CMPIUint16 state = 5;
    CMPIInstance *inst = Instance();
    CMAddArg(args, "RequestedState", &state, CMPI_uint16);
    CMAddArg(args, "Note", "n", CMPI_chars);
    CMAddArg(args, "Error", &inst, CMPI_instance);
    EXPECT_EQ(CMGetArgCount(args, nullptr), 3u);
    EXPECT_EQ(CMGetArg(args, "requestedstate", nullptr).value.uint16, 5);
    EXPECT_EQ(CMGetArg(args, "Note", nullptr).type, CMPI_string);
    const CMPIData err = CMGetArg(args, "Error", nullptr);
    ASSERT_EQ(err.type, CMPI_instance);
    EXPECT_EQ(Read(err.value.inst).path.className, "Test_Job");

    const CMPIContext *ctx = host.newContext("alice", CMPI_FLAG_LocalOnly);
    const CMPIData user = CMGetContextEntry(ctx, CMPIPrincipal, nullptr);
    ASSERT_EQ(user.type, CMPI_string);
    EXPECT_STREQ(CMGetCharPtr(user.value.string), "alice");
    const CMPIData flags = CMGetContextEntry(ctx, CMPIInvocationFlags, nullptr);
    EXPECT_EQ(flags.type, CMPI_uint32);
    EXPECT_EQ(flags.value.uint32, static_cast<CMPIUint32>(CMPI_FLAG_LocalOnly));
    // No user: no principal entry at all.
    EXPECT_EQ(CMGetContextEntry(host.newContext(), CMPIPrincipal, nullptr).type, CMPI_null);
    const CMPIUint32 session = 9;
    EXPECT_EQ(CMAddContextEntry(ctx, "Session", &session, CMPI_uint32).rc, CMPI_RC_OK);
    // Three entries: the principal, the invocation flags that newContext put in, and Session.
    EXPECT_EQ(CMGetContextEntryCount(ctx, nullptr), 3u);
}

// Plays the part of a provider that returns a path, an instance and a plain value, then reads the
// host's records. The accessors paths, instances and data pick out records by kind, so each finds
// its one entry at index 0.
TEST_F(BrokerCalls, ResultsRecordEverythingInOrder)
{
    CMPIResult *r = host.newResult();
    CMPIObjectPath *op = Path();
    CMAddKey(op, "Id", "a", CMPI_chars);
    CMPIInstance *inst = CMNewInstance(b, op, nullptr);
    CMSetProperty(inst, "Id", "a", CMPI_chars);
    const CMPIUint32 ret = 1;
    CMReturnObjectPath(r, op);
    CMReturnInstance(r, inst);
    CMReturnData(r, &ret, CMPI_uint32);
    CMReturnDone(r);
    const cmpihost::Records rec = host.records(r);
    // Three returned items plus one for CMReturnDone, which is recorded like the others so that
    // its position and number can be checked.
    ASSERT_EQ(rec.items.size(), 4u);
    EXPECT_EQ(rec.paths().at(0).keys.at(0).value.text, "a");
    EXPECT_EQ(rec.instances().at(0).property("Id")->text, "a");
    EXPECT_EQ(rec.data().at(0).scalar.uint32, 1u);
    EXPECT_TRUE(rec.completedOnce());
}

// ---- table shape -------------------------------------------------------------

template <class FT>
std::vector<std::size_t> NullSlots(const FT *ft, std::size_t firstOffset)
{
    std::vector<std::size_t> nulls;
    const auto *bytes = reinterpret_cast<const unsigned char *>(ft);
    // The bound uses the end of the slot, not its start, so the last copy stays inside the table.
    for (std::size_t off = firstOffset; off + sizeof(void *) <= sizeof(FT); off += sizeof(void *)) {
        void *slot = nullptr;
        // The slots have many different function pointer types. Copying the bytes avoids reading
        // them through a mismatched type.
        std::memcpy(&slot, bytes + off, sizeof slot);
        if (slot == nullptr)
            nulls.push_back((off - firstOffset) / sizeof(void *));
    }
    return nulls;
}

// A provider may call any entry without testing it first, so on a default host every table checked
// here has to be filled, including those reached only through an object, such as a date-time's.
TEST(BrokerTables, DefaultTablesHaveNoEmptySlots)
{
    Host host;
    const CMPIBroker *b = host.broker();
    ASSERT_NE(b->mft, nullptr);
    const std::size_t fn = sizeof(void *);  // after ftVersion and its padding
    // This table starts with two 32-bit fields and a name pointer, which are skipped because they
    // are not functions. With 8-byte pointers that is 4 + 4 + 8 = 16 bytes.
    EXPECT_TRUE(NullSlots(b->bft, 2 * sizeof(unsigned) + sizeof(char *)).empty());
    EXPECT_TRUE(NullSlots(b->eft, fn).empty());
    EXPECT_TRUE(NullSlots(b->xft, fn).empty());
    EXPECT_TRUE(NullSlots(b->mft, fn).empty());

    CMPIObjectPath *op = CMNewObjectPath(b, "ns", "C", nullptr);
    CMPIInstance *inst = CMNewInstance(b, op, nullptr);
    EXPECT_TRUE(NullSlots(op->ft, fn).empty());
    EXPECT_TRUE(NullSlots(inst->ft, fn).empty());
    EXPECT_TRUE(NullSlots(CMNewString(b, "s", nullptr)->ft, fn).empty());
    EXPECT_TRUE(NullSlots(CMNewArgs(b, nullptr)->ft, fn).empty());
    EXPECT_TRUE(NullSlots(CMNewArray(b, 1, CMPI_uint8, nullptr)->ft, fn).empty());
    EXPECT_TRUE(NullSlots(CMNewDateTime(b, nullptr)->ft, fn).empty());
    EXPECT_TRUE(NullSlots(host.newContext()->ft, fn).empty());
    EXPECT_TRUE(NullSlots(host.newResult()->ft, fn).empty());
    EXPECT_EQ(b->bft->brokerVersion, 200u);
}

// With legacyTables the host imitates a broker that lacks the newer entries: mft is null and
// certain slots are empty. A provider has to test these before use, since calling through a null
// pointer is undefined. The exact index lists also fail if some other slot becomes empty.
TEST(BrokerTables, LegacyTablesLeaveTheNewerSlotsEmpty)
{
    HostOptions options;
    options.legacyTables = true;
    Host host(options);
    const CMPIBroker *b = host.broker();
    const std::size_t fn = sizeof(void *);
    EXPECT_EQ(b->mft, nullptr);
    // 0-based entry indexes after ftVersion.
    EXPECT_EQ(NullSlots(b->eft, fn), (std::vector<std::size_t>{16, 17, 18, 19}));
    EXPECT_EQ(NullSlots(b->xft, fn), (std::vector<std::size_t>{2, 3, 4, 5, 19}));
    CMPIObjectPath *op = CMNewObjectPath(b, "ns", "C", nullptr);
    EXPECT_EQ(NullSlots(op->ft, fn), (std::vector<std::size_t>{14, 15, 16, 17}));
    EXPECT_EQ(CMNewInstance(b, op, nullptr)->ft->setPropertyWithOrigin, nullptr);
    EXPECT_EQ(host.newResult()->ft->returnError, nullptr);
    // The rest works as usual.
    CMPIInstance *inst = CMNewInstance(b, op, nullptr);
    EXPECT_EQ(CMSetProperty(inst, "P", "v", CMPI_chars).rc, CMPI_RC_OK);
    EXPECT_STREQ(CMGetCharPtr(CMNewString(b, "x", nullptr)), "x");
}

// Some providers treat a null hdl as a null object, so objects of all these kinds need a non-null
// one, even an array of zero elements or a fresh date-time. For strings hdl must point at the
// characters themselves.
TEST_F(BrokerCalls, EveryObjectHasAHandleAndStringsHoldTheirText)
{
    CMPIString *s = CMNewString(b, "text", nullptr);
    EXPECT_STREQ(static_cast<const char *>(s->hdl), "text");
    EXPECT_STREQ(CMGetCharsPtr(s, nullptr), "text");
    const void *handles[] = {Path()->hdl, Instance()->hdl, CMNewArgs(b, nullptr)->hdl,
                             CMNewArray(b, 0, CMPI_uint16, nullptr)->hdl,
                             CMNewDateTime(b, nullptr)->hdl, host.newContext()->hdl,
                             host.newResult()->hdl, b->hdl};
    for (const void *h : handles)
        EXPECT_NE(h, nullptr);
    EXPECT_FALSE(CMIsNullObject(Instance()));
}

// The slots are filled, so calling them must be harmless: a null result where a pointer is
// returned, and a status that says not supported. Only getInstance at the end differs, as that
// call is implemented and fails for want of a provider.
TEST_F(BrokerCalls, UnsupportedEntriesAnswerWithoutCrashing)
{
    const CMPIContext *ctx = host.newContext();
    CMPIObjectPath *op = Path();
    CMPIInstance *inst = Instance();
    CMPIStatus rc{CMPI_RC_OK, nullptr};
    const auto notSupported = [&](CMPIStatus st) { return st.rc == CMPI_RC_ERR_NOT_SUPPORTED; };
    EXPECT_EQ(CBCreateInstance(b, ctx, op, inst, &rc), nullptr);
    EXPECT_TRUE(notSupported(rc));
    EXPECT_TRUE(notSupported(CBModifyInstance(b, ctx, op, inst, nullptr)));
    EXPECT_TRUE(notSupported(CBDeleteInstance(b, ctx, op)));
    EXPECT_EQ(CBExecQuery(b, ctx, op, "select *", "WQL", &rc), nullptr);
    EXPECT_TRUE(notSupported(rc));
    EXPECT_EQ(CBAssociators(b, ctx, op, nullptr, nullptr, nullptr, nullptr, nullptr, &rc), nullptr);
    EXPECT_TRUE(notSupported(rc));
    EXPECT_EQ(CBReferenceNames(b, ctx, op, nullptr, nullptr, &rc), nullptr);
    EXPECT_TRUE(notSupported(rc));
    EXPECT_TRUE(notSupported(CBSetProperty(b, ctx, op, "P", "v", CMPI_chars)));
    CBGetProperty(b, ctx, op, "P", &rc);
    EXPECT_TRUE(notSupported(rc));
    // Creating an error object is refused in the same way, so a provider gets a null pointer here
    // and must be able to carry on without one.
    EXPECT_EQ(CMNewCMPIError(b, "o", "id", "m", ErrorSevLow, ErrorProbCauseUnknown,
                             CMPI_RC_ERR_FAILED, &rc),
              nullptr);
    EXPECT_TRUE(notSupported(rc));
    op->ft->getClassQualifier(op, "Q", &rc);
    EXPECT_TRUE(notSupported(rc));
    EXPECT_EQ(CMClone(ctx, &rc), nullptr);
    EXPECT_TRUE(notSupported(rc));
    EXPECT_EQ(b->mft->mark(b, &rc), nullptr);
    EXPECT_TRUE(notSupported(rc));
    // A getInstance up-call for a class nobody serves.
    EXPECT_EQ(CBGetInstance(b, ctx, op, nullptr, &rc), nullptr);
    EXPECT_EQ(rc.rc, CMPI_RC_ERR_INVALID_CLASS);
}

TEST_F(BrokerCalls, FiltersSelectIndicationsAndDeliveryChecksItsArguments)
{
    CMPIStatus rc{CMPI_RC_OK, nullptr};
    cmpihost::InstanceData job;
    job.path.nameSpace = "root/cimv2";
    job.path.className = "CIM_ConcreteJob";
    cmpihost::InstanceData created;
    created.path.nameSpace = "root/cimv2";
    created.path.className = "CIM_InstCreation";
    // The job is nested inside the indication as an embedded instance. The ISA conditions below
    // look at the class of this inner instance, not at that of the indication.
    created.properties.push_back({"SourceInstance", cmpihost::Value::instanceOf(job)});
    CMPIInstance *indication = host.newInstance(created);
    struct Case {
        const char *query;
        // The second row matches through superclasses on both sides: CIM_InstCreation derives from
        // CIM_InstIndication, and CIM_ConcreteJob from CIM_Job. Its lower-case spelling shows that
        // keywords and class names ignore case. The third row has the right indication class but
        // the wrong source class.
        bool selects;
    } cases[] = {
        {"SELECT * FROM CIM_InstCreation", true},
        {"select * from cim_instindication where SourceInstance isa CIM_Job", true},
        {"SELECT * FROM CIM_InstCreation WHERE SourceInstance ISA CIM_ComputerSystem", false},
        {"SELECT * FROM CIM_InstDeletion", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.query);
        CMPISelectExp *se = CMNewSelectExp(b, c.query, "WQL", nullptr, &rc);
        ASSERT_NE(se, nullptr);
        // The filter hands back its query exactly as written, with case and spacing unchanged.
        EXPECT_EQ(cmpihost::Read(se->ft->getString(se, &rc)), c.query);
        EXPECT_EQ(se->ft->evaluate(se, indication, &rc), c.selects ? 1 : 0);
        EXPECT_EQ(rc.rc, CMPI_RC_OK);
    }
    // A condition the host cannot evaluate does not stop the filter from being created. The error
    // appears at evaluate, which selects nothing and sets CMPI_RC_ERR_INVALID_QUERY, so callers
    // must look at the status and not only at the 0.
    CMPISelectExp *unread = CMNewSelectExp(b, "SELECT * FROM X WHERE A = 1", "WQL", nullptr, &rc);
    ASSERT_NE(unread, nullptr);
    EXPECT_EQ(unread->ft->evaluate(unread, indication, &rc), 0);
    EXPECT_EQ(rc.rc, CMPI_RC_ERR_INVALID_QUERY);

    const CMPIContext *ctx = host.newContext();
    // With no subscription to receive it, the delivery still succeeds, and the host counts the
    // indication as unmatched so that a test can notice it.
    EXPECT_EQ(CBDeliverIndication(b, ctx, "root/cimv2", indication).rc, CMPI_RC_OK);
    EXPECT_EQ(host.unmatchedIndications(), 1U);
    EXPECT_EQ(CBDeliverIndication(b, ctx, nullptr, indication).rc, CMPI_RC_ERR_INVALID_NAMESPACE);
    EXPECT_EQ(CBDeliverIndication(b, ctx, "root/cimv2", nullptr).rc, CMPI_RC_ERR_INVALID_PARAMETER);
}

TEST_F(BrokerCalls, ForeignOrNullObjectsAreRefused)
{
    // Both pointers of the fake are non-null, so a null check does not catch it. Its table is all
    // zeros, so the broker must recognize a foreign object without calling any of its functions.
    CMPIInstanceFT fakeFt{};
    CMPIInstance fake{&fakeFt, &fakeFt};
    CMPIInstance *nullInstance = nullptr;
    CMPIInstance *inst = Instance();
    EXPECT_EQ(CMSetProperty(inst, "Fake", &fake, CMPI_instance).rc, CMPI_RC_ERR_INVALID_HANDLE);
    // The address is valid but the pointer stored there is null. That counts as a null value and
    // is accepted, unlike the fake object above.
    EXPECT_EQ(CMSetProperty(inst, "Null", &nullInstance, CMPI_instance).rc, CMPI_RC_OK);
    EXPECT_TRUE(CMIsNullValue(CMGetProperty(inst, "Null", nullptr)));
    CMPIStatus rc{CMPI_RC_OK, nullptr};
    EXPECT_EQ(CMNewInstance(b, nullptr, &rc), nullptr);
    EXPECT_EQ(rc.rc, CMPI_RC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(CMSetProperty(inst, nullptr, "v", CMPI_chars).rc, CMPI_RC_ERR_INVALID_PARAMETER);
    // Read has no status argument to report through, so it throws instead.
    EXPECT_THROW(Read(&fake), std::invalid_argument);
}

// ---- lifetime ------------------------------------------------------------------

TEST_F(BrokerCalls, RequestScopesFreeWhatTheyMade)
{
    // Starts from a known zero, so the absolute counts below do not depend on what the host made
    // earlier.
    host.releaseObjects();
    ASSERT_EQ(host.objectCount(), 0u);
    CMPIObjectPath *kept = Path();
    for (int i = 0; i < 1000; ++i) {
        cmpihost::Request request(host);
        CMPIInstance *inst = CMNewInstance(b, kept, nullptr);
        CMSetProperty(inst, "Id", "x", CMPI_chars);
        CMGetProperty(inst, "Id", nullptr);
        {
            cmpihost::Request inner(host);
            CMNewString(b, "inner", nullptr);
            // Only the string made in this inner scope is counted, not the instance of the outer
            // request.
            EXPECT_EQ(inner.objectCount(), 1u);
        }
        EXPECT_EQ(request.objectCount(), 2u);  // the instance and the string read back
    }
    EXPECT_EQ(host.objectCount(), 1u);
    EXPECT_EQ(Read(kept).className, "Test_Job");
    host.releaseObjects();
    EXPECT_EQ(host.objectCount(), 0u);
}

// With strict off, a release entry reports success but leaves the object alive until the host lets
// go of it. Repeated releases and later use therefore work, as the last two checks show for the
// string and the instance.
TEST(LenientBroker, ReleaseEntriesNeverFreeTwice)
{
    HostOptions lenient;
    lenient.strict = false;
    Host host(lenient);
    const CMPIBroker *b = host.broker();
    CMPIInstance *inst = CMNewInstance(b, CMNewObjectPath(b, "root/cimv2", "Test_Job", nullptr), nullptr);
    CMPIString *s = CMNewString(b, "still here", nullptr);
    EXPECT_EQ(CMRelease(s).rc, CMPI_RC_OK);
    EXPECT_EQ(CMRelease(s).rc, CMPI_RC_OK);
    EXPECT_EQ(CMRelease(inst).rc, CMPI_RC_OK);
    b->mft->freeInstance(b, inst);
    EXPECT_STREQ(CMGetCharPtr(s), "still here");
    EXPECT_EQ(CMSetProperty(inst, "P", "v", CMPI_chars).rc, CMPI_RC_OK);
}

// ---- strict mode (on in every test) -----------------------------------------

TEST_F(BrokerCalls, StrictReleaseFreesAtOnceAndClonesStay)
{
    ASSERT_TRUE(host.options().strict) << "the test support makes every host strict";
    const long before = host.liveObjects();
    CMPIString *s = CMNewString(b, "gone", nullptr);
    CMPIInstance *inst = Instance();
    // One string, one instance and the path that Instance() made for it.
    EXPECT_EQ(host.liveObjects(), before + 3);
    EXPECT_EQ(CMRelease(s).rc, CMPI_RC_OK);
    b->mft->freeInstance(b, inst);
    EXPECT_EQ(host.liveObjects(), before + 1) << "the instance's path is still held";

    CMPIString *kept = nullptr;
    {
        cmpihost::Request request(host);
        CMPIString *made = CMNewString(b, "kept", nullptr);
        // A clone does not belong to the request it is made in. When the scope ends, made is freed
        // but kept stays, and the caller has to release it, as is done below.
        kept = CMClone(made, nullptr);
    }
    EXPECT_STREQ(CMGetCharPtr(kept), "kept") << "a clone outlives the scope it was made in";
    EXPECT_EQ(CMRelease(kept).rc, CMPI_RC_OK);
    EXPECT_EQ(host.liveObjects(), before + 1);
}

// Fixture for whole operations: it loads the test provider for Test_Job, so calls go through the
// host into provider code and back.
class StrictOperations : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes googletest skip the test body, so no test runs against a
        // host without its provider.
        ASSERT_TRUE(host.loadProvider(CMPIHOST_TEST_PROVIDER, "HostTest", {"Test_Job"}).ok);
    }
    Host host;
};

TEST_F(StrictOperations, WhatAnOperationMadeIsFreedWhenItReturns)
{
    CMPIObjectPath *cls = host.parseObjectPath("root/cimv2:Test_Job");
    CMPIObjectPath *job = host.parseObjectPath("root/cimv2:Test_Job.Id=\"a\"");
    const CMPIContext *ctx = host.newContext("admin");
    // Taken after the paths and the context exist, so the difference below covers only what the
    // three operations leave behind.
    const long before = host.liveObjects();
    const OpResult all = host.enumerateInstances(ctx, cls);
    const OpResult one = host.getInstance(ctx, job);
    const OpResult probe = host.invokeMethod(ctx, job, "Probe", nullptr, nullptr);
    // The two argument lists invokeMethod made for the caller remain.
    EXPECT_EQ(host.liveObjects(), before + 2);
    // The results are read after the operations' objects have been freed. This works because an
    // OpResult holds host-side data of its own and no pointers to broker objects.
    ASSERT_TRUE(all.ok() && one.ok() && probe.ok()) << all.describe() << one.describe() << probe.describe();
    ASSERT_EQ(all.records.instances().size(), 2U);
    EXPECT_EQ(all.records.instances()[1].property("Codes")->array->elements.size(), 2U);
    // Quotes, a backslash, a newline and a tab must arrive as real characters, neither escaped nor
    // cut off.
    EXPECT_EQ(one.records.instances()[0].property("Note")->text, "say \"hi\"\\\n\ttab");
    ASSERT_NE(probe.outArgs.arg("Target"), nullptr) << "the up-call's instance lived until the method returned";
}

// A clone is the provider's: released, it is gone; kept, it outlives the
// request and is reported. Releasing what the broker owns (made during the
// request, or handed to it) is reported and leaves the object to the broker.
TEST_F(StrictOperations, OwnershipBreachesAreReported)
{
    using cmpihost::MisuseKind;
    struct Case {
        const char *what;
        std::vector<std::string> reported;
        // One only for the two cases that keep a clone. In the release cases the object is gone by
        // the end of the request, whether the provider's release was accepted or reported.
        long outlives;  // objects still alive after the request
    };
    const std::vector<Case> cases = {
        {"clone-release", {}, 0},
        {"clone-keep", {"unreleased clone: Instance"}, 1},
        {"path-clone-keep", {"unreleased clone: ObjectPath"}, 1},
        {"release-twice", {"use after release: Instance"}, 0},
        {"use-released", {"use after release: Instance"}, 0},
        {"release-made", {"release of a broker-owned object: Instance"}, 0},
        {"free-made", {"release of a broker-owned object: Instance"}, 0},
        {"release-given", {"release of a broker-owned object: ObjectPath"}, 0},
    };
    CMPIObjectPath *job = host.parseObjectPath("root/cimv2:Test_Job.Id=\"a\"");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Misuse reports collect on the host, so they are cleared for each case; otherwise the
        // exact comparison below would also see those of earlier cases.
        host.clearMisuses();
        CMPIArgs *in = host.newArgs();
        host.addArg(in, "Do", cmpihost::Value::string(c.what));
        // Passing both lists explicitly keeps invokeMethod from making its own. Since they exist
        // before the count is taken, a surplus can only come from objects the provider kept.
        CMPIArgs *out = host.newArgs();
        const long before = host.liveObjects();
        const OpResult r = host.invokeMethod(nullptr, job, "Own", in, out);
        // A breach does not fail the operation. It shows up only in host.misuses(), so the result
        // is checked first and the reports separately.
        ASSERT_TRUE(r.ok()) << r.describe();
        ASSERT_EQ(r.records.items.size(), 2U);
        EXPECT_EQ(r.records.items[0].data.scalar.uint32, 0U);
        std::vector<std::string> reported;
        for (const cmpihost::Misuse &m : host.misuses())
            reported.push_back(m.text());
        EXPECT_EQ(reported, c.reported);
        EXPECT_EQ(host.liveObjects(), before + c.outlives);
        EXPECT_STREQ(CMGetCharPtr(CMGetClassName(job, nullptr)), "Test_Job") << "a given path stays usable";
    }
    // Frees the shared path and the two argument lists made per case, which belong to the host
    // because no request was open when they were made.
    host.releaseObjects();
}

#if defined(__SANITIZE_ADDRESS__)
// A provider that uses an object of an earlier request crashes in a real
// broker; here AddressSanitizer reports it.
TEST_F(StrictOperations, UseAfterTheRequestIsReported)
{
    CMPIObjectPath *job = host.parseObjectPath("root/cimv2:Test_Job.Id=\"a\"");
    // The first call must succeed in this process: it makes the provider store a pointer to an
    // object that is freed when the call returns.
    ASSERT_TRUE(host.invokeMethod(nullptr, job, "Keep", nullptr, nullptr).ok());
    // EXPECT_DEATH runs the call in a child process, so the abort does not end the test run, and
    // then looks for the given words in what the child wrote to stderr.
    EXPECT_DEATH(host.invokeMethod(nullptr, job, "UseKept", nullptr, nullptr), "heap-use-after-free");
}
#endif

}  // namespace
