// SPDX-License-Identifier: LGPL-2.1-or-later
// The pure parts of retention, compiled in from their sources: the plan, the zone reader,
// policy values and the policy file's text, moments, the settings lines the snapshot library
// does not read. No root, no sandbox, no btrfs: `ctest -L unit` runs them anywhere in seconds.
#include <gtest/gtest.h>
#include <kavisnappolicy.h>
#include <time.h>

#include <kavicore.hpp>
#include <string>
#include <vector>

#include "retention.h"
#include "retention_names.h"
#include "unit_log.h"

namespace {

using kavi::policy::ComputePlan;
using kavi::policy::Entry;
using kavi::policy::KeyValues;
using kavi::policy::Policy;
using kavi::policy::Snapshot;
using kavi::policy::Zone;

// Feeds the retention code fixed texts and moments and compares what comes back, so no result
// depends on when the tests run. Plan cases go from a table of UTC texts through Utc, PolicyOf and
// LoadZone into ComputePlan, and its entries are turned back into Outcome values that can be
// compared and printed. The other tests cover the range checks of the exported plan calls, zone
// offsets, single policy values, the policy file's text and unread settings lines. Refusals are
// judged by the error code and text the last call left, so these are read right after the call
// under test.
time_t Utc(const char *text) {  // "2026-12-20T12:00:00Z"
    // strptime sets only the fields its format names, so the others must be zero before timegm
    // reads the struct.
    struct tm tm = {};
    EXPECT_NE(strptime(text, "%Y-%m-%dT%H:%M:%SZ", &tm), nullptr) << text;
    // timegm takes the fields as UTC; mktime would apply the machine's own zone and shift every
    // moment in the tables.
    return timegm(&tm);
}

// All pairs are parsed into the same Policy, so the rules of a case add up. A refused pair fails
// the test but does not stop it, and the remaining pairs are still parsed.
Policy PolicyOf(const KeyValues &keys) {
    Policy p;
    for (const auto &[k, v] : keys)
        EXPECT_TRUE(kavi::policy::ParseOne(k.c_str(), v.c_str(), &p, "test")) << k << "=" << v;
    return p;
}

// A failed load is reported with the reader's own reason, but EXPECT does not end the test and the
// null pointer is still returned. A caller that has to stop there needs an ASSERT of its own.
std::unique_ptr<Zone> LoadZone(const char *name) {
    std::string why;
    std::unique_ptr<Zone> z = Zone::Load(name, &why);
    EXPECT_TRUE(z) << name << ": " << why;
    return z;
}

// A plan entry in a form that can be compared. The defaulted equality covers the reasons in their
// order, so a case also fails when the right reasons come in another sequence.
struct Outcome {
    std::string time;  // as given
    std::string action;
    std::vector<std::string> reasons;
    bool operator==(const Outcome &o) const = default;
};
// GoogleTest finds this operator through Outcome's namespace and prints mismatches with it;
// without it a failed comparison would show raw bytes.
std::ostream &operator<<(std::ostream &os, const Outcome &o) {
    os << o.time << " " << o.action << " [";
    for (const auto &r : o.reasons) os << r << "; ";
    return os << "]";
}

// ---- The plan: candidates after its moment.
struct FutureCase {
    const char *name;
    const char *now;
    std::vector<const char *> times;  // UTC; '*' first: held by "backup"
    KeyValues policy;
    std::vector<Outcome> expected;  // newest first
};

// In ClockSteppedBackADay the moment is noon on the 19th, so both snapshots of the 20th are set
// aside as future. keep-daily=2 then covers the 19th and the 18th, and of the two on the 18th the
// earlier, 09:00, stands for the day while 15:00 goes. In the min-age case keep-within=3d reaches
// back from the 10th to the 7th, so the 8th stays and the 1st goes; 18:00 on the 9th is six hours
// old and so also younger than 1d.
const FutureCase kFutureCases[] = {
    // The case as reported: 13:00 was deleted as "kept by no rule".
    {"KeepDailyTwoAtNoonWithTwoLaterSnapshots",
     "2026-12-20T12:00:00Z",
     {"2026-12-20T11:00:00Z", "2026-12-20T13:00:00Z", "2026-12-20T14:00:00Z"},
     {{"keep-daily", "2"}},
     {{"2026-12-20T14:00:00Z", "keep", {"in the future"}},
      {"2026-12-20T13:00:00Z", "keep", {"in the future"}},
      {"2026-12-20T11:00:00Z", "keep", {"newest", "daily 2026-12-20"}}}},
    // A clock stepped back a day: the plan of the rest is the one that day would have made.
    {"ClockSteppedBackADay",
     "2026-12-19T12:00:00Z",
     {"2026-12-17T09:00:00Z", "2026-12-18T09:00:00Z", "2026-12-18T15:00:00Z",
      "2026-12-19T09:00:00Z", "2026-12-20T09:00:00Z", "*2026-12-20T11:00:00Z"},
     {{"keep-daily", "2"}, {"keep-last", "1"}},
     {{"2026-12-20T11:00:00Z", "keep", {"in the future", "held by backup"}},
      {"2026-12-20T09:00:00Z", "keep", {"in the future"}},
      {"2026-12-19T09:00:00Z", "keep", {"newest", "last 1", "daily 2026-12-19"}},
      {"2026-12-18T15:00:00Z", "delete", {"kept by no rule"}},
      {"2026-12-18T09:00:00Z", "keep", {"daily 2026-12-18"}},
      {"2026-12-17T09:00:00Z", "delete", {"kept by no rule"}}}},
    // Ages count from the plan's moment; a later snapshot has none and no rule applies to it.
    {"MinAgeAndKeepWithinCountFromThePlansMoment",
     "2026-12-10T00:00:00Z",
     {"2026-12-01T00:00:00Z", "2026-12-08T00:00:00Z", "2026-12-09T18:00:00Z",
      "2026-12-20T00:00:00Z"},
     {{"keep-last", "1"}, {"min-age", "1d"}, {"keep-within", "3d"}},
     {{"2026-12-20T00:00:00Z", "keep", {"in the future"}},
      {"2026-12-09T18:00:00Z", "keep", {"newest", "last 1", "within 3d", "younger than min-age"}},
      {"2026-12-08T00:00:00Z", "keep", {"within 3d"}},
      {"2026-12-01T00:00:00Z", "delete", {"kept by no rule"}}}},
    {"OnlyFutureSnapshotsAllKeptNoneNewest",
     "2026-01-01T00:00:00Z",
     {"2026-12-20T09:00:00Z", "2026-12-21T09:00:00Z"},
     {{"keep-last", "0"}},
     {{"2026-12-21T09:00:00Z", "keep", {"in the future"}},
      {"2026-12-20T09:00:00Z", "keep", {"in the future"}}}},
    {"ASnapshotAtTheMomentItselfIsNotInTheFuture",
     "2026-12-20T12:00:00Z",
     {"2026-12-20T10:00:00Z", "2026-12-20T12:00:00Z", "2026-12-20T12:00:01Z"},
     {{"keep-last", "1"}},
     {{"2026-12-20T12:00:01Z", "keep", {"in the future"}},
      {"2026-12-20T12:00:00Z", "keep", {"newest", "last 1"}},
      {"2026-12-20T10:00:00Z", "delete", {"kept by no rule"}}}},
};

class PlanFuture : public ::testing::TestWithParam<FutureCase> {};

TEST_P(PlanFuture, KeepsEveryLaterCandidateOutsideTheRules) {
    const FutureCase &c = GetParam();
    std::vector<Snapshot> snaps;
    for (const char *t : c.times) {
        const bool held = t[0] == '*';
        // held doubles as a number: added to the pointer it steps over the star when there is one
        // and by nothing otherwise, so Utc sees a plain time.
        const time_t when = Utc(t + held);
        snaps.push_back({NameOf(when), when, true,
                         held ? std::vector<std::string>{"backup"} : std::vector<std::string>{}});
    }
    // UTC makes the days in the expected reasons, such as "daily 2026-12-20", the same as the
    // dates written in the case.
    const auto zone = LoadZone("UTC");
    const std::vector<Entry> plan =
        ComputePlan(snaps, PolicyOf(c.policy), Utc(c.now), *zone, "", "");
    // An entry carries the snapshot's name, not the case's text, so the text is found again by
    // building the name of each time and comparing. The outer loop follows the plan, which keeps
    // the plan's order for the comparison below. The times of one case must give different names,
    // or an entry would be listed twice.
    std::vector<Outcome> got;
    for (const Entry &e : plan)
        for (const char *t : c.times)
            if (NameOf(Utc(t + (t[0] == '*'))) == e.snap->name)
                got.push_back({t + (t[0] == '*'),
                               e.action == KAVI_SNAP_POLICY_DELETE ? "delete" : "keep", e.reasons});
    EXPECT_EQ(got, c.expected);
}

// The case's name becomes part of the test's name, so it must be unique in the table and hold only
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Cases, PlanFuture, ::testing::ValuesIn(kFutureCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Moments out of range are refused by the exported calls, before any arithmetic on them.
TEST(PlanMoments, OutOfRangeMomentsAreRefused) {
    // With the C free function as deleter the plan is released even when an ASSERT leaves the test
    // early.
    std::unique_ptr<KAVISnapPolicyPlan, void (*)(KAVISnapPolicyPlan *)> plan(
        KAVISnapPolicyPlanAlloc(), KAVISnapPolicyPlanFree);
    kavi::core::Hash attrs(KAVCSzHashAlloc(4));
    KAVCSzHashSetValue(attrs.address(), "cleanup", "timeline");
    kavi::core::Hash policy(KAVCSzHashAlloc(4));
    KAVCSzHashSetValue(policy.address(), "min-age", "90d");
    ASSERT_EQ(KAVISnapPolicyPlanAdd(plan.get(), "GMT-2026.12.20-12.00.00",
                                    Utc("2026-12-20T12:00:00Z"), attrs.get(), nullptr),
              0);
    ASSERT_EQ(KAVISnapPolicyPlanAdd(plan.get(), "GMT-2026.12.21-12.00.00",
                                    Utc("2026-12-21T12:00:00Z"), attrs.get(), nullptr),
              0);
    // The two middle values lie one second outside the accepted range on either side. The second
    // loop accepts 0 and 253402300799, so both edges are tested from both directions; the extremes
    // of the type are where careless arithmetic would overflow.
    for (const time_t now : {static_cast<time_t>(INT64_MIN), static_cast<time_t>(-1),
                             static_cast<time_t>(253402300800), static_cast<time_t>(INT64_MAX)}) {
        EXPECT_EQ(KAVISnapPolicyPlanCompute(plan.get(), policy.get(), now, "UTC"), -1) << now;
        EXPECT_EQ(KAVCErrGet(), ERR_BAD_ARGUMENT);
        EXPECT_NE(std::string(KAVISnapPolicyErrText()).find("out of range"), std::string::npos)
            << KAVISnapPolicyErrText();
        // A refused computation leaves the plan without entries, although two snapshots were added
        // to it.
        EXPECT_EQ(KAVISnapPolicyPlanCount(plan.get()), 0);
        // Adding has the same range check. This has to fail in every round, because the next loop
        // expects exactly the two snapshots added before.
        EXPECT_EQ(KAVISnapPolicyPlanAdd(plan.get(), "GMT-x", now, attrs.get(), nullptr), -1);
    }
    // The plan that refused four moments still works afterwards. At 0 both snapshots lie in the
    // future; at the upper end they are far older than 90 days, yet a policy that sets min-age
    // alone is still expected to delete neither.
    for (const time_t now : {static_cast<time_t>(0), static_cast<time_t>(253402300799)}) {
        EXPECT_EQ(KAVISnapPolicyPlanCompute(plan.get(), policy.get(), now, "UTC"), 2) << now;
        for (int i = 0; i < 2; ++i) {
            int action = -1;
            KAVISnapPolicyPlanEntry(plan.get(), i, nullptr, nullptr, &action, nullptr);
            EXPECT_EQ(action, KAVI_SNAP_POLICY_KEEP) << "min-age or the future keeps it";
        }
    }
}

// ---- The zone reader, at instants whose offsets are known.
TEST(ZoneReader, OffsetsOfKnownInstants) {
    // Offsets are seconds east of UTC. The New York pairs one second apart pin the exact change:
    // on 8 March 07:00:00Z would be 02:00 EST and becomes 03:00 EDT, and on 1 November 06:00:00Z
    // would be 02:00 EDT and becomes 01:00 EST. The half-hour zones catch a reader that rounds to
    // whole hours.
    const struct {
        const char *zone, *at;
        int32_t offset;
    } rows[] = {
        {"UTC", "2026-07-01T00:00:00Z", 0},
        {"America/New_York", "2026-01-15T12:00:00Z", -5 * 3600},
        {"America/New_York", "2026-07-15T12:00:00Z", -4 * 3600},
        {"America/New_York", "2026-03-08T06:59:59Z", -5 * 3600},  // the last EST second
        {"America/New_York", "2026-03-08T07:00:00Z", -4 * 3600},  // 03:00 EDT
        {"America/New_York", "2026-11-01T05:59:59Z", -4 * 3600},
        {"America/New_York", "2026-11-01T06:00:00Z", -5 * 3600},
        {"America/New_York", "2120-07-01T12:00:00Z", -4 * 3600},  // past the file: its rule
        {"Europe/Berlin", "2026-01-01T00:00:00Z", 3600},
        {"Europe/Berlin", "2026-08-01T00:00:00Z", 7200},
        {"Australia/Sydney", "2026-01-01T00:00:00Z", 11 * 3600},  // southern summer
        {"Australia/Sydney", "2026-07-01T00:00:00Z", 10 * 3600},
        {"Asia/Kolkata", "2026-07-01T00:00:00Z", 5 * 3600 + 1800},
        {"Australia/Lord_Howe", "2026-01-01T00:00:00Z", 11 * 3600},  // a half-hour DST
        {"Australia/Lord_Howe", "2026-07-01T00:00:00Z", 10 * 3600 + 1800},
    };
    for (const auto &r : rows) {
        const auto zone = LoadZone(r.zone);
        // LoadZone only records a failure, so the test must end here before the pointer is used.
        ASSERT_TRUE(zone);
        EXPECT_EQ(zone->OffsetAt(Utc(r.at)), r.offset) << r.zone << " at " << r.at;
    }
}

// Being reachable is not enough for a name. "America/../UTC" leads to a real zone when taken as a
// path, and zone.tab is a file of the database that describes no zone, yet both must be refused.
TEST(ZoneReader, NamesOutsideTheDatabaseAreRefusedWithTheReason) {
    for (const char *name : {"../etc/passwd", "/etc/localtime", "No/Such_Zone", "America/../UTC",
                             "zone.tab", "America//New_York", "."}) {
        std::string why;
        EXPECT_FALSE(Zone::Load(name, &why)) << name;
        EXPECT_NE(why.find("time zone"), std::string::npos) << name << ": " << why;
    }
}

// ---- Policy values.
TEST(PolicyValues, CountsAndDurationsAcceptedWholeAndWithinTheirBounds) {
    // A count may be 0 and have leading zeros, but a duration of 0 is refused. Durations share one
    // ceiling of 36600 days: 5228 weeks are 36596 days and pass, 5229 weeks are 36603 and do not.
    // The last two rows overflow at different points: 9223372036854775807 still fits a 64-bit
    // number and only the multiplication by 60 exceeds it, while the twenty nines do not fit at
    // all.
    const struct {
        const char *key, *value;
        bool ok;
        long long seconds;  // durations
    } rows[] = {
        {"keep-last", "0", true, 0},
        {"keep-last", "1000000", true, 0},
        {"keep-last", "1000001", false, 0},
        {"keep-last", "007", true, 0},
        {"keep-last", "-1", false, 0},
        {"keep-last", "+1", false, 0},
        {"keep-last", " 1", false, 0},
        {"keep-last", "1 ", false, 0},
        {"keep-last", "", false, 0},
        {"keep-last", "99999999999999999999", false, 0},
        {"keep-daily", "3", true, 0},
        {"keep-dialy", "3", false, 0},
        {"keep-within", "90m", true, 5400},
        {"keep-within", "36h", true, 129600},
        {"keep-within", "14d", true, 1209600},
        {"min-age", "8w", true, 4838400},
        {"min-age", "1m", true, 60},
        {"min-age", "0d", false, 0},
        {"min-age", "1s", false, 0},
        {"min-age", "1D", false, 0},
        {"min-age", "d", false, 0},
        {"min-age", "-1d", false, 0},
        {"min-age", "1.5d", false, 0},
        {"min-age", "36600d", true, 36600LL * 86400},
        {"min-age", "36601d", false, 0},
        {"min-age", "5228w", true, 5228LL * 604800},
        {"min-age", "5229w", false, 0},
        {"min-age", "9223372036854775807m", false, 0},
        {"min-age", "99999999999999999999w", false, 0},
    };
    for (const auto &r : rows) {
        Policy p;
        EXPECT_EQ(kavi::policy::ParseOne(r.key, r.value, &p, "test"), r.ok)
            << r.key << "=" << r.value;
        // Every refusal must name the key as it was given, the misspelt keep-dialy included, so
        // that a user can find it.
        if (!r.ok) {
            EXPECT_EQ(KAVCErrGet(), ERR_BAD_ARGUMENT);
            EXPECT_NE(std::string(KAVISnapPolicyErrText()).find(r.key), std::string::npos);
        } else if (r.seconds) {
            // Rows with 0 seconds are not compared. Any key other than min-age is read from
            // keepWithin here, so a row for a new duration key needs its own field in this choice.
            EXPECT_EQ(std::string(r.key) == "min-age" ? p.minAge : p.keepWithin, r.seconds)
                << r.key << "=" << r.value;
        }
    }
}

// ---- The policy file's text: what parses, and the line each damage is named by.
TEST(PolicyText, DamageIsNamedByItsLine) {
    const struct {
        const char *name;
        // A std::string rather than a plain pointer, so that the NUL row can state its length: 9
        // bytes of head line, 11 of key and value, the NUL and the newline make 22. Without the
        // length the text would end at the NUL.
        std::string text;
        const char *found;  // nullptr: parses
    } rows[] = {
        {"empty file", "", nullptr},
        {"head only", "[policy]\n", nullptr},
        {"keys, comments and blank lines", "# kept\n[policy]\n; note\n\nkeep-last=2\nmin-age=1d\n",
         nullptr},
        {"value holding '='", "[policy]\nkeep-last=1=2\n", "line 2 ('keep-last=1=2')"},
        {"cut off", "[policy]\nkeep-last=1\nkeep-daily=1", "line 3 ('keep-daily=1') is cut off"},
        {"garbage", "[policy]\nkeep-last=1\n\x01\x02garbage\n",
         "line 3 ('\\x01\\x02garbage') is not a key line"},
        {"second section", "[policy]\nkeep-last=1\n[other]\nx=1\n", "line 3 ('[other]')"},
        {"second head", "[policy]\n[policy]\nkeep-last=1\n", "line 2 ('[policy]')"},
        {"key before the head", "keep-last=1\n[policy]\n", "line 1 ('keep-last=1')"},
        {"unknown key", "[policy]\nkeep-lats=1\n",
         "line 2 ('keep-lats=1'): keep-lats: unknown key"},
        {"spaces around '='", "[policy]\nkeep-last = 1\n", "line 2 ('keep-last = 1')"},
        {"bad value", "[policy]\nkeep-last=-4\n", "line 2 ('keep-last=-4'): keep-last: not a"},
        {"key twice", "[policy]\nkeep-last=1\nkeep-last=9\n",
         "line 3 ('keep-last=9') sets keep-last again (line 2)"},
        {"empty key", "[policy]\n=1\n", "line 2 ('=1')"},
        {"NUL byte", std::string("[policy]\nkeep-last=1\0\n", 22), "line 2"},
        {"CRLF line ends", "[policy]\r\nkeep-last=1\r\n", "line 1"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        Policy p;
        KeyValues keys;
        const bool ok =
            kavi::policy::ParsePolicyText("/v/@volumesnap/@v.policy", r.text, &p, &keys);
        EXPECT_EQ(ok, r.found == nullptr);
        if (r.found) {
            const std::string why = KAVISnapPolicyErrText();
            // Damage in the file counts as a failed read, even where the cause is a bad value that
            // ParseOne on its own reports as ERR_BAD_ARGUMENT.
            EXPECT_EQ(KAVCErrGet(), ERR_READ_FAILED);
            // rfind with position 0 can match only at the start, so the sentence must begin with
            // the file's path.
            EXPECT_EQ(why.rfind("policy file /v/@volumesnap/@v.policy is damaged: ", 0), 0u) << why;
            EXPECT_NE(why.find(r.found), std::string::npos) << why;
        }
    }
    Policy p;
    KeyValues keys;
    ASSERT_TRUE(kavi::policy::ParsePolicyText(
        "f", "# kept\n[policy]\nmin-age=1d\nkeep-last=2\nkeep-within=36h\n", &p, &keys));
    EXPECT_EQ(p.keepLast, 2);
    EXPECT_EQ(p.minAge, 86400);
    // The duration is also kept as it was written, next to its value in seconds.
    EXPECT_EQ(p.keepWithinText, "36h");
    EXPECT_EQ(keys, (KeyValues{{"min-age", "1d"}, {"keep-last", "2"}, {"keep-within", "36h"}}));
    // Writing does not repeat the file that was read: the comment is gone and min-age, first in
    // the input, comes last.
    EXPECT_EQ(kavi::policy::PolicyText(keys),
              "[policy]\nkeep-last=2\nkeep-within=36h\nmin-age=1d\n");
    EXPECT_EQ(kavi::policy::PolicyText({}), "[policy]\n");
}

// ---- The settings file: the lines the platform's KEY=VALUE reader does not take.
TEST(SettingsLines, LinesNamingTheMaximumThatAreNoSettingAreFound) {
    const std::string key = "max_snapshots_per_volume";
    // A line counts as unread when it seems to mean the key but is not in the plain KEY=VALUE
    // form. Letter case is ignored for this, and a last line without a newline is still found.
    // Comments and longer keys that merely begin with the name are left out.
    const struct {
        const char *name;
        std::string text;
        std::vector<std::string> unread;
    } rows[] = {
        {"read as written", "max_snapshots_per_volume=300\n", {}},
        {"quoted and CRLF", "a=1\r\nmax_snapshots_per_volume=\"300\"\r\n", {}},
        {"spaces around '='",
         "a=1\nmax_snapshots_per_volume = 300\n",
         {"line 2: 'max_snapshots_per_volume = 300'"}},
        {"space before '='",
         "max_snapshots_per_volume =300",
         {"line 1: 'max_snapshots_per_volume =300'"}},
        {"indented",
         "  max_snapshots_per_volume=300\n",
         {"line 1: '  max_snapshots_per_volume=300'"}},
        {"exported",
         "export max_snapshots_per_volume=300\n",
         {"line 1: 'export max_snapshots_per_volume=300'"}},
        {"a colon", "max_snapshots_per_volume: 300\n", {"line 1: 'max_snapshots_per_volume: 300'"}},
        {"upper case",
         "MAX_SNAPSHOTS_PER_VOLUME=300\n",
         {"line 1: 'MAX_SNAPSHOTS_PER_VOLUME=300'"}},
        {"a longer key is another key", "max_snapshots_per_volume_x=3\n", {}},
        {"a comment", "# max_snapshots_per_volume = 300\n", {}},
        {"one read, one not",
         "max_snapshots_per_volume=10\nmax_snapshots_per_volume = 300\n",
         {"line 2: 'max_snapshots_per_volume = 300'"}},
        {"control bytes are shown escaped",
         "max_snapshots_per_volume\t=\x1b]0;x\x07\n",
         {"line 1: 'max_snapshots_per_volume\\x09=\\x1b]0;x\\x07'"}},
    };
    // The whole list is compared, so a line reported without need fails a row just as a missed one
    // does.
    for (const auto &r : rows)
        EXPECT_EQ(kavi::policy::UnreadSettingLines(r.text, key), r.unread) << r.name;
}

// A refusal says its key once in the log, which the test program keeps to itself.
TEST(PolicyValues, ARefusalIsLoggedOnceNamingTheKey) {
    // Other tests in this program cause refusals too, and their lines would spoil the count of one
    // below.
    kavitest::unit::ClearLog();
    Policy p;
    EXPECT_FALSE(kavi::policy::ParseOne("keep-weekly", "-2", &p, "unit"));
    const std::vector<std::string> lines = kavitest::unit::LogLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("keep-weekly"), std::string::npos) << lines[0];
    // The last argument of ParseOne is what the log line starts with.
    EXPECT_EQ(lines[0].rfind("unit:", 0), 0u) << lines[0];
}

}  // namespace
