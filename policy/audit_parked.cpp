// SPDX-License-Identifier: LGPL-2.1-or-later
// Parked removals: when the btrfs tool fails, the library's deletion moves a snapshot's
// subvolume into /VOL/@deleted_subvol and still reports the snapshot deleted. This module
// tells which deletions ended that way (by the subvolume's UUID, read before the deletion
// and found parked after it), reports parked subvolumes with their size, and tries their
// removal again (the repair and every prune).
//
// Invariants: @deleted_subvol is used only when it is a real directory of the effective
// user or root that neither group nor others may write, so what stands in it was put
// there by a privileged process; only its entries with the library's parking names that
// are real subvolumes by lstat (no link followed) count as parked, and nothing else in it
// is touched. Nothing here changes a record or a delete lock.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <kavilayout.h>
#include <kavistorage.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <kavicore.hpp>
#include <map>
#include <memory>

#include "audit.h"
#include "hold.h"

namespace kavi::policy::audit {

namespace {

constexpr char kModule[] = "policy_audit";

constexpr ino_t kSubvolumeRootInode = 256;
constexpr size_t kParkNameLength = 6;  // the library's mkstemp suffix
constexpr int kWalkDepthMax = 128;
constexpr unsigned long kWalkEntriesMax = 1000000;
constexpr int kEventCategory = 9;
constexpr int kLevelInfo = 1;
constexpr int kLevelWarning = 2;

std::string DeletedDir(const char *szVolName) {
    return kavi::storage::LayoutPath(KAVI_LAYOUT_DELETED_DIR, szVolName);
}

bool TrustedDir(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           (st.st_uid == geteuid() || st.st_uid == 0) && (st.st_mode & 022) == 0;
}

bool ParkName(const char *name) {
    if (strlen(name) != kParkNameLength) return false;
    for (const char *c = name; *c; ++c)
        if (!((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9')))
            return false;
    return true;
}

bool RealSubvolume(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           st.st_ino == kSubvolumeRootInode && KAVIBtrfsIsSubVol(path.c_str()) == 1;
}

std::string UuidOf(const std::string &path) {
    kavi::core::Hash info(KAVCSzHashAlloc(16));
    if (!info || KAVISnapFillSubvolInfoWithPath(path.c_str(), info.address()) < 0) return "";
    const char *uuid = KAVCSzHashGetValue(info.get(), KAVI_SUBVOL_KEY_UUID);
    return uuid ? uuid : "";
}

// The bytes the tree's files take on disk (as du counts them), not crossing into other
// file systems or subvolumes; false when the tree is too deep or too large to measure.
bool TreeBytes(int dirFd, dev_t dev, int depth, unsigned long *pEntries,
               unsigned long long *pBytes) {
    kavi::core::Dir d = kavi::core::Dir::adopt(dirFd);
    if (!d) return false;
    while (const struct dirent *e = d.next()) {
        struct stat st;
        if (fstatat(d.fd(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (++*pEntries > kWalkEntriesMax) return false;
        if (st.st_dev != dev) continue;
        *pBytes += static_cast<unsigned long long>(st.st_blocks) * 512;
        if (!S_ISDIR(st.st_mode)) continue;
        if (depth >= kWalkDepthMax) return false;
        const int sub = openat(d.fd(), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0 && !TreeBytes(sub, dev, depth + 1, pEntries, pBytes)) return false;
    }
    return true;
}

std::string SizeNote(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    unsigned long entries = 0;
    unsigned long long bytes = 0;
    if (fd < 0 || fstat(fd, &st) != 0) {
        if (fd >= 0) close(fd);
        return "its size cannot be measured";
    }
    if (!TreeBytes(fd, st.st_dev, 0, &entries, &bytes)) return "too large to measure";
    return std::to_string(bytes) + " bytes on disk (" + std::to_string(entries) +
           " entries), not free until its removal succeeds";
}

}  // namespace

bool ParkedSubvolumes(const char *szVolName, std::vector<Parked> *pParked) {
    const std::string dir = DeletedDir(szVolName);
    if (!TrustedDir(dir)) return true;
    kavi::core::Dir d(dir.c_str());
    if (!d) return errno == ENOENT;
    while (const struct dirent *e = d.next()) {
        if (!ParkName(e->d_name)) continue;
        const std::string path = dir + "/" + e->d_name;
        if (RealSubvolume(path)) pParked->push_back({e->d_name, path, UuidOf(path)});
    }
    return true;
}

void ParkedFindings(const char *szVolName, std::vector<Finding> *pFindings) {
    const std::string dir = DeletedDir(szVolName);
    struct stat st;
    if (lstat(dir.c_str(), &st) == 0 && !TrustedDir(dir)) {
        char what[96];
        snprintf(what, sizeof(what),
                 "not trusted (type 0%o, owner %u, mode %04o): nothing in it "
                 "is used",
                 static_cast<unsigned>(st.st_mode & S_IFMT), static_cast<unsigned>(st.st_uid),
                 static_cast<unsigned>(st.st_mode & 07777));
        pFindings->push_back({KAVI_DELETED_DIR_NAME, KAVI_AUDIT_UNKNOWN_ENTRY, what});
        return;
    }
    std::vector<Parked> parked;
    ParkedSubvolumes(szVolName, &parked);
    for (const Parked &p : parked)
        pFindings->push_back(
            {KAVI_DELETED_DIR_NAME "/" + p.name, KAVI_AUDIT_PARKED_SUBVOL, SizeNote(p.path)});
}

bool RemoveParked(const char *szVolName, const std::string &entry) {
    std::vector<Parked> parked;
    if (!ParkedSubvolumes(szVolName, &parked))
        return Fail(ERR_ACCESS_FAILED, kModule, __LINE__,
                    "volume %s: cannot read its parked subvolumes", szVolName);
    for (const Parked &p : parked) {
        if (p.name != entry) continue;
        if (KAVIBtrfsDeleteSubVol(p.path.c_str()) < 0 && RealSubvolume(p.path)) return false;
        const std::string shown = KAVI_DELETED_DIR_NAME "/" + p.name;
        KAVILogSet1(kEventCategory, kLevelInfo, KAVI_EVENT_PARKED_SUBVOL_REMOVED, shown.c_str(),
                    szVolName, nullptr, nullptr);
        syslog(LOG_NOTICE, "kavisnap-audit: volume %s: parked subvolume %s removed", szVolName,
               shown.c_str());
        return true;
    }
    return true;  // gone meanwhile
}

void RetryParked(const char *szVolName) {
    FailureKeeper keep;  // calls that only add information
    std::vector<Parked> parked;
    ParkedSubvolumes(szVolName, &parked);
    for (const Parked &p : parked)
        if (!RemoveParked(szVolName, p.name))
            syslog(LOG_ERR,
                   "kavisnap-audit: volume %s: parked subvolume " KAVI_DELETED_DIR_NAME
                   "/%s still cannot be removed [0x%04X]",
                   szVolName, p.name.c_str(), static_cast<unsigned>(KAVCErrGet()));
}

namespace {

// The batch's records' values of `key`, in one read of the metadata file.
void RecordValues(const char *szVolName, const KAVCSzList *pListSnap, const char *key,
                  std::map<std::string, std::string> *pOut) {
    char meta[KAVI_VOLUME_PATH_MAX];
    kavi::core::Hash found(KAVCSzHashAlloc(pListSnap->nItem + 1));
    if (!found || VolumeSnapMetaGetOrCreateFile(szVolName, meta, sizeof(meta), 0) != 1) return;
    {
        kavi::core::MetaLock lock(KAVIVolumeSnapLockMetaFile, "policy_audit", szVolName, false,
                                  __LINE__);
        if (!lock.held() || KAVCFileGetSectionsValue(meta, pListSnap, key, found.address()) < 0)
            return;
    }
    for (const std::string &name : kavi::core::Items(pListSnap)) {
        const char *v = KAVCSzHashGetValue(found.get(), name.c_str());
        if (v) (*pOut)[name] = v;
    }
}

}  // namespace

int DeleteTelling(const char *szVolName, const KAVCSzList *pListSnap, KAVCMResult **ppMResult,
                  std::vector<std::string> *pParkedAt) {
    const int n = pListSnap ? pListSnap->nItem : 0;
    // What identifies each subvolume once it is parked, read before the records go: the
    // recorded UUID (one read for the batch), else the subvolume's own.
    std::map<std::string, std::string> uuids, hides;
    if (szVolName && n > 0) {
        FailureKeeper keep;  // calls that only add information
        RecordValues(szVolName, pListSnap, KAVI_SUBVOL_KEY_UUID, &uuids);
        RecordValues(szVolName, pListSnap, "hide", &hides);
        for (const std::string &name : kavi::core::Items(pListSnap)) {
            char path[KAVI_VOLUME_PATH_MAX];
            if (uuids.count(name) ||
                KAVIVolumeSnapGetSnapPath(szVolName, name.c_str(), path, sizeof(path)) != 1)
                continue;
            uuids[name] = UuidOf(path);
        }
    }
    const int rc = KAVIVolumeSnapDelete(szVolName, pListSnap, ppMResult);
    FailureKeeper keep;  // calls that only add information
    pParkedAt->assign(static_cast<size_t>(n), "");
    std::vector<Parked> parked;
    if (!szVolName || !ppMResult || !*ppMResult || !ParkedSubvolumes(szVolName, &parked)) return rc;
    std::map<std::string, std::string> byUuid;
    for (const Parked &p : parked)
        if (!p.uuid.empty()) byUuid[p.uuid] = p.path;
    for (int i = 0; i < n && !byUuid.empty(); ++i) {
        int code = -1;
        const char *name = KAVCSzListGet(pListSnap, i);
        const auto it = byUuid.find(uuids[name]);
        if (KAVCMResultGetCoreErrorByIndex(*ppMResult, i, &code) < 0 || code != 0 ||
            it == byUuid.end())
            continue;
        (*pParkedAt)[static_cast<size_t>(i)] = it->second;
        syslog(LOG_WARNING,
               "kavisnap-audit: volume %s: snapshot %s deleted, but its removal is deferred: "
               "parked as %s",
               szVolName, name, it->second.c_str());
        if (hides[name] != "true")
            KAVILogSet1(kEventCategory, kLevelWarning, KAVI_EVENT_SNAPSHOT_REMOVAL_DEFERRED, name,
                        szVolName, nullptr, nullptr);
    }
    return rc;
}

}  // namespace kavi::policy::audit

using kavi::policy::Fail;
using kavi::policy::kCodeBelow;

extern "C" int KAVISnapDelete(const char *szVolName, const KAVCSzList *pListSnap,
                              KAVCMResult **ppMResult, KAVCSzList **ppListParked) {
    using namespace kavi::policy::audit;
    return kavi::policy::Guard(kModule, -1, [&]() -> int {
        POLICY_CHECK(ppListParked, "no list for the parked subvolumes given");
        if (szVolName) kavi::policy::hold::SweepBeforeChange(szVolName, "policy_audit");
        std::vector<std::string> parkedAt;
        const int rc = DeleteTelling(szVolName, pListSnap, ppMResult, &parkedAt);
        for (const std::string &p : parkedAt)
            if (KAVCSzListPush(ppListParked, p.c_str()) < 0)
                return Fail(kCodeBelow, kModule, __LINE__, "cannot hand out the parked subvolumes");
        return rc;
    });
}
