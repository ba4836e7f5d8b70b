// SPDX-License-Identifier: LGPL-2.1-or-later
// Default attributes of a new snapshot and the size attribute.
#include <errno.h>
#include <fault.h>
#include <kavitest.h>
#include <kavivolumesnapshot.h>

#include <map>
#include <string>
#include <vector>

#include "kavitest_util.h"

namespace {

using kavitest::Contents;
using kavitest::Pairs;

// Pins how missing default attributes are added to a string hash and how a snapshot's stored size
// is read back as a number. The hash cases build a set, make one call, and compare the return
// value, the contents, the error state and the log. The size cases write a metadata file and read
// it through the library instead. Log and error state outlive a single call, so the table loops
// clear the log first, and a sentinel shows whether a call set an error.
class UtilsAttrTest : public kavitest::SandboxTest {};

// Traces how the set is completed: {"take-by": "svc"} returns 1 and gains lock, desc and hide,
// while a set holding all four returns 0 unchanged. A present value is kept even when it differs
// from the default, so "lock" stays "false". A bad "hide" is refused only after the missing keys
// were added, so -1 does not mean the hash is unchanged.
TEST_F(UtilsAttrTest, DefaultsCompleteTheSetWithoutReplacingValues) {
    // The program as it was started: the first element of its argument vector.
    const std::string self = program_invocation_name;
    struct Row {
        const char *name;
        Pairs given;
        // 1 when at least one default was added, 0 when none was missing, -1 when "hide" is
        // neither "true" nor "false" in lower case.
        int rc;
        Pairs after;
        int code;  // error state afterwards (0: the sentinel stays)
    } rows[] = {
        {"empty set",
         {},
         1,
         {{"take-by", self}, {"lock", "true"}, {"desc", ""}, {"hide", "false"}},
         0},
        {"complete set, hidden",
         {{"take-by", "svc"}, {"lock", "true"}, {"desc", "d"}, {"hide", "true"}},
         0,
         {{"take-by", "svc"}, {"lock", "true"}, {"desc", "d"}, {"hide", "true"}},
         0},
        {"take-by only",
         {{"take-by", "svc"}},
         1,
         {{"take-by", "svc"}, {"lock", "true"}, {"desc", ""}, {"hide", "false"}},
         0},
        {"lock false stays",
         {{"lock", "false"}, {"hide", "false"}, {"x", "y"}},
         1,
         {{"take-by", self}, {"lock", "false"}, {"desc", ""}, {"hide", "false"}, {"x", "y"}},
         0},
        {"hide TRUE refused after the others were added",
         {{"hide", "TRUE"}},
         -1,
         {{"take-by", self}, {"lock", "true"}, {"desc", ""}, {"hide", "TRUE"}},
         ERR_BAD_ARGUMENT},
        {"hide empty refused",
         {{"take-by", "svc"}, {"lock", "1"}, {"desc", ""}, {"hide", ""}},
         -1,
         {{"take-by", "svc"}, {"lock", "1"}, {"desc", ""}, {"hide", ""}},
         ERR_BAD_ARGUMENT},
    };
    for (const auto &row : rows) {
        kavitest::Log().Clear();
        KAVCSzHash *hash = KAVCSzHashAlloc(1024);
        ASSERT_NE(hash, nullptr);
        for (const auto &[key, value] : row.given) {
            // The address of the pointer is passed, so the call is able to replace the hash. Later
            // uses have to go through the current value of this variable, including the free at
            // the end of the row.
            ASSERT_EQ(KAVCSzHashSetValue(&hash, key.c_str(), value.c_str()), 0);
        }
        // Set after the hash is filled, so that nothing the setup does to the error state can
        // reach the check below.
        kavitest::SetSentinel();
        // One scope per row, because the fopen count expected below is 0 or 1 for that row and not
        // a running total.
        fault::Scope faults;
        EXPECT_EQ(KAVIVolumeSnapDefaultAttr(&hash), row.rc) << row.name;
        // The process file is read only when "take-by" is missing.
        EXPECT_EQ(fault::Calls("fopen"), row.given.count("take-by") ? 0 : 1) << row.name;
        EXPECT_EQ(Contents(hash), row.after) << row.name;
        EXPECT_TRUE(kavitest::ErrorState(row.code, "snapshot_utils")) << row.name;
        kavitest::ExpectLines({}, row.name);
        KAVCSzHashFree(hash);
    }
}

// The contents after each failure show how far the call got. A process file that cannot be opened
// or read leaves the hash empty, while a failed second store leaves "take-by" behind: defaults
// already stored are not rolled back.
TEST_F(UtilsAttrTest, DefaultsReportPlatformFailures) {
    const std::string self = program_invocation_name;
    struct Row {
        const char *name;
        const char *fault;
        // Counted from 1: with 2, the store of "take-by" succeeds and the next one fails.
        int nth;
        int err;
        int code;  // what the failed call leaves in the error state
        const char *module;
        Pairs after;
        std::vector<std::string> log;
    } rows[] = {
        {"process file cannot be opened",
         "fopen",
         1,
         ENOENT,
         ERR_SYSTEM,
         "snapshot_utils",
         {},
         {"snapshot_utils:# Failed to open /proc/self/cmdline, errno:2 No such file or directory"}},
        {"process file cannot be read",
         "getdelim",
         1,
         EIO,
         ERR_SYSTEM,
         "snapshot_utils",
         {},
         {"snapshot_utils:# Failed to read /proc/self/cmdline, errno:5 Input/output error"}},
        {"second default cannot be stored",
         "KAVCSzHashSetValue",
         2,
         ENOMEM,
         ERR_OUT_OF_MEMORY,
         "fault",
         {{"take-by", self}},
         {}},
    };
    for (const auto &row : rows) {
        kavitest::Log().Clear();
        KAVCSzHash *hash = KAVCSzHashAlloc(1024);
        ASSERT_NE(hash, nullptr);
        fault::Scope faults;
        // Rows with module "fault" expect the error state to come from the failing call itself, so
        // their code is handed over here. The others pass 0, and the library has to set ERR_SYSTEM
        // on its own.
        fault::Arm(row.fault, row.nth, -1, row.err,
                   row.module == std::string("fault") ? row.code : 0);
        EXPECT_EQ(KAVIVolumeSnapDefaultAttr(&hash), -1) << row.name;
        // Disarmed before the checks, so that their own calls run without faults.
        fault::DisarmAll();
        EXPECT_EQ(Contents(hash), row.after) << row.name;
        EXPECT_TRUE(kavitest::ErrorIs(row.code, row.module)) << row.name;
        kavitest::ExpectLines(row.log, row.name);
        KAVCSzHashFree(hash);
    }
}

// Both levels of null are refused: no pointer at all, and a pointer to a null hash. In the second
// case no hash is allocated on the caller's behalf.
TEST_F(UtilsAttrTest, DefaultsRefuseANullSet) {
    kavitest::SetSentinel();
    EXPECT_EQ(KAVIVolumeSnapDefaultAttr(nullptr), -1);
    EXPECT_TRUE(kavitest::ErrorIs(ERR_BAD_ARGUMENT, "snapshot_utils"));
    KAVCSzHash *none = nullptr;
    EXPECT_EQ(KAVIVolumeSnapDefaultAttr(&none), -1);
    EXPECT_EQ(none, nullptr);
    kavitest::ExpectLines({});
}

// The largest value, 18446744073709551615, is 2^64 - 1 and one more is refused instead of
// wrapping. A minus sign is refused too, although strtoull alone would accept "-5" and wrap it.
// Trailing text is tolerated, so " 42kB" yields 42.
TEST_F(UtilsAttrTest, SizeIsReadFromTheSnapshotsSection) {
    const std::string snap = "GMT-2024.01.01-00.00.00";
    char dir[4096];
    // The metadata file lies inside the snapshot directory, which has to exist before the rows can
    // write it.
    ASSERT_EQ(KAVIVolumeSnapGetOrCreateSnapDir(vol().c_name(), dir, sizeof(dir), 1), 1);
    struct Row {
        const char *name;
        const char *section;  // the snapshot's key lines
        int rc;
        unsigned long long size;  // after the call (7: untouched)
        std::vector<std::string> log;
    } rows[] = {
        {"512", "snap_size=512\n", 0, 512, {}},
        {"largest", "snap_size=18446744073709551615\n", 0, 18446744073709551615ull, {}},
        {"leading blanks, trailing text", "snap_size= 42kB\n", 0, 42, {}},
        {"missing key",
         "hide=false\n",
         -1,
         7,
         {"snapshot_utils:# Failed to get snapshot size attr for [" + snap + "].[0x*"}},
        {"no digits", "snap_size=abc\n", -1, 7, {"snapshot_utils:# Failed to convert str(abc)"}},
        {"empty", "snap_size=\n", -1, 7, {"snapshot_utils:# Failed to convert str()"}},
        {"negative", "snap_size=-5\n", -1, 7, {"snapshot_utils:# Failed to convert str(-5)"}},
        {"out of range",
         "snap_size=18446744073709551616\n",
         -1,
         7,
         {"snapshot_utils:# Failed to convert str(18446744073709551616)"}},
    };
    for (const auto &row : rows) {
        kavitest::WriteFile(vol().metaPath(), "[" + snap + "]\n" + row.section);
        kavitest::Log().Clear();
        unsigned long long size = 7;
        EXPECT_EQ(KAVIVolumeGetSnapSize(vol().c_name(), snap.c_str(), &size), row.rc) << row.name;
        EXPECT_EQ(size, row.size) << row.name;
        kavitest::ExpectLines(row.log, row.name);
    }
    // A snapshot without a section at all.
    kavitest::Log().Clear();
    unsigned long long size = 7;
    // The last row's file is still in place, so the metadata can be read and only the section
    // asked for is absent.
    EXPECT_EQ(KAVIVolumeGetSnapSize(vol().c_name(), "GMT-2000.01.01-00.00.00", &size), -1);
    EXPECT_EQ(size, 7u);
    kavitest::ExpectLines(
        {"snapshot_utils:# Failed to get snapshot size attr for [GMT-2000.01.01-00.00.00].[0x*"});
}

}  // namespace
