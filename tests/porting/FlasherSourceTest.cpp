// The flasher program's arguments and credentials, as CimFlasher's side
// writes them and the program reads them.
#include "flasher/FlasherSource.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

namespace p = corvex::porting;

// Arguments built from one source are parsed into a fresh one, so whatever the argument list
// doesn't carry shows up as a default in the second.
TEST(FlasherSource, ArgumentsBothWays)
{
    p::FlasherSource https;
    https.scheme = p::UrlScheme::Https;
    https.host = "fw.example";
    https.port = 8443;
    https.file = "a/rom.ima?v=1";
    https.credentials = true;
    https.user = "secret-user";
    https.password = "secret-pw";
    const std::vector<std::string> args = p::FlasherArguments(https);
    // The exact list leaves no place for user or password. A process's arguments can commonly be
    // read by other users of the system, so credentials travel over the pipe tested below.
    EXPECT_EQ(args, (std::vector<std::string>{"https", "fw.example", "8443", "a/rom.ima?v=1"}));
    for (const std::string &arg : args)
        EXPECT_EQ(arg.find("secret"), std::string::npos);

    p::FlasherSource read;
    std::string why;
    ASSERT_TRUE(p::ReadFlasherArguments(args, read, why)) << why;
    EXPECT_EQ(read.scheme, p::UrlScheme::Https);
    EXPECT_EQ(read.host, "fw.example");
    EXPECT_EQ(read.port, 8443);
    EXPECT_EQ(read.file, "a/rom.ima?v=1");
    EXPECT_FALSE(read.credentials);

    // The same object is parsed into again and still holds https from above, so this also shows
    // that a parse overwrites the earlier scheme.
    ASSERT_TRUE(p::ReadFlasherArguments({"h"}, read, why));
    EXPECT_EQ(read.scheme, p::UrlScheme::Tftp);
    EXPECT_FALSE(read.hasFile);
    // The number of arguments chooses the form: one or two are a tftp host and optional file, four
    // start with a scheme.
    ASSERT_TRUE(p::ReadFlasherArguments({"https", "f"}, read, why)) << "a tftp host named https";
    EXPECT_EQ(read.scheme, p::UrlScheme::Tftp);

    // Refused are the counts 0, 3 and 5, a scheme other than http or https, and ports that are
    // empty, not all digits or outside 1 to 65535.
    const std::vector<std::vector<std::string>> bad = {
        {}, {"a", "b", "c"}, {"ftp", "h", "21", "f"}, {"https", "h", "0", "f"}, {"http", "h", "65536", "f"},
        {"https", "h", "", "f"}, {"https", "h", "80x", "f"}, {"https", "h", "443", "f", "g"},
    };
    for (const auto &wrong : bad) {
        EXPECT_FALSE(p::ReadFlasherArguments(wrong, read, why)) << wrong.size();
    }
}

TEST(FlasherSource, CredentialsOverAPipe)
{
    struct Case {
        std::string user;
        std::string password;
    };
    // Colons, a newline and a NUL inside the values must survive, so no such byte can simply end a
    // field. The explicit length 3 keeps the NUL, where a plain literal would stop at "n".
    const Case cases[] = {{"fw", "pw"}, {"a:b", "c:d\n"}, {"", "only-pw"}, {"u", ""}, {std::string("n\0l", 3), "x"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.user);
        p::FlasherSource sent;
        sent.credentials = true;
        sent.user = c.user;
        sent.password = c.password;
        const std::string text = p::CredentialsText(sent);
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        ASSERT_EQ(write(ends[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
        // Closing the write end gives the reader an end of file; with it open, a read to the end
        // would block forever in this single thread.
        close(ends[1]);
        p::FlasherSource got;
        EXPECT_TRUE(p::ReadCredentials(ends[0], got));
        EXPECT_TRUE(got.credentials);
        EXPECT_EQ(got.user, c.user);
        EXPECT_EQ(got.password, c.password);
    }
    // The part before the colon has to be a usable count: "9:short" promises nine bytes and only
    // five follow.
    for (const std::string malformed : {"", "x:u", ":u", "9:short", "-1:u"}) {
        SCOPED_TRACE(malformed);
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        ASSERT_EQ(write(ends[1], malformed.data(), malformed.size()), static_cast<ssize_t>(malformed.size()));
        close(ends[1]);
        p::FlasherSource got;
        EXPECT_FALSE(p::ReadCredentials(ends[0], got));
        EXPECT_FALSE(got.credentials);
    }
    // Not a pipe (started by hand): no credentials, nothing wrong.
    p::FlasherSource none;
    // True here means only that nothing went wrong, so a caller has to look at the credentials
    // flag as well.
    EXPECT_TRUE(p::ReadCredentials(-1, none));
    EXPECT_FALSE(none.credentials);
}

}  // namespace
