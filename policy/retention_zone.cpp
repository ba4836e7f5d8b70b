// SPDX-License-Identifier: LGPL-2.1-or-later
// Local civil time for the retention periods, without the process's TZ: the C library's
// localtime_r follows TZ and tzset, which are process-wide and unsafe beside other threads.
// A Zone is read from the zoneinfo file (TZif, RFC 8536, 64-bit data of version 2 and later)
// and never changes afterwards, so any number of threads may use one. Instants past the
// file's last transition follow the file's POSIX TZ footer, as the C library does.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <kavicore.hpp>

#include "retention.h"

namespace kavi::policy {

// Rounds toward negative infinity where C++ division truncates toward zero: second -1 belongs to
// day -1, but -1 / 86400 is 0. Instants before 1970 depend on this.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Howard Hinnant's days_from_civil and civil_from_days.
int64_t DaysFromCivil(int64_t y, int m, int d) {
    // Years run from March to February here, so January and February belong to the previous year
    // and a leap day comes last.
    y -= m <= 2;
    const int64_t era = FloorDiv(y, 400);
    const int64_t yoe = y - era * 400;
    // Day of the March-based year. (153 * month + 2) / 5 yields the days before a month counted
    // from March = 0: 0 for March, 31 for April, 306 for January.
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 146097 is the number of days in 400 Gregorian years, and 719468 shifts day 0 from 0000-03-01
    // to 1970-01-01. For 1970-01-01: era 4 gives 584388, doe is 135080, and the sum less 719468 is
    // 0.
    return era * 146097 + doe - 719468;
}

// Inverse of DaysFromCivil. Day 0 gives era 4, yoe 369, doy 306 and mp 10, hence day 1 of month 1,
// and the year moves on from 1969 to 1970.
CivilDay CivilFromDays(int64_t z) {
    z += 719468;
    const int64_t era = FloorDiv(z, 146097);
    const int64_t doe = z - era * 146097;
    // Takes the leap days out before dividing by 365; the last term keeps the final day of the
    // 400-year cycle in year 399 instead of 400.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    return {yoe + era * 400 + (m <= 2), m, d};
}

namespace {

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Needs m from 1 to 12, since it indexes the table directly.
int DaysInMonth(int64_t y, int m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

}  // namespace

// A POSIX TZ string: "EST5EDT,M3.2.0,M11.1.0". Offsets here are east of UTC (the string
// counts them west).
struct Zone::Rule {
    struct When {
        char kind = 'M';  // 'J' (1..365, no Feb 29), 'N' (0..365), 'M' (month.week.day)
        int a = 0, b = 0, c = 0;
        // The default of 02:00 stands when the rule names no time; WhenRule overwrites it only
        // after a '/'.
        int32_t time = 7200;  // seconds after local midnight
    };
    int32_t stdOffset = 0;
    bool hasDst = false;
    int32_t dstOffset = 0;
    // Meaningful only when hasDst is set.
    When start, end;

    // The UTC instant of `w` in year y, reading its time in local time of `offset`.
    static int64_t Instant(const When &w, int64_t y, int32_t offset) {
        int64_t day;
        if (w.kind == 'J') {
            // The J form never counts February 29, so day 60 is March 1 in every year; in a leap
            // year the days from 60 on move by one.
            day = DaysFromCivil(y, 1, 1) + w.a - 1 + (IsLeap(y) && w.a >= 60);
        } else if (w.kind == 'N') {
            day = DaysFromCivil(y, 1, 1) + w.a;
        } else {
            const int64_t first = DaysFromCivil(y, w.a, 1);
            // Day 0, 1970-01-01, was a Thursday, hence the 4.
            const int dow = static_cast<int>(first + 4 - 7 * FloorDiv(first + 4, 7));  // 0: Sunday
            // First matching weekday of the month, plus whole weeks. M3.2.0 in 2024: March 1 is a
            // Friday (5), so 1 + 2 + 7 = March 10. Week 5 means the last one: M10.5.0 gives
            // October 34, which the loop brings back to 27.
            int dom = 1 + (w.c - dow + 7) % 7 + 7 * (w.b - 1);
            while (dom > DaysInMonth(y, w.a)) dom -= 7;
            day = first + dom - 1;
        }
        // Offsets are east of UTC, so they are subtracted: 02:00 at -18000 is 07:00 UTC.
        return day * 86400 + w.time - offset;
    }

    int32_t OffsetAt(int64_t t) const {
        if (!hasDst) return stdOffset;
        const int64_t y = CivilFromDays(FloorDiv(t + stdOffset, 86400)).year;
        // Each change is read on the clock in force just before it: the start in standard time,
        // the end in daylight time.
        const int64_t s = Instant(start, y, stdOffset);
        const int64_t e = Instant(end, y, dstOffset);
        // When the start falls after the end within a year, as in the southern hemisphere,
        // daylight time spans New Year and is everything outside the stretch from end to start.
        const bool dst = s < e ? (t >= s && t < e) : !(t >= e && t < s);
        return dst ? dstOffset : stdOffset;
    }
};

Zone::Zone() = default;
Zone::~Zone() = default;

// Picks the source by range: offsetBefore_ ahead of the first transition, the table between
// transitions, and the footer's rule from the last one on. Without a rule the last table offset
// stays in force.
int32_t Zone::OffsetAt(int64_t t) const {
    if (transitions_.empty() || t < transitions_.front()) {
        if (transitions_.empty() && rule_) return rule_->OffsetAt(t);
        return offsetBefore_;
    }
    if (t >= transitions_.back() && rule_) return rule_->OffsetAt(t);
    // upper_bound finds the first transition later than t, so the entry before it applies and a
    // transition's own second already has the new offset. t is at or past the front here, so i is
    // at least 1.
    const size_t i = static_cast<size_t>(
        std::upper_bound(transitions_.begin(), transitions_.end(), t) - transitions_.begin());
    return offsetAfter_[i - 1];
}

// Reads a zoneinfo file into a Zone; every length is checked against the bytes present.
struct ZoneLoader {
    // Held by reference, so the string must outlive the loader.
    const std::string &data;
    size_t pos = 0;

    // Compares against the bytes left instead of adding n to pos, which could wrap. pos therefore
    // never passes the end of data.
    bool Take(size_t n) {
        if (data.size() - pos < n) return false;
        pos += n;
        return true;
    }
    // Big-endian, two's complement. The 4-byte form is sign-extended: ff ff b9 b0 is -18000. It
    // does no bounds check, so the bytes must have been claimed with Take first.
    int64_t Be(size_t at, int width) const {
        uint64_t v = 0;
        for (int i = 0; i < width; ++i) v = (v << 8) | static_cast<unsigned char>(data[at + i]);
        if (width == 4) return static_cast<int32_t>(static_cast<uint32_t>(v));
        return static_cast<int64_t>(v);
    }

    struct Counts {
        int64_t isut, isstd, leap, time, type, chars;
    };
    bool Header(Counts *c, char *version) {
        if (!Take(44) || data.compare(pos - 44, 4, "TZif") != 0) return false;
        *version = data[pos - 40];
        // pos is already past the 44-byte header: magic at 0, version at 4, reserved bytes, then
        // six 4-byte counts from 20 on.
        const size_t at = pos - 24;
        *c = {Be(at, 4),      Be(at + 4, 4),  Be(at + 8, 4),
              Be(at + 12, 4), Be(at + 16, 4), Be(at + 20, 4)};
        // Negative counts would corrupt the size sums in Block. At least one type is required
        // because Block reads type 0, and at most 256 can be addressed by a one-byte index.
        return c->isut >= 0 && c->isstd >= 0 && c->leap >= 0 && c->time >= 0 && c->type > 0 &&
               c->type <= 256 && c->chars >= 0;
    }

    // One data block; with `keep` the transitions go into z.
    bool Block(const Counts &c, int timeWidth, bool keep, Zone *z) {
        const size_t times = pos;
        const size_t idx = times + c.time * timeWidth;
        const size_t types = idx + c.time;
        // The block holds the transition times, one type index per time, 6-byte type records, name
        // characters, leap records and two sets of flags. Take checks this total before any of it
        // is read.
        const size_t total = c.time * timeWidth + c.time + c.type * 6 + c.chars +
                             c.leap * (timeWidth + 4) + c.isstd + c.isut;
        if (!Take(total)) return false;
        if (!keep) return true;
        // The first four bytes of a type record are its UTC offset; the rest is not needed.
        auto offsetOf = [&](int64_t type) { return static_cast<int32_t>(Be(types + type * 6, 4)); };
        z->offsetBefore_ = offsetOf(0);
        for (int64_t i = 0; i < c.time; ++i) {
            const int64_t type = static_cast<unsigned char>(data[idx + i]);
            const int64_t t = Be(times + i * timeWidth, timeWidth);
            // The times must rise strictly, because Zone::OffsetAt searches them by bisection; the
            // type must exist before its record is read.
            if (type >= c.type || (!z->transitions_.empty() && t <= z->transitions_.back()))
                return false;
            z->transitions_.push_back(t);
            z->offsetAfter_.push_back(offsetOf(type));
        }
        return true;
    }

    // Version 0 has only a 32-bit block. Later versions repeat the data, so the first block is
    // merely stepped over and the second header's counts describe the 64-bit block that is kept.
    // On failure z may be partly filled, and Zone::Load discards it.
    bool Load(Zone *z) {
        Counts c{};
        char version = 0;
        if (!Header(&c, &version)) return false;
        if (version == 0) return Block(c, 4, true, z);
        if (!Block(c, 4, false, z) || !Header(&c, &version) || !Block(c, 8, true, z)) return false;
        if (pos >= data.size() || data[pos] != '\n') return true;  // no footer
        const size_t end = data.find('\n', pos + 1);
        if (end == std::string::npos) return false;
        const std::string footer = data.substr(pos + 1, end - pos - 1);
        if (footer.empty()) return true;
        auto rule = std::make_unique<Zone::Rule>();
        // A footer that does not parse fails the whole file, since later instants would otherwise
        // silently get the last table offset.
        if (!ParseRule(footer, rule.get())) return false;
        z->rule_ = std::move(rule);
        return true;
    }

    // ---- POSIX TZ strings
    static bool Name(const char *&p) {
        // A name is at least three letters, or at least one character in angle brackets, as in
        // "<+03>-3"; the brackets count toward the length tested.
        const char *s = p;
        if (*p == '<') {
            while (*p && *p != '>') ++p;
            if (*p != '>') return false;
            ++p;
            return p - s > 2;
        }
        while ((*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z')) ++p;
        return p - s >= 3;
    }
    // Like the other parsers here, it moves p as it reads, even when it fails, so callers must
    // give up at the first false.
    static bool Number(const char *&p, int most, int *v) {
        if (*p < '0' || *p > '9') return false;
        long n = 0;
        while (*p >= '0' && *p <= '9') {
            n = n * 10 + (*p++ - '0');
            if (n > most) return false;
        }
        *v = static_cast<int>(n);
        return true;
    }
    // [+-]hh[:mm[:ss]] in seconds.
    static bool Clock(const char *&p, int mostHours, int32_t *secs) {
        int sign = 1;
        // The sign covers the whole value: "-3:30" is -12600, not -3 hours plus 30 minutes.
        if (*p == '+' || *p == '-') sign = *p++ == '-' ? -1 : 1;
        int h = 0, m = 0, s = 0;
        if (!Number(p, mostHours, &h)) return false;
        if (*p == ':' && (!Number(++p, 59, &m) || (*p == ':' && !Number(++p, 59, &s))))
            return false;
        *secs = sign * (h * 3600 + m * 60 + s);
        return true;
    }
    static bool WhenRule(const char *&p, Zone::Rule::When *w) {
        if (*p == 'J') {
            w->kind = 'J';
            if (!Number(++p, 365, &w->a) || w->a < 1) return false;
        } else if (*p == 'M') {
            w->kind = 'M';
            // The conditions run left to right and each consumes its part of "M3.2.0", so their
            // order is the grammar.
            if (!Number(++p, 12, &w->a) || w->a < 1 || *p++ != '.' || !Number(p, 5, &w->b) ||
                w->b < 1 || *p++ != '.' || !Number(p, 6, &w->c))
                return false;
        } else {
            w->kind = 'N';
            if (!Number(p, 365, &w->a)) return false;
        }
        // The time may be negative or exceed a day: "/-1" means 23:00 on the day before, which
        // Instant handles by plain addition.
        return *p != '/' || Clock(++p, 167, &w->time);
    }
    // "EST5EDT,M3.2.0,M11.1.0" gives a stdOffset of -18000 and, with no second offset written, a
    // dstOffset one hour further east, -14400.
    static bool ParseRule(const std::string &text, Zone::Rule *r) {
        const char *p = text.c_str();
        int32_t west = 0;
        if (!Name(p) || !Clock(p, 24, &west)) return false;
        r->stdOffset = -west;
        if (*p == '\0') return true;
        if (!Name(p)) return false;
        r->hasDst = true;
        r->dstOffset = r->stdOffset + 3600;
        if (*p != ',' && *p != '\0') {
            if (!Clock(p, 24, &west)) return false;
            r->dstOffset = -west;
        }
        if (*p == '\0') {  // no rule given: the US rules, as POSIX leaves it to the system
            r->start = {'M', 3, 2, 0, 7200};
            r->end = {'M', 11, 1, 0, 7200};
            return true;
        }
        // The closing test for the end of the string refuses trailing text after a complete rule.
        return *p == ',' && WhenRule(++p, &r->start) && *p == ',' && WhenRule(++p, &r->end) &&
               *p == '\0';
    }
};

// A null or empty name means the system's zone, and "UTC" needs no file at all. A null return
// comes with the reason in *why.
std::unique_ptr<Zone> Zone::Load(const char *name, std::string *why) {
    auto zone = std::make_unique<Zone>();
    std::string path;
    if (name == nullptr || *name == '\0') {
        path = "/etc/localtime";
    } else if (strcmp(name, "UTC") == 0) {
        return zone;
    } else {
        const std::string n(name);
        // A relative name inside the database: nothing that could leave it.
        bool safe = n[0] != '/' && n.find('\0') == std::string::npos;
        // Running while at equals the size lets a trailing slash produce an empty last part, so
        // "Europe/" is refused along with "a//b" and "../x".
        for (size_t at = 0; safe && at <= n.size();) {
            size_t slash = n.find('/', at);
            if (slash == std::string::npos) slash = n.size();
            const std::string part = n.substr(at, slash - at);
            safe = !part.empty() && part != "." && part != "..";
            at = slash + 1;
        }
        if (!safe) {
            *why = "time zone '" + n + "': not a zone name";
            return nullptr;
        }
        path = "/usr/share/zoneinfo/" + n;
    }
    kavi::core::Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    // The size is limited to 1 MiB before the buffer is allocated from it.
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (1 << 20)) {
        if (path == "/etc/localtime" && errno == ENOENT) return zone;  // no zone set: UTC
        *why = "time zone " + path + ": " + (fd ? "not a zoneinfo file" : strerror(errno));
        return nullptr;
    }
    std::string data(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    // read may return fewer bytes than asked, so it is repeated; an error or early end leaves got
    // short, which the check below refuses.
    while (got < data.size()) {
        const ssize_t n = read(fd.get(), &data[got], data.size() - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ZoneLoader loader{data};
    if (got != data.size() || !loader.Load(zone.get())) {
        *why = "time zone " + path + ": not a valid zoneinfo file";
        return nullptr;
    }
    return zone;
}

}  // namespace kavi::policy
