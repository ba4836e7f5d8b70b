// SPDX-License-Identifier: LGPL-2.1-or-later
// kavisnap: the commands over the policy layer's audit and the platform's event log:
// `check` (audit and repair) and `events`. They print what the calls return.
#include <kavisnappolicy.h>
#include <kavistorage.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <kavicore.hpp>
#include <sstream>

#include "kavisnap.h"
#include "kavisnap_cli.h"
#include "kavisnap_json.h"

namespace kavi::tool {

namespace {

// Registers the check and events commands and runs them on the parsed options. For check, RunCheck
// turns the library's name list, hashes and result codes into Items, and CmdCheck prints each one
// as a line or gathers them into one JSON document. Both forms take their wording from kFindings
// through TextOf, and both ask Done whether a finding was mended. For events, CmdEvents splits
// tab-separated log lines into fields and adds words to the known codes. Library failures travel
// in the error state, so it is cleared before each main call and read soon after.
struct AuditOptions {
    bool json = false;
    std::string volume;
    bool repair = false;  // check --repair
    bool dryRun = false;  // check --repair --dry-run
    int bootGrace = -1;   // -1 the policy layer's default
    int count = 20;       // events -n
};

struct FindingText {
    const char *kind;
    const char *line;    // the report line before the name
    const char *legacy;  // the document's per-kind member
    const char *done;    // what the repair did
    const char *would;   // what it would do (an audit, a dry run)
    bool reportedOnly;   // the repair leaves it to a person
};
// A kind with no row here is given the texts of the first row, so a new audit kind needs its own
// row. Two kinds may share a legacy member: both hidden-state kinds go to hidden_mismatch, both
// metadata kinds to metadata_damage.
const FindingText kFindings[] = {
    {KAVI_AUDIT_RECORD_WITHOUT_SUBVOL, "record without subvolume", "records_without_subvolume",
     "record removed", "would remove the record", false},
    {KAVI_AUDIT_SUBVOL_WITHOUT_RECORD, "subvolume without record", "subvolumes_without_record",
     "adopted", "would adopt", false},
    {KAVI_AUDIT_UNFINISHED_TRANSFER, "abandoned staging work", "unfinished_transfers", "removed",
     "would remove it", false},
    {KAVI_AUDIT_SUBVOL_SHOWN, "hidden state disagrees", "hidden_mismatch", "subvolume hidden",
     "would hide the subvolume", false},
    {KAVI_AUDIT_SUBVOL_HIDDEN, "hidden state disagrees", "hidden_mismatch", "subvolume shown",
     "would show the subvolume", false},
    {KAVI_AUDIT_UNKNOWN_ENTRY, "unknown entry", "unknown_entries", "left alone",
     "would leave it alone", true},
    {KAVI_AUDIT_PARKED_SUBVOL, "parked subvolume (its removal was deferred)", "parked_subvolumes",
     "parked subvolume removed", "would remove the parked subvolume", false},
    {KAVI_AUDIT_METADATA_UNREADABLE, "unreadable metadata line", "metadata_damage",
     "metadata file rewritten, a copy kept", "would rewrite the metadata file, keeping a copy",
     false},
    {KAVI_AUDIT_METADATA_DUPLICATE, "repeated metadata section", "metadata_damage",
     "metadata file rewritten, a copy kept", "would rewrite the metadata file, keeping a copy",
     false},
    {KAVI_AUDIT_POLICY_UNREADABLE, "unreadable policy file", "policy_unreadable", "left alone",
     "would leave it alone", true},
};

const FindingText &TextOf(const std::string &kind) {
    for (const FindingText &t : kFindings)
        if (kind == t.kind) return t;
    return kFindings[0];
}

// One finding as the audit and the repair see it.
struct Item {
    std::string name, kind, note;
    // Stays 0 in a plain audit, so 0 alone does not mean the finding was mended; Done also looks
    // at the options.
    int code = 0;
};

// What happened to it: done only by a real repair that succeeded on a finding it mends.
bool Done(const AuditOptions &o, const Item &it) {
    return o.repair && !o.dryRun && it.code == 0 && !TextOf(it.kind).reportedOnly;
}

// A kind that is only reported says "left alone" after a real repair although Done is false for
// it. A repair that failed keeps the "would" text, which in JSON stands beside its code;
// FindingLine prints the failure instead and does not get here.
std::string ActionOf(const AuditOptions &o, const Item &it) {
    const FindingText &t = TextOf(it.kind);
    if (t.reportedOnly && o.repair && !o.dryRun) return t.done;
    return Done(o, it) ? t.done : t.would;
}

// "subvolume without record: NAME [(note)] [-> adopted]".
std::string FindingLine(const AuditOptions &o, const Item &it) {
    std::string line = std::string(TextOf(it.kind).line) + ": " + Printable(it.name);
    if (it.kind == KAVI_AUDIT_SUBVOL_SHOWN) line += " (hide=true, subvolume shown)";
    if (it.kind == KAVI_AUDIT_SUBVOL_HIDDEN) line += " (hide=false, subvolume hidden)";
    if (!it.note.empty()) line += " (" + Printable(it.note) + ")";
    // A plain audit ends the line here; with --repair, dry run included, an outcome follows.
    if (!o.repair) return line;
    if (it.code) return line + " -> not repaired: " + DescribeCode(it.code);
    return line + " -> " + ActionOf(o, it);
}

json FindingJson(const AuditOptions &o, const Item &it) {
    json f = {{"snapshot", it.name},
              {"finding", it.kind},
              {"action", ActionOf(o, it)},
              {"done", Done(o, it)},
              {"note", it.note.empty() ? json(nullptr) : json(it.note)}};
    // Present only with --repair, and false throughout a dry run, so a reader can tell a plain
    // audit by its absence.
    if (o.repair) f["repaired"] = Done(o, it);
    f["code"] = it.code ? JsonCode(it.code) : json(nullptr);
    return f;
}

// The older layout, kept beside "findings": most kinds add the bare name, the two hidden-state
// kinds an object. For KAVI_AUDIT_SUBVOL_SHOWN that is attribute "true" with subvolume_hidden
// false: the record says hide, the subvolume is visible.
void AddLegacy(json *doc, const Item &it) {
    const FindingText &t = TextOf(it.kind);
    if (it.kind == KAVI_AUDIT_SUBVOL_SHOWN || it.kind == KAVI_AUDIT_SUBVOL_HIDDEN)
        (*doc)[t.legacy].push_back(
            {{"snapshot", it.name},
             {"attribute", it.kind == KAVI_AUDIT_SUBVOL_SHOWN ? "true" : "false"},
             {"subvolume_hidden", it.kind == KAVI_AUDIT_SUBVOL_HIDDEN}});
    else
        (*doc)[t.legacy].push_back(it.name);
}

// The findings of the call, with their codes and notes; rc is the call's result.
int RunCheck(const AuditOptions &o, std::vector<Item> *pItems) {
    kavi::core::List names(KAVCSzListAlloc(16));
    kavi::core::Hash findings(KAVCSzHashAlloc(16));
    kavi::core::Hash notes(KAVCSzHashAlloc(16));
    kavi::core::MResult results(KAVCMResultAlloc());
    // The code is set by hand because CmdCheck, seeing -1 and no items, reports whatever the error
    // state holds.
    if (!names || !findings || !notes || !results) {
        KAVCErrSetEx(ERR_OUT_OF_MEMORY, "kavisnap", __LINE__);
        return -1;
    }
    ClearError();
    const int flags = (o.repair ? KAVI_AUDIT_REPAIR : 0) | (o.dryRun ? KAVI_AUDIT_DRY_RUN : 0);
    const int rc = KAVISnapCheckVolume(o.volume.c_str(), flags, names.address(), findings.address(),
                                       notes.address(), results.address());
    // Kind and note are looked up by name, but the result code by position, so the list must keep
    // the library's order: sorting or filtering it before this loop would pair codes with the
    // wrong findings.
    const std::vector<std::string> list = kavi::core::Items(names.get());
    for (size_t i = 0; i < list.size(); ++i) {
        Item it;
        it.name = list[i];
        it.kind = KAVCSzHashGetValue(findings.get(), it.name.c_str());
        const char *note = KAVCSzHashGetValue(notes.get(), it.name.c_str());
        it.note = note ? note : "";
        if (o.repair) KAVCMResultGetCoreErrorByIndex(results.get(), static_cast<int>(i), &it.code);
        pItems->push_back(std::move(it));
    }
    // The items are filled in even when rc is negative, which lets CmdCheck tell a call that found
    // nothing out from a repair that failed on some findings.
    return rc;
}

// Finishing deferred deletions is skipped only by --dry-run, so a check without --repair can still
// delete marked snapshots. Text lines are printed as the findings are walked, the JSON document
// once at the end.
int CmdCheck(const AuditOptions &o) {
    if (int rc = RequireVolume(o.volume, o.json, "check")) return rc;
    // Marked snapshots nobody holds any more go first, so the audit sees the volume after.
    const json deferred = o.dryRun ? json::array() : FinishDeferred(o.volume, o.bootGrace, o.json);
    std::vector<Item> items;
    const int rc = RunCheck(o, &items);
    // A failure with no items has nothing to list, so the library's error is the whole answer.
    // With items the run goes on, and the failure is told after them.
    if (rc < 0 && items.empty()) return FailLast(o.json, "check");
    json doc = {{"volume", o.volume}, {"repair", o.repair}, {"dry_run", o.dryRun}};
    json all = json::array();
    // Each legacy member exists even when empty. This has to come before the loop below, since
    // kinds that share a member assign it twice and would wipe what was added.
    for (const FindingText &t : kFindings) doc[t.legacy] = json::array();
    // Clean: nothing found, or (a real repair) everything mended.
    bool clean = rc >= 0;
    // One finding not mended is enough to clear clean. With --repair, one adopted subvolume and
    // one unknown entry give true, then false: "ok" is false and the exit status is kExitFailed
    // even if rc is 0. A plain audit or a dry run with any finding ends the same way.
    for (const Item &it : items) {
        all.push_back(FindingJson(o, it));
        AddLegacy(&doc, it);
        clean = clean && Done(o, it);
        if (!o.json) printf("%s\n", FindingLine(o, it).c_str());
    }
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

// The words beside an entry's level and event codes; "" for a code of another writer.
std::string LevelWord(const std::string &level) {
    if (level == "1") return "info";
    if (level == "2") return "warning";
    if (level == "3") return "error";
    return "";
}
// The code is compared as text, so another spelling of the same number, such as lower-case hex
// digits, gets no word.
std::string EventWord(const std::string &event) {
    if (event == "0x13C80001") return "snapshot deleted";
    if (event == "0x13C80002") return "snapshot not deleted";
    if (event == "0x13C80003") return "snapshot deleted, removal deferred";
    if (event == "0x13C80004") return "parked subvolume removed";
    return "";
}
std::string WithWord(const std::string &code, const std::string &word) {
    return word.empty() ? code : code + " " + word;
}

int CmdEvents(const AuditOptions &o) {
    kavi::core::List lines(KAVCSzListAlloc(o.count));
    if (!lines) return Fail(o.json, "events", "out of memory");
    ClearError();
    if (KAVILogGetLatest(o.count, lines.address()) < 0) return FailLast(o.json, "events");
    json arr = json::array();
    const char *names[] = {"time", "level", "event", "snapshot", "volume", "program"};
    std::vector<std::vector<std::string>> rows{
        {"TIME (UTC)", "LEVEL", "EVENT", "SNAPSHOT", "VOLUME", "PROGRAM"}};
    // A line may have fewer than six fields. One holding only a time, "1" and "0x13C80001" gives a
    // JSON object with time, level and event, and a row padded with three empty cells.
    for (const std::string &line : kavi::core::Items(lines.get())) {
        std::vector<std::string> f;
        std::stringstream ss(line);
        for (std::string part; std::getline(ss, part, '\t');) f.push_back(part);
        json e = json::object();
        for (size_t i = 0; i < f.size() && i < 6; ++i) e[names[i]] = f[i];
        // Pads short lines, so that f[1] and f[2] below exist and the row matches the header;
        // fields past the sixth are dropped.
        f.resize(6);
        e["level_name"] = LevelWord(f[1]);
        e["event_name"] = EventWord(f[2]);
        arr.push_back(e);
        // The words join the cells only after the JSON entry is built: "1" becomes "1 info" here,
        // which LevelWord would no longer recognise.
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

// The whole text must be a number: "20x" leaves end at the x and is refused. A number too large
// for long is clamped by strtol to its limit, which is still above 1000000.
bool IsCount(const std::string &s) {
    char *end = nullptr;
    const long n = strtol(s.c_str(), &end, 10);
    return !s.empty() && *end == '\0' && n >= 1 && n <= 1000000;
}

std::string CountRefusal(const std::string &s) {
    return "COUNT is the number of entries to show, from 1 to 1000000, not '" + s + "'";
}

}  // namespace

// Each Command call makes its own AuditOptions, so o and k share nothing. The count is checked
// while parsing, so CmdEvents can use it as a list size without testing it again.
void AddAuditCommands(CLI::App &app, int &status) {
    auto [c, o] = Command(app, "events", "print the newest event-log entries", status, CmdEvents);
    c->add_option("-n,--count", o.count, "how many entries (default 20)")
        ->check(ValueCheck("1..1000000", IsCount, CountRefusal));
    AddJson(c, o.json);

    auto [check, k] = Command(app, "check",
                              "audit VOLUME: records, subvolumes and hidden states that disagree, "
                              "unknown entries, parked removals, damaged metadata and policy "
                              "files; --repair mends what it can tell this system made",
                              status, CmdCheck);
    AddVolume(check, k.volume);
    CLI::Option *repair =
        check->add_flag("--repair", k.repair,
                        "remove records without subvolume (and their delete locks), adopt "
                        "read-only subvolumes without record, make hidden states follow their "
                        "records, retry parked removals, rewrite a damaged metadata file (a copy "
                        "kept); unknown entries are left alone");
    // Needing --repair means dryRun is not set without repair, so the flags RunCheck passes do not
    // hold KAVI_AUDIT_DRY_RUN alone.
    check->add_flag("--dry-run", k.dryRun, "with --repair: say what would be done, change nothing")
        ->needs(repair);
    AddBootGrace(check, k.bootGrace);
    AddJson(check, k.json);
}

}  // namespace kavi::tool
