// SPDX-License-Identifier: LGPL-2.1-or-later
// Volume layout, run-time directories and the metadata lock, default attributes and the
// size attribute, snapshot names and times, and the destruction of snapshot subvolumes.
//
// Invariants callers rely on:
//  - Nothing here keeps state between calls; every path is derived from the volume name.
//  - A path is examined and changed in full: a caller's buffer that is too small only
//    receives a cut copy of the text, it never makes us judge or touch another path.
//  - Names that become path components are checked before anything on disk is touched.
//  - The metadata lock of a volume is a platform file lock; whoever takes it releases it.
//  - A directory of the volume (the snapshot directory, the deleted-subvolume directory) is
//    used only when it is the effective user's or root's, nobody else may write it and the
//    volume root lets nobody else replace it; anything else is refused and left in place.
//    Subvolumes are judged by their entry (a link is none), and a removal list only in a
//    directory nobody else may write, so the btrfs tool resolves the paths that were judged.
#include <errno.h>
#include <fcntl.h>
#include <kavistorage.h>
#include <kavivolumesnapshot.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <vector>

#include "snapshot_internal.h"

namespace {

constexpr char kModule[] = "snapshot_utils";

using snapshot::kBtrfsTool;
using snapshot::kMetaLockDir;
using snapshot::kPathMax;
using snapshot::kRunLockDir;
using snapshot::kRunTmpDir;
using snapshot::kSnapDirName;
using snapshot::Path;

constexpr mode_t kDirMode = 0755;
// Untrusted entries moved aside, or names tried, before a directory request gives up: only
// a user who keeps planting in /run/lock can cause more than one.
constexpr int kTrustAttempts = 8;
// Serialises every change at a run-time directory's path between processes. It lies in
// /run, which only root may write to, so no user can hold it or plant it.
using snapshot::kRepairLockPath;
constexpr int kRepairLockSeconds = 2;

// The mode set explicitly on a directory just made, so that the umask never decides it.
bool SetDirMode(const char *szPath) {
    snapshot::Fd dir(open(szPath, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return dir.get() >= 0 && fchmod(dir.get(), kDirMode) == 0;
}

bool MakeDir(const char *szPath) { return mkdir(szPath, kDirMode) == 0 && SetDirMode(szPath); }

// A run-time directory we may rely on: a real directory of the effective user (or of root,
// whom nobody else can act for) that nobody else may write to, as sshd's StrictModes
// judges. Root is asked first: it spares root's callers a system call on every request.
bool IsTrustedDir(const struct stat &st) {
    return S_ISDIR(st.st_mode) && snapshot::IsTrustedEntry(st);
}

// Puts a fresh directory of ours at szPath in one atomic exchange with what stands there
// (judged untrusted as `judged`), so that the path is never empty for a user to plant in
// again, and keeps the old entry under "<path>.untrusted-<time>-<pid>-<n>" for whoever
// looks into it. Should the user have taken theirs away and another process made the
// directory meanwhile, that directory is what came out: it goes straight back.
bool ReplaceUntrusted(const char *szPath, const struct stat &judged) {
    Path fresh = snapshot::ReplacementTemplate(szPath);
    char *szNew = fresh.sz;
    if (!mkdtemp(szNew)) {
        SNAP_LOG("Failed to create dir [%s] errno:%d", szNew, errno);
        return false;
    }
    if (!SetDirMode(szNew) || renameat2(AT_FDCWD, szNew, AT_FDCWD, szPath, RENAME_EXCHANGE) != 0) {
        const int err = errno;
        rmdir(szNew);
        if (err == ENOENT) return true;  // gone already: judged again by the caller
        SNAP_LOG("Failed to replace untrusted [%s] errno:%d", szPath, err);
        return false;
    }
    // szNew now names what stood at the path.
    struct stat out;
    if (lstat(szNew, &out) == 0 && IsTrustedDir(out) && out.st_ino != judged.st_ino) {
        renameat2(AT_FDCWD, szNew, AT_FDCWD, szPath, RENAME_EXCHANGE);
        rmdir(szNew);
        return true;
    }
    Path aside = fresh;
    for (int i = 0; i < kTrustAttempts; ++i) {
        aside = snapshot::UntrustedAsidePath(szPath, time(nullptr), static_cast<long>(getpid()), i);
        if (renameat2(AT_FDCWD, szNew, AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) break;
        if (errno != EEXIST) {
            aside = fresh;
            break;
        }
    }
    SNAP_LOG("Moved untrusted [%s] (type 0%o owner %u mode %04o) aside to [%s]", szPath,
             static_cast<unsigned>(judged.st_mode & S_IFMT) >> 12,
             static_cast<unsigned>(judged.st_uid), static_cast<unsigned>(judged.st_mode & 07777),
             aside.c_str());
    return true;
}

// The repair lock, held on scope exit once taken.
class RepairLock {
  public:
    bool take() {
        return lock_.held() ||
               KAVCFileLockTimeByFile(kRepairLockPath, 1, kRepairLockSeconds, lock_.address());
    }

  private:
    snapshot::FileLockHandle lock_;
};

// A run-time directory, found trusted or made so. Anything else at the path (a directory
// of another user or writable by others, a plain file, a link, a FIFO) is replaced under
// the repair lock by a directory of ours with mode 0755 and kept aside; a missing one is
// made with that mode. Retries are bounded against a user who keeps planting.
bool EnsureRunDir(const char *szPath) {
    RepairLock repair;
    struct stat st;
    for (int i = 0; i < kTrustAttempts; ++i) {
        if (lstat(szPath, &st) != 0) {
            if (errno != ENOENT) return false;
            if (MakeDir(szPath)) return true;
            if (errno == EEXIST) continue;
            return false;
        }
        if (IsTrustedDir(st)) return true;
        // Judged again under the lock: another process may have repaired it meanwhile.
        if (!repair.take()) return false;
        if (lstat(szPath, &st) != 0) {
            if (errno == ENOENT) continue;
            return false;
        }
        if (IsTrustedDir(st)) return true;
        if (!ReplaceUntrusted(szPath, st)) return false;
    }
    return false;
}

// The deleted-subvolume directory, which may be created concurrently by other processes:
// success when a trusted directory stands there afterwards, whoever of us made it; one made
// here has mode 0755 whatever the umask. Anything untrusted there (another user's directory,
// one others may write, a symbolic link that would carry a snapshot anywhere) is reported and
// left in place, and nothing is parked in it.
bool EnsureDelDir(const char *szPath) {
    struct stat st;
    for (int i = 0; i < 2; ++i) {
        if (lstat(szPath, &st) == 0) {
            if (snapshot::IsTrustedEntry(st)) return S_ISDIR(st.st_mode);
            snapshot::ReportUntrusted(kModule, __LINE__, "deleted-subvolume directory", szPath, st);
            return false;
        }
        if (errno != ENOENT) return false;
        if (i == 0 && MakeDir(szPath)) return true;  // else made meanwhile: judged again
    }
    return false;
}

// Whether the volume's directory szFull may be used: the volume root lets nobody but root or
// the effective user replace its entries (others may write it only when it is sticky, as
// /tmp), and whatever stands at szFull is trusted. Absent is fine: it will be made ours.
// An untrusted one is reported and left in place.
bool IsTrustedPlace(const char *szVolumeName, const char *szFull) {
    const Path root = snapshot::VolumePath(szVolumeName);
    struct stat st;
    if (stat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        const bool blOwner = st.st_uid == 0 || st.st_uid == geteuid();
        if (!blOwner || ((st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0)) {
            snapshot::ReportUntrusted(kModule, __LINE__,
                                      "volume root (others may replace its entries)", root.c_str(),
                                      st);
            return false;
        }
    }
    if (lstat(szFull, &st) != 0 || snapshot::IsTrustedEntry(st)) return true;
    snapshot::ReportUntrusted(kModule, __LINE__, "directory", szFull, st);
    return false;
}

// "%llu" without its surprises: a sign or an out-of-range value is no size.
bool ParseSize(const char *szText, unsigned long long *pValue) {
    const char *p = szText;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    if (*p == '+') ++p;
    if (*p < '0' || *p > '9') return false;
    errno = 0;
    char *end = nullptr;
    unsigned long long value = strtoull(p, &end, 10);
    if (errno == ERANGE) return false;
    *pValue = value;
    return true;
}

// The logged checks of the two functions that find or create a subvolume under a volume.
int CheckSubvolumeArgs(int iLine, const char *szVolumeName, const char *szDir, const char *szPath,
                       size_t cbPath) {
    return snapshot::CheckArgs(kModule, iLine, true,
                               {{nullptr != szVolumeName, "((void *)0) != szVolumeName"},
                                {snapshot::IsSafeName(szVolumeName), "IsSafeName(szVolumeName)"},
                                {nullptr != szDir, "((void *)0) != szDir"},
                                {snapshot::IsSafeName(szDir), "IsSafeName(szDir)"},
                                {nullptr != szPath, "((void *)0) != szPath"},
                                {0 < cbPath, "0 < cbPath"}});
}

// The calling program's name, the first element of its argument vector (it ends at its
// null byte), into *pProgram. -1 with ERR_SYSTEM reported.
int ReadProgram(snapshot::Text *pProgram) {
    snapshot::File fp(fopen(snapshot::kCmdlinePath, "re"));
    if (!fp) {
        SNAP_FAIL(ERR_SYSTEM, None, "Failed to open %s, errno:%d %m\n", snapshot::kCmdlinePath,
                  errno);
        return -1;
    }
    char *szLine = nullptr;
    size_t cbLine = 0;
    ssize_t n = getdelim(&szLine, &cbLine, '\n', fp.get());
    pProgram->reset(szLine);
    if (n < 0) {
        SNAP_FAIL(ERR_SYSTEM, None, "Failed to read %s, errno:%d %m\n", snapshot::kCmdlinePath,
                  errno);
        return -1;
    }
    return 0;
}

// Moves a subvolume that the btrfs tool failed to destroy into the deleted-subvolume
// directory under a fresh unique name, so that it leaves its snapshot directory now.
void ParkSubVolume(const char *szSubVolPath, const char *szDelDir, const char *szSubVolDir) {
    Path park = snapshot::ParkTemplate(szDelDir);
    char *szPark = park.sz;
    int fd = mkostemp(szPark, O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        SNAP_LOG("Failed create tmp file [%s] errno:%d", szPark, err);
        SNAP_LOG("Failed to delete snapshot [%s] in subvol directory [%s]", szSubVolPath,
                 szSubVolDir);
        return;
    }
    close(fd);
    // The name stays ours in practice: the directory is only used by this library.
    if (unlink(szPark) != 0) {
        SNAP_LOG("Failed to delete snapshot [%s] in subvol directory [%s]", szSubVolPath,
                 szSubVolDir);
        return;
    }
    // A read-only subvolume cannot change its parent directory; it is about to be
    // destroyed, so its contents lose nothing by becoming writable.
    if (KAVIBtrfsSubvolReadOnlySet(szSubVolPath, 0) < 0) {
        SNAP_LOG("Failed to delete snapshot [%s] in subvol directory [%s]", szSubVolPath,
                 szSubVolDir);
        return;
    }
    if (rename(szSubVolPath, szPark) != 0) {
        SNAP_LOG("Failed to delete snapshot [%s] in subvol directory [%s]", szSubVolPath,
                 szSubVolDir);
        // It stays where it was: give it back its read-only state.
        KAVIBtrfsSubvolReadOnlySet(szSubVolPath, 1);
    }
}

// The full path of every entry of a removal list, into paths; each must be a subvolume in
// that directory before anything is removed. -1 (reported) when one is not.
int RemovalPaths(const char *szSubVolDir, const KAVCSzList *pListSnap,
                 snapshot::ListHolder &paths) {
    for (int i = 0; i < pListSnap->nItem; ++i) {
        const char *szName = KAVCSzListGet(pListSnap, i);
        if (!snapshot::IsSafeName(szName)) {
            SNAP_SET_ERR(ERR_BAD_ARGUMENT);
            return -1;
        }
        const Path subVol = snapshot::RemovalEntryPath(szSubVolDir, szName);
        // A cut path would name another subvolume, maybe the directory itself.
        if (!subVol.Fits() || KAVIBtrfsIsSubVol(subVol.c_str()) < 1) {
            SNAP_SET_ERR(ERR_BAD_ARGUMENT);
            return -1;
        }
        if (KAVCSzListPush(paths.address(), subVol.c_str()) < 0) {
            SNAP_LOG_ERR("Failed to alloc memory.");
            return -1;
        }
    }
    return 0;
}

// One run of the removal command for the whole list: 0 it succeeded, 1 it failed, -1 it
// could not be started for want of memory (reported).
int RunRemoval(const KAVCSzList *pPaths) {
    std::vector<char *> argv;
    try {
        argv.reserve(static_cast<size_t>(pPaths->nItem) + 4);
    } catch (const std::bad_alloc &) {
        SNAP_LOG_ERR("Failed to alloc memory.");
        return -1;
    }
    argv.push_back(const_cast<char *>(kBtrfsTool));
    argv.push_back(const_cast<char *>("subvolume"));
    argv.push_back(const_cast<char *>("delete"));
    for (int i = 0; i < pPaths->nItem; ++i) {
        argv.push_back(const_cast<char *>(KAVCSzListGet(pPaths, i)));
    }
    argv.push_back(nullptr);
    return KAVCExecv(kBtrfsTool, argv.data(), 1) == 0 ? 0 : 1;
}

// Parks every subvolume of the list that the failed command left in place (it may have
// destroyed some before it failed). 0 done, -1 the parking directory cannot be had.
int ParkLeftovers(const char *szSubVolDir, const KAVCSzList *pPaths) {
    auto info = std::unique_ptr<KAVIVolumeInfo>(new (std::nothrow) KAVIVolumeInfo());
    if (!info) {
        SNAP_LOG_ERR("Failed to alloc memory.");
        return -1;
    }
    if (VolumePathParseEx(szSubVolDir, info.get()) < 0) {
        SNAP_LOG_ERR("No volume info from path [%s]", szSubVolDir);
        return -1;
    }
    const Path delDir = snapshot::DeletedDirPath(info->szMountPath);
    const char *szDelDir = delDir.c_str();
    if (strncmp(szSubVolDir, szDelDir, strlen(szDelDir)) == 0) {
        SNAP_LOG_ERR("Same path for dest [%s] and src [%s]", szDelDir, szSubVolDir);
        return -1;
    }
    // A symbolic link there is refused rather than followed: it could carry a snapshot's
    // data anywhere on the file system.
    if (!EnsureDelDir(szDelDir)) {
        SNAP_LOG_ERR("Failed to create del subvol dir [%s]", szDelDir);
        return -1;
    }
    for (int i = 0; i < pPaths->nItem; ++i) {
        const char *szSubVol = KAVCSzListGet(pPaths, i);
        if (KAVIBtrfsIsSubVol(szSubVol) != 1) continue;
        ParkSubVolume(szSubVol, szDelDir, szSubVolDir);
    }
    return 0;
}

}  // namespace

namespace snapshot {

bool IsTrustedEntry(const struct stat &st) {
    return (st.st_uid == 0 || st.st_uid == geteuid()) && (st.st_mode & 022) == 0;
}

void ReportUntrusted(const char *szModule, int iLine, const char *szWhat, const char *szPath,
                     const struct stat &st) {
    ReportAndSet(szModule, iLine, ERR_UNTRUSTED, Suffix::After,
                 "Refused untrusted %s [%s] (type 0%o owner %u mode %04o): only the effective "
                 "user or root may own it and nobody else write it; left in place ",
                 szWhat, szPath, static_cast<unsigned>(st.st_mode & S_IFMT) >> 12,
                 static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777));
}

int FillSubvolInfoAt(const char *szSnapPath, KAVCSzHash **ppHash) {
    int ret = KAVISnapFillSubvolInfoWithPath(szSnapPath, ppHash);
    if (ret < 0) SNAP_LOG_ERR("Failed to fill subvol info by path[%s]", szSnapPath);
    return ret;
}

}  // namespace snapshot

extern "C" {

// ---- Volume support and paths ----

int VolumeSnapGetOrCreateSubvolume(const char *szVolumeName, const char *szDir, char *szPath,
                                   size_t cbPath, int blCreate) {
    if (CheckSubvolumeArgs(__LINE__, szVolumeName, szDir, szPath, cbPath) != 0) return -1;

    // Safe names always fit; the caller's buffer may get a cut copy only.
    const Path full = snapshot::VolumeDirPath(szVolumeName, szDir);
    const char *szFull = full.c_str();
    snapshot::FormatInto(szPath, cbPath, "%s", szFull);
    // Another user's directory is never used nor moved aside: it stays for a person to see.
    if (!IsTrustedPlace(szVolumeName, szFull)) return -1;

    int iSubVol = KAVIBtrfsIsSubVol(szFull);
    if (iSubVol == 1) return 1;
    if (!blCreate) return 0;

    if (iSubVol == 0) {
        // Something that is not a subvolume holds the place: keep it under another name.
        const Path aside = snapshot::MoveAsidePath(szFull, time(nullptr));
        const char *szAside = aside.c_str();
        if (rename(szFull, szAside) != 0) {
            SNAP_LOG_ERR("Failed to rename dir [%s] to [%s]", szFull, szAside);
            return 0;
        }
    }
    if (KAVIBtrfsCreateSubVol(szFull) != -1) {
        if (!SetDirMode(szFull)) SNAP_LOG("Failed to set mode of [%s] errno:%d", szFull, errno);
        return 1;
    }
    // Another process may have created it meanwhile. The failed creation's errno is kept
    // across the check: a full volume must still be reported as out of space.
    int iErrno = errno;
    if (KAVIBtrfsIsSubVol(szFull) == 1) return 1;
    errno = iErrno;
    SNAP_SET_ERR(ERR_CREATE_FAILED);
    return 0;
}

int KAVISnapGetOrCreateSubvolumeWithVolume(const char *szVolumeName, const char *szDir,
                                           char *szPath, size_t cbPath, int blCreate) {
    if (CheckSubvolumeArgs(__LINE__, szVolumeName, szDir, szPath, cbPath) != 0) return -1;

    int ret = VolumeSnapGetOrCreateSubvolume(szVolumeName, szDir, szPath, cbPath, blCreate);
    if (ret == 1) return 1;
    if (blCreate) {
        SNAP_LOG_ERR("Failed to create '/%s/%s' subvolume ", szVolumeName, szDir);
        return -1;
    }
    if (ret < 0) {
        SNAP_LOG_ERR("Failed to get volume snapshot path ");
        return -1;
    }
    // Without creation the answer only says that the path was formed.
    return 1;
}

int KAVIVolumeSnapGetOrCreateSnapDir(const char *szVolName, char *szBuf, size_t cbBuf,
                                     int blCreate) {
    SNAP_CHECKS_SILENT(nullptr != szVolName && nullptr != szBuf && 0 < cbBuf,
                       snapshot::IsSafeName(szVolName));

    // The whole volume path: a cut one would judge another directory.
    if (KAVIGetFSType(snapshot::VolumePath(szVolName).c_str(), 0) != KAVI_FS_TYPE_BTRFS) {
        SNAP_LOG("The volume(%s) is not btrfs type", szVolName);
        return -1;
    }
    int ret =
        KAVISnapGetOrCreateSubvolumeWithVolume(szVolName, kSnapDirName, szBuf, cbBuf, blCreate);
    if (ret < 0) SNAP_LOG_ERR("Failed to access Btrfs volume(%s) snapshot directory ", szVolName);
    return ret;
}

int KAVIVolumeSnapCheckSupport(const char *szVolName, int *pFsType) {
    SNAP_CHECKS_SILENT(nullptr != szVolName, snapshot::IsSafeName(szVolName));

    const Path volPath = snapshot::VolumePath(szVolName);
    int iType = KAVIGetFSType(volPath.c_str(), 0);
    if (iType < 0) {
        SNAP_LOG_ERR("Failed to fs type from path (%s)", volPath.c_str());
        return -1;
    }
    if (pFsType) *pFsType = iType;
    if (iType == KAVI_FS_TYPE_BTRFS) return 0;
    SNAP_SET_ERR(ERR_FS_NOT_SUPPORTED);
    return -1;
}

int VolumeSnapCheckFileExist(const char *szPath) {
    if (!szPath) return 0;
    struct stat st;
    if (stat(szPath, &st) != 0) return 0;
    return S_ISREG(st.st_mode) ? 1 : -1;
}

int KAVIVolumeSnapGetSnapPath(const char *szVolName, const char *szSnapshot, char *szBuf,
                              size_t cbBuf) {
    SNAP_CHECKS({nullptr != szVolName, "((void *)0) != szVolName"},
                {snapshot::IsSafeName(szVolName), "IsSafeName(szVolName)"},
                {nullptr != szSnapshot, "((void *)0) != szSnapshot"},
                {snapshot::IsSafeName(szSnapshot), "IsSafeName(szSnapshot)"},
                {nullptr != szBuf, "((void *)0) != szBuf"}, {0 < cbBuf, "0 < cbBuf"});

    // The snapshot is judged by its full path; szBuf gets what fits of it.
    char szDir[kPathMax];
    int ret = KAVIVolumeSnapGetOrCreateSnapDir(szVolName, szDir, sizeof(szDir), 0);
    if (ret < 0) return ret;
    const Path full = snapshot::EntryPath(szDir, szSnapshot);
    snapshot::FormatInto(szBuf, cbBuf, "%s", full.c_str());

    int iSubVol = KAVIBtrfsIsSubVol(full.c_str());
    if (iSubVol == 1) return 1;
    if (iSubVol == 0) return -1;
    return 0;
}

// ---- Run-time directories and the metadata lock ----

int KAVIVolumeSnapCreateRunLockVolumeSnapDir(void) {
    if (EnsureRunDir(kRunLockDir)) return 1;
    SNAP_SET_ERR(ERR_CREATE_FAILED);
    return -1;
}

int KAVIVolumeSnapCreateTmpVolumeSnapDir(void) {
    if (EnsureRunDir(kRunTmpDir)) return 1;
    SNAP_SET_ERR(ERR_CREATE_FAILED);
    return -1;
}

int KAVIVolumeSnapLockMetaFile(const char *szVolName, int blWrite) {
    SNAP_CHECKS_SILENT(nullptr != szVolName, snapshot::IsSafeName(szVolName));

    const Path lockPath = snapshot::MetaLockPath(szVolName);
    if (KAVIVolumeSnapCreateRunLockVolumeSnapDir() != 1) return -1;
    if (!EnsureRunDir(kMetaLockDir)) {
        SNAP_SET_ERR(ERR_CREATE_FAILED);
        return -1;
    }
    // Readers share the lock, writers hold it alone; a contended request waits up to 2 s.
    int iHandle = -1;
    if (KAVCFileLockTimeByFile(lockPath.c_str(), blWrite ? 1 : 0, 2, &iHandle) == 0) return -1;
    return iHandle < 0 ? -1 : iHandle;
}

// ---- Default attributes and the size attribute ----

int KAVIVolumeSnapDefaultAttr(KAVCSzHash **ppHash) {
    // Not part of the caller's contract, but a null set must not crash the caller.
    SNAP_CHECK_SILENT(nullptr != ppHash && nullptr != *ppHash);

    bool blAdded = false;
    if (!KAVCSzHashGetValue(*ppHash, "take-by")) {
        snapshot::Text szProgram;
        if (ReadProgram(&szProgram) < 0) return -1;
        if (KAVCSzHashSetValue(ppHash, "take-by", szProgram.get()) < 0) return -1;
        blAdded = true;
    }
    if (!KAVCSzHashGetValue(*ppHash, "lock")) {
        if (KAVCSzHashSetValue(ppHash, "lock", "true") < 0) return -1;
        blAdded = true;
    }
    if (!KAVCSzHashGetValue(*ppHash, "desc")) {
        if (KAVCSzHashSetValue(ppHash, "desc", "") < 0) return -1;
        blAdded = true;
    }
    const char *szHide = KAVCSzHashGetValue(*ppHash, snapshot::kHideKey);
    if (!szHide) {
        if (KAVCSzHashSetValue(ppHash, snapshot::kHideKey, "false") < 0) return -1;
        blAdded = true;
    } else if (snapshot::HideFlag(szHide) < 0) {
        SNAP_SET_ERR(ERR_BAD_ARGUMENT);
        return -1;
    }
    return blAdded ? 1 : 0;
}

int KAVIVolumeGetSnapSize(const char *szVolName, const char *szSnapshot,
                          unsigned long long *ullSnapshotSize) {
    SNAP_CHECKS({nullptr != szVolName, "((void *)0) != szVolName"},
                {snapshot::IsSafeName(szVolName), "IsSafeName(szVolName)"},
                {nullptr != szSnapshot, "((void *)0) != szSnapshot"},
                {snapshot::IsSafeName(szSnapshot), "IsSafeName(szSnapshot)"},
                {NULL != ullSnapshotSize, "NULL != ullSnapshotSize"});

    char szValue[1024] = {};
    if (KAVIVolumeSnapAttrGet(szVolName, szSnapshot, "snap_size", szValue, sizeof(szValue)) < 0) {
        SNAP_LOG_ERR("Failed to get snapshot size attr for [%s].", szSnapshot);
        return -1;
    }
    unsigned long long ullSize = 0;
    if (!ParseSize(szValue, &ullSize)) {
        SNAP_LOG("Failed to convert str(%s)", szValue);
        return -1;
    }
    *ullSnapshotSize = ullSize;
    return 0;
}

// ---- Subvolume information ----

int VolumeSnapFillSubvolInfo(const char *szVolName, const char *szSnapName, KAVCSzHash **ppHash) {
    SNAP_CHECKS({nullptr != szVolName, "((void *)0) != szVolName"},
                {snapshot::IsSafeName(szVolName), "IsSafeName(szVolName)"},
                {nullptr != szSnapName, "((void *)0) != szSnapName"},
                {snapshot::IsSafeName(szSnapName), "IsSafeName(szSnapName)"},
                {NULL != ppHash, "NULL != ppHash"});

    char szDir[kPathMax];
    if (KAVIVolumeSnapGetOrCreateSnapDir(szVolName, szDir, sizeof(szDir), 0) != 1) {
        SNAP_LOG("Failed to get volume snapshot path");
        return -1;
    }
    return snapshot::FillSubvolInfoAt(snapshot::EntryPath(szDir, szSnapName).c_str(), ppHash);
}

// ---- Snapshot names, times and latest ----

int VolumeSnapTimeGet(const char *szSnapName, time_t *pTime) {
    SNAP_CHECK_SILENT(nullptr != szSnapName && nullptr != pTime);
    if (!snapshot::ParseSnapName(szSnapName, pTime)) {
        SNAP_LOG("Failed to convert cstring time to struct tm");
        return -1;
    }
    return 0;
}

int KAVIVolumeSnapTimeGet(const char *szSnapName, time_t *pTime) {
    SNAP_CHECK_SILENT(nullptr != szSnapName && nullptr != pTime);
    if (!snapshot::ParseSnapName(szSnapName, pTime)) {
        SNAP_SET_ERR(ERR_SYSTEM);
        return -1;
    }
    return 0;
}

int KAVIVolumeSnapGetLatest(const char *szVolName, char *szSnapshot, size_t cbSnapshot) {
    SNAP_CHECKS({nullptr != szVolName, "((void *)0) != szVolName"},
                {snapshot::IsSafeName(szVolName), "IsSafeName(szVolName)"},
                {nullptr != szSnapshot, "((void *)0) != szSnapshot"},
                {0 < cbSnapshot, "0 < cbSnapshot"});

    snapshot::ListHolder list(KAVCSzListAlloc(512));
    if (!list) {
        SNAP_LOG("KAVCSzListAlloc() failed");
        return -1;
    }
    if (KAVIVolumeSnapList(szVolName, list.address()) < 0) {
        SNAP_LOG_ERR("Failed to get volume(%s) snapshot list ", szVolName);
        return -1;
    }
    const int nItem = list.get()->nItem;
    if (nItem <= 0) return 0;

    // Names carry their times; of equal times the first listed stays the latest.
    const char *szBest = nullptr;
    time_t tBest = 0;
    for (int i = 0; i < nItem; ++i) {
        const char *szName = KAVCSzListGet(list.get(), i);
        time_t t = 0;
        if (!szName || VolumeSnapTimeGet(szName, &t) != 0) continue;
        if (!szBest || difftime(tBest, t) < 0.0) {
            szBest = szName;
            tBest = t;
        }
    }
    if (!szBest) return -1;
    snapshot::FormatInto(szSnapshot, cbSnapshot, "%s", szBest);
    return 1;
}

// ---- Subvolume removal ----

int VolumeBtrfsDeleteSubVolWithSubVolList(const char *szSubVolDir, const KAVCSzList *pListSnap) {
    SNAP_CHECKS({nullptr != szSubVolDir, "((void *)0) != szSubVolDir"},
                {NULL != pListSnap, "NULL != pListSnap"});

    if (pListSnap->nItem <= 0) return 0;
    // The tool resolves the paths itself: only a directory nobody else may write keeps its
    // entries from being swapped for links between the checks below and the tool's run.
    struct stat st;
    if (lstat(szSubVolDir, &st) == 0 && !snapshot::IsTrustedEntry(st)) {
        snapshot::ReportUntrusted(kModule, __LINE__, "subvolume directory", szSubVolDir, st);
        return -1;
    }
    snapshot::ListHolder paths(KAVCSzListAlloc(1024));
    if (!paths) {
        SNAP_LOG_ERR("Failed to alloc memory.");
        return -1;
    }
    if (RemovalPaths(szSubVolDir, pListSnap, paths) < 0) return -1;
    const int iRun = RunRemoval(paths.get());
    if (iRun <= 0) return iRun;
    // The tool failed, maybe halfway: park what is left so it leaves the directory now.
    return ParkLeftovers(szSubVolDir, paths.get());
}

int KAVIVolumeSnapDeleteSubVol(const char *szPath) {
    if (!szPath) {
        SNAP_LOG("Error parameter");
        return -1;
    }
    if (KAVIBtrfsDeleteSubVol(szPath) >= 0) return 0;
    SNAP_LOG("Failed to delete subvolume: %s", szPath);
    return -1;
}

}  // extern "C"
