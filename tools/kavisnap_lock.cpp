// SPDX-License-Identifier: LGPL-2.1-or-later
// kavisnap: the delete-lock commands: hold, release, drop and holds, over the policy layer
// (which looks again after a hold and finishes a deferred deletion at the last release) and
// the public API. A hold bound to a process is watched by kavisnap_hold.cpp.
#include <kavisnappolicy.h>
#include <kavivolumesnapshot.h>
#include <stdio.h>
#include <string.h>

#include <nlohmann/json.hpp>

#include "kavisnap.h"
#include "kavisnap_cli.h"
#include "kavisnap_json.h"

namespace kavi::tool {

namespace {

struct LockOptions {
    bool json = false;
    std::string volume;
    std::string snapshot;
    std::string initiator;
    int bootGrace = -1;                // -1 the policy layer's default
    int whilePid = 0;                  // hold --while
    std::vector<std::string> command;  // hold ... -- COMMAND ARGS
};

// What a lock command hands to the library: the snapshot and (but for holds) the initiator.
Request LockRequest(const LockOptions &o, const char *what) {
    Request request{
        what, o.json, o.volume, {{"snapshot name", o.snapshot, Argument::kSnapshotName}}, {}};
    if (strcmp(what, "holds") != 0)
        request.arguments.push_back({"initiator", o.initiator, Argument::kKey});
    return request;
}

Hold HoldOf(const LockOptions &o) {
    return {o.json, o.volume, o.snapshot, o.initiator, o.bootGrace};
}

// The initiator's count after a change, as the JSON document of the lock commands.
int CountDone(const LockOptions &o) {
    if (!o.json) return kExitOk;
    unsigned count = 0;
    if (KAVIVolumeSnapSysLockGet(o.volume.c_str(), o.snapshot.c_str(), o.initiator.c_str(),
                                 &count) < 0)
        count = 0;
    PrintJson({{"snapshot", o.snapshot}, {"initiator", o.initiator}, {"count", count}});
    return kExitOk;
}

// release and drop of an initiator that holds no lock fail alike: nothing was released, and
// a script that released a lock it never had should hear of it.
int RequireHolder(const LockOptions &o, const char *what) {
    unsigned count = 0;
    ClearError();
    if (KAVIVolumeSnapSysLockGet(o.volume.c_str(), o.snapshot.c_str(), o.initiator.c_str(),
                                 &count) < 0) {
        const int code = KAVCErrGet();
        if (code != ERR_SECTION_NOT_FOUND && code != ERR_KEY_NOT_FOUND && code != 0)
            return FailLast(LockRequest(o, what));
        count = 0;
    }
    if (count > 0) return kExitOk;
    return Fail(o.json, what,
                "'" + Printable(o.initiator) + "' holds no delete lock on " +
                    Printable(o.snapshot) + " (kavisnap holds " + Printable(o.volume) + " " +
                    Printable(o.snapshot) + " lists the holders)",
                ERR_KEY_NOT_FOUND);
}

// release and drop through the policy layer, which finishes a deferred deletion.
int ReleaseThroughPolicy(const LockOptions &o, bool all) {
    ClearError();
    const int rc = KAVISnapHoldRelease(o.volume.c_str(), o.snapshot.c_str(), o.initiator.c_str(),
                                       all, o.bootGrace);
    if (rc < 0) return FailLast(LockRequest(o, all ? "drop" : "release"));
    if (!o.json) {
        if (rc == 1) printf("%s: deferred deletion done\n", Printable(o.snapshot).c_str());
        return kExitOk;
    }
    unsigned count = 0;
    if (rc == 1 || KAVIVolumeSnapSysLockGet(o.volume.c_str(), o.snapshot.c_str(),
                                            o.initiator.c_str(), &count) < 0)
        count = 0;
    PrintJson({{"snapshot", o.snapshot},
               {"initiator", o.initiator},
               {"count", count},
               {"deferred_deletion_done", rc == 1}});
    return kExitOk;
}

int CmdHold(const LockOptions &o) {
    if (!o.command.empty()) return HoldWhileCommand(HoldOf(o), o.command);
    if (o.whilePid > 0) return HoldWhilePid(HoldOf(o), o.whilePid);
    if (int rc = RequireSnapshot(o.volume, o.snapshot, o.json, "hold")) return rc;
    SweepDeadHolders(o.volume, o.bootGrace, o.json);
    ClearError();
    if (KAVISnapHold(o.volume.c_str(), o.snapshot.c_str(), o.initiator.c_str()) == 0)
        return CountDone(o);
    // The snapshot was there a moment ago: a deletion ended meanwhile.
    if (KAVCErrGet() == ERR_SNAPSHOT_NOT_FOUND)
        return Fail(o.json, "hold",
                    "snapshot " + Printable(o.snapshot) + " of volume " + Printable(o.volume) +
                        " was deleted while the hold was placed; no delete lock is left for it",
                    ERR_SNAPSHOT_NOT_FOUND);
    return FailLast(LockRequest(o, "hold"));
}

int CmdRelease(const LockOptions &o) {
    if (int rc = RequireHolder(o, "release")) return rc;
    return ReleaseThroughPolicy(o, false);
}

int CmdDrop(const LockOptions &o) {
    if (int rc = RequireHolder(o, "drop")) return rc;
    return ReleaseThroughPolicy(o, true);
}

int CmdHolds(const LockOptions &o) {
    ClearError();
    HolderCounts holders;
    if (!HolderCountsOf(o.volume, o.snapshot, &holders)) return FailLast(LockRequest(o, "holds"));
    // Holds may outlive a record (they live under /run), so only a snapshot with neither is
    // unknown; an empty answer for a misspelt name would read as "nobody holds it".
    if (holders.empty())
        if (int rc = RequireSnapshot(o.volume, o.snapshot, o.json, "holds")) return rc;
    json arr = json::array();
    std::vector<std::vector<std::string>> rows{{"INITIATOR", "COUNT"}};
    bool bound = false;
    for (const auto &[h, count] : holders) {
        json process;
        const std::string shown = BoundProcess(o.volume, o.snapshot, h, &process);
        arr.push_back({{"initiator", h}, {"count", count}});
        if (!process.is_null()) arr.back()["process"] = process;
        rows.push_back({h, std::to_string(count), shown.empty() ? "-" : shown});
        bound = bound || !shown.empty();
    }
    // The process column only where a hold is bound to one, so plain tables stay as they were.
    for (auto &row : rows) row.resize(bound ? 3 : 2);
    if (bound) rows[0][2] = "PROCESS";
    if (o.json)
        PrintJson({{"snapshot", o.snapshot}, {"holders", arr}});
    else if (!holders.empty())
        PrintTable(rows);
    return kExitOk;
}

}  // namespace

void AddLockCommands(CLI::App &app, int &status, const std::vector<std::string> &heldCommand) {
    const CommandSpec<LockOptions> locks[] = {
        {"hold", "place one delete lock on SNAPSHOT for INITIATOR", CmdHold},
        {"release", "release one delete lock of INITIATOR (fails when it holds none)", CmdRelease},
        {"drop", "drop every delete lock of INITIATOR (fails when it holds none)", CmdDrop},
    };
    for (const CommandSpec<LockOptions> &l : locks) {
        auto [c, o] = Command(app, l.name, l.help, status, l.run);
        AddVolume(c, o.volume);
        AddSnapshot(c, o.snapshot);
        c->add_option("INITIATOR", o.initiator,
                      "the service that holds the lock, such as backup or replica:nas2")
            ->required();
        AddBootGrace(c, o.bootGrace);
        if (l.run == CmdHold) {
            c->add_option("--while", o.whilePid,
                          "hold as pid:PID:INITIATOR while process PID lives: the tool stays and "
                          "watches it (also: hold VOLUME SNAPSHOT INITIATOR -- COMMAND ARGS...)")
                ->check(CLI::Range(1, 1 << 30));
            o.command = heldCommand;
        }
        AddJson(c, o.json);
    }
    auto [c, o] = Command(app, "holds", "list the delete-lock holders of SNAPSHOT and their counts",
                          status, CmdHolds);
    AddVolume(c, o.volume);
    AddSnapshot(c, o.snapshot);
    AddJson(c, o.json);
}

}  // namespace kavi::tool
