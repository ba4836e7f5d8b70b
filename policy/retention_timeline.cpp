// SPDX-License-Identifier: LGPL-2.1-or-later
// The scheduled (timeline) snapshot: take one with cleanup=timeline, then prune with the plan
// that includes it.
//
// At the volume's maximum the creation would be refused, so the plan is made first with the
// new snapshot counted in (under the name and time it is about to get) and carried out, and
// the snapshot is taken after. Until it exists, the newest existing candidate is protected:
// a creation that then fails must not leave the volume with fewer timeline snapshots than
// the policy promises, and a plan whose snapshot was not taken no longer shows it. A name
// taken in this second fails the call; nothing retries, so a schedule can never spin.
//
// A policy that cannot be read never stops the snapshot: refusing to delete is right,
// refusing to create would remove the protection the schedule exists for. The run takes its
// snapshot and then fails with the policy's own sentence. The plan's moment is never before
// the run's own snapshot, which is therefore never "in the future" of its own plan.
#include <fcntl.h>
#include <kavilayout.h>
#include <kavistorage.h>
#include <kavivolumesnapshot.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <kavicore.hpp>
#include <new>

#include "diff.h"
#include "hold.h"
#include "retention.h"

namespace kavi::policy {
namespace {

constexpr char kModule[] = "timeline";
constexpr char kGeneration[] = KAVI_SUBVOL_KEY_GENERATION;

// The subvolume generation recorded for a snapshot, or of the volume's root; -1 unknown.
long long GenerationOfSnapshot(const char *volume, const std::string &snap) {
    char buf[64] = "";
    if (KAVIVolumeSnapAttrGet(volume, snap.c_str(), kGeneration, buf, sizeof(buf)) < 0) return -1;
    char *end = nullptr;
    const long long g = strtoll(buf, &end, 10);
    return end != buf && *end == '\0' ? g : -1;
}

long long GenerationOfVolume(const char *volume) {
    kavi::core::Hash info(KAVCSzHashAlloc(16));
    const std::string root = kavi::storage::LayoutPath(KAVI_LAYOUT_VOLUME, volume);
    if (!info || KAVISnapFillSubvolInfoWithPath(root.c_str(), info.address()) < 0) return -1;
    const char *v = KAVCSzHashGetValue(info.get(), kGeneration);
    char *end = nullptr;
    const long long g = v ? strtoll(v, &end, 10) : -1;
    return v && end != v && *end == '\0' ? g : -1;
}

// Commits the volume's open transaction: the root's generation moves only when a change is
// committed (btrfs commits about every 30 s), so without it a write of the last seconds would
// read as no change. On an idle volume there is nothing to commit and it costs well under a
// millisecond. False when it fails, and then the volume counts as changed.
bool SyncVolume(const char *volume) {
    const std::string root = kavi::storage::LayoutPath(KAVI_LAYOUT_VOLUME, volume);
    kavi::core::Fd fd(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd && syncfs(fd.get()) == 0;
}

// True when the volume's root has not changed since its newest snapshot was taken: a
// snapshot's generation is the transaction that made it, and the root's moves on with every
// later committed change. Unknown generations count as changed. A generation that moved
// only for the staging directory's work (a diff against the live volume) is no change.
bool Unchanged(const char *volume, const std::vector<Snapshot> &snaps) {
    const Snapshot *newest = nullptr;
    time_t newestTime = 0;
    for (const Snapshot &s : snaps) {
        time_t t = 0;
        if (KAVIVolumeSnapTimeGet(s.name.c_str(), &t) != 0) continue;
        if (!newest || t > newestTime || (t == newestTime && s.name > newest->name)) {
            newest = &s;
            newestTime = t;
        }
    }
    if (!newest || !SyncVolume(volume)) return false;
    const long long snap = GenerationOfSnapshot(volume, newest->name);
    const long long root = GenerationOfVolume(volume);
    return snap >= 0 && root >= 0 &&
           (root <= snap || kavi::policy::diff::OnlyStagingChangedSince(volume, snap));
}

// Takes the snapshot; its name into *name. -1 on failure (reported).
int Take(const char *volume, std::string *name) {
    kavi::core::Hash attrs(KAVCSzHashAlloc(8));
    if (!attrs || KAVCSzHashSetValue(attrs.address(), "cleanup", "timeline") < 0 ||
        KAVCSzHashSetValue(attrs.address(), "desc", "timeline") < 0)
        return Fail(ERR_OUT_OF_MEMORY, kModule, __LINE__, "out of memory");
    char buf[256] = "";
    KAVCErrSetEx(0, "", 0);
    if (KAVIVolumeSnapCreate(volume, buf, sizeof(buf), attrs.address()) < 0) {
        const int code = KAVCErrGet();
        if (code == ERR_SNAPSHOT_EXISTS || code == ERR_SECTION_EXISTS)
            return Fail(
                kCodeBelow, kModule, __LINE__,
                std::string("volume ") + volume + ": a snapshot of this second exists already");
        return Fail(kCodeBelow, kModule, __LINE__,
                    std::string("volume ") + volume + ": snapshot not taken");
    }
    *name = buf;
    return 0;
}

// What one run works with: the caller's arguments, the volume's policy (or why it could not
// be read) and the caller's plan and result.
struct Run {
    const char *volume;
    time_t now;
    const char *zone;
    KAVISnapPolicyPlan *plan;
    KAVCMResult **result;
    Policy policy;
    bool policyRead = false;
    SavedFailure policyFailure;
};

// Plans as of the run's moment, or of its own snapshot's time when that is later, and
// carries the plan out; without a policy, the policy's failure.
int Prune(const Run &r, int64_t own, const std::string &protect, const std::string &why) {
    if (!r.policyRead) return RaiseAgain(r.policyFailure, "not pruned: ");
    const time_t moment = static_cast<time_t>(std::max<int64_t>(r.now, own));
    if (Plan(r.plan, r.policy, moment, r.zone, protect, why, kModule) < 0) return -1;
    return CarryOut(r.volume, *r.plan, r.result, false, kModule);
}

// Drops the planned snapshot that was not taken (the last one added) from the plan and its
// result, so that nothing shows a decision about a snapshot that does not exist.
void DropPlanned(KAVISnapPolicyPlan *plan, KAVCMResult **result) {
    const Snapshot *planned = &plan->snaps.back();
    const auto it = std::find_if(plan->entries.begin(), plan->entries.end(),
                                 [planned](const Entry &e) { return e.snap == planned; });
    if (it != plan->entries.end()) {
        const int at = static_cast<int>(it - plan->entries.begin());
        std::vector<int> codes;
        for (int i = 0; i < KAVCMResultGetCount(*result); ++i) {
            int code = 0;
            KAVCMResultGetCoreErrorByIndex(*result, i, &code);
            if (i != at) codes.push_back(code);
        }
        plan->entries.erase(it);
        *result = KAVCMResultInit(*result, static_cast<int>(codes.size()), 0);
        for (size_t i = 0; *result && i < codes.size(); ++i)
            KAVCMResultSetCoreError(*result, static_cast<int>(i), codes[i]);
    }
    plan->snaps.pop_back();
}

// At the maximum: plan with the snapshot about to be taken, make room, then take it.
int TimelineAtMaximum(Run &r, int most, std::string *taken) {
    std::string protect;
    int64_t newestTime = 0;
    for (const Snapshot &s : r.plan->snaps)
        if (s.candidate && (protect.empty() || s.time > newestTime)) {
            protect = s.name;
            newestTime = s.time;
        }
    const std::string full = std::string("volume ") + r.volume + " holds its maximum of " +
                             std::to_string(most) + " snapshots";
    if (!r.policyRead)
        return RaiseAgain(r.policyFailure, full + " and nothing is pruned without its policy: ");
    const time_t soon = time(nullptr);
    r.plan->snaps.push_back(
        Snapshot{kavi::storage::SnapName(soon), static_cast<int64_t>(soon), true, {}});
    const int pruned = Prune(r, soon, protect, "newest until the new snapshot exists");
    if (pruned < 0 && r.plan->entries.empty()) {  // no plan was made
        DropPlanned(r.plan, r.result);
        return -1;
    }
    kavi::core::List names(KAVCSzListAlloc(512));
    int rc = -1;
    if (!names || KAVIVolumeSnapList(r.volume, names.address()) < 0)
        rc =
            Fail(kCodeBelow, kModule, __LINE__, std::string("volume ") + r.volume + ": not listed");
    else if (names.get()->nItem >= most)
        rc = Fail(ERR_OUT_OF_RANGE, kModule, __LINE__,
                  full + " and its policy frees none" + UnreadMaximumNote());
    else
        rc = Take(r.volume, taken);
    if (rc < 0) {
        DropPlanned(r.plan, r.result);
        return -1;
    }
    // The planned entry becomes the snapshot as taken (a second may have passed).
    Snapshot &planned = r.plan->snaps.back();
    time_t t = soon;
    KAVIVolumeSnapTimeGet(taken->c_str(), &t);
    planned.name = *taken;
    planned.time = static_cast<int64_t>(t);
    return pruned < 0 ? -1 : 1;
}

int Timeline(Run &r, int flags, std::string *taken) {
    r.policyRead = ReadPolicy(r.volume, &r.policy, nullptr);
    if (!r.policyRead) {
        r.policyFailure = SaveFailure();
        if (KAVIVolumeSnapCheckSupport(r.volume, nullptr) < 0)
            return RaiseAgain(r.policyFailure, "");
    }
    if (!LoadSnapshots(r.volume, r.plan, kModule)) return -1;
    if (r.policyRead && !LoadSpace(r.volume, r.policy, r.plan, kModule)) return -1;
    if ((flags & KAVI_SNAP_TIMELINE_SKIP_UNCHANGED) && Unchanged(r.volume, r.plan->snaps))
        return Prune(r, 0, "", "") < 0 ? -1 : 0;

    const int most = KAVIVolumeSnapMaximumGet();
    if (static_cast<long>(r.plan->snaps.size()) >= most) return TimelineAtMaximum(r, most, taken);
    if (Take(r.volume, taken) < 0) return -1;
    time_t t = 0;
    KAVIVolumeSnapTimeGet(taken->c_str(), &t);
    r.plan->snaps.push_back(Snapshot{*taken, static_cast<int64_t>(t), true, {}});
    return Prune(r, t, "", "") < 0 ? -1 : 1;
}

}  // namespace
}  // namespace kavi::policy

using namespace kavi::policy;

using kavi::policy::Fail;
using kavi::policy::kCodeBelow;

extern "C" int KAVISnapPolicyTimeline(const char *szVolName, time_t tNow, const char *szTimeZone,
                                      int iFlags, char *szSnapshot, size_t cbSnapshot,
                                      KAVISnapPolicyPlan *pPlan, KAVCMResult **ppMResult) {
    return kavi::policy::Guard(kModule, -1, [&]() -> int {
        POLICY_CHECK(szVolName && pPlan && ppMResult, "no volume, plan or result given");
        POLICY_CHECK(
            !(iFlags & ~(KAVI_SNAP_TIMELINE_SKIP_UNCHANGED | KAVI_SNAP_POLICY_LEAVE_DEFERRED)),
            "unknown flags");
        try {
            if (!MomentInRange(tNow)) return RefuseMoment("now", tNow, kModule) ? 0 : -1;
            if (!(iFlags & KAVI_SNAP_POLICY_LEAVE_DEFERRED))
                kavi::policy::hold::TidyBeforePlan(szVolName, kModule);
            std::string taken;
            Run run{szVolName, tNow, szTimeZone, pPlan, ppMResult, {}, false, {}};
            const int rc = Timeline(run, iFlags, &taken);
            if (szSnapshot && cbSnapshot > 0) snprintf(szSnapshot, cbSnapshot, "%s", taken.c_str());
            return rc;
        } catch (...) {
            KAVISnapPolicyPlanReset(pPlan);
            throw;
        }
    });
}
