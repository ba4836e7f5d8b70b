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
#include <errno.h>
#include <fcntl.h>
#include <kavivolumesnapshot.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "snapshot_common.h"

// A report, then the code set with the report's own line (the suffix, when asked for, shows
// the error state as it stood before).
#define LOG_THEN_SET(code, ...) \
    do {                        \
        SNAP_LOG(__VA_ARGS__);  \
        SNAP_SET_ERR(code);     \
    } while (0)
#define LOG_ERR_THEN_SET(code, ...) \
    do {                            \
        SNAP_LOG_ERR(__VA_ARGS__);  \
        SNAP_SET_ERR(code);         \
    } while (0)

namespace {

constexpr char kModule[] = "snapshot_meta";

constexpr size_t kPathMax = 4096;
constexpr char kSnapDirName[] = "@volumesnap";
constexpr char kLineFormat[] = "%s=%s\n";

// Creates the empty file unless it exists; a concurrent creator's file is left as it is.
// 1 a regular file is there now; 0 it could not be created; -1 something else is there.
int CreateMetaFile(const char *szPath) {
    snapshot::Fd fd(open(szPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    // The mode is set on the file made, so that the umask never decides it.
    if (fd.get() >= 0 && fchmod(fd.get(), 0644) == 0) return 1;
    if (fd.get() >= 0) {
        unlink(szPath);  // empty and ours: nobody has anything in it yet
        LOG_THEN_SET(ERR_CREATE_FAILED, "Failed to create [%s]\n", szPath);
        return 0;
    }
    if (errno == EEXIST) {
        int exist = VolumeSnapCheckFileExist(szPath);
        if (exist == 1) return 1;
        if (exist < 0) {
            SNAP_SET_ERR(ERR_NOT_REGULAR_FILE);
            return -1;
        }
    }
    LOG_THEN_SET(ERR_CREATE_FAILED, "Failed to create [%s]\n", szPath);
    return 0;
}

}  // namespace

namespace snapshot {

// What a section line can carry and read back unchanged: a key without "=" or line
// breaks that cannot be mistaken for a head or a comment, a value without line breaks.
bool IsSafeAttrKey(const char *szKey) {
    if (!szKey || !*szKey) return false;
    if (szKey[0] == '[' || szKey[0] == '#' || szKey[0] == ';') return false;
    return strpbrk(szKey, "=\n\r") == nullptr;
}

bool IsSafeAttrValue(const char *szValue) { return szValue && !strpbrk(szValue, "\n\r"); }

// Every key of pHash (listed in pKeys) and its value fit a section line.
bool IsSafeAttrs(const KAVCSzHash *pHash, const KAVCSzList *pKeys) {
    for (int i = 0; i < pKeys->nItem; ++i) {
        const char *szKey = KAVCSzListGet(pKeys, i);
        if (!IsSafeAttrKey(szKey) || !IsSafeAttrValue(KAVCSzHashGetValue(pHash, szKey))) {
            return false;
        }
    }
    return true;
}

}  // namespace snapshot

namespace snapshot {

// KAVIVolumeSnapMetaSectionAdd with the platform's write flags: creation records its section
// without flushing the directory, because its later steps flush it (the snapshot's
// transaction commit, then the durable write of the subvolume information or the rollback).
int MetaSectionAdd(const char *szVolName, const char *szSnapName, const KAVCSzHash *pshHash,
                   int iFlags) {
    SNAP_CHECK(nullptr != szVolName, "((void *)0) != szVolName");
    SNAP_CHECK(snapshot::IsSafeName(szVolName), "IsSafeName(szVolName)");
    SNAP_CHECK(nullptr != szSnapName, "((void *)0) != szSnapName");
    SNAP_CHECK(snapshot::IsSafeName(szSnapName), "IsSafeName(szSnapName)");
    SNAP_CHECK(snapshot::IsSectionName(szSnapName), "IsSectionName(szSnapName)");
    SNAP_CHECK(nullptr != pshHash, "NULL != pshHash");

    snapshot::ListHolder keys(KAVCSzListAlloc(1024));
    if (!keys) return -1;
    if (KAVCSzHashEnumKey(pshHash, keys.address()) < 0) {
        SNAP_LOG("Failed to enum key-value pair");
        return -1;
    }
    // Refused before the file is created: a line that would read back as something else.
    SNAP_CHECK(snapshot::IsSafeAttrs(pshHash, keys.get()), "IsSafeAttrs(pshHash)");

    char szPath[kPathMax];
    if (VolumeSnapMetaGetOrCreateFile(szVolName, szPath, sizeof(szPath), 1) != 1) {
        SNAP_LOG_ERR("Failed to create metadata file on volume [%s] ", szVolName);
        return -1;
    }

    snapshot::MetaLock lock(kModule, szVolName);
    if (lock.acquire(true, __LINE__) < 0) return -1;

    int rc = KAVCFileAddSectionEx(szPath, szSnapName, pshHash, kLineFormat, iFlags);
    if (rc > 0) return 0;
    if (rc == 0) {
        SNAP_SET_ERR_LOG(ERR_SECTION_EXISTS,
                         "Failed to add section [%s] to file [%s], because section is exist.",
                         szSnapName, szPath);
    } else {
        SNAP_LOG_ERR("Failed to add section [%s] to file [%s]", szSnapName, szPath);
    }
    return -1;
}

}  // namespace snapshot

extern "C" {

int VolumeSnapMetaGetOrCreateFile(const char *szVolName, char *szPath, size_t cbPath,
                                  int blCreate) {
    SNAP_CHECK_SILENT(nullptr != szVolName && nullptr != szPath && 0 < cbPath);
    SNAP_CHECK_SILENT(snapshot::IsSafeName(szVolName));

    char szDir[kPathMax];
    int ret =
        VolumeSnapGetOrCreateSubvolume(szVolName, kSnapDirName, szDir, sizeof(szDir), blCreate);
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
    char szFull[kPathMax];
    snapshot::FormatInto(szFull, sizeof(szFull), "%s/@%s.meta", szDir, szVolName);
    snapshot::FormatInto(szPath, cbPath, "%s", szFull);

    int exist = VolumeSnapCheckFileExist(szFull);
    if (exist == 1) return 1;
    if (exist < 0) {
        SNAP_SET_ERR(ERR_NOT_REGULAR_FILE);
        return -1;
    }
    if (!blCreate) return 0;
    return CreateMetaFile(szFull);
}

int KAVIVolumeSnapMetaSectionAdd(const char *szVolName, const char *szSnapName,
                                 const KAVCSzHash *pshHash) {
    return snapshot::MetaSectionAdd(szVolName, szSnapName, pshHash, 0);
}

int VolumeSnapMetaSectionDel(const char *szVolName, const char *szSnapName, int blLock) {
    SNAP_CHECK_SILENT(nullptr != szVolName && nullptr != szSnapName);
    SNAP_CHECK_SILENT(snapshot::IsSafeName(szVolName));
    SNAP_CHECK_SILENT(snapshot::IsSafeName(szSnapName));

    char szPath[kPathMax];
    if (VolumeSnapMetaGetOrCreateFile(szVolName, szPath, sizeof(szPath), 0) != 1) {
        LOG_ERR_THEN_SET(ERR_ACCESS_FAILED, "Can't access metadata file ");
        return -1;
    }

    // Callers that hold the lock already pass blLock 0.
    snapshot::MetaLock lock(kModule, szVolName);
    if (blLock && lock.acquire(true, __LINE__) < 0) return -1;

    if (KAVCFileRemoveSection(szPath, szSnapName) > 0) return 0;
    SNAP_LOG_ERR("Failed to remove section: %s from %s ", szSnapName, szPath);
    return -1;
}

}  // extern "C"
