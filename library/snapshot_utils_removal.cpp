// SPDX-License-Identifier: LGPL-2.1-or-later
// The destruction of snapshot subvolumes.
//
// Invariants callers rely on:
//  - Subvolumes are judged by their entry (a link is none), and a removal list only in a
//    directory nobody else may write, so the btrfs tool resolves the paths that were judged.
//  - What the btrfs tool fails to destroy is parked in the deleted-subvolume directory, so it
//    leaves its snapshot directory at once; nothing is parked in an untrusted one.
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

namespace {

constexpr char kModule[] = "snapshot_utils";

using kavi::snapshot::EnsureDelDir;
using kavi::snapshot::kBtrfsTool;
using kavi::snapshot::Path;

// Moves a subvolume that the btrfs tool failed to destroy into the deleted-subvolume
// directory under a fresh unique name, so that it leaves its snapshot directory now.
void ParkSubVolume(const char *szSubVolPath, const char *szDelDir, const char *szSubVolDir) {
    Path park = kavi::snapshot::ParkTemplate(szDelDir);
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
                 kavi::snapshot::ListHolder &paths) {
    for (int i = 0; i < pListSnap->nItem; ++i) {
        const char *szName = KAVCSzListGet(pListSnap, i);
        if (!kavi::snapshot::IsSafeName(szName)) {
            SNAP_SET_ERR(ERR_BAD_ARGUMENT);
            return -1;
        }
        const Path subVol = kavi::snapshot::RemovalEntryPath(szSubVolDir, szName);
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
    const Path delDir = kavi::snapshot::DeletedDirPath(info->szMountPath);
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

extern "C" {

// ---- Subvolume removal ----

int VolumeBtrfsDeleteSubVolWithSubVolList(const char *szSubVolDir, const KAVCSzList *pListSnap) {
    return SNAP_GUARD(-1, [&]() -> int {
        SNAP_CHECK(Logged, {nullptr != szSubVolDir, "((void *)0) != szSubVolDir"},
                   {NULL != pListSnap, "NULL != pListSnap"});

        if (pListSnap->nItem <= 0) return 0;
        // The tool resolves the paths itself: only a directory nobody else may write keeps its
        // entries from being swapped for links between the checks below and the tool's run.
        struct stat st;
        if (lstat(szSubVolDir, &st) == 0 && !kavi::snapshot::IsTrustedEntry(st)) {
            kavi::snapshot::ReportUntrusted(kModule, __LINE__, "subvolume directory", szSubVolDir,
                                            st);
            return -1;
        }
        kavi::snapshot::ListHolder paths(KAVCSzListAlloc(1024));
        if (!paths) {
            SNAP_LOG_ERR("Failed to alloc memory.");
            return -1;
        }
        if (RemovalPaths(szSubVolDir, pListSnap, paths) < 0) return -1;
        const int iRun = RunRemoval(paths.get());
        if (iRun <= 0) return iRun;
        // The tool failed, maybe halfway: park what is left so it leaves the directory now.
        return ParkLeftovers(szSubVolDir, paths.get());
    });
}

int KAVIVolumeSnapDeleteSubVol(const char *szPath) {
    return SNAP_GUARD(-1, [&]() -> int {
        if (!szPath) {
            SNAP_LOG("Error parameter");
            return -1;
        }
        if (KAVIBtrfsDeleteSubVol(szPath) >= 0) return 0;
        SNAP_LOG("Failed to delete subvolume: %s", szPath);
        return -1;
    });
}

}  // extern "C"
