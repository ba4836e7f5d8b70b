/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Side-by-side measurement: the contenders of one case run interleaved, one sample each per
// round in a rotating order, after warm-up rounds that are thrown away; each contender's
// figure is the median of its samples. Setup and teardown around a sample are not timed.
#ifndef KAVI_BENCH_HARNESS_H
#define KAVI_BENCH_HARNESS_H

#include <functional>
#include <string>
#include <vector>

namespace bench {

struct Contender {
    std::string label;
    std::function<void()> setup;     // before each sample, not timed (may be empty)
    std::function<void()> op;        // timed; throws Failure when the operation fails
    std::function<void()> teardown;  // after each sample, not timed (may be empty)
    int inner = 1;                   // operations per sample; the sample is their mean
};

struct Plan {
    int warmup;
    int rounds;
};

struct Stats {
    std::string label;
    double medianUs = 0, minUs = 0, maxUs = 0;
    int samples = 0;
    int inner = 1;
};

std::vector<Stats> Measure(std::vector<Contender> &contenders, const Plan &plan);

// Calibrates `inner` so that one sample lasts about targetUs (at least one operation).
int InnerFor(const std::function<void()> &op, double targetUs, int most);

enum class Goal {
    RatioAtMost,     // ours / reference <= target
    SpeedupAtLeast,  // reference / ours >= target
    RateAtLeast,     // operations per second of ours >= target
    TimeAtMost,      // ours in milliseconds <= target
    GrowthAtMost,    // ours at 10x / ours at 1x <= target
    None,            // informative only
};

struct Figure {
    std::string group;  // "create", "list", ...
    std::string name;   // what and on what: "KAVIVolumeSnapList, 10,000 sections"
    Stats ours;
    Stats reference;  // empty label for goals without one
    Goal goal = Goal::None;
    double target = 0;
    double value = 0;
    bool met = true;
    bool informative = false;  // shown, not held to the target
    std::string note;
};

class Report {
  public:
    void Setting(const std::string &key, const std::string &value);
    // Fills value and met from the goal.
    void Add(Figure f);
    void Print() const;
    // 0 written, -1 failed (reported on stderr).
    int WriteJson(const std::string &path, bool smoke) const;
    bool AllMet() const;

  private:
    std::vector<std::pair<std::string, std::string>> settings_;
    std::vector<Figure> figures_;
};

std::string FormatUs(double us);

}  // namespace bench

#endif  // KAVI_BENCH_HARNESS_H
