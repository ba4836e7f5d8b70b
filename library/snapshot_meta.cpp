// SPDX-License-Identifier: LGPL-2.1-or-later
// The metadata file of a volume and its whole sections.
//
// One regular file per volume, /VOL/@volumesnap/@VOL.meta, one section per snapshot, one
// "key=value" line per attribute. Invariants callers rely on:
//  - The file is found or created before the metadata lock is taken; creation therefore
//    never truncates: whoever created it first wins and keeps what it wrote.
//  - Adding and removing a section happen under the volume's metadata lock taken for
//    writing (removal can skip it for callers that hold it already).
//  - Attributes that the section file cannot hold faithfully are refused before anything
//    is created or written.
//  - The file is used only as the regular file itself (a link there is refused, though the
//    check-file call still follows one), of the effective user or root, writable by nobody
//    else, and at most kMetaFileMostBytes long: every access finds it through
//    VolumeSnapMetaGetOrCreateFile, which refuses anything else before a byte is read.
#include <errno.h>
#include <fcntl.h>
#include <kavivolumesnapshot.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "snapshot_internal.h"

namespace {

constexpr char kModule[] = "snapshot_meta";
constexpr char kLineFormat[] = "%s=%s\n";

// Whether something stands at szPath, its lstat into *pSt. What the check-file call cannot
// examine (absent, inaccessible, a dangling link) counts as absent, as it always did.
bool LookAt(const char *szPath, struct stat *pSt) {
    struct stat target;
    if (lstat(szPath, pSt) != 0) return false;
    return !S_ISLNK(pSt->st_mode) || stat(szPath, &target) == 0;
}

// The entry at szPath (its lstat in st), judged: 1 a regular file that may be used; -1 it is
// not a regular file, a link included (ERR_NOT_REGULAR_FILE), untrusted (ERR_UNTRUSTED) or
// larger than the bound (ERR_TOO_LARGE), left as it is. Every access of the file finds it
// here first.
int JudgeMetaFile(const char *szPath, const struct stat &st) {
    if (!S_ISREG(st.st_mode)) {
        // A link is refused with a line of its own; other kinds as they always were.
        if (S_ISLNK(st.st_mode)) {
            SNAP_FAIL(ERR_NOT_REGULAR_FILE, None, "Refused metadata file [%s]: a symbolic link",
                      szPath);
        } else {
            SNAP_SET_ERR(ERR_NOT_REGULAR_FILE);
        }
        return -1;
    }
    if (!kavi::snapshot::IsTrustedEntry(st)) {
        kavi::snapshot::ReportUntrusted(kModule, __LINE__, "metadata file", szPath, st);
        return -1;
    }
    if (st.st_size > kavi::snapshot::kMetaFileMostBytes) {
        SNAP_FAIL(ERR_TOO_LARGE, After,
                  "Refused metadata file [%s]: %lld bytes, more than the %lld it may hold; left "
                  "in place ",
                  szPath, static_cast<long long>(st.st_size), kavi::snapshot::kMetaFileMostBytes);
        return -1;
    }
    return 1;
}

// Creates the empty file unless it exists; a concurrent creator's file is left as it is.
// 1 a regular file is there now; 0 it could not be created; -1 something else is there.
int CreateMetaFile(const char *szPath) {
    kavi::core::Fd fd(open(szPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (fd.get() >= 0) {
        // The mode is set on the file made, so that the umask never decides it.
        if (fchmod(fd.get(), 0644) == 0) return 1;
        unlink(szPath);  // empty and ours: nobody has anything in it yet
    } else if (errno == EEXIST) {
        // Made meanwhile by another process (a dangling link in the way is no file).
        struct stat st;
        if (LookAt(szPath, &st)) return JudgeMetaFile(szPath, st);
    }
    SNAP_FAIL(ERR_CREATE_FAILED, None, "Failed to create [%s]\n", szPath);
    return 0;
}

}  // namespace

namespace kavi::snapshot {

// Creation records its section without flushing the directory, because its later steps
// flush it (the snapshot's transaction commit, then the durable write of the subvolume
// information or the rollback).
int MetaSectionAdd(const char *szVolName, const char *szSnapName, const KAVCSzHash *pshHash,
                   int iFlags, const AddCheck &check) {
    SNAP_CHECK(Logged, {nullptr != szVolName, "((void *)0) != szVolName"},
               {kavi::snapshot::IsSafeName(szVolName), "IsSafeName(szVolName)"},
               {nullptr != szSnapName, "((void *)0) != szSnapName"},
               {kavi::snapshot::IsSafeName(szSnapName), "IsSafeName(szSnapName)"},
               {kavi::snapshot::IsSectionName(szSnapName), "IsSectionName(szSnapName)"},
               {nullptr != pshHash, "NULL != pshHash"});

    kavi::snapshot::ListHolder keys(KAVCSzListAlloc(1024));
    if (!keys) return -1;
    if (KAVCSzHashEnumKey(pshHash, keys.address()) < 0) {
        SNAP_LOG("Failed to enum key-value pair");
        return -1;
    }
    // Refused before the file is created: a line that would read back as something else.
    SNAP_CHECK(Logged, {kavi::snapshot::IsSafeAttrs(pshHash, keys.get()), "IsSafeAttrs(pshHash)"});

    auto missing = [&](int) {
        SNAP_LOG_ERR("Failed to create metadata file on volume [%s] ", szVolName);
        return -1;
    };
    return SNAP_META_STEP(szVolName, true, Write, missing, [&](const char *szPath) {
        if (check && check(szPath) < 0) return kAddRefused;
        int rc = KAVCFileAddSectionEx(szPath, szSnapName, pshHash, kLineFormat, iFlags);
        if (rc > 0) return 0;
        if (rc == 0) {
            SNAP_FAIL(ERR_SECTION_EXISTS, After,
                      "Failed to add section [%s] to file [%s], because section is exist.",
                      szSnapName, szPath);
        } else {
            SNAP_LOG_ERR("Failed to add section [%s] to file [%s]", szSnapName, szPath);
        }
        return -1;
    });
}

}  // namespace kavi::snapshot

extern "C" {

int VolumeSnapMetaGetOrCreateFile(const char *szVolName, char *szPath, size_t cbPath,
                                  int blCreate) {
    return SNAP_GUARD(-1, [&]() -> int {
        SNAP_CHECK(Silent, nullptr != szVolName && nullptr != szPath && 0 < cbPath,
                   kavi::snapshot::IsSafeName(szVolName));

        char szDir[kavi::snapshot::kPathMax];
        int ret = VolumeSnapGetOrCreateSubvolume(szVolName, kavi::snapshot::kSnapDirName, szDir,
                                                 sizeof(szDir), blCreate);
        if (ret != 1 && blCreate) {
            SNAP_LOG_ERR("Failed to create metadata directory on volume [%s] ", szVolName);
            return -1;
        }
        if (ret < 0) {
            SNAP_LOG_ERR("Failed to get metadata directory ");
            return -1;
        }
        // Without creation a file inside a plain directory of that name is still found.
        // The file is judged by its full path; szPath gets what fits of it.
        const kavi::snapshot::Path full = kavi::snapshot::MetaFilePath(szDir, szVolName);
        kavi::snapshot::FormatInto(szPath, cbPath, "%s", full.c_str());

        // The entry itself: a link is refused as something other than the regular file.
        struct stat st;
        if (LookAt(full.c_str(), &st)) return JudgeMetaFile(full.c_str(), st);
        if (!blCreate) return 0;
        return CreateMetaFile(full.c_str());
    });
}

int KAVIVolumeSnapMetaSectionAdd(const char *szVolName, const char *szSnapName,
                                 const KAVCSzHash *pshHash) {
    return SNAP_GUARD(-1, [&]() -> int {
        return kavi::snapshot::MetaSectionAdd(szVolName, szSnapName, pshHash, 0);
    });
}

int VolumeSnapMetaSectionDel(const char *szVolName, const char *szSnapName, int blLock) {
    return SNAP_GUARD(-1, [&]() -> int {
        SNAP_CHECK(Silent, nullptr != szVolName && nullptr != szSnapName,
                   kavi::snapshot::IsSafeName(szVolName), kavi::snapshot::IsSafeName(szSnapName));

        auto missing = [&](int) {
            SNAP_FAIL(ERR_ACCESS_FAILED, Before, "Can't access metadata file ");
            return -1;
        };
        // Callers that hold the lock already pass blLock 0.
        auto lock = blLock ? kavi::snapshot::Lock::Write : kavi::snapshot::Lock::None;
        return kavi::snapshot::WithMetaFile(
            kModule, __LINE__, szVolName, false, lock, missing, [&](const char *szPath) {
                if (KAVCFileRemoveSection(szPath, szSnapName) > 0) return 0;
                SNAP_LOG_ERR("Failed to remove section: %s from %s ", szSnapName, szPath);
                return -1;
            });
    });
}

}  // extern "C"
