// The process table comes from /proc, read in the broker's own process: no
// program, no pipe, no environment or PATH, no wait on another process to
// end. Each process costs one small read (two for one without a command
// line that is not a kernel thread); its owner is read only for a process
// whose line matches. The process that matched is kept: while it is the
// same process and still matches, a check reads only its three files
// (command line, owner, start time) instead of the table.
//
// The lines are those "ps -x" printed when the refresh still ran it (with
// LC_ALL=C): arguments joined by blanks, "[name]" without a command line,
// bytes ps does not print replaced as ps replaces them, cut where ps cuts.
#include "ProcessLister.h"

#include "io/UniqueFd.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/statfs.h>
#include <unistd.h>
#include <vector>

namespace corvex::store {
namespace {

constexpr long kProcMagic = 0x9fa0;  // PROC_SUPER_MAGIC
// ps writes a line of at most this many bytes, and shows at most one byte
// less of a command line.
constexpr std::size_t kLineSize = 131072;
constexpr std::size_t kArgumentsSize = kLineSize - 1;
// The columns after PID in "ps -x", each with the blank before it: TTY (8),
// STAT (4), TIME (6), and the blank before COMMAND.
constexpr std::size_t kOtherColumns = 1 + 8 + 1 + 4 + 1 + 6 + 1;
constexpr std::size_t kSmallFileSize = 4096;
constexpr unsigned long kKernelThreadFlag = 0x00200000;  // PF_KTHREAD

struct DirCloser {
    void operator()(DIR *dir) const { ::closedir(dir); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// Reads at most size bytes of a file below the /proc folder into buffer;
// the byte count, or -1 when it cannot be opened or read (its process ended).
ssize_t ReadProcFile(int proc, const char *path, char *buffer, std::size_t size)
{
    UniqueFd fd(::openat(proc, path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd)
        return -1;
    std::size_t done = 0;
    while (done < size) {
        const std::size_t wanted = size - done;
        const ssize_t n = ::read(fd.get(), buffer + done, wanted);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        done += static_cast<std::size_t>(n);
        // These files hand out at once all they hold that fits: a short read
        // is the end, and saves the read that would return 0.
        if (static_cast<std::size_t>(n) < wanted)
            break;
    }
    return static_cast<ssize_t>(done);
}

// What ps prints for a byte in the C locale.
char Printable(unsigned char c)
{
    if (c < 0x20 || c == 0x7f)
        return '.';
    if (c >= 0x80)
        return '?';
    return static_cast<char>(c);
}

// ps's command line from the raw bytes of /proc/<pid>/cmdline (n > 0):
// trailing NULs go, the other NULs and the newlines become blanks, and one
// last blank goes when the text does not end in a NUL (a rewritten title).
std::string Arguments(char *raw, std::size_t n)
{
    std::size_t end = n;
    while (end > 0 && raw[end - 1] == '\0')
        --end;
    for (std::size_t i = 0; i < end; ++i) {
        if (raw[i] == '\0' || raw[i] == '\n')
            raw[i] = ' ';
    }
    if (end == n && raw[n - 1] == ' ')
        --end;
    std::string text(end, '\0');
    for (std::size_t i = 0; i < end; ++i)
        text[i] = Printable(static_cast<unsigned char>(raw[i]));
    return text.empty() ? "?" : text;
}

// ps's PID column is as wide as the largest process id can be.
std::size_t PidWidth(int proc)
{
    char text[32];
    const ssize_t n = ReadProcFile(proc, "sys/kernel/pid_max", text, sizeof text);
    long max = 0;
    if (n > 0)
        std::from_chars(text, text + n, max);
    std::size_t digits = 0;
    for (; max > 0; max /= 10)
        ++digits;
    return digits >= 3 ? digits : 5;
}

// What the lister takes from /proc/<pid>/stat.
struct Stat {
    const char *name = nullptr;  // between the first '(' and the last ')'
    std::size_t nameSize = 0;
    char state = 0;              // the 3rd field
    unsigned long flags = 0;     // the 9th
    unsigned long long startTime = 0;  // the 22nd
    bool started = false;        // startTime was read
};

bool ParseStat(const char *stat, std::size_t n, Stat &out)
{
    const char *end = stat + n;
    const char *open = static_cast<const char *>(std::memchr(stat, '(', n));
    const char *close = end;
    while (close > stat && close[-1] != ')')
        --close;
    if (open == nullptr || close <= open + 1)
        return false;
    --close;  // at the name's last ')', which the name itself may hold
    out.name = open + 1;
    out.nameSize = static_cast<std::size_t>(close - open - 1);
    const char *p = close + 1;
    for (int field = 3; field <= 22; ++field) {
        while (p < end && *p == ' ')
            ++p;
        const char *value = p;
        while (p < end && *p != ' ')
            ++p;
        if (field == 3)
            out.state = value < p ? *value : 0;
        else if (field == 9)
            std::from_chars(value, p, out.flags);
        else if (field == 22)
            out.started = value < p && std::from_chars(value, p, out.startTime).ec == std::errc();
    }
    return true;
}

// Reads and parses /proc/<pid>/stat.
bool ReadStat(int proc, long pid, char (&buffer)[kSmallFileSize], Stat &stat)
{
    char path[48];
    std::snprintf(path, sizeof path, proc == AT_FDCWD ? "/proc/%ld/stat" : "%ld/stat", pid);
    const ssize_t n = ReadProcFile(proc, path, buffer, sizeof buffer);
    return n > 0 && ParseStat(buffer, static_cast<std::size_t>(n), stat);
}

// "[name]", and " <defunct>" for a zombie.
void NameLine(const Stat &stat, std::string &line)
{
    line.assign(1, '[');
    for (std::size_t i = 0; i < stat.nameSize; ++i)
        line += Printable(static_cast<unsigned char>(stat.name[i]));
    line += ']';
    if (stat.state == 'Z')
        line += " <defunct>";
}

// The name line from /proc/<pid>/stat; false when it cannot be read, or
// when kernelOnly asks for a kernel thread and the process is none.
bool NameLine(int proc, long pid, std::string &line, bool kernelOnly = false)
{
    char buffer[kSmallFileSize];
    Stat stat;
    if (!ReadStat(proc, pid, buffer, stat))
        return false;
    if (kernelOnly && (stat.flags & kKernelThreadFlag) == 0)
        return false;
    NameLine(stat, line);
    return true;
}

// ps's command column from a non-empty command line, cut where ps cuts.
// pidWidth: read when first needed.
void CommandLine(int proc, char *raw, std::size_t n, std::size_t &pidWidth, std::string &line)
{
    line = Arguments(raw, n);
    if (line.size() + kOtherColumns + 3 > kLineSize) {
        if (pidWidth == 0)
            pidWidth = PidWidth(proc);
        if (line.size() > kLineSize - kOtherColumns - pidWidth)
            line.resize(kLineSize - kOtherColumns - pidWidth);
    }
}

bool Matches(const std::string &command, const char *pattern)
{
    return command.find(pattern) != std::string::npos && command.find("/bin/grep") == std::string::npos;
}

// The ids of kthreadd's children, every kernel thread but kthreadd itself,
// sorted; empty where the kernel does not list children. buffer: scratch.
std::vector<long> KernelThreads(int proc, char *buffer, std::size_t size)
{
    std::vector<long> ids;
    const ssize_t n = ReadProcFile(proc, "2/task/2/children", buffer, size);
    const char *p = buffer;
    const char *end = buffer + (n > 0 ? n : 0);
    if (n == static_cast<ssize_t>(size)) {
        while (end > p && end[-1] != ' ')
            --end;  // the last id may be cut
    }
    while (p < end) {
        long id = 0;
        const auto parsed = std::from_chars(p, end, id);
        if (parsed.ec != std::errc())
            break;
        ids.push_back(id);
        p = parsed.ptr;
        while (p < end && *p == ' ')
            ++p;
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

// The processes that last matched, one slot per pattern's hash (patterns
// that share a slot take turns). A slot is three separate atomics, so a
// reader may see one writer's id with another's start time or key: the
// fast answer checks everything it relies on against /proc, so such a mix
// costs a scan, never a wrong answer. No lock: a child forked while another
// thread wrote a slot has nothing to wait for.
struct Slot {
    std::atomic<std::uint64_t> key{0};  // 0: empty
    std::atomic<long> pid{0};
    std::atomic<unsigned long long> startTime{0};
};
constexpr std::size_t kSlots = 8;
Slot g_slots[kSlots];
std::atomic<unsigned long> g_tableReads{0};

std::uint64_t PatternKey(const char *pattern)
{
    std::uint64_t hash = 14695981039346656037ULL;  // FNV-1a
    for (const char *c = pattern; *c != '\0'; ++c)
        hash = (hash ^ static_cast<unsigned char>(*c)) * 1099511628211ULL;
    return hash == 0 ? 1 : hash;
}

Slot &SlotFor(std::uint64_t key) { return g_slots[key % kSlots]; }

void Keep(std::uint64_t key, const ProcessIdentity &identity)
{
    Slot &slot = SlotFor(key);
    slot.key.store(0, std::memory_order_relaxed);
    slot.pid.store(identity.pid, std::memory_order_relaxed);
    slot.startTime.store(identity.startTime, std::memory_order_relaxed);
    slot.key.store(key, std::memory_order_release);
}

void Forget(std::uint64_t key)
{
    std::uint64_t expected = key;
    SlotFor(key).key.compare_exchange_strong(expected, 0, std::memory_order_relaxed);
}

bool IsProc(int fd)
{
    struct statfs fs {};
    return ::fstatfs(fd, &fs) == 0 && static_cast<long>(fs.f_type) == kProcMagic;
}

// True when the kept process is still the one that matched and still
// matches, as the scan would see it: its command column holds the pattern
// and its effective user is self. The start time is read last: the same
// start time then means the same process was there throughout the reads.
bool KeptStillMatches(std::uint64_t key, const char *pattern, uid_t self)
{
    Slot &slot = SlotFor(key);
    if (slot.key.load(std::memory_order_acquire) != key)
        return false;
    const long pid = slot.pid.load(std::memory_order_relaxed);
    const unsigned long long startTime = slot.startTime.load(std::memory_order_relaxed);
    if (pid <= 0)
        return false;

    const UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!proc || !IsProc(proc.get()))
        return false;
    char path[48];
    std::snprintf(path, sizeof path, "%ld/cmdline", pid);
    // Most command lines fit the small buffer; a longer one is read whole.
    char small[kSmallFileSize];
    std::unique_ptr<char[]> large;
    char *raw = small;
    ssize_t n = ReadProcFile(proc.get(), path, small, sizeof small);
    if (n == static_cast<ssize_t>(sizeof small)) {
        large.reset(new char[kArgumentsSize]);
        raw = large.get();
        n = ReadProcFile(proc.get(), path, raw, kArgumentsSize);
    }
    if (n < 0)
        return false;
    std::string line;
    std::size_t pidWidth = 0;
    if (n > 0)
        CommandLine(proc.get(), raw, static_cast<std::size_t>(n), pidWidth, line);
    uid_t user = 0;
    if (n > 0 && (!Matches(line, pattern) || !EffectiveUser(pid, user) || user != self))
        return false;
    char buffer[kSmallFileSize];
    Stat stat;
    if (!ReadStat(proc.get(), pid, buffer, stat) || !stat.started || stat.startTime != startTime)
        return false;
    if (n > 0)
        return true;
    // No command line: a kernel thread or a zombie, shown by its name.
    NameLine(stat, line);
    return Matches(line, pattern) && EffectiveUser(pid, user) && user == self;
}

}  // namespace

bool Identify(long pid, ProcessIdentity &identity)
{
    char buffer[kSmallFileSize];
    Stat stat;
    if (!ReadStat(AT_FDCWD, pid, buffer, stat) || !stat.started)
        return false;
    identity.pid = pid;
    identity.startTime = stat.startTime;
    return true;
}

void KeepMatch(const char *pattern, const ProcessIdentity &identity)
{
    if (pattern != nullptr)
        Keep(PatternKey(pattern), identity);
}

unsigned long TableReads() { return g_tableReads.load(std::memory_order_relaxed); }

bool ForEachProcess(const std::function<bool(long pid, const std::string &command)> &visit)
{
    const int fd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    Dir dir(::fdopendir(fd));
    if (!dir) {
        ::close(fd);
        return false;
    }
    struct statfs fs {};
    // Anything else on /proc (nothing, an empty folder) would list no process.
    if (::fstatfs(fd, &fs) != 0 || static_cast<long>(fs.f_type) != kProcMagic)
        return false;

    const std::unique_ptr<char[]> raw(new char[kArgumentsSize]);
    // A kernel thread costs one read (its name) instead of two.
    const std::vector<long> kernelThreads = KernelThreads(fd, raw.get(), kArgumentsSize);
    std::size_t pidWidth = 0;  // read when a line is long enough to be cut
    std::string line;
    for (;;) {
        errno = 0;
        const dirent *entry = ::readdir(dir.get());
        if (entry == nullptr)
            return errno == 0;
        const char *name = entry->d_name;
        const char *nameEnd = name + std::strlen(name);
        long pid = 0;
        const auto parsed = std::from_chars(name, nameEnd, pid);
        if (name == nameEnd || parsed.ec != std::errc() || parsed.ptr != nameEnd || pid <= 0)
            continue;

        if (std::binary_search(kernelThreads.begin(), kernelThreads.end(), pid) &&
            NameLine(fd, pid, line, true)) {
            if (visit(pid, line))
                return true;
            continue;
        }
        char path[48];
        std::snprintf(path, sizeof path, "%ld/cmdline", pid);
        const ssize_t n = ReadProcFile(fd, path, raw.get(), kArgumentsSize);
        if (n < 0)
            continue;
        if (n == 0) {
            if (!NameLine(fd, pid, line))
                continue;
        } else {
            CommandLine(fd, raw.get(), static_cast<std::size_t>(n), pidWidth, line);
        }
        if (visit(pid, line))
            return true;
    }
}

bool EffectiveUser(long pid, uid_t &user)
{
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%ld/status", pid);
    char status[kSmallFileSize];
    const ssize_t n = ReadProcFile(AT_FDCWD, path, status, sizeof status - 1);
    if (n <= 0)
        return false;
    status[n] = '\0';
    // "Uid:" real, effective, saved, file system
    const char *uid = std::strstr(status, "\nUid:");
    if (uid == nullptr)
        return false;
    const char *end = status + n;
    const char *p = uid + 5;
    for (int field = 0; field < 2; ++field) {
        while (p < end && (*p == '\t' || *p == ' '))
            ++p;
        unsigned long value = 0;
        const auto parsed = std::from_chars(p, end, value);
        if (parsed.ec != std::errc() || parsed.ptr == p)
            return false;
        p = parsed.ptr;
        if (field == 1)
            user = static_cast<uid_t>(value);
    }
    return true;
}

Listing FindProcess(const char *pattern)
{
    if (pattern == nullptr)
        return Listing::Failed;
    try {
        const uid_t self = ::geteuid();
        const std::uint64_t key = PatternKey(pattern);
        if (KeptStillMatches(key, pattern, self))
            return Listing::Listed;
        g_tableReads.fetch_add(1, std::memory_order_relaxed);
        long match = 0;
        const bool read = ForEachProcess([&](long pid, const std::string &command) {
            uid_t user = 0;
            if (Matches(command, pattern) && EffectiveUser(pid, user) && user == self)
                match = pid;
            return match != 0;
        });
        ProcessIdentity identity;
        if (read && match != 0 && Identify(match, identity))
            Keep(key, identity);
        else
            Forget(key);
        if (!read)
            return Listing::Failed;
        return match != 0 ? Listing::Listed : Listing::NotListed;
    } catch (...) {
        return Listing::Failed;  // out of memory
    }
}

}  // namespace corvex::store
