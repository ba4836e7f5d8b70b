/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The volume's staging directory: where work that builds a subvolume before it is final (a
// receive; a diff's temporary snapshot of the live volume) runs, out of the snapshot
// directory's sight.
//
// Layout: "/VOL/@kavisnap_staging" (a plain directory directly under the volume root, used
// only while that root is root's and lets no other user move its entries, on the
// volume's own mount so that a finished subvolume moves into the snapshot directory with one
// rename), and in it one work directory per piece of work, "KIND.XXXXXX", holding the lock
// file "owner.lock" that its owner keeps flocked for the whole of its work.
//
// Invariants:
//  - The staging directory is used only when it is a real directory (never a link) of the
//    effective user or root with no bits for group or others; anything else at its path is
//    refused and left as it is, nothing written into it.
//  - A work directory is abandoned when its owner lock can be taken (its owner is gone,
//    however it ended) or, after a grace for the moment between its making and its lock,
//    when it has none. Only abandoned work is ever removed by anyone but its owner; an entry
//    that is no work directory (by its name and kind) is reported and left.
//  - Removal walks with lstat and descriptors opened O_NOFOLLOW: a link left in a work
//    directory (a stream can make one) is unlinked, never followed; subvolumes found in the
//    walk are deleted, everything else unlinked.
//  - Nothing in staging is a snapshot: it is never listed, adopted, pruned or sent.
#ifndef KAVI_POLICY_STAGING_H
#define KAVI_POLICY_STAGING_H

#include <kavilayout.h>

#include <kavicore.hpp>
#include <string>
#include <vector>

namespace kavi::policy::staging {

constexpr char kStagingDirName[] = KAVI_STAGING_DIR_NAME;
constexpr char kOwnerLockName[] = "owner.lock";
constexpr char kKindReceive[] = "receive";
constexpr char kKindDiff[] = "diff";
// A work directory is made and then locked in two steps; one younger than this without a
// lock is taken to be between them. Far longer than the two system calls take.
constexpr int kUnlockedWorkGraceSeconds = 60;

// "/VOL/@kavisnap_staging".
std::string StagingDirPath(const char *vol);

// One piece of work in the staging directory, owned by this object: made and locked by
// Make(), removed with everything left in it when the object goes.
class WorkDir {
  public:
    WorkDir() = default;
    ~WorkDir();
    WorkDir(const WorkDir &) = delete;
    WorkDir &operator=(const WorkDir &) = delete;
    // Makes "/VOL/@kavisnap_staging/KIND.XXXXXX" (the staging directory too when absent) and
    // takes its owner lock. false reported with `module` (an untrusted staging directory, or
    // a failed step).
    bool Make(const char *module, const char *vol, const char *kind);
    const std::string &path() const { return path_; }

  private:
    std::string path_;
    kavi::core::Fd lock_;  // the owner lock, given back after the removal
};

// The abandoned work directories of the volume (their paths), for the audit to report.
// An absent staging directory has none. false reported when the staging directory cannot be
// trusted or read.
bool ListAbandoned(const char *module, const char *vol, std::vector<std::string> *out);

// Removes the abandoned work directories of the volume; `removed` gets the paths removed.
// false reported when one could not be removed (the others still are).
bool RemoveAbandoned(const char *module, const char *vol, std::vector<std::string> *removed);

}  // namespace kavi::policy::staging

#endif  // KAVI_POLICY_STAGING_H
