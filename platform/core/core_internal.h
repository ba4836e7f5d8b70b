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

}  // namespace kavi::core

#define CORE_ERR(code) ::kavi::core::SetError((code), kModule, __LINE__)

#include "sz_hash_impl.h"

#endif  // KAVICORE_CORE_INTERNAL_H
