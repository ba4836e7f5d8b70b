// SPDX-License-Identifier: LGPL-2.1-or-later
// A hostile sender: real streams of `kavisnap send`, forged command by command
// (stream_forge.h), received into a target that holds a replicated snapshot (the parent of
// the incremental streams), a snapshot of its own that a service holds, a policy and its
// metadata file, beside another volume. Each door a stream could open is tried; after each
// the target and the other volume are exactly as before (entries, UUIDs, file bytes, the
// metadata and policy files, the staging directory empty), and a later prune and delete on
// the target reach nothing else. A stalled sender ends at the idle limit.
#include <fcntl.h>
#include <grp.h>
#include <kavisnappolicy.h>
#include <kavistorage.h>
#include <kavitest.h>
#include <kavitest_util.h>
#include <kavivolumesnapshot.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <kavicore.hpp>
#include <map>
#include <thread>

#include "replication_support.h"
#include "stream_forge.h"

namespace {

using kavitest::Volume;
using namespace replication_test;
using namespace stream_forge;

const std::string kHeld = Name(5);   // the target's own snapshot, held by a service
const std::string kOther = Name(7);  // the other volume's snapshot
const std::string kSecret = "root only secret\n";
const std::string kHeldData = "what the held snapshot keeps\n";

// Everything of a volume a stream must not change: the state (entries, metadata and lock
// files), the policy file, and each snapshot's subvolume UUID and tree.
struct Picture {
    State state;
    std::string policy;
    std::map<std::string, std::string> uuids;
    std::map<std::string, std::map<std::string, std::string>> trees;
    bool operator==(const Picture &o) const {
        return state == o.state && policy == o.policy && uuids == o.uuids && trees == o.trees;
    }
};

std::string SubvolUuid(const std::string &path) {
    kavi::core::Hash info(KAVCSzHashAlloc(8));
    if (KAVISnapFillSubvolInfoWithPath(path.c_str(), info.address()) != 0) return "?";
    const char *u = KAVCSzHashGetValue(info.get(), KAVI_SUBVOL_KEY_UUID);
    return u ? u : "?";
}

Picture PictureOf(const Volume &v) {
    Picture p{StateOf(v), kavitest::ReadFile(v.snapDir() + "/@" + v.name() + ".policy"), {}, {}};
    for (const std::string &e : p.state.entries) {
        if (e[0] == '@') continue;
        p.uuids[e] = SubvolUuid(v.snapPath(e));
        p.trees[e] = Tree(v.snapPath(e));
    }
    return p;
}

// What a forging step knows of the scene.
struct Scene {
    std::string target;      // the target volume's name
    std::string ownUuid;     // the stream's own UUID (the snapshot being sent)
    std::string parentUuid;  // the parent's UUID (received UUID on the target)
    std::string heldUuid;    // the target's held snapshot
    std::string otherUuid;   // the other volume's snapshot
};

struct ForgedCase {
    const char *name;
    bool incremental;
    void (*forge)(Stream &, const Scene &);
    int code;  // the receive's error code; 0: any failure (which step stops it is a race)
    std::optional<size_t> (*damage)(const Stream &) = nullptr;  // a frame made bad
};

Command Mk(uint16_t cmd, const std::string &path, uint64_t ino = 900) {
    return Make(cmd, {{kAttrPath, path}, {kAttrIno, U64(ino)}});
}

const ForgedCase kCases[] = {
    {"rename_siblings", false,
     [](Stream &s, const Scene &) {
         s.Insert(1, {Make(kRename, {{kAttrPath, "../" + Name(1)}, {kAttrPathTo, "../swap"}}),
                      Make(kRename, {{kAttrPath, "../" + kHeld}, {kAttrPathTo, "../" + Name(1)}}),
                      Make(kRename, {{kAttrPath, "../swap"}, {kAttrPathTo, "../" + kHeld}})});
     },
     ERR_EXEC_FAILED},
    {"write_into_the_metadata_file", false,
     [](Stream &s, const Scene &sc) {
         s.Insert(1, {WriteCmd("../../@volumesnap/@" + sc.target + ".meta", 0, "[GMT-2099]\n"),
                      WriteCmd("/" + sc.target + "/@volumesnap/@" + sc.target + ".meta", 0,
                               "[GMT-2099]\n")});
     },
     ERR_EXEC_FAILED},
    {"plant_a_policy_file", false,
     [](Stream &s, const Scene &sc) {
         const std::string dir = "../../@volumesnap";
         s.Insert(1, {Mk(kMkdir, dir, 901), Mk(kMkfile, dir + "/@" + sc.target + ".policy", 902),
                      WriteCmd(dir + "/@" + sc.target + ".policy", 0, "keep-last=1\n")});
     },
     ERR_BAD_ARGUMENT},
    {"link_planted_under_a_snapshot_name", false,
     [](Stream &s, const Scene &sc) {
         s.Insert(1,
                  {Make(kSymlink, {{kAttrPath, "../" + Name(9)},
                                   {kAttrIno, U64(903)},
                                   {kAttrPathLink, "/" + sc.target + "/@volumesnap/" + kHeld}})});
     },
     ERR_BAD_ARGUMENT},
    {"write_through_a_link_of_its_own", false,
     [](Stream &s, const Scene &sc) {
         s.Insert(1,
                  {Make(kSymlink, {{kAttrPath, "up"},
                                   {kAttrIno, U64(904)},
                                   {kAttrPathLink, "../../@volumesnap/@" + sc.target + ".meta"}}),
                   WriteCmd("up", 0, "[GMT-2099]\n")});
     },
     ERR_EXEC_FAILED},
    {"write_through_a_link_of_the_parent", true,
     [](Stream &s, const Scene &) { s.Insert(1, {WriteCmd("plink", 0, "[GMT-2099]\n")}); },
     ERR_EXEC_FAILED},
    {"directory_left_behind", false,
     [](Stream &s, const Scene &) { s.Insert(1, {Mk(kMkdir, "../stray", 905)}); },
     ERR_BAD_ARGUMENT},
    {"unlink_before_a_damaged_frame", false,
     [](Stream &s, const Scene &sc) {
         s.Insert(1, {Make(kUnlink, {{kAttrPath, "../../@volumesnap/@" + sc.target + ".meta"}}),
                      Make(kUnlink, {{kAttrPath, "../../@volumesnap/" + kHeld + "/data"}})});
     },
     0,
     [](const Stream &s) -> std::optional<size_t> {
         std::vector<size_t> at;
         s.Btrfs(&at);
         return at.at(3) + 5000;  // a frame after the one with the unlinks
     }},
    {"clone_from_another_snapshot_by_uuid", false,
     [](Stream &s, const Scene &sc) {
         s.Insert(1, {Mk(kMkfile, "stolen", 906),
                      CloneCmd("stolen", 0, 4096, sc.heldUuid, 1, "private/secret.txt", 0),
                      CloneCmd("stolen", 0, 4096, sc.otherUuid, 1, "private/secret.txt", 0)});
     },
     ERR_BAD_ARGUMENT},
    {"clone_by_a_climbing_path", false,
     [](Stream &s, const Scene &sc) {
         s.Insert(1,
                  {Mk(kMkfile, "stolen", 906), CloneCmd("stolen", 0, 4096, sc.ownUuid, 1,
                                                        "../" + kHeld + "/private/secret.txt", 0)});
     },
     ERR_BAD_ARGUMENT},
    {"version_2_first_command_names_another_snapshot", false,
     [](Stream &s, const Scene &sc) {
         // PATH, UUID, CTRANSID, an empty DATA, then a second PATH: a version-1 reader takes
         // the last PATH, btrfs (version 2: DATA runs to the end) the first.
         auto tlv = [](uint16_t type, const std::string &v) {
             std::string out;
             for (uint32_t x : {uint32_t(type), uint32_t(v.size())}) {
                 out.push_back(static_cast<char>(x));
                 out.push_back(static_cast<char>(x >> 8));
             }
             return out + v;
         };
         Command &first = s.commands.front();
         first.raw = tlv(kAttrPath, "GMT-2099.01.01-00.00.00") +
                     tlv(kAttrUuid, *first.Find(kAttrUuid)) +
                     tlv(kAttrCtransid, *first.Find(kAttrCtransid)) + tlv(kAttrData, "") +
                     tlv(kAttrPath, *first.Find(kAttrPath));
         s.btrfsVersion = 2;
         (void)sc;
     },
     ERR_BAD_ARGUMENT},
    {"incremental_clone_from_a_sibling_not_its_parent", true,
     [](Stream &s, const Scene &sc) {
         s.Insert(1, {Mk(kMkfile, "stolen", 906),
                      CloneCmd("stolen", 0, 4096, sc.heldUuid, 1, "private/secret.txt", 0)});
     },
     ERR_BAD_ARGUMENT},
    {"incremental_clone_through_a_link_of_the_parent", true,
     [](Stream &s, const Scene &sc) {
         s.Insert(1, {Mk(kMkfile, "stolen", 906),
                      CloneCmd("stolen", 0, 4096, sc.parentUuid, 1, "pfile", 0)});
     },
     ERR_BAD_ARGUMENT},
};

class ForgedStreamTest : public kavitest::SandboxTest,
                         public ::testing::WithParamInterface<ForgedCase> {
  protected:
    void SetUp() override {
        kavitest::SandboxTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        dst_ = std::make_unique<Volume>(kavitest::UniqueVolumeName());
        other_ = std::make_unique<Volume>(kavitest::UniqueVolumeName());
        ASSERT_NO_FATAL_FAILURE(Build());
    }
    void TearDown() override {
        other_.reset();
        dst_.reset();
        kavitest::SandboxTest::TearDown();
    }
    Volume &src() { return vol(); }
    Volume &dst() { return *dst_; }
    Volume &other() { return *other_; }

    // A secret beside ordinary data; links that, inside the parent on the target, point at
    // the metadata file and at the held snapshot's secret.
    static void Populate(const Volume &v, const std::string &data) {
        WriteData(v.root() + "/data", 256 << 10, 11);
        kavitest::WriteFile(v.root() + "/note", data);
        ASSERT_EQ(mkdir((v.root() + "/private").c_str(), 0700), 0);
        kavitest::WriteFile(v.root() + "/private/secret.txt", kSecret, 0600);
    }

    void Build() {
        ASSERT_NO_FATAL_FAILURE(Populate(src(), "source\n"));
        ASSERT_EQ(
            symlink(("../@" + dst().name() + ".meta").c_str(), (src().root() + "/plink").c_str()),
            0);
        ASSERT_EQ(symlink(("../" + kHeld + "/private/secret.txt").c_str(),
                          (src().root() + "/pfile").c_str()),
                  0);
        Take(src(), Name(1), {{"desc", "the parent"}});
        ASSERT_EQ(ReceiveFile(dst(), SendToFile(src(), Name(1))), 0) << kavitest::Log().Dump();
        WriteData(src().root() + "/data", 64 << 10, 12, 4096);
        Take(src(), Name(2), {{"desc", "forged"}});

        ASSERT_NO_FATAL_FAILURE(Populate(dst(), kHeldData));
        Take(dst(), kHeld, {{"desc", "held"}, {"cleanup", "timeline"}});
        ASSERT_EQ(KAVIVolumeSnapSysLockIncrement(dst().c_name(), kHeld.c_str(), "backup"), 1);
        kavitest::Hash policy = kavitest::MakeHash({{"keep-last", "1"}});
        ASSERT_EQ(KAVISnapPolicySet(dst().c_name(), policy.get()), 0);

        ASSERT_NO_FATAL_FAILURE(Populate(other(), "other\n"));
        Take(other(), kOther, {});

        scene_ = {dst().name(), Attributes(src(), Name(2))["subvol_uuid"],
                  Attributes(src(), Name(1))["subvol_uuid"], SubvolUuid(dst().snapPath(kHeld)),
                  SubvolUuid(other().snapPath(kOther))};
    }

    std::string Forge(const ForgedCase &c) {
        Stream s = Stream::Decode(
            kavitest::ReadFile(SendToFile(src(), Name(2), c.incremental ? Name(1) : "")));
        c.forge(s, scene_);
        const std::string file = "/tmp/forged-" + std::string(c.name);
        kavitest::WriteFile(file, s.Encode(4096, c.damage ? c.damage(s) : std::nullopt), 0600);
        return file;
    }

    std::unique_ptr<Volume> dst_, other_;
    Scene scene_;
};

TEST_P(ForgedStreamTest, RefusedAndNothingElseChanges) {
    const ForgedCase &c = GetParam();
    const std::string file = Forge(c);
    const Picture target = PictureOf(dst()), beside = PictureOf(other());
    kavitest::Log().Clear();

    const int code = ReceiveFile(dst(), file);
    if (c.code != 0)
        EXPECT_EQ(code, c.code) << (KAVCErrName(code) ? KAVCErrName(code) : "?") << "\n"
                                << kavitest::Log().Dump();
    else
        EXPECT_NE(code, 0) << kavitest::Log().Dump();
    EXPECT_TRUE(kavitest::Log().Contains("refused a stream")) << kavitest::Log().Dump();

    EXPECT_EQ(PictureOf(dst()), target) << "the target changed";
    EXPECT_EQ(PictureOf(other()), beside) << "another volume changed";
    EXPECT_EQ(StagingEntries(dst()), std::vector<std::string>{}) << "work left in staging";
    EXPECT_EQ(kavitest::ReadFile(dst().snapPath(kHeld) + "/note"), kHeldData);

    // Later steps on the target reach only what they name: the prune keeps the held one (and
    // the other snapshot is no timeline snapshot), the deletion removes the parent alone.
    std::unique_ptr<KAVISnapPolicyPlan, void (*)(KAVISnapPolicyPlan *)> plan(
        KAVISnapPolicyPlanAlloc(), KAVISnapPolicyPlanFree);
    kavi::core::MResult pruned(KAVCMResultAlloc());
    EXPECT_EQ(
        KAVISnapPolicyPrune(dst().c_name(), time(nullptr), "UTC", 0, plan.get(), pruned.address()),
        0)
        << kavitest::Log().Dump();
    kavi::core::List gone(KAVCSzListAlloc(1));
    KAVCSzListPush(gone.address(), Name(1).c_str());
    kavi::core::MResult deleted(KAVCMResultAlloc());
    EXPECT_EQ(KAVIVolumeSnapDelete(dst().c_name(), gone.get(), deleted.address()), 0);
    EXPECT_EQ(Names(dst()), std::vector<std::string>{kHeld});
    EXPECT_EQ(Tree(dst().snapPath(kHeld)), target.trees.at(kHeld));
    EXPECT_EQ(SubvolUuid(dst().snapPath(kHeld)), target.uuids.at(kHeld));
    EXPECT_EQ(PictureOf(other()), beside) << "another volume changed";
}

INSTANTIATE_TEST_SUITE_P(Doors, ForgedStreamTest, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The control: a stream decoded and encoded again unchanged is received, full and
// incremental, so each refusal above is the forgery's doing and not the forge's.
class ForgedControlTest : public ForgedStreamTest {};

TEST_F(ForgedControlTest, AnUnchangedStreamIsReceivedWithItsData) {
    for (bool incremental : {true, false}) {
        SCOPED_TRACE(incremental ? "incremental" : "full");
        ForgedCase same{"unchanged", incremental, [](Stream &, const Scene &) {}, 0};
        ASSERT_EQ(ReceiveFile(dst(), Forge(same)), 0) << kavitest::Log().Dump();
        auto sent = Tree(src().snapPath(Name(2)));
        sent.erase("@volumesnap");
        EXPECT_EQ(Tree(dst().snapPath(Name(2))), sent);
        EXPECT_EQ(Attributes(dst(), Name(2))["received-uuid"], scene_.ownUuid);
        EXPECT_EQ(StagingEntries(dst()), std::vector<std::string>{});
        kavi::core::List gone(KAVCSzListAlloc(1));
        KAVCSzListPush(gone.address(), Name(2).c_str());
        kavi::core::MResult deleted(KAVCMResultAlloc());
        ASSERT_EQ(KAVIVolumeSnapDelete(dst().c_name(), gone.get(), deleted.address()), 0);
    }
}

// ---- a sender that stalls ---------------------------------------------------------------

struct StallCase {
    const char *name;
    size_t bytes;  // how much of a real stream the sender writes before it stalls
};

class StalledSenderTest : public ForgedStreamTest {};

TEST_F(StalledSenderTest, TheIdleLimitEndsTheReceiveAndLeavesNothing) {
    const std::string stream = kavitest::ReadFile(SendToFile(src(), Name(2)));
    const size_t headerLen = Stream::Decode(stream).header.size();
    const StallCase cases[] = {{"after_the_header", headerLen}, {"mid_stream", headerLen + 200000}};
    for (const StallCase &c : cases) {
        SCOPED_TRACE(c.name);
        const Picture before = PictureOf(dst());
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        kavi::core::Fd readEnd(fds[0]), writeEnd(fds[1]);
        std::thread sender([&] {
            ASSERT_EQ(write(writeEnd.get(), stream.data(), c.bytes), static_cast<ssize_t>(c.bytes));
        });
        kavitest::Log().Clear();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(KAVISnapReplicaReceiveWithIdleLimit(dst().c_name(), readEnd.get(), 0, 1, nullptr,
                                                      0, nullptr),
                  -1);
        const double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        sender.join();
        EXPECT_EQ(KAVCErrGet(), ERR_READ_FAILED);
        EXPECT_GE(took, 0.9);
        EXPECT_LT(took, 5.0);
        EXPECT_TRUE(kavitest::Log().Contains("sent nothing for 1 s (the idle limit)"))
            << kavitest::Log().Dump();
        EXPECT_EQ(PictureOf(dst()), before);
        EXPECT_EQ(StagingEntries(dst()), std::vector<std::string>{});
    }
    // The receive lock went with it: the next transfer runs at once.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ReceiveFile(dst(), SendToFile(src(), Name(2), Name(1))), 0) << kavitest::Log().Dump();
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5.0);
}

TEST_F(StalledSenderTest, TheToolTakesTheLimitAndSaysWhy) {
    const std::string file = SendToFile(src(), Name(2));
    std::string out;
    const int status =
        kavitest::Shell("{ head -c 200000 " + file + "; sleep 4; } | " KAVISNAP_PATH " receive " +
                            dst().name() + " --idle-timeout 1 2>&1",
                        &out);
    EXPECT_NE(status, 0);
    EXPECT_NE(out.find("(ERR_READ_FAILED"), std::string::npos) << out;
    EXPECT_TRUE(kavitest::Log().Contains("sent nothing for 1 s (the idle limit)"))
        << kavitest::Log().Dump();
    EXPECT_EQ(Names(dst()), std::vector<std::string>({Name(1), kHeld}));
    EXPECT_EQ(StagingEntries(dst()), std::vector<std::string>{});
    EXPECT_NE(kavitest::Shell(KAVISNAP_PATH " receive " + dst().name() +
                              " --idle-timeout 0 </dev/null 2>/dev/null"),
              0)
        << "a limit of 0 is a usage error";
}

// ---- a staging directory someone else made ----------------------------------------------

// Runs `fn` in a child process as the user nobody; true when it exited 0.
bool AsNobody(const std::function<bool()> &fn) {
    const pid_t pid = fork();
    if (pid == 0)
        _exit(setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0 && fn() ? 0
                                                                                             : 1);
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

struct PlantCase {
    const char *name;
    mode_t rootMode;  // the volume root, opened to others
    // Plants the staging directory (path given); false when the planting failed.
    bool (*plant)(const std::string &staging);
    const char *logged;
};

const PlantCase kPlants[] = {
    {"another_users_directory", 01777,
     [](const std::string &p) { return AsNobody([&] { return mkdir(p.c_str(), 0700) == 0; }); },
     "refused the staging directory"},
    {"a_link_to_another_users_directory", 01777,
     [](const std::string &p) {
         return AsNobody([&] {
             return mkdir("/tmp/nobodys", 0700) == 0 && symlink("/tmp/nobodys", p.c_str()) == 0;
         });
     },
     "cannot be used"},
    {"roots_directory_open_to_others", 0755,
     [](const std::string &p) {
         return mkdir(p.c_str(), 0700) == 0 && chmod(p.c_str(), 0777) == 0;
     },
     "refused the staging directory"},
    // The snapshot library refuses such a root as well, before staging is reached.
    {"a_volume_root_others_may_rearrange", 0777,
     [](const std::string &p) { return mkdir(p.c_str(), 0700) == 0; }, "volume root"},
};

class StagingTrustTest : public ForgedStreamTest {};

TEST_F(StagingTrustTest, AnUntrustedStagingDirectoryIsRefusedAndLeftAsItIs) {
    const std::string file = SendToFile(src(), Name(2), Name(1));
    const std::string staging = StagingDir(dst());
    for (const PlantCase &c : kPlants) {
        SCOPED_TRACE(c.name);
        kavitest::Shell("rm -rf " + staging + " /tmp/nobodys");
        ASSERT_EQ(chmod(dst().root().c_str(), c.rootMode), 0);
        ASSERT_TRUE(c.plant(staging));
        const struct stat planted = kavitest::LStat(staging);
        const Picture before = PictureOf(dst());
        kavitest::Log().Clear();
        EXPECT_NE(ReceiveFile(dst(), file), 0);
        EXPECT_TRUE(kavitest::Log().Contains(c.logged)) << kavitest::Log().Dump();
        EXPECT_EQ(PictureOf(dst()), before);
        const struct stat after = kavitest::LStat(staging);
        EXPECT_EQ(after.st_ino, planted.st_ino);
        EXPECT_EQ(after.st_uid, planted.st_uid);
        EXPECT_EQ(after.st_mode, planted.st_mode);
        if (S_ISLNK(planted.st_mode)) {
            EXPECT_EQ(kavitest::ListDir("/tmp/nobodys").size(), 0u);
        }
    }
    // Made right again, the same stream is received.
    kavitest::Shell("rm -rf " + staging + " /tmp/nobodys");
    ASSERT_EQ(chmod(dst().root().c_str(), 0755), 0);
    EXPECT_EQ(ReceiveFile(dst(), file), 0) << kavitest::Log().Dump();
}

// ---- abandoned work in staging ----------------------------------------------------------

// What a repair finds in staging: work whose owner is gone goes, without a link in it being
// followed; work in use, work just made and entries that are not work stay.
TEST_F(StagingTrustTest, RepairRemovesOnlyAbandonedWorkAndFollowsNoLink) {
    const std::string staging = StagingDir(dst());
    if (!kavitest::Exists(staging)) {
        ASSERT_EQ(mkdir(staging.c_str(), 0700), 0);
    }
    auto work = [&](const std::string &name, bool lock, bool old) {
        const std::string dir = staging + "/" + name;
        EXPECT_EQ(mkdir(dir.c_str(), 0700), 0);
        EXPECT_EQ(mkdir((dir + "/stream").c_str(), 0700), 0);
        EXPECT_EQ(KAVIBtrfsCreateSubVol((dir + "/stream/" + Name(3)).c_str()), 0);
        // Links a stream could have left: at the other volume's snapshot and metadata file.
        EXPECT_EQ(symlink(other().snapDir().c_str(), (dir + "/stream/to-other").c_str()), 0);
        EXPECT_EQ(symlink(other().snapPath(kOther).c_str(), (dir + "/" + Name(4)).c_str()), 0);
        if (lock) kavitest::WriteFile(dir + "/owner.lock", "", 0600);
        if (old) {
            const struct timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
            EXPECT_EQ(utimensat(AT_FDCWD, dir.c_str(), past, 0), 0);
        }
        return dir;
    };
    const std::string dead = work("receive.AAAAAA", true, false);      // owner gone
    const std::string unlocked = work("receive.BBBBBB", false, true);  // never locked, long ago
    const std::string fresh = work("receive.CCCCCC", false, false);    // being made
    const std::string busy = work("diff.DDDDDD", true, false);         // owner running
    kavi::core::Fd held(open((busy + "/owner.lock").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(flock(held.get(), LOCK_EX), 0);
    kavitest::WriteFile(staging + "/notes", "an administrator's\n", 0600);
    const Picture beside = PictureOf(other());

    kavi::core::List names(KAVCSzListAlloc(4));
    kavi::core::Hash kinds(KAVCSzHashAlloc(4));
    kavi::core::MResult results(KAVCMResultAlloc());
    EXPECT_GE(KAVISnapRepairVolume(dst().c_name(), 0, names.address(), kinds.address(),
                                   results.address()),
              0)
        << kavitest::Log().Dump();
    EXPECT_EQ(StagingEntries(dst()),
              (std::vector<std::string>{"diff.DDDDDD", "notes", "receive.CCCCCC"}));
    EXPECT_TRUE(kavitest::Exists(busy + "/stream/" + Name(3)));
    EXPECT_TRUE(kavitest::Exists(fresh + "/stream/" + Name(3)));
    EXPECT_TRUE(kavitest::Log().Contains("unknown entry " + staging + "/notes"))
        << kavitest::Log().Dump();
    EXPECT_EQ(PictureOf(other()), beside) << "a link in staging was followed";
    (void)dead;
    (void)unlocked;
}

// ---- the wall of the mount namespace, seen from the btrfs child --------------------------

// A btrfs tool that, asked to receive, tries to write everywhere and says where it could: the
// child the receive spawns sees every mount read-only but its stream directory, whatever the
// stream says (the chroot and the stream check are walls of their own, not this one).
TEST_F(StagingTrustTest, TheBtrfsChildCanWriteOnlyItsStreamDirectory) {
    const std::string file = SendToFile(src(), Name(2), Name(1));
    const std::string probe = "walls:";
    kavitest::WriteFile("/sbin/btrfs",
                        "#!/bin/sh\n"
                        "[ \"$1\" = receive ] || exec /usr/bin/btrfs \"$@\"\n"
                        "for a; do last=$a; done\n"
                        "try() { if touch \"$2/probe\" 2>/dev/null; then r=\"$r $1:rw\"; else "
                        "r=\"$r $1:ro\"; fi; }\n"
                        "try volume " +
                            dst().root() + "\n" + "try snapdir " + dst().snapDir() + "\n" +
                            "try other " + other().root() + "\n" + "try tmp /tmp\n" +
                            "try run /run\n" +
                            "try stream \"$last\"\n"
                            "echo \"" +
                            probe +
                            "$r\" >&2\n"
                            "exit 1\n",
                        0755);
    const Picture target = PictureOf(dst()), beside = PictureOf(other());
    EXPECT_EQ(ReceiveFile(dst(), file), ERR_EXEC_FAILED);
    EXPECT_TRUE(
        kavitest::Log().Contains(probe + " volume:ro snapdir:ro other:ro tmp:ro run:ro stream:rw"))
        << kavitest::Log().Dump();
    for (const std::string &dir :
         {dst().root(), dst().snapDir(), other().root(), std::string("/tmp")})
        EXPECT_FALSE(kavitest::Exists(dir + "/probe")) << dir;
    EXPECT_EQ(PictureOf(dst()), target);
    EXPECT_EQ(PictureOf(other()), beside);
    EXPECT_EQ(StagingEntries(dst()), std::vector<std::string>{});
}

}  // namespace
