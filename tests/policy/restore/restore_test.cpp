// SPDX-License-Identifier: LGPL-2.1-or-later
// Restores from real snapshots: what comes back is compared with the snapshot by stat (all
// but change and birth times), getfattr, getfacl, a data map of every file (SEEK_DATA and
// SEEK_HOLE) and the grouping of hard links, both reflinked on the volume and copied to
// another file system; a reflinked 1 GiB restore takes no new data space; what a replacement
// replaces is said; and the refusals leave everything as it was.
#include <fcntl.h>
#include <kavisnappolicy.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <kavicore.hpp>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kavitest.h"

namespace {

using kavitest::Shell;

// A command that fails is recorded as a test failure, but its output is still returned and the
// test goes on. In a pipeline it is the last program's status that counts.
std::string Out(const std::string &command) {
    std::string out;
    EXPECT_EQ(Shell(command, &out), 0) << command;
    return out;
}

// Every entry below `dir` as stat sees it (no change or birth time; no size of directories,
// which file systems count differently), printed as find reaches it so that no directory's
// access time has been moved by reading it yet; device numbers beside. Without atimes, for
// trees that something reads meanwhile.
std::string StatOf(const std::string &dir, bool atimes = true) {
    // The dash keeps the column in place, so lines with and without access times have the same
    // shape.
    const std::string a = atimes ? "%A@" : "-";
    // The first -printf is for directories and leaves out the size; the second is for everything
    // else and adds the size and a link's target. find lists entries in the directory's own order,
    // so the byte-order sort is what lets two trees be compared as strings.
    return Out("cd '" + dir + "' && find . \\( -type d -printf '%p %y %m %U %G " + a +
               " %T@\\n' \\) -o -printf '%p %y %m %U %G %s " + a +
               " %T@ %l\\n' | LC_ALL=C sort && "
               "find . \\( -type c -o -type b \\) -exec stat -c '%n %t:%T' {} + | LC_ALL=C sort");
}

// getfattr or getfacl of every entry, in path order.
std::string EachSorted(const std::string &dir, const std::string &tool) {
    // Sorted first, because the tools print in the order of their arguments. The newline delimiter
    // keeps xargs from splitting a path at a space or treating a quote as special.
    return Out("cd '" + dir + "' && find . | LC_ALL=C sort | xargs -d '\\n' " + tool +
               " 2>/dev/null");
}

// Where each regular file holds data: "path: [start,end) ...", from SEEK_DATA and SEEK_HOLE.
std::string DataMaps(const std::string &dir) {
    std::string out;
    // The lambda runs once; the loop keeps the vector it returns alive until the last path is
    // done.
    for (const std::string &path : [&] {
             std::vector<std::string> v;
             std::string list = Out("cd '" + dir + "' && find . -type f | LC_ALL=C sort");
             // Each path that find prints ends in a newline, so the last one is not lost, and
             // empty output gives no paths at all.
             for (size_t at = 0, nl; (nl = list.find('\n', at)) != std::string::npos; at = nl + 1)
                 v.push_back(list.substr(at, nl - at));
             return v;
         }()) {
        int fd = open((dir + "/" + path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        EXPECT_GE(fd, 0) << path;
        out += path + ":";
        struct stat st;
        fstat(fd, &st);
        // Each round finds the next data and then the hole after it. The end of the file counts as
        // a hole, so the last range closes there and the loop ends. With 4 KiB blocks, t/sparse
        // has data at blocks 4096 and 16383 and gives [16777216,16781312) and [67104768,67108864).
        for (off_t off = 0; off < st.st_size;) {
            off_t data = lseek(fd, off, SEEK_DATA);
            // lseek fails when only a hole is left before the end of the file, so a file without
            // data is listed with no ranges.
            if (data < 0) break;
            off_t hole = lseek(fd, data, SEEK_HOLE);
            out += " [" + std::to_string(data) + "," + std::to_string(hole) + ")";
            off = hole;
        }
        out += "\n";
        close(fd);
    }
    return out;
}

// Names grouped by inode: "a b" for two names of one inode.
std::string LinkGroups(const std::string &dir) {
    // Inode numbers differ between a tree and its copy, so they serve only to group the names and
    // are not printed. The first sort fixes the order of names within a group; the second is
    // needed because awk walks its array in no fixed order. For the test tree, one line is " ./a
    // ./sub/a-link".
    return Out("cd '" + dir +
               "' && find . -type f -printf '%i %p\\n' | LC_ALL=C sort | "
               "awk '{g[$1]=g[$1]\" \"$2} END {for (i in g) print g[i]}' | LC_ALL=C sort");
}

std::string Contents(const std::string &dir) {
    return Out("cd '" + dir + "' && find . -type f | LC_ALL=C sort | xargs -d '\\n' sha256sum");
}

// The tree every restore test starts from.
constexpr char kTree[] =
    "mkdir -p t/sub t/deep/er && echo hello > t/a && ln t/a t/sub/a-link && "
    "ln -s a t/rel-link && ln -s /etc/passwd t/abs-link && mkfifo t/fifo && mknod t/null c 1 3 && "
    "truncate -s 64M t/sparse && printf data | dd of=t/sparse bs=4096 seek=4096 conv=notrunc "
    "status=none && printf end | dd of=t/sparse bs=4096 seek=16383 conv=notrunc status=none && "
    "dd if=/dev/urandom of=t/deep/er/random bs=64K count=16 status=none && "
    "chown -R 1000:1001 t/sub && chown -h 1002:1002 t/rel-link && chmod 2750 t/sub && "
    "chmod 4755 t/deep/er/random && setfattr -n user.note -v 'a value' t/a && "
    "setfattr -n trusted.k -v 1 t/deep && setfacl -m u:1000:rwx,g:1001:r t/a && "
    "setfacl -d -m u:1000:rx t/sub && touch -h -d @1000000000 t/rel-link && "
    "touch -d @1100000000 t/sub t/fifo && touch -a -d @900000000 t/a";

class RestoreTest : public kavitest::SandboxTest {
  protected:
    // Every test starts with the live tree t and a snapshot that holds the same tree; snap_ names
    // the snapshot that Restore reads from.
    void SetUp() override {
        kavitest::SandboxTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        Sh(kTree);
        char name[64] = "";
        ASSERT_EQ(KAVIVolumeSnapCreate(vol().c_name(), name, sizeof(name), nullptr), 0);
        snap_ = name;
    }
    void Sh(const std::string &script) {
        // A failed assertion leaves this helper only, not the test that called it: the failure is
        // recorded and the test goes on.
        ASSERT_EQ(Shell("cd " + vol().root() + " && " + script), 0) << script;
    }
    // With a null `to` the path goes back to its own place on the volume. The snapshot is the one
    // snap_ names at the time of the call, so a test switches snapshots by assigning it.
    int Restore(const std::string &path, const char *to, int flags,
                KAVISnapRestoreResult *r = nullptr, KAVISnapDiff *replaced = nullptr) {
        return KAVISnapRestorePath(vol().c_name(), snap_.c_str(), path.c_str(), to, flags, r,
                                   replaced);
    }
    // Every view of the restored tree equals the snapshot's.
    void ExpectSameTree(const std::string &restored) {
        const std::string original = vol().snapPath(snap_) + "/t";
        EXPECT_EQ(StatOf(restored), StatOf(original));  // before anything reads a file
        // "-m -" asks for the attributes of every namespace; without it getfattr shows only user.*
        // and would miss trusted.k. With -h a link's own attributes are read, not those of its
        // target.
        EXPECT_EQ(EachSorted(restored, "getfattr -h -d -m -"),
                  EachSorted(original, "getfattr -h -d -m -"));
        EXPECT_EQ(EachSorted(restored, "getfacl -p"), EachSorted(original, "getfacl -p"));
        EXPECT_EQ(DataMaps(restored), DataMaps(original));
        EXPECT_EQ(LinkGroups(restored), LinkGroups(original));
        EXPECT_EQ(Contents(restored), Contents(original));
    }
    // Nothing of a restore is left beside its destination.
    void ExpectNoLeftovers(const std::string &dir) {
        // Looking backwards from position 0 can match only at the start of the name, so this is a
        // test for the prefix. Only the directory itself is listed, not what lies below it.
        for (const std::string &n : kavitest::ListDir(dir))
            EXPECT_EQ(n.rfind(".kavisnap-restore.", 0), std::string::npos) << dir << "/" << n;
    }
    std::string snap_;
};

TEST_F(RestoreTest, InPlaceRestoreIsReflinkedAndEqualsTheSnapshot) {
    Sh("rm -r t");
    KAVISnapRestoreResult r{};
    ASSERT_EQ(Restore("t", nullptr, 0, &r), 0) << KAVISnapPolicyErrText();
    EXPECT_EQ(std::string(r.szDest), vol().root() + "/t");
    EXPECT_EQ(r.blReplaced, 0);
    EXPECT_EQ(r.ullFiles, 3u);  // a, sparse, random (a-link is a hard link)
    EXPECT_EQ(r.ullHardLinks, 1u);
    // t, t/sub, t/deep and t/deep/er: the restored directory itself counts.
    EXPECT_EQ(r.ullDirs, 4u);
    EXPECT_EQ(r.ullSymlinks, 2u);
    // The fifo and the device node.
    EXPECT_EQ(r.ullSpecial, 2u);
    // Equal totals mean that every byte of file data was shared and none was copied.
    EXPECT_EQ(r.ullClonedBytes, r.ullBytes);
    ExpectSameTree(vol().root() + "/t");
    // The physical extents are the snapshot's own: shared, not copied.
    EXPECT_NE(Out("filefrag -v " + vol().root() + "/t/deep/er/random").find("shared"),
              std::string::npos);
    ExpectNoLeftovers(vol().root());
}

TEST_F(RestoreTest, CopyToAnotherFileSystemKeepsHolesAndEverythingElse) {
    // The directory is closed to others; the refusals below include private data sent to a
    // directory with mode 755.
    ASSERT_EQ(Shell("mkdir -p /tmp/out && chmod 700 /tmp/out"), 0);
    KAVISnapRestoreResult r{};
    ASSERT_EQ(Restore("t", "/tmp/out", 0, &r), 0) << KAVISnapPolicyErrText();
    // The target is the directory to restore into, so the last component of the path is added to
    // it.
    EXPECT_EQ(std::string(r.szDest), "/tmp/out/t");
    EXPECT_EQ(r.ullClonedBytes, 0u);  // tmpfs shares no extents
    ExpectSameTree("/tmp/out/t");
    // 64 MiB of which two pages hold data.
    struct stat st;
    ASSERT_EQ(stat("/tmp/out/t/sparse", &st), 0);
    // st_blocks counts units of 512 bytes whatever the file system's block size is. Two pages of 4
    // KiB are 16 units, or 8 KiB; the limit of 1 MiB leaves room and is still far below the 64 MiB
    // of a file copied without its holes.
    EXPECT_LT(st.st_blocks * 512, 1 << 20);
    ExpectNoLeftovers("/tmp/out");
}

uint64_t DataUsed(const std::string &mount) {
    // btrfs settles its space counts when it commits, so the sync has to come first.
    std::string out = Out("sync && btrfs filesystem df -b " + mount);
    const size_t at = out.find("Data");
    const size_t used = out.find("used=", at);
    // Skips the 5 characters of "used=" and reads digits up to the end of the line: "Data, single:
    // total=8388608, used=65536" gives 65536. The search began at "Data", so a line of another
    // kind before it is not taken.
    return std::stoull(out.substr(used + 5));
}

// 1 GiB of random data (real extents, not holes), restored twice in place.
TEST_F(RestoreTest, ReflinkedRestoreOfOneGibTakesNoNewDataSpace) {
    Sh("dd if=/dev/urandom of=big bs=1M count=1024 status=none");
    char name[64] = "";
    // A snapshot's name holds its time to the second, as in GMT-2000.01.01-00.00.00. The wait of
    // 1.1 s moves past the second in which SetUp made the first snapshot, so the two names differ.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ASSERT_EQ(KAVIVolumeSnapCreate(vol().c_name(), name, sizeof(name), nullptr), 0);
    snap_ = name;
    // The snapshot still holds the file's extents, so the gibibyte is already counted in the
    // figure taken next. With the live file gone, the first restore also needs no overwrite flag.
    Sh("rm big");
    const uint64_t before = DataUsed(vol().root());
    KAVISnapRestoreResult r{};
    ASSERT_EQ(Restore("big", nullptr, 0, &r), 0) << KAVISnapPolicyErrText();
    ASSERT_EQ(Restore("big", nullptr, KAVI_SNAP_RESTORE_OVERWRITE, &r), 0);
    const uint64_t after = DataUsed(vol().root());
    // One gibibyte, not two: the result describes the last call and does not add up over calls.
    EXPECT_EQ(r.ullClonedBytes, 1ull << 30);
    // Either restore would add 1 GiB if it copied. Only the data figure is compared, so the
    // metadata that new references take does not count against the 1 MiB limit.
    EXPECT_LT(after - before, 1u << 20) << before << " -> " << after;
    printf("data used before %llu, after %llu bytes\n", static_cast<unsigned long long>(before),
           static_cast<unsigned long long>(after));
}

TEST_F(RestoreTest, ReplacingSaysWhatChangedSinceTheSnapshot) {
    // One change of each kind: content altered, an entry created, an entry deleted, and a mode
    // changed with the content left alone.
    Sh("echo changed >> t/a && echo new > t/sub/new && rm t/fifo && chmod 600 t/deep/er/random");
    // Access times are left out, because comparing the live tree with the snapshot may read its
    // files and move them.
    const std::string before = StatOf(vol().root() + "/t", false);
    // The deleter frees the list even when a failed assertion leaves the test early.
    std::unique_ptr<KAVISnapDiff, void (*)(KAVISnapDiff *)> replaced(KAVISnapDiffAlloc(),
                                                                     KAVISnapDiffFree);
    KAVISnapRestoreResult r{};
    // A dry run tells and writes nothing.
    ASSERT_EQ(Restore("t", nullptr, KAVI_SNAP_RESTORE_DRY_RUN | KAVI_SNAP_RESTORE_OVERWRITE, &r,
                      replaced.get()),
              0)
        << KAVISnapPolicyErrText();
    EXPECT_EQ(StatOf(vol().root() + "/t", false), before);
    EXPECT_EQ(r.blReplaced, 1);
    std::set<std::string> said;
    for (int i = 0; i < KAVISnapDiffCount(replaced.get()); ++i) {
        int change = 0;
        const char *path = nullptr;
        KAVISnapDiffEntry(replaced.get(), i, &change, &path, nullptr, nullptr);
        // Kept in a set, so the order in which the differences are listed does not matter.
        said.insert(std::to_string(change) + " " + path);
    }
    // t and t/sub are expected because an entry was removed from one and added to the other.
    // t/sub/a-link is the same inode as t/a and changed with it, but the change is expected once,
    // under t/a.
    const std::set<std::string> expected = {
        std::to_string(KAVI_SNAP_DIFF_MODIFIED) + " t",
        std::to_string(KAVI_SNAP_DIFF_MODIFIED) + " t/a",
        std::to_string(KAVI_SNAP_DIFF_MODIFIED) + " t/sub",
        std::to_string(KAVI_SNAP_DIFF_CREATED) + " t/sub/new",
        std::to_string(KAVI_SNAP_DIFF_DELETED) + " t/fifo",
        std::to_string(KAVI_SNAP_DIFF_METADATA) + " t/deep/er/random"};
    EXPECT_EQ(said, expected);
    ASSERT_EQ(Restore("t", nullptr, KAVI_SNAP_RESTORE_OVERWRITE, &r, replaced.get()), 0);
    // The list of the dry run is passed in again and must hold the same six entries, not twelve: a
    // call replaces what the list held.
    EXPECT_EQ(KAVISnapDiffCount(replaced.get()), static_cast<int>(expected.size()));
    ExpectSameTree(vol().root() + "/t");
    ExpectNoLeftovers(vol().root());
}

TEST_F(RestoreTest, RefusalsLeaveEverythingAsItWas) {
    ASSERT_EQ(Shell("mkdir -p /tmp/outside /tmp/open && chmod 755 /tmp/open && "
                    "echo keep > /tmp/outside/a"),
              0);
    // The key lies below a directory with mode 700, so restoring it into /tmp/open, which anyone
    // may enter, would show it to others.
    Sh("mkdir -p private && chmod 700 private && echo secret > private/key && "
       "ln -s t link-in-snapshot");
    char name[64] = "";
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ASSERT_EQ(KAVIVolumeSnapCreate(vol().c_name(), name, sizeof(name), nullptr), 0);
    snap_ = name;
    // The live volume: t/sub a link to a directory outside, t/a changed.
    Sh("rm -r t/sub && ln -s /tmp/outside t/sub && echo live > t/a && rm t/rel-link && "
       "ln -s /tmp/outside/a t/rel-link");
    // Taken without access times, since a refused restore may already have read something.
    const std::string live = StatOf(vol().root() + "/t", false) +
                             StatOf(vol().root() + "/private", false),
                      outside = StatOf("/tmp/outside", false);
    // The names at the top of the volume would show a temporary entry that a refused restore had
    // left there.
    const std::vector<std::string> top = kavitest::ListDir(vol().root());
    // The case with a link among the parents sets the overwrite flag, so that an existing
    // destination cannot be the reason and the link has to be.
    const struct {
        const char *name;
        std::string path;
        const char *to;
        int flags;
        const char *says;
    } cases[] = {
        {"existing destination", "t/a", nullptr, 0, "exists (--overwrite replaces it)"},
        {"existing link at the destination", "t/rel-link", nullptr, 0, "exists"},
        {"a link among the destination's parents", "t/sub/a-link", nullptr,
         KAVI_SNAP_RESTORE_OVERWRITE, "is a link or not a directory"},
        {"climbing out", "../x", nullptr, 0, "not a path inside the snapshot"},
        {"climbing out midway", "t/../../x", nullptr, 0, "not a path inside the snapshot"},
        {"absolute", "/etc/passwd", nullptr, 0, "not a path inside the snapshot"},
        {"the top itself", ".", nullptr, 0, "not a path inside the snapshot"},
        {"the snapshot directory", "@volumesnap", nullptr, 0, "not a path inside"},
        {"through a link in the snapshot", "link-in-snapshot/a", nullptr, 0,
         "is not a directory (a link is never followed)"},
        {"not in the snapshot", "t/none", nullptr, 0, "holds no such path"},
        {"a relative target directory", "t/a", "tmp", 0, "absolute path"},
        {"private data into an open directory", "private/key", "/tmp/open", 0,
         "others cannot enter"},
    };
    for (const auto &c : cases) {
        // Failures here do not stop the loop, so every case runs, and the comparisons after it
        // cover what all of them did together.
        EXPECT_EQ(Restore(c.path, c.to, c.flags), -1) << c.name;
        EXPECT_NE(std::string(KAVISnapPolicyErrText()).find(c.says), std::string::npos)
            << c.name << ": " << KAVISnapPolicyErrText();
    }
    // A well-formed name for which no snapshot exists, so the lookup fails and not the check of
    // the path.
    snap_ = "GMT-2000.01.01-00.00.00";
    EXPECT_EQ(Restore("t/a", nullptr, 0), -1);
    EXPECT_NE(std::string(KAVISnapPolicyErrText()).find("no snapshot"), std::string::npos);
    EXPECT_EQ(KAVCErrGet(), ERR_SNAPSHOT_NOT_FOUND);
    EXPECT_EQ(StatOf(vol().root() + "/t", false) + StatOf(vol().root() + "/private", false), live);
    EXPECT_EQ(StatOf("/tmp/outside", false), outside);
    EXPECT_EQ(kavitest::ListDir(vol().root()), top);
    EXPECT_TRUE(kavitest::ListDir("/tmp/open").empty());
    snap_ = name;
    // With --overwrite a link at the destination is replaced, never followed.
    ASSERT_EQ(Restore("t/rel-link", nullptr, KAVI_SNAP_RESTORE_OVERWRITE), 0)
        << KAVISnapPolicyErrText();
    EXPECT_EQ(Out("readlink " + vol().root() + "/t/rel-link"), "a\n");
    // Writing through the live link would have changed this file outside the volume.
    EXPECT_EQ(kavitest::ReadFile("/tmp/outside/a"), "keep\n");
    ExpectNoLeftovers(vol().root());
    // The last destination was inside t, so its directory is searched as well as the top of the
    // volume.
    ExpectNoLeftovers(vol().root() + "/t");
}

TEST_F(RestoreTest, MissingParentsAreMadeAsTheSnapshotHasThem) {
    Sh("rm -r t");
    // Only the link's name is asked for; t and t/sub are both missing and have to be made on the
    // way.
    ASSERT_EQ(Restore("t/sub/a-link", nullptr, 0), 0) << KAVISnapPolicyErrText();
    const std::string original = vol().snapPath(snap_);
    // In the snapshot t/sub has mode 2750 and belongs to 1000:1001, which a plainly created
    // directory would not match.
    EXPECT_EQ(Out("stat -c '%a %u %g' " + vol().root() + "/t/sub"),
              Out("stat -c '%a %u %g' " + original + "/t/sub"));
    EXPECT_EQ(kavitest::ReadFile(vol().root() + "/t/sub/a-link"), "hello\n");
}

TEST_F(RestoreTest, ToolSaysWhatItDidInTextAndJson) {
    const std::string tool = KAVISNAP_PATH;
    std::string out;
    Sh("echo changed >> t/a");
    // The refusal goes to standard error, so the streams are merged here to find it in the
    // captured output.
    EXPECT_EQ(Shell(tool + " restore " + vol().name() + " " + snap_ + " t/a 2>&1", &out), 1);
    EXPECT_NE(out.find("t/a: " + vol().root() + "/t/a exists (--overwrite replaces it)"),
              std::string::npos)
        << out;
    ASSERT_EQ(Shell(tool + " restore " + vol().name() + " " + snap_ + " t/a --overwrite", &out), 0);
    // The whole output is compared, so any change of wording shows up here. The 6 bytes are
    // "hello" and its newline, the content the snapshot holds.
    EXPECT_EQ(out, "t/a: replaced " + vol().root() +
                       "/t/a, changed since the snapshot:\n"
                       "  modified  t/a  content, times\n"
                       "t/a: restored to " +
                       vol().root() + "/t/a: 1 file, 6 B (6 B shared by reflink)\n");
    // A dry run is refused like a real one when the destination exists and --overwrite is not
    // given, so its status tells what the real run would do.
    ASSERT_EQ(
        Shell(tool + " restore " + vol().name() + " " + snap_ + " t/sub --dry-run --json", &out),
        1);
    ASSERT_EQ(Shell(tool + " restore " + vol().name() + " " + snap_ +
                        " t/sub --dry-run --overwrite --json",
                    &out),
              0);
    EXPECT_NE(out.find("\"replaced\": true"), std::string::npos) << out;
    EXPECT_NE(out.find("\"dry_run\": true"), std::string::npos) << out;
    // t/a came back as a file of its own; its former second name still holds the change.
    EXPECT_NE(out.find("\"path\": \"t/sub/a-link\""), std::string::npos) << out;
}

}  // namespace
