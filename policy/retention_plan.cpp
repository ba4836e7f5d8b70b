// SPDX-License-Identifier: LGPL-2.1-or-later
// The retention plan: which timeline snapshots stay and why. A pure function of the
// snapshots (names, times, candidacy, holders), the policy, the moment and the zone; it reads
// nothing else and changes nothing, so it can be tested against a model and run as a dry run.
//
// Invariants: every candidate has exactly one entry, newest first; a kept entry names every
// rule that keeps it; a held candidate, the newest candidate not after `now` and every
// candidate after `now` ("in the future": a clock stepped back, or a plan made as of a past
// moment) are always kept; candidates in the future take no part in the rules, so the plan
// of the others is the one `now` itself would have made; a rule keeps at most its count;
// non-candidates never appear. Every time lies in the moments' range, so no age overflows.
// Cost: one sort, then linear passes with a hash per period kind.
#include <stdlib.h>

#include <algorithm>
#include <kavicore.hpp>
#include <new>
#include <unordered_map>

#include "retention.h"

namespace kavi::policy {
namespace {

constexpr char kModule[] = "retention_plan";

// The period of kind `k` holding local time `local` (seconds), as an ordered number.
int64_t PeriodOf(int k, int64_t local) {
    const int64_t days = FloorDiv(local, 86400);
    switch (k) {
        case Policy::kHourly:
            return FloorDiv(local, 3600);
        case Policy::kDaily:
            return days;
        case Policy::kWeekly:
            return days - (days + 3 - 7 * FloorDiv(days + 3, 7));  // Monday
        case Policy::kMonthly: {
            const CivilDay c = CivilFromDays(days);
            return c.year * 12 + (c.month - 1);
        }
        default:
            return CivilFromDays(days).year;
    }
}

std::string Two(int64_t v) { return (v < 10 ? "0" : "") + std::to_string(v); }

std::string DayText(const CivilDay &c) {
    return std::to_string(c.year) + "-" + Two(c.month) + "-" + Two(c.day);
}

// "2026-12-20 14:00", "2026-12-20", "2026-W51" (ISO week), "2026-12", "2026".
std::string PeriodText(int k, int64_t period) {
    switch (k) {
        case Policy::kHourly:
            return DayText(CivilFromDays(FloorDiv(period, 24))) + " " +
                   Two(period - 24 * FloorDiv(period, 24)) + ":00";
        case Policy::kDaily:
            return DayText(CivilFromDays(period));
        case Policy::kWeekly: {
            const int64_t thursday = period + 3;  // the ISO year is the Thursday's
            const int64_t year = CivilFromDays(thursday).year;
            const int64_t week = (thursday - DaysFromCivil(year, 1, 1)) / 7 + 1;
            return std::to_string(year) + "-W" + Two(week);
        }
        case Policy::kMonthly:
            return std::to_string(FloorDiv(period, 12)) + "-" +
                   Two(period - 12 * FloorDiv(period, 12) + 1);
        default:
            return std::to_string(period);
    }
}

std::string HeldText(const std::vector<std::string> &holders) {
    std::string s = "held by ";
    for (size_t i = 0; i < holders.size(); ++i) s += (i ? ", " : "") + holders[i];
    return s;
}

}  // namespace

std::vector<Entry> ComputePlan(const std::vector<Snapshot> &snaps, const Policy &policy,
                               int64_t now, const Zone &zone, const std::string &protect,
                               const std::string &protectReason) {
    std::vector<Entry> entries;
    for (const Snapshot &s : snaps)
        if (s.candidate) entries.push_back(Entry{&s, KAVI_SNAP_POLICY_KEEP, {}});
    std::sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) {
        if (a.snap->time != b.snap->time) return a.snap->time > b.snap->time;
        return a.snap->name > b.snap->name;
    });
    const size_t n = entries.size();
    // Entries run newest first: those in the future are a prefix, the rules see the rest.
    size_t first = 0;
    while (first < n && entries[first].snap->time > now) ++first;
    if (first < n) entries[first].reasons.emplace_back("newest");
    if (policy.keepLast > 0)
        for (size_t i = first; i < n && i - first < static_cast<size_t>(policy.keepLast); ++i)
            entries[i].reasons.push_back("last " + std::to_string(i - first + 1));

    std::vector<int64_t> local(n);
    for (size_t i = first; i < n; ++i)
        local[i] = entries[i].snap->time + zone.OffsetAt(entries[i].snap->time);
    for (int k = 0; k < Policy::kPeriods; ++k) {
        if (policy.keepPeriod[k] <= 0) continue;
        // The oldest candidate of each period: entries run newest first, so the last seen.
        std::unordered_map<int64_t, size_t> oldest;
        oldest.reserve(n - first);
        for (size_t i = first; i < n; ++i) oldest[PeriodOf(k, local[i])] = i;
        std::vector<std::pair<int64_t, size_t>> periods(oldest.begin(), oldest.end());
        const size_t keep = std::min(periods.size(), static_cast<size_t>(policy.keepPeriod[k]));
        std::partial_sort(periods.begin(), periods.begin() + static_cast<long>(keep), periods.end(),
                          [](const auto &a, const auto &b) { return a.first > b.first; });
        for (size_t j = 0; j < keep; ++j)
            entries[periods[j].second].reasons.push_back(std::string(PeriodReason(k)) + " " +
                                                         PeriodText(k, periods[j].first));
    }

    for (size_t i = 0; i < n; ++i) {
        Entry &e = entries[i];
        const int64_t age = now - e.snap->time;
        if (i < first) e.reasons.emplace_back("in the future");
        if (i >= first && policy.keepWithin >= 0 && age < policy.keepWithin)
            e.reasons.push_back("within " + policy.keepWithinText);
        if (i >= first && policy.minAge >= 0 && age < policy.minAge)
            e.reasons.emplace_back("younger than min-age");
        if (!e.snap->holders.empty()) e.reasons.push_back(HeldText(e.snap->holders));
        if (!protect.empty() && e.snap->name == protect) e.reasons.push_back(protectReason);
        if (i >= first && !policy.HasKeepRule())
            e.reasons.emplace_back("no keep rule in the policy");
        if (e.reasons.empty()) {
            e.action = KAVI_SNAP_POLICY_DELETE;
            e.reasons.emplace_back("kept by no rule");
        }
    }
    return entries;
}

void ApplyKeepFree(std::vector<Entry> *entries, const Policy &policy, int64_t now,
                   const Space &space, const std::string &protect) {
    if (policy.keepFree < 0 || !space.known || space.pending || space.size == 0) return;
    const uint64_t want = space.size / 100 * static_cast<uint64_t>(policy.keepFree);
    uint64_t free = space.free;
    const Entry *newest = nullptr;
    for (const Entry &e : *entries) {
        if (e.action == KAVI_SNAP_POLICY_DELETE) free += e.snap->size;
        if (!newest && e.snap->time <= now) newest = &e;
    }
    const std::string reason = "free space below " + std::to_string(policy.keepFree) + "%";
    // Entries run newest first: the oldest go first.
    for (auto it = entries->rbegin(); it != entries->rend() && free < want; ++it) {
        Entry &e = *it;
        const bool young = policy.minAge >= 0 && now - e.snap->time < policy.minAge;
        if (e.action == KAVI_SNAP_POLICY_DELETE || &e == newest || e.snap->time > now || young ||
            !e.snap->holders.empty() || (!protect.empty() && e.snap->name == protect))
            continue;
        e.action = KAVI_SNAP_POLICY_DELETE;
        e.reasons = {reason};
        free += e.snap->size;
    }
}

int Plan(KAVISnapPolicyPlan *plan, const Policy &policy, time_t now, const char *zoneName,
         const std::string &protect, const std::string &protectReason, const char *module) {
    if (!MomentInRange(now)) return RefuseMoment("now", now, module) ? 0 : -1;
    std::string why;
    std::unique_ptr<Zone> zone = Zone::Load(zoneName, &why);
    if (!zone) return Fail(ERR_BAD_ARGUMENT, module, __LINE__, why);
    plan->entries = ComputePlan(plan->snaps, policy, now, *zone, protect, protectReason);
    ApplyKeepFree(&plan->entries, policy, now, plan->space, protect);
    return static_cast<int>(plan->entries.size());
}

}  // namespace kavi::policy

using namespace kavi::policy;

using kavi::policy::Fail;
using kavi::policy::kCodeBelow;

extern "C" {

KAVISnapPolicyPlan *KAVISnapPolicyPlanAlloc(void) {
    return kavi::policy::Guard(kModule, static_cast<KAVISnapPolicyPlan *>(nullptr), [&] {
        KAVISnapPolicyPlan *p = new (std::nothrow) KAVISnapPolicyPlan;
        if (!p) Fail(ERR_OUT_OF_MEMORY, kModule, __LINE__, "out of memory");
        return p;
    });
}

void KAVISnapPolicyPlanFree(KAVISnapPolicyPlan *pPlan) {
    kavi::policy::GuardVoid<kavi::policy::Earlier::kKept>(kModule, [&] { delete pPlan; });
}

void KAVISnapPolicyPlanReset(KAVISnapPolicyPlan *pPlan) {
    kavi::policy::GuardVoid<kavi::policy::Earlier::kKept>(kModule, [&] {
        if (!pPlan) return;
        pPlan->entries.clear();
        pPlan->snaps.clear();
        pPlan->space = {};
    });
}

int KAVISnapPolicyPlanSetSpace(KAVISnapPolicyPlan *pPlan, unsigned long long ullSize,
                               unsigned long long ullFree) {
    return kavi::policy::Guard(kModule, -1, [&]() -> int {
        POLICY_CHECK(pPlan && ullFree <= ullSize, "no plan given, or more free than size");
        pPlan->entries.clear();
        pPlan->space = {true, ullSize, ullFree, false};
        return 0;
    });
}

int KAVISnapPolicyPlanAdd(KAVISnapPolicyPlan *pPlan, const char *szSnapName, time_t tCreated,
                          const KAVCSzHash *pshAttr, const KAVCSzList *pListHolders) {
    return kavi::policy::Guard(kModule, -1, [&]() -> int {
        POLICY_CHECK(pPlan && szSnapName, "no plan or no name given");
        if (!MomentInRange(tCreated))
            return RefuseMoment(std::string("creation time of ") + szSnapName, tCreated, kModule)
                       ? 0
                       : -1;
        // Entries point into snaps: adding invalidates a computed plan, so it is dropped.
        pPlan->entries.clear();
        const char *cleanup = pshAttr ? KAVCSzHashGetValue(pshAttr, "cleanup") : nullptr;
        Snapshot s{szSnapName, tCreated, cleanup && std::string(cleanup) == "timeline",
                   kavi::core::Items(pListHolders)};
        const char *size = pshAttr ? KAVCSzHashGetValue(pshAttr, "snap_size") : nullptr;
        if (size) s.size = strtoull(size, nullptr, 10);
        pPlan->snaps.push_back(std::move(s));
        return 0;
    });
}

int KAVISnapPolicyPlanCompute(KAVISnapPolicyPlan *pPlan, const KAVCSzHash *pshPolicy, time_t tNow,
                              const char *szTimeZone) {
    return kavi::policy::Guard(kModule, -1, [&]() -> int {
        POLICY_CHECK(pPlan, "no plan given");
        try {
            pPlan->entries.clear();
            Policy policy;
            if (!ParsePolicy(pshPolicy, &policy, kModule)) return -1;
            return Plan(pPlan, policy, tNow, szTimeZone, "", "", kModule);
        } catch (...) {
            pPlan->entries.clear();
            throw;
        }
    });
}

int KAVISnapPolicyPlanCount(const KAVISnapPolicyPlan *pPlan) {
    return kavi::policy::Guard<kavi::policy::Earlier::kKept>(kModule, -1, [&]() -> int {
        POLICY_CHECK(pPlan, "no plan given");
        return static_cast<int>(pPlan->entries.size());
    });
}

int KAVISnapPolicyPlanEntry(const KAVISnapPolicyPlan *pPlan, int i, const char **pszName,
                            time_t *pTime, int *pAction, KAVCSzList **ppListReasons) {
    return kavi::policy::Guard<kavi::policy::Earlier::kKept>(kModule, -1, [&]() -> int {
        if (!pPlan || i < 0 || static_cast<size_t>(i) >= pPlan->entries.size())
            return Fail(ERR_OUT_OF_RANGE, kModule, __LINE__, "no such plan entry");
        const Entry &e = pPlan->entries[static_cast<size_t>(i)];
        if (pszName) *pszName = e.snap->name.c_str();
        if (pTime) *pTime = static_cast<time_t>(e.snap->time);
        if (pAction) *pAction = e.action;
        if (ppListReasons)
            for (const std::string &r : e.reasons)
                if (KAVCSzListPush(ppListReasons, r.c_str()) < 0)
                    return Fail(ERR_OUT_OF_MEMORY, kModule, __LINE__, "out of memory");
        return 0;
    });
}

}  // extern "C"
