// SPDX-License-Identifier: LGPL-2.1-or-later
// The kavisnap commands. Each calls the public API, prints data to standard output
// (a table or one JSON document) and messages to standard error, and returns the exit
// status: 0 done, 1 the operation failed.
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
#include "kavisnap_json.h"

namespace kavi::tool {

namespace {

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

// Why a creation was refused when the library set no code: the maximum (counted over every
// record, hidden ones too) is reached, or it is 0 or less. Empty when neither holds.
std::string LimitRefusal(const Options &o) {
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

}  // namespace

std::string MaximumText(int max) {
    return "the maximum of snapshots per volume is " + std::to_string(max) +
           ", so every snapshot that is not hidden is refused (set max_snapshots_per_volume "
           "in " +
           std::string(kSettingsFile) + " to a positive number)";
}

namespace {

// Two ways of saying one attribute that disagree (--hide and --set hide=false, --desc and
// --set desc=..., one key set twice) are refused: the tool would have to pick one silently.
int CheckCreateConflicts(const Options &o) {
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

}  // namespace

int CmdCreate(const Options &o) {
    if (int rc = CheckCreateConflicts(o)) return rc;
    if (int rc = RequireVolume(o, "create")) return rc;
    kavi::core::Hash hash(KAVCSzHashAlloc(64));
    if (!hash) return Fail(o.json, "create", "out of memory");
    bool ok = true;
    if (!o.desc.empty()) ok = KAVCSzHashSetValue(hash.address(), "desc", o.desc.c_str()) >= 0;
    if (ok && o.hide) ok = KAVCSzHashSetValue(hash.address(), "hide", "true") >= 0;
    for (const std::string &kv : o.sets) {
        const size_t eq = kv.find('=');
        if (int rc = CheckKeyValue(o, "create", kv.substr(0, eq), kv.substr(eq + 1))) return rc;
        if (ok)
            ok = KAVCSzHashSetValue(hash.address(), kv.substr(0, eq).c_str(),
                                    kv.substr(eq + 1).c_str()) >= 0;
    }
    if (!ok) return FailLast(o, "create");
    char name[256] = "";
    ClearError();
    int rc = o.holdInitiator.empty()
                 ? KAVIVolumeSnapCreate(o.volume.c_str(), name, sizeof(name), hash.address())
                 : CreateHeldSaid(o, hash.address(), name, sizeof(name));
    if (rc < 0) {
        // The limit test reads the volume again: keep the creation's own error state.
        const int code = KAVCErrGet();
        const std::string file = KAVCErrorGetFile() ? KAVCErrorGetFile() : "";
        const int line = KAVCErrorGetLine();
        const std::string refusal = LimitRefusal(o);
        if (!refusal.empty()) return Fail(o.json, "create", refusal);
        KAVCErrSetEx(code, file.c_str(), line);
        return FailLast(o, "create");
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

namespace {

// Descriptions longer than this are cut in the table (whole in JSON and with --wide).
constexpr size_t kDescriptionColumns = 40;

}  // namespace

int CmdList(const Options &o) {
    if (int rc = RequireVolume(o, "list")) return rc;
    std::vector<std::string> names;
    if (!SnapshotNames(o.volume, &names)) return FailLast(o, "list");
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

int CmdLatest(const Options &o) {
    if (int rc = RequireVolume(o, "latest")) return rc;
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

namespace {

// The whole value: a result that fills the buffer may have been cut, so the buffer grows
// until the value fits with room to spare.
bool AttrValue(const Options &o, std::string *value) {
    for (size_t size = 4096; size <= (64u << 20); size *= 4) {
        std::string buf(size, '\0');
        ClearError();
        if (KAVIVolumeSnapAttrGet(o.volume.c_str(), o.snapshot.c_str(), o.key.c_str(), buf.data(),
                                  buf.size()) < 0)
            return false;
        const size_t len = strnlen(buf.data(), buf.size());
        if (len + 1 < buf.size()) {
            value->assign(buf.data(), len);
            return true;
        }
    }
    KAVCErrSetEx(ERR_OUT_OF_RANGE, "kavisnap", __LINE__);
    return false;
}

}  // namespace

namespace {

// A snapshot without a record is said as such, not shown as one without attributes.
int FailNoRecord(const Options &o, const char *what) {
    return Fail(o.json, what,
                "no such snapshot record: no snapshot '" + Printable(o.snapshot) + "' on volume " +
                    Printable(o.volume) + " (kavisnap list " + Printable(o.volume) +
                    " shows them) " + CodeTag(ERR_SECTION_NOT_FOUND),
                ERR_SECTION_NOT_FOUND);
}

}  // namespace

int CmdAttrGet(const Options &o) {
    std::string value;
    if (!AttrValue(o, &value)) {
        if (KAVCErrGet() == ERR_SECTION_NOT_FOUND) return FailNoRecord(o, "attr get");
        return FailLast(o, "attr get");
    }
    if (o.json)
        PrintJson({{"snapshot", o.snapshot}, {"key", o.key}, {"value", value}});
    else
        printf("%s\n", ForTerminal(value).c_str());
    return kExitOk;
}

int CmdAttrSet(const Options &o) {
    if (int rc = CheckKeyValue(o, "attr set", o.key, o.value)) return rc;
    ClearError();
    if (KAVIVolumeSnapAttrSet(o.volume.c_str(), o.snapshot.c_str(), o.key.c_str(),
                              o.value.c_str()) < 0) {
        if (KAVCErrGet() == ERR_SECTION_NOT_FOUND) return FailNoRecord(o, "attr set");
        return FailLast(o, "attr set");
    }
    if (o.json) PrintJson({{"snapshot", o.snapshot}, {"key", o.key}, {"value", o.value}});
    return kExitOk;
}

int CmdAttrDelete(const Options &o) {
    // An absent "hide" means shown, so the subvolume is shown before the key goes; otherwise
    // the record and the subvolume would disagree and check would report it.
    std::string hide;
    if (o.key == "hide" && AttrValue(o, &hide) && hide != "false") {
        ClearError();
        if (KAVIVolumeSnapAttrSet(o.volume.c_str(), o.snapshot.c_str(), "hide", "false") < 0)
            return FailLast(o, "attr delete");
    }
    ClearError();
    if (KAVIVolumeSnapAttrDelete(o.volume.c_str(), o.snapshot.c_str(), o.key.c_str()) < 0) {
        // The library says "bad argument" for a snapshot without a record.
        if (KAVCErrGet() == ERR_BAD_ARGUMENT && WhatIsInvalid(o, "attr delete").empty())
            return FailNoRecord(o, "attr delete");
        return FailLast(o, "attr delete");
    }
    if (o.json) PrintJson({{"snapshot", o.snapshot}, {"key", o.key}});
    return kExitOk;
}

int CmdAttrList(const Options &o) {
    ClearError();
    AttrList attrs;
    if (!Attributes(o.volume, o.snapshot, &attrs)) {
        if (KAVCErrGet() == ERR_SECTION_NOT_FOUND) return FailNoRecord(o, "attr list");
        return FailLast(o, "attr list");
    }
    if (attrs.empty()) {
        std::vector<std::string> names;
        if (!SnapshotNames(o.volume, &names)) return FailLast(o, "attr list");
        if (std::find(names.begin(), names.end(), o.snapshot) == names.end())
            return FailNoRecord(o, "attr list");
    }
    if (o.json) {
        json j = json::object();
        for (const auto &[k, v] : attrs) j[k] = v;
        PrintJson({{"snapshot", o.snapshot}, {"attributes", j}});
    } else {
        for (const auto &[k, v] : attrs)
            printf("%s=%s\n", ForTerminal(k).c_str(), ForTerminal(v).c_str());
    }
    return kExitOk;
}

namespace {

// The initiator's count after a change, as the JSON document of the lock commands.
int CountDone(const Options &o) {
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
int RequireHolder(const Options &o, const char *what) {
    unsigned count = 0;
    ClearError();
    if (KAVIVolumeSnapSysLockGet(o.volume.c_str(), o.snapshot.c_str(), o.initiator.c_str(),
                                 &count) < 0) {
        const int code = KAVCErrGet();
        if (code != ERR_SECTION_NOT_FOUND && code != ERR_KEY_NOT_FOUND && code != 0)
            return FailLast(o, what);
        count = 0;
    }
    if (count > 0) return kExitOk;
    return Fail(o.json, what,
                "'" + Printable(o.initiator) + "' holds no delete lock on " +
                    Printable(o.snapshot) + " (kavisnap holds " + Printable(o.volume) + " " +
                    Printable(o.snapshot) + " lists the holders)",
                ERR_KEY_NOT_FOUND);
}
}  // namespace

int CmdHold(const Options &o) {
    if (o.whilePid > 0 || !o.command.empty()) return CmdHoldBound(o);
    if (int rc = RequireSnapshot(o, "hold")) return rc;
    SweepDeadHolders(o);
    ClearError();
    if (KAVISnapHold(o.volume.c_str(), o.snapshot.c_str(), o.initiator.c_str()) == 0)
        return CountDone(o);
    // The snapshot was there a moment ago: a deletion ended meanwhile.
    if (KAVCErrGet() == ERR_SNAPSHOT_NOT_FOUND)
        return Fail(o.json, "hold",
                    "snapshot " + Printable(o.snapshot) + " of volume " + Printable(o.volume) +
                        " was deleted while the hold was placed; no delete lock is left for it",
                    ERR_SNAPSHOT_NOT_FOUND);
    return FailLast(o, "hold");
}

int CmdRelease(const Options &o) {
    if (int rc = RequireHolder(o, "release")) return rc;
    return CmdReleaseThroughPolicy(o, false);
}

int CmdDrop(const Options &o) {
    if (int rc = RequireHolder(o, "drop")) return rc;
    return CmdReleaseThroughPolicy(o, true);
}

int CmdHolds(const Options &o) {
    ClearError();
    HolderCounts holders;
    if (!HolderCountsOf(o.volume, o.snapshot, &holders)) return FailLast(o, "holds");
    // Holds may outlive a record (they live under /run), so only a snapshot with neither is
    // unknown; an empty answer for a misspelt name would read as "nobody holds it".
    if (holders.empty())
        if (int rc = RequireSnapshot(o, "holds")) return rc;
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

namespace {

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
std::vector<std::string> UniqueNames(const Options &o, std::vector<std::string> *repeated) {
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
bool PlanDeletion(const Options &o, const std::vector<std::string> &names,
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

void PrintOutcomes(const Options &o, const std::vector<DeleteOutcome> &outcomes,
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

}  // namespace

int CmdDelete(const Options &o) {
    if (o.defer) return CmdDeleteDeferred(o);
    if (!o.dryRun) SweepDeadHolders(o);
    std::vector<std::string> repeated;
    const std::vector<std::string> names = UniqueNames(o, &repeated);
    std::vector<DeleteOutcome> outcomes;
    int rc = 0;
    std::string why;  // the batch's own error state, read before any later call changes it
    int whyCode = 0;
    if (o.dryRun) {
        if (int failed = RequireVolume(o, "delete")) return failed;
        if (!PlanDeletion(o, names, &outcomes)) return FailLast(o, "delete");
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
        if (n != static_cast<int>(names.size())) return FailLast(o, "delete");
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

int CmdLimit(const Options &o) {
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

}  // namespace kavi::tool
