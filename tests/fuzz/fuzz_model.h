/* SPDX-License-Identifier: LGPL-2.1-or-later */
// An independent reading of the section-file format, for the fuzz targets to compare the
// platform's reader, writer and the deletion's rewrite against. It follows the format as
// kavicore.h documents it, not the platform's code:
//   a line is its bytes up to and including "\n" (the last one may have none);
//   a head is a line "[NAME]" (newline aside) whose NAME is not empty and holds no "]",
//   "\r", "\n" or NUL; a key line is KEY=VALUE split at the first "=", whose KEY is not
//   empty, holds no "\r", "\n" or NUL and does not begin with "[", "#" or ";", and whose
//   VALUE holds no "\r", "\n" or NUL; a section runs from its head to the next head.
#ifndef KAVI_FUZZ_MODEL_H
#define KAVI_FUZZ_MODEL_H

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace fuzzmodel {

// The whole file, or a marker no real content can equal when it cannot be opened.
inline std::string ReadFile(const std::string &path) {
    FILE *f = fopen(path.c_str(), "rbe");
    if (!f) return std::string("\x01missing");
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
}

inline std::vector<std::string_view> Lines(std::string_view bytes) {
    std::vector<std::string_view> out;
    size_t pos = 0;
    while (pos < bytes.size()) {
        size_t nl = bytes.find('\n', pos);
        size_t end = nl == std::string_view::npos ? bytes.size() : nl + 1;
        out.push_back(bytes.substr(pos, end - pos));
        pos = end;
    }
    return out;
}

inline std::string_view Text(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    return line;
}

inline bool Holds(std::string_view s, std::string_view bad) {
    return s.find_first_of(bad) != std::string_view::npos;
}

inline bool IsHead(std::string_view line, std::string_view *name = nullptr) {
    std::string_view t = Text(line);
    if (t.size() < 3 || t.front() != '[' || t.back() != ']') return false;
    std::string_view n = t.substr(1, t.size() - 2);
    if (Holds(n, std::string_view("]\r\n\0", 4))) return false;
    if (name) *name = n;
    return true;
}

inline bool SafeKey(std::string_view k) {
    return !k.empty() && !Holds(k, std::string_view("=\r\n\0", 4)) && k.front() != '[' &&
           k.front() != '#' && k.front() != ';';
}
inline bool SafeValue(std::string_view v) { return !Holds(v, std::string_view("\r\n\0", 3)); }
inline bool SafeName(std::string_view n) {
    return !n.empty() && !Holds(n, std::string_view("]\r\n\0", 4));
}

inline bool IsKeyLine(std::string_view line, std::string_view *k, std::string_view *v) {
    std::string_view t = Text(line);
    size_t eq = t.find('=');
    if (eq == std::string_view::npos) return false;
    *k = t.substr(0, eq);
    *v = t.substr(eq + 1);
    return SafeKey(*k) && SafeValue(*v);
}

using Section = std::map<std::string, std::string>;

// Head names in file order (repeats included).
inline std::vector<std::string> Heads(std::string_view bytes) {
    std::vector<std::string> out;
    for (std::string_view l : Lines(bytes)) {
        std::string_view n;
        if (IsHead(l, &n)) out.emplace_back(n);
    }
    return out;
}

// The keys of the first section of that name (the last line of a key wins); false when absent.
inline bool Get(std::string_view bytes, std::string_view name, Section *out) {
    bool in = false, found = false;
    for (std::string_view l : Lines(bytes)) {
        std::string_view n;
        if (IsHead(l, &n)) {
            if (found) break;
            in = found = (n == name);
            continue;
        }
        std::string_view k, v;
        if (in && IsKeyLine(l, &k, &v)) (*out)[std::string(k)] = std::string(v);
    }
    return found;
}

[[noreturn]] inline void Mismatch(const char *what) {
    std::fprintf(stderr, "fuzz model mismatch: %s\n", what);
    std::abort();
}

}  // namespace fuzzmodel

#endif  // KAVI_FUZZ_MODEL_H
