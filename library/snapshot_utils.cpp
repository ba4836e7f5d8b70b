// Placeholder definitions until this module is written.
#include <kavivolumesnapshot.h>

extern "C" {
int KAVIVolumeSnapCheckSupport(const char *szVolName, int *pFsType) { return -1; }
int KAVIVolumeSnapGetOrCreateSnapDir(const char *szVolName, char *szBuf, size_t cbBuf, int blCreate) { return -1; }
int KAVISnapGetOrCreateSubvolumeWithVolume(const char *szVolumeName, const char *szDir, char *szPath, size_t cbPath, int blCreate) { return -1; }
int VolumeSnapGetOrCreateSubvolume(const char *szVolumeName, const char *szDir, char *szPath, size_t cbPath, int blCreate) { return -1; }
int KAVIVolumeSnapGetSnapPath(const char *szVolName, const char *szSnapshot, char *szBuf, size_t cbBuf) { return -1; }
int VolumeSnapCheckFileExist(const char *szPath) { return -1; }
int KAVIVolumeSnapCreateRunLockVolumeSnapDir(void) { return -1; }
int KAVIVolumeSnapCreateTmpVolumeSnapDir(void) { return -1; }
int KAVIVolumeSnapLockMetaFile(const char *szVolName, int blWrite) { return -1; }
int KAVIVolumeSnapDefaultAttr(KAVCSzHash **ppHash) { return -1; }
int KAVIVolumeGetSnapSize(const char *szVolName, const char *szSnapshot, unsigned long long *ullSnapshotSize) { return -1; }
int VolumeSnapFillSubvolInfo(const char *szVolName, const char *szSnapName, KAVCSzHash **ppHash) { return -1; }
int VolumeSnapTimeGet(const char *szSnapName, time_t *pTime) { return -1; }
int KAVIVolumeSnapTimeGet(const char *szSnapName, time_t *pTime) { return -1; }
int KAVIVolumeSnapGetLatest(const char *szVolName, char *szSnapshot, size_t cbSnapshot) { return -1; }
int VolumeBtrfsDeleteSubVolWithSubVolList(const char *szSubVolDir, const KAVCSzList *pListSnap) { return -1; }
int KAVIVolumeSnapDeleteSubVol(const char *szPath) { return -1; }
}
