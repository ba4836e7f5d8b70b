// Placeholder definitions until this module is written.
#include <kavistorage.h>

extern "C" {
// The definitions here answer -1 and touch nothing else: errno, the error state and output
// arguments such as ppHash and pInfo keep what they held, so a caller must not look there for a
// reason.
int KAVIGetFSType(const char *szPath, int iFlags) { return -1; }
int KAVIBtrfsIsSubVol(const char *szPath) { return -1; }
int KAVIBtrfsCreateSubVol(const char *szPath) { return -1; }
int KAVIBtrfsReadOnlySnapshotTake(const char *szSource, const char *szTarget) { return -1; }
int KAVIBtrfsDeleteSubVol(const char *szPath) { return -1; }
int KAVIBtrfsSubvolReadOnlySet(const char *szPath, int blReadOnly) { return -1; }
int KAVIBtrfsSubvolHideAttrSet(const char *szPath, int blHide) { return -1; }
int KAVIBtrfsSubvolHideAttrGet(const char *szPath) { return -1; }
int KAVISnapFillSubvolInfoWithPath(const char *szPath, KAVCSzHash **ppHash) { return -1; }
int VolumePathParseEx(const char *szPath, KAVIVolumeInfo *pInfo) { return -1; }
}
