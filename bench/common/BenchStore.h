// What the store benchmarks share: a private /tmp for the store's fixed path,
// a generated store of n jobs and the floor they are measured against.
// Header-only, for bench/ targets.
#ifndef CORVEX_BENCH_STORE_H
#define CORVEX_BENCH_STORE_H

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <dirent.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iniparser.h>

#include "base/StorePaths.h"

namespace corvex::bench {

inline bool WriteSmall(const char *path, const std::string &text)
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// Moves the process into a private mount namespace with a fresh tmpfs on
// /tmp, so the store's fixed path is never the machine's own. As root, or
// through an unprivileged user namespace. False (with a message) when it
// cannot: the caller must then not run.
inline bool EnterPrivateTmp(const char *program)
{
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    int flags = CLONE_NEWNS;
    if (uid != 0)
        flags |= CLONE_NEWUSER;
    if (::unshare(flags) != 0) {
        std::fprintf(stderr, "%s: cannot make a private mount namespace: %s\n", program,
                     std::strerror(errno));
        return false;
    }
    if (uid != 0) {
        WriteSmall("/proc/self/setgroups", "deny");
        if (!WriteSmall("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !WriteSmall("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
            std::fprintf(stderr, "%s: cannot map the user namespace\n", program);
            return false;
        }
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
        std::fprintf(stderr, "%s: cannot mount a private /tmp: %s\n", program, std::strerror(errno));
        return false;
    }
    return true;
}

// A store of n jobs of every kind, none of which the purge removes and none
// of which starts a process: CLP jobs with error data, finished firmware
// updates and SNTP jobs with a long time before removal, running power-on-time
// jobs. False when the file cannot be written.
inline bool WriteStore(int n, const char *path = CONCRETE_JOB_STORE)
{
    FILE *f = std::fopen(path, "w");
    if (f == nullptr)
        return false;
    const long long now = static_cast<long long>(std::time(nullptr));
    for (int i = 0; i < n; ++i) {
        switch (i % 4) {
        case 0:
            std::fprintf(f,
                         "[clpjob-%d]\ninstanceid = Corvex:clpjob:%d\njobstate = 10\n"
                         "jobstatus = Failed\nerrortype = 4\nmessage = Disk full\n\n",
                         i, i);
            break;
        case 1:
            std::fprintf(f,
                         "[pid-%d]\ninstanceid = Corvex:FirmwareUpdate:%d\njobstate = 7\n"
                         "jobstatus = Process Complete\njobfinishtime = %lld\n"
                         "timebeforeremoval = 00000000990000.000000:000\n\n",
                         100000 + i, i, now);
            break;
        case 2:
            std::fprintf(f,
                         "[sntp-ntpd%d]\ninstanceid = Corvex:SNTP:%d\njobstate = 7\n"
                         "jobstatus = Completed\njobfinishtime = %lld\n\n",
                         i, i, now);
            break;
        default:
            std::fprintf(f,
                         "[powerontime-%d]\ninstanceid = Corvex:PowerOnTime:%d\njobstate = 4\n"
                         "jobstatus = Running\n\n",
                         i, i);
            break;
        }
    }
    return std::fclose(f) == 0;
}

// A daemon-like process (a sleep whose command line holds pattern()) for
// as long as the object lives: what a running SNTP job follows.
class LiveDaemon {
public:
    LiveDaemon() : pattern_("corvexbenchntpd" + std::to_string(::getpid()))
    {
        const std::string name = "/usr/sbin/" + pattern_;
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execl("/bin/sleep", name.c_str(), "3600", static_cast<char *>(nullptr));
            ::_exit(127);
        }
        ::close(ready[1]);
        char c;
        while (::read(ready[0], &c, 1) > 0) {  // end of file once it has started
        }
        ::close(ready[0]);
    }
    ~LiveDaemon()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    LiveDaemon(const LiveDaemon &) = delete;
    LiveDaemon &operator=(const LiveDaemon &) = delete;
    bool ok() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
    const std::string &pattern() const { return pattern_; }

private:
    std::string pattern_;
    pid_t pid_ = -1;
};

// The store of WriteStore with n jobs, the last of them a running SNTP job
// that looks for pattern.
inline bool WriteStoreWithRunningSntp(int n, const std::string &pattern,
                                      const char *path = CONCRETE_JOB_STORE)
{
    if (!WriteStore(n - 1, path))
        return false;
    FILE *f = std::fopen(path, "a");
    if (f == nullptr)
        return false;
    std::fprintf(f, "[sntp-%s]\ninstanceid = Corvex:SNTP:running\njobstate = 4\njobstatus = Running\n\n",
                 pattern.c_str());
    return std::fclose(f) == 0;
}

// The processes in the table, as a figure for the report.
inline int ProcessCount()
{
    DIR *dir = ::opendir("/proc");
    if (dir == nullptr)
        return 0;
    int n = 0;
    while (const dirent *entry = ::readdir(dir)) {
        if (entry->d_name[0] >= '1' && entry->d_name[0] <= '9')
            ++n;
    }
    ::closedir(dir);
    return n;
}

// The floor: one iniparser load of the store plus one dump of it. False when
// the store cannot be loaded or the dump not opened.
inline bool LoadAndDump(const char *store = CONCRETE_JOB_STORE, const char *dump = "/tmp/floor.ini")
{
    dictionary *d = iniparser_load(store);
    FILE *out = std::fopen(dump, "w");
    if (d == nullptr || out == nullptr) {
        if (out != nullptr)
            std::fclose(out);
        iniparser_freedict(d);
        return false;
    }
    iniparser_dump_ini(d, out);
    std::fclose(out);
    iniparser_freedict(d);
    return true;
}

// What another component does between two cycles of the changing store:
// appends one job whose time before removal ran out, for the next purge.
inline bool AppendExpiredJob(long serial, const char *path = CONCRETE_JOB_STORE)
{
    FILE *f = std::fopen(path, "a");
    if (f == nullptr)
        return false;
    std::fprintf(f, "[clpjob-x%ld]\ninstanceid = Corvex:clpjob:x%ld\njobstate = 7\njobstatus = Done\n"
                    "jobfinishtime = 1000000000\n\n",
                 serial, serial);
    return std::fclose(f) == 0;
}

// The store's bytes, read whole from offset 0; false when it cannot be read.
inline bool ReadWhole(std::string &out, const char *path = CONCRETE_JOB_STORE)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    out.clear();
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        out.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return n == 0;
}

// The reading floor: read the store and compare it with a kept copy of its
// bytes, the least a request on an unchanged store can do. False when it
// cannot be read or differs.
inline bool ReadAndCompare(const std::string &kept, const char *path = CONCRETE_JOB_STORE)
{
    std::string now;
    return ReadWhole(now, path) && now == kept;
}

}  // namespace corvex::bench

#endif
