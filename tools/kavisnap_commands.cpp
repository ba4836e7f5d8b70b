// SPDX-License-Identifier: LGPL-2.1-or-later
// The kavisnap commands. Each calls the public API, prints data to standard output
// (a table or one JSON document) and messages to standard error, and returns the exit
// status: 0 done, 1 the operation failed.
#include <kavisnappolicy.h>
#include <kavivolumesnapshot.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <kavicore.hpp>
#include <nlohmann/json.hpp>

#include "kavisnap.h"
#include "kavisnap_json.h"

namespace kavisnap {

namespace {

// The lines of the settings file that name the maximum but are no setting of it
// ("max_snapshots_per_volume = 300"), as the policy layer finds them.
std::vector<std::string> UnreadMaximumLines() {
    kavi::List lines(KAVCSzListAlloc(8));
    if (!lines || KAVISnapPolicyMaximumUnreadLines(lines.address()) < 0) return {};
    return kavi::Items(lines.get());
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

int CmdCreate(const Options &o) {
    kavi::Hash hash(KAVCSzHashAlloc(64));
    if (!hash) return Fail(o.json, "create", "out of memory");
    bool ok = true;
    if (!o.desc.empty()) ok = KAVCSzHashSetValue(hash.address(), "desc", o.desc.c_str()) >= 0;
    if (ok && o.hide) ok = KAVCSzHashSetValue(hash.address(), "hide", "true") >= 0;
    for (const std::string &kv : o.sets) {
        size_t eq = kv.find('=');
        if (eq == std::string::npos || eq == 0) {
            Fail(o.json, "create", "--set takes KEY=VALUE, got '" + Printable(kv) + "'",
                 ERR_BAD_ARGUMENT);
            return kExitUsage;
        }
        if (int rc = CheckKeyValue(o, "create", kv.substr(0, eq), kv.substr(eq + 1))) return rc;
        if (ok)
            ok = KAVCSzHashSetValue(hash.address(), kv.substr(0, eq).c_str(),
                                    kv.substr(eq + 1).c_str()) >= 0;
    }
    if (!ok) return FailLast(o.json, "create");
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
        return FailLast(o.json, "create");
    }
    if (!o.holdInitiator.empty()) return rc;
    if (o.json)
        PrintJson({{"volume", o.volume}, {"snapshot", name}, {"hidden", o.hide}});
    else
        printf("%s\n", name);
    return kExitOk;
}

int CmdList(const Options &o) {
    if (int rc = RequireVolume(o, "list")) return rc;
    std::vector<std::string> names;
    if (!SnapshotNames(o.volume, &names)) return FailLast(o.json, "list");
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
        const std::string deferred = Lookup(attrs, KAVI_SNAP_DEFERRED_KEY);
        snaps.back()["delete_deferred"] = deferred.empty() ? json(nullptr) : json(deferred);
        anyDeferred = anyDeferred || !deferred.empty();
        rows.push_back({name, hasTime ? when : "-", hidden ? "yes" : "no", Lookup(attrs, "desc"),
                        ShortProgram(Lookup(attrs, "take-by")),
                        holders.empty() ? "-" : HoldersText(holders),
                        deferred.empty() ? "-" : "deferred since " + deferred});
    }
    // The deletion column only when a deletion is deferred, so plain tables stay as they were.
    for (auto &row : rows) row.resize(anyDeferred ? 7 : 6);
    if (anyDeferred) rows[0][6] = "DELETION";
    if (o.json)
        PrintJson({{"volume", o.volume}, {"snapshots", snaps}});
    else
        PrintTable(rows);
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
        printf("%s\n", name);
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

int CmdAttrGet(const Options &o) {
    std::string value;
    if (!AttrValue(o, &value)) return FailLast(o.json, "attr get");
    if (o.json)
        PrintJson({{"snapshot", o.snapshot}, {"key", o.key}, {"value", value}});
    else
        printf("%s\n", value.c_str());
    return kExitOk;
}

int CmdAttrSet(const Options &o) {
    if (int rc = CheckKeyValue(o, "attr set", o.key, o.value)) return rc;
    ClearError();
    if (KAVIVolumeSnapAttrSet(o.volume.c_str(), o.snapshot.c_str(), o.key.c_str(),
                              o.value.c_str()) < 0)
        return FailLast(o.json, "attr set");
    return kExitOk;
}

int CmdAttrDelete(const Options &o) {
    ClearError();
    if (KAVIVolumeSnapAttrDelete(o.volume.c_str(), o.snapshot.c_str(), o.key.c_str()) < 0)
        return FailLast(o.json, "attr delete");
    return kExitOk;
}

int CmdAttrList(const Options &o) {
    ClearError();
    AttrList attrs;
    if (!Attributes(o.volume, o.snapshot, &attrs)) return FailLast(o.json, "attr list");
    if (o.json) {
        json j = json::object();
        for (const auto &[k, v] : attrs) j[k] = v;
        PrintJson({{"snapshot", o.snapshot}, {"attributes", j}});
    } else {
        for (const auto &[k, v] : attrs) printf("%s=%s\n", k.c_str(), v.c_str());
    }
    return kExitOk;
}

namespace {
int LockCall(const char *what, int (*fn)(const char *, const char *, const char *),
             const Options &o) {
    ClearError();
    if (fn(o.volume.c_str(), o.snapshot.c_str(), o.initiator.c_str()) < 0)
        return FailLast(o.json, what);
    return kExitOk;
}
}  // namespace

int CmdHold(const Options &o) {
    if (o.whilePid > 0 || !o.command.empty()) return CmdHoldBound(o);
    if (int rc = RequireSnapshot(o, "hold")) return rc;
    SweepDeadHolders(o);
    return LockCall("hold", KAVIVolumeSnapSysLockIncrement, o);
}

int CmdRelease(const Options &o) {
    unsigned count = 0;
    ClearError();
    if (KAVIVolumeSnapSysLockGet(o.volume.c_str(), o.snapshot.c_str(), o.initiator.c_str(),
                                 &count) < 0) {
        const int code = KAVCErrGet();
        if (code != ERR_SECTION_NOT_FOUND && code != ERR_KEY_NOT_FOUND && code != 0)
            return FailLast(o.json, "release");
        count = 0;
    }
    if (count == 0)
        return Fail(o.json, "release",
                    "'" + Printable(o.initiator) + "' holds no delete lock on " +
                        Printable(o.snapshot) + " (kavisnap holds " + Printable(o.volume) + " " +
                        Printable(o.snapshot) + " lists the holders)",
                    ERR_KEY_NOT_FOUND);
    return CmdReleaseThroughPolicy(o, false);
}

int CmdDrop(const Options &o) { return CmdReleaseThroughPolicy(o, true); }

int CmdHolds(const Options &o) {
    ClearError();
    HolderCounts holders;
    if (!HolderCountsOf(o.volume, o.snapshot, &holders)) return FailLast(o.json, "holds");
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
        arr.push_back({{"initiator", h}, {"count", count}, {"process", process}});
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

int CmdDelete(const Options &o) {
    if (o.defer) return CmdDeleteDeferred(o);
    SweepDeadHolders(o);
    kavi::List list(KAVCSzListAlloc(static_cast<int>(o.snapshots.size()) + 1));
    kavi::MResult result(KAVCMResultAlloc());
    if (!list || !result) return Fail(o.json, "delete", "out of memory");
    for (const std::string &s : o.snapshots) KAVCSzListPush(list.address(), s.c_str());
    ClearError();
    int rc = KAVIVolumeSnapDelete(o.volume.c_str(), list.get(), result.address());
    int n = result ? KAVCMResultGetCount(result.get()) : -1;
    if (n != static_cast<int>(o.snapshots.size())) return FailLast(o.json, "delete");
    json arr = json::array();
    for (int i = 0; i < n; ++i) {
        int code = ERR_SYSTEM;
        KAVCMResultGetCoreErrorByIndex(result.get(), i, &code);
        const std::string &snap = o.snapshots[static_cast<size_t>(i)];
        HolderCounts holders;
        if (code == ERR_SNAPSHOT_LOCKED) HolderCountsOf(o.volume, snap, &holders);
        json held = json::array();
        for (const auto &[h, count] : holders) held.push_back({{"initiator", h}, {"count", count}});
        std::string why = code ? DescribeCode(code) : "";
        if (!holders.empty()) why += ", held by " + HoldersText(holders);
        arr.push_back({{"snapshot", snap},
                       {"deleted", code == 0},
                       {"code", code ? JsonCode(code) : json(nullptr)},
                       {"error", code ? json(why) : json(nullptr)},
                       {"holders", held}});
        if (!o.json) {
            if (code == 0)
                printf("%s: deleted\n", Printable(snap).c_str());
            else
                printf("%s: not deleted: %s\n", Printable(snap).c_str(), why.c_str());
        }
    }
    if (o.json) PrintJson({{"volume", o.volume}, {"ok", rc == 0}, {"results", arr}});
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

}  // namespace kavisnap
