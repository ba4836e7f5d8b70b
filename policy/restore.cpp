// SPDX-License-Identifier: LGPL-2.1-or-later
// Restoring a path of a snapshot (KAVISnapRestorePath): where it comes from, where it goes,
// and the one rename that puts the copy (restore_copy.h) in place.
//
// Invariants: the source is reached from the snapshot's top descriptor one directory at a
// time with O_NOFOLLOW, so a path can neither climb out nor pass through a link; the
// destination's parents are reached the same way from the volume's top (or from the target
// directory), and a link among them refuses the restore. The copy is built in a private
// (0700) directory made beside the destination and moved into place with renameat2: with
// RENAME_NOREPLACE when nothing is there, with RENAME_EXCHANGE over what --overwrite
// replaces, which is removed afterwards. Every way out removes the private directory.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <kavilayout.h>
#include <kavisnappolicy.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <kavicore.hpp>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "diff.h"
#include "restore_copy.h"
#include "retention.h"
#include "staging.h"

namespace kavi::policy::restore {
namespace {

constexpr char kModule[] = "restore";
constexpr char kPrivatePrefix[] = ".kavisnap-restore.";
constexpr ino_t kSubvolTopIno = 256;
constexpr int kAllFlags = KAVI_SNAP_RESTORE_DRY_RUN | KAVI_SNAP_RESTORE_OVERWRITE;

int Refuse(int code, const std::string &text) { return Fail(code, kModule, __LINE__, text); }
int Errno(int code, const std::string &text) {
    return Fail(code, kModule, __LINE__, text + ": " + strerror(errno));
}

// The components of a path inside the snapshot; false when it is not one.
bool Components(const std::string &path, std::vector<std::string> *out) {
    if (path.empty() || path[0] == '/') return false;
    size_t start = 0;
    for (;;) {
        const size_t slash = path.find('/', start);
        std::string c = path.substr(start, slash == std::string::npos ? slash : slash - start);
        if (c.empty() || c == "." || c == "..") return false;
        out->push_back(c);
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    // The volume's own directories are not part of its data.
    return (*out)[0] != KAVI_SNAP_DIR_NAME && (*out)[0] != KAVI_STAGING_DIR_NAME;
}

bool RemoveTree(int dirFd, const std::string &name);

bool RemoveChildren(int fd) {
    std::vector<std::string> names;
    if (!kavi::core::Dir::at(fd).names(&names)) return false;
    bool ok = true;
    for (const std::string &n : names) ok = RemoveTree(fd, n) && ok;
    return ok;
}

// Removes dirFd/name and what it holds, never following a link; a subvolume inside is kept
// (and so is everything above it).
bool RemoveTree(int dirFd, const std::string &name) {
    struct stat st;
    if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) return unlinkat(dirFd, name.c_str(), 0) == 0;
    if (st.st_ino == kSubvolTopIno) return false;
    kavi::core::Fd fd(openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return false;
    const bool emptied = RemoveChildren(fd.get());
    return emptied && unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) == 0;
}

// The private directory a copy is built in, removed with what is left in it.
class PrivateDir {
  public:
    // Read through a descriptor of its own: btrfs lists to a descriptor only the entries
    // that existed when it was opened, and what was replaced arrived later.
    ~PrivateDir() {
        if (name_.empty()) return;
        RemoveTree(parent_, name_);
    }
    bool Make(int parent) {
        std::random_device rd;
        for (int attempt = 0; attempt < 100; ++attempt) {
            char name[64];
            snprintf(name, sizeof(name), "%s%08x", kPrivatePrefix, rd());
            if (mkdirat(parent, name, 0700) == 0) {
                parent_ = parent;
                name_ = name;
                fd_.reset(openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                return static_cast<bool>(fd_);
            }
            if (errno != EEXIST) return false;
        }
        return false;
    }
    int fd() const { return fd_.get(); }

  private:
    int parent_ = -1;
    std::string name_;
    kavi::core::Fd fd_;
};

struct Source {
    kavi::core::Fd parent;          // the directory that holds the entry
    std::string name;               // its last component
    struct stat st {};              // the entry
    bool othersReach = true;        // every directory above it lets others pass
    std::vector<struct stat> dirs;  // the directories above it, top first
};

int OpenSource(const std::string &snapPath, const std::vector<std::string> &parts, Source *s) {
    s->parent.reset(open(snapPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!s->parent) return Errno(ERR_OPEN_FAILED, "cannot open " + snapPath);
    for (size_t i = 0;; ++i) {
        struct stat st;
        if (fstat(s->parent.get(), &st) != 0)
            return Errno(ERR_SYSTEM, "cannot examine " + snapPath);
        s->dirs.push_back(st);
        s->othersReach = s->othersReach && (st.st_mode & S_IXOTH);
        if (i + 1 == parts.size()) break;
        kavi::core::Fd next(openat(s->parent.get(), parts[i].c_str(),
                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next && (errno == ELOOP || errno == ENOTDIR))
            return Refuse(ERR_BAD_ARGUMENT, parts[i] +
                                                " in the snapshot is not a directory (a "
                                                "link is never followed)");
        if (!next) return Refuse(ERR_ACCESS_FAILED, "the snapshot holds no " + parts[i]);
        s->parent = std::move(next);
    }
    s->name = parts.back();
    if (fstatat(s->parent.get(), s->name.c_str(), &s->st, AT_SYMLINK_NOFOLLOW) != 0)
        return Refuse(ERR_ACCESS_FAILED, "the snapshot holds no such path");
    return 0;
}

struct Target {
    kavi::core::Fd parent;
    std::string name;
    std::string path;  // for the reader
    bool exists = false;
    bool missingParents = false;  // dry run: parents that would be made
};

// A parent directory of the destination in the live volume, made as the snapshot has it
// when missing (not in a dry run).
int Descend(Target *t, const std::string &part, const struct stat &like, bool dryRun) {
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    kavi::core::Fd next(openat(t->parent.get(), part.c_str(), flags));
    if (!next && errno == ENOENT && dryRun) {
        t->missingParents = true;
        return 0;
    }
    if (!next && errno == ENOENT) {
        if (mkdirat(t->parent.get(), part.c_str(), 0700) != 0)
            return Errno(ERR_CREATE_FAILED, "cannot make " + t->path + "/" + part);
        next.reset(openat(t->parent.get(), part.c_str(), flags));
        if (next && (fchown(next.get(), like.st_uid, like.st_gid) != 0 ||
                     fchmod(next.get(), like.st_mode & 07777) != 0))
            return Errno(ERR_SYSTEM, "cannot set the owner and mode of " + t->path + "/" + part);
    }
    if (!next && (errno == ELOOP || errno == ENOTDIR))
        return Refuse(ERR_BAD_ARGUMENT, t->path + "/" + part +
                                            " is a link or not a directory: nothing is "
                                            "written through it");
    if (!next) return Errno(ERR_OPEN_FAILED, "cannot open " + t->path + "/" + part);
    t->parent = std::move(next);
    t->path += "/" + part;
    return 0;
}

int OpenTarget(const char *vol, const std::vector<std::string> &parts, const char *toDir,
               const Source &src, bool dryRun, Target *t) {
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    t->path = toDir ? toDir : kavi::storage::LayoutPath(KAVI_LAYOUT_VOLUME, vol);
    if (toDir && toDir[0] != '/') return Refuse(ERR_BAD_ARGUMENT, "--to takes an absolute path");
    t->parent.reset(open(t->path.c_str(), flags));
    if (!t->parent) return Errno(ERR_OPEN_FAILED, "cannot use " + t->path + " as the destination");
    if (toDir) {
        struct stat st;
        if (fstat(t->parent.get(), &st) != 0) return Errno(ERR_SYSTEM, "cannot examine " + t->path);
        if (!src.othersReach && (st.st_mode & 011))
            return Refuse(ERR_ACCESS_FAILED,
                          "the path sits under directories that others cannot enter; restore "
                          "it into a directory that only its owner can enter (mode 0700)");
    }
    for (size_t i = 0; !toDir && i + 1 < parts.size() && !t->missingParents; ++i)
        if (Descend(t, parts[i], src.dirs[i + 1], dryRun) < 0) return -1;
    t->name = parts.back();
    t->path += "/" + t->name;
    struct stat st;
    t->exists = !t->missingParents &&
                fstatat(t->parent.get(), t->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (t->exists && S_ISDIR(st.st_mode) && st.st_ino == kSubvolTopIno)
        return Refuse(ERR_BAD_ARGUMENT, t->path + " is a subvolume: a restore never replaces one");
    return 0;
}

// The live volume's changes since the snapshot at and under the restored path.
int ReplacedChanges(const char *vol, const char *snap, const std::string &path, KAVISnapDiff *out) {
    if (KAVISnapDiffCompute(out, vol, snap, nullptr) < 0) return -1;
    std::erase_if(out->entries, [&](const diff::Entry &e) {
        auto under = [&](const std::string &p) { return p == path || p.rfind(path + "/", 0) == 0; };
        return !under(e.path) && !(e.change == diff::Change::kRenamed && under(e.from));
    });
    return 0;
}

int Place(const Source &src, Target *t, Counts *counts) {
    PrivateDir work;
    if (!work.Make(t->parent.get()))
        return Errno(ERR_CREATE_FAILED, "cannot make a private directory beside " + t->path);
    Copier copier(false);
    std::string why;
    const bool copied = copier.Copy(src.parent.get(), src.name, work.fd(), t->name, &why);
    *counts = copier.counts();
    if (!copied) return Refuse(errno == ENOSPC ? ERR_NO_SPACE : ERR_WRITE_FAILED, why);
    const unsigned how = t->exists ? RENAME_EXCHANGE : RENAME_NOREPLACE;
    if (renameat2(work.fd(), t->name.c_str(), t->parent.get(), t->name.c_str(), how) != 0)
        return Errno(ERR_WRITE_FAILED, "cannot move the copy to " + t->path);
    // What was replaced is now in the private directory, removed with it.
    return 0;
}

int Restore(const char *vol, const char *snap, const char *path, const char *toDir, int flags,
            KAVISnapRestoreResult *result, KAVISnapDiff *replaced) {
    const bool dryRun = flags & KAVI_SNAP_RESTORE_DRY_RUN;
    if (geteuid() != 0) return Refuse(ERR_ACCESS_FAILED, "a restore needs root");
    std::vector<std::string> parts;
    if (!Components(path, &parts))
        return Refuse(ERR_BAD_ARGUMENT, std::string("'") + path +
                                            "' is not a path inside the snapshot: it must be "
                                            "relative to its top, without '.' or '..'");
    std::string snapPath;
    if (diff::SnapshotPath(kModule, vol, snap, &snapPath) < 0) return -1;
    Source src;
    Target t;
    if (OpenSource(snapPath, parts, &src) < 0 || OpenTarget(vol, parts, toDir, src, dryRun, &t) < 0)
        return -1;
    if (result) {
        snprintf(result->szDest, sizeof(result->szDest), "%s", t.path.c_str());
        result->blReplaced = t.exists;
    }
    if (t.exists && !(flags & KAVI_SNAP_RESTORE_OVERWRITE))
        return Refuse(ERR_CREATE_FAILED, t.path + " exists (--overwrite replaces it)");
    if (t.exists && !toDir && replaced && ReplacedChanges(vol, snap, path, replaced) < 0) return -1;
    Counts counts;
    if (dryRun) {
        Copier copier(true);
        std::string why;
        if (!copier.Copy(src.parent.get(), src.name, -1, t.name, &why))
            return Refuse(ERR_READ_FAILED, why);
        counts = copier.counts();
    } else if (Place(src, &t, &counts) < 0) {
        return -1;
    }
    if (result) {
        result->ullFiles = counts.files;
        result->ullDirs = counts.dirs;
        result->ullSymlinks = counts.symlinks;
        result->ullSpecial = counts.special;
        result->ullHardLinks = counts.hardLinks;
        result->ullBytes = counts.bytes;
        result->ullClonedBytes = counts.clonedBytes;
    }
    return 0;
}

}  // namespace
}  // namespace kavi::policy::restore

using kavi::policy::Fail;
using kavi::policy::kCodeBelow;
using kavi::policy::restore::kModule;

extern "C" int KAVISnapRestorePath(const char *szVolName, const char *szSnapName,
                                   const char *szPath, const char *szToDir, int iFlags,
                                   KAVISnapRestoreResult *pResult, KAVISnapDiff *pReplaced) {
    return kavi::policy::Guard(kavi::policy::restore::kModule, -1, [&]() -> int {
        POLICY_CHECK(szVolName && szSnapName && szPath, "no volume, snapshot or path given");
        POLICY_CHECK(!(iFlags & ~kavi::policy::restore::kAllFlags), "unknown flags");
        if (pResult) memset(pResult, 0, sizeof(*pResult));
        if (pReplaced) pReplaced->entries.clear();
        return kavi::policy::restore::Restore(szVolName, szSnapName, szPath, szToDir, iFlags,
                                              pResult, pReplaced);
    });
}
