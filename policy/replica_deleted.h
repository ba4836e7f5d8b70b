/* SPDX-License-Identifier: LGPL-2.1-or-later */
// What a replication target deleted by its own policy: "/VOL/@volumesnap/@VOL.replica-deleted",
// one "RECEIVED_UUID NAME" line per received snapshot a prune or timeline of the volume
// deleted, so that a sender does not send it again. A file of its own beside the policy
// file, not sections of the metadata file (the audit would take those for records without
// subvolume).
//
// Invariants: written whole and atomically under the volume's lock of that file; read and
// written only when it is a regular file of root or this user that nobody else may write
// (the policy file's rule), else refused and left in place; at most kDeletedMax lines, the
// oldest dropped first.
#ifndef KAVI_POLICY_REPLICA_DELETED_H
#define KAVI_POLICY_REPLICA_DELETED_H

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kavi::policy::replica {

constexpr size_t kDeletedMax = 10000;

// Adds (received UUID, name) pairs. false on failure (logged; the deletion stays done).
bool RememberDeleted(const char *vol, const std::vector<std::pair<std::string, std::string>> &gone);
// The volume's remembered deletions, received UUID -> name. false when the file is untrusted
// or unreadable (reported); true and nothing when there is none.
bool DeletedUuids(const char *vol, std::map<std::string, std::string> *out);

}  // namespace kavi::policy::replica

#endif  // KAVI_POLICY_REPLICA_DELETED_H
