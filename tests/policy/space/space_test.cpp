// SPDX-License-Identifier: LGPL-2.1-or-later
// Space on a btrfs of its own per test (quotas are per file system, so the pool stays as it
// is): with quotas off a clear statement and nothing started; with quotas on, snapshots with
// known shared and unique data have the sizes btrfs qgroup show reports, and deleting one
// frees its exclusive size (free space before and after the cleaner, within 1 MiB); an
// inconsistent quota status gives no numbers; snap_size follows; the tool's space and
// list --size; what delete --dry-run and prune --dry-run would free.
#include <kavisnappolicy.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <functional>
#include <kavicore.hpp>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "kavitest.h"

namespace {

using kavitest::Shell;

std::string Out(const std::string &command) {
    std::string out;
    EXPECT_EQ(Shell(command, &out), 0) << command << ": " << out;
    return out;
}

class SpaceTest : public kavitest::SandboxTest {
  protected:
    void SetUp() override {
        kavitest::SandboxTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        name_ = "q" + kavitest::UniqueVolumeName();
        image_ = "/tmp/" + name_ + ".img";
        ASSERT_EQ(Shell("truncate -s 1G " + image_ + " && mkfs.btrfs -q -f " + image_ +
                        " >/dev/null 2>&1 && mkdir -p /" + name_ + " && mount -o loop " + image_ +
                        " /" + name_ + " && rmdir /run/mount 2>/dev/null; true"),
                  0);
        ASSERT_EQ(Shell("mountpoint -q /" + name_), 0);
    }
    void TearDown() override {
        if (!name_.empty()) {
            umount2(("/" + name_).c_str(), MNT_DETACH);
            rmdir(("/" + name_).c_str());
            unlink(image_.c_str());
        }
        kavitest::SandboxTest::TearDown();
    }
    const char *vol() const { return name_.c_str(); }
    std::string root() const { return "/" + name_; }
    void Sh(const std::string &script) {
        ASSERT_EQ(Shell("cd " + root() + " && " + script), 0) << script;
    }
    std::string Snap() {
        std::this_thread::sleep_for(std::chrono::milliseconds(1050));
        char name[64] = "";
        EXPECT_EQ(KAVIVolumeSnapCreate(vol(), name, sizeof(name), nullptr), 0);
        return name;
    }
    uint64_t Free() {
        struct statvfs fs;
        EXPECT_EQ(statvfs(root().c_str(), &fs), 0);
        return static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
    }
    // btrfs qgroup show --raw: path -> (referenced, exclusive).
    std::map<std::string, std::pair<uint64_t, uint64_t>> QgroupShow() {
        std::istringstream in(Out("sync && btrfs qgroup show --raw " + root()));
        std::map<std::string, std::pair<uint64_t, uint64_t>> out;
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream l(line);
            std::string id, path;
            uint64_t r = 0, e = 0;
            if (l >> id >> r >> e >> path) out[path] = {r, e};
        }
        return out;
    }
    std::string name_, image_;
};

// Every call refuses a missing volume or a missing other required argument before it
// looks at anything: -1, ERR_BAD_ARGUMENT and a sentence of its own.
TEST(SpaceArguments, EveryCallRefusesAMissingArgument) {
    KAVI_REQUIRE_SANDBOX();
    unsigned long long referenced = 0, exclusive = 0;
    KAVISnapSpaceTotals totals{};
    kavi::core::List names(KAVCSzListAlloc(1));
    ASSERT_TRUE(names);
    const struct {
        const char *name;
        std::function<int()> call;
    } rows[] = {
        {"quota state, no volume", [] { return KAVISnapSpaceQuotaState(nullptr); }},
        {"of snapshot, no volume",
         [&] { return KAVISnapSpaceOfSnapshot(nullptr, "s", &referenced, &exclusive); }},
        {"of snapshot, no snapshot",
         [&] { return KAVISnapSpaceOfSnapshot("v", nullptr, &referenced, &exclusive); }},
        {"of snapshots, no volume",
         [&] { return KAVISnapSpaceOfSnapshots(nullptr, names.get(), &referenced, &exclusive); }},
        {"of snapshots, no list",
         [&] { return KAVISnapSpaceOfSnapshots("v", nullptr, &referenced, &exclusive); }},
        {"volume, no volume", [&] { return KAVISnapSpaceVolume(nullptr, &totals); }},
        {"volume, no totals", [] { return KAVISnapSpaceVolume("v", nullptr); }},
        {"enable, no volume", [] { return KAVISnapSpaceEnableQuotas(nullptr); }},
        {"record sizes, no volume", [] { return KAVISnapSpaceRecordSizes(nullptr); }},
    };
    for (const auto &row : rows) {
        KAVCErrSetEx(0, "", 0);
        EXPECT_EQ(row.call(), -1) << row.name;
        EXPECT_EQ(KAVCErrGet(), ERR_BAD_ARGUMENT) << row.name;
        EXPECT_STRNE(KAVISnapPolicyErrText(), "") << row.name;
    }
    EXPECT_EQ(referenced, 0u);
    EXPECT_EQ(exclusive, 0u);
}

TEST_F(SpaceTest, QuotasOffIsSaidAndNothingStarts) {
    Sh("echo data > f");
    const std::string s = Snap();
    EXPECT_EQ(KAVISnapSpaceQuotaState(vol()), KAVI_SNAP_QUOTA_OFF);
    unsigned long long r = 1, e = 1;
    EXPECT_EQ(KAVISnapSpaceOfSnapshot(vol(), s.c_str(), &r, &e), -1);
    EXPECT_NE(std::string(KAVISnapPolicyErrText()).find("not enabled"), std::string::npos);
    KAVISnapSpaceTotals t{};
    ASSERT_EQ(KAVISnapSpaceVolume(vol(), &t), 0);
    EXPECT_EQ(t.iQuotaState, KAVI_SNAP_QUOTA_OFF);
    EXPECT_EQ(t.nSnapshots, 1);
    EXPECT_GT(t.ullFsSize, 0u);
    const std::string tool = KAVISNAP_PATH;
    const std::string text = Out(tool + " space " + name_);
    EXPECT_NE(text.find("quotas       off"), std::string::npos) << text;
    EXPECT_NE(text.find("--enable"), std::string::npos) << text;
    EXPECT_NE(Out(tool + " space " + name_ + " --json").find("\"quotas\": \"off\""),
              std::string::npos);
    std::string listed;
    ASSERT_EQ(Shell(tool + " list " + name_ + " --size 2>&1", &listed), 0);
    EXPECT_NE(listed.find("REFERENCED  EXCLUSIVE"), std::string::npos) << listed;
    EXPECT_NE(listed.find("quotas are off"), std::string::npos) << listed;
    // Still off: nothing enabled them or started a rescan.
    EXPECT_NE(Shell("btrfs qgroup show " + root() + " >/dev/null 2>&1"), 0);
}

TEST_F(SpaceTest, SizesMatchQgroupShowAndWhatDeletionFrees) {
    ASSERT_EQ(KAVISnapSpaceEnableQuotas(vol()), 0) << KAVISnapPolicyErrText();
    Out("btrfs quota rescan -w " + root());
    Sh("dd if=/dev/urandom of=shared bs=1M count=32 status=none");
    const std::string s1 = Snap();
    Sh("dd if=/dev/urandom of=only2 bs=1M count=16 status=none");
    const std::string s2 = Snap();
    Sh("rm only2 && dd if=/dev/urandom of=live bs=1M count=8 status=none");
    const auto shown = QgroupShow();
    constexpr uint64_t kMiB = 1 << 20;
    for (const std::string &s : {s1, s2}) {
        unsigned long long r = 0, e = 0;
        ASSERT_EQ(KAVISnapSpaceOfSnapshot(vol(), s.c_str(), &r, &e), 0) << KAVISnapPolicyErrText();
        ASSERT_TRUE(shown.count("@volumesnap/" + s)) << s;
        EXPECT_EQ(r, shown.at("@volumesnap/" + s).first) << s;
        EXPECT_EQ(e, shown.at("@volumesnap/" + s).second) << s;
    }
    unsigned long long r1 = 0, e1 = 0, r2 = 0, e2 = 0;
    KAVISnapSpaceOfSnapshot(vol(), s1.c_str(), &r1, &e1);
    KAVISnapSpaceOfSnapshot(vol(), s2.c_str(), &r2, &e2);
    EXPECT_NEAR(r1, 32 * kMiB, kMiB);  // what it reaches
    EXPECT_LT(e1, kMiB);               // all of it shared with s2 and the live volume
    EXPECT_NEAR(r2, 48 * kMiB, kMiB);
    EXPECT_NEAR(e2, 16 * kMiB, kMiB);  // only2 lives on in s2 alone
    KAVISnapSpaceTotals t{};
    ASSERT_EQ(KAVISnapSpaceVolume(vol(), &t), 0);
    EXPECT_EQ(t.iQuotaState, KAVI_SNAP_QUOTA_ON);
    EXPECT_EQ(t.ullSnapshotsExclusive, e1 + e2);
    EXPECT_NEAR(t.ullVolumeReferenced, 40 * kMiB, kMiB);
    EXPECT_EQ(t.ullVolumeReferenced, shown.at("<toplevel>").first);
    // snap_size as the library reads it, with the moment it was measured.
    ASSERT_GE(KAVISnapSpaceRecordSizes(vol()), 2);
    unsigned long long size = 0;
    ASSERT_EQ(KAVIVolumeGetSnapSize(vol(), s2.c_str(), &size), 0);
    EXPECT_EQ(size, e2);
    char when[64] = "";
    EXPECT_EQ(KAVIVolumeSnapAttrGet(vol(), s2.c_str(), "snap_size_time", when, sizeof(when)), 0);
    EXPECT_NEAR(atoll(when), time(nullptr), 60);
    EXPECT_EQ(KAVISnapSpaceRecordSizes(vol()), 0);  // nothing moved since
    // Deleting s2 frees its exclusive bytes once the cleaner is done.
    const uint64_t before = Free();
    kavi::core::List names(KAVCSzListAlloc(2));
    KAVCSzListPush(names.address(), s2.c_str());
    kavi::core::MResult result(KAVCMResultAlloc());
    ASSERT_EQ(KAVIVolumeSnapDelete(vol(), names.get(), result.address()), 0);
    Out("btrfs subvolume sync " + root() + "/@volumesnap && sync");
    const uint64_t after = Free();
    EXPECT_NEAR(static_cast<double>(after - before), static_cast<double>(e2), kMiB)
        << before << " -> " << after << ", exclusive " << e2;
    printf("exclusive %llu, freed %llu bytes\n", e2,
           static_cast<unsigned long long>(after - before));
}

TEST_F(SpaceTest, InconsistentQuotaGroupsGiveNoNumbers) {
    ASSERT_EQ(KAVISnapSpaceEnableQuotas(vol()), 0);
    Sh("btrfs subvolume create s >/dev/null && dd if=/dev/urandom of=s/f bs=1M count=4 "
       "status=none && btrfs subvolume snapshot s s2 >/dev/null && sync && "
       "btrfs quota rescan -w . && btrfs qgroup create 1/100 . && "
       "btrfs qgroup assign --no-rescan 0/256 1/100 .");
    const std::string s = Snap();
    EXPECT_EQ(KAVISnapSpaceQuotaState(vol()), KAVI_SNAP_QUOTA_INCONSISTENT);
    EXPECT_EQ(KAVISnapSpaceOfSnapshot(vol(), s.c_str(), nullptr, nullptr), -1);
    EXPECT_NE(std::string(KAVISnapPolicyErrText()).find("inconsistent"), std::string::npos);
    KAVISnapSpaceTotals t{};
    ASSERT_EQ(KAVISnapSpaceVolume(vol(), &t), 0);
    EXPECT_EQ(t.iQuotaState, KAVI_SNAP_QUOTA_INCONSISTENT);
    EXPECT_EQ(t.ullSnapshotsExclusive, 0u);
    const std::string text = Out(std::string(KAVISNAP_PATH) + " space " + name_);
    EXPECT_NE(text.find("quotas       inconsistent"), std::string::npos) << text;
    EXPECT_EQ(text.find("REFERENCED"), std::string::npos) << text;
}

TEST_F(SpaceTest, ToolShowsSizesAndThePrunePlan) {
    const std::string tool = KAVISNAP_PATH;
    const std::string enabled = Out(tool + " space " + name_ + " --enable");
    EXPECT_NE(enabled.find("rescan"), std::string::npos) << enabled;
    Out("btrfs quota rescan -w " + root());
    Sh("dd if=/dev/urandom of=a bs=1M count=4 status=none");
    const std::string s1 = Snap();
    Sh("rm a");
    const std::string s2 = Snap();
    ASSERT_EQ(KAVIVolumeSnapAttrSet(vol(), s1.c_str(), "cleanup", "timeline"), 0);
    ASSERT_EQ(KAVIVolumeSnapAttrSet(vol(), s2.c_str(), "cleanup", "timeline"), 0);
    Out(tool + " policy " + name_ + " keep-last=1");
    const std::string text = Out(tool + " space " + name_);
    EXPECT_NE(text.find("prune plan   deletes 1, frees at least 4.0 MiB"), std::string::npos)
        << text;
    EXPECT_NE(text.find(s1 + "  4.0 MiB     4.0 MiB"), std::string::npos) << text;
    const std::string listed = Out(tool + " list " + name_ + " --size");
    EXPECT_NE(listed.find("4.0 MiB     4.0 MiB"), std::string::npos) << listed;
    const std::string json = Out(tool + " space " + name_ + " --json");
    EXPECT_NE(json.find("\"deletes\": [\n      \"" + s1 + "\""), std::string::npos) << json;
}

// keep-free on a real file system filling up: with the percentage set so that deleting the
// oldest snapshot is enough, a prune deletes exactly that one (reason "free space below N%");
// a second prune at once deletes nothing although the space has not all arrived, and neither
// does a third after the cleaner is done.
TEST_F(SpaceTest, KeepFreeDeletesTheOldestUntilFreeSpaceHolds) {
    ASSERT_EQ(KAVISnapSpaceEnableQuotas(vol()), 0);
    Out("btrfs quota rescan -w " + root());
    std::vector<std::string> snaps;
    for (int i = 0; i < 3; ++i) {
        Sh("dd if=/dev/urandom of=u bs=1M count=48 status=none");
        snaps.push_back(Snap());
        Sh("rm u");
        ASSERT_EQ(KAVIVolumeSnapAttrSet(vol(), snaps.back().c_str(), "cleanup", "timeline"), 0);
    }
    ASSERT_EQ(KAVISnapSpaceRecordSizes(vol()), 3);
    unsigned long long oldest = 0;
    ASSERT_EQ(KAVISnapSpaceOfSnapshot(vol(), snaps[0].c_str(), nullptr, &oldest), 0);
    Out("sync");
    struct statvfs fs;
    ASSERT_EQ(statvfs(root().c_str(), &fs), 0);
    const uint64_t size = static_cast<uint64_t>(fs.f_blocks) * fs.f_frsize;
    const uint64_t free = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
    // Wanted free space above what is free now, below that plus the oldest's exclusive bytes.
    const uint64_t percent = (free + oldest / 2) / (size / 100);
    ASSERT_LT(percent, 100u);
    ASSERT_GT(size / 100 * percent, free + (1 << 20));
    const std::string tool = KAVISNAP_PATH;
    Out(tool + " policy " + name_ + " keep-last=10 keep-free=" + std::to_string(percent));
    auto prune = [&](int flags) {
        std::unique_ptr<KAVISnapPolicyPlan, void (*)(KAVISnapPolicyPlan *)> plan(
            KAVISnapPolicyPlanAlloc(), KAVISnapPolicyPlanFree);
        kavi::core::MResult result(KAVCMResultAlloc());
        EXPECT_EQ(
            KAVISnapPolicyPrune(vol(), time(nullptr), "UTC", flags, plan.get(), result.address()),
            0)
            << KAVISnapPolicyErrText();
        std::map<std::string, std::string> deleted;
        for (int i = 0; i < KAVISnapPolicyPlanCount(plan.get()); ++i) {
            const char *name = nullptr;
            int action = 0;
            kavi::core::List why(KAVCSzListAlloc(4));
            KAVISnapPolicyPlanEntry(plan.get(), i, &name, nullptr, &action, why.address());
            if (action == KAVI_SNAP_POLICY_DELETE)
                deleted[name] = kavi::core::Items(why.get()).front();
        }
        return deleted;
    };
    const std::string reason = "free space below " + std::to_string(percent) + "%";
    using Deleted = std::map<std::string, std::string>;
    EXPECT_EQ(prune(KAVI_SNAP_POLICY_DRY_RUN), (Deleted{{snaps[0], reason}}));
    EXPECT_EQ(prune(0), (Deleted{{snaps[0], reason}}));
    EXPECT_EQ(prune(0), Deleted{});  // the cleaner may still run: nothing more
    Out("btrfs subvolume sync " + root() + "/@volumesnap && sync");
    EXPECT_EQ(prune(0), Deleted{});
    kavi::core::List names(KAVCSzListAlloc(4));
    ASSERT_EQ(KAVIVolumeSnapList(vol(), names.address()), 0);
    EXPECT_EQ(kavi::core::Items(names.get()), (std::vector<std::string>{snaps[1], snaps[2]}));
}

}  // namespace

// The bytes of "would free at least N bytes" in a dry run's text, or -1 without that line.
long long WouldFreeBytes(const std::string &text) {
    const size_t at = text.find("would free at least ");
    if (at == std::string::npos) return -1;
    return atoll(text.c_str() + at + strlen("would free at least "));
}

// A snapshot holding 16 MiB no other holds: delete --dry-run and prune --dry-run say they
// would free its exclusive bytes (as btrfs qgroup show counts them), in text and JSON, and
// delete nothing.
TEST_F(SpaceTest, DryRunsSayWhatTheyWouldFree) {
    ASSERT_EQ(KAVISnapSpaceEnableQuotas(vol()), 0) << KAVISnapPolicyErrText();
    Out("btrfs quota rescan -w " + root());
    Sh("dd if=/dev/urandom of=only1 bs=1M count=16 status=none");
    const std::string s1 = Snap();
    Sh("rm only1");
    const std::string s2 = Snap();
    ASSERT_EQ(KAVIVolumeSnapAttrSet(vol(), s1.c_str(), "cleanup", "timeline"), 0);
    ASSERT_EQ(KAVIVolumeSnapAttrSet(vol(), s2.c_str(), "cleanup", "timeline"), 0);
    const std::string tool = KAVISNAP_PATH;
    Out(tool + " policy " + name_ + " keep-last=1");
    const auto shown = QgroupShow();
    ASSERT_TRUE(shown.count("@volumesnap/" + s1));
    const long long exclusive = static_cast<long long>(shown.at("@volumesnap/" + s1).second);
    constexpr long long kMiB = 1 << 20;
    EXPECT_NEAR(exclusive, 16 * kMiB, kMiB);
    for (const std::string &run : {tool + " delete " + name_ + " " + s1 + " --dry-run",
                                   tool + " prune " + name_ + " --dry-run"}) {
        const std::string text = Out(run);
        EXPECT_EQ(WouldFreeBytes(text), exclusive) << run << ": " << text;
        EXPECT_NE(text.find("bytes (16.0 MiB)"), std::string::npos) << text;
        const std::string json = Out(run + " --json");
        EXPECT_NE(json.find("\"would_free\": {\n    \"at_least\": true,\n    \"bytes\": " +
                            std::to_string(exclusive) + "\n  }"),
                  std::string::npos)
            << json;
    }
    EXPECT_EQ(access((root() + "/@volumesnap/" + s1).c_str(), F_OK), 0);  // nothing deleted
    EXPECT_EQ(access((root() + "/@volumesnap/" + s2).c_str(), F_OK), 0);
}

// With quotas off the dry runs say why the figure is not known instead of a number.
TEST_F(SpaceTest, DryRunsWithQuotasOffSayWhyNotKnown) {
    Sh("dd if=/dev/urandom of=only1 bs=1M count=16 status=none");
    const std::string s1 = Snap();
    Sh("rm only1");
    const std::string s2 = Snap();
    ASSERT_EQ(KAVIVolumeSnapAttrSet(vol(), s1.c_str(), "cleanup", "timeline"), 0);
    ASSERT_EQ(KAVIVolumeSnapAttrSet(vol(), s2.c_str(), "cleanup", "timeline"), 0);
    const std::string tool = KAVISNAP_PATH;
    Out(tool + " policy " + name_ + " keep-last=1");
    for (const std::string &run : {tool + " delete " + name_ + " " + s1 + " --dry-run",
                                   tool + " prune " + name_ + " --dry-run"}) {
        const std::string text = Out(run);
        EXPECT_EQ(WouldFreeBytes(text), -1) << text;
        EXPECT_NE(text.find("would free: not known (quotas are off"), std::string::npos)
            << run << ": " << text;
        const std::string json = Out(run + " --json");
        EXPECT_NE(json.find("\"would_free\": {\n    \"bytes\": null,\n    \"reason\": \"quotas are "
                            "off"),
                  std::string::npos)
            << json;
    }
    EXPECT_EQ(access((root() + "/@volumesnap/" + s1).c_str(), F_OK), 0);
    EXPECT_NE(Shell("btrfs qgroup show " + root() + " >/dev/null 2>&1"), 0);  // still off
}
