// SPDX-License-Identifier: LGPL-2.1-or-later
// The scheduled (timeline) snapshot: take one with cleanup=timeline, then prune with the plan
// that includes it.
//
// At the volume's maximum the creation would be refused, so the plan is made first with the
// new snapshot counted in (under the name and time it is about to get) and carried out, and
// the snapshot is taken after. Until it exists, the newest existing candidate is protected:
// a creation that then fails must not leave the volume with fewer timeline snapshots than
// the policy promises. A name taken in this second fails the call; nothing retries, so a
// schedule can never spin.
#include <kavistorage.h>
#include <kavivolumesnapshot.h>
#include <stdlib.h>
#include <string.h>

#include <kavicore.hpp>
#include <new>

#include "diff.h"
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
    kavi::Hash info(KAVCSzHashAlloc(16));
    const std::string root = std::string("/") + volume;
    if (!info || KAVISnapFillSubvolInfoWithPath(root.c_str(), info.address()) < 0) return -1;
    const char *v = KAVCSzHashGetValue(info.get(), kGeneration);
    char *end = nullptr;
    const long long g = v ? strtoll(v, &end, 10) : -1;
    return v && end != v && *end == '\0' ? g : -1;
}

// True when the volume's root has not changed since its newest snapshot was taken: a
// snapshot's generation is the transaction that made it, and the root's moves on with every
// later change. Unknown generations count as changed. A generation that moved only for the
// staging directory's work (a diff against the live volume) is no change.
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
    if (!newest) return false;
    const long long snap = GenerationOfSnapshot(volume, newest->name);
    const long long root = GenerationOfVolume(volume);
    return snap >= 0 && root >= 0 &&
           (root <= snap || kavi::diff::OnlyStagingChangedSince(volume, snap));
}

std::string NameAt(time_t t) {
    struct tm tm;
    char buf[64] = "";
    if (gmtime_r(&t, &tm)) strftime(buf, sizeof(buf), "GMT-%Y.%m.%d-%H.%M.%S", &tm);
    return buf;
}

// Takes the snapshot; its name into *name. -1 on failure (reported).
int Take(const char *volume, std::string *name) {
    kavi::Hash attrs(KAVCSzHashAlloc(8));
    if (!attrs || KAVCSzHashSetValue(attrs.address(), "cleanup", "timeline") < 0 ||
        KAVCSzHashSetValue(attrs.address(), "desc", "timeline") < 0)
        return Failure(ERR_OUT_OF_MEMORY, kModule, __LINE__, "out of memory");
    char buf[256] = "";
    KAVCErrSetEx(0, "", 0);
    if (KAVIVolumeSnapCreate(volume, buf, sizeof(buf), attrs.address()) < 0) {
        const int code = KAVCErrGet();
        if (code == ERR_SNAPSHOT_EXISTS || code == ERR_SECTION_EXISTS)
            return FailureLast(
                kModule, __LINE__,
                std::string("volume ") + volume + ": a snapshot of this second exists already");
        return FailureLast(kModule, __LINE__,
                           std::string("volume ") + volume + ": snapshot not taken");
    }
    *name = buf;
    return 0;
}

int Timeline(const char *volume, time_t now, const char *zone, int flags, std::string *taken,
             KAVISnapPolicyPlan *plan, KAVCMResult **result) {
    Policy policy;
    if (!LoadVolume(volume, &policy, plan, kModule)) return -1;
    if ((flags & KAVI_SNAP_TIMELINE_SKIP_UNCHANGED) && Unchanged(volume, plan->snaps)) {
        if (Plan(plan, policy, now, zone, "", "", kModule) < 0) return -1;
        return CarryOut(volume, *plan, result, false, kModule) < 0 ? -1 : 0;
    }

    const int most = KAVIVolumeSnapMaximumGet();
    if (static_cast<long>(plan->snaps.size()) < most) {
        if (Take(volume, taken) < 0) return -1;
        time_t t = 0;
        KAVIVolumeSnapTimeGet(taken->c_str(), &t);
        plan->snaps.push_back(Snapshot{*taken, static_cast<int64_t>(t), true, {}});
        if (Plan(plan, policy, now, zone, "", "", kModule) < 0) return -1;
        return CarryOut(volume, *plan, result, false, kModule) < 0 ? -1 : 1;
    }

    // At the maximum: plan with the snapshot about to be taken, make room, then take it.
    std::string protect;
    int64_t newestTime = 0;
    for (const Snapshot &s : plan->snaps)
        if (s.candidate && (protect.empty() || s.time > newestTime)) {
            protect = s.name;
            newestTime = s.time;
        }
    const time_t soon = time(nullptr);
    plan->snaps.push_back(Snapshot{NameAt(soon), static_cast<int64_t>(soon), true, {}});
    if (Plan(plan, policy, now, zone, protect, "newest until the new snapshot exists", kModule) < 0)
        return -1;
    const bool deletedAll = CarryOut(volume, *plan, result, false, kModule) == 0;
    kavi::List names(KAVCSzListAlloc(512));
    if (!names || KAVIVolumeSnapList(volume, names.address()) < 0)
        return FailureLast(kModule, __LINE__, std::string("volume ") + volume + ": not listed");
    if (names.get()->nItem >= most)
        return Failure(ERR_OUT_OF_RANGE, kModule, __LINE__,
                       std::string("volume ") + volume + " holds its maximum of " +
                           std::to_string(most) + " snapshots and its policy frees none");
    if (Take(volume, taken) < 0) return -1;
    // The planned entry becomes the snapshot as taken (a second may have passed).
    Snapshot &planned = plan->snaps.back();
    time_t t = soon;
    KAVIVolumeSnapTimeGet(taken->c_str(), &t);
    planned.name = *taken;
    planned.time = static_cast<int64_t>(t);
    return deletedAll ? 1 : -1;
}

}  // namespace
}  // namespace kavi::policy

using namespace kavi::policy;

extern "C" int KAVISnapPolicyTimeline(const char *szVolName, time_t tNow, const char *szTimeZone,
                                      int iFlags, char *szSnapshot, size_t cbSnapshot,
                                      KAVISnapPolicyPlan *pPlan, KAVCMResult **ppMResult) {
    ClearErrText();
    if (!szVolName || !pPlan || !ppMResult || (iFlags & ~KAVI_SNAP_TIMELINE_SKIP_UNCHANGED))
        return Failure(ERR_BAD_ARGUMENT, kModule, __LINE__, "bad argument");
    try {
        std::string taken;
        const int rc = Timeline(szVolName, tNow, szTimeZone, iFlags, &taken, pPlan, ppMResult);
        if (szSnapshot && cbSnapshot > 0) snprintf(szSnapshot, cbSnapshot, "%s", taken.c_str());
        return rc;
    } catch (const std::bad_alloc &) {
        KAVISnapPolicyPlanReset(pPlan);
        return Failure(ERR_OUT_OF_MEMORY, kModule, __LINE__, "out of memory");
    }
}
