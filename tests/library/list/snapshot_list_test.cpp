// SPDX-License-Identifier: LGPL-2.1-or-later
// Listing the snapshots of a volume: the sorted section names of its metadata file.
#include <errno.h>
#include <fault.h>
#include <kavistorage.h>
#include <kavitest.h>
#include <kavivolumesnapshot.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "kavitest_util.h"

namespace {

using kavitest::ErrorState;
using kavitest::ExpectLines;
using kavitest::SetSentinel;

// Runs KAVIVolumeSnapList on sandbox volumes and checks together the return value, the list handed
// back, the log and error state, and the metadata lock. Where table rows prepare the volume, the
// order is: prepare, clear the log so that setup leaves no lines in it, call, compare. Rows of one
// table share the fixture's volume, so a row sees what earlier rows left there unless the loop
// resets it.
class ListTest : public kavitest::SandboxTest {};

// A missing metadata file is an empty result, not an error: 0 comes back and nothing is logged.
// Row order matters, since the second row makes the snapshot directory in the same volume that the
// first needs without one.
TEST_F(ListTest, VolumeWithoutFileHasNoSnapshotsAndIsNotLocked) {
    kavitest::Volume tmpfs(kavitest::UniqueVolumeName(), kavitest::VolumeKind::Tmpfs);
    struct Row {
        const char *name;
        const kavitest::Volume *v;
        std::function<void()> prepare;
    } rows[] = {
        {"no snapshot directory", &vol(), [] {}},
        {"snapshot directory without file", &vol(), [&] { kavitest::MakeSnapDir(vol()); }},
        {"plain directory without file", &tmpfs,
         [&] { ASSERT_EQ(mkdir(tmpfs.snapDir().c_str(), 0755), 0); }},
    };
    for (const auto &row : rows) {
        row.prepare();
        kavitest::Log().Clear();
        KAVCSzList *p = KAVCSzListAlloc(512);
        EXPECT_EQ(KAVIVolumeSnapList(row.v->c_name(), &p), 0) << row.name;
        // The wrapper gets p after the call, because the call receives &p and may put another list
        // there.
        kavitest::List list(p);
        EXPECT_EQ(list->nItem, 0) << row.name;
        ExpectLines({}, row.name);
        // No lock directory may appear, so the missing file has to be noticed before a lock is
        // sought.
        EXPECT_FALSE(kavitest::Exists(kavitest::kMetaLockDir)) << row.name;
        EXPECT_FALSE(kavitest::Exists(row.v->metaPath())) << row.name;
    }
}

// Expected names follow byte order: B (0x42) comes before a (0x61), and a before a-1 because a
// prefix sorts first. For the GMT names, with zero-padded fields from year down to second, this is
// also order of time. The 1999 head stands behind a # and must not be listed.
TEST_F(ListTest, SectionsComeSortedAndTheListMayGrow) {
    struct Row {
        const char *name;
        std::string content;
        std::vector<std::string> names;
    } rows[] = {
        {"three sections out of order",
         "[GMT-2024.03.01-00.00.00]\nhide=false\n# [GMT-1999.01.01-00.00.00]\n"
         "[GMT-2023.12.31-23.59.59]\ndesc=a\n[GMT-2024.01.15-12.00.00]\n",
         {"GMT-2023.12.31-23.59.59", "GMT-2024.01.15-12.00.00", "GMT-2024.03.01-00.00.00"}},
        {"empty file", "", {}},
        {"names that are not times sort by bytes",
         "[b]\n[B]\n[a-1]\n[a]\n",
         {"B", "a", "a-1", "b"}},
    };
    for (const auto &row : rows) {
        kavitest::WriteMeta(vol(), row.content);
        kavitest::Log().Clear();
        // A list of capacity 1: appending may move it, the caller's pointer follows.
        KAVCSzList *p = KAVCSzListAlloc(1);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(KAVIVolumeSnapList(vol().c_name(), &p), 0) << row.name;
        kavitest::List list(p);
        EXPECT_EQ(list->nItem, static_cast<int>(row.names.size())) << row.name;
        EXPECT_EQ(kavitest::Items(list.get()), row.names) << row.name;
        ExpectLines({}, row.name);
    }
}

// Each row must give -1 and an empty list. The code field says whether snapshot_list sets an error
// of its own or leaves that to a lower layer; log holds the complete expected output, which is
// empty when the lock cannot be taken.
TEST_F(ListTest, FailuresAreReportedAndReleaseTheLock) {
    fault::Scope faults;
    const std::string meta = vol().metaPath();
    struct Row {
        const char *name;
        std::function<void()> prepare;
        int code;  // set by snapshot_list (0: none of its own)
        std::vector<std::string> log;
    } rows[] = {
        {"directory at the metadata path",
         [&] {
             kavitest::MakeSnapDir(vol());
             ASSERT_EQ(mkdir(meta.c_str(), 0755), 0);
         },
         ERR_ACCESS_FAILED,
         {"snapshot_list:# Failed to get metadata file for volume [" + vol().name() +
          "] [0xC000 snapshot_meta:#]"}},
        {"sections cannot be read",
         [&] {
             kavitest::WriteMeta(vol(), "[GMT-2024.01.01-00.00.00]\n");
             fault::Arm("KAVCFileEnumSection", 1, -1, EIO, ERR_READ_FAILED);
         },
         0,
         {"snapshot_list:# Failed to get file section"}},
        {"lock cannot be taken",
         [&] {
             kavitest::WriteMeta(vol(), "[GMT-2024.01.01-00.00.00]\n");
             // A directory where the lock file belongs: nothing can be locked there.
             kavitest::Shell("mkdir -p /run/lock/volumesnap/volumesnap_meta_lock/" + vol().name() +
                             ".lock");
         },
         0,
         {}},
    };
    for (const auto &row : rows) {
        // The first row leaves a directory at the metadata path, where the next row's WriteMeta
        // needs a file, so both directories are cleared before each row.
        kavitest::Shell("rm -rf '" + vol().snapDir() + "' /run/lock/volumesnap");
        row.prepare();
        kavitest::Log().Clear();
        // With a known error state set first, a code left by an earlier row cannot be taken for
        // this one's.
        SetSentinel();
        KAVCSzList *p = KAVCSzListAlloc(512);
        EXPECT_EQ(KAVIVolumeSnapList(vol().c_name(), &p), -1) << row.name;
        kavitest::List list(p);
        if (row.code) {
            EXPECT_TRUE(ErrorState(row.code, "snapshot_list")) << row.name;
            EXPECT_TRUE(kavitest::SetByLastReport()) << row.name;
        } else {
            EXPECT_TRUE(kavitest::NoCodeFrom("snapshot_list")) << row.name;
        }
        ExpectLines(row.log, row.name);
        EXPECT_EQ(list->nItem, 0) << row.name;
        // Whatever failed, the lock is free again: a writer gets it at once.
        fault::DisarmAll();
        kavitest::Shell("rm -rf /run/lock/volumesnap");
        int handle = KAVIVolumeSnapLockMetaFile(vol().c_name(), 1);
        EXPECT_GE(handle, 0) << row.name;
        if (handle >= 0) KAVCFileUnlockByFile(handle);
    }
}

// The names are already collected when the release fails, so 0 and both sorted names still come
// back and the failure shows in the log alone.
TEST_F(ListTest, AFailedReleaseIsLoggedAndChangesNoResult) {
    fault::Scope faults;
    kavitest::WriteMeta(vol(), "[GMT-2024.01.02-00.00.00]\n[GMT-2024.01.01-00.00.00]\n");
    fault::Arm("KAVCFileUnlockByFile", 1, 0, EIO, ERR_LOCK_FAILED);
    KAVCSzList *p = KAVCSzListAlloc(512);
    EXPECT_EQ(KAVIVolumeSnapList(vol().c_name(), &p), 0);
    kavitest::List list(p);
    EXPECT_EQ(kavitest::Items(list.get()),
              (std::vector<std::string>{"GMT-2024.01.01-00.00.00", "GMT-2024.01.02-00.00.00"}));
    ExpectLines({"snapshot_list:# fail to KAVCFileUnlockByFile of volume(" + vol().name() +
                 ") metadata[0x0600 fault:#]"});
}

// The volume has one snapshot on disk, so a call that went on despite a bad argument could add an
// item; nItem staying 0 shows that none did.
TEST_F(ListTest, RefusedArgumentsAreLogged) {
    kavitest::WriteMeta(vol(), "[GMT-2024.01.01-00.00.00]\n");
    KAVCSzList *p = KAVCSzListAlloc(512);
    kavitest::List list(p);
    struct Row {
        const char *name;
        const char *vol;
        KAVCSzList **pp;
        const char *condition;
    } rows[] = {
        {"null volume", nullptr, &p, "((void *)0) != szVolName"},
        {"parent volume", "..", &p, "IsSafeName(szVolName)"},
        {"nested volume", "a/b", &p, "IsSafeName(szVolName)"},
        {"empty volume", "", &p, "IsSafeName(szVolName)"},
        {"null list address", vol().c_name(), nullptr, "NULL != ppListSnap"},
    };
    for (const auto &row : rows) {
        kavitest::Log().Clear();
        SetSentinel();
        kavitest::ExpectRefused(KAVIVolumeSnapList(row.vol, row.pp), "snapshot_list", row.condition,
                                row.name);
        EXPECT_EQ(p->nItem, 0) << row.name;
    }
    EXPECT_FALSE(kavitest::Exists(kavitest::kMetaLockDir));
}

}  // namespace
