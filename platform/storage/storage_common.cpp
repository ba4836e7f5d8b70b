// SPDX-License-Identifier: LGPL-2.1-or-later
// Helpers shared by the storage platform's modules.
#include <fcntl.h>
#include <linux/limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/xattr.h>

#include "storage_internal.h"

namespace kavi::storage {

// Needs a non-null path. Both outputs are written only on success, and repeated slashes inside the
// path stay: "/a//b/" gives parent "/a/" and name "b".
bool SplitPath(const char *szPath, std::string *pParent, std::string *pName) {
    std::string path(szPath);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // "/" keeps its slash through the trimming, so its name comes out empty and is refused here
    // together with "".
    if (name.empty() || name == "." || name == "..") {
        errno = EINVAL;
        return false;
    }
    // Without a slash the parent is the working directory, so "c" gives "."; "/c" needs its own
    // case because the text before the slash is empty.
    if (slash == std::string::npos) {
        *pParent = ".";
    } else if (slash == 0) {
        *pParent = "/";
    } else {
        *pParent = path.substr(0, slash);
    }
    *pName = std::move(name);
    return true;
}

// Follows a link in the last component, unlike OpenEntry in hide_attr.cpp. The caller owns the
// descriptor; -1 leaves open's errno.
int OpenDir(const char *szPath) {
    return open(szPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
}

// Call it before anything else can change errno, and only for a failure: BTRFS_UTIL_OK would land
// in the default branch too.
int CodeOf(enum btrfs_util_error err) {
    switch (err) {
        case BTRFS_UTIL_ERROR_NO_MEMORY:
            return ERR_OUT_OF_MEMORY;
        case BTRFS_UTIL_ERROR_INVALID_ARGUMENT:
            return ERR_BAD_ARGUMENT;
        case BTRFS_UTIL_ERROR_NOT_BTRFS:
            return ERR_FS_NOT_SUPPORTED;
        case BTRFS_UTIL_ERROR_OPEN_FAILED:
        case BTRFS_UTIL_ERROR_STAT_FAILED:
        case BTRFS_UTIL_ERROR_STATFS_FAILED:
            return ERR_ACCESS_FAILED;
        default:
            // The ioctl itself is unknown to the file system: it is not btrfs.
            if (errno == ENOTTY || errno == EOPNOTSUPP) return ERR_FS_NOT_SUPPORTED;
            return ERR_BTRFS_FAILED;
    }
}

std::string UuidText(const uint8_t uuid[16]) {
    bool any = false;
    for (int i = 0; i < 16; ++i) any = any || uuid[i] != 0;
    if (!any) return std::string();
    // 32 hex digits, 4 dashes and the terminator.
    char text[37];
    snprintf(text, sizeof(text),
             "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", uuid[0],
             uuid[1], uuid[2], uuid[3], uuid[4], uuid[5], uuid[6], uuid[7], uuid[8], uuid[9],
             uuid[10], uuid[11], uuid[12], uuid[13], uuid[14], uuid[15]);
    return std::string(text);
}

int SubvolUuid(int iDirFd, std::string *pUuid, const char *szModule, int iLine) {
    // subvolume_info with id 0 answers for the subvolume that contains the directory,
    // so the directory must be a subvolume's root itself.
    enum btrfs_util_error err = btrfs_util_is_subvolume_fd(iDirFd);
    struct btrfs_util_subvolume_info info;
    if (err == BTRFS_UTIL_OK) err = btrfs_util_subvolume_info_fd(iDirFd, 0, &info);
    // Serves both calls above; info is filled only when the second one succeeded, so it must not
    // be read before this check.
    if (err != BTRFS_UTIL_OK) {
        Fail(CodeOf(err), szModule, iLine);
        return -1;
    }
    *pUuid = UuidText(info.uuid);
    return 0;
}

bool HideKey(const std::string &name, std::string *pKey) {
    *pKey = kHidePrefix;
    *pKey += name;
    // The prefix takes 18 of the 255 bytes allowed, so a name of 238 bytes or more is refused
    // although a directory entry may have 255.
    if (pKey->size() > XATTR_NAME_MAX) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

int HideEntryRemove(int iParentFd, const std::string &name, const char *szModule, int iLine) {
    std::string key;
    // Hiding forms its key through the same HideKey, so it could not have stored one either.
    if (!HideKey(name, &key)) return 0;  // such a name never has an entry
    if (fremovexattr(iParentFd, key.c_str()) == 0 || errno == ENODATA) return 0;
    Fail(ERR_WRITE_FAILED, szModule, iLine);
    return -1;
}

}  // namespace kavi::storage
