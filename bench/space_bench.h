/* SPDX-License-Identifier: LGPL-2.1-or-later */
// kavi_bench group "space" (space_bench.cpp): the diff of a small change in a large tree
// against diff -rq of the same trees, its growth with the tree, and list --size.
#ifndef KAVI_BENCH_SPACE_BENCH_H
#define KAVI_BENCH_SPACE_BENCH_H

#include "harness.h"

namespace bench {

// Adds the figures; with `smoke`, tiny sizes and few rounds. Runs last: it turns quotas on
// for the list --size row (and off again afterwards).
void SpaceBench(Report &report, bool smoke);

}  // namespace bench

#endif  // KAVI_BENCH_SPACE_BENCH_H
