/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Internal interface of the retention and timeline modules of libkavisnappolicy.
//
//   retention_zone.cpp      local civil time of a UTC instant for a named zone (own TZif reader)
//   retention_values.cpp    policy keys and values, moments, the policy file's text (pure)
//   retention_policy.cpp    the policy file (its name formed here only), reads and rewrites
//   retention_plan.cpp      the pure plan and the exported plan object
//   retention_prune.cpp     gathering a volume's snapshots, carrying a plan out
//   retention_settings.cpp  the settings file's lines the snapshot library does not read
//   retention_timeline.cpp  the scheduled snapshot
#ifndef KAVI_POLICY_RETENTION_H
#define KAVI_POLICY_RETENTION_H

#include <kavisnappolicy.h>
#include <time.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "failure.h"

namespace kavi::policy {

// ---- Time zones
// Offsets from UTC of one zone, from its zoneinfo file: transitions, then a POSIX rule for
// the years after the last one. Immutable once loaded, so one object may serve many threads.
class Zone {
  public:
    // Loads "UTC" without a file, else /usr/share/zoneinfo/NAME (a relative name without
    // "." or ".." components); NULL or "" is /etc/localtime. nullptr when it cannot be had
    // (*why says why).
    static std::unique_ptr<Zone> Load(const char *name, std::string *why);
    // Seconds east of UTC in effect at t.
    int32_t OffsetAt(int64_t t) const;

    struct Rule;  // the POSIX TZ footer, parsed
    ~Zone();
    Zone();

  private:
    friend struct ZoneLoader;
    std::vector<int64_t> transitions_;  // ascending
    std::vector<int32_t> offsetAfter_;  // offset from transitions_[i] on
    int32_t offsetBefore_ = 0;          // before the first transition
    std::unique_ptr<Rule> rule_;        // after the last one; none: the last offset stays
};

// Civil date of a day number (days since 1970-01-01) and back; proleptic Gregorian.
struct CivilDay {
    int64_t year;
    int month;  // 1..12
    int day;    // 1..31
};
CivilDay CivilFromDays(int64_t days);
int64_t DaysFromCivil(int64_t year, int month, int day);
int64_t FloorDiv(int64_t a, int64_t b);

// A line of a file as a sentence may quote it: control bytes and backslashes as \xNN, at most
// 80 bytes and "..." after.
std::string Shown(std::string_view text);

// ---- Moments
// The moments a plan accepts, 1970-01-01T00:00:00Z to 9999-12-31T23:59:59Z: every
// difference of two of them fits in 64 bits, and every one has a four-digit year.
constexpr int64_t kEarliestMoment = 0;
constexpr int64_t kLatestMoment = 253402300799;
inline bool MomentInRange(int64_t t) { return t >= kEarliestMoment && t <= kLatestMoment; }
// The refusal of a moment out of range, naming what it is ("now", "creation time of X").
bool RefuseMoment(const std::string &what, int64_t t, const char *module);

// ---- Policy values
struct Policy {
    enum Period { kHourly, kDaily, kWeekly, kMonthly, kYearly, kPeriods };
    long keepLast = -1;  // -1: key absent
    long keepPeriod[kPeriods] = {-1, -1, -1, -1, -1};
    long long keepWithin = -1;   // seconds; -1: absent
    long long minAge = -1;       // seconds; -1: absent
    long keepFree = -1;          // percent of the file system kept free; -1: absent
    std::string keepWithinText;  // as given ("14d"), for the reasons
    bool HasKeepRule() const;
};
// Parses and checks a policy hash; false with the error state and sentence set otherwise.
bool ParsePolicy(const KAVCSzHash *hash, Policy *out, const char *module);
// Checks one key and value into *p; false with the error state and sentence set.
bool ParseOne(const char *key, const char *value, Policy *p, const char *module);
// The names of the period rules' keys and of their reasons ("keep-daily", "daily").
const char *PeriodKey(int period);
const char *PeriodReason(int period);

// The policy file's text: one head "[policy]", then key lines KEY=VALUE (split at the first
// "=", every key known and given once, every value valid), comments ("#", ";") and empty
// lines, the last line ending in a newline, no NUL byte. Fills *policy and *keys (in file
// order); false with ERR_READ_FAILED and a sentence "policy file PATH is damaged: line N ..."
// otherwise.
using KeyValues = std::vector<std::pair<std::string, std::string>>;
bool ParsePolicyText(const std::string &path, const std::string &text, Policy *policy,
                     KeyValues *keys);
// The bytes of a policy file holding exactly `keys` (sorted by key).
std::string PolicyText(const KeyValues &keys);

// Reads the volume's stored policy into *policy (and its keys into *hash); an absent file is
// the empty policy. False on failure (reported).
bool ReadPolicy(const char *volume, Policy *policy, KAVCSzHash **hash);
// The policy file of a volume: "/VOL/@volumesnap/@VOL.policy".
bool PolicyPath(const char *volume, bool create, std::string *path);

// ---- Settings
// Lines of a settings text that name `key` but that the platform's KEY=VALUE reader does not
// take for it ("max_snapshots_per_volume = 300"): "line N: 'TEXT'" each, in file order.
std::vector<std::string> UnreadSettingLines(const std::string &text, const std::string &key);
// The same for the snapshot maximum in the appliance's settings file, as one sentence to
// append to a message about the maximum; "" when every such line is read.
std::string UnreadMaximumNote();

// ---- The plan
struct Snapshot {
    std::string name;
    int64_t time = 0;
    bool candidate = false;
    std::vector<std::string> holders;
    uint64_t size = 0;  // its "snap_size" (exclusive bytes), 0 when unknown
};

// The file system's space as keep-free sees it: known only when the caller gave it.
// `pending`: deletions whose space has not arrived yet (the cleaner still runs), so their
// space cannot be counted and keep-free deletes nothing more meanwhile.
struct Space {
    bool known = false;
    uint64_t size = 0;
    uint64_t free = 0;
    bool pending = false;
};

struct Entry {
    const Snapshot *snap;
    int action = KAVI_SNAP_POLICY_KEEP;
    std::vector<std::string> reasons;
};

// The pure plan: entries for the candidates of `snaps`, newest first. Candidates after `now`
// are kept ("in the future") and take no part in the rules. `protect` names a candidate kept
// whatever the rules say, with `protectReason` (the timeline's newest existing snapshot while
// the new one is not taken); empty for none. Every time and `now` lie in the moments' range.
std::vector<Entry> ComputePlan(const std::vector<Snapshot> &snaps, const Policy &policy,
                               int64_t now, const Zone &zone, const std::string &protect,
                               const std::string &protectReason);

// keep-free on a computed plan: while free space (with what the plan's deletions free) is
// below the policy's percentage, the oldest kept candidates go, unless held, the newest, in
// the future, younger than min-age or protected. Pure.
void ApplyKeepFree(std::vector<Entry> *entries, const Policy &policy, int64_t now,
                   const Space &space, const std::string &protect);

}  // namespace kavi::policy

// The exported plan object.
struct KAVISnapPolicyPlan {
    std::vector<kavi::policy::Snapshot> snaps;
    std::vector<kavi::policy::Entry> entries;
    kavi::policy::Space space;
};

namespace kavi::policy {
// The volume's file-system space and each candidate's "snap_size", for a policy with
// keep-free (nothing is read otherwise); false on failure (reported).
bool LoadSpace(const char *volume, const Policy &policy, KAVISnapPolicyPlan *plan,
               const char *module);
}  // namespace kavi::policy

namespace kavi::policy {
// Reads the volume's policy and its snapshots (names, times, attributes, holders) into the
// plan's input; false on failure (reported).
bool LoadVolume(const char *volume, Policy *policy, KAVISnapPolicyPlan *plan, const char *module);
// The snapshots alone; false on failure (reported).
bool LoadSnapshots(const char *volume, KAVISnapPolicyPlan *plan, const char *module);
// Deletes the plan's delete entries in one batch; one item per entry in *result. 0 when all
// deletions succeeded, -1 otherwise.
int CarryOut(const char *volume, const KAVISnapPolicyPlan &plan, KAVCMResult **result, bool dryRun,
             const char *module);
// Computes the plan with a zone loaded from its name; -1 on failure (reported).
int Plan(KAVISnapPolicyPlan *plan, const Policy &policy, time_t now, const char *zoneName,
         const std::string &protect, const std::string &protectReason, const char *module);
}  // namespace kavi::policy

#endif  // KAVI_POLICY_RETENTION_H
