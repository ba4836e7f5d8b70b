/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * kavistorage.h - the appliance's storage platform (libkavistoragecore.so.6) and
 * system platform (libkavisdk.so.6): file-system type, btrfs subvolumes, the volume of
 * a path, and the event log.
 *
 * Failing calls set the error state of kavicore.h and keep errno from the failing
 * system call (a full volume shows as ENOSPC). Paths are absolute. The codes:
 *   ERR_BAD_ARGUMENT      a NULL argument, or a path without a last component ("/", "..")
 *   ERR_ACCESS_FAILED     the path (or its parent) cannot be opened or examined, absent too
 *   ERR_FS_NOT_SUPPORTED  the path is not on btrfs
 *   ERR_BTRFS_FAILED      btrfs refused (not a subvolume, target exists, no space, ...)
 *   ERR_READ_FAILED / ERR_WRITE_FAILED / ERR_OPEN_FAILED   a file or attribute access
 * Every descriptor these libraries open is close-on-exec; every call is thread-safe.
 */
#ifndef KAVISTORAGE_H
#define KAVISTORAGE_H

#include <kavicore.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- File-system type (libkavistoragecore) ---- */
#define KAVI_FS_TYPE_OTHER 0
#define KAVI_FS_TYPE_EXT4 1
#define KAVI_FS_TYPE_XFS 2
#define KAVI_FS_TYPE_BTRFS 3
#define KAVI_FS_TYPE_TMPFS 4

/* The type code of the file system holding szPath; negative when it cannot be examined.
 * iFlags is reserved (0). */
int KAVIGetFSType(const char *szPath, int iFlags);

/* ---- btrfs subvolumes (libkavistoragecore) ---- */
/* The calls that examine or change the subvolume at a path (is-subvolume, delete, read-only
 * flag, hidden state, information) act on the entry itself: a symbolic link as the last
 * component is never followed. It is no subvolume (0 from KAVIBtrfsIsSubVol) and the others
 * fail on it. */
/* 1 a btrfs subvolume; 0 exists and is not one; negative: cannot be examined (absent too). */
int KAVIBtrfsIsSubVol(const char *szPath);
/* An empty subvolume at szPath. 0 on success, -1 on failure. */
int KAVIBtrfsCreateSubVol(const char *szPath);
/* A read-only snapshot of subvolume szSource at szTarget; an existing target fails.
 * 0 or negative. */
int KAVIBtrfsReadOnlySnapshotTake(const char *szSource, const char *szTarget);
/* Destroys the subvolume (and its hidden state). 0 or negative. */
int KAVIBtrfsDeleteSubVol(const char *szPath);
/* Clears or sets the subvolume's read-only flag. 0 or negative. */
int KAVIBtrfsSubvolReadOnlySet(const char *szPath, int blReadOnly);

/* Hidden state of a subvolume. It is kept beside the subvolume (a read-only snapshot
 * refuses every change to itself): the extended attribute "trusted.kavi.hide.NAME" of
 * the directory holding subvolume NAME, whose value is the subvolume's UUID, so a later
 * subvolume at the same path does not inherit it. KAVIBtrfsDeleteSubVol drops it; hiding
 * prunes the entries of subvolumes destroyed or replaced by other means. Showing costs
 * no directory scan. Both calls fail for a path that is not a subvolume.
 * Set: 0 or negative. Get: 1 hidden, 0 shown, negative on failure. */
int KAVIBtrfsSubvolHideAttrSet(const char *szPath, int blHide);
int KAVIBtrfsSubvolHideAttrGet(const char *szPath);

/* Keys added by KAVISnapFillSubvolInfoWithPath. */
#define KAVI_SUBVOL_KEY_ID "subvol_id"
#define KAVI_SUBVOL_KEY_UUID "subvol_uuid"
#define KAVI_SUBVOL_KEY_PARENT_UUID "subvol_parent_uuid"
#define KAVI_SUBVOL_KEY_GENERATION "subvol_generation"
#define KAVI_SUBVOL_KEY_CTIME "subvol_ctime"
#define KAVI_SUBVOL_KEY_READONLY "subvol_readonly"

/* Adds the subvolume's information to *ppHash (which may be replaced; NULL gets a new
 * hash): id, UUID and parent UUID as 36-character text ("" when there is none),
 * generation, creation time (epoch seconds) and "true"/"false". 0 or negative;
 * ERR_FS_NOT_SUPPORTED when szPath is not on btrfs. */
int KAVISnapFillSubvolInfoWithPath(const char *szPath, KAVCSzHash **ppHash);

/* ---- Volume of a path (libkavistoragecore) ---- */
#define KAVI_VOLUME_PATH_MAX 4096
typedef struct KAVIVolumeInfo {
    char szMountPath[KAVI_VOLUME_PATH_MAX]; /* mount point of the volume holding the path */
    char szDevice[KAVI_VOLUME_PATH_MAX];    /* its source, as the mount table says */
    char szFsType[64];                      /* its type name, as the mount table says */
} KAVIVolumeInfo;                           /* 8256 bytes */

/* Fills *pInfo for the volume (longest mount point of /proc/self/mountinfo) that holds
 * szPath. The path is normalised lexically ("//", ".", "..") and its existing part
 * resolved, so it need not exist. 0 or negative (*pInfo untouched). */
int VolumePathParseEx(const char *szPath, KAVIVolumeInfo *pInfo);

/* ---- Event log (libkavisdk) ---- */
/* One line per entry, appended with one write so that concurrent writers never
 * interleave: "TIME(UTC ISO 8601)\tLEVEL\t0xEVENT\tSNAPSHOT\tVOLUME\tPROGRAM\n". */
#define KAVI_EVENT_LOG_PATH "/var/log/kavievent.log"
#define KAVI_EVENT_SUCCESS_SNAPSHOT_DELETE 0x13C80001u
#define KAVI_EVENT_FAILURE_SNAPSHOT_DELETE 0x13C80002u

/* Appends one entry. iCategory: 9 for snapshots (not recorded). NULL texts are empty
 * fields; szArg3 and szArg4, when not NULL, follow as further fields. Tabs and line
 * breaks in the texts become spaces. The file is created 0644 when missing (its
 * directory is not); a link, directory or other non-regular file in its place fails.
 * 0, or negative when the entry could not be written (nothing else changes). */
int KAVILogSet1(int iCategory, int iLevel, unsigned int uEvent, const char *szArg1,
                const char *szArg2, const char *szArg3, const char *szArg4);

/* Reads the newest entries: appends up to nMax of the log's last lines, oldest first and
 * without their line end, to the caller's list *ppList (which may be replaced). A missing log holds no
 * entries. A link, directory or other non-regular file in its place fails
 * (ERR_NOT_REGULAR_FILE), as does an unreadable one (ERR_OPEN_FAILED / ERR_READ_FAILED).
 * nMax must be 1 or more (ERR_BAD_ARGUMENT). The count appended, or -1. */
int KAVILogGetLatest(int nMax, KAVCSzList **ppList);

#ifdef __cplusplus
}
#endif

#endif /* KAVISTORAGE_H */
