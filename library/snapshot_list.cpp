// SPDX-License-Identifier: LGPL-2.1-or-later
// The snapshots of a volume: the section names of its metadata file, sorted.
//
// Listing never creates anything: a volume without snapshot directory or metadata file
// simply has no snapshots, and is answered without taking the lock. The sections are read
// in one platform call under the metadata lock taken for reading, so the list reflects one
// state of the file.
#include <kavivolumesnapshot.h>

#include "snapshot_internal.h"

namespace {

constexpr char kModule[] = "snapshot_list";
constexpr int kSortAscending = 1;

}  // namespace

extern "C" {

int KAVIVolumeSnapList(const char *szVolName, KAVCSzList **ppListSnap) {
    return SNAP_GUARD(-1, [&]() -> int {
        SNAP_CHECK(Logged, {nullptr != szVolName, "((void *)0) != szVolName"},
                   {kavi::snapshot::IsSafeName(szVolName), "IsSafeName(szVolName)"},
                   {nullptr != ppListSnap, "NULL != ppListSnap"});

        auto missing = [&](int found) {
            if (found == 0) return 0;
            SNAP_FAIL(ERR_ACCESS_FAILED, Before, "Failed to get metadata file for volume [%s] ",
                      szVolName);
            return -1;
        };
        return SNAP_META_STEP(szVolName, false, Read, missing, [&](const char *szPath) {
            if (KAVCFileEnumSection(szPath, ppListSnap) < 0) {
                SNAP_LOG("Failed to get file section");
                return -1;
            }
            // Snapshot names are UTC times: ascending byte order is chronological order.
            return KAVCSzListSortItems(*ppListSnap, kSortAscending) == 0 ? 0 : -1;
        });
    });
}

}  // extern "C"
