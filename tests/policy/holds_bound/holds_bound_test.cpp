// SPDX-License-Identifier: LGPL-2.1-or-later
// Holds that end with their holder, deferred deletion and snapshots created held, against
// real btrfs: holders are real processes that die by SIGKILL, a pid used again is made so by
// the test (ns_last_pid), a reboot is /run cleared with the boot grace passed as an option,
// and a deletion and a prune are put inside a creation with the fault seam.
#include <fcntl.h>
#include <grp.h>
#include <kavicore.h>
#include <kavisnappolicy.h>
#include <kavivolumesnapshot.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fault.h"
#include "kavitest.h"
#include "kavitest_util.h"
#include "tool_run.h"

namespace {

using kavitest::Exists;
using tooltest::Kavisnap;

constexpr char kHoldDir[] = "/run/kavisnap/holds";

unsigned Count(const char *vol, const std::string &snap, const std::string &initiator) {
    unsigned count = 0;
    EXPECT_EQ(KAVIVolumeSnapSysLockGet(vol, snap.c_str(), initiator.c_str(), &count), 1);
    return count;
}

std::vector<std::string> Holders(const char *vol, const std::string &snap) {
    kavitest::List l(KAVCSzListAlloc(8));
    EXPECT_EQ(KAVIVolumeSnapSysLockInitiatorList(vol, snap.c_str(), l.address()), 1);
    return kavitest::Items(l.get());
}

// One deletion of `snap` through the library: its item.
int DeleteItem(const char *vol, const std::string &snap) {
    kavitest::List l = kavitest::MakeList({snap});
    kavitest::MResult r(KAVCMResultAlloc());
    KAVIVolumeSnapDelete(vol, l.get(), r.address());
    int item = -1;
    KAVCMResultGetCoreErrorByIndex(r.get(), 0, &item);
    return item;
}

bool Recorded(const char *vol, const std::string &snap) {
    kavitest::List l(KAVCSzListAlloc(8));
    KAVIVolumeSnapList(vol, l.address());
    for (const std::string &n : kavitest::Items(l.get()))
        if (n == snap) return true;
    return false;
}

int Sweep(const char *vol) { return KAVISnapHoldSweep(vol, 0, nullptr, nullptr); }

// A child that runs `body` and then waits to be killed; the parent gets its pid once `body`
// has run (the child writes one byte).
pid_t Spawn(const std::function<void()> &body) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        body();
        (void)!write(fds[1], "x", 1);
        for (;;) pause();
    }
    close(fds[1]);
    char c;
    (void)!read(fds[0], &c, 1);
    close(fds[0]);
    return pid;
}

void KillAndReap(pid_t pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// The next fork's pid is the one after `pid` (when it is free).
bool SetLastPid(pid_t pid) {
    const int fd = open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const std::string text = std::to_string(pid);
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// A process made to get `pid` (free again after its owner was reaped) through ns_last_pid;
// it waits to be killed. -1 when the pid could not be had (others took it first).
pid_t SpawnWithPid(pid_t pid) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (!SetLastPid(pid - 1)) return -1;
        const pid_t child = fork();
        if (child == 0) {
            for (;;) pause();
        }
        if (child == pid) return child;
        KillAndReap(child);
    }
    return -1;
}

class HoldsBoundTest : public kavitest::SandboxTest {
  protected:
    void SetUp() override {
        SandboxTest::SetUp();
        kavitest::Shell("rm -rf /run/kavisnap");
    }
    const char *V() { return vol().c_name(); }
    std::string Take(const char *desc = "") {
        kavitest::Hash attrs = kavitest::MakeHash({{"desc", desc}});
        char name[64] = {};
        EXPECT_EQ(KAVIVolumeSnapCreate(V(), name, sizeof name, attrs.address()), 0);
        return name;
    }
    // Two snapshots in two different seconds.
    std::vector<std::string> TakeTwo() {
        std::vector<std::string> out{Take()};
        sleep(1);
        out.push_back(Take());
        return out;
    }
};

// ---- Holds bound to a process ----

TEST_F(HoldsBoundTest, AHolderKilledLeavesItsHoldUntilTheNextSweep) {
    const std::string snap = Take();
    const pid_t holder = Spawn([&] {
        if (KAVISnapHoldBound(V(), snap.c_str(), "backup", 0) < 0) _exit(1);
    });
    const std::string initiator = "pid:" + std::to_string(holder) + ":backup";
    EXPECT_EQ(Holders(V(), snap), std::vector<std::string>{initiator});
    EXPECT_EQ(KAVISnapHoldBoundAlive(V(), snap.c_str(), initiator.c_str()), 1);
    EXPECT_EQ(Sweep(V()), 0) << "a live holder is never released";
    EXPECT_EQ(DeleteItem(V(), snap), ERR_SNAPSHOT_LOCKED);

    KillAndReap(holder);
    EXPECT_EQ(Count(V(), snap, initiator), 1u) << "nothing releases it before a sweep";
    EXPECT_EQ(DeleteItem(V(), snap), ERR_SNAPSHOT_LOCKED) << "the library alone never sweeps";
    EXPECT_EQ(KAVISnapHoldBoundAlive(V(), snap.c_str(), initiator.c_str()), 0);
    kavitest::List released(KAVCSzListAlloc(4));
    EXPECT_EQ(KAVISnapHoldSweep(V(), 0, released.address(), nullptr), 1);
    EXPECT_EQ(kavitest::Dump(released.get()), snap);
    EXPECT_TRUE(Holders(V(), snap).empty());
    EXPECT_TRUE(kavitest::ListDir(kHoldDir).empty()) << "its hold file goes with it";
    EXPECT_EQ(DeleteItem(V(), snap), 0);
}

TEST_F(HoldsBoundTest, TheDescriptorClosedOrReleasedEndsTheHold) {
    const std::string snap = Take();
    const int fd = KAVISnapHoldBound(V(), snap.c_str(), "job", 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    const std::string initiator = "pid:" + std::to_string(getpid()) + ":job";
    // A second hold of the same process and name shares the file: one close does not end it.
    const int second = KAVISnapHoldBound(V(), snap.c_str(), "job", 0);
    ASSERT_GE(second, 0);
    EXPECT_EQ(Count(V(), snap, initiator), 2u);
    EXPECT_EQ(KAVISnapHoldBoundRelease(second, 0), 0);
    EXPECT_EQ(Count(V(), snap, initiator), 2u) << "another descriptor of the hold is open";
    close(fd);
    EXPECT_EQ(Sweep(V()), 1);
    EXPECT_TRUE(Holders(V(), snap).empty());
}

// Liveness is the flock, never the pid: a pid used again by another process neither keeps a
// dead holder's hold nor ends a live one's.
struct PidReuseCase {
    const char *name;
    bool holderLives;     // the descriptor's owner is still alive at the sweep
    bool reuserHoldsToo;  // the process with the reused pid takes a hold of the same name
};
class PidReuse : public HoldsBoundTest, public ::testing::WithParamInterface<PidReuseCase> {};

TEST_P(PidReuse, OnlyTheFlockDecides) {
    const PidReuseCase &c = GetParam();
    const std::string snap = Take();
    // The hold names process P; its descriptor is kept by `keeper` (the tool's --while does
    // this), and P ends, leaving its pid free for the process the test makes next.
    const pid_t p = Spawn([] {});
    const std::string initiator = "pid:" + std::to_string(p) + ":backup";
    const pid_t keeper = Spawn([&] {
        if (KAVISnapHoldBound(V(), snap.c_str(), "backup", p) < 0) _exit(1);
    });
    KillAndReap(p);
    const pid_t reuser = SpawnWithPid(p);
    if (reuser < 0) GTEST_SKIP() << "pid " << p << " could not be had again";
    pid_t reuserHolder = -1;
    if (c.reuserHoldsToo) {
        kill(reuser, SIGKILL);
        waitpid(reuser, nullptr, 0);
        reuserHolder = -1;
        for (int i = 0; i < 50 && reuserHolder != p; ++i) {
            if (!SetLastPid(p - 1)) GTEST_SKIP() << "ns_last_pid cannot be written";
            reuserHolder = Spawn([&] {
                if (getpid() == p && KAVISnapHoldBound(V(), snap.c_str(), "backup", 0) < 0)
                    _exit(1);
            });
            if (reuserHolder != p) KillAndReap(reuserHolder);
        }
        if (reuserHolder != p) GTEST_SKIP() << "pid " << p << " could not be had again";
    }
    if (!c.holderLives) KillAndReap(keeper);
    const unsigned before = Count(V(), snap, initiator);
    Sweep(V());
    const bool anyLive = c.holderLives || c.reuserHoldsToo;
    EXPECT_EQ(Count(V(), snap, initiator), anyLive ? before : 0u);
    EXPECT_EQ(DeleteItem(V(), snap), anyLive ? ERR_SNAPSHOT_LOCKED : 0);
    if (c.holderLives) KillAndReap(keeper);
    if (reuserHolder > 0) KillAndReap(reuserHolder);
    if (!c.reuserHoldsToo) KillAndReap(reuser);
    if (anyLive) {
        EXPECT_EQ(Sweep(V()), 1);
        EXPECT_TRUE(Holders(V(), snap).empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PidReuse,
                         ::testing::Values(PidReuseCase{"HolderAliveItsPidReused", true, false},
                                           PidReuseCase{"HolderDeadItsPidAliveAgain", false, false},
                                           PidReuseCase{"HolderDeadTheNewPidHoldsTheSameName",
                                                        false, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// Thousands of holders start and die (killed, ended, released) in 8 processes at once, each
// process keeping one hold of its own for the whole run: no live hold is ever lost and, once
// every holder is gone, one sweep leaves every count at exactly zero.
TEST_F(HoldsBoundTest, ThousandsOfHoldersUnderLoadKeepTheCountsExact) {
    const std::vector<std::string> snaps = TakeTwo();
    constexpr int kWorkers = 8;
    constexpr int kHoldersEach = 250;
    std::vector<pid_t> workers;
    for (int w = 0; w < kWorkers; ++w) {
        const pid_t pid = fork();
        if (pid == 0) {
            const std::string &mine = snaps[static_cast<size_t>(w) % snaps.size()];
            const int own = KAVISnapHoldBound(V(), mine.c_str(), "worker", 0);
            if (own < 0) _exit(2);
            const std::string ownInit = "pid:" + std::to_string(getpid()) + ":worker";
            for (int i = 0; i < kHoldersEach; ++i) {
                const std::string &snap = snaps[static_cast<size_t>(i) % snaps.size()];
                const pid_t holder = Spawn([&] {
                    const int fd = KAVISnapHoldBound(V(), snap.c_str(), "h", 0);
                    if (fd < 0) _exit(3);
                    if (i % 3 == 1) _exit(0);  // ends on its own without a release
                    if (i % 3 == 2 && KAVISnapHoldBoundRelease(fd, 0) < 0) _exit(3);
                });
                KillAndReap(holder);
                unsigned count = 0;
                KAVIVolumeSnapSysLockGet(V(), mine.c_str(), ownInit.c_str(), &count);
                if (count != 1) _exit(4);
            }
            _exit(0);
        }
        workers.push_back(pid);
    }
    for (pid_t w : workers) {
        int status = 0;
        waitpid(w, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "worker status " << status;
    }
    Sweep(V());
    for (const std::string &snap : snaps) EXPECT_TRUE(Holders(V(), snap).empty()) << snap;
    EXPECT_TRUE(kavitest::ListDir(kHoldDir).empty());
}

// What a user without privileges can do to the hold directory: nothing.
TEST_F(HoldsBoundTest, AnotherUserCanNeitherPlantNorRemoveNorLockHolds) {
    const std::string snap = Take();
    const int fd = KAVISnapHoldBound(V(), snap.c_str(), "backup", 0);
    ASSERT_GE(fd, 0);
    const std::vector<std::string> files = kavitest::ListDir(kHoldDir);
    ASSERT_EQ(files.size(), 1u);
    const std::string file = std::string(kHoldDir) + "/" + files[0];
    EXPECT_EQ(kavitest::ModeOf(kHoldDir), 0700u);
    EXPECT_EQ(kavitest::ModeOf(file), 0600u);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::string r;
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) r = "setuid";
        if (open(file.c_str(), O_RDONLY) >= 0) r += " opened";
        if (unlink(file.c_str()) == 0) r += " unlinked";
        if (open((std::string(kHoldDir) + "/hold-planted").c_str(), O_CREAT | O_WRONLY, 0600) >= 0)
            r += " planted";
        if (rename("/run/kavisnap/holds", "/run/kavisnap/moved") == 0) r += " moved";
        if (mkdir("/run/kavisnap/x", 0777) == 0) r += " made";
        (void)!write(fds[1], r.data(), r.size());
        _exit(0);
    }
    close(fds[1]);
    char buf[256] = {};
    (void)!read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(Sweep(V()), 0);
    EXPECT_EQ(Holders(V(), snap).size(), 1u);
    close(fd);
}

// A hold directory that others could write to is refused and left as it is.
TEST_F(HoldsBoundTest, AnUntrustedHoldDirectoryIsRefused) {
    const std::string snap = Take();
    struct Case {
        const char *name;
        const char *setup;
    } cases[] = {
        {"writable by others", "mkdir -p /run/kavisnap/holds && chmod 0777 /run/kavisnap/holds"},
        {"another user's", "mkdir -p /run/kavisnap/holds && chown 65534 /run/kavisnap/holds"},
        {"a link",
         "mkdir -p /run/kavisnap /tmp/elsewhere && ln -s /tmp/elsewhere /run/kavisnap/holds"},
        {"parent writable", "mkdir -p /run/kavisnap/holds && chmod 0777 /run/kavisnap"},
    };
    for (const Case &c : cases) {
        kavitest::Shell("rm -rf /run/kavisnap /tmp/elsewhere");
        ASSERT_EQ(kavitest::Shell(c.setup), 0) << c.name;
        EXPECT_EQ(KAVISnapHoldBound(V(), snap.c_str(), "backup", 0), -1) << c.name;
        EXPECT_TRUE(Holders(V(), snap).empty()) << c.name;
        EXPECT_STRNE(KAVISnapPolicyErrText(), "") << c.name;
        EXPECT_EQ(Sweep(V()), -1) << c.name;
    }
    EXPECT_TRUE(kavitest::ListDir("/tmp/elsewhere").empty());
}

// ---- kavisnap hold -- COMMAND and --while PID ----

struct CommandCase {
    const char *name;
    const char *script;  // run by /bin/sh -c; $HOLDS is the holds command
    int status;
};
class HoldCommand : public HoldsBoundTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(HoldCommand, ReturnsTheCommandsStatusAndReleasesOnEveryExit) {
    const CommandCase &c = GetParam();
    const std::string snap = Take();
    const std::string holds = std::string(KAVISNAP_PATH) + " holds " + vol().name() + " " + snap;
    const std::string script = std::string("HOLDS='") + holds + "'; " + c.script;
    tooltest::Run r =
        Kavisnap({"hold", vol().name(), snap, "backup", "--", "/bin/sh", "-c", script});
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 10) {
        EXPECT_NE(r.out.find("INITIATOR"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(":backup"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("(sh) alive"), std::string::npos) << r.out;
    }
    EXPECT_TRUE(Holders(V(), snap).empty()) << "released when the command ended";
    EXPECT_TRUE(kavitest::ListDir(kHoldDir).empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, HoldCommand,
                         ::testing::Values(CommandCase{"Success", "true", 0},
                                           CommandCase{"ItsStatus", "$HOLDS; exit 10", 10},
                                           CommandCase{"KilledBySignal", "kill -9 $$", 137},
                                           CommandCase{"TerminatedBySignal", "kill -TERM $$", 143},
                                           CommandCase{"NotFound", "exec /nonexistent/command",
                                                       127}),
                         [](const auto &info) { return std::string(info.param.name); });

// Polls until `pred` holds (5 s at most).
bool Eventually(const std::function<bool()> &pred) {
    for (int i = 0; i < 500; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

TEST_F(HoldsBoundTest, HoldCommandStoppedBySigtermReleasesKilledOutrightTheNextHoldSweeps) {
    const std::string snap = Take();
    for (int signo : {SIGTERM, SIGKILL}) {
        const int tool = tooltest::StartKavisnap(
            {"hold", vol().name(), snap, "backup", "--", "/bin/sleep", "100"});
        ASSERT_TRUE(Eventually([&] { return Holders(V(), snap).size() == 1; })) << signo;
        kill(tool, signo);
        int status = 0;
        waitpid(tool, &status, 0);
        if (signo == SIGTERM) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM) << status;
            EXPECT_TRUE(Holders(V(), snap).empty());
        } else {
            // Its sleep lives on, unheld; the hold stays until the next sweep.
            EXPECT_EQ(Holders(V(), snap).size(), 1u);
            tooltest::Run r = Kavisnap({"hold", vol().name(), snap, "other"});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(Holders(V(), snap), std::vector<std::string>{"other"});
        }
    }
    kavitest::Shell("pkill -x sleep -P 1 2>/dev/null; true");
}

TEST_F(HoldsBoundTest, HoldWhilePidLastsUntilThatProcessEnds) {
    const std::string snap = Take();
    const pid_t watched = Spawn([] {});
    const int tool = tooltest::StartKavisnap(
        {"hold", vol().name(), snap, "backup", "--while", std::to_string(watched)});
    const std::string initiator = "pid:" + std::to_string(watched) + ":backup";
    ASSERT_TRUE(Eventually([&] { return Holders(V(), snap).size() == 1; }));
    EXPECT_EQ(Holders(V(), snap), std::vector<std::string>{initiator});
    tooltest::Run shown = Kavisnap({"holds", vol().name(), snap, "--json"});
    EXPECT_NE(shown.out.find("\"alive\": true"), std::string::npos) << shown.out;
    KillAndReap(watched);
    int status = 0;
    waitpid(tool, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(Holders(V(), snap).empty());

    tooltest::Run gone = Kavisnap({"hold", vol().name(), snap, "backup", "--while", "999999999"});
    EXPECT_EQ(gone.status, 1);
    EXPECT_NE(gone.err.find("no process 999999999"), std::string::npos) << gone.err;
}

// ---- Deferred deletion ----

TEST_F(HoldsBoundTest, HeldAndMarkedStaysTheLastReleaseThroughTheToolDeletesIt) {
    const std::vector<std::string> s = TakeTwo();
    ASSERT_EQ(KAVIVolumeSnapSysLockIncrement(V(), s[0].c_str(), "backup"), 1);
    ASSERT_EQ(KAVIVolumeSnapSysLockIncrement(V(), s[0].c_str(), "backup"), 1);
    tooltest::Run r = Kavisnap({"delete", "--defer", vol().name(), s[0], s[1]});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, s[0] +
                         ": deletion deferred: held by backup (2); deleted when its last hold is "
                         "released\n" +
                         s[1] + ": deleted\n");
    EXPECT_TRUE(Recorded(V(), s[0]));
    char mark[64] = {};
    EXPECT_EQ(KAVIVolumeSnapAttrGet(V(), s[0].c_str(), KAVI_SNAP_DEFERRED_KEY, mark, sizeof mark),
              0);
    tooltest::Run list = Kavisnap({"list", vol().name()});
    EXPECT_NE(list.out.find("DELETION"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find(std::string("deferred since ") + mark), std::string::npos) << list.out;

    r = Kavisnap({"release", vol().name(), s[0], "backup", "--boot-grace", "0"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "") << "one hold is left";
    EXPECT_TRUE(Recorded(V(), s[0]));
    r = Kavisnap({"release", vol().name(), s[0], "backup", "--boot-grace", "0"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, s[0] + ": deferred deletion done\n");
    EXPECT_FALSE(Recorded(V(), s[0]));
    tooltest::Run events = Kavisnap({"events", "-n", "1"});
    const std::string last = events.out.substr(events.out.rfind('\n', events.out.size() - 2) + 1);
    EXPECT_NE(last.find("0x13C80001"), std::string::npos) << events.out;
    EXPECT_NE(last.find(s[0]), std::string::npos) << events.out;
    EXPECT_TRUE(kavitest::Log().Contains("deferred deletion done")) << kavitest::Log().Dump();
}

TEST_F(HoldsBoundTest, ALastReleaseThroughTheLibraryLeavesItMarkedTheNextPruneDeletesIt) {
    const std::string snap = Take();
    ASSERT_EQ(KAVIVolumeSnapSysLockIncrement(V(), snap.c_str(), "backup"), 1);
    kavitest::List names = kavitest::MakeList({snap});
    kavitest::MResult result(KAVCMResultAlloc());
    ASSERT_EQ(KAVISnapDeleteDeferred(V(), names.get(), result.address()), 0);
    EXPECT_EQ(kavitest::Codes(result.get()), std::vector<int>{ERR_SNAPSHOT_LOCKED});
    ASSERT_EQ(KAVIVolumeSnapSysLockDecrement(V(), snap.c_str(), "backup"), 1);
    EXPECT_TRUE(Recorded(V(), snap)) << "the library cannot finish it";
    tooltest::Run r = Kavisnap({"prune", vol().name(), "--boot-grace", "0"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(snap + ": deferred deletion done"), std::string::npos) << r.out;
    EXPECT_FALSE(Recorded(V(), snap));
}

// Each command that finishes marked snapshots nobody holds, and the C calls.
TEST_F(HoldsBoundTest, PruneTimelineCheckAndTheCallsFinishMarkedSnapshots) {
    struct Case {
        const char *name;
        std::function<std::string(const std::string &vol)> run;
    } cases[] = {
        {"prune",
         [](const std::string &v) {
             return Kavisnap({"prune", v, "--boot-grace", "0"}).err;
         }},
        {"timeline",
         [](const std::string &v) {
             tooltest::Run r = Kavisnap({"timeline", v, "--boot-grace", "0"});
             return r.out + r.err;
         }},
        {"check",
         [](const std::string &v) {
             return Kavisnap({"check", v, "--boot-grace", "0"}).err;
         }},
        {"KAVISnapDeferredFinish",
         [](const std::string &v) {
             return std::to_string(KAVISnapDeferredFinish(v.c_str(), 0, nullptr));
         }},
    };
    for (const Case &c : cases) {
        const std::string snap = Take(c.name);
        ASSERT_EQ(KAVIVolumeSnapAttrSet(V(), snap.c_str(), KAVI_SNAP_DEFERRED_KEY, "x"), 0);
        ASSERT_EQ(KAVIVolumeSnapSysLockIncrement(V(), snap.c_str(), "svc"), 1);
        c.run(vol().name());
        EXPECT_TRUE(Recorded(V(), snap)) << c.name << ": held, it stays";
        ASSERT_EQ(KAVIVolumeSnapSysLockDecrement(V(), snap.c_str(), "svc"), 1);
        const std::string said = c.run(vol().name());
        // A timeline may take a snapshot of the same second and name: the mark tells them apart.
        char mark[64] = "";
        EXPECT_FALSE(Recorded(V(), snap) &&
                     KAVIVolumeSnapAttrGet(V(), snap.c_str(), KAVI_SNAP_DEFERRED_KEY, mark,
                                           sizeof mark) == 0)
            << c.name << ": " << said;
        sleep(1);
    }
}

// A reboot: /run is cleared (every delete lock and hold file gone), one service takes its
// hold again. Within the boot grace nothing marked goes; after it, what nobody holds goes.
TEST_F(HoldsBoundTest, AfterARebootMarkedSnapshotsSurviveTheGraceAndGoAfterItUnlessHeldAgain) {
    const std::vector<std::string> s = TakeTwo();
    for (const std::string &n : s)
        ASSERT_EQ(KAVIVolumeSnapSysLockIncrement(V(), n.c_str(), "svc"), 1);
    tooltest::Run r = Kavisnap({"delete", "--defer", vol().name(), s[0], s[1]});
    ASSERT_EQ(r.status, 0) << r.err;
    kavitest::Shell("rm -rf /run/volumesnap /run/lock/volumesnap /run/kavisnap");
    ASSERT_TRUE(Holders(V(), s[0]).empty());
    // The system has been up for less than this grace: the first minutes after boot.
    const std::string withinGrace = "1000000000";
    for (const char *cmd : {"prune", "timeline", "check"}) {
        r = Kavisnap({cmd, vol().name(), "--boot-grace", withinGrace});
        EXPECT_TRUE(Recorded(V(), s[0]) && Recorded(V(), s[1])) << cmd << r.out << r.err;
    }
    ASSERT_EQ(KAVIVolumeSnapSysLockIncrement(V(), s[1].c_str(), "svc"), 1);  // taken again
    r = Kavisnap({"prune", vol().name(), "--boot-grace", "0"});
    EXPECT_FALSE(Recorded(V(), s[0])) << r.out << r.err;
    EXPECT_TRUE(Recorded(V(), s[1]));
    // Without --defer a marked snapshot is deleted as before: refused while held, then gone.
    r = Kavisnap({"delete", vol().name(), s[1]});
    EXPECT_EQ(r.status, 1);
    ASSERT_EQ(KAVIVolumeSnapSysLockDecrement(V(), s[1].c_str(), "svc"), 1);
    r = Kavisnap({"delete", vol().name(), s[1]});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, s[1] + ": deleted\n");
}

TEST_F(HoldsBoundTest, TheLastBoundHoldOfAMarkedSnapshotEndingDeletesIt) {
    const std::string snap = Take();
    const int fd = KAVISnapHoldBound(V(), snap.c_str(), "job", 0);
    ASSERT_GE(fd, 0);
    tooltest::Run r = Kavisnap({"delete", "--defer", vol().name(), snap});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Recorded(V(), snap));
    EXPECT_EQ(KAVISnapHoldBoundRelease(fd, 0), 1);
    EXPECT_FALSE(Recorded(V(), snap));
}

// ---- Create and hold in one step ----

// The volume and the names the racing actor works with (the hooks take no arguments).
struct Race {
    std::string vol;
    std::vector<std::string> before;
    std::vector<int> deletionItems;
    std::vector<std::string> pruneReasons;
    bool done = false;
} gRace;

std::vector<std::string> NewNames() {
    kavitest::List l(KAVCSzListAlloc(16));
    KAVIVolumeSnapList(gRace.vol.c_str(), l.address());
    std::vector<std::string> out;
    for (const std::string &n : kavitest::Items(l.get()))
        if (std::find(gRace.before.begin(), gRace.before.end(), n) == gRace.before.end())
            out.push_back(n);
    return out;
}

// Another actor's deletion and prune (as of 2100, so that the plan would delete the new
// snapshot if nothing held it) of the snapshot being created.
void Attack() {
    for (const std::string &n : NewNames()) {
        gRace.done = true;
        gRace.deletionItems.push_back(DeleteItem(gRace.vol.c_str(), n));
        KAVISnapPolicyPlan *plan = KAVISnapPolicyPlanAlloc();
        kavitest::MResult result(KAVCMResultAlloc());
        KAVISnapPolicyPrune(gRace.vol.c_str(), 4102444800, "UTC", 0, plan, result.address());
        for (int i = 0; i < KAVISnapPolicyPlanCount(plan); ++i) {
            const char *name = nullptr;
            kavitest::List reasons(KAVCSzListAlloc(4));
            int action = -1;
            KAVISnapPolicyPlanEntry(plan, i, &name, nullptr, &action, reasons.address());
            if (name == n)
                gRace.pruneReasons.push_back(std::string(action ? "delete: " : "keep: ") +
                                             kavitest::Dump(reasons.get()));
        }
        KAVISnapPolicyPlanFree(plan);
    }
}
// Between the creation's record and its subvolume: the first unlock after the record exists.
void AttackOnceRecorded() {
    if (!NewNames().empty())
        Attack();
    else
        fault::After("KAVCFileUnlockByFile", AttackOnceRecorded);
}

struct CreateRaceCase {
    const char *name;
    const char *after;  // the call after which the other actor runs
    void (*actor)();
    int pid;  // -1 counted hold, 0 bound to this process
};
class CreateRace : public HoldsBoundTest, public ::testing::WithParamInterface<CreateRaceCase> {};

TEST_P(CreateRace, APruneAndADeletionNeverSeeTheNewSnapshotUnheld) {
    const CreateRaceCase &c = GetParam();
    // A newer timeline snapshot with keep-last=1: the plan keeps that one and would delete the
    // new one but for its hold.
    const std::string later = "GMT-2099.01.01-00.00.00";
    kavitest::MakeSnapshotSubvolume(vol(), later);
    kavitest::Hash timeline = kavitest::MakeHash({{"cleanup", "timeline"}});
    ASSERT_EQ(KAVIVolumeSnapMetaSectionAdd(V(), later.c_str(), timeline.get()), 0);
    kavitest::Hash policy = kavitest::MakeHash({{"keep-last", "1"}});
    ASSERT_EQ(KAVISnapPolicySet(V(), policy.get()), 0);
    gRace = Race{vol().name(), {later}, {}, {}, false};
    kavitest::Hash attrs = kavitest::MakeHash({{"cleanup", "timeline"}});
    char name[64] = {};
    int rc = -1;
    {
        fault::Scope scope;
        fault::After(c.after, c.actor);
        rc = KAVISnapCreateHeld(V(), "backup", c.pid, attrs.address(), name, sizeof name);
    }
    ASSERT_GE(rc, 0) << KAVISnapPolicyErrText();
    ASSERT_TRUE(gRace.done) << "the other actor never ran";
    EXPECT_EQ(gRace.deletionItems, std::vector<int>{ERR_SNAPSHOT_LOCKED});
    ASSERT_EQ(gRace.pruneReasons.size(), 1u);
    EXPECT_EQ(gRace.pruneReasons[0].rfind("keep: ", 0), 0u) << gRace.pruneReasons[0];
    EXPECT_NE(gRace.pruneReasons[0].find("held by"), std::string::npos) << gRace.pruneReasons[0];
    EXPECT_TRUE(Recorded(V(), name));
    const std::string initiator =
        c.pid < 0 ? "backup" : "pid:" + std::to_string(getpid()) + ":backup";
    EXPECT_EQ(Holders(V(), name), std::vector<std::string>{initiator});
    if (c.pid >= 0) {
        EXPECT_EQ(KAVISnapHoldBoundRelease(rc, 0), 0);
    }
    // The holds of the names not used are taken back: no other section is left.
    const std::string locks =
        kavitest::ReadFile("/run/volumesnap/" + vol().name() + ".volumesnap_sys_lock");
    EXPECT_EQ(locks.find("[GMT-"),
              c.pid < 0 ? locks.find("[" + std::string(name) + "]") : std::string::npos)
        << locks;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CreateRace,
    ::testing::Values(
        CreateRaceCase{"CountedBetweenRecordAndSubvolume", "KAVCFileUnlockByFile",
                       AttackOnceRecorded, -1},
        CreateRaceCase{"CountedAfterTheSubvolume", "KAVIBtrfsReadOnlySnapshotTake", Attack, -1},
        CreateRaceCase{"BoundBetweenRecordAndSubvolume", "KAVCFileUnlockByFile", AttackOnceRecorded,
                       0},
        CreateRaceCase{"BoundAfterTheSubvolume", "KAVIBtrfsReadOnlySnapshotTake", Attack, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(HoldsBoundTest, AFailedCreationTakesEveryHoldBack) {
    kavitest::Hash attrs = kavitest::MakeHash({{"desc", "x"}});
    char name[64] = {};
    for (int pid : {-1, 0}) {
        fault::Scope scope;
        fault::Arm("KAVIBtrfsReadOnlySnapshotTake", 1, -1, EIO);
        EXPECT_EQ(KAVISnapCreateHeld(V(), "backup", pid, attrs.address(), name, sizeof name), -1);
        EXPECT_NE(KAVCErrGet(), 0);
        fault::DisarmAll();
        EXPECT_EQ(kavitest::ReadFile("/run/volumesnap/" + vol().name() + ".volumesnap_sys_lock"),
                  "");
        EXPECT_TRUE(kavitest::ListDir(kHoldDir).empty());
    }
}

TEST_F(HoldsBoundTest, CreateHoldThroughTheTool) {
    tooltest::Run r = Kavisnap({"create", vol().name(), "--hold", "backup"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string snap = r.out.substr(0, r.out.size() - 1);
    EXPECT_EQ(Holders(V(), snap), std::vector<std::string>{"backup"});

    sleep(1);
    const pid_t watched = Spawn([] {});
    const int tool = tooltest::StartKavisnap(
        {"create", vol().name(), "--hold", "job", "--hold-while", std::to_string(watched)});
    std::string made;
    ASSERT_TRUE(Eventually([&] {
        kavitest::List l(KAVCSzListAlloc(8));
        KAVIVolumeSnapList(V(), l.address());
        for (const std::string &n : kavitest::Items(l.get()))
            if (n != snap) made = n;
        return !made.empty() && Holders(V(), made).size() == 1;
    }));
    EXPECT_EQ(Holders(V(), made),
              std::vector<std::string>{"pid:" + std::to_string(watched) + ":job"});
    KillAndReap(watched);
    int status = 0;
    waitpid(tool, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(Holders(V(), made).empty());
    r = Kavisnap({"create", vol().name(), "--hold-while", "1"});
    EXPECT_EQ(r.status, 2) << "--hold-while needs --hold";
}

}  // namespace
