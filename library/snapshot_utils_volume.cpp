// SPDX-License-Identifier: LGPL-2.1-or-later
// Volume support and the paths of a volume's snapshot directory and snapshots.
//
// Invariants callers rely on:
//  - A path is examined and changed in full: a caller's buffer that is too small only
//    receives a cut copy of the text, it never makes us judge or touch another path.
//  - Names that become path components are checked before anything on disk is touched.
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

using kavi::snapshot::IsTrustedPlace;
using kavi::snapshot::kPathMax;
using kavi::snapshot::kSnapDirName;
using kavi::snapshot::Path;
using kavi::snapshot::SetDirMode;

// The logged checks of the two functions that find or create a subvolume under a volume.
int CheckSubvolumeArgs(int iLine, const char *szVolumeName, const char *szDir, const char *szPath,
                       size_t cbPath) {
    return kavi::snapshot::CheckArgs(
        kModule, iLine, kavi::snapshot::Form::kLogged,
        {{nullptr != szVolumeName, "((void *)0) != szVolumeName"},
         {kavi::snapshot::IsSafeName(szVolumeName), "IsSafeName(szVolumeName)"},
         {nullptr != szDir, "((void *)0) != szDir"},
         {kavi::snapshot::IsSafeName(szDir), "IsSafeName(szDir)"},
         {nullptr != szPath, "((void *)0) != szPath"},
         {0 < cbPath, "0 < cbPath"}});
}

}  // namespace

extern "C" {

// ---- Volume support and paths ----

int VolumeSnapGetOrCreateSubvolume(const char *szVolumeName, const char *szDir, char *szPath,
                                   size_t cbPath, int blCreate) {
    return SNAP_GUARD(-1, [&]() -> int {
        if (CheckSubvolumeArgs(__LINE__, szVolumeName, szDir, szPath, cbPath) != 0) return -1;

        // Safe names always fit; the caller's buffer may get a cut copy only.
        const Path full = kavi::snapshot::VolumeDirPath(szVolumeName, szDir);
        const char *szFull = full.c_str();
        kavi::snapshot::FormatInto(szPath, cbPath, "%s", szFull);
        // Another user's directory is never used nor moved aside: it stays for a person to see.
        if (!IsTrustedPlace(szVolumeName, szFull)) return -1;

        int iSubVol = KAVIBtrfsIsSubVol(szFull);
        if (iSubVol == 1) return 1;
        if (!blCreate) return 0;

        if (iSubVol == 0) {
            // Something that is not a subvolume holds the place: keep it under another name.
            const Path aside = kavi::snapshot::MoveAsidePath(szFull, time(nullptr));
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
    });
}

int KAVISnapGetOrCreateSubvolumeWithVolume(const char *szVolumeName, const char *szDir,
                                           char *szPath, size_t cbPath, int blCreate) {
    return SNAP_GUARD(-1, [&]() -> int {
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
    });
}

int KAVIVolumeSnapGetOrCreateSnapDir(const char *szVolName, char *szBuf, size_t cbBuf,
                                     int blCreate) {
    return SNAP_GUARD(-1, [&]() -> int {
        SNAP_CHECK(Silent, nullptr != szVolName && nullptr != szBuf && 0 < cbBuf,
                   kavi::snapshot::IsSafeName(szVolName));

        // The whole volume path: a cut one would judge another directory.
        if (KAVIGetFSType(kavi::snapshot::VolumePath(szVolName).c_str(), 0) != KAVI_FS_TYPE_BTRFS) {
            SNAP_LOG("The volume(%s) is not btrfs type", szVolName);
            return -1;
        }
        int ret =
            KAVISnapGetOrCreateSubvolumeWithVolume(szVolName, kSnapDirName, szBuf, cbBuf, blCreate);
        if (ret < 0)
            SNAP_LOG_ERR("Failed to access Btrfs volume(%s) snapshot directory ", szVolName);
        return ret;
    });
}

int KAVIVolumeSnapCheckSupport(const char *szVolName, int *pFsType) {
    return SNAP_GUARD(-1, [&]() -> int {
        SNAP_CHECK(Silent, nullptr != szVolName, kavi::snapshot::IsSafeName(szVolName));

        const Path volPath = kavi::snapshot::VolumePath(szVolName);
        int iType = KAVIGetFSType(volPath.c_str(), 0);
        if (iType < 0) {
            SNAP_LOG_ERR("Failed to fs type from path (%s)", volPath.c_str());
            return -1;
        }
        if (pFsType) *pFsType = iType;
        if (iType == KAVI_FS_TYPE_BTRFS) return 0;
        SNAP_SET_ERR(ERR_FS_NOT_SUPPORTED);
        return -1;
    });
}

int VolumeSnapCheckFileExist(const char *szPath) {
    return SNAP_GUARD(-1, [&]() -> int {
        if (!szPath) return 0;
        struct stat st;
        if (stat(szPath, &st) != 0) return 0;
        return S_ISREG(st.st_mode) ? 1 : -1;
    });
}

int KAVIVolumeSnapGetSnapPath(const char *szVolName, const char *szSnapshot, char *szBuf,
                              size_t cbBuf) {
    return SNAP_GUARD(-1, [&]() -> int {
        SNAP_CHECK(Logged, {nullptr != szVolName, "((void *)0) != szVolName"},
                   {kavi::snapshot::IsSafeName(szVolName), "IsSafeName(szVolName)"},
                   {nullptr != szSnapshot, "((void *)0) != szSnapshot"},
                   {kavi::snapshot::IsSafeName(szSnapshot), "IsSafeName(szSnapshot)"},
                   {nullptr != szBuf, "((void *)0) != szBuf"}, {0 < cbBuf, "0 < cbBuf"});

        // The snapshot is judged by its full path; szBuf gets what fits of it.
        char szDir[kPathMax];
        int ret = KAVIVolumeSnapGetOrCreateSnapDir(szVolName, szDir, sizeof(szDir), 0);
        if (ret < 0) return ret;
        const Path full = kavi::snapshot::EntryPath(szDir, szSnapshot);
        kavi::snapshot::FormatInto(szBuf, cbBuf, "%s", full.c_str());

        int iSubVol = KAVIBtrfsIsSubVol(full.c_str());
        if (iSubVol == 1) return 1;
        if (iSubVol == 0) return -1;
        return 0;
    });
}

}  // extern "C"
