// SPDX-License-Identifier: LGPL-2.1-or-later
// Holds that stand only for snapshots that are there (KAVISnapHold).
//
// Invariants: a deletion holds the volume's system lock from its first lock query until its
// removal has ended, and an increment takes that lock exclusively; so once the increment
// has returned, a deletion that asked before it is over, and one that asks after it sees
// the count. A look for the snapshot after the increment therefore decides: there, the
// hold stands; gone (or not to be confirmed), the one count placed here is taken back.
#include <kavistorage.h>
#include <kavivolumesnapshot.h>
#include <syslog.h>

#include "audit.h"
#include "hold.h"

namespace kavi::policy::audit {

namespace {

constexpr char kModule[] = "policy_audit";

// 1 recorded with its subvolume, 0 not there, -1 cannot be told (error state set).
int SnapshotThere(const char *szVolName, const char *szSnapName) {
    char value[8];
    if (KAVIVolumeSnapAttrGet(szVolName, szSnapName, "hide", value, sizeof(value)) < 0) {
        const int code = KAVCErrGet();
        if (code == ERR_SECTION_NOT_FOUND || code == ERR_ACCESS_FAILED) return 0;
        if (code != ERR_KEY_NOT_FOUND) return -1;
    }
    char path[KAVI_VOLUME_PATH_MAX];
    return KAVIVolumeSnapGetSnapPath(szVolName, szSnapName, path, sizeof(path)) == 1 ? 1 : 0;
}

}  // namespace

int HoldChecked(const char *szVolName, const char *szSnapName, const char *szInitiator) {
    const int before = SnapshotThere(szVolName, szSnapName);
    if (before < 0)
        return Fail(kCodeBelow, kModule, __LINE__,
                    "volume %s: cannot tell whether snapshot %s is there", szVolName, szSnapName);
    if (before == 0)
        return Fail(ERR_SNAPSHOT_NOT_FOUND, kModule, __LINE__, "volume %s: no snapshot %s to hold",
                    szVolName, szSnapName);
    if (KAVIVolumeSnapSysLockIncrement(szVolName, szSnapName, szInitiator) != 1)
        return Fail(kCodeBelow, kModule, __LINE__,
                    "volume %s: cannot delete-lock snapshot %s for %s", szVolName, szSnapName,
                    szInitiator);
    const int after = SnapshotThere(szVolName, szSnapName);
    if (after == 1) return 0;
    const int code = after == 0 ? ERR_SNAPSHOT_NOT_FOUND : KAVCErrGet();
    const bool back = KAVIVolumeSnapSysLockDecrement(szVolName, szSnapName, szInitiator) == 1;
    syslog(LOG_ERR,
           "kavisnap-hold: volume %s: snapshot %s went while %s's delete lock was placed; the "
           "lock %s",
           szVolName, szSnapName, szInitiator, back ? "is taken back" : "cannot be taken back");
    return Fail(code == 0 ? kCodeBelow : code, kModule, __LINE__,
                "volume %s: snapshot %s went while it was being held", szVolName, szSnapName);
}

}  // namespace kavi::policy::audit

using kavi::policy::Fail;
using kavi::policy::kCodeBelow;

extern "C" int KAVISnapHold(const char *szVolName, const char *szSnapName,
                            const char *szInitiator) {
    using namespace kavi::policy::audit;
    return kavi::policy::Guard(kModule, -1, [&]() -> int {
        POLICY_CHECK(szVolName && szSnapName && szInitiator,
                     "no volume, snapshot or initiator given");
        kavi::policy::hold::SweepBeforeChange(szVolName, "policy_audit");
        return HoldChecked(szVolName, szSnapName, szInitiator);
    });
}
