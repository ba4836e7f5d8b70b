/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Sending a replication stream, shared by KAVISnapReplicaSend and the replicate module.
#ifndef KAVI_POLICY_REPLICA_SEND_H
#define KAVI_POLICY_REPLICA_SEND_H

#include <kavisnappolicy.h>
#include <stdint.h>

namespace kavi::policy::replica {

// The stream of snapshot `snap` (against `parent` when not NULL) onto fd, at most `rate`
// bytes of the btrfs stream per second (0: no limit). 0 or -1 (reported).
int SendStream(const char *vol, const char *snap, const char *parent, int fd,
               KAVISnapReplicaProgressFn progress, void *ctx, uint64_t rate = 0);

}  // namespace kavi::policy::replica

#endif  // KAVI_POLICY_REPLICA_SEND_H
