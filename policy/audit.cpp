// SPDX-License-Identifier: LGPL-2.1-or-later
// The consistency audit of a volume: its records (sections of the metadata file), the
// entries of its snapshot directory and their hidden state, compared through the snapshot
// library's public calls and the storage platform; then the volume's own files, its parked
// removals and abandoned receive work. It changes nothing.
//
// Invariants: the whole audit runs inside one read hold of the volume's metadata lock, so
// a deletion (which holds it for writing from its rewrite until its subvolumes are gone)
// is seen either before or after, never half done. Entries are judged by lstat: a link is
// never followed. Only a read-only subvolume with a snapshot name counts as a snapshot
// without record (one whose read-only flag cannot be read counts as read-only: adopted by a
// repair, never destroyed); every other unrecorded entry is unknown. A record without its
// subvolume whose name is within the creation grace of now is a creation under way.
#include "audit.h"

#include <dirent.h>
#include <errno.h>
#include <kavilayout.h>
#include <kavistorage.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <kavicore.hpp>
#include <memory>
#include <new>
#include <set>

#include "staging.h"

namespace kavi::policy::audit {

namespace {

constexpr char kModule[] = "policy_audit";
constexpr ino_t kSubvolumeRootInode = 256;

enum class Entry { Absent, ReadOnlySubvol, WritableSubvol, Directory, Link, File, Other };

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
    kavi::core::Hash info(KAVCSzHashAlloc(16));
    if (!info || KAVISnapFillSubvolInfoWithPath(szPath, info.address()) < 0) return true;
    const char *ro = KAVCSzHashGetValue(info.get(), KAVI_SUBVOL_KEY_READONLY);
    return ro == nullptr || strcmp(ro, "false") != 0;
}

// What stands at the path, the path itself never followed.
Entry EntryAt(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Entry::Absent : Entry::Other;
    if (S_ISLNK(st.st_mode)) return Entry::Link;
    if (S_ISREG(st.st_mode)) return Entry::File;
    if (!S_ISDIR(st.st_mode)) return Entry::Other;
    if (st.st_ino != kSubvolumeRootInode || KAVIBtrfsIsSubVol(path.c_str()) != 1)
        return Entry::Directory;
    return ReadOnly(path.c_str()) ? Entry::ReadOnlySubvol : Entry::WritableSubvol;
}

std::string Describe(Entry e, const std::string &path) {
    switch (e) {
        case Entry::ReadOnlySubvol:
            return "a read-only subvolume without a snapshot name";
        case Entry::WritableSubvol:
            return "a writable subvolume";
        case Entry::Directory:
            return "a directory that is not a subvolume";
        case Entry::File:
            return "a file";
        case Entry::Link: {
            char target[PATH_MAX];
            const ssize_t n = readlink(path.c_str(), target, sizeof(target) - 1);
            return "a symbolic link" + (n > 0 ? " to " + std::string(target, n) : "");
        }
        default:
            return "neither file, directory nor link";
    }
}

// "GMT-YYYY.MM.DD-hh.mm.ss" exactly, and a time that converts.
bool IsSnapshotName(const std::string &name) {
    // The size first: a NUL inside would end the text the platform sees early.
    if (name.size() != KAVI_SNAP_NAME_LEN || KAVISnapNameHasShape(name.c_str()) != 1) return false;
    time_t t = 0;
    return KAVIVolumeSnapTimeGet(name.c_str(), &t) == 0;
}

std::string SnapPath(const char *szVolName, const std::string &name) {
    return kavi::storage::SnapPath(szVolName, name);
}

// The finding of a recorded name (nullptr: consistent); false on failure.
bool ClassifyRecorded(const char *szVolName, const std::string &name, Finding *pOut) {
    const std::string path = SnapPath(szVolName, name);
    const Entry e = EntryAt(path);
    if (e == Entry::Absent) {
        if (!CreationMayBeUnderWay(name, time(nullptr)))
            pOut->kind = KAVI_AUDIT_RECORD_WITHOUT_SUBVOL;
        return true;
    }
    if (e != Entry::ReadOnlySubvol && e != Entry::WritableSubvol) {
        pOut->kind = KAVI_AUDIT_UNKNOWN_ENTRY;
        pOut->note = "recorded, but " + Describe(e, path) + " stands at its path";
        return true;
    }
    bool hidden = false;
    if (!RecordHidden(szVolName, name, &hidden)) return false;
    const int state = KAVIBtrfsSubvolHideAttrGet(path.c_str());
    if (state < 0) return false;
    if (hidden && state == 0) pOut->kind = KAVI_AUDIT_SUBVOL_SHOWN;
    if (!hidden && state == 1) pOut->kind = KAVI_AUDIT_SUBVOL_HIDDEN;
    return true;
}

// The finding of an entry without record (nullptr: one of this system's own files).
void ClassifyUnrecorded(const char *szVolName, const std::string &name, Finding *pOut) {
    const std::string path = SnapPath(szVolName, name);
    const Entry e = EntryAt(path);
    if (e == Entry::Absent || (e == Entry::File && OwnFileName(szVolName, name))) return;
    if (e == Entry::ReadOnlySubvol && IsSnapshotName(name)) {
        pOut->kind = KAVI_AUDIT_SUBVOL_WITHOUT_RECORD;
        return;
    }
    pOut->kind = KAVI_AUDIT_UNKNOWN_ENTRY;
    pOut->note = Describe(e, path) + " without record, left alone";
}

bool Classify(const char *szVolName, const std::string &name, bool recorded, Finding *pOut) {
    pOut->name = name;
    pOut->kind = nullptr;
    pOut->note.clear();
    if (recorded) return ClassifyRecorded(szVolName, name, pOut);
    ClassifyUnrecorded(szVolName, name, pOut);
    return true;
}

bool RecordedNames(const char *szVolName, std::set<std::string> *pNames) {
    kavi::core::List list(KAVCSzListAlloc(512));
    if (!list || KAVIVolumeSnapList(szVolName, list.address()) < 0) return false;
    for (const std::string &n : kavi::core::Items(list.get())) pNames->insert(n);
    return true;
}

// The entries of the snapshot directory that are not records.
bool OtherEntries(const char *szVolName, const std::set<std::string> &recorded,
                  std::set<std::string> *pNames) {
    char dir[KAVI_VOLUME_PATH_MAX];
    if (KAVIVolumeSnapGetOrCreateSnapDir(szVolName, dir, sizeof(dir), 0) != 1) return false;
    kavi::core::Dir d(dir);
    // No snapshot directory: no metadata file either, so nothing to compare.
    if (!d) return errno == ENOENT && recorded.empty();
    while (const struct dirent *e = d.next())
        if (!recorded.count(e->d_name)) pNames->insert(e->d_name);
    return true;
}

bool SnapshotFindings(const char *szVolName, std::vector<Finding> *pFindings) {
    std::set<std::string> recorded, others;
    if (!RecordedNames(szVolName, &recorded)) return false;
    if (!OtherEntries(szVolName, recorded, &others))
        return Fail(ERR_ACCESS_FAILED, kModule, __LINE__,
                    "volume %s: cannot read its snapshot directory: %m", szVolName);
    for (const auto *names : {&recorded, &others})
        for (const std::string &name : *names) {
            Finding f;
            if (!Classify(szVolName, name, names == &recorded, &f)) return false;
            if (f.kind) pFindings->push_back(std::move(f));
        }
    return true;
}

bool AuditLocked(const char *szVolName, std::vector<Finding> *pFindings) {
    if (!SnapshotFindings(szVolName, pFindings) || !MetadataFindings(szVolName, pFindings))
        return false;
    PolicyFindings(szVolName, pFindings);
    ParkedFindings(szVolName, pFindings);
    if (!AbandonedReceiveFindings(szVolName, pFindings)) return false;
    std::sort(pFindings->begin(), pFindings->end(),
              [](const Finding &a, const Finding &b) { return a.name < b.name; });
    return true;
}

}  // namespace

bool CreationMayBeUnderWay(const std::string &name, time_t now) {
    time_t t = 0;
    if (!IsSnapshotName(name)) return false;
    KAVIVolumeSnapTimeGet(name.c_str(), &t);
    return t >= now - KAVI_AUDIT_CREATION_GRACE && t <= now + KAVI_AUDIT_CREATION_GRACE;
}

bool Audit(const char *szVolName, std::vector<Finding> *pFindings) {
    if (KAVIVolumeSnapCheckSupport(szVolName, nullptr) < 0)
        return Fail(KAVCErrGet() == 0 ? ERR_FS_NOT_SUPPORTED : kCodeBelow, kModule, __LINE__,
                    "volume %s: not a btrfs volume that can hold snapshots", szVolName);
    kavi::core::MetaLock lock(KAVIVolumeSnapLockMetaFile, kModule, szVolName, false, __LINE__);
    if (!lock.held())
        return Fail(kCodeBelow, kModule, __LINE__, "volume %s: cannot take its metadata lock",
                    szVolName);
    return AuditLocked(szVolName, pFindings);
}

bool AuditOne(const char *szVolName, const std::string &name, const char **pKind) {
    kavi::core::MetaLock lock(KAVIVolumeSnapLockMetaFile, kModule, szVolName, false, __LINE__);
    if (!lock.held())
        return Fail(kCodeBelow, kModule, __LINE__, "volume %s: cannot take its metadata lock",
                    szVolName);
    std::set<std::string> recorded;
    if (!RecordedNames(szVolName, &recorded)) return false;
    Finding f;
    if (!Classify(szVolName, name, recorded.count(name) > 0, &f)) return false;
    *pKind = f.kind;
    return true;
}

bool Publish(const std::vector<Finding> &findings, KAVCSzList **ppListSnap, KAVCSzHash **ppFindings,
             KAVCSzHash **ppNotes) {
    for (const Finding &f : findings) {
        if (KAVCSzListPush(ppListSnap, f.name.c_str()) < 0) return false;
        if (KAVCSzHashSetValue(ppFindings, f.name.c_str(), f.kind) < 0) return false;
        if (ppNotes && !f.note.empty() &&
            KAVCSzHashSetValue(ppNotes, f.name.c_str(), f.note.c_str()) < 0)
            return false;
    }
    return true;
}

// Abandoned work is the staging module's to judge (its owner lock is free) and to remove.
bool AbandonedReceiveFindings(const char *szVolName, std::vector<Finding> *pFindings) {
    std::vector<std::string> paths;
    const std::string dir = staging::StagingDirPath(szVolName);
    if (!staging::ListAbandoned(kModule, szVolName, &paths)) {
        pFindings->push_back({staging::kStagingDirName, KAVI_AUDIT_UNKNOWN_ENTRY,
                              "the staging directory cannot be trusted or read, left alone"});
        return true;
    }
    for (const std::string &path : paths)
        pFindings->push_back({std::string(staging::kStagingDirName) + path.substr(dir.size()),
                              KAVI_AUDIT_UNFINISHED_TRANSFER, "its owner is gone"});
    return true;
}

bool RemoveAbandonedReceive(const char *szVolName, const std::string &) {
    std::vector<std::string> removed;
    if (staging::RemoveAbandoned(kModule, szVolName, &removed)) return true;
    return Fail(kCodeBelow, kModule, __LINE__,
                "volume %s: cannot remove the abandoned work in its staging directory", szVolName);
}

}  // namespace kavi::policy::audit

using kavi::policy::Fail;
using kavi::policy::kCodeBelow;

extern "C" int KAVISnapAuditVolume(const char *szVolName, KAVCSzList **ppListSnap,
                                   KAVCSzHash **ppFindings) {
    using namespace kavi::policy::audit;
    return kavi::policy::Guard(kModule, -1, [&]() -> int {
        POLICY_CHECK(szVolName && ppListSnap && ppFindings, "no volume, list or hash given");
        std::vector<Finding> findings;
        if (!Audit(szVolName, &findings) || !Publish(findings, ppListSnap, ppFindings, nullptr))
            return -1;
        return static_cast<int>(findings.size());
    });
}
