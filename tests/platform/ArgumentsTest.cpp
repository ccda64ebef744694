// Method-argument conversion and property-list lookup.
#include "FirmwareServices.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>

namespace {

// A data item whose unused value bytes are all ones, so reading a wider
// member than the type code names shows up as a wrong or out-of-range value.
template <typename Setter>
CMPIData Data(CMPIType type, Setter set, CMPIValueState state = CMPI_goodValue)
{
    CMPIData d;
    // The fill has to come first, since the setter then overwrites only its own member. On a
    // little-endian machine a uint8 of 200 read as uint16 would give 0xFFC8, or 65480, instead of
    // 200.
    std::memset(&d, 0xFF, sizeof d);
    d.type = type;
    d.state = state;
    set(d.value);
    return d;
}

TEST(Uint16Argument, AcceptsIntegersThatFitAndRefusesTheRest)
{
    // Each helper copies its argument into the setter and writes just the member that matches the
    // type code.
    const auto u8 = [](CMPIUint8 v) { return Data(CMPI_uint8, [=](CMPIValue &x) { x.uint8 = v; }); };
    const auto u16 = [](CMPIUint16 v) { return Data(CMPI_uint16, [=](CMPIValue &x) { x.uint16 = v; }); };
    const auto u32 = [](CMPIUint32 v) { return Data(CMPI_uint32, [=](CMPIValue &x) { x.uint32 = v; }); };
    const auto u64 = [](CMPIUint64 v) { return Data(CMPI_uint64, [=](CMPIValue &x) { x.uint64 = v; }); };
    const auto s8 = [](CMPISint8 v) { return Data(CMPI_sint8, [=](CMPIValue &x) { x.sint8 = v; }); };
    const auto s16 = [](CMPISint16 v) { return Data(CMPI_sint16, [=](CMPIValue &x) { x.sint16 = v; }); };
    const auto s32 = [](CMPISint32 v) { return Data(CMPI_sint32, [=](CMPIValue &x) { x.sint32 = v; }); };
    const auto s64 = [](CMPISint64 v) { return Data(CMPI_sint64, [=](CMPIValue &x) { x.sint64 = v; }); };
    // The value is a valid 2 whatever the state, so a refusal can come only from the state flags.
    const auto u16State = [](CMPIValueState st) {
        return Data(CMPI_uint16, [](CMPIValue &x) { x.uint16 = 2; }, st);
    };
    // Static, so that the setter below can use it without a capture.
    static char text[] = "2";

    struct Case {
        const char *what;
        CMPIData data;
        bool ok;
        CMPIUint16 value;
    };
    // Several values would look valid if cut to 16 bits: 65536 becomes 0, 2^32 + 5 becomes 5 and
    // -65535 becomes 1. They must be refused, which needs a range check at full width before
    // narrowing. The non-integer types are refused even where the value is 2 or 1.
    const Case cases[] = {
        {"uint16 0", u16(0), true, 0},
        {"uint16 max", u16(65535), true, 65535},
        {"uint16 2", u16(2), true, 2},
        {"uint8", u8(200), true, 200},
        {"uint32 fits", u32(65535), true, 65535},
        {"uint32 too big", u32(65536), false, 0},
        {"uint64 fits", u64(8), true, 8},
        {"uint64 with high bits", u64((1ULL << 32) | 5), false, 0},
        {"uint64 max", u64(std::numeric_limits<CMPIUint64>::max()), false, 0},
        {"sint8 positive", s8(100), true, 100},
        {"sint8 negative", s8(-1), false, 0},
        {"sint16 max", s16(32767), true, 32767},
        {"sint16 negative", s16(-2), false, 0},
        {"sint32 fits", s32(65535), true, 65535},
        {"sint32 too big", s32(65536), false, 0},
        {"sint32 negative", s32(-65535), false, 0},
        {"sint64 fits", s64(12345), true, 12345},
        {"sint64 min", s64(std::numeric_limits<CMPISint64>::min()), false, 0},
        {"null value", u16State(CMPI_nullValue), false, 0},
        {"not found", u16State(CMPI_notFound), false, 0},
        {"null and not found", u16State(CMPI_nullValue | CMPI_notFound), false, 0},
        {"boolean", Data(CMPI_boolean, [](CMPIValue &x) { x.boolean = 1; }), false, 0},
        {"real32", Data(CMPI_real32, [](CMPIValue &x) { x.real32 = 2.0f; }), false, 0},
        {"real64", Data(CMPI_real64, [](CMPIValue &x) { x.real64 = 2.0; }), false, 0},
        {"chars", Data(CMPI_chars, [](CMPIValue &x) { x.chars = text; }), false, 0},
        {"uint16 array", Data(CMPI_uint16A, [](CMPIValue &x) { x.array = nullptr; }), false, 0},
        {"null type", Data(CMPI_null, [](CMPIValue &x) { x.uint16 = 2; }), false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A starting value that no case expects as its result, so a write shows up whether the
        // call succeeds or fails.
        CMPIUint16 value = 0xBEEF;
        const int rc = GetUINT16Value(c.data, &value);
        if (c.ok) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(value, c.value);
        } else {
            EXPECT_NE(rc, 0);
            EXPECT_EQ(value, 0xBEEF) << "a refused value must leave the variable alone";
        }
    }
    // The argument itself is valid, so the missing output pointer is the only reason to refuse.
    EXPECT_NE(GetUINT16Value(u16(2), nullptr), 0);
}

TEST(PropertyList, MatchesNamesIgnoringAsciiCase)
{
    const char *list[] = {"InstanceID", "JobState", "ÉTAT", nullptr};
    // Holds only the terminator: a list that is present but empty selects nothing, while a null
    // list selects any name that is not null.
    const char *empty[] = {nullptr};
    struct Case {
        const char **list;
        const char *name;
        int expected;
    };
    // Whole names must match: "Instance" is a mere prefix of an entry and "InstanceIDs" runs past
    // it. In UTF-8 the two accented letters differ by just the 0x20 bit in their second byte, as
    // ASCII cases do, so folding by that bit alone would wrongly match them. A null name gives 0
    // even with a null list.
    const Case cases[] = {
        {nullptr, "AnyThing", 1},
        {list, "InstanceID", 1},
        {list, "instanceid", 1},
        {list, "JOBSTATE", 1},
        {list, "Name", 0},
        {list, "Instance", 0},
        {list, "InstanceIDs", 0},
        {list, "", 0},
        {list, "état", 0},  // only ASCII letters fold
        {empty, "JobState", 0},
        {list, nullptr, 0},
        {nullptr, nullptr, 0},
    };
    for (const Case &c : cases) {
        // The label needs real text, so a null name gets a substitute.
        SCOPED_TRACE(c.name == nullptr ? "(null name)" : c.name);
        EXPECT_EQ(ExistsInList(c.list, c.name), c.expected);
    }
}

}  // namespace
