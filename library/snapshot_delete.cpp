// Placeholder definitions until this module is written.
#include <kavivolumesnapshot.h>

extern "C" {
int KAVIVolumeSnapDelete(const char *szVolName, const KAVCSzList *pListSnap, KAVCMResult **ppMResult) { return -1; }
}
