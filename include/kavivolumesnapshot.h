/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * kavivolumesnapshot.h - read-only btrfs snapshots of the appliance's volumes
 * (libkavivolumesnapshot.so.6). Manual: kavivolumesnapshot(3).
 *
 * Volume NAME is a btrfs file system mounted at /NAME. Its snapshots are read-only
 * subvolumes in /NAME/@volumesnap, named after their creation time in UTC
 * ("GMT-%Y.%m.%d-%H.%M.%S", 23 characters) and recorded as sections of the metadata file
 * /NAME/@volumesnap/@NAME.meta, one "key=value" line per attribute. Delete locks are
 * counted per snapshot and initiator in /run/volumesnap/NAME.volumesnap_sys_lock; like
 * everything under /run they end at reboot.
 *
 * Conventions of every function here (exceptions are stated at the function):
 *  - Results. Operations return 0 on success and -1 on failure; finders return 1 (found,
 *    done), 0 (absent) or -1; the delete-lock functions return 1 or -1. No function
 *    returns any other value unless it says so.
 *  - Errors. A failure sets the calling thread's error state (kavicore.h: KAVCErrGet,
 *    KAVCErrorGetFile, KAVCErrorGetLine; KAVCErrName and KAVCErrText give a code's name and
 *    meaning) and usually writes one line at error priority to the system log. Where a
 *    function below says "no code", it fails without setting the error state, which then
 *    still holds whatever an earlier failed call of this thread left there, possibly a
 *    call made inside this very function that it tolerated. A success is not promised to
 *    leave the error state untouched. Read the code only after a -1, and only where the
 *    function names the codes it sets.
 *  - Argument checks. A null pointer, and a name that cannot be used, fail with -1 and
 *    ERR_BAD_ARGUMENT before anything is created, locked or written. "Logged" checks also
 *    write "MODULE:LINE Invaild Argument (CONDITION)=[0]" to the system log; "silent"
 *    checks do not. Names that become paths (volume names everywhere, snapshot names
 *    unless said otherwise) must be one path component: not empty, not "." or "..", no
 *    "/", at most 255 bytes. Functions that write a snapshot's record also refuse snapshot
 *    names holding "]", CR or LF, attribute keys that are empty, hold "=", CR or LF or
 *    begin with "[", "#" or ";", and values holding CR or LF; such text could not be read
 *    back as itself.
 *  - Buffers. A caller's output buffer of cb bytes receives at most cb - 1 bytes and is
 *    always terminated; a longer text is cut without notice (the result still reports
 *    success). The library examines and acts on the full text, never the cut copy. The
 *    library's own path buffers hold 4096 bytes, which every path of safe names fits.
 *  - Containers. Lists (KAVCSzList), hashes (KAVCSzHash) and multi-results (KAVCMResult)
 *    are created by the caller, passed in and freed by the caller, whatever the result. A
 *    parameter of the form KAVCSzList ** / KAVCSzHash ** / KAVCMResult ** is the address
 *    of the caller's pointer: the function may replace the pointer (the container grew)
 *    and the caller frees what the pointer holds afterwards. Functions add to a list or a
 *    hash; none empties it first. Texts are copied in and out; the library keeps no
 *    pointer into a caller's container after it returns. Containers have no lock of
 *    their own: one handed to a call must not be used by another thread meanwhile.
 *  - Threads and processes. Every function is synchronous on the caller's thread, keeps
 *    no state in memory between calls and may be called from any number of threads and
 *    processes at once. A volume's metadata file is read under its metadata lock held
 *    shared and changed under it held exclusively; the delete-lock file likewise under the
 *    volume's system lock. Both are file locks (flock) that exclude threads of one process
 *    as well as other processes. A contended request waits up to 2 s (metadata lock) or
 *    3 s (system lock) and then fails with ERR_LOCK_TIMEOUT. Different volumes never
 *    contend. The error state is per thread.
 *  - Steps. Some functions exist because the library's own operations are built from
 *    them; they are marked "Step of ...". They keep the library's invariants only as part
 *    of that operation: an application calling them directly can leave a record without a
 *    snapshot or a snapshot without a record. Applications use the operations named there.
 */
#ifndef KAVIVOLUMESNAPSHOT_H
#define KAVIVOLUMESNAPSHOT_H

#include <stddef.h>
#include <time.h>

#include <kavicore.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Volume support and paths ---- */

/* Whether the volume supports snapshots, that is whether /VOL is btrfs.
 * 0 btrfs; -1 otherwise: ERR_FS_NOT_SUPPORTED for another file system (no log line), or
 * the storage platform's code when the type cannot be read (/VOL missing, for example;
 * logged). *pFsType (may be NULL) receives the KAVI_FS_TYPE_* code of kavistorage.h
 * whenever the type was read, btrfs or not. Checks: silent. Ask this first: listing and
 * attribute reads do not examine the file system. */
int KAVIVolumeSnapCheckSupport(const char *szVolName, int *pFsType);

/* The snapshot directory "/VOL/@volumesnap" into szBuf (cbBuf bytes, 0 refused).
 * blCreate nonzero: the directory is created as a btrfs subvolume when missing; something
 * else in its place (a plain directory, a file) is first renamed to
 * "/VOL/@volumesnap.SECONDS" and kept. 1: the volume is btrfs and, with blCreate, the
 * directory exists as a subvolume; with blCreate 0, 1 only says that the path was formed,
 * not that the directory exists. -1: the volume is not btrfs or its type cannot be read
 * ("The volume(VOL) is not btrfs type" logged, no code, szBuf untouched), or the creation
 * failed (ERR_CREATE_FAILED, or no code when the move aside failed), or the directory is
 * untrusted (ERR_UNTRUSTED, see VolumeSnapGetOrCreateSubvolume). Never 0. Checks:
 * silent. */
int KAVIVolumeSnapGetOrCreateSnapDir(const char *szVolName, char *szBuf, size_t cbBuf,
                                     int blCreate);

/* "/VOL/DIR" as a btrfs subvolume into szPath (DIR is one path component), created when
 * blCreate as for KAVIVolumeSnapGetOrCreateSnapDir, without the file-system test. The
 * logging form of VolumeSnapGetOrCreateSubvolume: 1 or -1, never 0. 1 when the path is a
 * subvolume, and also when blCreate is 0 and it is not (the path was formed); -1 when
 * blCreate is set and the subvolume is not there afterwards (logged; ERR_CREATE_FAILED, or
 * no code when the move aside failed), or on a bad argument. Checks: logged.
 * Step of KAVIVolumeSnapGetOrCreateSnapDir; applications use that. */
int KAVISnapGetOrCreateSubvolumeWithVolume(const char *szVolumeName, const char *szDir,
                                           char *szPath, size_t cbPath, int blCreate);

/* The same question as KAVISnapGetOrCreateSubvolumeWithVolume with the answer in full:
 * 1 the path is a subvolume (found, or created now); 0 it is not and blCreate is 0, or the
 * creation failed (ERR_CREATE_FAILED; a failed move aside is logged and sets no code);
 * -1 bad argument, or an untrusted entry: something at the path (a symbolic link
 * included) that neither the effective user nor root owns or that group or others may
 * write, or a volume root that others may write without being sticky (ERR_UNTRUSTED,
 * logged "Refused untrusted ..."; nothing is moved, created or written). Logs nothing
 * else. Checks: logged. Step of the metadata file lookup (VolumeSnapMetaGetOrCreateFile). */
int VolumeSnapGetOrCreateSubvolume(const char *szVolumeName, const char *szDir, char *szPath,
                                   size_t cbPath, int blCreate);

/* The path "/VOL/@volumesnap/SNAPSHOT" into szBuf (cbBuf bytes, 0 refused), and whether a
 * snapshot is there: 1 the path is a btrfs subvolume; 0 nothing is there (also when the
 * volume has no snapshot directory); -1 something that is not a subvolume is there (no
 * code, no log line), the volume is not btrfs (as KAVIVolumeSnapGetOrCreateSnapDir), or a
 * bad argument. Creates nothing. After 0 the error state holds the storage platform's
 * ERR_ACCESS_FAILED from its examination of the absent path. Checks: logged. */
int KAVIVolumeSnapGetSnapPath(const char *szVolName, const char *szSnapshot, char *szBuf,
                              size_t cbBuf);

/* 1 the path names a regular file (symbolic links followed); 0 its status cannot be had
 * (absent, inaccessible, NULL); -1 it is something else (directory, device, ...). No code,
 * no log line. Step of the metadata file lookup. */
int VolumeSnapCheckFileExist(const char *szPath);

/* ---- Run-time directories and the metadata lock ---- */

/* "/run/lock/volumesnap" (lock files) and "/run/volumesnap" (delete-lock files), created
 * with mode 0755 when missing, whatever the umask; concurrent creators are tolerated. A
 * directory is used only when it is a real directory of the calling process's effective
 * user that neither group nor others may write to; anything else in its place is kept as
 * "PATH.untrusted-TIME-PID-N" (logged) and replaced by a directory of its own. 1 the
 * directory exists afterwards; -1 it does not (ERR_CREATE_FAILED, no log line). Step of every lock request; called on demand by the
 * library, applications need not call them. */
int KAVIVolumeSnapCreateRunLockVolumeSnapDir(void);
int KAVIVolumeSnapCreateTmpVolumeSnapDir(void);

/* Takes the volume's metadata lock: shared when blWrite is 0, exclusive otherwise, waiting
 * up to 2 s. Returns the handle (>= 0), or -1: ERR_BAD_ARGUMENT (silent check),
 * ERR_CREATE_FAILED (a run-time directory), ERR_LOCK_TIMEOUT (the wait ran out) or
 * ERR_LOCK_FAILED. No log line. The caller releases the handle exactly once with
 * KAVCFileUnlockByFile. The lock is held by the handle, not by the thread: while a caller
 * holds it, every other request for the same volume waits for it, its own calls of this
 * library included (an exclusive hold makes them all fail after 2 s; a shared one those
 * that change the file). Step of every metadata access; an application takes it only to
 * read the metadata file itself or around VolumeSnapMetaSectionDel with blLock 0. */
int KAVIVolumeSnapLockMetaFile(const char *szVolName, int blWrite);

/* ---- Metadata file ---- */

/* The metadata file path "/VOL/@volumesnap/@VOL.meta" into szPath (cbPath bytes, 0
 * refused; callers pass 4096). 1 a regular file is there (found, or created now empty
 * with mode 0644 whatever the umask; a concurrent creator's file is never truncated); 0 it is
 * absent and blCreate is 0 (no code), or it could not be created (ERR_CREATE_FAILED,
 * logged); -1 something other than a regular file is there (ERR_NOT_REGULAR_FILE; judged
 * without following a link, which is refused), the file belongs to another user or group or
 * others may write it (ERR_UNTRUSTED), it is larger than 64 MiB (ERR_TOO_LARGE), each
 * logged and nothing read, or the snapshot directory is unavailable or untrusted (logged).
 * blCreate also creates the snapshot
 * directory. The file system is not tested. Checks: silent. A caller that asks for
 * creation treats every result but 1 as failure. Step of every metadata access. */
int VolumeSnapMetaGetOrCreateFile(const char *szVolName, char *szPath, size_t cbPath,
                                  int blCreate);

/* Adds the section SNAPSHOT with the attributes of pshHash (not changed) as its lines,
 * under the metadata lock, creating the snapshot directory and the metadata file when
 * missing. 0 added; -1 otherwise: ERR_SECTION_EXISTS when the section exists (it stays as
 * it was), ERR_BAD_ARGUMENT for a name, key or value a section cannot hold, the
 * platform's code for other failures. Checks: logged. Records a snapshot without taking
 * one: step of KAVIVolumeSnapCreate, which claims a name with it; applications use
 * KAVIVolumeSnapCreate. */
int KAVIVolumeSnapMetaSectionAdd(const char *szVolName, const char *szSnapName,
                                 const KAVCSzHash *pshHash); /* 0 or -1 */

/* Removes the section SNAPSHOT from the metadata file, and nothing else: the snapshot's
 * subvolume, hidden state and delete locks stay. A subvolume whose record is removed this
 * way is no longer listed and KAVIVolumeSnapDelete reports it as ERR_SNAPSHOT_NOT_FOUND.
 * blLock nonzero takes the metadata lock for writing; 0 means the caller holds it already
 * (KAVIVolumeSnapLockMetaFile with blWrite 1). 0 removed; -1 otherwise: ERR_ACCESS_FAILED
 * when there is no metadata file, ERR_SECTION_NOT_FOUND when there is no such section
 * (logged), ERR_LOCK_TIMEOUT. Checks: silent. Step of the rollback of a failed creation;
 * to delete a snapshot use KAVIVolumeSnapDelete. */
int VolumeSnapMetaSectionDel(const char *szVolName, const char *szSnapName,
                             int blLock); /* 0 or -1 */

/* ---- Listing ---- */

/* Appends the names of the volume's recorded snapshots (one per section of the metadata
 * file, hidden snapshots included) to *ppListSnap and sorts the whole list in ascending
 * byte order, which is the order of their times. Pass an empty list: items already in it
 * are sorted with the names. The caller owns the list (KAVCSzListAlloc, KAVCSzListFree);
 * *ppListSnap may be replaced. 0 also when the volume has no snapshot directory or no
 * metadata file (nothing added, no lock taken). -1: ERR_ACCESS_FAILED when the metadata
 * path holds something else or cannot be reached (logged), ERR_LOCK_TIMEOUT, or the
 * platform's code when the file cannot be read; the list may then hold some names. The
 * volume itself is not examined: a name that is no volume or no btrfs volume lists as
 * empty with 0, so test with KAVIVolumeSnapCheckSupport first. Checks: logged. */
int KAVIVolumeSnapList(const char *szVolName, KAVCSzList **ppListSnap);

/* ---- Attributes ---- */

/* One attribute of a snapshot into szValue (cbValue bytes). 0 with the value; a value of
 * cbValue bytes or more is cut to cbValue - 1 bytes and the result is still 0: nothing
 * tells a cut value from a whole one, so pass a buffer larger than any value stored, or
 * read whole values with KAVIVolumeSnapAttrList. -1: ERR_SECTION_NOT_FOUND (no such
 * snapshot record) or ERR_KEY_NOT_FOUND (no such key), both without a log line;
 * ERR_BAD_ARGUMENT also for a cbValue of 0 (logged); ERR_LOCK_TIMEOUT; and no code of its
 * own when the volume has no metadata file (logged; the error state then usually holds the
 * storage platform's ERR_ACCESS_FAILED). Checks: logged (cbValue is not checked). */
int KAVIVolumeSnapAttrGet(const char *szVolName, const char *szSnapName, const char *szAttr,
                          char *szValue, size_t cbValue);

/* Sets one attribute of a recorded snapshot: the section is read, the key set and the
 * section written back whole, in one exclusive hold of the metadata lock (other keys and
 * concurrent changes of other keys are kept). "hide" accepts exactly "true" or "false"
 * and also sets the subvolume's hidden state: the value is recorded first and the old
 * value put back when the subvolume cannot follow. Never creates a section, but creates
 * the snapshot directory and an empty metadata file when missing. 0 recorded (and for
 * "hide", applied); -1: ERR_SECTION_NOT_FOUND when the snapshot has no record (logged),
 * ERR_BAD_ARGUMENT for a key or value a section cannot hold, the platform's code when
 * the hidden state or the write fails, ERR_LOCK_TIMEOUT; no code when "hide" is given
 * another value (logged; nothing locked or written). Checks: logged. Any key may be set,
 * also those that creation fills from the subvolume (subvol_id, ...) and "snap_size". */
int KAVIVolumeSnapAttrSet(const char *szVolName, const char *szSnapName, const char *szAttr,
                          const char *szValue);

/* Removes one key from a snapshot's section. 0 removed; -1: ERR_KEY_NOT_FOUND when the
 * section holds no such key, ERR_BAD_ARGUMENT when the volume has no metadata file or the
 * snapshot no section (no log line for either), ERR_LOCK_TIMEOUT, the platform's code when
 * the write fails (logged). Removing "hide" leaves the subvolume's hidden state as it is.
 * Checks: silent. */
int KAVIVolumeSnapAttrDelete(const char *szVolName, const char *szSnapName, const char *szAttr);

/* Adds every key and value of the snapshot's section to the caller's hash *ppHash, whole
 * (no length limit), replacing the values of keys it holds already; *ppHash may be
 * replaced. The caller owns the hash (KAVCSzHashAlloc, KAVCSzHashFree). 0 also when the
 * snapshot has no section (nothing added; the error state then holds
 * ERR_SECTION_NOT_FOUND): test the snapshot's existence with KAVIVolumeSnapList or
 * KAVIVolumeSnapGetSnapPath. -1: ERR_SECTION_NOT_FOUND when the volume has no metadata
 * file (no log line), ERR_LOCK_TIMEOUT, the platform's code when the file cannot be read.
 * Keys come in file order. Checks: silent. */
int KAVIVolumeSnapAttrList(const char *szVolName, const char *szSnapName, KAVCSzHash **ppHash);

/* Sets every key of pAttrHash (not changed) in the snapshot's section in one exclusive
 * hold of the metadata lock and one write: present keys are overwritten, other lines stay.
 * Unlike KAVIVolumeSnapAttrSet it changes the subvolume's hidden state before the write
 * ("hide" in the set) and sets it back when the write fails, sets ERR_BAD_ARGUMENT (and
 * logs) for a "hide" value other than "true" or "false" before anything is touched, and
 * logs nothing when the snapshot has no section (-1, ERR_SECTION_NOT_FOUND). An empty set
 * rewrites the section unchanged. Creates the snapshot directory and an empty metadata
 * file when missing, never a section. 0 or -1; other failures leave the platform's code.
 * Checks: logged, keys and values included. */
int KAVIVolumeSnapAttrMultiSet(const char *szVolName, const char *szSnapName,
                               const KAVCSzHash *pAttrHash);

/* ---- Default attributes and size ---- */

/* Completes the attribute set *ppHash in place with the defaults of a new snapshot, each
 * only when absent: "take-by" (the calling program's argv[0], from /proc/self/cmdline),
 * "lock" "true", "desc" "", "hide" "false". Values present are never replaced; *ppHash
 * may be replaced. 1 a default was added; 0 none was needed; -1: ERR_BAD_ARGUMENT when
 * "hide" holds another value than "true" or "false" (the other defaults are added all
 * the same) or ppHash / *ppHash is NULL (silent), ERR_SYSTEM when /proc/self/cmdline cannot
 * be read (logged; the set unchanged), the platform's code when a value cannot be stored.
 * Step of KAVIVolumeSnapCreate; callers may use it to see what creation will record. */
int KAVIVolumeSnapDefaultAttr(KAVCSzHash **ppHash);

/* The attribute "snap_size" of a snapshot as a number into *ullSnapshotSize: decimal
 * digits, leading blanks and "+" allowed, no sign, at most 2^64 - 1. The library never
 * writes this key: it is there only when the snapshot's creator (or a later set) stored
 * it. 0 with the size; -1 when the attribute cannot be read (logged; the code of
 * KAVIVolumeSnapAttrGet, ERR_KEY_NOT_FOUND when absent) or is no such number (logged, no
 * code; *ullSnapshotSize untouched). Values are read into a 1024-byte buffer. Checks:
 * logged. */
int KAVIVolumeGetSnapSize(const char *szVolName, const char *szSnapshot,
                          unsigned long long *ullSnapshotSize);

/* ---- Limit ---- */

/* The per-volume maximum: the key "max_snapshots_per_volume" of
 * "/etc.defaults/kaviinfo.conf", read on every call, converted as strtol does (leading
 * digits; "20 words" is 20, text without digits is 0), kept within int; 256 when the file
 * or the key is missing. Cannot fail, logs nothing. A value of 0 or less refuses every
 * creation of a visible snapshot. */
int KAVIVolumeSnapMaximumGet(void);

/* Whether a visible snapshot may still be created: 0 when the volume records fewer
 * snapshots than the maximum (hidden ones count too); -1 at or above it ("Too many volume
 * snapshots" logged, no code) and when the listing fails (logged; the listing's code).
 * The result alone does not tell the two apart; compare KAVIVolumeSnapList's count with
 * KAVIVolumeSnapMaximumGet to know. Checks: the listing's (a NULL name is logged there).
 * The answer may be stale at once: nothing holds the count for a later creation. */
int KAVIVolumeSnapCheckReachMaxSnapshot(const char *szVolName);

/* ---- Creation ---- */

/* Takes a read-only snapshot of the volume's root subvolume /VOL as
 * /VOL/@volumesnap/GMT-YYYY.MM.DD-hh.mm.ss (the current UTC second) and records it with
 * the attributes of *ppHash completed by KAVIVolumeSnapDefaultAttr, then adds the
 * subvolume's information (subvol_id, subvol_uuid, subvol_parent_uuid, subvol_generation,
 * subvol_ctime, subvol_readonly; overwriting keys of those names). "hide" "true" creates
 * it hidden, and a hidden snapshot is exempt from the maximum.
 *  - szSnapshot (may be NULL) receives the name on success, cut to cbSnapshot - 1 bytes
 *    (24 bytes hold the whole name; 0 writes nothing).
 *  - ppHash may be NULL (the defaults only). Otherwise *ppHash is the caller's hash: the
 *    defaults are added to it in place (also when the creation fails later), the pointer
 *    may be replaced, the caller keeps and frees it. The subvolume information is not
 *    added to it.
 * 0 the snapshot exists and is recorded. -1: nothing of it is left behind (a record is
 * removed again, a subvolume destroyed again), and the error state says why:
 *   ERR_BAD_ARGUMENT      bad volume name (logged), "hide" neither "true" nor "false", or
 *                         /VOL is not a subvolume root
 *   ERR_FS_NOT_SUPPORTED  the volume is not btrfs (or the code of the failed type lookup)
 *   ERR_SNAPSHOT_EXISTS   a snapshot of this second exists already
 *   ERR_SECTION_EXISTS    a record of this name exists already (another creation in the
 *                         same second, or a record left without a subvolume)
 *   ERR_SECTION_NOT_FOUND a deletion removed the new snapshot and its record before the
 *                         creation completed; a later snapshot of the name (another
 *                         creation's) and its record are left alone
 *   ERR_SYSTEM            the clock, /proc/self/cmdline or the snapshot take failed
 *   ERR_NO_SPACE          errno was ENOSPC when the call ended (logged); this replaces
 *                         the step's own code, and can be set after a success too (the
 *                         result then stays 0)
 *   no code               the maximum is reached ("Too many volume snapshots" logged): the
 *                         error state then holds what the calls before left, usually the
 *                         storage platform's ERR_ACCESS_FAILED from the existence test of
 *                         the new name. Tell this case by comparing the listing's count
 *                         with KAVIVolumeSnapMaximumGet.
 *   other                 the code of the failed directory, hidden-state, information or
 *                         attribute step
 * Of concurrent creations on one volume in the same second one succeeds and the others
 * fail with ERR_SECTION_EXISTS or ERR_SNAPSHOT_EXISTS; retry in the next second. The
 * maximum check and the recording are separate steps, so concurrent creators can together
 * exceed the maximum. No lock is held across the call. Checks: logged (szVolName only). */
int KAVIVolumeSnapCreate(const char *szVolName, char *szSnapshot, size_t cbSnapshot,
                         KAVCSzHash **ppHash);

/* Adds the storage platform's information about the subvolume /VOL/@volumesnap/SNAPSHOT
 * (the six subvol_* keys of KAVIVolumeSnapCreate) to *ppHash, which may be replaced; the
 * record is not changed. 0 (or the platform's nonnegative result); negative: the
 * platform's code (ERR_FS_NOT_SUPPORTED off btrfs, ERR_ACCESS_FAILED when nothing is
 * there; logged), or -1 when the volume is not btrfs (logged, no code of its own).
 * Checks: logged. Step of KAVIVolumeSnapCreate; KAVIVolumeSnapAttrList gives the recorded
 * values. */
int VolumeSnapFillSubvolInfo(const char *szVolName, const char *szSnapName, KAVCSzHash **ppHash);

/* ---- Names and times ---- */

/* The time a snapshot name stands for: the name is parsed with strptime and
 * "GMT-%Y.%m.%d-%H.%M.%S" and read as UTC, whatever TZ says; characters after the seconds
 * are ignored ("GMT-2024.03.05-14.07.09-copy" is 1709647629). 0 with *pTime; -1 with
 * *pTime untouched for a NULL argument (ERR_BAD_ARGUMENT, silent) or a name that does not
 * convert. The two differ only there:
 *   VolumeSnapTimeGet      logs "Failed to convert cstring time to struct tm", no code.
 *                          Step of KAVIVolumeSnapGetLatest, which skips such names.
 *   KAVIVolumeSnapTimeGet  sets ERR_SYSTEM and logs nothing. Applications use this one. */
int VolumeSnapTimeGet(const char *szSnapName, time_t *pTime);     /* 0 or -1 */
int KAVIVolumeSnapTimeGet(const char *szSnapName, time_t *pTime); /* 0 or -1 */

/* The name of the volume's latest snapshot, by the time its name carries (hidden ones
 * included; names that do not convert are skipped with a log line each; of equal times
 * the first in sorted order), into szSnapshot, cut to cbSnapshot - 1 bytes. 1 found;
 * 0 the volume records no snapshot; -1 when no name converts (no code) or the listing
 * fails (logged, the listing's code). szSnapshot is untouched unless 1. Checks: logged. */
int KAVIVolumeSnapGetLatest(const char *szVolName, char *szSnapshot, size_t cbSnapshot);

/* ---- Delete locks: 1 or -1, never 0 ----
 * A service protects a snapshot from KAVIVolumeSnapDelete by taking a delete lock in the
 * name of an initiator it chooses; locks are counted per snapshot and initiator and kept
 * in /run/volumesnap/VOL.volumesnap_sys_lock, so they survive the calling process and end
 * at reboot. Neither the volume nor the snapshot is examined: any snapshot name is
 * accepted, existing or not (no "]", CR or LF; "/" is allowed here), on any safe volume
 * name; an initiator name must be a valid attribute key. A lock stays until it is
 * released; deleting a snapshot never drops locks (locked snapshots are refused). Every
 * call is one short transaction under the volume's system lock: changes exclusive (no
 * count is lost between threads or processes), reads shared; a contended request waits up
 * to 3 s. -1 sets ERR_BAD_ARGUMENT for a NULL or bad argument (silent, nothing touched),
 * ERR_CREATE_FAILED / ERR_OPEN_FAILED when a run-time directory or the file cannot be had,
 * ERR_LOCK_TIMEOUT, or the platform's code; every failure but the checks is logged.
 * A deletion holds the system lock (shared) from its first lock query until its removal
 * has ended, so an increment waits for a deletion under way; but a caller that looked for
 * the snapshot before its increment may find it gone after the increment returns (the
 * deletion ended in between), and its count then stands for a snapshot that no longer
 * exists. Look again after the increment and take the count back, as the policy layer's
 * KAVISnapHold (kavisnappolicy.h) does. */

/* Count + 1. At 4294967295 it fails with ERR_SYSTEM and the count stays. */
int KAVIVolumeSnapSysLockIncrement(const char *szVolName, const char *szSnapName,
                                   const char *szInitiator);
/* Count - 1; a count of 0 (no lock) stays 0 and the call still returns 1. */
int KAVIVolumeSnapSysLockDecrement(const char *szVolName, const char *szSnapName,
                                   const char *szInitiator);
/* Count set to 0, whatever it was: drops all of this initiator's locks on the snapshot. */
int KAVIVolumeSnapSysLockRemove(const char *szVolName, const char *szSnapName,
                                const char *szInitiator);
/* The initiator's count into *pCount: 1 with the count, 0 when it holds no lock. */
int KAVIVolumeSnapSysLockGet(const char *szVolName, const char *szSnapName,
                             const char *szInitiator, unsigned int *pCount);
/* Appends the names of the initiators holding locks on the snapshot to *ppListInitiator
 * (which may be replaced; the caller owns it and empties it before reuse): names only, in
 * the order of the file (an initiator whose count went to 0 and up again comes last);
 * nothing when the snapshot is not locked. */
int KAVIVolumeSnapSysLockInitiatorList(const char *szVolName, const char *szSnapName,
                                       KAVCSzList **ppListInitiator);

/* ---- Deletion ---- */

/* Deletes the snapshots named in pListSnap (not changed; n names, 0 allowed, repeats
 * allowed) of one volume, with one result per position. *ppMResult is the caller's
 * multi-result (KAVCMResultAlloc): it is re-initialised to n items preset to ERR_SYSTEM
 * and its pointer may be replaced, NULL included (then the old object is freed); the
 * caller frees it with KAVCMResultFree. Item i:
 *   0                       deleted: record gone, subvolume gone from the snapshot
 *                           directory (destroyed, or parked in /VOL/@deleted_subvol when
 *                           the btrfs tool failed; nothing here empties that directory:
 *                           the policy layer's KAVISnapDelete tells a parked one, and its
 *                           repair and prune retry the removal)
 *   ERR_SNAPSHOT_LOCKED     a delete lock is held on it: nothing done
 *   ERR_SNAPSHOT_NOT_FOUND  no record of that name, or the record had no subvolume (the
 *                           record is removed); also names that cannot be snapshot names
 *   ERR_SYSTEM              not confirmed: the run stopped before it, or its subvolume
 *                           survived (its record is then put back)
 * Only delete locks refuse a snapshot; the "lock" attribute is not consulted. Locked
 * snapshots are decided when the call queries the locks; a lock taken after that does not
 * stop the deletion. Every position whose snapshot is not hidden gets an event-log entry
 * (/var/log/kavievent.log): 0x13C80001 deleted, 0x13C80002 not deleted.
 * 0 when every item is 0, and for an empty list on a btrfs volume; -1 otherwise: the items
 * tell which snapshots went. Nothing is deleted after a bad argument (logged; *ppMResult
 * untouched), on a volume that is not btrfs (every item ERR_SYSTEM) or when a lock query
 * fails (logged; items before it may say ERR_SNAPSHOT_LOCKED, the rest ERR_SYSTEM; no
 * event is written). The call holds
 * the volume's metadata lock for writing from the rewrite of the metadata file until every
 * snapshot is decided, across the btrfs tool's run: other metadata calls for that volume
 * wait meanwhile, and fail with ERR_LOCK_TIMEOUT beyond 2 s. Checks: logged. */
int KAVIVolumeSnapDelete(const char *szVolName, const KAVCSzList *pListSnap,
                         KAVCMResult **ppMResult);

/* ---- Subvolume removal ---- */

/* Destroys subvolumes and nothing else: records, hidden states, delete locks and the event
 * log are not touched and delete locks are not asked. szSubVolDir is a directory path
 * (in practice "/VOL/@volumesnap"); each name of pListSnap (not changed) must be one path
 * component naming a subvolume in it, or nothing is removed (-1, ERR_BAD_ARGUMENT, no log
 * line); a symbolic link is no subvolume. szSubVolDir must be a directory only the
 * effective user or root may write (else -1, ERR_UNTRUSTED, logged), so no entry can be
 * swapped before the tool resolves its path. All go to one run of "/sbin/btrfs subvolume
 * delete"; when that fails, those still there are made writable and moved into the
 * volume's "@deleted_subvol" directory under unique names (made when missing; an
 * untrusted one is refused and logged, and nothing is moved). 0 for an empty list, a
 * successful run, and a fallback
 * that ran through the list whatever it achieved (look at the paths to know); -1 on a bad
 * argument (logged), when working storage cannot be had, and when the fallback cannot
 * begin (logged). Checks: logged. Step of KAVIVolumeSnapDelete, which calls it with the
 * metadata lock held; to delete snapshots use KAVIVolumeSnapDelete. */
int VolumeBtrfsDeleteSubVolWithSubVolList(const char *szSubVolDir, const KAVCSzList *pListSnap);

/* Destroys the one subvolume at szPath through the storage platform: any subvolume,
 * without looking at records or delete locks. 0 destroyed; -1: NULL (logs "Error
 * parameter", no code) or the platform's code (ERR_BTRFS_FAILED, ERR_ACCESS_FAILED, ...;
 * logged). Step of the rollback of a failed KAVIVolumeSnapCreate; to delete a snapshot use
 * KAVIVolumeSnapDelete, which also removes its record, honours delete locks and logs the
 * event. */
int KAVIVolumeSnapDeleteSubVol(const char *szPath); /* 0 or -1 */

#ifdef __cplusplus
}
#endif

#endif /* KAVIVOLUMESNAPSHOT_H */
