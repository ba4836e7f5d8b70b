/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The one %XX escape of the policy layer's stored and carried texts (names in stream headers
// and lock initiators, left-out paths in a record). Pure and header-only, so that the pure
// parts built alone (unit tests, fuzz targets) share it.
#ifndef KAVI_POLICY_REPLICA_PERCENT_CODEC_H
#define KAVI_POLICY_REPLICA_PERCENT_CODEC_H

#include <ctype.h>

#include <string>
#include <string_view>

namespace kavi::policy::replica {

inline int HexValue(char c) {
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;  // callers checked isxdigit
}

// s with control bytes, DEL, '%' and the bytes of `reserved` as %XX (upper-case hex), the
// rest as it is.
inline std::string PercentEncoded(std::string_view s, std::string_view reserved) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7f || c == '%' ||
            reserved.find(static_cast<char>(c)) != reserved.npos) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Undoes PercentEncoded; false for a malformed escape.
inline bool PercentDecoded(std::string_view s, std::string *out) {
    out->clear();
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            *out += s[i];
            continue;
        }
        if (i + 2 >= s.size() || !isxdigit(static_cast<unsigned char>(s[i + 1])) ||
            !isxdigit(static_cast<unsigned char>(s[i + 2])))
            return false;
        *out += static_cast<char>(HexValue(s[i + 1]) << 4 | HexValue(s[i + 2]));
        i += 2;
    }
    return true;
}

}  // namespace kavi::policy::replica

#endif  // KAVI_POLICY_REPLICA_PERCENT_CODEC_H
