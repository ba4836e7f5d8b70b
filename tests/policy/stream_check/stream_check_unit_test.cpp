// SPDX-License-Identifier: LGPL-2.1-or-later
// The btrfs stream check as btrfs receive would parse the stream: a table of forged btrfs
// streams, each fed whole and in pieces of every awkward size, accepted or refused with the
// reason a receive would log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "replica_stream.h"
#include "stream_forge.h"

namespace {

using kavi::policy::replica::Header;
using kavi::policy::replica::StreamCheck;
using namespace stream_forge;

const std::string kName = "GMT-2001.02.03-04.05.06";
const std::string kUuid = "11111111-2222-3333-4444-555555555555";
const std::string kParent = "66666666-7777-8888-9999-aaaaaaaaaaaa";
const std::string kOther = "bbbbbbbb-cccc-dddd-eeee-ffffffffffff";

Command First(bool incremental) {
    Command c = Make(incremental ? kSnapshot : kSubvol,
                     {{kAttrPath, kName}, {kAttrUuid, UuidBytes(kUuid)}, {kAttrCtransid, U64(7)}});
    if (incremental) c.Set(kAttrCloneUuid, UuidBytes(kParent)).Set(kAttrCloneCtransid, U64(5));
    return c;
}

Command Clone(const std::string &uuid, const std::string &path) {
    return CloneCmd("f", 0, 4096, uuid, 1, path, 0);
}

struct Case {
    const char *name;
    bool incremental;
    std::vector<Command> commands;  // after the first command; an end command is added
    std::string refusal;            // "" accepted; otherwise a part of the reason
    uint32_t version = 1;
    bool parentPathsReadable = true;
};

std::vector<Case> Cases() {
    Command truncated = Make(kClone, {});
    truncated.raw = Tlv(kAttrPath, "f").substr(0, 3);
    return {
        {"plain_full_stream",
         false,
         {Make(kMkfile, {{kAttrPath, "f"}, {kAttrIno, U64(257)}}), WriteCmd("f", 0, "data"),
          Clone(kUuid, "dir/f")},
         ""},
        {"plain_incremental_with_clone_from_parent", true, {Clone(kParent, "dir/f")}, ""},
        {"version_2", false, {}, "btrfs send stream version 2 not supported", 2},
        {"version_3", false, {}, "version 3 not supported", 3},
        {"unknown_command", false, {Make(25, {})}, "unknown btrfs command 25"},
        {"second_subvolume", false, {First(false)}, "second subvolume"},
        {"second_snapshot", false, {First(true)}, "second subvolume"},
        {"clone_from_another_subvolume", false, {Clone(kOther, "f")}, "another subvolume"},
        {"clone_from_a_parent_a_full_stream_lacks",
         false,
         {Clone(kParent, "f")},
         "another subvolume"},
        {"clone_climbing", false, {Clone(kUuid, "../x/f")}, "leaves its subvolume"},
        {"clone_climbing_inside", false, {Clone(kUuid, "a/../../f")}, "leaves its subvolume"},
        {"clone_absolute", false, {Clone(kUuid, "/etc/shadow")}, "leaves its subvolume"},
        {"clone_without_source", false, {Make(kClone, {{kAttrPath, "f"}})}, "without its source"},
        {"clone_attribute_twice",
         false,
         {Clone(kUuid, "f").Set(kAttrIno, U64(1)),
          [] {
              Command c = Clone(kUuid, "f");
              c.attrs.push_back({kAttrClonePath, "../x"});
              return c;
          }()},
         "given twice"},
        {"clone_truncated_attribute", false, {truncated}, "truncated attribute"},
        {"clone_through_a_parent_path_refused",
         true,
         {Clone(kParent, "link")},
         "no link",
         1,
         false},
    };
}

// The btrfs stream of a case: the first command (or the case's own), its commands, end.
std::string StreamOf(const Case &c, const Command *first = nullptr) {
    Stream s;
    s.btrfsVersion = c.version;
    s.commands.push_back(first ? *first : First(c.incremental));
    s.commands.insert(s.commands.end(), c.commands.begin(), c.commands.end());
    s.commands.push_back(Make(kEnd, {}));
    return s.Btrfs();
}

// Feeds the bytes in pieces of `piece`: the outcome, and the reason when refused.
bool Check(const Case &c, const std::string &bytes, size_t piece, std::string *why) {
    Header h;
    h.snapshot = kName;
    h.uuid = kUuid;
    if (c.incremental) h.parentUuid = kParent;
    StreamCheck check(h);
    check.CheckParentPaths(
        [](const void *ctx, const std::string &, std::string *reason) {
            if (*static_cast<const bool *>(ctx)) return true;
            *reason = "no link may be passed";
            return false;
        },
        &c.parentPathsReadable);
    for (size_t at = 0; at < bytes.size(); at += piece)
        if (!check.Feed(bytes.data() + at, std::min(piece, bytes.size() - at), why)) return false;
    if (!check.Complete()) *why = "unfinished";
    return check.Complete();
}

class StreamCheckTest : public ::testing::TestWithParam<Case> {};

TEST_P(StreamCheckTest, DecidesAsBtrfsWouldParse) {
    const Case &c = GetParam();
    const std::string bytes = StreamOf(c);
    for (size_t piece :
         {bytes.size(), size_t(1), size_t(3), size_t(10), size_t(17), size_t(4096)}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        std::string why;
        const bool accepted = Check(c, bytes, piece, &why);
        EXPECT_EQ(accepted, c.refusal.empty()) << why;
        if (!c.refusal.empty()) {
            EXPECT_NE(why.find(c.refusal), std::string::npos) << why;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, StreamCheckTest, ::testing::ValuesIn(Cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// The version-2 trick in a version-1 stream: two PATHs in the first command. btrfs would
// take the last, so a checker must not take either.
TEST(StreamCheckFirstCommand, AnAttributeGivenTwiceIsRefused) {
    Case c{"dup", false, {}, "given twice"};
    Command first = First(false);
    first.raw = Tlv(kAttrPath, "GMT-2099.01.01-00.00.00") + Tlv(kAttrUuid, UuidBytes(kUuid)) +
                Tlv(kAttrPath, kName);
    std::string why;
    EXPECT_FALSE(Check(c, StreamOf(c, &first), 5, &why));
    EXPECT_NE(why.find("given twice"), std::string::npos) << why;
}

TEST(StreamCheckFirstCommand, DataAfterTheEndIsRefused) {
    Case c{"after_end", false, {}, ""};
    std::string bytes = StreamOf(c) + "x";
    std::string why;
    EXPECT_FALSE(Check(c, bytes, bytes.size(), &why));
    EXPECT_NE(why.find("after the end"), std::string::npos) << why;
}

}  // namespace
