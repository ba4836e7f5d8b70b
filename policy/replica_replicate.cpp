// SPDX-License-Identifier: LGPL-2.1-or-later
// Replicating a volume to a target: the plan (KAVISnapReplicaPlan) and its transfers
// (KAVISnapReplicaReplicate). The receiving side is always the kavisnap tool's `receive`,
// run as a child: directly for a target on this machine, through ssh for another host, so
// both take the same path. The inventory and the sweep after a failure are its
// `receive --inventory`.
//
// Safe forms: ssh is run without a shell, with BatchMode, the host after "--" (and never
// starting with '-'); the remote command line is read by the remote user's shell, so every
// word of it is single-quoted (the tool path checked against a strict set, the volume any
// name the snapshot library accepts, after "--" so that it is never read as an option).
//
// Invariants: after a transfer the source's base lock moves by taking the new one before
// releasing the old, so the chain always has a protected common base; a failed transfer is
// followed by a sweep of the target.
#include <errno.h>
#include <kavisnappolicy.h>
#include <string.h>
#include <unistd.h>

#include <map>

#include "audit.h"
#include "replica_send.h"
#include "replica_util.h"
#include "replica_volume.h"

namespace kavi::replica {
namespace {

constexpr char kModule[] = "replica_replicate";
constexpr char kSsh[] = "/usr/bin/ssh";
constexpr size_t kInventoryMax = 16 << 20;

// false, reported with the argument that is not safe, unless every field of t is.
bool ValidTarget(const KAVISnapReplicaTarget *t) {
    auto refuse = [](const char *what, const char *value, const char *rule) {
        std::string shown = value ? value : "(none)";
        for (char &c : shown)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
        Report(kModule, __LINE__, ERR_BAD_ARGUMENT, "unsafe %s '%s': %s", what, shown.c_str(),
               rule);
        return false;
    };
    if (!t) return refuse("target", nullptr, "none given");
    if (!t->szVolume || !SafeVolumeName(t->szVolume))
        return refuse("target volume", t->szVolume,
                      "a volume name is one path component, not empty, '.' or '..', no '/', at "
                      "most 255 bytes");
    if (t->szHost && !SafeHost(t->szHost))
        return refuse("ssh host", t->szHost,
                      "a host is [USER@]HOST of letters, digits, '.', '_', '-' and ':', not "
                      "starting with '-'");
    if (t->szSshConfig && !SafeAbsolutePath(t->szSshConfig))
        return refuse("ssh configuration", t->szSshConfig,
                      "an absolute path of letters, digits, '.', '_', '+' and '-', no '..'");
    if (!t->szReceiver || !SafeAbsolutePath(t->szReceiver))
        return refuse("receiving tool path", t->szReceiver,
                      "an absolute path of letters, digits, '.', '_', '+' and '-', no '..'");
    return true;
}

// The argument vector that runs `kavisnap receive [extra] -- VOLUME` on the target.
std::vector<std::string> ReceiverCommand(const KAVISnapReplicaTarget *t,
                                         const std::vector<std::string> &extra) {
    std::vector<std::string> words = {t->szReceiver, "receive"};
    words.insert(words.end(), extra.begin(), extra.end());
    words.insert(words.end(), {"--", t->szVolume});
    if (!t->szHost) return words;
    std::string remote;
    for (const std::string &w : words) remote += (remote.empty() ? "" : " ") + ShellWord(w);
    std::vector<std::string> argv = {kSsh, "-o", "BatchMode=yes", "-T"};
    if (t->szSshConfig) argv.insert(argv.end(), {"-F", t->szSshConfig});
    argv.insert(argv.end(), {"--", t->szHost, remote});
    return argv;
}

// The code a failed receiver named in its message "... (ERR_NAME 0xHHHH)", else
// ERR_EXEC_FAILED.
int CodeOf(const std::string &errors) {
    size_t at = errors.rfind(" 0x");
    if (at == std::string::npos || errors.find("(ERR_") == std::string::npos)
        return ERR_EXEC_FAILED;
    int code = static_cast<int>(strtol(errors.c_str() + at + 3, nullptr, 16));
    return KAVCErrName(code) && code != 0 ? code : ERR_EXEC_FAILED;
}

int ReceiverFailed(int line, const Child &c, const char *what) {
    std::string errors = c.Errors();
    Report(kModule, line, CodeOf(errors), "%s on the target failed (status %d): %s", what,
           c.Status(), errors.c_str());
    return -1;
}

// The target's received UUIDs (the inventory also sweeps what killed transfers left).
int FetchInventory(const KAVISnapReplicaTarget *t, std::map<std::string, std::string> *out) {
    kavi::Fd in, outEnd;
    if (!MakePipe(&in, &outEnd)) {
        Report(kModule, __LINE__, ERR_SYSTEM, "pipe: %s", strerror(errno));
        return -1;
    }
    Child c;
    std::vector<std::string> argv = ReceiverCommand(t, {"--inventory"});
    if (!c.Spawn(argv, -1, outEnd.get())) {
        Report(kModule, __LINE__, ERR_EXEC_FAILED, "cannot run %s: %s", argv[0].c_str(),
               strerror(errno));
        return -1;
    }
    outEnd.reset();
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t r = read(in.get(), buf, sizeof(buf));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        text.append(buf, static_cast<size_t>(r));
        if (text.size() > kInventoryMax) break;
    }
    if (!c.Wait()) return ReceiverFailed(__LINE__, c, "the inventory");
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        std::string line = text.substr(at, nl == std::string::npos ? nl : nl - at);
        at = nl == std::string::npos ? text.size() : nl + 1;
        size_t sp = line.find(' ');
        if (sp == std::string::npos || !SafeUuid(line.substr(0, sp)) ||
            !SafeSnapshotName(line.substr(sp + 1))) {
            Report(kModule, __LINE__, ERR_BAD_ARGUMENT, "the target's inventory is malformed");
            return -1;
        }
        (*out)[line.substr(0, sp)] = line.substr(sp + 1);
    }
    return 0;
}

struct Plan {
    std::vector<std::string> snaps, parents;  // parents[i] "" for a full send
    std::string base;                         // the newest common snapshot, "" when none
};

int MakePlan(const char *vol, const KAVISnapReplicaTarget *t, Plan *plan) {
    std::map<std::string, std::string> target;
    if (FetchInventory(t, &target) != 0) return -1;
    std::vector<std::string> names;
    if (!SnapshotNames(vol, &names)) {
        Report(kModule, __LINE__, 0, "cannot list the snapshots of volume %s", vol);
        return -1;
    }
    std::vector<Snap> snaps(names.size());
    size_t first = 0;
    for (size_t i = 0; i < names.size(); ++i) {
        if (!LoadSnap(kModule, vol, names[i], &snaps[i])) return -1;
        if (target.count(snaps[i].streamUuid)) {
            first = i + 1;
            plan->base = names[i];
        }
    }
    // Only what is newer than the common base: an older snapshot the target lacks was pruned
    // there by its own policy and is not sent again.
    std::string parent = plan->base;
    for (size_t i = first; i < names.size(); ++i) {
        plan->snaps.push_back(names[i]);
        plan->parents.push_back(parent);
        parent = names[i];
    }
    return 0;
}

// Makes `base` the only snapshot of the volume holding the initiator's lock: the new lock
// first, then the others released.
int MoveBaseLock(const char *vol, const std::string &base, const std::string &initiator) {
    unsigned int count = 0;
    if (KAVIVolumeSnapSysLockGet(vol, base.c_str(), initiator.c_str(), &count) < 0) count = 0;
    // A base deleted meanwhile must not keep a lock for a snapshot that is gone.
    if (count == 0 && kavi::audit::HoldChecked(vol, base.c_str(), initiator.c_str()) != 0) {
        Report(kModule, __LINE__, 0, "cannot delete-lock the base %s of volume %s", base.c_str(),
               vol);
        return -1;
    }
    std::vector<std::string> names;
    if (!SnapshotNames(vol, &names)) return -1;
    for (const std::string &name : names) {
        if (name == base) continue;
        kavi::List holders(KAVCSzListAlloc(16));
        if (!holders ||
            KAVIVolumeSnapSysLockInitiatorList(vol, name.c_str(), holders.address()) < 0)
            continue;
        for (const std::string &h : kavi::Items(holders.get()))
            if (h == initiator &&
                KAVIVolumeSnapSysLockRemove(vol, name.c_str(), initiator.c_str()) != 1)
                Report(kModule, __LINE__, 0, "cannot release the old base %s of volume %s",
                       name.c_str(), vol);
    }
    return 0;
}

// One transfer: the stream into the receiver's standard input.
int Transfer(const char *vol, const KAVISnapReplicaTarget *t, int flags, const std::string &snap,
             const std::string &parent, KAVISnapReplicaProgressFn progress, void *ctx) {
    kavi::Fd in, out;
    if (!MakePipe(&in, &out)) {
        Report(kModule, __LINE__, ERR_SYSTEM, "pipe: %s", strerror(errno));
        return -1;
    }
    Child c;
    std::vector<std::string> argv = ReceiverCommand(
        t, flags & KAVI_SNAP_REPLICA_KEEP_PRIVILEGES ? std::vector<std::string>{"--keep-privileges"}
                                                     : std::vector<std::string>{});
    if (!c.Spawn(argv, in.get(), -1)) {
        Report(kModule, __LINE__, ERR_EXEC_FAILED, "cannot run %s: %s", argv[0].c_str(),
               strerror(errno));
        return -1;
    }
    in.reset();
    int sent = SendStream(vol, snap.c_str(), parent.empty() ? nullptr : parent.c_str(), out.get(),
                          progress, ctx);
    out.reset();
    bool received = c.Wait();
    // A sender that failed on its own (not on the pipe) has the reason; otherwise the
    // receiver explains more than the broken pipe the sender saw.
    if (sent != 0 && KAVCErrGet() != ERR_WRITE_FAILED) return -1;
    if (!received) return ReceiverFailed(__LINE__, c, ("receiving " + snap).c_str());
    return sent;
}

// After a failed transfer: what it left on the target goes (the inventory sweeps).
void SweepTarget(const KAVISnapReplicaTarget *t) {
    std::map<std::string, std::string> ignored;
    ErrorKeeper keep;  // the transfer's failure is the one to report
    FetchInventory(t, &ignored);
}

int Replicate(const char *vol, const KAVISnapReplicaTarget *t, int flags,
              KAVISnapReplicaProgressFn progress, void *ctx, KAVCSzList **sent) {
    SigpipeGuard sigpipe;
    Plan plan;
    if (MakePlan(vol, t, &plan) != 0) return -1;
    const std::string initiator = BaseLockInitiator(t->szHost, t->szVolume);
    if (!plan.base.empty() && MoveBaseLock(vol, plan.base, initiator) != 0) return -1;
    for (size_t i = 0; i < plan.snaps.size(); ++i) {
        if (Transfer(vol, t, flags, plan.snaps[i], plan.parents[i], progress, ctx) != 0) {
            SweepTarget(t);
            return -1;
        }
        if (KAVCSzListPush(sent, plan.snaps[i].c_str()) < 0) return -1;
        if (MoveBaseLock(vol, plan.snaps[i], initiator) != 0) return -1;
    }
    return 0;
}

}  // namespace
}  // namespace kavi::replica

extern "C" int KAVISnapReplicaCheckTarget(const KAVISnapReplicaTarget *pTarget) {
    using namespace kavi::replica;
    ClearReport();
    return ValidTarget(pTarget) ? 0 : -1;
}

extern "C" int KAVISnapReplicaPlan(const char *szVolName, const KAVISnapReplicaTarget *pTarget,
                                   KAVCSzList **ppListSnap, KAVCSzList **ppListParent) {
    using namespace kavi::replica;
    REPLICA_CHECK(kModule, szVolName != nullptr);
    if (!ValidTarget(pTarget)) return -1;
    REPLICA_CHECK(kModule, ppListSnap != nullptr && *ppListSnap != nullptr);
    REPLICA_CHECK(kModule, ppListParent != nullptr && *ppListParent != nullptr);
    return Guarded(kModule, [&] {
        Plan plan;
        if (MakePlan(szVolName, pTarget, &plan) != 0) return -1;
        for (size_t i = 0; i < plan.snaps.size(); ++i)
            if (KAVCSzListPush(ppListSnap, plan.snaps[i].c_str()) < 0 ||
                KAVCSzListPush(ppListParent, plan.parents[i].c_str()) < 0)
                return -1;
        return 0;
    });
}

extern "C" int KAVISnapReplicaReplicate(const char *szVolName, const KAVISnapReplicaTarget *pTarget,
                                        KAVISnapReplicaProgressFn pfnProgress, void *pCtx,
                                        KAVCSzList **ppListSent) {
    using namespace kavi::replica;
    REPLICA_CHECK(kModule, szVolName != nullptr);
    if (!ValidTarget(pTarget)) return -1;
    REPLICA_CHECK(kModule, ppListSent != nullptr && *ppListSent != nullptr);
    return Guarded(kModule,
                   [&] { return Replicate(szVolName, pTarget, 0, pfnProgress, pCtx, ppListSent); });
}

extern "C" int KAVISnapReplicaReplicateEx(const char *szVolName,
                                          const KAVISnapReplicaTarget *pTarget, int iFlags,
                                          KAVISnapReplicaProgressFn pfnProgress, void *pCtx,
                                          KAVCSzList **ppListSent) {
    using namespace kavi::replica;
    REPLICA_CHECK(kModule, szVolName != nullptr);
    if (!ValidTarget(pTarget)) return -1;
    REPLICA_CHECK(kModule, (iFlags & ~KAVI_SNAP_REPLICA_KEEP_PRIVILEGES) == 0);
    REPLICA_CHECK(kModule, ppListSent != nullptr && *ppListSent != nullptr);
    return Guarded(kModule, [&] {
        return Replicate(szVolName, pTarget, iFlags, pfnProgress, pCtx, ppListSent);
    });
}
