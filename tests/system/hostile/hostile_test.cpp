// SPDX-License-Identifier: LGPL-2.1-or-later
// A hostile or broken environment: symbolic links planted at the run-time paths under the
// world-writable /run/lock and in /run, a volume without a byte of free space (real ENOSPC
// on a tiny btrfs), a volume mounted read-only. Nothing may be written through a link, and
// every operation either completes or fails leaving the volume exactly as it was.
#include <kavicore.h>
#include <kavistorage.h>
#include <kavivolumesnapshot.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "../badinput/tree_state.h"
#include "kavitest.h"

namespace {

using kavitest::Exists;
using kavitest::ReadFile;

constexpr char kElsewhere[] = "/tmp/elsewhere";  // where a planted link points
constexpr char kVictim[] = "/tmp/elsewhere/victim";
constexpr char kVictimBytes[] = "precious\n";
constexpr char kInitiator[] = "svc";
constexpr char kOld[] = "GMT-2001.02.03-04.05.06";

KAVCSzHash *HashOf(std::initializer_list<std::pair<const char *, const char *>> kv) {
    KAVCSzHash *h = KAVCSzHashAlloc(16);
    for (const auto &[k, v] : kv) KAVCSzHashSetValue(&h, k, v);
    return h;
}

// A snapshot the library did not make: its subvolume and its section.
void Seed(const kavitest::Volume &v, const char *snap) {
    kavitest::MakeSnapshotSubvolume(v, snap);
    KAVCSzHash *h = HashOf({{"hide", "false"}, {"desc", "seed"}});
    ASSERT_EQ(KAVIVolumeSnapMetaSectionAdd(v.c_name(), snap, h), 0);
    KAVCSzHashFree(h);
}

// Operations that write run-time or volume state, each run once per planted link.
struct Op {
    const char *name;
    std::function<int(const char *vol)> call;
};

std::vector<Op> Writers() {
    return {
        {"create", [](const char *v) { return KAVIVolumeSnapCreate(v, nullptr, 0, nullptr); }},
        {"attr set", [](const char *v) { return KAVIVolumeSnapAttrSet(v, kOld, "desc", "x"); }},
        {"list",
         [](const char *v) {
             KAVCSzList *l = KAVCSzListAlloc(8);
             int rc = KAVIVolumeSnapList(v, &l);
             KAVCSzListFree(l);
             return rc;
         }},
        {"lock increment",
         [](const char *v) { return KAVIVolumeSnapSysLockIncrement(v, kOld, kInitiator); }},
        {"lock decrement",
         [](const char *v) { return KAVIVolumeSnapSysLockDecrement(v, kOld, kInitiator); }},
        {"initiator list",
         [](const char *v) {
             KAVCSzList *l = KAVCSzListAlloc(8);
             int rc = KAVIVolumeSnapSysLockInitiatorList(v, kOld, &l);
             KAVCSzListFree(l);
             return rc;
         }},
        {"delete",
         [](const char *v) {
             KAVCSzList *l = KAVCSzListAlloc(8);
             KAVCSzListPush(&l, "GMT-1999.01.01-00.00.00");
             KAVCMResult *mr = KAVCMResultAlloc();
             int rc = KAVIVolumeSnapDelete(v, l, &mr);
             KAVCMResultFree(mr);
             KAVCSzListFree(l);
             return rc;
         }},
    };
}

class PlantedLinkTest : public kavitest::SandboxTest {};

// Each run-time path, replaced by a link to a directory or file elsewhere, or by a dangling
// link (which an opener with O_CREAT would create). The link's target must stay untouched.
TEST_F(PlantedLinkTest, NoWriteFollowsALink) {
    Seed(vol(), kOld);
    const std::string v = vol().name();
    struct Plant {
        const char *name;
        std::string path;  // the run-time path replaced by the link
        bool toDirectory;  // the link points at kElsewhere (else at a file in it)
        bool dangling;     // the file it points at does not exist
    };
    const std::vector<Plant> plants = {
        {"lock dir", "/run/lock/volumesnap", true, false},
        {"meta lock dir", "/run/lock/volumesnap/volumesnap_meta_lock", true, false},
        {"meta lock file", "/run/lock/volumesnap/volumesnap_meta_lock/" + v + ".lock", false,
         false},
        {"meta lock file dangling", "/run/lock/volumesnap/volumesnap_meta_lock/" + v + ".lock",
         false, true},
        {"sys lock lock file", "/run/lock/volumesnap/" + v + ".volumesnap_sys_lock", false, false},
        {"sys lock lock file dangling", "/run/lock/volumesnap/" + v + ".volumesnap_sys_lock", false,
         true},
        {"delete-lock dir", "/run/volumesnap", true, false},
        {"delete-lock file", "/run/volumesnap/" + v + ".volumesnap_sys_lock", false, false},
        {"delete-lock file dangling", "/run/volumesnap/" + v + ".volumesnap_sys_lock", false, true},
    };
    for (const Plant &p : plants) {
        SCOPED_TRACE(p.name);
        for (const Op &op : Writers()) {
            SCOPED_TRACE(op.name);
            // Fresh run-time state with every directory in place, then the link.
            std::filesystem::remove_all("/run/lock/volumesnap");
            std::filesystem::remove_all("/run/volumesnap");
            std::filesystem::remove_all(kElsewhere);
            ASSERT_EQ(mkdir(kElsewhere, 0755), 0);
            kavitest::WriteFile(kVictim, kVictimBytes, 0644);
            ASSERT_EQ(mkdir("/run/lock/volumesnap", 0777), 0);
            ASSERT_EQ(mkdir("/run/lock/volumesnap/volumesnap_meta_lock", 0777), 0);
            ASSERT_EQ(mkdir("/run/volumesnap", 0777), 0);
            std::filesystem::remove_all(p.path);
            const std::string target = p.toDirectory ? kElsewhere
                                       : p.dangling  ? std::string(kElsewhere) + "/absent"
                                                     : kVictim;
            ASSERT_EQ(symlink(target.c_str(), p.path.c_str()), 0) << p.path;
            const treestate::Tree before = treestate::Take({kElsewhere});

            op.call(v.c_str());

            EXPECT_EQ(treestate::Diff(before, treestate::Take({kElsewhere})), "")
                << "a write went through the link at " << p.path;
            EXPECT_EQ(ReadFile(kVictim), kVictimBytes);
        }
    }
    // The snapshot and its section are intact after all that.
    char value[64] = {};
    EXPECT_EQ(KAVIVolumeSnapAttrGet(v.c_str(), kOld, "hide", value, sizeof(value)), 0);
    EXPECT_TRUE(Exists(vol().snapPath(kOld)));
}

// The metadata file replaced by a link: the library may read through it (a link to a regular
// file counts as the file) but never writes the file it points at.
TEST_F(PlantedLinkTest, MetadataLinkIsNeverWrittenThrough) {
    Seed(vol(), kOld);
    std::filesystem::remove_all(kElsewhere);
    ASSERT_EQ(mkdir(kElsewhere, 0755), 0);
    const std::string bytes = "[" + std::string(kOld) + "]\nhide=false\n";
    kavitest::WriteFile(kVictim, bytes, 0644);
    ASSERT_EQ(unlink(vol().metaPath().c_str()), 0);
    ASSERT_EQ(symlink(kVictim, vol().metaPath().c_str()), 0);
    for (const Op &op : Writers()) {
        SCOPED_TRACE(op.name);
        op.call(vol().c_name());
        EXPECT_EQ(ReadFile(kVictim), bytes);
        EXPECT_TRUE(Exists(std::string(kElsewhere) + "/victim"));
        EXPECT_EQ(kavitest::ListDir(kElsewhere), std::vector<std::string>{"victim"});
    }
}

// What a failed write may leave: nothing. The tree of the volume before and after a call
// that failed must be equal; after one that succeeded, every section has its subvolume.
class BrokenVolumeTest : public kavitest::SandboxTest {
  protected:
    void ExpectCleanOutcome(const kavitest::Volume &v, const char *what, int rc,
                            const treestate::Tree &before) {
        const treestate::Tree after = treestate::Take({v.root()});
        if (rc < 0) {
            EXPECT_EQ(treestate::Diff(before, after), "")
                << what << " failed but changed the volume";
        }
        KAVCSzList *l = KAVCSzListAlloc(8);
        ASSERT_EQ(KAVIVolumeSnapList(v.c_name(), &l), 0) << what;
        std::vector<std::string> sections;
        for (int i = 0; i < l->nItem; ++i) sections.push_back(KAVCSzListGet(l, i));
        KAVCSzListFree(l);
        std::vector<std::string> subvols;
        for (const std::string &n : kavitest::ListDir(v.snapDir()))
            if (n.rfind("GMT-", 0) == 0) subvols.push_back(n);
        EXPECT_EQ(sections, subvols) << what << ": sections and subvolumes differ";
        for (const std::string &n : kavitest::ListDir(v.snapDir()))
            EXPECT_EQ(n.find(".meta."), std::string::npos) << what << " left " << n;
    }
};

TEST_F(BrokenVolumeTest, FullVolumeFailsCleanly) {
    kavitest::Volume tiny(kavitest::UniqueVolumeName(), kavitest::VolumeKind::TinyBtrfs);
    ASSERT_TRUE(tiny.ok());
    Seed(tiny, kOld);
    ASSERT_EQ(KAVIVolumeSnapSysLockIncrement(tiny.c_name(), "GMT-2001.02.03-04.05.07", kInitiator),
              1);
    kavitest::FillVolume(tiny);

    treestate::Tree before = treestate::Take({tiny.root()});
    KAVCErrSetEx(0, "", 0);
    EXPECT_EQ(KAVIVolumeSnapCreate(tiny.c_name(), nullptr, 0, nullptr), -1);
    EXPECT_EQ(KAVCErrGet(), ERR_NO_SPACE);
    EXPECT_TRUE(kavitest::Log().Contains("is running out of space")) << kavitest::Log().Dump();
    ExpectCleanOutcome(tiny, "create", -1, before);

    // Attribute writes and a deletion may still find room for a file of a few hundred
    // bytes; either way the result must match what is on disk.
    const std::string big(3000, 'd');
    struct Step {
        const char *name;
        std::function<int()> call;
    };
    const std::vector<Step> steps = {
        {"attr set",
         [&] { return KAVIVolumeSnapAttrSet(tiny.c_name(), kOld, "desc", big.c_str()); }},
        {"multi-set",
         [&] {
             KAVCSzHash *h = HashOf({{"k1", big.c_str()}, {"k2", big.c_str()}});
             int rc = KAVIVolumeSnapAttrMultiSet(tiny.c_name(), kOld, h);
             KAVCSzHashFree(h);
             return rc;
         }},
        {"delete",
         [&] {
             KAVCSzList *l = KAVCSzListAlloc(8);
             KAVCSzListPush(&l, kOld);
             KAVCMResult *mr = KAVCMResultAlloc();
             int rc = KAVIVolumeSnapDelete(tiny.c_name(), l, &mr);
             KAVCMResultFree(mr);
             KAVCSzListFree(l);
             return rc;
         }},
    };
    for (const Step &s : steps) {
        before = treestate::Take({tiny.root()});
        const int rc = s.call();
        ExpectCleanOutcome(tiny, s.name, rc, before);
    }
}

TEST_F(BrokenVolumeTest, ReadOnlyVolumeFailsCleanly) {
    Seed(vol(), kOld);
    ASSERT_EQ(
        mount(nullptr, vol().root().c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr),
        0);
    struct Restore {
        std::string root;
        ~Restore() { mount(nullptr, root.c_str(), nullptr, MS_REMOUNT | MS_BIND, nullptr); }
    } restore{vol().root()};

    const char *v = vol().c_name();
    struct Step {
        const char *name;
        std::function<int()> call;
        int want;
    };
    char value[64];
    const std::vector<Step> steps = {
        {"create", [&] { return KAVIVolumeSnapCreate(v, nullptr, 0, nullptr); }, -1},
        {"attr set", [&] { return KAVIVolumeSnapAttrSet(v, kOld, "desc", "x"); }, -1},
        {"attr set hide", [&] { return KAVIVolumeSnapAttrSet(v, kOld, "hide", "true"); }, -1},
        {"attr delete", [&] { return KAVIVolumeSnapAttrDelete(v, kOld, "desc"); }, -1},
        {"multi-set",
         [&] {
             KAVCSzHash *h = HashOf({{"desc", "y"}, {"hide", "true"}});
             int rc = KAVIVolumeSnapAttrMultiSet(v, kOld, h);
             KAVCSzHashFree(h);
             return rc;
         },
         -1},
        {"section add",
         [&] {
             KAVCSzHash *h = HashOf({{"desc", "y"}});
             int rc = KAVIVolumeSnapMetaSectionAdd(v, "GMT-2002.01.01-00.00.00", h);
             KAVCSzHashFree(h);
             return rc;
         },
         -1},
        {"delete",
         [&] {
             KAVCSzList *l = KAVCSzListAlloc(8);
             KAVCSzListPush(&l, kOld);
             KAVCMResult *mr = KAVCMResultAlloc();
             int rc = KAVIVolumeSnapDelete(v, l, &mr);
             int code = 0;
             KAVCMResultGetCoreErrorByIndex(mr, 0, &code);
             EXPECT_EQ(code, ERR_SYSTEM);
             KAVCMResultFree(mr);
             KAVCSzListFree(l);
             return rc;
         },
         -1},
        // Readers keep working.
        {"attr get", [&] { return KAVIVolumeSnapAttrGet(v, kOld, "desc", value, sizeof(value)); },
         0},
        {"latest", [&] { return KAVIVolumeSnapGetLatest(v, value, sizeof(value)); }, 1},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.name);
        const treestate::Tree before = treestate::Take({vol().root()});
        EXPECT_EQ(s.call(), s.want);
        ExpectCleanOutcome(vol(), s.name, -1, before);
    }
    EXPECT_EQ(KAVIBtrfsSubvolHideAttrGet(vol().snapPath(kOld).c_str()), 0) << "still shown";
}

}  // namespace
