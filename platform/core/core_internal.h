/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Internals shared by the modules of libkavicore: the library's one failure path (its
// reporter, its argument check and the guard that keeps C++ exceptions inside the library),
// and direct access to lists and hashes so that the modules never call each other through
// the exported (interposable) symbols.
#ifndef KAVICORE_CORE_INTERNAL_H
#define KAVICORE_CORE_INTERNAL_H

#include <kavicore.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <kavifailure.hpp>
#include <memory>
#include <new>
#include <string_view>

namespace kavi::core {

// The error state itself (what KAVCErrSetEx sets).
void SetError(int iCode, const char *szModule, int iLine);

// Reports a failure: the error state (code, module, line), errno kept; with fmt also one
// system-log line "MODULE:LINE TEXT" (the core platform writes none of its own so far: its
// callers report).
void Fail(int iCode, const char *szModule, int iLine, const char *szFormat = nullptr, ...)
    __attribute__((format(printf, 4, 5)));

// Runs the body of an exported call: no exception crosses the C boundary (a failed
// allocation becomes ERR_OUT_OF_MEMORY, anything else ERR_SYSTEM, with the line of the
// call), and the call answers `failure`.
template <typename R, typename F>
R Guard(const char *szModule, R failure, F &&body, int iLine = __builtin_LINE()) noexcept {
    return kavi::Barrier(failure, body, [&](int iCode) { Fail(iCode, szModule, iLine); });
}

// Keeps errno across clean-up calls so that a caller sees the errno of the step that failed.
class ErrnoKeeper {
  public:
    ErrnoKeeper() : saved_(errno) {}
    ~ErrnoKeeper() { errno = saved_; }
    ErrnoKeeper(const ErrnoKeeper &) = delete;
    ErrnoKeeper &operator=(const ErrnoKeeper &) = delete;

  private:
    int saved_;
};

// Copies text into a caller's buffer of cbBuf bytes (cbBuf > 0): cut to fit, always
// terminated.
inline void CopyOut(std::string_view text, char *szBuf, size_t cbBuf) {
    const size_t n = std::min(text.size(), cbBuf - 1);
    memcpy(szBuf, text.data(), n);
    szBuf[n] = '\0';
}

// Lists and hashes, for use inside the library (may throw std::bad_alloc).
KAVCSzList *ListNew(int nInitial);
void ListPush(KAVCSzList *pList, std::string_view item);

KAVCSzHash *HashNew(int nInitial);
void HashSet(KAVCSzHash *pHash, std::string_view key, std::string_view value);
// The value of key, or nullptr.
const char *HashFind(const KAVCSzHash *pHash, std::string_view key);
// Calls fn(key, value) for every entry in enumeration order; stops when fn returns false.
template <typename F>
void HashForEach(const KAVCSzHash *pHash, F &&fn);

// What lists and hashes share: the visible struct (nItem, pPriv) made around its private
// part, so that neither leaks when the other cannot be had, and freed with it.
template <typename Visible, typename Priv>
Visible *NewContainer(std::unique_ptr<Priv> priv) {
    auto visible = std::make_unique<Visible>();
    visible->nItem = 0;
    visible->pPriv = priv.release();
    return visible.release();
}
template <typename Visible>
Visible *AllocContainer(const char *szModule, Visible *(*make)(int), int nInitial,
                        int iLine = __builtin_LINE()) {
    return Guard<Visible *>(
        szModule, nullptr, [&] { return make(nInitial); }, iLine);
}
template <typename Visible>
void FreeContainer(Visible *p) noexcept {
    if (p == nullptr) return;
    delete p->pPriv;
    delete p;
}

// An exported call that adds to *pp: its arguments checked (the caller's line in the error
// state), then *pp made when the caller passed none, then `add`, all under the guard.
template <typename Visible, typename Add>
int AddTo(const char *szModule, int iLine, Visible **pp, bool blArgumentsGiven,
          Visible *(*make)(int), Add &&add) {
    if (pp == nullptr || !blArgumentsGiven) {
        Fail(ERR_BAD_ARGUMENT, szModule, iLine);
        return -1;
    }
    return Guard(
        szModule, -1,
        [&] {
            if (*pp == nullptr) *pp = make(0);
            return add(*pp);
        },
        iLine);
}

}  // namespace kavi::core

// The reporter with this module and line.
#define CORE_FAIL(code) ::kavi::core::Fail((code), kModule, __LINE__)
// An exported call's argument check, one line each: ERR_BAD_ARGUMENT with this module and
// line, and the call answers `failure`.
#define CORE_CHECK(cond, failure)                                    \
    do {                                                             \
        if (!(cond)) {                                               \
            ::kavi::core::Fail(ERR_BAD_ARGUMENT, kModule, __LINE__); \
            return (failure);                                        \
        }                                                            \
    } while (0)

#include "sz_hash_impl.h"

#endif  // KAVICORE_CORE_INTERNAL_H
