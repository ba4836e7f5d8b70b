// SPDX-License-Identifier: LGPL-2.1-or-later
// Names and meanings of the error codes, in one table, so that no caller keeps a copy.
#include "core_internal.h"

namespace {

// Translates an error code into its symbolic name or a short English meaning. Both exported
// lookups go through one search of a constant table and differ only in the field they hand back.
// The strings are literals, so a caller may keep the pointers for as long as the library stays
// loaded and must not free them. Nothing here is written at run time, so threads can call in
// without locking.
struct CodeText {
    int code;
    const char *name;
    const char *meaning;
};

// A code without a row here has neither name nor text, so a new code needs its row too. Row order
// matters only if a code appears twice: the first row wins.
constexpr CodeText kCodes[] = {
    {0, "OK", "success"},
    {ERR_ACCESS_FAILED, "ERR_ACCESS_FAILED", "metadata file cannot be reached"},
    {ERR_OPEN_FAILED, "ERR_OPEN_FAILED", "delete-lock file cannot be opened"},
    {ERR_CREATE_FAILED, "ERR_CREATE_FAILED", "cannot create directory or file"},
    {ERR_BAD_ARGUMENT, "ERR_BAD_ARGUMENT", "bad argument"},
    {ERR_KEY_NOT_FOUND, "ERR_KEY_NOT_FOUND", "no such attribute"},
    {ERR_SECTION_NOT_FOUND, "ERR_SECTION_NOT_FOUND", "no such snapshot record"},
    {ERR_SECTION_EXISTS, "ERR_SECTION_EXISTS", "snapshot record exists already"},
    {ERR_NO_SPACE, "ERR_NO_SPACE", "volume is out of space"},
    {ERR_SYSTEM, "ERR_SYSTEM", "system call failed"},
    {ERR_SNAPSHOT_NOT_FOUND, "ERR_SNAPSHOT_NOT_FOUND", "snapshot not found"},
    {ERR_NOT_REGULAR_FILE, "ERR_NOT_REGULAR_FILE", "metadata path is not a regular file"},
    {ERR_FS_NOT_SUPPORTED, "ERR_FS_NOT_SUPPORTED", "volume is not btrfs"},
    {ERR_SNAPSHOT_EXISTS, "ERR_SNAPSHOT_EXISTS", "snapshot exists already"},
    {ERR_SNAPSHOT_LOCKED, "ERR_SNAPSHOT_LOCKED", "snapshot is delete-locked"},
    {ERR_OUT_OF_MEMORY, "ERR_OUT_OF_MEMORY", "out of memory"},
    {ERR_READ_FAILED, "ERR_READ_FAILED", "read failed"},
    {ERR_WRITE_FAILED, "ERR_WRITE_FAILED", "write failed"},
    {ERR_LOCK_TIMEOUT, "ERR_LOCK_TIMEOUT", "lock wait ran out"},
    {ERR_LOCK_FAILED, "ERR_LOCK_FAILED", "lock failed"},
    {ERR_EXEC_FAILED, "ERR_EXEC_FAILED", "command failed"},
    {ERR_OUT_OF_RANGE, "ERR_OUT_OF_RANGE", "index out of range"},
    {ERR_BTRFS_FAILED, "ERR_BTRFS_FAILED", "btrfs operation failed"},
    {ERR_UNTRUSTED, "ERR_UNTRUSTED",
     "untrusted directory or file (another user's, writable by others, or a link): refused, "
     "see the system log"},
    {ERR_TOO_LARGE, "ERR_TOO_LARGE", "file larger than its bound: refused (see the system log)"},
};

// The result points into the table, not at a copy, and is nullptr for a code that has no row.
const CodeText *Find(int iCode) {
    for (const CodeText &c : kCodes)
        if (c.code == iCode) return &c;
    return nullptr;
}

}  // namespace

extern "C" {

// An unknown code gives nullptr rather than a placeholder, so check the result before printing it
// with %s.
const char *KAVCErrName(int iCode) {
    const CodeText *c = Find(iCode);
    return c ? c->name : nullptr;
}

// Same nullptr rule as KAVCErrName; for code 0 this gives "success" where that gives "OK".
const char *KAVCErrText(int iCode) {
    const CodeText *c = Find(iCode);
    return c ? c->meaning : nullptr;
}

}  // extern "C"
