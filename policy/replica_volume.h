/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Replication's view of one volume, through the snapshot library's public calls and the
// storage platform: recorded snapshots with their attributes and stream identity, the
// per-volume receive lock, and the removal of a received subvolume that could not be
// recorded.
//
// Invariants: a subvolume is removed here only when no section records its name. A receive
// holds the volume's receive lock throughout; what a killed one left is abandoned work in the
// volume's staging directory (staging.h), never an entry of the snapshot directory.
#ifndef KAVI_POLICY_REPLICA_VOLUME_H
#define KAVI_POLICY_REPLICA_VOLUME_H

#include <kavicore.hpp>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kavi::policy::replica {

using Attrs = std::vector<std::pair<std::string, std::string>>;

constexpr char kAttrReceivedFrom[] = "received-from";
constexpr char kAttrReceivedUuid[] = "received-uuid";
constexpr char kAttrReceivedLeftOut[] = "received-left-out";  // what a receive left out

// One snapshot of a volume as replication sees it.
struct Snap {
    std::string name;
    std::string path;        // its subvolume
    Attrs attrs;             // the recorded section
    std::string streamUuid;  // what btrfs send names it by: its received UUID, else its own
    bool readOnly = false;
};

// The recorded names of a volume, sorted. false on failure (error state set by the library).
bool SnapshotNames(const char *vol, std::vector<std::string> *out);
// A recorded snapshot whose subvolume exists. false on failure (reported with `module`).
bool LoadSnap(const char *module, const char *vol, const std::string &name, Snap *out);
std::string Value(const Attrs &attrs, const char *key);
// Keys that never travel: the hidden state and the subvolume's own identity, which the
// receiving side describes for itself.
bool LocalOnlyKey(const std::string &key);

// The volume's received snapshots: received UUID -> name. false on failure.
bool ReceivedUuids(const char *vol, std::map<std::string, std::string> *out);

// Destroys snapDir/name when it is a subvolume that no section records. true when nothing
// of that name is left unrecorded.
bool DiscardUnrecorded(const char *module, const char *vol, const std::string &snapDir,
                       const std::string &name);

constexpr int kReceiveLockWaitSeconds = 10;

// Takes the volume's receive lock into *lock, held for the holder's life. Waits up to
// waitSeconds (a receive holds it for its whole stream); false reported.
bool TakeReceiveLock(kavi::core::FileLock *lock, const char *module, const char *vol,
                     int waitSeconds = kReceiveLockWaitSeconds);

}  // namespace kavi::policy::replica

#endif  // KAVI_POLICY_REPLICA_VOLUME_H
