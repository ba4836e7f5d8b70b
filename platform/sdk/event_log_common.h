/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The event log's shared parts for its writer (event_log.cpp) and reader
// (event_log_read.cpp): the library's one failure path, that is its reporter, its argument
// check and the guard of the exported calls.
#ifndef KAVI_EVENT_LOG_COMMON_H
#define KAVI_EVENT_LOG_COMMON_H

#include <errno.h>
#include <kavicore.h>
#include <stdarg.h>

#include <kavifailure.hpp>

namespace kavi::sdk {

inline constexpr char kModule[] = "event_log";

// Reports a failure: the error state (code, module, line) without disturbing errno; with fmt
// also one system-log line "MODULE:LINE TEXT" (the event log writes none of its own so far).
inline void Fail(int iCode, const char *szModule, int iLine, const char *szFormat = nullptr, ...)
    __attribute__((format(printf, 4, 5)));
inline void Fail(int iCode, const char *szModule, int iLine, const char *szFormat, ...) {
    const int saved = errno;
    KAVCErrSetEx(iCode, szModule, iLine);
    if (szFormat != nullptr) {
        va_list ap;
        va_start(ap, szFormat);
        kavi::VLogReport(szModule, iLine, nullptr, szFormat, ap);
        va_end(ap);
    }
    errno = saved;
}
#define SDK_FAIL(code) ::kavi::sdk::Fail((code), ::kavi::sdk::kModule, __LINE__)

// An exported call's argument check, one line each: a call refused gives -1 with
// ERR_BAD_ARGUMENT and EINVAL.
#define SDK_CHECK(cond)                 \
    do {                                \
        if (!(cond)) {                  \
            errno = EINVAL;             \
            SDK_FAIL(ERR_BAD_ARGUMENT); \
            return -1;                  \
        }                               \
    } while (0)

// Runs the body of an exported call: no exception crosses the C boundary (a failed
// allocation becomes ERR_OUT_OF_MEMORY with errno ENOMEM, anything else ERR_SYSTEM) and the
// call answers -1.
template <typename Body>
int Guard(Body &&body, int iLine = __builtin_LINE()) noexcept {
    return kavi::Barrier(-1, body, [&](int iCode) { Fail(iCode, kModule, iLine); });
}

}  // namespace kavi::sdk

#endif  // KAVI_EVENT_LOG_COMMON_H
