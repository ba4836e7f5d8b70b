// SPDX-License-Identifier: LGPL-2.1-or-later
// The privilege filter of a receive over hand-built btrfs send streams (version 1): what it
// drops, what it rewrites (with the CRC btrfs receive checks), what passes byte for byte, the
// marks it carries across renames and links and into an incremental stream, and what it
// refuses. Pure: needs neither root nor btrfs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "btrfs_stream.h"
#include "replica_stream.h"
#include "replica_stream_filter.h"
#include "replica_util.h"

namespace {

using kavi::policy::replica::LeftOutCounts;
using kavi::policy::replica::LeftOutPaths;
using kavi::policy::replica::StreamFilter;

// Streams from the tests' one btrfs stream encoder; the attribute names as this file uses them.
using namespace kavitest::btrfs;
using Cmd = Command;
// These hold the attribute numbers of the send format, and a refusal can name one by its number:
// the test for an attribute given twice expects "attribute 13", which is the xattr name.
constexpr uint16_t aUuid = kAttrUuid, aCtransid = kAttrCtransid, aIno = kAttrIno, aMode = kAttrMode,
                   aUid = kAttrUid, aRdev = kAttrRdev, aXattrName = kAttrXattrName,
                   aXattrData = kAttrXattrData, aPath = kAttrPath, aPathTo = kAttrPathTo,
                   aPathLink = kAttrPathLink, aOffset = kAttrFileOffset, aData = kAttrData;

std::string Encode(const Cmd &c) { return EncodeCommand(c); }
// The version goes only into the stream header. The refusal tests pass 2 with ordinary commands
// behind it, so that nothing but the header differs from a stream that is accepted.
std::string Stream(const std::vector<Cmd> &cmds, uint32_t version = 1) {
    return EncodeStream(cmds, version);
}

// The commands of a filtered stream; each CRC checked as btrfs receive checks it, and no
// command cut off.
std::vector<Cmd> Decode(const std::string &s) {
    std::vector<Cmd> out;
    uint32_t version = 0;
    std::string why;
    // EXPECT and not ASSERT, because ASSERT can only return from a void function. After a failure
    // the commands read so far are still returned, and the caller's comparison then shows where
    // they differ.
    EXPECT_TRUE(DecodeStream(s, &out, &version, &why)) << why;
    EXPECT_EQ(version, 1u);
    return out;
}

// The outcome of one run. When ok is false, why holds the reason and bytes only what was written
// before the refusal. Counts and left are read in both cases, so after a refusal they describe a
// part of the stream.
struct Filtered {
    bool ok;
    std::string bytes, why;
    LeftOutCounts counts;
    LeftOutPaths left;
};

// Feeds `stream` in pieces of `piece` bytes (0: at once).
Filtered Filter(const std::string &stream, bool keep, LeftOutPaths parent = {}, size_t piece = 0) {
    // The filter takes over the parent's record as its starting point: paths the parent lacks
    // count as missing from the first command on.
    StreamFilter f(keep, std::move(parent));
    Filtered r{true, "", "", {}, {}};
    // An empty stream gives a step of 0, which would loop forever if the loop were entered, but 0
    // < 0 already ends it. The last piece is cut to what remains: 25 bytes in pieces of 10 are fed
    // as 10, 10 and 5.
    const size_t step = piece ? piece : stream.size();
    for (size_t at = 0; at < stream.size() && r.ok; at += step)
        r.ok = f.Feed(stream.data() + at, std::min(step, stream.size() - at), &r.bytes, &r.why);
    // Asked only of an accepted stream, since a refusal may stop in the middle of a command. The
    // boundary is that of a command and not of the stream, so a stream without its end command
    // passes this check too.
    if (r.ok) {
        EXPECT_TRUE(f.AtCommandBoundary());
    }
    r.counts = f.Counts();
    r.left = f.LeftOut();
    return r;
}

// Sixteen raw bytes, the size of a UUID in the stream. The header test further down uses the text
// form of the same value.
const std::string kUuid(16, '\x5a');
const Cmd kFirst{kSubvol,
                 {{aPath, "GMT-2001.02.03-04.05.01"}, {aUuid, kUuid}, {aCtransid, U64(7)}}};
const Cmd kEndCmd{kEnd, {}};
// The old name comes first and the new one second, the reverse of Link below.
Cmd Rename(const std::string &from, const std::string &to) {
    return {kRename, {{aPath, from}, {aPathTo, to}}};
}
// The new name comes first and the existing one second: Link("dev/mem2", "dev/mem") makes
// dev/mem2. Swapped arguments would test a link to a name that was not marked.
Cmd Link(const std::string &path, const std::string &existing) {
    return {kLink, {{aPath, path}, {aPathLink, existing}}};
}
// The mode is written as 8 bytes, the width the filter insists on; a mode of 4 bytes is among the
// refused cases.
Cmd Chmod(const std::string &path, uint64_t mode) {
    return OnPath(kChmod, path, {{aMode, U64(mode)}});
}
// Serves both setting and removing, so a removal carries a value here as well. What the tests vary
// is the command type and the attribute's name.
Cmd Xattr(uint16_t type, const std::string &path, const std::string &name) {
    return OnPath(type, path, {{aXattrName, name}, {aXattrData, "\x01\x02"}});
}
// Serves device nodes, fifos and sockets alike. Inode and device number are the same in each of
// them, so a different outcome can come only from the command type, the path or the mode.
Cmd Mknod(uint16_t type, const std::string &path, uint64_t mode) {
    return OnPath(type, path, {{aIno, U64(258)}, {aRdev, U64(0x103)}, {aMode, U64(mode)}});
}

// What a send of a tree with a set-uid root file, a capability, a device node (and a hard
// link to it) and an ordinary file looks like.
std::vector<Cmd> PrivilegedTree() {
    // Objects are made under a temporary name (o258-5-0) and then renamed, as btrfs send does it,
    // so a mark set at creation has to follow the rename to be of use. The socket o262-5-0 and the
    // block device o263-5-0 are not renamed, which also shows a mark that stays where it was set.
    return {
        kFirst,
        OnPath(kMkdir, "o257-5-0"),
        Rename("o257-5-0", "dev"),
        OnPath(kMkfile, "o258-5-0"),
        Rename("o258-5-0", "su"),
        OnPath(kWrite, "su", {{aOffset, U64(0)}, {aData, "ELF"}}),
        OnPath(kChown, "su", {{aUid, U64(0)}}),
        Chmod("su", S_ISUID | S_ISGID | 0755),
        OnPath(kUtimes, "su"),
        OnPath(kMkfile, "o259-5-0"),
        Rename("o259-5-0", "ping"),
        Xattr(kSetXattr, "ping", "security.capability"),
        Xattr(kSetXattr, "ping", "user.note"),
        Chmod("ping", 0755),
        Mknod(kMknod, "o260-5-0", S_IFCHR | 0666),
        Rename("o260-5-0", "dev/mem"),
        Link("dev/mem2", "dev/mem"),
        OnPath(kChown, "dev/mem", {{aUid, U64(0)}}),
        Chmod("dev/mem", 0666),
        OnPath(kUtimes, "dev/mem"),
        Mknod(kMkfifo, "o261-5-0", S_IFIFO | 0644),
        Rename("o261-5-0", "fifo"),
        Mknod(kMksock, "o262-5-0", S_IFSOCK | 0644),
        Mknod(kMknod, "o263-5-0", S_IFBLK | 0660),
        kEndCmd,
    };
}

// The whole list of commands is compared, so a command dropped by mistake fails the test just as
// one let through does. The fifo and the socket come from the same helper as the device nodes but
// have to pass.
TEST(ReplicaFilterTest, LeavesOutDevicesSetIdBitsAndCapabilitiesAndSaysHowMany) {
    const Filtered r = Filter(Stream(PrivilegedTree()), false);
    ASSERT_TRUE(r.ok) << r.why;
    const std::vector<Cmd> expected = {
        kFirst,
        OnPath(kMkdir, "o257-5-0"),
        Rename("o257-5-0", "dev"),
        OnPath(kMkfile, "o258-5-0"),
        Rename("o258-5-0", "su"),
        OnPath(kWrite, "su", {{aOffset, U64(0)}, {aData, "ELF"}}),
        OnPath(kChown, "su", {{aUid, U64(0)}}),
        Chmod("su", 0755),  // bits cleared
        OnPath(kUtimes, "su"),
        OnPath(kMkfile, "o259-5-0"),
        Rename("o259-5-0", "ping"),
        Xattr(kSetXattr, "ping", "user.note"),  // the capability is gone, the rest stays
        Chmod("ping", 0755),
        // no node, and nothing the stream did to it afterwards (rename, link, chown, chmod)
        Mknod(kMkfifo, "o261-5-0", S_IFIFO | 0644),
        Rename("o261-5-0", "fifo"),
        Mknod(kMksock, "o262-5-0", S_IFSOCK | 0644),
        kEndCmd,
    };
    EXPECT_EQ(Decode(r.bytes), expected);
    // Nodes are counted when they are made, names are recorded: the two nodes o260-5-0 and
    // o263-5-0 give a count of 2, but three paths below, because the hard link dev/mem2 is a
    // second name of the first node.
    EXPECT_EQ(r.counts.deviceNodes, 2u);
    // One chmod counts once even though it carries both bits: 06755 comes out as 0755.
    EXPECT_EQ(r.counts.setIdModes, 1u);
    EXPECT_EQ(r.counts.capabilities, 1u);
    EXPECT_EQ(r.left.devices, (std::set<std::string>{"dev/mem", "dev/mem2", "o263-5-0"}));
    EXPECT_EQ(r.left.capabilities, std::set<std::string>{"ping"});
}

TEST(ReplicaFilterTest, UnchangedCommandsPassByteForByteAndPiecesDoNotMatter) {
    const std::string stream = Stream(PrivilegedTree());
    const Filtered whole = Filter(stream, false);
    // Pieces of 1 and 7 bytes cut through the 17-byte stream header and the 10-byte command
    // headers, and 10 is exactly the length of a command header. The filter has to keep an
    // unfinished command between calls, whatever the cut.
    for (size_t piece : {1u, 7u, 10u, 4096u}) {
        const Filtered r = Filter(stream, false, {}, piece);
        ASSERT_TRUE(r.ok) << piece << ": " << r.why;
        EXPECT_EQ(r.bytes, whole.bytes) << "fed in pieces of " << piece;
    }
    // A stream without privileges comes out exactly as it went in.
    const std::string plain = Stream(
        {kFirst, OnPath(kMkfile, "o257-5-0"), Rename("o257-5-0", "f"), Chmod("f", 0644), kEndCmd});
    // Compared as bytes and not as decoded commands, so that a needless rewrite would show even if
    // it meant the same. The chmod to 0644 has no set-id bit and must not be touched.
    EXPECT_EQ(Filter(plain, false).bytes, plain);
}

TEST(ReplicaFilterTest, KeepPrivilegesPassesTheStreamAsSent) {
    const std::string stream = Stream(PrivilegedTree());
    const Filtered r = Filter(stream, true);
    ASSERT_TRUE(r.ok) << r.why;
    EXPECT_EQ(r.bytes, stream);
    EXPECT_EQ(r.counts.deviceNodes + r.counts.setIdModes + r.counts.capabilities, 0u);
    // With nothing left out there is nothing to record, so a later incremental stream on top of
    // this one starts without marks.
    EXPECT_TRUE(r.left.empty());
}

// The in and out lists leave out the first and the end command, which the test adds to both. The
// two sets are the complete record after the stream, so marks of the parent that the stream did
// not touch must be listed as well, such as bin/ping in the device cases.
struct IncrementalCase {
    const char *name;
    bool keep;
    std::vector<Cmd> in, out;
    std::set<std::string> devicesAfter, capabilitiesAfter;
};

class ReplicaFilterIncrementalTest : public ::testing::TestWithParam<IncrementalCase> {};

// The parent was received with dev/mem and the capability of bin/ping left out.
TEST_P(ReplicaFilterIncrementalTest, StartsFromWhatTheParentLeftOut) {
    const IncrementalCase &c = GetParam();
    LeftOutPaths parent;
    parent.devices = {"dev/mem"};
    parent.capabilities = {"bin/ping"};
    // Both lists get the same frame, so an empty out list still means a stream with its first and
    // end commands, not an empty one.
    std::vector<Cmd> in = {kFirst}, out = {kFirst};
    in.insert(in.end(), c.in.begin(), c.in.end());
    out.insert(out.end(), c.out.begin(), c.out.end());
    in.push_back(kEndCmd);
    out.push_back(kEndCmd);
    const Filtered r = Filter(Stream(in), c.keep, parent);
    ASSERT_TRUE(r.ok) << r.why;
    EXPECT_EQ(Decode(r.bytes), out);
    EXPECT_EQ(r.left.devices, c.devicesAfter);
    EXPECT_EQ(r.left.capabilities, c.capabilitiesAfter);
}

// A command on a path the parent lacks would make btrfs receive fail, so it must be dropped for as
// long as the mark stands, even when privileges are kept now. A mark moves with its directory
// (dev/mem becomes devices/mem) and ends when the path is unlinked or replaced. The order matters:
// after the unlink, utimes on dev/mem concerns the new file and must pass. A capability's mark
// ends when the capability is removed or, with privileges kept, set again.
const IncrementalCase kIncremental[] = {
    {"touching_the_missing_node_is_skipped",
     false,
     {OnPath(kUtimes, "dev/mem"), Chmod("dev/mem", 0600), Xattr(kSetXattr, "dev/mem", "user.a")},
     {},
     {"dev/mem"},
     {"bin/ping"}},
    {"a_directory_rename_carries_the_mark",
     false,
     {Rename("dev", "devices"), OnPath(kUtimes, "devices/mem"), OnPath(kUtimes, "devices")},
     {Rename("dev", "devices"), OnPath(kUtimes, "devices")},
     {"devices/mem"},
     {"bin/ping"}},
    {"unlink_of_the_node_is_skipped_and_clears_the_mark",
     false,
     {OnPath(kUnlink, "dev/mem"), OnPath(kMkfile, "o300-9-0"), Rename("o300-9-0", "dev/mem"),
      OnPath(kUtimes, "dev/mem")},
     {OnPath(kMkfile, "o300-9-0"), Rename("o300-9-0", "dev/mem"), OnPath(kUtimes, "dev/mem")},
     {},
     {"bin/ping"}},
    {"a_file_renamed_over_the_node_replaces_it",
     false,
     {OnPath(kMkfile, "o301-9-0"), Rename("o301-9-0", "dev/mem"), OnPath(kUtimes, "dev/mem")},
     {OnPath(kMkfile, "o301-9-0"), Rename("o301-9-0", "dev/mem"), OnPath(kUtimes, "dev/mem")},
     {},
     {"bin/ping"}},
    {"removing_a_capability_that_was_left_out_is_skipped",
     false,
     {Xattr(kRemoveXattr, "bin/ping", "security.capability"),
      Xattr(kRemoveXattr, "bin/other", "security.capability")},
     {Xattr(kRemoveXattr, "bin/other", "security.capability")},
     {"dev/mem"},
     {}},
    {"kept_privileges_still_skip_what_the_parent_lacks",
     true,
     {OnPath(kUtimes, "dev/mem"), Chmod("bin/su", S_ISUID | 0755),
      Xattr(kRemoveXattr, "bin/ping", "security.capability"),
      Mknod(kMknod, "o302-9-0", S_IFCHR | 0600)},
     {Chmod("bin/su", S_ISUID | 0755), Mknod(kMknod, "o302-9-0", S_IFCHR | 0600)},
     {"dev/mem"},
     {}},
    {"a_capability_set_again_with_kept_privileges_clears_the_mark",
     true,
     {Xattr(kSetXattr, "bin/ping", "security.capability")},
     {Xattr(kSetXattr, "bin/ping", "security.capability")},
     {"dev/mem"},
     {}},
};

// The case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Incremental, ReplicaFilterIncrementalTest,
                         ::testing::ValuesIn(kIncremental),
                         [](const auto &info) { return std::string(info.param.name); });

// Each node has a path of its own, node0 to node1000 for the 1001 used below. There is no end
// command, so the refusal has to come while the nodes are being fed and cannot wait for the end of
// the stream.
std::string ManyNodes(int n) {
    std::vector<Cmd> cmds = {kFirst};
    for (int i = 0; i < n; ++i)
        cmds.push_back(Mknod(kMknod, "node" + std::to_string(i), S_IFCHR | 0600));
    return Stream(cmds);
}

// The hand-built commands end as early as they can. The one that is too long consists of its
// 10-byte header alone, so its length field must be enough to refuse it. The damaged attribute
// sits in a command of 6 bytes: 2 for the type, 2 for the length and 2 of data, where the length
// claims 8. The wrong magic is given with its size of 17, because it contains zero bytes at which
// a plain literal would end.
TEST(ReplicaFilterTest, RefusesWhatItCannotFilter) {
    struct Case {
        const char *name;
        std::string stream;
        bool keep;
        const char *why;
    } cases[] = {
        {"version_2", Stream({kFirst, kEndCmd}, 2), false, "version 2"},
        {"not_btrfs", std::string("btrfs-strean\0\1\0\0\0", 17), false, "not a btrfs send stream"},
        {"command_too_long",
         Stream({kFirst}) + Le(kavi::policy::replica::kCommandMax + 1, 4) + Le(kWrite, 2) +
             Le(0, 4),
         false, "too long"},
        {"attribute_past_its_command",
         Stream({kFirst}) + Le(6, 4) + Le(kChmod, 2) + Le(0, 4) + Le(aMode, 2) + Le(8, 2) + "xx",
         false, "damaged attribute list"},
        {"chmod_without_mode", Stream({kFirst, OnPath(kChmod, "f")}), false, "without its mode"},
        {"mknod_with_a_short_mode",
         Stream({kFirst, OnPath(kMknod, "f", {{aMode, Le(S_IFCHR, 4)}})}), false,
         "without its mode"},
        {"version_2_with_a_parent_left_out", Stream({kFirst, kEndCmd}, 2), true, "version 2"},
        {"path_longer_than_a_tree_can_hold",
         Stream({kFirst, OnPath(kUtimes, std::string(4097, 'a'))}), false, "more than 4096 bytes"},
        {"more_nodes_than_can_be_recorded", ManyNodes(1001), false, "too many to record"},
        // btrfs receive acts on the last of the two names, a reader of the first passes it.
        {"an_attribute_given_twice",
         Stream({kFirst, Cmd{kSetXattr,
                             {{aPath, "su"},
                              {aXattrName, "user.a"},
                              {aXattrName, "security.capability"},
                              {aXattrData, "x"}}}}),
         false, "attribute 13 twice"},
    };
    for (const Case &c : cases) {
        LeftOutPaths parent;
        // The case is picked by its name, so both strings must stay equal. With a device left out
        // by the parent the filter has to read the commands even when privileges are kept, and so
        // refuses version 2; without one the same stream passes, as the last check of this test
        // shows.
        if (std::string(c.name) == "version_2_with_a_parent_left_out") parent.devices = {"d"};
        const Filtered r = Filter(c.stream, c.keep, parent);
        EXPECT_FALSE(r.ok) << c.name;
        // Only a part of the message is compared, but it has to be the right one: a stream refused
        // for another reason than the intended one fails here.
        EXPECT_NE(r.why.find(c.why), std::string::npos) << c.name << ": " << r.why;
    }
    // Kept as sent with nothing to skip, a newer version passes for the stream check to judge.
    const std::string v2 = Stream({kFirst, kEndCmd}, 2);
    EXPECT_EQ(Filter(v2, true).bytes, v2);
}

TEST(ReplicaFilterTest, LeftOutRecordRoundTripsAnyPath) {
    LeftOutPaths paths;
    // The names contain the characters the record itself uses, the comma between entries, the
    // colon after the kind and the percent sign of an escape, and also a line break, a control
    // character and bytes outside ASCII.
    paths.devices = {"dev/mem", "a,b", "100%", "line\nbreak", "t\xc3\xa9l\xc3\xa9"};
    paths.capabilities = {"bin/ping", "c:d", "\x7f"};
    const std::string text = kavi::policy::replica::EncodeLeftOut(paths);
    // The record must stay on one line even though one of the paths has a line break in it.
    EXPECT_EQ(text.find_first_of("\n\r"), std::string::npos) << text;
    LeftOutPaths back;
    ASSERT_TRUE(kavi::policy::replica::DecodeLeftOut(text, &back)) << text;
    EXPECT_EQ(back.devices, paths.devices);
    EXPECT_EQ(back.capabilities, paths.capabilities);
    // In turn: an unknown kind, an entry without a path, an escape cut short, an escape that is
    // not hexadecimal, and an empty entry between two commas.
    for (const char *bad : {"x:dev", "d:", "d:%4", "d:%ZZ", "d:a,,c:b"}) {
        LeftOutPaths ignored;
        EXPECT_FALSE(kavi::policy::replica::DecodeLeftOut(bad, &ignored)) << bad;
    }
}

TEST(ReplicaFilterTest, DecodeAttrsReadsInOrderAndStopsAtADamagedOne) {
    const std::string cmd = Encode(OnPath(kChmod, "a/b", {{aMode, U64(0644)}}));
    std::vector<kavi::policy::replica::CommandAttr> attrs;
    // Skips the command header of 10 bytes: 4 for the length, 2 for the command and 4 for the CRC.
    // DecodeAttrs is given the attributes alone.
    const auto *payload = reinterpret_cast<const uint8_t *>(cmd.data()) + 10;
    ASSERT_TRUE(kavi::policy::replica::DecodeAttrs(payload, cmd.size() - 10, &attrs));
    ASSERT_EQ(attrs.size(), 2u);
    EXPECT_EQ(attrs[0].type, aPath);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(attrs[0].value), attrs[0].len), "a/b");
    EXPECT_EQ(attrs[1].type, aMode);
    EXPECT_EQ(attrs[1].len, 8);
    attrs.clear();
    // Two bytes are missing at the end. The payload is 19 bytes, 4 + 3 for the path and 4 + 8 for
    // the mode, so with 17 the mode claims 8 bytes where 6 are left. The path before it has been
    // read by then and stays in the list: a list that is not empty does not mean success, only the
    // result does.
    EXPECT_FALSE(kavi::policy::replica::DecodeAttrs(payload, cmd.size() - 12, &attrs));
    EXPECT_EQ(attrs.size(), 1u);
}

// ---- Names that cross a machine boundary, and the header that carries them ----------------

TEST(ReplicaNamesTest, EveryVolumeNameTheLibraryTakesIsSafeAndNothingElse) {
    // A leading dash or dot, quotes, tabs and line breaks are all accepted, so code that puts a
    // volume name into a command line or a text line has to quote or escape it, as CarriedName and
    // ShellWord do below.
    for (const char *ok : {"volume1", "back up", "it's", "-x", ".hidden", "d\xc3\xa9j\xc3\xa0",
                           "a=b%c", "tab\there", "line\nbreak"})
        EXPECT_TRUE(kavi::policy::replica::SafeVolumeName(ok)) << ok;
    // The name of 256 bytes is one longer than a Linux file name can be. The one with a zero byte
    // is built with its length, since a conversion from a plain literal would stop at "nul" and
    // test an accepted name.
    for (const std::string &bad :
         {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
          std::string(256, 'v'), std::string("nul\0byte", 8)})
        EXPECT_FALSE(kavi::policy::replica::SafeVolumeName(bad)) << bad;
}

// A path a stream may name (relative, staying below where it starts) and the absolute paths
// the tool takes for ssh and the remote tool: one walk of the components judges both.
TEST(ReplicaNamesTest, PathsStayBelowWhereTheyStartAndAbsolutePathsArePlain) {
    // Dots are refused only when they are a whole component, so "..c" and "c.." are fine. The
    // absolute check is also stricter about characters: a space passes in a relative path but not
    // in an absolute one, and a semicolon is refused there too.
    const struct {
        const char *path;
        bool plainRelative;
        bool safeAbsolute;
    } rows[] = {
        {"a", true, false},
        {"a/b/c", true, false},
        {"a b/..c/c..", true, false},
        {"", false, false},
        {".", false, false},
        {"..", false, false},
        {"a/../b", false, false},
        {"a/./b", false, false},
        {"a//b", false, false},
        {"a/", false, false},
        {"/", false, false},
        {"/usr/bin/kavisnap", false, true},
        {"/etc/ssh/ssh_config.d/back-up+1", false, true},
        {"/a", false, true},
        {"//a", false, false},
        {"/a//b", false, false},
        {"/a/", false, false},
        {"/a/../b", false, false},
        {"/a/./b", false, false},
        {"/a/..", false, false},
        {"/a b", false, false},
        {"/a;b", false, false},
    };
    for (const auto &row : rows) {
        EXPECT_EQ(kavi::policy::replica::PlainRelativePath(row.path), row.plainRelative)
            << row.path;
        EXPECT_EQ(kavi::policy::replica::SafeAbsolutePath(row.path), row.safeAbsolute) << row.path;
    }
    // With the slash these are 1023 and 1025 bytes. The limit lies between them; a path of exactly
    // 1024 bytes is not tested.
    EXPECT_TRUE(kavi::policy::replica::SafeAbsolutePath("/" + std::string(1022, 'x')));
    EXPECT_FALSE(kavi::policy::replica::SafeAbsolutePath("/" + std::string(1024, 'x')));
}

TEST(ReplicaNamesTest, CarriedNamesRoundTripAndPlainNamesStayAsTheyAre) {
    for (const char *plain : {"volume1", "backup-2.old_x", "d\xc3\xa9j\xc3\xa0 vu"})
        EXPECT_EQ(kavi::policy::replica::CarriedName(plain), plain);
    // Has each kind of byte that must be escaped, next to a space, a two-byte UTF-8 letter and a
    // quote, which must not be. The equals sign becomes %3D, and the percent sign itself becomes
    // %25, without which decoding would be ambiguous.
    const std::string odd = "a=b%c\n\r\x7f\x01 \xc3\xa9'";
    const std::string carried = kavi::policy::replica::CarriedName(odd);
    EXPECT_EQ(carried, "a%3Db%25c%0A%0D%7F%01 \xc3\xa9'");
    std::string back;
    ASSERT_TRUE(kavi::policy::replica::UncarriedName(carried, &back));
    EXPECT_EQ(back, odd);
    for (const char *bad : {"%", "%4", "%G1", "a%"})
        EXPECT_FALSE(kavi::policy::replica::UncarriedName(bad, &back)) << bad;
    // Inside single quotes the shell expands nothing, so $(x) and the backticks stay text. A
    // single quote cannot stand there itself: the word is closed, an escaped quote is added and
    // the word is opened again.
    EXPECT_EQ(kavi::policy::replica::ShellWord("it's $(x) `y`"), "'it'\\''s $(x) `y`'");
    // The user before the @ is dropped and the volume goes in its carried form, so the same host
    // gives the same initiator whichever user connects.
    EXPECT_EQ(kavi::policy::replica::BaseLockInitiator("root@nas2", "a=b"), "replica:nas2:a%3Db");
}

// The header carries any volume name the library takes, and reads back a sender's that
// carries a plain one exactly as before.
TEST(ReplicaNamesTest, HeaderCarriesAnyVolumeName) {
    for (const std::string &volume :
         {std::string("volume1"), std::string("line\nbreak =100% \xc3\xa9")}) {
        kavi::policy::replica::Header h;
        h.snapshot = "GMT-2001.02.03-04.05.01";
        h.uuid = "5a5a5a5a-5a5a-5a5a-5a5a-5a5a5a5a5a5a";
        // The header does no escaping of its own here: the sender puts in the carried form,
        // ReadHeader gives back that same form, and the reader has to decode it, as the end of the
        // loop does.
        h.sourceVolume = kavi::policy::replica::CarriedName(volume);
        h.sourceHost = "nas1";
        const std::string bytes = kavi::policy::replica::EncodeHeader(h);
        // An empty result means the header could not be encoded, so it is checked before anything
        // is written.
        ASSERT_FALSE(bytes.empty()) << volume;
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // Written in full before anyone reads, in the same thread. This works because a header is
        // far smaller than a pipe's buffer; a larger one would block here.
        ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        // Closed before reading, so that a reader asking for more than was written gets the end of
        // the file and does not wait forever.
        close(fds[1]);
        kavi::policy::replica::Header got;
        std::string why;
        EXPECT_EQ(kavi::policy::replica::ReadHeader(fds[0], &got, &why), 0) << why;
        close(fds[0]);
        std::string decoded;
        ASSERT_TRUE(kavi::policy::replica::UncarriedName(got.sourceVolume, &decoded));
        EXPECT_EQ(decoded, volume);
        EXPECT_EQ(got.sourceVolume.find('\n'), std::string::npos);
    }
}

}  // namespace
