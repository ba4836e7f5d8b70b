// SPDX-License-Identifier: LGPL-2.1-or-later
// What the repair may touch, played against the other actors on real volumes: entries it
// cannot tell the origin of stay as they are; a creation between its record and its
// snapshot and a receive between its subvolume and its record, each met by a repair at
// exactly that step (the fault seam), end as they would alone; a record the repair drops
// takes its delete locks with it; a hold that races a deletion leaves no count.
#include <fault.h>
#include <fcntl.h>
#include <kavisnappolicy.h>
#include <kavistorage.h>
#include <kavitest.h>
#include <kavitest_util.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <kavicore.hpp>
#include <map>

namespace {

using kavitest::Exists;
using kavitest::ReadFile;

struct Checked {
    int rc = 0;
    std::vector<std::string> order;
    std::map<std::string, std::string> kinds, notes;
    std::vector<int> codes;
};

Checked Check(const std::string &vol, int flags) {
    kavi::core::List names(KAVCSzListAlloc(4));
    kavi::core::Hash kinds(KAVCSzHashAlloc(4));
    kavi::core::Hash notes(KAVCSzHashAlloc(4));
    kavi::core::MResult results(KAVCMResultAlloc());
    Checked out;
    out.rc = KAVISnapCheckVolume(vol.c_str(), flags, names.address(), kinds.address(),
                                 notes.address(), results.address());
    out.order = kavi::core::Items(names.get());
    for (size_t i = 0; i < out.order.size(); ++i) {
        const char *n = out.order[i].c_str();
        out.kinds[n] = KAVCSzHashGetValue(kinds.get(), n);
        const char *note = KAVCSzHashGetValue(notes.get(), n);
        out.notes[n] = note ? note : "";
        int code = -1;
        if (flags & KAVI_AUDIT_REPAIR)
            KAVCMResultGetCoreErrorByIndex(results.get(), static_cast<int>(i), &code);
        out.codes.push_back(code);
    }
    return out;
}

std::string Tool(const std::string &args, int *status = nullptr) {
    std::string out;
    const int rc = kavitest::Shell(std::string(KAVISNAP_PATH) + " " + args + " 2>&1", &out);
    if (status) *status = rc;
    return out;
}

// Type, inode and bytes of an entry: what a repair must leave as it found.
std::string Identity(const std::string &path) {
    struct stat st = kavitest::LStat(path);
    std::string id = std::to_string(st.st_mode) + ":" + std::to_string(st.st_ino);
    if (S_ISLNK(st.st_mode)) {
        char target[512];
        const ssize_t n = readlink(path.c_str(), target, sizeof(target));
        id += ":" + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
    }
    if (S_ISREG(st.st_mode)) id += ":" + ReadFile(path);
    return id;
}

class AuditProofTest : public kavitest::SandboxTest {
  protected:
    std::string Take() {
        char name[64] = "";
        EXPECT_EQ(KAVIVolumeSnapCreate(vol().c_name(), name, sizeof(name), nullptr), 0)
            << kavitest::Log().Dump();
        return name;
    }
};

// ---- Unknown entries ----

TEST_F(AuditProofTest, EntriesOfUnknownOriginAreReportedAndNeverTouched) {
    KAVI_REQUIRE_SANDBOX();
    const std::string held = Take();
    ASSERT_EQ(KAVIVolumeSnapSysLockIncrement(vol().c_name(), held.c_str(), "backup"), 1);
    struct Row {
        const char *name;
        const char *note;  // what the note begins with
    } rows[] = {
        {"restore-work", "a writable subvolume without record"},
        {"GMT-2002.01.01-00.00.00", "a writable subvolume without record"},
        {"backup-copy", "a read-only subvolume without a snapshot name"},
        {"notes", "a directory that is not a subvolume"},
        {"README", "a file without record"},
        {"GMT-2003.01.01-00.00.00", "a symbolic link to "},
    };
    const std::string dir = vol().snapDir();
    ASSERT_EQ(KAVIBtrfsCreateSubVol((dir + "/restore-work").c_str()), 0);
    kavitest::WriteFile(dir + "/restore-work/restored.txt", "an administrator's data");
    ASSERT_EQ(KAVIBtrfsCreateSubVol((dir + "/GMT-2002.01.01-00.00.00").c_str()), 0);
    kavitest::MakeSnapshotSubvolume(vol(), "backup-copy");
    ASSERT_EQ(mkdir((dir + "/notes").c_str(), 0755), 0);
    kavitest::WriteFile(dir + "/README", "kept by hand\n");
    ASSERT_EQ(symlink(vol().snapPath(held).c_str(), (dir + "/GMT-2003.01.01-00.00.00").c_str()), 0);
    std::map<std::string, std::string> before;
    for (const Row &r : rows) before[r.name] = Identity(dir + "/" + r.name);
    const std::string meta = ReadFile(vol().metaPath());

    Checked audit = Check(vol().name(), 0);
    EXPECT_EQ(audit.rc, 6) << kavitest::Log().Dump();
    for (const Row &r : rows) {
        EXPECT_EQ(audit.kinds[r.name], KAVI_AUDIT_UNKNOWN_ENTRY) << r.name;
        EXPECT_EQ(audit.notes[r.name].rfind(r.note, 0), 0u)
            << r.name << ": " << audit.notes[r.name];
    }
    int status = 0;
    const std::string text = Tool("check " + vol().name() + " --repair", &status);
    EXPECT_EQ(status, 1) << text;  // found, and not repaired
    EXPECT_NE(text.find("unknown entry: restore-work (a writable subvolume without record, left "
                        "alone) -> left alone"),
              std::string::npos)
        << text;
    Checked repair = Check(vol().name(), KAVI_AUDIT_REPAIR);
    EXPECT_EQ(repair.rc, 6);
    EXPECT_EQ(repair.codes, std::vector<int>(6, 0));
    for (const Row &r : rows) EXPECT_EQ(Identity(dir + "/" + r.name), before[r.name]) << r.name;
    EXPECT_EQ(ReadFile(dir + "/restore-work/restored.txt"), "an administrator's data");
    EXPECT_EQ(ReadFile(vol().metaPath()), meta);
    EXPECT_EQ(KAVIBtrfsIsSubVol(vol().snapPath(held).c_str()), 1);
    EXPECT_TRUE(kavitest::Log().Contains("snapshot restore-work: unknown_entry: left alone"))
        << kavitest::Log().Dump();
}

// ---- Staged work ----

// Work whose owner still holds its lock is running; work whose lock is free was abandoned
// and only that is removed, with the subvolume it was building.
TEST_F(AuditProofTest, AbandonedStagingWorkIsRemovedAndRunningWorkLeftAlone) {
    KAVI_REQUIRE_SANDBOX();
    Take();
    const std::string staging = vol().root() + "/@kavisnap_staging";
    ASSERT_EQ(mkdir(staging.c_str(), 0700), 0);
    for (const char *work : {"receive.Gone00", "receive.Runs00"}) {
        const std::string dir = staging + "/" + work;
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        kavitest::WriteFile(dir + "/owner.lock", "", 0600);
        ASSERT_EQ(KAVIBtrfsCreateSubVol((dir + "/GMT-2004.01.01-00.00.00").c_str()), 0);
        kavitest::WriteFile(dir + "/GMT-2004.01.01-00.00.00/partial", "x");
    }
    kavi::core::Fd owner(
        open((staging + "/receive.Runs00/owner.lock").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(flock(owner.get(), LOCK_EX), 0);
    Checked audit = Check(vol().name(), 0);
    EXPECT_EQ(audit.order, std::vector<std::string>{"@kavisnap_staging/receive.Gone00"});
    EXPECT_EQ(audit.kinds["@kavisnap_staging/receive.Gone00"], KAVI_AUDIT_UNFINISHED_TRANSFER);
    Checked repair = Check(vol().name(), KAVI_AUDIT_REPAIR);
    EXPECT_EQ(repair.codes, std::vector<int>{0}) << kavitest::Log().Dump();
    EXPECT_FALSE(Exists(staging + "/receive.Gone00"));
    EXPECT_EQ(ReadFile(staging + "/receive.Runs00/GMT-2004.01.01-00.00.00/partial"), "x");
    EXPECT_EQ(Check(vol().name(), 0).rc, 0);
}

// ---- A creation between its record and its snapshot ----

struct CreationRace {
    static inline std::string vol;
    static inline Checked seen;
    // Right after the section add the creation still holds the metadata lock: the repair
    // runs once it has let it go, before the snapshot is taken.
    static void Added() { fault::After("KAVCFileUnlockByFile", Repair); }
    static void Repair() { seen = Check(vol, KAVI_AUDIT_REPAIR); }
};

TEST_F(AuditProofTest, RepairRightAfterACreationsRecordLeavesItToFinish) {
    KAVI_REQUIRE_SANDBOX();
    Take();  // the snapshot directory and the metadata file exist: the hook's add is ours
    sleep(1);
    CreationRace::vol = vol().name();
    CreationRace::seen = Checked{};
    char name[64] = "";
    int rc = -1;
    {
        fault::Scope scope;
        fault::After("KAVCFileAddSection", CreationRace::Added);
        rc = KAVIVolumeSnapCreate(vol().c_name(), name, sizeof(name), nullptr);
    }
    EXPECT_EQ(rc, 0) << kavitest::Log().Dump();
    EXPECT_EQ(CreationRace::seen.rc, 0) << "the repair saw the creation under way as a finding";
    EXPECT_EQ(KAVIBtrfsIsSubVol(vol().snapPath(name).c_str()), 1);
    char value[64];
    EXPECT_EQ(KAVIVolumeSnapAttrGet(vol().c_name(), name, "subvol_uuid", value, sizeof(value)), 0);
    EXPECT_EQ(Check(vol().name(), 0).rc, 0);
}

// ---- A receive between its subvolume and its record ----

struct ReceiveRace {
    static inline std::string vol, snap;
    static inline Checked seen;
    static inline bool ran = false, inside = false;
    static constexpr const char *kSteps[] = {"KAVISnapFillSubvolInfoWithPath",
                                             "KAVIBtrfsSubvolReadOnlySet", "KAVIBtrfsIsSubVol",
                                             "KAVCFileAddSection"};
    static void Arm() {
        for (const char *step : kSteps) fault::After(step, Hook);
    }
    // After any of the receive's steps: once its read-only subvolume stands in the snapshot
    // directory without a record, the repair runs; until then the hook waits for the next.
    static void Hook() {
        if (ran || inside) return;
        inside = true;
        const std::string path = "/" + vol + "/@volumesnap/" + snap;
        char value[8];
        kavi::core::Hash info(KAVCSzHashAlloc(8));
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 &&
            KAVISnapFillSubvolInfoWithPath(path.c_str(), info.address()) == 0 &&
            std::string(KAVCSzHashGetValue(info.get(), KAVI_SUBVOL_KEY_READONLY)) == "true" &&
            KAVIVolumeSnapAttrGet(vol.c_str(), snap.c_str(), "hide", value, sizeof(value)) < 0) {
            seen = Check(vol, KAVI_AUDIT_REPAIR);
            ran = true;
        }
        inside = false;
        if (!ran) Arm();
    }
};

TEST_F(AuditProofTest, RepairRightBeforeAReceivesRecordLeavesItToTheReceiver) {
    KAVI_REQUIRE_SANDBOX();
    kavitest::Volume dst(kavitest::UniqueVolumeName());
    kavitest::WriteFile(vol().root() + "/data", "sent across");
    const std::string snap = Take();
    const std::string stream = "/tmp/audit-proof.stream";
    {
        kavi::core::Fd out(open(stream.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        ASSERT_EQ(KAVISnapReplicaSend(vol().c_name(), snap.c_str(), nullptr, out.get()), 0)
            << kavitest::Log().Dump();
    }
    ReceiveRace::vol = dst.name();
    ReceiveRace::snap = snap;
    ReceiveRace::ran = false;
    int rc = -1;
    {
        kavi::core::Fd in(open(stream.c_str(), O_RDONLY | O_CLOEXEC));
        fault::Scope scope;
        ReceiveRace::Arm();
        rc = KAVISnapReplicaReceive(dst.c_name(), in.get(), nullptr, 0);
    }
    unlink(stream.c_str());
    ASSERT_TRUE(ReceiveRace::ran) << "the receive's window was never met";
    EXPECT_EQ(rc, 0) << kavitest::Log().Dump();
    ASSERT_EQ(ReceiveRace::seen.order, std::vector<std::string>{snap});
    EXPECT_EQ(ReceiveRace::seen.kinds[snap], KAVI_AUDIT_SUBVOL_WITHOUT_RECORD);
    EXPECT_EQ(ReceiveRace::seen.codes, std::vector<int>{ERR_LOCK_TIMEOUT});
    // The receiver's record, not an adoption.
    char value[64] = "";
    EXPECT_EQ(
        KAVIVolumeSnapAttrGet(dst.c_name(), snap.c_str(), "received-uuid", value, sizeof(value)),
        0);
    EXPECT_EQ(KAVIVolumeSnapAttrGet(dst.c_name(), snap.c_str(), KAVI_AUDIT_ADOPTED_KEY, value,
                                    sizeof(value)),
              -1);
    EXPECT_EQ(ReadFile(dst.snapPath(snap) + "/data"), "sent across");
    EXPECT_EQ(Check(dst.name(), 0).rc, 0);
}

// ---- Records the repair drops take their delete locks along ----

TEST_F(AuditProofTest, ARecordDroppedByTheRepairDropsItsDeleteLocks) {
    KAVI_REQUIRE_SANDBOX();
    Take();
    const std::string gone = "GMT-2000.01.01-00.00.00";
    kavitest::WriteFile(vol().metaPath(),
                        ReadFile(vol().metaPath()) + "[" + gone + "]\nhide=false\n");
    for (const char *who : {"backup", "replica:nas:v"})
        ASSERT_EQ(KAVIVolumeSnapSysLockIncrement(vol().c_name(), gone.c_str(), who), 1);
    Checked repair = Check(vol().name(), KAVI_AUDIT_REPAIR);
    EXPECT_EQ(repair.rc, 1) << kavitest::Log().Dump();
    EXPECT_EQ(repair.codes, std::vector<int>{0});
    kavi::core::List holders(KAVCSzListAlloc(4));
    ASSERT_EQ(KAVIVolumeSnapSysLockInitiatorList(vol().c_name(), gone.c_str(), holders.address()),
              1);
    EXPECT_EQ(holders.get()->nItem, 0);
    EXPECT_EQ(ReadFile("/run/volumesnap/" + vol().name() + ".volumesnap_sys_lock").find(gone),
              std::string::npos);
    EXPECT_TRUE(kavitest::Log().Contains("snapshot " + gone +
                                         ": delete lock of backup dropped with the record"))
        << kavitest::Log().Dump();
}

// ---- A hold racing a deletion ----

struct HoldRace {
    static inline std::string vol, snap;
    static inline int deleted = -1;
    static inline int perLook = 0;  // subvolume tests of one look for the snapshot
    // After the subvolume test that ends the hold's first look, the deletion runs to its end.
    static void AfterLook() {
        if (fault::Calls("KAVIBtrfsIsSubVol") < perLook) {
            fault::After("KAVIBtrfsIsSubVol", AfterLook);
            return;
        }
        kavi::core::List one(KAVCSzListAlloc(1));
        KAVCSzListPush(one.address(), snap.c_str());
        kavi::core::MResult result(KAVCMResultAlloc());
        deleted = KAVIVolumeSnapDelete(vol.c_str(), one.get(), result.address());
    }
};

TEST_F(AuditProofTest, AHoldRacingADeletionFailsAndLeavesNoCount) {
    KAVI_REQUIRE_SANDBOX();
    HoldRace::vol = vol().name();
    HoldRace::snap = Take();
    unsigned none = 0;  // the delete-lock file exists before the race
    ASSERT_EQ(KAVIVolumeSnapSysLockGet(vol().c_name(), HoldRace::snap.c_str(), "svc", &none), 1);
    const std::string locks = "/run/volumesnap/" + vol().name() + ".volumesnap_sys_lock";
    {
        // A hold that stands makes two looks: half its subvolume tests are the first one.
        const std::string other = (sleep(1), Take());
        fault::Scope scope;
        ASSERT_EQ(KAVISnapHold(vol().c_name(), other.c_str(), "calibration"), 0);
        HoldRace::perLook = fault::Calls("KAVIBtrfsIsSubVol") / 2;
        ASSERT_EQ(KAVIVolumeSnapSysLockRemove(vol().c_name(), other.c_str(), "calibration"), 1);
    }
    ASSERT_GT(HoldRace::perLook, 0);
    const std::string before = ReadFile(locks);
    int rc = 0;
    {
        // The deletion runs to its end right after the hold's first look found the snapshot.
        fault::Scope scope;
        fault::After("KAVIBtrfsIsSubVol", HoldRace::AfterLook);
        rc = KAVISnapHold(vol().c_name(), HoldRace::snap.c_str(), "svc");
    }
    EXPECT_EQ(HoldRace::deleted, 0) << kavitest::Log().Dump();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(KAVCErrGet(), ERR_SNAPSHOT_NOT_FOUND);
    EXPECT_EQ(ReadFile(locks), before);
    kavi::core::List holders(KAVCSzListAlloc(4));
    ASSERT_EQ(KAVIVolumeSnapSysLockInitiatorList(vol().c_name(), HoldRace::snap.c_str(),
                                                 holders.address()),
              1);
    EXPECT_EQ(holders.get()->nItem, 0);
    EXPECT_TRUE(kavitest::Log().Contains("delete lock was placed; the lock is taken back"))
        << kavitest::Log().Dump();
    // A snapshot that stays is held, and the deletion then refuses it.
    const std::string kept = (sleep(1), Take());
    EXPECT_EQ(KAVISnapHold(vol().c_name(), kept.c_str(), "svc"), 0);
    unsigned count = 0;
    EXPECT_EQ(KAVIVolumeSnapSysLockGet(vol().c_name(), kept.c_str(), "svc", &count), 1);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(KAVISnapHold(vol().c_name(), "GMT-1999.01.01-00.00.00", "svc"), -1);
    EXPECT_EQ(KAVCErrGet(), ERR_SNAPSHOT_NOT_FOUND);
}

}  // namespace
