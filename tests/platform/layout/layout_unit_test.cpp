// SPDX-License-Identifier: LGPL-2.1-or-later
// The volume's layout and the snapshot names of the storage platform (kavilayout.h): every
// place's path and name, cut paths, refused arguments, the longest volume name, and names
// formatted and parsed back. Pure: no root, no btrfs, no disk.
#include <errno.h>
#include <gtest/gtest.h>
#include <kavilayout.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

struct PlaceCase {
    const char *label;
    int kind;
    std::string path;  // for volume "vol1"
    std::string name;
};

void PrintTo(const PlaceCase &c, std::ostream *os) { *os << c.label; }

const std::vector<PlaceCase> &Places() {
    static const std::vector<PlaceCase> kCases = {
        {"Volume", KAVI_LAYOUT_VOLUME, "/vol1", "vol1"},
        {"SnapDir", KAVI_LAYOUT_SNAP_DIR, "/vol1/@volumesnap", "@volumesnap"},
        {"MetaFile", KAVI_LAYOUT_META_FILE, "/vol1/@volumesnap/@vol1.meta", "@vol1.meta"},
        {"PolicyFile", KAVI_LAYOUT_POLICY_FILE, "/vol1/@volumesnap/@vol1.policy", "@vol1.policy"},
        {"ReplicaDeletedFile", KAVI_LAYOUT_REPLICA_DELETED_FILE,
         "/vol1/@volumesnap/@vol1.replica-deleted", "@vol1.replica-deleted"},
        {"DeletedDir", KAVI_LAYOUT_DELETED_DIR, "/vol1/@deleted_subvol", "@deleted_subvol"},
        {"StagingDir", KAVI_LAYOUT_STAGING_DIR, "/vol1/@kavisnap_staging", "@kavisnap_staging"},
        {"MetaLock", KAVI_LAYOUT_META_LOCK, "/run/lock/volumesnap/volumesnap_meta_lock/vol1.lock",
         "vol1.lock"},
        {"SysLockLock", KAVI_LAYOUT_SYS_LOCK_LOCK, "/run/lock/volumesnap/vol1.volumesnap_sys_lock",
         "vol1.volumesnap_sys_lock"},
        {"SysLockFile", KAVI_LAYOUT_SYS_LOCK_FILE, "/run/volumesnap/vol1.volumesnap_sys_lock",
         "vol1.volumesnap_sys_lock"},
        {"ReceiveLock", KAVI_LAYOUT_RECEIVE_LOCK, "/run/lock/volumesnap/vol1.replica_receive.lock",
         "vol1.replica_receive.lock"},
        {"ReplicaDeletedLock", KAVI_LAYOUT_REPLICA_DELETED_LOCK,
         "/run/lock/volumesnap/vol1.replica_deleted.lock", "vol1.replica_deleted.lock"},
    };
    return kCases;
}

class LayoutPlace : public ::testing::TestWithParam<PlaceCase> {};

// The exact bytes other processes, stored files and peers rely on; the name is the path's
// last component and the C++ forms agree with the C calls.
TEST_P(LayoutPlace, PathAndName) {
    const PlaceCase &c = GetParam();
    char buf[4096];
    EXPECT_EQ(KAVILayoutPath(c.kind, "vol1", buf, sizeof(buf)), static_cast<int>(c.path.size()));
    EXPECT_EQ(buf, c.path);
    EXPECT_EQ(KAVILayoutName(c.kind, "vol1", buf, sizeof(buf)), static_cast<int>(c.name.size()));
    EXPECT_EQ(buf, c.name);
    EXPECT_EQ(c.path.substr(c.path.rfind('/') + 1), c.name);
    EXPECT_EQ(kavi::storage::LayoutPath(c.kind, "vol1"), c.path);
    EXPECT_EQ(kavi::storage::LayoutName(c.kind, "vol1"), c.name);
}

// A buffer too small gets the path's beginning, terminated, and the whole length back.
TEST_P(LayoutPlace, CutToFit) {
    const PlaceCase &c = GetParam();
    for (size_t cb : {size_t{1}, size_t{2}, c.path.size(), c.path.size() + 1}) {
        std::string buf(cb + 8, '#');
        EXPECT_EQ(KAVILayoutPath(c.kind, "vol1", buf.data(), cb), static_cast<int>(c.path.size()));
        EXPECT_EQ(std::string(buf.c_str()), c.path.substr(0, cb - 1)) << cb;
        EXPECT_EQ(buf[cb], '#') << "wrote past the buffer, cb " << cb;
    }
}

INSTANTIATE_TEST_SUITE_P(Places, LayoutPlace, ::testing::ValuesIn(Places()),
                         [](const auto &info) { return std::string(info.param.label); });

TEST(Layout, SnapshotPath) {
    char buf[4096];
    const std::string want = "/vol1/@volumesnap/GMT-2024.03.05-14.07.09";
    EXPECT_EQ(KAVILayoutSnapPath("vol1", "GMT-2024.03.05-14.07.09", buf, sizeof(buf)),
              static_cast<int>(want.size()));
    EXPECT_EQ(buf, want);
    EXPECT_EQ(kavi::storage::SnapPath("vol1", "GMT-2024.03.05-14.07.09"), want);
}

// Wrong arguments are refused with the code and the buffer left as it was.
TEST(Layout, RefusesBadArguments) {
    char buf[64];
    struct Call {
        const char *label;
        int rc;
    };
    auto call = [&](int kind, const char *vol, char *b, size_t cb) {
        memcpy(buf, "untouched", 10);
        KAVCErrSetEx(0, "", 0);
        return KAVILayoutPath(kind, vol, b, cb);
    };
    for (const Call &c :
         {Call{"null volume", call(KAVI_LAYOUT_META_FILE, nullptr, buf, 64)},
          Call{"null buffer", call(KAVI_LAYOUT_META_FILE, "v", nullptr, 64)},
          Call{"empty buffer", call(KAVI_LAYOUT_META_FILE, "v", buf, 0)},
          Call{"kind below", call(-1, "v", buf, 64)},
          Call{"kind above", call(KAVI_LAYOUT_REPLICA_DELETED_LOCK + 1, "v", buf, 64)}}) {
        EXPECT_EQ(c.rc, -1) << c.label;
        EXPECT_EQ(KAVCErrGet(), ERR_BAD_ARGUMENT) << c.label;
        EXPECT_STREQ(buf, "untouched") << c.label;
    }
    EXPECT_EQ(KAVILayoutName(99, "v", buf, sizeof(buf)), -1);
    EXPECT_EQ(KAVILayoutSnapPath("v", nullptr, buf, sizeof(buf)), -1);
    EXPECT_EQ(kavi::storage::LayoutPath(99, "v"), "");
}

// The longest volume name is the longest whose every file of the library is named by one
// component (255 bytes); one byte more and the delete-lock file could not be named.
TEST(Layout, LongestVolumeName) {
    const std::string longest(KAVI_VOLUME_NAME_MAX, 'v');
    size_t widest = 0;
    for (const PlaceCase &c : Places()) {
        if (c.kind > KAVI_LAYOUT_SYS_LOCK_FILE) continue;  // replication's own locks
        const std::string name = kavi::storage::LayoutName(c.kind, longest);
        EXPECT_LE(name.size(), 255u) << c.label;
        widest = std::max(widest, name.size());
    }
    EXPECT_EQ(widest, 255u);
    const std::string over(KAVI_VOLUME_NAME_MAX + 1, 'v');
    EXPECT_EQ(kavi::storage::LayoutName(KAVI_LAYOUT_SYS_LOCK_FILE, over).size(), 256u);
    // Whole paths of long names, beyond any fixed buffer of the C++ forms.
    const std::string huge(5000, 'h');
    EXPECT_EQ(kavi::storage::LayoutPath(KAVI_LAYOUT_META_FILE, huge),
              "/" + huge + "/@volumesnap/@" + huge + ".meta");
}

struct NameCase {
    time_t when;
    const char *name;
};

class SnapName : public ::testing::TestWithParam<NameCase> {};

// Each time formats to its name in UTC and parses back to itself, whatever TZ says.
TEST_P(SnapName, RoundTrip) {
    const NameCase &c = GetParam();
    for (const char *tz : {"UTC", "America/New_York", "Asia/Kolkata"}) {
        setenv("TZ", tz, 1);
        tzset();
        char name[64];
        ASSERT_EQ(KAVISnapNameFormat(c.when, name, sizeof(name)), 0) << tz;
        EXPECT_STREQ(name, c.name) << tz;
        EXPECT_EQ(strlen(name), static_cast<size_t>(KAVI_SNAP_NAME_LEN));
        EXPECT_EQ(KAVISnapNameHasShape(name), 1);
        time_t back = 0;
        EXPECT_EQ(KAVISnapNameParse(name, &back), 1) << tz;
        EXPECT_EQ(back, c.when) << tz;
        EXPECT_EQ(kavi::storage::SnapName(c.when), c.name);
    }
    unsetenv("TZ");
    tzset();
}

INSTANTIATE_TEST_SUITE_P(Times, SnapName,
                         ::testing::Values(NameCase{0, "GMT-1970.01.01-00.00.00"},
                                           NameCase{1709647629, "GMT-2024.03.05-14.07.09"},
                                           NameCase{1709164799, "GMT-2024.02.28-23.59.59"},
                                           NameCase{1709251199, "GMT-2024.02.29-23.59.59"},
                                           NameCase{1704067199, "GMT-2023.12.31-23.59.59"},
                                           NameCase{2147483648, "GMT-2038.01.19-03.14.08"},
                                           NameCase{253402300799, "GMT-9999.12.31-23.59.59"}));

// Names sort as texts in the order of their times.
TEST(SnapNames, SortAsTheirTimes) {
    const time_t times[] = {0, 59, 60, 3599, 3600, 86399, 86400, 1709647629, 4102444800};
    for (size_t i = 1; i < std::size(times); ++i)
        EXPECT_LT(kavi::storage::SnapName(times[i - 1]), kavi::storage::SnapName(times[i]));
}

// Parsing follows strptime: a trailing text and a missing leading zero still convert; a
// name that is not of the format does not, and leaves the time alone.
TEST(SnapNames, ParseLenientAndRefused) {
    struct Case {
        const char *name;
        int rc;
        time_t when;
    };
    for (const Case &c :
         {Case{"GMT-2024.03.05-14.07.09", 1, 1709647629},
          Case{"GMT-2024.03.05-14.07.09-copy", 1, 1709647629},
          Case{"GMT-2024.3.5-14.7.9", 1, 1709647629}, Case{"manual-backup", 0, 0}, Case{"", 0, 0},
          Case{"GMT-", 0, 0}, Case{"gmt-2024.03.05-14.07.09", 0, 0},
          Case{"GMT-2024.13.05-14.07.09", 0, 0}, Case{"GMT-2024.03.05 14.07.09", 0, 0}}) {
        time_t t = 12345;
        EXPECT_EQ(KAVISnapNameParse(c.name, &t), c.rc) << c.name;
        EXPECT_EQ(t, c.rc == 1 ? c.when : 12345) << c.name;
    }
    time_t t = 0;
    EXPECT_EQ(KAVISnapNameParse(nullptr, &t), -1);
    EXPECT_EQ(KAVISnapNameParse("GMT-2024.03.05-14.07.09", nullptr), -1);
    EXPECT_EQ(KAVCErrGet(), ERR_BAD_ARGUMENT);
}

// The shape is exact: 23 bytes, the fixed letters in place and digits elsewhere.
TEST(SnapNames, Shape) {
    for (const char *good :
         {"GMT-2024.03.05-14.07.09", "GMT-0000.00.00-00.00.00", "GMT-2024.13.99-99.99.99"})
        EXPECT_EQ(KAVISnapNameHasShape(good), 1) << good;
    for (const char *bad :
         {"", "GMT-2024.03.05-14.07.0", "GMT-2024.03.05-14.07.090", "GMT-2024.3.05-14.07.09",
          "GMT-2024.03.05-14.07.09-copy", "gmt-2024.03.05-14.07.09", "GMT-2024-03-05-14.07.09",
          "GMT-2024.03.05-14.07.0a", "GMT-2024.03.05_14.07.09", "../2024.03.05-14.07.09",
          "manual-backup"})
        EXPECT_EQ(KAVISnapNameHasShape(bad), 0) << bad;
    EXPECT_EQ(KAVISnapNameHasShape(nullptr), 0);
}

TEST(SnapNames, FormatRefusals) {
    char name[8] = "x";
    EXPECT_EQ(KAVISnapNameFormat(0, nullptr, 64), -1);
    EXPECT_EQ(KAVISnapNameFormat(0, name, 0), -1);
    EXPECT_EQ(KAVCErrGet(), ERR_BAD_ARGUMENT);
    EXPECT_EQ(KAVISnapNameFormat(1709647629, name, sizeof(name)), -1);
    EXPECT_EQ(KAVCErrGet(), ERR_OUT_OF_RANGE);
    EXPECT_STREQ(name, "");
}

// One of the three places the tool may be, and errno as it was.
TEST(BtrfsTool, LookupKeepsErrno) {
    errno = EBADMSG;
    const std::string tool = KAVIBtrfsToolPath();
    EXPECT_EQ(errno, EBADMSG);
    EXPECT_TRUE(tool == KAVI_BTRFS_TOOL || tool == "/usr/sbin/btrfs" || tool == "/usr/bin/btrfs")
        << tool;
    if (tool != KAVI_BTRFS_TOOL) {
        EXPECT_NE(access(KAVI_BTRFS_TOOL, X_OK), 0);
    }
    EXPECT_STREQ(KAVI_BTRFS_TOOL, "/sbin/btrfs");
}

}  // namespace
