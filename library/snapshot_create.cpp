// Placeholder definitions until this module is written.
#include <kavivolumesnapshot.h>

extern "C" {
int KAVIVolumeSnapMaximumGet(void) { return -1; }
int KAVIVolumeSnapCheckReachMaxSnapshot(const char *szVolName) { return -1; }
int KAVIVolumeSnapCreate(const char *szVolName, char *szSnapshot, size_t cbSnapshot, KAVCSzHash **ppHash) { return -1; }
}
