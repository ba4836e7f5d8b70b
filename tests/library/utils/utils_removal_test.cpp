// SPDX-License-Identifier: LGPL-2.1-or-later
// Destruction of snapshot subvolumes: one run of the btrfs tool for a whole list, the
// parking of what a failed run left behind, and the single-subvolume removal.
#include <errno.h>
#include <fault.h>
#include <kavistorage.h>
#include <kavitest.h>
#include <kavivolumesnapshot.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kavitest_util.h"

namespace {

// Drives the removal calls against real btrfs subvolumes while a shell script takes the place of
// /sbin/btrfs, so a test decides whether the tool works, fails midway or does nothing. The scripts
// append their arguments to the file named here, and reading it back shows how often the tool ran
// and with which paths. The usual course is to arrange snapshots through the real tool in
// /usr/bin, clear the captured log, make the call, then compare its result, the disk and the log
// lines. Clearing comes after the arrangement so that only lines of the call itself are compared.
constexpr char kCalls[] = "/tmp/btrfs-calls";

// Stand-ins for the btrfs tool; each records its arguments, one run per line.
constexpr char kRecordThenRun[] =
    "#!/bin/sh\nprintf '%s\\n' \"$*\" >> /tmp/btrfs-calls\nexec /usr/bin/btrfs \"$@\"\n";
// The arguments arrive as "subvolume delete PATH...", so $3 is the first path. Only that one is
// destroyed before the exit status of 1, which leaves the rest of the list for the fallback.
constexpr char kDestroyFirstThenFail[] =
    "#!/bin/sh\nprintf '%s\\n' \"$*\" >> /tmp/btrfs-calls\n"
    "/usr/bin/btrfs subvolume delete \"$3\" >/dev/null 2>&1\nexit 1\n";
// Nothing is deleted, so the listed snapshots are still there when the fallback starts.
constexpr char kFail[] = "#!/bin/sh\nprintf '%s\\n' \"$*\" >> /tmp/btrfs-calls\nexit 1\n";

class UtilsRemovalTest : public kavitest::SandboxTest {
  protected:
    void SetUp() override {
        kavitest::SandboxTest::SetUp();
        // The scripts append, so a file left by an earlier test would add lines to the first
        // comparison and spoil the checks that no run took place. If there is no such file, unlink
        // fails and that is ignored.
        unlink(kCalls);
    }
    // The fixture puts the real tool back before the next test.
    void Tool(const char *script) { kavitest::WriteFile("/sbin/btrfs", script, 0755); }
    // Snapshots made with the real tool, bypassing the library.
    KAVCSzList *Snapshots(const std::vector<std::string> &names, bool make = true) {
        KAVCSzList *list = KAVCSzListAlloc(1024);
        for (const auto &name : names) {
            // With make false the names are only listed, for entries that must be missing or
            // malformed and for snapshots that exist already.
            if (make) kavitest::MakeSnapshotSubvolume(vol(), name);
            KAVCSzListPush(&list, name.c_str());
        }
        // The caller owns the list and frees it with KAVCSzListFree; the removal call does not
        // take it over.
        return list;
    }
    // Adds the extra leading slash with which the library hands paths to the tool. Recorded
    // arguments and log lines are compared byte for byte, so leaving it out breaks the matches.
    std::string Twice(const std::string &snap) { return "/" + vol().snapPath(snap); }
    std::string DelDir() { return vol().root() + "/@deleted_subvol"; }
};

// List order is argument order, so kThree[0] is the one that kDestroyFirstThenFail destroys.
const std::vector<std::string> kThree = {"GMT-2024.01.01-00.00.01", "GMT-2024.01.01-00.00.02",
                                         "GMT-2024.01.01-00.00.03"};

// The valid snapshot stands ahead of each bad entry, so the whole list has to be checked before
// the tool starts. Checking and deleting entry by entry would lose kThree[0] before the bad name
// was reached.
TEST_F(UtilsRemovalTest, RefusedListsTouchNothing) {
    struct Row {
        const char *name;
        std::vector<std::string> extra;  // entries after one real snapshot
        bool empty;                      // the list is empty instead
        int rc;
    } rows[] = {
        {"empty list", {}, true, 0},
        {"plain directory", {"plain"}, false, -1},
        {"missing snapshot", {"GMT-2000.01.01-00.00.00"}, false, -1},
        {"parent directory", {".."}, false, -1},
        {"nested path", {"a/b"}, false, -1},
        {"empty name", {""}, false, -1},
    };
    // This tool really deletes, so the surviving snapshot is proof that it was not run.
    Tool(kRecordThenRun);
    kavitest::MakeSnapshotSubvolume(vol(), kThree[0]);
    ASSERT_EQ(mkdir(vol().snapPath("plain").c_str(), 0755), 0);
    for (const auto &row : rows) {
        std::vector<std::string> names;
        if (!row.empty) names.push_back(kThree[0]);
        names.insert(names.end(), row.extra.begin(), row.extra.end());
        KAVCSzList *l = Snapshots(names, false);
        kavitest::Log().Clear();
        kavitest::SetSentinel();
        EXPECT_EQ(VolumeBtrfsDeleteSubVolWithSubVolList(vol().snapDir().c_str(), l), row.rc)
            << row.name;
        KAVCSzListFree(l);
        // Code 0 asks for the sentinel to be still in place: an empty list succeeds without
        // touching the error state, while a refused one replaces the sentinel with
        // ERR_BAD_ARGUMENT.
        EXPECT_TRUE(kavitest::ErrorState(row.rc == 0 ? 0 : ERR_BAD_ARGUMENT, "snapshot_utils"))
            << row.name;
        EXPECT_FALSE(kavitest::Exists(kCalls)) << row.name;
        EXPECT_EQ(KAVIBtrfsIsSubVol(vol().snapPath(kThree[0]).c_str()), 1) << row.name;
        EXPECT_TRUE(kavitest::IsDir(vol().snapPath("plain"))) << row.name;
        kavitest::ExpectLines({}, row.name);
    }
}

TEST_F(UtilsRemovalTest, OneRunOfTheToolRemovesTheWholeList) {
    Tool(kRecordThenRun);
    KAVCSzList *list = Snapshots(kThree);
    EXPECT_EQ(VolumeBtrfsDeleteSubVolWithSubVolList(vol().snapDir().c_str(), list), 0);
    KAVCSzListFree(list);
    // Three separate runs would record three lines; a single line with the paths in list order
    // shows one process for the whole list.
    EXPECT_EQ(kavitest::ReadFile(kCalls), "subvolume delete " + Twice(kThree[0]) + " " +
                                              Twice(kThree[1]) + " " + Twice(kThree[2]) + "\n");
    for (const auto &snap : kThree) EXPECT_FALSE(kavitest::Exists(vol().snapPath(snap))) << snap;
    // Nothing was left over, so the parking directory must not even be created.
    EXPECT_FALSE(kavitest::Exists(DelDir()));
    kavitest::ExpectLines({});
}

TEST_F(UtilsRemovalTest, FailedRunParksWhatIsLeft) {
    struct Row {
        const char *name;
        bool dirExists;  // @deleted_subvol exists (with a marker) beforehand
    } rows[] = {{"parking directory created", false}, {"parking directory reused", true}};
    Tool(kDestroyFirstThenFail);
    for (const auto &row : rows) {
        // Both rows use the same volume. Subvolumes parked by the row before are deleted with the
        // real tool before the directory goes, and the call file is dropped so that it holds one
        // line again.
        kavitest::Shell("rm -f /tmp/btrfs-calls; for s in '" + DelDir() +
                        "'/*; do /usr/bin/btrfs subvolume delete \"$s\"; done >/dev/null 2>&1; "
                        "rm -rf '" +
                        DelDir() + "'");
        if (row.dirExists) {
            // Mode 0700 differs from what the library would create, so finding it unchanged later
            // shows that the directory was reused as it was.
            ASSERT_EQ(mkdir(DelDir().c_str(), 0700), 0);
            kavitest::WriteFile(DelDir() + "/marker", "kept");
        }
        KAVCSzList *list = Snapshots(kThree);
        kavitest::Log().Clear();
        // The tool exited with 1, yet the result is 0: parking the remainder also empties the
        // snapshot directory of the listed names.
        EXPECT_EQ(VolumeBtrfsDeleteSubVolWithSubVolList(vol().snapDir().c_str(), list), 0)
            << row.name;
        KAVCSzListFree(list);
        EXPECT_EQ(kavitest::ReadFile(kCalls), "subvolume delete " + Twice(kThree[0]) + " " +
                                                  Twice(kThree[1]) + " " + Twice(kThree[2]) + "\n")
            << row.name;
        // Gone from the snapshot directory: the first destroyed, the others parked.
        for (const auto &snap : kThree) {
            EXPECT_FALSE(kavitest::Exists(vol().snapPath(snap))) << row.name << " " << snap;
        }
        std::vector<std::string> parked;
        for (const auto &name : kavitest::ListDir(DelDir())) {
            // "marker" has six letters, just like a parked name, so the length check could not
            // tell them apart. Without this skip the second row would count three entries instead
            // of two.
            if (name == "marker") continue;
            parked.push_back(name);
            EXPECT_EQ(name.size(), 6u) << row.name << " " << name;
            EXPECT_EQ(KAVIBtrfsIsSubVol((DelDir() + "/" + name).c_str()), 1) << row.name;
        }
        EXPECT_EQ(parked.size(), 2u) << row.name;
        // A directory made by the library gets 0777 less the umask, for example 0755 under a umask
        // of 022.
        EXPECT_EQ(kavitest::ModeOf(DelDir()), row.dirExists ? 0700 : kavitest::ModeUnderUmask(0777))
            << row.name;
        if (row.dirExists) {
            EXPECT_EQ(kavitest::ReadFile(DelDir() + "/marker"), "kept");
        }
        kavitest::ExpectLines({}, row.name);
    }
}

TEST_F(UtilsRemovalTest, FallbackThatCannotBeginMovesNothing) {
    const std::string box = DelDir() + "/box";
    struct Row {
        const char *name;
        std::string dir;    // the directory handed in
        const char *fault;  // armed once, or nullptr
        std::string line;
    } rows[] = {
        {"parking place is a plain file", vol().snapDir(), nullptr,
         "snapshot_utils:# Failed to create del subvol dir [" + DelDir() + "][0x*"},
        {"directory inside the parking place", box, nullptr,
         "snapshot_utils:# Same path for dest [" + DelDir() + "] and src [" + box + "][0x*"},
        {"no volume information", vol().snapDir(), "VolumePathParseEx",
         "snapshot_utils:# No volume info from path [" + vol().snapDir() + "][0x*"},
    };
    // The tool fails outright in each row, so the result depends on the fallback alone, which here
    // gives up with -1 before moving anything.
    Tool(kFail);
    for (const auto &row : rows) {
        fault::Scope faults;
        // Removes the parking place in whichever form the row before left it, plain file or
        // directory.
        kavitest::Shell("rm -rf '" + DelDir() + "' /tmp/btrfs-calls");
        if (row.dir == box) {
            // This row needs its snapshot inside the parking directory itself, so that the source
            // directory lies below the destination.
            ASSERT_EQ(
                kavitest::Shell("mkdir -p '" + box + "' && /usr/bin/btrfs subvolume snapshot -r '" +
                                vol().root() + "' '" + box + "/" + kThree[0] + "' >/dev/null"),
                0);
        } else {
            // The snapshot outlives a row because nothing is moved, so it is made only when
            // absent.
            if (!kavitest::Exists(vol().snapPath(kThree[0]))) {
                kavitest::MakeSnapshotSubvolume(vol(), kThree[0]);
            }
            // Only the row without a fault gets the plain file; with a fault armed the parking
            // place stays free, so the failure can come from the fault alone.
            if (!row.fault) kavitest::WriteFile(DelDir(), "");
        }
        KAVCSzList *list = Snapshots({kThree[0]}, false);
        kavitest::Log().Clear();
        // Armed last, so that the call under test meets the single fault and not the arrangement
        // above.
        if (row.fault) fault::Arm(row.fault, 1, -1, ENOENT);
        EXPECT_EQ(VolumeBtrfsDeleteSubVolWithSubVolList(row.dir.c_str(), list), -1) << row.name;
        KAVCSzListFree(list);
        // The tool is tried before the fallback, so one run is recorded although nothing moves.
        EXPECT_EQ(kavitest::ReadFile(kCalls),
                  "subvolume delete /" + row.dir + "/" + kThree[0] + "\n")
            << row.name;
        EXPECT_EQ(KAVIBtrfsIsSubVol((row.dir + "/" + kThree[0]).c_str()), 1) << row.name;
        kavitest::ExpectLines({row.line}, row.name);
        // Clears the nested snapshot before the next row removes its directory. In the other rows
        // the path does not exist, and the failure is ignored.
        kavitest::Shell("/usr/bin/btrfs subvolume delete '" + box + "/" + kThree[0] +
                        "' >/dev/null 2>&1");
    }
}

// A symbolic link at the parking place is refused, not followed: it could carry a
// snapshot's data anywhere on the file system.
TEST_F(UtilsRemovalTest, LinkAtTheParkingPlaceIsRefused) {
    Tool(kFail);
    const std::string elsewhere = vol().root() + "/elsewhere";
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
    // The link leads to an existing directory, so following it would work and leave an entry in
    // "elsewhere"; the empty listing below rules that out.
    ASSERT_EQ(symlink(elsewhere.c_str(), DelDir().c_str()), 0);
    KAVCSzList *list = Snapshots({kThree[0]});
    kavitest::Log().Clear();
    EXPECT_EQ(VolumeBtrfsDeleteSubVolWithSubVolList(vol().snapDir().c_str(), list), -1);
    KAVCSzListFree(list);
    EXPECT_EQ(KAVIBtrfsIsSubVol(vol().snapPath(kThree[0]).c_str()), 1);
    EXPECT_EQ(kavitest::ListDir(elsewhere), std::vector<std::string>{});
    EXPECT_TRUE(S_ISLNK(kavitest::LStat(DelDir()).st_mode));
    // Type 012 is S_IFLNK, 0120000, without its lower twelve bits, and 0777 is the mode Linux
    // reports for a link. The values thus describe the link itself and not the 0755 directory
    // behind it.
    kavitest::ExpectLines(
        {"snapshot_utils:# Refused untrusted deleted-subvolume directory [" + DelDir() +
             "] (type 012 owner 0 mode 0777): only the effective user or root may own it and "
             "nobody else write it; left in place [0x0E00 snapshot_utils:#]",
         "snapshot_utils:# Failed to create del subvol dir [" + DelDir() +
             "][0x0E00 snapshot_utils:#]"},
        "link");
}

// A subvolume that cannot be parked is logged and passed over: the next one is still parked and
// the call still returns 0. Callers therefore cannot take 0 to mean that every listed name is
// gone.
TEST_F(UtilsRemovalTest, SubvolumeThatCannotBeParkedStaysReadOnly) {
    const std::string notParked = "snapshot_utils:# Failed to delete snapshot [" +
                                  Twice(kThree[0]) + "] in subvol directory [" + vol().snapDir() +
                                  "]";
    struct Row {
        const char *name;
        const char *fault;
        std::vector<std::string> log;
    } rows[] = {
        {"no unique name",
         "mkostemp",
         {"snapshot_utils:# Failed create tmp file [" + DelDir() + "/XXXXXX] errno:5", notParked}},
        {"rename fails", "rename", {notParked}},
        {"cannot be made writable", "KAVIBtrfsSubvolReadOnlySet", {notParked}},
    };
    Tool(kFail);
    for (const auto &row : rows) {
        fault::Scope faults;
        // The row before left kThree[0] in place and one subvolume parked. Both must go, or the
        // snapshots could not be made afresh and the count of one parked entry would be wrong. A
        // pattern without matches only makes the tool fail quietly.
        kavitest::Shell("for s in '" + DelDir() + "'/* '" + vol().snapDir() +
                        "'/GMT-*; do /usr/bin/btrfs subvolume delete \"$s\"; done >/dev/null 2>&1");
        KAVCSzList *list = Snapshots({kThree[0], kThree[1]});
        kavitest::Log().Clear();
        // A single fault hits the first snapshot and spares the second. EIO is 5 on Linux, hence
        // "errno:5" in the first row.
        fault::Arm(row.fault, 1, -1, EIO);
        EXPECT_EQ(VolumeBtrfsDeleteSubVolWithSubVolList(vol().snapDir().c_str(), list), 0)
            << row.name;
        KAVCSzListFree(list);
        // The first stays in place, read-only; the second is parked.
        EXPECT_EQ(KAVIBtrfsIsSubVol(vol().snapPath(kThree[0]).c_str()), 1) << row.name;
        std::string ro;
        // Parking involves making a subvolume writable, as the third row shows, so a failure on
        // the way must not leave the flag cleared.
        kavitest::Shell("/usr/bin/btrfs property get -ts '" + vol().snapPath(kThree[0]) + "' ro",
                        &ro);
        EXPECT_EQ(ro, "ro=true\n") << row.name;
        EXPECT_FALSE(kavitest::Exists(vol().snapPath(kThree[1]))) << row.name;
        EXPECT_EQ(kavitest::ListDir(DelDir()).size(), 1u) << row.name;
        kavitest::ExpectLines(row.log, row.name);
    }
}

TEST_F(UtilsRemovalTest, WorkingStorageThatCannotBeMadeRemovesNothing) {
    Tool(kRecordThenRun);
    // Built before a fault is armed, because this helper itself calls KAVCSzListAlloc and
    // KAVCSzListPush and would use the fault up.
    KAVCSzList *list = Snapshots({kThree[0]});
    struct Row {
        const char *name;
        const char *fault;
    } rows[] = {{"path list", "KAVCSzListAlloc"}, {"path entry", "KAVCSzListPush"}};
    for (const auto &row : rows) {
        fault::Scope faults;
        kavitest::Log().Clear();
        // The forced result suits the kind of call: 0 is a null list from the allocator, -1 a
        // failed push. Building a std::string compares the text; two plain pointers would compare
        // addresses.
        fault::Arm(row.fault, 1, row.fault == std::string("KAVCSzListPush") ? -1 : 0, ENOMEM,
                   ERR_OUT_OF_MEMORY);
        EXPECT_EQ(VolumeBtrfsDeleteSubVolWithSubVolList(vol().snapDir().c_str(), list), -1)
            << row.name;
        fault::DisarmAll();
        EXPECT_FALSE(kavitest::Exists(kCalls)) << row.name;
        EXPECT_EQ(KAVIBtrfsIsSubVol(vol().snapPath(kThree[0]).c_str()), 1) << row.name;
        kavitest::ExpectLines({"snapshot_utils:# Failed to alloc memory.[0x0100 fault:#]"},
                              row.name);
    }
    // One list serves both rows, since a failed call leaves it with the caller.
    KAVCSzListFree(list);
}

TEST_F(UtilsRemovalTest, SingleSubvolumeRemoval) {
    kavitest::MakeSnapshotSubvolume(vol(), kThree[0]);
    // Declared ahead of the table because a row keeps its c_str(), which is valid only while this
    // string lives.
    const std::string missing = vol().snapPath("GMT-2000.01.01-00.00.00");
    struct Row {
        const char *name;
        const char *path;
        int rc;
        std::vector<std::string> log;
    } rows[] = {
        {"null path", nullptr, -1, {"snapshot_utils:# Error parameter"}},
        {"real snapshot", "snap", 0, {}},
        {"missing subvolume",
         missing.c_str(),
         -1,
         {"snapshot_utils:# Failed to delete subvolume: " + missing}},
    };
    const std::string snap = vol().snapPath(kThree[0]);
    for (const auto &row : rows) {
        // "snap" in the table stands for the real path. The null test must come first, as a
        // std::string cannot be built from a null pointer.
        const char *path = row.path && std::string(row.path) == "snap" ? snap.c_str() : row.path;
        kavitest::Log().Clear();
        kavitest::SetSentinel();
        EXPECT_EQ(KAVIVolumeSnapDeleteSubVol(path), row.rc) << row.name;
        // The error state is checked only for the null path and for success, both of which leave
        // it alone.
        if (!path || row.rc == 0) {
            EXPECT_TRUE(kavitest::SentinelKept()) << row.name;
        }
        kavitest::ExpectLines(row.log, row.name);
    }
    EXPECT_FALSE(kavitest::Exists(snap));
}

}  // namespace
