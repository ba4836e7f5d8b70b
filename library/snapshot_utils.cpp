// Volume layout, run-time directories and the metadata lock, default attributes and the
// size attribute, snapshot names and times, and the destruction of snapshot subvolumes.
//
// Invariants callers rely on:
//  - Nothing here keeps state between calls; every path is derived from the volume name.
//  - A path is examined and changed in full: a caller's buffer that is too small only
//    receives a cut copy of the text, it never makes us judge or touch another path.
//  - Names that become path components are checked before anything on disk is touched.
//  - The metadata lock of a volume is a platform file lock; whoever takes it releases it.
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

#include "snapshot_common.h"

namespace {

constexpr char kModule[] = "snapshot_utils";

constexpr size_t kPathMax = 4096;        // volume, snapshot directory and snapshot paths
constexpr size_t kMoveAsideMax = 4095;   // the name a blocking entry is moved to
constexpr size_t kLockPathMax = 1024;    // lock file paths
constexpr size_t kSubVolPathMax = 1024;  // one entry of a removal list

constexpr char kSnapDirName[] = "@volumesnap";
constexpr char kRunLockDir[] = "/run/lock/volumesnap";
constexpr char kRunTmpDir[] = "/run/volumesnap";
constexpr char kMetaLockDir[] = "/run/lock/volumesnap/volumesnap_meta_lock";
constexpr char kSnapNameFormat[] = "GMT-%Y.%m.%d-%H.%M.%S";
constexpr char kBtrfsTool[] = "/sbin/btrfs";

constexpr mode_t kDirMode = 0755;
// Untrusted entries moved aside, or names tried, before a directory request gives up: only
// a user who keeps planting in /run/lock can cause more than one.
constexpr int kTrustAttempts = 8;
// Serialises every change at a run-time directory's path between processes. It lies in
// /run, which only root may write to, so no user can hold it or plant it.
constexpr char kRepairLock[] = "/run/volumesnap.repair.lock";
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
    return S_ISDIR(st.st_mode) && (st.st_uid == 0 || st.st_uid == geteuid()) &&
           (st.st_mode & 022) == 0;
}

// Puts a fresh directory of ours at szPath in one atomic exchange with what stands there
// (judged untrusted as `judged`), so that the path is never empty for a user to plant in
// again, and keeps the old entry under "<path>.untrusted-<time>-<pid>-<n>" for whoever
// looks into it. Should the user have taken theirs away and another process made the
// directory meanwhile, that directory is what came out: it goes straight back.
bool ReplaceUntrusted(const char *szPath, const struct stat &judged) {
    char szNew[kPathMax];
    snapshot::FormatInto(szNew, sizeof(szNew), "%s.new-XXXXXX", szPath);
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
    char szAside[kPathMax];
    for (int i = 0; i < kTrustAttempts; ++i) {
        snapshot::FormatInto(szAside, sizeof(szAside), "%s.untrusted-%ld-%ld-%d", szPath,
                             static_cast<long>(time(nullptr)), static_cast<long>(getpid()), i);
        if (renameat2(AT_FDCWD, szNew, AT_FDCWD, szAside, RENAME_NOREPLACE) == 0) break;
        if (errno != EEXIST) {
            snapshot::FormatInto(szAside, sizeof(szAside), "%s", szNew);
            break;
        }
    }
    SNAP_LOG("Moved untrusted [%s] (type 0%o owner %u mode %04o) aside to [%s]", szPath,
             static_cast<unsigned>(judged.st_mode & S_IFMT) >> 12,
             static_cast<unsigned>(judged.st_uid), static_cast<unsigned>(judged.st_mode & 07777),
             szAside);
    return true;
}

// The repair lock, held on scope exit once taken.
class RepairLock {
  public:
    bool take() {
        return *held_.address() >= 0 ||
               KAVCFileLockTimeByFile(kRepairLock, 1, kRepairLockSeconds, held_.address());
    }

  private:
    snapshot::LockHandle held_;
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

// A directory that may be created concurrently by other processes: success when it is a
// directory afterwards, whoever made it; one made here has mode 0755 whatever the umask.
// A symbolic link in its place is refused, not followed: a planted link would have us
// create files wherever it points.
bool EnsureDir(const char *szPath) {
    struct stat st;
    auto isLink = [&] { return lstat(szPath, &st) == 0 && S_ISLNK(st.st_mode); };
    if (lstat(szPath, &st) == 0) {
        if (S_ISLNK(st.st_mode)) return false;
        if (S_ISDIR(st.st_mode)) return true;
    }
    if (KAVCFileCheckDir(szPath)) return true;
    if (MakeDir(szPath)) return true;
    return !isLink() && KAVCFileCheckDir(szPath) != 0;
}

// Parses a snapshot name into UTC seconds; false when it does not follow the format.
bool ParseSnapTime(const char *szSnapName, time_t *pTime) {
    struct tm tmName = {};
    if (strptime(szSnapName, kSnapNameFormat, &tmName) == nullptr) return false;
    *pTime = timegm(&tmName);
    return true;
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

// Moves a subvolume that the btrfs tool failed to destroy into the deleted-subvolume
// directory under a fresh unique name, so that it leaves its snapshot directory now.
void ParkSubVolume(const char *szSubVolPath, const char *szDelDir, const char *szSubVolDir) {
    char szPark[kPathMax];
    snapshot::FormatInto(szPark, sizeof(szPark), "%s/XXXXXX", szDelDir);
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

}  // namespace

extern "C" {

// ---- Volume support and paths ----

int VolumeSnapGetOrCreateSubvolume(const char *szVolumeName, const char *szDir, char *szPath,
                                   size_t cbPath, int blCreate) {
    SNAP_CHECK(nullptr != szVolumeName, "((void *)0) != szVolumeName");
    SNAP_CHECK(snapshot::IsSafeName(szVolumeName), "IsSafeName(szVolumeName)");
    SNAP_CHECK(nullptr != szDir, "((void *)0) != szDir");
    SNAP_CHECK(snapshot::IsSafeName(szDir), "IsSafeName(szDir)");
    SNAP_CHECK(nullptr != szPath, "((void *)0) != szPath");
    SNAP_CHECK(0 < cbPath, "0 < cbPath");

    // Safe names always fit; the caller's buffer may get a cut copy only.
    char szFull[kPathMax];
    snapshot::FormatInto(szFull, sizeof(szFull), "/%s/%s", szVolumeName, szDir);
    snapshot::FormatInto(szPath, cbPath, "%s", szFull);

    int iSubVol = KAVIBtrfsIsSubVol(szFull);
    if (iSubVol == 1) return 1;
    if (!blCreate) return 0;

    if (iSubVol == 0) {
        // Something that is not a subvolume holds the place: keep it under another name.
        char szAside[kMoveAsideMax];
        snapshot::FormatInto(szAside, sizeof(szAside), "%s.%ld", szFull,
                             static_cast<long>(time(nullptr)));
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
    SNAP_CHECK(nullptr != szVolumeName, "((void *)0) != szVolumeName");
    SNAP_CHECK(snapshot::IsSafeName(szVolumeName), "IsSafeName(szVolumeName)");
    SNAP_CHECK(nullptr != szDir, "((void *)0) != szDir");
    SNAP_CHECK(snapshot::IsSafeName(szDir), "IsSafeName(szDir)");
    SNAP_CHECK(nullptr != szPath, "((void *)0) != szPath");
    SNAP_CHECK(0 < cbPath, "0 < cbPath");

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
    SNAP_CHECK_SILENT(nullptr != szVolName && nullptr != szBuf && 0 < cbBuf);
    SNAP_CHECK_SILENT(snapshot::IsSafeName(szVolName));

    // The whole volume path: a cut one would judge another directory.
    char szVolPath[kPathMax];
    snapshot::FormatInto(szVolPath, sizeof(szVolPath), "/%s", szVolName);
    if (KAVIGetFSType(szVolPath, 0) != KAVI_FS_TYPE_BTRFS) {
        SNAP_LOG("The volume(%s) is not btrfs type", szVolName);
        return -1;
    }
    int ret =
        KAVISnapGetOrCreateSubvolumeWithVolume(szVolName, kSnapDirName, szBuf, cbBuf, blCreate);
    if (ret < 0) SNAP_LOG_ERR("Failed to access Btrfs volume(%s) snapshot directory ", szVolName);
    return ret;
}

int KAVIVolumeSnapCheckSupport(const char *szVolName, int *pFsType) {
    SNAP_CHECK_SILENT(nullptr != szVolName);
    SNAP_CHECK_SILENT(snapshot::IsSafeName(szVolName));

    char szVolPath[kPathMax];
    snapshot::FormatInto(szVolPath, sizeof(szVolPath), "/%s", szVolName);
    int iType = KAVIGetFSType(szVolPath, 0);
    if (iType < 0) {
        SNAP_LOG_ERR("Failed to fs type from path (%s)", szVolPath);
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
    SNAP_CHECK(nullptr != szVolName, "((void *)0) != szVolName");
    SNAP_CHECK(snapshot::IsSafeName(szVolName), "IsSafeName(szVolName)");
    SNAP_CHECK(nullptr != szSnapshot, "((void *)0) != szSnapshot");
    SNAP_CHECK(snapshot::IsSafeName(szSnapshot), "IsSafeName(szSnapshot)");
    SNAP_CHECK(nullptr != szBuf, "((void *)0) != szBuf");
    SNAP_CHECK(0 < cbBuf, "0 < cbBuf");

    // The snapshot is judged by its full path; szBuf gets what fits of it.
    char szFull[kPathMax];
    int ret = KAVIVolumeSnapGetOrCreateSnapDir(szVolName, szFull, sizeof(szFull), 0);
    if (ret < 0) return ret;
    snapshot::AppendInto(szFull, sizeof(szFull), "/%s", szSnapshot);
    snapshot::FormatInto(szBuf, cbBuf, "%s", szFull);

    int iSubVol = KAVIBtrfsIsSubVol(szFull);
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
    SNAP_CHECK_SILENT(nullptr != szVolName);
    SNAP_CHECK_SILENT(snapshot::IsSafeName(szVolName));

    char szLockPath[kLockPathMax];
    snapshot::FormatInto(szLockPath, sizeof(szLockPath), "%s/%s.lock", kMetaLockDir, szVolName);
    if (KAVIVolumeSnapCreateRunLockVolumeSnapDir() != 1) return -1;
    if (!EnsureRunDir(kMetaLockDir)) {
        SNAP_SET_ERR(ERR_CREATE_FAILED);
        return -1;
    }
    // Readers share the lock, writers hold it alone; a contended request waits up to 2 s.
    int iHandle = -1;
    if (KAVCFileLockTimeByFile(szLockPath, blWrite ? 1 : 0, 2, &iHandle) == 0) return -1;
    return iHandle < 0 ? -1 : iHandle;
}

// ---- Default attributes and the size attribute ----

int KAVIVolumeSnapDefaultAttr(KAVCSzHash **ppHash) {
    // Not part of the caller's contract, but a null set must not crash the caller.
    SNAP_CHECK_SILENT(nullptr != ppHash && nullptr != *ppHash);

    bool blAdded = false;
    snapshot::File fpCmdline;
    snapshot::Text szProgram;

    if (!KAVCSzHashGetValue(*ppHash, "take-by")) {
        fpCmdline.reset(fopen("/proc/self/cmdline", "re"));
        if (!fpCmdline) {
            int err = errno;
            SNAP_SET_ERR(ERR_SYSTEM);
            errno = err;
            SNAP_LOG("Failed to open /proc/self/cmdline, errno:%d %m\n", err);
            return -1;
        }
        char *szLine = nullptr;
        size_t cbLine = 0;
        ssize_t n = getdelim(&szLine, &cbLine, '\n', fpCmdline.get());
        szProgram.reset(szLine);
        if (n < 0) {
            int err = errno;
            SNAP_SET_ERR(ERR_SYSTEM);
            errno = err;
            SNAP_LOG("Failed to read /proc/self/cmdline, errno:%d %m\n", err);
            return -1;
        }
        // The first element of the argument vector ends at its null byte.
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
    const char *szHide = KAVCSzHashGetValue(*ppHash, "hide");
    if (!szHide) {
        if (KAVCSzHashSetValue(ppHash, "hide", "false") < 0) return -1;
        blAdded = true;
    } else if (strcmp(szHide, "true") != 0 && strcmp(szHide, "false") != 0) {
        SNAP_SET_ERR(ERR_BAD_ARGUMENT);
        return -1;
    }
    return blAdded ? 1 : 0;
}

int KAVIVolumeGetSnapSize(const char *szVolName, const char *szSnapshot,
                          unsigned long long *ullSnapshotSize) {
    SNAP_CHECK(nullptr != szVolName, "((void *)0) != szVolName");
    SNAP_CHECK(snapshot::IsSafeName(szVolName), "IsSafeName(szVolName)");
    SNAP_CHECK(nullptr != szSnapshot, "((void *)0) != szSnapshot");
    SNAP_CHECK(snapshot::IsSafeName(szSnapshot), "IsSafeName(szSnapshot)");
    SNAP_CHECK(NULL != ullSnapshotSize, "NULL != ullSnapshotSize");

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
    SNAP_CHECK(nullptr != szVolName, "((void *)0) != szVolName");
    SNAP_CHECK(snapshot::IsSafeName(szVolName), "IsSafeName(szVolName)");
    SNAP_CHECK(nullptr != szSnapName, "((void *)0) != szSnapName");
    SNAP_CHECK(snapshot::IsSafeName(szSnapName), "IsSafeName(szSnapName)");
    SNAP_CHECK(NULL != ppHash, "NULL != ppHash");

    char szPath[kPathMax];
    if (KAVIVolumeSnapGetOrCreateSnapDir(szVolName, szPath, sizeof(szPath), 0) != 1) {
        SNAP_LOG("Failed to get volume snapshot path");
        return -1;
    }
    snapshot::AppendInto(szPath, sizeof(szPath), "/%s", szSnapName);
    int ret = KAVISnapFillSubvolInfoWithPath(szPath, ppHash);
    if (ret < 0) SNAP_LOG_ERR("Failed to fill subvol info by path[%s]", szPath);
    return ret;
}

// ---- Snapshot names, times and latest ----

int VolumeSnapTimeGet(const char *szSnapName, time_t *pTime) {
    SNAP_CHECK_SILENT(nullptr != szSnapName && nullptr != pTime);
    if (!ParseSnapTime(szSnapName, pTime)) {
        SNAP_LOG("Failed to convert cstring time to struct tm");
        return -1;
    }
    return 0;
}

int KAVIVolumeSnapTimeGet(const char *szSnapName, time_t *pTime) {
    SNAP_CHECK_SILENT(nullptr != szSnapName && nullptr != pTime);
    if (!ParseSnapTime(szSnapName, pTime)) {
        SNAP_SET_ERR(ERR_SYSTEM);
        return -1;
    }
    return 0;
}

int KAVIVolumeSnapGetLatest(const char *szVolName, char *szSnapshot, size_t cbSnapshot) {
    SNAP_CHECK(nullptr != szVolName, "((void *)0) != szVolName");
    SNAP_CHECK(snapshot::IsSafeName(szVolName), "IsSafeName(szVolName)");
    SNAP_CHECK(nullptr != szSnapshot, "((void *)0) != szSnapshot");
    SNAP_CHECK(0 < cbSnapshot, "0 < cbSnapshot");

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
    SNAP_CHECK(nullptr != szSubVolDir, "((void *)0) != szSubVolDir");
    SNAP_CHECK(NULL != pListSnap, "NULL != pListSnap");

    const int nItem = pListSnap->nItem;
    if (nItem <= 0) return 0;

    snapshot::ListHolder paths(KAVCSzListAlloc(1024));
    if (!paths) {
        SNAP_LOG_ERR("Failed to alloc memory.");
        return -1;
    }
    // Every entry must be a subvolume in this directory before anything is removed.
    for (int i = 0; i < nItem; ++i) {
        const char *szName = KAVCSzListGet(pListSnap, i);
        if (!snapshot::IsSafeName(szName)) {
            SNAP_SET_ERR(ERR_BAD_ARGUMENT);
            return -1;
        }
        char szSubVol[kSubVolPathMax];
        int n = snprintf(szSubVol, sizeof(szSubVol), "/%s/%s", szSubVolDir, szName);
        // A cut path would name another subvolume, maybe the directory itself.
        if (n < 0 || static_cast<size_t>(n) >= sizeof(szSubVol) ||
            KAVIBtrfsIsSubVol(szSubVol) < 1) {
            SNAP_SET_ERR(ERR_BAD_ARGUMENT);
            return -1;
        }
        if (KAVCSzListPush(paths.address(), szSubVol) < 0) {
            SNAP_LOG_ERR("Failed to alloc memory.");
            return -1;
        }
    }

    std::vector<char *> argv;
    try {
        argv.reserve(static_cast<size_t>(nItem) + 4);
    } catch (const std::bad_alloc &) {
        SNAP_LOG_ERR("Failed to alloc memory.");
        return -1;
    }
    argv.push_back(const_cast<char *>(kBtrfsTool));
    argv.push_back(const_cast<char *>("subvolume"));
    argv.push_back(const_cast<char *>("delete"));
    for (int i = 0; i < nItem; ++i) {
        argv.push_back(const_cast<char *>(KAVCSzListGet(paths.get(), i)));
    }
    argv.push_back(nullptr);

    // One run for the whole list.
    if (KAVCExecv(kBtrfsTool, argv.data(), 1) == 0) return 0;

    // The tool failed, maybe halfway: park what is left so it leaves the directory now.
    auto info = std::unique_ptr<KAVIVolumeInfo>(new (std::nothrow) KAVIVolumeInfo());
    if (!info) {
        SNAP_LOG_ERR("Failed to alloc memory.");
        return -1;
    }
    if (VolumePathParseEx(szSubVolDir, info.get()) < 0) {
        SNAP_LOG_ERR("No volume info from path [%s]", szSubVolDir);
        return -1;
    }
    char szDelDir[kPathMax];
    snapshot::FormatInto(szDelDir, sizeof(szDelDir), "%s/@deleted_subvol", info->szMountPath);
    if (strncmp(szSubVolDir, szDelDir, strlen(szDelDir)) == 0) {
        SNAP_LOG_ERR("Same path for dest [%s] and src [%s]", szDelDir, szSubVolDir);
        return -1;
    }
    if (!EnsureDir(szDelDir)) {
        SNAP_LOG_ERR("Failed to create del subvol dir [%s]", szDelDir);
        return -1;
    }
    for (int i = 0; i < nItem; ++i) {
        const char *szSubVol = KAVCSzListGet(paths.get(), i);
        // The tool may have destroyed some before it failed.
        if (KAVIBtrfsIsSubVol(szSubVol) != 1) continue;
        ParkSubVolume(szSubVol, szDelDir, szSubVolDir);
    }
    return 0;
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
