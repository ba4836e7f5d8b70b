// SPDX-License-Identifier: LGPL-2.1-or-later
// The retention plan against a model: a slow, plain reading of the rules that takes its
// calendar from the C library (TZ, localtime_r, strftime with %G-W%V), so the library's own
// zoneinfo reader and calendar arithmetic are checked by something that shares none of
// their code. Hand-made cases (each rule, overlaps, DST days in America/New_York, year
// boundaries, weeks across a month end, gaps) state their expected survivors too; random
// sets (seeded) check the plan's promises.
#include <gtest/gtest.h>
#include <kavisnappolicy.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <kavicore.hpp>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "retention_names.h"

namespace {

// One input snapshot, fed unchanged to both the library and the model. The candidate flag becomes
// the cleanup attribute in LibraryPlan, where true gives "timeline" and false gives "number",
// while the model simply drops the ones whose flag is false.
struct Snap {
    std::string name;
    time_t time;
    bool candidate = true;
    std::vector<std::string> holders;
};

// One line of a plan in the shape both sides produce. Equality covers the list of reasons with its
// order, so the model has to push its reasons in the same sequence as the library, not merely
// reach the same keep or delete.
struct Decision {
    std::string name;
    int action;
    std::vector<std::string> reasons;
    bool operator==(const Decision &o) const {
        return name == o.name && action == o.action && reasons == o.reasons;
    }
};

// gtest finds this by argument-dependent lookup and uses it when a comparison fails, so a mismatch
// between two plans shows names and reasons instead of raw bytes.
std::ostream &operator<<(std::ostream &os, const Decision &d) {
    os << d.name << (d.action == KAVI_SNAP_POLICY_DELETE ? " delete [" : " keep [");
    for (const auto &r : d.reasons) os << r << "; ";
    return os << "]";
}

using PolicyKV = std::vector<std::pair<std::string, std::string>>;

time_t Utc(const char *text) {  // "2026-03-08T05:30:00Z"
    struct tm tm = {};
    // A text that does not parse is a mistake in a test's own table. The expectation reports it
    // with the text, and the conversion below still runs on whatever was filled in.
    EXPECT_NE(strptime(text, "%Y-%m-%dT%H:%M:%SZ", &tm), nullptr) << text;
    // timegm reads the fields as UTC whatever TZ says, so the moments of a case stay the same
    // before and after ModelZone switches the process to another zone.
    return timegm(&tm);
}

// ---- The library, through its C API.
std::vector<Decision> LibraryPlan(const std::vector<Snap> &snaps, const PolicyKV &policy,
                                  time_t now, const char *zone) {
    // The deleter is the library's own free function, so the plan is released on each way out of
    // the function.
    std::unique_ptr<KAVISnapPolicyPlan, void (*)(KAVISnapPolicyPlan *)> plan(
        KAVISnapPolicyPlanAlloc(), KAVISnapPolicyPlanFree);
    // Two attribute sets serve all the snapshots: cleanup=timeline makes a snapshot a candidate,
    // and cleanup=number stands for one that belongs to another cleanup and has to stay out of the
    // plan.
    kavi::core::Hash attrs(KAVCSzHashAlloc(4));
    KAVCSzHashSetValue(attrs.address(), "cleanup", "timeline");
    kavi::core::Hash other(KAVCSzHashAlloc(4));
    KAVCSzHashSetValue(other.address(), "cleanup", "number");
    for (const Snap &s : snaps) {
        kavi::core::List holders(KAVCSzListAlloc(4));
        for (const auto &h : s.holders) KAVCSzListPush(holders.address(), h.c_str());
        // EXPECT is used here and below because gtest's ASSERT macros return without a value and
        // do not compile in a function that returns one.
        EXPECT_EQ(KAVISnapPolicyPlanAdd(plan.get(), s.name.c_str(), s.time,
                                        s.candidate ? attrs.get() : other.get(), holders.get()),
                  0);
    }
    kavi::core::Hash p(KAVCSzHashAlloc(8));
    for (const auto &[k, v] : policy) KAVCSzHashSetValue(p.address(), k.c_str(), v.c_str());
    // A refused policy or zone gives -1. The expectation then fails with the library's sentence,
    // the loop below does not run, and the caller gets an empty plan.
    const int n = KAVISnapPolicyPlanCompute(plan.get(), p.get(), now, zone);
    EXPECT_GE(n, 0) << KAVISnapPolicyErrText();
    std::vector<Decision> out;
    for (int i = 0; i < n; ++i) {
        const char *name = nullptr;
        int action = -1;
        // Each entry gets a fresh list, so the reasons of one snapshot cannot show up under the
        // next.
        kavi::core::List reasons(KAVCSzListAlloc(4));
        EXPECT_EQ(
            KAVISnapPolicyPlanEntry(plan.get(), i, &name, nullptr, &action, reasons.address()), 0);
        // The name and the reasons are copied into strings here because the plan and the list are
        // freed before the caller looks at the result.
        out.push_back({name, action, kavi::core::Items(reasons.get())});
    }
    return out;
}

// ---- The model.
long long Seconds(const std::string &d) {
    // The last character is the unit and the rest the count: "36h" gives 36 and 'h', so 129600
    // seconds. The model gets well-formed durations only from the tables and the random sets; bad
    // ones are tried on the library alone.
    const long long n = std::stoll(d.substr(0, d.size() - 1));
    switch (d.back()) {
        case 'm':
            return n * 60;
        case 'h':
            return n * 3600;
        case 'd':
            return n * 86400;
        // What is not minutes, hours or days counts as weeks, so "8w" is 8 * 7 * 86400 = 4838400
        // seconds.
        default:
            return n * 7 * 86400;
    }
}

// The calendar of the C library in the zone the test set with TZ.
std::string Label(const char *kind, time_t t) {
    // The labels go from the largest unit to the smallest with padded numbers, so comparing them
    // as text compares the periods in time; ModelPlan depends on that. %G belongs with %V: 2
    // January 2027 is "2026-W53", and %Y would give a week 53 of 2027. The hour label carries no
    // offset, so both passes through 01:00 on an autumn change day share one label.
    static const std::map<std::string, const char *> formats = {{"hourly", "%Y-%m-%d %H:00"},
                                                                {"daily", "%Y-%m-%d"},
                                                                {"weekly", "%G-W%V"},
                                                                {"monthly", "%Y-%m"},
                                                                {"yearly", "%Y"}};
    struct tm tm;
    // localtime_r uses the zone that tzset last loaded, so ModelZone has to run before a plan of
    // the model is made.
    localtime_r(&t, &tm);
    char buf[64];
    strftime(buf, sizeof(buf), formats.at(kind), &tm);
    return buf;
}

// Sets the process's zone for the model (single-threaded use in this test only).
void ModelZone(const char *zone) {
    // A null zone falls back to UTC here, and the last argument makes setenv replace a TZ left by
    // an earlier case.
    setenv("TZ", zone ? zone : "UTC", 1);
    tzset();
}

// The model sorts the candidates newest first, sets aside those after `now`, then asks each rule
// about each remaining snapshot and collects a reason for every rule that keeps it. A snapshot is
// deleted only when no reason was found. Each period rule scans the whole list again for each
// snapshot, which is slow but leaves no running state to get wrong.
std::vector<Decision> ModelPlan(std::vector<Snap> snaps, const PolicyKV &policy, time_t now) {
    std::map<std::string, std::string> p(policy.begin(), policy.end());
    std::vector<Snap> c;
    for (const Snap &s : snaps)
        if (s.candidate) c.push_back(s);
    // Newest first, with the name as tie-break, gives one fixed order for a given set, whatever
    // order the snapshots came in. The meaning of the indexes below rests on it.
    std::sort(c.begin(), c.end(), [](const Snap &a, const Snap &b) {
        return a.time != b.time ? a.time > b.time : a.name > b.name;
    });
    const char *kinds[] = {"hourly", "daily", "weekly", "monthly", "yearly"};
    // min-age is left out on purpose of this test: it protects young snapshots but is no rule for
    // keeping, so a policy with min-age alone still counts as one without keep rules and deletes
    // nothing.
    bool anyKeep = p.count("keep-last") || p.count("keep-within");
    for (const char *k : kinds) anyKeep = anyKeep || p.count(std::string("keep-") + k);
    std::vector<Decision> out;
    // Candidates after `now` are kept and left out of the rules: the plan of the others is
    // the one `now` itself would have made.
    while (!c.empty() && c.front().time > now) {
        // A snapshot taken exactly at `now` does not come here, since the comparison is strict.
        // The ones that do get this reason and their holders, but no rule's reason.
        Decision d{c.front().name, KAVI_SNAP_POLICY_KEEP, {"in the future"}};
        if (!c.front().holders.empty()) {
            std::string h = "held by ";
            for (size_t j = 0; j < c.front().holders.size(); ++j)
                h += (j ? ", " : "") + c.front().holders[j];
            d.reasons.push_back(h);
        }
        out.push_back(d);
        // Taking it off the list means that index 0 below is the newest snapshot not after `now`,
        // and that later periods use up none of the counts.
        c.erase(c.begin());
    }
    for (size_t i = 0; i < c.size(); ++i) {
        Decision d{c[i].name, KAVI_SNAP_POLICY_KEEP, {}};
        // The newest is kept without asking the policy, which is why keep-daily=0 still leaves one
        // snapshot.
        if (i == 0) d.reasons.push_back("newest");
        // The index is the number of newer candidates, so keep-last=2 keeps indexes 0 and 1 and
        // calls them "last 1" and "last 2".
        if (p.count("keep-last") && i < std::stoul(p["keep-last"]))
            d.reasons.push_back("last " + std::to_string(i + 1));
        for (const char *k : kinds) {
            const std::string key = std::string("keep-") + k;
            if (!p.count(key)) continue;
            const std::string mine = Label(k, c[i].time);
            bool oldest = true;
            // Distinct labels are collected, not snapshots, so a period without snapshots uses up
            // no count. With keep-weekly=3 and snapshots on 6 and 13 January and 3, 10 and 11
            // March 2026, the one of 13 January (W03) sees W10 and W11 as newer and stays, while
            // the one of 6 January (W02) sees three and goes.
            std::set<std::string> newer;
            for (size_t j = 0; j < c.size(); ++j) {
                const std::string other = Label(k, c[j].time);
                if (other == mine && j > i) oldest = false;  // j is older in this order
                if (other > mine) newer.insert(other);
            }
            // Two conditions meet here: the snapshot is the first of its period, and fewer than
            // the allowed number of newer periods hold snapshots. With a count of 0 the comparison
            // cannot be true, so the rule keeps nothing.
            if (oldest && newer.size() < std::stoul(p[key]))
                d.reasons.push_back(std::string(k) + " " + mine);
        }
        // The age is zero or more, because snapshots after `now` have left the list.
        const long long age = now - c[i].time;
        // The limit itself is outside: with 36h and a plan at noon on the 20th, a snapshot of
        // 00:00:01 on the 19th is kept and one of exactly 00:00:00 would not be.
        if (p.count("keep-within") && age < Seconds(p["keep-within"]))
            d.reasons.push_back("within " + p["keep-within"]);
        if (p.count("min-age") && age < Seconds(p["min-age"]))
            d.reasons.push_back("younger than min-age");
        // Holders are joined in the order they were given, so two of them read "held by backup,
        // replica".
        if (!c[i].holders.empty()) {
            std::string h = "held by ";
            for (size_t j = 0; j < c[i].holders.size(); ++j) h += (j ? ", " : "") + c[i].holders[j];
            d.reasons.push_back(h);
        }
        // This reason goes to each snapshot of such a policy, next to any others it has, so an
        // empty policy deletes nothing.
        if (!anyKeep) d.reasons.push_back("no keep rule in the policy");
        // Deletion is the case left over when nothing spoke for the snapshot, and the line still
        // states a reason so that no entry of a plan is without one.
        if (d.reasons.empty()) {
            d.action = KAVI_SNAP_POLICY_DELETE;
            d.reasons.push_back("kept by no rule");
        }
        out.push_back(d);
    }
    return out;
}

// ---- Hand-made cases.
struct Case {
    // The name becomes the last part of the test's name, so it has to be unique in the table and
    // made of letters, digits or underscores, as gtest demands.
    const char *name;
    const char *zone;
    const char *now;
    std::vector<const char *> times;  // UTC; a leading '!' marks a non-candidate, '*' held
    PolicyKV policy;
    // Written newest first, because the survivors are compared as an ordered list with those of
    // the plan.
    std::vector<const char *> kept;  // the candidates expected to survive
};

// The survivors are worked out by hand, apart from the model. In DstSpringForwardHourly the four
// moments are 01:30 and 01:59 EST and 03:01 and 03:40 EDT in New York. With keep-hourly=2 the
// hours 03:00 and 01:00 count, since 02:00 does not exist that day; 03:01 and 01:30 stay as the
// first of their hours, 03:40 stays as the newest, and 01:59 goes.
const Case kCases[] = {
    {"KeepLastAlone",
     "UTC",
     "2026-12-20T12:00:00Z",
     {"2026-12-20T01:00:00Z", "2026-12-20T02:00:00Z", "2026-12-20T03:00:00Z",
      "2026-12-20T04:00:00Z"},
     {{"keep-last", "2"}},
     {"2026-12-20T04:00:00Z", "2026-12-20T03:00:00Z"}},
    {"KeepDailyOldestOfEachDay",
     "UTC",
     "2026-12-20T12:00:00Z",
     {"2026-12-18T10:00:00Z", "2026-12-18T12:00:00Z", "2026-12-19T09:00:00Z",
      "2026-12-19T23:00:00Z", "2026-12-20T01:00:00Z"},
     {{"keep-daily", "2"}},
     {"2026-12-20T01:00:00Z", "2026-12-19T09:00:00Z"}},
    {"KeepHourly",
     "UTC",
     "2026-12-20T12:00:00Z",
     {"2026-12-20T09:10:00Z", "2026-12-20T10:05:00Z", "2026-12-20T10:55:00Z",
      "2026-12-20T11:30:00Z"},
     {{"keep-hourly", "2"}},
     {"2026-12-20T11:30:00Z", "2026-12-20T10:05:00Z"}},
    {"KeepMonthlyAndYearly",
     "UTC",
     "2026-12-20T12:00:00Z",
     {"2025-06-01T00:00:00Z", "2025-11-03T00:00:00Z", "2026-11-02T00:00:00Z",
      "2026-11-20T00:00:00Z", "2026-12-01T00:00:00Z", "2026-12-15T00:00:00Z"},
     {{"keep-monthly", "2"}, {"keep-yearly", "2"}},
     {"2026-12-15T00:00:00Z", "2026-12-01T00:00:00Z", "2026-11-02T00:00:00Z",
      "2025-06-01T00:00:00Z"}},
    {"KeepWithin",
     "UTC",
     "2026-12-20T12:00:00Z",
     {"2026-12-18T23:59:59Z", "2026-12-19T00:00:01Z", "2026-12-20T11:00:00Z"},
     {{"keep-within", "36h"}},
     {"2026-12-20T11:00:00Z", "2026-12-19T00:00:01Z"}},
    {"MinAgeOverridesEverything",
     "UTC",
     "2026-12-20T12:00:00Z",
     {"2026-12-10T00:00:00Z", "2026-12-19T00:00:00Z", "2026-12-20T00:00:00Z"},
     {{"keep-last", "1"}, {"min-age", "2d"}},
     {"2026-12-20T00:00:00Z", "2026-12-19T00:00:00Z"}},
    {"HeldAlwaysKept",
     "UTC",
     "2026-12-20T12:00:00Z",
     {"*2026-12-01T00:00:00Z", "2026-12-02T00:00:00Z", "2026-12-20T00:00:00Z"},
     {{"keep-last", "1"}},
     {"2026-12-20T00:00:00Z", "2026-12-01T00:00:00Z"}},
    {"EmptyPolicyKeepsEverything",
     "UTC",
     "2026-12-20T12:00:00Z",
     {"2020-01-01T00:00:00Z", "2026-12-20T00:00:00Z"},
     {},
     {"2026-12-20T00:00:00Z", "2020-01-01T00:00:00Z"}},
    {"MinAgeAloneKeepsEverything",
     "UTC",
     "2026-12-20T12:00:00Z",
     {"2020-01-01T00:00:00Z", "2026-12-20T00:00:00Z"},
     {{"min-age", "1h"}},
     {"2026-12-20T00:00:00Z", "2020-01-01T00:00:00Z"}},
    {"ZeroCountKeepsOnlyTheNewest",
     "UTC",
     "2026-12-20T12:00:00Z",
     {"2026-12-18T00:00:00Z", "2026-12-19T00:00:00Z", "2026-12-20T00:00:00Z"},
     {{"keep-daily", "0"}},
     {"2026-12-20T00:00:00Z"}},
    {"NonCandidatesNeverInThePlan",
     "UTC",
     "2026-12-20T12:00:00Z",
     {"!2026-12-18T00:00:00Z", "2026-12-19T00:00:00Z", "!2026-12-20T06:00:00Z",
      "2026-12-20T00:00:00Z"},
     {{"keep-last", "1"}},
     {"2026-12-20T00:00:00Z"}},
    {"Overlaps",
     "UTC",
     "2026-12-20T12:00:00Z",
     {"2026-11-30T08:00:00Z", "2026-12-01T08:00:00Z", "2026-12-19T08:00:00Z",
      "2026-12-19T20:00:00Z", "2026-12-20T08:00:00Z", "2026-12-20T10:00:00Z"},
     {{"keep-last", "2"}, {"keep-daily", "2"}, {"keep-monthly", "2"}},
     {"2026-12-20T10:00:00Z", "2026-12-20T08:00:00Z", "2026-12-19T08:00:00Z",
      "2026-12-01T08:00:00Z", "2026-11-30T08:00:00Z"}},
    // 2026-03-08: 02:00 EST becomes 03:00 EDT (07:00Z). 03:30Z on the 9th is still the 8th
    // in New York (23:30 EDT).
    {"DstSpringForwardDaily",
     "America/New_York",
     "2026-03-09T12:00:00Z",
     {"2026-03-08T05:30:00Z", "2026-03-09T03:30:00Z", "2026-03-09T04:30:00Z"},
     {{"keep-daily", "2"}},
     {"2026-03-09T04:30:00Z", "2026-03-08T05:30:00Z"}},
    {"DstSpringForwardHourly",
     "America/New_York",
     "2026-03-08T12:00:00Z",
     {"2026-03-08T06:30:00Z", "2026-03-08T06:59:00Z", "2026-03-08T07:01:00Z",
      "2026-03-08T07:40:00Z"},
     {{"keep-hourly", "2"}},
     {"2026-03-08T07:40:00Z", "2026-03-08T07:01:00Z", "2026-03-08T06:30:00Z"}},
    // 2026-11-01: 02:00 EDT becomes 01:00 EST (06:00Z); the repeated hour is one hour.
    {"DstFallBackHourly",
     "America/New_York",
     "2026-11-01T12:00:00Z",
     {"2026-11-01T05:10:00Z", "2026-11-01T05:50:00Z", "2026-11-01T06:10:00Z",
      "2026-11-01T06:50:00Z", "2026-11-01T07:10:00Z"},
     {{"keep-hourly", "2"}},
     {"2026-11-01T07:10:00Z", "2026-11-01T05:10:00Z"}},
    {"DstFallBackDayIsOneDay",
     "America/New_York",
     "2026-11-02T12:00:00Z",
     {"2026-11-01T04:30:00Z", "2026-11-02T04:30:00Z", "2026-11-02T05:30:00Z"},
     {{"keep-daily", "2"}},
     {"2026-11-02T05:30:00Z", "2026-11-01T04:30:00Z"}},
    // New Year in New York comes five hours after UTC's.
    {"YearBoundaryInLocalTime",
     "America/New_York",
     "2026-01-02T00:00:00Z",
     {"2024-06-01T12:00:00Z", "2025-12-31T23:00:00Z", "2026-01-01T03:00:00Z",
      "2026-01-01T06:00:00Z"},
     {{"keep-yearly", "2"}},
     {"2026-01-01T06:00:00Z", "2025-12-31T23:00:00Z"}},
    // ISO week 2026-W05 runs from Monday 26 January to Sunday 1 February.
    {"WeekAcrossMonthEnd",
     "UTC",
     "2026-02-03T00:00:00Z",
     {"2026-01-25T12:00:00Z", "2026-01-27T12:00:00Z", "2026-01-31T12:00:00Z",
      "2026-02-01T12:00:00Z", "2026-02-02T12:00:00Z"},
     {{"keep-weekly", "2"}},
     {"2026-02-02T12:00:00Z", "2026-01-27T12:00:00Z"}},
    // 2026-W53 runs from 28 December 2026 to 3 January 2027.
    {"WeekAcrossYearEnd",
     "UTC",
     "2027-01-05T00:00:00Z",
     {"2026-12-27T12:00:00Z", "2026-12-29T12:00:00Z", "2027-01-02T12:00:00Z",
      "2027-01-04T12:00:00Z"},
     {{"keep-weekly", "2"}},
     {"2027-01-04T12:00:00Z", "2026-12-29T12:00:00Z"}},
    // Snapshots after the plan's moment: kept, and out of the rules.
    {"KeepDailyKeepsEveryLaterSnapshot",
     "UTC",
     "2026-12-20T12:00:00Z",
     {"2026-12-20T11:00:00Z", "2026-12-20T13:00:00Z", "2026-12-20T14:00:00Z"},
     {{"keep-daily", "2"}},
     {"2026-12-20T14:00:00Z", "2026-12-20T13:00:00Z", "2026-12-20T11:00:00Z"}},
    {"ClockSteppedBackPlansTheRestAsThatDay",
     "America/New_York",
     "2026-12-19T17:00:00Z",
     {"2026-12-17T14:00:00Z", "2026-12-18T14:00:00Z", "2026-12-18T20:00:00Z",
      "2026-12-19T14:00:00Z", "2026-12-20T14:00:00Z", "*2026-12-20T16:00:00Z"},
     {{"keep-daily", "2"}, {"keep-last", "1"}},
     {"2026-12-20T16:00:00Z", "2026-12-20T14:00:00Z", "2026-12-19T14:00:00Z",
      "2026-12-18T14:00:00Z"}},
    {"PlanAsOfAPastMomentWithMinAge",
     "UTC",
     "2026-12-10T00:00:00Z",
     {"2026-12-01T00:00:00Z", "2026-12-05T00:00:00Z", "2026-12-09T18:00:00Z",
      "2026-12-12T00:00:00Z", "2026-12-20T00:00:00Z"},
     {{"keep-last", "1"}, {"min-age", "1d"}},
     {"2026-12-20T00:00:00Z", "2026-12-12T00:00:00Z", "2026-12-09T18:00:00Z"}},
    {"GapsOfWeeksCountOnlyWeeksWithSnapshots",
     "UTC",
     "2026-03-20T00:00:00Z",
     {"2026-01-06T00:00:00Z", "2026-01-13T00:00:00Z", "2026-03-03T00:00:00Z",
      "2026-03-10T00:00:00Z", "2026-03-11T00:00:00Z"},
     {{"keep-weekly", "3"}},
     {"2026-03-11T00:00:00Z", "2026-03-10T00:00:00Z", "2026-03-03T00:00:00Z",
      "2026-01-13T00:00:00Z"}},
};

class PlanCase : public ::testing::TestWithParam<Case> {};

// Each case is checked twice: the library against the model with its reasons, and the library
// against the survivors in the table. The second check catches a misreading of the rules that both
// sides share.
TEST_P(PlanCase, MatchesTheModelAndTheExpectedSurvivors) {
    const Case &c = GetParam();
    std::vector<Snap> snaps;
    for (const char *t : c.times) {
        const bool non = t[0] == '!', held = t[0] == '*';
        // The bool adds one to the pointer when there is a mark, so the mark is skipped and the
        // date behind it is parsed.
        const time_t when = Utc(t + (non || held));
        snaps.push_back({NameOf(when), when, !non,
                         held ? std::vector<std::string>{"backup"} : std::vector<std::string>{}});
    }
    const time_t now = Utc(c.now);
    // The zone reaches the two sides by different ways: the model reads it from TZ, the library
    // gets it as an argument.
    ModelZone(c.zone);
    const std::vector<Decision> lib = LibraryPlan(snaps, c.policy, now, c.zone);
    EXPECT_EQ(lib, ModelPlan(snaps, c.policy, now));
    std::vector<std::string> kept, expected;
    for (const Decision &d : lib)
        if (d.action == KAVI_SNAP_POLICY_KEEP) kept.push_back(d.name);
    for (const char *t : c.kept) expected.push_back(NameOf(Utc(t)));
    EXPECT_EQ(kept, expected);
}

INSTANTIATE_TEST_SUITE_P(Rules, PlanCase, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The reasons are spelled out here because users read them. The moments are 10:00 and 11:59 on
// Sunday 20 December in New York and are handed over oldest first, so the plan has to turn them
// round.
TEST(PlanReasons, NameRulesPeriodsAndHolders) {
    ModelZone("America/New_York");
    const time_t now = Utc("2026-12-20T17:00:00Z");
    std::vector<Snap> snaps = {{NameOf(now - 7200), now - 7200, true, {"backup", "replica"}},
                               {NameOf(now - 60), now - 60, true, {}}};
    const auto plan = LibraryPlan(
        snaps,
        {{"keep-last", "1"}, {"keep-daily", "1"}, {"keep-weekly", "1"}, {"keep-within", "14d"}},
        now, "America/New_York");
    // An assertion that stops the test, since the lines below index both entries.
    ASSERT_EQ(plan.size(), 2u);
    // The newest gets no daily or weekly reason although its day and week are kept: a period is
    // represented by its oldest snapshot, here the one of 10:00.
    EXPECT_EQ(plan[0].reasons, (std::vector<std::string>{"newest", "last 1", "within 14d"}));
    EXPECT_EQ(plan[1].reasons, (std::vector<std::string>{"daily 2026-12-20", "weekly 2026-W51",
                                                         "within 14d", "held by backup, replica"}));
}

// A refusal has to name the offending key, so that a person can find it in a policy of several.
// The plan stays empty all through, since only refusals are asked of it.
TEST(PlanInput, BadPoliciesAndZonesAreRefusedNamingTheKey) {
    std::unique_ptr<KAVISnapPolicyPlan, void (*)(KAVISnapPolicyPlan *)> plan(
        KAVISnapPolicyPlanAlloc(), KAVISnapPolicyPlanFree);
    // The refused values cover a negative count, text, nothing at all, a count of 1000001, a
    // duration without a unit, one of zero, an unknown unit, a misspelt key and a duration far too
    // long.
    const struct {
        const char *key, *value, *named;
    } bad[] = {{"keep-daily", "-1", "keep-daily"},
               {"keep-daily", "x", "keep-daily"},
               {"keep-last", "", "keep-last"},
               {"keep-last", "1000001", "keep-last"},
               {"keep-within", "14", "keep-within"},
               {"keep-within", "0d", "keep-within"},
               {"min-age", "3y", "min-age"},
               {"keep-dialy", "3", "keep-dialy"},
               {"keep-within", "99999999w", "keep-within"}};
    for (const auto &b : bad) {
        kavi::core::Hash p(KAVCSzHashAlloc(4));
        KAVCSzHashSetValue(p.address(), b.key, b.value);
        EXPECT_EQ(KAVISnapPolicyCheck(p.get()), -1) << b.key << "=" << b.value;
        EXPECT_EQ(KAVCErrGet(), ERR_BAD_ARGUMENT);
        EXPECT_NE(std::string(KAVISnapPolicyErrText()).find(b.named), std::string::npos)
            << KAVISnapPolicyErrText();
        // Computing a plan checks the policy again, so a caller that skipped KAVISnapPolicyCheck
        // cannot plan with a bad one.
        EXPECT_EQ(KAVISnapPolicyPlanCompute(plan.get(), p.get(), 0, "UTC"), -1);
    }
    for (const char *zone :
         {"../etc/passwd", "/etc/localtime", "No/Such_Zone", "America/../UTC", "zone.tab"}) {
        // The policy is null here so that the zone is the only thing to complain about.
        // "America/../UTC" is refused although it would lead to a real zone file, and "zone.tab"
        // because it lies in the database without being a zone.
        EXPECT_EQ(KAVISnapPolicyPlanCompute(plan.get(), nullptr, 0, zone), -1) << zone;
        EXPECT_NE(std::string(KAVISnapPolicyErrText()).find("time zone"), std::string::npos);
    }
}

// The plan made with a null zone has to equal the one made with the name that /etc/localtime links
// to. Where that name cannot be told, the test skips rather than fails.
TEST(PlanInput, NoZoneIsTheMachinesZone) {
    char target[4096];
    // readlink writes no terminating zero, so one byte is held back for the one added below.
    const ssize_t n = readlink("/etc/localtime", target, sizeof(target) - 1);
    if (n <= 0) GTEST_SKIP() << "/etc/localtime is not a link into the zone database";
    target[n] = '\0';
    // A target such as /usr/share/zoneinfo/Europe/Berlin gives "Europe/Berlin", the form the
    // library takes.
    const char *name = strstr(target, "zoneinfo/");
    if (!name) GTEST_SKIP() << "/etc/localtime points at " << target;
    name += strlen("zoneinfo/");
    const time_t now = Utc("2026-11-01T12:00:00Z");
    std::vector<Snap> snaps;
    // Two hundred snapshots 50 minutes apart reach back almost seven days, enough for 20 hours and
    // 3 days to cut somewhere inside the set.
    for (int i = 0; i < 200; ++i)
        snaps.push_back({NameOf(now - i * 3000L), now - i * 3000L, true, {}});
    const PolicyKV policy = {{"keep-hourly", "20"}, {"keep-daily", "3"}};
    EXPECT_EQ(LibraryPlan(snaps, policy, now, nullptr), LibraryPlan(snaps, policy, now, name))
        << name;
}

// ---- Random sets.
int RandomSets() {
    // The variable sets the number of rounds outright, whether or not the test runs under
    // valgrind.
    if (const char *n = getenv("KAVI_PLAN_RANDOM_SETS")) return atoi(n);
    const char *preload = getenv("LD_PRELOAD");
    // Valgrind puts its vgpreload libraries into LD_PRELOAD, which is how a run under it is
    // recognised.
    return preload && strstr(preload, "vgpreload") ? 150 : 3000;  // memcheck is ~50x slower
}

TEST(PlanRandom, MatchesTheModelAndKeepsItsPromises) {
    // The seed is fixed, so a failing round comes up again on the next run and the round number in
    // the message is enough to find it.
    std::mt19937_64 rng(20261223);
    const char *zones[] = {"UTC", "America/New_York", "Europe/Berlin", "Australia/Sydney",
                           "Asia/Kolkata"};
    const char *kinds[] = {"hourly", "daily", "weekly", "monthly", "yearly"};
    const int sets = RandomSets();
    for (int round = 0; round < sets; ++round) {
        // Both ends are included: pick(0, 3) == 0 is true one time in four.
        auto pick = [&](long lo, long hi) {
            return std::uniform_int_distribution<long>(lo, hi)(rng);
        };
        const char *zone = zones[pick(0, 4)];
        // Some years lie past the zone files' last transition, where their POSIX rule rules.
        const time_t now = Utc("2026-11-01T12:00:00Z") + pick(-400, 400) * 86400L +
                           (pick(0, 3) == 0 ? 20L * 365 * 86400 : 0);
        // The spans run from six hours to 800 days, so that across the rounds short periods and
        // long ones both get sets in which they have something to decide.
        const long span =
            std::vector<long>{6 * 3600, 3 * 86400, 60 * 86400, 800 * 86400}[pick(0, 3)];
        std::vector<Snap> snaps;
        std::set<time_t> used;
        const long count = pick(0, 40);
        // A set in four has candidates after `now` too, as a clock stepped back leaves them.
        const bool future = pick(0, 3) == 0;
        for (long i = 0; i < count; ++i) {
            const time_t t =
                future && pick(0, 3) == 0 ? now + pick(1, span / 4 + 1) : now - pick(0, span);
            // A name holds a moment to the second, so two snapshots of one second would share a
            // name and the lookup by name below would lose one. Repeats are dropped, and a set can
            // be smaller than `count`.
            if (!used.insert(t).second) continue;
            // Eight snapshots in ten are candidates. One in ten is held, candidate or not.
            Snap s{NameOf(t), t, pick(0, 9) > 1, {}};
            if (pick(0, 9) == 0) s.holders = {"backup"};
            snaps.push_back(s);
        }
        PolicyKV policy;
        // Each count rule is present in a third of the policies, and counts start at 0, so empty
        // policies and rules that keep nothing come up too.
        if (pick(0, 2) == 0) policy.push_back({"keep-last", std::to_string(pick(0, 5))});
        for (const char *k : kinds)
            if (pick(0, 2) == 0)
                policy.push_back({std::string("keep-") + k, std::to_string(pick(0, 6))});
        const char *durations[] = {"90m", "36h", "14d", "8w"};
        if (pick(0, 3) == 0) policy.push_back({"keep-within", durations[pick(0, 3)]});
        if (pick(0, 3) == 0) policy.push_back({"min-age", durations[pick(0, 3)]});

        // The zone changes from round to round, and TZ has to follow before the model is asked.
        ModelZone(zone);
        const auto lib = LibraryPlan(snaps, policy, now, zone);
        ASSERT_EQ(lib, ModelPlan(snaps, policy, now)) << "round " << round << " zone " << zone;

        // The pointers lead into `snaps`, which must not grow or move from here to the end of the
        // round.
        std::map<std::string, const Snap *> byName;
        for (const Snap &s : snaps) byName[s.name] = &s;
        size_t candidates = 0;
        for (const Snap &s : snaps) candidates += s.candidate;
        ASSERT_EQ(lib.size(), candidates);
        // Counts how often each rule spoke, by the first word of the reason: "daily 2026-12-20"
        // counts for "daily" and "last 3" for "last".
        std::map<std::string, long> perRule;
        // What a prune would leave behind: the snapshots outside the plan first, then the kept
        // ones added in the loop below.
        std::vector<Snap> survivors;
        for (const Snap &s : snaps)
            if (!s.candidate) survivors.push_back(s);
        for (size_t i = 0; i < lib.size(); ++i) {
            const Snap *s = byName.at(lib[i].name);
            ASSERT_TRUE(s->candidate);
            // These three are kept under any policy: the first entry, a held snapshot and one
            // after the plan's moment.
            if (i == 0 || !s->holders.empty() || s->time > now) {
                ASSERT_EQ(lib[i].action, KAVI_SNAP_POLICY_KEEP);
            }
            if (s->time > now) {
                ASSERT_EQ(lib[i].reasons[0], "in the future") << "round " << round;
            } else if (i == 0 || byName.at(lib[i - 1].name)->time > now) {
                // The plan is newest first, so the entry that follows the last future one is the
                // newest the rules see, and it says so before anything else.
                ASSERT_EQ(lib[i].reasons[0], "newest") << "round " << round;
            }
            if (lib[i].action == KAVI_SNAP_POLICY_KEEP) survivors.push_back(*s);
            for (const std::string &r : lib[i].reasons) ++perRule[r.substr(0, r.find(' '))];
        }
        for (const auto &[key, value] : policy) {
            if (key == "keep-last") {
                // An upper bound and not an equality, because a set may hold fewer snapshots or
                // periods than the policy allows.
                ASSERT_LE(perRule["last"], std::stol(value));
            } else if (key.rfind("keep-", 0) == 0 && key != "keep-within") {
                // Dropping the five characters of "keep-" leaves the word the reasons begin with.
                // keep-within is passed over since its value is a duration and no count.
                ASSERT_LE(perRule[key.substr(5)], std::stol(value)) << key;
            }
        }
        // Pruning twice deletes nothing more.
        for (const Decision &d : LibraryPlan(survivors, policy, now, zone)) {
            // This holds because the snapshot that stands for a kept period is its oldest, so it
            // is among the survivors and stands for the period again; the newer ones that went
            // take no place from it.
            ASSERT_EQ(d.action, KAVI_SNAP_POLICY_KEEP) << "round " << round << ": " << d;
        }
    }
}

}  // namespace

namespace {

// Plans in many threads at once, in different zones, agree with the same plans made alone:
// nothing in the plan or the zone reader is shared or depends on the process's TZ.
TEST(PlanThreads, ConcurrentPlansInDifferentZonesAgreeWithSerialOnes) {
    const char *zones[] = {"America/New_York", "Europe/Berlin", "Australia/Sydney", "UTC"};
    const time_t now = Utc("2026-11-01T12:00:00Z");
    std::vector<Snap> snaps;
    // The snapshots lie half an hour apart and reach back a little over eight days, which takes in
    // the autumn changes of both Berlin (25 October) and New York (1 November).
    for (int i = 0; i < 400; ++i)
        snaps.push_back({NameOf(now - i * 1800L), now - i * 1800L, true, {}});
    const PolicyKV policy = {{"keep-hourly", "30"}, {"keep-daily", "5"}, {"keep-weekly", "2"}};
    // The reference plans are finished before the first thread starts, and the threads only read
    // them.
    std::vector<std::vector<Decision>> serial;
    for (const char *z : zones) serial.push_back(LibraryPlan(snaps, policy, now, z));
    std::vector<std::thread> threads;
    // One counter for each thread: each writes its own element, so no lock is needed, and a
    // failure shows which threads disagreed.
    std::vector<int> mismatches(8, 0);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 10; ++round) {
                // In a given round neighbouring threads use different zones, and each thread
                // changes zone every round: thread 0 goes through 0, 1, 2, 3, 0. A zone kept in
                // shared state would be overwritten by another thread's.
                const size_t z = static_cast<size_t>((t + round) % 4);
                if (LibraryPlan(snaps, policy, now, zones[z]) != serial[z]) ++mismatches[t];
            }
        });
    // The counters may be read only after every thread has been joined.
    for (auto &th : threads) th.join();
    EXPECT_EQ(mismatches, std::vector<int>(8, 0));
    // If the plans were equal in New York and Berlin, mixing up the zones would go unnoticed and
    // the check above would prove little.
    EXPECT_NE(serial[0], serial[1]) << "the zones must make a difference";
}

}  // namespace
