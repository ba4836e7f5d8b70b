/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Finding a short text in a large buffer: the head of one section among thousands.
#ifndef KAVI_CORE_TEXT_SEARCH_H
#define KAVI_CORE_TEXT_SEARCH_H

#include <string.h>

#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kavi::core {

// The first occurrence of needle[0, m) in hay[0, n), by hops from one occurrence of the
// needle's last byte to the next with memchr (vectorised by the C library), comparing only
// there. Every hop moves on by at least one byte, so a file full of that byte stays linear.
inline const char *FindTextByLastByte(const char *hay, size_t n, const char *needle, size_t m) {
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

#if defined(__SSE2__)
// The same answer, for needles of two bytes or more, testing sixteen places at once for the
// needle's last byte and one other. A section file's heads all end in "]", so the last byte
// alone stops at every head; the other byte starts next to it and moves, after each near
// miss, to the place nearest the end where that miss differed: the bytes that tell similar
// names apart (the seconds of a time, a counter) are found that way, and most heads are then
// passed over without a stop. Each stop moves on by at least one place: linear.
inline const char *FindTextPaired(const char *hay, size_t n, const char *needle, size_t m) {
    const size_t last = m - 1;
    size_t other = m - 2;
    const __m128i wantLast = _mm_set1_epi8(needle[last]);
    __m128i wantOther = _mm_set1_epi8(needle[other]);
    // The places at..at+15 where both bytes match, one bit each.
    auto hits = [&](size_t at) {
        const auto *pLast = reinterpret_cast<const __m128i *>(hay + at + last);
        const auto *pOther = reinterpret_cast<const __m128i *>(hay + at + other);
        const __m128i both = _mm_and_si128(_mm_cmpeq_epi8(_mm_loadu_si128(pLast), wantLast),
                                           _mm_cmpeq_epi8(_mm_loadu_si128(pOther), wantOther));
        return static_cast<unsigned>(_mm_movemask_epi8(both));
    };
    size_t at = 0;  // the first place not yet rejected
    while (at + last + 16 <= n) {
        unsigned mask = hits(at);
        // Two blocks a round where there is room: the loop's own cost counts on long texts.
        if (mask == 0 && at + last + 32 <= n) mask = hits(at + 16) << 16;
        if (mask == 0) {
            at += at + last + 32 <= n ? 32 : 16;
            continue;
        }
        const char *start = hay + at + static_cast<unsigned>(__builtin_ctz(mask));
        size_t differs = last;
        while (differs > 0 && start[differs - 1] == needle[differs - 1]) --differs;
        if (differs == 0) return start;
        other = differs - 1;
        wantOther = _mm_set1_epi8(needle[other]);
        at = static_cast<size_t>(start - hay) + 1;
    }
    for (; at + m <= n; ++at) {
        if (hay[at + last] == needle[last] && memcmp(hay + at, needle, last) == 0) {
            return hay + at;
        }
    }
    return nullptr;
}
#endif

// The first occurrence of needle[0, m) in hay[0, n), or nullptr.
//
// A section file is mostly lines that share long prefixes, where memmem spends its time on
// near-misses; a head's last byte ("]") is rare in such a file, but present on every head.
inline const char *FindText(const char *hay, size_t n, const char *needle, size_t m) {
    if (m == 0) return hay;
    if (m > n) return nullptr;
#if defined(__SSE2__)
    if (m >= 2) return FindTextPaired(hay, n, needle, m);
#endif
    return FindTextByLastByte(hay, n, needle, m);
}

}  // namespace kavi::core

#endif  // KAVI_CORE_TEXT_SEARCH_H
