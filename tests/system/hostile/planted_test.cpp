// SPDX-License-Identifier: LGPL-2.1-or-later
// What another local user plants on a volume whose root everyone may write (1777), and what a
// stream or a careless hand leaves in a trusted snapshot directory: a snapshot directory,
// a deleted-subvolume directory, a metadata or policy file of another user, and symbolic
// links under snapshot names with records. Every command refuses what it cannot trust, says
// so, writes nothing into it, and no link is ever followed: its target, a held snapshot of
// another volume, keeps its data, its record, its hold and its read-only flag.
// The other user is a forked child that drops to nobody (setgid/setuid 65534); the commands
// are the administrators' tool run as root.
#include <btrfsutil.h>
#include <fcntl.h>
#include <grp.h>
#include <kavicore.h>
#include <kavistorage.h>
#include <kavivolumesnapshot.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../badinput/tree_state.h"
#include "kavitest.h"
#include "kavitest_util.h"
#include "tool_run.h"

namespace {

using kavitest::Exists;
using kavitest::ReadFile;
using tooltest::Kavisnap;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;
constexpr char kLinked[] = "GMT-2001.01.01-00.00.00";  // a snapshot name that is a link
constexpr char kNewest[] = "GMT-2001.01.02-00.00.00";  // a real timeline snapshot
constexpr char kPrecious[] = "precious\n";
constexpr char kHolder[] = "backup";

// Runs `plant` as nobody; "" when it did all it meant to, else what failed.
std::string AsNobody(const std::function<std::string()> &plant) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
    const pid_t pid = fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
        close(fds[0]);
        std::string report = "cannot become nobody";
        if (setgroups(0, nullptr) == 0 && setgid(kNogroup) == 0 && setuid(kNobody) == 0) {
            report = plant();
        }
        (void)!write(fds[1], report.data(), report.size());
        _exit(0);
    }
    close(fds[1]);
    std::string report;
    char buf[512];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, n);
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    return report;
}

// Small steps of a planter, each "" or what failed.
std::string Made(bool ok, const std::string &what) { return ok ? "" : what + " failed; "; }
std::string Put(const std::string &path, const std::string &bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    const bool ok =
        fd >= 0 && write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    if (fd >= 0) close(fd);
    return Made(ok, "writing " + path);
}

// The extended attributes of a directory (names and values), for before/after comparisons.
std::string Xattrs(const std::string &path) {
    char names[4096];
    const ssize_t n = llistxattr(path.c_str(), names, sizeof names);
    std::string out;
    for (ssize_t at = 0; at < n; at += static_cast<ssize_t>(strlen(names + at)) + 1) {
        char value[256];
        const ssize_t v = lgetxattr(path.c_str(), names + at, value, sizeof value);
        out += std::string(names + at) + "=" + (v > 0 ? std::string(value, v) : "") + ";";
    }
    return out;
}

std::string Section(const std::string &name, const std::string &lines) {
    return "[" + name + "]\n" + lines;
}

// The target volume vol() and another volume whose snapshot is held: what a followed link
// would reach.
class PlantedTest : public kavitest::SandboxTest {
  protected:
    void SetUp() override {
        SandboxTest::SetUp();
        other_ = std::make_unique<kavitest::Volume>(kavitest::UniqueVolumeName());
        kavitest::WriteFile(other_->root() + "/data", kPrecious, 0600);
        char name[64] = {};
        ASSERT_EQ(KAVIVolumeSnapCreate(other_->c_name(), name, sizeof name, nullptr), 0);
        held_ = name;
        ASSERT_EQ(KAVIVolumeSnapSysLockIncrement(other_->c_name(), name, kHolder), 1);
        otherBefore_ = treestate::Take({other_->snapDir()});
        otherXattrs_ = Xattrs(other_->snapDir());
    }
    void TearDown() override {
        kavitest::Shell("for s in '" + vol().snapDir() + "'/GMT-* '" + vol().root() +
                        "'/@deleted_subvol/*; do /usr/bin/btrfs subvolume delete \"$s\"; done "
                        ">/dev/null 2>&1");
        other_.reset();
        SandboxTest::TearDown();
    }
    const char *V() { return vol().c_name(); }
    std::string HeldPath() const { return other_->snapPath(held_); }

    // The held snapshot of the other volume as it was: there, read-only, its data, its record,
    // its hold and its hidden state, and nothing else in its snapshot directory changed.
    void ExpectHeldIntact(const std::string &context) {
        SCOPED_TRACE(context);
        EXPECT_EQ(KAVIBtrfsIsSubVol(HeldPath().c_str()), 1);
        EXPECT_EQ(ReadFile(HeldPath() + "/data"), kPrecious);
        kavitest::Hash info(KAVCSzHashAlloc(16));
        ASSERT_EQ(KAVISnapFillSubvolInfoWithPath(HeldPath().c_str(), info.address()), 0);
        EXPECT_STREQ(KAVCSzHashGetValue(info.get(), KAVI_SUBVOL_KEY_READONLY), "true");
        EXPECT_EQ(KAVIBtrfsSubvolHideAttrGet(HeldPath().c_str()), 0);
        kavitest::List holders(KAVCSzListAlloc(4));
        ASSERT_EQ(
            KAVIVolumeSnapSysLockInitiatorList(other_->c_name(), held_.c_str(), holders.address()),
            1);
        EXPECT_EQ(kavitest::Dump(holders.get()), kHolder);
        EXPECT_EQ(treestate::Diff(otherBefore_, treestate::Take({other_->snapDir()})), "");
        EXPECT_EQ(Xattrs(other_->snapDir()), otherXattrs_);
    }
    // The tool's removal command, failing: what remains must be parked, or stay.
    void FailingBtrfs() {
        kavitest::WriteFile("/sbin/btrfs",
                            "#!/bin/sh\n[ \"$1 $2\" = 'subvolume delete' ] && exit 1\n"
                            "exec /usr/bin/btrfs \"$@\"\n",
                            0755);
    }
    void RealBtrfs() { kavitest::Shell("ln -sfn /usr/bin/btrfs /sbin/btrfs"); }

    std::unique_ptr<kavitest::Volume> other_;
    std::string held_;
    treestate::Tree otherBefore_;
    std::string otherXattrs_;
};

// A command of the tool and what its refusal must say on standard error ("" when any
// failure will do).
struct Command {
    const char *name;
    std::vector<std::string> args;  // after the program; "V" stands for the volume
    const char *says;
    bool stream = false;  // standard input is a real stream of the held snapshot
};

std::vector<std::string> Args(const Command &c, const std::string &vol) {
    std::vector<std::string> out;
    for (const std::string &a : c.args) out.push_back(a == "V" ? vol : a);
    return out;
}

const std::vector<Command> &EveryCommand() {
    static const std::vector<Command> commands = {
        {"create", {"create", "V"}, "ERR_UNTRUSTED"},
        {"list", {"list", "V"}, "ERR_UNTRUSTED"},
        {"latest", {"latest", "V"}, "ERR_UNTRUSTED"},
        {"delete", {"delete", "V", kLinked}, "ERR_UNTRUSTED"},
        {"attr set hide", {"attr", "set", "V", kLinked, "hide", "true"}, ""},
        {"timeline", {"timeline", "V"}, "untrusted"},
        {"prune", {"prune", "V"}, "untrusted"},
        {"policy", {"policy", "V"}, "untrusted"},
        {"policy set", {"policy", "V", "keep-last=5"}, "untrusted"},
        {"check", {"check", "V"}, "ERR_UNTRUSTED"},
        {"check --repair", {"check", "V", "--repair"}, "ERR_UNTRUSTED"},
        {"send", {"send", "V", kLinked}, ""},
        {"receive", {"receive", "V"}, "", true},
    };
    return commands;
}

// A snapshot directory planted by another user: nobody's subvolume or directory, or root's
// directory that others may write, holding a metadata file with a record, a policy that keeps
// one snapshot, and a link under the recorded name to the held snapshot of another volume.
TEST_F(PlantedTest, PlantedSnapshotDirectoryIsRefusedByEveryCommand) {
    struct Plant {
        const char *name;
        bool subvolume;  // nobody makes a subvolume (else a directory)
        bool rootsOpen;  // root makes it with mode 0777 and nobody fills it
    } plants[] = {
        {"nobody's subvolume", true, false},
        {"nobody's directory", false, false},
        {"root's directory others may write", false, true},
    };
    ASSERT_EQ(chmod(vol().root().c_str(), 01777), 0);
    const std::string dir = vol().snapDir();
    const std::string held = HeldPath();
    const std::string meta =
        Section(kLinked, "hide=false\ncleanup=timeline\n") + Section(kNewest, "cleanup=timeline\n");
    for (const Plant &p : plants) {
        SCOPED_TRACE(p.name);
        kavitest::Shell("/usr/bin/btrfs subvolume delete '" + dir + "' >/dev/null 2>&1; rm -rf '" +
                        dir + "'");
        if (p.rootsOpen) {
            ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
            ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
        }
        const std::string planted = AsNobody([&] {
            std::string r;
            if (p.subvolume) {
                r += Made(
                    btrfs_util_create_subvolume(dir.c_str(), 0, nullptr, nullptr) == BTRFS_UTIL_OK,
                    "subvolume");
            } else if (!p.rootsOpen) {
                r += Made(mkdir(dir.c_str(), 0755) == 0, "mkdir");
            }
            r += Put(dir + "/@" + vol().name() + ".meta", meta);
            r += Put(dir + "/@" + vol().name() + ".policy", "[policy]\nkeep-last=1\n");
            r += Made(symlink(held.c_str(), (dir + "/" + kLinked).c_str()) == 0, "symlink");
            return r;
        });
        ASSERT_EQ(planted, "");
        const treestate::Tree before = treestate::Take({vol().root()});
        for (const Command &c : EveryCommand()) {
            SCOPED_TRACE(c.name);
            tooltest::RunOptions options;
            if (c.stream) options.input = Kavisnap({"send", other_->name(), held_}).out;
            kavitest::Log().Clear();
            const tooltest::Run run = Kavisnap(Args(c, vol().name()), options);
            EXPECT_NE(run.status, 0) << run.out << run.err;
            EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
            EXPECT_EQ(treestate::Diff(before, treestate::Take({vol().root()})), "");
            EXPECT_TRUE(kavitest::Log().Contains("Refused untrusted") ||
                        kavitest::Log().Contains("is untrusted"))
                << kavitest::Log().Dump();
            ExpectHeldIntact(c.name);
        }
    }
}

// A volume root that others may write without the sticky bit lets them rename root's own
// snapshot directory away and put theirs in its place at any moment: nothing on it is used.
// With the sticky bit (1777) root's entries stay root's, and root works there as usual.
TEST_F(PlantedTest, VolumeRootOthersMayRewriteIsRefused) {
    kavitest::MakeSnapshotSubvolume(vol(), kNewest);
    kavitest::Hash h = kavitest::MakeHash({{"hide", "false"}, {"cleanup", "timeline"}});
    ASSERT_EQ(KAVIVolumeSnapMetaSectionAdd(V(), kNewest, h.get()), 0);
    ASSERT_EQ(chmod(vol().root().c_str(), 0777), 0);
    const treestate::Tree before = treestate::Take({vol().root()});
    for (const Command &c : EveryCommand()) {
        if (c.stream) continue;
        SCOPED_TRACE(c.name);
        const tooltest::Run run = Kavisnap(Args(c, vol().name()), {});
        EXPECT_NE(run.status, 0) << run.out << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_EQ(treestate::Diff(before, treestate::Take({vol().root()})), "");
    }
    EXPECT_TRUE(kavitest::Log().Contains("Refused untrusted volume root"))
        << kavitest::Log().Dump();
    ASSERT_EQ(chmod(vol().root().c_str(), 01777), 0);
    EXPECT_EQ(Kavisnap({"list", vol().name()}).status, 0);
    ExpectHeldIntact("after");
}

// A deleted-subvolume directory planted by nobody (a directory of theirs, or a link to one)
// while root's removal command fails: nothing is parked in it, the snapshot stays where it
// is, read-only and recorded, and the refusal is logged.
TEST_F(PlantedTest, PlantedDeletedSubvolumeDirectoryIsNeverUsed) {
    struct Plant {
        const char *name;
        bool link;
    } plants[] = {{"nobody's directory", false}, {"nobody's link to a directory of theirs", true}};
    const std::string delDir = vol().root() + "/@deleted_subvol";
    const std::string theirs = vol().root() + "/theirs";
    ASSERT_EQ(chmod(vol().root().c_str(), 01777), 0);
    for (const Plant &p : plants) {
        SCOPED_TRACE(p.name);
        kavitest::Shell("rm -rf '" + delDir + "' '" + theirs + "'");
        ASSERT_EQ(AsNobody([&] {
                      if (!p.link) return Made(mkdir(delDir.c_str(), 0755) == 0, "mkdir");
                      return Made(mkdir(theirs.c_str(), 0777) == 0, "mkdir") +
                             Made(symlink(theirs.c_str(), delDir.c_str()) == 0, "symlink");
                  }),
                  "");
        // Two timeline snapshots and a policy keeping one: prune goes for the older.
        RealBtrfs();
        kavitest::MakeSnapshotSubvolume(vol(), kLinked);
        kavitest::MakeSnapshotSubvolume(vol(), kNewest);
        for (const char *s : {kLinked, kNewest}) {
            kavitest::Hash h = kavitest::MakeHash({{"hide", "false"}, {"cleanup", "timeline"}});
            ASSERT_EQ(KAVIVolumeSnapMetaSectionAdd(V(), s, h.get()), 0);
        }
        ASSERT_EQ(Kavisnap({"policy", vol().name(), "keep-last=1"}).status, 0);
        FailingBtrfs();
        const treestate::Tree before = treestate::Take({delDir, theirs});
        const std::vector<Command> commands = {
            {"delete", {"delete", "V", kLinked}, "ERR_UNTRUSTED"},
            {"prune", {"prune", "V"}, ""},
        };
        for (const Command &c : commands) {
            SCOPED_TRACE(c.name);
            kavitest::Log().Clear();
            const tooltest::Run run = Kavisnap(Args(c, vol().name()), {});
            EXPECT_NE(run.status, 0) << run.out << run.err;
            EXPECT_NE((run.out + run.err).find(c.says), std::string::npos) << run.out << run.err;
            EXPECT_EQ(treestate::Diff(before, treestate::Take({delDir, theirs})), "");
            EXPECT_EQ(KAVIBtrfsIsSubVol(vol().snapPath(kLinked).c_str()), 1);
            kavitest::Hash info(KAVCSzHashAlloc(16));
            ASSERT_EQ(
                KAVISnapFillSubvolInfoWithPath(vol().snapPath(kLinked).c_str(), info.address()), 0);
            EXPECT_STREQ(KAVCSzHashGetValue(info.get(), KAVI_SUBVOL_KEY_READONLY), "true");
            char value[16] = {};
            EXPECT_EQ(KAVIVolumeSnapAttrGet(V(), kLinked, "cleanup", value, sizeof value), 0)
                << "the record came back";
            EXPECT_TRUE(kavitest::Log().Contains("Refused untrusted deleted-subvolume directory [" +
                                                 delDir + "]"))
                << kavitest::Log().Dump();
        }
        RealBtrfs();
        kavitest::Shell("for s in '" + vol().snapDir() +
                        "'/GMT-*; do /usr/bin/btrfs subvolume delete \"$s\"; done >/dev/null 2>&1");
        // The records go; the planted directory is reported as untrusted, and stays unused.
        const tooltest::Run repair = Kavisnap({"check", vol().name(), "--repair"});
        EXPECT_EQ(repair.status, 1) << repair.out << repair.err;
        EXPECT_NE(repair.out.find("unknown entry: @deleted_subvol (not trusted"), std::string::npos)
            << repair.out;
        ASSERT_TRUE(Kavisnap({"list", vol().name()}).out.find("GMT-") == std::string::npos);
    }
}

// Links under snapshot names, with records, in root's own snapshot directory (what a stream
// or a careless hand can leave there), pointing at the held snapshot of another volume: no
// deletion (with the removal command working or failing), prune, send, repair or change of
// the hidden state follows one.
TEST_F(PlantedTest, LinksUnderSnapshotNamesAreNeverFollowed) {
    kavitest::MakeSnapshotSubvolume(vol(), kNewest);
    {
        kavitest::Hash h = kavitest::MakeHash({{"hide", "false"}, {"cleanup", "timeline"}});
        ASSERT_EQ(KAVIVolumeSnapMetaSectionAdd(V(), kNewest, h.get()), 0);
    }
    ASSERT_EQ(Kavisnap({"policy", vol().name(), "keep-last=1"}).status, 0);
    const std::string link = vol().snapPath(kLinked);
    struct Attack {
        const char *name;
        bool failingBtrfs;
        std::function<void()> run;
    };
    auto tool = [&](std::vector<std::string> args) {
        return [this, args] {
            std::vector<std::string> a = args;
            for (std::string &s : a)
                if (s == "V") s = vol().name();
            Kavisnap(a, {});
        };
    };
    const std::vector<Attack> attacks = {
        {"delete", false, tool({"delete", "V", kLinked})},
        {"delete, removal command failing", true, tool({"delete", "V", kLinked})},
        {"prune", false, tool({"prune", "V"})},
        {"prune, removal command failing", true, tool({"prune", "V"})},
        {"send", false, tool({"send", "V", kLinked})},
        {"send with the link as parent", false, tool({"send", "V", kNewest, "--parent", kLinked})},
        {"check --repair", false, tool({"check", "V", "--repair"})},
        {"hide", false, tool({"attr", "set", "V", kLinked, "hide", "true"})},
        {"show", false, tool({"attr", "set", "V", kLinked, "hide", "false"})},
        {"removal list of the library", true,
         [&] {
             kavitest::List l = kavitest::MakeList({kLinked});
             EXPECT_EQ(VolumeBtrfsDeleteSubVolWithSubVolList(vol().snapDir().c_str(), l.get()), -1);
         }},
        {"read-only flag of the platform", false,
         [&] { EXPECT_LT(KAVIBtrfsSubvolReadOnlySet(link.c_str(), 0), 0); }},
        {"subvolume removal of the platform", false,
         [&] { EXPECT_LT(KAVIBtrfsDeleteSubVol(link.c_str()), 0); }},
    };
    for (const Attack &a : attacks) {
        SCOPED_TRACE(a.name);
        RealBtrfs();
        unlink(link.c_str());
        ASSERT_EQ(symlink(HeldPath().c_str(), link.c_str()), 0);
        VolumeSnapMetaSectionDel(V(), kLinked, 1);
        kavitest::Hash h = kavitest::MakeHash(
            {{"hide", "false"}, {"cleanup", "timeline"}, {"subvol_readonly", "true"}});
        ASSERT_EQ(KAVIVolumeSnapMetaSectionAdd(V(), kLinked, h.get()), 0);
        const std::string dirXattrs = Xattrs(vol().snapDir());
        if (a.failingBtrfs) FailingBtrfs();
        a.run();
        ExpectHeldIntact(a.name);
        struct stat st;
        ASSERT_EQ(lstat(link.c_str(), &st), 0) << "the link itself is left alone";
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_FALSE(Exists(vol().root() + "/@deleted_subvol") &&
                     !kavitest::ListDir(vol().root() + "/@deleted_subvol").empty());
        EXPECT_EQ(Xattrs(vol().snapDir()), dirXattrs) << "no hidden state for a link";
        EXPECT_EQ(KAVIBtrfsIsSubVol(vol().snapPath(kNewest).c_str()), 1) << "the newest is kept";
    }
    // A link is no subvolume to the platform's check, so no lookup reports it as a snapshot.
    EXPECT_EQ(KAVIBtrfsIsSubVol(link.c_str()), 0);
    char path[4096];
    EXPECT_EQ(KAVIVolumeSnapGetSnapPath(V(), kLinked, path, sizeof path), -1);
    // The check-file call keeps following links: it only says a regular file is there.
    kavitest::WriteFile(vol().root() + "/file", "x");
    ASSERT_EQ(symlink((vol().root() + "/file").c_str(), (vol().root() + "/filelink").c_str()), 0);
    EXPECT_EQ(VolumeSnapCheckFileExist((vol().root() + "/filelink").c_str()), 1);
}

// Links under the names the next seconds' snapshots will take: a creation fails on them
// (the name is taken) without reaching what they point at, and leaves no record behind.
TEST_F(PlantedTest, CreationOverALinkNeverReachesItsTarget) {
    kavitest::MakeSnapshotSubvolume(vol(), kNewest);
    std::vector<std::string> links;
    for (int i = 0; i < 4; ++i) {
        const time_t t = time(nullptr) + i;
        struct tm tm {};
        gmtime_r(&t, &tm);
        char name[64];
        strftime(name, sizeof name, "GMT-%Y.%m.%d-%H.%M.%S", &tm);
        links.push_back(vol().snapPath(name));
        ASSERT_EQ(symlink(HeldPath().c_str(), links.back().c_str()), 0);
    }
    for (const char *what : {"create", "timeline"}) {
        SCOPED_TRACE(what);
        const tooltest::Run run = Kavisnap({what, vol().name()}, {});
        EXPECT_NE(run.status, 0) << run.out << run.err;
        ExpectHeldIntact(what);
        for (const std::string &l : links) EXPECT_TRUE(S_ISLNK(kavitest::LStat(l).st_mode)) << l;
        EXPECT_EQ(Kavisnap({"list", vol().name()}).out.find("GMT-20"), std::string::npos)
            << "no record for a link";
    }
}

// A metadata or policy file in root's own snapshot directory that another user owns, or that
// others may write: refused with a message, left byte for byte as it was.
TEST_F(PlantedTest, UntrustedFilesInATrustedDirectoryAreRefused) {
    kavitest::MakeSnapshotSubvolume(vol(), kNewest);
    const std::string meta = vol().metaPath();
    const std::string policy = vol().snapDir() + "/@" + vol().name() + ".policy";
    struct Row {
        const char *name;
        std::string path;
        uid_t uid;
        mode_t mode;
        std::vector<Command> commands;
    };
    const std::vector<Command> metaCommands = {
        {"list", {"list", "V"}, "ERR_UNTRUSTED"},
        {"create", {"create", "V"}, "ERR_UNTRUSTED"},
        {"attr get", {"attr", "get", "V", kNewest, "desc"}, "ERR_UNTRUSTED"},
        {"attr set", {"attr", "set", "V", kNewest, "desc", "x"}, "ERR_UNTRUSTED"},
        {"delete", {"delete", "V", kNewest}, "ERR_UNTRUSTED"},
        {"check", {"check", "V"}, "ERR_UNTRUSTED"},
    };
    const std::vector<Command> policyCommands = {
        {"policy", {"policy", "V"}, "untrusted"},
        {"policy set", {"policy", "V", "keep-last=9"}, "untrusted"},
        {"prune", {"prune", "V"}, "untrusted"},
        {"timeline", {"timeline", "V"}, "untrusted"},
    };
    const std::vector<Row> rows = {
        {"nobody's metadata file", meta, kNobody, 0644, metaCommands},
        {"metadata file others may write", meta, 0, 0666, metaCommands},
        {"metadata file its group may write", meta, 0, 0664, metaCommands},
        {"nobody's policy file", policy, kNobody, 0644, policyCommands},
        {"policy file others may write", policy, 0, 0646, policyCommands},
    };
    const std::string record = Section(kNewest, "hide=false\ncleanup=timeline\n") + "# keep me\n";
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        kavitest::WriteFile(meta, record, 0644);
        kavitest::WriteFile(policy, "[policy]\nkeep-last=1\n", 0644);
        ASSERT_EQ(chown(r.path.c_str(), r.uid, r.uid ? kNogroup : 0), 0);
        ASSERT_EQ(chmod(r.path.c_str(), r.mode), 0);
        const treestate::Tree before = treestate::Take({vol().root()});
        for (const Command &c : r.commands) {
            SCOPED_TRACE(c.name);
            const tooltest::Run run = Kavisnap(Args(c, vol().name()), {});
            EXPECT_NE(run.status, 0) << run.out << run.err;
            EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
            if (std::string(c.name) != "timeline") {
                EXPECT_EQ(treestate::Diff(before, treestate::Take({vol().root()})), "");
                continue;
            }
            // A timeline still takes its snapshot when the policy cannot be read; it prunes
            // nothing and leaves the policy file as it is.
            const treestate::Tree after = treestate::Take({vol().root()});
            EXPECT_EQ(after.at(r.path), before.at(r.path));
            EXPECT_EQ(after.at(vol().snapPath(kNewest)), before.at(vol().snapPath(kNewest)));
            kavitest::Shell("for s in '" + vol().snapDir() +
                            "'/GMT-20[2-9]*; do /usr/bin/btrfs subvolume delete \"$s\"; done "
                            ">/dev/null 2>&1");
        }
        EXPECT_TRUE(kavitest::Log().Contains("untrusted")) << kavitest::Log().Dump();
    }
}

// A metadata file of 1 TiB (sparse): every reader refuses it at once with the bound named,
// instead of reading for minutes under the locks or running out of memory.
TEST_F(PlantedTest, HugeMetadataFileFailsFast) {
    kavitest::MakeSnapshotSubvolume(vol(), kNewest);
    kavitest::WriteFile(vol().metaPath(), Section(kNewest, "desc=x\n"), 0644);
    ASSERT_EQ(truncate(vol().metaPath().c_str(), 1LL << 40), 0);
    const std::vector<Command> commands = {
        {"attr get", {"attr", "get", "V", kNewest, "desc"}, "ERR_TOO_LARGE"},
        {"delete", {"delete", "V", kNewest}, "ERR_TOO_LARGE"},
        {"list", {"list", "V"}, "ERR_TOO_LARGE"},
    };
    for (const Command &c : commands) {
        SCOPED_TRACE(c.name);
        kavitest::Log().Clear();
        const auto start = std::chrono::steady_clock::now();
        const tooltest::Run run = Kavisnap(Args(c, vol().name()), {});
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        EXPECT_NE(run.status, 0);
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_LT(ms, 2000.0);
        EXPECT_TRUE(kavitest::Log().Contains("Refused metadata file [" + vol().metaPath() +
                                             "]: 1099511627776 bytes, more than the 67108864"))
            << kavitest::Log().Dump();
        printf("  %s refused in %.1f ms\n", c.name, ms);
    }
    // The library's own callers see the code as well.
    kavitest::List names(KAVCSzListAlloc(4));
    EXPECT_EQ(KAVIVolumeSnapList(V(), names.address()), -1);
    EXPECT_EQ(KAVCErrGet(), ERR_TOO_LARGE);
    char value[16];
    EXPECT_EQ(KAVIVolumeSnapAttrGet(V(), kNewest, "desc", value, sizeof value), -1);
    EXPECT_EQ(KAVCErrGet(), ERR_TOO_LARGE);
    EXPECT_EQ(KAVIBtrfsIsSubVol(vol().snapPath(kNewest).c_str()), 1);
}

}  // namespace
