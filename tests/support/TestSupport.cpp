#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvex::test {

void WriteFile(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    ASSERT_TRUE(out.good()) << "cannot write " << path;
    out << content;
    out.close();
    ASSERT_TRUE(out.good()) << "cannot write " << path;
}

std::optional<std::string> ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in.good())
        return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool FileExists(const std::string &path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

void RemoveFile(const std::string &path) { std::remove(path.c_str()); }

void InstallCommand(const std::string &name, const std::string &script)
{
    const std::string path = "/usr/local/bin/" + name;
    WriteFile(path, script);
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
}

bool IsBoundBack(const std::string &path)
{
    for (const std::string kept : {BinaryDir(), SourceDir()}) {
        if (kept == path || (kept.size() > path.size() && kept.compare(0, path.size(), path) == 0 &&
                             kept[path.size()] == '/'))
            return true;
    }
    return false;
}

void ResetSandbox()
{
    namespace fs = std::filesystem;
    for (const char *dir : {"/tmp", "/var", "/mnt", "/usr/local/bin"}) {
        std::error_code ec;
        for (const auto &entry : fs::directory_iterator(dir, ec)) {
            const std::string p = entry.path().string();
            if (IsBoundBack(p))
                continue;
            fs::remove_all(entry.path(), ec);
        }
    }
}

std::string CaptureStdout(const std::function<void()> &fn)
{
    std::fflush(stdout);
    char path[] = "/tmp/stdout-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    const int saved = dup(1);
    dup2(fd, 1);
    fn();
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(fd);
    std::string out = ReadFile(path).value_or("");
    unlink(path);
    return out;
}

const char *SourceDir() { return CORVEX_SOURCE_DIR; }
const char *BinaryDir() { return CORVEX_BINARY_DIR; }
const char *ProviderLibrary() { return CORVEX_PROVIDER_LIBRARY; }

}  // namespace corvex::test
