// The kavisnap commands. Each calls the public API, prints data to standard output
// (a table or one JSON document) and messages to standard error, and returns the exit
// status: 0 done, 1 the operation failed.
#include <dirent.h>
#include <kavicore.hpp>
#include <kavistorage.h>
#include <kavivolumesnapshot.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "kavisnap.h"
#include "kavisnap_json.h"

namespace kavisnap {

int CmdCreate(const Options &o) {
    kavi::Hash hash(KAVCSzHashAlloc(64));
    if (!hash) return Fail(o.json, "create", "out of memory");
    bool ok = true;
    if (!o.desc.empty()) ok = KAVCSzHashSetValue(hash.address(), "desc", o.desc.c_str()) >= 0;
    if (ok && o.hide) ok = KAVCSzHashSetValue(hash.address(), "hide", "true") >= 0;
    for (const std::string &kv : o.sets) {
        size_t eq = kv.find('=');
        if (eq == std::string::npos || eq == 0) {
            fprintf(stderr, "kavisnap: create: --set takes KEY=VALUE, got '%s'\n", kv.c_str());
            return kExitUsage;
        }
        if (ok)
            ok = KAVCSzHashSetValue(hash.address(), kv.substr(0, eq).c_str(),
                                    kv.substr(eq + 1).c_str()) >= 0;
    }
    if (!ok) return FailLast(o.json, "create");
    char name[256] = "";
    ClearError();
    int rc = KAVIVolumeSnapCreate(o.volume.c_str(), name, sizeof(name), hash.address());
    if (rc < 0) return FailLast(o.json, "create");
    if (o.json)
        PrintJson({{"volume", o.volume}, {"snapshot", name}, {"hidden", o.hide}});
    else
        printf("%s\n", name);
    return kExitOk;
}

int CmdList(const Options &o) {
    ClearError();
    std::vector<std::string> names;
    if (!SnapshotNames(o.volume, &names)) return FailLast(o.json, "list");
    json snaps = json::array();
    std::vector<std::vector<std::string>> rows{
        {"NAME", "TIME (UTC)", "HIDDEN", "DESCRIPTION", "TAKEN BY", "HOLDERS"}};
    for (const std::string &name : names) {
        AttrList attrs;
        Attributes(o.volume, name, &attrs);
        std::vector<std::string> holders;
        Holders(o.volume, name, &holders);
        time_t t = 0;
        bool hasTime = KAVIVolumeSnapTimeGet(name.c_str(), &t) == 0;
        bool hidden = Lookup(attrs, "hide") == "true";
        std::string when = hasTime ? UtcText(t) : "";
        snaps.push_back({{"name", name},
                         {"time", hasTime ? json(when) : json(nullptr)},
                         {"epoch", hasTime ? json(static_cast<long long>(t)) : json(nullptr)},
                         {"hidden", hidden},
                         {"desc", Lookup(attrs, "desc")},
                         {"take_by", Lookup(attrs, "take-by")},
                         {"holders", holders}});
        rows.push_back({name, hasTime ? when : "-", hidden ? "yes" : "no", Lookup(attrs, "desc"),
                        Lookup(attrs, "take-by"), holders.empty() ? "-" : Join(holders, ",")});
    }
    if (o.json)
        PrintJson({{"volume", o.volume}, {"snapshots", snaps}});
    else
        PrintTable(rows);
    return kExitOk;
}

int CmdLatest(const Options &o) {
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

int CmdAttrGet(const Options &o) {
    char value[4096] = "";
    ClearError();
    if (KAVIVolumeSnapAttrGet(o.volume.c_str(), o.snapshot.c_str(), o.key.c_str(), value,
                              sizeof(value)) < 0)
        return FailLast(o.json, "attr get");
    if (o.json)
        PrintJson({{"snapshot", o.snapshot}, {"key", o.key}, {"value", value}});
    else
        printf("%s\n", value);
    return kExitOk;
}

int CmdAttrSet(const Options &o) {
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
    if (fn(o.volume.c_str(), o.snapshot.c_str(), o.initiator.c_str()) < 0) return FailLast(o.json, what);
    return kExitOk;
}
}  // namespace

int CmdHold(const Options &o) { return LockCall("hold", KAVIVolumeSnapSysLockIncrement, o); }
int CmdRelease(const Options &o) { return LockCall("release", KAVIVolumeSnapSysLockDecrement, o); }
int CmdDrop(const Options &o) { return LockCall("drop", KAVIVolumeSnapSysLockRemove, o); }

int CmdHolds(const Options &o) {
    ClearError();
    std::vector<std::string> holders;
    if (!Holders(o.volume, o.snapshot, &holders)) return FailLast(o.json, "holds");
    json arr = json::array();
    std::vector<std::vector<std::string>> rows{{"INITIATOR", "COUNT"}};
    for (const std::string &h : holders) {
        unsigned int count = 0;
        if (KAVIVolumeSnapSysLockGet(o.volume.c_str(), o.snapshot.c_str(), h.c_str(), &count) < 0)
            return FailLast(o.json, "holds");
        arr.push_back({{"initiator", h}, {"count", count}});
        rows.push_back({h, std::to_string(count)});
    }
    if (o.json)
        PrintJson({{"snapshot", o.snapshot}, {"holders", arr}});
    else if (!holders.empty())
        PrintTable(rows);
    return kExitOk;
}

int CmdDelete(const Options &o) {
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
        arr.push_back({{"snapshot", snap},
                       {"deleted", code == 0},
                       {"code", code},
                       {"error", code ? DescribeCode(code) : ""}});
        if (!o.json) {
            if (code == 0)
                printf("%s: deleted\n", snap.c_str());
            else
                printf("%s: not deleted: %s\n", snap.c_str(), DescribeCode(code).c_str());
        }
    }
    if (o.json) PrintJson({{"volume", o.volume}, {"ok", rc == 0}, {"results", arr}});
    return rc == 0 ? kExitOk : kExitFailed;
}

int CmdLimit(const Options &o) {
    int max = KAVIVolumeSnapMaximumGet();
    if (o.json)
        PrintJson({{"max_snapshots_per_volume", max}});
    else
        printf("%d\n", max);
    return kExitOk;
}

int CmdEvents(const Options &o) {
    std::ifstream in(KAVI_EVENT_LOG_PATH);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
        if (lines.size() > static_cast<size_t>(o.count)) lines.erase(lines.begin());
    }
    json arr = json::array();
    const char *names[] = {"time", "level", "event", "snapshot", "volume", "program"};
    for (const std::string &line : lines) {
        std::vector<std::string> f;
        std::stringstream ss(line);
        for (std::string part; std::getline(ss, part, '\t');) f.push_back(part);
        json e = json::object();
        for (size_t i = 0; i < f.size() && i < 6; ++i) e[names[i]] = f[i];
        arr.push_back(e);
        if (!o.json) printf("%s\n", line.c_str());
    }
    if (o.json) PrintJson({{"events", arr}});
    return kExitOk;
}

int CmdCheck(const Options &o) {
    ClearError();
    std::vector<std::string> names;
    if (!SnapshotNames(o.volume, &names)) return FailLast(o.json, "check");
    char dir[4096];
    if (KAVIVolumeSnapGetOrCreateSnapDir(o.volume.c_str(), dir, sizeof(dir), 0) != 1)
        return FailLast(o.json, "check");
    std::set<std::string> recorded(names.begin(), names.end());
    json noSubvol = json::array(), noRecord = json::array(), hideMismatch = json::array();
    for (const std::string &name : names) {
        char path[4096];
        if (KAVIVolumeSnapGetSnapPath(o.volume.c_str(), name.c_str(), path, sizeof(path)) != 1) {
            noSubvol.push_back(name);
            continue;
        }
        char value[64] = "false";
        KAVIVolumeSnapAttrGet(o.volume.c_str(), name.c_str(), "hide", value, sizeof(value));
        bool recordHidden = strcmp(value, "true") == 0;
        int state = KAVIBtrfsSubvolHideAttrGet(path);
        if (state >= 0 && (state == 1) != recordHidden)
            hideMismatch.push_back(
                {{"snapshot", name}, {"attribute", value}, {"subvolume_hidden", state == 1}});
    }
    if (DIR *d = opendir(dir)) {
        std::vector<std::string> entries;
        while (struct dirent *e = readdir(d)) entries.emplace_back(e->d_name);
        closedir(d);
        std::sort(entries.begin(), entries.end());
        for (const std::string &e : entries) {
            if (e == "." || e == ".." || recorded.count(e)) continue;
            if (KAVIBtrfsIsSubVol((std::string(dir) + "/" + e).c_str()) == 1) noRecord.push_back(e);
        }
    }
    bool clean = noSubvol.empty() && noRecord.empty() && hideMismatch.empty();
    if (o.json) {
        PrintJson({{"volume", o.volume},
                   {"ok", clean},
                   {"records_without_subvolume", noSubvol},
                   {"subvolumes_without_record", noRecord},
                   {"hidden_mismatch", hideMismatch}});
    } else {
        for (const auto &n : noSubvol)
            printf("record without subvolume: %s\n", n.get<std::string>().c_str());
        for (const auto &n : noRecord)
            printf("subvolume without record: %s\n", n.get<std::string>().c_str());
        for (const auto &m : hideMismatch)
            printf("hidden state disagrees: %s (hide=%s, subvolume %s)\n",
                   m["snapshot"].get<std::string>().c_str(),
                   m["attribute"].get<std::string>().c_str(),
                   m["subvolume_hidden"].get<bool>() ? "hidden" : "shown");
        if (clean) printf("%s: consistent (%zu snapshots)\n", o.volume.c_str(), names.size());
    }
    return clean ? kExitOk : kExitFailed;
}

}  // namespace kavisnap
