/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The library's one internal header: the frame of every exported function (its one failure
// path: the reporter, the argument check and the guard), the name rules, the hide-value rule, the
// holders that release what a call took on every way out, the metadata-step helper, and
// the internal functions one module offers another.
//
// Each module defines `constexpr char kModule[] = "snapshot_xxx";` before using the macros;
// it names the module in reports and in the error state. No module declares another's
// functions itself: they are declared here.
#ifndef SNAPSHOT_INTERNAL_H
#define SNAPSHOT_INTERNAL_H

#include <kavicore.h>
#include <kavivolumesnapshot.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <functional>
#include <initializer_list>
#include <kavicore.hpp>
#include <kavifailure.hpp>
#include <memory>
#include <string>
#include <utility>

#include "snapshot_names.h"

namespace kavi::snapshot {

// ---- The frame: the library's one failure path ----

// How a report's line ends and when its code is set: the line without suffix and then the
// code; the line with the "[0x%04X %s:%d]" of the error state before and then the code; or
// the code first and the line with a suffix that shows this very report.
enum class Suffix { None, Before, After };

// What a report does besides its line: the code it sets with the reporter's module and line
// (from an int: that code, after a line without suffix), or none (Keep: the error state
// stays as the failed call below left it).
struct Outcome {
    Outcome(int iCode, Suffix s = Suffix::None) : code(iCode), set(true), suffix(s) {}
    static Outcome Keep(Suffix s) {
        Outcome o(0, s);
        o.set = false;
        return o;
    }
    int code;
    bool set;
    Suffix suffix;
};

// The one reporter: one line to the system log at error priority, "MODULE:LINE " and the
// text (none when szFormat is nullptr), and the outcome's code set with the module and line,
// in the order the outcome names. errno is kept for the text's %m.
void Fail(Outcome outcome, const char *szModule, int iLine, const char *szFormat, ...)
    __attribute__((format(printf, 4, 5)));

// The argument checks, one form per function: kLogged writes
// "%s:%d Invaild Argument (%s)=[%d]\n" for the first check that fails, kSilent writes
// nothing; both set ERR_BAD_ARGUMENT with the module and line and give -1.
enum class Form { kLogged, kSilent };
// One argument check: the condition's outcome and its text as the logged form quotes it.
struct Check {
    Check(bool ok, const char *text = nullptr) : blOk(ok), szText(text) {}
    bool blOk;
    const char *szText;
};
// Runs the checks in the order given (the order of the parameters) and fails on the first
// that does not hold; 0 when all hold. Every condition is evaluated, so each must be safe on
// the values an earlier check refuses (null included).
int CheckArgs(const char *szModule, int iLine, Form form, std::initializer_list<Check> checks);

// Runs the body of an exported call: no exception crosses the C boundary (a failed
// allocation becomes ERR_OUT_OF_MEMORY, anything else ERR_SYSTEM, each with one report
// line), and the call answers `failure`.
template <typename R, typename Body>
R Guard(const char *szModule, R failure, Body &&body, int iLine = __builtin_LINE()) noexcept {
    return kavi::Barrier(failure, body, [&](int iCode) {
        Fail(iCode, szModule, iLine,
             iCode == ERR_OUT_OF_MEMORY ? "Failed to alloc memory." : "Unexpected failure.");
    });
}

// Bounded formatting: always terminated, cut to fit (cb 0 writes nothing).
void FormatInto(char *szBuf, size_t cbBuf, const char *szFormat, ...)
    __attribute__((format(printf, 3, 4)));
// Appends within the room left after the text already in szBuf.
void AppendInto(char *szBuf, size_t cbBuf, const char *szFormat, ...)
    __attribute__((format(printf, 3, 4)));

// ---- Name rules ----

// A name that becomes one path component: not empty, not "." or "..", no "/", at most
// 255 bytes. Anything else could reach outside the volume.
bool IsSafeName(const char *szName);
// A section name a section file reads back as itself: not empty, no "]" (it would end the
// head early) and no line break (it would start a line of its own).
bool IsSectionName(const char *szName);
// The one key rule: a key a section line reads back as itself. Not empty, no "=" (the
// first one ends a key) or line break, and no first "[", "#" or ";" (a head or a comment).
bool IsKeyName(const char *szKey);
// A value without line breaks.
bool IsSafeAttrValue(const char *szValue);
// Every key of pHash (listed in pKeys) and its value fit a section line.
bool IsSafeAttrs(const KAVCSzHash *pHash, const KAVCSzList *pKeys);

// ---- The hide-value rule ----

constexpr char kHideKey[] = "hide";
// "true" gives 1, "false" 0, anything else (null included) -1.
int HideFlag(const char *szValue);
// A snapshot is hidden exactly when its value is "true".
inline bool IsHidden(const char *szValue) { return HideFlag(szValue) == 1; }

// ---- Holders ----

using ListHolder = kavi::core::List;
using HashHolder = kavi::core::Hash;
using MResultHolder = kavi::core::MResult;
// Descriptors, file locks and the metadata lock are the core platform's holders
// (kavi::core::Fd, FileLock, MetaLock taken through KAVIVolumeSnapLockMetaFile).

// A malloc'd text (strdup, getline, ...) and a stdio stream, released on scope exit.
struct FreeDeleter {
    void operator()(void *p) const { free(p); }
};
struct FileCloser {
    void operator()(FILE *fp) const { fclose(fp); }
};
using Text = std::unique_ptr<char, FreeDeleter>;
using File = std::unique_ptr<FILE, FileCloser>;

// ---- The metadata step ----

enum class Lock { None, Read, Write };

// One step on a volume's metadata file: finds it (creating it when blCreate), hands a
// lookup that did not give 1 to onMissing(found) for its report and result, then holds the
// metadata lock as asked around step(path) and returns what the step returns. The lock is
// taken after the file is found: creation never waits for it and never truncates.
template <typename Missing, typename Step>
int WithMetaFile(const char *szModule, int iLine, const char *szVolName, bool blCreate, Lock lock,
                 Missing onMissing, Step step) {
    Path path;
    const int found =
        VolumeSnapMetaGetOrCreateFile(szVolName, path.sz, sizeof(path.sz), blCreate ? 1 : 0);
    if (found != 1) {
        // A file or directory refused as untrusted or too large keeps that code after the
        // caller's report of the lookup: it tells what to look at, "not reached" would not.
        const int code = KAVCErrGet();
        if (found >= 0 || (code != ERR_UNTRUSTED && code != ERR_TOO_LARGE)) return onMissing(found);
        const std::string module = KAVCErrorGetFile();
        const int line = KAVCErrorGetLine();
        const int rc = onMissing(found);
        KAVCErrSetEx(code, module.c_str(), line);
        return rc;
    }
    kavi::core::MetaLock held(KAVIVolumeSnapLockMetaFile, szModule, szVolName);
    if (lock != Lock::None && held.acquire(lock == Lock::Write, iLine) < 0) return -1;
    return step(path.c_str());
}

// ---- What one module offers another ----

// snapshot_meta: KAVIVolumeSnapMetaSectionAdd with the platform's write flags and an
// optional check of the file run in the same hold of the metadata lock, right before the
// add: a check that gives < 0 refuses the add, which then returns kAddRefused.
constexpr int kAddRefused = -2;
using AddCheck = std::function<int(const char *szMetaPath)>;
int MetaSectionAdd(const char *szVolName, const char *szSnapName, const KAVCSzHash *pshHash,
                   int iFlags, const AddCheck &check = nullptr);
// snapshot_attr: the multi-set's merge and write of pAttrHash into the section, for a
// caller that holds the metadata lock for writing already (and found szMetaPath).
int MultiSetHeld(const char *szMetaPath, const char *szVolName, const char *szSnapName,
                 const KAVCSzHash *pAttrHash);
// snapshot_delete_lock: the snapshots the delete-lock file has a section for, read once;
// -1 when that cannot be told.
int SysLockSectionNames(const char *szVolName, KAVCSzList **ppNames);
// snapshot_delete_lock: takes the volume's system lock, logged when it cannot be had:
// 1 held, 0 not.
int SysLockTake(const char *szVolName, int blWrite, int *pHandle);
// snapshot_utils: the storage platform's information on the subvolume at szSnapPath into
// *ppHash, a failure reported with the path.
int FillSubvolInfoAt(const char *szSnapPath, KAVCSzHash **ppHash);

// ---- Trust ----

// snapshot_utils: what the library uses on a volume (the snapshot directory, the
// deleted-subvolume directory, the metadata file) must belong to the effective user or to
// root, whom nobody else can act for, and nobody else may write it, as sshd's StrictModes
// judges. A symbolic link never passes: its mode is always 0777.
bool IsTrustedEntry(const struct stat &st);
// snapshot_utils: sets mode 0755 on the directory just made at szPath, so that the umask
// never decides it.
bool SetDirMode(const char *szPath);
// snapshot_utils: the deleted-subvolume directory at szPath, trusted or made so; false (an
// untrusted one reported and left in place) when nothing may be parked in it.
bool EnsureDelDir(const char *szPath);
// snapshot_utils: whether the volume's directory szFull may be used (the volume root lets
// nobody else replace its entries and what stands there is trusted; absent is fine).
bool IsTrustedPlace(const char *szVolumeName, const char *szFull);
// Reports an untrusted entry (what it is, its path, owner, type and mode: refused and left in
// place) and sets ERR_UNTRUSTED with the caller's module and line.
void ReportUntrusted(const char *szModule, int iLine, const char *szWhat, const char *szPath,
                     const struct stat &st);
// The most the metadata file may hold: 64 MiB, 256 times what 256 snapshots with 1 KiB of
// attributes each take. A larger file is refused (ERR_TOO_LARGE) before it is read, so a
// runaway or planted file cannot hold the locks for minutes or exhaust memory.
constexpr long long kMetaFileMostBytes = 64LL << 20;

}  // namespace kavi::snapshot

// The argument checks of an exported call, in the order of the parameters:
// SNAP_CHECK(Logged, {cond, "text"}, ...) or SNAP_CHECK(Silent, cond, ...).
#define SNAP_CHECK(form, ...)                                                               \
    do {                                                                                    \
        if (::kavi::snapshot::CheckArgs(kModule, __LINE__, ::kavi::snapshot::Form::k##form, \
                                        {__VA_ARGS__}) != 0)                                \
            return -1;                                                                      \
    } while (0)

// The reporter with this module and line. SNAP_FAIL reports and sets the code in the order
// `suffix` names; SNAP_LOG and SNAP_LOG_ERR write a line (without, with the error state's
// suffix) and keep the error state; SNAP_SET_ERR sets the code without a line.
#define SNAP_FAIL(code, suffix, ...)                                                            \
    ::kavi::snapshot::Fail(::kavi::snapshot::Outcome((code), ::kavi::snapshot::Suffix::suffix), \
                           kModule, __LINE__, __VA_ARGS__)
#define SNAP_LOG(...)                                                                       \
    ::kavi::snapshot::Fail(::kavi::snapshot::Outcome::Keep(::kavi::snapshot::Suffix::None), \
                           kModule, __LINE__, __VA_ARGS__)
#define SNAP_LOG_ERR(...)                                                                     \
    ::kavi::snapshot::Fail(::kavi::snapshot::Outcome::Keep(::kavi::snapshot::Suffix::Before), \
                           kModule, __LINE__, __VA_ARGS__)
#define SNAP_SET_ERR(code) ::kavi::snapshot::Fail((code), kModule, __LINE__, nullptr)
// The guard of an exported call with this module.
#define SNAP_GUARD(failure, body) ::kavi::snapshot::Guard(kModule, (failure), (body))
// The metadata step with this module and line.
#define SNAP_META_STEP(vol, create, lock, onMissing, step)             \
    ::kavi::snapshot::WithMetaFile(kModule, __LINE__, (vol), (create), \
                                   ::kavi::snapshot::Lock::lock, (onMissing), (step))

#endif  // SNAPSHOT_INTERNAL_H
