// The sandbox every test process (and the soak program) starts in: new mount
// and network namespaces, fresh tmpfs on the product's fixed folders, and the
// loopback interface up. Files and folders to keep that lie under one of the
// covered folders are bound back at their own paths.
#include "Sandbox.h"

#include <cerrno>
#include <cstdio>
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

const char *const kCovered[] = {"/tmp", "/var", "/mnt", "/usr/local/bin"};
#ifdef FIRMWARE_KEYS_DIR
// The firmware key folder lies outside those; the machine's own keys never
// reach a test.
const char *const kKeyFolder = FIRMWARE_KEYS_DIR;
#else
const char *const kKeyFolder = "/etc/corvex/firmware-keys";
#endif

bool WriteSmall(const char *path, const std::string &text)
{
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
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

bool Fail(const char *what)
{
    std::fprintf(stderr, "sandbox: %s: %s\n", what, std::strerror(errno));
    return false;
}

}  // namespace

namespace corvex::test {

bool EnterSandbox(const std::vector<std::string> &keepPaths)
{
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    int flags = CLONE_NEWNS | CLONE_NEWNET;
    if (uid != 0)
        flags |= CLONE_NEWUSER;
    if (unshare(flags) != 0)
        return Fail("unshare (needs root or unprivileged user namespaces)");
    if (uid != 0) {
        WriteSmall("/proc/self/setgroups", "deny");
        if (!WriteSmall("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !WriteSmall("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return Fail("user namespace maps");
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return Fail("make mounts private");

    // Opened inside the new namespace, before the covering mounts: a bind
    // source must be a mount of the namespace it goes into.
    struct Keep {
        std::string path;
        bool directory;
        int fd;
    };
    std::vector<Keep> keep;
    const auto remember = [&keep](const std::string &path) {
        int fd = open(path.c_str(), O_PATH | O_CLOEXEC);
        if (fd < 0)
            return;
        struct stat st {};
        if (fstat(fd, &st) != 0) {
            close(fd);
            return;
        }
        keep.push_back({path, S_ISDIR(st.st_mode), fd});
    };
    for (const std::string &path : keepPaths)
        remember(path);
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) != nullptr)
        remember(cwd);

    for (const char *dir : kCovered) {
        MakeDirs(dir);
        const char *opts = std::strcmp(dir, "/tmp") == 0 ? "mode=1777" : "mode=0755";
        if (mount("tmpfs", dir, "tmpfs", MS_NOSUID | MS_NODEV, opts) != 0)
            return Fail(dir);
    }
    // Without root on the machine the folder cannot be made where it is
    // missing; then there is none to hide.
    MakeDirs(kKeyFolder);
    struct stat keyFolder {};
    if (mount("tmpfs", kKeyFolder, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0 &&
        stat(kKeyFolder, &keyFolder) == 0)
        return Fail(kKeyFolder);
    for (const Keep &k : keep) {
        for (const char *dir : kCovered) {
            if (!Under(k.path, dir))
                continue;
            if (k.directory) {
                MakeDirs(k.path);
            } else {
                // A file is bound onto an empty file of its own name.
                MakeDirs(k.path.substr(0, k.path.rfind('/')));
                const int made = open(k.path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
                if (made >= 0)
                    close(made);
            }
            const std::string src = "/proc/self/fd/" + std::to_string(k.fd);
            if (mount(src.c_str(), k.path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
                return Fail(k.path.c_str());
        }
    }
    for (const Keep &k : keep)
        close(k.fd);
    if (getcwd(cwd, sizeof cwd) != nullptr && chdir(cwd) != 0)
        return Fail("chdir");

    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock >= 0) {
        struct ifreq ifr {};
        std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
        if (ioctl(sock, SIOCGIFFLAGS, &ifr) == 0) {
            ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
            ioctl(sock, SIOCSIFFLAGS, &ifr);
        }
        close(sock);
    }
    return true;
}

}  // namespace corvex::test
