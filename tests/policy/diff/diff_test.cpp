// SPDX-License-Identifier: LGPL-2.1-or-later
// Diffs of real snapshots against an independent comparison: both trees are walked with
// lstat, content hashes and xattr lists, inodes matched by number (a snapshot keeps its
// source's inode numbers), and the expected set is derived from the two walks alone. Each
// scenario is checked from A to B, from B to A, and from A to the live volume. Then: the live
// volume's temporary snapshot leaves nothing behind and does not count as a change for the
// timeline, the tool's text and JSON, and refusals.
#include <fcntl.h>
#include <kavisnappolicy.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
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

// ---- The independent comparison ----
struct Info {
    // The whole st_mode is kept, type bits included: ExpectedOf compares the S_IFMT part and
    // Details the 07777 part.
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    struct timespec mtime {};
    uint64_t hash = 0;  // regular file bytes, link target, device number
    std::map<std::string, std::string> xattrs;
    // One pair of parent inode and name for each place the inode was found. A file with hard links
    // has several, the top directory has none. The parent is a number and not a path, so renaming
    // a directory leaves the links of its children unchanged.
    std::set<std::pair<ino_t, std::string>> links;
    std::set<std::string> names;  // directories
};

// One tree as WalkDir saw it. The inode number is the key that joins two walks; pathOf turns a
// link into a path relative to the root, and inoOf goes from such a path back to the inode. The
// top is in inoOf as "." but has no entry in pathOf.
struct Walk {
    ino_t top = 0;
    std::map<ino_t, Info> inodes;
    std::map<std::pair<ino_t, std::string>, std::string> pathOf;
    std::map<std::string, ino_t> inoOf;
    bool hasStaging = false;
};

// FNV-1a: xor a byte in, then multiply, with unsigned wraparound. The running hash comes in as h,
// so a file read in pieces hashes the same wherever read() splits it. The cast to unsigned char
// matters: a byte such as 0xff would otherwise be sign-extended where char is signed and flip the
// upper bits of h too.
uint64_t Fnv(uint64_t h, const char *p, size_t n) {
    for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(p[i])) * 1099511628211ull;
    return h;
}

// Records everything about one inode except its links and names, which WalkDir adds as it meets
// them. No call here follows a symbolic link, so a dangling link is described like any other.
void Fill(const std::string &path, const struct stat &st, Info *info) {
    info->mode = st.st_mode;
    info->uid = st.st_uid;
    info->gid = st.st_gid;
    info->mtime = st.st_mtim;
    // Directories, fifos and sockets keep this start value, so their hashes are equal in both
    // trees. For directories Details compares the names instead.
    info->hash = 14695981039346656037ull;
    if (S_ISREG(st.st_mode)) {
        int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        char buf[1 << 16];
        ssize_t r;
        // Holes read back as zeros, so the hash depends on the bytes a reader sees and not on how
        // the file is allocated.
        while (fd >= 0 && (r = read(fd, buf, sizeof(buf))) > 0)
            info->hash = Fnv(info->hash, buf, static_cast<size_t>(r));
        if (fd >= 0) close(fd);
        // The size follows the data as eight raw bytes, which relies on a 64-bit off_t.
        info->hash = Fnv(info->hash, reinterpret_cast<const char *>(&st.st_size), 8);
    } else if (S_ISLNK(st.st_mode)) {
        char target[4096];
        ssize_t n = readlink(path.c_str(), target, sizeof(target));
        // readlink does not terminate the target, so its return value gives the length; a failed
        // call adds no bytes.
        info->hash = Fnv(info->hash, target, n > 0 ? static_cast<size_t>(n) : 0);
    } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
        info->hash = st.st_rdev;
    }
    char names[4096];
    ssize_t n = llistxattr(path.c_str(), names, sizeof(names));
    // The list holds names back to back, each ending in a zero byte. For "user.k" and "user.old" n
    // is 7 + 9 = 16, and at takes the values 0 and 7 before it stops at 16. A negative n, as on
    // failure, skips the loop.
    for (ssize_t at = 0; n > 0 && at < n; at += static_cast<ssize_t>(strlen(names + at)) + 1) {
        char value[4096];
        ssize_t v = lgetxattr(path.c_str(), names + at, value, sizeof(value));
        // The value is stored by length and not as a C string, since binary values may hold zero
        // bytes. POSIX ACLs arrive here too, as system.posix_acl_* attributes, so an ACL change
        // shows up as an xattr difference.
        info->xattrs[names + at] = std::string(value, v > 0 ? static_cast<size_t>(v) : 0);
    }
}

// Depth-first walk that fills all the maps of w. The caller must have set w->top and the entry for
// dirIno. A failed ASSERT leaves only this level of the recursion; the levels above go on.
void WalkDir(Walk *w, const std::string &dir, const std::string &rel, ino_t dirIno) {
    for (const std::string &name : kavitest::ListDir(dir)) {
        // These two names are left out only directly under the top; the same name deeper down is
        // walked like any other. Staging is remembered even so, because making or removing it
        // moves the top directory's mtime, which Details has to allow for.
        if (dirIno == w->top && (name == "@volumesnap" || name == "@kavisnap_staging")) {
            w->hasStaging = w->hasStaging || name == "@kavisnap_staging";
            continue;
        }
        const std::string path = dir + "/" + name, relPath = rel.empty() ? name : rel + "/" + name;
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
        w->inodes[dirIno].names.insert(name);
        w->pathOf[{dirIno, name}] = relPath;
        w->inoOf[relPath] = st.st_ino;
        // This must be asked before the next line, whose operator[] creates the entry and would
        // make every inode look seen.
        const bool seen = w->inodes.count(st.st_ino) > 0;
        // The reference stays valid while the recursion adds further inodes, as std::map never
        // moves its elements.
        Info &info = w->inodes[st.st_ino];
        info.links.insert({dirIno, name});
        // A further hard link has had its name, path and link recorded by now; the contents need
        // reading only once per inode.
        if (seen) continue;
        Fill(path, st, &info);
        if (S_ISDIR(st.st_mode)) WalkDir(w, path, relPath, st.st_ino);
    }
}

// Walks a snapshot or the live volume alike. The top is filled in here because WalkDir only
// describes what it finds inside a directory. The empty rel makes paths start without a slash, as
// in "d/f".
Walk WalkTree(const std::string &root) {
    Walk w;
    struct stat st;
    EXPECT_EQ(lstat(root.c_str(), &st), 0) << root;
    w.top = st.st_ino;
    Fill(root, st, &w.inodes[w.top]);
    w.inoOf["."] = w.top;
    WalkDir(&w, root, "", w.top);
    return w;
}

// One entry of a diff, in the same form for the expected and the reported side. details is a mask
// of KAVI_SNAP_DIFF_* bits, and from holds the old path of a rename.
struct Change {
    std::string change, path, from;
    unsigned details;
    // The path comes first so that Show prints in path order. All four fields take part, so a set
    // can hold "deleted doc" and "created doc" side by side, which Expected needs for folding
    // them.
    bool operator<(const Change &o) const {
        return std::tie(path, change, from, details) <
               std::tie(o.path, o.change, o.from, o.details);
    }
    bool operator==(const Change &o) const = default;
};

// Requires ino in both walks, as at() throws otherwise, and the same type on both sides;
// ExpectedOf checks this before it calls.
unsigned Details(const Walk &a, const Walk &b, ino_t ino) {
    const Info &x = a.inodes.at(ino), &y = b.inodes.at(ino);
    unsigned d = 0;
    // A directory's content is its set of names. An entry replaced by another inode under the same
    // name therefore does not mark the directory with the content bit.
    if (S_ISDIR(x.mode) ? x.names != y.names : x.hash != y.hash) d |= KAVI_SNAP_DIFF_CONTENT;
    if (x.uid != y.uid || x.gid != y.gid) d |= KAVI_SNAP_DIFF_OWNER;
    if ((x.mode & 07777) != (y.mode & 07777)) d |= KAVI_SNAP_DIFF_MODE;
    if (x.mtime.tv_sec != y.mtime.tv_sec || x.mtime.tv_nsec != y.mtime.tv_nsec)
        d |= KAVI_SNAP_DIFF_TIMES;
    if (x.xattrs != y.xattrs) d |= KAVI_SNAP_DIFF_XATTRS;
    // The staging directory came or went at the top and nothing else changed its names.
    if (ino == a.top && a.hasStaging != b.hasStaging && !(d & KAVI_SNAP_DIFF_CONTENT))
        d &= ~KAVI_SNAP_DIFF_TIMES;
    return d;
}

// Gives an inode with several names one fixed name, the smallest by byte order: f, f2 and f3 give
// "f". An empty best means none found yet, since no recorded path is empty.
std::string MinPath(const Walk &w, ino_t ino) {
    std::string best;
    for (const auto &l : w.inodes.at(ino).links) {
        const std::string &p = w.pathOf.at(l);
        if (best.empty() || p < best) best = p;
    }
    return ino == w.top ? "." : best;
}

// Adds the entries for one inode number, which must be in at least one of the walks.
void ExpectedOf(const Walk &a, const Walk &b, ino_t ino, std::vector<Change> *out) {
    const bool inA = a.inodes.count(ino), inB = b.inodes.count(ino);
    // Present on one side only, or the same number with another file type: nothing carries over,
    // so each old name is deleted and each new name created.
    if (!inA || !inB || (a.inodes.at(ino).mode & S_IFMT) != (b.inodes.at(ino).mode & S_IFMT)) {
        if (inA)
            for (const auto &l : a.inodes.at(ino).links)
                out->push_back({"deleted", a.pathOf.at(l), "", 0});
        if (inB)
            for (const auto &l : b.inodes.at(ino).links)
                out->push_back({"created", b.pathOf.at(l), "", 0});
        return;
    }
    // Links are compared as parent inode and name. After "mv d d2" the file inside keeps its link
    // (inode of d, "f"), so only the directory is reported, although the path of the file changed
    // as well.
    std::vector<std::pair<ino_t, std::string>> removed, added;
    for (const auto &l : a.inodes.at(ino).links)
        if (!b.inodes.at(ino).links.count(l)) removed.push_back(l);
    for (const auto &l : b.inodes.at(ino).links)
        if (!a.inodes.at(ino).links.count(l)) added.push_back(l);
    const unsigned d = Details(a, b, ino);
    // Exactly one name lost and one gained is a rename, even if other names stay: f with links h
    // and h2, after "mv h2 moved", gives "moved" from "h2". The detail bits travel with this
    // entry, so no separate modified entry follows.
    if (removed.size() == 1 && added.size() == 1) {
        out->push_back({"renamed", b.pathOf.at(added[0]), a.pathOf.at(removed[0]), d});
        return;
    }
    // With other counts each name gets its own entry with no details, and a change of the inode
    // itself is added once. After "rm g2" and an append to g, that is "deleted g2" and "modified
    // g".
    for (const auto &l : added) out->push_back({"created", b.pathOf.at(l), "", 0});
    for (const auto &l : removed) out->push_back({"deleted", a.pathOf.at(l), "", 0});
    if (d)
        out->push_back(
            {d & KAVI_SNAP_DIFF_CONTENT ? "modified" : "metadata", MinPath(b, ino), "", d});
}

std::set<Change> Expected(const Walk &a, const Walk &b) {
    std::set<ino_t> all;
    for (const auto &[ino, info] : a.inodes) all.insert(ino);
    for (const auto &[ino, info] : b.inodes) all.insert(ino);
    std::vector<Change> v;
    for (ino_t ino : all) ExpectedOf(a, b, ino, &v);
    // A path whose inode was replaced by another of the same type is one modified entry.
    std::set<Change> out(v.begin(), v.end());
    // The loop runs over v while entries are erased from out, so no iterator in use is
    // invalidated.
    for (const Change &c : v) {
        if (c.change != "deleted") continue;
        // In the editor scenario doc has a new inode in B. The old one gives "deleted doc", the
        // new one "created doc", and both are replaced by a single "modified doc" with the content
        // bit.
        const Change created{"created", c.path, "", 0};
        if (!out.count(created) || !a.inoOf.count(c.path) || !b.inoOf.count(c.path)) continue;
        const mode_t ta = a.inodes.at(a.inoOf.at(c.path)).mode & S_IFMT;
        const mode_t tb = b.inodes.at(b.inoOf.at(c.path)).mode & S_IFMT;
        // A path that changed type, say from file to directory, keeps its two entries.
        if (ta != tb) continue;
        out.erase(c);
        out.erase(created);
        out.insert({"modified", c.path, "", KAVI_SNAP_DIFF_CONTENT});
    }
    return out;
}

// Indexed by the change code from KAVISnapDiffEntry, so the order has to match the library's
// codes.
const char *kChangeNames[] = {"created", "deleted", "modified", "renamed", "metadata"};

// The diff as the library reports it.
std::vector<Change> Reported(const char *vol, const std::string &a, const char *b) {
    std::unique_ptr<KAVISnapDiff, void (*)(KAVISnapDiff *)> d(KAVISnapDiffAlloc(),
                                                              KAVISnapDiffFree);
    // The result is the number of entries. A negative one fails the check below it and makes the
    // loop run zero times.
    const int n = KAVISnapDiffCompute(d.get(), vol, a.c_str(), b);
    EXPECT_GE(n, 0) << KAVISnapPolicyErrText();
    std::vector<Change> out;
    for (int i = 0; i < n; ++i) {
        int change = 0;
        const char *path = nullptr, *from = nullptr;
        unsigned details = 0;
        EXPECT_EQ(KAVISnapDiffEntry(d.get(), i, &change, &path, &from, &details), 0);
        out.push_back({kChangeNames[change], path, from, details});
    }
    return out;
}

// An inode with several names is reported under one of them: named by its first here.
std::set<Change> Normalized(const std::vector<Change> &v, const Walk &wb) {
    std::set<Change> out;
    for (Change c : v) {
        // Only these two kinds describe an inode as a whole. The others speak of one particular
        // name, which must be right as reported. The path is looked up in the newer tree, where
        // MinPath also named the expected entry.
        if ((c.change == "modified" || c.change == "metadata") && wb.inoOf.count(c.path))
            c.path = MinPath(wb, wb.inoOf.at(c.path));
        out.insert(c);
    }
    return out;
}

// Keeps failure output readable for names with control or non-ASCII bytes: a newline becomes \x0a.
// The loop variable is unsigned so that 0xff prints as two digits.
std::string Escaped(const std::string &s) {
    std::string out;
    char buf[8];
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            snprintf(buf, sizeof(buf), "\\x%02x", c);
            out += buf;
        }
    }
    return out;
}

std::string Show(const std::set<Change> &s) {
    std::string out;
    for (const Change &c : s)
        out += c.change + " " + Escaped(c.path) + (c.from.empty() ? "" : " <- " + c.from) + " [" +
               std::to_string(c.details) + "]\n";
    return out;
}

class DiffTest : public kavitest::SandboxTest {
  protected:
    // A snapshot by the library, in a second of its own.
    std::string Snap() {
        // Static, so the wait also holds between tests in one process. It is set from the name the
        // library chose, not from the clock read here.
        static time_t last = 0;
        while (time(nullptr) <= last) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        char name[64] = "";
        EXPECT_EQ(KAVIVolumeSnapCreate(vol().c_name(), name, sizeof(name), nullptr), 0);
        KAVIVolumeSnapTimeGet(name, &last);
        return name;
    }
    // The script is chained to the cd by &&, so it does not run elsewhere if the cd fails. A
    // failed ASSERT returns from this helper only, and the test carries on.
    void Sh(const std::string &script) {
        ASSERT_EQ(kavitest::Shell("cd " + vol().root() + " && " + script), 0) << script;
    }
    void ExpectSame(const std::string &a, const char *b, const std::string &rootA,
                    const std::string &rootB, const char *what) {
        // The diff first: against the live volume it may make the staging directory.
        const std::vector<Change> reported = Reported(vol().c_name(), a, b);
        const Walk wa = WalkTree(rootA), wb = WalkTree(rootB);
        const std::set<Change> expected = Expected(wa, wb), got = Normalized(reported, wb);
        EXPECT_EQ(got, expected) << what << "\nreported:\n"
                                 << Show(got) << "expected:\n"
                                 << Show(expected);
        // Guards the scenario itself: if its commands changed nothing, two empty sets would agree
        // and prove nothing.
        EXPECT_FALSE(expected.empty()) << what;
    }
};

// before runs ahead of snapshot A, change between A and B, both in the volume's root. The name
// becomes part of the test's name, so it may hold only letters, digits and underscores.
struct Scenario {
    const char *name;
    const char *before;
    const char *change;
};

// Offsets in the sparse case are block size times seek: 4096 * 8192 = 33554432, or 32 MiB, is
// where s1 and its copy s4 hold "data", and fallocate punches exactly that block out of s4. In s3
// the byte lies at 4096 * 131072, 512 MiB into a file of 1 GiB.
const Scenario kScenarios[] = {
    {"creations_and_deletions",
     "mkdir -p a/b gone/deep && echo 1 > a/b/f && echo 2 > g && echo 3 > gone/deep/x",
     "echo n > a/new && mkdir -p c/d && echo 4 > c/d/e && rm -r gone && rm g"},
    {"renames_of_files_and_directories",
     "mkdir d e e/sub && echo 1 > d/f && echo 2 > x && echo 4 > e/sub/z",
     "mv x x2 && mv d d2 && mv e/sub sub && mv d2/f e/f"},
    {"directory_renamed_while_a_child_moves_out",
     "mkdir dir && echo 1 > dir/child && echo 2 > dir/stay",
     "mv dir moved && mv moved/child child"},
    {"rename_chain_swaps_two_names", "echo 1 > a && echo 2 > b && mkdir p q && echo 3 > p/in",
     "mv a t && mv b a && mv t b && mv p t && mv q p && mv t q"},
    {"hard_links", "echo 1 > f && ln f f2 && echo 2 > g && ln g g2 && echo 3 > h && ln h h2",
     "ln f f3 && rm g2 && mv h2 moved && echo more >> g"},
    {"xattrs_mode_owner_times_acls",
     "for f in a b c d; do echo $f > $f; done && mkdir e && setfattr -n user.old -v 1 a",
     "setfattr -n user.k -v v a && setfattr -x user.old a && chmod 600 b && chown 1000:1000 c && "
     "touch -m -d @1000000000 d && setfacl -m u:1000:r e"},
    {"sparse_files",
     "truncate -s 64M s1 && printf data | dd of=s1 bs=4096 seek=8192 conv=notrunc status=none && "
     "truncate -s 64M s2 && cp --sparse=always s1 s4",
     "printf more | dd of=s1 bs=4096 seek=0 conv=notrunc status=none && truncate -s 128M s2 && "
     "truncate -s 1G s3 && printf x | dd of=s3 bs=4096 seek=131072 conv=notrunc status=none && "
     "fallocate -p -o 33554432 -l 4096 s4"},
    {"special_files", "mkfifo p1 && mknod c1 c 1 3 && ln -s target l1 && mknod b1 b 7 200",
     "rm p1 && mkfifo p2 && mknod c2 c 1 5 && rm l1 && ln -s other l1 && ln -s dangling l2 && "
     "python3 -c 'import socket; socket.socket(socket.AF_UNIX).bind(\"sock\")' && chmod 600 b1"},
    {"a_file_replaced_as_editors_save", "echo 1 > doc && echo 2 > other",
     "echo 2 > doc.tmp && mv doc.tmp doc && mv other doc2"},
    {"names_that_are_not_utf8", "mkdir plain",
     "touch \"$(printf 'bad\\377name')\" && mkdir \"$(printf 'dir\\nline')\" && "
     "mv plain \"$(printf 'caf\\303\\251')\""},
};

class DiffScenario : public DiffTest, public ::testing::WithParamInterface<Scenario> {};

// Nothing is changed after B, so the live volume should differ from A just as B does. The reverse
// run uses the same two trees with their roles exchanged, so creations become deletions and
// renames point the other way.
TEST_P(DiffScenario, MatchesAWalkOfBothTreesBothWaysAndAgainstTheLiveVolume) {
    const Scenario &s = GetParam();
    Sh(s.before);
    const std::string a = Snap();
    Sh(s.change);
    const std::string b = Snap();
    ExpectSame(a, b.c_str(), vol().snapPath(a), vol().snapPath(b), "A to B");
    ExpectSame(b, a.c_str(), vol().snapPath(b), vol().snapPath(a), "B to A");
    ExpectSame(a, nullptr, vol().snapPath(a), vol().root(), "A to the live volume");
    // The temporary snapshot and its work directory are gone, and nothing was recorded.
    EXPECT_TRUE(kavitest::ListDir(vol().root() + "/@kavisnap_staging").empty());
    kavi::core::List names(KAVCSzListAlloc(8));
    ASSERT_EQ(KAVIVolumeSnapList(vol().c_name(), names.address()), 0);
    // The two are A and B; a temporary snapshot still listed would make it three.
    EXPECT_EQ(names.get()->nItem, 2);
}

INSTANTIATE_TEST_SUITE_P(Trees, DiffScenario, ::testing::ValuesIn(kScenarios),
                         [](const auto &info) { return std::string(info.param.name); });

// The counterpart of the check in ExpectSame that something was expected: the diff must also be
// able to report nothing, even when making the staging directory has touched the top directory.
TEST_F(DiffTest, NothingChangedGivesNoEntries) {
    Sh("echo 1 > f");
    const std::string a = Snap();
    const std::string b = Snap();
    EXPECT_TRUE(Reported(vol().c_name(), a, b.c_str()).empty());
    EXPECT_TRUE(Reported(vol().c_name(), a, nullptr).empty());  // the first makes staging
    EXPECT_TRUE(Reported(vol().c_name(), a, nullptr).empty());
}

TEST_F(DiffTest, LiveDiffsDoNotCountAsChangesForTheTimeline) {
    const std::string tool = KAVISNAP_PATH;
    std::string out;
    // Takes the first snapshot, the baseline against which the later runs decide whether anything
    // changed.
    ASSERT_EQ(
        kavitest::Shell(tool + " timeline " + vol().name() + " --skip-unchanged --json", &out), 0);
    ASSERT_NE(out.find("\"snapshot\": \"GMT-"), std::string::npos) << out;
    std::string latest;
    ASSERT_EQ(kavitest::Shell(tool + " latest " + vol().name(), &latest), 0);
    // Drops the newline the tool prints, which would otherwise split the shell command built
    // below.
    latest.pop_back();
    for (int i = 0; i < 2; ++i)  // the first one makes the staging directory
        ASSERT_EQ(kavitest::Shell(tool + " diff " + vol().name() + " " + latest + " && sync"), 0);
    // Snapshot names count in whole seconds; 1.1 s puts the next run in a later second than the
    // diffs.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ASSERT_EQ(
        kavitest::Shell(tool + " timeline " + vol().name() + " --skip-unchanged --json", &out), 0);
    EXPECT_NE(out.find("\"skipped\": true"), std::string::npos) << out;
    // The control: after a real change the same command must take a snapshot again, so the skip
    // above was not simply its usual answer.
    Sh("echo changed > f && sync");
    ASSERT_EQ(
        kavitest::Shell(tool + " timeline " + vol().name() + " --skip-unchanged --json", &out), 0);
    EXPECT_NE(out.find("\"snapshot\": \"GMT-"), std::string::npos) << out;
}

TEST_F(DiffTest, ToolPrintsTextAndJsonWithEscapedNames) {
    Sh("mkdir d && echo 1 > d/f");
    const std::string a = Snap();
    // Moving the file out changes the names, and so the times, of both d and the top, while the
    // file itself only gets a new name. That gives the three lines expected below.
    Sh("mv d/f \"$(printf 'g\\377')\" && chmod 700 d");
    const std::string b = Snap();
    const std::string tool = KAVISNAP_PATH;
    std::string out;
    ASSERT_EQ(kavitest::Shell(tool + " diff " + vol().name() + " " + a + " " + b, &out), 0);
    // The path column is as wide as its longest escaped path plus two spaces: g\xff counts as five
    // characters, so the column takes seven.
    EXPECT_EQ(out,
              "CHANGE    PATH   DETAIL\n"
              "modified  .      content, times\n"
              "modified  d      content, mode, times\n"
              "renamed   g\\xff  from d/f\n");
    ASSERT_EQ(kavitest::Shell(tool + " diff " + vol().name() + " " + a + " " + b + " --json", &out),
              0);
    // JSON strings cannot hold the raw byte 0xff, so it appears as the lone surrogate 0xdc00 +
    // 0xff = 0xdcff, the mapping Python calls surrogateescape.
    EXPECT_NE(out.find("\"path\": \"g\\udcff\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"from\": \"d/f\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"to\": \"" + b + "\""), std::string::npos) << out;
}

// Each refusal must exit with exactly 1 and say why; 2>&1 brings the message into the captured
// text. A snapshot argument with a path in it, "../x", is answered like any other name the volume
// does not hold.
TEST_F(DiffTest, RefusesWhatItCannotDiff) {
    const std::string a = Snap();
    const std::string tool = KAVISNAP_PATH;
    const struct {
        std::string args;
        const char *says;
    } cases[] = {
        {"diff " + vol().name() + " GMT-2000.01.01-00.00.00",
         "no snapshot GMT-2000.01.01-00.00.00"},
        {"diff " + vol().name() + " " + a + " GMT-2000.01.01-00.00.00", "no snapshot"},
        {"diff " + vol().name() + " ../x", "no snapshot"},
        {"diff nosuchvolume " + a, "nosuchvolume"},
    };
    for (const auto &c : cases) {
        std::string out;
        EXPECT_EQ(kavitest::Shell(tool + " " + c.args + " 2>&1", &out), 1) << c.args;
        EXPECT_NE(out.find(c.says), std::string::npos) << c.args << ": " << out;
    }
    std::string out;
    // Runs the tool without root and without extra groups. Only a non-zero status is asked for
    // here, and the text shows that it was the tool that refused.
    EXPECT_NE(kavitest::Shell("setpriv --reuid=65534 --regid=65534 --clear-groups " + tool +
                                  " diff " + vol().name() + " " + a + " 2>&1",
                              &out),
              0);
    EXPECT_NE(out.find("needs root"), std::string::npos) << out;
}

}  // namespace
