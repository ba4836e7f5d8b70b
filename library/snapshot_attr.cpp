// SPDX-License-Identifier: LGPL-2.1-or-later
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

#include "snapshot_internal.h"

namespace {

constexpr char kModule[] = "snapshot_attr";

constexpr char kLineFormat[] = "%s=%s\n";
constexpr char kFalse[] = "false";
constexpr int kHashSize = 1024;

using kavi::snapshot::kHideKey;
using kavi::snapshot::Text;

// A copy of the section's current "hide" value, "false" when it has none; null when out
// of memory (reported here).
Text KeepHide(const KAVCSzHash *pSection) {
    const char *szOld = KAVCSzHashGetValue(pSection, kHideKey);
    Text kept(strdup(szOld ? szOld : kFalse));
    if (!kept) SNAP_FAIL(ERR_OUT_OF_MEMORY, None, "Out of memory");
    return kept;
}

// The snapshot's path into szSnapPath (kPathMax bytes), its directory made when missing:
// false when the directory cannot be had.
bool SnapshotPathFor(const char *szVolName, const char *szSnapName, char *szSnapPath) {
    if (KAVIVolumeSnapGetOrCreateSnapDir(szVolName, szSnapPath, kavi::snapshot::kPathMax, 1) != 1) {
        return false;
    }
    kavi::snapshot::AppendInto(szSnapPath, kavi::snapshot::kPathMax, "/%s", szSnapName);
    return true;
}

// The single set's write under the held lock: the section read whole, the value set,
// the section written whole. The old "hide" value goes to *pKept when asked for.
int SetInSection(const char *szPath, const char *szVolName, const char *szSnapName,
                 const char *szAttr, const char *szValue, kavi::snapshot::HashHolder &section,
                 Text *pKept) {
    if (KAVCFileGetSection(szPath, szSnapName, section.address()) <= 0) {
        SNAP_LOG_ERR("Failed to get volume(%s) snapshot(%s) section ", szVolName, szSnapName);
        return -1;
    }
    // The revert needs the old value after the hash has taken the new one.
    if (pKept && !(*pKept = KeepHide(section.get()))) return -1;
    if (KAVCSzHashSetValue(section.address(), szAttr, szValue) < 0 ||
        KAVCFileSetSection(szPath, szSnapName, 0, section.get(), nullptr) <= 0) {
        SNAP_LOG_ERR("Failed to set key-value to volume(%s) snapshot(%s) section ", szVolName,
                     szSnapName);
        return -1;
    }
    return 0;
}

// The single set of "hide" once recorded: the subvolume follows, or the record goes back.
int HideFollows(const char *szPath, const char *szVolName, const char *szSnapName, int iHide,
                const char *szKept) {
    char szSnapPath[kavi::snapshot::kPathMax];
    if (SnapshotPathFor(szVolName, szSnapName, szSnapPath)) {
        if (KAVIBtrfsSubvolHideAttrSet(szSnapPath, iHide) >= 0) return 0;
        SNAP_LOG_ERR("Failed to set subvolume hide attribute on [%s] ", szSnapPath);
    } else {
        SNAP_LOG_ERR("Failed to get snapshot directory ");
    }
    if (KAVCFileSetSectionValue(szPath, szSnapName, kHideKey, szKept) != 0) {
        SNAP_LOG_ERR("Failed to revert volume(%s) snapshot(%s) hide attribute to %s ", szVolName,
                     szSnapName, szKept);
    }
    return -1;
}

// The multi-set's merge in memory: nothing reaches the file or the subvolume before every
// key is in. *piHide is the new hidden state, -1 when the set has no "hide".
int MergeInto(KAVCSzHash **ppSection, const KAVCSzHash *pAttrHash, const KAVCSzList *pKeys,
              int *piHide, Text *pKept) {
    *piHide = -1;
    for (int i = 0; i < pKeys->nItem; ++i) {
        const char *szKey = KAVCSzListGet(pKeys, i);
        const char *szValue = KAVCSzHashGetValue(pAttrHash, szKey);
        if (!strcmp(szKey, kHideKey)) {
            *piHide = kavi::snapshot::HideFlag(szValue);
            if (*piHide < 0) {
                SNAP_FAIL(ERR_BAD_ARGUMENT, None,
                          "Snapshot attr set: value of hide should be true or false");
                return -1;
            }
            if (!(*pKept = KeepHide(*ppSection))) return -1;
        }
        if (KAVCSzHashSetValue(ppSection, szKey, szValue) < 0) return -1;
    }
    return 0;
}

// A multi-set's working storage: the section as read, then merged, and the caller's keys.
struct MultiSetWork {
    kavi::snapshot::HashHolder section{KAVCSzHashAlloc(kHashSize)};
    kavi::snapshot::ListHolder keys{KAVCSzListAlloc(1024)};
};

// The input set is the caller's and needs no lock: its keys are listed and checked before
// anything is created, locked or written.
int PrepareMultiSet(const char *szVolName, const char *szSnapName, const KAVCSzHash *pAttrHash,
                    MultiSetWork *pWork) {
    if (!pWork->section || !pWork->keys) return -1;
    if (KAVCSzHashEnumKey(pAttrHash, pWork->keys.address()) < 0) {
        SNAP_LOG_ERR("Failed to enum attributes key of volume(%s) snapshot(%s) ", szVolName,
                     szSnapName);
        return -1;
    }
    SNAP_CHECK(Logged, {kavi::snapshot::IsSafeAttrs(pAttrHash, pWork->keys.get()),
                        "IsSafeAttrs(pAttrHash)"});
    return 0;
}

// The multi-set's write under the held lock. With "hide" the subvolume goes first, and a
// section that cannot be written sets it back.
int MultiSetInSection(const char *szPath, const char *szVolName, const char *szSnapName,
                      const KAVCSzHash *pAttrHash, MultiSetWork *pWork) {
    kavi::snapshot::HashHolder &section = pWork->section;
    if (KAVCFileGetSection(szPath, szSnapName, section.address()) <= 0) return -1;
    Text kept;
    int iHide = -1;
    if (MergeInto(section.address(), pAttrHash, pWork->keys.get(), &iHide, &kept) < 0) return -1;
    if (iHide < 0) {
        return KAVCFileSetSection(szPath, szSnapName, 0, section.get(), kLineFormat) > 0 ? 0 : -1;
    }
    char szSnapPath[kavi::snapshot::kPathMax];
    if (!SnapshotPathFor(szVolName, szSnapName, szSnapPath)) return -1;
    if (KAVIBtrfsSubvolHideAttrSet(szSnapPath, iHide) < 0) return -1;
    if (KAVCFileSetSection(szPath, szSnapName, 0, section.get(), kLineFormat) > 0) return 0;
    if (KAVIBtrfsSubvolHideAttrSet(szSnapPath, kavi::snapshot::IsHidden(kept.get()) ? 1 : 0) < 0) {
        SNAP_LOG_ERR("Failed to revert snapshot(%s) to hide(%s) ", szSnapName, kept.get());
    }
    return -1;
}

// The onMissing of a metadata step: a file not reached logs szUnreached (a format taking
// the volume) over the lookup's error state; a file without the section sets iCode. Both
// report at the caller's line.
auto MissingReport(int iLine, const char *szUnreached, const char *szVolName, int iCode) {
    return [=](int found) {
        if (found < 0) {
            kavi::snapshot::Fail(kavi::snapshot::Outcome::Keep(kavi::snapshot::Suffix::Before),
                                 kModule, iLine, szUnreached, szVolName);
        } else {
            kavi::snapshot::Fail(iCode, kModule, iLine, nullptr);
        }
        return -1;
    };
}

}  // namespace

namespace kavi::snapshot {

int MultiSetHeld(const char *szMetaPath, const char *szVolName, const char *szSnapName,
                 const KAVCSzHash *pAttrHash) {
    MultiSetWork work;
    if (PrepareMultiSet(szVolName, szSnapName, pAttrHash, &work) < 0) return -1;
    return MultiSetInSection(szMetaPath, szVolName, szSnapName, pAttrHash, &work);
}

}  // namespace kavi::snapshot

extern "C" {

int KAVIVolumeSnapAttrGet(const char *szVolName, const char *szSnapName, const char *szAttr,
                          char *szValue, size_t cbValue) {
    return SNAP_GUARD(-1, [&]() -> int {
        SNAP_CHECK(Logged, {nullptr != szVolName, "((void *)0) != szVolName"},
                   {kavi::snapshot::IsSafeName(szVolName), "IsSafeName(szVolName)"},
                   {nullptr != szSnapName, "((void *)0) != szSnapName"},
                   {kavi::snapshot::IsSafeName(szSnapName), "IsSafeName(szSnapName)"},
                   {nullptr != szAttr, "((void *)0) != szAttr"},
                   {nullptr != szValue, "NULL != szValue"});

        auto missing = [&](int) {
            SNAP_LOG_ERR("Failed to access metadata file on volume [%s] ", szVolName);
            return -1;
        };
        return SNAP_META_STEP(szVolName, false, Read, missing, [&](const char *szPath) {
            if (KAVCFileGetSectionValue(szPath, szSnapName, szAttr, szValue, cbValue) >= 0)
                return 0;
            // An absent section or key is an ordinary answer that callers test for.
            int code = KAVCErrGet();
            if (code != ERR_SECTION_NOT_FOUND && code != ERR_KEY_NOT_FOUND) {
                SNAP_LOG("Failed to get section [%s] attr [%s], errno=0x%X", szSnapName, szAttr,
                         code);
            }
            return -1;
        });
    });
}

int KAVIVolumeSnapAttrSet(const char *szVolName, const char *szSnapName, const char *szAttr,
                          const char *szValue) {
    return SNAP_GUARD(-1, [&]() -> int {
        SNAP_CHECK(Logged, {nullptr != szVolName, "((void *)0) != szVolName"},
                   {kavi::snapshot::IsSafeName(szVolName), "IsSafeName(szVolName)"},
                   {nullptr != szSnapName, "((void *)0) != szSnapName"},
                   {kavi::snapshot::IsSafeName(szSnapName), "IsSafeName(szSnapName)"},
                   {kavi::snapshot::IsSectionName(szSnapName), "IsSectionName(szSnapName)"},
                   {nullptr != szAttr, "((void *)0) != szAttr"},
                   {kavi::snapshot::IsKeyName(szAttr), "IsSafeAttrKey(szAttr)"},
                   {nullptr != szValue, "NULL != szValue"},
                   {kavi::snapshot::IsSafeAttrValue(szValue), "IsSafeAttrValue(szValue)"});

        kavi::snapshot::HashHolder section(KAVCSzHashAlloc(kHashSize));
        if (!section) {
            SNAP_LOG("KAVCSzHashAlloc failed");
            return -1;
        }
        auto missing = [&](int) {
            SNAP_LOG_ERR("Failed to access metadata file on volume [%s]", szVolName);
            return -1;
        };
        // The lock is taken inside the step: a bad "hide" value is refused without it.
        return SNAP_META_STEP(szVolName, true, None, missing, [&](const char *szPath) {
            const bool blHideKey = !strcmp(szAttr, kHideKey);
            const int iHide = blHideKey ? kavi::snapshot::HideFlag(szValue) : 0;
            if (iHide < 0) {
                SNAP_LOG("Snapshot attr set: value of hide should be true or false");
                return -1;
            }
            kavi::core::MetaLock lock(KAVIVolumeSnapLockMetaFile, kModule, szVolName);
            if (lock.acquire(true, __LINE__) < 0) return -1;
            Text kept;
            if (SetInSection(szPath, szVolName, szSnapName, szAttr, szValue, section,
                             blHideKey ? &kept : nullptr) < 0) {
                return -1;
            }
            return blHideKey ? HideFollows(szPath, szVolName, szSnapName, iHide, kept.get()) : 0;
        });
    });
}

int KAVIVolumeSnapAttrDelete(const char *szVolName, const char *szSnapName, const char *szAttr) {
    return SNAP_GUARD(-1, [&]() -> int {
        SNAP_CHECK(Silent, nullptr != szVolName && nullptr != szSnapName && nullptr != szAttr,
                   kavi::snapshot::IsSafeName(szVolName), kavi::snapshot::IsSafeName(szSnapName));

        kavi::snapshot::HashHolder section(KAVCSzHashAlloc(512));
        if (!section) return -1;
        auto missing = MissingReport(__LINE__, "Meta file of volume[%s] doesn't exist ", szVolName,
                                     ERR_BAD_ARGUMENT);
        return SNAP_META_STEP(szVolName, false, Write, missing, [&](const char *szPath) {
            int rc = KAVCFileGetSection(szPath, szSnapName, section.address());
            if (rc < 0) {
                SNAP_LOG_ERR("Failed to get volume [%s] metafile section [%s] ", szVolName,
                             szSnapName);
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
                SNAP_LOG_ERR("Failed to delete volume [%s] snapshot [%s] attr [%s] ", szVolName,
                             szSnapName, szAttr);
                return -1;
            }
            return 0;
        });
    });
}

int KAVIVolumeSnapAttrList(const char *szVolName, const char *szSnapName, KAVCSzHash **ppHash) {
    return SNAP_GUARD(-1, [&]() -> int {
        SNAP_CHECK(Silent, nullptr != szVolName && nullptr != szSnapName && nullptr != ppHash,
                   kavi::snapshot::IsSafeName(szVolName), kavi::snapshot::IsSafeName(szSnapName));

        auto missing = MissingReport(__LINE__, "Failed to access metadata file on volume [%s] ",
                                     szVolName, ERR_SECTION_NOT_FOUND);
        // A missing section adds nothing and is no failure.
        return SNAP_META_STEP(szVolName, false, Read, missing, [&](const char *szPath) {
            return KAVCFileGetSection(szPath, szSnapName, ppHash) < 0 ? -1 : 0;
        });
    });
}

int KAVIVolumeSnapAttrMultiSet(const char *szVolName, const char *szSnapName,
                               const KAVCSzHash *pAttrHash) {
    return SNAP_GUARD(-1, [&]() -> int {
        SNAP_CHECK(Logged, {nullptr != szVolName, "((void *)0) != szVolName"},
                   {kavi::snapshot::IsSafeName(szVolName), "IsSafeName(szVolName)"},
                   {nullptr != szSnapName, "((void *)0) != szSnapName"},
                   {kavi::snapshot::IsSafeName(szSnapName), "IsSafeName(szSnapName)"},
                   {kavi::snapshot::IsSectionName(szSnapName), "IsSectionName(szSnapName)"},
                   {nullptr != pAttrHash, "0 != pAttrHash"});

        MultiSetWork work;
        if (PrepareMultiSet(szVolName, szSnapName, pAttrHash, &work) < 0) return -1;
        return SNAP_META_STEP(
            szVolName, true, Write, [](int) { return -1; },
            [&](const char *szPath) {
                return MultiSetInSection(szPath, szVolName, szSnapName, pAttrHash, &work);
            });
    });
}

}  // extern "C"
