// SPDX-License-Identifier: LGPL-2.1-or-later
// Volume support, the snapshot directory, snapshot paths and the regular-file test, on
// real btrfs and tmpfs volumes of the sandbox.
#include <errno.h>
#include <fault.h>
#include <kavistorage.h>
#include <kavitest.h>
#include <kavivolumesnapshot.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "kavitest_util.h"

namespace {

using kavitest::Volume;
using kavitest::VolumeKind;

// Runs the path functions against real volumes and checks both the answer and what is left on
// disk. Most cases put something at a path first, such as a subvolume, a plain directory or
// nothing, then call the library and compare the return value, the filled buffer, the log and the
// directory contents. Marker files show whether existing data was kept, moved or lost. Preset
// buffers and a sentinel error show which outputs a failing call has written. Faults are armed
// only after the setup, so they strike the library's calls and not the preparation.
class UtilsPathsTest : public kavitest::SandboxTest {};

// A failed check can still report a type: for tmpfs the result is -1, yet the type is filled in.
// For a volume that does not exist the type is left alone, so a caller cannot rely on it there.
TEST_F(UtilsPathsTest, SupportCheckTellsBtrfsFromOtherAndMissingVolumes) {
    Volume tmpfs(kavitest::UniqueVolumeName(), VolumeKind::Tmpfs);
    struct Row {
        const char *name;
        std::string vol;
        int rc;
        int type;  // what *pFsType holds afterwards (-99: untouched)
        // -1 marks a row whose error code is not checked; only the result, the type and the log
        // line count there.
        int code;  // error state afterwards (0: the sentinel stays)
        std::vector<std::string> log;
    } rows[] = {
        {"btrfs", vol().name(), 0, KAVI_FS_TYPE_BTRFS, 0, {}},
        {"tmpfs", tmpfs.name(), -1, KAVI_FS_TYPE_TMPFS, ERR_FS_NOT_SUPPORTED, {}},
        {"missing",
         "nosuchvolume",
         -1,
         -99,
         -1,
         {"snapshot_utils:# Failed to fs type from path (/nosuchvolume)[0x*"}},
    };
    for (const auto &row : rows) {
        kavitest::Log().Clear();
        kavitest::SetSentinel();
        int type = -99;
        EXPECT_EQ(KAVIVolumeSnapCheckSupport(row.vol.c_str(), &type), row.rc) << row.name;
        EXPECT_EQ(type, row.type) << row.name;
        if (row.code >= 0) {
            EXPECT_TRUE(kavitest::ErrorState(row.code, "snapshot_utils")) << row.name;
        }
        kavitest::ExpectLines(row.log, row.name);
        // The type code is optional.
        EXPECT_EQ(KAVIVolumeSnapCheckSupport(row.vol.c_str(), nullptr), row.rc) << row.name;
    }
}

// What stands at /VOL/@volumesnap before the call.
enum class Before { Nothing, Subvolume, PlainDir };

// The marker file lets a later check tell the original directory from a new one at the same path.
// The function has to return void because a failing ASSERT returns from it, not from the calling
// test.
void Prepare(const Volume &v, Before before) {
    if (before == Before::Subvolume) {
        ASSERT_EQ(KAVIBtrfsCreateSubVol(v.snapDir().c_str()), 0);
    }
    if (before == Before::PlainDir) {
        ASSERT_EQ(mkdir(v.snapDir().c_str(), 0755), 0);
    }
    if (before != Before::Nothing) kavitest::WriteFile(v.snapDir() + "/marker", "kept");
}

// The three ways to reach the snapshot directory, with their own results.
int CallItem(int item, const Volume &v, char *buf, size_t cb, int blCreate) {
    switch (item) {
        case 1:
            return VolumeSnapGetOrCreateSubvolume(v.c_name(), "@volumesnap", buf, cb, blCreate);
        case 2:
            return KAVISnapGetOrCreateSubvolumeWithVolume(v.c_name(), "@volumesnap", buf, cb,
                                                          blCreate);
        // Item 3 takes no subvolume name; the function supplies "@volumesnap" itself, and the test
        // expects the same path from all three.
        default:
            return KAVIVolumeSnapGetOrCreateSnapDir(v.c_name(), buf, cb, blCreate);
    }
}

// A plain directory is moved aside only when creation is asked for; without it the directory stays
// in place with its contents. An existing subvolume is used as it is, whichever flag is passed.
TEST_F(UtilsPathsTest, SnapshotDirectoryIsFoundCreatedOrMovedAside) {
    struct Row {
        const char *name;
        Before before;
        int blCreate;
        // The items differ when nothing usable exists and creation is off: item 1 returns 0, while
        // items 2 and 3 still return 1. From those two, 1 therefore does not prove that the
        // subvolume exists; see "nothing, no create", where rc is {0, 1, 1} and subvolAfter is
        // false.
        int rc[3];         // items 1, 2, 3
        bool subvolAfter;  // /VOL/@volumesnap is a subvolume afterwards
        bool movedAside;   // the plain directory now lives at /VOL/@volumesnap.SECONDS
    } rows[] = {
        {"nothing, create", Before::Nothing, 1, {1, 1, 1}, true, false},
        {"nothing, no create", Before::Nothing, 0, {0, 1, 1}, false, false},
        {"subvolume, create", Before::Subvolume, 1, {1, 1, 1}, true, false},
        {"subvolume, no create", Before::Subvolume, 0, {1, 1, 1}, true, false},
        {"plain dir, create", Before::PlainDir, 1, {1, 1, 1}, true, true},
        {"plain dir, no create", Before::PlainDir, 0, {0, 1, 1}, false, false},
    };
    for (const auto &row : rows) {
        for (int item = 1; item <= 3; ++item) {
            std::string context = std::string(row.name) + ", item " + std::to_string(item);
            // A new volume for every combination, since a call may create or move the very
            // directory that the next item has to find in its starting state.
            Volume v(kavitest::UniqueVolumeName());
            Prepare(v, row.before);
            kavitest::Log().Clear();
            // The path is expected in the buffer in every row, even where nothing exists and
            // nothing is created.
            char buf[4096] = "untouched";
            // Taken before and after the call to bracket the seconds used in the moved directory's
            // name, which may tick over while the call runs.
            time_t t0 = time(nullptr);
            EXPECT_EQ(CallItem(item, v, buf, sizeof(buf), row.blCreate), row.rc[item - 1])
                << context;
            time_t t1 = time(nullptr);
            EXPECT_STREQ(buf, v.snapDir().c_str()) << context;
            // Comparing with 1 turns every other answer, an error included, into "not a
            // subvolume".
            EXPECT_EQ(KAVIBtrfsIsSubVol(v.snapDir().c_str()) == 1, row.subvolAfter) << context;
            std::vector<std::string> aside;
            for (const auto &name : kavitest::ListDir(v.root())) {
                // A prefix test: the match has to start at position 0. The final dot leaves out
                // "@volumesnap" itself.
                if (name.rfind("@volumesnap.", 0) == 0) aside.push_back(name);
            }
            if (row.movedAside) {
                ASSERT_EQ(aside.size(), 1u) << context;
                // Drops the 12 characters of "@volumesnap.", so "@volumesnap.1700000000" gives
                // 1700000000. The assertion before it keeps aside[0] valid.
                long secs = std::stol(aside[0].substr(strlen("@volumesnap.")));
                EXPECT_GE(secs, t0) << context;
                EXPECT_LE(secs, t1) << context;
                EXPECT_EQ(kavitest::ReadFile(v.root() + "/" + aside[0] + "/marker"), "kept");
                // The replacement starts out empty: the old contents went along with the rename
                // and were not copied back.
                EXPECT_FALSE(kavitest::Exists(v.snapDir() + "/marker")) << context;
            } else {
                EXPECT_TRUE(aside.empty()) << context;
                // Whatever stood there is unchanged.
                if (row.before != Before::Nothing) {
                    EXPECT_EQ(kavitest::ReadFile(v.snapDir() + "/marker"), "kept") << context;
                }
            }
            kavitest::ExpectLines({}, context);
        }
    }
}

// Each level adds its own line, from the failing step out to the public call. A failed rename sets
// no error code, which is why the sentinel's 0x7777 shows up in the outer lines; a failed creation
// sets ERR_CREATE_FAILED, and the outer lines carry that code instead.
TEST_F(UtilsPathsTest, SnapshotDirectoryFailuresAreReportedInnermostFirst) {
    Volume tmpfs(kavitest::UniqueVolumeName(), VolumeKind::Tmpfs);
    const std::string n = vol().name();
    struct Row {
        const char *name;
        const Volume *v;
        Before before;
        const char *fault;  // armed once, or nullptr
        int code;           // error state afterwards (0: the sentinel stays)
        std::vector<std::string> log;
        // The volume type is checked before the path is written, so a volume that is not btrfs
        // leaves the buffer alone. Later failures come after the path was filled in, and the
        // caller sees it despite the -1.
        bool bufTouched;
    } rows[] = {
        {"not btrfs",
         &tmpfs,
         Before::Nothing,
         nullptr,
         0,
         {"snapshot_utils:# The volume(" + tmpfs.name() + ") is not btrfs type"},
         false},
        {"move-aside fails",
         &vol(),
         Before::PlainDir,
         "rename",
         0,
         {"snapshot_utils:# Failed to rename dir [/" + n + "/@volumesnap] to [/" + n +
              "/@volumesnap.*",
          "snapshot_utils:# Failed to create '/" + n +
              "/@volumesnap' subvolume [0x7777 sentinel:#]",
          "snapshot_utils:# Failed to access Btrfs volume(" + n +
              ") snapshot directory [0x7777 sentinel:#]"},
         true},
        {"subvolume creation fails",
         &vol(),
         Before::Nothing,
         "KAVIBtrfsCreateSubVol",
         ERR_CREATE_FAILED,
         {"snapshot_utils:# Failed to create '/" + n +
              "/@volumesnap' subvolume [0x0C00 snapshot_utils:#]",
          "snapshot_utils:# Failed to access Btrfs volume(" + n +
              ") snapshot directory [0x0C00 snapshot_utils:#]"},
         true},
    };
    for (const auto &row : rows) {
        fault::Scope faults;
        Prepare(*row.v, row.before);
        kavitest::Log().Clear();
        kavitest::SetSentinel();
        // Armed after Prepare and just before the call under test, so that the first matching call
        // is the library's own.
        if (row.fault) fault::Arm(row.fault, 1, -1, EACCES);
        char buf[4096] = "untouched";
        EXPECT_EQ(KAVIVolumeSnapGetOrCreateSnapDir(row.v->c_name(), buf, sizeof(buf), 1), -1)
            << row.name;
        EXPECT_STREQ(buf, row.bufTouched ? row.v->snapDir().c_str() : "untouched") << row.name;
        EXPECT_TRUE(kavitest::ErrorState(row.code, "snapshot_utils")) << row.name;
        // The comparison includes the order of the lines, which is what shows the innermost
        // failure being reported first.
        kavitest::ExpectLines(row.log, row.name);
        // Nothing was created, and a blocking directory stays where it was.
        EXPECT_NE(KAVIBtrfsIsSubVol(row.v->snapDir().c_str()), 1) << row.name;
        if (row.before == Before::PlainDir) {
            EXPECT_EQ(kavitest::ReadFile(row.v->snapDir() + "/marker"), "kept") << row.name;
        }
    }
}

// The name has 45 characters, 46 with the leading slash of its mount path. The call has to find
// the mount, create the subvolume there and return the full path, none of which would work with a
// shortened name.
TEST_F(UtilsPathsTest, LongVolumeNameIsJudgedByItsWholePath) {
    // Only the whole name is a mount point; a cut name would name nothing.
    Volume v("v" + std::string(44, 'l'));
    char buf[4096] = "";
    EXPECT_EQ(KAVIVolumeSnapGetOrCreateSnapDir(v.c_name(), buf, sizeof(buf), 1), 1);
    EXPECT_EQ(buf, v.snapDir());
    EXPECT_EQ(KAVIBtrfsIsSubVol(v.snapDir().c_str()), 1);
}

// The three results are 1 for a subvolume, 0 for nothing there and -1 for something that is not a
// subvolume. The size of the caller's buffer must not influence which one is returned.
TEST_F(UtilsPathsTest, SnapshotPathTellsSubvolumeAbsentAndPlainEntries) {
    const std::string real = "GMT-2024.01.01-00.00.00";
    const std::string plain = "GMT-2024.01.02-00.00.00";
    const std::string absent = "GMT-2024.01.03-00.00.00";
    kavitest::MakeSnapshotSubvolume(vol(), real);
    ASSERT_EQ(mkdir(vol().snapPath(plain).c_str(), 0755), 0);
    // Room for the directory alone, or for the directory, "/" and one character.
    const size_t dirOnly = vol().snapDir().size() + 1;
    // The 3 covers "/", one character of the name and the terminating null, so the copy ends in
    // "/G". With dirOnly the copy is the directory alone, without the slash.
    const size_t oneMore = vol().snapDir().size() + 3;
    struct Row {
        const char *name;
        std::string snap;
        size_t cb;
        int rc;
    } rows[] = {
        {"subvolume", real, 4096, 1},
        {"absent", absent, 4096, 0},
        {"plain directory", plain, 4096, -1},
        // A short buffer gets a cut copy; the answer is still about the whole path.
        {"cut to the directory, absent", absent, dirOnly, 0},
        {"cut inside the name, subvolume", real, oneMore, 1},
    };
    for (const auto &row : rows) {
        kavitest::Log().Clear();
        char buf[4096];
        // Leaves no null byte in the buffer, so reading it as a string below works only if the
        // call terminated its copy, cut or not.
        memset(buf, 'x', sizeof(buf));
        // Testing the cut path would give other answers: cut to the directory it would name
        // something that exists, though 0 is expected, and cut inside the name it would name
        // nothing, though 1 is expected.
        EXPECT_EQ(KAVIVolumeSnapGetSnapPath(vol().c_name(), row.snap.c_str(), buf, row.cb), row.rc)
            << row.name;
        // At most cb - 1 characters fit beside the null. With 4096 the whole path fits and substr
        // cuts nothing.
        EXPECT_EQ(std::string(buf), vol().snapPath(row.snap).substr(0, row.cb - 1)) << row.name;
        kavitest::ExpectLines({}, row.name);
    }
}

TEST_F(UtilsPathsTest, SnapshotPathWithoutSnapshotDirectoryOrBtrfs) {
    Volume tmpfs(kavitest::UniqueVolumeName(), VolumeKind::Tmpfs);
    char buf[4096] = "untouched";
    // No snapshot directory yet: nothing is created, the snapshot is absent.
    EXPECT_EQ(
        KAVIVolumeSnapGetSnapPath(vol().c_name(), "GMT-2024.01.01-00.00.00", buf, sizeof(buf)), 0);
    EXPECT_EQ(buf, vol().snapPath("GMT-2024.01.01-00.00.00"));
    EXPECT_FALSE(kavitest::Exists(vol().snapDir()));

    // The first call left a path here; without the reset, the check after the second call could
    // not show that the buffer was not written.
    strcpy(buf, "untouched");
    EXPECT_EQ(
        KAVIVolumeSnapGetSnapPath(tmpfs.c_name(), "GMT-2024.01.01-00.00.00", buf, sizeof(buf)), -1);
    EXPECT_STREQ(buf, "untouched");
    kavitest::ExpectLines({"snapshot_utils:# The volume(" + tmpfs.name() + ") is not btrfs type"});
}

// Symbolic links are followed: a link counts as what it points to, and a dangling one counts as
// missing. So 0 covers missing paths, dangling links and null, while -1 means that something
// exists but is not a regular file.
TEST_F(UtilsPathsTest, CheckFileExistTellsRegularFilesApart) {
    const std::string dir = vol().root();
    kavitest::WriteFile(dir + "/file", "x");
    ASSERT_EQ(symlink((dir + "/file").c_str(), (dir + "/link").c_str()), 0);
    // The target is never created, which is what makes the link dangle.
    ASSERT_EQ(symlink((dir + "/gone").c_str(), (dir + "/dangling").c_str()), 0);
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0644), 0);
    ASSERT_EQ(mkdir((dir + "/dir").c_str(), 0755), 0);
    struct Row {
        const char *name;
        const char *path;
        int rc;
    } rows[] = {
        {"regular file", "/file", 1}, {"link to a regular file", "/link", 1},
        {"directory", "/dir", -1},    {"fifo", "/fifo", -1},
        {"missing", "/missing", 0},   {"dangling link", "/dangling", 0},
        {"null", nullptr, 0},
    };
    for (const auto &row : rows) {
        // A named string keeps the characters alive during the call. For the null row it is only a
        // placeholder, and nullptr itself is passed.
        std::string path = row.path ? dir + row.path : "";
        kavitest::SetSentinel();
        EXPECT_EQ(VolumeSnapCheckFileExist(row.path ? path.c_str() : nullptr), row.rc) << row.name;
        // No outcome may touch the error state, not even a missing path or null, so callers can
        // probe without losing an earlier error.
        EXPECT_TRUE(kavitest::SentinelKept()) << row.name;
    }
    kavitest::ExpectLines({});
}

// Two failures are told apart by their log lines. An absent snapshot on btrfs still gets a path,
// and filling from that path fails; on tmpfs no path is obtained, so the line about the volume
// type comes first and the one about the path after it.
TEST_F(UtilsPathsTest, FillSubvolInfoAddsThePlatformsKeys) {
    Volume tmpfs(kavitest::UniqueVolumeName(), VolumeKind::Tmpfs);
    const std::string snap = "GMT-2024.01.01-00.00.00";
    kavitest::MakeSnapshotSubvolume(vol(), snap);
    struct Row {
        const char *name;
        std::string vol;
        std::string snap;
        bool ok;
        std::vector<std::string> log;
    } rows[] = {
        {"snapshot", vol().name(), snap, true, {}},
        {"absent snapshot",
         vol().name(),
         "GMT-2000.01.01-00.00.00",
         false,
         {"snapshot_utils:# Failed to fill subvol info by path[" +
          vol().snapPath("GMT-2000.01.01-00.00.00") + "][0x*"}},
        {"not btrfs",
         tmpfs.name(),
         snap,
         false,
         {"snapshot_utils:# The volume(" + tmpfs.name() + ") is not btrfs type",
          "snapshot_utils:# Failed to get volume snapshot path"}},
    };
    for (const auto &row : rows) {
        kavitest::Log().Clear();
        KAVCSzHash *hash = KAVCSzHashAlloc(1024);
        ASSERT_NE(hash, nullptr);
        int rc = VolumeSnapFillSubvolInfo(row.vol.c_str(), row.snap.c_str(), &hash);
        if (row.ok) {
            // Only the sign of the result is fixed, so callers should test for less than 0 and not
            // compare with one particular success value.
            EXPECT_GE(rc, 0) << row.name;
            EXPECT_NE(KAVCSzHashGetValue(hash, KAVI_SUBVOL_KEY_UUID), nullptr) << row.name;
            EXPECT_NE(KAVCSzHashGetValue(hash, KAVI_SUBVOL_KEY_ID), nullptr) << row.name;
        } else {
            EXPECT_LT(rc, 0) << row.name;
        }
        kavitest::ExpectLines(row.log, row.name);
        KAVCSzHashFree(hash);
    }
}

}  // namespace
