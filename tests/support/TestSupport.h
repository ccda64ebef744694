// Helpers shared by the test binaries. Every test binary starts inside its own
// sandbox (sandbox_main.cpp): private mount and network namespaces with empty
// tmpfs on /tmp, /var, /mnt and /usr/local/bin, so the product's fixed paths
// are the test's own.
#ifndef CORVEX_TEST_SUPPORT_H
#define CORVEX_TEST_SUPPORT_H

#include <functional>
#include <optional>
#include <string>

namespace corvex::test {

// Writes (creating or replacing) a file; fails the test on error.
void WriteFile(const std::string &path, const std::string &content);
// The whole file, or nothing when it cannot be read.
std::optional<std::string> ReadFile(const std::string &path);
bool FileExists(const std::string &path);
void RemoveFile(const std::string &path);
// Installs an executable shell script as /usr/local/bin/<name>.
void InstallCommand(const std::string &name, const std::string &script);
// True for a folder the sandbox binds back (the build or source folder, or
// one of their parents), which a test that lists a covered folder must skip.
bool IsBoundBack(const std::string &path);
// Empties /tmp, /var and /mnt and /usr/local/bin of the sandbox (between tests).
void ResetSandbox();

// Runs fn with standard output (fd 1) going to a file; returns what was written.
std::string CaptureStdout(const std::function<void()> &fn);

// Build-time locations (absolute; still valid inside the sandbox).
const char *SourceDir();
const char *BinaryDir();
const char *ProviderLibrary();

}  // namespace corvex::test

#endif
