/*
 * kavivolumesnapshot.h - read-only btrfs snapshots of the appliance's volumes
 * (libkavivolumesnapshot.so.6).
 *
 * Volume NAME is a btrfs file system mounted at /NAME. Its snapshots are read-only
 * subvolumes in /NAME/@volumesnap, recorded as sections of /NAME/@volumesnap/@NAME.meta.
 * Delete locks are counted per snapshot and initiator in /run/volumesnap.
 *
 * Every call is synchronous on the caller's thread and thread-safe. Failures set the
 * thread's error state (kavicore.h: KAVCErrGet and friends) and write one line to the
 * system log. Containers are created and freed by the caller; a function that may grow
 * one takes the address of the caller's pointer.
 */
#ifndef KAVIVOLUMESNAPSHOT_H
#define KAVIVOLUMESNAPSHOT_H

#include <stddef.h>
#include <time.h>

#include <kavicore.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Volume support and paths ---- */
/* 0 when the volume is btrfs; -1 otherwise. *pFsType (may be NULL) gets the type code. */
int KAVIVolumeSnapCheckSupport(const char *szVolName, int *pFsType);
/* The snapshot directory "/VOL/@volumesnap" into szBuf, created when blCreate. 1 or -1. */
int KAVIVolumeSnapGetOrCreateSnapDir(const char *szVolName, char *szBuf, size_t cbBuf,
                                     int blCreate);
/* "/VOL/DIR" as a subvolume, created when blCreate. 1 or -1. */
int KAVISnapGetOrCreateSubvolumeWithVolume(const char *szVolumeName, const char *szDir,
                                           char *szPath, size_t cbPath, int blCreate);
/* 1 a subvolume (found or created); 0 not (and not created); -1 bad argument. */
int VolumeSnapGetOrCreateSubvolume(const char *szVolumeName, const char *szDir, char *szPath,
                                   size_t cbPath, int blCreate);
/* The snapshot's path into szBuf. 1 a subvolume; 0 absent; -1 otherwise. */
int KAVIVolumeSnapGetSnapPath(const char *szVolName, const char *szSnapshot, char *szBuf,
                              size_t cbBuf);
/* 1 a regular file (links followed); 0 no status; -1 something else. */
int VolumeSnapCheckFileExist(const char *szPath);

/* ---- Run-time directories and the metadata lock ---- */
int KAVIVolumeSnapCreateRunLockVolumeSnapDir(void); /* 1 or -1 */
int KAVIVolumeSnapCreateTmpVolumeSnapDir(void);     /* 1 or -1 */
/* The lock handle (>= 0, release with KAVCFileUnlockByFile), or -1. */
int KAVIVolumeSnapLockMetaFile(const char *szVolName, int blWrite);

/* ---- Metadata file ---- */
/* 1 exists (or created); 0 absent and not created; -1 failure. */
int VolumeSnapMetaGetOrCreateFile(const char *szVolName, char *szPath, size_t cbPath,
                                  int blCreate);
int KAVIVolumeSnapMetaSectionAdd(const char *szVolName, const char *szSnapName,
                                 const KAVCSzHash *pshHash); /* 0 or -1 */
int VolumeSnapMetaSectionDel(const char *szVolName, const char *szSnapName,
                             int blLock); /* 0 or -1 */

/* ---- Listing ---- */
/* Appends the sorted snapshot names to *ppListSnap. 0 or -1. */
int KAVIVolumeSnapList(const char *szVolName, KAVCSzList **ppListSnap);

/* ---- Attributes ---- */
int KAVIVolumeSnapAttrGet(const char *szVolName, const char *szSnapName, const char *szAttr,
                          char *szValue, size_t cbValue);
int KAVIVolumeSnapAttrSet(const char *szVolName, const char *szSnapName, const char *szAttr,
                          const char *szValue);
int KAVIVolumeSnapAttrDelete(const char *szVolName, const char *szSnapName, const char *szAttr);
int KAVIVolumeSnapAttrList(const char *szVolName, const char *szSnapName, KAVCSzHash **ppHash);
int KAVIVolumeSnapAttrMultiSet(const char *szVolName, const char *szSnapName,
                               const KAVCSzHash *pAttrHash);

/* ---- Default attributes and size ---- */
/* 1 defaults added; 0 none needed; -1 failure. */
int KAVIVolumeSnapDefaultAttr(KAVCSzHash **ppHash);
int KAVIVolumeGetSnapSize(const char *szVolName, const char *szSnapshot,
                          unsigned long long *ullSnapshotSize);

/* ---- Limit ---- */
int KAVIVolumeSnapMaximumGet(void);
/* 0 below the maximum; -1 at or above it, or on failure. */
int KAVIVolumeSnapCheckReachMaxSnapshot(const char *szVolName);

/* ---- Creation ---- */
/* Takes a snapshot named after the current UTC time. 0 or -1. szSnapshot may be NULL;
 * ppHash may be NULL (defaults only). */
int KAVIVolumeSnapCreate(const char *szVolName, char *szSnapshot, size_t cbSnapshot,
                         KAVCSzHash **ppHash);
int VolumeSnapFillSubvolInfo(const char *szVolName, const char *szSnapName, KAVCSzHash **ppHash);

/* ---- Names and times ---- */
int VolumeSnapTimeGet(const char *szSnapName, time_t *pTime);     /* 0 or -1 */
int KAVIVolumeSnapTimeGet(const char *szSnapName, time_t *pTime); /* 0 or -1 */
/* 1 found; 0 no snapshot; -1 failure. */
int KAVIVolumeSnapGetLatest(const char *szVolName, char *szSnapshot, size_t cbSnapshot);

/* ---- Delete locks: 1 or -1 ---- */
int KAVIVolumeSnapSysLockIncrement(const char *szVolName, const char *szSnapName,
                                   const char *szInitiator);
int KAVIVolumeSnapSysLockDecrement(const char *szVolName, const char *szSnapName,
                                   const char *szInitiator);
int KAVIVolumeSnapSysLockRemove(const char *szVolName, const char *szSnapName,
                                const char *szInitiator);
int KAVIVolumeSnapSysLockGet(const char *szVolName, const char *szSnapName,
                             const char *szInitiator, unsigned int *pCount);
int KAVIVolumeSnapSysLockInitiatorList(const char *szVolName, const char *szSnapName,
                                       KAVCSzList **ppListInitiator);

/* ---- Deletion ---- */
/* One result per position of pListSnap in *ppMResult. 0 when all were deleted, else -1. */
int KAVIVolumeSnapDelete(const char *szVolName, const KAVCSzList *pListSnap,
                         KAVCMResult **ppMResult);

/* ---- Subvolume removal ---- */
int VolumeBtrfsDeleteSubVolWithSubVolList(const char *szSubVolDir, const KAVCSzList *pListSnap);
int KAVIVolumeSnapDeleteSubVol(const char *szPath); /* 0 or -1 */

#ifdef __cplusplus
}
#endif

#endif /* KAVIVOLUMESNAPSHOT_H */
