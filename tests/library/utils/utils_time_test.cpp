// SPDX-License-Identifier: LGPL-2.1-or-later
// Snapshot names turned back into UTC times, and the latest snapshot of a volume.
#include <errno.h>
#include <fault.h>
#include <kavitest.h>
#include <kavivolumesnapshot.h>
#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

#include "kavitest_util.h"

namespace {

// The process runs in a zone far from UTC while a test runs.
class UtilsTimeTest : public kavitest::SandboxTest {
  protected:
    void SetUp() override {
        kavitest::SandboxTest::SetUp();
        const char *tz = getenv("TZ");
        hadTz_ = tz != nullptr;
        // Copied, because the pointer from getenv may no longer be valid once setenv replaces the
        // variable. hadTz_ is kept apart, since an empty TZ is not the same as an unset one.
        if (tz) oldTz_ = tz;
        // Makes a conversion in local time visible: noon on 2024-07-01 is 1719835200 in UTC, but
        // read as New York summer time it would be 14400 seconds more.
        setenv("TZ", "America/New_York", 1);
        tzset();
    }
    void TearDown() override {
        if (hadTz_) {
            setenv("TZ", oldTz_.c_str(), 1);
        } else {
            // With no TZ beforehand the variable is removed rather than emptied, which would
            // select UTC instead of the system default.
            unsetenv("TZ");
        }
        // The C library keeps its own copy of the zone data, so it has to reread the variable
        // after the change.
        tzset();
        kavitest::SandboxTest::TearDown();
    }

  private:
    bool hadTz_ = false;
    std::string oldTz_;
};

// The standard name works out as 1709596800 for midnight on 2024-03-05 plus 50829 seconds for
// 14:07:09, giving 1709647629. Text after the seconds and missing leading zeros do not alter that,
// while a name without the prefix or the time part is refused.
TEST_F(UtilsTimeTest, NamesConvertToUtcSeconds) {
    struct Row {
        const char *name;
        const char *snap;
        bool converts;
        time_t seconds;
    } rows[] = {
        {"standard name", "GMT-2024.03.05-14.07.09", true, 1709647629},
        {"suffix ignored", "GMT-2024.03.05-14.07.09-copy", true, 1709647629},
        {"missing leading zeros", "GMT-2024.3.5-14.7.9", true, 1709647629},
        {"epoch", "GMT-1970.01.01-00.00.00", true, 0},
        {"summer time elsewhere", "GMT-2024.07.01-12.00.00", true, 1719835200},
        {"not a snapshot name", "manual-backup", false, 0},
        {"no prefix", "2024.03.05-14.07.09", false, 0},
        {"cut short", "GMT-2024.03.05", false, 0},
        {"empty", "", false, 0},
    };
    for (const auto &row : rows) {
        // The logging getter: a line and no code of its own.
        kavitest::Log().Clear();
        kavitest::SetSentinel();
        // A mark for an output that was not written. Zero would not do, because the epoch row
        // converts to exactly 0.
        time_t t = 12345;
        EXPECT_EQ(VolumeSnapTimeGet(row.snap, &t), row.converts ? 0 : -1) << row.name;
        EXPECT_EQ(t, row.converts ? row.seconds : 12345) << row.name;
        EXPECT_TRUE(kavitest::SentinelKept()) << row.name;
        if (row.converts) {
            kavitest::ExpectLines({}, row.name);
        } else {
            kavitest::ExpectLines({"snapshot_utils:# Failed to convert cstring time to struct tm"},
                                  row.name);
        }
        // The silent getter: ERR_SYSTEM and no line.
        kavitest::Log().Clear();
        kavitest::SetSentinel();
        // The first getter may have stored the right time already, so the mark is set again before
        // the second one.
        t = 12345;
        EXPECT_EQ(KAVIVolumeSnapTimeGet(row.snap, &t), row.converts ? 0 : -1) << row.name;
        EXPECT_EQ(t, row.converts ? row.seconds : 12345) << row.name;
        EXPECT_TRUE(kavitest::ErrorState(row.converts ? 0 : ERR_SYSTEM, "snapshot_utils"))
            << row.name;
        kavitest::ExpectLines({}, row.name);
    }
}

// The result is 1 when a name is found, 0 when there are no snapshots and -1 when there are some
// but none converts. With equal times "-a" is expected although "-b" stands first in the file, so
// the tie goes by the order of the snapshot list and not of the file.
TEST_F(UtilsTimeTest, LatestComparesTheTimesOfTheNames) {
    struct Row {
        const char *name;
        std::vector<std::string> sections;  // in file order; empty with noFile: no file
        bool noFile;
        // Size told to the call, which may be less than the real buffer: 5 leaves room for "GMT-"
        // and the terminator.
        size_t cb;
        int rc;
        const char *latest;  // the buffer afterwards
        // One log line is expected for each name that does not convert, so "manual-backup" and
        // "zz" give two even though the call succeeds.
        size_t convertLines;
    } rows[] = {
        {"new year, ascending",
         {"GMT-2023.12.31-23.59.59", "GMT-2024.01.01-00.00.00"},
         false,
         64,
         1,
         "GMT-2024.01.01-00.00.00",
         0},
        {"new year, descending",
         {"GMT-2024.01.01-00.00.00", "GMT-2023.12.31-23.59.59"},
         false,
         64,
         1,
         "GMT-2024.01.01-00.00.00",
         0},
        {"one name converts",
         {"manual-backup", "GMT-2020.05.05-05.05.05", "zz"},
         false,
         64,
         1,
         "GMT-2020.05.05-05.05.05",
         2},
        {"equal times: first listed",
         {"GMT-2024.01.01-00.00.00-b", "GMT-2024.01.01-00.00.00-a"},
         false,
         64,
         1,
         "GMT-2024.01.01-00.00.00-a",
         0},
        {"no name converts", {"alpha", "beta"}, false, 64, -1, "untouched", 2},
        {"no sections", {}, false, 64, 0, "untouched", 0},
        {"no metadata file", {}, true, 64, 0, "untouched", 0},
        {"cut to the buffer", {"GMT-2024.01.01-00.00.00"}, false, 5, 1, "GMT-", 0},
    };
    char dir[4096];
    // The metadata file is written by hand below, so the directory that holds it has to exist
    // first.
    ASSERT_EQ(KAVIVolumeSnapGetOrCreateSnapDir(vol().c_name(), dir, sizeof(dir), 1), 1);
    for (const auto &row : rows) {
        std::string meta;
        // Each snapshot is a section named after it. A row without sections writes an empty file,
        // a different case from noFile, where the file is removed.
        for (const auto &s : row.sections) meta += "[" + s + "]\nhide=false\n";
        if (row.noFile) {
            kavitest::Shell("rm -f '" + vol().metaPath() + "'");
        } else {
            kavitest::WriteFile(vol().metaPath(), meta);
        }
        kavitest::Log().Clear();
        // Stays in the buffer whenever the call returns 0 or -1, which shows that nothing is
        // written without a result.
        char buf[64] = "untouched";
        EXPECT_EQ(KAVIVolumeSnapGetLatest(vol().c_name(), buf, row.cb), row.rc) << row.name;
        EXPECT_STREQ(buf, row.latest) << row.name;
        std::vector<std::string> lines(
            row.convertLines, "snapshot_utils:# Failed to convert cstring time to struct tm");
        kavitest::ExpectLines(lines, row.name);
    }
}

TEST_F(UtilsTimeTest, LatestReportsListFailures) {
    char dir[4096];
    ASSERT_EQ(KAVIVolumeSnapGetOrCreateSnapDir(vol().c_name(), dir, sizeof(dir), 1), 1);
    // One valid snapshot, so the call would return 1 if no fault were armed.
    kavitest::WriteFile(vol().metaPath(), "[GMT-2024.01.01-00.00.00]\nhide=false\n");
    struct Row {
        const char *name;
        const char *fault;
        std::string line;
    } rows[] = {
        {"list cannot be allocated", "KAVCSzListAlloc",
         "snapshot_utils:# KAVCSzListAlloc() failed"},
        {"listing fails", "KAVCFileLockTimeByFile",
         "snapshot_utils:# Failed to get volume(" + vol().name() + ") snapshot list [0x*"},
    };
    for (const auto &row : rows) {
        fault::Scope faults;
        kavitest::Log().Clear();
        // The forced result is 0 in both rows: a null list from the allocator, and a lock call
        // that did not succeed.
        fault::Arm(row.fault, 1, 0, ENOMEM);
        char buf[64] = "untouched";
        EXPECT_EQ(KAVIVolumeSnapGetLatest(vol().c_name(), buf, sizeof(buf)), -1) << row.name;
        fault::DisarmAll();
        EXPECT_STREQ(buf, "untouched") << row.name;
        kavitest::ExpectLines({row.line}, row.name);
    }
}

}  // namespace
