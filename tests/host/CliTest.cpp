// The cmpihost tool run as a process against the test provider: text and
// JSON output, typed method arguments, failures and usage errors.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

// Each test passes an argument list to Run, which builds a shell command, captures both output
// streams in files under a per-test directory and returns them with the exit code. Text checks
// read the returned Outcome, while JSON checks hand the saved output file to Python. Each Run
// overwrites those files, so JsonHolds has to come after the Run it checks and before the next
// one.
const std::string kCli = CMPIHOST_CLI_BINARY;
const std::string kProvider = CMPIHOST_TEST_PROVIDER;

// Single quotes keep the shell from expanding anything in s. A quote inside s closes the string,
// adds an escaped quote and reopens it, so a'b becomes 'a'\''b'. An empty s becomes '' and still
// counts as an argument.
std::string ShellQuote(const std::string &s)
{
    std::string out = "'";
    for (const char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

struct Outcome {
    // -1 lies outside the 0 to 255 that WEXITSTATUS can give, so it stands for a run that did not
    // exit normally.
    int exit = -1;
    std::string out;
    std::string err;
};

class Cli : public ::testing::Test {
protected:
    void SetUp() override
    {
        CORVEX_SKIP_IF_UNABLE(corvex::test::OwnProgramsUnavailable());
        // mkdtemp replaces the XXXXXX in place, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/cmpihost-cli-XXXXXX";
        // A fatal failure in SetUp keeps the test body from running, so Run never works with an
        // empty dir_.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }

    // Runs the tool with the test provider unless withProvider is false.
    Outcome Run(const std::vector<std::string> &args, bool withProvider = true)
    {
        std::string cmd = ShellQuote(kCli);
        // These options come before the caller's arguments, so args may start with more options
        // and then name the operation. A test can also give --class again, as the CIM_ConcreteJob
        // case does.
        if (withProvider)
            cmd += " --provider " + ShellQuote(kProvider) + " --name HostTest --class Test_Job";
        // Quoting each argument by itself keeps the double quotes in object paths and the spaces
        // in values such as say "x" intact.
        for (const std::string &a : args)
            cmd += " " + ShellQuote(a);
        // With standard input at /dev/null the tool cannot block waiting for a terminal.
        cmd += " >" + ShellQuote(dir_ + "/out") + " 2>" + ShellQuote(dir_ + "/err") + " </dev/null";
        const int status = std::system(cmd.c_str());
        Outcome o;
        // system returns a packed wait status, and WEXITSTATUS is only meaningful when WIFEXITED
        // holds.
        o.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        o.out = corvex::test::ReadFile(dir_ + "/out").value_or("");
        o.err = corvex::test::ReadFile(dir_ + "/err").value_or("");
        return o;
    }

    // True when the last standard output is one JSON document for which the
    // Python expression over `d` holds.
    bool JsonHolds(const std::string &expr)
    {
        // The expression travels as argv[2] instead of being pasted into the script, so its quotes
        // need no further escaping. A false expression exits 3, and an exception such as invalid
        // JSON or a missing key also exits nonzero, so both make the result false.
        const std::string cmd =
            "python3 -c " +
            ShellQuote("import json,sys\nd=json.load(open(sys.argv[1]))\n"
                       "sys.exit(0 if eval(sys.argv[2]) else 3)") +
            " " + ShellQuote(dir_ + "/out") + " " + ShellQuote(expr);
        return std::system(cmd.c_str()) == 0;
    }

    std::string dir_;
};

const std::string kJobB = "root/cimv2:Test_Job.Id=\"b\"";

TEST_F(Cli, TextOutputForEachOperation)
{
    Outcome ein = Run({"ein", "root/cimv2:Test_Job"});
    EXPECT_EQ(ein.exit, 0) << ein.err;
    EXPECT_EQ(ein.out, "root/cimv2:Test_Job.Id=\"a\"\nroot/cimv2:Test_Job.Id=\"b\"\n");
    // The provider's own prints never reach the tool's output.
    EXPECT_NE(ein.err.find("HostTest noise"), std::string::npos);

    // The Note value has a double quote, a backslash, a newline and a tab, so one property covers
    // the four escapes of the text format.
    Outcome gi = Run({"gi", kJobB});
    EXPECT_EQ(gi.exit, 0) << gi.err;
    EXPECT_EQ(gi.out, "instance of Test_Job {\n"
                      "    Id = \"b\";\n"
                      "    Count = 7;\n"
                      "    Flag = false;\n"
                      "    Note = \"say \\\"hi\\\"\\\\\\n\\ttab\";\n"
                      "    Age = \"00000001020304.500000:000\";\n"
                      "    Codes = {7, 8};\n"
                      "};\n");

    Outcome ei = Run({"ei", "root/cimv2:Test_Job"});
    EXPECT_EQ(ei.exit, 0);
    // Comparing the position with 0 checks a prefix: the output must begin with job a.
    EXPECT_EQ(ei.out.find("instance of Test_Job {\n    Id = \"a\";"), 0u);
    // The two newlines before the second instance require a blank line between instances.
    EXPECT_NE(ei.out.find("\n\ninstance of Test_Job {\n    Id = \"b\";"), std::string::npos);

    Outcome cm = Run({"--user", "alice", "cm", kJobB, "Probe"});
    EXPECT_EQ(cm.exit, 0) << cm.err;
    EXPECT_EQ(cm.out.find("ReturnValue = 7;\nTarget = instance of Test_Job {\n    Id = \"b\";"), 0u)
        << cm.out;
    EXPECT_NE(cm.out.find("    Codes = {7, 8};\n};\nUser = \"alice\";\n"), std::string::npos);
}

TEST_F(Cli, JsonOutputParsesWithTypedValues)
{
    // ASSERT ends the test here, since JsonHolds would otherwise judge the output of a failed run.
    ASSERT_EQ(Run({"--json", "ei", "root/cimv2:Test_Job"}).exit, 0);
    EXPECT_TRUE(JsonHolds("d['status']=={'code':0,'name':'CIM_ERR_OK','message':None}"));
    EXPECT_TRUE(JsonHolds("[i['properties']['Id'] for i in d['instances']]==['a','b']"));
    EXPECT_TRUE(JsonHolds("d['instances'][1]['properties']=={'Id':'b','Count':7,'Flag':False,"
                          "'Note':'say \"hi\"\\\\\\n\\ttab','Age':'00000001020304.500000:000',"
                          "'Codes':[7,8]}"));
    EXPECT_TRUE(JsonHolds("d['instances'][0]['path']=='root/cimv2:Test_Job.Id=\"a\"'"));

    ASSERT_EQ(Run({"--json", "ein", "root/cimv2:Test_Job"}).exit, 0);
    EXPECT_TRUE(JsonHolds("d['paths']==['root/cimv2:Test_Job.Id=\"a\"','root/cimv2:Test_Job.Id=\"b\"']"));

    ASSERT_EQ(Run({"--json", "--properties", "Id,Count", "gi", kJobB}).exit, 0);
    // In Python False == 0 is true, so only "is" tells a JSON false from the number 0. Flag is
    // expected although --properties names just Id and Count.
    EXPECT_TRUE(JsonHolds("d['instance']['properties']['Flag'] is False"));

    ASSERT_EQ(Run({"--json", "--user", "alice", "cm", kJobB, "Probe"}).exit, 0);
    EXPECT_TRUE(JsonHolds("d['returnValue']==7 and d['outArgs']['User']=='alice' and "
                          "d['outArgs']['Target']['properties']['Codes']==[7,8]"));
}

TEST_F(Cli, MethodArgumentsAreTypedByTableOrSuffix)
{
    // A suffix after the colon sets the type and is dropped from the name: N:uint16=5 comes back
    // as the number 5 under N, while Plain=5 has no suffix and stays the string '5'.
    ASSERT_EQ(Run({"--json", "cm", kJobB, "Echo", "Plain=5", "N:uint16=5", "B:boolean=true",
                   "S:sint32=-3", "R:real64=0.5", "T:datetime=00000000000500.000000:000",
                   "Q=say \"x\""})
                  .exit,
              0);
    EXPECT_TRUE(JsonHolds("d['outArgs']=={'Plain':'5','N':5,'B':True,'S':-3,'R':0.5,"
                          "'T':'00000000000500.000000:000','Q':'say \"x\"'}"));
    EXPECT_TRUE(JsonHolds("d['returnValue']==7"));

    // Parameters the tool knows get their type from its table.
    ASSERT_EQ(Run({"--json", "--class", "CIM_ConcreteJob", "cm",
                   "root/cimv2:CIM_ConcreteJob.Id=\"b\"", "RequestStateChange", "RequestedState=5",
                   "TimeoutPeriod=00000000000500.000000:000", "Other=5"})
                  .exit,
              0);
    // RequestedState and Other are both given as 5 without a suffix, but only RequestedState
    // becomes a number.
    EXPECT_TRUE(JsonHolds("d['outArgs']=={'RequestedState':5,'TimeoutPeriod':"
                          "'00000000000500.000000:000','Other':'5'}"));
}

TEST_F(Cli, ProviderFailureGivesCodeMessageAndExitOne)
{
    Outcome fail = Run({"cm", kJobB, "Fail"});
    EXPECT_EQ(fail.exit, 1);
    EXPECT_EQ(fail.out, "");
    // The text is searched for and not compared whole, because standard error also carries what
    // the provider prints.
    EXPECT_NE(fail.err.find("cmpihost: CMPI status 7 (CIM_ERR_NOT_SUPPORTED): Method Not Supported\n"),
              std::string::npos);

    // The path is well formed but names no job, so this is a provider failure with exit 1 and not
    // a usage error. JSON mode still writes a full document, with a null instance, and repeats the
    // message on standard error.
    Outcome json = Run({"--json", "gi", "root/cimv2:Test_Job.Id=\"zz\""});
    EXPECT_EQ(json.exit, 1);
    EXPECT_TRUE(JsonHolds("d['status']=={'code':6,'name':'CIM_ERR_NOT_FOUND','message':'No such job'}"
                          " and d['instance'] is None"));
    EXPECT_NE(json.err.find("CMPI status 6 (CIM_ERR_NOT_FOUND): No such job"), std::string::npos);

    // Passing false leaves out the fixture's own --provider, so the nonexistent path is the only
    // one given.
    Outcome load = Run({"--json", "--provider", "/nonexistent/lib.so", "ein", "ns:Test_Job"}, false);
    EXPECT_EQ(load.exit, 1);
    EXPECT_TRUE(JsonHolds("d['status']['code']==1 and 'cannot load' in d['status']['message']"));
}

TEST_F(Cli, UsageErrorsExitTwo)
{
    // Each entry breaks one rule of the command line. For example, 70000 is above the uint16
    // maximum of 65535, ns:Test_Job.Id="open lacks its closing quote, and --properties is refused
    // for ein although gi accepts it.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate", "ns:Test_Job"},
        {"ei"},
        {"ei", "ns:Test_Job.Id=unquoted"},
        {"gi", "ns:Test_Job.Id=\"open"},
        {"cm", kJobB},
        {"cm", kJobB, "Echo", "N:uint16=70000"},
        {"cm", kJobB, "Echo", "N:widget=1"},
        {"cm", kJobB, "Echo", "NoEquals"},
        {"ein", "ns:Test_Job", "extra"},
        {"--bogus", "ein", "ns:Test_Job"},
        {"--user"},
        {"--properties", "A", "ein", "ns:Test_Job"},
    };
    for (const auto &args : cases) {
        std::string joined;
        for (const auto &a : args)
            joined += a + " ";
        SCOPED_TRACE(joined);
        // The provider options are still added here, so no case fails merely for lack of a
        // provider.
        const Outcome o = Run(args);
        EXPECT_EQ(o.exit, 2);
        EXPECT_EQ(o.out, "");
        EXPECT_NE(o.err.find("cmpihost: "), std::string::npos);
    }
}

TEST_F(Cli, HelpGoesToStandardOutput)
{
    const Outcome o = Run({"--help"}, false);
    EXPECT_EQ(o.exit, 0);
    EXPECT_EQ(o.out.find("usage: cmpihost"), 0u);
}

TEST_F(Cli, DefaultsToTheProductProvider)
{
    corvex::test::WriteFile("/tmp/ConcreteJob.ini", "");
    const Outcome o = Run({"--json", "ein", "root/cimv2:CIM_ConcreteJob"}, false);
    // The exit code is not checked: the test asks only that the library loads and that paths is a
    // list, which may be empty.
    EXPECT_EQ(o.err.find("cannot load"), std::string::npos) << o.err;
    EXPECT_TRUE(JsonHolds("d['operation']=='ein' and isinstance(d['paths'], list)")) << o.out;
}

}  // namespace
