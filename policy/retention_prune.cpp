// SPDX-License-Identifier: LGPL-2.1-or-later
// Pruning a volume: its snapshots and policy in, the plan carried out by one batch deletion.
//
// The plan is made from one consistent listing; the deletion then goes through
// KAVIVolumeSnapDelete alone, which refuses any snapshot held by then, so a hold placed after
// the listing still wins. Snapshots created after the listing are not in the plan and are
// never touched. Nothing here holds a lock across library calls.
#include <kavivolumesnapshot.h>
#include <limits.h>

#include <kavicore.hpp>
#include <map>
#include <new>

#include "audit.h"
#include "hold.h"
#include "replica_deleted.h"
#include "replica_util.h"
#include "replica_volume.h"
#include "retention.h"

namespace kavi::policy {
namespace {

constexpr char kModule[] = "retention_prune";

}  // namespace

bool LoadVolume(const char *volume, Policy *policy, KAVISnapPolicyPlan *plan, const char *module) {
    return ReadPolicy(volume, policy, nullptr) && LoadSnapshots(volume, plan, module) &&
           LoadSpace(volume, *policy, plan, module);
}

bool LoadSnapshots(const char *volume, KAVISnapPolicyPlan *plan, const char *module) {
    kavi::core::List names(KAVCSzListAlloc(512));
    kavi::core::Hash cleanup(KAVCSzHashAlloc(512));
    if (!names || !cleanup) return Fail(ERR_OUT_OF_MEMORY, module, __LINE__, "out of memory");
    if (KAVIVolumeSnapList(volume, names.address()) < 0)
        return Fail(kCodeBelow, module, __LINE__,
                    std::string("volume ") + volume + ": snapshots cannot be listed");
    if (names.get()->nItem > 0) {
        // One read of the metadata file for every snapshot's "cleanup".
        char meta[PATH_MAX];
        if (VolumeSnapMetaGetOrCreateFile(volume, meta, sizeof(meta), 0) != 1)
            return Fail(kCodeBelow, module, __LINE__,
                        std::string("volume ") + volume + ": metadata file unreachable");
        int got = -1;
        {
            kavi::core::MetaLock lock(KAVIVolumeSnapLockMetaFile, module, volume, false, __LINE__);
            if (!lock.held())
                return Fail(kCodeBelow, module, __LINE__,
                            std::string("volume ") + volume + ": no lock");
            got = KAVCFileGetSectionsValue(meta, names.get(), "cleanup", cleanup.address());
        }
        if (got < 0)
            return Fail(kCodeBelow, module, __LINE__,
                        std::string("volume ") + volume + ": metadata file unreadable");
    }
    KAVISnapPolicyPlanReset(plan);
    kavi::core::List holders(KAVCSzListAlloc(8));
    if (!holders) return Fail(ERR_OUT_OF_MEMORY, module, __LINE__, "out of memory");
    plan->snaps.reserve(static_cast<size_t>(names.get()->nItem));
    for (const std::string &name : kavi::core::Items(names.get())) {
        const char *c = KAVCSzHashGetValue(cleanup.get(), name.c_str());
        time_t t = 0;
        // A name that carries no time (or one no plan accepts) cannot be placed in a period:
        // it is left alone.
        const bool candidate = c && std::string(c) == "timeline" &&
                               KAVIVolumeSnapTimeGet(name.c_str(), &t) == 0 && MomentInRange(t);
        Snapshot s{name, static_cast<int64_t>(t), candidate, {}};
        if (candidate) {
            KAVCSzListRemoveAll(holders.get());
            if (KAVIVolumeSnapSysLockInitiatorList(volume, name.c_str(), holders.address()) < 0)
                return Fail(kCodeBelow, module, __LINE__, "holders of " + name + " cannot be read");
            s.holders = kavi::core::Items(holders.get());
        }
        plan->snaps.push_back(std::move(s));
    }
    return true;
}

// The received UUID of each planned deletion ("" for a snapshot taken here), read in one go
// before the records go; the caller's error state stays as it was.
std::vector<std::string> ReceivedUuidsOf(const char *volume, const KAVISnapPolicyPlan &plan,
                                         const std::vector<int> &where) {
    FailureKeeper keep;
    std::map<std::string, std::string> byUuid, byName;
    if (kavi::policy::replica::ReceivedUuids(volume, &byUuid))
        for (const auto &[uuid, name] : byUuid) byName[name] = uuid;
    std::vector<std::string> out;
    for (int i : where) out.push_back(byName[plan.entries[static_cast<size_t>(i)].snap->name]);
    return out;
}

int CarryOut(const char *volume, const KAVISnapPolicyPlan &plan, KAVCMResult **result, bool dryRun,
             const char *module) {
    const int n = static_cast<int>(plan.entries.size());
    KAVCMResult *r = KAVCMResultInit(*result, n, 0);
    *result = r;
    if (!r) return Fail(ERR_OUT_OF_MEMORY, module, __LINE__, "out of memory");
    kavi::core::List batch(KAVCSzListAlloc(n + 1));
    kavi::core::MResult deleted(KAVCMResultAlloc());
    if (!batch || !deleted) return Fail(ERR_OUT_OF_MEMORY, module, __LINE__, "out of memory");
    std::vector<int> where;
    for (int i = 0; i < n; ++i) {
        const Entry &e = plan.entries[static_cast<size_t>(i)];
        if (e.action != KAVI_SNAP_POLICY_DELETE) continue;
        if (KAVCSzListPush(batch.address(), e.snap->name.c_str()) < 0)
            return Fail(ERR_OUT_OF_MEMORY, module, __LINE__, "out of memory");
        where.push_back(i);
        if (!dryRun) KAVCMResultSetCoreError(r, i, ERR_SYSTEM);  // until the deletion says
    }
    if (dryRun || where.empty()) return 0;
    const std::vector<std::string> received = ReceivedUuidsOf(volume, plan, where);
    // The deletion tells its parked removals in the event log; every prune then tries the
    // parked subvolumes again, so space a failed removal kept is freed at the next chance.
    std::vector<std::string> parkedAt;
    const int rc =
        kavi::policy::audit::DeleteTelling(volume, batch.get(), deleted.address(), &parkedAt);
    kavi::policy::audit::RetryParked(volume);
    std::vector<std::pair<std::string, std::string>> gone;
    for (size_t j = 0; j < where.size(); ++j) {
        int code = ERR_SYSTEM;
        if (deleted &&
            KAVCMResultGetCoreErrorByIndex(deleted.get(), static_cast<int>(j), &code) < 0)
            code = ERR_SYSTEM;
        KAVCMResultSetCoreError(r, where[j], code);
        if (code == 0 && !received[j].empty())
            gone.emplace_back(received[j], plan.entries[static_cast<size_t>(where[j])].snap->name);
    }
    // A replica pruned here is not to come back with the next transfer.
    {
        FailureKeeper keep;
        kavi::policy::replica::RememberDeleted(volume, gone);
    }
    if (rc < 0)
        return Fail(kCodeBelow, module, __LINE__,
                    std::string("volume ") + volume + ": not every planned snapshot was deleted");
    return 0;
}

}  // namespace kavi::policy

using namespace kavi::policy;

using kavi::policy::Fail;
using kavi::policy::kCodeBelow;

extern "C" int KAVISnapPolicyPrune(const char *szVolName, time_t tNow, const char *szTimeZone,
                                   int iFlags, KAVISnapPolicyPlan *pPlan, KAVCMResult **ppMResult) {
    return kavi::policy::Guard(kModule, -1, [&]() -> int {
        POLICY_CHECK(szVolName && pPlan && ppMResult, "no volume, plan or result given");
        POLICY_CHECK(!(iFlags & ~(KAVI_SNAP_POLICY_DRY_RUN | KAVI_SNAP_POLICY_LEAVE_DEFERRED)),
                     "unknown flags");
        try {
            if (!MomentInRange(tNow)) return RefuseMoment("now", tNow, kModule) ? 0 : -1;
            if (!(iFlags & (KAVI_SNAP_POLICY_DRY_RUN | KAVI_SNAP_POLICY_LEAVE_DEFERRED)))
                kavi::policy::hold::TidyBeforePlan(szVolName, kModule);
            Policy policy;
            if (!LoadVolume(szVolName, &policy, pPlan, kModule)) return -1;
            if (Plan(pPlan, policy, tNow, szTimeZone, "", "", kModule) < 0) return -1;
            return CarryOut(szVolName, *pPlan, ppMResult, iFlags & KAVI_SNAP_POLICY_DRY_RUN,
                            kModule);
        } catch (...) {
            KAVISnapPolicyPlanReset(pPlan);
            throw;
        }
    });
}
