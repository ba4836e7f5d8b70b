// Placeholder definitions until this module is written.
#include <kavivolumesnapshot.h>

extern "C" {
int VolumeSnapMetaGetOrCreateFile(const char *szVolName, char *szPath, size_t cbPath, int blCreate) { return -1; }
int KAVIVolumeSnapMetaSectionAdd(const char *szVolName, const char *szSnapName, const KAVCSzHash *pshHash) { return -1; }
int VolumeSnapMetaSectionDel(const char *szVolName, const char *szSnapName, int blLock) { return -1; }
}
