// SPDX-License-Identifier: LGPL-2.1-or-later
// Default attributes, the size attribute and a snapshot's subvolume information.
// One of the files of the snapshot_utils module, whose log lines carry that module's name.
#include <errno.h>
#include <fcntl.h>
#include <kavistorage.h>
#include <kavivolumesnapshot.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <vector>

#include "snapshot_internal.h"

namespace {

// Fills in missing snapshot attributes, reads a snapshot's size and loads subvolume information
// into a caller's hash. The attribute defaults are added key by key to the caller's own set, and
// the calling program's name is read only if that set lacks it. The size arrives as attribute text
// and must pass a strict parser before the caller's output is written. Subvolume information is
// reached through a volume and snapshot name, which are turned into a path and handed to the
// path-based helper. No state is kept between calls.
constexpr char kModule[] = "snapshot_utils";

using kavi::snapshot::kPathMax;

// "%llu" without its surprises: a sign or an out-of-range value is no size.
bool ParseSize(const char *szText, unsigned long long *pValue) {
    const char *p = szText;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    // At most one plus sign is skipped, and a digit must follow: "+42" gives 42, while "+-42" and
    // an empty text are refused. Without the digit test strtoull would accept "-1" and wrap it to
    // the largest value.
    if (*p == '+') ++p;
    if (*p < '0' || *p > '9') return false;
    // strtoull returns the largest value both for that number itself and on overflow, so only
    // errno tells them apart, and it must be cleared first. 18446744073709551615 passes;
    // 18446744073709551616 is refused.
    errno = 0;
    char *end = nullptr;
    // Conversion stops at the first non-digit, so "4096" followed by a newline still gives 4096.
    unsigned long long value = strtoull(p, &end, 10);
    if (errno == ERANGE) return false;
    *pValue = value;
    return true;
}

// The calling program's name, the first element of its argument vector (it ends at its
// null byte), into *pProgram. -1 with ERR_SYSTEM reported.
int ReadProgram(kavi::snapshot::Text *pProgram) {
    kavi::snapshot::File fp(fopen(kavi::snapshot::kCmdlinePath, "re"));
    if (!fp) {
        SNAP_FAIL(ERR_SYSTEM, None, "Failed to open %s, errno:%d %m\n",
                  kavi::snapshot::kCmdlinePath, errno);
        return -1;
    }
    char *szLine = nullptr;
    size_t cbLine = 0;
    ssize_t n = getdelim(&szLine, &cbLine, '\n', fp.get());
    // The buffer is handed over before the result is tested, because getdelim may have allocated
    // it even when it fails.
    pProgram->reset(szLine);
    // getdelim also returns -1 at end of file with nothing read, so an empty file counts as a
    // failure.
    if (n < 0) {
        SNAP_FAIL(ERR_SYSTEM, None, "Failed to read %s, errno:%d %m\n",
                  kavi::snapshot::kCmdlinePath, errno);
        return -1;
    }
    return 0;
}

}  // namespace

namespace kavi::snapshot {

int FillSubvolInfoAt(const char *szSnapPath, KAVCSzHash **ppHash) {
    int ret = KAVISnapFillSubvolInfoWithPath(szSnapPath, ppHash);
    // A failure is only logged here; the callee's result goes back unchanged.
    if (ret < 0) SNAP_LOG_ERR("Failed to fill subvol info by path[%s]", szSnapPath);
    return ret;
}

}  // namespace kavi::snapshot

extern "C" {

// ---- Default attributes and the size attribute ----

int KAVIVolumeSnapDefaultAttr(KAVCSzHash **ppHash) {
    return SNAP_GUARD(-1, [&]() -> int {
        // Not part of the caller's contract, but a null set must not crash the caller.
        SNAP_CHECK(Silent, nullptr != ppHash && nullptr != *ppHash);

        // Tells a changed set (1) from one that already had every key (0). Keys added before a
        // later step fails stay in the set.
        bool blAdded = false;
        if (!KAVCSzHashGetValue(*ppHash, "take-by")) {
            kavi::snapshot::Text szProgram;
            if (ReadProgram(&szProgram) < 0) return -1;
            if (KAVCSzHashSetValue(ppHash, "take-by", szProgram.get()) < 0) return -1;
            blAdded = true;
        }
        if (!KAVCSzHashGetValue(*ppHash, "lock")) {
            if (KAVCSzHashSetValue(ppHash, "lock", "true") < 0) return -1;
            blAdded = true;
        }
        if (!KAVCSzHashGetValue(*ppHash, "desc")) {
            if (KAVCSzHashSetValue(ppHash, "desc", "") < 0) return -1;
            blAdded = true;
        }
        // A value the caller supplied is validated, not replaced; only a missing one gets the
        // default.
        const char *szHide = KAVCSzHashGetValue(*ppHash, kavi::snapshot::kHideKey);
        if (!szHide) {
            if (KAVCSzHashSetValue(ppHash, kavi::snapshot::kHideKey, "false") < 0) return -1;
            blAdded = true;
        } else if (kavi::snapshot::HideFlag(szHide) < 0) {
            SNAP_SET_ERR(ERR_BAD_ARGUMENT);
            return -1;
        }
        return blAdded ? 1 : 0;
    });
}

int KAVIVolumeGetSnapSize(const char *szVolName, const char *szSnapshot,
                          unsigned long long *ullSnapshotSize) {
    return SNAP_GUARD(-1, [&]() -> int {
        SNAP_CHECK(Logged, {nullptr != szVolName, "((void *)0) != szVolName"},
                   {kavi::snapshot::IsSafeName(szVolName), "IsSafeName(szVolName)"},
                   {nullptr != szSnapshot, "((void *)0) != szSnapshot"},
                   {kavi::snapshot::IsSafeName(szSnapshot), "IsSafeName(szSnapshot)"},
                   {NULL != ullSnapshotSize, "NULL != ullSnapshotSize"});

        char szValue[1024] = {};
        if (KAVIVolumeSnapAttrGet(szVolName, szSnapshot, "snap_size", szValue, sizeof(szValue)) <
            0) {
            SNAP_LOG_ERR("Failed to get snapshot size attr for [%s].", szSnapshot);
            return -1;
        }
        // Parsed into a local, so the caller's variable keeps its old value on failure.
        unsigned long long ullSize = 0;
        if (!ParseSize(szValue, &ullSize)) {
            SNAP_LOG("Failed to convert str(%s)", szValue);
            return -1;
        }
        *ullSnapshotSize = ullSize;
        return 0;
    });
}

// ---- Subvolume information ----

int VolumeSnapFillSubvolInfo(const char *szVolName, const char *szSnapName, KAVCSzHash **ppHash) {
    return SNAP_GUARD(-1, [&]() -> int {
        SNAP_CHECK(Logged, {nullptr != szVolName, "((void *)0) != szVolName"},
                   {kavi::snapshot::IsSafeName(szVolName), "IsSafeName(szVolName)"},
                   {nullptr != szSnapName, "((void *)0) != szSnapName"},
                   {kavi::snapshot::IsSafeName(szSnapName), "IsSafeName(szSnapName)"},
                   {NULL != ppHash, "NULL != ppHash"});

        char szDir[kPathMax];
        // Only 1 is success; a result of 0 is refused like a negative one.
        if (KAVIVolumeSnapGetOrCreateSnapDir(szVolName, szDir, sizeof(szDir), 0) != 1) {
            SNAP_LOG("Failed to get volume snapshot path");
            return -1;
        }
        // The temporary path lives until the full expression ends, so its c_str() stays valid
        // throughout the call.
        return kavi::snapshot::FillSubvolInfoAt(
            kavi::snapshot::EntryPath(szDir, szSnapName).c_str(), ppHash);
    });
}

}  // extern "C"
