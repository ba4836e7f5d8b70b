/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Small helpers of the storage platform's tests.
#ifndef STORAGE_TEST_SUPPORT_H
#define STORAGE_TEST_SUPPORT_H

#include <errno.h>
#include <kavistorage.h>

#include <ostream>
#include <string>
#include <vector>

namespace storagetest {

// What a platform call left behind: its result, the error code and errno.
struct Answer {
    int rc;
    int code = 0;  // expected only for failures; 0 after a success
    int err = 0;   // -1 in an expectation: not checked
};

inline bool operator==(const Answer &a, const Answer &b) {
    if (a.rc != b.rc) return false;
    if (a.rc >= 0) return true;  // a success sets nothing
    return a.code == b.code && (a.err == -1 || b.err == -1 || a.err == b.err);
}
inline std::ostream &operator<<(std::ostream &os, const Answer &a) {
    return os << "{rc " << a.rc << ", code 0x" << std::hex << a.code << std::dec << ", errno "
              << a.err << "}";
}

// Runs a call from a clean error state and errno.
template <typename F>
Answer Call(F &&f) {
    KAVCErrSetEx(0, "", 0);
    errno = 0;
    const int rc = f();
    const int err = errno;
    return {rc, KAVCErrGet(), err};
}

// The hidden-state entries that directory `dir` keeps.
std::vector<std::string> HideEntries(const std::string &dir);
// Key/value pairs of a platform hash, in order.
std::vector<std::pair<std::string, std::string>> Pairs(const KAVCSzHash *pHash);
// The subvolume's information through the platform (empty on failure).
std::string Info(const std::string &path, const char *szKey);

}  // namespace storagetest

#endif  // STORAGE_TEST_SUPPORT_H
