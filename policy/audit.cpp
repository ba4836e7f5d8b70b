// SPDX-License-Identifier: LGPL-2.1-or-later
// The consistency audit of a volume: its records (sections of the metadata file), the
// subvolumes of its snapshot directory and their hidden state, compared through the
// snapshot library's public calls and the storage platform. It changes nothing.
//
// Invariants: the whole audit runs inside one read hold of the volume's metadata lock, so
// a deletion (which holds it for writing from its rewrite until its subvolumes are gone)
// is seen either before or after, never half done. A subvolume whose read-only flag cannot
// be read counts as a snapshot (adopted by a repair, never destroyed).
#include "audit.h"

#include <dirent.h>
#include <errno.h>
#include <kavistorage.h>
#include <string.h>

#include <algorithm>
#include <kavicore.hpp>
#include <memory>
#include <new>
#include <set>

#include "meta_lock.h"

namespace kavi::audit {

namespace {

constexpr char kModule[] = "policy_audit";

struct DirClose {
    void operator()(DIR *d) const { closedir(d); }
};

// The record's "hide" says hidden; absent means shown. False on failure.
bool RecordHidden(const char *szVolName, const std::string &name, bool *pHidden) {
    char value[16] = "";
    if (KAVIVolumeSnapAttrGet(szVolName, name.c_str(), "hide", value, sizeof(value)) < 0) {
        if (KAVCErrGet() != ERR_KEY_NOT_FOUND) return false;
        value[0] = '\0';
    }
    *pHidden = strcmp(value, "true") == 0;
    return true;
}

// A subvolume's read-only flag; unreadable counts as read-only (see the invariants).
bool ReadOnly(const char *szPath) {
    kavi::Hash info(KAVCSzHashAlloc(16));
    if (!info || KAVISnapFillSubvolInfoWithPath(szPath, info.address()) < 0) return true;
    const char *ro = KAVCSzHashGetValue(info.get(), KAVI_SUBVOL_KEY_READONLY);
    return ro == nullptr || strcmp(ro, "false") != 0;
}

// The finding of one name, recorded or not; false on failure.
bool Classify(const char *szVolName, const std::string &name, bool recorded, const char **pKind) {
    *pKind = nullptr;
    char path[KAVI_VOLUME_PATH_MAX];
    const bool subvol = KAVIVolumeSnapGetSnapPath(szVolName, name.c_str(), path, sizeof(path)) == 1;
    if (!recorded) {
        if (subvol)
            *pKind =
                ReadOnly(path) ? KAVI_AUDIT_SUBVOL_WITHOUT_RECORD : KAVI_AUDIT_UNFINISHED_TRANSFER;
        return true;
    }
    if (!subvol) {
        *pKind = KAVI_AUDIT_RECORD_WITHOUT_SUBVOL;
        return true;
    }
    bool hidden = false;
    if (!RecordHidden(szVolName, name, &hidden)) return false;
    const int state = KAVIBtrfsSubvolHideAttrGet(path);
    if (state < 0) return false;
    if (hidden && state == 0) *pKind = KAVI_AUDIT_SUBVOL_SHOWN;
    if (!hidden && state == 1) *pKind = KAVI_AUDIT_SUBVOL_HIDDEN;
    return true;
}

bool RecordedNames(const char *szVolName, std::set<std::string> *pNames) {
    kavi::List list(KAVCSzListAlloc(512));
    if (!list || KAVIVolumeSnapList(szVolName, list.address()) < 0) return false;
    for (const std::string &n : kavi::Items(list.get())) pNames->insert(n);
    return true;
}

// The entries of the snapshot directory that are not records (subvolumes or not).
bool OtherEntries(const char *szVolName, const std::set<std::string> &recorded,
                  std::set<std::string> *pNames) {
    char dir[KAVI_VOLUME_PATH_MAX];
    if (KAVIVolumeSnapGetOrCreateSnapDir(szVolName, dir, sizeof(dir), 0) != 1) return false;
    std::unique_ptr<DIR, DirClose> d(opendir(dir));
    // No snapshot directory: no metadata file either, so nothing to compare.
    if (!d) return errno == ENOENT && recorded.empty();
    while (const struct dirent *e = readdir(d.get())) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..") || recorded.count(e->d_name))
            continue;
        if (e->d_type == DT_DIR || e->d_type == DT_UNKNOWN) pNames->insert(e->d_name);
    }
    return true;
}

bool AuditLocked(const char *szVolName, std::vector<Finding> *pFindings) {
    std::set<std::string> recorded, others;
    if (!RecordedNames(szVolName, &recorded)) return false;
    if (!OtherEntries(szVolName, recorded, &others)) {
        SetErr(KAVCErrGet(), __LINE__);
        return false;
    }
    std::vector<std::pair<std::string, bool>> names;
    for (const std::string &n : recorded) names.emplace_back(n, true);
    for (const std::string &n : others) names.emplace_back(n, false);
    std::sort(names.begin(), names.end());
    for (const auto &[name, isRecord] : names) {
        const char *kind = nullptr;
        if (!Classify(szVolName, name, isRecord, &kind)) return false;
        if (kind) pFindings->push_back({name, kind});
    }
    return true;
}

}  // namespace

void SetErr(int code, int line) { KAVCErrSetEx(code ? code : ERR_SYSTEM, kModule, line); }

bool Audit(const char *szVolName, std::vector<Finding> *pFindings) {
    if (KAVIVolumeSnapCheckSupport(szVolName, nullptr) < 0) {
        if (KAVCErrGet() == 0) SetErr(ERR_FS_NOT_SUPPORTED, __LINE__);
        return false;
    }
    MetaLock lock(szVolName, false);
    if (!lock.held()) {
        SetErr(KAVCErrGet(), __LINE__);
        return false;
    }
    return AuditLocked(szVolName, pFindings);
}

bool AuditOne(const char *szVolName, const std::string &name, const char **pKind) {
    MetaLock lock(szVolName, false);
    if (!lock.held()) {
        SetErr(KAVCErrGet(), __LINE__);
        return false;
    }
    std::set<std::string> recorded;
    if (!RecordedNames(szVolName, &recorded)) return false;
    return Classify(szVolName, name, recorded.count(name) > 0, pKind);
}

bool Publish(const std::vector<Finding> &findings, KAVCSzList **ppListSnap,
             KAVCSzHash **ppFindings) {
    for (const Finding &f : findings) {
        if (KAVCSzListPush(ppListSnap, f.name.c_str()) < 0) return false;
        if (KAVCSzHashSetValue(ppFindings, f.name.c_str(), f.kind) < 0) return false;
    }
    return true;
}

}  // namespace kavi::audit

extern "C" int KAVISnapAuditVolume(const char *szVolName, KAVCSzList **ppListSnap,
                                   KAVCSzHash **ppFindings) {
    using namespace kavi::audit;
    if (!szVolName || !ppListSnap || !ppFindings) {
        SetErr(ERR_BAD_ARGUMENT, __LINE__);
        return -1;
    }
    return Guarded([&] {
        std::vector<Finding> findings;
        if (!Audit(szVolName, &findings) || !Publish(findings, ppListSnap, ppFindings)) return -1;
        return static_cast<int>(findings.size());
    });
}
