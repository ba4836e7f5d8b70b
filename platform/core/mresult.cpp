// SPDX-License-Identifier: LGPL-2.1-or-later
// Multi-results: one error code per position of a batch request, 0 meaning success.
#include <new>
#include <vector>

#include "core_internal.h"

struct KAVCMResult {
    std::vector<int> codes;
};

namespace {

constexpr char kModule[] = "mresult";

// Whether position i of the result can be had (`argsOk`: the caller's other arguments);
// ERR_BAD_ARGUMENT or ERR_OUT_OF_RANGE set when not.
bool Reachable(const KAVCMResult *p, int i, bool argsOk) {
    CORE_CHECK(p != nullptr && argsOk, false);
    if (i < 0 || static_cast<size_t>(i) >= p->codes.size()) {
        CORE_FAIL(ERR_OUT_OF_RANGE);
        return false;
    }
    return true;
}

}  // namespace

extern "C" {

KAVCMResult *KAVCMResultAlloc(void) {
    KAVCMResult *p = new (std::nothrow) KAVCMResult;
    if (p == nullptr) CORE_FAIL(ERR_OUT_OF_MEMORY);
    return p;
}

KAVCMResult *KAVCMResultInit(KAVCMResult *pResult, int nCount, int iCode) {
    // Callers store the result over their pointer, so on failure the object they passed
    // is freed here rather than lost.
    if (nCount < 0) {
        delete pResult;
        CORE_FAIL(ERR_BAD_ARGUMENT);
        return nullptr;
    }
    KAVCMResult *p = pResult != nullptr ? pResult : new (std::nothrow) KAVCMResult;
    if (p == nullptr) {
        CORE_FAIL(ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    return kavi::core::Guard(kModule, static_cast<KAVCMResult *>(nullptr), [&] {
        try {
            p->codes.assign(static_cast<size_t>(nCount), iCode);
        } catch (...) {
            delete p;
            throw;
        }
        return p;
    });
}

int KAVCMResultGetCount(const KAVCMResult *pResult) {
    CORE_CHECK(pResult != nullptr, -1);
    return static_cast<int>(pResult->codes.size());
}

int KAVCMResultSetCoreError(KAVCMResult *pResult, int i, int iCode) {
    if (!Reachable(pResult, i, true)) return -1;
    pResult->codes[static_cast<size_t>(i)] = iCode;
    return 0;
}

int KAVCMResultGetCoreErrorByIndex(const KAVCMResult *pResult, int i, int *piCode) {
    if (!Reachable(pResult, i, piCode != nullptr)) return -1;
    *piCode = pResult->codes[static_cast<size_t>(i)];
    return 0;
}

int KAVCMResultCoreSuccess(const KAVCMResult *pResult) {
    CORE_CHECK(pResult != nullptr, 0);
    for (int code : pResult->codes) {
        if (code != 0) return 0;
    }
    return 1;
}

void KAVCMResultFree(KAVCMResult *pResult) { delete pResult; }

}  // extern "C"
