/* SPDX-License-Identifier: LGPL-2.1-or-later */
// kavi_bench group "replication" (replication_bench.cpp).
#ifndef KAVI_BENCH_REPLICATION_BENCH_H
#define KAVI_BENCH_REPLICATION_BENCH_H

#include "harness.h"

namespace bench {

// Full and incremental transfers of KAVISnapReplicaReplicate against raw btrfs send | receive.
void ReplicationBench(Report &report, bool smoke);

}  // namespace bench

#endif  // KAVI_BENCH_REPLICATION_BENCH_H
