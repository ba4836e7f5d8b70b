// SPDX-License-Identifier: LGPL-2.1-or-later
// Policy values: the keys and their values, the moments a plan accepts, and the text of the
// policy file. Pure: nothing here reads a file or the clock, so every rule of the policy's
// grammar is checked by fast tests of its own.
//
// Invariants: a value is accepted only whole (no sign, no space, no trailing text) and only
// within its bound, so no count or duration overflows anything it is later added to; a text
// that does not parse whole is damaged and names its first bad line.
#include <string.h>

#include <algorithm>
#include <kavicore.hpp>
#include <map>

#include "retention.h"

namespace kavi::policy {
namespace {

// Names the source of the failures raised while the file's text is parsed; ParseOne and
// ParsePolicy report under the module name their caller passes in.
constexpr char kModule[] = "retention_policy";
constexpr char kSection[] = "policy";
constexpr long kMostCount = 1000000;
// 3,162,240,000 seconds, more than 32 bits hold, so the product is computed as long long.
constexpr long long kMostSeconds = 100LL * 366 * 86400;  // a century is beyond any retention

// Indexed by period number, as are kPeriodReasons and Policy::keepPeriod. The three must keep the
// same order: ParseOne stores the value of kPeriodKeys[i] in keepPeriod[i].
constexpr const char *kPeriodKeys[] = {"keep-hourly", "keep-daily", "keep-weekly", "keep-monthly",
                                       "keep-yearly"};
constexpr const char *kPeriodReasons[] = {"hourly", "daily", "weekly", "monthly", "yearly"};

// Digits only, from 0 to kMostCount inclusive; leading zeros pass, so "007" is 7. *out is written
// only on success.
bool ParseCount(const char *v, long *out) {
    if (*v == '\0') return false;
    long n = 0;
    for (const char *p = v; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        n = n * 10 + (*p - '0');
        // Tested after each digit, so n stays small however long the text is and cannot overflow.
        if (n > kMostCount) return false;
    }
    *out = n;
    return true;
}

// Seconds in one unit; 0 marks a letter that is no unit, which ParseDuration refuses.
long long UnitSeconds(char unit) {
    switch (unit) {
        case 'm':
            return 60;
        case 'h':
            return 3600;
        case 'd':
            return 86400;
        case 'w':
            return 7 * 86400;
        default:
            return 0;
    }
}

// Digits followed by one unit letter: "36h" gives 36 * 3600 = 129600. A bare "90" is refused
// because its last character is taken as the unit.
bool ParseDuration(const char *v, long long *out) {
    const size_t len = strlen(v);
    if (len < 2) return false;
    const long long unit = UnitSeconds(v[len - 1]);
    if (unit == 0) return false;
    long long n = 0;
    for (size_t i = 0; i + 1 < len; ++i) {
        if (v[i] < '0' || v[i] > '9') return false;
        n = n * 10 + (v[i] - '0');
        // The bound applies to the seconds, not the digits, so the largest number depends on the
        // unit: 5228w passes and 5229w does not.
        if (n * unit > kMostSeconds) return false;
    }
    // A zero duration such as "0d" is refused, unlike a count, where 0 is a valid value.
    if (n == 0) return false;
    *out = n * unit;
    return true;
}

bool Damaged(const std::string &path, const std::string &what) {
    return Fail(ERR_READ_FAILED, kModule, __LINE__, "policy file " + path + " is damaged: " + what);
}

// "line 3 ('keep-lats=1')" for the sentences about one line.
std::string LineText(size_t lineNo, const std::string &line) {
    return "line " + std::to_string(lineNo) + " ('" + Shown(line) + "')";
}

}  // namespace

// A negative field means the key was not set, so keep-last=0 still counts as a keep rule. min-age
// and keep-free do not count as one.
bool Policy::HasKeepRule() const {
    if (keepLast >= 0 || keepWithin >= 0) return true;
    for (long n : keepPeriod)
        if (n >= 0) return true;
    return false;
}

// Makes foreign text fit for a one-line message: control bytes and DEL become hex escapes (a tab
// becomes \x09). The backslash is escaped too, so a literal "\x09" in the text cannot be mistaken
// for a tab.
std::string Shown(std::string_view text) {
    static const char kHex[] = "0123456789abcdef";
    std::string shown;
    // The bytes are read as unsigned; as signed values, those from 0x80 up could compare below
    // 0x20 and be escaped as control bytes.
    for (unsigned char c : text.substr(0, 80)) {
        if (c < 0x20 || c == 0x7f || c == '\\') {
            shown += std::string("\\x") + kHex[c >> 4] + kHex[c & 15];
        } else {
            shown += static_cast<char>(c);
        }
    }
    return text.size() > 80 ? shown + "..." : shown;
}

// Neither lookup checks its index: period must lie between 0 and Policy::kPeriods - 1.
const char *PeriodKey(int period) { return kPeriodKeys[period]; }
const char *PeriodReason(int period) { return kPeriodReasons[period]; }

// Only reports the refusal; testing the moment is left to the caller, as KAVISnapPolicyTimeline
// does with MomentInRange.
bool RefuseMoment(const std::string &what, int64_t t, const char *module) {
    return Fail(ERR_BAD_ARGUMENT, module, __LINE__,
                what + " " + std::to_string(t) +
                    " is out of range: a moment from 0 (1970-01-01T00:00:00Z) to " +
                    std::to_string(kLatestMoment) + " (9999-12-31T23:59:59Z)");
}

// Sets the field that belongs to one key. A refused value leaves the policy as it was, because
// each field is assigned only after its value has parsed.
bool ParseOne(const char *key, const char *value, Policy *p, const char *module) {
    long count = 0;
    auto bad = [&](const char *what) {
        return Fail(ERR_BAD_ARGUMENT, module, __LINE__,
                    std::string(key) + ": " + what + ": '" + value + "'");
    };
    if (strcmp(key, "keep-last") == 0) {
        if (!ParseCount(value, &count)) return bad("not a number from 0 to 1000000");
        p->keepLast = count;
        return true;
    }
    for (int i = 0; i < Policy::kPeriods; ++i) {
        if (strcmp(key, kPeriodKeys[i]) != 0) continue;
        if (!ParseCount(value, &count)) return bad("not a number from 0 to 1000000");
        p->keepPeriod[i] = count;
        return true;
    }
    if (strcmp(key, "keep-free") == 0) {
        // ParseCount allows up to 1000000, so the tighter limit of a percentage is tested here.
        if (!ParseCount(value, &count) || count > 99) return bad("not a percentage from 0 to 99");
        p->keepFree = count;
        return true;
    }
    long long secs = 0;
    if (strcmp(key, "keep-within") == 0 || strcmp(key, "min-age") == 0) {
        if (!ParseDuration(value, &secs))
            return bad("not a duration such as 90m, 36h, 14d or 8w (at most a century)");
        // Only keep-within and min-age reach this point, so the first letter tells them apart.
        // keep-within also stores its text as written: "14d" beside 1209600.
        if (key[0] == 'k') {
            p->keepWithin = secs;
            p->keepWithinText = value;
        } else {
            p->minAge = secs;
        }
        return true;
    }
    // An unknown key is an error, so a misspelt rule cannot silently drop out of the policy.
    return Fail(ERR_BAD_ARGUMENT, module, __LINE__,
                std::string(key) +
                    ": unknown key (keys: keep-last, keep-hourly, keep-daily, "
                    "keep-weekly, keep-monthly, keep-yearly, keep-within, "
                    "min-age, keep-free)");
}

// A null hash is an empty policy and succeeds. On failure *out may already hold the keys handled
// before the bad one.
bool ParsePolicy(const KAVCSzHash *hash, Policy *out, const char *module) {
    *out = Policy{};
    if (!hash) return true;
    kavi::core::List keys(KAVCSzListAlloc(16));
    if (!keys || KAVCSzHashEnumKey(hash, keys.address()) < 0)
        return Fail(ERR_OUT_OF_MEMORY, module, __LINE__, "out of memory");
    for (const std::string &k : kavi::core::Items(keys.get())) {
        // A key without a value is parsed as the empty string, which both value parsers refuse.
        const char *v = KAVCSzHashGetValue(hash, k.c_str());
        if (!ParseOne(k.c_str(), v ? v : "", out, module)) return false;
    }
    return true;
}

// The structure is checked on the bytes: the platform's reader keeps any line, so a torn or
// overwritten file would otherwise read as a smaller policy, and a smaller policy deletes
// more.
bool ParsePolicyText(const std::string &path, const std::string &text, Policy *policy,
                     KeyValues *keys) {
    *policy = Policy{};
    // After a failure both outputs may hold the lines before the bad one, so callers must go by
    // the return value.
    keys->clear();
    const std::string head = std::string("[") + kSection + "]";
    std::map<std::string, size_t> seen;  // key -> its line
    bool headSeen = false;
    size_t lineNo = 0;
    for (size_t at = 0; at < text.size();) {
        const size_t nl = text.find('\n', at);
        const std::string line = text.substr(at, nl == std::string::npos ? nl : nl - at);
        at = nl == std::string::npos ? text.size() : nl + 1;
        ++lineNo;
        // Must come before parsing: ParseOne gets C strings, so anything after a NUL would go
        // unseen.
        if (line.find('\0') != std::string::npos)
            return Damaged(path, LineText(lineNo, line) + " holds a NUL byte");
        // A missing final newline is treated as a torn write, since "keep-last=10" cut to
        // "keep-last=1" would otherwise parse as a valid, smaller count.
        if (nl == std::string::npos)
            return Damaged(path, LineText(lineNo, line) + " is cut off (no newline)");
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line == head && !headSeen) {
            headSeen = true;
            continue;
        }
        const size_t eq = line.find('=');
        // Refuses a key before the head, any other section, a second [policy] head, and a line
        // with no '=' or an empty key.
        if (!headSeen || line[0] == '[' || eq == std::string::npos || eq == 0)
            return Damaged(path,
                           LineText(lineNo, line) + " is not a key line of [" + kSection + "]");
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        // emplace leaves an existing entry alone, so seen[key] still gives the line of the first
        // setting.
        if (!seen.emplace(key, lineNo).second)
            return Damaged(path, LineText(lineNo, line) + " sets " + key + " again (line " +
                                     std::to_string(seen[key]) + ")");
        if (!ParseOne(key.c_str(), value.c_str(), policy, kModule)) {
            // Copied before Damaged raises its own failure, which wraps this reason together with
            // the path and line.
            const std::string why = KAVISnapPolicyErrText();
            return Damaged(path, LineText(lineNo, line) + ": " + why);
        }
        keys->emplace_back(key, value);
    }
    return true;
}

// Writes the form ParsePolicyText reads, ending each line with the newline it insists on. Sorting
// a copy makes the text independent of the order of the keys.
std::string PolicyText(const KeyValues &keys) {
    KeyValues sorted = keys;
    std::sort(sorted.begin(), sorted.end());
    std::string text = std::string("[") + kSection + "]\n";
    for (const auto &[k, v] : sorted) text += k + "=" + v + "\n";
    return text;
}

}  // namespace kavi::policy
