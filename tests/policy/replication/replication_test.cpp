// SPDX-License-Identifier: LGPL-2.1-or-later
// Replication between two real btrfs volumes of the sandbox: transfers arrive whole (tree,
// file data, attributes, received marks, listing order), the source's base lock moves, and
// every fault ends in a clear error with nothing left on the target and the source as it was.
#include <fcntl.h>
#include <kavisnappolicy.h>
#include <kavistorage.h>
#include <kavitest.h>
#include <kavitest_util.h>
#include <kavivolumesnapshot.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <kavicore.hpp>
#include <map>
#include <thread>

#include "replication_support.h"

namespace {

using kavitest::Volume;
using kavitest::VolumeKind;
using namespace replication_test;

// Runs transfers between the sandbox's own volume as source and a second volume as target.
// ReplicationTest holds that pair for the ordinary transfers, the plan, the prune and the repair.
// The fault tests are driven by a table: each row may prepare the volumes, then the state of both
// is recorded, the row's transfer fails, and the states must match again. The hostile tests put a
// forged header in front of the frames of a real stream and expect the receiver to refuse it.
class ReplicationTest : public kavitest::SandboxTest {
  protected:
    void SetUp() override {
        kavitest::SandboxTest::SetUp();
        // A skip or fatal failure in the base SetUp only returns from that function, so it is
        // checked here before a second volume is made. TearDown copes with the target_ left null.
        if (IsSkipped() || HasFatalFailure()) return;
        target_ = std::make_unique<Volume>(kavitest::UniqueVolumeName());
    }
    void TearDown() override {
        // The target was made after the base SetUp, so it goes before the base TearDown.
        target_.reset();
        kavitest::SandboxTest::TearDown();
    }
    Volume &src() { return vol(); }
    Volume &dst() { return *target_; }
    std::vector<std::string> Replicate(const Volume &to) {
        // Qualified because this member hides the namespace's function of the same name.
        return replication_test::Replicate(src(), LocalTarget(to));
    }
    std::unique_ptr<Volume> target_;
};

TEST_F(ReplicationTest, FullThenTwoIncrementalsArriveWholeAndTheBaseLockMoves) {
    const std::string initiator = "replica:localhost:" + dst().name();
    const std::vector<std::string> names = {Name(1), Name(2), Name(3)};
    // One change per snapshot, run just before it is taken: new content for the full transfer,
    // then an edit with a deletion and a new file, then a bare rename.
    std::function<void()> changes[] = {
        [&] {
            WriteData(src().root() + "/big", 3 << 20, 7);
            kavitest::WriteFile(src().root() + "/small", "one\n");
            ASSERT_EQ(mkdir((src().root() + "/dir").c_str(), 0750), 0);
            ASSERT_EQ(symlink("small", (src().root() + "/dir/link").c_str()), 0);
        },
        [&] {
            // Overwrites 65536 bytes at offset 1048576 of the 3145728-byte file with another seed,
            // so the size stays the same and only the data digest can show whether the change
            // arrived.
            WriteData(src().root() + "/big", 64 << 10, 9, 1 << 20);  // a change inside
            unlink((src().root() + "/small").c_str());
            kavitest::WriteFile(src().root() + "/dir/new", "two\n", 0600);
        },
        [&] {
            // The directory's link and new file move along, so the target must show them under
            // moved/ and nothing under dir/.
            ASSERT_EQ(rename((src().root() + "/dir").c_str(), (src().root() + "/moved").c_str()),
                      0);
        },
    };
    for (size_t i = 0; i < names.size(); ++i) {
        changes[i]();
        Take(src(), names[i], {{"desc", "step " + std::to_string(i)}, {"retention", "7d"}},
             i == 1 /* hidden: the target shows it */);
        // Exactly one name per round shows that the snapshots of earlier rounds are not sent
        // again.
        EXPECT_EQ(Replicate(dst()), std::vector<std::string>{names[i]});
        // Only snapshots taken so far can be asked. After transfer 1, names[0] must have lost its
        // holder and names[1] must have gained it.
        for (size_t k = 0; k <= i; ++k)
            EXPECT_EQ(Holders(src(), names[k]),
                      k == i ? std::vector<std::string>{initiator} : std::vector<std::string>{})
                << names[k] << " after transfer " << i;
    }
    EXPECT_EQ(Names(dst()), Names(src()));
    for (const std::string &n : names) {
        // A snapshot shows the nested snapshot directory as an empty stub; send leaves it out.
        auto sent = Tree(src().snapPath(n));
        EXPECT_EQ(sent.erase("@volumesnap"), 1u);
        EXPECT_EQ(Tree(dst().snapPath(n)), sent) << n;
        auto from = Attributes(src(), n), to = Attributes(dst(), n);
        // The copy remembers the source's uuid in received-uuid but has a uuid of its own, as the
        // check of subvol_uuid below confirms.
        EXPECT_EQ(to["received-uuid"], from["subvol_uuid"]) << n;
        // The part before the first colon is cut off and not compared; for a source volume v the
        // rest must be ":v". Without a colon, substr throws and the test fails.
        EXPECT_EQ(to["received-from"].substr(to["received-from"].find(':')), ":" + src().name());
        EXPECT_EQ(to["hide"], "false") << n;
        EXPECT_EQ(to["subvol_readonly"], "true") << n;
        EXPECT_NE(to["subvol_uuid"], from["subvol_uuid"]) << n;
        // A key absent on both sides reads as an empty string twice and passes, so this proves
        // equality, not presence.
        for (const char *key : {"desc", "retention", "lock", "take-by"})
            EXPECT_EQ(to[key], from[key]) << n << " " << key;
        EXPECT_EQ(Holders(dst(), n), std::vector<std::string>{}) << "locks are not carried";
    }
    // Nothing left to send; the lock stays where it is.
    EXPECT_EQ(Replicate(dst()), std::vector<std::string>{});
    EXPECT_EQ(Holders(src(), names[2]), std::vector<std::string>{initiator});
}

TEST_F(ReplicationTest, PlanSendsOnlyWhatIsNewerThanTheCommonBase) {
    Take(src(), Name(1), {});
    Take(src(), Name(2), {});
    KAVISnapReplicaTarget t = LocalTarget(dst());
    // Returns two parallel lists: the parent at an index is the base for the snapshot at that
    // index, and an empty parent means a full transfer.
    auto plan = [&] {
        kavi::core::List snaps(KAVCSzListAlloc(4)), parents(KAVCSzListAlloc(4));
        EXPECT_EQ(KAVISnapReplicaPlan(src().c_name(), &t, snaps.address(), parents.address()), 0);
        return std::make_pair(kavi::core::Items(snaps.get()), kavi::core::Items(parents.get()));
    };
    using Lists = std::pair<std::vector<std::string>, std::vector<std::string>>;
    // The target holds nothing yet, so Name(1) goes in full. Name(2) already builds on Name(1),
    // which will have arrived by then.
    EXPECT_EQ(plan(), (Lists{{Name(1), Name(2)}, {"", Name(1)}}));
    Replicate(dst());
    Take(src(), Name(3), {});
    EXPECT_EQ(plan(), (Lists{{Name(3)}, {Name(2)}}));
    // A snapshot the target pruned is not sent again.
    kavi::core::List gone(KAVCSzListAlloc(1));
    // Name(1) is older than the common base Name(2), so losing it on the target must leave the
    // plan as it was.
    KAVCSzListPush(gone.address(), Name(1).c_str());
    kavi::core::MResult results(KAVCMResultAlloc());
    ASSERT_EQ(KAVIVolumeSnapDelete(dst().c_name(), gone.get(), results.address()), 0);
    EXPECT_EQ(plan(), (Lists{{Name(3)}, {Name(2)}}));
}

// The base lock is what keeps the chain: the source's own retention must spare it.
TEST_F(ReplicationTest, SourcePruneKeepsTheBaseWithAReasonNamingTheReplica) {
    const std::string initiator = "replica:localhost:" + dst().name();
    Take(src(), Name(1), {{"cleanup", "timeline"}});
    EXPECT_EQ(Replicate(dst()), std::vector<std::string>{Name(1)});
    Take(src(), Name(2), {{"cleanup", "timeline"}});  // the target is away for these two
    Take(src(), Name(3), {{"cleanup", "timeline"}});
    // Of the three snapshots this rule alone keeps just the newest, Name(3). Name(1) can survive
    // only through its lock, and Name(2) has neither.
    kavitest::Hash policy = kavitest::MakeHash({{"keep-last", "1"}});
    ASSERT_EQ(KAVISnapPolicySet(src().c_name(), policy.get()), 0);

    // The plan comes from a C allocator, so its own free function is the deleter and also runs
    // when an assertion leaves the test early.
    std::unique_ptr<KAVISnapPolicyPlan, void (*)(KAVISnapPolicyPlan *)> plan(
        KAVISnapPolicyPlanAlloc(), KAVISnapPolicyPlanFree);
    kavi::core::MResult results(KAVCMResultAlloc());
    ASSERT_EQ(
        KAVISnapPolicyPrune(src().c_name(), time(nullptr), "UTC", 0, plan.get(), results.address()),
        0)
        << kavitest::Log().Dump();
    // Snapshot name to the action chosen and its reasons, joined with ";" so that one substring
    // search covers them all.
    std::map<std::string, std::pair<int, std::string>> decided;
    for (int i = 0; i < KAVISnapPolicyPlanCount(plan.get()); ++i) {
        const char *name = nullptr;
        int action = -1;
        kavi::core::List reasons(KAVCSzListAlloc(4));
        ASSERT_EQ(
            KAVISnapPolicyPlanEntry(plan.get(), i, &name, nullptr, &action, reasons.address()), 0);
        std::string all;
        for (const std::string &r : kavi::core::Items(reasons.get())) all += r + ";";
        decided[name] = {action, all};
    }
    EXPECT_EQ(decided[Name(1)].first, KAVI_SNAP_POLICY_KEEP);
    EXPECT_NE(decided[Name(1)].second.find("held by " + initiator), std::string::npos)
        << decided[Name(1)].second;
    EXPECT_EQ(decided[Name(2)].first, KAVI_SNAP_POLICY_DELETE);
    // The listing shows that the prune really deleted Name(2) and did not merely plan to.
    EXPECT_EQ(Names(src()), (std::vector<std::string>{Name(1), Name(3)}));
    // The chain holds: the next transfer is incremental from the kept base.
    EXPECT_EQ(Replicate(dst()), std::vector<std::string>{Name(3)});
    // The lock skips the deleted Name(2) and moves straight from Name(1) to Name(3).
    EXPECT_EQ(Holders(src(), Name(3)), std::vector<std::string>{initiator});
}

// ---- faults: each a clear error, nothing on the target, the source as it was -----------

// A receive in progress builds its subvolume in the target's staging directory, owned by its
// work directory's lock: the repair neither sees it in the snapshot directory nor removes it,
// and the receiver still cleans up after itself.
TEST_F(ReplicationTest, RepairLeavesAReceiveInProgressAlone) {
    // 4 MiB of data makes the stream longer than the 1500000 bytes let through below, so the cut
    // falls inside it.
    WriteData(src().root() + "/big", 4 << 20, 5);
    Take(src(), Name(1), {{"desc", "base"}});
    const std::string file = SendToFile(src(), Name(1));
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The sleep keeps the pipe open, so the receiver waits for more input and stays alive
        // during the repair. When it ends, the stream ends early. A pipeline's status is that of
        // its last command, so the parent sees the receiver's own.
        const std::string cmd = "{ head -c 1500000 " + file +
                                "; sleep 3; } | " KAVISNAP_PATH " receive " + dst().name() +
                                " 2>/dev/null";
        execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char *>(nullptr));
        // Reached only if exec fails; _exit keeps the child from running the parent's test code
        // and exit handlers.
        _exit(127);
    }
    std::string partial;
    // Polls for up to 200 times 10 ms, about 2 seconds, which is meant to fit within the 3 seconds
    // that the pipe stays open.
    for (int i = 0; i < 200 && partial.empty(); ++i) {
        partial = StagedSubvolume(dst(), Name(1));
        if (partial.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(partial.empty());
    EXPECT_FALSE(kavitest::Exists(dst().snapPath(Name(1))));

    kavi::core::List names(KAVCSzListAlloc(4));
    kavi::core::Hash kinds(KAVCSzHashAlloc(4));
    kavi::core::MResult results(KAVCMResultAlloc());
    EXPECT_EQ(KAVISnapRepairVolume(dst().c_name(), 0, names.address(), kinds.address(),
                                   results.address()),
              0)
        << kavitest::Log().Dump();
    // An empty list means the repair found nothing to act on in the snapshot directory either.
    EXPECT_EQ(kavi::core::Items(names.get()), std::vector<std::string>{});
    EXPECT_TRUE(kavitest::Exists(partial)) << "the repair removed a running receive";

    int status = 0;
    // The checks below need the receiver to have ended, because it removes its staging work
    // itself.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_NE(status, 0);  // the stream ended early
    EXPECT_FALSE(kavitest::Exists(partial));
    EXPECT_EQ(StagingEntries(dst()), std::vector<std::string>{});
    EXPECT_TRUE(Names(dst()).empty());
}

// References only: both volumes belong to the running test, which outlives the calls that use
// them.
struct Volumes {
    Volume &src;
    Volume &dst;
};

// The functions are plain pointers, so the lambdas in the table cannot capture and reach the
// volumes only through their argument.
struct FaultCase {
    const char *name;
    VolumeKind targetKind;             // TinyBtrfs: filled before the transfer
    void (*prepare)(const Volumes &);  // before the states are taken
    int (*run)(const Volumes &);       // the failing transfer: the code it reported
    int code;
};

// Built on SandboxTest directly, because the kind of the target comes from the parameter and the
// test body has to make it.
class ReplicationFaultTest : public kavitest::SandboxTest,
                             public ::testing::WithParamInterface<FaultCase> {};

TEST_P(ReplicationFaultTest, LeavesNothingOnTheTarget) {
    const FaultCase &c = GetParam();
    Volume target(kavitest::UniqueVolumeName(), c.targetKind);
    Volumes v{vol(), target};
    WriteData(vol().root() + "/big", 4 << 20, 3);
    Take(vol(), Name(1), {{"desc", "base"}});
    if (c.targetKind == VolumeKind::TinyBtrfs) {
        char dir[4096];
        // The snapshot directory is made before the volume is filled, so that the row tests a
        // transfer that runs out of space and not the creation of this directory.
        ASSERT_EQ(KAVIVolumeSnapGetOrCreateSnapDir(target.c_name(), dir, sizeof(dir), 1), 1);
        kavitest::FillVolume(target);
    }
    // Whatever a row prepares becomes part of the recorded states and does not count as a change
    // by the failing transfer.
    if (c.prepare) c.prepare(v);
    // The states include the lock files, so a failed transfer that moved or added a base lock on
    // the source would show up as well.
    const State sourceBefore = StateOf(vol()), targetBefore = StateOf(target);
    // Leaves only the failing transfer's messages in the dumps below.
    kavitest::Log().Clear();
    const int code = c.run(v);
    EXPECT_EQ(code, c.code) << (KAVCErrName(code) ? KAVCErrName(code) : "?") << "\n"
                            << kavitest::Log().Dump();
    EXPECT_EQ(StateOf(target), targetBefore) << "the target changed";
    EXPECT_EQ(StateOf(vol()), sourceBefore) << "the source changed";
    EXPECT_EQ(StagingEntries(target), std::vector<std::string>{}) << "work left in staging";
}

// Flips one byte, counted back from the end when fromEnd is not 0 and from the start otherwise.
// With 0 and 30 it hits the header: its text begins at byte 16, so this is byte 14 of the text,
// which the header checksum covers. With 5000 the byte lies 5000 before the end, wherever the
// stream's length puts that.
int Corrupted(const Volumes &v, long fromEnd, long offset) {
    std::string file = SendToFile(v.src, Name(1));
    FlipByte(file, fromEnd ? FileSize(file) - fromEnd : offset);
    return ReceiveFile(v.dst, file);
}

// Each row gives name, target kind, optional preparation, failing transfer and expected code. The
// name becomes part of the test's name, so it may hold only letters, digits and underscores.
const FaultCase kFaults[] = {
    {"pipe_killed_mid_stream", VolumeKind::Btrfs, nullptr,
     [](const Volumes &v) {
         std::string out;
         // The stream holds 4 MiB of file data, so 300000 bytes end in its middle. The redirection
         // belongs to the last command alone: `out` holds what the receiver prints, and the status
         // is the receiver's.
         int st = kavitest::Shell(std::string(KAVISNAP_PATH) + " send " + v.src.name() + " " +
                                      Name(1) + " | head -c 300000 | " KAVISNAP_PATH " receive " +
                                      v.dst.name() + " 2>&1",
                                  &out);
         EXPECT_NE(st, 0);
         // The receiver's own reason, not a general meaning of the code.
         EXPECT_NE(out.find("receive: refused a stream for volume " + v.dst.name() +
                            ": stream ended early (frame"),
                   std::string::npos)
             << out;
         EXPECT_NE(out.find("(ERR_READ_FAILED"), std::string::npos) << out;
         // The error arose in another process, so its code is taken from the name the tool
         // printed; -1 matches no expected code.
         return out.find("(ERR_READ_FAILED") != std::string::npos ? ERR_READ_FAILED : -1;
     },
     ERR_READ_FAILED},
    {"receiver_killed", VolumeKind::Btrfs, nullptr,
     [](const Volumes &v) {
         // Killed once its subvolume exists; replicate then sweeps what it left.
         const std::string wrapper = "/tmp/killed-receiver";
         // Stands in for the tool as receiver. Inventory calls go straight through; for the other
         // call the real tool gets 1500000 bytes and then an open pipe. $! is the last process of
         // that pipeline, the real receiver. The loop waits up to about 100 times 0.05 s for its
         // subvolume, then kill -9 leaves it no chance to clean up. 137 is 128 + 9, the status a
         // shell gives for that signal.
         kavitest::WriteFile(wrapper,
                             "#!/bin/sh\n"
                             "[ \"$3\" = --inventory ] && exec " KAVISNAP_PATH
                             " \"$@\"\n"
                             "exec 3<&0\n"  // a background job would read /dev/null
                             "{ head -c 1500000 <&3; sleep 5; } | " KAVISNAP_PATH
                             " \"$@\" &\n"
                             "pid=$!; n=0\n"
                             "until ls -d " +
                                 StagingDir(v.dst) +
                                 "/receive.*/stream/GMT-* >/dev/null 2>&1; do\n"
                                 "  n=$((n+1)); [ $n -gt 100 ] && break; sleep 0.05; done\n"
                                 "kill -9 $pid; exit 137\n",
                             0755);
         // The same target as LocalTarget makes, with the wrapper in place of the tool.
         KAVISnapReplicaTarget to{v.dst.c_name(), nullptr, nullptr, wrapper.c_str()};
         kavi::core::List sent(KAVCSzListAlloc(4));
         kavitest::SetSentinel();
         EXPECT_EQ(KAVISnapReplicaReplicate(v.src.c_name(), &to, nullptr, nullptr, sent.address()),
                   -1);
         return KAVCErrGet();
     },
     ERR_EXEC_FAILED},
    {"header_byte_corrupted", VolumeKind::Btrfs, nullptr,
     [](const Volumes &v) { return Corrupted(v, 0, 30); }, ERR_BAD_ARGUMENT},
    // Late in the stream, so btrfs receive has made the subvolume by then.
    {"btrfs_stream_byte_corrupted", VolumeKind::Btrfs, nullptr,
     [](const Volumes &v) { return Corrupted(v, 5000, 0); }, ERR_BAD_ARGUMENT},
    {"truncated_at_a_frame_end", VolumeKind::Btrfs, nullptr,
     [](const Volumes &v) {
         std::string file = SendToFile(v.src, Name(1));
         // The frames that remain are intact, so no checksum can reveal the loss; the receiver has
         // to miss the end marker.
         EXPECT_EQ(truncate(file.c_str(), FileSize(file) - 20), 0);  // end marker gone
         return ReceiveFile(v.dst, file);
     },
     ERR_READ_FAILED},
    {"full_target", VolumeKind::TinyBtrfs, nullptr,
     [](const Volumes &v) { return ReceiveFile(v.dst, SendToFile(v.src, Name(1))); }, ERR_NO_SPACE},
    {"parent_deleted_on_target", VolumeKind::Btrfs,
     [](const Volumes &v) {
         // The parent must arrive before it is deleted, so the target has known it and lost it.
         // All of this happens before the states are recorded.
         ASSERT_EQ(ReceiveFile(v.dst, SendToFile(v.src, Name(1))), 0);
         kavi::core::List gone(KAVCSzListAlloc(1));
         KAVCSzListPush(gone.address(), Name(1).c_str());
         kavi::core::MResult results(KAVCMResultAlloc());
         ASSERT_EQ(KAVIVolumeSnapDelete(v.dst.c_name(), gone.get(), results.address()), 0);
         Take(v.src, Name(2), {});
     },
     [](const Volumes &v) { return ReceiveFile(v.dst, SendToFile(v.src, Name(2), Name(1))); },
     ERR_SNAPSHOT_NOT_FOUND},
    {"name_collision", VolumeKind::Btrfs,
     [](const Volumes &v) {
         // The recorded state includes this snapshot's metadata, so the comparison afterwards also
         // shows that its own description was not replaced.
         Take(v.dst, Name(1), {{"desc", "the target's own"}});
     },
     [](const Volumes &v) { return ReceiveFile(v.dst, SendToFile(v.src, Name(1))); },
     ERR_SNAPSHOT_EXISTS},
};

// The last part of a test's name is the row's name, as in
// Faults/ReplicationFaultTest.LeavesNothingOnTheTarget/full_target.
INSTANTIATE_TEST_SUITE_P(Faults, ReplicationFaultTest, ::testing::ValuesIn(kFaults),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- hostile headers: refused before anything is created ---------------------------------

uint32_t Crc32c(const std::string &s) {
    // CRC-32C bit by bit, lowest bit first: it starts with all ones and is inverted at the end.
    // "123456789" gives 0xE3069283 and an empty string gives 0.
    uint32_t crc = ~0u;
    // Taken as unsigned, since a negative char would be sign-extended and disturb the upper 24
    // bits.
    for (unsigned char c : s) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) crc = crc & 1 ? (crc >> 1) ^ 0x82F63B78u : crc >> 1;
    }
    return ~crc;
}

std::string Le32(uint32_t v) {
    std::string out;
    // Lowest byte first on any host: 0x01020304 becomes 04 03 02 01.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    return out;
}

// A file holding a header made here (version, text) with a valid checksum, followed by the
// frames of a real stream of `snap`.
std::string Forged(const Volume &v, const std::string &snap, uint32_t version,
                   const std::string &text) {
    const std::string real = kavitest::ReadFile(SendToFile(v, snap));
    // The text length stands in bytes 12 to 15, lowest first. The top byte is widened to uint32_t
    // before its shift, since a value of 0x80 or more shifted by 24 does not fit in an int.
    const uint32_t realLen = static_cast<unsigned char>(real[12]) |
                             static_cast<unsigned char>(real[13]) << 8 |
                             static_cast<unsigned char>(real[14]) << 16 |
                             static_cast<uint32_t>(static_cast<unsigned char>(real[15])) << 24;
    std::string head = "KAVIREPL" + Le32(version) + Le32(static_cast<uint32_t>(text.size())) + text;
    // The checksum covers all that precedes it: magic, version, length and text. It is computed
    // last, so the receiver cannot refuse the header for a bad checksum and has to judge its
    // content.
    head += Le32(Crc32c(head));
    const std::string file = "/tmp/forged-" + v.name();
    // Drops the real header: 16 fixed bytes, the text and 4 checksum bytes. With a text of 100
    // bytes the frames start at byte 120.
    kavitest::WriteFile(file, head + real.substr(16 + realLen + 4), 0600);
    return file;
}

// The text is a function because the snapshot's uuid is known only once the test has taken it.
struct HostileCase {
    const char *name;
    uint32_t version;
    std::string (*text)(const std::string &uuid);
};

class ReplicationHostileTest : public ReplicationTest,
                               public ::testing::WithParamInterface<HostileCase> {};

TEST_P(ReplicationHostileTest, RefusedWithNothingCreated) {
    Take(src(), Name(1), {});
    // The real uuid lets a row be wrong in its one chosen place and right everywhere else.
    const std::string uuid = Attributes(src(), Name(1))["subvol_uuid"];
    const State before = StateOf(dst());
    const std::string file = Forged(src(), Name(1), GetParam().version, GetParam().text(uuid));
    EXPECT_EQ(ReceiveFile(dst(), file), ERR_BAD_ARGUMENT) << kavitest::Log().Dump();
    // Other failures could give the same code; the message ties it to a refused stream.
    EXPECT_TRUE(kavitest::Log().Contains("refused a stream")) << kavitest::Log().Dump();
    EXPECT_EQ(StateOf(dst()), before);
    // From the snapshot directory both "../x" and "<name>/../../x" lead to x in the volume root,
    // where StateOf does not look.
    EXPECT_FALSE(kavitest::Exists("/" + dst().name() + "/x"));
}

// One key=value per line. `extra` is appended as it is, so it has to bring its own line end.
std::string Fields(const std::string &name, const std::string &uuid, const std::string &extra) {
    return "snapshot=" + name + "\nuuid=" + uuid + "\nsource-volume=v\nsource-host=h\n" + extra;
}

// Each row departs from a good header in one place: the name, the uuid, an added field or the
// version.
const HostileCase kHostile[] = {
    {"name_other_than_the_btrfs_stream", 1,
     // A valid header naming another snapshot than the btrfs stream does.
     [](const std::string &u) { return Fields(Name(2), u, ""); }},
    {"path_in_name", 1, [](const std::string &u) { return Fields("../x", u, ""); }},
    {"name_with_slash", 1,
     [](const std::string &u) { return Fields(Name(1) + "/../../x", u, ""); }},
    {"key_a_section_cannot_hold", 1,
     [](const std::string &u) { return Fields(Name(1), u, "attr.[x=1\n"); }},
    {"value_with_carriage_return", 1,
     [](const std::string &u) { return Fields(Name(1), u, "attr.desc=a\rb\n"); }},
    {"unknown_field", 1, [](const std::string &u) { return Fields(Name(1), u, "exec=/bin/sh\n"); }},
    {"bad_uuid", 1, [](const std::string &) { return Fields(Name(1), "not-a-uuid", ""); }},
    {"other_uuid", 1,
     [](const std::string &) {
         // Has the form of a uuid, unlike the row before, but is not the one of the snapshot in
         // the stream.
         return Fields(Name(1), "00000000-0000-0000-0000-000000000001", "");
     }},
    {"future_version", 2, [](const std::string &u) { return Fields(Name(1), u, ""); }},
};

INSTANTIATE_TEST_SUITE_P(Hostile, ReplicationHostileTest, ::testing::ValuesIn(kHostile),
                         [](const auto &info) { return std::string(info.param.name); });
}  // namespace
