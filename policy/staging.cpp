// SPDX-License-Identifier: LGPL-2.1-or-later
// The volume's staging directory and its work directories; the invariants are in staging.h.
#include "staging.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <kavicore.h>
#include <kavilayout.h>
#include <kavistorage.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <kavicore.hpp>
#include <string_view>

#include "replica_util.h"

namespace kavi::policy::staging {
namespace {

// The root directory of a btrfs subvolume always has this inode number.
constexpr ino_t kSubvolRootIno = 256;
constexpr mode_t kStagingMode = 0700;
constexpr mode_t kOwnerLockMode = 0600;

// A full volume says so; other failures to make something are what they are.
int CreateError(int err) { return err == ENOSPC ? ERR_NO_SPACE : ERR_CREATE_FAILED; }

bool Trusted(const struct stat &st) {
    return S_ISDIR(st.st_mode) && (st.st_uid == 0 || st.st_uid == geteuid()) &&
           (st.st_mode & 077) == 0;
}

// Whether only root (or the effective user) can rename or replace the entries of the volume
// root, so that the staging directory's path keeps naming the directory opened by it.
bool RootKeepsItsEntries(const char *vol) {
    struct stat st;
    std::string root = kavi::storage::LayoutPath(KAVI_LAYOUT_VOLUME, vol);
    if (stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (st.st_uid != 0 && st.st_uid != geteuid()) return false;
    return (st.st_mode & 022) == 0 || (st.st_mode & S_ISVTX) != 0;
}

// The staging directory opened without following a link; -1 when absent (errno ENOENT) or
// not to be trusted (reported).
int OpenStaging(const char *module, const char *vol, bool create) {
    std::string path = StagingDirPath(vol);
    if (!RootKeepsItsEntries(vol)) {
        Fail(ERR_ACCESS_FAILED, module, __LINE__,
             "refused the staging directory %s: the volume root lets another user move its "
             "entries (it must be root's, and sticky when others may write it)",
             path.c_str());
        errno = EACCES;
        return -1;
    }
    bool made = false;
    if (create) {
        made = mkdir(path.c_str(), kStagingMode) == 0;
        if (!made && errno != EEXIST) {
            Fail(CreateError(errno), module, __LINE__, "cannot make the staging directory %s: %s",
                 path.c_str(), strerror(errno));
            return -1;
        }
    }
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT && !create) return -1;
        Fail(ERR_OPEN_FAILED, module, __LINE__,
             "the staging directory %s cannot be used (not a directory of ours): %s", path.c_str(),
             strerror(errno));
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !Trusted(st)) {
        close(fd);
        Fail(ERR_ACCESS_FAILED, module, __LINE__,
             "refused the staging directory %s: it must be a directory of root's that "
             "neither group nor others may use; left as it is",
             path.c_str());
        return -1;
    }
    // The umask may have narrowed the mode of one just made, never widened it: set it exactly,
    // on the directory opened (a name can be swapped).
    if (made && fchmod(fd, kStagingMode) != 0) {
        Fail(ERR_ACCESS_FAILED, module, __LINE__, "cannot set the mode of %s: %s", path.c_str(),
             strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

bool IsWorkName(std::string_view name) {
    for (std::string_view kind : {std::string_view(kKindReceive), std::string_view(kKindDiff)})
        if (name.size() == kind.size() + 7 && name.substr(0, kind.size()) == kind &&
            name[kind.size()] == '.')
            return true;
    return false;
}

bool RemoveEntries(const char *module, int dirFd, const std::string &path);

// Removes one entry of the directory `dirFd` (at `path`), never following a link.
bool RemoveEntry(const char *module, int dirFd, const std::string &path, const char *name) {
    std::string entry = path + "/" + name;
    struct stat st;
    if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) {
        if (unlinkat(dirFd, name, 0) == 0 || errno == ENOENT) return true;
    } else if (st.st_ino == kSubvolRootIno) {
        // Every component of `entry` was opened O_NOFOLLOW by this walk, and only root may
        // write under the staging directory, so the path names the subvolume just seen.
        if (KAVIBtrfsDeleteSubVol(entry.c_str()) == 0) return true;
    } else {
        kavi::core::Fd fd(openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd && RemoveEntries(module, fd.get(), entry) &&
            unlinkat(dirFd, name, AT_REMOVEDIR) == 0)
            return true;
    }
    Fail(ERR_SYSTEM, module, __LINE__, "cannot remove %s: %s", entry.c_str(), strerror(errno));
    return false;
}

// Removes everything in the directory `dirFd` (at `path`).
bool RemoveEntries(const char *module, int dirFd, const std::string &path) {
    std::vector<std::string> names;
    if (!kavi::core::Dir::at(dirFd).names(&names)) return false;
    bool ok = true;
    for (const std::string &name : names) ok = RemoveEntry(module, dirFd, path, name.c_str()) && ok;
    return ok;
}

// A work directory's owner lock, taken when its owner is gone: -1 (errno EWOULDBLOCK) while
// the owner holds it, -1 (errno ENOENT) when there is none.
int TakeAbandonedLock(int stagingFd, const char *name) {
    std::string lock = std::string(name) + "/" + kOwnerLockName;
    kavi::core::Fd fd(openat(stagingFd, lock.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd || flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return -1;
    return fd.release();
}

// Whether the work directory `name` is abandoned; when it is, `lockFd` keeps its owner lock
// (or -1 when it has none) so that nobody takes it up while it is removed.
bool Abandoned(int stagingFd, const char *name, kavi::core::Fd *lockFd) {
    int fd = TakeAbandonedLock(stagingFd, name);
    if (fd >= 0) {
        lockFd->reset(fd);
        return true;
    }
    if (errno != ENOENT) return false;
    struct stat st;
    if (fstatat(stagingFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (S_ISDIR(st.st_mode) && time(nullptr) - st.st_mtime < kUnlockedWorkGraceSeconds)
        return false;
    return true;
}

// Whether `name` is a work directory by its name and its kind (never a link).
bool IsWorkDir(int stagingFd, const std::string &name) {
    struct stat st;
    return IsWorkName(name) && fstatat(stagingFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISDIR(st.st_mode);
}

// Calls fn(stagingFd, name) for each abandoned work directory while holding its lock, and
// unknown(name) for each entry that is no work directory.
template <typename Fn, typename Unknown>
bool ForEachAbandoned(const char *module, const char *vol, Fn &&fn, Unknown &&unknown) {
    kavi::core::Fd staging(OpenStaging(module, vol, false));
    if (!staging) return errno == ENOENT;
    std::vector<std::string> names;
    if (!kavi::core::Dir::at(staging.get()).names(&names)) {
        Fail(ERR_READ_FAILED, module, __LINE__, "cannot read %s", StagingDirPath(vol).c_str());
        return false;
    }
    bool ok = true;
    for (const std::string &name : names) {
        kavi::core::Fd lock;
        if (!IsWorkDir(staging.get(), name))
            unknown(name);
        else if (Abandoned(staging.get(), name.c_str(), &lock))
            ok = fn(staging.get(), name) && ok;
    }
    return ok;
}

}  // namespace

std::string StagingDirPath(const char *vol) {
    return kavi::storage::LayoutPath(KAVI_LAYOUT_STAGING_DIR, vol);
}

WorkDir::~WorkDir() {
    if (path_.empty()) return;
    FailureKeeper keep;
    std::string parent = path_.substr(0, path_.rfind('/'));
    std::string name = path_.substr(parent.size() + 1);
    kavi::core::Fd parentFd(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (parentFd) RemoveEntry("staging", parentFd.get(), parent, name.c_str());
}

bool WorkDir::Make(const char *module, const char *vol, const char *kind) {
    kavi::core::Fd staging(OpenStaging(module, vol, true));
    if (!staging) return false;
    std::string templ = StagingDirPath(vol) + "/" + kind + ".XXXXXX";
    if (!mkdtemp(templ.data())) {
        Fail(CreateError(errno), module, __LINE__, "cannot make a work directory in %s: %s",
             StagingDirPath(vol).c_str(), strerror(errno));
        return false;
    }
    path_ = templ;
    std::string name = templ.substr(templ.rfind('/') + 1);
    std::string lock = name + "/" + kOwnerLockName;
    kavi::core::Fd fd(openat(staging.get(), lock.c_str(),
                             O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kOwnerLockMode));
    if (!fd || flock(fd.get(), LOCK_EX) != 0) {
        Fail(ERR_LOCK_FAILED, module, __LINE__, "cannot lock the work directory %s: %s",
             path_.c_str(), strerror(errno));
        return false;
    }
    lock_ = std::move(fd);
    return true;
}

bool ListAbandoned(const char *module, const char *vol, std::vector<std::string> *out) {
    return ForEachAbandoned(
        module, vol,
        [&](int, const std::string &name) {
            out->push_back(StagingDirPath(vol) + "/" + name);
            return true;
        },
        [](const std::string &) {});
}

bool RemoveAbandoned(const char *module, const char *vol, std::vector<std::string> *removed) {
    const std::string parent = StagingDirPath(vol);
    return ForEachAbandoned(
        module, vol,
        [&](int stagingFd, const std::string &name) {
            if (!RemoveEntry(module, stagingFd, parent, name.c_str())) return false;
            removed->push_back(parent + "/" + name);
            return true;
        },
        [&](const std::string &name) {
            // Not ours by its name or kind: an entry only root could have put there; reported,
            // kept.
            Fail(kCodeBelow, module, __LINE__, "unknown entry %s/%s in the staging directory left",
                 parent.c_str(), name.c_str());
        });
}

}  // namespace kavi::policy::staging
