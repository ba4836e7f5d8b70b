// SPDX-License-Identifier: LGPL-2.1-or-later
// Batch deletion of snapshots.
//
// KAVIVolumeSnapDelete refuses every snapshot on which a delete lock is held and hands the
// others, as one batch, to the removal pass. The pass is the one place where the library
// reads and writes the metadata file itself: under the volume's metadata lock, held for
// writing from its first access to the file until every snapshot of the batch is decided,
// it forms the file without the batch's sections (the pure step of snapshot_rewrite.cpp),
// has the core platform replace the file with it atomically and durably, and then has the
// subvolumes destroyed by one run of the btrfs tool.
//
// Every position of the caller's batch is one Position; every distinct name the pass
// offers is one Target. Nothing else carries per-snapshot state.
//
// Invariants a caller may rely on:
//  - Until the rename the metadata file is never written: any failure before it leaves the
//    file byte for byte as it was and no temporary file behind, and no subvolume is touched.
//  - Bytes outside the removed sections are copied unchanged (comments inside a removed
//    section included), and the new file keeps the old owner, group and mode.
//  - A position is reported deleted (0) only when its section left the file and the
//    removal left no subvolume at its path. The section leaves the file before the removal
//    command runs: a pass killed during the command leaves the subvolume in the snapshot
//    directory under its own name without a record, which the consistency audit finds and
//    adopts; a later pass logs it and leaves it alone. A subvolume that survives both the
//    removal command and the parking fallback gets its section back, so no snapshot is left
//    without its record by a failed removal.
//  - The volume's system lock is held shared from the first delete-lock query until the
//    removal pass has ended, so no delete lock is granted on a snapshot being destroyed.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <kavicore.h>
#include <kavistorage.h>
#include <kavivolumesnapshot.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "snapshot_internal.h"
#include "snapshot_rewrite.h"

namespace {

constexpr char kModule[] = "snapshot_delete";
constexpr size_t kValueMax = 1024;
constexpr int kListInitial = 1024;

using kavi::snapshot::Path;
using kavi::snapshot::Target;

// One position of the caller's batch.
struct Position {
    const char *szName = "";  // the caller's name ("" for a null item)
    bool blHidden = false;    // its "hide" value reads "true": no event for it
    bool blHideRead = false;  // read by the batched read (no per-position read needed)
    bool blOffered = false;   // not delete-locked: handed to the removal pass
    int iTarget = -1;         // its Target in the pass; -1 when it cannot be a snapshot
};

int SetItem(KAVCMResult *pResult, int i, int iCode) {
    if (KAVCMResultSetCoreError(pResult, i, iCode) != 0) {
        SNAP_LOG("KAVCMResultSetCoreError failed.");
        return -1;
    }
    return 0;
}

// ---- Hidden state ----
//
// The batched read is an optimisation for the bench row "delete N of M snapshots": one
// hold of the metadata lock and one read of the file instead of one of each per position.
// Only what it read is marked; every other position (a name that cannot be one, no section,
// no file...) is then read the ordinary way, which also reports its failure as usual.

void ReadHiddenBatched(const char *szVolName, const KAVCSzList *pListSnap,
                       std::vector<Position> &positions) {
    kavi::snapshot::HashHolder values(KAVCSzHashAlloc(kListInitial));
    if (!values) return;
    auto missing = [](int) { return -1; };
    if (SNAP_META_STEP(szVolName, false, Read, missing, [&](const char *szPath) {
            return KAVCFileGetSectionsValue(szPath, pListSnap, kavi::snapshot::kHideKey,
                                            values.address()) < 0
                       ? -1
                       : 0;
        }) < 0) {
        return;
    }
    for (Position &p : positions) {
        if (!kavi::snapshot::IsSafeName(p.szName)) continue;
        const char *szValue = KAVCSzHashGetValue(values.get(), p.szName);
        if (!szValue) continue;
        p.blHideRead = true;
        p.blHidden = kavi::snapshot::IsHidden(szValue);
    }
}

void ReadHidden(const char *szVolName, const KAVCSzList *pListSnap,
                std::vector<Position> &positions) {
    ReadHiddenBatched(szVolName, pListSnap, positions);
    char szValue[kValueMax];
    for (Position &p : positions) {
        if (p.blHideRead) continue;
        kavi::snapshot::FormatInto(szValue, sizeof(szValue), "%s", "false");
        if (KAVIVolumeSnapAttrGet(szVolName, p.szName, kavi::snapshot::kHideKey, szValue,
                                  sizeof(szValue)) < 0) {
            if (KAVCErrGet() != ERR_KEY_NOT_FOUND) {
                SNAP_LOG_ERR("Failed to get snapshot hide attr for [%s].", p.szName);
            }
            continue;  // a value that was not read counts as not hidden
        }
        p.blHidden = kavi::snapshot::IsHidden(szValue);
    }
}

// ---- Delete locks ----

// Refuses every position with a delete lock (ERR_SNAPSHOT_LOCKED) and offers the others.
// -1 when a query fails: the whole batch then stops.
//
// Reading the delete-lock file's section names once is an optimisation for the bench row
// "delete N of M snapshots": only snapshots with a section can hold a lock, so only those
// are asked for their initiators; when the names cannot be told, every snapshot is asked.
int DecideLocks(const char *szVolName, std::vector<Position> &positions, KAVCMResult *pResult) {
    kavi::snapshot::ListHolder lockSections(KAVCSzListAlloc(kListInitial));
    const bool blSectionsKnown =
        lockSections && kavi::snapshot::SysLockSectionNames(szVolName, lockSections.address()) == 0;
    std::unordered_set<std::string_view> withSection;
    for (int i = 0; blSectionsKnown && i < lockSections.get()->nItem; ++i) {
        withSection.insert(KAVCSzListGet(lockSections.get(), i));
    }
    kavi::snapshot::ListHolder holders(KAVCSzListAlloc(kListInitial));
    if (!holders) return -1;
    for (size_t i = 0; i < positions.size(); ++i) {
        Position &p = positions[i];
        KAVCSzListRemoveAll(holders.get());
        // A name that cannot be a snapshot has nothing to protect; asking for its locks
        // could only fail the whole batch. It joins the batch and ends as "not found".
        const bool blAsk = kavi::snapshot::IsSafeName(p.szName) &&
                           kavi::snapshot::IsSectionName(p.szName) &&
                           (!blSectionsKnown || withSection.count(p.szName) > 0);
        if (blAsk &&
            KAVIVolumeSnapSysLockInitiatorList(szVolName, p.szName, holders.address()) < 0) {
            SNAP_LOG_ERR("Failed list snapshot locker fot snap [%s] volume [%s] ", p.szName,
                         szVolName);
            return -1;
        }
        if (holders.get() && holders.get()->nItem > 0) {
            SetItem(pResult, static_cast<int>(i), ERR_SNAPSHOT_LOCKED);
        } else {
            p.blOffered = true;
        }
    }
    return 0;
}

// ---- The removal pass ----

// The metadata file's bytes and status: 0 read, -1 failed (reported).
int ReadMetaFile(const char *szMetaPath, std::string *pBytes, struct stat *pStat) {
    kavi::core::Fd fd(open(szMetaPath, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) {
        SNAP_LOG("Failed open metadata file [%s] errno:%d", szMetaPath, errno);
        return -1;
    }
    if (fstat(fd.get(), pStat) != 0) {
        SNAP_LOG("Failed to stat intput file errno:%d", errno);
        return -1;
    }
    // Judged at its lookup already; the bound holds for the very file read as well.
    if (pStat->st_size > kavi::snapshot::kMetaFileMostBytes) {
        SNAP_FAIL(ERR_TOO_LARGE, After, "Refused metadata file [%s]: %lld bytes, more than %lld",
                  szMetaPath, static_cast<long long>(pStat->st_size),
                  kavi::snapshot::kMetaFileMostBytes);
        return -1;
    }
    pBytes->clear();
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd.get(), buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            SNAP_LOG("Failed to intput file eof errno:%d", errno);
            return -1;
        }
        if (n == 0) return 0;
        pBytes->append(buf, static_cast<size_t>(n));
    }
}

// The platform's replacement of the metadata file, each failed step reported as the pass
// always has. 0 once the new file is in place (its directory flush may have failed: that
// is reported and undoes nothing); -1 with the original untouched.
int ReplaceMetaFile(const char *szMetaPath, const std::string &bytes, const struct stat &st) {
    KAVCReplaceReport report{};
    const int rc = KAVCFileReplace(szMetaPath, bytes.data(), bytes.size(), &st, &report);
    const int err = report.iErrno;
    switch (report.iStep) {
        case KAVC_REPLACE_DONE:
            return 0;
        case KAVC_REPLACE_CREATE:
            SNAP_LOG("Failed create tmp file [%s] errno:%d",
                     kavi::snapshot::TempCopyPattern(szMetaPath).c_str(), err);
            break;
        case KAVC_REPLACE_WRITE:
            // Nothing out is what a failed flush of the buffered copy used to be.
            if (report.cbWritten == 0) {
                SNAP_LOG("Failed to fflush Output file errno:%d", err);
            } else {
                SNAP_LOG_ERR("Failed to write line in output file");
            }
            break;
        case KAVC_REPLACE_SYNC:
            SNAP_LOG("Failed to fsync/chown/chmod Output file errno:%d", err);
            break;
        case KAVC_REPLACE_CLOSE:
            SNAP_LOG("Failed to close Output file errno:%d", err);
            break;
        case KAVC_REPLACE_RENAME:
            SNAP_LOG("Failed to rename tmp file replace meta file errno:%d", err);
            break;
        case KAVC_REPLACE_DIR_SYNC: {
            // Without it a power loss may bring back the sections of destroyed subvolumes.
            std::string dir(szMetaPath, strrchr(szMetaPath, '/') - szMetaPath);
            SNAP_LOG("Failed to fsync metadata directory [%s] errno:%d", dir.c_str(), err);
            return rc == 1 ? 0 : -1;
        }
    }
    return -1;
}

// Copies of the metadata file ("META." and six characters) that a writer killed before its
// rename left beside it. Every writer of the file holds the metadata lock for writing, so
// while the pass holds it any such copy is a leftover: removing it keeps crashes from
// littering the snapshot directory. Nothing here changes the pass's outcome.
void SweepStaleCopies(const char *szMetaPath) {
    const char *szSlash = strrchr(szMetaPath, '/');
    if (!szSlash || szSlash == szMetaPath) return;
    const std::string dir(szMetaPath, static_cast<size_t>(szSlash - szMetaPath));
    const std::string_view base(szSlash + 1);
    kavi::core::Dir d(dir.c_str());
    if (!d) return;
    std::vector<std::string> stale;
    while (const struct dirent *e = d.next()) {
        if (kavi::snapshot::IsTempCopyName(base, e->d_name)) stale.emplace_back(e->d_name);
    }
    for (const std::string &name : stale) {
        struct stat st;
        if (fstatat(d.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
            unlinkat(d.fd(), name.c_str(), 0);
        }
    }
}

// The distinct names of the offered positions that can be snapshots, in batch order; each
// position learns its Target. A name that cannot be one path component is never offered
// to a lookup or the removal command: it stays "not found".
std::vector<Target> TargetsOf(std::vector<Position> &positions) {
    std::vector<Target> targets;
    std::unordered_map<std::string_view, int> seen;
    for (Position &p : positions) {
        if (!p.blOffered || !kavi::snapshot::IsSafeName(p.szName)) continue;
        auto [it, blNew] = seen.emplace(p.szName, static_cast<int>(targets.size()));
        if (blNew) {
            Target t;
            t.name = p.szName;
            targets.push_back(std::move(t));
        }
        p.iTarget = it->second;
    }
    return targets;
}

// Marks the targets whose section left the file with their subvolume there, and lists
// them for the removal command. The section of a target without subvolume leaves as well.
// The lookups see the entry itself: a link under a snapshot's name is no subvolume, so
// neither the removal command nor its fallback ever reaches what it points at; and the
// snapshot directory is one only root (or its own user) may write, so nobody can swap an
// entry between this lookup and the command's own resolution of its path.
// The snapshot directory is had once for the whole batch (none to be had: nothing found).
int FindSubvolumes(const char *szVolName, std::vector<Target> &targets,
                   kavi::snapshot::ListHolder &found) {
    char szSnapDir[kavi::snapshot::kPathMax];
    const bool blDir =
        KAVIVolumeSnapGetOrCreateSnapDir(szVolName, szSnapDir, sizeof(szSnapDir), 0) >= 0;
    for (Target &t : targets) {
        for (int i = 0; i < t.nHeads && !t.blFound; ++i) {
            const char *szName = t.name.data();
            if (!blDir ||
                KAVIBtrfsIsSubVol(kavi::snapshot::EntryPath(szSnapDir, szName).c_str()) != 1) {
                SNAP_LOG_ERR("Failed to check volume [%s] snapshot [%s] is subvol", szVolName,
                             szName);
                continue;
            }
            if (KAVCSzListPush(found.address(), szName) < 0) {
                SNAP_LOG_ERR("Failed to add snapshot [%s] in list.", szName);
                return -1;
            }
            t.blFound = true;
        }
    }
    return 0;
}

// The removal left this snapshot's subvolume in place: its section goes back into the file,
// so that the snapshot keeps its record and can be listed and deleted again. Lines that
// are no attribute line are not carried back.
void RestoreSection(const char *szMetaPath, const Target &t) {
    kavi::snapshot::HashHolder attrs(KAVCSzHashAlloc(kListInitial));
    bool blBuilt = static_cast<bool>(attrs);
    for (const auto &[key, value] : kavi::snapshot::AttributesOf(t.lines)) {
        blBuilt = blBuilt && KAVCSzHashSetValue(attrs.address(), key.c_str(), value.c_str()) >= 0;
    }
    const char *szName = t.name.data();
    if (!blBuilt || KAVCFileAddSection(szMetaPath, szName, attrs.get(), nullptr) <= 0) {
        SNAP_LOG_ERR("Failed to restore the section of snapshot [%s] in [%s]", szName, szMetaPath);
        return;
    }
    SNAP_LOG("Restored the section of snapshot [%s]: its subvolume is still there", szName);
}

// One run of the removal command for the found subvolumes; the snapshot directory into
// szSnapDir (empty when it cannot be had).
void RemoveSubvolumes(const char *szVolName, const KAVCSzList *pFound, char *szSnapDir) {
    if (KAVIVolumeSnapGetOrCreateSnapDir(szVolName, szSnapDir, kavi::snapshot::kPathMax, 0) != 1) {
        szSnapDir[0] = '\0';
        SNAP_LOG_ERR("Fail to get snapshot dir for volume %s. ", szVolName);
    } else if (VolumeBtrfsDeleteSubVolWithSubVolList(szSnapDir, pFound) < 0) {
        // A refused parking place keeps its code: it names what a person must look at.
        if (KAVCErrGet() == ERR_UNTRUSTED) {
            SNAP_LOG_ERR("Faild to delete subvolumes.");
        } else {
            SNAP_FAIL(ERR_SYSTEM, Before, "Faild to delete subvolumes.");
        }
    } else {
        return;
    }
    SNAP_LOG_ERR("Failed to delete snapshots in [%s]", szVolName);
}

// A subvolume without a record (a deletion killed during its removal command leaves one)
// is not destroyed on a guess: the consistency audit adopts it.
void LogUnrecorded(const char *szVolName, const char *szName) {
    char szScratch[kavi::snapshot::kPathMax];
    if (KAVIVolumeSnapGetSnapPath(szVolName, szName, szScratch, sizeof(szScratch)) != 1) return;
    SNAP_LOG(
        "Snapshot [%s] of volume [%s] has a subvolume but no record: left for the "
        "consistency audit",
        szName, szVolName);
}

// Each offered position's result once the command ran. Only a path that is still a
// subvolume shows the removal failed; a snapshot directory that cannot be had leaves the
// item at ERR_SYSTEM. A subvolume still there gets its section back once.
bool SettleOffered(const char *szVolName, const char *szMetaPath, const char *szSnapDir,
                   std::vector<Position> &positions, std::vector<Target> &targets,
                   KAVCMResult *pResult) {
    std::vector<bool> restored(targets.size(), false);
    bool blAllDeleted = true;
    for (size_t i = 0; i < positions.size(); ++i) {
        const Position &p = positions[i];
        if (!p.blOffered) continue;
        const Target *t = p.iTarget >= 0 ? &targets[static_cast<size_t>(p.iTarget)] : nullptr;
        if (!t || !t->blFound) {
            SetItem(pResult, static_cast<int>(i), ERR_SNAPSHOT_NOT_FOUND);
            blAllDeleted = false;
            if (t) LogUnrecorded(szVolName, p.szName);
            continue;
        }
        const bool blStays =
            szSnapDir[0] != '\0' &&
            KAVIBtrfsIsSubVol(kavi::snapshot::EntryPath(szSnapDir, p.szName).c_str()) == 1;
        if (szSnapDir[0] != '\0' && !blStays) {
            SetItem(pResult, static_cast<int>(i), 0);
            continue;
        }
        blAllDeleted = false;
        SNAP_LOG_ERR("Failed to delete volume [%s] snapshot [%s]", szVolName, p.szName);
        if (blStays && !restored[static_cast<size_t>(p.iTarget)]) {
            RestoreSection(szMetaPath, *t);
            restored[static_cast<size_t>(p.iTarget)] = true;
        }
    }
    return blAllDeleted;
}

// The removal pass over the offered positions: 0 when every one of them was deleted.
int RemovePass(const char *szVolName, std::vector<Position> &positions, KAVCMResult *pResult) {
    // Declared first so that it is released last, after every file of the pass is closed.
    kavi::core::MetaLock lock(KAVIVolumeSnapLockMetaFile, kModule, szVolName);
    if (lock.acquire(true, __LINE__) < 0) return -1;
    Path meta;
    if (VolumeSnapMetaGetOrCreateFile(szVolName, meta.sz, sizeof(meta.sz), 0) != 1) {
        SNAP_LOG_ERR("Failed to access metadata file on volume [%s] ", szVolName);
        return -1;
    }
    SweepStaleCopies(meta.c_str());
    kavi::snapshot::ListHolder found(KAVCSzListAlloc(kListInitial));
    if (!found) {
        printf("KAVCSzListAlloc failed. [0x%04X %s:%d]\n", KAVCErrGet(), KAVCErrorGetFile(),
               KAVCErrorGetLine());
        return -1;
    }
    std::vector<Target> targets = TargetsOf(positions);
    std::string bytes;
    struct stat st {};
    if (ReadMetaFile(meta.c_str(), &bytes, &st) < 0) return -1;
    const std::string rewritten = kavi::snapshot::RewriteWithout(bytes, targets);
    if (FindSubvolumes(szVolName, targets, found) < 0) return -1;
    if (ReplaceMetaFile(meta.c_str(), rewritten, st) < 0) return -1;

    char szSnapDir[kavi::snapshot::kPathMax];
    RemoveSubvolumes(szVolName, found.get(), szSnapDir);
    return SettleOffered(szVolName, meta.c_str(), szSnapDir, positions, targets, pResult) ? 0 : -1;
}

// One event per position that is not hidden.
void WriteEvents(const char *szVolName, const std::vector<Position> &positions,
                 const KAVCMResult *pResult) {
    for (size_t i = 0; i < positions.size(); ++i) {
        if (positions[i].blHidden) continue;
        int iCode = ERR_SYSTEM;
        if (KAVCMResultGetCoreErrorByIndex(pResult, static_cast<int>(i), &iCode) != 0) {
            iCode = ERR_SYSTEM;
        }
        if (iCode == 0) {
            KAVILogSet1(9, 1, KAVI_EVENT_SUCCESS_SNAPSHOT_DELETE, positions[i].szName, szVolName,
                        nullptr, nullptr);
        } else {
            KAVILogSet1(9, 3, KAVI_EVENT_FAILURE_SNAPSHOT_DELETE, positions[i].szName, szVolName,
                        nullptr, nullptr);
        }
    }
}

int DeleteSnapshots(const char *szVolName, const KAVCSzList *pListSnap, KAVCMResult **ppMResult) {
    SNAP_CHECK(Logged, {nullptr != szVolName, "((void *)0) != szVolName"},
               {kavi::snapshot::IsSafeName(szVolName), "IsSafeName(szVolName)"},
               {nullptr != pListSnap, "((void *)0) != pListSnap"},
               {nullptr != ppMResult, "NULL != ppMResult"});

    const int n = pListSnap->nItem;
    *ppMResult = KAVCMResultInit(*ppMResult, n, ERR_SYSTEM);
    if (!*ppMResult) return -1;
    if (KAVIVolumeSnapCheckSupport(szVolName, nullptr) < 0) return -1;
    if (n <= 0) return 0;

    std::vector<Position> positions(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        const char *szName = KAVCSzListGet(pListSnap, i);
        positions[static_cast<size_t>(i)].szName = szName ? szName : "";
    }
    ReadHidden(szVolName, pListSnap, positions);
    // The system lock, shared, from the first delete-lock query until the removal pass has
    // ended: a delete lock granted between the decision and the removal would otherwise be
    // reported held on a snapshot that is destroyed anyway. An increment meanwhile waits for
    // the deletion (or times out) and then finds the snapshot gone or refused. It is taken
    // before the metadata lock, as by every operation that holds both, so none deadlocks.
    kavi::core::FileLock sysLock;
    if (!kavi::snapshot::SysLockTake(szVolName, 0, sysLock.address())) {
        SNAP_LOG_ERR("Failed list snapshot locker fot snap [%s] volume [%s] ", positions[0].szName,
                     szVolName);
        return -1;
    }
    if (DecideLocks(szVolName, positions, *ppMResult) < 0) return -1;

    bool blAnyOffered = false;
    for (const Position &p : positions) blAnyOffered = blAnyOffered || p.blOffered;
    if (blAnyOffered && RemovePass(szVolName, positions, *ppMResult) < 0) {
        SNAP_LOG_ERR("Failed to remove snapshots.");
    }
    sysLock.unlock();
    WriteEvents(szVolName, positions, *ppMResult);
    return KAVCMResultCoreSuccess(*ppMResult) == 1 ? 0 : -1;
}

}  // namespace

extern "C" {

int KAVIVolumeSnapDelete(const char *szVolName, const KAVCSzList *pListSnap,
                         KAVCMResult **ppMResult) {
    return SNAP_GUARD(-1, [&] { return DeleteSnapshots(szVolName, pListSnap, ppMResult); });
}

}  // extern "C"
