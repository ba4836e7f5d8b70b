// SPDX-License-Identifier: LGPL-2.1-or-later
// Whether a volume changed since a transaction, not counting the staging directory's own
// work (see diff.h). A diff against the live volume makes and removes a work directory and a
// temporary snapshot under the staging directory; that moves the root subvolume's generation
// although no data changed. The inode items of the subvolume's tree carry the transaction
// that last changed each inode; a search limited to blocks written after the transaction
// sees only what changed, so it costs what changed, not the size of the tree.
#include <fcntl.h>
#include <kavilayout.h>
#include <linux/btrfs.h>
#include <linux/btrfs_tree.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <kavicore.hpp>
#include <memory>
#include <string>

#include "diff.h"
#include "staging.h"

namespace kavi::policy::diff {
namespace {

constexpr uint64_t kTopIno = BTRFS_FIRST_FREE_OBJECTID;  // a subvolume's top directory
constexpr size_t kSearchBuffer = 64 << 10;

uint64_t Le64(const char *p) {
    uint64_t v;
    memcpy(&v, p, sizeof(v));
    return le64toh(v);
}

struct Seen {
    bool other = false;           // an inode that is not staging's changed
    uint64_t topTransid = 0;      // the top directory's last change, when after
    uint64_t stagingCreated = 0;  // the staging directory's creation, when after
};

// One batch of inode items from the key in `args` on; false when the search failed.
bool SearchBatch(int fd, btrfs_ioctl_search_args_v2 *args, uint64_t stagingIno, Seen *seen,
                 bool *done) {
    args->key.nr_items = 4096;
    args->buf_size = kSearchBuffer;
    if (ioctl(fd, BTRFS_IOC_TREE_SEARCH_V2, args) != 0) return false;
    if (args->key.nr_items == 0) {
        *done = true;
        return true;
    }
    const char *buf = reinterpret_cast<const char *>(args->buf);
    size_t at = 0;
    btrfs_ioctl_search_header h{};
    for (uint32_t i = 0; i < args->key.nr_items; ++i) {
        memcpy(&h, buf + at, sizeof(h));
        const char *item = buf + at + sizeof(h);
        at += sizeof(h) + h.len;
        if (h.type != BTRFS_INODE_ITEM_KEY || h.len < 16) continue;
        const uint64_t generation = Le64(item), transid = Le64(item + 8);
        if (transid <= args->key.min_transid - 1) continue;
        if (h.objectid == stagingIno)
            seen->stagingCreated = generation >= args->key.min_transid ? generation : 0;
        else if (h.objectid == kTopIno)
            seen->topTransid = transid;
        else
            seen->other = true;
    }
    // Continue after the last key returned.
    args->key.min_objectid = h.objectid;
    args->key.min_type = h.type;
    args->key.min_offset = h.offset + 1;
    if (h.offset == UINT64_MAX) {
        args->key.min_offset = 0;
        if (++args->key.min_type == 0) *done = ++args->key.min_objectid == 0;
    }
    return true;
}

}  // namespace

bool OnlyStagingChangedSince(const char *vol, unsigned long long generation) {
    kavi::core::Fd top(open(kavi::storage::LayoutPath(KAVI_LAYOUT_VOLUME, vol).c_str(),
                            O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top) return false;
    struct stat st;
    const std::string staging = kavi::storage::LayoutPath(KAVI_LAYOUT_STAGING_DIR, vol);
    const uint64_t stagingIno =
        lstat(staging.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? st.st_ino : 0;
    // Zeroed: a memory checker cannot see what the kernel writes into the buffer.
    std::unique_ptr<char[]> mem(new char[sizeof(btrfs_ioctl_search_args_v2) + kSearchBuffer]());
    auto *args = reinterpret_cast<btrfs_ioctl_search_args_v2 *>(mem.get());
    memset(args, 0, sizeof(*args));
    args->key.tree_id = 0;  // the subvolume of the descriptor
    args->key.max_objectid = UINT64_MAX;
    args->key.max_type = UINT8_MAX;
    args->key.max_offset = UINT64_MAX;
    args->key.min_transid = generation + 1;
    args->key.max_transid = UINT64_MAX;
    Seen seen;
    for (bool done = false; !done;) {
        if (!SearchBatch(top.get(), args, stagingIno, &seen, &done)) return false;
        if (seen.other) return false;
    }
    return seen.topTransid == 0 ||
           (seen.stagingCreated != 0 && seen.topTransid == seen.stagingCreated);
}

}  // namespace kavi::policy::diff
