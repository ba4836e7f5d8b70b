// SPDX-License-Identifier: LGPL-2.1-or-later
// The policy layer's failure path (failure.h): the reporter, the thread's sentence
// for KAVISnapPolicyErrText and what the guard does around every exported call.
//
// Invariants: the sentence lives in one thread_local string, so threads never see each
// other's; a report is formed on the caller's stack and written with one syslog call; errno
// is what it was before the report.
#include "failure.h"

#include <errno.h>
#include <kavisnappolicy.h>
#include <stdarg.h>
#include <stdio.h>
#include <syslog.h>

namespace kavi::policy {
namespace {

thread_local std::string tErrText;

}  // namespace

Failed Fail(int code, const char *module, int line, const std::string &text) {
    const int saved = errno;
    tErrText = text;
    const int below = KAVCErrGet();
    if (code != kCodeBelow || below == 0) {
        KAVCErrSetEx(code == kCodeBelow ? ERR_SYSTEM : code, module, line);
        syslog(LOG_ERR, "%s:%d %s", module, line, text.c_str());
    } else {
        syslog(LOG_ERR, "%s:%d %s [0x%04X %s:%d]", module, line, text.c_str(),
               static_cast<unsigned>(below), KAVCErrorGetFile(), KAVCErrorGetLine());
    }
    errno = saved;
    return {};
}

Failed Fail(int code, const char *module, int line, const char *fmt, ...) {
    const int saved = errno;
    char text[4096];  // room for a child's last lines of standard error
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    errno = saved;
    return Fail(code, module, line, std::string(text));
}

const std::string &ErrText() { return tErrText; }

void ClearErrText() { tErrText.clear(); }

SavedFailure SaveFailure() {
    return SavedFailure{KAVCErrGet(), KAVCErrorGetFile(), KAVCErrorGetLine(), tErrText};
}

int RaiseAgain(const SavedFailure &f, const std::string &prefix) {
    KAVCErrSetEx(f.code, f.module.c_str(), f.line);
    tErrText = prefix + f.text;
    return -1;
}

CallSentence::CallSentence(Earlier earlier) : earlier_(earlier) {
    if (earlier_ == Earlier::kKept) kept_ = tErrText;
    ClearErrText();
}

void CallSentence::End(bool failed) {
    if (!failed) {
        tErrText.swap(kept_);
        return;
    }
    if (!tErrText.empty()) return;
    // A step below failed without a sentence of this layer: say what the error state holds.
    const int code = KAVCErrGet();
    const char *name = KAVCErrName(code);
    const char *meaning = KAVCErrText(code);
    char text[256];
    if (code == 0)
        snprintf(text, sizeof(text), "failed without a reason");
    else
        snprintf(text, sizeof(text), "%s (%s 0x%04X at %s:%d)", meaning ? meaning : "failed",
                 name ? name : "error", static_cast<unsigned>(code), KAVCErrorGetFile(),
                 KAVCErrorGetLine());
    tErrText = text;
}

}  // namespace kavi::policy

extern "C" const char *KAVISnapPolicyErrText(void) { return kavi::policy::tErrText.c_str(); }
