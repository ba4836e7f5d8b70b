// SPDX-License-Identifier: LGPL-2.1-or-later
// The frame shared by every module of the library: its one failure path (the reporter and
// the argument checks), bounded formatting and the name and hide-value rules (declared in
// snapshot_internal.h).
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

void Fail(Outcome outcome, const char *szModule, int iLine, const char *szFormat, ...) {
    // errno is kept for the report's %m whichever comes first.
    const int err = errno;
    const bool setFirst = outcome.set && outcome.suffix == Suffix::After;
    if (setFirst) KAVCErrSetEx(outcome.code, szModule, iLine);
    if (szFormat != nullptr) {
        char suffix[128] = "";
        if (outcome.suffix != Suffix::None)
            snprintf(suffix, sizeof(suffix), "[0x%04X %s:%d]", KAVCErrGet(), KAVCErrorGetFile(),
                     KAVCErrorGetLine());
        errno = err;
        va_list ap;
        va_start(ap, szFormat);
        kavi::VLogReport(szModule, iLine, suffix, szFormat, ap);
        va_end(ap);
    }
    if (outcome.set && !setFirst) KAVCErrSetEx(outcome.code, szModule, iLine);
    errno = err;
}

int CheckArgs(const char *szModule, int iLine, Form form, std::initializer_list<Check> checks) {
    for (const Check &c : checks) {
        if (c.blOk) continue;
        if (form == Form::kLogged)
            Fail(ERR_BAD_ARGUMENT, szModule, iLine, "Invaild Argument (%s)=[%d]\n", c.szText, 0);
        else
            Fail(ERR_BAD_ARGUMENT, szModule, iLine, nullptr);
        return -1;
    }
    return 0;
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
