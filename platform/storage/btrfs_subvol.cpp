// SPDX-License-Identifier: LGPL-2.1-or-later
// File-system type and btrfs subvolumes through libbtrfsutil. Every descriptor is
// opened here, close-on-exec, and handed to libbtrfsutil's descriptor calls, so nothing
// leaks into a program the caller runs. Failures set the error state and leave errno as
// the failing system call set it (a full volume shows as ENOSPC).
//
// A call that examines or changes the subvolume at a path acts on the entry itself: a
// symbolic link as the last component is never followed (it is no subvolume, and its
// target may be another volume's snapshot that a planted link should not reach).
#include <fcntl.h>
#include <inttypes.h>
#include <kavistorage.h>
#include <linux/magic.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include "storage_internal.h"

namespace {

constexpr char kModule[] = "btrfs_subvol";
// The inode number of every subvolume's root directory (BTRFS_FIRST_FREE_OBJECTID).
constexpr ino_t kSubvolRootIno = 256;

using kavi::core::Fd;
using kavi::storage::Fail;
using kavi::storage::Guard;
using kavi::storage::OpenDir;

int TypeOf(const struct statfs &st) {
    switch (static_cast<unsigned long>(st.f_type)) {
        case BTRFS_SUPER_MAGIC:
            return KAVI_FS_TYPE_BTRFS;
        case EXT4_SUPER_MAGIC:
            return KAVI_FS_TYPE_EXT4;
        case XFS_SUPER_MAGIC:
            return KAVI_FS_TYPE_XFS;
        case TMPFS_MAGIC:
            return KAVI_FS_TYPE_TMPFS;
        default:
            return KAVI_FS_TYPE_OTHER;
    }
}

bool OnBtrfs(int fd) {
    struct statfs st;
    return fstatfs(fd, &st) == 0 && TypeOf(st) == KAVI_FS_TYPE_BTRFS;
}

// The directory szPath, opened; ERR_ACCESS_FAILED with the caller's line when it cannot be.
int OpenDirInto(const char *szPath, Fd *pDir, int iLine) {
    pDir->reset(OpenDir(szPath));
    if (*pDir) return 0;
    Fail(ERR_ACCESS_FAILED, kModule, iLine);
    return -1;
}

// The directory entry szPath itself, opened (a link there fails with ELOOP or ENOTDIR);
// ERR_ACCESS_FAILED with the caller's line when it cannot be.
int OpenEntryInto(const char *szPath, Fd *pDir, int iLine) {
    pDir->reset(open(szPath, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    if (*pDir) return 0;
    Fail(ERR_ACCESS_FAILED, kModule, iLine);
    return -1;
}

// The parent directory of szPath, opened, and the last component's name.
int OpenParent(const char *szPath, Fd *pParent, std::string *pName, int iLine) {
    std::string parent;
    if (!kavi::storage::SplitPath(szPath, &parent, pName)) {
        Fail(ERR_BAD_ARGUMENT, kModule, iLine);
        return -1;
    }
    return OpenDirInto(parent.c_str(), pParent, iLine);
}

// The parent directory of a path, open, and the name of the entry in it.
struct ParentAndName {
    Fd parent;
    std::string name;
};

// Runs step(at) under the guard once the parent of szPath is open: the shape of the calls
// that act on an entry by its parent and name, so that a link there is never followed.
template <typename Step>
int AtParent(const char *szPath, Step &&step, int iLine = __builtin_LINE()) {
    return Guard(
        kModule,
        [&] {
            ParentAndName at;
            if (OpenParent(szPath, &at.parent, &at.name, iLine) != 0) return -1;
            return step(at);
        },
        iLine);
}

// 0 for a libbtrfsutil success; otherwise its code set with the caller's line, and -1.
int Answer(enum btrfs_util_error err, int iLine) {
    if (err == BTRFS_UTIL_OK) return 0;
    Fail(kavi::storage::CodeOf(err), kModule, iLine);
    return -1;
}

}  // namespace

extern "C" {

int KAVIGetFSType(const char *szPath, int iFlags) {
    STORAGE_CHECK(szPath != nullptr);
    struct statfs st;
    if (statfs(szPath, &st) != 0) {
        STORAGE_FAIL(ERR_ACCESS_FAILED);
        return -1;
    }
    return TypeOf(st);
}

int KAVIBtrfsIsSubVol(const char *szPath) {
    STORAGE_CHECK(szPath != nullptr);
    // A path test only, as libbtrfsutil's (a directory with the subvolume root's inode
    // number on btrfs), but of the entry itself: a link is an entry that is no subvolume.
    // Two system calls, as many as the test that follows links.
    struct stat st;
    if (lstat(szPath, &st) != 0) {
        STORAGE_FAIL(ERR_ACCESS_FAILED);
        return -1;
    }
    if (!S_ISDIR(st.st_mode) || st.st_ino != kSubvolRootIno) return 0;
    struct statfs fs;
    if (statfs(szPath, &fs) != 0) {
        STORAGE_FAIL(ERR_ACCESS_FAILED);
        return -1;
    }
    return TypeOf(fs) == KAVI_FS_TYPE_BTRFS ? 1 : 0;
}

int KAVIBtrfsCreateSubVol(const char *szPath) {
    STORAGE_CHECK(szPath != nullptr);
    return AtParent(szPath, [&](const ParentAndName &at) {
        const enum btrfs_util_error err =
            btrfs_util_create_subvolume_fd(at.parent.get(), at.name.c_str(), 0, nullptr, nullptr);
        return Answer(err, __LINE__);
    });
}

int KAVIBtrfsReadOnlySnapshotTake(const char *szSource, const char *szTarget) {
    STORAGE_CHECK(szSource != nullptr && szTarget != nullptr);
    return Guard(kModule, [&] {
        Fd source;
        if (OpenDirInto(szSource, &source, __LINE__) != 0) return -1;
        Fd parent;
        std::string name;
        if (OpenParent(szTarget, &parent, &name, __LINE__) != 0) return -1;
        // By parent and name: an existing target fails (EEXIST) instead of receiving
        // the snapshot inside it.
        const enum btrfs_util_error err =
            btrfs_util_create_snapshot_fd2(source.get(), parent.get(), name.c_str(),
                                           BTRFS_UTIL_CREATE_SNAPSHOT_READ_ONLY, nullptr, nullptr);
        if (err != BTRFS_UTIL_OK) {
            int code = kavi::storage::CodeOf(err);
            if (errno == EXDEV && (!OnBtrfs(source.get()) || !OnBtrfs(parent.get()))) {
                code = ERR_FS_NOT_SUPPORTED;
            }
            STORAGE_FAIL(code);
            return -1;
        }
        return 0;
    });
}

int KAVIBtrfsDeleteSubVol(const char *szPath) {
    STORAGE_CHECK(szPath != nullptr);
    return AtParent(szPath, [&](const ParentAndName &at) {
        const Fd &parent = at.parent;
        const std::string &name = at.name;
        // An absent path is a failure to examine, as for every other call here.
        struct stat st;
        if (fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            STORAGE_FAIL(ERR_ACCESS_FAILED);
            return -1;
        }
        if (!S_ISDIR(st.st_mode)) {  // a link or a file is never a subvolume
            errno = ENOTDIR;
            STORAGE_FAIL(ERR_BTRFS_FAILED);
            return -1;
        }
        const enum btrfs_util_error err =
            btrfs_util_delete_subvolume_fd(parent.get(), name.c_str(), 0);
        if (Answer(err, __LINE__) != 0) return -1;
        // The subvolume is gone; a hide entry left behind would be pruned by the next
        // hide of a sibling and never matches a later subvolume's UUID anyway.
        const int saved = errno;
        (void)kavi::storage::HideEntryRemove(parent.get(), name, kModule, __LINE__);
        errno = saved;
        return 0;
    });
}

int KAVIBtrfsSubvolReadOnlySet(const char *szPath, int blReadOnly) {
    STORAGE_CHECK(szPath != nullptr);
    Fd dir;
    if (OpenEntryInto(szPath, &dir, __LINE__) != 0) return -1;
    enum btrfs_util_error err = btrfs_util_is_subvolume_fd(dir.get());
    if (err == BTRFS_UTIL_OK)
        err = btrfs_util_set_subvolume_read_only_fd(dir.get(), blReadOnly != 0);
    return Answer(err, __LINE__);
}

int KAVISnapFillSubvolInfoWithPath(const char *szPath, KAVCSzHash **ppHash) {
    STORAGE_CHECK(szPath != nullptr && ppHash != nullptr);
    return Guard(kModule, [&] {
        Fd dir;
        if (OpenEntryInto(szPath, &dir, __LINE__) != 0) return -1;
        if (!OnBtrfs(dir.get())) {
            STORAGE_FAIL(ERR_FS_NOT_SUPPORTED);
            return -1;
        }
        enum btrfs_util_error err = btrfs_util_is_subvolume_fd(dir.get());
        struct btrfs_util_subvolume_info info;
        if (err == BTRFS_UTIL_OK) err = btrfs_util_subvolume_info_fd(dir.get(), 0, &info);
        if (Answer(err, __LINE__) != 0) return -1;
        char id[24], generation[24], ctime[24];
        snprintf(id, sizeof(id), "%" PRIu64, info.id);
        snprintf(generation, sizeof(generation), "%" PRIu64, info.generation);
        snprintf(ctime, sizeof(ctime), "%lld", static_cast<long long>(info.otime.tv_sec));
        const std::string uuid = kavi::storage::UuidText(info.uuid);
        const std::string parentUuid = kavi::storage::UuidText(info.parent_uuid);
        const bool readOnly = (info.flags & 0x1) != 0;  // BTRFS_ROOT_SUBVOL_RDONLY
        const struct {
            const char *key;
            const char *value;
        } pairs[] = {
            {KAVI_SUBVOL_KEY_ID, id},
            {KAVI_SUBVOL_KEY_UUID, uuid.c_str()},
            {KAVI_SUBVOL_KEY_PARENT_UUID, parentUuid.c_str()},
            {KAVI_SUBVOL_KEY_GENERATION, generation},
            {KAVI_SUBVOL_KEY_CTIME, ctime},
            {KAVI_SUBVOL_KEY_READONLY, readOnly ? "true" : "false"},
        };
        for (const auto &pair : pairs) {
            // The hash call reports its own failure in the error state.
            if (KAVCSzHashSetValue(ppHash, pair.key, pair.value) != 0) return -1;
        }
        return 0;
    });
}

}  // extern "C"
