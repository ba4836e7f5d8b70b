// Placeholder definitions until this module is written.
#include <kavivolumesnapshot.h>

extern "C" {
int KAVIVolumeSnapList(const char *szVolName, KAVCSzList **ppListSnap) { return -1; }
}
