// SPDX-License-Identifier: LGPL-2.1-or-later
// kavisnap: the commands over the policy layer's audit and the platform's event log:
// `check` (audit and repair) and `events`. They print what the calls return.
#include <kavisnappolicy.h>
#include <kavistorage.h>
#include <stdio.h>
#include <string.h>

#include <kavicore.hpp>
#include <sstream>

#include "kavisnap.h"
#include "kavisnap_json.h"

namespace kavisnap {

namespace {

struct FindingText {
    const char *kind;
    const char *line;    // the report line before the name
    const char *legacy;  // the document's earlier per-kind member
    const char *action;  // what the repair does
};
const FindingText kFindings[] = {
    {KAVI_AUDIT_RECORD_WITHOUT_SUBVOL, "record without subvolume", "records_without_subvolume",
     "record removed"},
    {KAVI_AUDIT_SUBVOL_WITHOUT_RECORD, "subvolume without record", "subvolumes_without_record",
     "adopted"},
    {KAVI_AUDIT_UNFINISHED_TRANSFER, "unfinished transfer (writable subvolume without record)",
     "unfinished_transfers", "subvolume removed"},
    {KAVI_AUDIT_SUBVOL_SHOWN, "hidden state disagrees", "hidden_mismatch", "subvolume hidden"},
    {KAVI_AUDIT_SUBVOL_HIDDEN, "hidden state disagrees", "hidden_mismatch", "subvolume shown"},
};

const FindingText &TextOf(const std::string &kind) {
    for (const FindingText &t : kFindings)
        if (kind == t.kind) return t;
    return kFindings[0];
}

// The line of one finding: "subvolume without record: NAME [-> adopted]".
std::string FindingLine(const Options &o, const std::string &name, const std::string &kind,
                        int code) {
    const FindingText &t = TextOf(kind);
    std::string line = std::string(t.line) + ": " + Printable(name);
    if (kind == KAVI_AUDIT_SUBVOL_SHOWN) line += " (hide=true, subvolume shown)";
    if (kind == KAVI_AUDIT_SUBVOL_HIDDEN) line += " (hide=false, subvolume hidden)";
    if (!o.repair) return line;
    if (code) return line + " -> not repaired: " + DescribeCode(code);
    return line + (o.dryRun ? " -> would be " : " -> ") + t.action;
}

}  // namespace

int CmdCheck(const Options &o) {
    if (int rc = RequireVolume(o, "check")) return rc;
    kavi::List names(KAVCSzListAlloc(16));
    kavi::Hash findings(KAVCSzHashAlloc(16));
    kavi::MResult results(KAVCMResultAlloc());
    if (!names || !findings || !results) return Fail(o.json, "check", "out of memory");
    // Marked snapshots nobody holds any more go first, so the audit sees the volume after.
    const json deferred = o.dryRun ? json::array() : FinishDeferred(o.volume, o.bootGrace, o.json);
    ClearError();
    const int rc = o.repair
                       ? KAVISnapRepairVolume(o.volume.c_str(), o.dryRun, names.address(),
                                              findings.address(), results.address())
                       : KAVISnapAuditVolume(o.volume.c_str(), names.address(), findings.address());
    if (rc < 0 && names.get()->nItem == 0) return FailLast(o.json, "check");
    json doc = {{"volume", o.volume}, {"repair", o.repair}, {"dry_run", o.dryRun}};
    json all = json::array();
    for (const FindingText &t : kFindings) doc[t.legacy] = json::array();
    const std::vector<std::string> items = kavi::Items(names.get());
    for (size_t i = 0; i < items.size(); ++i) {
        const std::string kind = KAVCSzHashGetValue(findings.get(), items[i].c_str());
        int code = 0;
        if (o.repair) KAVCMResultGetCoreErrorByIndex(results.get(), static_cast<int>(i), &code);
        const FindingText &t = TextOf(kind);
        json f = {{"snapshot", items[i]}, {"finding", kind}, {"action", t.action}};
        if (o.repair) f["repaired"] = !o.dryRun && code == 0;
        f["code"] = code ? JsonCode(code) : json(nullptr);
        all.push_back(f);
        if (kind == KAVI_AUDIT_SUBVOL_SHOWN || kind == KAVI_AUDIT_SUBVOL_HIDDEN)
            doc[t.legacy].push_back(
                {{"snapshot", items[i]},
                 {"attribute", kind == KAVI_AUDIT_SUBVOL_SHOWN ? "true" : "false"},
                 {"subvolume_hidden", kind == KAVI_AUDIT_SUBVOL_HIDDEN}});
        else
            doc[t.legacy].push_back(items[i]);
        if (!o.json) printf("%s\n", FindingLine(o, items[i], kind, code).c_str());
    }
    // Clean: nothing found, or (a real repair) everything mended.
    const bool clean = rc >= 0 && (items.empty() || (o.repair && !o.dryRun));
    doc["findings"] = all;
    doc["deferred_deleted"] = deferred;
    doc["ok"] = clean;
    if (o.json)
        PrintJson(doc);
    else if (items.empty())
        printf("%s: consistent\n", Printable(o.volume).c_str());
    // The document above holds each code.
    if (rc < 0) return Fail(false, "check", "not every finding could be repaired (see above)");
    return clean ? kExitOk : kExitFailed;
}

namespace {

// The words beside an entry's level and event codes; "" for a code of another writer.
std::string LevelWord(const std::string &level) {
    if (level == "1") return "info";
    if (level == "2") return "warning";
    if (level == "3") return "error";
    return "";
}
std::string EventWord(const std::string &event) {
    if (event == "0x13C80001") return "snapshot deleted";
    if (event == "0x13C80002") return "snapshot not deleted";
    return "";
}
std::string WithWord(const std::string &code, const std::string &word) {
    return word.empty() ? code : code + " " + word;
}

}  // namespace

int CmdEvents(const Options &o) {
    kavi::List lines(KAVCSzListAlloc(o.count));
    if (!lines) return Fail(o.json, "events", "out of memory");
    ClearError();
    if (KAVILogGetLatest(o.count, lines.address()) < 0) return FailLast(o.json, "events");
    json arr = json::array();
    const char *names[] = {"time", "level", "event", "snapshot", "volume", "program"};
    std::vector<std::vector<std::string>> rows{
        {"TIME (UTC)", "LEVEL", "EVENT", "SNAPSHOT", "VOLUME", "PROGRAM"}};
    for (const std::string &line : kavi::Items(lines.get())) {
        std::vector<std::string> f;
        std::stringstream ss(line);
        for (std::string part; std::getline(ss, part, '\t');) f.push_back(part);
        json e = json::object();
        for (size_t i = 0; i < f.size() && i < 6; ++i) e[names[i]] = f[i];
        f.resize(6);
        e["level_name"] = LevelWord(f[1]);
        e["event_name"] = EventWord(f[2]);
        arr.push_back(e);
        f[1] = WithWord(f[1], LevelWord(f[1]));
        f[2] = WithWord(f[2], EventWord(f[2]));
        rows.push_back(f);
    }
    if (o.json)
        PrintJson({{"events", arr}});
    else
        PrintTable(rows);
    return kExitOk;
}

}  // namespace kavisnap
