// SPDX-License-Identifier: LGPL-2.1-or-later
// The policy layer's one failure path, as a caller sees it through KAVISnapPolicyErrText:
// every call that fails leaves a sentence of its own that names what it could not do, never
// the sentence of an earlier failed call, and a call that succeeds leaves "" behind; the
// calls that only read a plan or a diff keep the sentence of the call before them.
#include <fault.h>
#include <fcntl.h>
#include <kavisnappolicy.h>
#include <kavitest.h>
#include <unistd.h>

#include <functional>
#include <kavicore.hpp>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr char kNoVolume[] = "nosuchvolume";
// Has the form of a real snapshot name, so a call has to look for it and find it absent.
constexpr char kNoSnapshot[] = "GMT-2001.02.03-04.05.06";

bool Has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// A refusal of another family, so that a sentence left over from it would show.
void FailEarlier() {
    // "x" is not a count, so the check refuses the policy. Its sentence contains "keep-daily", the
    // marker that later assertions look for to recognise a leftover.
    kavi::core::Hash policy(KAVCSzHashAlloc(4));
    KAVCSzHashSetValue(policy.address(), "keep-daily", "x");
    ASSERT_EQ(KAVISnapPolicyCheck(policy.get()), -1);
    ASSERT_TRUE(Has(KAVISnapPolicyErrText(), "keep-daily")) << KAVISnapPolicyErrText();
}

using PlanPtr = std::unique_ptr<KAVISnapPolicyPlan, void (*)(KAVISnapPolicyPlan *)>;
using DiffPtr = std::unique_ptr<KAVISnapDiff, void (*)(KAVISnapDiff *)>;

// Holds the output objects that the calls write to, made anew for each test and freed by their
// owners. Within a test they are shared from call to call, so what one call leaves in them is
// there for the next unless it is cleared.
class PolicyFailureTest : public kavitest::SandboxTest {
  protected:
    // Takes a snapshot tagged cleanup=timeline and returns its name. Names count in whole seconds,
    // so callers that need two snapshots sleep between them.
    std::string Take() {
        kavi::core::Hash attrs(KAVCSzHashAlloc(4));
        KAVCSzHashSetValue(attrs.address(), "cleanup", "timeline");
        char name[64] = "";
        EXPECT_EQ(KAVIVolumeSnapCreate(vol().c_name(), name, sizeof(name), attrs.address()), 0)
            << kavitest::Log().Dump();
        return name;
    }
    // Describes a replication target by volume name and the path of the tool under test; the two
    // fields between them stay null.
    static KAVISnapReplicaTarget Target(const char *volume) {
        return {volume, nullptr, nullptr, KAVISNAP_PATH};
    }

    PlanPtr plan_{KAVISnapPolicyPlanAlloc(), KAVISnapPolicyPlanFree};
    DiffPtr diff_{KAVISnapDiffAlloc(), KAVISnapDiffFree};
    kavi::core::MResult result_{KAVCMResultAlloc()};
    kavi::core::List list_{KAVCSzListAlloc(4)};
    kavi::core::List other_{KAVCSzListAlloc(4)};
    kavi::core::Hash hash_{KAVCSzHashAlloc(4)};
    kavi::core::Hash notes_{KAVCSzHashAlloc(4)};
};

// One row per call: the call made to fail (on a volume that is not there, or on a snapshot
// the volume does not hold), what its sentence must name, and the same call made to work.
struct Row {
    const char *name;
    // Must return a negative value. The lambdas capture the test's locals by reference, so they
    // may only run while that test is still running.
    std::function<int()> failing;
    // A part of the sentence and not all of it: usually the missing volume or snapshot, otherwise
    // the argument that was wrong.
    std::string names;
    // Must return zero or more, since some of the calls return a count.
    std::function<int()> working;
};

// Each row plants a foreign sentence, makes the call fail, and then makes it work. The three steps
// together show that a failure replaces the old sentence and that a success clears it.
TEST_F(PolicyFailureTest, EveryFailedCallLeavesItsOwnSentenceAndASuccessLeavesNone) {
    KAVI_REQUIRE_SANDBOX();
    const char *v = vol().c_name();
    // Written before the snapshot, so that the restore row finds "a" in it.
    kavitest::WriteFile(vol().root() + "/a", "a\n");
    const std::string snap = Take();
    sleep(1);  // the timeline's own snapshot gets the next second
    // A second, real volume, so that the replication rows have somewhere to succeed.
    kavitest::Volume target(kavitest::UniqueVolumeName());
    const KAVISnapReplicaTarget missing = Target(kNoVolume), there = Target(target.c_name());
    const time_t now = time(nullptr);
    // Takes the streams of the send and inventory rows, whose content is not looked at here.
    kavi::core::Fd devnull(open("/dev/null", O_WRONLY | O_CLOEXEC));
    const int out = devnull.get();
    // Empties only the two lists. The deferred deletion row adds to list_ itself, and must not
    // find entries there from earlier rows.
    auto fresh = [this] {
        KAVCSzListRemoveAll(list_.get());
        KAVCSzListRemoveAll(other_.get());
    };
    // The order of the rows counts: the hold row leaves a hold by "svc" on the snapshot, and the
    // release row after it gives that one back. Release is made to fail by a null initiator, and
    // the source inventory by the descriptor -1, not by a missing name.
    const std::vector<Row> rows = {
        {"audit", [&] { return KAVISnapAuditVolume(kNoVolume, list_.address(), hash_.address()); },
         kNoVolume, [&] { return KAVISnapAuditVolume(v, list_.address(), hash_.address()); }},
        {"repair",
         [&] {
             return KAVISnapRepairVolume(kNoVolume, 0, list_.address(), hash_.address(),
                                         result_.address());
         },
         kNoVolume,
         [&] {
             return KAVISnapRepairVolume(v, 0, list_.address(), hash_.address(), result_.address());
         }},
        {"check",
         [&] {
             return KAVISnapCheckVolume(kNoVolume, 0, list_.address(), hash_.address(),
                                        notes_.address(), nullptr);
         },
         kNoVolume,
         [&] {
             return KAVISnapCheckVolume(v, 0, list_.address(), hash_.address(), notes_.address(),
                                        nullptr);
         }},
        {"hold", [&] { return KAVISnapHold(v, kNoSnapshot, "svc"); }, kNoSnapshot,
         [&] { return KAVISnapHold(v, snap.c_str(), "svc"); }},
        {"release", [&] { return KAVISnapHoldRelease(v, snap.c_str(), nullptr, 0, -1); },
         "initiator", [&] { return KAVISnapHoldRelease(v, snap.c_str(), "svc", 0, -1); }},
        {"bound hold", [&] { return KAVISnapHoldBound(v, kNoSnapshot, "svc", 0); }, kNoSnapshot,
         [&] {
             // The result of the bound hold goes straight into its release, so this hold does not
             // outlast the row.
             return KAVISnapHoldBoundRelease(KAVISnapHoldBound(v, snap.c_str(), "svc", 0), -1);
         }},
        {"prune",
         [&] {
             return KAVISnapPolicyPrune(kNoVolume, now, "UTC", 0, plan_.get(), result_.address());
         },
         kNoVolume,
         [&] { return KAVISnapPolicyPrune(v, now, "UTC", 0, plan_.get(), result_.address()); }},
        {"timeline",
         [&] {
             return KAVISnapPolicyTimeline(kNoVolume, now, "UTC", 0, nullptr, 0, plan_.get(),
                                           result_.address());
         },
         kNoVolume,
         [&] {
             return KAVISnapPolicyTimeline(v, now, "UTC", KAVI_SNAP_TIMELINE_SKIP_UNCHANGED,
                                           nullptr, 0, plan_.get(), result_.address());
         }},
        {"policy get", [&] { return KAVISnapPolicyGet(kNoVolume, hash_.address()); }, kNoVolume,
         [&] { return KAVISnapPolicyGet(v, hash_.address()); }},
        {"replicate",
         [&] { return KAVISnapReplicaReplicate(v, &missing, nullptr, nullptr, list_.address()); },
         kNoVolume,
         [&] { return KAVISnapReplicaReplicate(v, &there, nullptr, nullptr, list_.address()); }},
        {"replication plan",
         [&] { return KAVISnapReplicaPlan(v, &missing, list_.address(), other_.address()); },
         kNoVolume,
         [&] { return KAVISnapReplicaPlan(v, &there, list_.address(), other_.address()); }},
        {"send", [&] { return KAVISnapReplicaSend(v, kNoSnapshot, nullptr, out); }, kNoSnapshot,
         [&] { return KAVISnapReplicaSend(v, snap.c_str(), nullptr, out); }},
        {"inventory", [&] { return KAVISnapReplicaInventory(kNoVolume, out); }, kNoVolume,
         [&] { return KAVISnapReplicaInventory(v, out); }},
        {"source inventory", [&] { return KAVISnapReplicaSourceInventory(v, -1); }, "iFd",
         [&] { return KAVISnapReplicaSourceInventory(v, out); }},
        {"move base", [&] { return KAVISnapReplicaMoveBase(v, kNoSnapshot, "replica:x:y"); },
         kNoSnapshot, [&] { return KAVISnapReplicaMoveBase(v, snap.c_str(), "replica:x:y"); }},
        {"space", [&] { return KAVISnapSpaceQuotaState(kNoVolume); }, kNoVolume,
         [&] { return KAVISnapSpaceQuotaState(v); }},
        {"diff", [&] { return KAVISnapDiffCompute(diff_.get(), v, kNoSnapshot, nullptr); },
         kNoSnapshot, [&] { return KAVISnapDiffCompute(diff_.get(), v, snap.c_str(), nullptr); }},
        {"restore",
         [&] { return KAVISnapRestorePath(v, kNoSnapshot, "a", nullptr, 0, nullptr, nullptr); },
         kNoSnapshot,
         [&] {
             // The file "a" still exists in the volume, hence the overwrite flag; the dry run
             // leaves it as it is.
             return KAVISnapRestorePath(v, snap.c_str(), "a", nullptr,
                                        KAVI_SNAP_RESTORE_DRY_RUN | KAVI_SNAP_RESTORE_OVERWRITE,
                                        nullptr, nullptr);
         }},
        {"deferred deletion",
         [&] {
             // Pushed inside the lambda because fresh() has emptied the list just before. The
             // sentence is expected to name the volume here, and the working half uses another
             // call, KAVISnapDeferredFinish.
             KAVCSzListPush(list_.address(), kNoSnapshot);
             return KAVISnapDeleteDeferred(v, list_.get(), result_.address());
         },
         vol().name(), [&] { return KAVISnapDeferredFinish(v, -1, nullptr); }},
    };
    for (const Row &row : rows) {
        fresh();
        // Planted right before the failing call, so a call that failed without setting a sentence
        // would still show "keep-daily".
        FailEarlier();
        EXPECT_LT(row.failing(), 0) << row.name;
        // Copied into a string, because the working call below changes the thread's sentence.
        const std::string text = KAVISnapPolicyErrText();
        EXPECT_FALSE(text.empty()) << row.name;
        EXPECT_FALSE(Has(text, "keep-daily")) << row.name << ": " << text;
        EXPECT_TRUE(Has(text, row.names)) << row.name << ": " << text;
        fresh();
        // Runs straight after the failure, with its sentence still set, so the empty text checked
        // next can only come from this call clearing it.
        EXPECT_GE(row.working(), 0) << row.name << ": " << KAVISnapPolicyErrText() << "\n"
                                    << kavitest::Log().Dump();
        EXPECT_STREQ(KAVISnapPolicyErrText(), "") << row.name;
    }
}

// The audit cannot take the volume's metadata lock: its sentence says so, for the volume.
TEST_F(PolicyFailureTest, AFailedAuditAndRepairNameTheLockTheyCouldNotTake) {
    KAVI_REQUIRE_SANDBOX();
    Take();
    for (bool repair : {false, true}) {
        FailEarlier();
        // Declared inside the loop, after FailEarlier, so the fault covers one call per pass and
        // the planted refusal runs without it.
        fault::Scope faults;
        // Makes the lock call report a timeout, as if another holder kept the lock; the same error
        // code must still be readable by the caller below.
        fault::Arm("KAVCFileLockTimeByFile", 1, 0, EWOULDBLOCK, ERR_LOCK_TIMEOUT);
        const int rc = repair
                           ? KAVISnapRepairVolume(vol().c_name(), 0, list_.address(),
                                                  hash_.address(), result_.address())
                           : KAVISnapAuditVolume(vol().c_name(), list_.address(), hash_.address());
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(KAVCErrGet(), ERR_LOCK_TIMEOUT);
        const std::string text = KAVISnapPolicyErrText();
        // The full text is compared, and it is the same for audit and repair. The log must carry
        // the "policy_audit:" prefix for both as well.
        EXPECT_EQ(text, "volume " + vol().name() + ": cannot take its metadata lock") << repair;
        EXPECT_TRUE(kavitest::Log().Contains("policy_audit:")) << kavitest::Log().Dump();
    }
}

// A prune whose deletion fails says which volume was not pruned, not what an earlier
// replication said; the items tell which snapshot.
TEST_F(PolicyFailureTest, AFailedPruneSaysWhatWasNotDeleted) {
    // Has to stay ahead of the rest, since this test overwrites /sbin/btrfs.
    KAVI_REQUIRE_SANDBOX();
    Take();
    sleep(1);
    Take();
    kavi::core::Hash policy(KAVCSzHashAlloc(4));
    // With two snapshots and keep-last at 1, the older one is planned for deletion, so the prune
    // has something to fail on.
    KAVCSzHashSetValue(policy.address(), "keep-last", "1");
    ASSERT_EQ(KAVISnapPolicySet(vol().c_name(), policy.get()), 0);
    const KAVISnapReplicaTarget missing = Target(kNoVolume);
    EXPECT_EQ(KAVISnapReplicaReplicate(vol().c_name(), &missing, nullptr, nullptr, list_.address()),
              -1);
    // Kept for the comparison at the end. This failure also comes from a call that is not a prune,
    // so a leftover would be recognised.
    const std::string replicated = KAVISnapPolicyErrText();
    ASSERT_FALSE(replicated.empty());
    // The btrfs tool fails and so does the parking of the subvolume: the snapshot stays.
    kavitest::WriteFile("/sbin/btrfs", "#!/bin/sh\nexit 1\n", 0755);
    fault::Scope faults;
    // Closes the second way out: with btrfs exiting 1 and rename failing with EIO, the subvolume
    // can be neither deleted nor moved aside.
    fault::Arm("rename", 1, -1, EIO);
    EXPECT_EQ(KAVISnapPolicyPrune(vol().c_name(), time(nullptr), "UTC", 0, plan_.get(),
                                  result_.address()),
              -1);
    const std::string text = KAVISnapPolicyErrText();
    EXPECT_NE(text, replicated);
    EXPECT_EQ(text, "volume " + vol().name() + ": not every planned snapshot was deleted");
}

// Reading the plan a failed prune left keeps the prune's sentence for the caller.
TEST_F(PolicyFailureTest, ReadingAPlanKeepsTheSentenceOfTheCallBefore) {
    KAVI_REQUIRE_SANDBOX();
    FailEarlier();
    const std::string text = KAVISnapPolicyErrText();
    EXPECT_EQ(KAVISnapPolicyPlanCount(plan_.get()), 0);
    EXPECT_EQ(KAVISnapDiffCount(diff_.get()), 0);
    KAVISnapPolicyPlanReset(plan_.get());
    EXPECT_EQ(KAVISnapPolicyErrText(), text);
    // A read that fails has its own sentence.
    EXPECT_EQ(KAVISnapPolicyPlanEntry(plan_.get(), 3, nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_STREQ(KAVISnapPolicyErrText(), "no such plan entry");
    // An empty diff has no entry 0 either, so the first index is already out of range.
    EXPECT_EQ(KAVISnapDiffEntry(diff_.get(), 0, nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_STREQ(KAVISnapPolicyErrText(), "no such diff entry");
    // A null plan gives -1, unlike an empty one, which gives 0, and sets both the error code and a
    // sentence.
    EXPECT_EQ(KAVISnapPolicyPlanCount(nullptr), -1);
    EXPECT_EQ(KAVCErrGet(), ERR_BAD_ARGUMENT);
    EXPECT_STREQ(KAVISnapPolicyErrText(), "no plan given");
}

// The sentence belongs to the thread: another thread's failure never shows here.
TEST_F(PolicyFailureTest, TheSentenceIsTheThreadsOwn) {
    KAVI_REQUIRE_SANDBOX();
    FailEarlier();
    const std::string mine = KAVISnapPolicyErrText();
    std::string theirs;
    // Joined at once, so the two threads never use list_ and hash_ at the same time.
    std::thread([&] {
        // The new thread starts with no sentence, although the main thread has one at this moment.
        EXPECT_STREQ(KAVISnapPolicyErrText(), "");
        EXPECT_EQ(KAVISnapAuditVolume(kNoVolume, list_.address(), hash_.address()), -1);
        // Copied while still on this thread, because the same call after the join would return the
        // main thread's sentence.
        theirs = KAVISnapPolicyErrText();
    }).join();
    EXPECT_TRUE(Has(theirs, kNoVolume)) << theirs;
    EXPECT_EQ(KAVISnapPolicyErrText(), mine);
}

}  // namespace
