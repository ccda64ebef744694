// gtest main that first moves the process into a private sandbox: new mount
// and network namespaces, fresh tmpfs on the product's fixed folders, and the
// loopback interface up. Build and source folders that lie under one of the
// covered folders are bound back at their own paths.
#include "Sandbox.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Source and build folders stay reachable at their own paths.
bool EnterSandbox()
{
    return corvex::test::EnterSandbox({corvex::test::SourceDir(), corvex::test::BinaryDir()});
}

bool ListingOnly(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--gtest_list_tests") == 0)
            return true;
    }
    return false;
}

}  // namespace

int main(int argc, char **argv)
{
    // Every host in the tests, and every cmpihost they start, is as strict
    // as a real broker about object lifetimes.
    setenv("CMPIHOST_STRICT", "1", 1);
    if (!ListingOnly(argc, argv) && !EnterSandbox())
        return 1;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
