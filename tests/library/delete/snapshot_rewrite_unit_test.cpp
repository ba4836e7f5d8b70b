// SPDX-License-Identifier: LGPL-2.1-or-later
// The deletion's rewrite of the metadata file, its pure step, on a table of files: the bytes
// that come out and what was found of each name; and the attributes a section put back is
// made of. Compiled in from library/ (internal, touches no disk). No root, no sandbox.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "snapshot_rewrite.h"

namespace {

struct RewriteCase {
    const char *name;
    std::vector<const char *> targets;
    std::string in;
    std::string out;
    std::vector<int> heads;          // per target
    std::vector<std::string> lines;  // per target: the dropped lines of its first section
};

void PrintTo(const RewriteCase &c, std::ostream *os) { *os << c.name; }

class RewriteTest : public ::testing::TestWithParam<RewriteCase> {};

TEST_P(RewriteTest, BytesAndFindings) {
    const RewriteCase &c = GetParam();
    std::vector<kavi::snapshot::Target> targets;
    for (const char *n : c.targets) {
        kavi::snapshot::Target t;
        t.name = n;
        targets.push_back(std::move(t));
    }
    EXPECT_EQ(kavi::snapshot::RewriteWithout(c.in, targets), c.out);
    ASSERT_EQ(targets.size(), c.heads.size());
    for (size_t i = 0; i < targets.size(); ++i) {
        EXPECT_EQ(targets[i].nHeads, c.heads[i]) << c.targets[i];
        EXPECT_EQ(targets[i].lines, c.lines[i]) << c.targets[i];
        EXPECT_FALSE(targets[i].blFound);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, RewriteTest,
    ::testing::Values(
        RewriteCase{"Empty", {"a"}, "", "", {0}, {""}},
        RewriteCase{"NothingToRemove", {"x"}, "# c\n[a]\nk=v\n", "# c\n[a]\nk=v\n", {0}, {""}},
        RewriteCase{"MiddleSection",
                    {"b"},
                    "# top\n[a]\nk=1\n[b]\nk=2\nj=3\n[c]\nk=4\n",
                    "# top\n[a]\nk=1\n[c]\nk=4\n",
                    {1},
                    {"k=2\nj=3\n"}},
        RewriteCase{"CommentsStayInPlace",
                    {"a"},
                    "[a]\n# kept\nk=1\n; kept too\nnot a key\n[b]\n",
                    "# kept\n; kept too\n[b]\n",
                    {1},
                    {"k=1\nnot a key\n"}},
        RewriteCase{
            "LastLineWithoutNewline", {"b"}, "[a]\nk=1\n[b]\nk=2", "[a]\nk=1\n", {1}, {"k=2"}},
        RewriteCase{
            "KeptLastLineWithoutNewline", {"a"}, "[a]\nk=1\n[b]\nk=2", "[b]\nk=2", {1}, {"k=1\n"}},
        RewriteCase{"RepeatedSectionKeepsFirstLines",
                    {"a"},
                    "[a]\nk=1\n[b]\n[a]\nk=2\n",
                    "[b]\n",
                    {2},
                    {"k=1\n"}},
        RewriteCase{"SeveralTargets",
                    {"c", "a", "z"},
                    "[a]\nk=1\n[b]\nk=2\n[c]\nk=3\n",
                    "[b]\nk=2\n",
                    {1, 1, 0},
                    {"k=3\n", "k=1\n", ""}},
        RewriteCase{"HeadLookalikesAreNoHeads",
                    {"a"},
                    "[a] \n[a\n [a]\n[a]]\nk=1\n",
                    "[a] \n[a\n [a]\n[a]]\nk=1\n",
                    {0},
                    {""}},
        RewriteCase{"CarriageReturnHeadIsNoHead", {"a"}, "[a]\r\nk=1\n", "[a]\r\nk=1\n", {0}, {""}},
        RewriteCase{"BytesOutsideSectionsKept",
                    {"a"},
                    std::string("pre\0lude\n[a]\nk=\xff\n[b]\n\xfe\n", 23),
                    std::string("pre\0lude\n[b]\n\xfe\n", 15),
                    {1},
                    {"k=\xff\n"}}),
    [](const auto &info) { return std::string(info.param.name); });

// The attributes a section put back is made of: key lines split at their first "=", every
// other dropped line left out.
TEST(Rewrite, AttributesOfDroppedLines) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(kavi::snapshot::AttributesOf(""), Pairs{});
    EXPECT_EQ(kavi::snapshot::AttributesOf("hide=false\nlock=true\ndesc=\n"),
              (Pairs{{"hide", "false"}, {"lock", "true"}, {"desc", ""}}));
    EXPECT_EQ(kavi::snapshot::AttributesOf("not a key\n=no key\nk=a=b\nlast=x"),
              (Pairs{{"k", "a=b"}, {"last", "x"}}));
    EXPECT_EQ(kavi::snapshot::AttributesOf("cr=v\r\n"), (Pairs{{"cr", "v\r"}}));
}

}  // namespace
