// Placeholder definitions until this module is written.
#include <kavivolumesnapshot.h>

extern "C" {
int KAVIVolumeSnapAttrGet(const char *szVolName, const char *szSnapName, const char *szAttr, char *szValue, size_t cbValue) { return -1; }
int KAVIVolumeSnapAttrSet(const char *szVolName, const char *szSnapName, const char *szAttr, const char *szValue) { return -1; }
int KAVIVolumeSnapAttrDelete(const char *szVolName, const char *szSnapName, const char *szAttr) { return -1; }
int KAVIVolumeSnapAttrList(const char *szVolName, const char *szSnapName, KAVCSzHash **ppHash) { return -1; }
int KAVIVolumeSnapAttrMultiSet(const char *szVolName, const char *szSnapName, const KAVCSzHash *pAttrHash) { return -1; }
}
