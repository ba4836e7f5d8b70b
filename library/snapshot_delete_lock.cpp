// Placeholder definitions until this module is written.
#include <kavivolumesnapshot.h>

extern "C" {
int KAVIVolumeSnapSysLockIncrement(const char *szVolName, const char *szSnapName, const char *szInitiator) { return -1; }
int KAVIVolumeSnapSysLockDecrement(const char *szVolName, const char *szSnapName, const char *szInitiator) { return -1; }
int KAVIVolumeSnapSysLockRemove(const char *szVolName, const char *szSnapName, const char *szInitiator) { return -1; }
int KAVIVolumeSnapSysLockGet(const char *szVolName, const char *szSnapName, const char *szInitiator, unsigned int *pCount) { return -1; }
int KAVIVolumeSnapSysLockInitiatorList(const char *szVolName, const char *szSnapName, KAVCSzList **ppListInitiator) { return -1; }
}
