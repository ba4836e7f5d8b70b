// SPDX-License-Identifier: LGPL-2.1-or-later
// Names and paths of the library: the one place where they are formed (see snapshot_names.h
// for what callers may rely on). Tests keep a mirror of the few they need and check it
// against these.
#include "snapshot_names.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <cctype>

namespace kavi::snapshot {

namespace {

constexpr char kSysLockSuffix[] = "volumesnap_sys_lock";

// Formats within the first cbLimit bytes of a Path; notes a cut.
__attribute__((format(printf, 2, 3))) Path Format(size_t cbLimit, const char *szFormat, ...) {
    Path p;
    va_list ap;
    va_start(ap, szFormat);
    int n = vsnprintf(p.sz, cbLimit, szFormat, ap);
    va_end(ap);
    p.blCut = n < 0 || static_cast<size_t>(n) >= cbLimit;
    return p;
}

}  // namespace

Path VolumePath(const char *szVolName) { return Format(kPathMax, "/%s", szVolName); }

Path VolumeDirPath(const char *szVolName, const char *szDir) {
    return Format(kPathMax, "/%s/%s", szVolName, szDir);
}

Path SnapDirPath(const char *szVolName) { return VolumeDirPath(szVolName, kSnapDirName); }

Path MetaFilePath(const char *szSnapDir, const char *szVolName) {
    return Format(kPathMax, "%s/@%s.meta", szSnapDir, szVolName);
}

Path EntryPath(const char *szDir, const char *szName) {
    return Format(kPathMax, "%s/%s", szDir, szName);
}

Path RemovalEntryPath(const char *szSubVolDir, const char *szName) {
    return Format(kSubVolPathMax, "/%s/%s", szSubVolDir, szName);
}

Path MoveAsidePath(const char *szPath, time_t tNow) {
    return Format(kMoveAsideMax, "%s.%ld", szPath, static_cast<long>(tNow));
}

Path DeletedDirPath(const char *szMountPath) {
    return Format(kPathMax, "%s/%s", szMountPath, kDeletedDirName);
}

Path ParkTemplate(const char *szDelDir) { return Format(kPathMax, "%s/XXXXXX", szDelDir); }

Path TempCopyPattern(const char *szMetaPath) { return Format(kPathMax, "%s.XXXXXX", szMetaPath); }

bool IsTempCopyName(std::string_view base, std::string_view name) {
    if (name.size() != base.size() + 1 + kTempSuffixLen || name.substr(0, base.size()) != base ||
        name[base.size()] != '.') {
        return false;
    }
    for (char c : name.substr(base.size() + 1)) {
        if (!isalnum(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

Path ReplacementTemplate(const char *szPath) { return Format(kPathMax, "%s.new-XXXXXX", szPath); }

Path UntrustedAsidePath(const char *szPath, time_t tNow, long lPid, int iTry) {
    return Format(kPathMax, "%s.untrusted-%ld-%ld-%d", szPath, static_cast<long>(tNow), lPid, iTry);
}

Path MetaLockPath(const char *szVolName) {
    return Format(kLockPathMax, "%s/%s.lock", kMetaLockDir, szVolName);
}

Path SysLockLockPath(const char *szVolName) {
    return Format(kPathMax, "%s/%s.%s", kRunLockDir, szVolName, kSysLockSuffix);
}

Path SysLockFilePath(const char *szVolName) {
    return Format(kPathMax, "%s/%s.%s", kRunTmpDir, szVolName, kSysLockSuffix);
}

void FormatSnapName(const struct tm *pUtc, char *szName, size_t cbName) {
    strftime(szName, cbName, kSnapNameFormat, pUtc);
}

bool ParseSnapName(const char *szSnapName, time_t *pTime) {
    struct tm tmName = {};
    if (strptime(szSnapName, kSnapNameFormat, &tmName) == nullptr) return false;
    *pTime = timegm(&tmName);
    return true;
}

}  // namespace kavi::snapshot
