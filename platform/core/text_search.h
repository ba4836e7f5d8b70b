/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Finding a short text in a large buffer: the head of one section among thousands.
#ifndef KAVI_CORE_TEXT_SEARCH_H
#define KAVI_CORE_TEXT_SEARCH_H

#include <string.h>

#include <cstddef>

namespace kavi::core {

// The first occurrence of needle[0, m) in hay[0, n), or nullptr.
//
// A section file is mostly lines that share long prefixes, where memmem spends its time on
// near-misses. A head's last byte ("]") is rare in such a file, so hopping from one
// occurrence of the needle's last byte to the next with memchr (vectorised by the C
// library) and comparing only there scans at close to memory speed. Every hop moves on by
// at least one byte, so a file full of that byte stays linear.
inline const char *FindText(const char *hay, size_t n, const char *needle, size_t m) {
    if (m == 0) return hay;
    if (m > n) return nullptr;
    const char last = needle[m - 1];
    for (size_t pos = m - 1; pos < n;) {
        const char *q = static_cast<const char *>(memchr(hay + pos, last, n - pos));
        if (q == nullptr) return nullptr;
        const char *start = q - (m - 1);
        if (memcmp(start, needle, m - 1) == 0) return start;
        pos = static_cast<size_t>(q - hay) + 1;
    }
    return nullptr;
}

}  // namespace kavi::core

#endif  // KAVI_CORE_TEXT_SEARCH_H
