// SPDX-License-Identifier: LGPL-2.1-or-later
// Run-time directories, trusted volume directories and the metadata lock.
//
// Invariants callers rely on:
//  - Nothing here keeps state between calls; every path is derived from the volume name.
//  - The metadata lock of a volume is a platform file lock; whoever takes it releases it.
//  - A directory of the volume (the snapshot directory, the deleted-subvolume directory) is
//    used only when it is the effective user's or root's, nobody else may write it and the
//    volume root lets nobody else replace it; anything else is refused and left in place.
//  - A run-time directory in /run is replaced, never followed, when anything untrusted
//    stands at its path, so a planted entry cannot redirect a lock.
// One of the files of the snapshot_utils module, whose log lines carry that module's name.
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

namespace kavi::snapshot {

// Run-time and deleted-subvolume directories: root's (or the user's) alone to write.
constexpr mode_t kDirMode = 0755;

// The mode set explicitly on a directory just made, so that the umask never decides it.
bool SetDirMode(const char *szPath) {
    kavi::core::Fd dir(open(szPath, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return dir.get() >= 0 && fchmod(dir.get(), kDirMode) == 0;
}

}  // namespace kavi::snapshot

namespace {

constexpr char kModule[] = "snapshot_utils";

using kavi::snapshot::kDirMode;
using kavi::snapshot::kMetaLockDir;
using kavi::snapshot::kRunLockDir;
using kavi::snapshot::kRunTmpDir;
using kavi::snapshot::Path;
using kavi::snapshot::SetDirMode;

// Untrusted entries moved aside, or names tried, before a directory request gives up: only
// a user who keeps planting in /run/lock can cause more than one.
constexpr int kTrustAttempts = 8;
// Serialises every change at a run-time directory's path between processes. It lies in
// /run, which only root may write to, so no user can hold it or plant it.
using kavi::snapshot::kRepairLockPath;
constexpr int kRepairLockSeconds = 2;

bool MakeDir(const char *szPath) { return mkdir(szPath, kDirMode) == 0 && SetDirMode(szPath); }

// A run-time directory we may rely on: a real directory of the effective user (or of root,
// whom nobody else can act for) that nobody else may write to, as sshd's StrictModes
// judges. Root is asked first: it spares root's callers a system call on every request.
bool IsTrustedDir(const struct stat &st) {
    return S_ISDIR(st.st_mode) && kavi::snapshot::IsTrustedEntry(st);
}

// Puts a fresh directory of ours at szPath in one atomic exchange with what stands there
// (judged untrusted as `judged`), so that the path is never empty for a user to plant in
// again, and keeps the old entry under "<path>.untrusted-<time>-<pid>-<n>" for whoever
// looks into it. Should the user have taken theirs away and another process made the
// directory meanwhile, that directory is what came out: it goes straight back.
bool ReplaceUntrusted(const char *szPath, const struct stat &judged) {
    Path fresh = kavi::snapshot::ReplacementTemplate(szPath);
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
        aside = kavi::snapshot::UntrustedAsidePath(szPath, time(nullptr),
                                                   static_cast<long>(getpid()), i);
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
    bool take() { return lock_.held() || lock_.take(kRepairLockPath, true, kRepairLockSeconds); }

  private:
    kavi::core::FileLock lock_;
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

}  // namespace

namespace kavi::snapshot {

// The deleted-subvolume directory, which may be created concurrently by other processes:
// success when a trusted directory stands there afterwards, whoever of us made it; one made
// here has mode 0755 whatever the umask. Anything untrusted there (another user's directory,
// one others may write, a symbolic link that would carry a snapshot anywhere) is reported and
// left in place, and nothing is parked in it.
bool EnsureDelDir(const char *szPath) {
    struct stat st;
    for (int i = 0; i < 2; ++i) {
        if (lstat(szPath, &st) == 0) {
            if (kavi::snapshot::IsTrustedEntry(st)) return S_ISDIR(st.st_mode);
            kavi::snapshot::ReportUntrusted(kModule, __LINE__, "deleted-subvolume directory",
                                            szPath, st);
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
    const Path root = kavi::snapshot::VolumePath(szVolumeName);
    struct stat st;
    if (stat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        const bool blOwner = st.st_uid == 0 || st.st_uid == geteuid();
        if (!blOwner || ((st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0)) {
            kavi::snapshot::ReportUntrusted(kModule, __LINE__,
                                            "volume root (others may replace its entries)",
                                            root.c_str(), st);
            return false;
        }
    }
    if (lstat(szFull, &st) != 0 || kavi::snapshot::IsTrustedEntry(st)) return true;
    kavi::snapshot::ReportUntrusted(kModule, __LINE__, "directory", szFull, st);
    return false;
}

bool IsTrustedEntry(const struct stat &st) {
    return (st.st_uid == 0 || st.st_uid == geteuid()) && (st.st_mode & 022) == 0;
}

void ReportUntrusted(const char *szModule, int iLine, const char *szWhat, const char *szPath,
                     const struct stat &st) {
    Fail(Outcome(ERR_UNTRUSTED, Suffix::After), szModule, iLine,
         "Refused untrusted %s [%s] (type 0%o owner %u mode %04o): only the effective "
         "user or root may own it and nobody else write it; left in place ",
         szWhat, szPath, static_cast<unsigned>(st.st_mode & S_IFMT) >> 12,
         static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777));
}

}  // namespace kavi::snapshot

extern "C" {

// ---- Run-time directories and the metadata lock ----

int KAVIVolumeSnapCreateRunLockVolumeSnapDir(void) {
    return SNAP_GUARD(-1, [&]() -> int {
        if (EnsureRunDir(kRunLockDir)) return 1;
        SNAP_SET_ERR(ERR_CREATE_FAILED);
        return -1;
    });
}

int KAVIVolumeSnapCreateTmpVolumeSnapDir(void) {
    return SNAP_GUARD(-1, [&]() -> int {
        if (EnsureRunDir(kRunTmpDir)) return 1;
        SNAP_SET_ERR(ERR_CREATE_FAILED);
        return -1;
    });
}

int KAVIVolumeSnapLockMetaFile(const char *szVolName, int blWrite) {
    return SNAP_GUARD(-1, [&]() -> int {
        SNAP_CHECK(Silent, nullptr != szVolName, kavi::snapshot::IsSafeName(szVolName));

        const Path lockPath = kavi::snapshot::MetaLockPath(szVolName);
        if (KAVIVolumeSnapCreateRunLockVolumeSnapDir() != 1) return -1;
        if (!EnsureRunDir(kMetaLockDir)) {
            SNAP_SET_ERR(ERR_CREATE_FAILED);
            return -1;
        }
        // Readers share the lock, writers hold it alone; a contended request waits up to 2 s.
        int iHandle = -1;
        if (KAVCFileLockTimeByFile(lockPath.c_str(), blWrite ? 1 : 0, 2, &iHandle) == 0) return -1;
        return iHandle < 0 ? -1 : iHandle;
    });
}

}  // extern "C"
