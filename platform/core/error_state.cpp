// SPDX-License-Identifier: LGPL-2.1-or-later
// Error state: one record per thread, so that a failure on one thread never shows up in
// another thread's report. Only failures set it; a call that succeeds leaves it alone.
#include <stdarg.h>

#include <cerrno>
#include <cstring>

#include "core_internal.h"

namespace {

struct ErrorState {
    int code = 0;
    int line = 0;
    char module[64] = "";  // a copy: the reporter's text may not outlive the report
};

thread_local ErrorState t_error;

}  // namespace

namespace kavi::core {

void SetError(int iCode, const char *szModule, int iLine) {
    t_error.code = iCode;
    t_error.line = iLine;
    if (szModule == nullptr) szModule = "";
    size_t n = strnlen(szModule, sizeof(t_error.module) - 1);
    memcpy(t_error.module, szModule, n);
    t_error.module[n] = '\0';
}

void Fail(int iCode, const char *szModule, int iLine, const char *szFormat, ...) {
    va_list ap;
    va_start(ap, szFormat);
    kavi::VReport(SetError, iCode, szModule, iLine, szFormat, ap);
    va_end(ap);
}

}  // namespace kavi::core

extern "C" {

void KAVCErrSetEx(int iCode, const char *szModule, int iLine) {
    kavi::core::SetError(iCode, szModule, iLine);
}

int KAVCErrGet(void) { return t_error.code; }

const char *KAVCErrorGetFile(void) { return t_error.module; }

int KAVCErrorGetLine(void) { return t_error.line; }

}  // extern "C"
