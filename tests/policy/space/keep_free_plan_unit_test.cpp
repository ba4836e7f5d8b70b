// SPDX-License-Identifier: LGPL-2.1-or-later
// keep-free in the pure plan (no root, no btrfs): hand-made cases, each with the survivors
// it must leave: the oldest go first until the free space holds, what the other rules
// delete counts first, held, newest, future and young snapshots stay, no space given means
// no effect; and the key's values.
#include <gtest/gtest.h>
#include <kavisnappolicy.h>

#include <kavicore.hpp>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

// Runs hand-made snapshots through the exported plan calls and checks which of them keep-free
// deletes. Each Case holds a policy, snapshots given by age and size, and the space of the file
// system; Deleted turns it into a plan and returns the names marked for deletion together with the
// reasons. Snapshots and space have to be in the plan before it is computed. Ages count back from
// the fixed moment kNow, so results do not change with the clock.
constexpr time_t kNow = 1798000000;
constexpr unsigned long long kMiB = 1 << 20;

struct Snap {
    std::string name;
    long hoursAgo;  // negative: in the future
    // 0 stands for an unknown size: Deleted then sets no snap_size on the snapshot.
    unsigned long long size;
    bool held = false;
};

struct Case {
    const char *name;
    std::vector<std::pair<const char *, const char *>> policy;
    std::vector<Snap> snaps;
    long long sizeMiB, freeMiB;  // sizeMiB < 0: no space given
    // A set, so a case fixes which snapshots go but not the order in which the plan lists them.
    std::set<std::string> deleted;
};

std::vector<Case> Cases() {
    // Ten hours and 10 MiB apart from each other's deletion: on the 1000 MiB used below, each one
    // removed adds one percent of free space.
    const std::vector<Snap> four = {
        {"s1", 40, 10 * kMiB}, {"s2", 30, 10 * kMiB}, {"s3", 20, 10 * kMiB}, {"s4", 10, 10 * kMiB}};
    // With keep-free=10 the goal is 100 MiB of 1000. From 85, deleting s1 gives 95, still short,
    // and s2 gives 105, so s3 stays. Where keep-last=3 already removes s1, 90 becomes exactly 100,
    // which is enough. With keep-free=50 the goal of 500 is out of reach, so everything goes that
    // no protection holds back.
    return {
        {"enough free space: nothing",
         {{"keep-last", "10"}, {"keep-free", "10"}},
         four,
         1000,
         200,
         {}},
        {"the oldest go until it holds",
         {{"keep-last", "10"}, {"keep-free", "10"}},
         four,
         1000,
         85,
         {"s1", "s2"}},
        {"never the newest",
         {{"keep-last", "10"}, {"keep-free", "50"}},
         four,
         1000,
         0,
         {"s1", "s2", "s3"}},
        {"a held one stays, the next goes",
         {{"keep-last", "10"}, {"keep-free", "10"}},
         {{"s1", 40, 10 * kMiB, true}, {"s2", 30, 10 * kMiB}, {"s3", 20, 10 * kMiB}, {"s4", 10, 0}},
         1000,
         95,
         {"s2"}},
        {"min-age keeps the young",
         {{"keep-last", "10"}, {"keep-free", "50"}, {"min-age", "25h"}},
         four,
         1000,
         0,
         {"s1", "s2"}},
        {"the future stays and the newest of the past too",
         {{"keep-last", "10"}, {"keep-free", "50"}},
         {{"s1", 40, kMiB}, {"s2", 30, kMiB}, {"f", -5, kMiB}},
         1000,
         0,
         {"s1"}},
        {"what the rules delete counts first",
         {{"keep-last", "2"}, {"keep-free", "10"}},
         four,
         1000,
         85,
         {"s1", "s2"}},
        {"the rules' deletions are enough",
         {{"keep-last", "3"}, {"keep-free", "10"}},
         four,
         1000,
         90,
         {"s1"}},
        {"no keep rule still yields to free space", {{"keep-free", "10"}}, four, 1000, 95, {"s1"}},
        {"unknown sizes count nothing: all but the newest",
         {{"keep-free", "10"}},
         {{"s1", 40, 0}, {"s2", 30, 0}, {"s3", 20, 0}},
         1000,
         0,
         {"s1", "s2"}},
        {"no space given: no effect", {{"keep-last", "10"}, {"keep-free", "90"}}, four, -1, 0, {}},
    };
}

std::set<std::string> Deleted(const Case &c, std::vector<std::string> *reasons) {
    std::unique_ptr<KAVISnapPolicyPlan, void (*)(KAVISnapPolicyPlan *)> plan(
        KAVISnapPolicyPlanAlloc(), KAVISnapPolicyPlanFree);
    for (const Snap &s : c.snaps) {
        kavi::core::Hash attrs(KAVCSzHashAlloc(4));
        KAVCSzHashSetValue(attrs.address(), "cleanup", "timeline");
        // Without the attribute the plan cannot count any gain from deleting this snapshot, so it
        // goes on to the next oldest.
        if (s.size)
            KAVCSzHashSetValue(attrs.address(), "snap_size", std::to_string(s.size).c_str());
        kavi::core::List holders(KAVCSzListAlloc(2));
        if (s.held) KAVCSzListPush(holders.address(), "backup");
        EXPECT_EQ(KAVISnapPolicyPlanAdd(plan.get(), s.name.c_str(), kNow - s.hoursAgo * 3600,
                                        attrs.get(), holders.get()),
                  0);
    }
    // Leaving the call out, rather than passing zeros, is how a case says that the space is not
    // known.
    if (c.sizeMiB >= 0) {
        EXPECT_EQ(KAVISnapPolicyPlanSetSpace(plan.get(), c.sizeMiB * kMiB, c.freeMiB * kMiB), 0);
    }
    kavi::core::Hash policy(KAVCSzHashAlloc(8));
    for (const auto &[k, v] : c.policy) KAVCSzHashSetValue(policy.address(), k, v);
    // Success returns the number of entries, kept ones included, so it must equal the number of
    // snapshots added.
    EXPECT_EQ(KAVISnapPolicyPlanCompute(plan.get(), policy.get(), kNow, "UTC"),
              static_cast<int>(c.snaps.size()))
        << KAVISnapPolicyErrText();
    std::set<std::string> out;
    for (int i = 0; i < KAVISnapPolicyPlanCount(plan.get()); ++i) {
        const char *name = nullptr;
        int action = 0;
        kavi::core::List why(KAVCSzListAlloc(4));
        KAVISnapPolicyPlanEntry(plan.get(), i, &name, nullptr, &action, why.address());
        if (action != KAVI_SNAP_POLICY_DELETE) continue;
        out.insert(name);
        for (const std::string &r : kavi::core::Items(why.get())) reasons->push_back(r);
    }
    return out;
}

TEST(KeepFreePlan, CasesLeaveTheirSurvivors) {
    for (const Case &c : Cases()) {
        std::vector<std::string> reasons;
        EXPECT_EQ(Deleted(c, &reasons), c.deleted) << c.name;
        // Only two reasons may lead to a deletion here: the ordinary rules or the lack of free
        // space.
        for (const std::string &r : reasons)
            EXPECT_TRUE(r == "kept by no rule" || r.rfind("free space below ", 0) == 0) << r;
    }
    // The second case is run again because the loop accepts either reason. Here keep-last=10
    // covers all four snapshots, so both deletions must be put down to free space, with the wanted
    // percentage in the text.
    std::vector<std::string> reasons;
    Deleted(Cases()[1], &reasons);
    EXPECT_EQ(reasons, (std::vector<std::string>{"free space below 10%", "free space below 10%"}));
}

TEST(KeepFreePlan, ValuesAreChecked) {
    std::unique_ptr<KAVISnapPolicyPlan, void (*)(KAVISnapPolicyPlan *)> plan(
        KAVISnapPolicyPlanAlloc(), KAVISnapPolicyPlanFree);
    // 100 is refused as well as malformed text, since a file system with any snapshot on it cannot
    // be wholly free.
    for (const char *bad : {"100", "-1", "ten", "", "5%"}) {
        kavi::core::Hash policy(KAVCSzHashAlloc(2));
        KAVCSzHashSetValue(policy.address(), "keep-free", bad);
        EXPECT_EQ(KAVISnapPolicyPlanCompute(plan.get(), policy.get(), kNow, "UTC"), -1) << bad;
        EXPECT_NE(std::string(KAVISnapPolicyErrText()).find("keep-free"), std::string::npos);
    }
    kavi::core::Hash policy(KAVCSzHashAlloc(2));
    KAVCSzHashSetValue(policy.address(), "keep-free", "15");
    // The plan that refused every bad value is used again; it holds no snapshots, so success is 0
    // entries.
    EXPECT_EQ(KAVISnapPolicyPlanCompute(plan.get(), policy.get(), kNow, "UTC"), 0)
        << KAVISnapPolicyErrText();
    // More free space than the file system's whole size is refused.
    EXPECT_EQ(KAVISnapPolicyPlanSetSpace(plan.get(), 10, 11), -1);
}

}  // namespace
