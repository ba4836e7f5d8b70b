/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Shared pieces of the storage platform: its one failure path (a reporter that keeps errno,
// the argument check, the guard), path splitting and the btrfs answers turned into error
// codes.
#ifndef KAVI_STORAGE_INTERNAL_H
#define KAVI_STORAGE_INTERNAL_H

#include <btrfsutil.h>
#include <errno.h>
#include <kavicore.h>
#include <stdarg.h>
#include <stdint.h>
#include <unistd.h>

#include <kavicore.hpp>
#include <kavifailure.hpp>
#include <new>
#include <string>
#include <utility>

namespace kavi::storage {

// ---- The one failure path: reporter, argument check, guard ----

// Reports a failure: the error state (code, module, line) without disturbing errno, since
// callers learn the reason (ENOSPC above all) from errno after the call; with fmt also one
// system-log line "MODULE:LINE TEXT" (the storage platform writes none of its own so far).
using ::kavi::Fail;
#define STORAGE_FAIL(code) ::kavi::storage::Fail((code), kModule, __LINE__)

// An exported call's argument check, one line each: a call refused gives -1 with
// ERR_BAD_ARGUMENT and EINVAL.
#define STORAGE_CHECK(cond) KAVI_CHECK_EINVAL(cond, STORAGE_FAIL)

// Runs the body of an exported call: no exception leaves the platform (a failed allocation
// becomes ERR_OUT_OF_MEMORY with errno ENOMEM, anything else ERR_SYSTEM) and the call
// answers -1.
template <typename Body>
int Guard(const char *szModule, Body &&body, int iLine = __builtin_LINE()) noexcept {
    return kavi::Barrier(-1, body, [&](int iCode) { Fail(iCode, szModule, iLine); });
}

// "/a/b/c" -> parent "/a", name "c"; trailing slashes are ignored. False (EINVAL) when
// there is no last component to act on ("/", "", ".", "..").
bool SplitPath(const char *szPath, std::string *pParent, std::string *pName);

// Opens a directory for reading, close-on-exec.
int OpenDir(const char *szPath);

// The code for a failed libbtrfsutil call, judged with the errno it left.
int CodeOf(enum btrfs_util_error err);

// "01234567-89ab-cdef-0123-456789abcdef"; "" for the all-zero UUID (none).
std::string UuidText(const uint8_t uuid[16]);

// The subvolume's UUID as text; -1 (error state set, errno kept) when the path is not a
// subvolume or cannot be examined.
int SubvolUuid(int iDirFd, std::string *pUuid, const char *szModule, int iLine);

// The hidden-state entry that the parent directory keeps for the subvolume `name`.
bool HideKey(const std::string &name, std::string *pKey);
inline constexpr char kHidePrefix[] = "trusted.kavi.hide.";

// Drops the entry of `name` from the directory open at iParentFd (absent is fine).
int HideEntryRemove(int iParentFd, const std::string &name, const char *szModule, int iLine);

}  // namespace kavi::storage

#endif  // KAVI_STORAGE_INTERNAL_H
