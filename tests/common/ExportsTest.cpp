// The provider library exports exactly the names brokers and the controller's
// firmware components call, and carries its SONAME.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "TestSupport.h"

namespace {

// Inspects the built provider library from outside by running nm and readelf and parsing their
// text output. RunCommand collects a command's standard output through a pipe and ignores its exit
// status, so a failing tool shows up as missing text in the calling test. It appends by byte count
// because fread does not terminate the buffer.
std::string RunCommand(const std::string &command)
{
    std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen(command.c_str(), "r"), pclose);
    EXPECT_NE(pipe, nullptr) << command;
    std::string out;
    char buf[4096];
    size_t n;
    while (pipe && (n = fread(buf, 1, sizeof buf, pipe.get())) > 0)
        out.append(buf, n);
    return out;
}

TEST(Exports, DynamicSymbolsAreExactlyTheProviderInterface)
{
    // The comparison works in both directions: a missing name and an extra export both fail, so a
    // deliberate change to the exports needs an edit here.
    const std::set<std::string> expected = {
        // broker entry points
        "Corvex_ConcreteJobProvider_Create_InstanceMI",
        "Corvex_ConcreteJobProvider_Create_MethodMI",
        "Corvex_ConcreteJobProvider_Create_IndicationMI",
        "Corvex_ConcreteJobProviderCleanup",
        "Corvex_ConcreteJobProviderMethodCleanup",
        "Corvex_ConcreteJobProviderEnumInstanceNames",
        "Corvex_ConcreteJobProviderEnumInstances",
        "Corvex_ConcreteJobProviderGetInstance",
        "Corvex_ConcreteJobProviderCreateInstance",
        "Corvex_ConcreteJobProviderModifyInstance",
        "Corvex_ConcreteJobProviderDeleteInstance",
        "Corvex_ConcreteJobProviderExecQuery",
        "Corvex_ConcreteJobProviderInvokeMethod",
        // job store
        "AppendConcreteJob_list",
        "free_ConcreteJob_data",
        "free_Error_data",
        "free_ConcreteJob_list",
        "enum_all_ConcreteJob",
        "get_ConcreteJob_data",
        "FillConcreteJob",
        "FillErrorData",
        "UpdateJobStatus",
        "UpdateNTPStatus",
        "InitializeJob",
        "DeleteJob",
        "getTimeLimit",
        "ModifyPowerOnTime",
        // porting layer
        "GetFirmwareStatus",
        "DownloadFirmwareImage",
        "CimFlasher",
        "textOutputFlag",
        "tftp_cmd_get",
        "tftp_cmd_put",
        // CIM object builders
        "_makePath_ConcreteJob",
        "_makeInst_ConcreteJob",
        "_makeInst_Error",
    };
    const std::string lib = corvex::test::ProviderLibrary();
    // Undefined symbols have no address column; leaving them out keeps three fields per line,
    // which the extraction loop relies on.
    std::istringstream lines(RunCommand("nm -D --defined-only '" + lib + "'"));
    std::set<std::string> exported;
    std::string address, type, name;
    while (lines >> address >> type >> name) {
        // The version node itself shows as an absolute symbol.
        if (type == "A")
            continue;
        // Cuts off a version suffix: "DeleteJob@@V1" becomes "DeleteJob". Without an "@", find
        // returns npos and the whole name is kept.
        exported.insert(name.substr(0, name.find('@')));
    }
    EXPECT_EQ(exported, expected);
}

TEST(Exports, LibraryHasItsSoname)
{
    const std::string dyn = RunCommand("readelf -d '" + std::string(corvex::test::ProviderLibrary()) + "'");
    // The closing bracket is part of the match, so a name ending in ".so.10" would not pass.
    EXPECT_NE(dyn.find("Library soname: [libcmpiCorvex_ConcreteJobProvider.so.1]"), std::string::npos)
        << dyn;
}

}  // namespace
