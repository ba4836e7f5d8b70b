// SPDX-License-Identifier: LGPL-2.1-or-later
// kavisnap: text as a terminal shows it: escaping of what must not reach a terminal raw,
// display widths, shortened program paths, counts and sizes in words. Depends on nothing but the C
// library (and the UTF-8 rule of kavisnap_json.cpp), so it can be fuzzed alone.
#include <stdio.h>
#include <unistd.h>
#include <wchar.h>

#include <algorithm>

#include "kavisnap.h"
#include "kavisnap_json.h"

namespace kavi::tool {

std::string Printable(const std::string &s) {
    // U+0080 to U+009F are control characters too (a terminal may act on CSI).
    static const EscapeStyle kTerminal{
        {{'\n', "\\n"}, {'\t', "\\t"}, {'\\', "\\\\"}}, "\\x%02x", "\\x%02x", true};
    return Escaped(s, kTerminal);
}

std::string ForTerminal(const std::string &s) {
    return isatty(STDOUT_FILENO) == 1 ? Printable(s) : s;
}

size_t DisplayWidth(const std::string &s) {
    size_t width = 0;
    mbstate_t state{};
    for (size_t i = 0; i < s.size();) {
        wchar_t wc = 0;
        const size_t n = mbrtowc(&wc, s.data() + i, s.size() - i, &state);
        if (n == 0 || n > s.size() - i) {  // NUL, invalid or cut: one column, one byte
            state = mbstate_t{};
            ++width;
            ++i;
            continue;
        }
        const int w = wcwidth(wc);
        width += w < 0 ? 1 : static_cast<size_t>(w);
        i += n;
    }
    return width;
}

std::string CutToWidth(const std::string &printable, size_t columns) {
    if (DisplayWidth(printable) <= columns) return printable;
    constexpr char kMark[] = "...";
    const size_t room = columns > 3 ? columns - 3 : 0;
    size_t width = 0, i = 0;
    while (i < printable.size()) {
        // Printable text is valid UTF-8: whole sequences, each of its own width.
        const size_t n = std::max<size_t>(Utf8SequenceLength(printable, i), 1);
        const size_t w = DisplayWidth(printable.substr(i, n));
        if (width + w > room) break;
        width += w;
        i += n;
    }
    return printable.substr(0, i) + kMark;
}

std::string ShortProgram(const std::string &s) {
    constexpr size_t kMax = 32;
    const size_t slash = s.rfind('/');
    if (DisplayWidth(s) <= kMax || slash == std::string::npos || slash + 1 == s.size()) return s;
    return ".../" + s.substr(slash + 1);
}

std::string Counted(unsigned long long n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string Bytes(unsigned long long n) {
    const char *units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    double v = static_cast<double>(n);
    int u = 0;
    while (v >= 1024 && u < 5) {
        v /= 1024;
        ++u;
    }
    char buf[32];
    snprintf(buf, sizeof(buf), u == 0 ? "%.0f %s" : "%.1f %s", v, units[u]);
    return buf;
}

}  // namespace kavi::tool
