// SPDX-License-Identifier: LGPL-2.1-or-later
// Hidden state of subvolumes. A read-only snapshot refuses every change to itself, so the
// state lives in the directory that holds the subvolume: an extended attribute
// "trusted.kavi.hide.<name>" whose value is the subvolume's UUID. It survives remounts,
// belongs to exactly that subvolume (a later subvolume of the same name has another
// UUID), goes with KAVIBtrfsDeleteSubVol, and entries of subvolumes destroyed by other
// means are pruned whenever an entry is added, so the directory's list stays bounded.
//
// Showing costs no scan: one removexattr. Only hiding lists the directory's attributes.
#include <fcntl.h>
#include <kavistorage.h>
#include <sys/xattr.h>

#include <vector>

#include "storage_internal.h"

namespace {

constexpr char kModule[] = "hide_attr";
constexpr size_t kUuidTextLen = 36;

using kavi::core::Fd;
using kavi::storage::Fail;
using kavi::storage::Guard;

// The subvolume's directory entry itself (a link there is not the subvolume).
int OpenEntry(int iParentFd, const std::string &name) {
    return openat(iParentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Parent opened, entry opened and known to be a subvolume, its key formed.
struct Target {
    Fd parent;
    Fd entry;
    std::string name;
    std::string key;
};

int OpenTarget(const char *szPath, Target *pTarget, int iLine) {
    std::string parentPath;
    if (!kavi::storage::SplitPath(szPath, &parentPath, &pTarget->name) ||
        !kavi::storage::HideKey(pTarget->name, &pTarget->key)) {
        Fail(ERR_BAD_ARGUMENT, kModule, iLine);
        return -1;
    }
    pTarget->parent.reset(kavi::storage::OpenDir(parentPath.c_str()));
    if (pTarget->parent) pTarget->entry.reset(OpenEntry(pTarget->parent.get(), pTarget->name));
    if (!pTarget->entry) {
        Fail(ERR_ACCESS_FAILED, kModule, iLine);
        return -1;
    }
    const enum btrfs_util_error err = btrfs_util_is_subvolume_fd(pTarget->entry.get());
    if (err != BTRFS_UTIL_OK) {
        Fail(kavi::storage::CodeOf(err), kModule, iLine);
        return -1;
    }
    return 0;
}

// Runs step(target) under the guard once the subvolume at szPath and its parent are open.
template <typename Step>
int AtTarget(const char *szPath, Step &&step, int iLine = __builtin_LINE()) {
    return Guard(
        kModule,
        [&] {
            Target t;
            if (OpenTarget(szPath, &t, iLine) != 0) return -1;
            return step(t);
        },
        iLine);
}

// The stored UUID of an entry; false when absent or unreadable.
bool StoredUuid(int iParentFd, const char *szKey, std::string *pValue) {
    char value[kUuidTextLen + 1];
    const ssize_t n = fgetxattr(iParentFd, szKey, value, sizeof(value));
    if (n < 0) return false;
    pValue->assign(value, static_cast<size_t>(n));
    return true;
}

// Whether the entry of `name` no longer describes a live subvolume. Doubtful cases
// (a permission problem, say) keep the entry.
bool IsStale(int iParentFd, const std::string &name, const std::string &stored) {
    Fd entry(OpenEntry(iParentFd, name));
    if (!entry) return errno == ENOENT || errno == ENOTDIR || errno == ELOOP;
    const enum btrfs_util_error err = btrfs_util_is_subvolume_fd(entry.get());
    if (err == BTRFS_UTIL_ERROR_NOT_SUBVOLUME || err == BTRFS_UTIL_ERROR_NOT_BTRFS) return true;
    if (err != BTRFS_UTIL_OK) return false;
    struct btrfs_util_subvolume_info info;
    if (btrfs_util_subvolume_info_fd(entry.get(), 0, &info) != BTRFS_UTIL_OK) return false;
    return kavi::storage::UuidText(info.uuid) != stored;
}

// Drops the entries of siblings that are gone or replaced. Best effort: a failure here
// never fails the hide that asked for it.
void Prune(int iParentFd, const std::string &ownKey) {
    std::vector<char> names;
    for (int attempt = 0; attempt < 4; ++attempt) {
        const ssize_t size = flistxattr(iParentFd, nullptr, 0);
        if (size <= 0) return;
        names.resize(static_cast<size_t>(size));
        const ssize_t got = flistxattr(iParentFd, names.data(), names.size());
        if (got >= 0) {
            names.resize(static_cast<size_t>(got));
            break;
        }
        if (errno != ERANGE) return;  // the list grew meanwhile: ask again
        names.clear();
    }
    constexpr size_t prefixLen = sizeof(kavi::storage::kHidePrefix) - 1;
    for (size_t at = 0; at < names.size();) {
        const std::string key(&names[at]);
        at += key.size() + 1;
        if (key.compare(0, prefixLen, kavi::storage::kHidePrefix) != 0 || key == ownKey) continue;
        std::string stored;
        if (!StoredUuid(iParentFd, key.c_str(), &stored)) {
            if (errno != ERANGE) continue;  // gone meanwhile, or unreadable: leave it
            stored.clear();                 // an oversized value was never one of ours
        }
        if (IsStale(iParentFd, key.substr(prefixLen), stored)) {
            (void)fremovexattr(iParentFd, key.c_str());
        }
    }
}

}  // namespace

extern "C" {

int KAVIBtrfsSubvolHideAttrSet(const char *szPath, int blHide) {
    STORAGE_CHECK(szPath != nullptr);
    return AtTarget(szPath, [&](const Target &t) {
        if (!blHide) {
            if (fremovexattr(t.parent.get(), t.key.c_str()) == 0 || errno == ENODATA) return 0;
            STORAGE_FAIL(ERR_WRITE_FAILED);
            return -1;
        }
        std::string uuid;
        if (kavi::storage::SubvolUuid(t.entry.get(), &uuid, kModule, __LINE__) != 0) return -1;
        const int saved = errno;
        Prune(t.parent.get(), t.key);
        errno = saved;
        if (fsetxattr(t.parent.get(), t.key.c_str(), uuid.data(), uuid.size(), 0) != 0) {
            STORAGE_FAIL(ERR_WRITE_FAILED);
            return -1;
        }
        return 0;
    });
}

int KAVIBtrfsSubvolHideAttrGet(const char *szPath) {
    STORAGE_CHECK(szPath != nullptr);
    return AtTarget(szPath, [&](const Target &t) {
        std::string stored;
        if (!StoredUuid(t.parent.get(), t.key.c_str(), &stored)) {
            if (errno == ENODATA || errno == ERANGE) return 0;  // ERANGE: not a value we wrote
            STORAGE_FAIL(ERR_READ_FAILED);
            return -1;
        }
        std::string uuid;
        if (kavi::storage::SubvolUuid(t.entry.get(), &uuid, kModule, __LINE__) != 0) return -1;
        return stored == uuid ? 1 : 0;
    });
}

}  // extern "C"
