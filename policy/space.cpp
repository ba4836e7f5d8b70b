// SPDX-License-Identifier: LGPL-2.1-or-later
// What snapshots cost (KAVISnapSpace*): the quota groups of the volume's file system read
// from its quota tree, the file system's totals, and the "snap_size" attribute written from
// them through the public API.
//
// Invariants: nothing here starts a rescan or changes quotas, except KAVISnapSpaceEnableQuotas
// when asked; figures are handed out only while quotas are on and consistent (a rescan, an
// inconsistent status or simple quotas give the state and no numbers). Quota groups count
// at transaction commits, so the file system is synced before they are read.
#include <errno.h>
#include <fcntl.h>
#include <kavilayout.h>
#include <kavisnappolicy.h>
#include <limits.h>
#include <linux/btrfs.h>
#include <linux/btrfs_tree.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <kavicore.hpp>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "replica_util.h"
#include "replica_volume.h"
#include "retention.h"

namespace kavi::policy::space {
namespace {

// Answers the KAVISnapSpace* calls, each from its own reading of the volume, with nothing kept
// between calls. The exported functions at the end enter through Exported, which checks the
// arguments and runs the body under Guard. For sizes, ReadQuotas walks the quota tree into a
// Quotas, RequireOn stops unless its state is on, and SubvolId turns a snapshot's path into the id
// under which its figures are stored. RecordSizes writes such figures back as snapshot attributes,
// while Enable only runs the btrfs tool.
constexpr char kModule[] = "space";
constexpr uint64_t kStatusSimpleMode = 1ull << 3;  // newer kernels' simple quotas
constexpr size_t kSearchBuffer = 64 << 10;
constexpr char kSizeKey[] = "snap_size";
constexpr char kSizeTimeKey[] = "snap_size_time";

// Tree items are little-endian and lie at any offset in the search buffer, hence the copy and the
// conversion.
uint64_t Le64(const char *p) {
    uint64_t v;
    memcpy(&v, p, sizeof(v));
    return le64toh(v);
}

struct Quotas {
    // Stays off when the walk meets no status item or there is no quota tree at all.
    int state = KAVI_SNAP_QUOTA_OFF;
    std::map<uint64_t, std::pair<uint64_t, uint64_t>> groups;  // level-0 id -> (rfer, excl)
};

// Takes one item of the walk into *q. Other item types, and items too short for the fields read
// here, are passed over without an error.
void Item(const btrfs_ioctl_search_header &h, const char *item, Quotas *q) {
    if (h.type == BTRFS_QGROUP_STATUS_KEY && h.len >= 24) {
        // The flags follow two 64-bit fields, the version and the generation, so 24 bytes are
        // enough to read them.
        const uint64_t flags = Le64(item + 16);
        // The first match wins, so the order matters: off hides every other flag, simple mode
        // comes before the rest, and a status both inconsistent and rescanning is given as
        // inconsistent.
        q->state = !(flags & BTRFS_QGROUP_STATUS_FLAG_ON)          ? KAVI_SNAP_QUOTA_OFF
                   : flags & kStatusSimpleMode                     ? KAVI_SNAP_QUOTA_SIMPLE
                   : flags & BTRFS_QGROUP_STATUS_FLAG_INCONSISTENT ? KAVI_SNAP_QUOTA_INCONSISTENT
                   : flags & BTRFS_QGROUP_STATUS_FLAG_RESCAN       ? KAVI_SNAP_QUOTA_RESCANNING
                                                                   : KAVI_SNAP_QUOTA_ON;
    } else if (h.type == BTRFS_QGROUP_INFO_KEY && h.len >= 40 && (h.offset >> 48) == 0) {
        // The key's offset is the group id with its level in the top 16 bits: group 0/257 has
        // offset 257 and is kept, while 1/100 has (1 << 48) + 100 and is not. The item holds the
        // generation, then referenced at 8 and exclusive at 24, each followed by its compressed
        // form.
        q->groups[h.offset] = {Le64(item + 8), Le64(item + 24)};
    }
}

// The quota tree's status and level-0 groups; false reported (an absent tree is quotas off).
// With `commit`, the file system is synced first so that the figures include every write so
// far; without, they are those of the last commit.
bool ReadQuotas(const char *vol, Quotas *q, bool commit = true) {
    const std::string top = kavi::storage::LayoutPath(KAVI_LAYOUT_VOLUME, vol);
    kavi::core::Fd fd(open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return policy::Fail(ERR_OPEN_FAILED, kModule, __LINE__, "cannot open " + top);
    if (commit) syncfs(fd.get());
    // Zeroed: a memory checker cannot see what the kernel writes into the buffer.
    std::unique_ptr<char[]> mem(new char[sizeof(btrfs_ioctl_search_args_v2) + kSearchBuffer]());
    auto *args = reinterpret_cast<btrfs_ioctl_search_args_v2 *>(mem.get());
    // Leaves the lower bound of the search at the lowest key there is; the max fields below open
    // the upper one. A max_transid left at zero would shut out the items.
    memset(args, 0, sizeof(*args));
    args->key.tree_id = BTRFS_QUOTA_TREE_OBJECTID;
    args->key.max_objectid = UINT64_MAX;
    args->key.max_type = UINT8_MAX;
    args->key.max_offset = UINT64_MAX;
    args->key.max_transid = UINT64_MAX;
    for (;;) {
        // Set again each round, because the kernel overwrites nr_items with the number of items it
        // found.
        args->key.nr_items = 4096;
        args->buf_size = kSearchBuffer;
        if (ioctl(fd.get(), BTRFS_IOC_TREE_SEARCH_V2, args) != 0) {
            // q->state is still its default, off, so this counts as an answer and not as a
            // failure.
            if (errno == ENOENT) return true;  // no quota tree: quotas were never enabled
            const int code = errno == EPERM ? ERR_ACCESS_FAILED : ERR_SYSTEM;
            return policy::Fail(
                code, kModule, __LINE__,
                std::string("cannot read the quota groups (root is needed): ") + strerror(errno));
        }
        // Nothing found from the lower bound on: the walk is complete.
        if (args->key.nr_items == 0) return true;
        const char *buf = reinterpret_cast<const char *>(args->buf);
        // Declared outside the loop because the last header read gives the key from which the next
        // search starts.
        btrfs_ioctl_search_header h{};
        for (size_t i = 0, at = 0; i < args->key.nr_items; ++i) {
            memcpy(&h, buf + at, sizeof(h));
            Item(h, buf + at + sizeof(h), q);
            // Items are packed one behind the other, a 32-byte header and then h.len bytes: a
            // 40-byte group item moves at on by 72.
            at += sizeof(h) + h.len;
        }
        // Goes on just behind the last key seen. After the info item of group 257, the next search
        // starts at the same objectid and type with offset 258, so no item is read twice.
        args->key.min_objectid = h.objectid;
        args->key.min_type = h.type;
        args->key.min_offset = h.offset + 1;
        // Here h.offset + 1 has wrapped to 0, and another round would start this type again from
        // its beginning.
        if (h.offset == UINT64_MAX) return true;  // the last key there can be in this walk
    }
}

const char *StateText(int state) {
    switch (state) {
        case KAVI_SNAP_QUOTA_OFF:
            return "quotas are not enabled on the volume's file system (kavisnap space VOLUME "
                   "--enable turns them on)";
        case KAVI_SNAP_QUOTA_INCONSISTENT:
            return "the file system's quota groups are marked inconsistent (a rescan, btrfs "
                   "quota rescan, makes them right)";
        case KAVI_SNAP_QUOTA_RESCANNING:
            return "a quota rescan is running; sizes are final when it ends";
        case KAVI_SNAP_QUOTA_SIMPLE:
            return "simple quotas charge data to the subvolume that wrote it: sizes not available";
    }
    return "quotas are on";
}

// The subvolume id of a directory: the tree the kernel names for its top (one open and one
// ioctl, so that sizes of a thousand snapshots stay cheap).
bool SubvolId(const std::string &path, uint64_t *id) {
    kavi::core::Fd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    btrfs_ioctl_ino_lookup_args args{};
    // The inode number of a subvolume's top directory. With treeid left at zero, the kernel looks
    // in the tree the descriptor belongs to and writes that tree's id back.
    args.objectid = BTRFS_FIRST_FREE_OBJECTID;
    if (!fd || ioctl(fd.get(), BTRFS_IOC_INO_LOOKUP, &args) != 0) return false;
    *id = args.treeid;
    return true;
}

// (referenced, exclusive) of a subvolume; false reported.
bool SizeOf(const Quotas &q, const std::string &path, std::pair<uint64_t, uint64_t> *out) {
    // Two steps that fail with different codes: the path gives the subvolume id, and the id must
    // have a level-0 group in what ReadQuotas collected.
    uint64_t id = 0;
    if (!SubvolId(path, &id))
        return policy::Fail(policy::kCodeBelow, kModule, __LINE__,
                            "cannot identify the subvolume " + path);
    auto it = q.groups.find(id);
    if (it == q.groups.end())
        return policy::Fail(ERR_KEY_NOT_FOUND, kModule, __LINE__,
                            "no quota group for the subvolume " + path);
    *out = it->second;
    return true;
}

// Goes between ReadQuotas and any use of the groups: ReadQuotas also succeeds with quotas off or
// inconsistent, and the map may then be empty or hold stale figures.
bool RequireOn(const Quotas &q) {
    return q.state == KAVI_SNAP_QUOTA_ON ||
           policy::Fail(ERR_ACCESS_FAILED, kModule, __LINE__, StateText(q.state));
}

int Snapshot(const char *vol, const char *snap, unsigned long long *rfer,
             unsigned long long *excl) {
    Quotas q;
    kavi::policy::replica::Snap s;
    if (!kavi::policy::replica::LoadSnap(kModule, vol, snap, &s))
        return Fail(kCodeBelow, kModule, __LINE__,
                    std::string("no snapshot ") + snap + " on volume " + vol);
    std::pair<uint64_t, uint64_t> size;
    // Evaluated left to right, each step needing the one before. ReadQuotas syncs the file system
    // here, so every call for a single snapshot pays for a commit; Snapshots is the cheaper way to
    // many.
    if (!ReadQuotas(vol, &q) || !RequireOn(q) || !SizeOf(q, s.path, &size)) return -1;
    // Either pointer may be null when the caller wants only one of the figures.
    if (rfer) *rfer = size.first;
    if (excl) *excl = size.second;
    return 0;
}

// Sizes of many snapshots from one walk of the quota tree. rfer and excl run parallel to names, so
// each one given must have room for as many values as the list has items.
int Snapshots(const char *vol, const KAVCSzList *names, unsigned long long *rfer,
              unsigned long long *excl) {
    Quotas q;
    if (KAVIVolumeSnapCheckSupport(vol, nullptr) != 0)
        return Fail(kCodeBelow, kModule, __LINE__,
                    std::string("'") + vol + "' is not a btrfs volume");
    // No sync: the figures are those of the last commit, and a snapshot's newest writes may not be
    // counted yet.
    if (!ReadQuotas(vol, &q, false) || !RequireOn(q)) return -1;
    const std::vector<std::string> items = kavi::core::Items(names);
    for (size_t i = 0; i < items.size(); ++i) {
        char path[4096];
        uint64_t id = 0;
        // end() stands for unknown. It remains when the path is not found, the subvolume cannot be
        // identified or no group exists; the entry then gets ULLONG_MAX and the others are still
        // filled in.
        auto it = q.groups.end();
        if (KAVIVolumeSnapGetSnapPath(vol, items[i].c_str(), path, sizeof(path)) == 1 &&
            SubvolId(path, &id))
            it = q.groups.find(id);
        if (rfer) rfer[i] = it == q.groups.end() ? ULLONG_MAX : it->second.first;
        if (excl) excl[i] = it == q.groups.end() ? ULLONG_MAX : it->second.second;
    }
    return 0;
}

int Volume(const char *vol, KAVISnapSpaceTotals *t) {
    *t = {};
    if (KAVIVolumeSnapCheckSupport(vol, nullptr) != 0)
        return Fail(kCodeBelow, kModule, __LINE__,
                    std::string("'") + vol + "' is not a btrfs volume");
    const std::string top = kavi::storage::LayoutPath(KAVI_LAYOUT_VOLUME, vol);
    struct statvfs fs;
    if (statvfs(top.c_str(), &fs) != 0)
        return Fail(ERR_SYSTEM, kModule, __LINE__, "cannot examine " + top);
    // Used counts all blocks not free, while free counts those open to unprivileged users, so the
    // two need not add up to the size. With 4096-byte blocks, 1000 in all, 400 free and 300
    // available, this gives 4096000, 2457600 and 1228800.
    t->ullFsSize = static_cast<unsigned long long>(fs.f_blocks) * fs.f_frsize;
    t->ullFsUsed = static_cast<unsigned long long>(fs.f_blocks - fs.f_bfree) * fs.f_frsize;
    t->ullFsFree = static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize;
    std::vector<std::string> names;
    if (!kavi::policy::replica::SnapshotNames(vol, &names))
        return Fail(kCodeBelow, kModule, __LINE__, std::string("volume ") + vol + ": not listed");
    t->nSnapshots = static_cast<int>(names.size());
    Quotas q;
    if (!ReadQuotas(vol, &q)) return -1;
    t->iQuotaState = q.state;
    // Still a success: the totals and the state are filled in, and the quota figures keep the
    // zeros set at the start. The caller has to look at iQuotaState before using them.
    if (q.state != KAVI_SNAP_QUOTA_ON) return 0;
    std::pair<uint64_t, uint64_t> size;
    if (!SizeOf(q, top, &size)) return -1;
    t->ullVolumeReferenced = size.first;
    t->ullVolumeExclusive = size.second;
    // A snapshot that cannot be loaded or has no group adds nothing here, though nSnapshots counts
    // it. Data shared by several snapshots is exclusive to none of them: two with 10 MiB each of
    // their own and 5 MiB in common add 20, while deleting both would free 25.
    for (const std::string &n : names) {
        kavi::policy::replica::Snap s;
        if (kavi::policy::replica::LoadSnap(kModule, vol, n, &s) && SizeOf(q, s.path, &size))
            t->ullSnapshotsExclusive += size.second;
    }
    return 0;
}

int Enable(const char *vol) {
    if (KAVIVolumeSnapCheckSupport(vol, nullptr) != 0)
        return Fail(kCodeBelow, kModule, __LINE__,
                    std::string("'") + vol + "' is not a btrfs volume");
    kavi::policy::replica::Child btrfs;
    const std::vector<std::string> argv = {KAVIBtrfsToolPath(), "quota", "enable",
                                           kavi::storage::LayoutPath(KAVI_LAYOUT_VOLUME, vol)};
    // Failing to start the tool and the tool itself failing are reported alike, with what Errors()
    // gives as the detail.
    if (!btrfs.Spawn(argv, -1, -1) || !btrfs.Wait())
        return Fail(ERR_EXEC_FAILED, kModule, __LINE__,
                    "btrfs quota enable failed: " + btrfs.Errors());
    return 0;
}

// Returns how many snapshots got a new value, 0 when none had changed, or -1. The first failure
// ends the run, and attributes already written for earlier snapshots stay.
int RecordSizes(const char *vol) {
    Quotas q;
    std::vector<std::string> names;
    // The names are listed before the quotas are read, so the sync in ReadQuotas comes after every
    // snapshot in the list was made.
    if (!kavi::policy::replica::SnapshotNames(vol, &names))
        return Fail(kCodeBelow, kModule, __LINE__, std::string("volume ") + vol + ": not listed");
    if (!ReadQuotas(vol, &q) || !RequireOn(q)) return -1;
    // Taken once, so all sizes written by one run carry the same time.
    const std::string now = std::to_string(time(nullptr));
    int written = 0;
    for (const std::string &n : names) {
        kavi::policy::replica::Snap s;
        std::pair<uint64_t, uint64_t> size;
        if (!kavi::policy::replica::LoadSnap(kModule, vol, n, &s) || !SizeOf(q, s.path, &size))
            return -1;
        const std::string value = std::to_string(size.second);
        // An unchanged size is not written again, and its time is left alone too: snap_size_time
        // tells when the value last changed, not when it was last checked.
        if (kavi::policy::replica::Value(s.attrs, kSizeKey) == value) continue;
        if (KAVIVolumeSnapAttrSet(vol, n.c_str(), kSizeKey, value.c_str()) != 0 ||
            KAVIVolumeSnapAttrSet(vol, n.c_str(), kSizeTimeKey, now.c_str()) != 0)
            return Fail(kCodeBelow, kModule, __LINE__, "cannot record the size of " + n);
        ++written;
    }
    return written;
}

// An exported call on a volume: the guard, and the volume and the call's other required
// argument checked.
template <typename Fn>
int Exported(const char *vol, const void *required, Fn &&fn) {
    return Guard(kModule, -1, [&]() -> int {
        // Stands ahead of fn because the bodies build strings from vol, which must not be null for
        // that.
        POLICY_CHECK(vol && required, "no volume, snapshot or answer given");
        return fn();
    });
}
// An exported call whose one required argument is the volume.
template <typename Fn>
int Exported(const char *vol, Fn &&fn) {
    // Passing vol as the required argument too makes the second half of the check repeat the
    // first.
    return Exported(vol, vol, std::forward<Fn>(fn));
}

}  // namespace
}  // namespace kavi::policy::space

using kavi::policy::space::Exported;

// Returns one of the KAVI_SNAP_QUOTA_ states, or -1 on failure. Quotas being off or inconsistent
// is an answer here, so RequireOn is not called.
extern "C" int KAVISnapSpaceQuotaState(const char *szVolName) {
    return Exported(szVolName, [&]() -> int {
        kavi::policy::space::Quotas q;
        if (KAVIVolumeSnapCheckSupport(szVolName, nullptr) != 0)
            return kavi::policy::Fail(kavi::policy::kCodeBelow, "space", __LINE__,
                                      std::string("'") + szVolName + "' is not a btrfs volume");
        return kavi::policy::space::ReadQuotas(szVolName, &q) ? q.state : -1;
    });
}

// Only the two names are required; the result pointers are left unchecked, as Snapshot skips a
// null one.
extern "C" int KAVISnapSpaceOfSnapshot(const char *szVolName, const char *szSnapName,
                                       unsigned long long *pullReferenced,
                                       unsigned long long *pullExclusive) {
    return Exported(szVolName, szSnapName, [&] {
        return kavi::policy::space::Snapshot(szVolName, szSnapName, pullReferenced, pullExclusive);
    });
}

extern "C" int KAVISnapSpaceOfSnapshots(const char *szVolName, const KAVCSzList *pListSnap,
                                        unsigned long long *pullReferenced,
                                        unsigned long long *pullExclusive) {
    return Exported(szVolName, pListSnap, [&] {
        return kavi::policy::space::Snapshots(szVolName, pListSnap, pullReferenced, pullExclusive);
    });
}

// pTotals is the required argument here because Volume clears it before doing anything else.
extern "C" int KAVISnapSpaceVolume(const char *szVolName, KAVISnapSpaceTotals *pTotals) {
    return Exported(szVolName, pTotals,
                    [&] { return kavi::policy::space::Volume(szVolName, pTotals); });
}

extern "C" int KAVISnapSpaceEnableQuotas(const char *szVolName) {
    return Exported(szVolName, [&] { return kavi::policy::space::Enable(szVolName); });
}

extern "C" int KAVISnapSpaceRecordSizes(const char *szVolName) {
    return Exported(szVolName, [&] { return kavi::policy::space::RecordSizes(szVolName); });
}
