// SPDX-License-Identifier: LGPL-2.1-or-later
// The repair of the audit's findings: records follow subvolumes that exist, hidden states
// follow records, a damaged metadata file is rewritten with a copy kept, parked removals
// are tried again, and nothing is destroyed that this system cannot tell it made.
//
// Invariants: each finding is checked again just before its step, so a step acts only on
// what is still wrong; the check and the step hold what the other actors hold: a record is
// removed under the metadata lock held for writing (no creation adds, no deletion removes
// one meanwhile) and only when no creation may be under way for its name; an adoption and
// abandoned staging work is removed only while its owner lock is free and held by the
// removal; an adoption happens only while this repair holds the volume's receive lock (a
// receive holds it from its start until its record); a hidden state is set
// under the metadata lock held for reading (no deletion runs). Unknown entries and an
// unreadable policy file are reported only. Every step done is one system-log line.
#include <errno.h>
#include <kavilayout.h>
#include <kavistorage.h>
#include <sys/stat.h>
#include <syslog.h>

#include <kavicore.hpp>
#include <new>

#include "audit.h"
#include "replica_volume.h"

namespace kavi::policy::audit {

namespace {

constexpr char kModule[] = "policy_audit";
constexpr char kParkedPrefix[] = KAVI_DELETED_DIR_NAME "/";

bool Is(const Finding &f, const char *kind) { return std::string(f.kind) == kind; }

bool ReportedOnly(const Finding &f) {
    return Is(f, KAVI_AUDIT_UNKNOWN_ENTRY) || Is(f, KAVI_AUDIT_POLICY_UNREADABLE);
}

const char *Action(const Finding &f) {
    if (Is(f, KAVI_AUDIT_RECORD_WITHOUT_SUBVOL)) return "record removed";
    if (Is(f, KAVI_AUDIT_SUBVOL_WITHOUT_RECORD)) return "adopted";
    if (Is(f, KAVI_AUDIT_UNFINISHED_TRANSFER)) return "work removed";
    if (Is(f, KAVI_AUDIT_SUBVOL_SHOWN)) return "subvolume hidden";
    if (Is(f, KAVI_AUDIT_SUBVOL_HIDDEN)) return "subvolume shown";
    if (Is(f, KAVI_AUDIT_PARKED_SUBVOL)) return "parked subvolume removed";
    if (Is(f, KAVI_AUDIT_METADATA_UNREADABLE) || Is(f, KAVI_AUDIT_METADATA_DUPLICATE))
        return "metadata file rewritten, a copy kept";
    return "left alone";
}

// Records a subvolume without record as found: hidden state, subvolume information and
// the adoption mark; who took it is unknown.
bool Adopt(const char *szVolName, const std::string &name) {
    char path[KAVI_VOLUME_PATH_MAX];
    if (KAVIVolumeSnapGetSnapPath(szVolName, name.c_str(), path, sizeof(path)) != 1) return false;
    kavi::core::Hash attrs(KAVCSzHashAlloc(32));
    if (!attrs) return false;
    const int hidden = KAVIBtrfsSubvolHideAttrGet(path);
    if (hidden < 0) return false;
    return KAVCSzHashSetValue(attrs.address(), "hide", hidden == 1 ? "true" : "false") >= 0 &&
           KAVCSzHashSetValue(attrs.address(), KAVI_AUDIT_ADOPTED_KEY, "true") >= 0 &&
           KAVCSzHashSetValue(attrs.address(), "take-by", "") >= 0 &&
           KAVIVolumeSnapDefaultAttr(attrs.address()) >= 0 &&
           KAVISnapFillSubvolInfoWithPath(path, attrs.address()) >= 0 &&
           KAVIVolumeSnapMetaSectionAdd(szVolName, name.c_str(), attrs.get()) >= 0;
}

// The delete locks on a name whose record went: they hold nothing any more. 0, or the code
// of a lock that could not be dropped (logged).
int DropLocks(const char *szVolName, const std::string &name) {
    kavi::core::List holders(KAVCSzListAlloc(8));
    if (!holders ||
        KAVIVolumeSnapSysLockInitiatorList(szVolName, name.c_str(), holders.address()) < 0) {
        syslog(LOG_ERR, "kavisnap-audit: volume %s: snapshot %s: its delete locks cannot be read",
               szVolName, name.c_str());
        return KAVCErrGet() ? KAVCErrGet() : ERR_SYSTEM;
    }
    int code = 0;
    for (const std::string &h : kavi::core::Items(holders.get())) {
        const bool dropped = KAVIVolumeSnapSysLockRemove(szVolName, name.c_str(), h.c_str()) == 1;
        syslog(dropped ? LOG_NOTICE : LOG_ERR,
               "kavisnap-audit: volume %s: snapshot %s: delete lock of %s %s", szVolName,
               name.c_str(), h.c_str(), dropped ? "dropped with the record" : "cannot be dropped");
        if (!dropped) code = KAVCErrGet() ? KAVCErrGet() : ERR_SYSTEM;
    }
    return code;
}

// Removes a record without subvolume, judged again under the metadata lock held for
// writing. 0 done (or nothing left to do), else the code.
int RemoveRecord(const char *szVolName, const std::string &name) {
    {
        kavi::core::MetaLock lock(KAVIVolumeSnapLockMetaFile, kModule, szVolName, true, __LINE__);
        if (!lock.held()) return KAVCErrGet() ? KAVCErrGet() : ERR_LOCK_TIMEOUT;
        char meta[KAVI_VOLUME_PATH_MAX];
        if (VolumeSnapMetaGetOrCreateFile(szVolName, meta, sizeof(meta), 0) != 1) return 0;
        kavi::core::Hash section(KAVCSzHashAlloc(16));
        if (!section) return ERR_OUT_OF_MEMORY;
        const int found = KAVCFileGetSection(meta, name.c_str(), section.address());
        if (found < 0) return KAVCErrGet() ? KAVCErrGet() : ERR_READ_FAILED;
        struct stat st;
        const std::string path = kavi::storage::SnapPath(szVolName, name);
        if (found == 0 || lstat(path.c_str(), &st) == 0 || errno != ENOENT ||
            CreationMayBeUnderWay(name, time(nullptr)))
            return 0;  // mended, taken or being created meanwhile: not ours to remove
        if (VolumeSnapMetaSectionDel(szVolName, name.c_str(), 0) < 0)
            return KAVCErrGet() ? KAVCErrGet() : ERR_SYSTEM;
    }
    return DropLocks(szVolName, name);
}

// A snapshot-name finding judged again (its lock held by the caller where it needs one):
// ERR_SYSTEM when it changed, -1 when it is mended, 0 when it stands.
int StillThere(const char *szVolName, const Finding &f) {
    const char *now = nullptr;
    if (!AuditOne(szVolName, f.name, &now)) return KAVCErrGet() ? KAVCErrGet() : ERR_SYSTEM;
    if (now == nullptr) return -1;
    if (std::string(now) == f.kind) return 0;
    syslog(LOG_ERR, "kavisnap-audit: volume %s: snapshot %s: %s: changed to %s, left alone",
           szVolName, f.name.c_str(), f.kind, now);
    return ERR_SYSTEM;
}

// Adoption, which needs the receive lock: a receive holds it until its record is written.
int UnderReceiveLock(const char *szVolName, const Finding &f) {
    kavi::core::FileLock receiving;
    if (!kavi::policy::replica::TakeReceiveLock(&receiving, kModule, szVolName, 0)) {
        syslog(LOG_ERR,
               "kavisnap-audit: volume %s: snapshot %s: %s: a transfer is running, left alone",
               szVolName, f.name.c_str(), f.kind);
        return KAVCErrGet() ? KAVCErrGet() : ERR_LOCK_TIMEOUT;
    }
    const int still = StillThere(szVolName, f);
    if (still != 0) return still < 0 ? 0 : still;
    return Adopt(szVolName, f.name) ? 0 : KAVCErrGet();
}

int SetHiddenState(const char *szVolName, const Finding &f) {
    kavi::core::MetaLock lock(KAVIVolumeSnapLockMetaFile, kModule, szVolName, false, __LINE__);
    if (!lock.held()) return KAVCErrGet() ? KAVCErrGet() : ERR_LOCK_TIMEOUT;
    const int still = StillThere(szVolName, f);
    if (still != 0) return still < 0 ? 0 : still;
    const std::string path = kavi::storage::SnapPath(szVolName, f.name);
    return KAVIBtrfsSubvolHideAttrSet(path.c_str(), Is(f, KAVI_AUDIT_SUBVOL_SHOWN) ? 1 : 0) < 0
               ? KAVCErrGet()
               : 0;
}

// The step for one finding: 0 done (or nothing left to do), else its code.
int Step(const char *szVolName, const Finding &f) {
    if (Is(f, KAVI_AUDIT_RECORD_WITHOUT_SUBVOL)) return RemoveRecord(szVolName, f.name);
    if (Is(f, KAVI_AUDIT_SUBVOL_WITHOUT_RECORD)) return UnderReceiveLock(szVolName, f);
    // Abandoned by proof: its owner's lock is free, and it is removed while held.
    if (Is(f, KAVI_AUDIT_UNFINISHED_TRANSFER))
        return RemoveAbandonedReceive(szVolName, f.name) ? 0 : KAVCErrGet();
    if (Is(f, KAVI_AUDIT_PARKED_SUBVOL))
        return RemoveParked(szVolName, f.name.substr(sizeof(kParkedPrefix) - 1)) ? 0 : KAVCErrGet();
    if (Is(f, KAVI_AUDIT_METADATA_UNREADABLE) || Is(f, KAVI_AUDIT_METADATA_DUPLICATE))
        return RewriteDamagedMetadata(szVolName) ? 0 : KAVCErrGet();
    return SetHiddenState(szVolName, f);
}

// Repairs one finding: its result code (0 done, nothing left to do, or reported only).
int RepairOne(const char *szVolName, const Finding &f) {
    KAVCErrSetEx(0, "", 0);
    if (ReportedOnly(f)) {
        syslog(LOG_NOTICE, "kavisnap-audit: volume %s: snapshot %s: %s: left alone", szVolName,
               f.name.c_str(), f.kind);
        return 0;
    }
    int code = Step(szVolName, f);
    if (code == ERR_LOCK_TIMEOUT && Is(f, KAVI_AUDIT_SUBVOL_WITHOUT_RECORD)) return code;
    if (code != 0) {
        syslog(LOG_ERR, "kavisnap-audit: volume %s: snapshot %s: %s: %s failed [0x%04X]", szVolName,
               f.name.c_str(), f.kind, Action(f), static_cast<unsigned>(code));
        return code;
    }
    syslog(LOG_NOTICE, "kavisnap-audit: volume %s: snapshot %s: %s: %s", szVolName, f.name.c_str(),
           f.kind, Action(f));
    return 0;
}

int Check(const char *szVolName, int flags, KAVCSzList **ppListSnap, KAVCSzHash **ppFindings,
          KAVCSzHash **ppNotes, KAVCMResult **ppMResult) {
    std::vector<Finding> findings;
    if (!Audit(szVolName, &findings)) return -1;
    const int n = static_cast<int>(findings.size());
    if (flags & KAVI_AUDIT_REPAIR) {
        *ppMResult = KAVCMResultInit(*ppMResult, n, 0);
        if (*ppMResult == nullptr) return -1;
    }
    if (!Publish(findings, ppListSnap, ppFindings, ppNotes)) return -1;
    if (!(flags & KAVI_AUDIT_REPAIR) || (flags & KAVI_AUDIT_DRY_RUN)) return n;
    int failed = 0;
    for (int i = 0; i < n; ++i) {
        const int code = RepairOne(szVolName, findings[static_cast<size_t>(i)]);
        if (code != 0) {
            KAVCMResultSetCoreError(*ppMResult, i, code);
            ++failed;
        }
    }
    if (failed == 0) return n;
    return Fail(ERR_SYSTEM, kModule, __LINE__, "volume %s: %d of %d findings could not be repaired",
                szVolName, failed, n);
}

}  // namespace

}  // namespace kavi::policy::audit

using kavi::policy::Fail;
using kavi::policy::kCodeBelow;

extern "C" int KAVISnapCheckVolume(const char *szVolName, int iFlags, KAVCSzList **ppListSnap,
                                   KAVCSzHash **ppFindings, KAVCSzHash **ppshNotes,
                                   KAVCMResult **ppMResult) {
    using namespace kavi::policy::audit;
    return kavi::policy::Guard(kModule, -1, [&]() -> int {
        const bool repair = iFlags & KAVI_AUDIT_REPAIR;
        POLICY_CHECK(szVolName && ppListSnap && ppFindings && ppshNotes,
                     "no volume, list or hash given");
        POLICY_CHECK(!(iFlags & ~(KAVI_AUDIT_REPAIR | KAVI_AUDIT_DRY_RUN)), "unknown flags");
        POLICY_CHECK(!repair || (ppMResult && *ppMResult), "a repair without a result");
        return Check(szVolName, iFlags, ppListSnap, ppFindings, ppshNotes, ppMResult);
    });
}

extern "C" int KAVISnapRepairVolume(const char *szVolName, int blDryRun, KAVCSzList **ppListSnap,
                                    KAVCSzHash **ppFindings, KAVCMResult **ppMResult) {
    using namespace kavi::policy::audit;
    return kavi::policy::Guard(kModule, -1, [&]() -> int {
        POLICY_CHECK(szVolName && ppListSnap && ppFindings && ppMResult && *ppMResult,
                     "no volume, list, hash or result given");
        const int flags = KAVI_AUDIT_REPAIR | (blDryRun ? KAVI_AUDIT_DRY_RUN : 0);
        return Check(szVolName, flags, ppListSnap, ppFindings, nullptr, ppMResult);
    });
}
