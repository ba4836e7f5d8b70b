// SPDX-License-Identifier: LGPL-2.1-or-later
// Fuzz target: kavisnap's JSON writer and table escaping on arbitrary bytes. Checks, besides
// no crash and no sanitizer report:
//   - the written string is ASCII-safe UTF-8 (every byte that is not valid UTF-8 escaped);
//   - decoding its escapes (\udcXX gives back byte XX) yields exactly the input bytes;
//   - the table form holds no control character (C0, DEL, C1) and no byte that is not
//     valid UTF-8, and a cell cut to its columns fits them and begins the text.
#include <stdlib.h>

#include <cstdint>
#include <string>

#include "kavisnap.h"
#include "kavisnap_json.h"

namespace {

bool ValidUtf8(const std::string &s) {
    for (size_t i = 0; i < s.size();) {
        const size_t n = kavi::tool::Utf8SequenceLength(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

unsigned Hex(const std::string &s, size_t at) {
    return static_cast<unsigned>(strtoul(s.substr(at, 4).c_str(), nullptr, 16));
}

// The bytes a JSON string literal (quotes included) stands for, under the \udcXX rule.
std::string Decode(const std::string &lit) {
    if (lit.size() < 2 || lit.front() != '"' || lit.back() != '"') abort();
    std::string out;
    for (size_t i = 1; i + 1 < lit.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(lit[i]);
        if (c < 0x20 || c == '"') abort();  // must have been escaped
        if (c != '\\') {
            out += static_cast<char>(c);
            continue;
        }
        const char e = lit[++i];
        if (e == '"' || e == '\\' || e == '/') {
            out += e;
        } else if (e == 'n') {
            out += '\n';
        } else if (e == 't') {
            out += '\t';
        } else if (e == 'r') {
            out += '\r';
        } else if (e == 'u') {
            const unsigned u = Hex(lit, i + 1);
            i += 4;
            if (u >= 0xDC80 && u <= 0xDCFF) {
                out += static_cast<char>(u - 0xDC00);
            } else if (u < 0x80) {
                out += static_cast<char>(u);
            } else {
                abort();  // the writer escapes nothing else
            }
        } else {
            abort();
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string bytes(reinterpret_cast<const char *>(data), size);
    const std::string lit = kavi::tool::JsonDump(kavi::tool::json(bytes), -1);
    if (!ValidUtf8(lit) || Decode(lit) != bytes) abort();
    const std::string shown = kavi::tool::Printable(bytes);
    if (!ValidUtf8(shown)) abort();
    for (size_t i = 0; i < shown.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(shown[i]);
        if (c < 0x20 || c == 0x7F) abort();
        if (c == 0xC2 && i + 1 < shown.size() && static_cast<unsigned char>(shown[i + 1]) <= 0x9F)
            abort();  // a C1 control character
    }
    // A cut cell fits its columns, stays valid UTF-8 and is the text's beginning.
    const std::string cut = kavi::tool::CutToWidth(shown, 40);
    if (kavi::tool::DisplayWidth(cut) > 40 || !ValidUtf8(cut)) abort();
    if (cut != shown &&
        (cut.size() < 3 || shown.compare(0, cut.size() - 3, cut, 0, cut.size() - 3) != 0))
        abort();
    return 0;
}
