// SPDX-License-Identifier: LGPL-2.1-or-later
// Counted delete locks on a fresh /run: the file's bytes after each change, reads of
// counts and initiators, argument and name refusals, planted links and FIFOs, platform
// failures at the boundary, and counts kept exact under many processes and threads.
#include <fault.h>
#include <fcntl.h>
#include <kavitest.h>
#include <kavitest_util.h>
#include <kavivolumesnapshot.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using kavitest::ErrorIs;
using kavitest::Indented;
using kavitest::LogLines;
using kavitest::LStat;
using kavitest::ModeUnderUmask;

// The lock file lives under the first directory and the counts under the second. Both files have
// the same base name, so only the directory tells them apart.
constexpr char kRunLock[] = "/run/lock/volumesnap";
constexpr char kRunTmp[] = "/run/volumesnap";
// A repair of a run-time directory works under a lock at this path. FailuresReportAndChangeNothing
// puts a directory here, which makes the repair fail for real, without an injected fault.
constexpr char kRepairLock[] = "/run/volumesnap.repair.lock";

// One value per library call under test, so that a table row can name its operation and a loop can
// run the same check over several of them.
enum class Op { Inc, Dec, Rem, Get, List };

// Names the operation in failure messages only; no expected value depends on these strings. The
// return after the switch serves a value outside the enumerators.
const char *OpName(Op op) {
    switch (op) {
        case Op::Inc:
            return "increment";
        case Op::Dec:
            return "decrement";
        case Op::Rem:
            return "remove";
        case Op::Get:
            return "get";
        case Op::List:
            return "initiator list";
    }
    return "?";
}

// What a call handed back besides its result.
struct Outcome {
    int rc = 0;
    // Stays 0 except after Op::Get, the one operation that has a count to give back.
    unsigned count = 0;
    // The caller's whole list after Op::List, the items put in beforehand included, in list order.
    std::vector<std::string> list;
};

// One call of the operation; `prefill` items are in the caller's list beforehand.
Outcome Call(Op op, const char *vol, const char *snap, const char *init,
             const std::vector<std::string> &prefill = {}) {
    Outcome out;
    switch (op) {
        case Op::Inc:
            out.rc = KAVIVolumeSnapSysLockIncrement(vol, snap, init);
            break;
        case Op::Dec:
            out.rc = KAVIVolumeSnapSysLockDecrement(vol, snap, init);
            break;
        case Op::Rem:
            out.rc = KAVIVolumeSnapSysLockRemove(vol, snap, init);
            break;
        case Op::Get:
            // A count the test files do not contain. If the call answered 1 without writing the
            // count, 12345 would show up, where a start value of 0 would pass for "no lock".
            out.count = 12345;
            out.rc = KAVIVolumeSnapSysLockGet(vol, snap, init, &out.count);
            break;
        case Op::List: {
            // Push and the list call both take the address of the pointer, so they may change it.
            // The reading and the freeing below therefore use the variable as it stands after the
            // call.
            KAVCSzList *list = KAVCSzListAlloc(4);
            for (const auto &item : prefill) KAVCSzListPush(&list, item.c_str());
            // The list is asked per snapshot and takes no initiator; `init` is ignored for this
            // operation.
            out.rc = KAVIVolumeSnapSysLockInitiatorList(vol, snap, &list);
            // The items are copied into strings before the list is freed, so the outcome holds
            // nothing that belongs to the list. A null list reads as empty.
            for (int i = 0; list != nullptr && i < list->nItem; ++i) {
                out.list.emplace_back(KAVCSzListGet(list, i));
            }
            KAVCSzListFree(list);
            break;
        }
    }
    return out;
}

// Gives the tests the two file paths of the sandbox's volume and a known starting state. Tests
// with tables call Prepare for each row, because a row must not see the files of the row before
// it.
class DeleteLockTest : public kavitest::SandboxTest {
  protected:
    const char *V() { return vol().c_name(); }
    // The file that holds the counts, one section per snapshot and one key per initiator. For a
    // volume named vol1 it is /run/volumesnap/vol1.volumesnap_sys_lock.
    std::string SysPath() {
        return std::string(kRunTmp) + "/" + vol().name() + ".volumesnap_sys_lock";
    }
    // The file that is only locked, never filled: FirstUseCreatesRunTimeFiles expects it to stay
    // empty.
    std::string LockPath() {
        return std::string(kRunLock) + "/" + vol().name() + ".volumesnap_sys_lock";
    }
    // Both run-time directories, and the system lock file holding `content` (none: absent).
    void Prepare(const char *content) {
        // The removal has to come first, since mkdir fails on a directory that exists. It also
        // takes away the lock file of an earlier row. A failed ASSERT here leaves only this
        // helper, not the test that called it.
        kavitest::Shell("rm -rf /run/lock/volumesnap /run/volumesnap");
        ASSERT_EQ(mkdir(kRunLock, 0777), 0);
        ASSERT_EQ(mkdir(kRunTmp, 0777), 0);
        // Null and "" differ: null leaves the create step to the library, while "" puts an empty
        // file there that the library finds in place.
        if (content != nullptr) kavitest::WriteFile(SysPath(), content, 0660);
    }
    // Says something only when both directories were removed before the call, since it checks for
    // the directories and not for the files in them.
    void ExpectNothingCreated(const std::string &context) {
        EXPECT_FALSE(kavitest::Exists(kRunLock)) << context;
        EXPECT_FALSE(kavitest::Exists(kRunTmp)) << context;
    }
};

TEST_F(DeleteLockTest, FirstUseCreatesRunTimeFiles) {
    // Only the increment has something to store. The other four still go through the create step
    // and leave an empty file, and they answer 1: a missing lock is no error for a decrement, a
    // remove or a read.
    struct Row {
        Op op;
        const char *content;  // of the system lock file afterwards
    } rows[] = {
        {Op::Inc, "[S]\nA=1\n"}, {Op::Dec, ""}, {Op::Rem, ""}, {Op::Get, ""}, {Op::List, ""},
    };
    for (const auto &row : rows) {
        // Removed for every row, so that each operation in turn is the first one to use the
        // directories.
        kavitest::Shell("rm -rf /run/lock/volumesnap /run/volumesnap");
        kavitest::Log().Clear();
        Outcome out = Call(row.op, V(), "S", "A");
        EXPECT_EQ(out.rc, 1) << OpName(row.op);
        EXPECT_TRUE(kavitest::IsDir(kRunLock)) << OpName(row.op);
        EXPECT_TRUE(kavitest::IsDir(kRunTmp)) << OpName(row.op);
        // The mask drops the file type and keeps the permission bits together with set-id and
        // sticky, so an unwanted special bit fails the comparison too.
        EXPECT_EQ(LStat(kRunLock).st_mode & 07777, 0755u) << OpName(row.op);
        EXPECT_EQ(LStat(kRunTmp).st_mode & 07777, 0755u) << OpName(row.op);
        EXPECT_EQ(LStat(LockPath()).st_mode & 07777, 0600u) << OpName(row.op);
        EXPECT_TRUE(S_ISREG(LStat(LockPath()).st_mode)) << OpName(row.op);
        EXPECT_EQ(kavitest::ReadFile(LockPath()), "") << OpName(row.op);
        EXPECT_TRUE(S_ISREG(LStat(SysPath()).st_mode)) << OpName(row.op);
        if (row.op != Op::Inc) {
            // The create step made it; a write would have replaced it.
            EXPECT_EQ(LStat(SysPath()).st_mode & 07777, 0600u) << OpName(row.op);
        }
        EXPECT_EQ(kavitest::ReadFile(SysPath()), row.content) << OpName(row.op);
        EXPECT_EQ(LogLines(), std::vector<std::string>{}) << OpName(row.op);
    }
}

TEST_F(DeleteLockTest, ChangesLeaveExactFile) {
    // Each row is one call on a file of known bytes. Text that is no number counts as 0: an
    // increment of "A=abc" gives 0 + 1 = "A=1", and a decrement of it drops the key instead of
    // going below 0. When the last key of a section goes, its head goes too, so "[S]\nA=1\n"
    // decremented leaves an empty file.
    struct Row {
        const char *name;
        const char *before;  // nullptr: no file
        Op op;
        const char *snap, *init;
        const char *after;
    } rows[] = {
        {"first increment", nullptr, Op::Inc, "S", "A", "[S]\nA=1\n"},
        {"second increment", "[S]\nA=1\n", Op::Inc, "S", "A", "[S]\nA=2\n"},
        {"second initiator", "[S]\nA=2\n", Op::Inc, "S", "B", "[S]\nA=2\nB=1\n"},
        {"new section at the end", "[T]\nB=1\n", Op::Inc, "S", "A", "[T]\nB=1\n[S]\nA=1\n"},
        {"others kept", "[R]\nX=1\n[S]\nA=1\n[T]\nY=2\n", Op::Inc, "S", "A",
         "[R]\nX=1\n[S]\nA=2\n[T]\nY=2\n"},
        {"increment of text", "[S]\nA=abc\n", Op::Inc, "S", "A", "[S]\nA=1\n"},
        {"decrement", "[S]\nA=2\n", Op::Dec, "S", "A", "[S]\nA=1\n"},
        {"decrement of the last key", "[S]\nA=1\n", Op::Dec, "S", "A", ""},
        {"decrement of one of two", "[R]\nX=1\n[S]\nA=1\nB=3\n", Op::Dec, "S", "A",
         "[R]\nX=1\n[S]\nB=3\n"},
        {"decrement of no section", "[T]\nB=1\n", Op::Dec, "S", "A", "[T]\nB=1\n"},
        {"decrement of no key", "[S]\nB=1\n", Op::Dec, "S", "A", "[S]\nB=1\n"},
        {"decrement of a count 0", "[S]\nA=abc\nB=1\n", Op::Dec, "S", "A", "[S]\nB=1\n"},
        {"decrement without a file", nullptr, Op::Dec, "S", "A", ""},
        {"remove drops any count", "[S]\nA=5\nB=1\n", Op::Rem, "S", "A", "[S]\nB=1\n"},
        {"remove of the last key", "[S]\nA=5\n[T]\nA=1\n", Op::Rem, "S", "A", "[T]\nA=1\n"},
        {"remove of nothing", "[T]\nA=1\n", Op::Rem, "S", "A", "[T]\nA=1\n"},
    };
    for (const auto &row : rows) {
        Prepare(row.before);
        kavitest::Log().Clear();
        EXPECT_EQ(Call(row.op, V(), row.snap, row.init).rc, 1) << row.name;
        // Compares the whole file, not just the changed key, so a section that was moved, lost or
        // rewritten elsewhere in the file fails the row as well.
        EXPECT_EQ(kavitest::ReadFile(SysPath()), row.after) << row.name;
        EXPECT_EQ(LogLines(), std::vector<std::string>{}) << row.name;
    }
}

TEST_F(DeleteLockTest, CountsThroughTheApi) {
    // Each use makes a fresh call, so the result and the count checked on neighbouring lines come
    // from two separate reads.
    auto get = [&](const char *init) { return Call(Op::Get, V(), "S", init); };
    auto list = [&] { return Call(Op::List, V(), "S", nullptr).list; };
    using L = std::vector<std::string>;

    // Unlike the table tests, the calls here build on one another. A goes 1, 2, then 1 and 0 after
    // the two decrements; at 0 its key is gone, which is why the list then holds B alone while a
    // get of A still succeeds with 0.
    ASSERT_EQ(Call(Op::Inc, V(), "S", "A").rc, 1);
    ASSERT_EQ(Call(Op::Inc, V(), "S", "A").rc, 1);
    EXPECT_EQ(get("A").rc, 1);
    EXPECT_EQ(get("A").count, 2u);
    EXPECT_EQ(list(), L{"A"});

    ASSERT_EQ(Call(Op::Inc, V(), "S", "B").rc, 1);
    EXPECT_EQ(list(), (L{"A", "B"}));
    ASSERT_EQ(Call(Op::Dec, V(), "S", "A").rc, 1);
    EXPECT_EQ(get("A").count, 1u);
    ASSERT_EQ(Call(Op::Dec, V(), "S", "A").rc, 1);
    EXPECT_EQ(get("A").rc, 1);
    EXPECT_EQ(get("A").count, 0u);
    EXPECT_EQ(list(), L{"B"});

    // Five increments are undone by a single remove: remove drops the key whatever its count,
    // where a decrement would have left 4.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(Call(Op::Inc, V(), "S", "C").rc, 1);
    EXPECT_EQ(get("C").count, 5u);
    ASSERT_EQ(Call(Op::Rem, V(), "S", "C").rc, 1);
    EXPECT_EQ(get("C").count, 0u);
    ASSERT_EQ(Call(Op::Rem, V(), "S", "B").rc, 1);
    EXPECT_EQ(list(), L{});
    // B was the last key, so the head of the section went with it and no empty "[S]" stays behind.
    EXPECT_EQ(kavitest::ReadFile(SysPath()), "");

    // Any name that the file holds faithfully is a lock like any other, snapshot or not.
    const char *snap = "[not a snapshot";
    // Here "]" and "#" stand inside the name, so the line "svc ]x# y=1" is neither a head nor a
    // comment. "[T]" and "#A" are refused as initiators because their lines would start like one.
    const char *init = "svc ]x# y";
    ASSERT_EQ(Call(Op::Inc, V(), snap, init).rc, 1);
    EXPECT_EQ(Call(Op::Get, V(), snap, init).count, 1u);
    EXPECT_EQ(Call(Op::List, V(), snap, nullptr).list, L{init});
    EXPECT_EQ(kavitest::ReadFile(SysPath()), "[[not a snapshot]\nsvc ]x# y=1\n");
    EXPECT_EQ(LogLines(), L{});
}

TEST_F(DeleteLockTest, GetReadsCount) {
    // The count is read from the leading digits after optional blanks: "7x" gives 7 and " 12"
    // gives 12. Text, an empty value and a negative number give 0. A number too large for the type
    // is held at 4294967295, which is 2^32 - 1, and does not wrap to some small count.
    struct Row {
        const char *name;
        const char *content;  // nullptr: no file
        unsigned count;
    } rows[] = {
        {"no file", nullptr, 0},
        {"no section", "[T]\nA=3\n", 0},
        {"no key", "[S]\nB=3\n", 0},
        {"a count", "[R]\nA=9\n[S]\nB=3\nA=7\n", 7},
        {"text without digits", "[S]\nA=abc\n", 0},
        {"empty value", "[S]\nA=\n", 0},
        {"digits then text", "[S]\nA=7x\n", 7},
        {"leading blank", "[S]\nA= 12\n", 12},
        {"negative", "[S]\nA=-3\n", 0},
        {"beyond a count", "[S]\nA=99999999999999999999\n", 4294967295u},
        {"largest count", "[S]\nA=4294967295\n", 4294967295u},
    };
    for (const auto &row : rows) {
        Prepare(row.content);
        kavitest::Log().Clear();
        Outcome out = Call(Op::Get, V(), "S", "A");
        EXPECT_EQ(out.rc, 1) << row.name;
        // Call sets the count to 12345 beforehand, so a 0 expected here has to be written by the
        // library.
        EXPECT_EQ(out.count, row.count) << row.name;
        // A get must not change the file, not even to tidy a value such as "7x". Where no file was
        // there, the create step leaves an empty one.
        EXPECT_EQ(kavitest::ReadFile(SysPath()), row.content ? row.content : "") << row.name;
        EXPECT_EQ(LogLines(), std::vector<std::string>{}) << row.name;
    }
}

TEST_F(DeleteLockTest, InitiatorListAppendsEveryKey) {
    using L = std::vector<std::string>;
    // The call appends: what the caller had in the list stays in front. In the last row x and y
    // are followed by B, A and C in file order, not sorted. C is listed although its count is 0,
    // the comment line is passed over, and D is left out because it belongs to section T.
    struct Row {
        const char *name;
        const char *content;  // nullptr: no file
        L prefill, want;
    } rows[] = {
        {"no file", nullptr, {"x"}, {"x"}},
        {"no section", "[T]\nA=1\n", {}, {}},
        {"empty section", "[S]\n[T]\nA=1\n", {"x"}, {"x"}},
        {"keys in file order, any value",
         "[S]\nB=2\nA=abc\nC=0\n# note\n[T]\nD=1\n",
         {"x", "y"},
         {"x", "y", "B", "A", "C"}},
    };
    for (const auto &row : rows) {
        Prepare(row.content);
        kavitest::Log().Clear();
        Outcome out = Call(Op::List, V(), "S", nullptr, row.prefill);
        EXPECT_EQ(out.rc, 1) << row.name;
        EXPECT_EQ(out.list, row.want) << row.name;
        EXPECT_EQ(kavitest::ReadFile(SysPath()), row.content ? row.content : "") << row.name;
        EXPECT_EQ(LogLines(), L{}) << row.name;
    }
}

TEST_F(DeleteLockTest, CreateStepKeepsExistingFile) {
    const std::string content = "[S]\nA=2\n# kept\n[T]\nB=1\n";
    Prepare(content.c_str());
    // 0640 differs from the 0600 that the create step gives a new file, so a create step that
    // reset the mode of an existing file would be noticed.
    ASSERT_EQ(chmod(SysPath().c_str(), 0640), 0);
    struct stat before = LStat(SysPath());
    // The increment is left out because it would have to write. The decrement and the remove may
    // run, since they find nothing to change.
    for (Op op : {Op::Get, Op::List, Op::Dec, Op::Rem}) {
        // The file has no section U, so each of these calls finds nothing to do and has no reason
        // to write.
        EXPECT_EQ(Call(op, V(), "U", "A").rc, 1) << OpName(op);
        struct stat after = LStat(SysPath());
        EXPECT_EQ(kavitest::ReadFile(SysPath()), content) << OpName(op);
        // Equal bytes would not show a rewrite that put a new file in the old one's place; a
        // changed inode number does.
        EXPECT_EQ(after.st_ino, before.st_ino) << OpName(op);
        EXPECT_EQ(after.st_mode, before.st_mode) << OpName(op);
    }
    EXPECT_EQ(LogLines(), std::vector<std::string>{});
}

// Each call with one argument null, or one name the file cannot hold or that is no volume
// name: ERR_BAD_ARGUMENT, no line, nothing created and an existing file unchanged.
TEST_F(DeleteLockTest, RefusedArguments) {
    // One character more than the 255 bytes Linux allows in a file name, even before the suffix is
    // added.
    const std::string longName(256, 'v');
    struct Row {
        const char *name;
        // The refused names are those that would change the file's structure. Snapshot "S]\n[T"
        // would be written as the two heads "[S]" and "[T]". Initiator "A=9" would give "A=9=1",
        // which reads back as key A with the value "9=1". Initiator "A\n[T]\nB" would put its
        // count under section T.
        const char *vol, *snap, *init;  // "@" stands for the test's volume
        bool nullOut;                   // pCount / ppListInitiator null
    } rows[] = {
        {"null volume", nullptr, "S", "A", false},
        {"null snapshot", "@", nullptr, "A", false},
        {"null initiator", "@", "S", nullptr, false},
        {"null out", "@", "S", "A", true},
        {"empty volume", "", "S", "A", false},
        {"volume .", ".", "S", "A", false},
        {"volume ..", "..", "S", "A", false},
        {"volume with /", "a/b", "S", "A", false},
        {"volume too long", longName.c_str(), "S", "A", false},
        {"empty snapshot", "@", "", "A", false},
        {"snapshot with ]", "@", "S]", "A", false},
        {"snapshot ]", "@", "]", "A", false},
        {"snapshot with newline", "@", "S]\n[T", "A", false},
        {"snapshot with return", "@", "S\r", "A", false},
        {"empty initiator", "@", "S", "", false},
        {"initiator with =", "@", "S", "A=9", false},
        {"initiator with newline", "@", "S", "A\n[T]\nB", false},
        {"initiator with return", "@", "S", "A\r", false},
        {"initiator head", "@", "S", "[T]", false},
        {"initiator comment #", "@", "S", "#A", false},
        {"initiator comment ;", "@", "S", ";A", false},
    };
    const std::string content = "[S]\nA=1\n[T]\nB=1\n";
    for (const auto &row : rows) {
        // Only the mark is replaced. A null volume passes through the test unharmed and reaches
        // the library as null, which is what its row is about.
        const char *vol = row.vol && !strcmp(row.vol, "@") ? V() : row.vol;
        for (Op op : {Op::Inc, Op::Dec, Op::Rem, Op::Get, Op::List}) {
            // A list call takes no initiator, so rows whose only bad argument is the initiator do
            // not apply to it. Rows with the plain "A" still run and check the volume, snapshot
            // and null-output refusals.
            if (op == Op::List && row.init != nullptr && strcmp(row.init, "A") != 0) continue;
            if (op == Op::List && row.init == nullptr) continue;  // it has no initiator
            // Only get and list have an output pointer that can be null.
            if (row.nullOut && op != Op::Get && op != Op::List) continue;
            const std::string what = std::string(row.name) + " / " + OpName(op);
            // Each refusal is tried twice: without files it must create nothing, and with a file
            // it must leave the content as it was.
            for (bool withFile : {false, true}) {
                if (withFile) {
                    Prepare(content.c_str());
                } else {
                    kavitest::Shell("rm -rf /run/lock/volumesnap /run/volumesnap");
                }
                kavitest::Log().Clear();
                // Every round expects the same error, so the one left from the round before would
                // satisfy the check. The sentinel makes sure that this call set it.
                KAVCErrSetEx(0x7777, "sentinel", 1);
                int rc;
                // Call hands over valid output pointers in every case, so the null ones need
                // direct calls to the library.
                if (row.nullOut && op == Op::Get) {
                    rc = KAVIVolumeSnapSysLockGet(vol, row.snap, row.init, nullptr);
                } else if (row.nullOut) {
                    rc = KAVIVolumeSnapSysLockInitiatorList(vol, row.snap, nullptr);
                } else {
                    rc = Call(op, vol, row.snap, row.init).rc;
                }
                EXPECT_EQ(rc, -1) << what;
                EXPECT_TRUE(ErrorIs(ERR_BAD_ARGUMENT, "snapshot_delete_lock")) << what;
                EXPECT_EQ(LogLines(), std::vector<std::string>{}) << what;
                if (withFile) {
                    EXPECT_EQ(kavitest::ReadFile(SysPath()), content) << what;
                    // Prepare makes the directories but no lock file. That none is there
                    // afterwards shows that the arguments are refused before the lock is taken.
                    EXPECT_FALSE(kavitest::Exists(LockPath())) << what;
                } else {
                    ExpectNothingCreated(what);
                }
            }
        }
    }
}

// The run-time directories are writable by everyone: what another user plants at either
// file's path redirects nothing and blocks nothing.
TEST_F(DeleteLockTest, PlantedLinksAndFifosRedirectNothing) {
    const std::string kPrecious = "precious\n";
    struct Row {
        const char *name;
        // The flags say what is put at which path; `dangling` matters only together with the
        // links, as it decides whether their targets are created.
        bool linkSys, linkLock;  // symbolic links to /tmp/target and /tmp/target2
        bool dangling;           // the links' targets do not exist
        bool fifoSys, fifoLock;
    } rows[] = {
        {"link at the system lock file", true, false, false, false, false},
        {"link at the lock file", false, true, false, false, false},
        {"links at both", true, true, false, false, false},
        {"dangling links at both", true, true, true, false, false},
        {"FIFO at the system lock file", false, false, false, true, false},
        {"FIFO at the lock file", false, false, false, false, true},
    };
    for (const auto &row : rows) {
        for (Op op : {Op::Inc, Op::Dec, Op::Rem, Op::Get, Op::List}) {
            const std::string what = std::string(row.name) + " / " + OpName(op);
            // Starts from empty directories, so the link or FIFO planted in the previous round
            // does not make symlink or mkfifo fail with "exists".
            Prepare(nullptr);
            // The results are ignored on purpose: after a dangling row there is nothing to remove.
            unlink("/tmp/target");
            unlink("/tmp/target2");
            if (!row.dangling) {
                kavitest::WriteFile("/tmp/target", kPrecious, 0666);
                kavitest::WriteFile("/tmp/target2", kPrecious, 0666);
            }
            // Each call returns 0 or -1, so one failure among them leaves the combined value
            // nonzero, and a single check covers them.
            int planted = 0;
            if (row.linkSys) planted |= symlink("/tmp/target", SysPath().c_str());
            if (row.linkLock) planted |= symlink("/tmp/target2", LockPath().c_str());
            if (row.fifoSys) planted |= mkfifo(SysPath().c_str(), 0666);
            if (row.fifoLock) planted |= mkfifo(LockPath().c_str(), 0666);
            ASSERT_EQ(planted, 0) << what;

            // For the FIFO rows it also matters that the call returns at all: an ordinary open of
            // a FIFO for reading waits until someone opens the other end, and the test would hang
            // here.
            EXPECT_EQ(Call(op, V(), "S", "A").rc, -1) << what;
            // The lock comes first: a planted lock file stops the call before the file.
            bool lockPlanted = row.linkLock || row.fifoLock;
            EXPECT_TRUE(lockPlanted ? ErrorIs(ERR_LOCK_FAILED, "file_lock")
                                    : ErrorIs(ERR_OPEN_FAILED, "snapshot_delete_lock"))
                << what;
            if (row.dangling) {
                // Creating a file through a dangling link makes the link's target, so a target
                // that now exists would mean that the link was followed.
                EXPECT_FALSE(kavitest::Exists("/tmp/target")) << what;
                EXPECT_FALSE(kavitest::Exists("/tmp/target2")) << what;
            } else {
                EXPECT_EQ(kavitest::ReadFile("/tmp/target"), kPrecious) << what;
                EXPECT_EQ(kavitest::ReadFile("/tmp/target2"), kPrecious) << what;
            }
            if (row.linkSys) {
                // The link itself has to be there still. An increment that replaced it with a
                // regular file would leave the target untouched and pass the checks above.
                EXPECT_TRUE(S_ISLNK(LStat(SysPath()).st_mode)) << what;
            }
            if (row.linkLock) {
                EXPECT_TRUE(S_ISLNK(LStat(LockPath()).st_mode)) << what;
            }
            if (row.fifoSys) {
                EXPECT_TRUE(S_ISFIFO(LStat(SysPath()).st_mode)) << what;
            }
            if (row.fifoLock) {
                EXPECT_TRUE(S_ISFIFO(LStat(LockPath()).st_mode)) << what;
            }
        }
    }
    unlink("/tmp/target");
    unlink("/tmp/target2");
}

// Failures of the run-time files (real) and of the platform (injected): the result, the
// error state and the exact lines; the file unchanged.
TEST_F(DeleteLockTest, FailuresReportAndChangeNothing) {
    // The obstacles made with real files. None leaves the directories as Prepare made them and is
    // used with injected faults, or with file content that fails by itself.
    enum class Setup { None, RunLockIsFile, RunTmpIsFile, SysIsDir };
    // In the lines, "P" stands for the system lock file path and "V" for the volume.
    struct Row {
        const char *name;
        Setup setup;
        // Names the library function whose next call is answered by the fault instead of the real
        // work. Null means that the setup or the file content causes the failure.
        const char *fault;  // armed for its next call, or nullptr
        int faultCode;
        Op op;
        const char *before;  // nullptr: no file
        int rc;
        int code;
        // The module expected in the error state: "fault" when the error was injected, the
        // library's own module when it is real. Null skips the check of the error state, for the
        // row in which the call succeeds.
        const char *module;
        // The lines in order, from the innermost step outwards, as each level adds its own. A
        // failed read of section S on an increment, for example, first gives a line naming the
        // file and then one naming volume, snapshot and key. "No hash, list" expects no line at
        // all.
        std::vector<std::string> lines;
        // What the armed call answers; for the update its phase (read unless told).
        long faultResult = KAVC_UPDATE_READ_FAILED;
    } rows[] = {
        {"lock not taken",
         Setup::None,
         "KAVCFileLockTimeByFile",
         ERR_LOCK_TIMEOUT,
         Op::Inc,
         "[S]\nA=1\n",
         -1,
         ERR_LOCK_TIMEOUT,
         "fault",
         {"snapshot_delete_lock:# Failed to get lock [0x0500 fault:#]",
          "snapshot_delete_lock:# Failed to get lock [0x0500 fault:#]"}},
        {"lock not taken for a list",
         Setup::None,
         "KAVCFileLockTimeByFile",
         ERR_LOCK_TIMEOUT,
         Op::List,
         "[S]\nA=1\n",
         -1,
         ERR_LOCK_TIMEOUT,
         "fault",
         {"snapshot_delete_lock:# Failed to get lock [0x0500 fault:#]",
          "snapshot_delete_lock:# Failed to get lock [0x0500 fault:#]"}},
        {"lock directory is a file that cannot be moved aside",
         Setup::RunLockIsFile,
         nullptr,
         0,
         Op::Get,
         nullptr,
         -1,
         ERR_CREATE_FAILED,
         "snapshot_utils",
         {"snapshot_delete_lock:# KAVIVolumeSnapCreateRunLockVolumeSnapDir "
          "fail.[0x0C00 snapshot_utils:#]",
          "snapshot_delete_lock:# Failed to get lock [0x0C00 snapshot_utils:#]"}},
        {"file directory is a file that cannot be moved aside",
         Setup::RunTmpIsFile,
         nullptr,
         0,
         Op::Inc,
         nullptr,
         -1,
         ERR_CREATE_FAILED,
         "snapshot_utils",
         {"snapshot_delete_lock:# KAVIVolumeSnapCreateTmpVolumeSnapDir "
          "fail.[0x0C00 snapshot_utils:#]",
          "snapshot_delete_lock:# Failed to get snapshot lock file for volume(V) "
          "[0x0C00 snapshot_utils:#]",
          "snapshot_delete_lock:# Failed to get sys lock for volume(V) snap(S) key(A)"
          "[0x0C00 snapshot_utils:#]"}},
        {"file is a directory, increment",
         Setup::SysIsDir,
         nullptr,
         0,
         Op::Inc,
         nullptr,
         -1,
         ERR_OPEN_FAILED,
         "snapshot_delete_lock",
         {"snapshot_delete_lock:# Failed to get snapshot lock file for volume(V) "
          "[0x0900 snapshot_delete_lock:#]",
          "snapshot_delete_lock:# Failed to get sys lock for volume(V) snap(S) key(A)"
          "[0x0900 snapshot_delete_lock:#]"}},
        {"file is a directory, remove",
         Setup::SysIsDir,
         nullptr,
         0,
         Op::Rem,
         nullptr,
         -1,
         ERR_OPEN_FAILED,
         "snapshot_delete_lock",
         {"snapshot_delete_lock:# Failed to get snapshot lock file for volume(V) "
          "[0x0900 snapshot_delete_lock:#]",
          "snapshot_delete_lock:# Failed to set sys lock for volume(V) snap(S) key(A)"
          "[0x0900 snapshot_delete_lock:#]"}},
        {"file is a directory, get",
         Setup::SysIsDir,
         nullptr,
         0,
         Op::Get,
         nullptr,
         -1,
         ERR_OPEN_FAILED,
         "snapshot_delete_lock",
         {"snapshot_delete_lock:# Failed to get snapshot lock file for volume(V) "
          "[0x0900 snapshot_delete_lock:#]",
          "snapshot_delete_lock:# Failed to get sys lock for volume(V) snap(S) key(A)"
          "[0x0900 snapshot_delete_lock:#]"}},
        {"file is a directory, list",
         Setup::SysIsDir,
         nullptr,
         0,
         Op::List,
         nullptr,
         -1,
         ERR_OPEN_FAILED,
         "snapshot_delete_lock",
         {"snapshot_delete_lock:# Failed to get snapshot lock file for volume(V) "
          "[0x0900 snapshot_delete_lock:#]"}},
        {"section unreadable, increment",
         Setup::None,
         "KAVCFileUpdateSection",
         ERR_READ_FAILED,
         Op::Inc,
         "[S]\nA=1\n",
         -1,
         ERR_READ_FAILED,
         "fault",
         {"snapshot_delete_lock:# Failed to get section(S) key(A) for file(P)[0x0300 fault:#]",
          "snapshot_delete_lock:# Failed to get sys lock for volume(V) snap(S) key(A)"
          "[0x0300 fault:#]"}},
        {"section unreadable, remove",
         Setup::None,
         "KAVCFileUpdateSection",
         ERR_READ_FAILED,
         Op::Rem,
         "[S]\nA=1\n",
         -1,
         ERR_READ_FAILED,
         "fault",
         {"snapshot_delete_lock:# Failed to get section(S) for file(P)[0x0300 fault:#]",
          "snapshot_delete_lock:# Failed to set sys lock for volume(V) snap(S) key(A)"
          "[0x0300 fault:#]"}},
        {"section unreadable, get",
         Setup::None,
         "KAVCFileGetSection",
         ERR_READ_FAILED,
         Op::Get,
         "[S]\nA=1\n",
         -1,
         ERR_READ_FAILED,
         "fault",
         {"snapshot_delete_lock:# Failed to get section(S) key(A) for file(P)[0x0300 fault:#]",
          "snapshot_delete_lock:# Failed to get sys lock for volume(V) snap(S) key(A)"
          "[0x0300 fault:#]"}},
        {"section unreadable, list",
         Setup::None,
         "KAVCFileGetSection",
         ERR_READ_FAILED,
         Op::List,
         "[S]\nA=1\n",
         -1,
         ERR_READ_FAILED,
         "fault",
         {"snapshot_delete_lock:# Failed to get section(S) for file(P)[0x0300 fault:#]"}},
        {"new section not written",
         Setup::None,
         "KAVCFileUpdateSection",
         ERR_WRITE_FAILED,
         Op::Inc,
         "[T]\nB=1\n",
         -1,
         ERR_WRITE_FAILED,
         "fault",
         {"snapshot_delete_lock:# Failed to set key-value to volume(V) snapshot(S) section "
          "[0x0400 fault:#]",
          "snapshot_delete_lock:# Failed to set sys lock for volume(V) snap(S) key(A)"
          "[0x0400 fault:#]"},
         KAVC_UPDATE_WRITE_FAILED},
        {"section not rewritten",
         Setup::None,
         "KAVCFileUpdateSection",
         ERR_WRITE_FAILED,
         Op::Dec,
         "[S]\nA=2\n",
         -1,
         ERR_WRITE_FAILED,
         "fault",
         {"snapshot_delete_lock:# Failed to set key-value to volume(V) snapshot(S) section "
          "[0x0400 fault:#]",
          "snapshot_delete_lock:# Failed to set sys lock for volume(V) snap(S) key(A)"
          "[0x0400 fault:#]"},
         KAVC_UPDATE_WRITE_FAILED},
        {"section not removed",
         Setup::None,
         "KAVCFileUpdateSection",
         ERR_WRITE_FAILED,
         Op::Rem,
         "[S]\nA=2\n",
         -1,
         ERR_WRITE_FAILED,
         "fault",
         {"snapshot_delete_lock:# Failed to remove section (S) in file (P)[0x0400 fault:#]",
          "snapshot_delete_lock:# Failed to set sys lock for volume(V) snap(S) key(A)"
          "[0x0400 fault:#]"},
         KAVC_UPDATE_WRITE_FAILED},
        {"key not set",
         Setup::None,
         "KAVCSzHashSetValue",
         ERR_OUT_OF_MEMORY,
         Op::Inc,
         "[S]\nA=2\n",
         -1,
         ERR_OUT_OF_MEMORY,
         "fault",
         {"snapshot_delete_lock:# Failed to set key-value to volume(V) snapshot(S) section "
          "[0x0100 fault:#]",
          "snapshot_delete_lock:# Failed to set sys lock for volume(V) snap(S) key(A)"
          "[0x0100 fault:#]"}},
        {"no hash, increment",
         Setup::None,
         "KAVCSzHashAlloc",
         ERR_OUT_OF_MEMORY,
         Op::Inc,
         "[S]\nA=2\n",
         -1,
         ERR_OUT_OF_MEMORY,
         "fault",
         {"snapshot_delete_lock:# Failed to set sys lock for volume(V) snap(S) key(A)"
          "[0x0100 fault:#]"}},
        {"no hash, list",
         Setup::None,
         "KAVCSzHashAlloc",
         ERR_OUT_OF_MEMORY,
         Op::List,
         "[S]\nA=2\n",
         -1,
         ERR_OUT_OF_MEMORY,
         "fault",
         {}},
        {"keys not listed",
         Setup::None,
         "KAVCSzHashEnumKey",
         ERR_OUT_OF_MEMORY,
         Op::List,
         "[S]\nA=2\n",
         -1,
         ERR_OUT_OF_MEMORY,
         "fault",
         {"snapshot_delete_lock:# Failed enum hash to list[0x0100 fault:#]"}},
        {"count at its largest",
         Setup::None,
         nullptr,
         0,
         Op::Inc,
         "[S]\nA=4294967295\n",
         -1,
         ERR_SYSTEM,
         "snapshot_delete_lock",
         {"snapshot_delete_lock:# Failed to set sys lock for volume(V) snap(S) key(A)"
          "[0x2A00 snapshot_delete_lock:#]"}},
        {"release fails",
         Setup::None,
         "KAVCFileUnlockByFile",
         ERR_LOCK_FAILED,
         Op::Inc,
         "[S]\nA=1\n",
         1,
         0,
         nullptr,
         {}},
    };
    // Works on a copy of the line, so the table keeps its marks. The brackets are part of the
    // search text, which keeps a plain V or P elsewhere in a message from being replaced.
    auto fill = [&](std::string line) {
        for (auto [key, value] : {std::pair<std::string, std::string>{"(P)", "(" + SysPath() + ")"},
                                  {"(V)", "(" + vol().name() + ")"}}) {
            // Replaces until no mark is left. That ends only if the inserted text does not contain
            // the mark itself.
            for (size_t at; (at = line.find(key)) != std::string::npos;) {
                line.replace(at, key.size(), value);
            }
        }
        return line;
    };
    for (const auto &row : rows) {
        // Comes before the setup, because the setups remove, replace or add to what Prepare has
        // made.
        Prepare(row.before);
        switch (row.setup) {
            case Setup::None:
                break;
            // A file in the way is moved aside under the repair lock: a directory where
            // that lock belongs makes the repair impossible.
            case Setup::RunLockIsFile:
                kavitest::Shell("rm -rf /run/lock/volumesnap; mkdir " + std::string(kRepairLock));
                kavitest::WriteFile(kRunLock, "");
                break;
            case Setup::RunTmpIsFile:
                kavitest::Shell("rm -rf /run/volumesnap; mkdir " + std::string(kRepairLock));
                kavitest::WriteFile(kRunTmp, "");
                break;
            case Setup::SysIsDir:
                // The directory takes the name of the lock count file. The system lock can still
                // be taken, and the failure comes at the open.
                ASSERT_EQ(mkdir(SysPath().c_str(), 0777), 0);
                break;
        }
        kavitest::Log().Clear();
        Outcome out;
        {
            // The block keeps the fault to this one call; the clean-up and the file reads below
            // run after the scope has ended.
            fault::Scope scope;
            if (row.fault) {
                // The lock calls fail with 0, the rest with -1 (or NULL).
                bool lockCall = !strcmp(row.fault, "KAVCFileLockTimeByFile") ||
                                !strcmp(row.fault, "KAVCFileUnlockByFile");
                // For the section update the result also tells the phase that failed, and the
                // library words its line by it. A failed read gives "Failed to get section", a
                // failed write "Failed to set key-value" or "Failed to remove section".
                fault::Arm(row.fault, 1, lockCall ? 0 : row.faultResult, EIO, row.faultCode);
            }
            out = Call(row.op, V(), "S", "A");
        }
        // Prepare does not clear this path, so a directory left here would still block repairs in
        // later rows.
        kavitest::Shell("rm -rf " + std::string(kRepairLock));
        EXPECT_EQ(out.rc, row.rc) << row.name;
        if (row.module) {
            EXPECT_TRUE(ErrorIs(row.code, row.module)) << row.name;
        }
        std::vector<std::string> want;
        for (const auto &line : row.lines) want.push_back(fill(line));
        std::vector<std::string> got = LogLines();
        EXPECT_EQ(got, want) << row.name << "\nlog:\n" << Indented(got);
        // In the other setups there is no regular file at the system lock path whose bytes could
        // be compared.
        if (row.setup == Setup::None) {
            // Only the failed release let the increment through.
            const char *after = row.rc == 1 ? "[S]\nA=2\n" : row.before ? row.before : "";
            // This covers the largest count as well: an increment of 4294967295 is refused and the
            // value stays, where a plain addition would have wrapped it to 0.
            EXPECT_EQ(kavitest::ReadFile(SysPath()), after) << row.name;
        }
    }
}

// The system lock itself: writers hold it alone, readers share it, and a contended request
// waits up to 3 s. The holder here is this test thread on an open file of its own.
TEST_F(DeleteLockTest, SystemLockWaitsAndShares) {
    using Ms = std::chrono::milliseconds;
    struct Row {
        const char *name;
        // 1 holds the lock as a writer, alone; 0 holds it as a reader, which other readers may
        // share.
        int holdWrite;
        long releaseMs;  // the holder lets go after this long (-1: not during the call)
        Op op;
        int rc;
        // The bounds leave room for a busy machine and still tell the cases apart. A release after
        // 700 ms must give a call of at least 450 ms, yet under 2900 ms, so that it did not run
        // into the 3 s limit. A shared lock must be had within 1000 ms. Giving up must fall
        // between 2700 and 4500 ms.
        long minMs, maxMs;  // how long the call takes
    } rows[] = {
        {"increment waits for a writer", 1, 700, Op::Inc, 1, 450, 2900},
        {"increment waits for a reader", 0, 700, Op::Inc, 1, 450, 2900},
        {"get waits for a writer", 1, 700, Op::Get, 1, 450, 2900},
        {"get shares with a reader", 0, -1, Op::Get, 1, 0, 1000},
        {"list shares with a reader", 0, -1, Op::List, 1, 0, 1000},
        {"increment gives up after 3 s", 1, -1, Op::Inc, -1, 2700, 4500},
    };
    for (const auto &row : rows) {
        Prepare("[S]\nA=1\n");
        kavitest::Log().Clear();
        int handle = -1;
        // Fatal on failure, because without a held lock the times measured below would mean
        // nothing.
        ASSERT_NE(KAVCFileLockTimeByFile(LockPath().c_str(), row.holdWrite, 0, &handle), 0);
        std::thread releaser;
        if (row.releaseMs >= 0) {
            // The thread uses `row` and `handle` by reference. That holds because it is joined
            // before the loop body ends.
            releaser = std::thread([&] {
                std::this_thread::sleep_for(Ms(row.releaseMs));
                KAVCFileUnlockByFile(handle);
            });
        }
        // Taken after the releaser has started, whose sleep may already be running. The call can
        // therefore take a little less than 700 ms, which the lower bound allows for.
        auto t0 = std::chrono::steady_clock::now();
        Outcome out = Call(row.op, V(), "S", "A");
        long ms = std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - t0).count();
        // The handle is released exactly once: by the thread if one was started, otherwise here.
        // The join also makes sure that the lock is free before the next row removes the files.
        if (releaser.joinable()) {
            releaser.join();
        } else {
            KAVCFileUnlockByFile(handle);
        }
        EXPECT_EQ(out.rc, row.rc) << row.name;
        EXPECT_GE(ms, row.minMs) << row.name;
        EXPECT_LE(ms, row.maxMs) << row.name;
        std::vector<std::string> want;
        if (row.rc < 0) {
            // A lock that is not taken gives the same line twice, as in the injected case of the
            // failure test. The module is file_lock here, since the timeout is a real one.
            want.assign(2, "snapshot_delete_lock:# Failed to get lock [0x0500 file_lock:#]");
        }
        std::vector<std::string> got = LogLines();
        EXPECT_EQ(got, want) << row.name << "\nlog:\n" << Indented(got);
        // Only an increment that got the lock may change the count; the one that gave up after 3 s
        // leaves it at 1.
        EXPECT_EQ(kavitest::ReadFile(SysPath()),
                  row.rc == 1 && row.op == Op::Inc ? "[S]\nA=2\n" : "[S]\nA=1\n")
            << row.name;
    }
}

// Many processes, each with several threads, change one snapshot's counts for several
// initiators at once: every change counts, and the file stays well-formed.
TEST_F(DeleteLockTest, ConcurrentChangesLoseNoCount) {
    // 4 x 4 = 16 threads make 140 calls each, 2240 in all. A thread leaves 100 - 40 = 60 counts
    // behind, so 960 remain, and with the start values 0 to 15 each of the eight initiators ends
    // at 120.
    constexpr int kProcesses = 4, kThreads = 4, kIncrements = 100, kInitiators = 8;
    const std::string volName = vol().name();
    auto initiator = [](int i) { return "init" + std::to_string(i); };
    // Each thread increments round-robin from its own start and, after every fifth
    // increment, takes back the last two: 100 increments and 40 decrements, each decrement
    // of a count this thread placed, so none meets a count of 0.
    auto plan = [&](int seed, auto &&change) {
        // With seed 0 the rounds 0 to 4 increment init0 to init4, and round 4 then takes back
        // init4 and init3. The decrements run only from i = 4 on, so i - 1 + seed is never
        // negative.
        for (int i = 0; i < kIncrements; ++i) {
            change(true, (i + seed) % kInitiators);
            if (i % 5 == 4) {
                change(false, (i + seed) % kInitiators);
                change(false, (i - 1 + seed) % kInitiators);
            }
        }
    };
    // The same plan run in one thread on a plain map. Only sums are compared, so the order in
    // which the real calls interleave does not matter.
    std::map<std::string, long> expected;
    for (int p = 0; p < kProcesses; ++p) {
        for (int t = 0; t < kThreads; ++t) {
            plan(p * kThreads + t,
                 [&](bool inc, int who) { expected[initiator(who)] += inc ? 1 : -1; });
        }
    }

    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        // The threads are started in the children, after the fork, because a child of fork
        // inherits only the thread that called it.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Atomic because the four threads of this child count into it together.
            std::atomic<int> failures{0};
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t) {
                // The seed is computed and copied when the thread is created. The loop goes on
                // changing t, so a thread that read t by reference could see a later value.
                threads.emplace_back([&, seed = p * kThreads + t] {
                    plan(seed, [&](bool inc, int who) {
                        std::string init = initiator(who);
                        int rc =
                            inc ? KAVIVolumeSnapSysLockIncrement(volName.c_str(), "S", init.c_str())
                                : KAVIVolumeSnapSysLockDecrement(volName.c_str(), "S",
                                                                 init.c_str());
                        // Failures are counted, not checked with EXPECT: a test failure recorded
                        // in a child stays in the child's memory and would not reach the parent.
                        if (rc != 1) ++failures;
                    });
                });
            }
            for (auto &th : threads) th.join();
            // _exit ends the child without running the exit handlers and clean-up inherited from
            // the test program. An exit status keeps only 8 bits, so 256 failures would read as 0;
            // the cap at 100 prevents that.
            _exit(failures > 100 ? 100 : failures.load());
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = -1;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // The exit status on the next line has a meaning only if the child ended by itself and not
        // by a signal.
        EXPECT_TRUE(WIFEXITED(status)) << "child killed";
        EXPECT_EQ(WEXITSTATUS(status), 0) << "failed calls in one child";
    }

    // The file: the head, then one line per initiator, each once, with its exact count.
    std::string content = kavitest::ReadFile(SysPath());
    // rfind with position 0 looks only at the start of the text, so this checks that the file
    // begins with the head of section S.
    ASSERT_EQ(content.rfind("[S]\n", 0), 0u) << content;
    // A map, because the order of the keys depends on which thread came first and on keys that
    // dropped to 0 and were added again.
    std::map<std::string, long> got;
    // Starts behind the head, whose four characters are "[S]" and the newline.
    size_t pos = 4;
    while (pos < content.size()) {
        size_t nl = content.find('\n', pos);
        // Every line has to end in a newline, the last one included; a cut-off line ends the test
        // here.
        ASSERT_NE(nl, std::string::npos) << content;
        std::string line = content.substr(pos, nl - pos);
        size_t eq = line.find('=');
        ASSERT_NE(eq, std::string::npos) << content;
        // emplace reports false when the key is already there, so an initiator with two lines
        // fails even if one of them has the right count. A second section head would already have
        // failed at the missing "=".
        EXPECT_TRUE(got.emplace(line.substr(0, eq), std::stol(line.substr(eq + 1))).second)
            << content;
        pos = nl + 1;
    }
    EXPECT_EQ(got, expected) << content;
    for (const auto &[init, count] : expected) {
        // The counts are read once more through the library, so its reader has to agree with the
        // plain parsing above on the same file.
        EXPECT_EQ(static_cast<long>(Call(Op::Get, volName.c_str(), "S", init.c_str()).count), count)
            << init;
    }
    EXPECT_EQ(LogLines(), std::vector<std::string>{});
}

}  // namespace
