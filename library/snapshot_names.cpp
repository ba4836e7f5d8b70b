// SPDX-License-Identifier: LGPL-2.1-or-later
// Names and paths of the library: the platform's layout in the library's bounded buffers,
// and the library's own derived names (see snapshot_names.h for what callers may rely on).
// Tests keep a mirror of the few they need and check it against these.
#include "snapshot_names.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <cctype>

namespace kavi::snapshot {

namespace {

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

// A place of the platform's layout within the first cbLimit bytes of a Path.
Path Place(int iKind, const char *szVolName, size_t cbLimit) {
    Path p;
    const int n = KAVILayoutPath(iKind, szVolName, p.sz, cbLimit);
    p.blCut = n < 0 || static_cast<size_t>(n) >= cbLimit;
    return p;
}

// The file name of a place, to join to a directory the caller formed already.
Path PlaceName(int iKind, const char *szVolName) {
    Path p;
    const int n = KAVILayoutName(iKind, szVolName, p.sz, kPathMax);
    p.blCut = n < 0 || static_cast<size_t>(n) >= kPathMax;
    return p;
}

}  // namespace

Path VolumePath(const char *szVolName) { return Place(KAVI_LAYOUT_VOLUME, szVolName, kPathMax); }

Path VolumeDirPath(const char *szVolName, const char *szDir) {
    const Path root = VolumePath(szVolName);
    Path p = Format(kPathMax, "%s/%s", root.c_str(), szDir);
    p.blCut = p.blCut || root.blCut;
    return p;
}

Path SnapDirPath(const char *szVolName) { return Place(KAVI_LAYOUT_SNAP_DIR, szVolName, kPathMax); }

Path MetaFilePath(const char *szSnapDir, const char *szVolName) {
    const Path name = PlaceName(KAVI_LAYOUT_META_FILE, szVolName);
    Path p = Format(kPathMax, "%s/%s", szSnapDir, name.c_str());
    p.blCut = p.blCut || name.blCut;
    return p;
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
    return Place(KAVI_LAYOUT_META_LOCK, szVolName, kLockPathMax);
}

Path SysLockLockPath(const char *szVolName) {
    return Place(KAVI_LAYOUT_SYS_LOCK_LOCK, szVolName, kPathMax);
}

Path SysLockFilePath(const char *szVolName) {
    return Place(KAVI_LAYOUT_SYS_LOCK_FILE, szVolName, kPathMax);
}

void FormatSnapName(const struct tm *pUtc, char *szName, size_t cbName) {
    struct tm utc = *pUtc;  // timegm normalises its argument
    KAVISnapNameFormat(timegm(&utc), szName, cbName);
}

bool ParseSnapName(const char *szSnapName, time_t *pTime) {
    return KAVISnapNameParse(szSnapName, pTime) == 1;
}

}  // namespace kavi::snapshot
