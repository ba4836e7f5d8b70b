// SPDX-License-Identifier: LGPL-2.1-or-later
// The diff of two snapshots, or of a snapshot and the live volume (KAVISnapDiff*): btrfs send
// --no-data of the pair runs as a child on a pipe this module owns and its stream goes
// through the change model (diff_stream.h), which looks up in the older tree only the paths
// the stream touches.
//
// Invariants: the live volume is read through a read-only snapshot made in a work directory
// of the volume's staging directory and removed on every way out; nothing is written
// anywhere else. Lookups in the parent tree go through a descriptor of its top and never
// follow a link (the model only descends through what the lookups said are directories).
#include "diff.h"

#include <errno.h>
#include <fcntl.h>
#include <kavilayout.h>
#include <kavisnappolicy.h>
#include <kavistorage.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <kavicore.hpp>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "replica_util.h"
#include "replica_volume.h"
#include "retention.h"
#include "staging.h"

namespace kavi::policy::diff {
namespace {

constexpr char kModule[] = "diff";
constexpr char kLiveName[] = "live";
constexpr size_t kReadChunk = 64 << 10;

// A read-only snapshot of the live volume in a fresh work directory of its staging directory.
int LiveSnapshot(const char *vol, staging::WorkDir *work, std::string *path) {
    std::vector<std::string> removed;
    staging::RemoveAbandoned(kModule, vol, &removed);
    struct stat st;
    const std::string top = kavi::storage::LayoutPath(KAVI_LAYOUT_VOLUME, vol);
    if (lstat(staging::StagingDirPath(vol).c_str(), &st) != 0) {
        // The staging directory's creation changes the top directory; commit what came before
        // so that its transaction holds nothing else (the timeline tells the two apart).
        kavi::core::Fd fd(open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (fd) syncfs(fd.get());
    }
    if (!work->Make(kModule, vol, staging::kKindDiff))
        return Fail(kCodeBelow, kModule, __LINE__,
                    std::string("volume ") + vol + ": no staging work directory");
    *path = work->path() + "/" + kLiveName;
    if (KAVIBtrfsReadOnlySnapshotTake(top.c_str(), path->c_str()) < 0)
        return Fail(kCodeBelow, kModule, __LINE__,
                    std::string("volume ") + vol + ": no snapshot of the live volume");
    return 0;
}

// What the parent tree holds at `path` (relative to its top), never following a link.
bool LookupAt(int topFd, const std::string &path, Inode *out) {
    struct stat st;
    const int flags = AT_SYMLINK_NOFOLLOW | (path.empty() ? AT_EMPTY_PATH : 0);
    if (fstatat(topFd, path.c_str(), &st, flags) != 0) return false;
    *out = {st.st_ino, st.st_mode,        st.st_uid,
            st.st_gid, st.st_mtim.tv_sec, static_cast<uint32_t>(st.st_mtim.tv_nsec)};
    return true;
}

// Runs btrfs send of the pair and feeds its stream to the model.
int Run(const std::string &from, const std::string &to, std::vector<Entry> *out) {
    kavi::core::Fd top(open(from.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!top) return Fail(ERR_OPEN_FAILED, kModule, __LINE__, "cannot open " + from);
    Differ differ([&](const std::string &p, Inode *i) { return LookupAt(top.get(), p, i); },
                  staging::kStagingDirName);
    kavi::core::Fd in, outFd;
    if (!replica::MakePipe(&in, &outFd))
        return Fail(ERR_SYSTEM, kModule, __LINE__, std::string("pipe: ") + strerror(errno));
    replica::Child send;
    const std::vector<std::string> argv = {
        KAVIBtrfsToolPath(), "send", "-q", "--no-data", "-p", from, to};
    if (!send.Spawn(argv, -1, outFd.get()))
        return Fail(ERR_EXEC_FAILED, kModule, __LINE__,
                    std::string("cannot run btrfs: ") + strerror(errno));
    outFd.reset();
    std::unique_ptr<char[]> buf(new char[kReadChunk]);
    std::string why;
    for (;;) {
        const ssize_t r = read(in.get(), buf.get(), kReadChunk);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0)
            return Fail(ERR_READ_FAILED, kModule, __LINE__,
                        std::string("cannot read from btrfs send: ") + strerror(errno));
        if (r == 0) break;
        if (!differ.Feed(buf.get(), static_cast<size_t>(r), &why))
            return Fail(ERR_READ_FAILED, kModule, __LINE__, "btrfs send stream: " + why);
    }
    if (!send.Wait())
        return Fail(
            ERR_EXEC_FAILED, kModule, __LINE__,
            "btrfs send failed (status " + std::to_string(send.Status()) + "): " + send.Errors());
    if (!differ.Finish(out, &why))
        return Fail(ERR_READ_FAILED, kModule, __LINE__, "btrfs send stream: " + why);
    return 0;
}

int Compute(KAVISnapDiff *diff, const char *vol, const char *from, const char *to) {
    diff->entries.clear();
    if (geteuid() != 0)
        return Fail(ERR_ACCESS_FAILED, kModule, __LINE__,
                    "a diff needs root: btrfs send reads the whole subvolume");
    std::string fromPath, toPath;
    if (SnapshotPath(kModule, vol, from, &fromPath) < 0) return -1;
    staging::WorkDir work;  // declared before the snapshot in it, so removed after its use
    if (to ? SnapshotPath(kModule, vol, to, &toPath) < 0 : LiveSnapshot(vol, &work, &toPath) < 0)
        return -1;
    if (Run(fromPath, toPath, &diff->entries) < 0) return -1;
    return static_cast<int>(diff->entries.size());
}

}  // namespace

int SnapshotPath(const char *module, const char *vol, const char *name, std::string *path) {
    kavi::policy::replica::Snap s;
    if (!kavi::policy::replica::LoadSnap(module, vol, name, &s))
        return Fail(kCodeBelow, module, __LINE__,
                    std::string("no snapshot ") + name + " on volume " + vol + " (kavisnap list " +
                        vol + " shows them)");
    if (!s.readOnly)
        return Fail(ERR_BAD_ARGUMENT, module, __LINE__,
                    std::string("snapshot ") + name + " is not read-only");
    *path = s.path;
    return 0;
}

}  // namespace kavi::policy::diff

using kavi::policy::Fail;
using kavi::policy::kCodeBelow;
using kavi::policy::diff::kModule;

extern "C" KAVISnapDiff *KAVISnapDiffAlloc(void) {
    return kavi::policy::Guard(kModule, static_cast<KAVISnapDiff *>(nullptr), [&] {
        KAVISnapDiff *p = new (std::nothrow) KAVISnapDiff;
        if (!p) Fail(ERR_OUT_OF_MEMORY, kModule, __LINE__, "out of memory");
        return p;
    });
}

extern "C" void KAVISnapDiffFree(KAVISnapDiff *pDiff) {
    kavi::policy::GuardVoid<kavi::policy::Earlier::kKept>(kModule, [&] { delete pDiff; });
}

extern "C" int KAVISnapDiffCompute(KAVISnapDiff *pDiff, const char *szVolName, const char *szFrom,
                                   const char *szTo) {
    return kavi::policy::Guard(kavi::policy::diff::kModule, -1, [&]() -> int {
        POLICY_CHECK(pDiff && szVolName && szFrom, "no diff, volume or snapshot given");
        try {
            return kavi::policy::diff::Compute(pDiff, szVolName, szFrom, szTo);
        } catch (...) {
            pDiff->entries.clear();
            throw;
        }
    });
}

extern "C" int KAVISnapDiffCount(const KAVISnapDiff *pDiff) {
    return kavi::policy::Guard<kavi::policy::Earlier::kKept>(kModule, -1, [&]() -> int {
        POLICY_CHECK(pDiff, "no diff given");
        return static_cast<int>(pDiff->entries.size());
    });
}

extern "C" int KAVISnapDiffEntry(const KAVISnapDiff *pDiff, int i, int *pChange,
                                 const char **pszPath, const char **pszFrom, unsigned *puDetails) {
    return kavi::policy::Guard<kavi::policy::Earlier::kKept>(kModule, -1, [&]() -> int {
        if (!pDiff || i < 0 || static_cast<size_t>(i) >= pDiff->entries.size())
            return Fail(ERR_OUT_OF_RANGE, kModule, __LINE__, "no such diff entry");
        const kavi::policy::diff::Entry &e = pDiff->entries[static_cast<size_t>(i)];
        if (pChange) *pChange = static_cast<int>(e.change);
        if (pszPath) *pszPath = e.path.c_str();
        if (pszFrom) *pszFrom = e.from.c_str();
        if (puDetails) *puDetails = e.details;
        return 0;
    });
}
