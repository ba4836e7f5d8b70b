// SPDX-License-Identifier: LGPL-2.1-or-later
// kavisnap: the commands of replication with btrfs send and receive, over libkavisnappolicy.
//   send VOLUME SNAPSHOT [--parent SNAPSHOT]     one stream on standard output
//   receive VOLUME [--inventory] [--keep-privileges] [--idle-timeout SECONDS]
//                                                one stream from standard input
//   replicate VOLUME --to TARGET [--ssh HOST]    every snapshot the target lacks
// Progress goes to standard error only when it is a terminal. A failure prints the policy
// layer's own reason (KAVISnapPolicyErrText) with its code, and from send and receive the
// failure line after it (SayFailure), which the replicating side reads; arguments that are
// not safe to hand on are usage errors (status 2).
#include <errno.h>
#include <kavisnappolicy.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <kavicore.hpp>
#include <string>

#include "kavisnap.h"
#include "kavisnap_cli.h"
#include "kavisnap_json.h"

namespace kavi::tool {
namespace {

struct ReplicaOptions {
    bool json = false;
    bool dryRun = false;
    bool inventory = false;
    bool compress = false;  // replicate --compress, receive --decompress
    bool prune = false;     // replicate --prune-target, receive --prune
    std::string keep;
    unsigned long long rateLimit = 0;
    int idleTimeout = KAVI_SNAP_REPLICA_IDLE_TIMEOUT_DEFAULT;
    bool keepPrivileges = false;
    std::string volume;
    std::string snapshot;
    std::string parent;
    std::string to;
    std::string ssh;
    std::string sshConfig;
    std::string remoteKavisnap;  // "": this tool's own path
    std::string from;            // replicate --from [USER@]HOST:VOLUME
    bool list = false;           // send --list
    std::string moveBase;        // send --move-base INITIATOR
};

// A failed transfer, said for a person: the policy layer's reason (or, when it gave none,
// what the code means here), then the code itself. A reason relayed from the far side came
// without its code (the failure line carries that apart), so it is never named twice.
std::string TransferError(int code) {
    static const struct {
        int code;
        const char *meaning;
    } kMeanings[] = {
        {ERR_READ_FAILED, "the stream ended early or could not be read"},
        {ERR_WRITE_FAILED, "the receiving side went away"},
        {ERR_BAD_ARGUMENT, "refused: a damaged stream, or a name or argument that is not safe"},
        {ERR_SNAPSHOT_EXISTS, "the target holds that snapshot already"},
        {ERR_SNAPSHOT_NOT_FOUND, "a snapshot is missing (the parent on the target, or the source)"},
        {ERR_NO_SPACE, "the target volume is full"},
        {ERR_OUT_OF_RANGE, "the target holds its maximum of snapshots"},
        {ERR_EXEC_FAILED, "btrfs or ssh failed"},
    };
    std::string text = Printable(KAVISnapPolicyErrText());
    for (const auto &m : kMeanings)
        if (text.empty() && m.code == code) text = m.meaning;
    return text + ": " + DescribeCode(code);
}

int FailTransfer(bool asJson, const char *what) {
    const int code = KAVCErrGet();
    if (code == 0 && KAVISnapPolicyErrText()[0] == '\0') return FailLast(asJson, what);
    return Fail(asJson, what, TransferError(code), code);
}

// "1 device node, 2 set-uid/set-gid modes, 0 file capabilities"
std::string LeftOutText(const KAVISnapReplicaLeftOut &l) {
    return Counted(l.ullDeviceNodes, "device node", "device nodes") + ", " +
           Counted(l.ullSetIdModes, "set-uid/set-gid mode", "set-uid/set-gid modes") + ", " +
           Counted(l.ullCapabilities, "file capability", "file capabilities");
}

// The source's side of a pull: its snapshots, or its base lock moved.
int SendSide(const ReplicaOptions &o) {
    ClearError();
    if (o.list) {
        if (KAVISnapReplicaSourceInventory(o.volume.c_str(), STDOUT_FILENO) != 0)
            return FailTransfer(false, "send");
        return kExitOk;
    }
    if (o.snapshot.empty()) return Usage(false, "send", "--move-base needs SNAPSHOT");
    if (KAVISnapReplicaMoveBase(o.volume.c_str(), o.snapshot.c_str(), o.moveBase.c_str()) != 0)
        return FailTransfer(false, "send");
    return kExitOk;
}

int CmdSend(const ReplicaOptions &o) {
    // Only a --json before the command reaches here (send has none of its own); past this
    // point every message of send is text.
    if (o.json)
        return Usage(
            true, "send",
            "send writes a replication stream, never a JSON document: --json is not for it");
    // A volume that is not there has no snapshots to list: said, not an empty list.
    if (int rc = RequireVolume(o.volume, false, "send")) return rc;
    if (o.list || !o.moveBase.empty()) return SendSide(o);
    if (o.snapshot.empty()) return Usage(false, "send", "SNAPSHOT is required");
    if (isatty(STDOUT_FILENO))
        return Usage(false, "send",
                     "refusing to write a binary stream to a terminal (redirect it)");
    ClearError();
    if (KAVISnapReplicaSend(o.volume.c_str(), o.snapshot.c_str(),
                            o.parent.empty() ? nullptr : o.parent.c_str(), STDOUT_FILENO) != 0)
        return FailTransfer(false, "send");
    return kExitOk;
}

// The inventory as one JSON document: the lines the layer writes, read back from memory.
int InventoryJson(const ReplicaOptions &o) {
    kavi::core::Fd mem(memfd_create("kavisnap-inventory", MFD_CLOEXEC));
    if (mem.get() < 0)
        return Fail(true, "receive", std::string("memfd_create: ") + strerror(errno));
    if (KAVISnapReplicaInventory(o.volume.c_str(), mem.get()) != 0)
        return FailTransfer(true, "receive");
    std::string text;
    char buf[65536];
    ssize_t n;
    lseek(mem.get(), 0, SEEK_SET);
    while ((n = read(mem.get(), buf, sizeof(buf))) > 0) text.append(buf, static_cast<size_t>(n));
    json received = json::array(), deleted = json::array();
    for (size_t at = 0, end; at < text.size(); at = end + 1) {
        end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        const size_t sp = line.find(' '), sp2 = line.find(' ', sp + 1);
        if (sp == std::string::npos) continue;
        json item = {
            {"received_uuid", line.substr(0, sp)},
            {"snapshot", line.substr(sp + 1, sp2 == std::string::npos ? sp2 : sp2 - sp - 1)}};
        (sp2 == std::string::npos ? received : deleted).push_back(item);
    }
    PrintJson({{"volume", o.volume}, {"received", received}, {"deleted", deleted}});
    return kExitOk;
}

// The target's side of replicate --prune-target: its own policy, the base kept; one line
// per deletion and a summary, as prune says them.
int PruneHere(const ReplicaOptions &o) {
    std::unique_ptr<KAVISnapPolicyPlan, void (*)(KAVISnapPolicyPlan *)> plan(
        KAVISnapPolicyPlanAlloc(), KAVISnapPolicyPlanFree);
    kavi::core::MResult results(KAVCMResultAlloc());
    if (!plan || !results) return Fail(o.json, "receive", "out of memory");
    const int rc =
        KAVISnapReplicaPruneTarget(o.volume.c_str(), o.keep.empty() ? nullptr : o.keep.c_str(),
                                   time(nullptr), plan.get(), results.address());
    json deleted = json::array();
    int kept = 0;
    for (int i = 0; i < KAVISnapPolicyPlanCount(plan.get()); ++i) {
        const char *name = nullptr;
        int action = 0, code = 0;
        if (KAVISnapPolicyPlanEntry(plan.get(), i, &name, nullptr, &action, nullptr) != 0) continue;
        KAVCMResultGetCoreErrorByIndex(results.get(), i, &code);
        if (action == KAVI_SNAP_POLICY_DELETE && code == 0)
            deleted.push_back(name);
        else
            ++kept;
    }
    if (rc != 0) return FailTransfer(o.json, "receive");
    if (o.json) {
        PrintJson({{"volume", o.volume}, {"pruned", deleted}, {"kept", kept}});
        return kExitOk;
    }
    for (const auto &n : deleted) printf("%s: deleted\n", n.get<std::string>().c_str());
    printf("%s: %d kept, %zu deleted\n", o.volume.c_str(), kept, deleted.size());
    return kExitOk;
}

int CmdReceive(const ReplicaOptions &o) {
    if (int rc = RequireVolume(o.volume, o.json, "receive")) return rc;
    ClearError();
    if (o.inventory) {
        if (o.json) return InventoryJson(o);
        if (KAVISnapReplicaInventory(o.volume.c_str(), STDOUT_FILENO) != 0)
            return FailTransfer(false, "receive");
        return kExitOk;
    }
    if (o.prune) return PruneHere(o);
    char name[256] = "";
    KAVISnapReplicaLeftOut left{};
    const int flags = (o.keepPrivileges ? KAVI_SNAP_REPLICA_KEEP_PRIVILEGES : 0) |
                      (o.compress ? KAVI_SNAP_REPLICA_COMPRESS : 0);
    const int rc = KAVISnapReplicaReceiveWithIdleLimit(o.volume.c_str(), STDIN_FILENO, flags,
                                                       o.idleTimeout, name, sizeof(name), &left);
    // A name handed out with a failure: received and recorded, but what followed was refused.
    if (rc != 0 && name[0] == '\0') return FailTransfer(o.json, "receive");
    const bool leftOut = left.ullDeviceNodes + left.ullSetIdModes + left.ullCapabilities > 0;
    if (o.json) {
        json doc = {{"volume", o.volume},
                    {"snapshot", name},
                    {"privileges", o.keepPrivileges ? "kept" : "left out"},
                    {"left_out",
                     {{"device_nodes", left.ullDeviceNodes},
                      {"set_id_modes", left.ullSetIdModes},
                      {"capabilities", left.ullCapabilities}}}};
        if (rc != 0) {
            const int code = KAVCErrGet();
            doc["error"] = {
                {"command", "receive"}, {"message", TransferError(code)}, {"code", JsonCode(code)}};
        }
        PrintJson(doc);
    } else {
        printf("%s\n", name);
    }
    if (leftOut)
        fprintf(stderr, "kavisnap: receive: %s: left out %s (--keep-privileges keeps them)\n", name,
                LeftOutText(left).c_str());
    if (rc != 0) {
        const int code = KAVCErrGet();
        SayFailure("receive", TransferError(code), code);
        return kExitFailed;
    }
    return kExitOk;
}

// The tool itself, as the receiver for a target on this machine.
std::string SelfPath() {
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// Bytes and rate of the running transfer, rewritten in place on the terminal.
struct Progress {
    struct timespec start {};
    std::string snap;
    static void Show(const char *snap, unsigned long long bytes, void *ctx) {
        auto *p = static_cast<Progress *>(ctx);
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (p->snap != snap) {
            p->snap = snap;
            p->start = now;
        }
        double secs = (now.tv_sec - p->start.tv_sec) + (now.tv_nsec - p->start.tv_nsec) / 1e9;
        double mib = bytes / 1048576.0;
        fprintf(stderr, "\r%s: %.1f MiB  %.1f MiB/s   ", snap, mib, secs > 0 ? mib / secs : 0.0);
    }
};

// A plan or what was sent, as the output of replicate says it.
json PlanJson(const std::vector<std::string> &names, const std::vector<std::string> &bases,
              std::vector<std::vector<std::string>> *rows) {
    json plan = json::array();
    rows->push_back({"SNAPSHOT", "SEND", "PARENT"});
    for (size_t i = 0; i < names.size(); ++i) {
        const bool full = bases[i].empty();
        plan.push_back({{"snapshot", names[i]},
                        {"send", full ? "full" : "incremental"},
                        {"parent", full ? json(nullptr) : json(bases[i])}});
        rows->push_back({names[i], full ? "full" : "incremental", full ? "-" : bases[i]});
    }
    return plan;
}

// replicate --from HOST:VOLUME --to LOCAL: the remote's send into the receive here.
int CmdPull(const ReplicaOptions &o) {
    if (!o.volume.empty() || !o.ssh.empty() || o.compress || o.rateLimit || o.prune)
        return Usage(o.json, "replicate",
                     "--from takes no VOLUME, --ssh, --compress, --rate-limit or --prune-target");
    const size_t colon = o.from.find(':');
    if (colon == std::string::npos)
        return Usage(o.json, "replicate",
                     "--from is [USER@]HOST:VOLUME, not '" + Printable(o.from) + "'");
    const std::string host = o.from.substr(0, colon), volume = o.from.substr(colon + 1);
    if (int rc = RequireVolume(o.to, o.json, "replicate")) return rc;
    const std::string tool = o.remoteKavisnap.empty() ? SelfPath() : o.remoteKavisnap;
    KAVISnapReplicaTarget src{volume.c_str(), host.c_str(),
                              o.sshConfig.empty() ? nullptr : o.sshConfig.c_str(), tool.c_str()};
    ClearError();
    if (KAVISnapReplicaCheckTarget(&src) != 0)
        return Usage(o.json, "replicate", KAVISnapPolicyErrText());
    kavi::core::List snaps(KAVCSzListAlloc(64)), parents(KAVCSzListAlloc(64));
    if (!snaps || !parents) return Fail(o.json, "replicate", "out of memory");
    const int flags = o.keepPrivileges ? KAVI_SNAP_REPLICA_KEEP_PRIVILEGES : 0;
    const int rc = KAVISnapReplicaPull(&src, o.to.c_str(), flags, o.dryRun, snaps.address(),
                                       parents.address());
    std::vector<std::string> names = kavi::core::Items(snaps.get());
    if (rc != 0) {
        for (const std::string &n : names)
            fprintf(stderr, "kavisnap: replicate: received %s\n", n.c_str());
        return FailTransfer(o.json, "replicate");
    }
    std::vector<std::vector<std::string>> rows;
    const json plan = PlanJson(names, kavi::core::Items(parents.get()), &rows);
    const json source = {{"volume", volume}, {"host", host}};
    if (o.json && o.dryRun)
        PrintJson({{"source", source}, {"volume", o.to}, {"plan", plan}});
    else if (o.json)
        PrintJson({{"source", source}, {"volume", o.to}, {"received", names}});
    else if (o.dryRun)
        PrintTable(rows);
    else
        for (const std::string &n : names) printf("%s\n", n.c_str());
    return kExitOk;
}

int CmdReplicate(const ReplicaOptions &o) {
    if (!o.from.empty()) return CmdPull(o);
    if (o.volume.empty()) return Usage(o.json, "replicate", "VOLUME or --from is required");
    if (int rc = RequireVolume(o.volume, o.json, "replicate")) return rc;
    if (o.ssh.empty())
        if (int rc = RequireVolume(o.to, o.json, "replicate")) return rc;
    // The remote host is taken to be laid out as this one: its tool where this one is.
    const std::string receiver =
        o.ssh.empty() || o.remoteKavisnap.empty() ? SelfPath() : o.remoteKavisnap;
    KAVISnapReplicaTarget t{o.to.c_str(), o.ssh.empty() ? nullptr : o.ssh.c_str(),
                            o.sshConfig.empty() ? nullptr : o.sshConfig.c_str(), receiver.c_str()};
    json target = {{"volume", o.to}, {"host", o.ssh.empty() ? json(nullptr) : json(o.ssh)}};
    ClearError();
    // What replicate hands to ssh and to the receiver is checked before anything runs.
    if (KAVISnapReplicaCheckTarget(&t) != 0)
        return Usage(o.json, "replicate", KAVISnapPolicyErrText());
    if (o.dryRun) {
        kavi::core::List snaps(KAVCSzListAlloc(64)), parents(KAVCSzListAlloc(64));
        if (!snaps || !parents) return Fail(o.json, "replicate", "out of memory");
        if (KAVISnapReplicaPlan(o.volume.c_str(), &t, snaps.address(), parents.address()) != 0)
            return FailTransfer(o.json, "replicate");
        std::vector<std::vector<std::string>> rows;
        const json plan =
            PlanJson(kavi::core::Items(snaps.get()), kavi::core::Items(parents.get()), &rows);
        if (o.json)
            PrintJson({{"volume", o.volume}, {"target", target}, {"plan", plan}});
        else
            PrintTable(rows);
        return kExitOk;
    }
    kavi::core::List sent(KAVCSzListAlloc(64));
    if (!sent) return Fail(o.json, "replicate", "out of memory");
    Progress progress;
    const bool tty = isatty(STDERR_FILENO);
    const unsigned flags = (o.keepPrivileges ? KAVI_SNAP_REPLICA_KEEP_PRIVILEGES : 0u) |
                           (o.compress ? KAVI_SNAP_REPLICA_COMPRESS : 0u) |
                           (o.prune ? KAVI_SNAP_REPLICA_PRUNE_TARGET : 0u);
    const KAVISnapReplicaOptions options{o.rateLimit, flags};
    int rc = KAVISnapReplicaReplicateWith(
        o.volume.c_str(), &t, &options, tty ? Progress::Show : nullptr, &progress, sent.address());
    if (tty && !progress.snap.empty()) fprintf(stderr, "\n");
    std::vector<std::string> names = kavi::core::Items(sent.get());
    if (rc != 0) {
        // What arrived before the failure is on the target; say so before the error.
        for (const std::string &n : names)
            fprintf(stderr, "kavisnap: replicate: sent %s\n", n.c_str());
        return FailTransfer(o.json, "replicate");
    }
    if (o.json)
        PrintJson({{"volume", o.volume}, {"target", target}, {"sent", names}});
    else
        for (const std::string &n : names) printf("%s\n", n.c_str());
    return kExitOk;
}

// Arguments that can only be wrong are usage errors, refused before anything runs: a volume
// name as the snapshot library takes one, a host ssh cannot mistake for an option, an absolute
// path.
bool IsVolumeName(const std::string &s) {
    return !s.empty() && s != "." && s != ".." && s.size() <= 255 &&
           s.find('/') == std::string::npos;
}
std::string VolumeNameRefusal(const std::string &s) {
    return "a volume name is one path component (not empty, '.' or '..', no '/', at most 255 "
           "bytes), not '" +
           Printable(s) + "'";
}
bool IsHost(const std::string &s) { return !s.empty() && s[0] != '-'; }
std::string HostRefusal(const std::string &s) {
    return "a host is [USER@]HOST and may not begin with '-' (ssh would read it as an option), "
           "not '" +
           Printable(s) + "'";
}
bool IsAbsolute(const std::string &s) { return !s.empty() && s[0] == '/'; }
std::string AbsoluteRefusal(const std::string &s) {
    return "an absolute path is needed, not '" + Printable(s) + "'";
}

// A rate in bytes per second: digits, optionally followed by K, M or G (powers of 1024).
const CLI::Validator kRate(
    [](std::string &s) -> std::string {
        size_t digits = 0;
        while (digits < s.size() && isdigit(static_cast<unsigned char>(s[digits]))) ++digits;
        const std::string unit = s.substr(digits);
        const int shift = unit.empty()  ? 0
                          : unit == "K" ? 10
                          : unit == "M" ? 20
                          : unit == "G" ? 30
                                        : -1;
        errno = 0;
        const unsigned long long n =
            digits ? strtoull(s.substr(0, digits).c_str(), nullptr, 10) : 0;
        if (digits == 0 || digits > 12 || shift < 0 || n == 0 || errno != 0)
            return "a rate is a positive number of bytes per second, optionally followed by K, M "
                   "or G, not '" +
                   Printable(s) + "'";
        s = std::to_string(n << shift);
        return "";
    },
    "BYTES_PER_SEC");

void AddSend(CLI::App &app, int &status, const CLI::Validator &volumeName) {
    auto [send, s] =
        Command(app, "send", "write one replication stream of SNAPSHOT to standard output", status,
                CmdSend);
    AddVolume(send, s.volume)->check(volumeName);
    AddSnapshot(send, s.snapshot, "recorded and read-only; not with --list")->required(false);
    send->add_option("--parent", s.parent,
                     "send incrementally against this snapshot (the receiver must hold it)");
    send->add_flag("--list", s.list,
                   "instead: print 'STREAM_UUID NAME' per recorded snapshot (used by a pull)");
    send->add_option("--move-base", s.moveBase,
                     "instead: make SNAPSHOT the only one delete-locked by INITIATOR (used by a "
                     "pull)");
}

void AddReceive(CLI::App &app, int &status, const CLI::Validator &volumeName) {
    auto [receive, r] =
        Command(app, "receive",
                "receive one replication stream from standard input into VOLUME; prints its name",
                status, CmdReceive);
    AddVolume(receive, r.volume, "the target")->check(volumeName);
    receive->add_flag("--inventory", r.inventory,
                      "instead: remove unfinished transfers, then print 'RECEIVED_UUID NAME' per "
                      "received snapshot (used by replicate)");
    receive->add_flag(
        "--prune", r.prune,
        "instead: prune VOLUME with its own policy (as replicate --prune-target asks)");
    receive->add_option("--keep", r.keep,
                        "with --prune: the base of the next transfer, delete-locked during the "
                        "prune");
    receive->add_flag("--decompress", r.compress,
                      "the stream comes compressed with zstd (as replicate --compress sends it)");
    receive->add_flag("--keep-privileges", r.keepPrivileges,
                      "receive device nodes, set-uid/set-gid bits and file capabilities as sent "
                      "(only for a trusted sender of a system volume); without it they are left "
                      "out and counted");
    receive
        ->add_option("--idle-timeout", r.idleTimeout,
                     "give up when the sender sends nothing for SECONDS (default 300)")
        ->check(CLI::Range(1, 86400));
    AddJson(receive, r.json);
}

void AddReplicate(CLI::App &app, int &status, const CLI::Validator &volumeName) {
    const CLI::Validator absolute = ValueCheck("PATH", IsAbsolute, AbsoluteRefusal);
    auto [c, o] = Command(app, "replicate",
                          "send the snapshots of VOLUME newer than the newest one the target "
                          "holds, oldest first, each incremental from the one before",
                          status, CmdReplicate);
    AddVolume(c, o.volume, "the source (not with --from)")->required(false)->check(volumeName);
    c->add_option("--to", o.to, "target volume name")->required()->check(volumeName);
    c->add_option("--from", o.from,
                  "[USER@]HOST:VOLUME: pull that host's volume over ssh into --to on this host");
    c->add_option("--ssh", o.ssh, "[USER@]HOST: replicate to that host over ssh")
        ->check(ValueCheck("[USER@]HOST", IsHost, HostRefusal));
    c->add_option("--ssh-config", o.sshConfig,
                  "absolute path of an ssh configuration file (ssh -F)")
        ->check(absolute);
    c->add_option("--remote-kavisnap", o.remoteKavisnap,
                  "absolute path of kavisnap on the remote host (default: this tool's own path, " +
                      SelfPath() + ")")
        ->check(absolute);
    c->add_option("--rate-limit", o.rateLimit,
                  "send at most this many bytes of the stream per second (K, M, G: KiB, MiB, GiB)")
        ->transform(kRate);
    c->add_flag("--compress", o.compress,
                "compress the transfer with zstd (both sides need /usr/bin/zstd)");
    c->add_flag("--prune-target", o.prune,
                "after the transfers, prune the target with its own policy (its holds and the "
                "new base kept)");
    c->add_flag("--keep-privileges", o.keepPrivileges,
                "the target receives device nodes, set-uid/set-gid bits and file capabilities "
                "as sent (receive --keep-privileges)");
    c->add_flag("--dry-run", o.dryRun, "list what would be sent, send nothing");
    AddJson(c, o.json);
}

}  // namespace

void AddReplicationCommands(CLI::App &app, int &status) {
    const CLI::Validator volumeName = ValueCheck("VOLUME", IsVolumeName, VolumeNameRefusal);
    AddSend(app, status, volumeName);
    AddReceive(app, status, volumeName);
    AddReplicate(app, status, volumeName);
}

}  // namespace kavi::tool
