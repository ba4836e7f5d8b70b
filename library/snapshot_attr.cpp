// A snapshot's attributes: the key=value lines of its section in the volume's metadata file.
//
// Invariants callers rely on:
//  - Every read-modify-write of a section (read it whole, change it, write it back whole)
//    happens inside one hold of the volume's metadata lock taken for writing, so concurrent
//    changes of one section never lose each other's lines. Reads hold it shared.
//  - "hide" accepts exactly "true" or "false" and drives the subvolume's hidden state. The
//    single set records the value first and puts the old one back when the subvolume cannot
//    follow; the multi-set changes the subvolume first and sets it back when the section
//    cannot be written. Either way the record and the subvolume end up agreeing.
//  - Keys and values that a section line cannot carry faithfully are refused before
//    anything is written.
#include <kavistorage.h>
#include <kavivolumesnapshot.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "snapshot_common.h"

// A report, then the code set with the report's own line.
#define LOG_THEN_SET(code, ...) \
    do {                        \
        SNAP_LOG(__VA_ARGS__);  \
        SNAP_SET_ERR(code);     \
    } while (0)

namespace snapshot {
// Defined with the metadata file (snapshot_meta.cpp): what one section line can carry.
bool IsSafeAttrKey(const char *szKey);
bool IsSafeAttrValue(const char *szValue);
bool IsSafeAttrs(const KAVCSzHash *pHash, const KAVCSzList *pKeys);
}  // namespace snapshot

namespace {

constexpr char kModule[] = "snapshot_attr";

constexpr size_t kPathMax = 4096;
constexpr char kLineFormat[] = "%s=%s\n";
constexpr char kHide[] = "hide";
constexpr char kTrue[] = "true";
constexpr char kFalse[] = "false";

using snapshot::Text;

// "true" gives 1, "false" 0, anything else -1.
int HideFlag(const char *szValue) {
    if (!strcmp(szValue, kTrue)) return 1;
    if (!strcmp(szValue, kFalse)) return 0;
    return -1;
}

// A copy of the section's current "hide" value, "false" when it has none; null when out
// of memory (reported here).
Text KeepHide(const KAVCSzHash *pSection) {
    const char *szOld = KAVCSzHashGetValue(pSection, kHide);
    Text kept(strdup(szOld ? szOld : kFalse));
    if (!kept) LOG_THEN_SET(ERR_OUT_OF_MEMORY, "Out of memory");
    return kept;
}

}  // namespace

extern "C" {

int KAVIVolumeSnapAttrGet(const char *szVolName, const char *szSnapName, const char *szAttr,
                          char *szValue, size_t cbValue) {
    SNAP_CHECK(nullptr != szVolName, "((void *)0) != szVolName");
    SNAP_CHECK(snapshot::IsSafeName(szVolName), "IsSafeName(szVolName)");
    SNAP_CHECK(nullptr != szSnapName, "((void *)0) != szSnapName");
    SNAP_CHECK(snapshot::IsSafeName(szSnapName), "IsSafeName(szSnapName)");
    SNAP_CHECK(nullptr != szAttr, "((void *)0) != szAttr");
    SNAP_CHECK(nullptr != szValue, "NULL != szValue");

    char szPath[kPathMax];
    if (VolumeSnapMetaGetOrCreateFile(szVolName, szPath, sizeof(szPath), 0) != 1) {
        SNAP_LOG_ERR("Failed to access metadata file on volume [%s] ", szVolName);
        return -1;
    }

    snapshot::MetaLock lock(kModule, szVolName);
    if (lock.acquire(false, __LINE__) < 0) return -1;

    if (KAVCFileGetSectionValue(szPath, szSnapName, szAttr, szValue, cbValue) >= 0) return 0;
    // An absent section or key is an ordinary answer that callers test for.
    int code = KAVCErrGet();
    if (code != ERR_SECTION_NOT_FOUND && code != ERR_KEY_NOT_FOUND) {
        SNAP_LOG("Failed to get section [%s] attr [%s], errno=0x%X", szSnapName, szAttr, code);
    }
    return -1;
}

int KAVIVolumeSnapAttrSet(const char *szVolName, const char *szSnapName, const char *szAttr,
                          const char *szValue) {
    SNAP_CHECK(nullptr != szVolName, "((void *)0) != szVolName");
    SNAP_CHECK(snapshot::IsSafeName(szVolName), "IsSafeName(szVolName)");
    SNAP_CHECK(nullptr != szSnapName, "((void *)0) != szSnapName");
    SNAP_CHECK(snapshot::IsSafeName(szSnapName), "IsSafeName(szSnapName)");
    SNAP_CHECK(snapshot::IsSectionName(szSnapName), "IsSectionName(szSnapName)");
    SNAP_CHECK(nullptr != szAttr, "((void *)0) != szAttr");
    SNAP_CHECK(snapshot::IsSafeAttrKey(szAttr), "IsSafeAttrKey(szAttr)");
    SNAP_CHECK(nullptr != szValue, "NULL != szValue");
    SNAP_CHECK(snapshot::IsSafeAttrValue(szValue), "IsSafeAttrValue(szValue)");

    snapshot::HashHolder section(KAVCSzHashAlloc(1024));
    if (!section) {
        SNAP_LOG("KAVCSzHashAlloc failed");
        return -1;
    }

    char szPath[kPathMax];
    if (VolumeSnapMetaGetOrCreateFile(szVolName, szPath, sizeof(szPath), 1) != 1) {
        SNAP_LOG_ERR("Failed to access metadata file on volume [%s]", szVolName);
        return -1;
    }

    const bool blHideKey = !strcmp(szAttr, kHide);
    int iHide = 0;
    if (blHideKey) {
        iHide = HideFlag(szValue);
        if (iHide < 0) {
            SNAP_LOG("Snapshot attr set: value of hide should be true or false");
            return -1;
        }
    }

    snapshot::MetaLock lock(kModule, szVolName);
    if (lock.acquire(true, __LINE__) < 0) return -1;

    if (KAVCFileGetSection(szPath, szSnapName, section.address()) <= 0) {
        SNAP_LOG_ERR("Failed to get volume(%s) snapshot(%s) section ", szVolName, szSnapName);
        return -1;
    }
    // The revert needs the old value after the hash has taken the new one.
    Text kept;
    if (blHideKey && !(kept = KeepHide(section.get()))) return -1;

    if (KAVCSzHashSetValue(section.address(), szAttr, szValue) < 0) {
        SNAP_LOG_ERR("Failed to set key-value to volume(%s) snapshot(%s) section ", szVolName,
                     szSnapName);
        return -1;
    }
    if (KAVCFileSetSection(szPath, szSnapName, 0, section.get(), nullptr) <= 0) {
        SNAP_LOG_ERR("Failed to set key-value to volume(%s) snapshot(%s) section ", szVolName,
                     szSnapName);
        return -1;
    }
    if (!blHideKey) return 0;

    // The value is recorded; the subvolume follows, or the record goes back.
    char szSnapPath[kPathMax];
    if (KAVIVolumeSnapGetOrCreateSnapDir(szVolName, szSnapPath, sizeof(szSnapPath), 1) == 1) {
        snapshot::AppendInto(szSnapPath, sizeof(szSnapPath), "/%s", szSnapName);
        if (KAVIBtrfsSubvolHideAttrSet(szSnapPath, iHide) >= 0) return 0;
        SNAP_LOG_ERR("Failed to set subvolume hide attribute on [%s] ", szSnapPath);
    } else {
        SNAP_LOG_ERR("Failed to get snapshot directory ");
    }
    if (KAVCFileSetSectionValue(szPath, szSnapName, kHide, kept.get()) != 0) {
        SNAP_LOG_ERR("Failed to revert volume(%s) snapshot(%s) hide attribute to %s ", szVolName,
                     szSnapName, kept.get());
    }
    return -1;
}

int KAVIVolumeSnapAttrDelete(const char *szVolName, const char *szSnapName, const char *szAttr) {
    SNAP_CHECK_SILENT(nullptr != szVolName && nullptr != szSnapName && nullptr != szAttr);
    SNAP_CHECK_SILENT(snapshot::IsSafeName(szVolName));
    SNAP_CHECK_SILENT(snapshot::IsSafeName(szSnapName));

    snapshot::HashHolder section(KAVCSzHashAlloc(512));
    if (!section) return -1;

    char szPath[kPathMax];
    int exist = VolumeSnapMetaGetOrCreateFile(szVolName, szPath, sizeof(szPath), 0);
    if (exist < 0) {
        SNAP_LOG_ERR("Meta file of volume[%s] doesn't exist ", szVolName);
        return -1;
    }
    if (exist == 0) {
        SNAP_SET_ERR(ERR_BAD_ARGUMENT);
        return -1;
    }

    snapshot::MetaLock lock(kModule, szVolName);
    if (lock.acquire(true, __LINE__) < 0) return -1;

    int rc = KAVCFileGetSection(szPath, szSnapName, section.address());
    if (rc < 0) {
        SNAP_LOG_ERR("Failed to get volume [%s] metafile section [%s] ", szVolName, szSnapName);
        return -1;
    }
    if (rc == 0) {
        SNAP_SET_ERR(ERR_BAD_ARGUMENT);
        return -1;
    }
    if (!KAVCSzHashGetValue(section.get(), szAttr)) {
        SNAP_SET_ERR(ERR_KEY_NOT_FOUND);
        return -1;
    }
    if (KAVCSzHashRemoveKey(section.get(), szAttr) == 0 ||
        KAVCFileSetSection(szPath, szSnapName, 0, section.get(), kLineFormat) != 1) {
        SNAP_LOG_ERR("Failed to delete volume [%s] snapshot [%s] attr [%s] ", szVolName, szSnapName,
                     szAttr);
        return -1;
    }
    return 0;
}

int KAVIVolumeSnapAttrList(const char *szVolName, const char *szSnapName, KAVCSzHash **ppHash) {
    SNAP_CHECK_SILENT(nullptr != szVolName && nullptr != szSnapName && nullptr != ppHash);
    SNAP_CHECK_SILENT(snapshot::IsSafeName(szVolName));
    SNAP_CHECK_SILENT(snapshot::IsSafeName(szSnapName));

    char szPath[kPathMax];
    int exist = VolumeSnapMetaGetOrCreateFile(szVolName, szPath, sizeof(szPath), 0);
    if (exist < 0) {
        SNAP_LOG_ERR("Failed to access metadata file on volume [%s] ", szVolName);
        return -1;
    }
    if (exist == 0) {
        SNAP_SET_ERR(ERR_SECTION_NOT_FOUND);
        return -1;
    }

    snapshot::MetaLock lock(kModule, szVolName);
    if (lock.acquire(false, __LINE__) < 0) return -1;

    // A missing section adds nothing and is no failure.
    return KAVCFileGetSection(szPath, szSnapName, ppHash) < 0 ? -1 : 0;
}

int KAVIVolumeSnapAttrMultiSet(const char *szVolName, const char *szSnapName,
                               const KAVCSzHash *pAttrHash) {
    SNAP_CHECK(nullptr != szVolName, "((void *)0) != szVolName");
    SNAP_CHECK(snapshot::IsSafeName(szVolName), "IsSafeName(szVolName)");
    SNAP_CHECK(nullptr != szSnapName, "((void *)0) != szSnapName");
    SNAP_CHECK(snapshot::IsSafeName(szSnapName), "IsSafeName(szSnapName)");
    SNAP_CHECK(snapshot::IsSectionName(szSnapName), "IsSectionName(szSnapName)");
    SNAP_CHECK(nullptr != pAttrHash, "0 != pAttrHash");

    snapshot::HashHolder section(KAVCSzHashAlloc(1024));
    snapshot::ListHolder keys(KAVCSzListAlloc(1024));
    if (!section || !keys) return -1;

    // The input set is the caller's and needs no lock: its keys are listed and checked
    // before anything is created, locked or written.
    if (KAVCSzHashEnumKey(pAttrHash, keys.address()) < 0) {
        SNAP_LOG_ERR("Failed to enum attributes key of volume(%s) snapshot(%s) ", szVolName,
                     szSnapName);
        return -1;
    }
    SNAP_CHECK(snapshot::IsSafeAttrs(pAttrHash, keys.get()), "IsSafeAttrs(pAttrHash)");

    char szPath[kPathMax];
    if (VolumeSnapMetaGetOrCreateFile(szVolName, szPath, sizeof(szPath), 1) != 1) return -1;

    snapshot::MetaLock lock(kModule, szVolName);
    if (lock.acquire(true, __LINE__) < 0) return -1;

    if (KAVCFileGetSection(szPath, szSnapName, section.address()) <= 0) return -1;

    // Merge in memory; nothing reaches the file or the subvolume before every key is in.
    Text kept;
    int iHide = -1;
    for (int i = 0; i < keys.get()->nItem; ++i) {
        const char *szKey = KAVCSzListGet(keys.get(), i);
        const char *szValue = KAVCSzHashGetValue(pAttrHash, szKey);
        if (!strcmp(szKey, kHide)) {
            iHide = HideFlag(szValue);
            if (iHide < 0) {
                LOG_THEN_SET(ERR_BAD_ARGUMENT,
                             "Snapshot attr set: value of hide should be true or false");
                return -1;
            }
            if (!(kept = KeepHide(section.get()))) return -1;
        }
        if (KAVCSzHashSetValue(section.address(), szKey, szValue) < 0) return -1;
    }

    if (iHide < 0) {
        return KAVCFileSetSection(szPath, szSnapName, 0, section.get(), kLineFormat) > 0 ? 0 : -1;
    }

    // The subvolume first; a section that cannot be written sets it back.
    char szSnapPath[kPathMax];
    if (KAVIVolumeSnapGetOrCreateSnapDir(szVolName, szSnapPath, sizeof(szSnapPath), 1) != 1) {
        return -1;
    }
    snapshot::AppendInto(szSnapPath, sizeof(szSnapPath), "/%s", szSnapName);
    if (KAVIBtrfsSubvolHideAttrSet(szSnapPath, iHide) < 0) return -1;
    if (KAVCFileSetSection(szPath, szSnapName, 0, section.get(), kLineFormat) > 0) return 0;

    const int iKeptHide = strcmp(kept.get(), kTrue) == 0 ? 1 : 0;
    if (KAVIBtrfsSubvolHideAttrSet(szSnapPath, iKeptHide) < 0) {
        SNAP_LOG_ERR("Failed to revert snapshot(%s) to hide(%s) ", szSnapName, kept.get());
    }
    return -1;
}

}  // extern "C"
