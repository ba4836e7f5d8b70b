// SPDX-License-Identifier: LGPL-2.1-or-later
// The policy layer measured: the plan alone (pure, in memory) against its absolute target,
// and a real prune against the batch deletion it is built on, on the same volume with the
// same number of snapshots, interleaved. The prune adds the policy read, one listing, one
// read of every snapshot's "cleanup" and the holders of each candidate.
#include "policy_bench.h"

#include <kavisnappolicy.h>

#include <kavicore.hpp>
#include <memory>
#include <string>
#include <vector>

#include "fixture.h"

namespace bench {
namespace {

using PlanPtr = std::unique_ptr<KAVISnapPolicyPlan, void (*)(KAVISnapPolicyPlan *)>;

// Rule name and value pairs, each held in 16 bytes with its terminator. The title in PlanRow
// states the number of rules as a literal 7, so adding or removing a pair here means changing that
// text too.
constexpr char kPolicy[][2][16] = {
    {"keep-last", "10"},    {"keep-hourly", "24"}, {"keep-daily", "14"}, {"keep-weekly", "8"},
    {"keep-monthly", "12"}, {"keep-yearly", "5"},  {"keep-within", "2d"}};

// With keepLastOnly the hash holds the single pair keep-last=1: the other rules are skipped and
// the table's own "10" is replaced. Otherwise all the pairs go in as listed.
kavi::core::Hash PolicyHash(bool keepLastOnly) {
    kavi::core::Hash h(KAVCSzHashAlloc(16));
    for (const auto &kv : kPolicy) {
        if (keepLastOnly && std::string(kv[0]) != "keep-last") continue;
        KAVCSzHashSetValue(h.address(), kv[0], keepLastOnly ? "1" : kv[1]);
    }
    return h;
}

// The text comes from the library and not from an argument, so build the message straight after
// the call that failed.
std::string PolicyError(const char *call) {
    return std::string(call) + ": " + KAVISnapPolicyErrText();
}

// Timeline sections: what a creation leaves plus cleanup=timeline.
void AppendTimeline(const Volume &v, long first, int count, std::vector<std::string> *names) {
    // The metadata file must already exist, since the new sections are added to its present text
    // and written back in one go. `names` is cleared first, so it ends up holding this batch
    // alone.
    std::string text = ReadFile(v.metaPath());
    names->clear();
    for (long i = first; i < first + count; ++i) {
        names->push_back(SnapName(i));
        text += SectionText(names->back(), i) + "cleanup=timeline\n";
    }
    WriteFile(v.metaPath(), text);
    for (const std::string &n : *names) TakeSnapshot(v.root(), v.snapPath(n));
    // Flushed as part of the preparation, so that the writeback of the new snapshots does not run
    // into the operation measured next.
    SyncFs(v.root());
}

// `ref` is left empty by a row whose goal is an absolute time, as PlanRow does.
Figure Row(const std::string &name, const Stats &ours, const Stats &ref, Goal goal, double target) {
    return Figure{"policy", name, ours, ref, goal, target, 0, true, false, ""};
}

void PlanRow(Report &report, bool smoke) {
    const int n = smoke ? 500 : 10000;
    PlanPtr plan(KAVISnapPolicyPlanAlloc(), KAVISnapPolicyPlanFree);
    kavi::core::Hash attrs(KAVCSzHashAlloc(4));
    KAVCSzHashSetValue(attrs.address(), "cleanup", "timeline");
    const time_t now = 1797960582;  // 2026-12-22
    // The time stamps differ by an hour, so the names built from them are unique. The last of
    // 10000 lies 9999 hours back, about 416 days; the smoke run's 500 reach back less than 21
    // days.
    for (int i = 0; i < n; ++i) {
        const time_t t = now - static_cast<time_t>(i) * 3600;  // hourly, over 14 months
        if (KAVISnapPolicyPlanAdd(plan.get(), ("s" + std::to_string(t)).c_str(), t, attrs.get(),
                                  nullptr) != 0)
            Fail(PolicyError("KAVISnapPolicyPlanAdd"));
    }
    kavi::core::Hash policy = PolicyHash(false);
    std::vector<Contender> cs;
    // The plan is filled once, outside the measured code, and every round computes over the same
    // entries. A result other than n ends the run.
    cs.push_back(
        {"KAVISnapPolicyPlanCompute", nullptr,
         [&] {
             if (KAVISnapPolicyPlanCompute(plan.get(), policy.get(), now, "America/New_York") != n)
                 Fail(PolicyError("KAVISnapPolicyPlanCompute"));
         },
         nullptr});
    const auto st = Measure(cs, smoke ? Plan{1, 3} : Plan{5, 41});
    report.Add(Row("plan of " + std::to_string(n) + " snapshots, 7 rules, New York", st[0], {},
                   Goal::TimeAtMost, 5.0));
}

void PruneRow(Report &report, bool smoke) {
    const int batch = smoke ? 5 : 100;
    Volume v = MakeVolume("policyprune", smoke ? 20 : 1000);
    MakeSnapDir(v);
    // Starts the metadata with no sections, which gives AppendTimeline a file to read and extend.
    WriteMeta(v, {}, 0);
    std::vector<std::string> names;
    // The newest candidate, which every prune keeps; the rounds add older ones below it.
    AppendTimeline(v, 9'000'000, 1, &names);
    kavi::core::Hash policy = PolicyHash(true);
    // The prune below is handed no policy, so the rule must be stored on the volume before the
    // first round.
    if (KAVISnapPolicySet(v.name.c_str(), policy.get()) != 0)
        Fail(PolicyError("KAVISnapPolicySet"));
    // Both contenders draw from this counter, so no number is used twice. It has to stay below
    // 9'000'000, or a batch would overtake the snapshot that is meant to be kept.
    long next = 2'000'000;
    std::vector<std::string> ours, theirs;
    std::vector<Contender> cs;
    cs.push_back({"KAVISnapPolicyPrune",
                  [&] {
                      AppendTimeline(v, next, batch, &ours);
                      next += batch;
                  },
                  [&] {
                      PlanPtr plan(KAVISnapPolicyPlanAlloc(), KAVISnapPolicyPlanFree);
                      kavi::core::MResult result(KAVCMResultAlloc());
                      // The plan lists kept entries as well as deleted ones: a batch of 100 plus
                      // the kept one gives 101. This holds only if the other contender's batch is
                      // already gone when this one runs, so each preparation must be followed by
                      // its own operation.
                      if (KAVISnapPolicyPrune(v.name.c_str(), time(nullptr), "UTC", 0, plan.get(),
                                              result.address()) != 0 ||
                          KAVISnapPolicyPlanCount(plan.get()) != batch + 1)
                          Fail(PolicyError("KAVISnapPolicyPrune"));
                  },
                  nullptr});
    cs.push_back({"KAVIVolumeSnapDelete",
                  [&] {
                      AppendTimeline(v, next, batch, &theirs);
                      next += batch;
                  },
                  [&] {
                      kavi::core::List list(KAVCSzListAlloc(batch + 1));
                      for (const std::string &n : theirs) KAVCSzListPush(list.address(), n.c_str());
                      kavi::core::MResult result(KAVCMResultAlloc());
                      if (KAVIVolumeSnapDelete(v.name.c_str(), list.get(), result.address()) != 0)
                          Fail("KAVIVolumeSnapDelete failed");
                  },
                  nullptr});
    const auto st = Measure(cs, smoke ? Plan{1, 2} : Plan{2, 11});
    // The results follow the order of the pushes: st[0] is the prune, st[1] the batch deletion.
    // The goal allows the prune 1.2 times the reference, so 100 ms of deletion would permit 120
    // ms.
    report.Add(Row("prune of " + std::to_string(batch) + " (keeps 1)", st[0], st[1],
                   Goal::RatioAtMost, 1.2));
}

}  // namespace

void MeasurePolicy(Report &report, bool smoke) {
    PlanRow(report, smoke);
    PruneRow(report, smoke);
}

}  // namespace bench
