// SPDX-License-Identifier: LGPL-2.1-or-later
#include "harness.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

namespace bench {

namespace {

// A monotonic clock is used so that setting the wall clock cannot stretch or shrink a sample. 2 s
// and 500,000 ns become 2,000,500 us.
double NowUs() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// Takes its argument by value because it sorts it. The samples 1, 2, 3, 10 give (2 + 3) / 2 = 2.5,
// so one slow outlier hardly matters; an empty vector gives 0.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    if (n == 0) return 0;
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

const char *GoalText(Goal g) {
    switch (g) {
        case Goal::RatioAtMost:
            return "ratio";
        case Goal::SpeedupAtLeast:
            return "speedup";
        case Goal::RateAtLeast:
            return "ops/s";
        case Goal::TimeAtMost:
            return "ms";
        case Goal::GrowthAtMost:
            return "growth";
        case Goal::None:
            break;
    }
    return "";
}

std::string Fixed(double v, int digits) {
    char buf[64];
    snprintf(buf, sizeof(buf), "%.*f", digits, v);
    return buf;
}

// Relies on the value set by Report::Add: an infinite one prints as inf, and a Goal::None figure
// shows a number only when it has a labelled reference.
std::string ValueText(const Figure &f) {
    switch (f.goal) {
        case Goal::RatioAtMost:
        case Goal::GrowthAtMost:
        case Goal::TimeAtMost:
            return Fixed(f.value, 2);
        case Goal::SpeedupAtLeast:
            return Fixed(f.value, 1) + "x";
        case Goal::RateAtLeast:
            return Fixed(f.value, 0) + "/s";
        case Goal::None:
            return f.reference.label.empty() ? "" : Fixed(f.value, 2);
    }
    return "";
}

std::string TargetText(const Figure &f) {
    if (f.informative) return "-";
    switch (f.goal) {
        case Goal::RatioAtMost:
        case Goal::GrowthAtMost:
            // Picks one or two decimals: 2.0 * 10 is the whole number 20 and prints as 2.0, while
            // 1.15 * 10 has a fraction and prints as 1.15, which one decimal would round.
            return "<= " +
                   Fixed(f.target, f.target * 10 == static_cast<int>(f.target * 10) ? 1 : 2);
        case Goal::TimeAtMost:
            return "<= " + Fixed(f.target, 1) + " ms";
        case Goal::SpeedupAtLeast:
            return ">= " + Fixed(f.target, 0) + "x";
        case Goal::RateAtLeast:
            return ">= " + Fixed(f.target, 0) + "/s";
        case Goal::None:
            break;
    }
    return "-";
}

nlohmann::json StatsJson(const Stats &s) {
    return {{"label", s.label},  {"median_us", s.medianUs}, {"min_us", s.minUs},
            {"max_us", s.maxUs}, {"samples", s.samples},    {"ops_per_sample", s.inner}};
}

}  // namespace

std::string FormatUs(double us) {
    if (us >= 1e6) return Fixed(us / 1e6, 2) + " s";
    if (us >= 1e3) return Fixed(us / 1e3, 2) + " ms";
    return Fixed(us, 1) + " us";
}

// Runs op once for real, without setup or teardown, so op must be able to run on its own and its
// side effects remain. With targetUs 2000, a run of 50 us gives 40 and a run of 5 ms gives 0,
// raised to 1.
int InnerFor(const std::function<void()> &op, double targetUs, int most) {
    const double t0 = NowUs();
    op();
    // The lower bound keeps the division below away from zero when the clock shows no time passed.
    const double one = std::max(NowUs() - t0, 0.05);
    return std::clamp(static_cast<int>(targetUs / one), 1, most);
}

// With three contenders round 0 runs 0, 1, 2 and round 1 runs 1, 2, 0, so slow drift is spread
// over all of them. The result keeps the order of contenders, which callers index by position. If
// an op throws, the run ends at once and its teardown is skipped.
std::vector<Stats> Measure(std::vector<Contender> &contenders, const Plan &plan) {
    const size_t k = contenders.size();
    std::vector<std::vector<double>> samples(k);
    for (int round = 0; round < plan.warmup + plan.rounds; ++round) {
        for (size_t j = 0; j < k; ++j) {
            Contender &c = contenders[(j + static_cast<size_t>(round)) % k];
            const size_t idx = (j + static_cast<size_t>(round)) % k;
            if (c.setup) c.setup();
            const double t0 = NowUs();
            for (int i = 0; i < c.inner; ++i) c.op();
            // Divided by inner, so contenders with different inner values are compared per
            // operation.
            const double dt = (NowUs() - t0) / c.inner;
            if (c.teardown) c.teardown();
            // Warm-up rounds run in full, side effects included; only their times are dropped.
            if (round >= plan.warmup) samples[idx].push_back(dt);
        }
    }
    std::vector<Stats> out;
    for (size_t i = 0; i < k; ++i) {
        Stats s;
        s.label = contenders[i].label;
        s.medianUs = Median(samples[i]);
        s.minUs = samples[i].empty() ? 0 : *std::min_element(samples[i].begin(), samples[i].end());
        s.maxUs = samples[i].empty() ? 0 : *std::max_element(samples[i].begin(), samples[i].end());
        s.samples = static_cast<int>(samples[i].size());
        s.inner = contenders[i].inner;
        out.push_back(s);
    }
    return out;
}

void Report::Setting(const std::string &key, const std::string &value) {
    settings_.emplace_back(key, value);
}

// Zero medians are kept out of the divisions: a zero reference makes a ratio infinite and its
// target missed, while a zero ours makes a speedup or rate infinite and its target met. With ours
// at 300 us and the reference at 200 us the ratio is 1.5.
void Report::Add(Figure f) {
    const double ours = f.ours.medianUs, ref = f.reference.medianUs;
    switch (f.goal) {
        case Goal::RatioAtMost:
        case Goal::GrowthAtMost:
            f.value = ref > 0 ? ours / ref : INFINITY;
            f.met = f.value <= f.target;
            break;
        case Goal::SpeedupAtLeast:
            f.value = ours > 0 ? ref / ours : INFINITY;
            f.met = f.value >= f.target;
            break;
        case Goal::RateAtLeast:
            f.value = ours > 0 ? 1e6 / ours : INFINITY;
            f.met = f.value >= f.target;
            break;
        case Goal::TimeAtMost:
            f.value = ours / 1e3;
            f.met = f.value <= f.target;
            break;
        case Goal::None:
            f.value = ref > 0 ? ours / ref : 0;
            f.met = true;
            break;
    }
    // Comes after the switch, so that the value is still worked out and shown.
    if (f.informative) f.met = true;
    figures_.push_back(std::move(f));
}

// Also true when no figure has been added.
bool Report::AllMet() const {
    return std::all_of(figures_.begin(), figures_.end(), [](const Figure &f) { return f.met; });
}

void Report::Print() const {
    printf("\n");
    for (const auto &[k, v] : settings_) printf("  %-12s %s\n", (k + ":").c_str(), v.c_str());
    printf("\n| %-48s | %10s | %-36s | %9s | %12s | %-4s |\n", "case (what, on what)", "ours",
           "compared with (median)", "figure", "target", "met");
    printf("|%s|%s|%s|%s|%s|%s|\n", std::string(50, '-').c_str(), std::string(12, '-').c_str(),
           std::string(38, '-').c_str(), std::string(11, '-').c_str(), std::string(14, '-').c_str(),
           std::string(6, '-').c_str());
    std::string group;
    for (const auto &f : figures_) {
        std::string ref = f.reference.label.empty()
                              ? std::string("-")
                              : f.reference.label + " " + FormatUs(f.reference.medianUs);
        printf("| %-48s | %10s | %-36s | %9s | %12s | %-4s |\n", f.name.c_str(),
               FormatUs(f.ours.medianUs).c_str(), ref.c_str(), ValueText(f).c_str(),
               TargetText(f).c_str(),
               f.goal == Goal::None || f.informative ? "" : (f.met ? "yes" : "NO"));
    }
    // Notes go in a second pass so that they do not break up the table.
    for (const auto &f : figures_) {
        if (!f.note.empty()) printf("  note (%s): %s\n", f.name.c_str(), f.note.c_str());
    }
    printf("\n");
}

int Report::WriteJson(const std::string &path, bool smoke) const {
    nlohmann::json doc;
    doc["smoke"] = smoke;
    nlohmann::json settings = nlohmann::json::object();
    // A repeated key keeps its last value here, while Print shows each entry.
    for (const auto &[k, v] : settings_) settings[k] = v;
    doc["settings"] = settings;
    nlohmann::json figures = nlohmann::json::array();
    for (const auto &f : figures_) {
        // JSON has no infinity, so a value that is not finite is written as -1.
        nlohmann::json j = {{"group", f.group},
                            {"case", f.name},
                            {"ours", StatsJson(f.ours)},
                            {"goal", GoalText(f.goal)},
                            {"value", std::isfinite(f.value) ? f.value : -1.0},
                            {"target", TargetText(f)},
                            {"met", f.met}};
        if (!f.reference.label.empty()) j["compared_with"] = StatsJson(f.reference);
        if (!f.note.empty()) j["note"] = f.note;
        figures.push_back(j);
    }
    doc["figures"] = figures;
    doc["all_targets_met"] = AllMet();
    std::ofstream out(path, std::ios::trunc);
    out << doc.dump(2) << "\n";
    // The stream buffers, so a full disk may show only when close flushes it. Closing before the
    // test catches that, and a failed open also leaves the stream in its failed state.
    out.close();
    if (!out) {
        fprintf(stderr, "kavi_bench: cannot write %s\n", path.c_str());
        return -1;
    }
    return 0;
}

}  // namespace bench
