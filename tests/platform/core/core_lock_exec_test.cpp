// SPDX-License-Identifier: LGPL-2.1-or-later
// File locks between threads and processes, their timeout, and command execution.
#include <fcntl.h>
#include <kavicore.h>
#include <kavitest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using kavitest::Exists;
using kavitest::ReadFile;
using Clock = std::chrono::steady_clock;

class CoreLockTest : public kavitest::SandboxTest {
  protected:
    void SetUp() override {
        kavitest::SandboxTest::SetUp();
        path_ = vol().root() + "/test.lock";
    }
    // Takes the lock; -1 when not granted.
    int Take(int blWrite, int seconds) {
        int handle = -1;
        return KAVCFileLockTimeByFile(path_.c_str(), blWrite, seconds, &handle) ? handle : -1;
    }
    std::string path_;
};

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

struct Contention {
    const char *name;
    int holderWrite;
    int askerWrite;
    bool granted;
};
const Contention kContention[] = {
    {"shared with shared", 0, 0, true},
    {"shared blocks exclusive", 0, 1, false},
    {"exclusive blocks shared", 1, 0, false},
    {"exclusive blocks exclusive", 1, 1, false},
};

TEST_F(CoreLockTest, ExcludesThreads) {
    for (const auto &row : kContention) {
        SCOPED_TRACE(row.name);
        KAVCErrSetEx(0, "", 0);
        int held = Take(row.holderWrite, 0);
        ASSERT_GE(held, 0);
        auto [asked, code] = std::async(std::launch::async, [&] {
                                 int h = Take(row.askerWrite, 0);
                                 return std::pair(h, KAVCErrGet());
                             }).get();
        EXPECT_EQ(asked >= 0, row.granted);
        EXPECT_EQ(code, row.granted ? 0 : ERR_LOCK_TIMEOUT);
        EXPECT_EQ(KAVCErrGet(), 0);  // the error stayed on the asker's thread
        if (asked >= 0) {
            EXPECT_EQ(KAVCFileUnlockByFile(asked), 1);
        }
        EXPECT_EQ(KAVCFileUnlockByFile(held), 1);
    }
}

TEST_F(CoreLockTest, ExcludesProcesses) {
    for (const auto &row : kContention) {
        SCOPED_TRACE(row.name);
        int ready[2], done[2];
        ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(done, O_CLOEXEC), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int h = Take(row.holderWrite, 0);
            char c = h >= 0 ? 'y' : 'n';
            (void)!write(ready[1], &c, 1);
            (void)!read(done[0], &c, 1);
            _exit(h >= 0 && KAVCFileUnlockByFile(h) == 1 ? 0 : 1);
        }
        char c = 0;
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        ASSERT_EQ(c, 'y');
        int asked = Take(row.askerWrite, 0);
        EXPECT_EQ(asked >= 0, row.granted);
        if (!row.granted) {
            EXPECT_EQ(KAVCErrGet(), ERR_LOCK_TIMEOUT);
        }
        if (asked >= 0) KAVCFileUnlockByFile(asked);
        ASSERT_EQ(write(done[1], &c, 1), 1);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
        // Released by the other process: free again.
        int again = Take(1, 0);
        EXPECT_GE(again, 0);
        KAVCFileUnlockByFile(again);
    }
}

TEST_F(CoreLockTest, TimeoutAndLateGrant) {
    int held = Take(1, 0);
    ASSERT_GE(held, 0);
    auto t0 = Clock::now();
    EXPECT_EQ(Take(1, 1), -1);
    double waited = Seconds(t0);
    EXPECT_EQ(KAVCErrGet(), ERR_LOCK_TIMEOUT);
    EXPECT_GE(waited, 0.9);
    EXPECT_LE(waited, 1.6);

    // Released while the other waits: granted soon after, well before its deadline.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        KAVCFileUnlockByFile(held);
    });
    t0 = Clock::now();
    int late = Take(0, 5);
    waited = Seconds(t0);
    releaser.join();
    EXPECT_GE(late, 0);
    EXPECT_GE(waited, 0.25);
    EXPECT_LE(waited, 1.0);
    KAVCFileUnlockByFile(late);
}

// A child started while the lock is held does not inherit it.
TEST_F(CoreLockTest, ChildDoesNotKeepLock) {
    int held = Take(1, 0);
    ASSERT_GE(held, 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execl("/bin/sleep", "sleep", "30", static_cast<char *>(nullptr));
        _exit(127);
    }
    EXPECT_EQ(KAVCFileUnlockByFile(held), 1);
    int again = Take(1, 0);
    EXPECT_GE(again, 0);
    KAVCFileUnlockByFile(again);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

TEST_F(CoreLockTest, FileCreatedLinksRefusedBadHandles) {
    int h = Take(0, 0);
    ASSERT_GE(h, 0);
    EXPECT_TRUE(Exists(path_));
    EXPECT_EQ(fcntl(h, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(KAVCFileUnlockByFile(h), 1);
    EXPECT_EQ(KAVCFileUnlockByFile(h), 0);  // twice
    EXPECT_EQ(KAVCFileUnlockByFile(-1), 0);
    EXPECT_EQ(KAVCFileUnlockByFile(0), 0);  // not a lock handle: stdin stays open
    EXPECT_NE(fcntl(0, F_GETFD), -1);

    // A link planted at the path is not followed and nothing is created behind it.
    std::string target = vol().root() + "/elsewhere";
    std::string link = vol().root() + "/planted.lock";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    int handle = -1;
    EXPECT_EQ(KAVCFileLockTimeByFile(link.c_str(), 1, 0, &handle), 0);
    EXPECT_FALSE(Exists(target));
    std::string dir = vol().root() + "/adir";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    EXPECT_EQ(KAVCFileLockTimeByFile(dir.c_str(), 1, 0, &handle), 0);
}

// A lock file others may open is never used as it is: it is replaced by a fresh 0600 file
// of the effective user (a new inode, so whoever opened the old one holds nothing); one of
// ours that the umask only narrowed gets its mode set. A grant on a file that left the
// path meanwhile is not handed out.
TEST_F(CoreLockTest, LockFileIsOursAloneOrReplaced) {
    struct Row {
        const char *name;
        unsigned mode;
        uid_t owner;
        bool replaced;
    } rows[] = {
        {"readable by others", 0644, 0, true}, {"writable by the group", 0620, 0, true},
        {"another user's", 0600, 65534, true}, {"narrowed by the umask", 0400, 0, false},
        {"as it should be", 0600, 0, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        unlink(path_.c_str());
        kavitest::WriteFile(path_, "", static_cast<int>(row.mode));
        ASSERT_EQ(chown(path_.c_str(), row.owner, row.owner), 0);
        struct stat before {
        }, after{};
        ASSERT_EQ(stat(path_.c_str(), &before), 0);
        const int h = Take(1, 0);
        ASSERT_GE(h, 0);
        ASSERT_EQ(stat(path_.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode & 07777, 0600u);
        EXPECT_EQ(after.st_uid, geteuid());
        EXPECT_EQ(after.st_ino != before.st_ino, row.replaced);
        struct stat held {};
        ASSERT_EQ(fstat(h, &held), 0);
        EXPECT_EQ(held.st_ino, after.st_ino);  // the lock is on the file at the path
        EXPECT_EQ(KAVCFileUnlockByFile(h), 1);
    }

    // Someone removes the file while a lock is held on it: the next request locks the file
    // now at the path instead of waiting for one that guards nothing.
    const int orphan = Take(1, 0);
    ASSERT_GE(orphan, 0);
    ASSERT_EQ(unlink(path_.c_str()), 0);
    const int fresh = Take(1, 0);
    EXPECT_GE(fresh, 0);
    if (fresh >= 0) {
        EXPECT_EQ(KAVCFileUnlockByFile(fresh), 1);
    }
    EXPECT_EQ(KAVCFileUnlockByFile(orphan), 1);
}

// ---- Command execution ----

TEST(CoreExec, Results) {
    KAVI_REQUIRE_SANDBOX();
    const struct {
        const char *name;
        std::vector<std::string> argv;  // argv[0] is the program path
        int result;
    } rows[] = {
        {"success", {"/bin/true"}, 0},
        {"failure status", {"/bin/false"}, -1},
        {"other status", {"/bin/sh", "-c", "exit 3"}, -1},
        {"killed by a signal", {"/bin/sh", "-c", "kill -9 $$"}, -1},
        {"missing program", {"/nonexistent/program"}, -1},
        {"not executable", {"/etc/passwd"}, -1},
        {"no shell: arguments are passed as they are", {"/bin/test", "a b", "=", "a b"}, 0},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<char *> argv;
        for (const auto &a : row.argv) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        KAVCErrSetEx(0, "", 0);
        EXPECT_EQ(KAVCExecv(argv[0], argv.data(), 1), row.result);
        EXPECT_EQ(KAVCErrGet(), row.result == 0 ? 0 : ERR_EXEC_FAILED);
    }
}

// The child sees /dev/null on 0, 1 and 2 and no other descriptor of the caller, even one
// opened without close-on-exec; its output never reaches the caller's.
TEST(CoreExec, NoInheritedDescriptorsOutputDiscarded) {
    KAVI_REQUIRE_SANDBOX();
    const std::string fds = "/tmp/core_exec_fds", std_ = "/tmp/core_exec_std",
                      caught = "/tmp/core_exec_caught";
    int leaky = open("/etc/passwd", O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GE(leaky, 0);
    int catcher = open(caught.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(catcher, 0);
    fflush(stdout);
    fflush(stderr);
    int savedOut = dup(1), savedErr = dup(2);
    dup2(catcher, 1);
    dup2(catcher, 2);
    char *argv[] = {const_cast<char *>("sh"),
                    const_cast<char *>("-c"),
                    const_cast<char *>("ls /proc/self/fd > \"$1\"; "
                                       "readlink /proc/self/fd/0 /proc/self/fd/2 > \"$2\"; "
                                       "echo out; echo err >&2"),
                    const_cast<char *>("sh"),
                    const_cast<char *>(fds.c_str()),
                    const_cast<char *>(std_.c_str()),
                    nullptr};
    int rc = KAVCExecv("/bin/sh", argv, 1);
    dup2(savedOut, 1);
    dup2(savedErr, 2);
    for (int fd : {savedOut, savedErr, catcher, leaky}) close(fd);
    EXPECT_EQ(rc, 0);
    // ls itself holds one more descriptor (3) for reading the directory.
    EXPECT_EQ(ReadFile(fds), "0\n1\n2\n3\n");
    EXPECT_EQ(ReadFile(std_), "/dev/null\n/dev/null\n");
    EXPECT_EQ(ReadFile(caught), "");
}

}  // namespace
