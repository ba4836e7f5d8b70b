/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Fault injection at the platform boundary. The test program defines the platform's
// exported functions and a few libc calls; each forwards to the real one (dlsym
// RTLD_NEXT) unless a fault is armed for it. Calls made from inside the shared
// libraries reach these definitions through the dynamic linker, so production code
// carries no hook.
//
// Names that can be armed: every function of kavistorage.h; the core calls
// KAVCFileLockTimeByFile, KAVCFileUnlockByFile, KAVCFileEnumSection, KAVCFileGetSection,
// KAVCFileGetSectionValue, KAVCFileAddSection, KAVCFileSetSection, KAVCFileSetSectionValue,
// KAVCFileRemoveSection, KAVCFileUpdateSection, KAVCSzHashSetValue, KAVCSzHashEnumKey,
// KAVCSzListAlloc, KAVCSzHashAlloc, KAVCSzListPush, KAVCMResultAlloc, KAVCMResultInit,
// KAVCMResultSetCoreError, KAVCMResultGetCoreErrorByIndex, KAVCExecv, KAVCFileCheckDir;
// and the libc calls open, open64, openat, openat64, write, fsync, fdatasync, rename,
// renameat, fwrite, fflush, fchown, fchmod, mkstemp, mkstemp64, mkostemp, mkostemp64,
// mkdir, fopen, getdelim. An unknown name aborts the test program (a typo must not pass
// silently).
//
// Calls bound through the dynamic linker are seen (those of the test program and of the
// libraries); libc's own internal use (the open inside fopen or mkstemp, the write inside
// fflush) is not.
#ifndef KAVI_FAULT_H
#define KAVI_FAULT_H

namespace fault {

// Arms `name`: its nth call from now (1 = the next) and the `count - 1` calls after it
// fail: they return `result` (pointer-returning calls return NULL), set errno to `err`
// and, when `code` is nonzero, set the error state to `code` with module "fault" and
// line 0. count 0 means every call from the nth on.
// For "write" and "fwrite" a result between 0 and the requested size (bytes, also for
// fwrite) makes a short write: that many bytes really go out and the call returns that
// many (fwrite: the number of whole items, with the stream's error indicator set).
// For "KAVCFileUpdateSection" a result of KAVC_UPDATE_WRITE_FAILED fails the write phase:
// the file is read and the caller's edit runs, then nothing is written; any other result
// fails the call before it reads.
// Only calls made on the arming thread count and fail (log capture and other threads
// are left alone). Several faults may be armed on one name at once (up to four).
void Arm(const char *name, int nth, long result, int err, int code = 0, int count = 1);
// The same, but calls on every thread count and fail.
void ArmAnyThread(const char *name, int nth, long result, int err, int code = 0, int count = 1);
// Runs `fn` once, on the arming thread, right after its next call of `name` returns (before
// the caller sees the result; errno as the call left it). Lets a test put another actor's
// step exactly between two steps of the code under test. Every name above except open,
// open64, openat, openat64, write and fwrite.
void After(const char *name, void (*fn)());
// Disarms everything (hooks of After included) and resets the call counters; the calling
// thread becomes the one whose calls Calls() counts.
void DisarmAll();
// Calls of `name` made on the thread that last called DisarmAll or Arm, since the last
// DisarmAll (armed or not).
int Calls(const char *name);

// Disarms on scope exit.
struct Scope {
    Scope() { DisarmAll(); }
    ~Scope() { DisarmAll(); }
    Scope(const Scope &) = delete;
    Scope &operator=(const Scope &) = delete;
};

}  // namespace fault

#endif  // KAVI_FAULT_H
