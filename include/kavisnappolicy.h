/*
 * kavisnappolicy.h - the snapshot system's policy layer (libkavisnappolicy.so.6).
 *
 * Work above libkavivolumesnapshot: the consistency audit and its repair, retention
 * policies and pruning, scheduled (timeline) snapshots, and replication of snapshots with
 * btrfs send and receive. Everything here goes through the snapshot library's public calls
 * and the platform libraries; it keeps no state in memory between calls.
 *
 * Conventions (as in the snapshot library):
 *  - Every call is synchronous and thread-safe; 0 or more is success, -1 a failure that
 *    sets the calling thread's error state (KAVCErrGet) and may write one system-log line.
 *  - Containers (lists, hashes, results) are created by the caller and handed in.
 */
#ifndef KAVISNAPPOLICY_H
#define KAVISNAPPOLICY_H

#include <kavicore.h>
#include <kavivolumesnapshot.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The version of the snapshot system this library belongs to, "MAJOR.MINOR.PATCH". */
const char *KAVISnapPolicyVersion(void);

/* ---- Consistency audit and repair ---- */
/* A volume is consistent when every record (a section of its metadata file) has its
 * read-only subvolume in the snapshot directory, every subvolume there has its record, and
 * each subvolume's hidden state is what its record's "hide" says. The audit names one
 * finding per snapshot name that breaks this; they are the values of the findings hash: */
/* A record without its subvolume. Repair: the record is removed. */
#define KAVI_AUDIT_RECORD_WITHOUT_SUBVOL "record_without_subvolume"
/* A read-only subvolume without record (a deletion that stopped after its rewrite).
 * Repair: adopted, never destroyed: recorded with "adopted" = "true", its hidden state as
 * found, and its subvolume information, so that an ordinary deletion can remove it. */
#define KAVI_AUDIT_SUBVOL_WITHOUT_RECORD "subvolume_without_record"
/* A writable subvolume without record: a transfer (a receive) that did not end, since
 * snapshots are read-only. Repair: the subvolume is removed, never adopted. */
#define KAVI_AUDIT_UNFINISHED_TRANSFER "unfinished_transfer"
/* The record says hidden, the subvolume is shown. Repair: the subvolume is hidden. */
#define KAVI_AUDIT_SUBVOL_SHOWN "subvolume_shown"
/* The record says shown, the subvolume is hidden. Repair: the subvolume is shown. */
#define KAVI_AUDIT_SUBVOL_HIDDEN "subvolume_hidden"
/* The record's key that marks an adopted snapshot. */
#define KAVI_AUDIT_ADOPTED_KEY "adopted"

/* Audits volume szVolName while holding its metadata lock for reading (so no deletion is
 * half seen). Appends the name of each finding, sorted, to the caller's list *ppListSnap
 * and sets name = finding in the caller's hash *ppFindings (either may be replaced).
 * Returns the number of findings (0: consistent), or -1 with the failing call's code
 * (ERR_FS_NOT_SUPPORTED: the volume is not btrfs). Changes nothing. */
int KAVISnapAuditVolume(const char *szVolName, KAVCSzList **ppListSnap, KAVCSzHash **ppFindings);

/* Audits as KAVISnapAuditVolume, then repairs each finding as its definition above says,
 * each one checked again just before its step. *ppMResult gets one code per position of
 * *ppListSnap: 0 repaired (with blDryRun: would be repaired), or the code of the failed
 * step. Each repair writes one system-log line at notice priority, "kavisnap-audit: volume
 * VOL: snapshot NAME: FINDING: ACTION" (a failed one at error priority, ending in "failed
 * [0xCODE]"). With blDryRun nothing changes and nothing is logged. Returns the number of findings when every repair succeeded; -1 when the audit
 * failed (no results) or any repair failed (its code in its result). */
int KAVISnapRepairVolume(const char *szVolName, int blDryRun, KAVCSzList **ppListSnap,
                         KAVCSzHash **ppFindings, KAVCMResult **ppMResult);

/* ---- Retention policies, plans and pruning ---- */

/* ---- Timeline snapshots ---- */

/* ---- Replication ---- */

#ifdef __cplusplus
}
#endif

#endif /* KAVISNAPPOLICY_H */
