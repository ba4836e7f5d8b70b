// SPDX-License-Identifier: LGPL-2.1-or-later
// kavisnap: holds bound to a process (`hold --while PID`, `hold -- COMMAND`,
// `create --hold-while PID`), snapshots created held (`create --hold`), deferred deletion
// (`delete --defer`) and the sweeps of the policy layer behind `hold`, `delete`, `prune`,
// `timeline` and `check`, for the snapshot and lock families. Every decision is the policy
// layer's; this file watches processes and prints.
//
// A watching tool keeps the hold's descriptor for as long as the process it watches lives
// (a pidfd opened first, so a pid used again is never taken for it); stopped by SIGTERM or
// SIGHUP it forwards the signal to its command, or for --while stops watching, and releases
// on every way out. Killed outright, the hold is released by the next sweep.
#include <errno.h>
#include <fcntl.h>
#include <kavisnappolicy.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <kavicore.hpp>

#include "kavisnap.h"
#include "kavisnap_json.h"

namespace kavi::tool {
namespace {

constexpr int kExitNoRun = 126;
constexpr int kExitNotFound = 127;

// The first line of a small file such as /proc/PID/comm; "" when it cannot be read.
std::string ReadFirstLine(const std::string &path) {
    kavi::core::Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    char buf[256];
    const ssize_t n = fd ? read(fd.get(), buf, sizeof(buf) - 1) : -1;
    if (n <= 0) return "";
    std::string line(buf, static_cast<size_t>(n));
    return line.substr(0, line.find('\n'));
}

int PidfdOpen(int pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// The signals a watching tool handles itself: SIGTERM and SIGHUP end its watch; SIGINT and
// SIGQUIT reach a command in the foreground from the terminal already and are not repeated.
sigset_t WatchedSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) sigaddset(&set, s);
    return set;
}

// Waits until the process of `pidfd` ends (returns 0) or a signal to stop comes (returns it);
// `child` (> 0) gets SIGTERM and SIGHUP forwarded and is waited for.
int Watch(int pidfd, int child) {
    const sigset_t set = WatchedSignals();
    kavi::core::Fd sig(signalfd(-1, &set, SFD_CLOEXEC));
    for (;;) {
        struct pollfd fds[2] = {{pidfd, POLLIN, 0}, {sig.get(), POLLIN, 0}};
        if (poll(fds, sig ? 2 : 1, -1) < 0) {
            if (errno == EINTR) continue;
            return 0;
        }
        if (fds[0].revents) return 0;
        struct signalfd_siginfo info;
        if (!fds[1].revents || read(sig.get(), &info, sizeof(info)) != sizeof(info)) continue;
        const int signo = static_cast<int>(info.ssi_signo);
        if (signo == SIGINT || signo == SIGQUIT) {
            if (child <= 0) return signo;
            continue;
        }
        if (child <= 0) return signo;
        kill(child, signo);
    }
}

int ExitStatusOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return kExitFailed;
}

void ReleaseBoundSaid(int fd, const Hold &o) {
    const int rc = KAVISnapHoldBoundRelease(fd, o.bootGrace);
    if (rc == 1 && !o.json) printf("%s: deferred deletion done\n", Printable(o.snapshot).c_str());
    if (rc < 0) fprintf(stderr, "kavisnap: hold: release: %s\n", DescribeLastError().c_str());
}

// The command's child: waits for the go of its parent (the hold is taken), then runs it.
[[noreturn]] void RunCommand(int goFd, const std::vector<std::string> &command) {
    char go = 0;
    if (read(goFd, &go, 1) != 1) _exit(kExitNoRun);
    close(goFd);
    const sigset_t set = WatchedSignals();
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    std::vector<char *> argv;
    for (const std::string &a : command) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    fprintf(stderr, "kavisnap: hold: cannot run %s: %s\n", Printable(command[0]).c_str(),
            strerror(errno));
    _exit(errno == ENOENT ? kExitNotFound : kExitNoRun);
}

// hold VOL SNAP INITIATOR -- COMMAND ARGS: the hold is taken before the command starts and
// released after it ended; the command's status is the tool's.
int WatchCommand(const Hold &o, const std::vector<std::string> &command) {
    int go[2];
    if (pipe2(go, O_CLOEXEC) != 0) return Fail(o.json, "hold", strerror(errno));
    const pid_t child = fork();
    if (child < 0) return Fail(o.json, "hold", std::string("fork: ") + strerror(errno));
    if (child == 0) {
        close(go[1]);
        RunCommand(go[0], command);
    }
    close(go[0]);
    kavi::core::Fd goWrite(go[1]);
    kavi::core::Fd pidfd(PidfdOpen(child));
    ClearError();
    const int hold =
        KAVISnapHoldBound(o.volume.c_str(), o.snapshot.c_str(), o.initiator.c_str(), child);
    if (hold < 0 || !pidfd) {
        const int rc = FailLast(o.json, "hold");
        if (hold >= 0) KAVISnapHoldBoundRelease(hold, o.bootGrace);
        goWrite.reset();  // the child sees no go and ends without running anything
        waitpid(child, nullptr, 0);
        return rc;
    }
    const char byte = 1;
    const bool started = write(goWrite.get(), &byte, 1) == 1;
    goWrite.reset();
    if (started) Watch(pidfd.get(), child);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    ReleaseBoundSaid(hold, o);
    return started ? ExitStatusOf(status) : kExitFailed;
}

// hold VOL SNAP INITIATOR --while PID: held until PID ends.
int WatchPid(const Hold &o, int pid) {
    kavi::core::Fd pidfd(PidfdOpen(pid));
    if (!pidfd)
        return Fail(o.json, "hold",
                    "no process " + std::to_string(pid) + " to hold for: " + strerror(errno),
                    ERR_BAD_ARGUMENT);
    ClearError();
    const int hold =
        KAVISnapHoldBound(o.volume.c_str(), o.snapshot.c_str(), o.initiator.c_str(), pid);
    if (hold < 0) return FailLast(o.json, "hold");
    const int signo = Watch(pidfd.get(), 0);
    ReleaseBoundSaid(hold, o);
    return signo ? 128 + signo : kExitOk;
}

}  // namespace

std::string BoundInitiatorText(int pid, const std::string &name) {
    return "pid:" + std::to_string(pid) + ":" + name;
}

int BlockWatchedSignals() {
    const sigset_t set = WatchedSignals();
    return sigprocmask(SIG_BLOCK, &set, nullptr);
}

void SweepDeadHolders(const std::string &volume, int bootGrace, bool asJson) {
    kavi::core::List deleted(KAVCSzListAlloc(4));
    if (KAVISnapHoldSweep(volume.c_str(), bootGrace, nullptr, deleted.address()) < 0) {
        fprintf(stderr, "kavisnap: sweeping the holds of gone processes: %s\n",
                DescribeLastError().c_str());
        return;
    }
    if (!asJson)
        for (const std::string &n : kavi::core::Items(deleted.get()))
            printf("%s: deferred deletion done\n", Printable(n).c_str());
}

json FinishDeferred(const std::string &volume, int bootGrace, bool asJson) {
    kavi::core::List deleted(KAVCSzListAlloc(8));
    if (KAVISnapDeferredFinish(volume.c_str(), bootGrace, deleted.address()) < 0)
        fprintf(stderr, "kavisnap: deferred deletions: %s\n", DescribeLastError().c_str());
    const std::vector<std::string> names = kavi::core::Items(deleted.get());
    if (!asJson)
        for (const std::string &n : names)
            printf("%s: deferred deletion done\n", Printable(n).c_str());
    return names;
}

int HoldWhilePid(const Hold &hold, int pid) {
    if (int rc = RequireSnapshot(hold.volume, hold.snapshot, hold.json, "hold")) return rc;
    BlockWatchedSignals();
    return WatchPid(hold, pid);
}

int HoldWhileCommand(const Hold &hold, const std::vector<std::string> &command) {
    if (int rc = RequireSnapshot(hold.volume, hold.snapshot, hold.json, "hold")) return rc;
    BlockWatchedSignals();
    return WatchCommand(hold, command);
}

std::string BoundProcess(const std::string &vol, const std::string &snap,
                         const std::string &initiator, json *j) {
    *j = nullptr;
    if (initiator.rfind("pid:", 0) != 0) return "";
    const int alive = KAVISnapHoldBoundAlive(vol.c_str(), snap.c_str(), initiator.c_str());
    if (alive < 0) return "";
    const std::string pid = initiator.substr(4, initiator.find(':', 4) - 4);
    std::string comm = ReadFirstLine("/proc/" + pid + "/comm");
    *j = {{"pid", atoi(pid.c_str())}, {"alive", alive == 1}};
    if (alive == 1 && !comm.empty()) return pid + " (" + comm + ") alive";
    return pid + (alive == 1 ? " alive" : " gone, released by the next sweep");
}

int DeleteDeferred(const std::string &volume, const std::vector<std::string> &snapshots,
                   bool asJson) {
    if (int rc = RequireVolume(volume, asJson, "delete")) return rc;
    kavi::core::List list(KAVCSzListAlloc(static_cast<int>(snapshots.size()) + 1));
    kavi::core::MResult result(KAVCMResultAlloc());
    if (!list || !result) return Fail(asJson, "delete", "out of memory");
    for (const std::string &s : snapshots) KAVCSzListPush(list.address(), s.c_str());
    ClearError();
    const int rc = KAVISnapDeleteDeferred(volume.c_str(), list.get(), result.address());
    const int n = result ? KAVCMResultGetCount(result.get()) : -1;
    if (n != static_cast<int>(snapshots.size())) return FailLast(asJson, "delete");
    json arr = json::array();
    for (int i = 0; i < n; ++i) {
        int code = ERR_SYSTEM;
        KAVCMResultGetCoreErrorByIndex(result.get(), i, &code);
        const std::string &snap = snapshots[static_cast<size_t>(i)];
        HolderCounts holders;
        if (code == ERR_SNAPSHOT_LOCKED) HolderCountsOf(volume, snap, &holders);
        const bool deferred = code == ERR_SNAPSHOT_LOCKED;
        std::string why = deferred ? "held by " + HoldersText(holders) +
                                         "; deleted when its last hold is released"
                          : code ? DescribeCode(code)
                                 : "";
        arr.push_back({{"snapshot", snap},
                       {"deleted", code == 0},
                       {"deferred", deferred},
                       {"code", code && !deferred ? JsonCode(code) : json(nullptr)},
                       {"error", code && !deferred ? json(why) : json(nullptr)}});
        if (asJson) continue;
        if (code == 0)
            printf("%s: deleted\n", Printable(snap).c_str());
        else
            printf("%s: %s: %s\n", Printable(snap).c_str(),
                   deferred ? "deletion deferred" : "not deleted", why.c_str());
    }
    if (asJson) PrintJson({{"volume", volume}, {"ok", rc == 0}, {"results", arr}});
    return rc == 0 ? kExitOk : kExitFailed;
}

int CreateHeldSaid(const Hold &o, int whilePid, bool hidden, KAVCSzHash **attrs, char *name,
                   size_t cbName) {
    const int pid = whilePid > 0 ? whilePid : -1;
    kavi::core::Fd pidfd(pid > 0 ? PidfdOpen(pid) : -1);
    if (pid > 0 && !pidfd)
        return Fail(o.json, "create",
                    "no process " + std::to_string(pid) + " to hold for: " + strerror(errno),
                    ERR_BAD_ARGUMENT);
    if (pid > 0) BlockWatchedSignals();
    ClearError();
    const int rc =
        KAVISnapCreateHeld(o.volume.c_str(), o.initiator.c_str(), pid, attrs, name, cbName);
    if (rc < 0) return -1;
    if (o.json)
        PrintJson({{"volume", o.volume},
                   {"snapshot", name},
                   {"hidden", hidden},
                   {"held_by", pid > 0 ? BoundInitiatorText(pid, o.initiator) : o.initiator}});
    else
        printf("%s\n", name);
    fflush(stdout);
    if (pid <= 0) return kExitOk;
    const int signo = Watch(pidfd.get(), 0);
    Hold released = o;
    released.snapshot = name;
    ReleaseBoundSaid(rc, released);
    return signo ? 128 + signo : kExitOk;
}

}  // namespace kavi::tool
