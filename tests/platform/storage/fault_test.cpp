// SPDX-License-Identifier: LGPL-2.1-or-later
// The fault seam: a platform call or a libc call made from inside a shared object fails
// on its nth use, on the arming thread only, and the caller's answer shows it.
#include "fault.h"

#include <fcntl.h>
#include <kavistorage.h>
#include <kavivolumesnapshot.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
// GCC 12 warns inside std::regex's own std::function at -O2 with sanitizers (GCC bug
// 105562), a false alarm.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#include <thread>

#include "kavitest.h"
#include "storage_test_support.h"

namespace {

using storagetest::Answer;
using storagetest::Call;

class FaultTest : public kavitest::SandboxTest {};

// Platform calls as the snapshot library makes them.
TEST_F(FaultTest, PlatformCallSeenByTheLibrary) {
    char snapDir[4096];
    ASSERT_EQ(KAVIVolumeSnapGetOrCreateSnapDir(vol().c_name(), snapDir, sizeof(snapDir), 1), 1);
    const std::string name = vol().name();
    const struct {
        const char *name;
        const char *call;
        int code;
        std::function<int()> action;
        int normal, faulted;
        std::string log;  // a line the faulted run writes, "" for none
    } rows[] = {
        {"file-system type", "KAVIGetFSType", ERR_ACCESS_FAILED,
         [&] { return KAVIVolumeSnapCheckSupport(name.c_str(), nullptr); }, 0, -1,
         "snapshot_utils:[0-9]+ Failed to fs type from path \\(" + vol().root() +
             "\\)\\[0x0700 fault:0\\]"},
        {"subvolume test", "KAVIBtrfsIsSubVol", ERR_BTRFS_FAILED,
         [&] {
             char buf[4096];
             return VolumeSnapGetOrCreateSubvolume(name.c_str(), "@volumesnap", buf, sizeof(buf),
                                                   0);
         },
         1, 0, ""},
    };
    for (const auto &row : rows) {
        fault::Scope scope;
        EXPECT_EQ(row.action(), row.normal) << row.name;
        const int calls = fault::Calls(row.call);
        EXPECT_GE(calls, 1) << row.name;
        kavitest::Log().Clear();
        fault::Arm(row.call, 1, -1, EIO, row.code);
        EXPECT_EQ(row.action(), row.faulted) << row.name;
        EXPECT_EQ(fault::Calls(row.call), 2 * calls) << row.name;
        if (!row.log.empty()) {
            const auto lines = kavitest::Log().Lines();
            const std::regex want(row.log);
            EXPECT_TRUE(
                std::any_of(lines.begin(), lines.end(),
                            [&](const std::string &l) { return std::regex_match(l, want); }))
                << row.name << "\n"
                << kavitest::Log().Dump();
        }
        // Spent: the next use is real again.
        EXPECT_EQ(row.action(), row.normal) << row.name;
    }
}

// libc calls made inside the platform libraries.
TEST_F(FaultTest, LibcCallInsideASharedObject) {
    const std::string section = vol().root() + "/sections";
    ASSERT_EQ(KAVCFileSetSectionValue(section.c_str(), "s", "k", "v1"), 0);
    const std::string sectionBefore = kavitest::ReadFile(section);
    unlink(KAVI_EVENT_LOG_PATH);
    ASSERT_EQ(KAVILogSet1(9, 1, 1, "s", "v", nullptr, nullptr), 0);
    const std::string logBefore = kavitest::ReadFile(KAVI_EVENT_LOG_PATH);
    const std::string snap = vol().root() + "/snap";
    ASSERT_EQ(KAVIBtrfsReadOnlySnapshotTake(vol().root().c_str(), snap.c_str()), 0);

    const struct {
        const char *name;
        const char *call;
        int err;
        std::function<int()> action;
        Answer answer;
        std::function<bool()> unchanged;
    } rows[] = {
        {"rename in a section write (core)",
         "renameat",
         EIO,
         [&] { return KAVCFileSetSectionValue(section.c_str(), "s", "k", "v2"); },
         {-1, 0, -1},  // the code is the core's own affair
         [&] { return kavitest::ReadFile(section) == sectionBefore; }},
        {"write of an event entry (sdk)",
         "write",
         ENOSPC,
         [] { return KAVILogSet1(9, 1, 1, "s", "v", nullptr, nullptr); },
         {-1, ERR_WRITE_FAILED, ENOSPC},
         [&] { return kavitest::ReadFile(KAVI_EVENT_LOG_PATH) == logBefore; }},
        {"open of a subvolume (storage)",
         "open",
         EMFILE,
         [&] {
             KAVCSzHash *hash = nullptr;
             const int rc = KAVISnapFillSubvolInfoWithPath(snap.c_str(), &hash);
             KAVCSzHashFree(hash);
             return rc;
         },
         {-1, ERR_ACCESS_FAILED, EMFILE},
         [] { return true; }},
    };
    for (const auto &row : rows) {
        fault::Scope scope;
        fault::Arm(row.call, 1, -1, row.err);
        const Answer got = Call(row.action);
        EXPECT_EQ(got.rc, -1) << row.name;
        if (row.answer.code != 0) {
            EXPECT_EQ(got, row.answer) << row.name;
        }
        EXPECT_EQ(fault::Calls(row.call), 1) << row.name;
        EXPECT_TRUE(row.unchanged()) << row.name;
    }
}

// Which uses fail, on which threads, and what they leave.
TEST(FaultSeam, CountsThreadsAndResults) {
    KAVI_REQUIRE_SANDBOX();
    fault::Scope scope;
    const char *root = "/";
    auto fsType = [&] { return KAVIGetFSType(root, 0); };
    const int real = fsType();
    ASSERT_GE(real, 0);

    // The 2nd and 3rd calls from now fail; the error state and errno say how.
    fault::Arm("KAVIGetFSType", 2, -7, EIO, ERR_BTRFS_FAILED, 2);
    std::vector<Answer> got;
    std::vector<std::string> modules;
    for (int i = 0; i < 4; ++i) {
        got.push_back(Call(fsType));
        modules.push_back(KAVCErrorGetFile());
    }
    EXPECT_EQ(got, (std::vector<Answer>{
                       {real}, {-7, ERR_BTRFS_FAILED, EIO}, {-7, ERR_BTRFS_FAILED, EIO}, {real}}));
    EXPECT_EQ(modules, (std::vector<std::string>{"", "fault", "fault", ""}));
    EXPECT_EQ(fault::Calls("KAVIGetFSType"), 5);

    // Count 0: every call from the nth on; other threads are left alone...
    fault::DisarmAll();
    fault::Arm("KAVIGetFSType", 1, -1, EIO, 0, 0);
    int onThread = 0;
    std::thread([&] { onThread = fsType(); }).join();
    EXPECT_EQ(onThread, real);
    EXPECT_EQ(fsType(), -1);
    EXPECT_EQ(fsType(), -1);
    // ... unless armed for any thread.
    fault::DisarmAll();
    fault::ArmAnyThread("KAVIGetFSType", 1, -1, EIO);
    std::thread([&] { onThread = fsType(); }).join();
    EXPECT_EQ(onThread, -1);
    EXPECT_EQ(fsType(), real);

    // Pointer-returning calls give NULL.
    fault::DisarmAll();
    fault::Arm("KAVCSzListAlloc", 1, 0, ENOMEM);
    EXPECT_EQ(KAVCSzListAlloc(4), nullptr);
    KAVCSzList *list = KAVCSzListAlloc(4);
    EXPECT_NE(list, nullptr);
    KAVCSzListFree(list);
}

TEST(FaultSeam, ShortWritesReallyWrite) {
    KAVI_REQUIRE_SANDBOX();
    fault::Scope scope;
    const std::string path = "/tmp/fault-short";
    unlink(path.c_str());

    // fwrite: 3 of 6 bytes go out, no whole item of 2 bytes beyond the first, the stream
    // is in error.
    FILE *f = fopen(path.c_str(), "we");
    ASSERT_NE(f, nullptr);
    fault::Arm("fwrite", 1, 3, ENOSPC);
    EXPECT_EQ(fwrite("abcdef", 2, 3, f), 1u);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_TRUE(ferror(f));
    fclose(f);
    EXPECT_EQ(kavitest::ReadFile(path), "abc");

    // write inside the event log: the first 5 bytes of the entry reach the file, and the
    // entry is reported as not written.
    unlink(KAVI_EVENT_LOG_PATH);
    fault::Arm("write", 1, 5, ENOSPC);
    EXPECT_EQ(Call([] { return KAVILogSet1(9, 1, 1, "s", "v", nullptr, nullptr); }),
              (Answer{-1, ERR_WRITE_FAILED, ENOSPC}));
    EXPECT_EQ(kavitest::ReadFile(KAVI_EVENT_LOG_PATH).size(), 5u);
    unlink(KAVI_EVENT_LOG_PATH);
    unlink(path.c_str());
}

TEST(FaultSeam, UnknownNameIsAMistake) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(fault::Arm("no_such_call", 1, -1, EIO), "cannot arm unknown call");
}

}  // namespace
