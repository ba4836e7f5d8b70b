/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The event log's shared parts for its writer (event_log.cpp) and reader
// (event_log_read.cpp): the error report and the guard of the exported calls.
#ifndef KAVI_EVENT_LOG_COMMON_H
#define KAVI_EVENT_LOG_COMMON_H

#include <errno.h>
#include <kavicore.h>

#include <new>

namespace kavi::sdk {

inline constexpr char kModule[] = "event_log";

// The error state without disturbing errno.
inline void Fail(int iCode, int iLine) {
    const int saved = errno;
    KAVCErrSetEx(iCode, kModule, iLine);
    errno = saved;
}

// Runs an exported call's body: no exception crosses the C boundary.
template <typename Body>
int Guarded(Body body) {
    try {
        return body();
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        Fail(ERR_OUT_OF_MEMORY, __LINE__);
    } catch (...) {
        Fail(ERR_SYSTEM, __LINE__);
    }
    return -1;
}

}  // namespace kavi::sdk

#endif  // KAVI_EVENT_LOG_COMMON_H
