// SPDX-License-Identifier: LGPL-2.1-or-later
// Run-time directories under a fresh /run and the per-volume metadata lock between two
// processes.
#include <kavitest.h>
#include <kavivolumesnapshot.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "kavitest_util.h"

namespace {

// Checks that run-time directories appear on demand with fixed modes, and that the metadata lock
// excludes other processes. The directory cases remove or block paths under /run, call the
// library, and inspect what stands there afterwards. The lock cases fork a child that takes the
// lock and reports through a pipe; only then does the parent time its own request. A handle of 0
// or more is a held lock and is given back with KAVCFileUnlockByFile.
constexpr char kRunLock[] = "/run/lock/volumesnap";
constexpr char kMetaLockDir[] = "/run/lock/volumesnap/volumesnap_meta_lock";
constexpr char kRunTmp[] = "/run/volumesnap";

class UtilsLockTest : public kavitest::SandboxTest {};

// The lock request needs no earlier setup call: it makes both directory levels and the lock file
// itself. The first assertion matters because directories left from before would make the later
// checks prove nothing.
TEST_F(UtilsLockTest, FirstLockRequestCreatesDirectoriesAndLockFile) {
    ASSERT_FALSE(kavitest::Exists(kRunLock));
    int handle = KAVIVolumeSnapLockMetaFile(vol().c_name(), 1);
    ASSERT_GE(handle, 0);
    EXPECT_TRUE(kavitest::IsDir(kRunLock));
    EXPECT_TRUE(kavitest::IsDir(kMetaLockDir));
    EXPECT_EQ(kavitest::ModeOf(kRunLock), 0755u);
    EXPECT_EQ(kavitest::ModeOf(kMetaLockDir), 0755u);
    EXPECT_TRUE(kavitest::Exists(std::string(kMetaLockDir) + "/" + vol().name() + ".lock"));
    EXPECT_EQ(kavitest::ModeOf(std::string(kMetaLockDir) + "/" + vol().name() + ".lock"), 0600u);
    EXPECT_EQ(KAVCFileUnlockByFile(handle), 1);

    // The other run-time directory, and both again once they exist.
    EXPECT_EQ(KAVIVolumeSnapCreateTmpVolumeSnapDir(), 1);
    EXPECT_TRUE(kavitest::IsDir(kRunTmp));
    EXPECT_EQ(kavitest::ModeOf(kRunTmp), 0755u);
    // An existing directory is a success too, with the same result 1 as a newly made one.
    EXPECT_EQ(KAVIVolumeSnapCreateTmpVolumeSnapDir(), 1);
    EXPECT_EQ(KAVIVolumeSnapCreateRunLockVolumeSnapDir(), 1);
    kavitest::ExpectLines({});
}

// A plain file in a run-time directory's place is kept under a name that says so, logged,
// and replaced by a directory of ours.
TEST_F(UtilsLockTest, PlainFileInPlaceOfRunTimeDirectoryIsMovedAside) {
    struct Row {
        const char *name;
        const char *blocked;  // a plain file here
        // Null for the metadata lock directory, where the lock request below does the replacing.
        int (*create)(void);  // the directory function concerned, or nullptr
    } rows[] = {
        {"run lock dir", kRunLock, KAVIVolumeSnapCreateRunLockVolumeSnapDir},
        {"metadata lock dir", kMetaLockDir, nullptr},
        {"run tmp dir", kRunTmp, KAVIVolumeSnapCreateTmpVolumeSnapDir},
    };
    for (const auto &row : rows) {
        // The wildcards also remove files moved aside by earlier rows, which the pattern given to
        // cat below could otherwise pick up.
        kavitest::Shell("rm -rf /run/lock/volumesnap* /run/volumesnap*");
        if (row.blocked == std::string(kMetaLockDir)) {
            // The blocked path is one level deeper here, so its parent must exist before a plain
            // file can be put there.
            ASSERT_EQ(KAVIVolumeSnapCreateRunLockVolumeSnapDir(), 1);
        }
        kavitest::WriteFile(row.blocked, "planted");
        kavitest::Log().Clear();
        if (row.create) {
            EXPECT_EQ(row.create(), 1) << row.name;
        }
        int handle = KAVIVolumeSnapLockMetaFile(vol().c_name(), 1);
        EXPECT_GE(handle, 0) << row.name;
        if (handle >= 0) KAVCFileUnlockByFile(handle);
        EXPECT_TRUE(kavitest::IsDir(row.blocked)) << row.name;
        EXPECT_EQ(kavitest::ModeOf(row.blocked), 0755u) << row.name;
        std::string out;
        // Two files moved aside would give "planted" twice, so the comparison also shows that
        // there is just one.
        kavitest::Shell(std::string("cat ") + row.blocked + ".untrusted-*", &out);
        EXPECT_EQ(out, "planted") << row.name;
        // Rows with a create function reach the library twice; the second call must find a proper
        // directory and move nothing.
        EXPECT_EQ(kavitest::Log().Count(std::string("Moved untrusted [") + row.blocked + "]"), 1u)
            << row.name << kavitest::Log().Dump();
    }
}

// Where nothing can be made (no /run/lock), the request fails and says so.
TEST_F(UtilsLockTest, RunTimeDirectoryThatCannotBeMadeFails) {
    // The library makes its own directories below /run/lock but not /run/lock itself, so removing
    // that parent is enough to make both calls fail.
    kavitest::Shell("rm -rf /run/lock");
    kavitest::SetSentinel();
    EXPECT_EQ(KAVIVolumeSnapCreateRunLockVolumeSnapDir(), -1);
    EXPECT_TRUE(kavitest::ErrorIs(ERR_CREATE_FAILED, "snapshot_utils"));
    kavitest::SetSentinel();
    EXPECT_EQ(KAVIVolumeSnapLockMetaFile(vol().c_name(), 1), -1);
    EXPECT_TRUE(kavitest::ErrorIs(ERR_CREATE_FAILED, "snapshot_utils"));
    kavitest::Shell("mkdir -m 1777 /run/lock");
    kavitest::ExpectLines({});
}

// A child process that holds one volume's metadata lock for a while.
class Holder {
  public:
    // Returns only once the child has reported 'L' or 'F', so locked() is settled and the lock is
    // already held when the caller goes on. If pipe or fork fails, locked() stays false.
    Holder(const std::string &vol, int blWrite, int holdMs) {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            int handle = KAVIVolumeSnapLockMetaFile(vol.c_str(), blWrite);
            char c = handle >= 0 ? 'L' : 'F';
            // Exit status 2 means the report could not be sent, 1 that locking or unlocking
            // failed, 0 that all went well. _exit keeps the child from running the exit handlers
            // it inherited from the test program.
            if (write(fds[1], &c, 1) != 1) _exit(2);
            if (handle < 0) _exit(1);
            usleep(static_cast<useconds_t>(holdMs) * 1000);
            _exit(KAVCFileUnlockByFile(handle) == 1 ? 0 : 1);
        }
        // Must come before the read: with the parent's copy of the write end open, a child that
        // died silently would leave the read waiting forever instead of returning 0.
        close(fds[1]);
        char c = 0;
        locked_ = read(fds[0], &c, 1) == 1 && c == 'L';
        close(fds[0]);
    }
    // Reaps the child even when a failed assertion leaves the loop body early.
    ~Holder() { Wait(); }
    bool locked() const { return locked_; }
    // Blocks until the child ends and reaps it once. After that pid_ is -1, so a further call
    // returns -1, which WIFEXITED does not take for a normal exit.
    int Wait() {
        int status = -1;
        if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_) pid_ = -1;
        return status;
    }

  private:
    pid_t pid_ = -1;
    bool locked_ = false;
};

TEST_F(UtilsLockTest, MetadataLockBetweenProcesses) {
    kavitest::Volume other(kavitest::UniqueVolumeName());
    using Ms = std::chrono::milliseconds;
    struct Row {
        const char *name;
        int childWrite;
        int holdMs;
        bool sameVolume;
        int parentWrite;
        bool parentGets;
        // The child's hold starts before the parent's clock, so a 700 ms hold may be seen as less,
        // hence 450. The 1900 limit stays below the 2 s timeout. Where the lock is shared or
        // unrelated, 600 is less than the 900 ms hold, so success cannot come from a release. The
        // writer that gives up must return by 2800, before the release at 2900.
        long minMs, maxMs;  // how long the parent's request takes
    } rows[] = {
        {"writer waits for writer's release", 1, 700, true, 1, true, 450, 1900},
        {"writer gives up after 2 s", 1, 2900, true, 1, false, 1700, 2800},
        {"reader waits for writer's release", 1, 700, true, 0, true, 450, 1900},
        {"writer waits for reader's release", 0, 700, true, 1, true, 450, 1900},
        {"readers share", 0, 900, true, 0, true, 0, 600},
        {"another volume is free", 1, 900, false, 1, true, 0, 600},
    };
    for (const auto &row : rows) {
        Holder child(vol().name(), row.childWrite, row.holdMs);
        ASSERT_TRUE(child.locked()) << row.name;
        const char *target = row.sameVolume ? vol().c_name() : other.c_name();
        auto t0 = std::chrono::steady_clock::now();
        int handle = KAVIVolumeSnapLockMetaFile(target, row.parentWrite);
        long ms = std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_EQ(handle >= 0, row.parentGets) << row.name << " handle " << handle;
        EXPECT_GE(ms, row.minMs) << row.name;
        EXPECT_LE(ms, row.maxMs) << row.name;
        if (handle >= 0) {
            EXPECT_EQ(KAVCFileUnlockByFile(handle), 1) << row.name;
        }
        // Waiting here frees the lock before the next row and shows that the child's own unlock
        // worked.
        int status = child.Wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << row.name;
    }
}

}  // namespace
