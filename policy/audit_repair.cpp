// SPDX-License-Identifier: LGPL-2.1-or-later
// The repair of the audit's findings: records follow subvolumes that exist, hidden states
// follow records, and nothing that may hold a snapshot is destroyed.
//
// Invariants: each finding is checked again just before its step (the audit's lock is
// not held across the repair: the steps take the metadata lock themselves), so a step
// acts only on what is still wrong. Only a writable subvolume without record, which no
// snapshot can be, is ever removed. Every step done is one system-log line.
#include <kavistorage.h>
#include <syslog.h>

#include <kavicore.hpp>
#include <new>

#include "audit.h"
#include "replica_volume.h"
#include "staging.h"

namespace kavi::audit {

namespace {

const char *Action(const char *kind) {
    const std::string k = kind;
    if (k == KAVI_AUDIT_RECORD_WITHOUT_SUBVOL) return "record removed";
    if (k == KAVI_AUDIT_SUBVOL_WITHOUT_RECORD) return "adopted";
    if (k == KAVI_AUDIT_UNFINISHED_TRANSFER) return "subvolume removed";
    if (k == KAVI_AUDIT_SUBVOL_SHOWN) return "subvolume hidden";
    return "subvolume shown";
}

// Records a subvolume without record as found: hidden state, subvolume information and
// the adoption mark; who took it is unknown.
bool Adopt(const char *szVolName, const std::string &name, const char *szPath) {
    kavi::Hash attrs(KAVCSzHashAlloc(32));
    if (!attrs) return false;
    const int hidden = KAVIBtrfsSubvolHideAttrGet(szPath);
    if (hidden < 0) return false;
    return KAVCSzHashSetValue(attrs.address(), "hide", hidden == 1 ? "true" : "false") >= 0 &&
           KAVCSzHashSetValue(attrs.address(), KAVI_AUDIT_ADOPTED_KEY, "true") >= 0 &&
           KAVCSzHashSetValue(attrs.address(), "take-by", "") >= 0 &&
           KAVIVolumeSnapDefaultAttr(attrs.address()) >= 0 &&
           KAVISnapFillSubvolInfoWithPath(szPath, attrs.address()) >= 0 &&
           KAVIVolumeSnapMetaSectionAdd(szVolName, name.c_str(), attrs.get()) >= 0;
}

// The step for one finding; false on failure (error state set).
bool Step(const char *szVolName, const Finding &f) {
    const std::string kind = f.kind;
    if (kind == KAVI_AUDIT_RECORD_WITHOUT_SUBVOL)
        return VolumeSnapMetaSectionDel(szVolName, f.name.c_str(), 1) >= 0;
    char path[KAVI_VOLUME_PATH_MAX];
    if (KAVIVolumeSnapGetSnapPath(szVolName, f.name.c_str(), path, sizeof(path)) != 1) return false;
    if (kind == KAVI_AUDIT_SUBVOL_WITHOUT_RECORD) return Adopt(szVolName, f.name, path);
    if (kind == KAVI_AUDIT_UNFINISHED_TRANSFER) return KAVIVolumeSnapDeleteSubVol(path) >= 0;
    return KAVIBtrfsSubvolHideAttrSet(path, kind == KAVI_AUDIT_SUBVOL_SHOWN ? 1 : 0) >= 0;
}

// Repairs one finding: its result code (0 done or nothing left to do).
int RepairOne(const char *szVolName, const Finding &f) {
    const char *now = nullptr;
    KAVCErrSetEx(0, "", 0);
    // A receive in progress is a writable subvolume without record too, until its stream
    // ends; it holds the volume's receive lock throughout, so an unfinished transfer is only
    // removed by a holder of that lock (and judged again once it has it).
    kavi::replica::ReceiveLock receiving;
    if (std::string(f.kind) == KAVI_AUDIT_UNFINISHED_TRANSFER &&
        !receiving.Take("policy_audit", szVolName, 1)) {
        const int code = KAVCErrGet() ? KAVCErrGet() : ERR_LOCK_TIMEOUT;
        syslog(LOG_ERR,
               "kavisnap-audit: volume %s: snapshot %s: %s: a transfer is running, left alone",
               szVolName, f.name.c_str(), f.kind);
        return code;
    }
    if (!AuditOne(szVolName, f.name, &now)) return KAVCErrGet() ? KAVCErrGet() : ERR_SYSTEM;
    if (now == nullptr) return 0;  // mended meanwhile by someone else
    if (std::string(now) != f.kind) {
        // Changed under us: act only on what was audited and reported.
        syslog(LOG_ERR, "kavisnap-audit: volume %s: snapshot %s: %s: changed to %s, left alone",
               szVolName, f.name.c_str(), f.kind, now);
        return ERR_SYSTEM;
    }
    if (!Step(szVolName, f)) {
        const int code = KAVCErrGet() ? KAVCErrGet() : ERR_SYSTEM;
        syslog(LOG_ERR, "kavisnap-audit: volume %s: snapshot %s: %s: %s failed [0x%04X]", szVolName,
               f.name.c_str(), f.kind, Action(f.kind), static_cast<unsigned>(code));
        return code;
    }
    syslog(LOG_NOTICE, "kavisnap-audit: volume %s: snapshot %s: %s: %s", szVolName, f.name.c_str(),
           f.kind, Action(f.kind));
    return 0;
}

int Repair(const char *szVolName, bool dryRun, KAVCSzList **ppListSnap, KAVCSzHash **ppFindings,
           KAVCMResult **ppMResult) {
    std::vector<Finding> findings;
    if (!Audit(szVolName, &findings)) return -1;
    const int n = static_cast<int>(findings.size());
    *ppMResult = KAVCMResultInit(*ppMResult, n, 0);
    if (*ppMResult == nullptr || !Publish(findings, ppListSnap, ppFindings)) return -1;
    int failed = 0;
    for (int i = 0; i < n && !dryRun; ++i) {
        const int code = RepairOne(szVolName, findings[static_cast<size_t>(i)]);
        if (code != 0) {
            KAVCMResultSetCoreError(*ppMResult, i, code);
            ++failed;
        }
    }
    // Work that a killed receive or diff left in the volume's staging directory.
    std::vector<std::string> removed;
    if (!dryRun && !kavi::staging::RemoveAbandoned("policy_audit", szVolName, &removed)) ++failed;
    if (failed == 0) return n;
    SetErr(ERR_SYSTEM, __LINE__);
    return -1;
}

}  // namespace

}  // namespace kavi::audit

extern "C" int KAVISnapRepairVolume(const char *szVolName, int blDryRun, KAVCSzList **ppListSnap,
                                    KAVCSzHash **ppFindings, KAVCMResult **ppMResult) {
    using namespace kavi::audit;
    if (!szVolName || !ppListSnap || !ppFindings || !ppMResult || !*ppMResult) {
        SetErr(ERR_BAD_ARGUMENT, __LINE__);
        return -1;
    }
    return Guarded(
        [&] { return Repair(szVolName, blDryRun != 0, ppListSnap, ppFindings, ppMResult); });
}
