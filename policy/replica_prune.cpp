// SPDX-License-Identifier: LGPL-2.1-or-later
// Pruning a replication target by its own policy after a transfer
// (KAVISnapReplicaPruneTarget, run on the target by `kavisnap receive VOLUME --prune`).
//
// Invariants: the base the next incremental transfer needs is delete-locked for the prune's
// length, so the target's own policy decides about every other snapshot and its own holds
// count as they always do; the lock is taken back on every way out (a prune killed between
// leaves it under /run, and the next run replaces it).
#include <kavisnappolicy.h>

#include "replica_util.h"
#include "retention.h"

namespace kavi::policy::replica {
namespace {

constexpr char kModule[] = "replica_prune";
constexpr char kBaseInitiator[] = "replica-prune";

int PruneTarget(const char *vol, const char *keep, time_t now, KAVISnapPolicyPlan *plan,
                KAVCMResult **results) {
    if (keep) {
        KAVIVolumeSnapSysLockRemove(vol, keep, kBaseInitiator);  // one a killed run left
        if (KAVIVolumeSnapSysLockIncrement(vol, keep, kBaseInitiator) != 1)
            return kavi::policy::Fail(kavi::policy::kCodeBelow, kModule, __LINE__,
                                      std::string("cannot delete-lock the base ") + keep +
                                          " of volume " + vol + " for the prune");
    }
    const int rc = KAVISnapPolicyPrune(vol, now, nullptr, 0, plan, results);
    if (keep) {
        FailureKeeper kept;
        if (KAVIVolumeSnapSysLockRemove(vol, keep, kBaseInitiator) != 1)
            Fail(kCodeBelow, kModule, __LINE__,
                 "cannot release the base %s of volume %s after the prune", keep, vol);
    }
    return rc;
}

}  // namespace
}  // namespace kavi::policy::replica

using kavi::policy::Fail;
using kavi::policy::kCodeBelow;

extern "C" int KAVISnapReplicaPruneTarget(const char *szVolName, const char *szKeep, time_t tNow,
                                          KAVISnapPolicyPlan *pPlan, KAVCMResult **ppMResult) {
    using namespace kavi::policy::replica;
    return kavi::policy::Guard(kModule, -1, [&]() -> int {
        POLICY_CHECK(szVolName != nullptr && SafeVolumeName(szVolName),
                     "Invalid argument (szVolName != nullptr && SafeVolumeName(szVolName))");
        POLICY_CHECK(szKeep == nullptr || SafeSnapshotName(szKeep),
                     "Invalid argument (szKeep == nullptr || SafeSnapshotName(szKeep))");
        POLICY_CHECK(pPlan != nullptr, "Invalid argument (pPlan != nullptr)");
        POLICY_CHECK(ppMResult != nullptr && *ppMResult != nullptr,
                     "Invalid argument (ppMResult != nullptr && *ppMResult != nullptr)");
        return PruneTarget(szVolName, szKeep, tNow, pPlan, ppMResult);
    });
}
