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

/* ---- Replication ---- */

#ifdef __cplusplus
}
#endif

#endif /* KAVISNAPPOLICY_H */
