// Placeholder definitions until this module is written.
#include <kavistorage.h>

extern "C" {
int KAVILogSet1(int iCategory, int iLevel, unsigned int uEvent, const char *szArg1, const char *szArg2, const char *szArg3, const char *szArg4) { return -1; }
}
