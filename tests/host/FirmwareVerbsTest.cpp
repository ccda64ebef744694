// The firmware verbs of the cmpihost tool against the provider library.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "HttpsPeer.h"
#include "TestSupport.h"
#include "TftpPeers.h"

#include <chrono>
#include <sys/stat.h>
#include <thread>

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

Outcome Cli(const std::vector<std::string> &args, const std::string &input = "/dev/null")
{
    std::string cmd = std::string(CMPIHOST_CLI_BINARY) + " --provider " + t::ProviderLibrary();
    for (const std::string &a : args)
        cmd += " '" + a + "'";
    cmd += " >/tmp/verb-out 2>/tmp/verb-err <" + input;
    const int status = std::system(cmd.c_str());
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
        SCOPED_TRACE(args.back());
        const Outcome o = Cli(args);
        EXPECT_EQ(o.exit, 2);
        EXPECT_EQ(o.out, "");
    }
    const Outcome help = Cli({"--help"});
    EXPECT_EQ(help.exit, 0);
    EXPECT_NE(help.out.find("download <URL>|-"), std::string::npos);
    EXPECT_EQ(Cli({"download", "-"}).exit, 2) << "no URL on standard input";
}

// Slow (10 s): an https URL with a password, read from standard input, so it
// is on no command line; the flasher fetches the file with it.
TEST(FirmwareVerbsSlow, DownloadOverHttpsWithTheUrlOnStandardInput)
{
    CORVEX_SKIP_IF_UNABLE(t::OwnProgramsUnavailable());
    CORVEX_SKIP_IF_UNABLE(t::MakeTestPki("/var/pki"));
    CORVEX_SKIP_IF_UNABLE(t::TrustOnlyTestCa("/var/pki"));
    mkdir("/var/www", 0755);
    mkdir("/var/www/fw", 0755);
    t::WriteFile("/var/www/fw/rom.ima", t::PatternBytes(5000));
    t::HttpsPeer peer("/var/pki", "good", "/var/www", "/var/requests.log", "op:pw-Secret");
    ASSERT_EQ(peer.error(), "");
    t::WriteFile("/tmp/url", "https://op:pw-Secret@127.0.0.1:" + std::to_string(peer.port()) +
                                 "/auth/files/fw/rom.ima\n");
    const Outcome o = Cli({"download", "-"}, "/tmp/url");
    EXPECT_EQ(o.exit, 0) << o.err;
    EXPECT_EQ(o.out, "result: 0\nstarted: 1\n");
    // The flasher goes on after the tool has ended, writing where it wrote.
    std::string err;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (err.find("Failed while verifying firmware image") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        err = t::ReadFile("/tmp/verb-err").value_or("");
    }
    EXPECT_NE(err.find("\n protocol = https\n\n ip = 127.0.0.1 \n\n\n filename = auth/files/fw/rom.ima \n\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("Failed while verifying firmware image"), std::string::npos) << "fetched, then refused";
    EXPECT_EQ(err.find("pw-Secret"), std::string::npos);
    EXPECT_EQ(t::ReadFile("/var/requests.log").value_or(""), "/auth/files/fw/rom.ima auth=yes\n");
}

}  // namespace
