// The built cmpihost command line serving the sample job store through the
// provider, as an operator runs it.
#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "CimTestSupport.h"

// Starts the built command-line program as a child process and judges it by its exit code and by
// what it writes to standard output and standard error. RunCli waits for the child to end and then
// reads both files, while Watch leaves it running so that a test can change the store meanwhile.
// The small JSON parser turns replies into a tree that the tests search by member name. Each test
// starts from a fresh copy of the sample store, since requests may rewrite it. The children get
// this process's environment through the variable declared here.
extern char **environ;

namespace {

using namespace corvex::test;

// An exit code of -1 means the program was not started. A child ended by a signal reports 128 plus
// the signal number.
struct CliRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// The CLI's command line with the provider library.
std::vector<std::string> CliArgv(const std::vector<std::string> &args)
{
    // The provider option comes first and the caller's arguments follow, so a test names just the
    // verb with its options.
    std::vector<std::string> argv = {std::string(BinaryDir()) + "/host/cmpihost", "--provider",
                                     ProviderLibrary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// Runs the CLI with the provider library, no shell in between.
CliRun RunCli(const std::vector<std::string> &args)
{
    std::vector<std::string> argv = CliArgv(args);
    std::vector<char *> cargv;
    // The pointers lead into the strings of argv, which must therefore stay alive and unchanged
    // until the spawn is done.
    for (std::string &a : argv)
        cargv.push_back(&a[0]);
    // The spawn call finds the end of the argument list by this null pointer.
    cargv.push_back(nullptr);

    // The names are fixed and truncated by each run, so two runs must not overlap. The watch uses
    // files of its own and can live beside a run.
    const char *outPath = "/tmp/cli.out";
    const char *errPath = "/tmp/cli.err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Keeping the streams in separate files lets a test prove that nothing but the reply reaches
    // standard output.
    posix_spawn_file_actions_addopen(&actions, 2, errPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    CliRun run;
    pid_t pid = -1;
    // The first argument is used as a path as it stands, without a search through PATH.
    const int spawned = posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0) << "cannot start " << argv[0];
    // There is no child to wait for, so the result goes back with its exit code still at -1.
    if (spawned != 0)
        return run;
    int status = 0;
    // The files are complete only once the child has ended, so the wait comes before reading them.
    waitpid(pid, &status, 0);
    // A child killed by signal 9 gives 137, which cannot be taken for one of the small codes the
    // tests expect.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = ReadFile(outPath).value_or("");
    run.err = ReadFile(errPath).value_or("");
    return run;
}

// Just enough JSON to read the CLI's output: a strict parser into a tree.
struct Json {
    enum class Kind { Null, Bool, Number, String, Array, Object } kind = Kind::Null;
    std::string text;  // String; Number as written; Bool "true"/"false"
    std::vector<Json> items;
    std::map<std::string, Json> members;

    // Returns null for an unknown name and also for a value that is not an object. The pointer
    // leads into this tree and is valid while the tree lives.
    const Json *member(const std::string &name) const
    {
        auto it = members.find(name);
        return kind == Kind::Object && it != members.end() ? &it->second : nullptr;
    }
};

class JsonParser {
public:
    explicit JsonParser(const std::string &s) : s_(s) {}

    // Every top-level value of the text.
    bool ParseAll(std::vector<Json> &out)
    {
        // Blanks are skipped before each look at the end, so the newline after a document does not
        // start another value.
        for (Skip(); i_ < s_.size(); Skip()) {
            Json v;
            if (!Value(v))
                return false;
            out.push_back(std::move(v));
        }
        // A text without any value counts as a failure. Several documents in a row are accepted,
        // so callers check the number themselves.
        return !out.empty();
    }

private:
    void Skip()
    {
        // The cast is needed because isspace is undefined for negative values, which bytes above
        // 0x7F can be as plain char.
        while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_])))
            ++i_;
    }
    bool Eat(char c)
    {
        // Blanks are passed over even when the character does not match. That is harmless, since
        // they have no meaning between tokens.
        Skip();
        if (i_ < s_.size() && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    bool Word(const char *w, Json &v, Json::Kind kind)
    {
        const std::string word(w);
        // The comparison stops at the end of the text, so a cut-off word such as tru is a mismatch
        // and not a read past the end.
        if (s_.compare(i_, word.size(), word) != 0)
            return false;
        i_ += word.size();
        v.kind = kind;
        v.text = word;
        return true;
    }
    bool String(std::string &out)
    {
        if (!Eat('"'))
            return false;
        while (i_ < s_.size()) {
            const char c = s_[i_++];
            if (c == '"')
                return true;
            // JSON wants control characters escaped. Through the cast, the bytes of UTF-8
            // characters count as 0x80 and above and pass.
            if (static_cast<unsigned char>(c) < 0x20)
                return false;
            if (c != '\\') {
                out += c;
                continue;
            }
            // A backslash as the very last character has nothing to escape.
            if (i_ >= s_.size())
                return false;
            const char e = s_[i_++];
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u':
                // All four hex digits must be there before they are looked at.
                if (i_ + 4 > s_.size())
                    return false;
                for (int k = 0; k < 4; ++k)
                    if (!std::isxdigit(static_cast<unsigned char>(s_[i_ + k])))
                        return false;
                // An escape for U+0041 thus stays six characters long and does not become the
                // letter A, so a test has to compare with the escaped form.
                out += "\\u" + s_.substr(i_, 4);  // kept as written
                i_ += 4;
                break;
            default: return false;
            }
        }
        // The text ended before the closing quote.
        return false;
    }
    // The first character after the blanks decides the kind. Arrays and objects call back into
    // this method for their parts, and any failure inside ends the whole parse.
    bool Value(Json &v)
    {
        Skip();
        if (i_ >= s_.size())
            return false;
        const char c = s_[i_];
        if (c == '"') {
            v.kind = Json::Kind::String;
            return String(v.text);
        }
        if (c == '{') {
            ++i_;
            v.kind = Json::Kind::Object;
            // The empty object is handled here because the loop below demands at least one member.
            if (Eat('}'))
                return true;
            do {
                std::string name;
                Json member;
                // The three steps run from left to right and stop at the first failure. After a
                // comma a name is required, so a trailing comma before the brace is refused.
                if (!String(name) || !Eat(':') || !Value(member))
                    return false;
                // If a name occurs twice, the later value replaces the earlier one.
                v.members[name] = std::move(member);
            } while (Eat(','));
            return Eat('}');
        }
        if (c == '[') {
            ++i_;
            v.kind = Json::Kind::Array;
            if (Eat(']'))
                return true;
            do {
                Json item;
                if (!Value(item))
                    return false;
                v.items.push_back(std::move(item));
            } while (Eat(','));
            return Eat(']');
        }
        if (c == 't')
            return Word("true", v, Json::Kind::Bool);
        if (c == 'f')
            return Word("false", v, Json::Kind::Bool);
        if (c == 'n')
            return Word("null", v, Json::Kind::Null);
        const std::size_t begin = i_;
        if (s_[i_] == '-')
            ++i_;
        while (i_ < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[i_])) || s_[i_] == '.' ||
                                  s_[i_] == 'e' || s_[i_] == 'E' || s_[i_] == '+' || s_[i_] == '-'))
            ++i_;
        // The run must hold something and end in a digit, so a lone minus sign and 1. are both
        // refused. The first test also catches every character that starts no value.
        if (i_ == begin || !std::isdigit(static_cast<unsigned char>(s_[i_ - 1])))
            return false;
        v.kind = Json::Kind::Number;
        // The number stays text, so tests compare it as a string, for example with "0".
        v.text = s_.substr(begin, i_ - begin);
        return true;
    }

    // Only a reference is kept, so the text must outlive the parser. A temporary string is fine
    // when the parse happens in the same expression.
    const std::string &s_;
    std::size_t i_ = 0;
};

// Puts the sample store in place before each test, so changes made by one test do not reach the
// next.
class HostCli : public ::testing::Test {
protected:
    void SetUp() override
    {
        CORVEX_SKIP_IF_UNABLE(OwnProgramsUnavailable());
        ::unsetenv("DEBUG_PROVIDER");
        const auto sample = ReadFile(std::string(SourceDir()) + "/samples/ConcreteJob.ini");
        ASSERT_TRUE(sample.has_value());
        WriteFile(cim::kStore, *sample);
    }
};

TEST_F(HostCli, EnumerateInstancesAsJsonListsTheSampleJobs)
{
    const CliRun run = RunCli({"ei", "root/cimv2:CIM_ConcreteJob", "--json"});
    ASSERT_EQ(run.exitCode, 0) << run.err;

    std::vector<Json> documents;
    ASSERT_TRUE(JsonParser(run.out).ParseAll(documents)) << "not JSON:\n" << run.out;
    ASSERT_EQ(documents.size(), 1U) << run.out;
    const Json &doc = documents[0];
    const Json *status = doc.member("status");
    // The assertion stops the test before the null pointer of a missing member could be followed.
    ASSERT_TRUE(status != nullptr && status->member("code") != nullptr) << run.out;
    EXPECT_EQ(status->member("code")->text, "0");
    const Json *list = doc.member("instances");
    ASSERT_TRUE(list != nullptr && list->kind == Json::Kind::Array) << run.out;
    std::vector<const Json *> instances;
    for (const Json &item : list->items)
        instances.push_back(&item);
    // The set gives the IDs without regard to order. It would hide a duplicate, which is why the
    // number of instances is checked too.
    std::set<std::string> ids;
    for (const Json *inst : instances) {
        const Json *cls = inst->member("className");
        ASSERT_NE(cls, nullptr) << run.out;
        EXPECT_EQ(cls->text, "CIM_ConcreteJob");
        const Json *properties = inst->member("properties");
        ASSERT_NE(properties, nullptr) << run.out;
        const Json *id = properties->member("InstanceID");
        ASSERT_NE(id, nullptr) << run.out;
        ASSERT_EQ(id->kind, Json::Kind::String);
        ids.insert(id->text);
        const Json *state = properties->member("JobState");
        ASSERT_NE(state, nullptr) << run.out;
        // The state has to be printed as a bare number, not as a quoted string.
        EXPECT_EQ(state->kind, Json::Kind::Number);
    }
    EXPECT_EQ(instances.size(), 4U);
    EXPECT_EQ(ids, (std::set<std::string>{"Corvex:FirmwareUpdate:4242", "Corvex:SNTP:1",
                                          "Corvex:PowerOnTime:1", "Corvex:clpjob:7"}));
    EXPECT_EQ(run.out.find("Check for Properties"), std::string::npos) << "provider output kept apart";
}

// The CIM text of a time in UTC, as the provider writes a job's last change.
std::string UtcText(std::time_t seconds)
{
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char text[32];
    // The microseconds are always zero and the offset is always that of UTC. Second 0 gives
    // 19700101000000.000000+000, 25 characters, which fits the buffer.
    std::strftime(text, sizeof text, "%Y%m%d%H%M%S.000000+000", &tm);
    return text;
}

// Every reply the kept table holds, to the byte: each store of the samples and
// the fixtures under each property list. A job the request itself finishes
// shows the request's time, which the table writes as <now>.
TEST_F(HostCli, EnumerateRepliesAreThoseOfTheKeptTable)
{
    const auto table = ReadFile(std::string(SourceDir()) + "/tests/fixtures/replies/enumerate.tsv");
    ASSERT_TRUE(table.has_value());
    std::size_t cases = 0;
    std::size_t from = 0;
    while (from < table->size()) {
        std::size_t end = table->find('\n', from);
        // The last line may lack its newline and is then taken up to the end of the table.
        if (end == std::string::npos)
            end = table->size();
        const std::string line = table->substr(from, end - from);
        // Moved on before the skip below, otherwise a comment or an empty line would be read for
        // ever.
        from = end + 1;
        if (line.empty() || line[0] == '#')
            continue;
        const std::size_t tab1 = line.find('\t');
        // On a line without any tab, tab1 + 1 wraps round to 0 and this search finds nothing
        // either, so the one check of tab2 covers both tabs.
        const std::size_t tab2 = line.find('\t', tab1 + 1);
        ASSERT_NE(tab2, std::string::npos) << line;
        const std::string store = line.substr(0, tab1);
        const std::string properties = line.substr(tab1 + 1, tab2 - tab1 - 1);
        // Everything after the second tab is the reply, further tabs included.
        const std::string expected = line.substr(tab2 + 1);
        SCOPED_TRACE(store + " " + properties);

        const auto text = ReadFile(std::string(SourceDir()) + "/" + store);
        ASSERT_TRUE(text.has_value());
        WriteFile(cim::kStore, *text);
        std::vector<std::string> args = {"--json"};
        // A dash in the second column stands for a request without a property list.
        if (properties != "-")
            args.insert(args.end(), {"--properties", properties});
        args.insert(args.end(), {"ei", "root/cimv2:CIM_ConcreteJob"});
        // The times before and after the run enclose every second that the request can have
        // stamped.
        const std::time_t before = std::time(nullptr);
        const CliRun run = RunCli(args);
        const std::time_t after = std::time(nullptr);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        std::string reply = run.out;
        ASSERT_TRUE(!reply.empty() && reply.back() == '\n');
        // The table holds replies without their line end, so the final newline is taken off before
        // comparing.
        reply.pop_back();
        // A run that crosses from one second to the next may show either, so each second in the
        // span is tried.
        for (std::time_t t = before; t <= after; ++t) {
            const std::string now = UtcText(t);
            // The search goes on from the spot just replaced. The marker holds no digits and
            // cannot match again, so the loop ends.
            for (std::size_t at = reply.find(now); at != std::string::npos; at = reply.find(now, at))
                reply.replace(at, now.size(), "<now>");
        }
        EXPECT_EQ(reply, expected);
        ++cases;
    }
    // The fixed count notices lines that were lost or skipped. It has to change whenever the table
    // gains or loses a case.
    EXPECT_EQ(cases, 36U);
}

TEST_F(HostCli, GetInstanceOfAnUnknownJobExitsWithTheFailure)
{
    // No shell is involved, so the quotes reach the program and are part of the object path.
    const CliRun run = RunCli({"gi", "root/cimv2:CIM_ConcreteJob.InstanceID=\"Corvex:NoSuch:1\""});
    EXPECT_NE(run.exitCode, 0);
    // The message may come on either stream, so both are searched together.
    EXPECT_NE((run.out + run.err).find("Get Instance Failed"), std::string::npos)
        << "stdout:\n" << run.out << "\nstderr:\n" << run.err;

    // The counterpart with a job from the sample shows that the failure above is due to the ID and
    // not to the form of the request.
    const CliRun known = RunCli({"gi", "root/cimv2:CIM_ConcreteJob.InstanceID=\"Corvex:clpjob:7\""});
    EXPECT_EQ(known.exitCode, 0) << known.err;
    EXPECT_NE(known.out.find("Corvex:clpjob:7"), std::string::npos) << known.out;
}

TEST_F(HostCli, RequestsWithoutAStoreLeaveAnEmptyOne)
{
    const std::string job = "root/cimv2:CIM_ConcreteJob.InstanceID=\"Corvex:clpjob:7\"";
    const std::vector<std::vector<std::string>> commands = {
        {"ein", "root/cimv2:CIM_ConcreteJob"},
        {"ei", "root/cimv2:CIM_ConcreteJob"},
        {"gi", job},
    };
    for (const auto &command : commands) {
        SCOPED_TRACE(command[0]);
        // Removed again for each command, because the one before has left an empty file.
        RemoveFile(cim::kStore);
        const CliRun run = RunCli(command);
        // Listing an empty store succeeds with no output, whereas a get has a job to find and
        // fails.
        EXPECT_EQ(run.exitCode, command[0] == "gi" ? 1 : 0) << run.err;
        EXPECT_EQ(run.out, "");
        // A missing file reads as no value, which differs from an empty text, so the comparison
        // also proves that the file exists.
        EXPECT_EQ(ReadFile(cim::kStore), std::optional<std::string>("")) << "no empty store left behind";
    }
}

TEST_F(HostCli, MethodCallsPrintTheReturnValueAndTheEmbeddedError)
{
    // The operator is given rights here. The user guest gets none and is refused further down.
    ASSERT_EQ(FwSim_AllowUser("operator", "3"), 0);
    const auto script = ReadFile(std::string(SourceDir()) + "/platform/poweron/SetPowerOnTime");
    ASSERT_TRUE(script.has_value());
    WriteFile("/usr/local/bin/SetPowerOnTime", *script);
    // The stop request runs this file as a command, so it needs the execute bits.
    ASSERT_EQ(::chmod("/usr/local/bin/SetPowerOnTime", 0755), 0);
    const std::string clp = "root/cimv2:CIM_ConcreteJob.InstanceID=\"Corvex:clpjob:7\"";
    const std::string pot = "root/cimv2:CIM_ConcreteJob.InstanceID=\"Corvex:PowerOnTime:1\"";

    const CliRun text = RunCli({"--user", "operator", "cm", clp, "GetError"});
    ASSERT_EQ(text.exitCode, 0) << text.err;
    // The whole text is compared, so the order of the properties, the indentation and the missing
    // quotes around numbers are all fixed.
    EXPECT_EQ(text.out, "ReturnValue = 0;\n"
                        "Error = instance of CIM_Error {\n"
                        "    ErrorType = 4;\n"
                        "    OwningEntity = \"Corvex\";\n"
                        "    Message = \"Firmware file not found on the server\";\n"
                        "    MessageID = \"CLP0042\";\n"
                        "    PerceivedSeverity = 2;\n"
                        "    ProbableCause = 7;\n"
                        "    ErrorSource = \"/admin1/system1\";\n"
                        "    ErrorSourceFormat = 1;\n"
                        "    OtherErrorSourceFormat = \"CLP target\";\n"
                        "    CIMStatusCode = 1;\n"
                        "};\n");

    const CliRun json = RunCli({"--json", "--user", "operator", "cm", clp, "GetError"});
    ASSERT_EQ(json.exitCode, 0) << json.err;
    std::vector<Json> documents;
    ASSERT_TRUE(JsonParser(json.out).ParseAll(documents) && documents.size() == 1) << json.out;
    const Json *returnValue = documents[0].member("returnValue");
    ASSERT_TRUE(returnValue != nullptr && returnValue->kind == Json::Kind::Number) << json.out;
    EXPECT_EQ(returnValue->text, "0");
    const Json *outArgs = documents[0].member("outArgs");
    // The conditional keeps a reply without outArgs from being followed through a null pointer and
    // lets the next assertion report it.
    const Json *error = outArgs != nullptr ? outArgs->member("Error") : nullptr;
    ASSERT_NE(error, nullptr) << json.out;
    EXPECT_EQ(error->member("className")->text, "CIM_Error");
    const Json *properties = error->member("properties");
    ASSERT_NE(properties, nullptr) << json.out;
    EXPECT_EQ(properties->member("MessageID")->text, "CLP0042");
    EXPECT_EQ(properties->member("ProbableCause")->kind, Json::Kind::Number);

    // The refusal is tried before the permitted stop, while the command's call record is still
    // empty.
    const CliRun refused =
        RunCli({"--user", "guest", "cm", pot, "RequestStateChange", "RequestedState=4"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err.find("cmpihost: CMPI status 2 (CIM_ERR_ACCESS_DENIED): User ID guest does not "
                               "have proper privileges\n"),
              std::string::npos)
        << refused.err;
    // An absent record and an empty one both count: the command was not run for the refused user.
    EXPECT_EQ(ReadFile("/var/lib/poweron/calls").value_or(""), "");

    const CliRun stopped =
        RunCli({"--user", "operator", "cm", pot, "RequestStateChange", "RequestedState=4"});
    ASSERT_EQ(stopped.exitCode, 0) << stopped.err;
    EXPECT_EQ(stopped.out, "ReturnValue = 0;\n");
    // One single line shows that the permitted request ran the command exactly once.
    EXPECT_EQ(ReadFile("/var/lib/poweron/calls").value_or(""), "15\n");
    // A new process reads the job, so the state 8 it prints must come from the store file and not
    // from memory.
    const CliRun job = RunCli({"gi", pot});
    EXPECT_NE(job.out.find("JobState = 8;"), std::string::npos) << job.out;
}

// The watch verb, started in the background: its standard output and
// error go to files the test reads while it runs.
class Watch {
public:
    explicit Watch(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = CliArgv(args);
        std::vector<char *> cargv;
        for (std::string &a : argv)
            cargv.push_back(&a[0]);
        cargv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, kOut, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, kErr, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // After a failed spawn the process ID is not reliable, so it is set back to the value that
        // the destructor skips.
        if (posix_spawn(&pid_, cargv[0], &actions, nullptr, cargv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Watch()
    {
        // The check matters because a kill with -1 goes to every process the caller may signal. A
        // test that stops early still gets its child ended and reaped here.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // A copy would kill and reap the same child a second time.
    Watch(const Watch &) = delete;
    Watch &operator=(const Watch &) = delete;

    // Waits (bounded) until the file holds the text.
    static bool WaitFor(const char *path, const std::string &text, int lines = 1)
    {
        // At most 2000 rounds with a pause of 10 milliseconds, about 20 seconds in all.
        for (int i = 0; i < 2000; ++i) {
            const std::string now = ReadFile(path).value_or("");
            std::size_t found = 0;
            // Each pass reads the whole file again and counts from its start, so the wanted number
            // is the total so far and not the number since the last call.
            for (std::size_t at = now.find(text); at != std::string::npos; at = now.find(text, at + 1))
                ++found;
            if (found >= static_cast<std::size_t>(lines))
                return true;
            ::usleep(10000);
        }
        return false;
    }
    // SIGINT, then the exit status.
    int Interrupt()
    {
        ::kill(pid_, SIGINT);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // The child has been reaped and its number may be given to another process, so the
        // destructor must not signal it again.
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    static constexpr const char *kOut = "/tmp/watch.out";
    static constexpr const char *kErr = "/tmp/watch.err";

private:
    pid_t pid_ = -1;
};

TEST_F(HostCli, WatchPrintsOneJsonLineAnIndicationUntilInterrupted)
{
    // The job exists before the watch starts, so it must not be reported as created.
    WriteFile(cim::kStore, cim::PlainJob("job-1", "Corvex:Other:1", 4, "Queued"));
    Watch watch({"--json", "--seconds", "60", "watch",
                 "SELECT * FROM CIM_InstIndication WHERE SourceInstance ISA CIM_ConcreteJob"});
    // The store may be changed only after this line has appeared, since an earlier change could
    // belong to the watch's starting state and bring no indication.
    ASSERT_TRUE(Watch::WaitFor(Watch::kErr, "cmpihost: watching")) << ReadFile(Watch::kErr).value_or("");
    WriteFile(cim::kStore, cim::PlainJob("job-1", "Corvex:Other:1", 7, "Done"));
    // The newline is written at the end of an indication, so finding it means that the line is
    // complete.
    ASSERT_TRUE(Watch::WaitFor(Watch::kOut, "\n"));
    // Emptying the store removes the job, which must bring the second line.
    WriteFile(cim::kStore, "");
    ASSERT_TRUE(Watch::WaitFor(Watch::kOut, "\n", 2));
    EXPECT_EQ(watch.Interrupt(), 0);

    const std::string out = ReadFile(Watch::kOut).value_or("");
    std::vector<std::string> classes;
    // Only text that ends in a newline is taken as a line, and each line must be one JSON document
    // by itself.
    for (std::size_t begin = 0, end; (end = out.find('\n', begin)) != std::string::npos; begin = end + 1) {
        std::vector<Json> docs;
        ASSERT_TRUE(JsonParser(out.substr(begin, end - begin)).ParseAll(docs)) << out;
        ASSERT_EQ(docs.size(), 1U);
        const Json *indication = docs[0].member("indication");
        ASSERT_TRUE(indication != nullptr && indication->member("className") != nullptr) << out;
        classes.push_back(indication->member("className")->text);
        const Json *properties = indication->member("properties");
        ASSERT_TRUE(properties != nullptr && properties->member("SourceInstance") != nullptr) << out;
    }
    // The order is that of the two store changes, first the new state and then the removal.
    EXPECT_EQ(classes, (std::vector<std::string>{"CIM_InstModification", "CIM_InstDeletion"}));
}

TEST_F(HostCli, WatchOfAFilterThatCannotBeServedExitsWithTheRefusal)
{
    const CliRun refused = RunCli({"watch", "SELECT * FROM CIM_AlertIndication"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.err.find("CIM_AlertIndication is not served"), std::string::npos) << refused.err;
    // A number of seconds that cannot be read is a usage error with exit code 2, distinct from the
    // 1 of a refused filter.
    const CliRun usage = RunCli({"--seconds", "soon", "watch", "SELECT * FROM CIM_InstCreation"});
    EXPECT_EQ(usage.exitCode, 2);
    // With zero seconds the watch ends by itself and successfully, which RunCli needs because it
    // waits without a limit.
    const CliRun timed = RunCli({"--seconds", "0", "watch", "SELECT * FROM CIM_InstCreation"});
    EXPECT_EQ(timed.exitCode, 0) << timed.err;
}

}  // namespace
