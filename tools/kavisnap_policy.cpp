// SPDX-License-Identifier: LGPL-2.1-or-later
// kavisnap: the commands of retention policies, prune and timeline, over libkavisnappolicy.
// They parse, call one function of the policy layer and print its answer; every decision is
// the library's.
#include <errno.h>
#include <kavisnappolicy.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <kavicore.hpp>
#include <memory>

#include "kavisnap.h"
#include "kavisnap_changes.h"
#include "kavisnap_cli.h"
#include "kavisnap_json.h"

namespace kavi::tool {
namespace {

// Shows and edits a volume's retention policy, and runs the two commands that act on it, prune and
// timeline. CmdPolicy shows, clears or rewrites keys, and its edits end in ShowPolicy, so what is
// printed is read back from the library. CmdPrune and CmdTimeline hand PlanCommand a callback; it
// fixes the moment, owns the plan and result, runs the callback, then prints the entries and picks
// the exit status. Results gather in one JSON document, printed last under --json, while text
// lines go out on the way. Failures are read from the library's shared error state, so that state
// is cleared before a call and read soon after it.
struct PolicyOptions {
    std::string volume;
    std::vector<std::string> settings;  // KEY=VALUE, or KEY with --clear
    bool clear = false;
    bool reset = false;
    bool json = false;
    bool dryRun = false;
    bool skipUnchanged = false;
    std::string now;     // "" is the current time
    std::string zone;    // "" is the machine's zone
    int bootGrace = -1;  // deferred deletions: -1 the policy layer's default
};

using Plan = std::unique_ptr<KAVISnapPolicyPlan, void (*)(KAVISnapPolicyPlan *)>;

// The sentence of a failed policy-layer call, with the code of the error state and, for a
// damaged policy file, how to replace it.
std::string PolicyErrorText(const std::string &volume) {
    const int code = KAVCErrGet();
    std::string text = KAVISnapPolicyErrText();
    // The hint hangs on the library's own wording: if its sentence stops saying "is damaged", the
    // advice to use --reset silently disappears.
    if (text.find("is damaged") != std::string::npos)
        text += "; kavisnap policy " + Printable(volume) +
                " --reset (or KEY=VALUE...) replaces it and keeps a copy of it beside it";
    // The code goes last, after any hint. A code of 0 adds nothing, and a sentence that already
    // names its code does not get it twice.
    if (code != 0 && !NamesCode(text, code)) text += " (" + DescribeCode(code) + ")";
    return text;
}

// A failed policy-layer call: its sentence and the code of the error state.
int FailPolicyCall(const PolicyOptions &o, const char *what) {
    return FailPolicy(o.json, what, PolicyErrorText(o.volume));
}

// Moments the policy layer plans for: 1970-01-01T00:00:00Z to 9999-12-31T23:59:59Z.
constexpr long long kLatestMoment = 253402300799LL;

// "--now": RFC 3339 in UTC ("2026-12-20T14:00:00Z") or "@SECONDS", a real moment in range.
bool ParseNow(const std::string &text, time_t *out) {
    if (text.empty()) {
        *out = time(nullptr);
        return true;
    }
    if (text[0] == '@') {
        const char *digits = text.c_str() + 1;
        // strtoll would skip leading blanks and take a sign, so the first character has to be a
        // digit: "@-5" and "@ 5" end here. That is why the range check below needs no lower bound.
        if (*digits < '0' || *digits > '9') return false;
        // strtoll reports overflow through errno and does not reset it on success, so a stale
        // value would refuse a good number. "@99999999999999999999" sets ERANGE and is refused.
        errno = 0;
        char *end = nullptr;
        const long long v = strtoll(digits, &end, 10);
        // A leftover character refuses "@12x". "@253402300799" is the last moment taken;
        // "@253402300800" is one second too late.
        if (errno != 0 || *end != '\0' || v > kLatestMoment) return false;
        *out = static_cast<time_t>(v);
        return true;
    }
    struct tm tm = {};
    const char *end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
    // strptime accepts fields without their leading zeros, so "2026-1-2T14:00:00Z" parses to its
    // end; at 18 characters instead of 20 it is refused here.
    if (!end || *end != '\0' || text.size() != 20) return false;
    // timegm normalizes its argument in place, so the fields as typed are kept for the comparison.
    // 2026-02-30 comes back as March 2, and day 2 is not day 30. A second of 60, which strptime
    // lets through, comes back as 0 and is refused too. The year needs no comparison, since a
    // carry into it also changes the month.
    const struct tm given = tm;
    // timegm reads the fields as UTC whatever the machine's zone. Dates before 1970 come out
    // negative, as does its error value -1, so the lower bound below refuses both.
    const time_t t = timegm(&tm);
    // timegm moves 2026-02-30 to March: only a date that exists is taken.
    if (t < 0 || t > kLatestMoment || tm.tm_mday != given.tm_mday || tm.tm_mon != given.tm_mon ||
        tm.tm_hour != given.tm_hour || tm.tm_min != given.tm_min || tm.tm_sec != given.tm_sec)
        return false;
    *out = t;
    return true;
}

// False when a failed call stopped before it had a plan to carry out: then there are no
// results to show, only the error.
bool CarriedOut(const KAVISnapPolicyPlan *plan, const KAVCMResult *result) {
    // PrintPlan reads result i for plan entry i, so the results count as complete only when there
    // are as many as entries: 9 entries with 0 results is false, and so is an empty plan.
    const int n = KAVISnapPolicyPlanCount(plan);
    return n > 0 && KAVCMResultGetCount(result) == n;
}

// The pointer leads into o.zone itself, so it is good only while o lives unchanged; the callbacks
// use it within the library call.
const char *ZoneArg(const PolicyOptions &o) { return o.zone.empty() ? nullptr : o.zone.c_str(); }

json PolicyObject(const KAVCSzHash *hash) {
    json j = json::object();
    kavi::core::List keys(KAVCSzListAlloc(16));
    if (keys && KAVCSzHashEnumKey(hash, keys.address()) >= 0)
        for (const std::string &k : kavi::core::Items(keys.get())) {
            // A key without a value is shown as "", because a JSON string cannot be built from a
            // null pointer.
            const char *v = KAVCSzHashGetValue(hash, k.c_str());
            j[k] = v ? v : "";
        }
    return j;
}

int ShowPolicy(const PolicyOptions &o) {
    kavi::core::Hash hash(KAVCSzHashAlloc(16));
    if (!hash) return Fail(o.json, "policy", "out of memory");
    ClearError();
    if (KAVISnapPolicyGet(o.volume.c_str(), hash.address()) < 0) return FailPolicyCall(o, "policy");
    const json j = PolicyObject(hash.get());
    if (o.json) {
        PrintJson({{"volume", o.volume}, {"policy", j}});
    } else if (j.empty()) {
        printf("%s: no policy (nothing is ever pruned)\n", o.volume.c_str());
    } else {
        for (const auto &[k, v] : j.items())
            printf("%s=%s\n", k.c_str(), v.get<std::string>().c_str());
    }
    return kExitOk;
}

// Sets (or with --reset replaces) the policy; a damaged file is replaced, and said so.
int RewritePolicy(const PolicyOptions &o, const KAVCSzHash *set) {
    char copy[4096] = "";
    const int rc = KAVISnapPolicyRewrite(o.volume.c_str(), set,
                                         o.reset ? KAVI_SNAP_POLICY_RESET : 0, copy, sizeof(copy));
    if (rc < 0) return FailPolicyCall(o, "policy");
    // The notice goes to standard error, so under --json standard output still holds nothing but
    // the policy document that ShowPolicy prints.
    if (rc == 1)
        fprintf(stderr,
                "kavisnap: policy: the damaged policy file of %s is replaced; its copy is %s\n",
                Printable(o.volume).c_str(), Printable(copy).c_str());
    return ShowPolicy(o);
}

int CmdPolicy(const PolicyOptions &o) {
    if (o.clear && o.reset)
        return Usage(o.json, "policy", "--clear and --reset exclude each other");
    // Without settings the command only reads, unless --reset is given: then the empty set goes on
    // to RewritePolicy, which replaces the policy by none.
    if (o.settings.empty() && !o.reset) {
        if (o.clear) return Usage(o.json, "policy", "--clear needs the KEYs to remove");
        return ShowPolicy(o);
    }
    ClearError();
    if (o.clear) {
        kavi::core::List keys(KAVCSzListAlloc(16));
        if (!keys) return Fail(o.json, "policy", "out of memory");
        for (const std::string &k : o.settings) KAVCSzListPush(keys.address(), k.c_str());
        if (KAVISnapPolicyClear(o.volume.c_str(), keys.get()) < 0)
            return FailPolicyCall(o, "policy");
        return ShowPolicy(o);
    }
    kavi::core::Hash set(KAVCSzHashAlloc(16));
    if (!set) return Fail(o.json, "policy", "out of memory");
    // The whole list is checked before RewritePolicy is called, so one malformed setting leaves
    // the stored policy as it was, even when good ones precede it.
    for (const std::string &kv : o.settings) {
        // The first '=' splits the word: "keep-last=5" has it at index 9, giving "keep-last" and
        // "5". "=5" is refused for its empty key, while "keep-last=" passes on an empty value for
        // the library to judge.
        const size_t eq = kv.find('=');
        if (eq == std::string::npos || eq == 0)
            return Usage(o.json, "policy", "expected KEY=VALUE, got '" + Printable(kv) + "'");
        KAVCSzHashSetValue(set.address(), kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str());
    }
    return RewritePolicy(o, set.get());
}

// How a plan ended: entries kept, deleted (or, in a dry run, to be deleted) and refused.
struct PlanCounts {
    int kept = 0;
    int deleted = 0;
    int refused = 0;
};

// The plan with the deletion results, as JSON and as text lines, and its counts.
PlanCounts PrintPlan(const PolicyOptions &o, const KAVISnapPolicyPlan *plan,
                     const KAVCMResult *result, bool carriedOut, json *doc) {
    json arr = json::array();
    PlanCounts counts;
    const int n = KAVISnapPolicyPlanCount(plan);
    for (int i = 0; i < n; ++i) {
        const char *name = nullptr;
        time_t t = 0;
        int action = KAVI_SNAP_POLICY_KEEP;
        kavi::core::List reasons(KAVCSzListAlloc(8));
        KAVISnapPolicyPlanEntry(plan, i, &name, &t, &action, reasons.address());
        const bool del = action == KAVI_SNAP_POLICY_DELETE;
        json e = {{"name", name},
                  {"time", Rfc3339Utc(t)},
                  {"action", del ? "delete" : "keep"},
                  {"reasons", kavi::core::Items(reasons.get())}};
        std::string outcome;
        // Only a real run has results to look up. In a dry run a planned deletion is counted as
        // deleted, and PrintSummary words that count as "would be deleted". Of 10 entries with 7
        // kept, a real run that gets one nonzero code counts 7, 2 and 1; the dry run counts 7, 3
        // and 0.
        if (del && carriedOut) {
            // The code starts as an error, so an entry for which the lookup writes nothing is
            // counted as refused, not as deleted.
            int code = ERR_SYSTEM;
            KAVCMResultGetCoreErrorByIndex(result, i, &code);
            e["result"] = JsonCode(code);
            (code == 0 ? counts.deleted : counts.refused) += 1;
            outcome = code == 0 ? ": deleted" : ": not deleted: " + DescribeCode(code);
        } else {
            (del ? counts.deleted : counts.kept) += 1;
        }
        if (!o.json)
            printf("%s  %-6s  %s%s\n", name, del ? "delete" : "keep",
                   Join(kavi::core::Items(reasons.get()), ", ").c_str(), outcome.c_str());
        arr.push_back(std::move(e));
    }
    (*doc)["plan"] = std::move(arr);
    return counts;
}

// The names the plan deletes.
std::vector<std::string> PlannedDeletions(const KAVISnapPolicyPlan *plan) {
    std::vector<std::string> names;
    for (int i = 0; i < KAVISnapPolicyPlanCount(plan); ++i) {
        const char *name = nullptr;
        int action = KAVI_SNAP_POLICY_KEEP;
        KAVISnapPolicyPlanEntry(plan, i, &name, nullptr, &action, nullptr);
        if (action == KAVI_SNAP_POLICY_DELETE && name) names.push_back(name);
    }
    return names;
}

// "volume1: 7 kept, 2 deleted, 1 refused" (a dry run: "would be deleted", nothing refused).
void PrintSummary(const PolicyOptions &o, const PlanCounts &c, bool carriedOut, json *doc) {
    (*doc)["summary"] = {{"kept", c.kept}, {"deleted", c.deleted}, {"refused", c.refused}};
    // The counts are already in the document at this point, so leaving early under --json loses
    // only the text line.
    if (o.json) return;
    printf("%s: %d kept, %d %s, %d refused\n", Printable(o.volume).c_str(), c.kept, c.deleted,
           carriedOut ? "deleted" : "would be deleted", c.refused);
}

// The frame of prune and timeline: the moment, a fresh plan and result, the library's call
// (which may add members to the document), then the plan with its results. A failed call
// that made no plan and took no snapshot shows its error alone; otherwise the plan (maybe
// empty) and the snapshot are shown and the error follows.
using PlanCall = std::function<int(time_t now, KAVISnapPolicyPlan *, KAVCMResult **, json *)>;
int PlanCommand(const PolicyOptions &o, const char *what, bool carriedOut, const PlanCall &call) {
    time_t now = 0;
    // The moment is parsed before anything is allocated or called, so a bad --now has changed
    // nothing on the volume.
    if (!ParseNow(o.now, &now))
        return Usage(o.json, what,
                     "--now takes a moment from 1970-01-01T00:00:00Z to 9999-12-31T23:59:59Z, "
                     "written as 2026-12-20T14:00:00Z or @SECONDS, not '" +
                         Printable(o.now) + "'");
    Plan plan(KAVISnapPolicyPlanAlloc(), KAVISnapPolicyPlanFree);
    kavi::core::MResult result(KAVCMResultAlloc());
    if (!plan || !result) return Fail(o.json, what, "out of memory");
    ClearError();
    json doc = {{"volume", o.volume},
                {"now", Rfc3339Utc(now)},
                {"time_zone", o.zone.empty() ? json(nullptr) : json(o.zone)}};
    const int rc = call(now, plan.get(), result.address(), &doc);
    // Only the timeline callback sets "snapshot", and it sets null when none was taken. Both the
    // presence and the string type are therefore tested; for prune this is false.
    const bool taken = doc.contains("snapshot") && doc["snapshot"].is_string();
    if (rc < 0 && !taken && !CarriedOut(plan.get(), result.get())) return FailPolicyCall(o, what);
    // The sentence and the code are taken now, before PrintPlan and WouldFree make further library
    // calls, so that they describe the call that failed.
    std::string error = rc < 0 && *KAVISnapPolicyErrText() ? PolicyErrorText(o.volume) : "";
    const int code = KAVCErrGet();
    const PlanCounts counts = PrintPlan(o, plan.get(), result.get(), carriedOut, &doc);
    if (!o.json && KAVISnapPolicyPlanCount(plan.get()) == 0 && rc >= 0)
        printf("%s: no timeline snapshots\n", Printable(o.volume).c_str());
    if (strcmp(what, "prune") == 0) PrintSummary(o, counts, carriedOut, &doc);
    if (strcmp(what, "prune") == 0 && !carriedOut)
        doc["would_free"] = WouldFree(o.volume, PlannedDeletions(plan.get()), !o.json);
    // A refused deletion fails the command even when the library call itself succeeded: with rc 0
    // and one refusal the error says "1 of the planned deletions failed" and the status is
    // kExitFailed.
    const bool failed = rc < 0 || counts.refused > 0;
    if (failed) {
        // Said once on standard error and, under --json, as the document's error member.
        if (error.empty())
            error = std::to_string(counts.refused) +
                    " of the planned deletions failed (see the lines of the plan)";
        fprintf(stderr, "kavisnap: %s: %s\n", what, error.c_str());
        doc["error"] = {
            {"command", what}, {"message", error}, {"code", code ? JsonCode(code) : json(nullptr)}};
    }
    // Printed last, so that the plan, the summary and a possible error are members of one
    // document.
    if (o.json) PrintJson(doc);
    return failed ? kExitFailed : kExitOk;
}

int CmdPrune(const PolicyOptions &o) {
    return PlanCommand(o, "prune", !o.dryRun,
                       [&o](time_t now, KAVISnapPolicyPlan *plan, KAVCMResult **result, json *doc) {
                           (*doc)["dry_run"] = o.dryRun;
                           // Deferred deletions are finished before the library plans. A dry run
                           // must delete nothing, so it skips this step, and its document has no
                           // "deferred_deleted" member.
                           if (!o.dryRun)
                               (*doc)["deferred_deleted"] =
                                   FinishDeferred(o.volume, o.bootGrace, o.json);
                           return KAVISnapPolicyPrune(o.volume.c_str(), now, ZoneArg(o),
                                                      (o.dryRun ? KAVI_SNAP_POLICY_DRY_RUN : 0) |
                                                          KAVI_SNAP_POLICY_LEAVE_DEFERRED,
                                                      plan, result);
                       });
}

int CmdTimeline(const PolicyOptions &o) {
    return PlanCommand(
        o, "timeline", true,
        [&o](time_t now, KAVISnapPolicyPlan *plan, KAVCMResult **result, json *doc) {
            // The name, not the return code, tells whether a snapshot was taken: the prune after
            // it may fail, leaving rc negative with the name filled in. PlanCommand then shows the
            // snapshot and the plan before the error.
            char name[256] = "";
            (*doc)["deferred_deleted"] = FinishDeferred(o.volume, o.bootGrace, o.json);
            const int flags = (o.skipUnchanged ? KAVI_SNAP_TIMELINE_SKIP_UNCHANGED : 0) |
                              KAVI_SNAP_POLICY_LEAVE_DEFERRED;
            const int rc = KAVISnapPolicyTimeline(o.volume.c_str(), now, ZoneArg(o), flags, name,
                                                  sizeof(name), plan, result);
            (*doc)["snapshot"] = name[0] ? json(name) : json(nullptr);
            (*doc)["skipped"] = rc == 0;
            if (!o.json && name[0]) printf("%s: taken\n", Printable(name).c_str());
            if (!o.json && rc == 0)
                printf("%s: unchanged since its newest snapshot: none taken\n", o.volume.c_str());
            return rc;
        });
}

// The options the plan commands share.
void AddPlanOptions(CLI::App *c, PolicyOptions &o) {
    // CLI11 keeps references to these members and fills them during the parse, so o must outlive
    // this function; main parses only after the commands have been added.
    AddVolume(c, o.volume);
    AddJson(c, o.json, "the plan, newest candidate first");
    c->add_option("--now", o.now,
                  "plan as of this moment, 2026-12-20T14:00:00Z or @SECONDS, from 1970 to "
                  "9999-12-31T23:59:59Z (default: now); for what-if runs and tests; snapshots "
                  "after it are kept, 'in the future'");
    c->add_option("--time-zone", o.zone,
                  "zone of the calendar periods, such as America/New_York (default: the "
                  "machine's, /etc/localtime)");
    // Used only by FinishDeferred, so it has no effect on prune --dry-run.
    AddBootGrace(c, o.bootGrace);
}

}  // namespace

void AddPolicyCommands(CLI::App &app, int &status) {
    auto [c, o] = Command(
        app, "policy",
        "show the retention policy of VOLUME, set keys (KEY=VALUE...), --clear keys or --reset "
        "it; setting keys or --reset replaces a damaged policy file (a copy of it is kept "
        "beside it, @VOL.policy.damaged-TIME)",
        status, CmdPolicy);
    AddVolume(c, o.volume);
    // The form of the words is left to CmdPolicy, because the same positional holds KEY=VALUE
    // pairs or, with --clear, bare KEYs.
    c->add_option("SETTINGS", o.settings,
                  "KEY=VALUE to set (keep-last, keep-hourly, keep-daily, keep-weekly, "
                  "keep-monthly, keep-yearly: a count; keep-within, min-age: 90m, 36h, 14d, 8w; "
                  "keep-free: a percentage of the file system kept free); "
                  "with --clear, the KEYs to remove");
    c->add_flag("--clear", o.clear, "remove the KEYs named instead of setting them");
    c->add_flag("--reset", o.reset,
                "replace the whole policy by the KEY=VALUEs given (none: no policy, nothing is "
                "pruned), also when the file is damaged");
    AddJson(c, o.json, "the policy");

    auto [prune, p] = Command(app, "prune",
                              "delete the timeline snapshots of VOLUME that its policy does not "
                              "keep, in one batch; prints the plan with every reason",
                              status, CmdPrune);
    AddPlanOptions(prune, p);
    prune->add_flag("--dry-run", p.dryRun,
                    "print the plan and what it would free at least, delete nothing");

    auto [timeline, t] = Command(
        app, "timeline",
        "take a snapshot of VOLUME with cleanup=timeline, then prune (at the maximum: prune "
        "first); a policy file that cannot be read does not stop the snapshot, only the prune "
        "(exit status 1)",
        status, CmdTimeline);
    AddPlanOptions(timeline, t);
    timeline->add_flag("--skip-unchanged", t.skipUnchanged,
                       "take no snapshot when the volume has not changed since its newest one "
                       "(btrfs generation, read after a sync of the volume, so a write of the "
                       "last seconds counts); the prune runs all the same");
}

}  // namespace kavi::tool
