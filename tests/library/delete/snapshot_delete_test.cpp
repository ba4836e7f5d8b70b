// SPDX-License-Identifier: LGPL-2.1-or-later
// Batch deletion on real btrfs: the result of every position, the metadata file rewrite
// (bytes, owner and mode kept; nothing changed and nothing left behind when it fails),
// the event log, and one run of the removal command per batch.
#include <errno.h>
#include <kavicore.h>
#include <kavistorage.h>
#include <kavivolumesnapshot.h>
#include <regex.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fault.h"
#include "kavitest.h"
#include "kavitest_util.h"

namespace {

using kavitest::Codes;
using kavitest::List;
using kavitest::Log;
using kavitest::MakeList;
using kavitest::MResult;
using kavitest::ReadFile;

constexpr char kA[] = "GMT-2024.01.01-00.00.01";
constexpr char kB[] = "GMT-2024.01.01-00.00.02";
constexpr char kC[] = "GMT-2024.01.01-00.00.03";
constexpr char kMissing[] = "GMT-2024.01.01-00.00.09";
constexpr char kPrelude[] = "# snapshots of this volume\n";
constexpr char kInitiator[] = "backup-service";
constexpr int kOk = 1;    // event level of a deleted snapshot
constexpr int kFail = 3;  // event level of a refused or failed one

// A snapshot as a test sets it up: its section (after kPrelude, in this order), its
// read-only subvolume and a delete lock.
struct Snap {
    const char *name;
    const char *hide = "false";  // value of "hide"; nullptr: the section has no such key
    bool subvol = true;
    bool locked = false;
};

std::string Section(const Snap &s) {
    std::string text = std::string("[") + s.name + "]\n";
    if (s.hide) text += std::string("hide=") + s.hide + "\n";
    return text + "lock=true\ndesc=\n";
}

struct Event {
    int level;
    std::string snap;
    bool operator==(const Event &) const = default;
};
std::ostream &operator<<(std::ostream &os, const Event &e) {
    return os << "{" << e.level << ", " << e.snap << "}";
}

// The event-log entries of the volume: "TIME\tLEVEL\t0xEVENT\tSNAPSHOT\tVOLUME\tPROGRAM".
// The event code must agree with the level.
std::vector<Event> Events(const std::string &vol) {
    std::vector<Event> events;
    std::istringstream in(ReadFile(KAVI_EVENT_LOG_PATH));
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string x; std::getline(fields, x, '\t');) f.push_back(x);
        EXPECT_GE(f.size(), 5u) << line;
        if (f.size() < 5) continue;
        EXPECT_EQ(f[4], vol) << line;
        const int level = std::stoi(f[1]);
        const unsigned code = static_cast<unsigned>(std::stoul(f[2], nullptr, 16));
        EXPECT_EQ(code, level == kOk ? KAVI_EVENT_SUCCESS_SNAPSHOT_DELETE
                                     : KAVI_EVENT_FAILURE_SNAPSHOT_DELETE)
            << line;
        events.push_back({level, f[3]});
    }
    return events;
}

// True when some log line of this module matches the extended regular expression
// `pattern` right after "MODULE:LINE ".
bool Logged(const std::string &pattern) {
    regex_t re;
    const std::string full = "^snapshot_delete:[0-9]+ " + pattern;
    if (regcomp(&re, full.c_str(), REG_EXTENDED | REG_NOSUB) != 0) {
        ADD_FAILURE() << "bad pattern " << full;
        return false;
    }
    bool found = false;
    for (const auto &line : Log().Lines()) {
        if (regexec(&re, line.c_str(), 0, nullptr, 0) == 0) found = true;
    }
    regfree(&re);
    return found;
}

std::string Replace(std::string text, const std::string &from, const std::string &to) {
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
        text.replace(at, from.size(), to);
    }
    return text;
}

class DeleteTest : public kavitest::SandboxTest {
  protected:
    void SetUp() override {
        SandboxTest::SetUp();
        // Present on every real system; the sandbox's fresh /run lacks it.
        mkdir("/run/lock", 0755);
        unlink(KAVI_EVENT_LOG_PATH);
        ASSERT_EQ(kavitest::Shell("[ -d " + vol().snapDir() +
                                  " ] || /usr/bin/btrfs -q subvolume create " + vol().snapDir()),
                  0);
    }

    // Subvolumes, the metadata file (kPrelude, then the sections) and the delete locks.
    void Build(const std::vector<Snap> &snaps, bool blMetaFile = true) {
        std::string meta = kPrelude;
        for (const auto &s : snaps) {
            if (s.subvol) kavitest::MakeSnapshotSubvolume(vol(), s.name);
            meta += Section(s);
            if (s.locked) {
                ASSERT_EQ(KAVIVolumeSnapSysLockIncrement(vol().c_name(), s.name, kInitiator), 1);
            }
        }
        if (blMetaFile) kavitest::WriteFile(vol().metaPath(), meta);
    }

    int Delete(const std::vector<std::string> &names, std::vector<int> *items) {
        List list = MakeList(names);
        MResult result(KAVCMResultAlloc());
        const int rc = KAVIVolumeSnapDelete(vol().c_name(), list.get(), result.address());
        *items = result ? Codes(result.get()) : std::vector<int>{};
        return rc;
    }

    // The snapshot directory's entries other than the metadata file.
    std::vector<std::string> Subvolumes() {
        std::vector<std::string> out;
        for (const auto &e : kavitest::ListDir(vol().snapDir())) {
            if (e != "@" + vol().name() + ".meta") out.push_back(e);
        }
        return out;
    }
};

// ---- Argument checks: the frame's line, ERR_BAD_ARGUMENT, the caller's results untouched.

struct ArgCase {
    const char *name;
    const char *vol;  // nullptr: a null volume name; "%V": the fixture's volume
    bool list;
    bool result;
    const char *condition;
};

void PrintTo(const ArgCase &c, std::ostream *os) { *os << c.name; }

class DeleteArgTest : public DeleteTest, public ::testing::WithParamInterface<ArgCase> {};

TEST_P(DeleteArgTest, RefusedWithoutTouchingResults) {
    const ArgCase &c = GetParam();
    const std::string name =
        c.vol && std::string(c.vol) == "%V" ? vol().name() : (c.vol ? c.vol : "");
    List list = MakeList({kA});
    MResult result(KAVCMResultInit(KAVCMResultAlloc(), 2, 7));
    ASSERT_TRUE(result);
    KAVCMResult *p = result.get();
    EXPECT_EQ(KAVIVolumeSnapDelete(c.vol ? name.c_str() : nullptr, c.list ? list.get() : nullptr,
                                   c.result ? &p : nullptr),
              -1);
    EXPECT_EQ(KAVCErrGet(), ERR_BAD_ARGUMENT);
    EXPECT_STREQ(KAVCErrorGetFile(), "snapshot_delete");
    EXPECT_EQ(p, result.get());
    EXPECT_EQ(Codes(p), (std::vector<int>{7, 7}));
    std::string cond;
    for (const char *q = c.condition; *q; ++q) {
        if (strchr("()*", *q)) cond += '\\';
        cond += *q;
    }
    EXPECT_TRUE(Logged("Invaild Argument \\(" + cond + "\\)=\\[0\\]")) << Log().Dump();
}

INSTANTIATE_TEST_SUITE_P(
    Checks, DeleteArgTest,
    ::testing::Values(ArgCase{"NullVolume", nullptr, true, true, "((void *)0) != szVolName"},
                      ArgCase{"EmptyVolume", "", true, true, "IsSafeName(szVolName)"},
                      ArgCase{"DotDotVolume", "..", true, true, "IsSafeName(szVolName)"},
                      ArgCase{"SlashVolume", "a/b", true, true, "IsSafeName(szVolName)"},
                      ArgCase{"NullList", "%V", false, true, "((void *)0) != pListSnap"},
                      ArgCase{"NullResult", "%V", true, false, "NULL != ppMResult"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- An empty list: 0 on btrfs with no item and no event; -1 elsewhere.

struct EmptyCase {
    const char *name;
    kavitest::VolumeKind kind;
    int result;
};

void PrintTo(const EmptyCase &c, std::ostream *os) { *os << c.name; }

class DeleteEmptyTest : public DeleteTest, public ::testing::WithParamInterface<EmptyCase> {};

TEST_P(DeleteEmptyTest, EmptyList) {
    const EmptyCase &c = GetParam();
    kavitest::Volume v(kavitest::UniqueVolumeName(), c.kind);
    List list = MakeList({});
    MResult result(KAVCMResultInit(KAVCMResultAlloc(), 3, 7));
    EXPECT_EQ(KAVIVolumeSnapDelete(v.c_name(), list.get(), result.address()), c.result);
    ASSERT_TRUE(result);
    EXPECT_EQ(Codes(result.get()), std::vector<int>{});
    EXPECT_FALSE(kavitest::Exists(KAVI_EVENT_LOG_PATH));
    EXPECT_FALSE(kavitest::Exists(v.metaPath()));
}

INSTANTIATE_TEST_SUITE_P(Volumes, DeleteEmptyTest,
                         ::testing::Values(EmptyCase{"Btrfs", kavitest::VolumeKind::Btrfs, 0},
                                           EmptyCase{"Tmpfs", kavitest::VolumeKind::Tmpfs, -1},
                                           EmptyCase{"Directory", kavitest::VolumeKind::Directory,
                                                     -1}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Batches: results, what stays on disk and in the file, events and log lines.
// In patterns, %V stands for the volume name.

struct BatchCase {
    const char *name;
    std::vector<Snap> snaps;
    std::vector<std::string> request;
    int result;
    std::vector<int> items;
    std::vector<std::string> kept;  // sections left in the file, in file order
    std::vector<std::string> subvols;
    std::vector<Event> events;
    std::vector<std::string> logs = {};
    std::vector<std::string> notLogged = {};
    bool metaFile = true;    // false: the volume has no metadata file
    bool untouched = false;  // the metadata file must not even be replaced
};

void PrintTo(const BatchCase &c, std::ostream *os) { *os << c.name; }

class DeleteBatchTest : public DeleteTest, public ::testing::WithParamInterface<BatchCase> {};

TEST_P(DeleteBatchTest, Results) {
    const BatchCase &c = GetParam();
    Build(c.snaps, c.metaFile);
    struct stat before = {};
    if (c.metaFile) {
        ASSERT_EQ(stat(vol().metaPath().c_str(), &before), 0);
    }

    std::vector<int> items;
    EXPECT_EQ(Delete(c.request, &items), c.result);
    EXPECT_EQ(items, c.items);

    if (c.metaFile) {
        std::string expected = kPrelude;
        for (const auto &keep : c.kept) {
            for (const auto &s : c.snaps) {
                if (keep == s.name) expected += Section(s);
            }
        }
        EXPECT_EQ(ReadFile(vol().metaPath()), expected);
        struct stat after = {};
        ASSERT_EQ(stat(vol().metaPath().c_str(), &after), 0);
        if (c.untouched) {
            EXPECT_EQ(after.st_ino, before.st_ino);
        }
    } else {
        EXPECT_FALSE(kavitest::Exists(vol().metaPath()));
    }
    EXPECT_EQ(Subvolumes(), c.subvols);
    for (const auto &s : c.snaps) {
        if (s.locked) {
            EXPECT_TRUE(kavitest::IsDir(vol().snapPath(s.name))) << s.name;
        }
    }
    EXPECT_EQ(Events(vol().name()), c.events);
    for (const auto &pattern : c.logs) {
        EXPECT_TRUE(Logged(Replace(pattern, "%V", vol().name()))) << pattern << "\n"
                                                                  << Log().Dump();
    }
    for (const auto &pattern : c.notLogged) {
        EXPECT_FALSE(Logged(Replace(pattern, "%V", vol().name()))) << pattern << "\n"
                                                                   << Log().Dump();
    }
    EXPECT_FALSE(kavitest::Exists("/" + vol().name() + "/@deleted_subvol"));
}

const BatchCase kBatchCases[] = {
    {.name = "OneLockedOneFree",
     .snaps = {{kA, "false", true, true}, {kB}},
     .request = {kA, kB},
     .result = -1,
     .items = {ERR_SNAPSHOT_LOCKED, 0},
     .kept = {kA},
     .subvols = {kA},
     .events = {{kFail, kA}, {kOk, kB}}},
    {.name = "AllLocked",
     .snaps = {{kA, "false", true, true}, {kB, "true", true, true}, {kC, "false", true, true}},
     .request = {kA, kB, kC},
     .result = -1,
     .items = {ERR_SNAPSHOT_LOCKED, ERR_SNAPSHOT_LOCKED, ERR_SNAPSHOT_LOCKED},
     .kept = {kA, kB, kC},
     .subvols = {kA, kB, kC},
     .events = {{kFail, kA}, {kFail, kC}},
     .untouched = true},
    {.name = "AllDeletedHiddenWithoutEvent",
     .snaps = {{kA}, {kB, "true"}, {kC}},
     .request = {kC, kA, kB},
     .result = 0,
     .items = {0, 0, 0},
     .kept = {},
     .subvols = {},
     .events = {{kOk, kC}, {kOk, kA}}},
    {.name = "HiddenRefusedWithoutEvent",
     .snaps = {{kA, "true"}, {kB, "true", true, true}},
     .request = {kA, kB},
     .result = -1,
     .items = {0, ERR_SNAPSHOT_LOCKED},
     .kept = {kB},
     .subvols = {kB},
     .events = {}},
    {.name = "NameWithoutSection",
     .snaps = {{kA}},
     .request = {kA, kMissing},
     .result = -1,
     .items = {0, ERR_SNAPSHOT_NOT_FOUND},
     .kept = {},
     .subvols = {},
     .events = {{kOk, kA}, {kFail, kMissing}},
     .logs = {R"(Failed to get snapshot hide attr for \[GMT-2024.01.01-00.00.09\]\.\[0x2200 )"}},
    {.name = "RepeatedName",
     .snaps = {{kA}, {kB}},
     .request = {kA, kB, kA},
     .result = 0,
     .items = {0, 0, 0},
     .kept = {},
     .subvols = {},
     .events = {{kOk, kA}, {kOk, kB}, {kOk, kA}}},
    {.name = "NoHideKeyCountsAsShown",
     .snaps = {{kA, nullptr}},
     .request = {kA},
     .result = 0,
     .items = {0},
     .kept = {},
     .subvols = {},
     .events = {{kOk, kA}},
     .notLogged = {"Failed to get snapshot hide attr"}},
    {.name = "SubvolumeAlreadyGone",
     .snaps = {{kA, "false", false}, {kB}},
     .request = {kA, kB},
     .result = -1,
     .items = {ERR_SNAPSHOT_NOT_FOUND, 0},
     .kept = {},
     .subvols = {},
     .events = {{kFail, kA}, {kOk, kB}},
     .logs = {R"(Failed to check volume \[%V\] snapshot \[GMT-2024.01.01-00.00.01\] is subvol\[)"}},
    // A name that cannot be a path component never matches, not even a section of its own
    // name, and never reaches a path or the removal command.
    {.name = "UnsafeNamesNeverMatch",
     .snaps = {{kA}, {"..", "false", false}},
     .request = {"..", "a/b", "", "a]b", kA},
     .result = -1,
     .items = {ERR_SNAPSHOT_NOT_FOUND, ERR_SNAPSHOT_NOT_FOUND, ERR_SNAPSHOT_NOT_FOUND,
               ERR_SNAPSHOT_NOT_FOUND, 0},
     .kept = {".."},
     .subvols = {},
     .events = {{kFail, ".."}, {kFail, "a/b"}, {kFail, ""}, {kFail, "a]b"}, {kOk, kA}}},
    {.name = "NoMetadataFile",
     .snaps = {{kA}},
     .request = {kA},
     .result = -1,
     .items = {ERR_SYSTEM},
     .kept = {},
     .subvols = {kA},
     .events = {{kFail, kA}},
     .logs = {R"(Failed to access metadata file on volume \[%V\] \[)",
              R"(Failed to remove snapshots\.\[)"},
     .metaFile = false},
};

INSTANTIATE_TEST_SUITE_P(Batches, DeleteBatchTest, ::testing::ValuesIn(kBatchCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- The rewrite keeps every byte outside the removed sections, and owner and mode.

TEST_F(DeleteTest, RewriteKeepsBytesOwnerAndMode) {
    kavitest::MakeSnapshotSubvolume(vol(), kA);
    kavitest::MakeSnapshotSubvolume(vol(), kB);
    const std::string before =
        std::string("# volume snapshots\n; second comment\n\n") + "[" + kA +
        "]\nhide=false\n# note inside A\n\nlock=true\n" + "[keep]\ndesc=kept\n; comment in keep\n" +
        "[" + kB + "]\n;B's own comment\nlock=true\n" + "[last]\ndesc=no newline at the end";
    const std::string after = std::string("# volume snapshots\n; second comment\n\n") +
                              "# note inside A\n" + "[keep]\ndesc=kept\n; comment in keep\n" +
                              ";B's own comment\n" + "[last]\ndesc=no newline at the end";
    kavitest::WriteFile(vol().metaPath(), before);
    // Another owner would make the file untrusted: the group and the mode bits tell enough.
    ASSERT_EQ(chown(vol().metaPath().c_str(), 0, 5678), 0);
    ASSERT_EQ(chmod(vol().metaPath().c_str(), 02640), 0);

    const mode_t old = umask(077);
    std::vector<int> items;
    const int rc = Delete({kA, kB}, &items);
    umask(old);
    EXPECT_EQ(rc, 0) << Log().Dump();
    EXPECT_EQ(items, (std::vector<int>{0, 0}));
    EXPECT_EQ(ReadFile(vol().metaPath()), after);
    struct stat st = {};
    ASSERT_EQ(stat(vol().metaPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 5678u);
    EXPECT_EQ(st.st_mode & 07777, 02640u);
    EXPECT_EQ(Subvolumes(), std::vector<std::string>{});  // no temporary file either
}

// ---- A failing step of the rewrite: the file byte for byte as it was, no temporary file,
// no subvolume touched, every item ERR_SYSTEM.

// One armed call: the platform replaces the file with one write, so a write that fails
// halfway is a short write followed by a failing one.
struct FaultArm {
    const char *call;
    int nth;
    long result;
    int err;
};

struct FaultCase {
    const char *name;
    std::vector<FaultArm> arms;
    const char *log;
};

void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.name; }

class DeleteFaultTest : public DeleteTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(DeleteFaultTest, MetadataFileUnchanged) {
    const FaultCase &c = GetParam();
    // C's section stays: its lines are what the copy writes (prelude, head, three keys).
    Build({{kA}, {kB}, {kC}});
    // Another group (nobody else may write the file still), so that the new file needs both
    // its owner and its mode given.
    ASSERT_EQ(chown(vol().metaPath().c_str(), geteuid(), 5678), 0);
    const std::string before = ReadFile(vol().metaPath());
    // The delete-lock file exists from here on, so the deletion's own calls are counted.
    List holders = MakeList({});
    ASSERT_EQ(KAVIVolumeSnapSysLockInitiatorList(vol().c_name(), kA, holders.address()), 1);
    // And the metadata lock's directory and file (made with an fchmod of their own).
    const int handle = KAVIVolumeSnapLockMetaFile(vol().c_name(), 0);
    ASSERT_GE(handle, 0);
    ASSERT_EQ(KAVCFileUnlockByFile(handle), 1);

    std::vector<int> items;
    int rc;
    {
        fault::Scope scope;
        for (const FaultArm &arm : c.arms) fault::Arm(arm.call, arm.nth, arm.result, arm.err);
        rc = Delete({kA, kB}, &items);
    }
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(items, (std::vector<int>{ERR_SYSTEM, ERR_SYSTEM}));
    EXPECT_EQ(ReadFile(vol().metaPath()), before);
    EXPECT_EQ(Subvolumes(), (std::vector<std::string>{kA, kB, kC}));
    EXPECT_TRUE(Logged(Replace(c.log, "%M", vol().metaPath()))) << Log().Dump();
    EXPECT_TRUE(Logged(R"(Failed to remove snapshots\.\[)")) << Log().Dump();
    EXPECT_EQ(Events(vol().name()), (std::vector<Event>{{kFail, kA}, {kFail, kB}}));
}

INSTANTIATE_TEST_SUITE_P(
    Steps, DeleteFaultTest,
    ::testing::Values(
        // The new file is the third openat of the deletion: the batched read of the "hide"
        // values and that of the delete-lock file's sections come first.
        FaultCase{"TempCreate",
                  {{"openat", 3, -1, EMFILE}},
                  R"(Failed create tmp file \[%M\.XXXXXX\] errno:24$)"},
        FaultCase{"WriteHalfway",
                  {{"write", 1, 3, ENOSPC}, {"write", 2, -1, ENOSPC}},
                  R"(Failed to write line in output file\[0x)"},
        FaultCase{"Flush", {{"write", 1, -1, EIO}}, "Failed to fflush Output file errno:5$"},
        FaultCase{
            "Fsync", {{"fsync", 1, -1, EIO}}, "Failed to fsync/chown/chmod Output file errno:5$"},
        FaultCase{"Chown",
                  {{"fchown", 1, -1, EPERM}},
                  "Failed to fsync/chown/chmod Output file errno:1$"},
        FaultCase{"Chmod",
                  {{"fchmod", 1, -1, EPERM}},
                  "Failed to fsync/chown/chmod Output file errno:1$"},
        FaultCase{"Rename",
                  {{"renameat", 1, -1, EIO}},
                  "Failed to rename tmp file replace meta file errno:5$"}),
    [](const auto &info) { return std::string(info.param.name); });

// A failed sync of the directory after the rename is reported but undoes nothing.
TEST_F(DeleteTest, DirectorySyncFailureIsLoggedOnly) {
    Build({{kA}, {kB}});
    std::vector<int> items;
    int rc;
    {
        fault::Scope scope;
        fault::Arm("fsync", 2, -1, EIO);
        rc = Delete({kA, kB}, &items);
    }
    EXPECT_EQ(rc, 0) << Log().Dump();
    EXPECT_EQ(items, (std::vector<int>{0, 0}));
    EXPECT_EQ(ReadFile(vol().metaPath()), kPrelude);
    EXPECT_EQ(Subvolumes(), std::vector<std::string>{});
    EXPECT_TRUE(
        Logged(R"(Failed to fsync metadata directory \[)" + vol().snapDir() + R"(\] errno:5$)"))
        << Log().Dump();
}

// Copies of the metadata file that killed writers left behind are removed by the next pass;
// other files beside it stay.
TEST_F(DeleteTest, PassRemovesCopiesLeftByKilledWriters) {
    Build({{kA}, {kB}});
    const std::string meta = vol().metaPath();
    for (const char *suffix : {".Ab12Cd", ".zzzzzz"})
        kavitest::WriteFile(meta + suffix, "[partial]\n");
    for (const char *suffix : {".keep", ".Ab12Cd.x", ".Ab-2Cd"})
        kavitest::WriteFile(meta + suffix, "mine\n");
    std::vector<int> items;
    EXPECT_EQ(Delete({kA}, &items), 0) << Log().Dump();
    EXPECT_FALSE(kavitest::Exists(meta + ".Ab12Cd"));
    EXPECT_FALSE(kavitest::Exists(meta + ".zzzzzz"));
    for (const char *suffix : {".keep", ".Ab12Cd.x", ".Ab-2Cd"}) {
        EXPECT_EQ(ReadFile(meta + suffix), "mine\n") << suffix;
    }
}

// The delete-lock query of the second of three positions fails: nothing is deleted and no
// event is written.
TEST_F(DeleteTest, InitiatorQueryFailureStopsEverything) {
    // A and B hold delete locks, so both are asked for their holders: A's query answers,
    // B's reads of the delete-lock file fail.
    Build({{kA, "false", true, true}, {kB, "false", true, true}, {kC}});
    const std::string before = ReadFile(vol().metaPath());

    std::vector<int> items;
    int rc;
    {
        fault::Scope scope;
        fault::Arm("KAVCFileGetSection", 2, -1, EIO, ERR_READ_FAILED);
        rc = Delete({kA, kB, kC}, &items);
    }
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(items, (std::vector<int>{ERR_SNAPSHOT_LOCKED, ERR_SYSTEM, ERR_SYSTEM}));
    EXPECT_EQ(ReadFile(vol().metaPath()), before);
    EXPECT_EQ(Subvolumes(), (std::vector<std::string>{kA, kB, kC}));
    EXPECT_EQ(Events(vol().name()), std::vector<Event>{});
    EXPECT_TRUE(Logged(std::string(R"(Failed list snapshot locker fot snap \[)") + kB +
                       R"(\] volume \[)" + vol().name() + R"(\] \[0x)"))
        << Log().Dump();
}

// ---- The removal command, replaced by a script for the length of a test.

// The sandbox's /sbin/btrfs is a link to the real tool: a script takes its place and the
// link is put back afterwards.
class BtrfsScript {
  public:
    explicit BtrfsScript(const std::string &body) {
        char target[4096];
        const ssize_t n = readlink(kTool, target, sizeof(target) - 1);
        EXPECT_GT(n, 0) << kTool << " is not a link: errno " << errno;
        if (n > 0) link_.assign(target, static_cast<size_t>(n));
        kavitest::WriteFile(kTool, "#!/bin/sh\n" + body + "\n", 0755);
    }
    ~BtrfsScript() {
        unlink(kTool);
        if (!link_.empty()) {
            EXPECT_EQ(symlink(link_.c_str(), kTool), 0);
        }
    }
    BtrfsScript(const BtrfsScript &) = delete;
    BtrfsScript &operator=(const BtrfsScript &) = delete;

  private:
    static constexpr char kTool[] = "/sbin/btrfs";
    std::string link_;
};

// The command fails without destroying anything: the subvolumes are parked, which takes
// them out of the snapshot directory, so the snapshots count as deleted.
TEST_F(DeleteTest, FailedCommandParksSubvolumes) {
    Build({{kA}, {kB}});
    std::vector<int> items;
    int rc;
    {
        BtrfsScript script("exit 1");
        rc = Delete({kA, kB}, &items);
    }
    EXPECT_EQ(rc, 0) << Log().Dump();
    EXPECT_EQ(items, (std::vector<int>{0, 0}));
    EXPECT_EQ(ReadFile(vol().metaPath()), kPrelude);
    EXPECT_EQ(Subvolumes(), std::vector<std::string>{});
    EXPECT_EQ(kavitest::ListDir(vol().root() + "/@deleted_subvol").size(), 2u);
    EXPECT_EQ(Events(vol().name()), (std::vector<Event>{{kOk, kA}, {kOk, kB}}));
}

// The command fails and so does the parking of one subvolume (the first rename: the
// rewrite's replacement renames with renameat): that snapshot stays, gets its section back and is
// refused; the other goes.
TEST_F(DeleteTest, SurvivingSubvolumeGetsItsSectionBack) {
    Build({{kA}, {kB}});
    std::vector<int> items;
    int rc;
    {
        BtrfsScript script("exit 1");
        fault::Scope scope;
        fault::Arm("rename", 1, -1, EIO);
        rc = Delete({kA, kB, kA}, &items);
    }
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(items, (std::vector<int>{ERR_SYSTEM, 0, ERR_SYSTEM}));
    EXPECT_EQ(Subvolumes(), std::vector<std::string>{kA});
    EXPECT_EQ(ReadFile(vol().metaPath()), kPrelude + Section({kA})) << Log().Dump();
    EXPECT_EQ(Events(vol().name()), (std::vector<Event>{{kFail, kA}, {kOk, kB}, {kFail, kA}}));
}

// The command destroys the subvolume, but something that is no subvolume now stands at its
// path (here a directory made right after): the subvolume is gone, so the snapshot counts
// as deleted and its section is not put back.
TEST_F(DeleteTest, NonSubvolumeAtThePathAfterRemovalCountsAsDeleted) {
    Build({{kA}, {kB}});
    std::vector<int> items;
    int rc;
    {
        BtrfsScript script(
            "shift 2\n"
            "for p in \"$@\"; do /usr/bin/btrfs -q subvolume delete \"$p\" && mkdir \"$p\"; "
            "done");
        rc = Delete({kA, kB}, &items);
    }
    EXPECT_EQ(rc, 0) << Log().Dump();
    EXPECT_EQ(items, (std::vector<int>{0, 0}));
    EXPECT_EQ(ReadFile(vol().metaPath()), kPrelude);
    EXPECT_EQ(Subvolumes(), (std::vector<std::string>{kA, kB}));  // plain directories now
    struct stat st = {};
    ASSERT_EQ(stat(vol().snapPath(kA).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_NE(st.st_ino, 256u) << "a plain directory, not a subvolume's root";
    EXPECT_EQ(Events(vol().name()), (std::vector<Event>{{kOk, kA}, {kOk, kB}}));
}

// A hundred snapshots go with one rewrite and one run of the command.
TEST_F(DeleteTest, HundredSnapshotsOneCommandRun) {
    std::vector<Snap> snaps;
    std::vector<std::string> names;
    for (int i = 0; i < 100; ++i) {
        char name[64];
        snprintf(name, sizeof(name), "GMT-2024.02.01-00.%02d.%02d", i / 60, i % 60);
        names.push_back(name);
    }
    for (const auto &n : names) snaps.push_back({n.c_str()});
    Build(snaps);
    unlink("/tmp/btrfs-runs");
    std::vector<int> items;
    int rc;
    {
        BtrfsScript script("echo run >> /tmp/btrfs-runs\nexec /usr/bin/btrfs \"$@\"");
        rc = Delete(names, &items);
    }
    EXPECT_EQ(rc, 0) << Log().Dump();
    EXPECT_EQ(items, std::vector<int>(100, 0));
    EXPECT_EQ(ReadFile("/tmp/btrfs-runs"), "run\n");
    EXPECT_EQ(ReadFile(vol().metaPath()), kPrelude);
    EXPECT_EQ(Subvolumes(), std::vector<std::string>{});
    EXPECT_EQ(Events(vol().name()).size(), 100u);
}

}  // namespace
