// SPDX-License-Identifier: LGPL-2.1-or-later
// The library's names module against the tests' own mirror of it, compiled into this suite
// from library/: it is internal and touches no disk. (The deletion's pure rewrite step has
// its unit test beside the deletion's suite: snapshot_rewrite_unit_test.)
#include <kavitest.h>

#include <string>
#include <vector>

#include "kavitest_util.h"
#include "snapshot_names.h"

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

}  // namespace
