// SPDX-License-Identifier: LGPL-2.1-or-later
// Counted delete locks. Each volume has one run-time file,
// /run/volumesnap/VOL.volumesnap_sys_lock: a section per snapshot, a key per initiator, the
// initiator's count as decimal text. Every access to it happens under the volume's system
// lock, /run/lock/volumesnap/VOL.volumesnap_sys_lock: writers hold it alone across the read
// and the write of a count, so no count is lost between threads or processes; readers share
// it. This module never takes the metadata lock. A deletion holds the system lock shared
// across its whole removal (snapshot_delete.cpp), so a count changed meanwhile waits for it.
//
// Invariants after every write: no key holds 0 and no section is empty. Names that the file
// cannot hold faithfully are refused before anything is touched, so one caller's text can
// never stand for another snapshot's or initiator's lock.
#include <fcntl.h>
#include <kavivolumesnapshot.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "snapshot_internal.h"

namespace {

constexpr char kModule[] = "snapshot_delete_lock";
using kavi::snapshot::kPathMax;
constexpr size_t kValueMax = 1024;
constexpr int kHashSize = 1024;
// A contended request for the system lock waits this long.
constexpr int kLockWaitSeconds = 3;

// The silent checks of every delete-lock operation: a volume that is one path component, a
// snapshot that is one section name, an initiator that is one key (when given).
bool LockArgsOk(const char *szVolName, const char *szSnapName, const char *szInitiator,
                bool blInitiator) {
    return kavi::snapshot::IsSafeName(szVolName) && kavi::snapshot::IsSectionName(szSnapName) &&
           (!blInitiator || kavi::snapshot::IsKeyName(szInitiator));
}

// The count a value text stands for: leading digits in base 10 (text without them is 0),
// held within the range of a count.
unsigned int CountOf(const char *szValue) {
    long lValue = strtol(szValue, nullptr, 10);
    if (lValue < 0) return 0;
    if (static_cast<unsigned long>(lValue) > UINT32_MAX) return UINT32_MAX;
    return static_cast<unsigned int>(lValue);
}

// The system lock, released on every way out whenever a handle was handed out.
using SysLockHandle = kavi::core::FileLock;

// Takes the volume's system lock: 1 held, 0 not.
int VolumeSnapSysLockFileLock(const char *szVolName, int blWrite, int *pHandle) {
    if (KAVIVolumeSnapCreateRunLockVolumeSnapDir() < 0) {
        SNAP_LOG_ERR("KAVIVolumeSnapCreateRunLockVolumeSnapDir fail.");
        return 0;
    }
    const kavi::snapshot::Path lockPath = kavi::snapshot::SysLockLockPath(szVolName);
    if (KAVCFileLockTimeByFile(lockPath.c_str(), blWrite, kLockWaitSeconds, pHandle) == 0) {
        SNAP_LOG_ERR("Failed to get lock ");
        return 0;
    }
    return 1;
}

// The delete-lock file is had in two steps. The first: the directory, and the path formed
// into szPath (kPathMax bytes).
int SysLockFileDir(const char *szVolName, char *szPath) {
    if (KAVIVolumeSnapCreateTmpVolumeSnapDir() < 0) {
        SNAP_LOG_ERR("KAVIVolumeSnapCreateTmpVolumeSnapDir fail.");
        return -1;
    }
    kavi::snapshot::FormatInto(szPath, kPathMax, "%s",
                               kavi::snapshot::SysLockFilePath(szVolName).c_str());
    return 0;
}

// The second: the file created when missing, an existing one left as it is, and judged.
// Links are not followed and nothing but a regular file is accepted: a planted FIFO must not
// block the lock holder. It is created 0600, which no umask that leaves the owner their own
// file narrows: only the owner can take the system lock that guards it, so nobody else has
// anything to read in it.
int SysLockFileMake(const char *szPath) {
    kavi::core::Fd fd(
        open(szPath, O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600));
    if (fd.get() < 0) {
        SNAP_SET_ERR(ERR_OPEN_FAILED);
        return -1;
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        SNAP_SET_ERR(ERR_OPEN_FAILED);
        return -1;
    }
    return 0;
}

// The step of FileGetAndRead that failed.
enum class Step { File, Hash, Read };

// Both file steps, a new hash in *pHash (unless the caller made it) and the read of the
// snapshot's section into it, but the file is read first: a regular file read through no
// link needs nothing of the second step (which only creates a missing file and refuses
// anything else), so that step runs only when the read did not succeed, and decides as if
// it had come first. It spares every query an open of the file. 1 found, 0 absent (no
// section, or no file), -1 failed at *pStep. Nothing is logged here.
int FileGetAndRead(const char *szVolName, const char *szSnapName, char *szPath,
                   kavi::snapshot::HashHolder *pHash, Step *pStep) {
    *pStep = Step::File;
    if (SysLockFileDir(szVolName, szPath) < 0) return -1;
    if (!*pHash) pHash->reset(KAVCSzHashAlloc(kHashSize));
    if (!*pHash) {
        if (SysLockFileMake(szPath) == 0) *pStep = Step::Hash;
        return -1;
    }
    int rc = KAVCFileGetSection(szPath, szSnapName, pHash->address());
    if (rc >= 0) return rc;
    // No file (now created empty: no section), or the failure the read reported.
    const bool blMissing = KAVCErrGet() == ERR_SECTION_NOT_FOUND;
    if (SysLockFileMake(szPath) < 0) return -1;
    if (blMissing) return 0;
    *pStep = Step::Read;
    return -1;
}

// Reads one initiator's count: 1 its key exists, 0 absent (count 0), -1 failed (count 0).
int VolumeSnapSysLockCountGet(const char *szVolName, const char *szSnapName,
                              const char *szInitiator, unsigned int *pCount) {
    char szPath[kPathMax] = {};
    *pCount = 0;
    kavi::snapshot::HashHolder hash;
    Step step;
    int rc = FileGetAndRead(szVolName, szSnapName, szPath, &hash, &step);
    if (rc < 0 && step == Step::File) {
        SNAP_LOG_ERR("Failed to get snapshot lock file for volume(%s) ", szVolName);
        return -1;
    }
    if (rc < 0 && step == Step::Hash) return -1;
    if (rc < 0) {
        SNAP_LOG_ERR("Failed to get section(%s) key(%s) for file(%s)", szSnapName, szInitiator,
                     szPath);
        return -1;
    }
    const char *szValue = rc > 0 ? KAVCSzHashGetValue(hash.get(), szInitiator) : nullptr;
    if (!szValue) return 0;
    *pCount = CountOf(szValue);
    return 1;
}

enum class Change { Increment, Decrement, Remove };

// What the edit of one change saw and did, for the reports made after the update.
struct CountEdit {
    const char *szInitiator;
    Change change;
    enum class Stop { None, AtLargest, NotSet } stop = Stop::None;
    bool blEmptied = false;  // the section's last key went
};

// The new count from the section's keys: 0 removes the key (and with the last key the
// section, which the update then drops). Returns 0 to write, -1 to stop (reason in ctx).
int EditCount(KAVCSzHash **ppHash, void *pCtx) {
    auto *edit = static_cast<CountEdit *>(pCtx);
    const char *szValue = KAVCSzHashGetValue(*ppHash, edit->szInitiator);
    const unsigned int uiOld = szValue ? CountOf(szValue) : 0;
    unsigned int uiNew = 0;
    switch (edit->change) {
        case Change::Increment:
            // One more would wrap to 0 and drop the lock while reporting success.
            if (uiOld == UINT32_MAX) {
                edit->stop = CountEdit::Stop::AtLargest;
                return -1;
            }
            uiNew = uiOld + 1;
            break;
        case Change::Decrement:
            uiNew = uiOld > 0 ? uiOld - 1 : 0;
            break;
        case Change::Remove:
            uiNew = 0;
            break;
    }
    if (uiNew == 0) {
        KAVCSzHashRemoveKey(*ppHash, edit->szInitiator);  // an absent key is no error
    } else {
        char szNew[kValueMax] = {};
        kavi::snapshot::FormatInto(szNew, sizeof(szNew), "%u", uiNew);
        if (KAVCSzHashSetValue(ppHash, edit->szInitiator, szNew) < 0) {
            edit->stop = CountEdit::Stop::NotSet;
            return -1;
        }
    }
    edit->blEmptied = (*ppHash)->nItem == 0;
    return 0;
}

// Reports a change the update did not make (rc as KAVCFileUpdateSection gave it); the
// closing line when the failure is one of setting the count.
void ReportUnchanged(int rc, const CountEdit &edit, const char *szVolName, const char *szSnapName,
                     const char *szPath, bool blReads) {
    const char *szInitiator = edit.szInitiator;
    switch (rc) {
        case KAVC_UPDATE_READ_FAILED:
            if (blReads) {
                SNAP_LOG_ERR("Failed to get section(%s) key(%s) for file(%s)", szSnapName,
                             szInitiator, szPath);
            } else {
                SNAP_LOG_ERR("Failed to get section(%s) for file(%s)", szSnapName, szPath);
            }
            return;
        case KAVC_UPDATE_ABORTED:
            if (edit.stop == CountEdit::Stop::AtLargest) {
                SNAP_FAIL(ERR_SYSTEM, After,
                          "Failed to set sys lock for volume(%s) snap(%s) key(%s)", szVolName,
                          szSnapName, szInitiator);
                return;
            }
            if (edit.stop == CountEdit::Stop::NotSet) {
                SNAP_LOG_ERR("Failed to set key-value to volume(%s) snapshot(%s) section ",
                             szVolName, szSnapName);
            }
            // Otherwise no hash could be made for the edit.
            break;
        case KAVC_UPDATE_WRITE_FAILED:
            if (edit.blEmptied) {
                SNAP_LOG_ERR("Failed to remove section (%s) in file (%s)", szSnapName, szPath);
            } else {
                SNAP_LOG_ERR("Failed to set key-value to volume(%s) snapshot(%s) section ",
                             szVolName, szSnapName);
            }
            break;
        default:
            break;
    }
    SNAP_LOG_ERR("Failed to set sys lock for volume(%s) snap(%s) key(%s)", szVolName, szSnapName,
                 szInitiator);
}

// One change of a count under the write lock the caller holds: one read of the file, the
// count derived from the snapshot's section, and at most one write. The file step runs only
// when the read did not succeed, as in FileGetAndRead. 1 done, -1 failed (logged).
int ChangeCount(const char *szVolName, const char *szSnapName, const char *szInitiator,
                Change change) {
    // A remove writes without asking for the count, so its failures to read are failures
    // to set.
    const bool blReads = change != Change::Remove;
    auto logOuter = [&] {
        if (blReads) {
            SNAP_LOG_ERR("Failed to get sys lock for volume(%s) snap(%s) key(%s)", szVolName,
                         szSnapName, szInitiator);
        } else {
            SNAP_LOG_ERR("Failed to set sys lock for volume(%s) snap(%s) key(%s)", szVolName,
                         szSnapName, szInitiator);
        }
    };
    auto noFile = [&] {
        SNAP_LOG_ERR("Failed to get snapshot lock file for volume(%s) ", szVolName);
        logOuter();
        return -1;
    };
    char szPath[kPathMax] = {};
    if (SysLockFileDir(szVolName, szPath) < 0) return noFile();
    CountEdit edit{szInitiator, change};
    int rc = KAVCFileUpdateSection(szPath, szSnapName, EditCount, &edit, nullptr);
    if (rc == KAVC_UPDATE_READ_FAILED) {
        // No file (created empty now, and read again), or the failure the read reported.
        const bool blMissing = KAVCErrGet() == ERR_SECTION_NOT_FOUND;
        if (SysLockFileMake(szPath) < 0) return noFile();
        if (blMissing) rc = KAVCFileUpdateSection(szPath, szSnapName, EditCount, &edit, nullptr);
    }
    if (rc >= 0) return 1;
    ReportUnchanged(rc, edit, szVolName, szSnapName, szPath, blReads);
    if (rc == KAVC_UPDATE_READ_FAILED) logOuter();
    return -1;
}

// The frame of increment, decrement and remove after the checks: the change under the
// write lock.
int LockedChange(const char *szVolName, const char *szSnapName, const char *szInitiator,
                 Change change) {
    SysLockHandle lock;
    if (!VolumeSnapSysLockFileLock(szVolName, 1, lock.address())) {
        SNAP_LOG_ERR("Failed to get lock ");
        return -1;
    }
    return ChangeCount(szVolName, szSnapName, szInitiator, change);
}

}  // namespace

namespace kavi::snapshot {

int SysLockTake(const char *szVolName, int blWrite, int *pHandle) {
    return VolumeSnapSysLockFileLock(szVolName, blWrite, pHandle);
}

// The snapshots that the delete-lock file has a section for, read once under the system
// lock taken for reading with a single try and nothing logged: every other snapshot holds
// no delete lock. A batch asks this once instead of once per snapshot. -1 when it cannot be
// told (lock busy, no file yet...): the caller then asks per snapshot as before.
int SysLockSectionNames(const char *szVolName, KAVCSzList **ppNames) {
    if (KAVIVolumeSnapCreateRunLockVolumeSnapDir() < 0) return -1;
    SysLockHandle lock;
    if (KAVCFileLockTimeByFile(kavi::snapshot::SysLockLockPath(szVolName).c_str(), 0, 0,
                               lock.address()) == 0) {
        return -1;
    }
    return KAVCFileEnumSection(kavi::snapshot::SysLockFilePath(szVolName).c_str(), ppNames) < 0 ? -1
                                                                                                : 0;
}

}  // namespace kavi::snapshot

extern "C" {

int KAVIVolumeSnapSysLockIncrement(const char *szVolName, const char *szSnapName,
                                   const char *szInitiator) {
    return SNAP_GUARD(-1, [&]() -> int {
        SNAP_CHECK(Silent, LockArgsOk(szVolName, szSnapName, szInitiator, true));
        return LockedChange(szVolName, szSnapName, szInitiator, Change::Increment);
    });
}

int KAVIVolumeSnapSysLockDecrement(const char *szVolName, const char *szSnapName,
                                   const char *szInitiator) {
    return SNAP_GUARD(-1, [&]() -> int {
        SNAP_CHECK(Silent, LockArgsOk(szVolName, szSnapName, szInitiator, true));
        return LockedChange(szVolName, szSnapName, szInitiator, Change::Decrement);
    });
}

int KAVIVolumeSnapSysLockRemove(const char *szVolName, const char *szSnapName,
                                const char *szInitiator) {
    return SNAP_GUARD(-1, [&]() -> int {
        SNAP_CHECK(Silent, LockArgsOk(szVolName, szSnapName, szInitiator, true));
        return LockedChange(szVolName, szSnapName, szInitiator, Change::Remove);
    });
}

int KAVIVolumeSnapSysLockGet(const char *szVolName, const char *szSnapName, const char *szInitiator,
                             unsigned int *pCount) {
    return SNAP_GUARD(-1, [&]() -> int {
        SNAP_CHECK(Silent, LockArgsOk(szVolName, szSnapName, szInitiator, true), nullptr != pCount);
        SysLockHandle lock;
        if (!VolumeSnapSysLockFileLock(szVolName, 0, lock.address())) {
            SNAP_LOG_ERR("Failed to get lock ");
            return -1;
        }
        if (VolumeSnapSysLockCountGet(szVolName, szSnapName, szInitiator, pCount) < 0) {
            SNAP_LOG_ERR("Failed to get sys lock for volume(%s) snap(%s) key(%s)", szVolName,
                         szSnapName, szInitiator);
            return -1;
        }
        return 1;
    });
}

int KAVIVolumeSnapSysLockInitiatorList(const char *szVolName, const char *szSnapName,
                                       KAVCSzList **ppListInitiator) {
    return SNAP_GUARD(-1, [&]() -> int {
        SNAP_CHECK(Silent, LockArgsOk(szVolName, szSnapName, nullptr, false),
                   nullptr != ppListInitiator);

        kavi::snapshot::HashHolder hash(KAVCSzHashAlloc(kHashSize));
        if (!hash) return -1;
        SysLockHandle lock;
        if (!VolumeSnapSysLockFileLock(szVolName, 0, lock.address())) {
            SNAP_LOG_ERR("Failed to get lock ");
            return -1;
        }
        char szPath[kPathMax] = {};
        Step step;
        if (FileGetAndRead(szVolName, szSnapName, szPath, &hash, &step) < 0) {
            if (step == Step::File)
                SNAP_LOG_ERR("Failed to get snapshot lock file for volume(%s) ", szVolName);
            else
                SNAP_LOG_ERR("Failed to get section(%s) for file(%s)", szSnapName, szPath);
            return -1;
        }
        if (hash.get()->nItem == 0) return 1;
        if (KAVCSzHashEnumKey(hash.get(), ppListInitiator) < 0) {
            SNAP_LOG_ERR("Failed enum hash to list");
            return -1;
        }
        return 1;
    });
}

}  // extern "C"
