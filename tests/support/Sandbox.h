// The private sandbox of a test process or a soak run: new mount and network
// namespaces with empty tmpfs on /tmp, /var, /mnt and /usr/local/bin, loopback
// up. As root, or through an unprivileged user namespace.
#ifndef CORVEX_TEST_SANDBOX_H
#define CORVEX_TEST_SANDBOX_H

#include <string>
#include <vector>

namespace corvex::test {

// Moves the calling process (before it starts threads) into the sandbox.
// keepPaths (absolute paths of existing files or folders) and the working
// folder stay reachable at their own paths when they lie under a covered
// folder. False, with the reason on standard error, when it cannot.
bool EnterSandbox(const std::vector<std::string> &keepPaths);

}  // namespace corvex::test

#endif
