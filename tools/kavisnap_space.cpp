// SPDX-License-Identifier: LGPL-2.1-or-later
// kavisnap: what snapshots cost, over libkavisnappolicy.
//   space VOLUME [--enable]   totals, per-snapshot sizes, what the prune plan would free
//   list VOLUME --size        (the columns added to list here)
// Sizes are exact only with quotas on and consistent; otherwise the state is said instead.
#include <kavisnappolicy.h>
#include <limits.h>
#include <stdio.h>
#include <time.h>

#include <kavicore.hpp>
#include <memory>
#include <string>

#include "kavisnap.h"
#include "kavisnap_changes.h"
#include "kavisnap_cli.h"
#include "kavisnap_json.h"

namespace kavi::tool {
namespace {

// Measures what a volume's snapshots hold, from btrfs quota figures, and reports it for the space
// command, for two extra list columns and for a deletion preview. CmdSpace checks the volume,
// enables quotas if asked, gathers totals, names and sizes, dry-runs the prune policy, and prints
// tables or one JSON object. SizesOf is the common reader behind CmdSpace, AddListSizes and
// WouldFree. ULLONG_MAX stands for an unknown size between these functions, and when quotas are
// not on, StateAdvice supplies a sentence in place of figures.
struct SpaceOptions {
    bool json = false;
    bool enable = false;
    std::string volume;
};

// Shared by the advice for quotas that are off, the help of --enable and the message after
// enabling, so the cost is worded alike in all three.
constexpr const char *kEnableCost =
    "enabling starts a rescan that reads every extent of the file system once; from then on "
    "every write and deletion also updates the quota groups (deleting snapshots gets slower)";

// The state is used as an index, so the order of the names has to follow the numeric values of the
// KAVI_SNAP_QUOTA_ constants. Anything outside 0 to 4, such as the -1 a new Sizes holds, gives
// "unknown".
const char *StateName(int state) {
    static const char *const kNames[] = {"off", "on", "inconsistent", "rescanning", "simple"};
    return state >= 0 && state < 5 ? kNames[state] : "unknown";
}

// What a person needs to know about a state without figures.
std::string StateAdvice(int state) {
    switch (state) {
        case KAVI_SNAP_QUOTA_OFF:
            return "quotas are off on this file system, so snapshot sizes are not known; "
                   "'kavisnap space VOLUME --enable' (or btrfs quota enable /VOLUME) turns "
                   "them on: " +
                   std::string(kEnableCost);
        case KAVI_SNAP_QUOTA_INCONSISTENT:
            return "the quota groups are marked inconsistent; sizes are not shown until a "
                   "rescan (btrfs quota rescan /VOLUME) makes them right";
        case KAVI_SNAP_QUOTA_RESCANNING:
            return "a quota rescan is running; sizes are shown when it ends";
        case KAVI_SNAP_QUOTA_SIMPLE:
            return "simple quotas charge data to the subvolume that wrote it, so no figure "
                   "says what deleting a snapshot frees: sizes not available";
    }
    // Quotas that are on need no advice; a value without a case above also ends here with an empty
    // text.
    return "";
}

// Both vectors run parallel to the names given to SizesOf. A state of -1 means that it was not
// determined.
struct Sizes {
    int state = -1;
    std::vector<unsigned long long> referenced, exclusive;
};

// Sizes of the names, or the state that keeps them unknown.
bool SizesOf(const std::string &vol, const std::vector<std::string> &names, Sizes *out) {
    // One more than the number of names, so the requested capacity is at least 1 even for a volume
    // without snapshots.
    kavi::core::List list(KAVCSzListAlloc(static_cast<int>(names.size()) + 1));
    if (!list) return false;
    for (const std::string &n : names)
        if (KAVCSzListPush(list.address(), n.c_str()) < 0) return false;
    // Filled before the call, so an entry that the call does not set reads as unknown and not as a
    // size of zero.
    out->referenced.assign(names.size(), ULLONG_MAX);
    out->exclusive.assign(names.size(), ULLONG_MAX);
    if (KAVISnapSpaceOfSnapshots(vol.c_str(), list.get(), out->referenced.data(),
                                 out->exclusive.data()) == 0) {
        out->state = KAVI_SNAP_QUOTA_ON;
        return true;
    }
    out->state = KAVISnapSpaceQuotaState(vol.c_str());  // why there are none
    // True does not promise sizes: it also covers a state that explains their absence, so callers
    // must look at state too. It is a failure when the state cannot be read, or when quotas are on
    // and the sizes still could not be had.
    return out->state >= 0 && out->state != KAVI_SNAP_QUOTA_ON;
}

// The unknown marker must not reach the user as a huge number: it becomes null here and "-" in
// Cell.
json Number(unsigned long long v) { return v == ULLONG_MAX ? json(nullptr) : json(v); }
std::string Cell(unsigned long long v) { return v == ULLONG_MAX ? "-" : Bytes(v); }

// The exclusive sizes the current prune plan would free, summed: a lower bound.
bool PlanFrees(const std::string &vol, const std::vector<std::string> &names, const Sizes &sizes,
               json *planned, unsigned long long *atLeast) {
    // Owned with the library's own free function, so the early returns below release the plan too.
    std::unique_ptr<KAVISnapPolicyPlan, void (*)(KAVISnapPolicyPlan *)> plan(
        KAVISnapPolicyPlanAlloc(), KAVISnapPolicyPlanFree);
    kavi::core::MResult result(KAVCMResultAlloc());
    if (!plan || !result) return false;
    // The dry-run flag matters: this path only reports, and must get the plan without carrying it
    // out.
    if (KAVISnapPolicyPrune(vol.c_str(), time(nullptr), nullptr, KAVI_SNAP_POLICY_DRY_RUN,
                            plan.get(), result.address()) != 0)
        return false;
    *atLeast = 0;
    for (int i = 0; i < KAVISnapPolicyPlanCount(plan.get()); ++i) {
        const char *name = nullptr;
        int action = KAVI_SNAP_POLICY_KEEP;
        KAVISnapPolicyPlanEntry(plan.get(), i, &name, nullptr, &action, nullptr);
        if (action != KAVI_SNAP_POLICY_DELETE) continue;
        planned->push_back(name);
        // Plan entries are matched to sizes by name, not by position. A planned snapshot of
        // unknown size is still listed but adds nothing: with sizes 100, unknown and 50, three
        // names are planned and the sum is 150. Data shared only among the planned snapshots is
        // exclusive to none of them, which also keeps the sum a lower bound.
        for (size_t k = 0; k < names.size() && !sizes.exclusive.empty(); ++k)
            if (names[k] == name && sizes.exclusive[k] != ULLONG_MAX)
                *atLeast += sizes.exclusive[k];
    }
    return true;
}

void PrintSpace(const SpaceOptions &o, const KAVISnapSpaceTotals &t,
                const std::vector<std::string> &names, const Sizes &sizes, const json &planned,
                unsigned long long frees) {
    const bool on = t.iQuotaState == KAVI_SNAP_QUOTA_ON;
    std::vector<std::vector<std::string>> rows{
        {"file system",
         Bytes(t.ullFsSize) + ", used " + Bytes(t.ullFsUsed) + ", free " + Bytes(t.ullFsFree)},
        {"quotas", StateName(t.iQuotaState)}};
    if (on) {
        rows.push_back({"data", Bytes(t.ullVolumeReferenced) + " (" + Bytes(t.ullVolumeExclusive) +
                                    " in no snapshot)"});
        rows.push_back({"snapshots", std::to_string(t.nSnapshots) + ", exclusive " +
                                         Bytes(t.ullSnapshotsExclusive) +
                                         " (deleting them all frees at least that)"});
        rows.push_back({"prune plan", "deletes " + std::to_string(planned.size()) +
                                          ", frees at least " + Bytes(frees)});
    } else {
        rows.push_back({"snapshots", std::to_string(t.nSnapshots)});
    }
    PrintTable(rows);
    // Without quotas on, the advice takes the place of the per-snapshot table.
    if (!on) {
        printf("\n%s\n", StateAdvice(t.iQuotaState).c_str());
        return;
    }
    // Avoids a table that would consist of its header alone.
    if (names.empty()) return;
    std::vector<std::vector<std::string>> table{{"NAME", "REFERENCED", "EXCLUSIVE"}};
    for (size_t i = 0; i < names.size(); ++i)
        table.push_back({names[i], Cell(sizes.referenced[i]), Cell(sizes.exclusive[i])});
    printf("\n");
    PrintTable(table);
}

int CmdSpace(const SpaceOptions &o) {
    if (int rc = RequireVolume(o.volume, o.json, "space")) return rc;
    // Starts from a clean error value, so a failure below is not reported with a code left by an
    // earlier call.
    ClearError();
    // Enabling comes before the reads, so the totals and sizes below already reflect the new
    // state.
    if (o.enable && KAVISnapSpaceEnableQuotas(o.volume.c_str()) != 0)
        return FailPolicy(o.json, "space");
    // Not printed with --json, where standard output should hold a single document; "enabled_now"
    // says it there.
    if (o.enable && !o.json) printf("quotas enabled: %s\n\n", kEnableCost);
    KAVISnapSpaceTotals t{};
    std::vector<std::string> names;
    Sizes sizes;
    // The order counts: SizesOf needs the names that SnapshotNames fills in. Each of the three can
    // fail with or without a sentence from the policy layer, and FailPolicy handles both.
    if (KAVISnapSpaceVolume(o.volume.c_str(), &t) != 0 || !SnapshotNames(o.volume, &names) ||
        !SizesOf(o.volume, names, &sizes))
        return FailPolicy(o.json, "space");
    json planned = json::array();
    unsigned long long frees = 0;
    const bool on = t.iQuotaState == KAVI_SNAP_QUOTA_ON;
    // The sizes the library's KAVIVolumeGetSnapSize reads, brought up to date while cheap.
    if (on) KAVISnapSpaceRecordSizes(o.volume.c_str());
    // A plan that cannot be made does not fail the command; the JSON then has null for "prune".
    const bool planOk = PlanFrees(o.volume, names, sizes, &planned, &frees);
    if (!o.json) {
        PrintSpace(o, t, names, sizes, planned, frees);
        return kExitOk;
    }
    json snaps = json::array();
    for (size_t i = 0; i < names.size(); ++i)
        snaps.push_back({{"name", names[i]},
                         {"referenced", on ? Number(sizes.referenced[i]) : json(nullptr)},
                         {"exclusive", on ? Number(sizes.exclusive[i]) : json(nullptr)}});
    // Keys stay present in every quota state, with null for what is unknown. The names the plan
    // deletes are given even without quotas, since only the freed bytes depend on them.
    PrintJson(
        {{"volume", o.volume},
         {"quotas", StateName(t.iQuotaState)},
         {"advice", on ? json(nullptr) : json(StateAdvice(t.iQuotaState))},
         {"enabled_now", o.enable},
         {"file_system", {{"size", t.ullFsSize}, {"used", t.ullFsUsed}, {"free", t.ullFsFree}}},
         {"data",
          on ? json({{"referenced", t.ullVolumeReferenced}, {"exclusive", t.ullVolumeExclusive}})
             : json(nullptr)},
         {"snapshots_exclusive_at_least", on ? json(t.ullSnapshotsExclusive) : json(nullptr)},
         {"prune", planOk ? json({{"deletes", planned},
                                  {"frees_at_least", on ? json(frees) : json(nullptr)}})
                          : json(nullptr)},
         {"snapshots", snaps}});
    return kExitOk;
}

}  // namespace

// The first of rows must be the header, followed by one row per name in the same order, and snaps
// must hold one object per name in that order; nothing here checks the lengths.
void AddListSizes(const std::string &vol, const std::vector<std::string> &names, json *snaps,
                  std::vector<std::vector<std::string>> *rows) {
    Sizes sizes;
    const bool known = SizesOf(vol, names, &sizes) && sizes.state == KAVI_SNAP_QUOTA_ON;
    rows->front().insert(rows->front().end(), {"REFERENCED", "EXCLUSIVE"});
    for (size_t i = 0; i < names.size(); ++i) {
        const unsigned long long r = known ? sizes.referenced[i] : ULLONG_MAX;
        const unsigned long long e = known ? sizes.exclusive[i] : ULLONG_MAX;
        (*rows)[i + 1].insert((*rows)[i + 1].end(), {Cell(r), Cell(e)});
        (*snaps)[i]["referenced"] = Number(r);
        (*snaps)[i]["exclusive"] = Number(e);
    }
    // Goes to standard error, so the list on standard output keeps its form.
    if (!known && sizes.state >= 0)
        fprintf(stderr, "kavisnap: list: %s\n", StateAdvice(sizes.state).c_str());
}

// Returns the byte count with "at_least", or a null count with the reason; an empty reason is what
// marks the figure as known.
json WouldFree(const std::string &vol, const std::vector<std::string> &names, bool print) {
    Sizes sizes;
    std::string reason;
    unsigned long long bytes = 0;
    if (names.empty()) {
        // Nothing to delete frees nothing, whatever the quotas say.
    } else if (!SizesOf(vol, names, &sizes)) {
        reason = "the sizes could not be read: " + LastReason();
    } else if (sizes.state != KAVI_SNAP_QUOTA_ON) {
        reason = StateAdvice(sizes.state);
    } else {
        // Exclusive sizes of 10 and 20 give 30, although blocks that only these two snapshots
        // share would be freed as well, hence "at least" in both outputs.
        for (unsigned long long e : sizes.exclusive)
            if (e != ULLONG_MAX) bytes += e;
    }
    if (print && reason.empty())
        printf("would free at least %llu bytes (%s)\n", bytes, Bytes(bytes).c_str());
    else if (print)
        printf("would free: not known (%s)\n", reason.c_str());
    if (!reason.empty()) return {{"bytes", nullptr}, {"reason", reason}};
    return {{"bytes", bytes}, {"at_least", true}};
}

void AddSpaceCommands(CLI::App &app, int &status) {
    auto [c, o] = Command(
        app, "space",
        "what the snapshots of VOLUME hold (referenced and exclusive bytes, from btrfs quota "
        "groups), the file system's totals and what the prune plan would free",
        status, CmdSpace);
    // The options write straight into the fields of o, so o has to live until the command line is
    // parsed.
    AddVolume(c, o.volume);
    c->add_flag("--enable", o.enable,
                std::string("first enable quotas on the volume's file system: ") + kEnableCost);
    AddJson(c, o.json);
}

}  // namespace kavi::tool
