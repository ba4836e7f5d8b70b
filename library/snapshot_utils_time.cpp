// SPDX-License-Identifier: LGPL-2.1-or-later
// Snapshot names as times, and the latest snapshot of a volume.
// One of the files of the snapshot_utils module, whose log lines carry that module's name.
#include <errno.h>
#include <fcntl.h>
#include <kavistorage.h>
#include <kavivolumesnapshot.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <vector>

#include "snapshot_internal.h"

namespace {

// Turns snapshot names into times and finds the snapshot of a volume whose name gives the latest
// time. Both converters leave the parsing to ParseSnapName and differ in how they report a name
// that does not parse: one writes a log line, the other sets ERR_SYSTEM. The search lists the
// volume's snapshots, runs their names through the logging converter and writes the winner into
// the caller's buffer.
constexpr char kModule[] = "snapshot_utils";


}  // namespace

extern "C" {

// ---- Snapshot names, times and latest ----

int VolumeSnapTimeGet(const char *szSnapName, time_t *pTime) {
    return SNAP_GUARD(-1, [&]() -> int {
        SNAP_CHECK(Silent, nullptr != szSnapName && nullptr != pTime);
        if (!kavi::snapshot::ParseSnapName(szSnapName, pTime)) {
            SNAP_LOG("Failed to convert cstring time to struct tm");
            return -1;
        }
        return 0;
    });
}

int KAVIVolumeSnapTimeGet(const char *szSnapName, time_t *pTime) {
    return SNAP_GUARD(-1, [&]() -> int {
        SNAP_CHECK(Silent, nullptr != szSnapName && nullptr != pTime);
        if (!kavi::snapshot::ParseSnapName(szSnapName, pTime)) {
            SNAP_SET_ERR(ERR_SYSTEM);
            return -1;
        }
        return 0;
    });
}

// Answers 1 with the name in szSnapshot, 0 when the volume has no snapshots, and -1 on failure.
int KAVIVolumeSnapGetLatest(const char *szVolName, char *szSnapshot, size_t cbSnapshot) {
    return SNAP_GUARD(-1, [&]() -> int {
        SNAP_CHECK(Logged, {nullptr != szVolName, "((void *)0) != szVolName"},
                   {kavi::snapshot::IsSafeName(szVolName), "IsSafeName(szVolName)"},
                   {nullptr != szSnapshot, "((void *)0) != szSnapshot"},
                   {0 < cbSnapshot, "0 < cbSnapshot"});

        kavi::snapshot::ListHolder list(KAVCSzListAlloc(512));
        if (!list) {
            SNAP_LOG("KAVCSzListAlloc() failed");
            return -1;
        }
        if (KAVIVolumeSnapList(szVolName, list.address()) < 0) {
            SNAP_LOG_ERR("Failed to get volume(%s) snapshot list ", szVolName);
            return -1;
        }
        const int nItem = list.get()->nItem;
        // An empty list is no failure; szSnapshot is left as the caller passed it.
        if (nItem <= 0) return 0;

        // Names carry their times; of equal times the first listed stays the latest.
        const char *szBest = nullptr;
        time_t tBest = 0;
        for (int i = 0; i < nItem; ++i) {
            const char *szName = KAVCSzListGet(list.get(), i);
            time_t t = 0;
            // A name that gives no time is passed over, so one odd entry does not end the search.
            if (!szName || VolumeSnapTimeGet(szName, &t) != 0) continue;
            // The first usable name wins through the null test, whatever its time, so the starting
            // 0 in tBest is never compared. After that, tBest 100 against t 200 gives -100 and
            // replaces it.
            if (!szBest || difftime(tBest, t) < 0.0) {
                szBest = szName;
                tBest = t;
            }
        }
        // Entries were listed but none gave a time: -1 keeps this apart from the 0 of an empty
        // list.
        if (!szBest) return -1;
        kavi::snapshot::FormatInto(szSnapshot, cbSnapshot, "%s", szBest);
        return 1;
    });
}

}  // extern "C"
