// SPDX-License-Identifier: LGPL-2.1-or-later
// The sandbox and the test support themselves: the file systems the runner provides, each
// volume kind, the system-log capture and the fixture's reset between tests.
#include <btrfsutil.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <string>

#include "kavitest.h"

namespace {

using kavitest::Volume;
using kavitest::VolumeKind;

// A failed statfs gives -1, which equals none of the magic numbers compared here, so a missing
// path shows up as a plain mismatch in the caller's EXPECT_EQ.
long FsType(const std::string &path) {
    struct statfs st;
    return statfs(path.c_str(), &st) == 0 ? static_cast<long>(st.f_type) : -1;
}

// Every result but BTRFS_UTIL_OK counts as false, errors such as a missing path included. A false
// answer therefore doesn't prove that the path exists.
bool IsSubvolume(const std::string &path) {
    return btrfs_util_is_subvolume(path.c_str()) == BTRFS_UTIL_OK;
}

// Defined first so that it sees /run as the runner left it.
TEST(Sandbox, FileSystemsAreFresh) {
    KAVI_REQUIRE_SANDBOX();
    struct Row {
        const char *path;
        long type;
    };
    const Row rows[] = {
        {"/.pool", BTRFS_SUPER_MAGIC}, {"/run", TMPFS_MAGIC}, {"/etc.defaults", TMPFS_MAGIC},
        {"/var/log", TMPFS_MAGIC},     {"/tmp", TMPFS_MAGIC}, {"/dev", TMPFS_MAGIC},
        {"/proc", PROC_SUPER_MAGIC},
    };
    for (const Row &row : rows) EXPECT_EQ(FsType(row.path), row.type) << row.path;
    EXPECT_TRUE(IsSubvolume("/.pool"));
    // /run as a freshly booted system has it: nothing but an empty /run/lock.
    EXPECT_EQ(kavitest::ListDir("/run"), std::vector<std::string>{"lock"});
    EXPECT_TRUE(kavitest::ListDir("/run/lock").empty());
    EXPECT_TRUE(kavitest::ListDir("/etc.defaults").empty());
    // Root passes ordinary permission bits, so for root a refusal here has to come from the mount
    // and not from the mode of the directory.
    EXPECT_EQ(access("/usr", W_OK), -1) << "/usr must be read-only";

    std::string out;
    EXPECT_EQ(kavitest::Shell("/sbin/btrfs --version", &out), 0);
    // rfind with position 0 can match only at the start: it gives 0 when the output begins with
    // the text and npos otherwise.
    EXPECT_EQ(out.rfind("btrfs-progs", 0), 0u) << out;
}

TEST(Sandbox, VolumeKinds) {
    KAVI_REQUIRE_SANDBOX();
    struct Row {
        const char *name;
        VolumeKind kind;
        long type;
        bool subvolume;
    };
    // The last column also decides whether the snapshot steps below run, since only the btrfs
    // kinds can hold a snapshot.
    const Row rows[] = {
        {"btrfs", VolumeKind::Btrfs, BTRFS_SUPER_MAGIC, true},
        {"tmpfs", VolumeKind::Tmpfs, TMPFS_MAGIC, false},
        {"tiny", VolumeKind::TinyBtrfs, BTRFS_SUPER_MAGIC, true},
        {"directory", VolumeKind::Directory, TMPFS_MAGIC, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Declared outside the inner block because the volume is destroyed at the end of that
        // block, and its path is still needed to see that it is gone.
        std::string root;
        {
            Volume v(kavitest::UniqueVolumeName(), row.kind);
            ASSERT_TRUE(v.ok());
            root = v.root();
            EXPECT_EQ(FsType(root), row.type);
            EXPECT_EQ(IsSubvolume(root), row.subvolume);
            kavitest::WriteFile(root + "/file", "data\n");
            EXPECT_EQ(kavitest::ReadFile(root + "/file"), "data\n");
            if (row.subvolume) {
                // Taken after the file is written, so the snapshot must already hold "data\n" when
                // it is read back below.
                kavitest::MakeSnapshotSubvolume(v, "snap");
                EXPECT_TRUE(IsSubvolume(v.snapDir()));
                // Starts as false so that a failed query cannot pass for a read-only snapshot.
                bool readOnly = false;
                EXPECT_EQ(btrfs_util_get_subvolume_read_only(v.snapPath("snap").c_str(), &readOnly),
                          BTRFS_UTIL_OK);
                EXPECT_TRUE(readOnly);
                EXPECT_EQ(kavitest::ReadFile(v.snapPath("snap") + "/file"), "data\n");
            }
        }
        // Gone with its snapshots.
        EXPECT_FALSE(kavitest::Exists(root));
        // The root path begins with a slash, so plain joining works: "/name" is looked up as
        // "/.pool/name".
        EXPECT_FALSE(kavitest::Exists("/.pool" + root));
    }
    EXPECT_EQ(kavitest::ListDir("/run"), std::vector<std::string>{"lock"});
}

// The recipe for a real ENOSPC: a full tiny --mixed btrfs refuses a snapshot.
TEST(Sandbox, FullTinyBtrfsRefusesSnapshot) {
    KAVI_REQUIRE_SANDBOX();
    Volume v(kavitest::UniqueVolumeName(), VolumeKind::TinyBtrfs);
    ASSERT_TRUE(v.ok());
    // The snapshot directory has to exist before the volume is filled, as creating it needs space
    // too. After the fill, the snapshot is the only step left to fail.
    ASSERT_EQ(btrfs_util_create_subvolume(v.snapDir().c_str(), 0, nullptr, nullptr), BTRFS_UTIL_OK);
    kavitest::FillVolume(v);
    // Cleared so that an ENOSPC left over from filling the volume cannot satisfy the check below.
    errno = 0;
    EXPECT_NE(btrfs_util_create_snapshot(v.root().c_str(), v.snapPath("s").c_str(),
                                         BTRFS_UTIL_CREATE_SNAPSHOT_READ_ONLY, nullptr, nullptr),
              BTRFS_UTIL_OK);
    EXPECT_EQ(errno, ENOSPC);
}

TEST(Sandbox, LogCaptureSeesEveryProcess) {
    KAVI_REQUIRE_SANDBOX();
    kavitest::Log().Clear();
    syslog(LOG_ERR, "selftest:1 from the test");
    // The trailing newline is not part of the captured line, as the expected list shows.
    syslog(LOG_ERR, "selftest:2 with a newline\n");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        syslog(LOG_ERR, "selftest:3 from a child");
        // _exit skips the exit handlers and stdio buffers inherited from the test process, which
        // would otherwise run or be flushed twice.
        _exit(0);
    }
    int status = 0;
    // Waiting here fixes the order: the child's message is logged before the one from logger, and
    // the comparison below depends on order.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(kavitest::Shell("logger -p user.err 'selftest:4 from logger'"), 0);
    const std::vector<std::string> expected = {
        "selftest:1 from the test",
        "selftest:2 with a newline",
        "selftest:3 from a child",
        "selftest:4 from logger",
    };
    EXPECT_EQ(kavitest::Log().Lines(), expected) << kavitest::Log().Dump();
    kavitest::Log().Clear();
    EXPECT_TRUE(kavitest::Log().Lines().empty());
}

class SandboxFixture : public kavitest::SandboxTest {};

// Whatever a test leaves behind is gone when the next one starts.
TEST_F(SandboxFixture, ResetsStateBetweenTests) {
    EXPECT_EQ(FsType(vol().root()), BTRFS_SUPER_MAGIC);
    EXPECT_TRUE(IsSubvolume(vol().root()));
    // A copy, because the volume it names is replaced further down.
    const std::string first = vol().name();

    ASSERT_EQ(kavitest::Shell("mkdir -p /run/volumesnap /run/lock/volumesnap && "
                              "touch /run/volumesnap/x /var/log/messages"),
              0);
    kavitest::WriteFile("/etc.defaults/kaviinfo.conf", "max_snapshots_per_volume=\"3\"\n");
    // Running the fake first proves that it really took the tool's place, so the version check at
    // the end shows a true restoration.
    kavitest::WriteFile("/sbin/btrfs", "#!/bin/sh\necho fake\n", 0755);
    std::string out;
    EXPECT_EQ(kavitest::Shell("/sbin/btrfs", &out), 0);
    EXPECT_EQ(out, "fake\n");
    syslog(LOG_ERR, "left behind");

    // The fixture's own steps are called by hand to play the change from one test to the next.
    // SetUp must follow, since the framework calls TearDown once more when this test ends.
    TearDown();
    EXPECT_FALSE(kavitest::Exists("/" + first));
    SetUp();
    EXPECT_NE(vol().name(), first);
    EXPECT_FALSE(kavitest::Exists("/run/volumesnap"));
    EXPECT_FALSE(kavitest::Exists("/run/lock/volumesnap"));
    EXPECT_TRUE(kavitest::IsDir("/run/lock"));
    EXPECT_FALSE(kavitest::Exists("/etc.defaults/kaviinfo.conf"));
    EXPECT_TRUE(kavitest::ListDir("/var/log").empty());
    EXPECT_TRUE(kavitest::Log().Lines().empty());
    EXPECT_EQ(kavitest::Shell("/sbin/btrfs --version", &out), 0);
    EXPECT_EQ(out.rfind("btrfs-progs", 0), 0u) << out;
}

}  // namespace
