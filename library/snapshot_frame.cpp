// SPDX-License-Identifier: LGPL-2.1-or-later
// The frame shared by every module of the library: argument checks, report lines, the
// "report and set" helper, bounded formatting and the name and hide-value rules (declared
// in snapshot_internal.h).
//
// Invariants: nothing here keeps state; a report line is formed on the caller's stack and
// written with one syslog call, so threads never share a buffer or interleave halves of a
// line; a report keeps errno for its %m whichever it sets first.
#include <errno.h>
#include <kavivolumesnapshot.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>

#include "snapshot_internal.h"

namespace kavi::snapshot {

namespace {
constexpr size_t kReportMax = 8192;
}

int ArgumentFailed(const char *szModule, int iLine, const char *szCondition, bool blLogged) {
    if (blLogged)
        syslog(LOG_ERR, "%s:%d Invaild Argument (%s)=[%d]\n", szModule, iLine, szCondition, 0);
    KAVCErrSetEx(ERR_BAD_ARGUMENT, szModule, iLine);
    return -1;
}

namespace {

void VReport(const char *szModule, int iLine, bool blErrSuffix, const char *szFormat, va_list ap) {
    char szLine[kReportMax];
    int n = snprintf(szLine, sizeof(szLine), "%s:%d ", szModule, iLine);
    if (n < 0) n = 0;
    size_t used =
        static_cast<size_t>(n) < sizeof(szLine) ? static_cast<size_t>(n) : sizeof(szLine) - 1;
    // glibc's printf family expands %m like syslog does.
    int m = vsnprintf(szLine + used, sizeof(szLine) - used, szFormat, ap);
    if (m > 0) used += static_cast<size_t>(m);
    if (used >= sizeof(szLine)) used = sizeof(szLine) - 1;
    if (blErrSuffix) {
        snprintf(szLine + used, sizeof(szLine) - used, "[0x%04X %s:%d]", KAVCErrGet(),
                 KAVCErrorGetFile(), KAVCErrorGetLine());
    }
    syslog(LOG_ERR, "%s", szLine);
}

}  // namespace

int CheckArgs(const char *szModule, int iLine, bool blLogged, std::initializer_list<Check> checks) {
    for (const Check &c : checks) {
        if (!c.blOk) return ArgumentFailed(szModule, iLine, c.szText, blLogged);
    }
    return 0;
}

void Report(const char *szModule, int iLine, bool blErrSuffix, const char *szFormat, ...) {
    va_list ap;
    va_start(ap, szFormat);
    VReport(szModule, iLine, blErrSuffix, szFormat, ap);
    va_end(ap);
}

void ReportAndSet(const char *szModule, int iLine, int iCode, Suffix suffix, const char *szFormat,
                  ...) {
    // errno is kept for the report's %m whichever comes first.
    const int err = errno;
    if (suffix == Suffix::After) KAVCErrSetEx(iCode, szModule, iLine);
    errno = err;
    va_list ap;
    va_start(ap, szFormat);
    VReport(szModule, iLine, suffix != Suffix::None, szFormat, ap);
    va_end(ap);
    if (suffix != Suffix::After) KAVCErrSetEx(iCode, szModule, iLine);
}

bool IsSafeName(const char *szName) {
    if (!szName || !*szName) return false;
    if (!strcmp(szName, ".") || !strcmp(szName, "..")) return false;
    if (strchr(szName, '/')) return false;
    return strlen(szName) <= 255;
}

bool IsSectionName(const char *szName) { return szName && *szName && !strpbrk(szName, "]\r\n"); }

bool IsKeyName(const char *szKey) {
    return szKey && *szKey && !strchr("[#;", *szKey) && !strpbrk(szKey, "=\r\n");
}

bool IsSafeAttrValue(const char *szValue) { return szValue && !strpbrk(szValue, "\n\r"); }

bool IsSafeAttrs(const KAVCSzHash *pHash, const KAVCSzList *pKeys) {
    for (int i = 0; i < pKeys->nItem; ++i) {
        const char *szKey = KAVCSzListGet(pKeys, i);
        if (!IsKeyName(szKey) || !IsSafeAttrValue(KAVCSzHashGetValue(pHash, szKey))) return false;
    }
    return true;
}

int HideFlag(const char *szValue) {
    if (!szValue) return -1;
    if (!strcmp(szValue, "true")) return 1;
    if (!strcmp(szValue, "false")) return 0;
    return -1;
}

void FormatInto(char *szBuf, size_t cbBuf, const char *szFormat, ...) {
    if (!szBuf || cbBuf == 0) return;
    va_list ap;
    va_start(ap, szFormat);
    vsnprintf(szBuf, cbBuf, szFormat, ap);
    va_end(ap);
}

void AppendInto(char *szBuf, size_t cbBuf, const char *szFormat, ...) {
    if (!szBuf || cbBuf == 0) return;
    size_t used = strnlen(szBuf, cbBuf);
    if (used >= cbBuf) return;
    va_list ap;
    va_start(ap, szFormat);
    vsnprintf(szBuf + used, cbBuf - used, szFormat, ap);
    va_end(ap);
}

}  // namespace kavi::snapshot
