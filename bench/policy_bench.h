/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The policy layer's rows of kavi_bench: the retention plan of 10,000 snapshots, and a prune
// of 100 beside KAVIVolumeSnapDelete of the same 100.
#ifndef KAVI_BENCH_POLICY_BENCH_H
#define KAVI_BENCH_POLICY_BENCH_H

#include "harness.h"

namespace bench {

// Adds the "policy" figures to `report`; with `smoke`, tiny sizes and few rounds.
void MeasurePolicy(Report &report, bool smoke);

}  // namespace bench

#endif  // KAVI_BENCH_POLICY_BENCH_H
