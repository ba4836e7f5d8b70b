// The snapshots of a volume: the section names of its metadata file, sorted.
//
// Listing never creates anything: a volume without snapshot directory or metadata file
// simply has no snapshots, and is answered without taking the lock. The sections are read
// in one platform call under the metadata lock taken for reading, so the list reflects one
// state of the file.
#include <kavivolumesnapshot.h>

#include "snapshot_common.h"

namespace {

constexpr char kModule[] = "snapshot_list";

constexpr size_t kPathMax = 4096;
constexpr int kSortAscending = 1;

}  // namespace

// Reports with the error state as it stands, then sets the code with the report's own line.
#define LOG_ERR_THEN_SET(code, ...) \
    do {                            \
        SNAP_LOG_ERR(__VA_ARGS__);  \
        SNAP_SET_ERR(code);         \
    } while (0)

extern "C" {

int KAVIVolumeSnapList(const char *szVolName, KAVCSzList **ppListSnap) {
    SNAP_CHECK(nullptr != szVolName, "((void *)0) != szVolName");
    SNAP_CHECK(snapshot::IsSafeName(szVolName), "IsSafeName(szVolName)");
    SNAP_CHECK(nullptr != ppListSnap, "NULL != ppListSnap");

    char szPath[kPathMax];
    int exist = VolumeSnapMetaGetOrCreateFile(szVolName, szPath, sizeof(szPath), 0);
    if (exist < 0) {
        LOG_ERR_THEN_SET(ERR_ACCESS_FAILED, "Failed to get metadata file for volume [%s] ",
                         szVolName);
        return -1;
    }
    if (exist == 0) return 0;

    snapshot::MetaLock lock(kModule, szVolName);
    if (lock.acquire(false, __LINE__) < 0) return -1;

    if (KAVCFileEnumSection(szPath, ppListSnap) < 0) {
        SNAP_LOG("Failed to get file section");
        return -1;
    }
    // Snapshot names are UTC times: ascending byte order is chronological order.
    return KAVCSzListSortItems(*ppListSnap, kSortAscending) == 0 ? 0 : -1;
}

}  // extern "C"
