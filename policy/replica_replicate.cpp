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
#include <fcntl.h>
#include <kavilayout.h>
#include <kavisnappolicy.h>
#include <linux/btrfs.h>
#include <linux/btrfs_tree.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "audit.h"
#include "replica_send.h"
#include "replica_stream.h"
#include "replica_util.h"
#include "replica_volume.h"
#include "retention.h"

namespace kavi::policy::replica {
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
        Fail(ERR_BAD_ARGUMENT, kModule, __LINE__, "unsafe %s '%s': %s", what, shown.c_str(), rule);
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

// ssh running `words` on t's host, each word single-quoted for the remote shell.
std::vector<std::string> RemoteArgv(const KAVISnapReplicaTarget *t,
                                    const std::vector<std::string> &words) {
    std::string remote;
    for (const std::string &w : words) remote += (remote.empty() ? "" : " ") + ShellWord(w);
    std::vector<std::string> argv = {kSsh, "-o", "BatchMode=yes", "-T"};
    if (t->szSshConfig) argv.insert(argv.end(), {"-F", t->szSshConfig});
    argv.insert(argv.end(), {"--", t->szHost, remote});
    return argv;
}

// The argument vector that runs `kavisnap receive [extra] -- VOLUME` on the target.
std::vector<std::string> ReceiverCommand(const KAVISnapReplicaTarget *t,
                                         const std::vector<std::string> &extra) {
    std::vector<std::string> words = {t->szReceiver, "receive"};
    words.insert(words.end(), extra.begin(), extra.end());
    words.insert(words.end(), {"--", t->szVolume});
    return t->szHost ? RemoteArgv(t, words) : words;
}

// A failed command of the far side (receive, inventory, prune, or a pull's send): the code and
// reason its failure line gives; without one (ssh's own failure, a tool killed before it
// could say) its last lines on standard error with ERR_EXEC_FAILED.
int ReceiverFailed(int line, const Child &c, const char *what) {
    PeerFailure failure;
    int code = ERR_EXEC_FAILED;
    std::string reason;
    if (!ReadFailureLine(c.ErrorTail(kFailureLineMax + 1), &failure)) {
        reason = c.Errors();
    } else if (KnownCode(failure) != 0 || failure.code == 0) {
        code = failure.code != 0 ? failure.code : ERR_EXEC_FAILED;
        reason = failure.message;
    } else {
        char unknown[160];
        snprintf(unknown, sizeof(unknown), " (its code %s 0x%04X is not one this host knows)",
                 failure.name.c_str(), static_cast<unsigned>(failure.code));
        reason = failure.message + unknown;
    }
    Fail(code, kModule, line, "%s on the target failed (status %d): %s", what, c.Status(),
         reason.c_str());
    return -1;
}

// Runs argv, its standard output read into *text (at most kInventoryMax bytes).
int RunCapture(const std::vector<std::string> &argv, std::string *text, const char *what) {
    kavi::core::Fd in, outEnd;
    if (!MakePipe(&in, &outEnd)) {
        Fail(ERR_SYSTEM, kModule, __LINE__, "pipe: %s", strerror(errno));
        return -1;
    }
    Child c;
    if (!SpawnReported(&c, argv, -1, outEnd.get(), kModule, __LINE__)) return -1;
    outEnd.reset();
    char buf[65536];
    for (;;) {
        ssize_t r = read(in.get(), buf, sizeof(buf));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        text->append(buf, static_cast<size_t>(r));
        if (text->size() > kInventoryMax) break;
    }
    if (!c.Wait()) return ReceiverFailed(__LINE__, c, what);
    return 0;
}

// Lines "UUID NAME", or "UUID NAME deleted" for what a target's own policy deleted; every
// word checked, since it came from another program (perhaps another host).
int ParseInventory(const std::string &text, std::map<std::string, std::string> *out,
                   std::map<std::string, std::string> *deleted,
                   std::vector<std::pair<std::string, std::string>> *ordered = nullptr) {
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        std::string line = text.substr(at, nl == std::string::npos ? nl : nl - at);
        at = nl == std::string::npos ? text.size() : nl + 1;
        constexpr std::string_view kDeleted = " deleted";
        const bool gone =
            line.size() > kDeleted.size() &&
            line.compare(line.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0;
        if (gone) line.resize(line.size() - kDeleted.size());
        size_t sp = line.find(' ');
        if (sp == std::string::npos || !SafeUuid(line.substr(0, sp)) ||
            !SafeSnapshotName(line.substr(sp + 1))) {
            Fail(ERR_BAD_ARGUMENT, kModule, __LINE__, "an inventory is malformed");
            return -1;
        }
        if (!gone)
            (*out)[line.substr(0, sp)] = line.substr(sp + 1);
        else if (deleted)
            (*deleted)[line.substr(0, sp)] = line.substr(sp + 1);
        if (ordered && !gone) ordered->emplace_back(line.substr(sp + 1), line.substr(0, sp));
    }
    return 0;
}

// The target's received UUIDs (the inventory also sweeps what killed transfers left).
int FetchInventory(const KAVISnapReplicaTarget *t, std::map<std::string, std::string> *out,
                   std::map<std::string, std::string> *deleted = nullptr) {
    std::string text;
    if (RunCapture(ReceiverCommand(t, {"--inventory"}), &text, "the inventory") != 0) return -1;
    return ParseInventory(text, out, deleted);
}

// The identity of a volume's root: its file system's UUID and its subvolume's id, so that
// one subvolume under two names (a second bind mount) is seen as one. "" when unknown.
std::string RootIdentity(const char *vol) {
    const std::string root = kavi::storage::LayoutPath(KAVI_LAYOUT_VOLUME, vol);
    kavi::core::Fd fd(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return "";
    struct btrfs_ioctl_fs_info_args fs {};
    struct btrfs_ioctl_ino_lookup_args ino {};
    ino.objectid = BTRFS_FIRST_FREE_OBJECTID;  // the root directory: no privilege needed
    if (ioctl(fd.get(), BTRFS_IOC_FS_INFO, &fs) != 0 ||
        ioctl(fd.get(), BTRFS_IOC_INO_LOOKUP, &ino) != 0)
        return "";
    std::string id;
    char hex[3];
    for (unsigned char b : fs.fsid) {
        snprintf(hex, sizeof(hex), "%02x", b);
        id += hex;
    }
    return id + " subvolume " + std::to_string(ino.treeid);
}

// A volume sent into itself would receive its own snapshots under names it holds, or pile
// up copies of itself: refused before anything runs.
int RefuseSelf(const char *vol, const KAVISnapReplicaTarget *t) {
    if (t->szHost) return 0;
    const std::string from = RootIdentity(vol), to = RootIdentity(t->szVolume);
    if (strcmp(vol, t->szVolume) != 0 && (from.empty() || from != to)) return 0;
    return kavi::policy::Fail(
        ERR_BAD_ARGUMENT, kModule, __LINE__,
        std::string("refusing to replicate volume ") + vol + " to itself: " + t->szVolume +
            " is the same subvolume (file system " + (from.empty() ? "?" : from) + ")");
}

struct Plan {
    std::vector<std::string> snaps, parents;  // parents[i] "" for a full send
    std::string base;                         // the newest common snapshot, "" when none
};

std::string Listed(const std::vector<std::string> &names) {
    if (names.empty()) return "none";
    std::string text;
    for (const std::string &n : names) text += (text.empty() ? "" : ", ") + n;
    return text;
}

// No common base while the target holds received snapshots: a full send would start a
// second, unrelated chain there. Refused with what each side holds and the way on.
int RefuseNoBase(const char *vol, const KAVISnapReplicaTarget *t,
                 const std::map<std::string, std::string> &target,
                 const std::vector<std::string> &source) {
    std::vector<std::string> held;
    for (const auto &[uuid, name] : target) held.push_back(name);
    std::sort(held.begin(), held.end());
    const std::string where = t->szHost ? std::string(t->szHost) + ":" + t->szVolume : t->szVolume;
    return kavi::policy::Fail(
        ERR_SNAPSHOT_NOT_FOUND, kModule, __LINE__,
        std::string("no common base: no snapshot of volume ") + vol + " (" + Listed(source) +
            ") is on " + where + ", which holds received snapshots " + Listed(held) +
            " (matched by UUID, not by name); to start a new chain there, send one in full "
            "(kavisnap send " +
            vol + " " + source.front() + " | kavisnap receive " + t->szVolume +
            "), then replicate again; or replicate to an empty volume");
}

// (name, stream UUID) of each source snapshot, oldest first.
using SourceSnaps = std::vector<std::pair<std::string, std::string>>;

// The plan from both sides' lists, for a push and a pull alike.
int PlanFrom(const char *vol, const KAVISnapReplicaTarget *t, const SourceSnaps &source,
             const std::map<std::string, std::string> &target,
             const std::map<std::string, std::string> &deleted, Plan *plan) {
    size_t first = 0;
    std::vector<std::string> names;
    for (size_t i = 0; i < source.size(); ++i) {
        names.push_back(source[i].first);
        if (target.count(source[i].second)) {
            first = i + 1;
            plan->base = source[i].first;
        }
    }
    if (plan->base.empty() && !target.empty() && !names.empty())
        return RefuseNoBase(vol, t, target, names);
    // Only what is newer than the common base: an older snapshot the target lacks was pruned
    // there by its own policy and is not sent again.
    std::string parent = plan->base;
    for (size_t i = first; i < source.size(); ++i) {
        // Deleted there by the target's own policy: not sent again, the next one goes from
        // the one before.
        if (deleted.count(source[i].second)) continue;
        plan->snaps.push_back(names[i]);
        plan->parents.push_back(parent);
        parent = names[i];
    }
    return 0;
}

// This machine's snapshots of vol with their stream UUIDs, oldest first.
int LocalSource(const char *vol, SourceSnaps *out) {
    std::vector<std::string> names;
    if (!SnapshotNames(vol, &names)) {
        Fail(kCodeBelow, kModule, __LINE__, "cannot list the snapshots of volume %s", vol);
        return -1;
    }
    for (const std::string &name : names) {
        Snap snap;
        if (!LoadSnap(kModule, vol, name, &snap)) return -1;
        out->emplace_back(name, snap.streamUuid);
    }
    return 0;
}

int MakePlan(const char *vol, const KAVISnapReplicaTarget *t, Plan *plan) {
    if (RefuseSelf(vol, t) != 0) return -1;
    std::map<std::string, std::string> target, deleted;
    if (FetchInventory(t, &target, &deleted) != 0) return -1;
    SourceSnaps source;
    if (LocalSource(vol, &source) != 0) return -1;
    return PlanFrom(vol, t, source, target, deleted, plan);
}

// Makes `base` the only snapshot of the volume holding the initiator's lock: the new lock
// first, then the others released.
int MoveBaseLock(const char *vol, const std::string &base, const std::string &initiator) {
    unsigned int count = 0;
    if (KAVIVolumeSnapSysLockGet(vol, base.c_str(), initiator.c_str(), &count) < 0) count = 0;
    // A base deleted meanwhile must not keep a lock for a snapshot that is gone.
    if (count == 0 && kavi::policy::audit::HoldChecked(vol, base.c_str(), initiator.c_str()) != 0) {
        Fail(kCodeBelow, kModule, __LINE__, "cannot delete-lock the base %s of volume %s",
             base.c_str(), vol);
        return -1;
    }
    std::vector<std::string> names;
    if (!SnapshotNames(vol, &names)) return -1;
    for (const std::string &name : names) {
        if (name == base) continue;
        kavi::core::List holders(KAVCSzListAlloc(16));
        if (!holders ||
            KAVIVolumeSnapSysLockInitiatorList(vol, name.c_str(), holders.address()) < 0)
            continue;
        for (const std::string &h : kavi::core::Items(holders.get()))
            if (h == initiator &&
                KAVIVolumeSnapSysLockRemove(vol, name.c_str(), initiator.c_str()) != 1)
                Fail(kCodeBelow, kModule, __LINE__, "cannot release the old base %s of volume %s",
                     name.c_str(), vol);
    }
    return 0;
}

// Runs the receiver (through zstd when compressing) on a pipe whose write end is *into.
bool StartReceiver(const KAVISnapReplicaTarget *t, unsigned flags, Child *receiver, Child *zstd,
                   kavi::core::Fd *into) {
    const bool compress = (flags & KAVI_SNAP_REPLICA_COMPRESS) != 0;
    std::vector<std::string> extra;
    if (flags & KAVI_SNAP_REPLICA_KEEP_PRIVILEGES) extra.emplace_back("--keep-privileges");
    if (compress) extra.emplace_back("--decompress");
    kavi::core::Fd in, out;
    if (!MakePipe(&in, &out)) {
        Fail(ERR_SYSTEM, kModule, __LINE__, "pipe: %s", strerror(errno));
        return false;
    }
    std::vector<std::string> argv = ReceiverCommand(t, extra);
    if (!SpawnReported(receiver, argv, in.get(), -1, kModule, __LINE__)) return false;
    in.reset();
    if (!compress) {
        *into = std::move(out);
        return true;
    }
    kavi::core::Fd zin, zout;
    if (!MakePipe(&zin, &zout)) {
        Fail(ERR_SYSTEM, kModule, __LINE__, "pipe: %s", strerror(errno));
        return false;
    }
    // Level 3 with every core: cheap enough to keep up with a local disk.
    if (!SpawnReported(zstd, {ZstdTool(), "-q", "-c", "-3", "-T0"}, zin.get(), out.get(), kModule,
                       __LINE__, "zstd"))
        return false;
    *into = std::move(zout);
    return true;
}

// One transfer: the stream into the receiver's standard input.
int Transfer(const char *vol, const KAVISnapReplicaTarget *t, const KAVISnapReplicaOptions &o,
             const std::string &snap, const std::string &parent, KAVISnapReplicaProgressFn progress,
             void *ctx) {
    Child c, zstd;
    kavi::core::Fd out;
    const bool compress = (o.uFlags & KAVI_SNAP_REPLICA_COMPRESS) != 0;
    if (!StartReceiver(t, o.uFlags, &c, &zstd, &out)) return -1;
    int sent = SendStream(vol, snap.c_str(), parent.empty() ? nullptr : parent.c_str(), out.get(),
                          progress, ctx, o.ullRateLimit);
    out.reset();
    const bool packed = !compress || zstd.Wait();
    bool received = c.Wait();
    // A sender that failed on its own (not on the pipe) has the reason; otherwise the
    // receiver explains more than the broken pipe the sender saw.
    if (sent != 0 && KAVCErrGet() != ERR_WRITE_FAILED) return -1;
    if (!received) return ReceiverFailed(__LINE__, c, ("receiving " + snap).c_str());
    if (!packed) return ReceiverFailed(__LINE__, zstd, ("compressing " + snap).c_str());
    return sent;
}

// The target's own policy applied there, the base of the next transfer kept.
int PruneTarget(const KAVISnapReplicaTarget *t, const std::string &base) {
    std::vector<std::string> extra = {"--prune"};
    if (!base.empty()) extra.insert(extra.end(), {"--keep", base});
    std::vector<std::string> argv = ReceiverCommand(t, extra);
    Child c;
    if (!SpawnReported(&c, argv, -1, -1, kModule, __LINE__)) return -1;
    if (!c.Wait()) return ReceiverFailed(__LINE__, c, "the prune");
    return 0;
}

// After a failed transfer: what it left on the target goes (the inventory sweeps).
void SweepTarget(const KAVISnapReplicaTarget *t) {
    std::map<std::string, std::string> ignored;
    FailureKeeper keep;  // the transfer's failure is the one to report
    FetchInventory(t, &ignored);
}

// Compression needs zstd here; the receiver says so for its own side.
int CheckOptions(const KAVISnapReplicaOptions &o) {
    constexpr unsigned kKnown = KAVI_SNAP_REPLICA_KEEP_PRIVILEGES | KAVI_SNAP_REPLICA_COMPRESS |
                                KAVI_SNAP_REPLICA_PRUNE_TARGET;
    if ((o.uFlags & ~kKnown) != 0)
        return kavi::policy::Fail(ERR_BAD_ARGUMENT, kModule, __LINE__,
                                  "unknown replication flags " + std::to_string(o.uFlags));
    if ((o.uFlags & KAVI_SNAP_REPLICA_COMPRESS) && !ZstdTool())
        return kavi::policy::Fail(ERR_EXEC_FAILED, kModule, __LINE__,
                                  "cannot compress: zstd is not installed on this host "
                                  "(/usr/bin/zstd); install it or replicate without --compress");
    return 0;
}

int Replicate(const char *vol, const KAVISnapReplicaTarget *t, const KAVISnapReplicaOptions &o,
              KAVISnapReplicaProgressFn progress, void *ctx, KAVCSzList **sent) {
    SigpipeGuard sigpipe;
    if (CheckOptions(o) != 0) return -1;
    Plan plan;
    if (MakePlan(vol, t, &plan) != 0) return -1;
    const std::string initiator = BaseLockInitiator(t->szHost, t->szVolume);
    if (!plan.base.empty() && MoveBaseLock(vol, plan.base, initiator) != 0) return -1;
    for (size_t i = 0; i < plan.snaps.size(); ++i) {
        if (Transfer(vol, t, o, plan.snaps[i], plan.parents[i], progress, ctx) != 0) {
            SweepTarget(t);
            return -1;
        }
        if (KAVCSzListPush(sent, plan.snaps[i].c_str()) < 0) return -1;
        if (MoveBaseLock(vol, plan.snaps[i], initiator) != 0) return -1;
    }
    if (o.uFlags & KAVI_SNAP_REPLICA_PRUNE_TARGET)
        return PruneTarget(t, plan.snaps.empty() ? plan.base : plan.snaps.back());
    return 0;
}

// This volume's own inventory (sweeping what killed transfers left), as a target's is read.
int LocalInventory(const char *vol, std::map<std::string, std::string> *out,
                   std::map<std::string, std::string> *deleted) {
    kavi::core::Fd mem(memfd_create("kavisnap-inventory", MFD_CLOEXEC));
    if (!mem) {
        Fail(ERR_SYSTEM, kModule, __LINE__, "memfd_create: %s", strerror(errno));
        return -1;
    }
    if (KAVISnapReplicaInventory(vol, mem.get()) != 0) return -1;
    std::string text;
    char buf[65536];
    ssize_t n;
    lseek(mem.get(), 0, SEEK_SET);
    while ((n = read(mem.get(), buf, sizeof(buf))) > 0) text.append(buf, static_cast<size_t>(n));
    return ParseInventory(text, out, deleted);
}

// This host as the initiator of a pull's base lock names it; "localhost" when unsafe.
std::string ThisHost() {
    char name[256] = "";
    if (gethostname(name, sizeof(name) - 1) != 0 || !SafeHost(name)) return "localhost";
    return name;
}

// The remote `send --move-base`: the push's base-lock move, run where the source is.
int MoveRemoteBase(const KAVISnapReplicaTarget *src, const std::string &snap,
                   const std::string &initiator) {
    Child c;
    const std::vector<std::string> argv = RemoteArgv(
        src, {src->szReceiver, "send", "--move-base", initiator, "--", src->szVolume, snap});
    if (!SpawnReported(&c, argv, -1, -1, kModule, __LINE__)) return -1;
    if (!c.Wait()) return ReceiverFailed(__LINE__, c, ("moving the base lock to " + snap).c_str());
    return 0;
}

// One pulled transfer: the remote `send` into the confined receive here.
int PullOne(const KAVISnapReplicaTarget *src, const char *local, int flags, const std::string &snap,
            const std::string &parent) {
    std::vector<std::string> words = {src->szReceiver, "send"};
    if (!parent.empty()) words.insert(words.end(), {"--parent", parent});
    words.insert(words.end(), {"--", src->szVolume, snap});
    kavi::core::Fd in, out;
    if (!MakePipe(&in, &out)) {
        Fail(ERR_SYSTEM, kModule, __LINE__, "pipe: %s", strerror(errno));
        return -1;
    }
    Child sender;
    const std::vector<std::string> argv = RemoteArgv(src, words);
    if (!SpawnReported(&sender, argv, -1, out.get(), kModule, __LINE__)) return -1;
    out.reset();
    char name[256] = "";
    const int rc = KAVISnapReplicaReceiveWithIdleLimit(local, in.get(), flags,
                                                       KAVI_SNAP_REPLICA_IDLE_TIMEOUT_DEFAULT, name,
                                                       sizeof(name), nullptr);
    in.reset();
    const int code = KAVCErrGet();
    const bool sent = sender.Wait();
    // A refusal here has the reason; a short stream is better explained by a failed sender.
    if (rc != 0 && (sent || code != ERR_READ_FAILED)) return -1;
    if (!sent) return ReceiverFailed(__LINE__, sender, ("sending " + snap).c_str());
    return rc;
}

int Pull(const KAVISnapReplicaTarget *src, const char *local, int flags, bool dryRun,
         KAVCSzList **snaps, KAVCSzList **parents) {
    SigpipeGuard sigpipe;
    std::string text;
    std::map<std::string, std::string> sourceIds, target, deleted;
    SourceSnaps source;
    if (RunCapture(RemoteArgv(src, {src->szReceiver, "send", "--list", "--", src->szVolume}), &text,
                   "listing the source") != 0 ||
        ParseInventory(text, &sourceIds, nullptr, &source) != 0 ||
        LocalInventory(local, &target, &deleted) != 0)
        return -1;
    const KAVISnapReplicaTarget here{local, nullptr, nullptr, src->szReceiver};
    Plan plan;
    if (PlanFrom(src->szVolume, &here, source, target, deleted, &plan) != 0) return -1;
    const std::string initiator = BaseLockInitiator(ThisHost().c_str(), local);
    if (!dryRun && !plan.base.empty() && MoveRemoteBase(src, plan.base, initiator) != 0) return -1;
    for (size_t i = 0; i < plan.snaps.size(); ++i) {
        if (!dryRun && PullOne(src, local, flags, plan.snaps[i], plan.parents[i]) != 0) {
            FailureKeeper keep;  // the transfer's failure is the one to report
            std::map<std::string, std::string> ignored, ignoredDeleted;
            LocalInventory(local, &ignored, &ignoredDeleted);
            return -1;
        }
        if (KAVCSzListPush(snaps, plan.snaps[i].c_str()) < 0 ||
            KAVCSzListPush(parents, plan.parents[i].c_str()) < 0)
            return -1;
        if (!dryRun && MoveRemoteBase(src, plan.snaps[i], initiator) != 0) return -1;
    }
    return 0;
}

}  // namespace
}  // namespace kavi::policy::replica

using kavi::policy::Fail;
using kavi::policy::kCodeBelow;

extern "C" int KAVISnapReplicaSourceInventory(const char *szVolName, int iFd) {
    using namespace kavi::policy::replica;
    return kavi::policy::Guard(kModule, -1, [&]() -> int {
        POLICY_CHECK(szVolName != nullptr && iFd >= 0,
                     "Invalid argument (szVolName != nullptr && iFd >= 0)");
        SourceSnaps source;
        if (LocalSource(szVolName, &source) != 0) return -1;
        std::string text;
        for (const auto &[name, uuid] : source) text += uuid + " " + name + "\n";
        if (!WriteFull(iFd, text.data(), text.size())) {
            Fail(ERR_WRITE_FAILED, kModule, __LINE__, "write: %s", strerror(errno));
            return -1;
        }
        return 0;
    });
}

extern "C" int KAVISnapReplicaMoveBase(const char *szVolName, const char *szSnapName,
                                       const char *szInitiator) {
    using namespace kavi::policy::replica;
    return kavi::policy::Guard(kModule, -1, [&]() -> int {
        POLICY_CHECK(szVolName != nullptr && SafeVolumeName(szVolName),
                     "Invalid argument (szVolName != nullptr && SafeVolumeName(szVolName))");
        POLICY_CHECK(szSnapName != nullptr && SafeSnapshotName(szSnapName),
                     "Invalid argument (szSnapName != nullptr && SafeSnapshotName(szSnapName))");
        POLICY_CHECK(szInitiator != nullptr && szInitiator[0] != '\0' && SafeAttrValue(szInitiator),
                     "Invalid argument (szInitiator != nullptr && szInitiator[0] != '\0' && "
                     "SafeAttrValue(szInitiator))");
        return MoveBaseLock(szVolName, szSnapName, szInitiator);
    });
}

extern "C" int KAVISnapReplicaPull(const KAVISnapReplicaTarget *pSource, const char *szLocalVolume,
                                   int iFlags, int blDryRun, KAVCSzList **ppListSnap,
                                   KAVCSzList **ppListParent) {
    using namespace kavi::policy::replica;
    return kavi::policy::Guard(kModule, -1, [&]() -> int {
        if (!ValidTarget(pSource)) return -1;
        POLICY_CHECK(pSource->szHost, "a pull needs the source's ssh host");
        POLICY_CHECK(szLocalVolume && SafeVolumeName(szLocalVolume), "unsafe local volume name");
        POLICY_CHECK((iFlags & ~KAVI_SNAP_REPLICA_KEEP_PRIVILEGES) == 0,
                     "Invalid argument ((iFlags & ~KAVI_SNAP_REPLICA_KEEP_PRIVILEGES) == 0)");
        POLICY_CHECK(ppListSnap != nullptr && *ppListSnap != nullptr,
                     "Invalid argument (ppListSnap != nullptr && *ppListSnap != nullptr)");
        POLICY_CHECK(ppListParent != nullptr && *ppListParent != nullptr,
                     "Invalid argument (ppListParent != nullptr && *ppListParent != nullptr)");
        return Pull(pSource, szLocalVolume, iFlags, blDryRun != 0, ppListSnap, ppListParent);
    });
}

extern "C" int KAVISnapReplicaCheckTarget(const KAVISnapReplicaTarget *pTarget) {
    using namespace kavi::policy::replica;
    return kavi::policy::Guard(kModule, -1, [&]() -> int { return ValidTarget(pTarget) ? 0 : -1; });
}

extern "C" int KAVISnapReplicaPlan(const char *szVolName, const KAVISnapReplicaTarget *pTarget,
                                   KAVCSzList **ppListSnap, KAVCSzList **ppListParent) {
    using namespace kavi::policy::replica;
    return kavi::policy::Guard(kModule, -1, [&]() -> int {
        POLICY_CHECK(szVolName != nullptr, "Invalid argument (szVolName != nullptr)");
        if (!ValidTarget(pTarget)) return -1;
        POLICY_CHECK(ppListSnap != nullptr && *ppListSnap != nullptr,
                     "Invalid argument (ppListSnap != nullptr && *ppListSnap != nullptr)");
        POLICY_CHECK(ppListParent != nullptr && *ppListParent != nullptr,
                     "Invalid argument (ppListParent != nullptr && *ppListParent != nullptr)");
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
    using namespace kavi::policy::replica;
    return kavi::policy::Guard(kModule, -1, [&]() -> int {
        POLICY_CHECK(szVolName != nullptr, "Invalid argument (szVolName != nullptr)");
        if (!ValidTarget(pTarget)) return -1;
        POLICY_CHECK(ppListSent != nullptr && *ppListSent != nullptr,
                     "Invalid argument (ppListSent != nullptr && *ppListSent != nullptr)");
        return Replicate(szVolName, pTarget, KAVISnapReplicaOptions{0, 0}, pfnProgress, pCtx,
                         ppListSent);
    });
}

extern "C" int KAVISnapReplicaReplicateEx(const char *szVolName,
                                          const KAVISnapReplicaTarget *pTarget, int iFlags,
                                          KAVISnapReplicaProgressFn pfnProgress, void *pCtx,
                                          KAVCSzList **ppListSent) {
    using namespace kavi::policy::replica;
    return kavi::policy::Guard(kModule, -1, [&]() -> int {
        POLICY_CHECK(szVolName != nullptr, "Invalid argument (szVolName != nullptr)");
        if (!ValidTarget(pTarget)) return -1;
        POLICY_CHECK((iFlags & ~KAVI_SNAP_REPLICA_KEEP_PRIVILEGES) == 0,
                     "Invalid argument ((iFlags & ~KAVI_SNAP_REPLICA_KEEP_PRIVILEGES) == 0)");
        POLICY_CHECK(ppListSent != nullptr && *ppListSent != nullptr,
                     "Invalid argument (ppListSent != nullptr && *ppListSent != nullptr)");
        return Replicate(szVolName, pTarget,
                         KAVISnapReplicaOptions{0, static_cast<unsigned>(iFlags)}, pfnProgress,
                         pCtx, ppListSent);
    });
}

extern "C" int KAVISnapReplicaReplicateWith(const char *szVolName,
                                            const KAVISnapReplicaTarget *pTarget,
                                            const KAVISnapReplicaOptions *pOptions,
                                            KAVISnapReplicaProgressFn pfnProgress, void *pCtx,
                                            KAVCSzList **ppListSent) {
    using namespace kavi::policy::replica;
    return kavi::policy::Guard(kModule, -1, [&]() -> int {
        POLICY_CHECK(szVolName != nullptr, "Invalid argument (szVolName != nullptr)");
        if (!ValidTarget(pTarget)) return -1;
        POLICY_CHECK(pOptions != nullptr, "Invalid argument (pOptions != nullptr)");
        POLICY_CHECK(ppListSent != nullptr && *ppListSent != nullptr,
                     "Invalid argument (ppListSent != nullptr && *ppListSent != nullptr)");
        return Replicate(szVolName, pTarget, *pOptions, pfnProgress, pCtx, ppListSent);
    });
}
