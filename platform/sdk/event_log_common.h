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
using ::kavi::Fail;
#define SDK_FAIL(code) ::kavi::sdk::Fail((code), ::kavi::sdk::kModule, __LINE__)

// An exported call's argument check, one line each: a call refused gives -1 with
// ERR_BAD_ARGUMENT and EINVAL.
#define SDK_CHECK(cond) KAVI_CHECK_EINVAL(cond, SDK_FAIL)

// Runs the body of an exported call: no exception crosses the C boundary (a failed
// allocation becomes ERR_OUT_OF_MEMORY with errno ENOMEM, anything else ERR_SYSTEM) and the
// call answers -1.
template <typename Body>
int Guard(Body &&body, int iLine = __builtin_LINE()) noexcept {
    return kavi::Barrier(-1, body, [&](int iCode) { Fail(iCode, kModule, iLine); });
}

}  // namespace kavi::sdk

#endif  // KAVI_EVENT_LOG_COMMON_H
