// SPDX-License-Identifier: LGPL-2.1-or-later
// What keep-free needs to know of a volume, read for a plan (LoadSpace): the file system's
// size and free bytes, each candidate's recorded "snap_size", and whether space of earlier
// deletions is still on its way. btrfs frees a deleted subvolume's space only as its
// cleaner drops the tree; until then the dead root stays in the root tree as an orphan item,
// so such items mean that free space will still grow by an amount no one knows yet.
#include <fcntl.h>
#include <kavilayout.h>
#include <kavivolumesnapshot.h>
#include <linux/btrfs.h>
#include <linux/btrfs_tree.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/statvfs.h>

#include <kavicore.hpp>
#include <string>

#include "retention.h"

namespace kavi::policy {
namespace {

// True when a deleted subvolume of the file system is still being cleaned, or when that
// cannot be told (then nothing more is deleted for space either).
bool DeletionsPending(int fd) {
    btrfs_ioctl_search_args args{};
    args.key.tree_id = BTRFS_ROOT_TREE_OBJECTID;
    args.key.min_objectid = args.key.max_objectid = BTRFS_ORPHAN_OBJECTID;
    args.key.min_type = args.key.max_type = BTRFS_ORPHAN_ITEM_KEY;
    args.key.max_offset = UINT64_MAX;
    args.key.max_transid = UINT64_MAX;
    args.key.nr_items = 1;
    if (ioctl(fd, BTRFS_IOC_TREE_SEARCH, &args) != 0) return true;
    return args.key.nr_items > 0;
}

}  // namespace

bool LoadSpace(const char *volume, const Policy &policy, KAVISnapPolicyPlan *plan,
               const char *module) {
    if (policy.keepFree < 0) return true;
    const std::string top = kavi::storage::LayoutPath(KAVI_LAYOUT_VOLUME, volume);
    kavi::core::Fd fd(open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct statvfs fs;
    if (!fd || fstatvfs(fd.get(), &fs) != 0)
        return Fail(ERR_SYSTEM, module, __LINE__, "cannot examine " + top);
    plan->space.known = true;
    plan->space.size = static_cast<uint64_t>(fs.f_blocks) * fs.f_frsize;
    plan->space.free = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
    plan->space.pending = DeletionsPending(fd.get());
    for (Snapshot &s : plan->snaps) {
        if (!s.candidate) continue;
        char value[64] = "";
        if (KAVIVolumeSnapAttrGet(volume, s.name.c_str(), "snap_size", value, sizeof(value)) == 0)
            s.size = strtoull(value, nullptr, 10);
    }
    return true;
}

}  // namespace kavi::policy
