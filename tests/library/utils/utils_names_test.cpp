// SPDX-License-Identifier: LGPL-2.1-or-later
// The library's names module against the tests' own mirror of it, and the deletion's pure
// rewrite step on a table of files. Both are compiled into this suite from library/: they
// are internal and touch no disk.
#include <kavitest.h>

#include <string>
#include <vector>

#include "kavitest_util.h"
#include "snapshot_names.h"
#include "snapshot_rewrite.h"

namespace {

// The suites form the paths they check by hand (kavitest.h); this keeps that mirror
// honest. A volume name at the longest a component may be is the case most likely to
// show a cut.
TEST(NamesMirror, MatchesTheLibrary) {
    for (const std::string &vol : {std::string("volume1"), std::string(240, 'v')}) {
        kavitest::Volume v(vol, kavitest::VolumeKind::Directory);
        EXPECT_EQ(kavi::snapshot::VolumePath(v.c_name()).c_str(), v.root());
        const kavi::snapshot::Path dir = kavi::snapshot::SnapDirPath(v.c_name());
        EXPECT_EQ(dir.c_str(), v.snapDir());
        EXPECT_EQ(kavi::snapshot::MetaFilePath(dir.c_str(), v.c_name()).c_str(), v.metaPath());
        EXPECT_EQ(kavi::snapshot::EntryPath(dir.c_str(), "GMT-2024.01.01-00.00.01").c_str(),
                  v.snapPath("GMT-2024.01.01-00.00.01"));
        EXPECT_EQ(kavi::snapshot::MetaLockPath(v.c_name()).c_str(),
                  std::string(kavitest::kMetaLockDir) + "/" + vol + ".lock");
        EXPECT_EQ(kavi::snapshot::SysLockFilePath(v.c_name()).c_str(),
                  "/run/volumesnap/" + vol + ".volumesnap_sys_lock");
        EXPECT_EQ(kavi::snapshot::SysLockLockPath(v.c_name()).c_str(),
                  "/run/lock/volumesnap/" + vol + ".volumesnap_sys_lock");
        EXPECT_EQ(kavi::snapshot::DeletedDirPath(v.root().c_str()).c_str(),
                  v.root() + "/@deleted_subvol");
    }
    EXPECT_STREQ(kavi::snapshot::kMetaLockDir, kavitest::kMetaLockDir);
    EXPECT_STREQ(kavi::snapshot::kRunLockDir, "/run/lock/volumesnap");
    EXPECT_STREQ(kavi::snapshot::kRunTmpDir, "/run/volumesnap");
    EXPECT_STREQ(kavi::snapshot::kSettingsPath, "/etc.defaults/kaviinfo.conf");
    EXPECT_STREQ(kavi::snapshot::TempCopyPattern("/v/@volumesnap/@v.meta").c_str(),
                 "/v/@volumesnap/@v.meta.XXXXXX");
}

TEST(NamesMirror, SnapshotNamesRoundTrip) {
    struct tm utc = {};
    utc.tm_year = 2024 - 1900;
    utc.tm_mon = 2;
    utc.tm_mday = 5;
    utc.tm_hour = 14;
    utc.tm_min = 7;
    utc.tm_sec = 9;
    char name[64];
    kavi::snapshot::FormatSnapName(&utc, name, sizeof(name));
    EXPECT_STREQ(name, "GMT-2024.03.05-14.07.09");
    time_t t = 0;
    ASSERT_TRUE(kavi::snapshot::ParseSnapName(name, &t));
    EXPECT_EQ(t, 1709647629);
    EXPECT_FALSE(kavi::snapshot::ParseSnapName("nightly", &t));
}

TEST(NamesMirror, TemporaryCopies) {
    EXPECT_TRUE(kavi::snapshot::IsTempCopyName("@v.meta", "@v.meta.Ab12Cd"));
    EXPECT_TRUE(kavi::snapshot::IsTempCopyName("@v.meta", "@v.meta.zzzzzz"));
    for (const char *other : {"@v.meta", "@v.meta.keep", "@v.meta.Ab12Cd.x", "@v.meta.Ab-2Cd",
                              "@v.metaXAb12Cd", "@w.meta.Ab12Cd"}) {
        EXPECT_FALSE(kavi::snapshot::IsTempCopyName("@v.meta", other)) << other;
    }
}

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
