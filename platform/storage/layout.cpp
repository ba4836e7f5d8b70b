// SPDX-License-Identifier: LGPL-2.1-or-later
// The volume's layout and the snapshot names (kavilayout.h): every name and path of the
// snapshot system is formed here, from one table of places.
//
// Invariants: each call is a pure function of its arguments (no disk, no state); a path is
// always its place's directory, "/" and its name, so KAVILayoutPath and KAVILayoutName never
// disagree; a text that does not fit is cut and terminated, and the result says so.
#include <kavilayout.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <iterator>

#include "storage_internal.h"

namespace {

constexpr char kModule[] = "layout";

// Where a place lies and how its name is made of the volume name.
enum class Under { Root, Volume, SnapDir, MetaLockDir, RunLockDir, RunDir };
struct Place {
    Under under;
    const char *prefix;  // before the volume name in the name; nullptr: a fixed name
    const char *suffix;  // after it, or the fixed name
};

// Indexed by KAVI_LAYOUT_*.
constexpr Place kPlaces[] = {
    {Under::Root, "", ""},                             // VOLUME
    {Under::Volume, nullptr, KAVI_SNAP_DIR_NAME},      // SNAP_DIR
    {Under::SnapDir, "@", ".meta"},                    // META_FILE
    {Under::SnapDir, "@", ".policy"},                  // POLICY_FILE
    {Under::SnapDir, "@", ".replica-deleted"},         // REPLICA_DELETED_FILE
    {Under::Volume, nullptr, KAVI_DELETED_DIR_NAME},   // DELETED_DIR
    {Under::Volume, nullptr, KAVI_STAGING_DIR_NAME},   // STAGING_DIR
    {Under::MetaLockDir, "", ".lock"},                 // META_LOCK
    {Under::RunLockDir, "", ".volumesnap_sys_lock"},   // SYS_LOCK_LOCK
    {Under::RunDir, "", ".volumesnap_sys_lock"},       // SYS_LOCK_FILE
    {Under::RunLockDir, "", ".replica_receive.lock"},  // RECEIVE_LOCK
    {Under::RunLockDir, "", ".replica_deleted.lock"},  // REPLICA_DELETED_LOCK
};

// snprintf's results: the whole length, or -1 when the format itself fails.
__attribute__((format(printf, 3, 4))) int Format(char *szBuf, size_t cbBuf, const char *szFormat,
                                                 ...) {
    va_list ap;
    va_start(ap, szFormat);
    const int n = vsnprintf(szBuf, cbBuf, szFormat, ap);
    va_end(ap);
    if (n < 0) szBuf[0] = '\0';
    return n;
}

int FormatName(const Place &p, const char *szVol, char *szBuf, size_t cbBuf) {
    if (p.prefix == nullptr) return Format(szBuf, cbBuf, "%s", p.suffix);
    return Format(szBuf, cbBuf, "%s%s%s", p.prefix, szVol, p.suffix);
}

int FormatPath(const Place &p, const char *szVol, char *szBuf, size_t cbBuf) {
    const char *name = p.prefix ? szVol : p.suffix;
    const char *pre = p.prefix ? p.prefix : "", *post = p.prefix ? p.suffix : "";
    switch (p.under) {
        case Under::Root:
            return Format(szBuf, cbBuf, "/%s%s%s", pre, name, post);
        case Under::Volume:
            return Format(szBuf, cbBuf, "/%s/%s%s%s", szVol, pre, name, post);
        case Under::SnapDir:
            return Format(szBuf, cbBuf, "/%s/%s/%s%s%s", szVol, KAVI_SNAP_DIR_NAME, pre, name,
                          post);
        case Under::MetaLockDir:
            return Format(szBuf, cbBuf, "%s/%s%s%s", KAVI_META_LOCK_DIR, pre, name, post);
        case Under::RunLockDir:
            return Format(szBuf, cbBuf, "%s/%s%s%s", KAVI_RUN_LOCK_DIR, pre, name, post);
        case Under::RunDir:
            return Format(szBuf, cbBuf, "%s/%s%s%s", KAVI_RUN_DIR, pre, name, post);
    }
    return -1;
}

bool KnownKind(int iKind) { return iKind >= 0 && iKind < static_cast<int>(std::size(kPlaces)); }

bool Digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

extern "C" {

int KAVILayoutPath(int iKind, const char *szVolName, char *szBuf, size_t cbBuf) {
    STORAGE_CHECK(KnownKind(iKind) && szVolName && szBuf && cbBuf > 0);
    return FormatPath(kPlaces[iKind], szVolName, szBuf, cbBuf);
}

int KAVILayoutName(int iKind, const char *szVolName, char *szBuf, size_t cbBuf) {
    STORAGE_CHECK(KnownKind(iKind) && szVolName && szBuf && cbBuf > 0);
    return FormatName(kPlaces[iKind], szVolName, szBuf, cbBuf);
}

int KAVILayoutSnapPath(const char *szVolName, const char *szSnapName, char *szBuf, size_t cbBuf) {
    STORAGE_CHECK(szVolName && szSnapName && szBuf && cbBuf > 0);
    return Format(szBuf, cbBuf, "/%s/%s/%s", szVolName, KAVI_SNAP_DIR_NAME, szSnapName);
}

int KAVISnapNameFormat(time_t tWhen, char *szName, size_t cbName) {
    STORAGE_CHECK(szName && cbName > 0);
    struct tm utc = {};
    if (gmtime_r(&tWhen, &utc) == nullptr ||
        strftime(szName, cbName, KAVI_SNAP_NAME_FORMAT, &utc) == 0) {
        szName[0] = '\0';
        STORAGE_FAIL(ERR_OUT_OF_RANGE);
        return -1;
    }
    return 0;
}

int KAVISnapNameParse(const char *szName, time_t *pTime) {
    STORAGE_CHECK(szName && pTime);
    struct tm utc = {};
    if (strptime(szName, KAVI_SNAP_NAME_FORMAT, &utc) == nullptr) return 0;
    *pTime = timegm(&utc);
    return 1;
}

int KAVISnapNameHasShape(const char *szName) {
    static constexpr char kShape[] = "GMT-dddd.dd.dd-dd.dd.dd";
    static_assert(sizeof(kShape) - 1 == KAVI_SNAP_NAME_LEN);
    if (szName == nullptr) return 0;
    size_t i = 0;
    for (; i < KAVI_SNAP_NAME_LEN; ++i) {
        const char c = szName[i];
        if (kShape[i] == 'd' ? !Digit(c) : c != kShape[i]) return 0;  // a NUL ends it here
    }
    return szName[i] == '\0' ? 1 : 0;
}

const char *KAVIBtrfsToolPath(void) {
    static const char *const kPaths[] = {KAVI_BTRFS_TOOL, "/usr/sbin/btrfs", "/usr/bin/btrfs"};
    const int saved = errno;
    const char *found = kPaths[0];
    for (const char *p : kPaths) {
        if (access(p, X_OK) == 0) {
            found = p;
            break;
        }
    }
    errno = saved;
    return found;
}

}  // extern "C"
