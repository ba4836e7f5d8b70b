// SPDX-License-Identifier: LGPL-2.1-or-later
// kavisnap: the snapshot commands: create, list, latest, delete and limit, over the public
// API and the policy layer's deletion. Each prints data to standard output (a table or one
// JSON document) and messages to standard error, and returns the exit status: 0 done, 1 the
// operation failed, 2 a usage error.
#include <kavisnappolicy.h>
#include <kavivolumesnapshot.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <kavicore.hpp>
#include <nlohmann/json.hpp>

#include "kavisnap.h"
#include "kavisnap_changes.h"
#include "kavisnap_cli.h"
#include "kavisnap_json.h"

namespace kavi::tool {

namespace {

struct SnapshotOptions {
    bool json = false;
    std::string volume;
    // create
    std::string desc;
    bool hide = false;
    std::vector<std::string> sets;  // KEY=VALUE
    bool force = false;             // also the keys the library fills (subvol_*)
    std::string holdInitiator;      // --hold
    int whilePid = 0;               // --hold-while
    // list
    bool size = false;
    bool wide = false;
    // delete
    std::vector<std::string> snapshots;
    bool dryRun = false;
    bool defer = false;
    int bootGrace = -1;  // -1 the policy layer's default
};

// What create hands to the library, for naming the argument a refusal is about.
Request CreateRequest(const SnapshotOptions &o) {
    return {"create", o.json, o.volume, {{"description", o.desc, Argument::kValue}}, o.sets};
}

Request VolumeRequest(const SnapshotOptions &o, const char *what) {
    return {what, o.json, o.volume, {}, {}};
}

// The lines of the settings file that name the maximum but are no setting of it
// ("max_snapshots_per_volume = 300"), as the policy layer finds them.
std::vector<std::string> UnreadMaximumLines() {
    kavi::core::List lines(KAVCSzListAlloc(8));
    if (!lines || KAVISnapPolicyMaximumUnreadLines(lines.address()) < 0) return {};
    return kavi::core::Items(lines.get());
}

// "; ... line 3: '...' is not read ..." to follow a sentence about the maximum; "" for none.
std::string UnreadMaximumNote(const std::vector<std::string> &lines) {
    if (lines.empty()) return "";
    return std::string("; ") + kSettingsFile + " holds " + Join(lines, ", ") +
           ", not read as the maximum: the setting is max_snapshots_per_volume=N, with no space "
           "around '='";
}

// "the maximum ... is N, so every snapshot that is not hidden is refused (...)".
std::string MaximumText(int max) {
    return "the maximum of snapshots per volume is " + std::to_string(max) +
           ", so every snapshot that is not hidden is refused (set max_snapshots_per_volume "
           "in " +
           std::string(kSettingsFile) + " to a positive number)";
}

// Why a creation was refused when the library set no code: the maximum (counted over every
// record, hidden ones too) is reached, or it is 0 or less. Empty when neither holds.
std::string LimitRefusal(const SnapshotOptions &o) {
    if (KAVIVolumeSnapCheckSupport(o.volume.c_str(), nullptr) < 0) return "";
    const int max = KAVIVolumeSnapMaximumGet();
    if (max <= 0) return MaximumText(max);
    std::vector<std::string> names;
    if (o.hide || !SnapshotNames(o.volume, &names) || names.size() < static_cast<size_t>(max))
        return "";
    return "the snapshot limit is reached: volume " + Printable(o.volume) + " holds " +
           std::to_string(names.size()) + (names.size() == 1 ? " snapshot" : " snapshots") +
           " and the maximum is " + std::to_string(max) +
           " (delete snapshots, or raise max_snapshots_per_volume in " + kSettingsFile + ")" +
           UnreadMaximumNote(UnreadMaximumLines());
}

// Two ways of saying one attribute that disagree (--hide and --set hide=false, --desc and
// --set desc=..., one key set twice) are refused: the tool would have to pick one silently.
int CheckCreateConflicts(const SnapshotOptions &o) {
    std::vector<std::pair<std::string, std::string>> given;
    if (!o.desc.empty()) given.emplace_back("desc", o.desc);
    if (o.hide) given.emplace_back("hide", "true");
    for (const std::string &kv : o.sets) {
        const size_t eq = kv.find('=');
        if (eq == std::string::npos || eq == 0)
            return Usage(o.json, "create", "--set takes KEY=VALUE, got '" + Printable(kv) + "'");
        const std::string key = kv.substr(0, eq), value = kv.substr(eq + 1);
        for (const auto &[k, v] : given)
            if (k == key && v != value)
                return Usage(o.json, "create",
                             "'" + Printable(key) + "' is given twice with different values ('" +
                                 Printable(v) + "' and '" + Printable(value) +
                                 "'): say it once (--hide is hide=true, --desc is desc=TEXT)");
        given.emplace_back(key, value);
    }
    return kExitOk;
}

int CmdCreate(const SnapshotOptions &o) {
    if (int rc = CheckCreateConflicts(o)) return rc;
    if (int rc = RequireVolume(o.volume, o.json, "create")) return rc;
    kavi::core::Hash hash(KAVCSzHashAlloc(64));
    if (!hash) return Fail(o.json, "create", "out of memory");
    bool ok = true;
    if (!o.desc.empty()) ok = KAVCSzHashSetValue(hash.address(), "desc", o.desc.c_str()) >= 0;
    if (ok && o.hide) ok = KAVCSzHashSetValue(hash.address(), "hide", "true") >= 0;
    for (const std::string &kv : o.sets) {
        const size_t eq = kv.find('=');
        if (int rc = CheckKeyValue(o.force, o.json, "create", kv.substr(0, eq), kv.substr(eq + 1)))
            return rc;
        if (ok)
            ok = KAVCSzHashSetValue(hash.address(), kv.substr(0, eq).c_str(),
                                    kv.substr(eq + 1).c_str()) >= 0;
    }
    if (!ok) return FailLast(CreateRequest(o));
    char name[256] = "";
    ClearError();
    int rc = o.holdInitiator.empty()
                 ? KAVIVolumeSnapCreate(o.volume.c_str(), name, sizeof(name), hash.address())
                 : CreateHeldSaid({o.json, o.volume, "", o.holdInitiator, o.bootGrace}, o.whilePid,
                                  o.hide, hash.address(), name, sizeof(name));
    if (rc < 0) {
        // The limit test reads the volume again: keep the creation's own error state.
        const int code = KAVCErrGet();
        const std::string file = KAVCErrorGetFile() ? KAVCErrorGetFile() : "";
        const int line = KAVCErrorGetLine();
        const std::string refusal = LimitRefusal(o);
        if (!refusal.empty()) return Fail(o.json, "create", refusal);
        KAVCErrSetEx(code, file.c_str(), line);
        return FailLast(CreateRequest(o));
    }
    if (!o.holdInitiator.empty()) return rc;
    const char *hide = KAVCSzHashGetValue(hash.get(), "hide");
    const bool hidden = hide && strcmp(hide, "true") == 0;
    if (o.json)
        PrintJson({{"volume", o.volume}, {"snapshot", name}, {"hidden", hidden}});
    else
        printf("%s\n", name);
    return kExitOk;
}

// Descriptions longer than this are cut in the table (whole in JSON and with --wide).
constexpr size_t kDescriptionColumns = 40;

int CmdList(const SnapshotOptions &o) {
    if (int rc = RequireVolume(o.volume, o.json, "list")) return rc;
    std::vector<std::string> names;
    if (!SnapshotNames(o.volume, &names)) return FailLast(VolumeRequest(o, "list"));
    json snaps = json::array();
    std::vector<std::vector<std::string>> rows{
        {"NAME", "TIME (UTC)", "HIDDEN", "DESCRIPTION", "TAKEN BY", "HOLDERS"}};
    bool anyDeferred = false;
    for (const std::string &name : names) {
        AttrList attrs;
        Attributes(o.volume, name, &attrs);
        HolderCounts holders;
        HolderCountsOf(o.volume, name, &holders);
        std::vector<std::string> holderNames;
        for (const auto &h : holders) holderNames.push_back(h.first);
        time_t t = 0;
        bool hasTime = KAVIVolumeSnapTimeGet(name.c_str(), &t) == 0;
        bool hidden = Lookup(attrs, "hide") == "true";
        std::string when = hasTime ? UtcText(t) : "";
        snaps.push_back({{"name", name},
                         {"time", hasTime ? json(Rfc3339Utc(t)) : json(nullptr)},
                         {"epoch", hasTime ? json(static_cast<long long>(t)) : json(nullptr)},
                         {"hidden", hidden},
                         {"desc", Lookup(attrs, "desc")},
                         {"take_by", Lookup(attrs, "take-by")},
                         {"holders", holderNames}});
        if (json size = SizeMember(attrs); !size.is_null()) snaps.back()["size"] = size;
        const std::string deferred = Lookup(attrs, KAVI_SNAP_DEFERRED_KEY);
        if (!deferred.empty()) snaps.back()["delete_deferred"] = deferred;
        anyDeferred = anyDeferred || !deferred.empty();
        rows.push_back({name, hasTime ? when : "-", hidden ? "yes" : "no", Lookup(attrs, "desc"),
                        ShortProgram(Lookup(attrs, "take-by")),
                        holders.empty() ? "-" : HoldersText(holders),
                        deferred.empty() ? "-" : "deferred since " + deferred});
    }
    // The deletion column only when a deletion is deferred, so plain tables stay as they were.
    for (auto &row : rows) row.resize(anyDeferred ? 7 : 6);
    if (anyDeferred) rows[0][6] = "DELETION";
    if (o.size) AddListSizes(o.volume, names, &snaps, &rows);
    if (o.json)
        PrintJson({{"volume", o.volume}, {"snapshots", snaps}});
    else
        PrintTable(rows, {0, 0, 0, o.wide ? 0 : kDescriptionColumns});
    return kExitOk;
}

int CmdLatest(const SnapshotOptions &o) {
    if (int rc = RequireVolume(o.volume, o.json, "latest")) return rc;
    char name[256] = "";
    ClearError();
    int rc = KAVIVolumeSnapGetLatest(o.volume.c_str(), name, sizeof(name));
    if (rc < 0) return FailLast(o.json, "latest");
    if (o.json)
        PrintJson({{"volume", o.volume}, {"snapshot", rc == 1 ? json(name) : json(nullptr)}});
    else if (rc == 1)
        printf("%s\n", ForTerminal(name).c_str());
    return kExitOk;
}

// What became of one snapshot of a deletion (or would, in a dry run). note is an addition to
// the outcome ("" for none), said after it in the text and as "note" in JSON.
struct DeleteOutcome {
    std::string snapshot;
    int code = ERR_SYSTEM;
    HolderCounts holders;
    std::string note;
    std::string parkedAt;  // deleted as the library counts it, but its space is not free yet
};

// Each name once, in the order first given; the repeated ones are said on standard error.
std::vector<std::string> UniqueNames(const SnapshotOptions &o, std::vector<std::string> *repeated) {
    std::vector<std::string> unique;
    for (const std::string &s : o.snapshots) {
        if (std::find(unique.begin(), unique.end(), s) == unique.end())
            unique.push_back(s);
        else if (std::find(repeated->begin(), repeated->end(), s) == repeated->end())
            repeated->push_back(s);
    }
    for (const std::string &s : *repeated)
        fprintf(stderr, "kavisnap: delete: %s is named more than once; it is deleted once\n",
                Printable(s).c_str());
    return unique;
}

// The outcome a deletion would have now: refused when delete-locked, not found without a
// record or without a subvolume.
bool PlanDeletion(const SnapshotOptions &o, const std::vector<std::string> &names,
                  std::vector<DeleteOutcome> *out) {
    std::vector<std::string> recorded;
    if (!SnapshotNames(o.volume, &recorded)) return false;
    for (const std::string &snap : names) {
        DeleteOutcome d{snap, 0, {}, "", ""};
        char path[4096];
        const bool known = std::find(recorded.begin(), recorded.end(), snap) != recorded.end();
        if (!HolderCountsOf(o.volume, snap, &d.holders)) return false;
        if (!d.holders.empty()) {
            d.code = ERR_SNAPSHOT_LOCKED;
        } else if (!known) {
            d.code = ERR_SNAPSHOT_NOT_FOUND;
        } else if (KAVIVolumeSnapGetSnapPath(o.volume.c_str(), snap.c_str(), path, sizeof(path)) !=
                   1) {
            d.code = ERR_SNAPSHOT_NOT_FOUND;
            d.note = "its record has no subvolume: the record would be removed";
        }
        out->push_back(std::move(d));
    }
    return true;
}

void PrintOutcomes(const SnapshotOptions &o, const std::vector<DeleteOutcome> &outcomes,
                   const std::vector<std::string> &repeated, bool ok, const std::string &error) {
    json arr = json::array();
    for (const DeleteOutcome &d : outcomes) {
        json held = json::array();
        for (const auto &[h, count] : d.holders)
            held.push_back({{"initiator", h}, {"count", count}});
        std::string why = d.code ? DescribeCode(d.code) : "";
        if (!d.holders.empty()) why += ", held by " + HoldersText(d.holders);
        arr.push_back({{"snapshot", d.snapshot},
                       {"deleted", d.code == 0 && !o.dryRun},
                       {"code", d.code ? JsonCode(d.code) : json(nullptr)},
                       {"error", d.code ? json(why) : json(nullptr)},
                       {"holders", held},
                       {"note", d.note.empty() ? json(nullptr) : json(d.note)},
                       {"removal_deferred", !d.parkedAt.empty()},
                       {"parked_at", d.parkedAt.empty() ? json(nullptr) : json(d.parkedAt)}});
        if (o.dryRun) arr.back()["would_delete"] = d.code == 0;
        if (o.json) continue;
        const std::string note = d.note.empty() ? "" : " (" + Printable(d.note) + ")";
        const char *done = o.dryRun ? "would be deleted" : "deleted";
        const char *refused = o.dryRun ? "would not be deleted" : "not deleted";
        if (d.code == 0)
            printf("%s: %s%s\n", Printable(d.snapshot).c_str(), done, note.c_str());
        else
            printf("%s: %s: %s%s\n", Printable(d.snapshot).c_str(), refused, why.c_str(),
                   note.c_str());
    }
    json wouldFree;
    if (o.dryRun) {
        std::vector<std::string> doomed;
        for (const DeleteOutcome &d : outcomes)
            if (d.code == 0) doomed.push_back(d.snapshot);
        wouldFree = WouldFree(o.volume, doomed, !o.json);
    }
    if (!o.json) return;
    json doc = {{"volume", o.volume},
                {"ok", ok},
                {"dry_run", o.dryRun},
                {"repeated", repeated},
                {"results", arr}};
    if (o.dryRun) doc["would_free"] = wouldFree;
    if (!error.empty()) doc["error"] = {{"command", "delete"}, {"message", error}};
    PrintJson(doc);
}

// Why a batch left snapshots undecided (ERR_SYSTEM items: the run stopped before them, for
// example at a delete-lock query the caller may not make); "" when every one was decided.
std::string UndecidedReason(const std::vector<DeleteOutcome> &outcomes, const std::string &why) {
    for (const DeleteOutcome &d : outcomes)
        if (d.code == ERR_SYSTEM) return "not every snapshot was decided: " + why;
    return "";
}

int CmdDelete(const SnapshotOptions &o) {
    if (o.defer) return DeleteDeferred(o.volume, o.snapshots, o.json);
    if (!o.dryRun) SweepDeadHolders(o.volume, o.bootGrace, o.json);
    std::vector<std::string> repeated;
    const std::vector<std::string> names = UniqueNames(o, &repeated);
    std::vector<DeleteOutcome> outcomes;
    int rc = 0;
    std::string why;  // the batch's own error state, read before any later call changes it
    int whyCode = 0;
    if (o.dryRun) {
        if (int failed = RequireVolume(o.volume, o.json, "delete")) return failed;
        if (!PlanDeletion(o, names, &outcomes)) return FailLast(VolumeRequest(o, "delete"));
        for (const DeleteOutcome &d : outcomes) rc = d.code ? -1 : rc;
    } else {
        kavi::core::List list(KAVCSzListAlloc(static_cast<int>(names.size()) + 1));
        kavi::core::MResult result(KAVCMResultAlloc());
        kavi::core::List parked(KAVCSzListAlloc(static_cast<int>(names.size()) + 1));
        if (!list || !result || !parked) return Fail(o.json, "delete", "out of memory");
        for (const std::string &s : names) KAVCSzListPush(list.address(), s.c_str());
        ClearError();
        // The policy layer's deletion also tells which removals were only parked.
        rc = KAVISnapDelete(o.volume.c_str(), list.get(), result.address(), parked.address());
        if (rc < 0) {
            whyCode = KAVCErrGet();
            why = LastReason();
        }
        const int n = result ? KAVCMResultGetCount(result.get()) : -1;
        if (n != static_cast<int>(names.size())) return FailLast(VolumeRequest(o, "delete"));
        for (int i = 0; i < n; ++i) {
            DeleteOutcome d{names[static_cast<size_t>(i)], ERR_SYSTEM, {}, "", ""};
            KAVCMResultGetCoreErrorByIndex(result.get(), i, &d.code);
            if (d.code == ERR_SNAPSHOT_LOCKED) HolderCountsOf(o.volume, d.snapshot, &d.holders);
            const char *at = KAVCSzListGet(parked.get(), i);
            if (d.code == 0 && at && *at) {
                d.parkedAt = at;
                d.note = "removal deferred: parked as " + d.parkedAt;
            }
            outcomes.push_back(std::move(d));
        }
    }
    std::string error = rc == 0 || o.dryRun ? "" : UndecidedReason(outcomes, why);
    // An untrusted or oversized metadata file or directory stops the whole batch: the items
    // may not say so, the error state does.
    if (error.empty() && rc != 0 && (whyCode == ERR_UNTRUSTED || whyCode == ERR_TOO_LARGE))
        error = why;
    if (!error.empty()) fprintf(stderr, "kavisnap: delete: %s\n", error.c_str());
    PrintOutcomes(o, outcomes, repeated, rc == 0, error);
    return rc == 0 ? kExitOk : kExitFailed;
}

int CmdLimit(const SnapshotOptions &o) {
    int max = KAVIVolumeSnapMaximumGet();
    if (max <= 0) fprintf(stderr, "kavisnap: limit: %s\n", MaximumText(max).c_str());
    const std::vector<std::string> unread = UnreadMaximumLines();
    if (!unread.empty())
        fprintf(stderr, "kavisnap: limit: the maximum is %d%s\n", max,
                UnreadMaximumNote(unread).c_str());
    if (o.json)
        PrintJson({{"max_snapshots_per_volume", max},
                   {"refuses_every_visible", max <= 0},
                   {"unread_lines", unread}});
    else
        printf("%d\n", max);
    return kExitOk;
}

}  // namespace

void AddSnapshotCommands(CLI::App &app, int &status) {
    auto [c, o] =
        Command(app, "create", "take a snapshot of VOLUME; prints its name", status, CmdCreate);
    AddVolume(c, o.volume);
    c->add_option("--desc", o.desc, "description");
    c->add_flag("--hide", o.hide,
                "hide the snapshot: not refused at the maximum, but counted like every other");
    c->add_option("--set", o.sets,
                  "extra attribute KEY=VALUE (repeatable; a key given twice, also as --desc or "
                  "--hide, must have one value)");
    AddForce(c, o.force);
    CLI::Option *hold = c->add_option(
        "--hold", o.holdInitiator,
        "create it delete-locked for INITIATOR: no deletion or prune ever finds it unheld");
    c->add_option("--hold-while", o.whilePid,
                  "with --hold: the hold is pid:PID:INITIATOR and lasts while process PID lives; "
                  "prints the name, then stays and watches PID")
        ->needs(hold)
        ->check(CLI::Range(1, 1 << 30));
    AddJson(c, o.json);

    auto [list, l] = Command(app, "list", "list the snapshots of VOLUME", status, CmdList);
    AddVolume(list, l.volume);
    list->add_flag("--size", l.size,
                   "add referenced and exclusive bytes (btrfs quota groups; see space)");
    list->add_flag("--wide", l.wide, "show whole descriptions (the table cuts them at 40 columns)");
    AddJson(list, l.json);

    auto [latest, t] =
        Command(app, "latest", "print the latest snapshot of VOLUME", status, CmdLatest);
    AddVolume(latest, t.volume);
    AddJson(latest, t.json);

    auto [del, d] =
        Command(app, "delete", "delete snapshots; one line per snapshot", status, CmdDelete);
    AddVolume(del, d.volume);
    del->add_option("SNAPSHOT", d.snapshots,
                    "snapshot names, deleted in one batch (a name given twice is deleted once)")
        ->required();
    CLI::Option *dryRun = del->add_flag(
        "--dry-run", d.dryRun,
        "say what would be deleted and what would be refused (with the holders) and what "
        "it would free at least, delete nothing");
    del->add_flag("--defer", d.defer,
                  "mark the held ones (attribute delete-deferred) and delete them when their last "
                  "hold is released; the others are deleted now")
        ->excludes(dryRun);
    AddBootGrace(del, d.bootGrace);
    AddJson(del, d.json);

    auto [limit, m] = Command(app, "limit", "print the configured maximum of snapshots per volume",
                              status, CmdLimit);
    AddJson(limit, m.json);
}

}  // namespace kavi::tool
