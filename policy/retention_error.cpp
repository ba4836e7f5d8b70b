// SPDX-License-Identifier: LGPL-2.1-or-later
// Failure reporting of the retention and timeline calls: the core platform's per-thread error
// state, one system-log line, and a per-thread sentence for KAVISnapPolicyErrText that names
// what was refused (a key, a file line, a zone). Nothing here is shared between threads.
#include <syslog.h>

#include "retention.h"

namespace kavi::policy {
namespace {
thread_local std::string tErrText;
}

void ClearErrText() { tErrText.clear(); }
void SetErrText(const std::string &text) { tErrText = text; }

int Failure(int code, const char *module, int line, const std::string &text) {
    KAVCErrSetEx(code, module, line);
    tErrText = text;
    syslog(LOG_ERR, "%s:%d %s", module, line, text.c_str());
    return -1;
}

int FailureLast(const char *module, int line, const std::string &text) {
    const int code = KAVCErrGet();
    const std::string file = KAVCErrorGetFile();
    const int at = KAVCErrorGetLine();
    tErrText = text;
    if (code == 0) {
        KAVCErrSetEx(ERR_SYSTEM, module, line);
        syslog(LOG_ERR, "%s:%d %s", module, line, text.c_str());
    } else {
        syslog(LOG_ERR, "%s:%d %s [0x%04X %s:%d]", module, line, text.c_str(),
               static_cast<unsigned>(code), file.c_str(), at);
    }
    return -1;
}

SavedFailure SaveFailure() {
    return SavedFailure{KAVCErrGet(), KAVCErrorGetFile(), KAVCErrorGetLine(), tErrText};
}

int RaiseAgain(const SavedFailure &f, const std::string &prefix) {
    KAVCErrSetEx(f.code, f.module.c_str(), f.line);
    tErrText = prefix + f.text;
    return -1;
}

}  // namespace kavi::policy

extern "C" const char *KAVISnapPolicyErrText(void) { return kavi::policy::tErrText.c_str(); }
