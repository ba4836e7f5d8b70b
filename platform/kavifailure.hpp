// SPDX-License-Identifier: LGPL-2.1-or-later
// kavifailure.hpp - what the failure path of every library of this system shares: the
// barrier that keeps C++ exceptions inside a library, and the system-log line of a report.
// Internal and header-only (not installed). Each library builds its one reporter, its one
// argument check and its one guard on these, in one file: core_internal.h,
// storage_internal.h, event_log_common.h, snapshot_internal.h and the policy layer's
// failure.h.
#ifndef KAVIFAILURE_HPP
#define KAVIFAILURE_HPP

#include <errno.h>
#include <kavicore.h>
#include <stdarg.h>
#include <stdio.h>
#include <syslog.h>

#include <new>

namespace kavi {

// Runs body and answers what it answers. An exception ends there: onThrow(code) reports it
// (ERR_OUT_OF_MEMORY with errno ENOMEM for a failed allocation, ERR_SYSTEM for anything
// else) and the answer is `failure`. A report that throws itself is dropped, the code stays.
template <typename R, typename Body, typename OnThrow>
R Barrier(R failure, Body &&body, OnThrow &&onThrow) noexcept {
    int code = ERR_SYSTEM;
    try {
        return body();
    } catch (const std::bad_alloc &) {
        code = ERR_OUT_OF_MEMORY;
    } catch (...) {
    }
    try {
        onThrow(code);
    } catch (...) {
    }
    if (code == ERR_OUT_OF_MEMORY) errno = ENOMEM;
    return failure;
}

// One system-log line at error priority: "MODULE:LINE ", the text of fmt and then `suffix`.
// Formed on the caller's stack and written with one syslog call, so threads never share a
// buffer or interleave halves of a line; errno is kept for the caller (and for a %m).
inline void VLogReport(const char *module, int line, const char *suffix, const char *fmt,
                       va_list ap) {
    const int saved = errno;
    char text[8192];
    int n = snprintf(text, sizeof(text), "%s:%d ", module, line);
    size_t used = n < 0 ? 0 : static_cast<size_t>(n);
    if (used >= sizeof(text)) used = sizeof(text) - 1;
    errno = saved;
    n = vsnprintf(text + used, sizeof(text) - used, fmt, ap);
    if (n > 0) used += static_cast<size_t>(n);
    if (used >= sizeof(text)) used = sizeof(text) - 1;
    if (suffix && *suffix) snprintf(text + used, sizeof(text) - used, "%s", suffix);
    syslog(LOG_ERR, "%s", text);
    errno = saved;
}

// What every reporter does: the error state through `set` (the core platform's own setter,
// or KAVCErrSetEx above it) and, with fmt, one log line; errno stays as the failed step left
// it, since callers learn the reason (ENOSPC above all) from errno after the call.
inline void VReport(void (*set)(int, const char *, int), int code, const char *module, int line,
                    const char *fmt, va_list ap) {
    const int saved = errno;
    set(code, module, line);
    if (fmt != nullptr) VLogReport(module, line, nullptr, fmt, ap);
    errno = saved;
}

// The reporter of the libraries that keep their failures in the core platform's error state
// through its C call (storage, event log; each names it its own with a using-declaration):
// KAVCErrSetEx, errno kept, and with fmt one log line.
inline void Fail(int code, const char *module, int line, const char *fmt = nullptr, ...)
    __attribute__((format(printf, 4, 5)));
inline void Fail(int code, const char *module, int line, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    VReport(KAVCErrSetEx, code, module, line, fmt, ap);
    va_end(ap);
}

}  // namespace kavi

// The argument check of the platform libraries' C calls, one line each: a call refused
// answers -1 with ERR_BAD_ARGUMENT (through the library's reporter macro `fail`) and EINVAL.
#define KAVI_CHECK_EINVAL(cond, fail) \
    do {                              \
        if (!(cond)) {                \
            errno = EINVAL;           \
            fail(ERR_BAD_ARGUMENT);   \
            return -1;                \
        }                             \
    } while (0)

#endif  // KAVIFAILURE_HPP
