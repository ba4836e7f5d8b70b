// SPDX-License-Identifier: LGPL-2.1-or-later
// Every exported function against hostile arguments: null pointers, names that would leave
// their directory ("/", ".." ...), names with bytes the files give a meaning to (newline,
// "=", "]"), over-long and non-UTF-8 names, zero-size and one-byte buffers, attribute sets
// that could forge lines. Each call must give its documented failure, and the volume and
// the run-time tree under /run must be byte for byte as before.
#include <kavicore.h>
#include <kavivolumesnapshot.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "kavitest.h"
#include "tree_state.h"

namespace {

constexpr int kAnyCode = -1;       // the row checks only the result
constexpr int kSentinel = 0x7E57;  // preset before each call: "no code set" keeps it
constexpr char kInitiator[] = "svc";
// The name SetUp puts a delete lock on. No snapshot of this name is made, which works because
// locks are kept by name alone, and it leaves snap_ without a lock. Rows that try bad initiators
// or null arguments against an existing lock use it.
constexpr char kLocked[] = "GMT-2000.01.01-00.00.00";

// One call with the outcome it must have. The name goes into the trace and the failure text, so it
// should tell rows apart. The closure often refers to locals of the test that built it (buffers,
// lists, hashes), so rows have to be run before those locals are freed or go out of scope.
struct Row {
    std::string name;
    std::function<int()> call;
    int want;
    // ERR_BAD_ARGUMENT where the call must report a refusal, kSentinel where it must leave the
    // error state alone, or kAnyCode where only the result counts.
    int code;
};

// The label stands in for the text in row names, so control bytes and 4096-character names stay
// out of the failure output. The text is a std::string because the long entries are built at run
// time.
struct Named {
    const char *label;
    std::string text;
};

// Names that are not one path component: refused before anything is touched.
const std::vector<Named> &UnsafeNames() {
    // Built on first use and kept for the whole run, so the returned reference stays valid. The
    // two long entries sit at the Linux limits: a path component may have 255 bytes, so 256 is one
    // too many, and 4096 is PATH_MAX, which already counts the terminating null.
    static const std::vector<Named> names = {
        {"empty", ""},
        {"dot", "."},
        {"dotdot", ".."},
        {"slash", "a/b"},
        {"parent", "../x"},
        {"root", "/"},
        {"long256", std::string(256, 'n')},
        {"long4096", std::string(4096, 'n')},
    };
    return names;
}

// One path component, but with bytes the metadata and lock files give a meaning to, or
// not text at all. No volume or snapshot carries such a name.
const std::vector<Named> &OddNames() {
    // None of these contains a slash or is a dot name, and all are short, so they get past a check
    // for a single path component and reach the code behind it. The bytes 0xff and 0xfe occur in
    // no valid UTF-8 text.
    static const std::vector<Named> names = {
        {"newline", "a\nb"}, {"equals", "a=b"},           {"bracket", "a]b"},
        {"head", "[x]"},     {"nonutf8", "\xff\xfe\x80"}, {"cr", "a\rb"},
    };
    return names;
}

// Builds a hash from the pairs in the order given. The caller owns the result and frees it with
// KAVCSzHashFree. The setter gets the address of the pointer, so h has to be read again after each
// call, as the return does.
KAVCSzHash *HashOf(std::initializer_list<std::pair<const char *, const char *>> kv) {
    KAVCSzHash *h = KAVCSzHashAlloc(16);
    for (const auto &[k, v] : kv) KAVCSzHashSetValue(&h, k, v);
    return h;
}

class BadInputTest : public kavitest::SandboxTest {
  protected:
    void SetUp() override {
        // A fatal failure or a skip in the base SetUp only returns from that function, so the next
        // line has to ask for it. Without that check the platform calls below would run with no
        // sandbox volume behind them.
        kavitest::SandboxTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        // Something to lose: a snapshot (of a past second, so that a creation tried here
        // meets no name of its own second) with its section, a delete lock, every
        // run-time directory and lock file in place.
        snap_ = "GMT-2001.02.03-04.05.06";
        // The subvolume comes before its metadata section, so the seeded state is a complete
        // snapshot: a directory to lose and a section to lose. The tests rely on both being there,
        // for example when a small buffer is tried on a metadata path that already exists.
        kavitest::MakeSnapshotSubvolume(vol(), snap_);
        KAVCSzHash *attrs = HashOf({{"hide", "false"}, {"desc", "seed"}});
        ASSERT_EQ(KAVIVolumeSnapMetaSectionAdd(vol().c_name(), snap_.c_str(), attrs), 0);
        KAVCSzHashFree(attrs);
        ASSERT_EQ(KAVIVolumeSnapSysLockIncrement(vol().c_name(), kLocked, kInitiator), 1);
        unsigned int count = 0;
        // Asks about snap_, while the lock above is on kLocked, so this is a lookup of a snapshot
        // without a lock and 1 is the result expected for it. It runs here, before RunRows takes
        // its first picture, so that any file or directory the lookup leaves under /run is part of
        // the starting state and is not taken for damage by a row.
        ASSERT_EQ(KAVIVolumeSnapSysLockGet(vol().c_name(), snap_.c_str(), kInitiator, &count), 1);
    }

    // Runs every row: result, error code, nothing changed on disk.
    void RunRows(const std::vector<Row> &rows) {
        // Both trees are watched because the library keeps state in both: snapshots and metadata
        // on the volume, locks under /run.
        const std::vector<std::string> roots = {vol().root(), "/run"};
        // Taken once for all rows, not once per row: every row must leave the disk in the state
        // the first one found. The tests therefore put into rows only calls that are expected to
        // change nothing.
        const treestate::Tree before = treestate::Take(roots);
        for (const Row &row : rows) {
            SCOPED_TRACE(row.name);
            // Set again for every row, since the error state outlives a call. Otherwise a row
            // could pass on the ERR_BAD_ARGUMENT left by the row before it, and a call that sets
            // no code could not be told from one that does.
            KAVCErrSetEx(kSentinel, "badinput", 0);
            const int got = row.call();
            EXPECT_EQ(got, row.want) << row.name;
            if (row.code != kAnyCode) {
                EXPECT_EQ(KAVCErrGet(), row.code) << row.name;
            }
            // The whole of both trees is read again after each row, which ties a change to the
            // call that made it. The cost grows with the number of rows times the size of the
            // trees, so the seeded state is best kept small.
            const std::string diff = treestate::Diff(before, treestate::Take(roots));
            // Fatal, unlike the two checks above: once the disk differs from the starting picture,
            // all later rows would report the same difference. The assertion returns from RunRows
            // only, so the calling test still goes on to free its containers.
            ASSERT_EQ(diff, "") << row.name << " changed the disk:\n" << diff;
        }
        // Reached only when no row changed the disk, so a run that stopped early adds nothing to
        // the total.
        tried_ += rows.size();
    }

    // Set in SetUp and left alone afterwards: the tests hold its c_str() in S for as long as their
    // rows run, and assigning to it would leave that pointer dangling.
    std::string snap_;
    // Static because GoogleTest builds a new fixture object for each test, while this total runs
    // across the tests of one process. The last test reports it.
    static size_t tried_;
};
size_t BadInputTest::tried_ = 0;

// Null pointers, one parameter at a time, for every function that takes one.
TEST_F(BadInputTest, NullPointersAreRefused) {
    // A local copy that outlives the rows, because V points into it and the closures read V when
    // they are run, not when they are built.
    const std::string v = vol().name();
    const char *V = v.c_str();
    const char *S = snap_.c_str();
    char buf[4096];
    int type = 0;
    time_t t = 0;
    unsigned int count = 0;
    unsigned long long size = 0;
    KAVCSzList *list = KAVCSzListAlloc(8);
    KAVCSzHash *hash = KAVCSzHashAlloc(8);
    // Lets DefaultAttr be tried in two ways: with no address at all, and with a good address that
    // holds a null hash. Both must be refused.
    KAVCSzHash *empty = nullptr;
    KAVCMResult *mr = KAVCMResultAlloc();
    // Gives the list one real snapshot name, so the Delete rows are refused for their null
    // argument and not for an empty list. It also means that a Delete that went ahead would remove
    // the seeded snapshot and show up in the tree comparison.
    KAVCSzListPush(&list, S);
    constexpr int B = ERR_BAD_ARGUMENT;
    // Each row makes one argument null and keeps the others usable, so a refusal can be put down
    // to that argument. Create also gets null attributes, which is no case of its own here. The
    // create flags are 1, so a call that slipped past its check would leave something to find on
    // disk. Two functions differ from the rest by setting no code: CheckFileExist answers 0 for a
    // null path, and DeleteSubVol gives -1.
    const std::vector<Row> rows = {
        {"CheckSupport vol", [&] { return KAVIVolumeSnapCheckSupport(nullptr, &type); }, -1, B},
        {"GetOrCreateSnapDir vol",
         [&] { return KAVIVolumeSnapGetOrCreateSnapDir(nullptr, buf, 4096, 1); }, -1, B},
        {"GetOrCreateSnapDir buf",
         [&] { return KAVIVolumeSnapGetOrCreateSnapDir(V, nullptr, 4096, 1); }, -1, B},
        {"SubvolumeWithVolume vol",
         [&] { return KAVISnapGetOrCreateSubvolumeWithVolume(nullptr, "x", buf, 4096, 1); }, -1, B},
        {"SubvolumeWithVolume dir",
         [&] { return KAVISnapGetOrCreateSubvolumeWithVolume(V, nullptr, buf, 4096, 1); }, -1, B},
        {"SubvolumeWithVolume buf",
         [&] { return KAVISnapGetOrCreateSubvolumeWithVolume(V, "x", nullptr, 4096, 1); }, -1, B},
        {"GetOrCreateSubvolume vol",
         [&] { return VolumeSnapGetOrCreateSubvolume(nullptr, "x", buf, 4096, 1); }, -1, B},
        {"GetOrCreateSubvolume dir",
         [&] { return VolumeSnapGetOrCreateSubvolume(V, nullptr, buf, 4096, 1); }, -1, B},
        {"GetOrCreateSubvolume buf",
         [&] { return VolumeSnapGetOrCreateSubvolume(V, "x", nullptr, 4096, 1); }, -1, B},
        {"GetSnapPath vol", [&] { return KAVIVolumeSnapGetSnapPath(nullptr, S, buf, 4096); }, -1,
         B},
        {"GetSnapPath snap", [&] { return KAVIVolumeSnapGetSnapPath(V, nullptr, buf, 4096); }, -1,
         B},
        {"GetSnapPath buf", [&] { return KAVIVolumeSnapGetSnapPath(V, S, nullptr, 4096); }, -1, B},
        {"CheckFileExist path", [&] { return VolumeSnapCheckFileExist(nullptr); }, 0, kSentinel},
        {"LockMetaFile vol", [&] { return KAVIVolumeSnapLockMetaFile(nullptr, 1); }, -1, B},
        {"MetaGetOrCreateFile vol",
         [&] { return VolumeSnapMetaGetOrCreateFile(nullptr, buf, 4096, 1); }, -1, B},
        {"MetaGetOrCreateFile buf",
         [&] { return VolumeSnapMetaGetOrCreateFile(V, nullptr, 4096, 1); }, -1, B},
        {"MetaSectionAdd vol", [&] { return KAVIVolumeSnapMetaSectionAdd(nullptr, "n", hash); }, -1,
         B},
        {"MetaSectionAdd snap", [&] { return KAVIVolumeSnapMetaSectionAdd(V, nullptr, hash); }, -1,
         B},
        {"MetaSectionAdd hash", [&] { return KAVIVolumeSnapMetaSectionAdd(V, "n", nullptr); }, -1,
         B},
        {"MetaSectionDel vol", [&] { return VolumeSnapMetaSectionDel(nullptr, S, 1); }, -1, B},
        {"MetaSectionDel snap", [&] { return VolumeSnapMetaSectionDel(V, nullptr, 1); }, -1, B},
        {"List vol", [&] { return KAVIVolumeSnapList(nullptr, &list); }, -1, B},
        {"List list", [&] { return KAVIVolumeSnapList(V, nullptr); }, -1, B},
        {"AttrGet vol", [&] { return KAVIVolumeSnapAttrGet(nullptr, S, "hide", buf, 1024); }, -1,
         B},
        {"AttrGet snap", [&] { return KAVIVolumeSnapAttrGet(V, nullptr, "hide", buf, 1024); }, -1,
         B},
        {"AttrGet key", [&] { return KAVIVolumeSnapAttrGet(V, S, nullptr, buf, 1024); }, -1, B},
        {"AttrGet value", [&] { return KAVIVolumeSnapAttrGet(V, S, "hide", nullptr, 1024); }, -1,
         B},
        {"AttrSet vol", [&] { return KAVIVolumeSnapAttrSet(nullptr, S, "desc", "x"); }, -1, B},
        {"AttrSet snap", [&] { return KAVIVolumeSnapAttrSet(V, nullptr, "desc", "x"); }, -1, B},
        {"AttrSet key", [&] { return KAVIVolumeSnapAttrSet(V, S, nullptr, "x"); }, -1, B},
        {"AttrSet value", [&] { return KAVIVolumeSnapAttrSet(V, S, "desc", nullptr); }, -1, B},
        {"AttrDelete vol", [&] { return KAVIVolumeSnapAttrDelete(nullptr, S, "desc"); }, -1, B},
        {"AttrDelete snap", [&] { return KAVIVolumeSnapAttrDelete(V, nullptr, "desc"); }, -1, B},
        {"AttrDelete key", [&] { return KAVIVolumeSnapAttrDelete(V, S, nullptr); }, -1, B},
        {"AttrList vol", [&] { return KAVIVolumeSnapAttrList(nullptr, S, &hash); }, -1, B},
        {"AttrList snap", [&] { return KAVIVolumeSnapAttrList(V, nullptr, &hash); }, -1, B},
        {"AttrList hash", [&] { return KAVIVolumeSnapAttrList(V, S, nullptr); }, -1, B},
        {"AttrMultiSet vol", [&] { return KAVIVolumeSnapAttrMultiSet(nullptr, S, hash); }, -1, B},
        {"AttrMultiSet snap", [&] { return KAVIVolumeSnapAttrMultiSet(V, nullptr, hash); }, -1, B},
        {"AttrMultiSet hash", [&] { return KAVIVolumeSnapAttrMultiSet(V, S, nullptr); }, -1, B},
        {"DefaultAttr address", [&] { return KAVIVolumeSnapDefaultAttr(nullptr); }, -1, B},
        {"DefaultAttr null hash", [&] { return KAVIVolumeSnapDefaultAttr(&empty); }, -1, B},
        {"GetSnapSize vol", [&] { return KAVIVolumeGetSnapSize(nullptr, S, &size); }, -1, B},
        {"GetSnapSize snap", [&] { return KAVIVolumeGetSnapSize(V, nullptr, &size); }, -1, B},
        {"GetSnapSize out", [&] { return KAVIVolumeGetSnapSize(V, S, nullptr); }, -1, B},
        {"CheckReachMax vol", [&] { return KAVIVolumeSnapCheckReachMaxSnapshot(nullptr); }, -1, B},
        {"Create vol", [&] { return KAVIVolumeSnapCreate(nullptr, buf, 64, nullptr); }, -1, B},
        {"FillSubvolInfo vol", [&] { return VolumeSnapFillSubvolInfo(nullptr, S, &hash); }, -1, B},
        {"FillSubvolInfo snap", [&] { return VolumeSnapFillSubvolInfo(V, nullptr, &hash); }, -1, B},
        {"FillSubvolInfo hash", [&] { return VolumeSnapFillSubvolInfo(V, S, nullptr); }, -1, B},
        {"VolumeSnapTimeGet name", [&] { return VolumeSnapTimeGet(nullptr, &t); }, -1, B},
        {"VolumeSnapTimeGet out", [&] { return VolumeSnapTimeGet(S, nullptr); }, -1, B},
        {"KAVIVolumeSnapTimeGet name", [&] { return KAVIVolumeSnapTimeGet(nullptr, &t); }, -1, B},
        {"KAVIVolumeSnapTimeGet out", [&] { return KAVIVolumeSnapTimeGet(S, nullptr); }, -1, B},
        {"GetLatest vol", [&] { return KAVIVolumeSnapGetLatest(nullptr, buf, 64); }, -1, B},
        {"GetLatest buf", [&] { return KAVIVolumeSnapGetLatest(V, nullptr, 64); }, -1, B},
        {"SysLockIncrement vol",
         [&] { return KAVIVolumeSnapSysLockIncrement(nullptr, S, kInitiator); }, -1, B},
        {"SysLockIncrement snap",
         [&] { return KAVIVolumeSnapSysLockIncrement(V, nullptr, kInitiator); }, -1, B},
        {"SysLockIncrement initiator",
         [&] { return KAVIVolumeSnapSysLockIncrement(V, S, nullptr); }, -1, B},
        {"SysLockDecrement vol",
         [&] { return KAVIVolumeSnapSysLockDecrement(nullptr, kLocked, kInitiator); }, -1, B},
        {"SysLockDecrement snap",
         [&] { return KAVIVolumeSnapSysLockDecrement(V, nullptr, kInitiator); }, -1, B},
        {"SysLockDecrement initiator",
         [&] { return KAVIVolumeSnapSysLockDecrement(V, kLocked, nullptr); }, -1, B},
        {"SysLockRemove vol",
         [&] { return KAVIVolumeSnapSysLockRemove(nullptr, kLocked, kInitiator); }, -1, B},
        {"SysLockRemove snap", [&] { return KAVIVolumeSnapSysLockRemove(V, nullptr, kInitiator); },
         -1, B},
        {"SysLockRemove initiator",
         [&] { return KAVIVolumeSnapSysLockRemove(V, kLocked, nullptr); }, -1, B},
        {"SysLockGet vol", [&] { return KAVIVolumeSnapSysLockGet(nullptr, S, kInitiator, &count); },
         -1, B},
        {"SysLockGet snap",
         [&] { return KAVIVolumeSnapSysLockGet(V, nullptr, kInitiator, &count); }, -1, B},
        {"SysLockGet initiator", [&] { return KAVIVolumeSnapSysLockGet(V, S, nullptr, &count); },
         -1, B},
        {"SysLockGet count", [&] { return KAVIVolumeSnapSysLockGet(V, S, kInitiator, nullptr); },
         -1, B},
        {"SysLockInitiatorList vol",
         [&] { return KAVIVolumeSnapSysLockInitiatorList(nullptr, S, &list); }, -1, B},
        {"SysLockInitiatorList snap",
         [&] { return KAVIVolumeSnapSysLockInitiatorList(V, nullptr, &list); }, -1, B},
        {"SysLockInitiatorList list",
         [&] { return KAVIVolumeSnapSysLockInitiatorList(V, S, nullptr); }, -1, B},
        {"Delete vol", [&] { return KAVIVolumeSnapDelete(nullptr, list, &mr); }, -1, B},
        {"Delete list", [&] { return KAVIVolumeSnapDelete(V, nullptr, &mr); }, -1, B},
        {"Delete result", [&] { return KAVIVolumeSnapDelete(V, list, nullptr); }, -1, B},
        {"DeleteSubVolWithSubVolList dir",
         [&] { return VolumeBtrfsDeleteSubVolWithSubVolList(nullptr, list); }, -1, B},
        {"DeleteSubVolWithSubVolList list",
         [&] { return VolumeBtrfsDeleteSubVolWithSubVolList(vol().snapDir().c_str(), nullptr); },
         -1, B},
        {"DeleteSubVol path", [&] { return KAVIVolumeSnapDeleteSubVol(nullptr); }, -1, kSentinel},
    };
    // Has to come before the frees: the closures refer to list, hash and mr by reference, and some
    // pass the address of the pointer, so what is freed below is whatever the pointers hold after
    // the last row.
    RunRows(rows);
    KAVCSzListFree(list);
    KAVCSzHashFree(hash);
    KAVCMResultFree(mr);
}

// A function with the name parameter it is tried on; `odd` is the documented result for a
// name that is one path component but names nothing (kSkipOdd: such a name is valid input
// that would rightly change the disk, e.g. a lock placed on any name).
constexpr int kSkipOdd = 99;
// The closure fixes every argument but the name under test. The field odd applies to the names of
// OddNames only; for those of UnsafeNames the result is the same everywhere, -1 with
// ERR_BAD_ARGUMENT, and Cross fills it in.
struct NameUse {
    const char *label;
    std::function<int(const char *)> call;
    int odd;
};

// Pairs every function with every bad name. With 8 unsafe and 6 odd names a use gives 14 rows, or
// 8 when it is marked kSkipOdd. A name added to either list is thus tried on all functions at
// once, and its outcome must fit the odd value of each use that is not skipped.
std::vector<Row> Cross(const std::vector<NameUse> &uses) {
    std::vector<Row> rows;
    for (const NameUse &use : uses) {
        for (const Named &n : UnsafeNames()) {
            // The closure holds its own copies of the call and the text, so the row does not
            // depend on the vector of uses. The inner call may still refer to locals of the test,
            // and these must live until the row has run. The label and the name make up the row
            // name, for example "List dotdot".
            rows.push_back({std::string(use.label) + " " + n.label,
                            [call = use.call, text = n.text] { return call(text.c_str()); }, -1,
                            ERR_BAD_ARGUMENT});
        }
        if (use.odd == kSkipOdd) continue;
        for (const Named &n : OddNames()) {
            // An odd name passes the path check and then finds nothing, so the code is left open
            // and only the result is compared.
            rows.push_back({std::string(use.label) + " " + n.label,
                            [call = use.call, text = n.text] { return call(text.c_str()); },
                            use.odd, kAnyCode});
        }
    }
    return rows;
}

TEST_F(BadInputTest, VolumeNamesThatLeaveTheRootOrNameNothing) {
    const char *S = snap_.c_str();
    char buf[4096];
    int type = 0;
    unsigned int count = 0;
    unsigned long long size = 0;
    KAVCSzList *list = KAVCSzListAlloc(8);
    // Names the seeded snapshot, so a Delete whose bad volume name somehow led back to the real
    // volume would have something to remove, and the tree comparison would show it.
    KAVCSzListPush(&list, S);
    KAVCSzHash *hash = HashOf({{"desc", "x"}});
    KAVCMResult *mr = KAVCMResultAlloc();
    // Only the volume name is bad; the snapshot, keys and buffers are good. For an odd name, which
    // no volume has, most calls fail with -1, but GetOrCreateSubvolume, List, CheckReachMax and
    // GetLatest answer 0. Note that GetOrCreateSubvolume and SubvolumeWithVolume get the same
    // arguments and still differ, 0 against -1. The calls that work on locks are skipped for odd
    // names because those are valid input to them.
    const std::vector<NameUse> uses = {
        {"CheckSupport", [&](const char *v) { return KAVIVolumeSnapCheckSupport(v, &type); }, -1},
        {"GetOrCreateSnapDir",
         [&](const char *v) { return KAVIVolumeSnapGetOrCreateSnapDir(v, buf, 4096, 1); }, -1},
        {"SubvolumeWithVolume",
         [&](const char *v) {
             return KAVISnapGetOrCreateSubvolumeWithVolume(v, "x", buf, 4096, 1);
         },
         -1},
        {"GetOrCreateSubvolume",
         [&](const char *v) { return VolumeSnapGetOrCreateSubvolume(v, "x", buf, 4096, 1); }, 0},
        {"GetSnapPath", [&](const char *v) { return KAVIVolumeSnapGetSnapPath(v, S, buf, 4096); },
         -1},
        {"LockMetaFile", [&](const char *v) { return KAVIVolumeSnapLockMetaFile(v, 1); }, kSkipOdd},
        {"MetaGetOrCreateFile",
         [&](const char *v) { return VolumeSnapMetaGetOrCreateFile(v, buf, 4096, 1); }, -1},
        {"MetaSectionAdd",
         [&](const char *v) { return KAVIVolumeSnapMetaSectionAdd(v, "n", hash); }, -1},
        {"MetaSectionDel", [&](const char *v) { return VolumeSnapMetaSectionDel(v, S, 1); }, -1},
        {"List", [&](const char *v) { return KAVIVolumeSnapList(v, &list); }, 0},
        {"AttrGet", [&](const char *v) { return KAVIVolumeSnapAttrGet(v, S, "hide", buf, 1024); },
         -1},
        {"AttrSet", [&](const char *v) { return KAVIVolumeSnapAttrSet(v, S, "desc", "x"); }, -1},
        {"AttrDelete", [&](const char *v) { return KAVIVolumeSnapAttrDelete(v, S, "desc"); }, -1},
        {"AttrList", [&](const char *v) { return KAVIVolumeSnapAttrList(v, S, &hash); }, -1},
        {"AttrMultiSet", [&](const char *v) { return KAVIVolumeSnapAttrMultiSet(v, S, hash); }, -1},
        {"GetSnapSize", [&](const char *v) { return KAVIVolumeGetSnapSize(v, S, &size); }, -1},
        {"CheckReachMax", [&](const char *v) { return KAVIVolumeSnapCheckReachMaxSnapshot(v); }, 0},
        {"Create", [&](const char *v) { return KAVIVolumeSnapCreate(v, buf, 64, nullptr); }, -1},
        {"FillSubvolInfo", [&](const char *v) { return VolumeSnapFillSubvolInfo(v, S, &hash); },
         -1},
        {"GetLatest", [&](const char *v) { return KAVIVolumeSnapGetLatest(v, buf, 64); }, 0},
        {"SysLockIncrement",
         [&](const char *v) { return KAVIVolumeSnapSysLockIncrement(v, S, kInitiator); }, kSkipOdd},
        {"SysLockDecrement",
         [&](const char *v) { return KAVIVolumeSnapSysLockDecrement(v, S, kInitiator); }, kSkipOdd},
        {"SysLockRemove",
         [&](const char *v) { return KAVIVolumeSnapSysLockRemove(v, S, kInitiator); }, kSkipOdd},
        {"SysLockGet",
         [&](const char *v) { return KAVIVolumeSnapSysLockGet(v, S, kInitiator, &count); },
         kSkipOdd},
        {"SysLockInitiatorList",
         [&](const char *v) { return KAVIVolumeSnapSysLockInitiatorList(v, S, &list); }, kSkipOdd},
        {"Delete", [&](const char *v) { return KAVIVolumeSnapDelete(v, list, &mr); }, -1},
    };
    // The temporary vector of rows lives until RunRows returns. List, AttrList, FillSubvolInfo and
    // Delete get the addresses of list, hash and mr, so the frees below must follow the run and
    // use the pointers as the calls left them.
    RunRows(Cross(uses));
    KAVCSzListFree(list);
    KAVCSzHashFree(hash);
    KAVCMResultFree(mr);
}

TEST_F(BadInputTest, SnapshotNamesThatLeaveTheDirectoryOrNameNothing) {
    const std::string v = vol().name();
    const char *V = v.c_str();
    // A copy kept for the rows: the subvolume deletion takes the directory as a C string, and the
    // closure reads it from here when it runs.
    const std::string dir = vol().snapDir();
    char buf[4096];
    time_t t = 0;
    unsigned int count = 0;
    unsigned long long size = 0;
    KAVCSzList *holders = KAVCSzListAlloc(8);
    KAVCSzHash *hash = HashOf({{"desc", "x"}});
    // Kept apart from hash: AttrList and FillSubvolInfo are given this one to fill, while hash is
    // input to MetaSectionAdd and AttrMultiSet and should still hold its single desc entry
    // whichever rows ran before.
    KAVCSzHash *out = KAVCSzHashAlloc(8);
    KAVCMResult *mr = KAVCMResultAlloc();
    // Wraps one name in a new list for the functions that take lists. The caller frees it.
    auto one = [](const char *s) {
        KAVCSzList *l = KAVCSzListAlloc(4);
        KAVCSzListPush(&l, s);
        return l;
    };
    // The volume is real here, so an odd name simply matches no snapshot. The create flag is 0 in
    // the two subvolume calls, since with 1 an odd name would rightly be created; for the absent
    // directory one then answers 1 and the other 0. MetaSectionAdd skips the odd names, as some of
    // them may be stored. The time getters are not called for the empty name: their closures
    // answer -1 themselves.
    const std::vector<NameUse> uses = {
        {"GetSnapPath", [&](const char *s) { return KAVIVolumeSnapGetSnapPath(V, s, buf, 4096); },
         0},
        {"SubvolumeWithVolume dir",
         [&](const char *s) { return KAVISnapGetOrCreateSubvolumeWithVolume(V, s, buf, 4096, 0); },
         1},
        {"GetOrCreateSubvolume dir",
         [&](const char *s) { return VolumeSnapGetOrCreateSubvolume(V, s, buf, 4096, 0); }, 0},
        {"MetaSectionAdd", [&](const char *s) { return KAVIVolumeSnapMetaSectionAdd(V, s, hash); },
         kSkipOdd},
        {"MetaSectionDel", [&](const char *s) { return VolumeSnapMetaSectionDel(V, s, 1); }, -1},
        {"AttrGet", [&](const char *s) { return KAVIVolumeSnapAttrGet(V, s, "hide", buf, 1024); },
         -1},
        {"AttrSet", [&](const char *s) { return KAVIVolumeSnapAttrSet(V, s, "desc", "x"); }, -1},
        {"AttrDelete", [&](const char *s) { return KAVIVolumeSnapAttrDelete(V, s, "desc"); }, -1},
        {"AttrList", [&](const char *s) { return KAVIVolumeSnapAttrList(V, s, &out); }, 0},
        {"AttrMultiSet", [&](const char *s) { return KAVIVolumeSnapAttrMultiSet(V, s, hash); }, -1},
        {"GetSnapSize", [&](const char *s) { return KAVIVolumeGetSnapSize(V, s, &size); }, -1},
        {"FillSubvolInfo", [&](const char *s) { return VolumeSnapFillSubvolInfo(V, s, &out); }, -1},
        {"VolumeSnapTimeGet", [&](const char *s) { return s[0] ? VolumeSnapTimeGet(s, &t) : -1; },
         -1},
        {"KAVIVolumeSnapTimeGet",
         [&](const char *s) { return s[0] ? KAVIVolumeSnapTimeGet(s, &t) : -1; }, -1},
        {"Delete",
         [&](const char *s) {
             // A new list for each call, freed before the closure returns, so no row sees what an
             // earlier Delete did to its list. The result is saved first because the free comes
             // between the call and the return.
             KAVCSzList *l = one(s);
             int rc = KAVIVolumeSnapDelete(V, l, &mr);
             KAVCSzListFree(l);
             return rc;
         },
         -1},
        {"DeleteSubVolWithSubVolList",
         [&](const char *s) {
             // Same pattern as Delete, but one level lower: this function gets the directory and
             // the names directly, so it has to refuse a name such as "../x" itself and cannot
             // lean on a check of the volume.
             KAVCSzList *l = one(s);
             int rc = VolumeBtrfsDeleteSubVolWithSubVolList(dir.c_str(), l);
             KAVCSzListFree(l);
             return rc;
         },
         -1},
    };
    std::vector<Row> rows;
    // The loop keeps the temporary vector alive to its end, so its rows can be changed in place
    // and then moved out. Both prefixes have to be tested, since a name starting with
    // "KAVIVolumeSnapTimeGet" does not start with "VolumeSnapTimeGet".
    for (Row &r : Cross(uses)) {
        // The time getters take any text: only the null check applies to them, and names
        // that do not convert are their ordinary failure (no bad argument).
        if (r.name.rfind("VolumeSnapTimeGet", 0) == 0 ||
            r.name.rfind("KAVIVolumeSnapTimeGet", 0) == 0)
            r.code = kAnyCode;
        rows.push_back(std::move(r));
    }
    // Delete locks take any snapshot name ("a/b" and ".." included: they are sections of the
    // lock file, never paths); refused are only the names the file cannot store.
    for (const char *s : {"a\nb", "a]b", "a\rb", ""}) {
        // The pointer s is captured by value because the loop variable is gone by the time the
        // rows run; it points to a string literal, which stays. The other names are captured by
        // reference and live to the end of the test.
        rows.push_back({std::string("SysLockIncrement snap ") + (s[0] ? s : "empty"),
                        [&, s] { return KAVIVolumeSnapSysLockIncrement(V, s, kInitiator); }, -1,
                        ERR_BAD_ARGUMENT});
        rows.push_back({std::string("SysLockInitiatorList snap ") + (s[0] ? s : "empty"),
                        [&, s] { return KAVIVolumeSnapSysLockInitiatorList(V, s, &holders); }, -1,
                        ERR_BAD_ARGUMENT});
    }
    // Initiators are stored as keys in the lock file, so they may not be empty or hold "=" or a
    // line break. The characters "#", ";" and "[" are tried in first place, where they would turn
    // the line into a comment or a section head.
    for (const char *i : {"", "a=b", "a\nb", "a\rb", "#c", ";c", "[c"}) {
        // The four calls that take an initiator, all aimed at kLocked, which does hold a lock of
        // kInitiator. A call that accepted a bad initiator and then touched the lock file would
        // show up in the tree comparison.
        for (auto [label, fn] : std::vector<std::pair<const char *, std::function<int()>>>{
                 {"SysLockIncrement",
                  [&, i] { return KAVIVolumeSnapSysLockIncrement(V, kLocked, i); }},
                 {"SysLockDecrement",
                  [&, i] { return KAVIVolumeSnapSysLockDecrement(V, kLocked, i); }},
                 {"SysLockRemove", [&, i] { return KAVIVolumeSnapSysLockRemove(V, kLocked, i); }},
                 {"SysLockGet", [&, i] { return KAVIVolumeSnapSysLockGet(V, kLocked, i, &count); }},
             }) {
            // The row takes a copy of fn, because the vector of pairs lasts only for this pass of
            // the outer loop. The brackets in the row name make the empty initiator visible.
            rows.push_back(
                {std::string(label) + " initiator [" + i + "]", fn, -1, ERR_BAD_ARGUMENT});
        }
    }
    RunRows(rows);
    KAVCSzListFree(holders);
    KAVCSzHashFree(hash);
    KAVCSzHashFree(out);
    KAVCMResultFree(mr);
}

// Buffers of 0 and 1 bytes, and buffers that cut a path in the middle: refused, or filled
// with a cut copy, but never acted on as another path.
TEST_F(BadInputTest, SmallBuffersNeverRedirect) {
    const std::string v = vol().name();
    const char *V = v.c_str();
    const char *S = snap_.c_str();
    char buf[4096];
    constexpr int B = ERR_BAD_ARGUMENT;
    // Size 0 leaves no room even for the terminating null and is refused as a bad argument. Size 1
    // is accepted: the calls give their normal success results, 0 for AttrGet and 1 for GetLatest,
    // and set no code, so a cut value is not reported as an error.
    std::vector<Row> rows = {
        {"GetOrCreateSnapDir 0", [&] { return KAVIVolumeSnapGetOrCreateSnapDir(V, buf, 0, 1); }, -1,
         B},
        {"SubvolumeWithVolume 0",
         [&] { return KAVISnapGetOrCreateSubvolumeWithVolume(V, "x", buf, 0, 1); }, -1, B},
        {"GetOrCreateSubvolume 0",
         [&] { return VolumeSnapGetOrCreateSubvolume(V, "x", buf, 0, 1); }, -1, B},
        {"GetSnapPath 0", [&] { return KAVIVolumeSnapGetSnapPath(V, S, buf, 0); }, -1, B},
        {"MetaGetOrCreateFile 0", [&] { return VolumeSnapMetaGetOrCreateFile(V, buf, 0, 1); }, -1,
         B},
        {"AttrGet 0", [&] { return KAVIVolumeSnapAttrGet(V, S, "hide", buf, 0); }, -1, B},
        {"GetLatest 0", [&] { return KAVIVolumeSnapGetLatest(V, buf, 0); }, -1, B},
        {"AttrGet 1", [&] { return KAVIVolumeSnapAttrGet(V, S, "hide", buf, 1); }, 0, kSentinel},
        {"GetLatest 1", [&] { return KAVIVolumeSnapGetLatest(V, buf, 1); }, 1, kSentinel},
    };
    // Cut lengths: 1 byte, inside the volume name, inside "@volumesnap", inside the file or
    // snapshot name. The caller gets a cut copy; the work is done on the whole path.
    const size_t full = vol().metaPath().size() + 1;
    // With its terminating null, a buffer of 3 bytes holds two characters, one of root + 3 bytes
    // holds the volume root and two characters more, and one the size of the snapshot directory
    // path loses just the last character of that path.
    for (size_t cb :
         {size_t{1}, size_t{3}, vol().root().size() + 3, vol().snapDir().size(), full - 3}) {
        const std::string c = " cb=" + std::to_string(cb);
        // The directory exists from SetUp and the create flag is 1, so the right outcome is to
        // find it and change nothing. If the call worked on the cut text instead, it would miss
        // the directory and try to make another one.
        rows.push_back({"SubvolumeWithVolume" + c,
                        [&, cb] {
                            return KAVISnapGetOrCreateSubvolumeWithVolume(V, "@volumesnap", buf, cb,
                                                                          1);
                        },
                        1, kSentinel});
        rows.push_back(
            {"GetOrCreateSubvolume" + c,
             [&, cb] { return VolumeSnapGetOrCreateSubvolume(V, "@volumesnap", buf, cb, 1); }, 1,
             kSentinel});
        // The counterpart to the creation at the end of this test: the same name with the create
        // flag 0 must answer 0 and make nothing, however short the buffer is.
        rows.push_back({"GetOrCreateSubvolume absent" + c,
                        [&, cb] { return VolumeSnapGetOrCreateSubvolume(V, "newdir", buf, cb, 0); },
                        0, kAnyCode});
        // The metadata file exists because SetUp added a section, so the call has to find it
        // through the whole path although the caller receives only part of that path.
        rows.push_back({"MetaGetOrCreateFile" + c,
                        [&, cb] { return VolumeSnapMetaGetOrCreateFile(V, buf, cb, 1); }, 1,
                        kSentinel});
        rows.push_back({"GetSnapPath" + c,
                        [&, cb] { return KAVIVolumeSnapGetSnapPath(V, S, buf, cb); }, 1,
                        kSentinel});
    }
    RunRows(rows);
    // A creation through a cut buffer makes the whole path, nothing named by the cut text.
    const std::vector<std::string> roots = {vol().root(), "/run"};
    // A new picture, taken outside RunRows, because the next call is meant to change the disk and
    // so cannot be a row.
    const treestate::Tree before = treestate::Take(roots);
    // Three bytes hold two characters and the null, so the caller reads "/v" while the subvolume
    // is made under its full path. The comparison below demands exactly one new entry; had the cut
    // text been used as the path, newdir would be missing from the difference.
    ASSERT_EQ(VolumeSnapGetOrCreateSubvolume(V, "newdir", buf, 3, 1), 1);
    EXPECT_STREQ(buf, "/v");
    EXPECT_EQ(treestate::Diff(before, treestate::Take(roots)),
              "  new: " + vol().root() + "/newdir\n");
}

// Attribute sets and values whose bytes would forge a key, a section or a line.
TEST_F(BadInputTest, AttributeTextsThatWouldForgeLines) {
    const std::string v = vol().name();
    const char *V = v.c_str();
    const char *S = snap_.c_str();
    char buf[64];
    constexpr int B = ERR_BAD_ARGUMENT;
    // A key and value of which one breaks the rules of the metadata file. The other half is
    // ordinary, so the refusal can be put down to the bad one.
    struct Forged {
        const char *label;
        const char *key;
        const char *value;
    };
    // The file is made of lines, with a bracketed head for each section and key=value below it.
    // Written out as it stands, the value "x\n[GMT-forged]" would end its line early and put a
    // head for another snapshot on the next one. The last entry breaks no line; it is a value that
    // hide does not accept.
    const Forged forged[] = {
        {"key with =", "a=b", "x"},
        {"key with newline", "a\nb", "x"},
        {"key with cr", "a\rb", "x"},
        {"key as head", "[x]", "x"},
        {"key as comment #", "#k", "x"},
        {"key as comment ;", ";k", "x"},
        {"empty key", "", "x"},
        {"value with newline", "desc", "x\n[GMT-forged]"},
        {"value with cr", "desc", "x\ry"},
        {"hide not a flag", "hide", "TRUE"},
    };
    std::vector<Row> rows;
    // Keeps the hashes alive until the rows have run, as the closures hold only the pointers; they
    // are freed in one loop at the end.
    std::vector<KAVCSzHash *> hashes;
    for (const Forged &f : forged) {
        // A good desc entry goes in before the forged pair, so the calls that take a set must
        // refuse it as a whole: storing the good half would change the metadata file and fail the
        // tree comparison. Where the forged key is desc itself, it is set second, and the row
        // counts on that later value being the one in the hash.
        KAVCSzHash *h = HashOf({{"desc", "ok"}, {f.key, f.value}});
        hashes.push_back(h);
        const std::string l = f.label;
        // Capturing by value copies the Forged entry and the pointers V and S, so the closure does
        // not depend on the loop variable. AttrSet is held to its result only, while the calls
        // that take a whole set must also report ERR_BAD_ARGUMENT.
        rows.push_back({"AttrSet " + l, [=] { return KAVIVolumeSnapAttrSet(V, S, f.key, f.value); },
                        -1, kAnyCode});
        rows.push_back(
            {"AttrMultiSet " + l, [=] { return KAVIVolumeSnapAttrMultiSet(V, S, h); }, -1, B});
        // The section add records any "hide" value; it forges nothing.
        if (strcmp(f.key, "hide") != 0)
            rows.push_back({"MetaSectionAdd " + l,
                            [=] { return KAVIVolumeSnapMetaSectionAdd(V, "GMT-new", h); }, -1, B});
        // The buffer is captured by reference because a copy inside the closure would be a const
        // array, which cannot be passed as an output buffer.
        rows.push_back({"Create " + l,
                        [=, &buf] {
                            // Create takes the address of the hash pointer and so may change or
                            // replace the hash. It gets one of its own, which leaves h as it was
                            // for the cleanup loop; whatever the pointer holds after the call is
                            // freed here.
                            KAVCSzHash *copy = HashOf({{"desc", "ok"}, {f.key, f.value}});
                            int rc = KAVIVolumeSnapCreate(V, buf, 1, &copy);
                            KAVCSzHashFree(copy);
                            return rc;
                        },
                        -1, B});
    }
    RunRows(rows);
    for (KAVCSzHash *h : hashes) KAVCSzHashFree(h);
    // Puts the total into the test report as well as on the console. It covers the tests that ran
    // earlier in this process plus this one, so running a selection of tests gives a smaller
    // number.
    RecordProperty("bad_inputs_tried", std::to_string(tried_));
    std::printf("bad inputs tried so far: %zu\n", tried_);
}

}  // namespace
