// Caller identity from the invocation context, and the privilege table.
#include "FirmwareServices.h"
#include "PlatformTestSupport.h"

#include <string>
#include <sys/stat.h>

namespace corvex::test {
namespace {

// Checks how a caller's name is taken from an invocation context and which operations the
// privilege table grants to that name. The first half builds fake strings and contexts with
// hand-filled function tables, so each case decides exactly what the broker answers. The second
// half runs on the FwServicesTest fixture, writes the table or has FwSim_AllowUser extend it, and
// then asks CPL_IsOperationSupported. In those answers 4 means granted and 0 means refused.
constexpr const char *kTable = "/var/lib/fwservices/privileges";

// A string whose text the fake broker owns and may change after the call.
struct FakeString {
    std::string text;
    CMPIStringFT ft{};
    CMPIString str{};
    // The handle points into this object's own text and str points at its own ft, so an instance
    // must stay where it was built and not be copied.
    explicit FakeString(std::string t) : text(std::move(t))
    {
        ft.getCharPtr = [](const CMPIString *s, CMPIStatus *) { return static_cast<const char *>(s->hdl); };
        str.hdl = text.data();
        str.ft = &ft;
    }
};

// A context whose getEntry answers one prepared data item and status.
struct FakeContext {
    CMPIContextFT ft{};
    CMPIContext ctx{};
    CMPIData entry{};
    CMPIrc rc = CMPI_RC_OK;
    std::string askedFor;

    FakeContext()
    {
        // A table entry is a plain function pointer, so the lambda captures nothing and finds its
        // object through the handle.
        ft.getEntry = [](const CMPIContext *c, const char *name, CMPIStatus *st) {
            auto *self = static_cast<FakeContext *>(c->hdl);
            self->askedFor = name != nullptr ? name : "";
            // Callers may pass no status pointer.
            if (st != nullptr)
                *st = CMPIStatus{self->rc, nullptr};
            return self->entry;
        };
        // The context refers back to this object, so a copy would still answer from the original.
        ctx.hdl = this;
        ctx.ft = &ft;
    }
    // Sets the item and the status separately, which allows a usable value together with a failed
    // status.
    void Answer(CMPIType type, CMPIValueState state, CMPIValue value, CMPIrc status = CMPI_RC_OK)
    {
        entry.type = type;
        entry.state = state;
        entry.value = value;
        rc = status;
    }
};

CMPIValue StringValue(CMPIString *s)
{
    CMPIValue v{};
    v.string = s;
    return v;
}

CMPIValue CharsValue(char *c)
{
    CMPIValue v{};
    v.chars = c;
    return v;
}

TEST(Authorization, UserComesFromThePrincipalEntryAsStringOrChars)
{
    FakeString alice("alice");
    FakeContext ctx;
    ctx.Answer(CMPI_string, CMPI_goodValue, StringValue(&alice.str));
    char *user = nullptr;
    ASSERT_EQ(GetUserForAuthentication(nullptr, &ctx.ctx, &user), 0);
    EXPECT_EQ(ctx.askedFor, "CMPIPrincipal");
    ASSERT_NE(user, nullptr);
    // The new text has the same length, so it overwrites the old buffer in place. A result that
    // merely pointed into the broker's string would now read "XXXXX".
    alice.text.assign("XXXXX");  // the broker's text may change once the call is over
    EXPECT_STREQ(user, "alice");

    char bob[] = "bob";
    ctx.Answer(CMPI_chars, CMPI_goodValue, CharsValue(bob));
    // Cleared so that the name from the first call cannot pass for the second answer.
    user = nullptr;
    ASSERT_EQ(GetUserForAuthentication(nullptr, &ctx.ctx, &user), 0);
    EXPECT_STREQ(user, "bob");
}

TEST(Authorization, NoUserWithoutAUsablePrincipal)
{
    FakeString empty("");
    char emptyChars[] = "";
    char carol[] = "carol";
    struct Case {
        const char *what;
        CMPIType type;
        CMPIValueState state;
        CMPIValue value;
        CMPIrc rc;
    };
    // The "flagged null" and "failed status" cases carry the usable name "carol", so only the
    // state or the status can cause the refusal. Empty names are refused just like missing ones.
    const Case cases[] = {
        {"missing, one broker's way", CMPI_null, CMPI_nullValue, CMPIValue{}, CMPI_RC_ERR_NO_SUCH_PROPERTY},
        {"missing, another broker's way", CMPI_null, CMPI_nullValue | CMPI_notFound, CMPIValue{},
         CMPI_RC_ERR_NO_SUCH_PROPERTY},
        {"null string object", CMPI_string, CMPI_goodValue, StringValue(nullptr), CMPI_RC_OK},
        {"null chars", CMPI_chars, CMPI_goodValue, CharsValue(nullptr), CMPI_RC_OK},
        {"empty string", CMPI_string, CMPI_goodValue, StringValue(&empty.str), CMPI_RC_OK},
        {"empty chars", CMPI_chars, CMPI_goodValue, CharsValue(emptyChars), CMPI_RC_OK},
        {"flagged null", CMPI_chars, CMPI_nullValue, CharsValue(carol), CMPI_RC_OK},
        {"failed status", CMPI_chars, CMPI_goodValue, CharsValue(carol), CMPI_RC_ERR_FAILED},
        {"not text", CMPI_uint32, CMPI_goodValue, CMPIValue{}, CMPI_RC_OK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FakeContext ctx;
        ctx.Answer(c.type, c.state, c.value, c.rc);
        char *user = nullptr;
        EXPECT_NE(GetUserForAuthentication(nullptr, &ctx.ctx, &user), 0);
    }

    char *user = nullptr;
    EXPECT_NE(GetUserForAuthentication(nullptr, nullptr, &user), 0);
    // A context with neither handle nor function table must be refused before any entry is read
    // through it.
    CMPIContext noTable{nullptr, nullptr};
    EXPECT_NE(GetUserForAuthentication(nullptr, &noTable, &user), 0);
    FakeContext ctx;
    // A valid principal, so the null output pointer is the only reason left to refuse.
    ctx.Answer(CMPI_chars, CMPI_goodValue, CharsValue(carol));
    EXPECT_NE(GetUserForAuthentication(nullptr, &ctx.ctx, nullptr), 0);
}

using Privileges = FwServicesTest;

TEST_F(Privileges, TableGrantsListedOperationsOnly)
{
    // mkdir makes one level at a time and fails if the directory exists, so the order matters and
    // the test must start without them.
    ASSERT_EQ(mkdir("/var/lib", 0755), 0);
    ASSERT_EQ(mkdir("/var/lib/fwservices", 0755), 0);
    // Each odd line tests one parsing rule: a line end of CR LF, blanks around a name, a name that
    // itself holds a colon, a line with no colon, and a comment that looks like an entry.
    WriteFile(kTable,
              "# who may do what\n"
              "admin: *\n"
              "operator: 3\n"
              "auditor: 1, 2\r\n"
              "  spaced user : 3\n"
              "dom:ain: 3\n"
              "Carol 3\n"
              "auditor: 7\n"
              "#ghost: 3\n");
    struct Case {
        const char *user;
        int op;
        int expected;
    };
    // The two auditor lines add up, so 2 and 7 are both granted while 3 is not. Names match
    // exactly, including case and trailing blanks, and the star covers even operation 99.
    const Case cases[] = {
        {"admin", 3, 4},     {"admin", 99, 4},      {"operator", 3, 4},     {"operator", 1, 0},
        {"auditor", 2, 4},   {"auditor", 7, 4},     {"auditor", 3, 0},      {"Admin", 3, 0},
        {"admin ", 3, 0},    {"nobody", 3, 0},      {"spaced user", 3, 4},  {"dom:ain", 3, 4},
        {"Carol", 3, 0},     {"#ghost", 3, 0},      {"", 3, 0},             {nullptr, 3, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.user == nullptr ? "(null)" : c.user) + " op " + std::to_string(c.op));
        EXPECT_EQ(CPL_IsOperationSupported(c.user, c.op), c.expected);
    }
}

TEST_F(Privileges, MissingOrUnreadableTableGrantsNothing)
{
    // At this point no table exists at all.
    EXPECT_EQ(CPL_IsOperationSupported("admin", 3), 0);
    ASSERT_EQ(mkdir("/var/lib", 0755), 0);
    ASSERT_EQ(mkdir("/var/lib/fwservices", 0755), 0);
    // File permissions would not stop root from reading, but a directory cannot be read as a file
    // by anyone.
    ASSERT_EQ(mkdir(kTable, 0755), 0);  // unreadable as a table, even for root
    EXPECT_EQ(CPL_IsOperationSupported("admin", 3), 0);
}

TEST_F(Privileges, AllowUserAppendsAWorkingLine)
{
    // No directories are made first, so the call has to create what the table needs.
    EXPECT_EQ(FwSim_AllowUser("dave", "3"), 0);
    EXPECT_EQ(FwSim_AllowUser("erin", nullptr), 0);
    EXPECT_EQ(CPL_IsOperationSupported("dave", 3), 4);
    EXPECT_EQ(CPL_IsOperationSupported("dave", 1), 0);
    // A null operation list grants everything, as the arbitrary number 42 shows.
    EXPECT_EQ(CPL_IsOperationSupported("erin", 42), 4);
    // Nothing that would add or bend a line.
    for (const char *user : {"", "mallory\nadmin", " lead", "#x", static_cast<const char *>(nullptr)}) {
        SCOPED_TRACE(user == nullptr ? "(null)" : user);
        // Each name would go wrong as a table line: empty, split in two by the newline, changed by
        // trimming, or read as a comment.
        EXPECT_NE(FwSim_AllowUser(user, "3"), 0);
    }
    // If written as given, the newline would start a second line that grants admin everything; the
    // check on admin below shows that nothing of it was stored.
    EXPECT_NE(FwSim_AllowUser("frank", "3\nadmin: *"), 0);
    EXPECT_NE(FwSim_AllowUser("frank", "three"), 0);
    EXPECT_EQ(CPL_IsOperationSupported("admin", 3), 0);
    EXPECT_EQ(CPL_IsOperationSupported("frank", 3), 0);
}

}  // namespace
}  // namespace corvex::test
