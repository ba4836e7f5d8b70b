/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * kavicore.h - the appliance's core platform library (libkavicore.so.6).
 *
 * Error state, string lists and hashes, section files and key-value files,
 * directory test, file locks, command execution and per-item results.
 *
 * Conventions of every call here:
 *  - A failed call sets the calling thread's error state (code, module, line);
 *    a call that succeeds leaves the error state alone.
 *  - Unless a call says otherwise, a negative result is a failure.
 *  - Containers copy the texts they are given; callers own what they allocate.
 *  - Every descriptor the library opens is close-on-exec.
 */
#ifndef KAVICORE_H
#define KAVICORE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Error codes that the snapshot library sets, tests or stores in results. */
#define ERR_ACCESS_FAILED 0x0700
#define ERR_OPEN_FAILED 0x0900
#define ERR_CREATE_FAILED 0x0C00
#define ERR_BAD_ARGUMENT 0x0D00
#define ERR_KEY_NOT_FOUND 0x2000
#define ERR_SECTION_NOT_FOUND 0x2200
#define ERR_SECTION_EXISTS 0x2300
#define ERR_NO_SPACE 0x2500
#define ERR_SYSTEM 0x2A00
#define ERR_SNAPSHOT_NOT_FOUND 0xA100
#define ERR_NOT_REGULAR_FILE 0xC000
#define ERR_FS_NOT_SUPPORTED 0xD900
#define ERR_SNAPSHOT_EXISTS 0xE700
#define ERR_SNAPSHOT_LOCKED 0xF400

/* The platform's own failures; values chosen not to collide with the above. */
#define ERR_OUT_OF_MEMORY 0x0100
#define ERR_READ_FAILED 0x0300
#define ERR_WRITE_FAILED 0x0400
#define ERR_LOCK_TIMEOUT 0x0500
#define ERR_LOCK_FAILED 0x0600
#define ERR_EXEC_FAILED 0x0800
#define ERR_OUT_OF_RANGE 0x0A00
#define ERR_BTRFS_FAILED 0x0B00
/* A directory or file that another user owns, or that group or others may write, or a
 * symbolic link, where only one of the caller's own may stand: refused and left in place. */
#define ERR_UNTRUSTED 0x0E00
/* A file larger than its reader's stated bound: refused before it is read. */
#define ERR_TOO_LARGE 0x0F00

/* ---- Error state (per thread) ---- */
void KAVCErrSetEx(int iCode, const char *szModule, int iLine);
int KAVCErrGet(void);
/* Module of the last error on this thread; "" when none. Valid until the next set. */
const char *KAVCErrorGetFile(void);
int KAVCErrorGetLine(void);
/* The symbolic name of a code ("ERR_SNAPSHOT_LOCKED", "OK" for 0) and a short meaning for a
 * person ("snapshot is delete-locked"); NULL for a code this platform does not know. The
 * texts are static and never change. */
const char *KAVCErrName(int iCode);
const char *KAVCErrText(int iCode);

/* ---- String lists and hashes: the count is the callers' to read, the rest is hidden ---- */
typedef struct KAVCSzList {
    int nItem; /* number of items; callers read it directly */
    struct KAVCSzListPriv *pPriv;
} KAVCSzList;
/* Keys enumerate in insertion order; replacing a value keeps its place. */
typedef struct KAVCSzHash {
    int nItem; /* number of keys; callers read it directly */
    struct KAVCSzHashPriv *pPriv;
} KAVCSzHash;

/* ---- String list ---- */
KAVCSzList *KAVCSzListAlloc(int nInitial);
void KAVCSzListFree(KAVCSzList *pList);
/* Appends a copy of szItem; *ppList may be replaced. Returns the new item's index, or -1. */
int KAVCSzListPush(KAVCSzList **ppList, const char *szItem);
/* Item i (from 0); NULL when i is out of range or pList is NULL. Valid until the list is
 * emptied or freed (pushing keeps earlier items in place). */
const char *KAVCSzListGet(const KAVCSzList *pList, int i);
int KAVCSzListRemoveAll(KAVCSzList *pList);
/* Option 1: ascending byte order (as strcmp). Returns 0, or -1 (other options refused). */
int KAVCSzListSortItems(KAVCSzList *pList, int iOption);

/* ---- String hash ---- */
KAVCSzHash *KAVCSzHashAlloc(int nInitial);
void KAVCSzHashFree(KAVCSzHash *pHash);
/* Sets (adds or replaces) a copy of key and value; *ppHash may be replaced. 0 or -1. */
int KAVCSzHashSetValue(KAVCSzHash **ppHash, const char *szKey, const char *szValue);
/* The value, or NULL when absent. Valid until the hash changes. */
const char *KAVCSzHashGetValue(const KAVCSzHash *pHash, const char *szKey);
/* 1 removed; 0 absent (ERR_KEY_NOT_FOUND) or failed. */
int KAVCSzHashRemoveKey(KAVCSzHash *pHash, const char *szKey);
/* Appends the keys in enumeration order; returns how many, or -1. */
int KAVCSzHashEnumKey(const KAVCSzHash *pHash, KAVCSzList **ppList);

/* ---- Section files ----
 * A head is a line "[NAME]"; a key line is KEY=VALUE split at the first "=";
 * a line whose first character is "#" or ";" is a comment. Nothing is trimmed or
 * unquoted; every other line is kept as it stands. A section runs from its head to the
 * next head; lines before the first head belong to none. Readers use the first section
 * of a name, and the last line of a key within it.
 * A format holds two %s, key then value, an "=" between them and one newline, at its
 * end ("%%" allowed, nothing else); NULL means the default "%s=%s\n".
 * Writers refuse (ERR_BAD_ARGUMENT, file unchanged) a section name that is empty or
 * holds "]", a newline or a carriage return; a key that is empty, holds "=", a newline
 * or a carriage return, or begins with "[", "#" or ";"; a value holding a newline or a
 * carriage return; any other format.
 * Every write replaces the whole file atomically and durably (a new file in the same
 * directory with the old one's owner and mode, flushed, renamed over it, the directory
 * flushed); after a failure the file is as it was. A link at the path is never followed.
 * A missing file reads as ERR_SECTION_NOT_FOUND; writers that add create it (0644 less
 * the umask). */
int KAVCFileEnumSection(const char *szPath, KAVCSzList **ppList); /* count, or -1 */
int KAVCFileGetSection(const char *szPath, const char *szSection,
                       KAVCSzHash **ppHash); /* 1 found (keys added), 0 absent, -1 */
/* Copies the value (cut to fit, always terminated); returns its full length, or -1
 * (ERR_SECTION_NOT_FOUND / ERR_KEY_NOT_FOUND when absent). A size of 0 is refused. */
int KAVCFileGetSectionValue(const char *szPath, const char *szSection, const char *szKey,
                            char *szBuf, size_t cbBuf);
/* One read for many sections: for every name of pSections whose section holds szKey, sets
 * name = that key's value in *ppHash (which may be replaced). Names without such a section
 * or key are left out. Returns how many names were set, or -1 (ERR_SECTION_NOT_FOUND for a
 * missing file). */
int KAVCFileGetSectionsValue(const char *szPath, const KAVCSzList *pSections, const char *szKey,
                             KAVCSzHash **ppHash);
/* Appends a new section at the end (creating the file, mode 0644, when missing).
 * 1 added, 0 present, -1. */
int KAVCFileAddSection(const char *szPath, const char *szSection, const KAVCSzHash *pHash,
                       const char *szFormat);
/* KAVCFileAddSection with flags. KAVC_FILE_NO_DIR_SYNC: the replacement is atomic and the new
 * file flushed, but the directory is not; for a caller whose next steps flush it anyway.
 * Other flags are refused (ERR_BAD_ARGUMENT). */
#define KAVC_FILE_NO_DIR_SYNC 0x1
int KAVCFileAddSectionEx(const char *szPath, const char *szSection, const KAVCSzHash *pHash,
                         const char *szFormat, int iFlags);
/* Replaces the section's key lines in place (comments kept); adds it at the end when
 * absent. 1 done, -1. iReserved must be 0. */
int KAVCFileSetSection(const char *szPath, const char *szSection, int iReserved,
                       const KAVCSzHash *pHash, const char *szFormat);
/* Sets one key of a section (adding the section when absent). 0 written, -1. */
int KAVCFileSetSectionValue(const char *szPath, const char *szSection, const char *szKey,
                            const char *szValue);
int KAVCFileRemoveSection(const char *szPath, const char *szSection); /* 1 removed, 0 absent, -1 */
/* Read-modify-write of one section with one read and at most one write: the file is read,
 * the section's keys (an empty hash when the section is absent; the hash is allocated with
 * KAVCSzHashAlloc and owned by the call) are handed to pfnEdit, which changes them in place
 * and returns 0 to write the result or a negative value to leave the file alone. The result
 * then replaces the section's key lines in place (as KAVCFileSetSection), is appended when
 * the section was absent, or removes every section of that name when the hash is empty.
 * Nothing is written when the file's bytes would not change.
 * A missing file is not created: it fails the read with ERR_SECTION_NOT_FOUND.
 * 1 written, 0 nothing to write, or one of these (error state set as for the other writers;
 * on KAVC_UPDATE_ABORTED the call sets none itself, the reason pfnEdit or the failed hash
 * allocation left stands): */
#define KAVC_UPDATE_READ_FAILED (-1)  /* refused argument, or the file not read; no edit */
#define KAVC_UPDATE_WRITE_FAILED (-2) /* edited, but refused (unsafe result) or not written */
#define KAVC_UPDATE_ABORTED (-3)      /* pfnEdit returned < 0, or no hash for it; no write */
int KAVCFileUpdateSection(const char *szPath, const char *szSection,
                          int (*pfnEdit)(KAVCSzHash **ppHash, void *pCtx), void *pCtx,
                          const char *szFormat);
/* cbLine counts the line's bytes including its newline (the last line may have none). */
int KAVCIFileIsSection(const char *szLine, size_t cbLine); /* nonzero: a head */
int KAVCIFileMatchSection(const char *szLine, size_t cbLine,
                          const char *szName); /* 1: heads szName */

/* KEY=VALUE or KEY="VALUE" lines of a settings file (the last one wins). 1 found (value in
 * szBuf, cut to fit, always terminated), 0 absent (ERR_KEY_NOT_FOUND), -1 (ERR_OPEN_FAILED
 * when the file cannot be opened). iFlags is reserved. */
int KAVCFileGetKeyValue(const char *szPath, const char *szKey, char *szBuf, size_t cbBuf,
                        int iFlags);

/* Nonzero when the path is a directory (links followed). */
int KAVCFileCheckDir(const char *szPath);

/* ---- Whole-file replacement: the one atomic, durable write path ----
 * For a caller that forms a file's new bytes itself. The bytes go into a new file beside
 * szPath named szPath followed by "." and six letters or digits (never a link, created
 * 0600, close-on-exec), written in full, given the owner, group and mode of *pOld, flushed
 * to disk and renamed over szPath; the directory is then flushed. Until the rename szPath is
 * untouched, and any failure before it removes the new file.
 * 0 replaced; 1 replaced, but the directory could not be flushed (the rename may not
 * survive a crash); -1 not replaced. On a failure the error state is set and *pReport (when
 * given) names the step, its errno and how many bytes the write step got out. */
#define KAVC_REPLACE_DONE 0
#define KAVC_REPLACE_CREATE 1   /* the directory or the new file */
#define KAVC_REPLACE_WRITE 2    /* writing the bytes */
#define KAVC_REPLACE_SYNC 3     /* owner, mode, flush of the new file */
#define KAVC_REPLACE_CLOSE 4    /* closing the new file */
#define KAVC_REPLACE_RENAME 5   /* the rename over szPath */
#define KAVC_REPLACE_DIR_SYNC 6 /* the flush of the directory after the rename */
typedef struct KAVCReplaceReport {
    int iStep;
    int iErrno;
    size_t cbWritten;
} KAVCReplaceReport;
struct stat;
int KAVCFileReplace(const char *szPath, const void *pData, size_t cbData, const struct stat *pOld,
                    KAVCReplaceReport *pReport);

/* ---- File locks (flock on a private open file description: excludes threads and processes) ----
 * Opens or creates szPath (close-on-exec, links not followed), takes a shared lock when
 * blWrite is 0 and an exclusive one otherwise, waiting at most iSeconds (0: one try).
 * The file is 0600 and the effective user's: one with another owner or wider modes is
 * replaced by a fresh one once it can be locked alone (until then the request times out),
 * and a grant on a file that no longer stands at szPath is not handed out.
 * Nonzero with *pHandle >= 0 while held; 0 on failure (ERR_LOCK_TIMEOUT when the wait ran
 * out). A contended request polls, so a wait ends at most a few tens of ms late. */
int KAVCFileLockTimeByFile(const char *szPath, int blWrite, int iSeconds, int *pHandle);
int KAVCFileUnlockByFile(int iHandle); /* 1 released, 0 failed (also a handle not held) */

/* ---- Command execution: no shell, output discarded, no descriptor leaks ----
 * Runs szProgram (a path, not searched) with rgszArgv and waits for it; its stdin, stdout
 * and stderr are /dev/null and no other descriptor is inherited. 0 exactly when the
 * program exited with status 0; -1 otherwise (ERR_EXEC_FAILED). iFlags: pass 1. */
int KAVCExecv(const char *szProgram, char *const rgszArgv[], int iFlags);

/* ---- Multi-results: one error code per position ---- */
typedef struct KAVCMResult KAVCMResult;

KAVCMResult *KAVCMResultAlloc(void);
/* Resets to nCount items preset to iCode; returns the object to use (maybe another), or
 * NULL: then the object passed in has been freed (callers store the result over it). */
KAVCMResult *KAVCMResultInit(KAVCMResult *pResult, int nCount, int iCode);
int KAVCMResultGetCount(const KAVCMResult *pResult);                 /* items, or -1 */
int KAVCMResultSetCoreError(KAVCMResult *pResult, int i, int iCode); /* 0 or -1 */
int KAVCMResultGetCoreErrorByIndex(const KAVCMResult *pResult, int i, int *piCode); /* 0 or -1 */
int KAVCMResultCoreSuccess(const KAVCMResult *pResult); /* 1 when every item is 0 */
void KAVCMResultFree(KAVCMResult *pResult);

#ifdef __cplusplus
}
#endif

#endif /* KAVICORE_H */
