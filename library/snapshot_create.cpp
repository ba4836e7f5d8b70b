// SPDX-License-Identifier: LGPL-2.1-or-later
// The per-volume snapshot maximum and the creation of snapshots.
//
// Invariants callers rely on:
//  - A creation holds no lock across its steps; each metadata step locks for itself. The
//    section add is what claims a name: of two creators in one second only one records it.
//  - A failed creation leaves neither its section nor its subvolume behind: the subvolume
//    is destroyed again once taken, then the section removed again once added. A section
//    stays while a subvolume of its name exists: a batch deletion may have removed ours
//    meanwhile and another creator of the same second recorded and taken the name, and
//    that record is not ours to remove.
//  - A record's subvolume attributes describe the subvolume that carries its name. Between
//    the take and the write of its information a deletion may remove our snapshot and its
//    record, and another creator of the same second record and take the name again. So the
//    creation keeps a descriptor of the subvolume it took, and writes the information only
//    while the name still carries that subvolume, judged in the hold of the metadata lock in
//    which it writes (every deletion also holds it, and a take needs the name free). For the
//    same reason its rollback destroys only that subvolume.
//  - Names are formed from the current time in UTC, whatever the process's time zone.
//  - The rollback keeps the failed step's error state and errno, so the caller and the
//    closing out-of-space check see the cause, not the clean-up's own troubles.
#include <errno.h>
#include <fcntl.h>
#include <kavistorage.h>
#include <kavivolumesnapshot.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include "snapshot_internal.h"

namespace {

constexpr char kModule[] = "snapshot_create";

using kavi::snapshot::kPathMax;
using kavi::snapshot::kSettingsPath;
using kavi::snapshot::kTargetMax;

constexpr char kMaximumKey[] = "max_snapshots_per_volume";
constexpr int kDefaultMaximum = 256;
constexpr size_t kSettingValueMax = 64;

constexpr int kHashCapacity = 1024;
constexpr int kListCapacity = 512;
// Waits of the metadata lock (2 s each) a rollback makes before it leaves its section.
constexpr int kRollbackLockTries = 5;

// strtol's reading of the setting. A value beyond int saturates rather than wrapping
// into a small or negative maximum.
int ReadMaximum() {
    char szValue[kSettingValueMax] = {};
    if (KAVCFileGetKeyValue(kSettingsPath, kMaximumKey, szValue, sizeof(szValue), 0) <= 0) {
        return kDefaultMaximum;
    }
    long lValue = strtol(szValue, nullptr, 10);
    if (lValue > INT_MAX) return INT_MAX;
    if (lValue < INT_MIN) return INT_MIN;
    return static_cast<int>(lValue);
}

// The thread's error state and errno at one moment, to be put back after clean-up calls.
class FailureState {
  public:
    FailureState() : errno_(errno), code_(KAVCErrGet()), line_(KAVCErrorGetLine()) {
        kavi::snapshot::FormatInto(module_, sizeof(module_), "%s", KAVCErrorGetFile());
    }
    // The clean-up may itself have run out of space; that is worth reporting as well.
    void Restore() const {
        int errAfter = errno;
        KAVCErrSetEx(code_, module_, line_);
        errno = errAfter == ENOSPC ? ENOSPC : errno_;
    }

  private:
    int errno_;
    int code_;
    int line_;
    char module_[64];
};

// One creation, from the recorded state on: knows what exists so far and undoes it.
class Creation {
  public:
    Creation(const char *szVolName, const char *szName) : vol_(szVolName), name_(szName) {}

    // Undoes what exists: the subvolume when asked (only steps after the take), then the
    // section. Returns the failure result.
    int RollBack(bool blDestroy, kavi::snapshot::HashHolder &info, int iLine) {
        FailureState failure;
        // A subvolume that replaced ours under its name is another creation's snapshot.
        if (blDestroy && HoldsTaken()) {
            KAVIVolumeSnapDeleteSubVol(target_);
            failure.Restore();
        }
        info.reset();
        kavi::snapshot::Fail(kavi::snapshot::Outcome::Keep(kavi::snapshot::Suffix::Before), kModule,
                             iLine, "Failed to create snapshot\n");
        RemoveSectionUnlessTaken();
        failure.Restore();
        return -1;
    }

    char *target() { return target_; }

    // Keeps hold of the subvolume just taken at the target, so that it can be told from a
    // later one of the same name. 0, or -1 with ERR_SYSTEM when it cannot be opened.
    int KeepTaken() {
        taken_.reset(open(target_, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
        if (taken_) return 0;
        SNAP_LOG("Failed to open subvolume %s errno:%d", target_, errno);
        SNAP_SET_ERR(ERR_SYSTEM);
        return -1;
    }

    // Whether the target's entry is still the subvolume this creation took. Our descriptor
    // keeps that subvolume alive, so no other file can share its device and inode number.
    bool HoldsTaken() const {
        struct stat atName = {}, ours = {};
        return taken_ && lstat(target_, &atName) == 0 && fstat(taken_.get(), &ours) == 0 &&
               atName.st_dev == ours.st_dev && atName.st_ino == ours.st_ino;
    }

  private:
    // The section goes unless a subvolume of its name exists. Judged under the metadata
    // lock, which every section add and every deletion pass also holds, so no record can be
    // added or removed between the look and the removal. A snapshot taken after the look
    // finds its section gone at its own closing write and rolls itself back.
    // A busy lock is waited for again rather than given up on: a record left behind would
    // stand for a snapshot that does not exist.
    void RemoveSectionUnlessTaken() {
        kavi::core::MetaLock lock(KAVIVolumeSnapLockMetaFile, kModule, vol_);
        int iTry = 0;
        while (lock.acquire(true, __LINE__) < 0) {
            if (KAVCErrGet() != ERR_LOCK_TIMEOUT || ++iTry >= kRollbackLockTries) return;
        }
        char szPath[kPathMax] = {};
        if (KAVIVolumeSnapGetSnapPath(vol_, name_, szPath, sizeof(szPath)) == 1) return;
        VolumeSnapMetaSectionDel(vol_, name_, 0);
    }

    const char *vol_;
    const char *name_;
    char target_[kTargetMax] = {};
    kavi::core::Fd taken_;
};

// The snapshot name of this second in UTC into szName; -1 with ERR_SYSTEM when the clock or
// the conversion fails.
int NameOfNow(char *szName, size_t cbName) {
    time_t now = time(nullptr);
    if (now == static_cast<time_t>(-1)) {
        SNAP_SET_ERR(ERR_SYSTEM);
        return -1;
    }
    struct tm tmNow = {};
    if (gmtime_r(&now, &tmNow) == nullptr) {
        SNAP_SET_ERR(ERR_SYSTEM);
        return -1;
    }
    kavi::snapshot::FormatSnapName(&tmNow, szName, cbName);
    return 0;
}

// The maximum's verdict on a volume that holds nItem snapshots: 0 room left, -1 refused.
int RoomLeft(int iMaximum, int nItem) {
    if (iMaximum > nItem) return 0;
    SNAP_LOG("Too many volume snapshots");
    return -1;
}

// The maximum against the snapshots that list(ppList) finds: 0 room left, -1 refused or
// not counted (reported).
template <typename Lister>
int CheckMaximum(const char *szVolName, int iMaximum, Lister list) {
    kavi::snapshot::ListHolder names(KAVCSzListAlloc(kListCapacity));
    if (!names) {
        SNAP_LOG("KAVCSzListAlloc() failed");
        return -1;
    }
    if (list(names.address()) < 0) {
        // A null name is the listing's to refuse; it is shown as glibc shows it.
        SNAP_LOG_ERR("Failed to get volume(%s) snapshot list ", szVolName ? szVolName : "(null)");
        return -1;
    }
    return RoomLeft(iMaximum, names.get()->nItem);
}

// Refuses a name whose subvolume exists already. The volume is known to be btrfs: the test
// only needs the snapshot's own path.
int CheckName(const char *szVolName, const char *szName) {
    const kavi::snapshot::Path dir = kavi::snapshot::SnapDirPath(szVolName);
    if (KAVIBtrfsIsSubVol(kavi::snapshot::EntryPath(dir.c_str(), szName).c_str()) == 1) {
        SNAP_SET_ERR(ERR_SNAPSHOT_EXISTS);
        return -1;
    }
    return 0;
}

// Records the snapshot's section. A visible creation is first held against the maximum:
// the sections are counted in the hold of the metadata lock in which the new one is added,
// so that no other writer comes between the count and the add. A maximum that leaves no
// room at all refuses before anything (the snapshot directory, the file) is made.
int Record(const char *szVolName, const char *szName, const KAVCSzHash *pHash, bool blHidden) {
    kavi::snapshot::AddCheck check;
    if (!blHidden) {
        const int iMaximum = ReadMaximum();
        if (RoomLeft(iMaximum, 0) < 0) return -1;
        check = [szVolName, iMaximum](const char *szMetaPath) {
            return CheckMaximum(szVolName, iMaximum, [szMetaPath](KAVCSzList **ppList) {
                return KAVCFileEnumSection(szMetaPath, ppList);
            });
        };
    }
    const int rc =
        kavi::snapshot::MetaSectionAdd(szVolName, szName, pHash, KAVC_FILE_NO_DIR_SYNC, check);
    if (rc == kavi::snapshot::kAddRefused) return -1;
    if (rc < 0) {
        SNAP_LOG_ERR("Failed to add metadata for volume [%s], snapshot [%s] ", szVolName, szName);
        return -1;
    }
    return 0;
}

// The information written into the record in one hold of the metadata lock, and only while
// the name still carries the subvolume this creation took: otherwise a deletion removed our
// snapshot and its record meanwhile, and the record there now is another snapshot's. The
// information was read after the descriptor was opened, and a subvolume that leaves its name
// never returns to it: a name that carries ours now carried it when it was read.
int RecordInformation(Creation &creation, const char *szVolName, const char *szName,
                      const KAVCSzHash *pInfo) {
    return SNAP_META_STEP(
        szVolName, true, Write, [](int) { return -1; },
        [&](const char *szPath) {
            if (!creation.HoldsTaken()) {
                SNAP_FAIL(ERR_SECTION_NOT_FOUND, None,
                          "Subvolume %s was deleted before its information was recorded",
                          creation.target());
                return -1;
            }
            return kavi::snapshot::MultiSetHeld(szPath, szVolName, szName, pInfo);
        });
}

// The steps after the section was recorded: the snapshot taken into the snapshot directory
// (looked up once, here), its hidden state, and its subvolume information recorded.
int TakeAndComplete(Creation &creation, const char *szVolName, const char *szName, bool blHidden) {
    kavi::snapshot::HashHolder info(KAVCSzHashAlloc(kHashCapacity));
    if (!info) return creation.RollBack(false, info, __LINE__);
    const kavi::snapshot::Path source = kavi::snapshot::VolumePath(szVolName);
    if (KAVIBtrfsIsSubVol(source.c_str()) <= 0) {
        SNAP_SET_ERR(ERR_BAD_ARGUMENT);
        return creation.RollBack(false, info, __LINE__);
    }
    char *szTarget = creation.target();
    if (KAVIVolumeSnapGetOrCreateSnapDir(szVolName, szTarget, kTargetMax, 1) != 1) {
        SNAP_LOG_ERR("Fail to create and get snapshot dir for volume %s. ", szVolName);
        return creation.RollBack(false, info, __LINE__);
    }
    kavi::snapshot::AppendInto(szTarget, kTargetMax, "/%s", szName);
    if (KAVIBtrfsReadOnlySnapshotTake(source.c_str(), szTarget) < 0) {
        const int err = errno;
        SNAP_LOG("Faild to create subvolume %s.\n", szTarget);
        SNAP_SET_ERR(ERR_SYSTEM);
        errno = err;
        // EEXIST with a subvolume there: another creation of this name took its snapshot
        // after a deletion removed that creation's record, and ours took the record's
        // place. The rollback leaves the record to that snapshot.
        return creation.RollBack(false, info, __LINE__);
    }
    // The subvolume exists from here on.
    if (creation.KeepTaken() < 0) return creation.RollBack(true, info, __LINE__);
    if (KAVIBtrfsSubvolHideAttrSet(szTarget, blHidden ? 1 : 0) < 0) {
        return creation.RollBack(true, info, __LINE__);
    }
    if (kavi::snapshot::FillSubvolInfoAt(szTarget, info.address()) < 0) {
        // A file system without subvolume information still has a complete snapshot.
        if (KAVCErrGet() != ERR_FS_NOT_SUPPORTED) return creation.RollBack(true, info, __LINE__);
    } else if (RecordInformation(creation, szVolName, szName, info.get()) < 0) {
        return creation.RollBack(true, info, __LINE__);
    }
    return 0;
}

int CreateSnapshot(const char *szVolName, char *szSnapshot, size_t cbSnapshot, KAVCSzHash **ppHash,
                   kavi::snapshot::HashHolder &ownHash) {
    int iFsType = 0;
    if (KAVIVolumeSnapCheckSupport(szVolName, &iFsType) < 0) return -1;
    if (ppHash == nullptr) {
        ownHash.reset(KAVCSzHashAlloc(kHashCapacity));
        if (!ownHash) return -1;
        ppHash = ownHash.address();
    }
    if (KAVIVolumeSnapDefaultAttr(ppHash) < 0) return -1;
    const bool blHidden =
        kavi::snapshot::IsHidden(KAVCSzHashGetValue(*ppHash, kavi::snapshot::kHideKey));

    char szName[kPathMax] = {};
    if (NameOfNow(szName, sizeof(szName)) < 0) return -1;
    if (CheckName(szVolName, szName) < 0 || Record(szVolName, szName, *ppHash, blHidden) < 0) {
        return -1;
    }
    // The section exists from here on.
    Creation creation(szVolName, szName);
    if (TakeAndComplete(creation, szVolName, szName, blHidden) < 0) return -1;
    if (szSnapshot != nullptr) kavi::snapshot::FormatInto(szSnapshot, cbSnapshot, "%s", szName);
    return 0;
}

}  // namespace

extern "C" {

int KAVIVolumeSnapMaximumGet(void) { return ReadMaximum(); }

int KAVIVolumeSnapCheckReachMaxSnapshot(const char *szVolName) {
    return SNAP_GUARD(-1, [&]() -> int {
        return CheckMaximum(szVolName, ReadMaximum(), [szVolName](KAVCSzList **ppList) {
            return KAVIVolumeSnapList(szVolName, ppList);
        });
    });
}

int KAVIVolumeSnapCreate(const char *szVolName, char *szSnapshot, size_t cbSnapshot,
                         KAVCSzHash **ppHash) {
    return SNAP_GUARD(-1, [&]() -> int {
        SNAP_CHECK(Logged, {((void *)0) != szVolName, "((void *)0) != szVolName"},
                   {kavi::snapshot::IsSafeName(szVolName), "IsSafeName(szVolName)"});

        // Freed only after the closing check, whose report must see this call's errno.
        kavi::snapshot::HashHolder ownHash;
        // Its own guard: the closing check runs after a creation that threw as well.
        const int iResult = SNAP_GUARD(
            -1, [&] { return CreateSnapshot(szVolName, szSnapshot, cbSnapshot, ppHash, ownHash); });
        if (errno == ENOSPC) {
            SNAP_FAIL(ERR_NO_SPACE, After, "Volume [%s] is running out of space", szVolName);
        }
        return iResult;
    });
}

}  // extern "C"
