// SPDX-License-Identifier: LGPL-2.1-or-later
// kavisnap: the JSON writer (see kavisnap_json.h for the escaping rule).
#include "kavisnap_json.h"

#include <kavicore.h>
#include <stdio.h>

namespace kavi::tool {

// A byte that starts no valid sequence: a stray continuation byte, an overlong form, a
// surrogate, beyond U+10FFFF, or cut short.
size_t Utf8SequenceLength(const std::string &s, size_t i) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    size_t n;
    // Bounds for the second byte alone, narrowed below for four lead bytes. ED A0 80 would encode
    // the surrogate U+D800: ED lowers hi to 9F, A0 exceeds it, and the result is 0.
    unsigned lo = 0x80, hi = 0xBF;
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // Must come before the reads below: it keeps b(i + 1) and later bytes inside the string. The
    // caller in turn must pass i < s.size().
    if (i + n > s.size()) return 0;
    if (b(i + 1) < lo || b(i + 1) > hi) return 0;
    for (size_t k = 2; k < n; ++k)
        if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
    return n;
}

std::string Escaped(const std::string &s, const EscapeStyle &style) {
    std::string out;
    char esc[16];
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        const size_t n = Utf8SequenceLength(s, i);
        // n == 2 is tested before s[i + 1] is read, so a C2 at the very end of the string is never
        // read past.
        const bool c1 =
            style.c1 && n == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) <= 0x9F;
        const char *named = nullptr;
        for (const auto &[byte, as] : style.named)
            if (n == 1 && c == static_cast<unsigned char>(byte)) named = as;
        // Has to precede the n > 1 branch, which would copy the control through unchanged. U+009B
        // comes out as the text \xc2\x9b.
        if (c1) {
            snprintf(esc, sizeof(esc), "\\xc2\\x%02x", static_cast<unsigned char>(s[i + 1]));
            out += esc;
        } else if (n > 1) {
            out.append(s, i, n);
        } else if (named) {
            out += named;
        } else if (n == 0 || c < 0x20 || c == 0x7F) {
            // Either format is given just the one byte, so a style's control and invalid must each
            // consume exactly one unsigned value and fit esc with its terminator.
            snprintf(esc, sizeof(esc), n == 0 ? style.invalid : style.control, c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
        i += n ? n : 1;
    }
    return out;
}

namespace {

// The escapes JSON requires; a byte that is no UTF-8 as the lone low surrogate \udcXX.
const EscapeStyle kJsonString{
    {{'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"}, {'\t', "\\t"}, {'\r', "\\r"}},
    "\\u%04x",
    "\\udc%02x",
    false};

void AppendString(std::string &out, const std::string &s) {
    out += '"';
    out += Escaped(s, kJsonString);
    out += '"';
}

void Newline(std::string &out, int indent, int depth) {
    if (indent < 0) return;
    out += '\n';
    out.append(static_cast<size_t>(indent) * static_cast<size_t>(depth), ' ');
}

// Walks the tree itself because nlohmann's own dump() throws by default on a string that is not
// UTF-8. Members sit at depth + 1 and the closing bracket at depth; empty containers stay on one
// line.
void Append(std::string &out, const json &j, int indent, int depth) {
    switch (j.type()) {
        case json::value_t::object: {
            if (j.empty()) {
                out += "{}";
                return;
            }
            out += '{';
            bool first = true;
            for (auto it = j.begin(); it != j.end(); ++it) {
                if (!first) out += ',';
                first = false;
                Newline(out, indent, depth + 1);
                AppendString(out, it.key());
                out += indent < 0 ? ":" : ": ";
                Append(out, it.value(), indent, depth + 1);
            }
            Newline(out, indent, depth);
            out += '}';
            return;
        }
        case json::value_t::array: {
            if (j.empty()) {
                out += "[]";
                return;
            }
            out += '[';
            for (size_t i = 0; i < j.size(); ++i) {
                if (i) out += ',';
                Newline(out, indent, depth + 1);
                Append(out, j[i], indent, depth + 1);
            }
            Newline(out, indent, depth);
            out += ']';
            return;
        }
        case json::value_t::string:
            AppendString(out, j.get_ref<const std::string &>());
            return;
        default:
            // Numbers, booleans and null hold no text of ours.
            out += j.dump();
            return;
    }
}

}  // namespace

std::string JsonDump(const json &j, int indent) {
    std::string out;
    Append(out, j, indent, 0);
    return out;
}

// Taken by value, so the added member never reaches the caller's document. A value that is not an
// object is printed without the version.
void PrintJson(json doc) {
    if (doc.is_object()) doc[kJsonFormatKey] = kJsonFormatVersion;
    std::string text = JsonDump(doc);
    printf("%s\n", text.c_str());
}

json JsonCode(int code) {
    const char *name = KAVCErrName(code);
    // Declared outside the if because name may point into it until the return, where the JSON
    // value copies the text. An unnamed code 10 becomes "0x000A".
    char fallback[32];
    if (!name) {
        snprintf(fallback, sizeof(fallback), "0x%04X", static_cast<unsigned>(code));
        name = fallback;
    }
    return {{"name", name}, {"number", code}};
}

// Returns "" when the time cannot be broken down or its text does not fit buf; 0 gives
// "1970-01-01T00:00:00Z".
std::string Rfc3339Utc(time_t t) {
    struct tm tm;
    char buf[32];
    if (!gmtime_r(&t, &tm) || !strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &tm)) return "";
    return buf;
}

}  // namespace kavi::tool
