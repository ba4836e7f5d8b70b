// SPDX-License-Identifier: LGPL-2.1-or-later
// Replication as backup servers use it: a volume is never replicated into itself (under its
// own name or another mount of the same subvolume), and a target without a common base is
// told which snapshots each side holds and how to go on, in text and in JSON.
#include <kavisnappolicy.h>
#include <kavitest.h>
#include <kavitest_util.h>
#include <kavivolumesnapshot.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <kavicore.hpp>
#include <nlohmann/json.hpp>
#include <set>

#include "replication_support.h"

namespace {

using kavitest::Volume;
using namespace replication_test;

class ReplicationBackupTest : public kavitest::SandboxTest {
  protected:
    void SetUp() override {
        kavitest::SandboxTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        target_ = std::make_unique<Volume>(kavitest::UniqueVolumeName());
    }
    void TearDown() override {
        target_.reset();
        kavitest::SandboxTest::TearDown();
    }
    Volume &src() { return vol(); }
    Volume &dst() { return *target_; }
    std::unique_ptr<Volume> target_;
};

std::string Tool(const std::string &args, int *status) {
    std::string out;
    *status = kavitest::Shell(std::string(KAVISNAP_PATH) + " " + args + " 2>&1", &out);
    return out;
}

void Unlock(const Volume &v, const std::string &snap, const std::string &initiator) {
    ASSERT_EQ(KAVIVolumeSnapSysLockRemove(v.c_name(), snap.c_str(), initiator.c_str()), 1);
}

void Delete(const Volume &v, const std::string &snap) {
    kavi::core::List gone(KAVCSzListAlloc(1));
    KAVCSzListPush(gone.address(), snap.c_str());
    kavi::core::MResult results(KAVCMResultAlloc());
    ASSERT_EQ(KAVIVolumeSnapDelete(v.c_name(), gone.get(), results.address()), 0);
}

TEST_F(ReplicationBackupTest, AVolumeIsNeverReplicatedToItself) {
    Take(src(), Name(1), {});
    // The same subvolume under a second name: another mount of the volume's root.
    const std::string alias = kavitest::UniqueVolumeName();
    const std::string aliasRoot = "/" + alias;
    ASSERT_EQ(mkdir(aliasRoot.c_str(), 0755), 0);
    ASSERT_EQ(mount(src().root().c_str(), aliasRoot.c_str(), nullptr, MS_BIND, nullptr), 0);
    const State before = StateOf(src());
    for (const std::string &to : {src().name(), alias}) {
        KAVISnapReplicaTarget t{to.c_str(), nullptr, nullptr, KAVISNAP_PATH};
        kavitest::SetSentinel();
        EXPECT_EQ(replication_test::Replicate(src(), t, -1), std::vector<std::string>{}) << to;
        EXPECT_EQ(KAVCErrGet(), ERR_BAD_ARGUMENT) << to;
        EXPECT_NE(std::string(KAVISnapPolicyErrText()).find("to itself"), std::string::npos)
            << KAVISnapPolicyErrText();
        kavi::core::List snaps(KAVCSzListAlloc(4)), parents(KAVCSzListAlloc(4));
        EXPECT_EQ(KAVISnapReplicaPlan(src().c_name(), &t, snaps.address(), parents.address()), -1);
        int status = 0;
        const std::string out = Tool("replicate " + src().name() + " --to " + to, &status);
        EXPECT_EQ(status, 1) << out;
        printf("%s", out.c_str());  // the README shows it
        EXPECT_NE(out.find("refusing to replicate volume " + src().name() + " to itself"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("is the same subvolume (file system "), std::string::npos) << out;
        EXPECT_EQ(StateOf(src()), before) << to;
    }
    EXPECT_EQ(umount2(aliasRoot.c_str(), MNT_DETACH), 0);
    rmdir(aliasRoot.c_str());
    // Another volume of the same file system is not the same subvolume.
    EXPECT_EQ(Replicate(src(), LocalTarget(dst())), std::vector<std::string>{Name(1)});
}

TEST_F(ReplicationBackupTest, NoCommonBaseNamesWhatEachSideHoldsAndTheWayOn) {
    const std::string initiator = "replica:localhost:" + dst().name();
    Take(src(), Name(1), {});
    EXPECT_EQ(Replicate(src(), LocalTarget(dst())), std::vector<std::string>{Name(1)});
    // The source loses the base (its lock dropped by hand), then takes new snapshots.
    Unlock(src(), Name(1), initiator);
    Delete(src(), Name(1));
    Take(src(), Name(2), {});
    Take(src(), Name(3), {});
    const State target = StateOf(dst());
    int status = 0;
    const std::string out = Tool("replicate " + src().name() + " --to " + dst().name(), &status);
    EXPECT_EQ(status, 1) << out;
    printf("%s", out.c_str());
    const std::string expected =
        "no common base: no snapshot of volume " + src().name() + " (" + Name(2) + ", " + Name(3) +
        ") is on " + dst().name() + ", which holds received snapshots " + Name(1) +
        " (matched by UUID, not by name); to start a new chain there, send one in full "
        "(kavisnap send " +
        src().name() + " " + Name(2) + " | kavisnap receive " + dst().name() +
        "), then replicate again; or replicate to an empty volume";
    EXPECT_NE(out.find("kavisnap: replicate: " + expected +
                       ": snapshot not found (ERR_SNAPSHOT_NOT_FOUND 0xA100)\n"),
              std::string::npos)
        << out;
    std::string js;
    EXPECT_NE(kavitest::Shell(std::string(KAVISNAP_PATH) + " replicate " + src().name() + " --to " +
                                  dst().name() + " --json 2>/dev/null",
                              &js),
              0);
    auto doc = nlohmann::json::parse(js);
    EXPECT_NE(doc["error"]["message"].get<std::string>().find(expected), std::string::npos) << js;
    EXPECT_EQ(doc["error"]["code"]["name"], "ERR_SNAPSHOT_NOT_FOUND") << js;
    EXPECT_EQ(Tool("replicate " + src().name() + " --to " + dst().name() + " --dry-run", &status)
                      .find(expected) != std::string::npos,
              true);
    EXPECT_EQ(StateOf(dst()), target) << "nothing was sent";

    // An incremental stream against a base the target lacks says what the target holds.
    const std::string send = std::string(KAVISNAP_PATH) + " send " + src().name() + " ";
    std::string said;
    EXPECT_NE(kavitest::Shell(send + Name(3) + " --parent " + Name(2) +
                                  " | " KAVISNAP_PATH " receive " + dst().name() + " 2>&1",
                              &said),
              0);
    EXPECT_NE(
        said.find("kavisnap: receive: refused a stream for volume " + dst().name() +
                  ": no common base: " + Name(3) + " is incremental from the snapshot with UUID " +
                  Attributes(src(), Name(2))["subvol_uuid"] + ", which volume " + dst().name() +
                  " does not hold; it holds received snapshots " + Name(1) +
                  "; send it in full (without --parent) or against one of those"),
        std::string::npos)
        << said;
    printf("%s", said.c_str());
    EXPECT_EQ(StateOf(dst()), target);

    // The way on works: one full send, then replicate goes on incrementally from it.
    EXPECT_EQ(kavitest::Shell(send + Name(2) + " | " KAVISNAP_PATH " receive " + dst().name()), 0);
    kavi::core::List snaps(KAVCSzListAlloc(4)), parents(KAVCSzListAlloc(4));
    KAVISnapReplicaTarget t = LocalTarget(dst());
    ASSERT_EQ(KAVISnapReplicaPlan(src().c_name(), &t, snaps.address(), parents.address()), 0);
    EXPECT_EQ(kavi::core::Items(parents.get()), std::vector<std::string>{Name(2)});
    EXPECT_EQ(Replicate(src(), t), std::vector<std::string>{Name(3)});
    EXPECT_EQ(Holders(src(), Name(3)), std::vector<std::string>{initiator});
}

// The limit holds for the stream's bytes: 8 MiB at 4 MiB/s takes two seconds, within 10%.
TEST_F(ReplicationBackupTest, ARateLimitHoldsTheMeasuredThroughput) {
    WriteData(src().root() + "/data", 8 << 20, 11);
    Take(src(), Name(1), {});
    struct Seen {
        double start = 0, last = 0;
        unsigned long long bytes = 0;
    } seen;
    auto now = [] {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    };
    KAVISnapReplicaProgressFn note = [](const char *, unsigned long long bytes, void *ctx) {
        auto *s = static_cast<Seen *>(ctx);
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        s->last = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
        s->bytes = bytes;
    };
    constexpr unsigned long long kRate = 4 << 20;
    const KAVISnapReplicaOptions options{kRate, 0};
    KAVISnapReplicaTarget t = LocalTarget(dst());
    kavi::core::List sent(KAVCSzListAlloc(4));
    seen.start = now();
    ASSERT_EQ(
        KAVISnapReplicaReplicateWith(src().c_name(), &t, &options, note, &seen, sent.address()), 0)
        << kavitest::Log().Dump();
    const double seconds = seen.last - seen.start;
    const double rate = static_cast<double>(seen.bytes) / seconds;
    RecordProperty("bytes", std::to_string(seen.bytes));
    RecordProperty("bytes_per_second", std::to_string(static_cast<long long>(rate)));
    printf("rate limit %llu B/s: %llu bytes in %.3f s = %.0f B/s (%.1f%% of the limit)\n", kRate,
           seen.bytes, seconds, rate, 100.0 * rate / static_cast<double>(kRate));
    EXPECT_GE(seen.bytes, 8ull << 20);
    EXPECT_NEAR(rate, static_cast<double>(kRate), 0.1 * static_cast<double>(kRate));
    EXPECT_EQ(kavi::core::Items(sent.get()), std::vector<std::string>{Name(1)});
    EXPECT_EQ(Tree(dst().snapPath(Name(1)))["data"], Tree(src().snapPath(Name(1)))["data"]);
    // The tool takes the limit with a unit, and refuses one that cannot be a rate.
    int status = 0;
    std::string out =
        Tool("replicate " + src().name() + " --to " + dst().name() + " --rate-limit 4M --dry-run",
             &status);
    EXPECT_EQ(status, 0) << out;
    out = Tool("replicate " + src().name() + " --to " + dst().name() + " --rate-limit 4X", &status);
    EXPECT_EQ(status, 2) << out;
    EXPECT_NE(out.find("a rate is a positive number of bytes per second"), std::string::npos)
        << out;
}

// Compressed: what crosses between the sides is zstd's output, and the snapshot arrives
// whole; without zstd the transfer is refused before anything is sent.
TEST_F(ReplicationBackupTest, ACompressedTransferArrivesWholeAndSmaller) {
    std::string text;
    while (text.size() < (16u << 20)) text += "the same line of a log, again and again\n";
    kavitest::WriteFile(src().root() + "/log", text);
    Take(src(), Name(1), {});
    // The receiver counts what it is given on its standard input.
    const std::string counted = "/tmp/counted-" + dst().name();
    const std::string wrapper = "/tmp/counting-receiver-" + dst().name();
    kavitest::WriteFile(wrapper,
                        "#!/bin/sh\n"
                        "[ \"$3\" = --inventory ] && exec " KAVISNAP_PATH
                        " \"$@\"\n"
                        "tee " +
                            counted + " | exec " KAVISNAP_PATH " \"$@\"\n",
                        0755);
    KAVISnapReplicaTarget t{dst().c_name(), nullptr, nullptr, wrapper.c_str()};
    const KAVISnapReplicaOptions options{0, KAVI_SNAP_REPLICA_COMPRESS};
    unsigned long long streamBytes = 0;
    kavi::core::List sent(KAVCSzListAlloc(4));
    ASSERT_EQ(KAVISnapReplicaReplicateWith(
                  src().c_name(), &t, &options,
                  [](const char *, unsigned long long b, void *ctx) {
                      *static_cast<unsigned long long *>(ctx) = b;
                  },
                  &streamBytes, sent.address()),
              0)
        << kavitest::Log().Dump();
    EXPECT_EQ(kavi::core::Items(sent.get()), std::vector<std::string>{Name(1)});
    auto tree = Tree(src().snapPath(Name(1)));
    tree.erase("@volumesnap");
    EXPECT_EQ(Tree(dst().snapPath(Name(1))), tree);
    const long crossed = FileSize(counted);
    printf("compressed transfer: %llu stream bytes, %ld crossed\n", streamBytes, crossed);
    EXPECT_GT(streamBytes, 16ull << 20);
    EXPECT_GT(crossed, 0);
    EXPECT_LT(static_cast<unsigned long long>(crossed), streamBytes / 20);

    // Without zstd on this host: refused up front, in words, nothing sent.
    Take(src(), Name(2), {});
    ASSERT_EQ(mount("/dev/null", "/usr/bin/zstd", nullptr, MS_BIND, nullptr), 0);
    const State before = StateOf(dst());
    int status = 0;
    const std::string out =
        Tool("replicate " + src().name() + " --to " + dst().name() + " --compress", &status);
    std::string received;
    const int rc = kavitest::Shell(
        std::string(KAVISNAP_PATH) + " receive " + dst().name() + " --decompress </dev/null 2>&1",
        &received);
    ASSERT_EQ(umount2("/usr/bin/zstd", MNT_DETACH), 0);
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("cannot compress: zstd is not installed on this host (/usr/bin/zstd); "
                       "install it or replicate without --compress"),
              std::string::npos)
        << out;
    printf("%s%s", out.c_str(), received.c_str());
    EXPECT_NE(rc, 0);
    EXPECT_NE(received.find("cannot decompress: zstd is not installed on this host"),
              std::string::npos)
        << received;
    EXPECT_EQ(StateOf(dst()), before);
    // With it back, the tool's --compress sends incrementally.
    EXPECT_EQ(Tool("replicate " + src().name() + " --to " + dst().name() + " --compress", &status),
              Name(2) + "\n");
}

// --prune-target: the target's own policy runs there after the transfer; its own holds and
// the new base win over the policy, and nothing else the source holds comes back.
TEST_F(ReplicationBackupTest, PruneTargetAppliesTheTargetsPolicyThereKeepingHoldsAndTheBase) {
    for (int i = 1; i <= 4; ++i) Take(src(), Name(i), {{"cleanup", "timeline"}});
    EXPECT_EQ(Replicate(src(), LocalTarget(dst())).size(), 4u);
    ASSERT_EQ(KAVIVolumeSnapSysLockIncrement(dst().c_name(), Name(2).c_str(), "backup-check"), 1);
    // The oldest of the hour: without the holds only Name(1) would stay.
    kavitest::Hash policy = kavitest::MakeHash({{"keep-hourly", "1"}});
    ASSERT_EQ(KAVISnapPolicySet(dst().c_name(), policy.get()), 0);
    Take(src(), Name(5), {{"cleanup", "timeline"}});
    int status = 0;
    const std::string out =
        Tool("replicate " + src().name() + " --to " + dst().name() + " --prune-target", &status);
    EXPECT_EQ(status, 0) << out << kavitest::Log().Dump();
    EXPECT_EQ(out, Name(5) + "\n");
    EXPECT_EQ(Names(dst()), (std::vector<std::string>{Name(1), Name(2), Name(5)}));
    EXPECT_EQ(Holders(dst(), Name(5)), std::vector<std::string>{}) << "the prune's lock is gone";
    EXPECT_EQ(Holders(dst(), Name(2)), std::vector<std::string>{"backup-check"});
    EXPECT_EQ(Names(src()).size(), 5u) << "the source is not pruned";
    // The chain holds, and what the target pruned is not sent again.
    Take(src(), Name(6), {{"cleanup", "timeline"}});
    KAVISnapReplicaTarget t = LocalTarget(dst());
    kavi::core::List snaps(KAVCSzListAlloc(4)), parents(KAVCSzListAlloc(4));
    ASSERT_EQ(KAVISnapReplicaPlan(src().c_name(), &t, snaps.address(), parents.address()), 0);
    EXPECT_EQ(kavi::core::Items(snaps.get()), std::vector<std::string>{Name(6)});
    EXPECT_EQ(kavi::core::Items(parents.get()), std::vector<std::string>{Name(5)});
    // The target's side, by hand: the same call the transfer made there.
    std::string said;
    EXPECT_EQ(kavitest::Shell(std::string(KAVISNAP_PATH) + " receive " + dst().name() +
                                  " --prune --keep " + Name(5) + " 2>&1",
                              &said),
              0);
    EXPECT_EQ(said, dst().name() + ": 3 kept, 0 deleted\n");
}

// What the target's own policy deleted is remembered there, in a file of its own, and not
// sent again; the next snapshot goes incrementally from the newest one both sides hold.
TEST_F(ReplicationBackupTest, WhatTheTargetDeletedByItsPolicyIsNotSentAgain) {
    for (int i = 1; i <= 3; ++i) Take(src(), Name(i), {{"cleanup", "timeline"}});
    EXPECT_EQ(Replicate(src(), LocalTarget(dst())).size(), 3u);
    // The target takes its own timeline snapshots too: the newest candidate there is its own,
    // so its policy may delete the newest received one, the base.
    Take(dst(), Name(9), {{"cleanup", "timeline"}});
    kavitest::Hash policy = kavitest::MakeHash({{"keep-hourly", "1"}});
    ASSERT_EQ(KAVISnapPolicySet(dst().c_name(), policy.get()), 0);
    std::unique_ptr<KAVISnapPolicyPlan, void (*)(KAVISnapPolicyPlan *)> plan(
        KAVISnapPolicyPlanAlloc(), KAVISnapPolicyPlanFree);
    kavi::core::MResult results(KAVCMResultAlloc());
    ASSERT_EQ(
        KAVISnapPolicyPrune(dst().c_name(), time(nullptr), "UTC", 0, plan.get(), results.address()),
        0);
    ASSERT_EQ(Names(dst()), (std::vector<std::string>{Name(1), Name(9)}));  // the base went too
    const std::string file = dst().snapDir() + "/@" + dst().name() + ".replica-deleted";
    EXPECT_EQ(kavitest::ReadFile(file), Attributes(src(), Name(2))["subvol_uuid"] + " " + Name(2) +
                                            "\n" + Attributes(src(), Name(3))["subvol_uuid"] + " " +
                                            Name(3) + "\n");
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    kavi::core::List found(KAVCSzListAlloc(4));
    kavi::core::Hash kinds(KAVCSzHashAlloc(4));
    EXPECT_EQ(KAVISnapAuditVolume(dst().c_name(), found.address(), kinds.address()), 0)
        << "the file is no record the audit could miss";

    KAVISnapReplicaTarget t = LocalTarget(dst());
    auto planned = [&] {
        kavi::core::List snaps(KAVCSzListAlloc(4)), parents(KAVCSzListAlloc(4));
        EXPECT_EQ(KAVISnapReplicaPlan(src().c_name(), &t, snaps.address(), parents.address()), 0)
            << kavitest::Log().Dump();
        return std::make_pair(kavi::core::Items(snaps.get()), kavi::core::Items(parents.get()));
    };
    using Lists = std::pair<std::vector<std::string>, std::vector<std::string>>;
    EXPECT_EQ(planned(), (Lists{{}, {}})) << "without the file, 2 and 3 went again";
    Take(src(), Name(4), {{"cleanup", "timeline"}});
    EXPECT_EQ(planned(), (Lists{{Name(4)}, {Name(1)}}));
    EXPECT_EQ(Replicate(src(), t), std::vector<std::string>{Name(4)});
    int status = 0;
    const auto doc = nlohmann::json::parse(
        Tool("receive " + dst().name() + " --inventory --json 2>/dev/null", &status));
    std::set<std::string> deleted;
    for (const auto &d : doc["deleted"]) deleted.insert(d["snapshot"].get<std::string>());
    EXPECT_EQ(deleted, (std::set<std::string>{Name(2), Name(3)})) << doc.dump();
    EXPECT_EQ(doc["received"].size(), 2u) << doc.dump();

    // A file others may write is refused and left as it is: nothing is planned by it.
    ASSERT_EQ(chmod(file.c_str(), 0666), 0);
    const std::string before = kavitest::ReadFile(file);
    kavi::core::List snaps(KAVCSzListAlloc(4)), parents(KAVCSzListAlloc(4));
    EXPECT_EQ(KAVISnapReplicaPlan(src().c_name(), &t, snaps.address(), parents.address()), -1);
    EXPECT_TRUE(kavitest::Log().Contains("Refused untrusted " + file)) << kavitest::Log().Dump();
    EXPECT_EQ(kavitest::ReadFile(file), before);
}

}  // namespace
