/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Internals shared by the modules of libkavicore: the error report macro, the guard that
// keeps C++ exceptions inside the library, and direct access to lists and hashes so that
// the modules never call each other through the exported (interposable) symbols.
#ifndef KAVICORE_CORE_INTERNAL_H
#define KAVICORE_CORE_INTERNAL_H

#include <kavicore.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

namespace kavi::core {

void SetError(int iCode, const char *szModule, int iLine);

// Runs the body of an exported call; an exception (only std::bad_alloc can reach here)
// becomes ERR_OUT_OF_MEMORY and the given failure value.
template <typename R, typename F>
R Guarded(const char *szModule, R failure, F &&body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc &) {
        SetError(ERR_OUT_OF_MEMORY, szModule, __LINE__);
    } catch (...) {
        SetError(ERR_SYSTEM, szModule, __LINE__);
    }
    return failure;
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
Visible *AllocContainer(const char *szModule, Visible *(*make)(int), int nInitial) {
    return Guarded<Visible *>(szModule, nullptr, [&] { return make(nInitial); });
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
        SetError(ERR_BAD_ARGUMENT, szModule, iLine);
        return -1;
    }
    return Guarded(szModule, -1, [&] {
        if (*pp == nullptr) *pp = make(0);
        return add(*pp);
    });
}

}  // namespace kavi::core

#define CORE_ERR(code) ::kavi::core::SetError((code), kModule, __LINE__)

#include "sz_hash_impl.h"

#endif  // KAVICORE_CORE_INTERNAL_H
