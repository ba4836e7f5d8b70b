// Placeholder definitions until this module is written.
#include <kavicore.h>

extern "C" {
// Drops its three arguments, so nothing set here can be read back: KAVCErrGet answers -1 whatever
// code was passed before.
void KAVCErrSetEx(int iCode, const char *szModule, int iLine) {  }
int KAVCErrGet(void) { return -1; }
// The null has to be checked for before the result is printed or compared as a string.
const char * KAVCErrorGetFile(void) { return nullptr; }
int KAVCErrorGetLine(void) { return -1; }
KAVCSzList * KAVCSzListAlloc(int nInitial) { return nullptr; }
void KAVCSzListFree(KAVCSzList *pList) {  }
// Leaves *ppList as it was, so a null list stays null. The form in sz_list.cpp returns the new
// item's index, counted from 0, so -1 cannot be mistaken for a position.
int KAVCSzListPush(KAVCSzList **ppList, const char *szItem) { return -1; }
const char * KAVCSzListGet(const KAVCSzList *pList, int i) { return nullptr; }
int KAVCSzListRemoveAll(KAVCSzList *pList) { return -1; }
int KAVCSzListSortItems(KAVCSzList *pList, int iOption) { return -1; }
// UpdateLoaded in section_writer.cpp turns this null into KAVC_UPDATE_ABORTED before it calls the
// edit. sz_hash.cpp defines the same C symbol, and a program can hold only one of the two
// definitions.
KAVCSzHash * KAVCSzHashAlloc(int nInitial) { return nullptr; }
void KAVCSzHashFree(KAVCSzHash *pHash) {  }
int KAVCSzHashSetValue(KAVCSzHash **ppHash, const char *szKey, const char *szValue) { return -1; }
const char * KAVCSzHashGetValue(const KAVCSzHash *pHash, const char *szKey) { return nullptr; }
int KAVCSzHashRemoveKey(KAVCSzHash *pHash, const char *szKey) { return -1; }
int KAVCSzHashEnumKey(const KAVCSzHash *pHash, KAVCSzList **ppList) { return -1; }
int KAVCFileEnumSection(const char *szPath, KAVCSzList **ppList) { return -1; }
int KAVCFileGetSection(const char *szPath, const char *szSection, KAVCSzHash **ppHash) { return -1; }
// Writes nothing to szBuf, not even a terminator, so the result must be checked before the buffer
// is read.
int KAVCFileGetSectionValue(const char *szPath, const char *szSection, const char *szKey, char *szBuf, size_t cbBuf) { return -1; }
int KAVCFileAddSection(const char *szPath, const char *szSection, const KAVCSzHash *pHash, const char *szFormat) { return -1; }
int KAVCFileSetSection(const char *szPath, const char *szSection, int iReserved, const KAVCSzHash *pHash, const char *szFormat) { return -1; }
// Success differs between the writers in section_writer.cpp: 0 for this one, 1 for adding, setting
// or removing a section. The -1 means failure for all of them.
int KAVCFileSetSectionValue(const char *szPath, const char *szSection, const char *szKey, const char *szValue) { return -1; }
int KAVCFileRemoveSection(const char *szPath, const char *szSection) { return -1; }
int KAVCIFileIsSection(const char *szLine, size_t cbLine) { return -1; }
int KAVCIFileMatchSection(const char *szLine, size_t cbLine, const char *szName) { return -1; }
int KAVCFileGetKeyValue(const char *szPath, const char *szKey, char *szBuf, size_t cbBuf, int iFlags) { return -1; }
int KAVCFileCheckDir(const char *szPath) { return -1; }
// *pHandle is not written, so the handle has no meaning unless the caller set it beforehand.
int KAVCFileLockTimeByFile(const char *szPath, int blWrite, int iSeconds, int *pHandle) { return -1; }
int KAVCFileUnlockByFile(int iHandle) { return -1; }
int KAVCExecv(const char *szProgram, char *const rgszArgv[], int iFlags) { return -1; }
KAVCMResult * KAVCMResultAlloc(void) { return nullptr; }
KAVCMResult * KAVCMResultInit(KAVCMResult *pResult, int nCount, int iCode) { return nullptr; }
int KAVCMResultGetCount(const KAVCMResult *pResult) { return -1; }
int KAVCMResultSetCoreError(KAVCMResult *pResult, int i, int iCode) { return -1; }
int KAVCMResultGetCoreErrorByIndex(const KAVCMResult *pResult, int i, int *piCode) { return -1; }
int KAVCMResultCoreSuccess(const KAVCMResult *pResult) { return -1; }
void KAVCMResultFree(KAVCMResult *pResult) {  }
}
