#include "FuzzSandbox.h"

#include <cerrno>
#include <climits>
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

namespace corvex::fuzz {
namespace {

const char *const kCovered[] = {"/tmp", "/var", "/mnt", "/usr/local/bin"};

[[noreturn]] void Fail(const char *what)
{
    std::fprintf(stderr, "fuzz sandbox: %s: %s\n", what, std::strerror(errno));
    std::_Exit(1);
}

bool WriteSmall(const char *path, const std::string &text)
{
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

void MakeDirs(const std::string &path)
{
    for (std::size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/')
            mkdir(path.substr(0, i).c_str(), 0755);
    }
}

bool Under(const std::string &path, const std::string &dir)
{
    return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
                           path[dir.size()] == '/');
}

struct Keep {
    std::string path;
    bool directory;
    int fd;
};

// An existing file or folder named by a command-line word: the word itself or
// the value of a -flag=value. For a path not made yet (an artifact prefix),
// its folder.
void Remember(const std::string &word, std::vector<Keep> &keep)
{
    std::string candidate = word;
    if (!candidate.empty() && candidate[0] == '-') {
        const std::size_t eq = candidate.find('=');
        if (eq == std::string::npos)
            return;
        candidate = candidate.substr(eq + 1);
    }
    if (candidate.empty())
        return;
    char resolved[PATH_MAX];
    struct stat st {};
    if (realpath(candidate.c_str(), resolved) == nullptr || stat(resolved, &st) != 0) {
        const std::size_t slash = candidate.rfind('/');
        if (slash == std::string::npos)
            return;
        const std::string parent = slash == 0 ? "/" : candidate.substr(0, slash);
        if (realpath(parent.c_str(), resolved) == nullptr || stat(resolved, &st) != 0)
            return;
    }
    keep.push_back({resolved, S_ISDIR(st.st_mode), -1});
}

}  // namespace

void EnterSandbox(int argc, char **argv)
{
    std::vector<Keep> keep;
    char cwd[PATH_MAX];
    const bool haveCwd = getcwd(cwd, sizeof cwd) != nullptr;
    if (haveCwd)
        Remember(cwd, keep);
    for (int i = 1; i < argc; ++i)
        Remember(argv[i], keep);

    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    int flags = CLONE_NEWNS | CLONE_NEWNET;
    if (uid != 0)
        flags |= CLONE_NEWUSER;
    if (unshare(flags) != 0)
        Fail("unshare (needs root or unprivileged user namespaces)");
    if (uid != 0) {
        WriteSmall("/proc/self/setgroups", "deny");
        if (!WriteSmall("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !WriteSmall("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            Fail("user namespace maps");
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        Fail("make mounts private");
    // Opened inside the new namespace, before the covering mounts: a bind
    // source must be a mount of the namespace it goes into.
    for (Keep &k : keep)
        k.fd = open(k.path.c_str(), O_PATH | O_CLOEXEC);
    for (const char *dir : kCovered) {
        MakeDirs(dir);
        const char *opts = std::strcmp(dir, "/tmp") == 0 ? "mode=1777" : "mode=0755";
        if (mount("tmpfs", dir, "tmpfs", MS_NOSUID | MS_NODEV, opts) != 0)
            Fail(dir);
    }
    for (const Keep &k : keep) {
        for (const char *dir : kCovered) {
            if (k.fd < 0 || !Under(k.path, dir))
                continue;
            if (k.directory) {
                MakeDirs(k.path);
            } else {
                MakeDirs(k.path.substr(0, k.path.rfind('/')));
                const int made = open(k.path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
                if (made >= 0)
                    close(made);
            }
            const std::string src = "/proc/self/fd/" + std::to_string(k.fd);
            if (mount(src.c_str(), k.path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
                Fail(k.path.c_str());
        }
    }
    for (const Keep &k : keep) {
        if (k.fd >= 0)
            close(k.fd);
    }
    if (haveCwd && chdir(cwd) != 0)
        Fail("chdir");

    const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock >= 0) {
        struct ifreq ifr {};
        std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
        if (ioctl(sock, SIOCGIFFLAGS, &ifr) == 0) {
            ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
            ioctl(sock, SIOCSIFFLAGS, &ifr);
        }
        close(sock);
    }
}

}  // namespace corvex::fuzz
