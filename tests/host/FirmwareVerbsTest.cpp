// The firmware verbs of the cmpihost tool against the provider library.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "TestSupport.h"

namespace {

namespace t = corvex::test;

// Runs the command-line tool as a child process and checks its exit status and both output
// streams. Cli joins the arguments into one shell command, sends the streams to two fixed files in
// /tmp and reads them back into an Outcome. Each call overwrites what the previous one left there,
// so calls must not overlap.
struct Outcome {
    int exit = -1;
    std::string out;
    std::string err;
};

Outcome Cli(const std::vector<std::string> &args)
{
    std::string cmd = std::string(CMPIHOST_CLI_BINARY) + " --provider " + t::ProviderLibrary();
    // The single quotes stop the shell from splitting or expanding an argument, which therefore
    // must not contain a single quote itself.
    for (const std::string &a : args)
        cmd += " '" + a + "'";
    cmd += " >/tmp/verb-out 2>/tmp/verb-err </dev/null";
    const int status = std::system(cmd.c_str());
    // A child ended by a signal has no exit code and yields -1, which matches none of the codes
    // expected here.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, t::ReadFile("/tmp/verb-out").value_or(""),
            t::ReadFile("/tmp/verb-err").value_or("")};
}

TEST(FirmwareVerbs, StatusTextAndJson)
{
    Outcome o = Cli({"fwstatus"});
    EXPECT_EQ(o.exit, 0);
    EXPECT_EQ(o.out, "state: 10\nstatus: Process Not Found\n");

    // Creating this marker is the only change between the two calls, and it moves the state from
    // 10 to 4.
    t::WriteFile("/var/flasher.initcomplete", "");
    o = Cli({"--json", "fwstatus"});
    EXPECT_EQ(o.exit, 0);
    EXPECT_EQ(o.out, "{\"operation\": \"fwstatus\", \"result\": 0, \"state\": 4, \"status\": \"Download Status-0%\"}\n");
}

TEST(FirmwareVerbs, DownloadRefusals)
{
    // The library's prints go to standard error; the tool's own output stays clean.
    Outcome o = Cli({"download", "tftp://192.0.2.7/"});
    EXPECT_EQ(o.exit, 1);
    EXPECT_EQ(o.out, "result: 1\nstarted: 0\n");
    EXPECT_NE(o.err.find("\nInvalid URL\n"), std::string::npos) << o.err;

    t::WriteFile("/var/flasher.initcomplete", "");
    // The URL now names a file and the marker exists, yet the download is still refused; --quiet
    // leaves standard error empty.
    o = Cli({"--json", "--quiet", "download", "tftp://192.0.2.7/rom.ima"});
    EXPECT_EQ(o.exit, 1);
    EXPECT_EQ(o.out, "{\"operation\": \"download\", \"result\": 1, \"started\": 0}\n");
    EXPECT_EQ(o.err, "");
}

TEST(FirmwareVerbs, UsageErrors)
{
    const std::vector<std::vector<std::string>> cases = {
        {"download"},
        {"download", "a", "b"},
        {"fwstatus", "x"},
        {"--user", "admin", "fwstatus"},
        {"--quiet", "fwstatus"},
    };
    for (const auto &args : cases) {
        // The last argument labels the case in a failure message.
        SCOPED_TRACE(args.back());
        const Outcome o = Cli(args);
        EXPECT_EQ(o.exit, 2);
        EXPECT_EQ(o.out, "");
    }
    const Outcome help = Cli({"--help"});
    EXPECT_EQ(help.exit, 0);
    EXPECT_NE(help.out.find("download <tftp URL>"), std::string::npos);
}

}  // namespace
