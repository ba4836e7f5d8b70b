// SPDX-License-Identifier: LGPL-2.1-or-later
// The storage platform on real btrfs: every call's answers for each kind of path, read-only
// snapshots, the hidden state, subvolume information and the volume of a path.
#include <fcntl.h>
#include <kavistorage.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <kavicore.hpp>
#include <memory>
// GCC 12 warns inside std::regex's own std::function at -O2 with sanitizers (GCC bug
// 105562), a false alarm.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>

#include "kavitest.h"
#include "storage_test_support.h"

namespace {

using kavitest::Volume;
using kavitest::VolumeKind;
using storagetest::Answer;
using storagetest::Call;
using storagetest::HideEntries;
using storagetest::Info;

// Makes each storage call on real mounts and compares its return code, error code and errno as one
// Answer, then looks at the disk to see what the call left. StorageTest supplies paths and
// snapshots on the fixture's volume, and KindTest runs one fixed sequence of calls over a table of
// path kinds. The later tests follow a single subject through several calls: snapshots, hidden
// state, subvolume information and path lookup. Tests that fill or unmount a file system create a
// small volume of their own, so the fixture's stays usable.
constexpr int kAny = -1;  // errno not checked

class StorageTest : public kavitest::SandboxTest {
  protected:
    std::string At(const std::string &rel) { return vol().root() + "/" + rel; }
    // A read-only snapshot of the volume root taken through the platform.
    std::string Snapshot(const std::string &name) {
        const std::string path = At(name);
        // A fatal assertion needs a function that returns void, so a failure is only recorded here
        // and the path is returned all the same.
        EXPECT_EQ(KAVIBtrfsReadOnlySnapshotTake(vol().root().c_str(), path.c_str()), 0);
        return path;
    }
    // Destroys a subvolume behind the platform's back, as the library's deletion does.
    void DestroyWithTool(const std::string &path) {
        std::string out;
        // Going through the btrfs tool means that no platform call sees the deletion, so a hide
        // entry for this subvolume stays behind. The path is put in single quotes and must not
        // contain one.
        ASSERT_EQ(kavitest::Shell("/sbin/btrfs subvolume delete '" + path + "'", &out), 0) << out;
    }
};

// ---- Every call, for every kind of path ----

enum class Kind { Subvolume, PlainDir, File, OtherFs, Absent };

// Expected answers for one kind of path, in the order in which the test makes the calls. The order
// matters, because each call meets whatever the earlier ones left behind.
struct KindCase {
    const char *name;
    Kind kind;
    Answer fsType;    // KAVIGetFSType
    Answer isSubVol;  // KAVIBtrfsIsSubVol
    Answer create;    // KAVIBtrfsCreateSubVol of PATH/new
    Answer fill;      // KAVISnapFillSubvolInfoWithPath
    Answer hide;      // KAVIBtrfsSubvolHideAttrSet(PATH, 1), then ...Get (1 when it worked)
    Answer readOnly;  // KAVIBtrfsSubvolReadOnlySet(PATH, 1)
    Answer snapshot;  // KAVIBtrfsReadOnlySnapshotTake(PATH, VOL/snap)
    Answer remove;    // KAVIBtrfsDeleteSubVol(PATH)
};

// StorageTest already brings the test base class, so only the parameter interface is added;
// TestWithParam would bring in a second one.
class KindTest : public StorageTest, public ::testing::WithParamInterface<KindCase> {};

TEST_P(KindTest, AnswersOfEveryCall) {
    const KindCase &c = GetParam();
    // Declared outside the switch so that the second volume stays mounted until the calls below
    // are done.
    std::unique_ptr<Volume> other;
    std::string path;
    switch (c.kind) {
        case Kind::Subvolume:
            path = At("sub");
            ASSERT_EQ(KAVIBtrfsCreateSubVol(path.c_str()), 0);
            break;
        case Kind::PlainDir:
            path = At("dir");
            ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
            break;
        case Kind::File:
            path = At("file");
            kavitest::WriteFile(path, "x");
            break;
        case Kind::OtherFs:
            other = std::make_unique<Volume>(kavitest::UniqueVolumeName(), VolumeKind::Tmpfs);
            path = other->root() + "/dir";
            ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
            break;
        case Kind::Absent:
            path = At("absent");
            break;
    }
    const char *p = path.c_str();
    // Built for each kind, so under a file it becomes "file/new" and under an absent path its
    // parent is missing too.
    const std::string child = path + "/new";
    const std::string snap = At("snap");

    EXPECT_EQ(Call([&] { return KAVIGetFSType(p, 0); }), c.fsType);
    EXPECT_EQ(Call([&] { return KAVIBtrfsIsSubVol(p); }), c.isSubVol);
    EXPECT_EQ(Call([&] { return KAVIBtrfsCreateSubVol(child.c_str()); }), c.create);
    // The child is removed again at once, since a subvolume that still holds another one cannot be
    // deleted and the last call would fail.
    if (c.create.rc == 0) {
        EXPECT_EQ(KAVIBtrfsIsSubVol(child.c_str()), 1);
        EXPECT_EQ(KAVIBtrfsDeleteSubVol(child.c_str()), 0);
    }
    KAVCSzHash *hash = nullptr;
    EXPECT_EQ(Call([&] { return KAVISnapFillSubvolInfoWithPath(p, &hash); }), c.fill);
    // A hash must appear exactly when the call succeeds; on failure the caller's pointer has to
    // stay null.
    EXPECT_EQ(hash != nullptr, c.fill.rc == 0);
    KAVCSzHashFree(hash);
    EXPECT_EQ(Call([&] { return KAVIBtrfsSubvolHideAttrSet(p, 1); }), c.hide);
    // Setting answers 0 on success while reading answers 1 for hidden, so the expectation is
    // switched. After a failed set the read must fail in the same way: for an absent path both
    // give ERR_ACCESS_FAILED with ENOENT.
    const Answer hidden = c.hide.rc == 0 ? Answer{1} : c.hide;
    EXPECT_EQ(Call([&] { return KAVIBtrfsSubvolHideAttrGet(p); }), hidden);
    // Comes before the snapshot and the deletion, so the subvolume row also shows that both work
    // on a source that is read-only by then.
    EXPECT_EQ(Call([&] { return KAVIBtrfsSubvolReadOnlySet(p, 1); }), c.readOnly);
    EXPECT_EQ(Call([&] { return KAVIBtrfsReadOnlySnapshotTake(p, snap.c_str()); }), c.snapshot);
    EXPECT_EQ(Call([&] { return KAVIBtrfsDeleteSubVol(p); }), c.remove);

    // What is left on disk.
    if (c.snapshot.rc == 0) {
        // Success has to show on disk as well: the target is a subvolume of its own and carries
        // the read-only flag.
        EXPECT_EQ(KAVIBtrfsIsSubVol(snap.c_str()), 1);
        EXPECT_EQ(Info(snap, KAVI_SUBVOL_KEY_READONLY), "true");
    } else {
        EXPECT_FALSE(kavitest::Exists(snap));
    }
    const bool existed = c.kind != Kind::Absent;
    // A path remains only if it was there and its deletion was refused. The plain directory stays,
    // the subvolume is gone, and the absent path must not have been created.
    EXPECT_EQ(kavitest::Exists(path), existed && c.remove.rc != 0);
    // The subvolume was hidden before it was deleted, so its entry must have gone with it. For the
    // other kinds the failed hide must not have left one.
    EXPECT_EQ(HideEntries(vol().root()), std::vector<std::string>{});
}

// A plain directory accepts a new subvolume inside it, though it is refused wherever the path
// itself must be one. On tmpfs, ENOTTY is the answer to an ioctl the file system does not know,
// and EXDEV comes from a source and target on different file systems. The names become part of the
// test names, so they use letters only.
INSTANTIATE_TEST_SUITE_P(
    Paths, KindTest,
    ::testing::Values(
        KindCase{
            "Subvolume", Kind::Subvolume, {KAVI_FS_TYPE_BTRFS}, {1}, {0}, {0}, {0}, {0}, {0}, {0}},
        KindCase{"PlainDirectory",
                 Kind::PlainDir,
                 {KAVI_FS_TYPE_BTRFS},
                 {0},
                 {0},
                 {-1, ERR_BTRFS_FAILED, kAny},
                 {-1, ERR_BTRFS_FAILED, kAny},
                 {-1, ERR_BTRFS_FAILED, kAny},
                 {-1, ERR_BTRFS_FAILED, EINVAL},
                 {-1, ERR_BTRFS_FAILED, EINVAL}},
        KindCase{"File",
                 Kind::File,
                 {KAVI_FS_TYPE_BTRFS},
                 {0},
                 {-1, ERR_ACCESS_FAILED, ENOTDIR},
                 {-1, ERR_ACCESS_FAILED, ENOTDIR},
                 {-1, ERR_ACCESS_FAILED, ENOTDIR},
                 {-1, ERR_ACCESS_FAILED, ENOTDIR},
                 {-1, ERR_ACCESS_FAILED, ENOTDIR},
                 {-1, ERR_BTRFS_FAILED, ENOTDIR}},
        KindCase{"OtherFileSystem",
                 Kind::OtherFs,
                 {KAVI_FS_TYPE_TMPFS},
                 {0},
                 {-1, ERR_FS_NOT_SUPPORTED, ENOTTY},
                 {-1, ERR_FS_NOT_SUPPORTED, kAny},
                 {-1, ERR_FS_NOT_SUPPORTED, kAny},
                 {-1, ERR_FS_NOT_SUPPORTED, kAny},
                 {-1, ERR_FS_NOT_SUPPORTED, EXDEV},
                 {-1, ERR_FS_NOT_SUPPORTED, ENOTTY}},
        KindCase{"Absent",
                 Kind::Absent,
                 {-1, ERR_ACCESS_FAILED, ENOENT},
                 {-1, ERR_ACCESS_FAILED, ENOENT},
                 {-1, ERR_ACCESS_FAILED, ENOENT},
                 {-1, ERR_ACCESS_FAILED, ENOENT},
                 {-1, ERR_ACCESS_FAILED, ENOENT},
                 {-1, ERR_ACCESS_FAILED, ENOENT},
                 {-1, ERR_ACCESS_FAILED, ENOENT},
                 {-1, ERR_ACCESS_FAILED, ENOENT}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(StorageArguments, NullIsRefused) {
    KAVIVolumeInfo info;
    KAVCSzHash *hash = nullptr;
    kavi::core::List eventsHolder(KAVCSzListAlloc(1));
    // A plain pointer borrowed from the holder, needed because the call takes the address of a
    // list pointer.
    KAVCSzList *events = eventsHolder.get();
    // Paths such as "/x" need not exist. The answer must be EINVAL rather than ENOENT, so
    // arguments have to be checked before the path is looked up.
    const struct {
        const char *name;
        std::function<int()> call;
    } rows[] = {
        {"KAVIGetFSType", [] { return KAVIGetFSType(nullptr, 0); }},
        {"KAVIBtrfsIsSubVol", [] { return KAVIBtrfsIsSubVol(nullptr); }},
        {"KAVIBtrfsCreateSubVol", [] { return KAVIBtrfsCreateSubVol(nullptr); }},
        {"KAVIBtrfsReadOnlySnapshotTake source",
         [] { return KAVIBtrfsReadOnlySnapshotTake(nullptr, "/x"); }},
        {"KAVIBtrfsReadOnlySnapshotTake target",
         [] { return KAVIBtrfsReadOnlySnapshotTake("/x", nullptr); }},
        {"KAVIBtrfsDeleteSubVol", [] { return KAVIBtrfsDeleteSubVol(nullptr); }},
        {"KAVIBtrfsSubvolReadOnlySet", [] { return KAVIBtrfsSubvolReadOnlySet(nullptr, 1); }},
        {"KAVIBtrfsSubvolHideAttrSet", [] { return KAVIBtrfsSubvolHideAttrSet(nullptr, 1); }},
        {"KAVIBtrfsSubvolHideAttrGet", [] { return KAVIBtrfsSubvolHideAttrGet(nullptr); }},
        {"KAVISnapFillSubvolInfoWithPath path",
         [&] { return KAVISnapFillSubvolInfoWithPath(nullptr, &hash); }},
        {"KAVISnapFillSubvolInfoWithPath hash",
         [] { return KAVISnapFillSubvolInfoWithPath("/", nullptr); }},
        {"VolumePathParseEx path", [&] { return VolumePathParseEx(nullptr, &info); }},
        {"VolumePathParseEx record", [] { return VolumePathParseEx("/", nullptr); }},
        {"KAVILogGetLatest count", [&] { return KAVILogGetLatest(0, &events); }},
        {"KAVILogGetLatest list", [] { return KAVILogGetLatest(1, nullptr); }},
        {"KAVILogGetLatest no list",
         [] {
             // Here the address is valid but the list behind it is null, which is a different case
             // from the row above.
             KAVCSzList *none = nullptr;
             return KAVILogGetLatest(1, &none);
         }},
        // A path without a last component names nothing to create or destroy.
        {"KAVIBtrfsCreateSubVol /", [] { return KAVIBtrfsCreateSubVol("/"); }},
        {"KAVIBtrfsDeleteSubVol ..", [] { return KAVIBtrfsDeleteSubVol("/tmp/.."); }},
    };
    for (const auto &row : rows) {
        EXPECT_EQ(Call(row.call), (Answer{-1, ERR_BAD_ARGUMENT, EINVAL})) << row.name;
    }
}

// ---- Read-only snapshots ----

TEST_F(StorageTest, SnapshotIsReallyReadOnly) {
    // Written before the snapshot is taken, so that the snapshot has a file to read, overwrite and
    // remove.
    kavitest::WriteFile(At("data"), "content");
    const std::string snap = Snapshot("snap");
    EXPECT_EQ(kavitest::ReadFile(snap + "/data"), "content");

    // Each row returns -1 on refusal. An open that succeeded would return a descriptor instead and
    // fail the check.
    const struct {
        const char *name;
        std::function<int()> change;
    } changes[] = {
        {"create a file",
         [&] { return open((snap + "/new").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644); }},
        {"write a file", [&] { return open((snap + "/data").c_str(), O_WRONLY | O_CLOEXEC); }},
        {"make a directory", [&] { return mkdir((snap + "/d").c_str(), 0755); }},
        {"remove a file", [&] { return unlink((snap + "/data").c_str()); }},
        {"set an attribute", [&] { return setxattr(snap.c_str(), "user.x", "1", 1, 0); }},
    };
    for (const auto &c : changes) {
        // Cleared for each row, so that EROFS left by the row before cannot count for this one.
        errno = 0;
        EXPECT_EQ(c.change(), -1) << c.name;
        EXPECT_EQ(errno, EROFS) << c.name;
    }
    EXPECT_EQ(kavitest::ReadFile(snap + "/data"), "content");
    EXPECT_EQ(Info(snap, KAVI_SUBVOL_KEY_READONLY), "true");
    // The snapshot's parent UUID is the UUID of the subvolume it was taken from, here the volume
    // root.
    EXPECT_EQ(Info(snap, KAVI_SUBVOL_KEY_PARENT_UUID), Info(vol().root(), KAVI_SUBVOL_KEY_UUID));

    // Writable again on request (the deletion's parking needs that), then read-only again.
    ASSERT_EQ(KAVIBtrfsSubvolReadOnlySet(snap.c_str(), 0), 0);
    EXPECT_EQ(Info(snap, KAVI_SUBVOL_KEY_READONLY), "false");
    // A real write goes with the flag check, so the test does not rely on the reported state
    // alone.
    kavitest::WriteFile(snap + "/new", "n");
    ASSERT_EQ(KAVIBtrfsSubvolReadOnlySet(snap.c_str(), 1), 0);
    EXPECT_EQ(mkdir((snap + "/d").c_str(), 0755), -1);
}

TEST_F(StorageTest, ExistingTargetIsRefusedNeverFilled) {
    // The btrfs tool puts a snapshot inside a target that is an existing directory. The platform
    // must answer EEXIST instead, so the directory and subvolume rows also check that the target
    // is still empty.
    const struct {
        const char *name;
        std::function<void(const std::string &)> make;
        bool dir;
    } rows[] = {
        {"directory", [](const std::string &p) { ASSERT_EQ(mkdir(p.c_str(), 0755), 0); }, true},
        {"subvolume", [](const std::string &p) { ASSERT_EQ(KAVIBtrfsCreateSubVol(p.c_str()), 0); },
         true},
        {"file", [](const std::string &p) { kavitest::WriteFile(p, "f"); }, false},
    };
    for (const auto &row : rows) {
        // Each row gets its own name, such as "t-file", so targets from earlier rows are not in
        // the way.
        const std::string target = At(std::string("t-") + row.name);
        row.make(target);
        EXPECT_EQ(Call([&] {
                      return KAVIBtrfsReadOnlySnapshotTake(vol().root().c_str(), target.c_str());
                  }),
                  (Answer{-1, ERR_BTRFS_FAILED, EEXIST}))
            << row.name;
        // Creating a subvolume has to refuse the same targets with the same answer as taking a
        // snapshot.
        EXPECT_EQ(Call([&] { return KAVIBtrfsCreateSubVol(target.c_str()); }),
                  (Answer{-1, ERR_BTRFS_FAILED, EEXIST}))
            << row.name;
        if (row.dir) {
            EXPECT_EQ(kavitest::ListDir(target), std::vector<std::string>{}) << row.name;
        }
    }
}

// A full volume: the caller learns ENOSPC from errno.
TEST_F(StorageTest, FullVolumeReportsNoSpace) {
    Volume tiny(kavitest::UniqueVolumeName(), VolumeKind::TinyBtrfs);
    const std::string root = tiny.root();
    // dd has no count and stops only when the volume is full, so its failure is expected and the
    // exit status is not checked. The sync pushes the data out to the disk before the calls are
    // tried.
    kavitest::Shell("dd if=/dev/urandom of='" + root +
                    "/fill' bs=1M status=none 2>/dev/null; sync");
    const std::string target = root + "/snap";
    EXPECT_EQ(Call([&] { return KAVIBtrfsReadOnlySnapshotTake(root.c_str(), target.c_str()); }),
              (Answer{-1, ERR_BTRFS_FAILED, ENOSPC}));
    EXPECT_EQ(Call([&] { return KAVIBtrfsCreateSubVol(target.c_str()); }),
              (Answer{-1, ERR_BTRFS_FAILED, ENOSPC}));
    // Both failed calls used this target, and neither may leave a partial subvolume there.
    EXPECT_FALSE(kavitest::Exists(target));
}

// ---- Hidden state ----

TEST_F(StorageTest, HiddenStateBelongsToExactlyThatSubvolume) {
    const std::string dir = vol().root();
    const std::string a = Snapshot("a");
    const char *pa = a.c_str();
    // A new snapshot starts out shown: 0 stands for shown and 1 for hidden.
    EXPECT_EQ(KAVIBtrfsSubvolHideAttrGet(pa), 0);

    // Set, read back, show again (twice: showing what is shown is no failure).
    ASSERT_EQ(KAVIBtrfsSubvolHideAttrSet(pa, 1), 0);
    EXPECT_EQ(KAVIBtrfsSubvolHideAttrGet(pa), 1);
    // The stored entries are read as well, which shows that the state was recorded under the name
    // of the snapshot.
    EXPECT_EQ(HideEntries(dir), std::vector<std::string>{"a"});
    ASSERT_EQ(KAVIBtrfsSubvolHideAttrSet(pa, 0), 0);
    EXPECT_EQ(KAVIBtrfsSubvolHideAttrGet(pa), 0);
    EXPECT_EQ(HideEntries(dir), std::vector<std::string>{});
    ASSERT_EQ(KAVIBtrfsSubvolHideAttrSet(pa, 0), 0);

    // Destroyed behind the platform's back and taken anew: the new one is not hidden.
    ASSERT_EQ(KAVIBtrfsSubvolHideAttrSet(pa, 1), 0);
    // The old entry for "a" is still stored when a new snapshot takes the same path. Since btrfs
    // gives the new one its own id and UUID, the entry must not apply to it; a match by name alone
    // would report it as hidden.
    DestroyWithTool(a);
    Snapshot("a");
    EXPECT_EQ(KAVIBtrfsSubvolHideAttrGet(pa), 0);

    // Hiding another subvolume prunes the entries of replaced and vanished ones.
    const std::string b = Snapshot("b");
    // Snapshot "a" is the replaced case: its path exists again, but its entry belongs to the
    // destroyed one and must go.
    ASSERT_EQ(KAVIBtrfsSubvolHideAttrSet(b.c_str(), 1), 0);
    EXPECT_EQ(HideEntries(dir), std::vector<std::string>{"b"});
    const std::string c = Snapshot("c");
    // Snapshot "b" is the vanished case, with nothing left at its path when "c" is hidden.
    DestroyWithTool(b);
    ASSERT_EQ(KAVIBtrfsSubvolHideAttrSet(c.c_str(), 1), 0);
    EXPECT_EQ(HideEntries(dir), std::vector<std::string>{"c"});

    // Destroyed through the platform: the entry goes with it.
    ASSERT_EQ(KAVIBtrfsDeleteSubVol(c.c_str()), 0);
    EXPECT_EQ(HideEntries(dir), std::vector<std::string>{});
    // Taking "c" again at the same path must give a shown snapshot, as no entry is left to match
    // it.
    Snapshot("c");
    EXPECT_EQ(KAVIBtrfsSubvolHideAttrGet(c.c_str()), 0);
}

TEST_F(StorageTest, HiddenStateSurvivesRemount) {
    // This test unmounts the file system under its feet, so it works on a volume of its own.
    Volume tiny(kavitest::UniqueVolumeName(), VolumeKind::TinyBtrfs);
    const std::string snap = tiny.root() + "/snap";
    ASSERT_EQ(KAVIBtrfsReadOnlySnapshotTake(tiny.root().c_str(), snap.c_str()), 0);
    ASSERT_EQ(KAVIBtrfsSubvolHideAttrSet(snap.c_str(), 1), 0);

    // Unmount the file system and mount its image again: nothing lives in memory only.
    KAVIVolumeInfo info;
    // The device behind the mount is needed to find the image file, and it has to be asked for
    // while the volume is still mounted.
    ASSERT_EQ(VolumePathParseEx(tiny.root().c_str(), &info), 0);
    const std::string device = info.szDevice;
    // rfind with position 0 can match only at the start, so this is a test for the prefix.
    ASSERT_EQ(device.rfind("/dev/loop", 0), 0u) << device;
    // Dropping the five characters of "/dev/" turns "/dev/loop7" into
    // "/sys/block/loop7/loop/backing_file", where the kernel names the image.
    std::string image = kavitest::ReadFile("/sys/block/" + device.substr(5) + "/loop/backing_file");
    while (!image.empty() && image.back() == '\n') image.pop_back();
    // The kernel's name for the image may not resolve from here, for example inside a container.
    // The remount is then impossible, so the test is skipped, or fails where CiStrict demands a
    // full run.
    if (!kavitest::Exists(image)) {
        if (kavitest::CiStrict()) GTEST_FAIL() << "the image of " << device << " is not visible";
        GTEST_SKIP() << "the image of " << device << " is not visible here";
    }
    std::string out;
    // The mount is tried only after the umount worked, and umount fails if a descriptor is still
    // open on the volume. The same mount point is used again, so the path in snap stays valid.
    ASSERT_EQ(kavitest::Shell("umount '" + tiny.root() + "' && mount -o loop '" + image + "' '" +
                                  tiny.root() + "'",
                              &out),
              0)
        << out;
    EXPECT_EQ(KAVIBtrfsSubvolHideAttrGet(snap.c_str()), 1);
    // An entry read back from disk must also be removable, not just readable.
    ASSERT_EQ(KAVIBtrfsSubvolHideAttrSet(snap.c_str(), 0), 0);
    EXPECT_EQ(KAVIBtrfsSubvolHideAttrGet(snap.c_str()), 0);
}

// ---- Subvolume information ----

TEST_F(StorageTest, SubvolumeInformationKeys) {
    // The two clock readings enclose the creation, which gives the range that the creation time is
    // checked against.
    const time_t before = time(nullptr);
    const std::string snap = Snapshot("snap");
    const time_t after = time(nullptr);

    KAVCSzHash *hash = KAVCSzHashAlloc(8);
    // An entry of the caller's own shows that the call adds to a given hash and does not replace
    // it.
    ASSERT_EQ(KAVCSzHashSetValue(&hash, "kept", "yes"), 0);
    ASSERT_EQ(KAVISnapFillSubvolInfoWithPath(snap.c_str(), &hash), 0);
    const auto pairs = storagetest::Pairs(hash);
    KAVCSzHashFree(hash);

    const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    const std::regex number("[0-9]+");
    // Compared by position further down, so the rows must stand in the order in which Pairs
    // returns the keys.
    const struct {
        const char *key;
        std::function<bool(const std::string &)> ok;
    } expect[] = {
        {"kept", [](const std::string &v) { return v == "yes"; }},
        {KAVI_SUBVOL_KEY_ID,
         [&](const std::string &v) {
             // btrfs numbers created subvolumes from 256 up. The pattern is tested first because
             // stoull throws on text that is not a number.
             return std::regex_match(v, number) && std::stoull(v) >= 256;
         }},
        {KAVI_SUBVOL_KEY_UUID, [&](const std::string &v) { return std::regex_match(v, uuid); }},
        {KAVI_SUBVOL_KEY_PARENT_UUID,
         [&](const std::string &v) { return v == Info(vol().root(), KAVI_SUBVOL_KEY_UUID); }},
        {KAVI_SUBVOL_KEY_GENERATION,
         [&](const std::string &v) { return std::regex_match(v, number); }},
        {KAVI_SUBVOL_KEY_CTIME,
         [&](const std::string &v) {
             // The value is in seconds since the epoch, and both ends of the range count as
             // inside.
             return std::regex_match(v, number) && std::stoll(v) >= before &&
                    std::stoll(v) <= after;
         }},
        {KAVI_SUBVOL_KEY_READONLY, [](const std::string &v) { return v == "true"; }},
    };
    // Seven pairs: the caller's own and the six that the call adds. Fatal on a mismatch, as the
    // loop indexes both lists.
    ASSERT_EQ(pairs.size(), std::size(expect));
    for (size_t i = 0; i < pairs.size(); ++i) {
        EXPECT_EQ(pairs[i].first, expect[i].key);
        EXPECT_TRUE(expect[i].ok(pairs[i].second)) << pairs[i].first << "=" << pairs[i].second;
    }
    EXPECT_NE(Info(snap, KAVI_SUBVOL_KEY_UUID), Info(vol().root(), KAVI_SUBVOL_KEY_UUID));
    EXPECT_NE(Info(snap, KAVI_SUBVOL_KEY_ID), Info(vol().root(), KAVI_SUBVOL_KEY_ID));
    EXPECT_EQ(Info(vol().root(), KAVI_SUBVOL_KEY_READONLY), "false");

    // A caller without a hash yet gets one.
    KAVCSzHash *fresh = nullptr;
    ASSERT_EQ(KAVISnapFillSubvolInfoWithPath(snap.c_str(), &fresh), 0);
    ASSERT_NE(fresh, nullptr);
    // Without the caller's "kept" entry, the six keys of the call remain.
    EXPECT_EQ(fresh->nItem, 6);
    KAVCSzHashFree(fresh);
}

// ---- Volume of a path ----

TEST_F(StorageTest, VolumeOfAPath) {
    Volume other(kavitest::UniqueVolumeName(), VolumeKind::Tmpfs);
    const std::string v = vol().root();
    // A mount point whose name the mount table has to escape.
    const std::string spaced = v + "/with space";
    // The kernel writes the space in this name as \040 in the mount table, so the lookup has to
    // turn it back before comparing.
    ASSERT_EQ(mkdir(spaced.c_str(), 0755), 0);
    ASSERT_EQ(mount("kavitest", spaced.c_str(), "tmpfs", 0, nullptr), 0);
    // The link lies on btrfs but leads to tmpfs, so the answer depends on links being followed
    // before the mount is chosen.
    ASSERT_EQ(symlink(other.root().c_str(), At("link").c_str()), 0);

    // A null type is not compared, because the file system of "/" depends on the machine. In the
    // "longer name" row the path starts with the same letters as the volume but goes on with "zz",
    // so a mount point may match only up to a whole path component.
    const struct {
        const char *name;
        std::string path;
        std::string mount;
        const char *type;
    } rows[] = {
        {"volume root", v, v, "btrfs"},
        {"inside the snapshot directory", v + "/@volumesnap/x", v, "btrfs"},
        {"doubled slashes and dot-dot", "/" + v + "//@volumesnap/../x", v, "btrfs"},
        {"dots and trailing slash", v + "/./a/./", v, "btrfs"},
        {"dot-dot above the volume", v + "/..", "/", nullptr},
        {"a longer name is another path", v + "zz/x", "/", nullptr},
        {"another file system", other.root() + "/a/b", other.root(), "tmpfs"},
        {"escaped mount point", spaced + "/a", spaced, "tmpfs"},
        {"link into another volume", At("link") + "/x", other.root(), "tmpfs"},
    };
    for (const auto &row : rows) {
        KAVIVolumeInfo info;
        // Filled with 'z' and no terminator, so the mount path and the type can match only if the
        // call wrote and ended them.
        memset(&info, 'z', sizeof(info));
        ASSERT_EQ(VolumePathParseEx(row.path.c_str(), &info), 0) << row.name;
        EXPECT_STREQ(info.szMountPath, row.mount.c_str()) << row.name;
        if (row.type) {
            EXPECT_STREQ(info.szFsType, row.type) << row.name;
        }
        EXPECT_NE(info.szDevice[0], '\0') << row.name;
    }
    // Mounted inside the fixture's volume, which cannot be unmounted while this one is still
    // there.
    EXPECT_EQ(umount(spaced.c_str()), 0);
}

}  // namespace
