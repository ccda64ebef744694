// Store lock: exclusion between threads and processes, bounded waits, and
// the descriptor's life.
#include "FirmwareServices.h"
#include "PlatformTestSupport.h"
#include "base/StorePaths.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>

namespace corvex::test {
namespace {

// Checks GetFileLock and ReleaseFileLock on the job store, where mode 1 is the one that succeeds.
// The lock is a flock on a file beside the store, so two helpers look at it from outside: one
// tries to take it through a new description, the other counts this process's descriptors on it.
// Tests with a second process pass single bytes through pipes to fix the order of steps, and the
// child reports by its exit status. The fixture empties the folders and resets the timeout before
// each test.
constexpr const char *kStore = CONCRETE_JOB_STORE;
const std::string kLockFile = std::string(CONCRETE_JOB_STORE) + ".lock";

struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() { EXPECT_EQ(pipe2(fd, O_CLOEXEC), 0); }
    ~Pipe()
    {
        for (int f : fd)
            if (f >= 0)
                close(f);
    }
    // For the reading side: a writer that dies then shows as end of file.
    void KeepReadEnd()
    {
        // After a fork the parent has a copy of the write end too; while that is open, Get would
        // block for ever if the child died before writing.
        close(fd[1]);
        fd[1] = -1;
    }
    bool Put(char c) { return write(fd[1], &c, 1) == 1; }
    char Get()
    {
        char c = 0;
        // Waits for a byte. End of file or an error gives a null byte, which no test sends.
        return read(fd[0], &c, 1) == 1 ? c : '\0';
    }
    // A byte already written, without waiting.
    bool HasByte()
    {
        // The flags belong to the open description, which a forked process shares, so the old ones
        // are put back after the one read.
        const int flags = fcntl(fd[0], F_GETFL);
        fcntl(fd[0], F_SETFL, flags | O_NONBLOCK);
        char c = 0;
        const bool got = read(fd[0], &c, 1) == 1;
        fcntl(fd[0], F_SETFL, flags);
        return got;
    }
};

// True when an outside description can take the lock file right now.
bool LockFileFree()
{
    // flock conflicts between descriptions even inside one process, so this new one is refused
    // while the library holds the lock. Closing it also drops the lock that the trial may have
    // taken. A lock file that cannot be opened counts as free.
    const int fd = open(kLockFile.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return true;
    const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free;
}

// Descriptors of this process open on the lock file, and whether all are close-on-exec.
int LockFileDescriptors(bool &allCloseOnExec)
{
    allCloseOnExec = true;
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    while (dirent *e = readdir(dir)) {
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        char target[4096];
        // readlink adds no terminator, hence the spare byte. The entries for the folder itself and
        // its parent are no links, so they fail here and stoi below sees only numbers.
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        target[n] = '\0';
        if (kLockFile == target) {
            ++count;
            allCloseOnExec = allCloseOnExec && (fcntl(std::stoi(e->d_name), F_GETFD) & FD_CLOEXEC) != 0;
        }
    }
    closedir(dir);
    return count;
}

using FileLock = FwServicesTest;

TEST_F(FileLock, SecondThreadWaitsForTheHolder)
{
    ASSERT_EQ(GetFileLock(kStore, 1), 0);
    std::atomic<bool> started{false};
    std::atomic<bool> released{false};
    int second = -1;
    bool sawRelease = false;
    std::thread waiter([&] {
        started = true;
        second = GetFileLock(kStore, 1);
        sawRelease = released.load();
        if (second == 0)
            ReleaseFileLock(kStore, 1);
    });
    while (!started)
        std::this_thread::yield();
    // Lets the waiter reach its wait; the order is proven by the flag, not by time.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Set before the release: if it were set after, the waiter could take the freed lock first and
    // read false although the order was right.
    released = true;
    EXPECT_EQ(ReleaseFileLock(kStore, 1), 0);
    // The join puts the waiter's writes to the plain variables before the reads that follow.
    waiter.join();
    EXPECT_EQ(second, 0);
    EXPECT_TRUE(sawRelease) << "the second thread took the lock while the first held it";
}

TEST_F(FileLock, SecondProcessWaitsForTheHolder)
{
    ASSERT_EQ(GetFileLock(kStore, 1), 0);
    Pipe started;
    Pipe released;
    const pid_t child = ForkChild([&] {
        started.Put('s');
        if (GetFileLock(kStore, 1) != 0)
            return 2;
        // The parent writes its byte before it releases, so a child that got the lock in order
        // finds the byte already there and need not wait for it.
        const bool inOrder = released.HasByte();
        ReleaseFileLock(kStore, 1);
        return inOrder ? 0 : 3;
    });
    ASSERT_GT(child, 0);
    started.KeepReadEnd();
    ASSERT_EQ(started.Get(), 's');
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(released.Put('r'));
    EXPECT_EQ(ReleaseFileLock(kStore, 1), 0);
    EXPECT_EQ(WaitExit(child), 0) << "2: child got no lock; 3: child took it while the parent held it";
}

TEST_F(FileLock, ForkedChildNeitherReleasesNorHoldsTheParentsLock)
{
    ASSERT_EQ(GetFileLock(kStore, 1), 0);
    Pipe checked;
    Pipe finish;
    const pid_t child = ForkChild([&] {
        // The child starts with a copy of the parent's memory and descriptors, yet the lock
        // remains the parent's, so both calls have to fail.
        if (ReleaseFileLock(kStore, 1) == 0)
            return 2;
        FwSim_SetLockTimeoutMs(50);
        if (GetFileLock(kStore, 1) == 0)
            return 3;
        checked.Put('c');
        finish.Get();  // stay alive while the parent releases
        return 0;
    });
    ASSERT_GT(child, 0);
    checked.KeepReadEnd();
    // WaitExit runs only when the check fails. On the good path the child is still waiting for the
    // finish byte, and waiting for its exit here would never end.
    ASSERT_EQ(checked.Get(), 'c') << "child exit status " << WaitExit(child);
    EXPECT_FALSE(LockFileFree()) << "the child's release dropped the parent's lock";
    EXPECT_EQ(ReleaseFileLock(kStore, 1), 0);
    // A flock is shared by descriptors copied in a fork and lasts until it is unlocked or the last
    // copy is closed. Closing only the parent's copy could therefore leave it held by the child.
    EXPECT_TRUE(LockFileFree()) << "the living child still holds the lock";
    finish.Put('f');
    EXPECT_EQ(WaitExit(child), 0) << "2: child released the parent's lock; 3: child took a held lock";
}

TEST_F(FileLock, WaitEndsAtTheTimeoutWhileAnotherProcessHolds)
{
    Pipe locked;
    Pipe finish;
    const pid_t child = ForkChild([&] {
        if (GetFileLock(kStore, 1) != 0)
            return 2;
        locked.Put('l');
        finish.Get();
        return 0;
    });
    ASSERT_GT(child, 0);
    locked.KeepReadEnd();
    ASSERT_EQ(locked.Get(), 'l') << "child exit status " << WaitExit(child);

    bool cloexec = true;
    const int fdsBefore = LockFileDescriptors(cloexec);
    FwSim_SetLockTimeoutMs(100);
    EXPECT_NE(GetFileLock(kStore, 1), 0);
    // -1 takes back the forced 100 ms, so the next wait gets its limit from the environment. SetUp
    // of the next test clears the variable.
    FwSim_SetLockTimeoutMs(-1);
    setenv("CORVEX_FWSERVICES_LOCK_TIMEOUT_MS", "100", 1);
    EXPECT_NE(GetFileLock(kStore, 1), 0);
    EXPECT_EQ(LockFileDescriptors(cloexec), fdsBefore) << "a failed wait leaked its descriptor";

    finish.Put('f');
    EXPECT_EQ(WaitExit(child), 0);
    // The child ended without a release; the kernel drops a flock when its last descriptor is
    // closed.
    EXPECT_EQ(GetFileLock(kStore, 1), 0) << "the holder's exit must free the lock";
    EXPECT_EQ(ReleaseFileLock(kStore, 1), 0);
}

TEST_F(FileLock, LocksASeparateFileNotTheStore)
{
    WriteFile(kStore, "[pid-1]\n");
    ASSERT_EQ(GetFileLock(kStore, 1), 0);
    const int storeFd = open(kStore, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(storeFd, 0);
    // Succeeds only when nothing else has locked the store's inode. The close below drops this
    // trial lock again.
    EXPECT_EQ(flock(storeFd, LOCK_EX | LOCK_NB), 0) << "the store's own inode is locked";
    close(storeFd);
    EXPECT_FALSE(LockFileFree());
    struct stat st {};
    ASSERT_EQ(stat(kLockFile.c_str(), &st), 0);
    // The mask keeps the permission, set-id and sticky bits and drops the file type.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(ReleaseFileLock(kStore, 1), 0);
}

TEST_F(FileLock, HeldDescriptorIsCloseOnExecAndClosedOnRelease)
{
    ASSERT_EQ(GetFileLock(kStore, 1), 0);
    bool cloexec = false;
    // The flag is also true when no descriptor is found, so it has meaning only together with this
    // count of 1.
    EXPECT_EQ(LockFileDescriptors(cloexec), 1);
    EXPECT_TRUE(cloexec) << "commands started under the lock would inherit it";
    EXPECT_EQ(ReleaseFileLock(kStore, 1), 0);
    EXPECT_EQ(LockFileDescriptors(cloexec), 0);
}

TEST_F(FileLock, RefusesBadCallsWithoutTouchingAHeldLock)
{
    EXPECT_NE(ReleaseFileLock(kStore, 1), 0) << "release without holding";
    for (int mode : {0, 2, -1, 3}) {
        SCOPED_TRACE(mode);
        EXPECT_NE(GetFileLock(kStore, mode), 0);
    }
    EXPECT_NE(GetFileLock(nullptr, 1), 0);
    EXPECT_NE(GetFileLock("", 1), 0);
    EXPECT_NE(ReleaseFileLock(nullptr, 1), 0);
    EXPECT_NE(GetFileLock("/no/such/dir/store.ini", 1), 0);

    ASSERT_EQ(GetFileLock(kStore, 1), 0);
    FwSim_SetLockTimeoutMs(5000);
    EXPECT_NE(GetFileLock(kStore, 1), 0) << "the holder asking again must be refused, not left to wait";
    EXPECT_NE(ReleaseFileLock(kStore, 2), 0);
    EXPECT_NE(ReleaseFileLock("/tmp/other.ini", 1), 0);
    // The calls with the wrong mode and the wrong path were refused, and neither may have dropped
    // the lock on the way.
    EXPECT_FALSE(LockFileFree());
    EXPECT_EQ(ReleaseFileLock(kStore, 1), 0);
    EXPECT_NE(ReleaseFileLock(kStore, 1), 0) << "second release";
    EXPECT_TRUE(LockFileFree());
}

}  // namespace
}  // namespace corvex::test
