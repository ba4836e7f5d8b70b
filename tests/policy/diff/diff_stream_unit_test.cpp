// SPDX-License-Identifier: LGPL-2.1-or-later
// The send-stream decoder and change model on hand-made streams (pure: no root, no btrfs).
// Each case is a parent tree (path -> inode), the commands btrfs send writes for a change,
// and the entries expected: the temporary names of new and displaced inodes, rename chains,
// hard links, replaced files, metadata that did or did not change, the staging directory;
// then damaged streams.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "btrfs_stream.h"
#include "diff_stream.h"

namespace {

using kavi::policy::diff::Change;
using kavi::policy::diff::Entry;
using kavi::policy::diff::Inode;

// Streams from the tests' one btrfs stream encoder; the attribute names as this file uses them.
using namespace kavitest::btrfs;
using Cmd = Command;
// Numbers of stream attributes. kMode here is not the detail flag of the same name in
// kavi::policy::diff, which is why the cases write that one out in full.
constexpr uint16_t kMode = kAttrMode, kUid = kAttrUid, kGid = kAttrGid, kName = kAttrXattrName,
                   kPath = kAttrPath, kTo = kAttrPathTo, kLinkTo = kAttrPathLink;

std::string Encode(const std::vector<Cmd> &cmds) { return EncodeStream(cmds); }

// A command whose only attribute is a path, such as mkfile, mkdir, unlink, rmdir or the opening
// snapshot.
Cmd P(uint16_t cmd, const std::string &path) { return {cmd, {{kPath, path}}}; }
Cmd Rename(const std::string &from, const std::string &to) {
    return {kRename, {{kPath, from}, {kTo, to}}};
}
// The new name comes first and the existing one second, the reverse of Rename, where the old name
// comes first.
Cmd Link(const std::string &path, const std::string &existing) {
    return {kLink, {{kPath, path}, {kLinkTo, existing}}};
}
Cmd Utimes(const std::string &path, int64_t mtime) {
    // A time in the stream is 12 bytes, little-endian: 8 of seconds, then 4 of nanoseconds, which
    // are 0 here. All three times of the command get the same value.
    const std::string t = Le(static_cast<uint64_t>(mtime), 8) + Le(0, 4);
    return {kUtimes, {{kPath, path}, {kAttrAtime, t}, {kAttrMtime, t}, {kAttrCtime, t}}};
}
// The mode carries the permission bits alone, while the parent's inodes hold the file type too.
// The case that sets 0755 on a directory already at S_IFDIR | 0755 expects no entry, so the type
// must not count as a change.
Cmd Chmod(const std::string &path, uint64_t mode) {
    return {kChmod, {{kPath, path}, {kMode, Le(mode, 8)}}};
}
Cmd Chown(const std::string &path, uint64_t uid, uint64_t gid) {
    return {kChown, {{kPath, path}, {kUid, Le(uid, 8)}, {kGid, Le(gid, 8)}}};
}
Cmd Xattr(const std::string &path) {
    return {kSetXattr, {{kPath, path}, {kName, "user.k"}, {kAttrXattrData, "v"}}};
}

// Parent trees: every inode has mtime 100 unless given.
Inode Dir(uint64_t ino) { return {ino, S_IFDIR | 0755, 0, 0, 100, 0}; }
// The owner 0:0 and the time 100 matter: the metadata case sends just these values for "x" and
// expects only its mode to be reported.
Inode File(uint64_t ino) { return {ino, S_IFREG | 0644, 0, 0, 100, 0}; }
using Tree = std::map<std::string, Inode>;

// One change: the tree before it, what is sent, and what must come out. Entries are compared in
// order, so expected must be sorted by path. The root is "" in the tree and in commands but "." in
// an entry.
struct Case {
    const char *name;
    Tree parent;
    std::vector<Cmd> commands;  // between the snapshot and the end command
    std::vector<Entry> expected;
};

constexpr unsigned kContent = kavi::policy::diff::kContent, kTimes = kavi::policy::diff::kTimes;

std::vector<Case> Cases() {
    // The inode numbers give the files their identity across names. Numbers from 262 up are not in
    // this tree, so a temporary name such as "o262-9-0" stands for a new inode, while "o260-7-0"
    // is the existing "y" moved aside.
    const Tree flat = {{"", Dir(256)}, {"x", File(259)}, {"y", File(260)}, {"d", Dir(261)}};
    // In the swap, inode 260 leaves "y" for its temporary name, "y" is linked to inode 259, "x" is
    // unlinked and 260 takes "x". The result is two renames and no entry for the root, because the
    // root holds the same names as before. A name added to or removed from a directory does give
    // that directory kContent. A new inode renamed onto "x" is a modified "x", not a deletion and
    // a creation.
    return {
        {"new file under a temporary name, moved into place",
         flat,
         {P(kMkfile, "o262-9-0"), Rename("o262-9-0", "d/new"), Utimes("d/new", 200),
          Utimes("d", 200)},
         {{Change::kModified, "d", "", kContent | kTimes}, {Change::kCreated, "d/new", "", 0}}},
        {"swap of two names through a temporary one",
         flat,
         {Rename("y", "o260-7-0"), Link("y", "x"), P(kUnlink, "x"), Rename("o260-7-0", "x")},
         {{Change::kRenamed, "x", "y", 0}, {Change::kRenamed, "y", "x", 0}}},
        {"directory renamed while a child moves out",
         {{"", Dir(256)}, {"d", Dir(258)}, {"d/f", File(259)}},
         {Rename("d", "e"), Link("f2", "e/f"), P(kUnlink, "e/f")},
         {{Change::kModified, ".", "", kContent},
          {Change::kRenamed, "e", "d", kContent},
          {Change::kRenamed, "f2", "d/f", 0}}},
        {"two directories swapped, children untouched",
         {{"", Dir(256)}, {"a", Dir(258)}, {"a/c", File(259)}, {"b", Dir(260)}},
         {Rename("a", "o258-1-0"), Rename("b", "a"), Rename("o258-1-0", "b"), Utimes("b/c", 100)},
         {{Change::kRenamed, "a", "b", 0}, {Change::kRenamed, "b", "a", 0}}},
        {"hard link added",
         flat,
         {Link("x2", "x")},
         {{Change::kModified, ".", "", kContent}, {Change::kCreated, "x2", "", 0}}},
        {"one of two hard links removed",
         {{"", Dir(256)}, {"x", File(259)}, {"hl", File(259)}},
         {P(kUnlink, "hl"), Xattr("x")},
         {{Change::kModified, ".", "", kContent},
          {Change::kDeleted, "hl", "", 0},
          {Change::kMetadata, "x", "", kavi::policy::diff::kXattrs}}},
        {"file replaced by a rename onto it",
         flat,
         {P(kMkfile, "o300-9-0"), Rename("o300-9-0", "x")},
         {{Change::kModified, "x", "", kContent}}},
        {"metadata that changed and that did not",
         flat,
         {Chmod("x", 0600), Chown("x", 0, 0), Utimes("x", 100), Chown("y", 1000, 0),
          Utimes("y", 300), Chmod("d", 0755)},
         {{Change::kMetadata, "x", "", kavi::policy::diff::kMode},
          {Change::kMetadata, "y", "", kavi::policy::diff::kOwner | kTimes}}},
        {"bytes changed",
         flat,
         {{kUpdateExtent, {{kPath, "x"}, {kAttrFileOffset, Le(0, 8)}, {kAttrSize, Le(4096, 8)}}},
          Utimes("x", 200)},
         {{Change::kModified, "x", "", kContent | kTimes}}},
        {"directory tree deleted",
         {{"", Dir(256)}, {"d", Dir(258)}, {"d/a", File(259)}, {"d/b", File(260)}},
         {P(kUnlink, "d/a"), P(kUnlink, "d/b"), P(kRmdir, "d"), Utimes("", 200)},
         {{Change::kModified, ".", "", kContent | kTimes},
          {Change::kDeleted, "d", "", 0},
          {Change::kDeleted, "d/a", "", 0},
          {Change::kDeleted, "d/b", "", 0}}},
        {"the staging directory and its work are left out",
         flat,
         {P(kMkdir, "o270-3-0"), Rename("o270-3-0", "@kavisnap_staging"), P(kMkdir, "o271-3-0"),
          Rename("o271-3-0", "@kavisnap_staging/diff.abcdef"), Utimes("", 200)},
         {}},
        {"a file made and removed again leaves nothing",
         flat,
         {P(kMkfile, "o272-3-0"), P(kUnlink, "o272-3-0")},
         {}},
    };
}

// Stands in for reading the parent snapshot. False means that the path does not exist there, and
// out is then left as it was.
bool Lookup(const Tree &t, const std::string &path, Inode *out) {
    auto it = t.find(path);
    if (it == t.end()) return false;
    *out = it->second;
    return true;
}

// One line for each entry, for failure messages; the details are printed as the number their flags
// add up to.
std::string Show(const std::vector<Entry> &v) {
    std::string s;
    for (const Entry &e : v)
        s += std::string(kavi::policy::diff::ChangeName(e.change)) + " " + e.path +
             (e.from.empty() ? "" : " <- " + e.from) + " [" + std::to_string(e.details) + "]\n";
    return s;
}

// Wraps the case's commands in the snapshot and end commands a full stream needs, then feeds it in
// pieces of chunk bytes. A refused piece ends the replay with no entries and the reason in why.
std::vector<Entry> Replay(const Case &c, size_t chunk, std::string *why) {
    std::vector<Cmd> cmds = {P(kSnapshot, "s2")};
    cmds.insert(cmds.end(), c.commands.begin(), c.commands.end());
    cmds.push_back({kEnd, {}});
    const std::string stream = Encode(cmds);
    int lookups = 0;
    kavi::policy::diff::Differ d(
        [&](const std::string &p, Inode *i) {
            // Counted to hold the differ to few lookups: with the four paths of the flat tree the
            // bound below is 12.
            ++lookups;
            return Lookup(c.parent, p, i);
        },
        "@kavisnap_staging");
    std::vector<Entry> out;
    for (size_t at = 0; at < stream.size(); at += chunk)
        if (!d.Feed(stream.data() + at, std::min(chunk, stream.size() - at), why)) return {};
    EXPECT_TRUE(d.Finish(&out, why)) << *why;
    // Each path the stream touches is looked up once at most.
    EXPECT_LE(lookups, static_cast<int>(c.parent.size()) + 8);
    return out;
}

TEST(DiffStream, CasesGiveTheirEntries) {
    for (const Case &c : Cases()) {
        // Single bytes split every field, 7 falls inside the 10-byte command headers, and 1 MiB
        // hands over the whole stream at once. The entries must not depend on where the pieces are
        // cut.
        for (size_t chunk : {size_t{1}, size_t{7}, size_t{1 << 20}}) {
            std::string why;
            const std::vector<Entry> got = Replay(c, chunk, &why);
            EXPECT_TRUE(got == c.expected) << c.name << " (chunks of " << chunk << ")\ngot:\n"
                                           << Show(got) << "expected:\n"
                                           << Show(c.expected) << why;
        }
    }
}

TEST(DiffStream, DamagedStreamsAreRefused) {
    const Tree flat = {{"", Dir(256)}, {"x", File(259)}};
    std::string good = Encode({P(kSnapshot, "s"), P(kUnlink, "x"), {kEnd, {}}});
    std::string badCrc = good;
    // 17 bytes of stream header (13 of magic, 4 of version) and 10 of command header (length,
    // command, checksum) come before the payload. The stored checksum stays as it was, so it no
    // longer fits.
    badCrc[17 + 10] ^= 1;  // a byte of the first command's payload
    std::string badMagic = good;
    badMagic[0] = 'B';
    // The end command has no attributes and is just its 10-byte header, so cutting 10 bytes leaves
    // a stream of whole commands that merely lacks its end. Appending good.substr(17) adds valid
    // commands without a second stream header.
    const struct {
        const char *name;
        std::string stream;
        // A part of the message expected, so that each stream has to be refused for its own reason
        // and not for some other.
        const char *why;
    } cases[] = {
        {"another format", badMagic, "not a btrfs send stream"},
        {"checksum", badCrc, "checksum"},
        {"cut before its end", good.substr(0, good.size() - 10), "before its end"},
        {"data after the end", good + good.substr(17), "after the end"},
        {"a name the tree lacks", Encode({P(kSnapshot, "s"), P(kUnlink, "nothere"), {kEnd, {}}}),
         "does not hold"},
        {"a path that climbs", Encode({P(kSnapshot, "s"), P(kUnlink, "../x"), {kEnd, {}}}),
         "bad path"},
        {"an unknown command", Encode({P(kSnapshot, "s"), P(99, "x"), {kEnd, {}}}),
         "unknown command"},
    };
    for (const auto &c : cases) {
        kavi::policy::diff::Differ d(
            [&](const std::string &p, Inode *i) { return Lookup(flat, p, i); }, "");
        std::string why;
        std::vector<Entry> out;
        // Either call may refuse: a stream that is only cut short looks sound to Feed, and its
        // missing end shows in Finish. Finish is not called after a refused Feed, so why keeps the
        // first reason.
        const bool ok = d.Feed(c.stream.data(), c.stream.size(), &why) && d.Finish(&out, &why);
        EXPECT_FALSE(ok) << c.name;
        EXPECT_NE(why.find(c.why), std::string::npos) << c.name << ": " << why;
    }
}

}  // namespace
