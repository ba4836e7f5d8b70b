/* SPDX-License-Identifier: LGPL-2.1-or-later */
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
 * each subvolume's hidden state is what its record's "hide" says; when the metadata and
 * policy files read cleanly; and when nothing else stands in the snapshot directory and no
 * removal waits parked in /VOL/@deleted_subvol. The audit names one finding per name that
 * breaks this; they are the values of the findings hash. A repair acts only where it can
 * tell who made what it finds; everything else is reported and left to a person. */
/* A record without its subvolume. Repair: the record is removed, and so are the delete
 * locks on its name (a lock that cannot be dropped is logged). A record younger than
 * KAVI_AUDIT_CREATION_GRACE seconds by its name's time is a creation between its record
 * and its snapshot: not a finding. */
#define KAVI_AUDIT_RECORD_WITHOUT_SUBVOL "record_without_subvolume"
#define KAVI_AUDIT_CREATION_GRACE 60
/* A read-only subvolume with a snapshot name and without record (a deletion that stopped
 * after its rewrite). Repair: adopted, never destroyed: recorded with "adopted" = "true",
 * its hidden state as found, and its subvolume information, so that an ordinary deletion
 * can remove it. Not while a receive into the volume runs (its result: ERR_LOCK_TIMEOUT). */
#define KAVI_AUDIT_SUBVOL_WITHOUT_RECORD "subvolume_without_record"
/* Work abandoned in the volume's staging directory /VOL/@kavisnap_staging (a receive, or
 * other work that builds a subvolume there, whose owner is gone: its owner lock is free);
 * named "@kavisnap_staging/KIND.XXXXXX". Repair: removed with what it holds. A staging
 * directory that cannot be trusted is an unknown entry named "@kavisnap_staging". */
#define KAVI_AUDIT_UNFINISHED_TRANSFER "unfinished_transfer"
/* The record says hidden, the subvolume is shown. Repair: the subvolume is hidden. */
#define KAVI_AUDIT_SUBVOL_SHOWN "subvolume_shown"
/* The record says shown, the subvolume is hidden. Repair: the subvolume is shown. */
#define KAVI_AUDIT_SUBVOL_HIDDEN "subvolume_hidden"
/* Anything else in the snapshot directory without a record that is not this library's own
 * file: a writable subvolume, a subvolume without a snapshot name, a directory, a link, a
 * file; or a recorded name at which something other than a subvolume stands; or a
 * /VOL/@deleted_subvol that cannot be trusted (named "@deleted_subvol"). Reported only:
 * never changed, moved or removed. */
#define KAVI_AUDIT_UNKNOWN_ENTRY "unknown_entry"
/* A subvolume a deletion parked in /VOL/@deleted_subvol when its removal failed (named
 * "@deleted_subvol/NAME"); its note gives its size where it can be measured. Repair: its
 * removal is tried again (every prune tries too). */
#define KAVI_AUDIT_PARKED_SUBVOL "parked_subvolume"
/* A line of the metadata file that is neither a section head, a key line, a comment nor
 * empty, a key line before the first section, a line with a NUL byte, or a last line cut
 * short (no line end); named "@VOL.meta:LINE". Repair: see the next finding. */
#define KAVI_AUDIT_METADATA_UNREADABLE "metadata_unreadable_line"
/* A section head whose name heads an earlier section too (readers see only the first);
 * named "@VOL.meta:LINE". Repair of both: the metadata file is copied beside itself as
 * "@VOL.meta.damaged-YYYYMMDDTHHMMSSZ-PID" (a copy, the file stays in place), then
 * rewritten without those lines and without the later sections of a repeated name. */
#define KAVI_AUDIT_METADATA_DUPLICATE "metadata_duplicate_section"
/* The policy file cannot be read (damaged or not a regular file); named "@VOL.policy", its
 * note the reason. Reported only: `kavisnap policy` replaces it. */
#define KAVI_AUDIT_POLICY_UNREADABLE "policy_unreadable"
/* The record's key that marks an adopted snapshot. */
#define KAVI_AUDIT_ADOPTED_KEY "adopted"

/* Flags of KAVISnapCheckVolume. */
#define KAVI_AUDIT_REPAIR 0x1
#define KAVI_AUDIT_DRY_RUN 0x2

/* Audits volume szVolName while holding its metadata lock for reading (so no deletion is
 * half seen). Appends the name of each finding, sorted, to the caller's list *ppListSnap
 * and sets name = finding in the caller's hash *ppFindings (either may be replaced).
 * Returns the number of findings (0: consistent), or -1 with the failing call's code
 * (ERR_FS_NOT_SUPPORTED: the volume is not btrfs). Changes nothing. */
int KAVISnapAuditVolume(const char *szVolName, KAVCSzList **ppListSnap, KAVCSzHash **ppFindings);

/* Audits as KAVISnapAuditVolume, then repairs each finding as its definition above says,
 * each one checked again just before its step. *ppMResult gets one code per position of
 * *ppListSnap: 0 repaired (with blDryRun: would be repaired) or, for a finding that is
 * reported only, left as it is; otherwise the code of the failed step. Each repair writes
 * one system-log line at notice priority, "kavisnap-audit: volume VOL: snapshot NAME:
 * FINDING: ACTION" (a failed one at error priority, ending in "failed [0xCODE]"). With
 * blDryRun nothing changes and nothing is logged. Returns the number of findings when no
 * repair failed; -1 when the audit failed (no results) or any repair failed (its code in
 * its result). */
int KAVISnapRepairVolume(const char *szVolName, int blDryRun, KAVCSzList **ppListSnap,
                         KAVCSzHash **ppFindings, KAVCMResult **ppMResult);

/* The audit (iFlags 0) or the repair (KAVI_AUDIT_REPAIR, with KAVI_AUDIT_DRY_RUN a dry run)
 * of the two calls above, which also sets name = a sentence for a person in *ppshNotes
 * (may be replaced) for the findings that have more to say: the size of a parked
 * subvolume, what an unknown entry is, the text of an unreadable line, the line a repeated
 * section first stood at, why the policy file cannot be read. ppMResult may be NULL
 * without KAVI_AUDIT_REPAIR. Same results. */
int KAVISnapCheckVolume(const char *szVolName, int iFlags, KAVCSzList **ppListSnap,
                        KAVCSzHash **ppFindings, KAVCSzHash **ppshNotes, KAVCMResult **ppMResult);

/* ---- Holds and deletions that say what happened ---- */

/* Places one delete lock of szInitiator on the snapshot szSnapName of szVolName
 * (KAVIVolumeSnapSysLockIncrement), and only for a snapshot that is there: recorded, with
 * its subvolume, before the lock and again after it. The second look closes the window in
 * which a deletion that had asked for the locks before ends: the count is taken back (one
 * decrement, so nothing stays for a name nobody else holds) and the call fails with
 * ERR_SNAPSHOT_NOT_FOUND. 0 or -1. */
int KAVISnapHold(const char *szVolName, const char *szSnapName, const char *szInitiator);

/* Event-log codes (kavistorage.h's log, category 9) of what KAVISnapDelete, the prune and
 * the repair add to the library's deletion events: a deleted snapshot whose subvolume could
 * not be destroyed and waits parked (level 2; not for a hidden snapshot), and a parked
 * subvolume removed at a later try (level 1; the snapshot field names the parked entry). */
#define KAVI_EVENT_SNAPSHOT_REMOVAL_DEFERRED 0x13C80003u
#define KAVI_EVENT_PARKED_SUBVOL_REMOVED 0x13C80004u

/* Deletes as KAVIVolumeSnapDelete (the same results, result and events) and tells which
 * deleted snapshots were only parked: the btrfs tool failed, so the library moved the
 * subvolume into /VOL/@deleted_subvol, where its space is not yet free. Appends one item
 * per position of pListSnap to *ppListParked (may be replaced): the parked subvolume's path,
 * or "" when it is not parked; a parked one also gets a
 * KAVI_EVENT_SNAPSHOT_REMOVAL_DEFERRED event. 0 or -1 as KAVIVolumeSnapDelete. */
int KAVISnapDelete(const char *szVolName, const KAVCSzList *pListSnap, KAVCMResult **ppMResult,
                   KAVCSzList **ppListParked);

/* ---- Retention policies, plans and pruning ----
 *
 * A policy is a KAVCSzHash of KEY -> VALUE texts, every key optional:
 *   keep-last N              the N newest candidates
 *   keep-hourly N, keep-daily N, keep-weekly N, keep-monthly N, keep-yearly N
 *                            for each of the N most recent calendar periods of that kind that
 *                            hold candidates, the oldest candidate of the period (local time
 *                            of the zone given; weeks start on Monday; a repeated hour at a
 *                            DST change is one hour, a day with a DST change one day)
 *   keep-within DURATION     every candidate younger than that
 *   min-age DURATION         no candidate younger than that is deleted, whatever the rest says
 *   keep-free PERCENT        while free space is below PERCENT (0 to 99) of the file system,
 *                            the oldest candidates are deleted, whatever the keep rules say,
 *                            until it holds (reason "free space below 10%"); held candidates,
 *                            the newest, those in the future and those younger than min-age
 *                            stay. Each counts its "snap_size" (KAVISnapSpaceRecordSizes);
 *                            while earlier deletions' space is still being freed (the btrfs
 *                            cleaner runs) it deletes nothing, so two prunes in a row never
 *                            delete more than one would. A plan knows the space only from
 *                            KAVISnapPolicyPlanSetSpace (the prune gives it).
 * N is a decimal number from 0 to 1000000; DURATION is a positive number followed by m, h, d
 * or w ("90m", "36h", "14d", "8w"). A policy without a keep rule keeps everything.
 *
 * Candidates are the snapshots whose attribute "cleanup" is "timeline". A delete-locked
 * candidate is kept (reason "held by NAME, ..."), and so is the newest candidate ("newest").
 * A candidate created after the plan's moment (a clock stepped back, a plan as of a past
 * moment) is kept ("in the future") and takes no part in the rules: the others are planned
 * as that moment itself would have planned them, and "newest" is the newest one not after
 * it. Other snapshots are never part of a plan. Moments (the plan's and every creation
 * time) lie from 0 (1970-01-01T00:00:00Z) to 253402300799 (9999-12-31T23:59:59Z); others
 * are refused with ERR_BAD_ARGUMENT, and a volume's snapshot whose name gives a time outside
 * that range is no candidate.
 *
 * The policy of volume VOL is the section "policy" of the file "/VOL/@volumesnap/@VOL.policy"
 * (a regular file, never a subvolume), replaced atomically and durably under the volume's
 * metadata lock. A damaged file (a line that is no head, comment or key line of the section,
 * a key given twice, an unknown key, a bad value, a cut-off last line, a NUL byte, more than
 * 64 KiB) fails every call that reads it (ERR_READ_FAILED; the sentence names the file and
 * the line) and is left as it is by KAVISnapPolicySet and KAVISnapPolicyClear; only
 * KAVISnapPolicyRewrite replaces it, after copying it aside. A timeline run still takes its
 * snapshot when the policy cannot be read, and then fails. A policy file that another user
 * than the effective one or root owns, or that group or others may write, and an untrusted
 * snapshot directory fail every call that reads them (ERR_UNTRUSTED) and are left as they are.
 *
 * Time zones are names of the system's zoneinfo database ("America/New_York", "UTC"); NULL
 * is the machine's zone (/etc/localtime). The process's TZ is neither read nor changed. */

/* Refusals name the key: a sentence for a person about the calling thread's last failure in
 * this library ("keep-daily: not a number from 0 to 1000000: 'x'"); "" when none. Valid until
 * the thread's next call into this library. Every call sets it: a failed call to its own
 * sentence (never an earlier call's), a call that succeeds to ""; only the calls that read,
 * reset or free a plan or a diff (KAVISnapPolicyPlanCount, ...Entry, ...Reset, ...Free,
 * KAVISnapDiffCount, ...Entry, ...Free) leave the sentence of the call before them when they
 * succeed, so that the plan a failed prune left can be read before its reason. */
const char *KAVISnapPolicyErrText(void);

/* 0 when every key and value is valid; -1 with ERR_BAD_ARGUMENT otherwise. */
int KAVISnapPolicyCheck(const KAVCSzHash *pshPolicy);
/* Adds the volume's stored policy to *ppshPolicy (caller's hash; may be replaced). 0, also
 * when none is stored; -1 (volume not btrfs or absent, file damaged or unreadable). */
int KAVISnapPolicyGet(const char *szVolName, KAVCSzHash **ppshPolicy);
/* Sets the keys of pshSet (all checked first: one bad key or value changes nothing). 0 or -1. */
int KAVISnapPolicySet(const char *szVolName, const KAVCSzHash *pshSet);
/* Removes the keys named (unknown names refused, absent ones ignored). 0 or -1. */
int KAVISnapPolicyClear(const char *szVolName, const KAVCSzList *pListKeys);
/* Writes the policy file also when the stored one is damaged. pshSet's keys (all checked
 * first: one bad key or value changes nothing; NULL: none) are set over the stored policy as
 * KAVISnapPolicySet does, or, with KAVI_SNAP_POLICY_RESET, replace it whole. A damaged file
 * is replaced by a file of pshSet's keys alone, after its bytes were copied (never moved) to
 * a new file beside it, "@VOL.policy.damaged-YYYYMMDDTHHMMSSZ" (then "-2", "-3", ... when
 * taken), mode 0600, flushed to disk; its path goes to szCopy (may be NULL; cut to fit
 * cbCopy; "" when no copy was made). Anything that is no regular file at the policy path,
 * or a file that cannot be read, is left alone and fails the call. 1 when a damaged file was
 * replaced, 0 otherwise (also when nothing was stored and nothing is set), -1 on failure. */
#define KAVI_SNAP_POLICY_RESET 0x4
int KAVISnapPolicyRewrite(const char *szVolName, const KAVCSzHash *pshSet, int iFlags,
                          char *szCopy, size_t cbCopy);

/* The snapshot library reads the maximum, max_snapshots_per_volume, from the appliance's
 * settings file "/etc.defaults/kaviinfo.conf" only from a line that starts with the key and
 * "=" (as a shell that sources the file would read an assignment); any other line naming it
 * ("max_snapshots_per_volume = 300", " max_snapshots_per_volume=300", "export ...") is no
 * setting, and the default applies. Appends each such line, "line N: 'TEXT'" (control bytes
 * as \xNN), to *ppListLines (the caller's; may be replaced), so that a tool can say why the
 * maximum is not what was written. Returns how many (0 also without a settings file), or -1
 * when the file cannot be read. */
int KAVISnapPolicyMaximumUnreadLines(KAVCSzList **ppListLines);

/* A plan: snapshots in, one decision with its reasons per candidate out. Created, filled and
 * freed by the caller; the texts it hands out belong to it and stay valid until it is
 * computed again, reset or freed. Not shared between threads while it changes. */
typedef struct KAVISnapPolicyPlan KAVISnapPolicyPlan;
#define KAVI_SNAP_POLICY_KEEP 0
#define KAVI_SNAP_POLICY_DELETE 1

KAVISnapPolicyPlan *KAVISnapPolicyPlanAlloc(void); /* NULL when out of memory */
void KAVISnapPolicyPlanFree(KAVISnapPolicyPlan *pPlan);
/* Forgets the snapshots and the computed plan. */
void KAVISnapPolicyPlanReset(KAVISnapPolicyPlan *pPlan);
/* Adds one snapshot: its name, creation time, attributes (NULL: none, so no candidate) and
 * delete-lock holders (NULL: none). Copies what it needs. 0 or -1 (also a creation time out
 * of range). */
int KAVISnapPolicyPlanAdd(KAVISnapPolicyPlan *pPlan, const char *szSnapName, time_t tCreated,
                          const KAVCSzHash *pshAttr, const KAVCSzList *pListHolders);
/* The file system's size and free bytes for keep-free (without it, keep-free does nothing in
 * a computed plan). 0 or -1 (free above size). */
int KAVISnapPolicyPlanSetSpace(KAVISnapPolicyPlan *pPlan, unsigned long long ullSize,
                               unsigned long long ullFree);
/* Decides every candidate added so far for the moment tNow in the zone szTimeZone. Pure: reads
 * nothing but the zone's database file. Returns the number of entries, or -1 (bad policy, zone
 * unknown, tNow out of range). */
int KAVISnapPolicyPlanCompute(KAVISnapPolicyPlan *pPlan, const KAVCSzHash *pshPolicy,
                              time_t tNow, const char *szTimeZone);
/* Entries, newest candidate first. */
int KAVISnapPolicyPlanCount(const KAVISnapPolicyPlan *pPlan);
/* Entry i: name, time and action (any out pointer may be NULL); its reasons are appended to
 * *ppListReasons (may be NULL). 0, or -1 when i is out of range. */
int KAVISnapPolicyPlanEntry(const KAVISnapPolicyPlan *pPlan, int i, const char **pszName,
                            time_t *pTime, int *pAction, KAVCSzList **ppListReasons);

/* Plans the volume's snapshots with its stored policy for tNow and, without the flag
 * KAVI_SNAP_POLICY_DRY_RUN, deletes the entries marked delete in one KAVIVolumeSnapDelete
 * batch. pPlan receives the plan (it is reset first); *ppMResult (the caller's, from
 * KAVCMResultAlloc; may be replaced) one item per entry: the deletion's code for a deleted
 * entry, 0 for a kept one and in a dry run. 0 when every planned deletion succeeded (or none
 * was due); -1 otherwise: the items tell which. */
#define KAVI_SNAP_POLICY_DRY_RUN 0x1
int KAVISnapPolicyPrune(const char *szVolName, time_t tNow, const char *szTimeZone, int iFlags,
                        KAVISnapPolicyPlan *pPlan, KAVCMResult **ppMResult);

/* ---- Timeline snapshots ----
 *
 * KAVISnapPolicyTimeline takes a snapshot of the volume with cleanup=timeline and prunes with
 * the plan that includes it. When the volume holds its maximum of snapshots it plans and
 * prunes first (the new snapshot counted, the newest existing candidate kept until the new
 * one exists), so a schedule does not stop at the limit. A name of this second that is taken
 * fails the call (ERR_SNAPSHOT_EXISTS or ERR_SECTION_EXISTS) without a retry. With
 * KAVI_SNAP_TIMELINE_SKIP_UNCHANGED no snapshot is taken when the volume's btrfs generation,
 * read after the volume's open transaction is committed (syncfs), has not moved past the
 * newest snapshot's; the prune runs all the same. The plan's moment is tNow, or the new
 * snapshot's time when that is later. A policy file that cannot be read (damaged, not a
 * regular file) does not stop the snapshot: it is taken, nothing is pruned, and the call
 * fails with the policy's error (the sentence begins "not pruned: "); at the maximum, with
 * nothing pruned, no snapshot can be taken and the call fails. A snapshot that was not taken
 * is not in pPlan. szSnapshot (may be NULL) receives the new name; pPlan and *ppMResult as
 * for the prune. 1 taken, 0 skipped, -1 failure (after a failed deletion of the prune or a
 * policy that cannot be read: -1, name handed out). */
#define KAVI_SNAP_TIMELINE_SKIP_UNCHANGED 0x2
int KAVISnapPolicyTimeline(const char *szVolName, time_t tNow, const char *szTimeZone,
                           int iFlags, char *szSnapshot, size_t cbSnapshot,
                           KAVISnapPolicyPlan *pPlan, KAVCMResult **ppMResult);

/* ---- Replication ----
 * Snapshots travel as one replication stream each: a header of this library's own (format
 * version, snapshot name, its attributes, the sender's volume and host, its UUID and, when
 * incremental, the parent's UUID, all under a checksum), then the btrfs send stream in
 * checksummed frames, then an end marker with the stream's length. A receiver records a
 * snapshot only after a clean end, with the sender's attributes plus "received-from"
 * (HOST:VOLUME) and "received-uuid"; "hide" and delete locks are not carried over. On any
 * failure it leaves neither a subvolume nor a section behind. Child processes (btrfs, ssh)
 * run without a shell. Every volume name the snapshot library accepts can be replicated.
 * Every failure has its reason in KAVISnapPolicyErrText: the check that refused (with the
 * argument that is not safe), the last lines btrfs or ssh wrote on standard error, or the
 * receiving side's own message, relayed with its code from its failure line (below). */

/* Writes the stream of the recorded, read-only snapshot szSnapName of szVolName to iFd;
 * incremental from szParentName (recorded and read-only as well) unless it is NULL. 0 or -1.
 * Recorded means a section in the metadata file: a subvolume in the snapshot directory
 * without one is refused (ERR_SNAPSHOT_NOT_FOUND) before anything is written. */
int KAVISnapReplicaSend(const char *szVolName, const char *szSnapName, const char *szParentName,
                        int iFd);

/* Reads one stream from iFd and receives it into the snapshot directory of szVolName. A
 * damaged or unsafe header, a name already present, a parent the volume lacks, a damaged or
 * truncated stream, a failed btrfs receive: -1 with nothing left. 0 on success, the name
 * copied to szSnapName (may be NULL; cut to fit cbSnapName, always terminated).
 * Privileges are left out, and bytes after the stream's end refused, as
 * KAVISnapReplicaReceiveEx does without flags. */
int KAVISnapReplicaReceive(const char *szVolName, int iFd, char *szSnapName, size_t cbSnapName);

/* What a receive left out of the tree it was sent. */
typedef struct KAVISnapReplicaLeftOut {
    unsigned long long ullDeviceNodes;  /* block and character device nodes not created */
    unsigned long long ullSetIdModes;   /* modes whose set-uid or set-gid bit was cleared */
    unsigned long long ullCapabilities; /* file capabilities (security.capability) not set */
} KAVISnapReplicaLeftOut;

/* Receive it as sent: device nodes, set-uid and set-gid bits and file capabilities included
 * (for a trusted sender of a system volume). */
#define KAVI_SNAP_REPLICA_KEEP_PRIVILEGES 0x1

/* As KAVISnapReplicaReceive. Unless iFlags has KAVI_SNAP_REPLICA_KEEP_PRIVILEGES, the
 * received tree gets no block or character device node (nor what the stream does later to
 * the path of one), no set-uid or set-gid bit (directories included) and no file
 * capability; the paths left out are recorded with the snapshot (key "received-left-out"),
 * so that an incremental stream based on it leaves them out as well, whatever its flags.
 * *pLeftOut (may be NULL) receives the counts, also on a failure; a receive that left
 * something out writes one system-log line at notice priority saying how much.
 * Bytes after the stream's end marker are refused: the snapshot, complete and valid, stays
 * received and recorded (its name copied to szSnapName), and the call returns -1 with
 * ERR_BAD_ARGUMENT and KAVISnapPolicyErrText saying so. */
int KAVISnapReplicaReceiveEx(const char *szVolName, int iFd, int iFlags, char *szSnapName,
                             size_t cbSnapName, KAVISnapReplicaLeftOut *pLeftOut);

/* KAVISnapReplicaReceiveEx with an idle limit: a sender that sends nothing for
 * iIdleTimeoutSeconds ends the receive, -1 with ERR_READ_FAILED, nothing left, the volume's
 * receive lock released. 0 stands for the default, KAVI_SNAP_REPLICA_IDLE_TIMEOUT_DEFAULT
 * seconds, which KAVISnapReplicaReceive and KAVISnapReplicaReceiveEx use; negative is refused
 * (ERR_BAD_ARGUMENT).
 *
 * Every receive is confined to the one subvolume it creates: it is built in the volume's
 * staging directory ("/VOL/@kavisnap_staging", root's only), where btrfs receive runs in a
 * private mount namespace in which nothing else can be written; its CLONE commands may read
 * only the new subvolume and the declared parent; a stream that leaves anything but its
 * subvolume, or whose btrfs stream version is not 1, is refused (ERR_BAD_ARGUMENT). A
 * receive killed outright leaves its work directory, which the next receive, inventory or
 * repair of the volume removes. */
#define KAVI_SNAP_REPLICA_IDLE_TIMEOUT_DEFAULT 300
int KAVISnapReplicaReceiveWithIdleLimit(const char *szVolName, int iFd, int iFlags,
                                        int iIdleTimeoutSeconds, char *szSnapName,
                                        size_t cbSnapName, KAVISnapReplicaLeftOut *pLeftOut);

/* Removes what killed transfers left in szVolName (their abandoned staging work), then
 * writes one line "RECEIVED_UUID NAME\n" per received snapshot to iFd. 0 or -1. */
int KAVISnapReplicaInventory(const char *szVolName, int iFd);

/* Where replication sends to. */
typedef struct KAVISnapReplicaTarget {
    const char *szVolume;    /* the target volume's name */
    const char *szHost;      /* NULL: this machine; otherwise [USER@]HOST, reached with ssh */
    const char *szSshConfig; /* NULL, or the absolute path of an ssh configuration file */
    const char *szReceiver;  /* absolute path of the kavisnap tool on the receiving side */
} KAVISnapReplicaTarget;

/* 0 when every field of pTarget is safe to hand to ssh and to the receiving side; -1 with
 * ERR_BAD_ARGUMENT and KAVISnapPolicyErrText naming the field, its value and the rule
 * ("unsafe ssh host '-oProxyCommand=x': ..."). The calls below check the same. */
int KAVISnapReplicaCheckTarget(const KAVISnapReplicaTarget *pTarget);

/* The transfers that would bring the target up to date, oldest first: the snapshots of
 * szVolName newer than the newest one both sides hold (all of them when there is none),
 * matched by the source's stream UUID and the target's "received-uuid". Appends each name to
 * *ppListSnap and, at the same position of *ppListParent, the snapshot it is sent against
 * ("" for a full send). 0 or -1. */
int KAVISnapReplicaPlan(const char *szVolName, const KAVISnapReplicaTarget *pTarget,
                        KAVCSzList **ppListSnap, KAVCSzList **ppListParent);

/* Called during a transfer with the bytes of the btrfs stream sent so far. */
typedef void (*KAVISnapReplicaProgressFn)(const char *szSnapName, unsigned long long ullBytes,
                                          void *pCtx);

/* Carries out the plan, one transfer at a time. After each, the snapshot sent becomes the
 * base: it is delete-locked on szVolName for the initiator "replica:HOST:VOLUME" (HOST
 * "localhost" or the ssh host) and only then is the previous base's lock released. Appends
 * each snapshot received to *ppListSent. pfnProgress may be NULL. On a failure the target
 * is swept of what the transfer left. 0 or -1. */
int KAVISnapReplicaReplicate(const char *szVolName, const KAVISnapReplicaTarget *pTarget,
                             KAVISnapReplicaProgressFn pfnProgress, void *pCtx,
                             KAVCSzList **ppListSent);
/* As KAVISnapReplicaReplicate; with KAVI_SNAP_REPLICA_KEEP_PRIVILEGES in iFlags the receiver
 * keeps the privileges of what it is sent (its `receive --keep-privileges`). */
int KAVISnapReplicaReplicateEx(const char *szVolName, const KAVISnapReplicaTarget *pTarget,
                               int iFlags, KAVISnapReplicaProgressFn pfnProgress, void *pCtx,
                               KAVCSzList **ppListSent);

/* More flags of a replication (with KAVI_SNAP_REPLICA_KEEP_PRIVILEGES):
 * The transfer goes through zstd: compressed on the sending side, decompressed by the
 * receiver (run with --decompress; KAVISnapReplicaReceiveEx takes the same flag). Both sides
 * need /usr/bin/zstd; without it here the call fails with ERR_EXEC_FAILED before anything
 * is sent, and a receiver without it refuses the stream with its reason. */
#define KAVI_SNAP_REPLICA_COMPRESS 0x100
/* After the transfers, the target's own policy is applied on the target
 * (KAVISnapReplicaPruneTarget there, through `kavisnap receive --prune --keep BASE`): its
 * holds and the new common base win. */
#define KAVI_SNAP_REPLICA_PRUNE_TARGET 0x200

typedef struct KAVISnapReplicaOptions {
    unsigned long long ullRateLimit; /* at most this many bytes of the btrfs stream per second
                                      * (before compression); 0: no limit */
    unsigned int uFlags;             /* KAVI_SNAP_REPLICA_* */
} KAVISnapReplicaOptions;

/* KAVISnapReplicaReplicate with options: a rate limit (a token bucket in the sender's copy
 * loop) and the flags above. 0 or -1. */
int KAVISnapReplicaReplicateWith(const char *szVolName, const KAVISnapReplicaTarget *pTarget,
                                 const KAVISnapReplicaOptions *pOptions,
                                 KAVISnapReplicaProgressFn pfnProgress, void *pCtx,
                                 KAVCSzList **ppListSent);

/* The source's side of a pull: one line "STREAM_UUID NAME\n" per recorded snapshot of
 * szVolName, oldest first, to iFd (what `kavisnap send --list` prints). 0 or -1. */
int KAVISnapReplicaSourceInventory(const char *szVolName, int iFd);
/* Makes szSnapName the only snapshot of szVolName delete-locked by szInitiator: the new lock
 * first, then the others released (the base-lock move of a transfer). 0 or -1. */
int KAVISnapReplicaMoveBase(const char *szVolName, const char *szSnapName,
                            const char *szInitiator);
/* Pull replication: brings szLocalVolume up to date from pSource (szHost required; its
 * szReceiver is the kavisnap tool there), planned as KAVISnapReplicaPlan plans a push: the
 * source's `send --list` against this volume's inventory. Each transfer is the remote `send`
 * into the confined receive here (iFlags: KAVI_SNAP_REPLICA_KEEP_PRIVILEGES); after each, the
 * remote base lock moves to what arrived (`send --move-base`, initiator "replica:THIS_HOST:
 * LOCAL_VOLUME"). With blDryRun nothing runs but the plan. Appends each snapshot planned (dry
 * run) or received to *ppListSnap and its parent ("" full) to *ppListParent. 0 or -1. */
int KAVISnapReplicaPull(const KAVISnapReplicaTarget *pSource, const char *szLocalVolume,
                        int iFlags, int blDryRun, KAVCSzList **ppListSnap,
                        KAVCSzList **ppListParent);
/* Prunes szVolName, a replication target, with its own stored policy as KAVISnapPolicyPrune
 * does for tNow (the local time zone), while szKeep (the base of the next incremental
 * transfer; may be NULL) is delete-locked for the initiator "replica-prune", released
 * afterwards. pPlan and *ppMResult as for KAVISnapPolicyPrune. 0 or -1. */
int KAVISnapReplicaPruneTarget(const char *szVolName, const char *szKeep, time_t tNow,
                               KAVISnapPolicyPlan *pPlan, KAVCMResult **ppMResult);
/* The failure line: how the far side of a transfer says why it failed, for the side that
 * ran it to read without parsing prose. `kavisnap send` and `kavisnap receive` end their
 * standard error, when they fail and it is not a terminal, with
 *     KAVIREPL-FAILURE 1 NAME 0xHHHH MESSAGE\n
 * after their message for a person: NAME and HHHH the error code's name (KAVCErrName;
 * UNKNOWN for a code without one) and number in hex, MESSAGE the reason without the code,
 * its bytes below 0x20, DEL and '%' written as %XX, so that no message can end the line or
 * begin another; at most KAVI_SNAP_REPLICA_FAILURE_LINE_MAX bytes, newline included (a
 * longer message is cut at a character and ends in "..."). The replicating side reads only
 * the last line of that standard error and only a line of exactly this form; it takes the
 * code when it knows the number under that name (ERR_EXEC_FAILED otherwise) and relays
 * MESSAGE in KAVISnapPolicyErrText. KAVISnapReplicaFailureLine writes the line of iCode and
 * szMessage to szLine (cbLine more than KAVI_SNAP_REPLICA_FAILURE_LINE_MAX), terminated;
 * its length in bytes, or -1 (ERR_BAD_ARGUMENT). */
#define KAVI_SNAP_REPLICA_FAILURE_LINE_MAX 4096
int KAVISnapReplicaFailureLine(int iCode, const char *szMessage, char *szLine, size_t cbLine);
/* ---- What changed between snapshots ----
 *
 * A diff lists each path that changed from snapshot szFrom to snapshot szTo of one volume
 * (szTo NULL: to the live volume, through a temporary read-only snapshot in the volume's
 * staging directory that is removed before the call returns). It is read from btrfs send's
 * description of the change, so its cost follows the size of the change, not of the trees.
 * Paths are relative to the volume's top ("." is the top itself) and are bytes as the file
 * system holds them. Root only (btrfs send). Created, filled and freed by the caller; the
 * texts it hands out stay valid until it is computed again or freed. */
typedef struct KAVISnapDiff KAVISnapDiff;
/* Kinds of change. */
#define KAVI_SNAP_DIFF_CREATED 0  /* a new name: a new file, directory or hard link */
#define KAVI_SNAP_DIFF_DELETED 1  /* a name that is gone (its path in szFrom) */
#define KAVI_SNAP_DIFF_MODIFIED 2 /* the bytes of a file, or the names in a directory */
#define KAVI_SNAP_DIFF_RENAMED 3  /* moved from another path (with what else changed) */
#define KAVI_SNAP_DIFF_METADATA 4 /* only owner, mode, modification time or xattrs */
/* Details of an entry (bits). */
#define KAVI_SNAP_DIFF_CONTENT 0x1
#define KAVI_SNAP_DIFF_OWNER 0x2
#define KAVI_SNAP_DIFF_MODE 0x4
#define KAVI_SNAP_DIFF_TIMES 0x8
#define KAVI_SNAP_DIFF_XATTRS 0x10

KAVISnapDiff *KAVISnapDiffAlloc(void); /* NULL when out of memory */
void KAVISnapDiffFree(KAVISnapDiff *pDiff);
/* Computes the diff of two recorded, read-only snapshots (or of szFrom and the live volume).
 * Returns the number of entries, or -1 (a snapshot not recorded: ERR_SNAPSHOT_NOT_FOUND;
 * not root: ERR_ACCESS_FAILED; btrfs send failed: ERR_EXEC_FAILED), with a sentence in
 * KAVISnapPolicyErrText. */
int KAVISnapDiffCompute(KAVISnapDiff *pDiff, const char *szVolName, const char *szFrom,
                        const char *szTo);
/* Entries, sorted by path. */
int KAVISnapDiffCount(const KAVISnapDiff *pDiff);
/* Entry i: its kind, path, the path it was renamed from ("" for other kinds) and details
 * (any out pointer may be NULL). 0, or -1 when i is out of range. */
int KAVISnapDiffEntry(const KAVISnapDiff *pDiff, int i, int *pChange, const char **pszPath,
                      const char **pszFrom, unsigned *puDetails);

/* ---- Restoring from a snapshot ----
 *
 * KAVISnapRestorePath copies szPath (relative to the snapshot's top: no "..", not absolute,
 * not the top itself) of the recorded snapshot szSnapName back: into the live volume at the
 * same path (szToDir NULL; missing parent directories are made as the snapshot has them), or
 * into the existing directory szToDir (an absolute path) under its last name. Files and
 * trees keep owner, mode, access and modification times, extended attributes and ACLs,
 * holes, hard links within what is restored and symbolic links as links; data is shared by
 * reflink where the file system allows, else copied. The copy is built in a private
 * directory beside the destination and renamed into place in one step, so a failure leaves
 * the destination as it was.
 * Refused (nothing written): an existing destination without KAVI_SNAP_RESTORE_OVERWRITE; a
 * symbolic link or non-directory among the destination's parents (nothing is written through
 * a link; with the flag, a link at the destination itself is replaced, never followed); a
 * path that leaves the snapshot or is not in it; a path under directories that others cannot
 * enter, restored into a directory that others can enter. Root only.
 * pResult (may be NULL) receives the destination and what was (or, with
 * KAVI_SNAP_RESTORE_DRY_RUN, would be) copied. When an existing path of the live volume is
 * replaced and pReplaced is not NULL, it receives the changes made there since the snapshot
 * (the entries of the volume's diff from szSnapName to the live volume under szPath): what
 * the restore replaces. 0 or -1, with a sentence in KAVISnapPolicyErrText. */
#define KAVI_SNAP_RESTORE_DRY_RUN 0x1
#define KAVI_SNAP_RESTORE_OVERWRITE 0x2
typedef struct KAVISnapRestoreResult {
    char szDest[4096]; /* the destination path */
    int blReplaced;    /* an existing destination was (would be) replaced */
    unsigned long long ullFiles, ullDirs, ullSymlinks, ullSpecial, ullHardLinks;
    unsigned long long ullBytes;       /* of regular files */
    unsigned long long ullClonedBytes; /* of those, shared by reflink, not copied */
} KAVISnapRestoreResult;
int KAVISnapRestorePath(const char *szVolName, const char *szSnapName, const char *szPath,
                        const char *szToDir, int iFlags, KAVISnapRestoreResult *pResult,
                        KAVISnapDiff *pReplaced);

/* ---- Space ----
 *
 * Sizes come from the file system's quota groups (btrfs qgroups): a snapshot's referenced
 * bytes (all the data it reaches) and exclusive bytes (the data only it holds: what deleting
 * it alone frees). Nothing here starts a rescan. The state of quotas on the volume's file
 * system: */
#define KAVI_SNAP_QUOTA_OFF 0          /* not enabled: no sizes (KAVISnapSpaceEnableQuotas) */
#define KAVI_SNAP_QUOTA_ON 1           /* enabled and consistent: sizes are exact */
#define KAVI_SNAP_QUOTA_INCONSISTENT 2 /* marked inconsistent: numbers not to be trusted */
#define KAVI_SNAP_QUOTA_RESCANNING 3   /* a rescan runs: numbers not final yet */
#define KAVI_SNAP_QUOTA_SIMPLE                                \
    4 /* simple quotas: extents stay charged to the subvolume \
       * that wrote them, so no figure says what a deletion   \
       * frees: sizes not available */
/* The state, or -1 (volume not btrfs; not root: ERR_ACCESS_FAILED). */
int KAVISnapSpaceQuotaState(const char *szVolName);
/* Referenced and exclusive bytes of a recorded snapshot (either pointer may be NULL). 0, or
 * -1: quotas not KAVI_SNAP_QUOTA_ON (ERR_ACCESS_FAILED, the sentence says which state), the
 * snapshot not recorded (ERR_SNAPSHOT_NOT_FOUND). */
int KAVISnapSpaceOfSnapshot(const char *szVolName, const char *szSnapName,
                            unsigned long long *pullReferenced, unsigned long long *pullExclusive);
/* The same for every name of pListSnap at once (one read of the quota groups, as of the
 * file system's last commit, at most its commit interval ago, where the calls above commit
 * first): the arrays
 * (nItem entries each, either may be NULL) get the figures, and ULLONG_MAX for a name that is
 * not a recorded snapshot. 0, or -1 as above. */
int KAVISnapSpaceOfSnapshots(const char *szVolName, const KAVCSzList *pListSnap,
                             unsigned long long *pullReferenced, unsigned long long *pullExclusive);
typedef struct KAVISnapSpaceTotals {
    int iQuotaState;              /* KAVI_SNAP_QUOTA_* */
    unsigned long long ullFsSize; /* the file system, from statfs */
    unsigned long long ullFsUsed;
    unsigned long long ullFsFree; /* available to unprivileged writers */
    /* With quotas on (else 0): */
    unsigned long long ullVolumeReferenced;   /* the live volume's data */
    unsigned long long ullVolumeExclusive;    /* of it, shared with no snapshot */
    unsigned long long ullSnapshotsExclusive; /* sum over the recorded snapshots: what deleting
                                               * all of them frees at the least */
    int nSnapshots;                           /* recorded snapshots */
} KAVISnapSpaceTotals;
/* 0 or -1. Quotas off or not consistent is no failure: iQuotaState says so. */
int KAVISnapSpaceVolume(const char *szVolName, KAVISnapSpaceTotals *pTotals);
/* Enables quotas on the volume's file system (btrfs quota enable). This starts a rescan that
 * reads every extent of the file system once, and from then on every write and deletion
 * updates the quota groups (slower snapshot deletion, some write overhead). 0 or -1. */
int KAVISnapSpaceEnableQuotas(const char *szVolName);
/* Records each snapshot's exclusive bytes as its attribute "snap_size" (read by
 * KAVIVolumeGetSnapSize) and the moment of the measure as "snap_size_time" (seconds since
 * the epoch, UTC), for snapshots whose figure changed. Needs quotas on. Returns how many were
 * written, or -1. */
int KAVISnapSpaceRecordSizes(const char *szVolName);
/* ---- Holds bound to a process, deferred deletion, snapshots created held ----
 *
 * Every hold here is a counted delete lock of the snapshot library (KAVIVolumeSnapSysLock*),
 * so KAVIVolumeSnapDelete refuses a held snapshot whatever else happens.
 *
 * A process-bound hold is counted under the initiator "pid:PID:NAME" and lasts while a
 * descriptor of its hold file is open: KAVISnapHoldBound returns one (O_CLOEXEC). When every
 * descriptor of it is closed, or its holder died however it died, the hold is released by the
 * next KAVISnapHoldBoundRelease, KAVISnapHoldSweep, KAVISnapHoldBound, KAVISnapCreateHeld,
 * KAVISnapDeleteDeferred, KAVISnapDeferredFinish, KAVISnapHold, KAVISnapDelete, prune or
 * timeline; never while a descriptor is open, whatever process now has the pid. Hold files
 * are "/run/kavisnap/holds/hold-HASH", used only when "/run/kavisnap" and its "holds" are
 * real directories of root's (or the effective user's) that neither group nor others may
 * write to.
 *
 * A deferred deletion marks a held snapshot's record with KAVI_SNAP_DEFERRED_KEY (the UTC
 * moment of the request, RFC 3339), so the mark survives a reboot; the release through this
 * library that removes its last hold deletes it. A release made directly through the snapshot
 * library leaves it marked, and the next prune, timeline or KAVISnapDeferredFinish deletes
 * every marked snapshot nobody holds. Delete locks end at reboot: nothing marked is deleted
 * while the system has been up (CLOCK_BOOTTIME) for less than the boot grace, iBootGrace
 * seconds (negative: KAVI_SNAP_BOOT_GRACE_DEFAULT; prune and timeline use the default), so a
 * service that takes its hold again when it starts keeps the snapshot. */
#define KAVI_SNAP_DEFERRED_KEY "delete-deferred"
#define KAVI_SNAP_BOOT_GRACE_DEFAULT 600
/* For KAVISnapPolicyPrune and KAVISnapPolicyTimeline: leave dead holders and marked snapshots
 * to the caller (which calls KAVISnapDeferredFinish with a boot grace of its own). */
#define KAVI_SNAP_POLICY_LEAVE_DEFERRED 0x8

/* Holds szSnapName of szVolName for "pid:PID:szName" (iPid 0: the calling process) while the
 * returned descriptor is open. The caller that names another process keeps the descriptor
 * only as long as that process lives. Sweeps dead holders first. A snapshot without a
 * subvolume is not held (ERR_SNAPSHOT_NOT_FOUND). The descriptor, or -1. */
int KAVISnapHoldBound(const char *szVolName, const char *szSnapName, const char *szName,
                      int iPid);
/* Closes iFd (from KAVISnapHoldBound or KAVISnapCreateHeld) and, when no other descriptor of
 * its hold is open, releases the hold and finishes a deferred deletion of its snapshot.
 * 1 the marked snapshot was deleted, 0 released (or still held by another descriptor), -1. */
int KAVISnapHoldBoundRelease(int iFd, int iBootGrace);
/* 1 a live holder keeps the bound hold szInitiator ("pid:PID:NAME") of szSnapName, 0 its
 * holders are gone (released by the next sweep), -1 it is no bound hold. */
int KAVISnapHoldBoundAlive(const char *szVolName, const char *szSnapName,
                           const char *szInitiator);
/* Releases the volume's bound holds whose holders are gone and deletes the marked snapshots
 * they left unheld; appends the snapshots released and deleted to the lists (either may be
 * NULL). The number of snapshots released, or -1. */
int KAVISnapHoldSweep(const char *szVolName, int iBootGrace, KAVCSzList **ppListReleased,
                      KAVCSzList **ppListDeleted);
/* Releases one count of szInitiator on szSnapName (blAll: every count) and, when that was the
 * last hold of a marked snapshot, deletes it. 1 deleted, 0 released, -1. */
int KAVISnapHoldRelease(const char *szVolName, const char *szSnapName, const char *szInitiator,
                        int blAll, int iBootGrace);
/* Deferred deletion of the snapshots of pListSnap: each recorded one is marked, then those
 * nobody holds are deleted in one KAVIVolumeSnapDelete batch. *ppMResult (the caller's; may
 * be replaced): per position 0 deleted, ERR_SNAPSHOT_LOCKED held and marked, or the code of
 * the failure. 0 when every snapshot was deleted or marked, -1 otherwise. */
int KAVISnapDeleteDeferred(const char *szVolName, const KAVCSzList *pListSnap,
                           KAVCMResult **ppMResult);
/* Sweeps dead holders, then deletes every marked snapshot of the volume that nobody holds
 * (none within the boot grace); appends their names to *ppListDeleted (may be NULL). The
 * number deleted, or -1. */
int KAVISnapDeferredFinish(const char *szVolName, int iBootGrace, KAVCSzList **ppListDeleted);
/* Takes a snapshot as KAVIVolumeSnapCreate does (ppshAttr, szSnapName, cbSnapName as there)
 * that no deletion or prune ever finds unheld: the names it may get are held first, and the
 * holds of the others taken back (all when the creation fails, with its error state). iPid
 * below 0: a counted hold of szInitiator, result 0; iPid 0 or above: a process-bound hold
 * "pid:PID:szInitiator" (0: the calling process), result its descriptor. -1 on failure. */
int KAVISnapCreateHeld(const char *szVolName, const char *szInitiator, int iPid,
                       KAVCSzHash **ppshAttr, char *szSnapName, size_t cbSnapName);

#ifdef __cplusplus
}
#endif

#endif /* KAVISNAPPOLICY_H */
