/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Diff internals shared with other modules of the policy layer.
#ifndef KAVI_POLICY_DIFF_H
#define KAVI_POLICY_DIFF_H

#include <string>
#include <vector>

#include "diff_stream.h"

struct KAVISnapDiff {
    std::vector<kavi::policy::diff::Entry> entries;
};

namespace kavi::policy::diff {

// The subvolume of a recorded, read-only snapshot into *path; -1 reported (with a sentence).
int SnapshotPath(const char *module, const char *vol, const char *name, std::string *path);

// True when every inode of the volume's root subvolume changed after transaction
// `generation` is one of the staging directory's own (the directory itself, and the top
// directory when its last change was the staging directory's creation): the changes a diff
// against the live volume or a receive makes, which are no change of the volume's data.
// False when anything else changed or the tree cannot be searched (needs root).
bool OnlyStagingChangedSince(const char *vol, unsigned long long generation);

}  // namespace kavi::policy::diff

#endif  // KAVI_POLICY_DIFF_H
