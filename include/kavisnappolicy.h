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

/* ---- Retention policies, plans and pruning ---- */

/* ---- Timeline snapshots ---- */

/* ---- Replication ----
 * Snapshots travel as one replication stream each: a header of this library's own (format
 * version, snapshot name, its attributes, the sender's volume and host, its UUID and, when
 * incremental, the parent's UUID, all under a checksum), then the btrfs send stream in
 * checksummed frames, then an end marker with the stream's length. A receiver records a
 * snapshot only after a clean end, with the sender's attributes plus "received-from"
 * (HOST:VOLUME) and "received-uuid"; "hide" and delete locks are not carried over. On any
 * failure it leaves neither a subvolume nor a section behind. Child processes (btrfs, ssh)
 * run without a shell. */

/* Writes the stream of the recorded, read-only snapshot szSnapName of szVolName to iFd;
 * incremental from szParentName (recorded and read-only as well) unless it is NULL. 0 or -1. */
int KAVISnapReplicaSend(const char *szVolName, const char *szSnapName, const char *szParentName,
                        int iFd);

/* Reads one stream from iFd and receives it into the snapshot directory of szVolName. A
 * damaged or unsafe header, a name already present, a parent the volume lacks, a damaged or
 * truncated stream, a failed btrfs receive: -1 with nothing left. 0 on success, the name
 * copied to szSnapName (may be NULL; cut to fit cbSnapName, always terminated). */
int KAVISnapReplicaReceive(const char *szVolName, int iFd, char *szSnapName, size_t cbSnapName);

/* Removes what killed transfers left in szVolName (writable, unrecorded subvolumes), then
 * writes one line "RECEIVED_UUID NAME\n" per received snapshot to iFd. 0 or -1. */
int KAVISnapReplicaInventory(const char *szVolName, int iFd);

/* Where replication sends to. */
typedef struct KAVISnapReplicaTarget {
    const char *szVolume;    /* the target volume's name */
    const char *szHost;      /* NULL: this machine; otherwise [USER@]HOST, reached with ssh */
    const char *szSshConfig; /* NULL, or the absolute path of an ssh configuration file */
    const char *szReceiver;  /* absolute path of the kavisnap tool on the receiving side */
} KAVISnapReplicaTarget;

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

#ifdef __cplusplus
}
#endif

#endif /* KAVISNAPPOLICY_H */
