/* SPDX-License-Identifier: LGPL-2.1-or-later */
// kavisnap: JSON output that never fails on the bytes the data holds.
//
// Attribute values, initiators and names are bytes, not necessarily UTF-8. Documents are
// built as nlohmann::json values holding those bytes and written by JsonDump, which escapes
// by one rule: valid UTF-8 passes through (quote, backslash and control characters escaped
// as JSON requires); each byte that is not part of a valid UTF-8 sequence is written as the
// escape \udcXX (XX the byte, 80 to ff), the lone low surrogate that no valid text can
// hold, so the original bytes can always be recovered.
#ifndef KAVISNAP_JSON_H
#define KAVISNAP_JSON_H

#include <time.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace kavi::tool {

using nlohmann::json;

// Every document is an object carrying this member, so readers can tell formats apart.
constexpr int kJsonFormatVersion = 1;
constexpr const char kJsonFormatKey[] = "format_version";

// Length of the valid UTF-8 sequence that starts at s[i], or 0 when none does.
size_t Utf8SequenceLength(const std::string &s, size_t i);

// How Escaped writes what must not pass as it is: the bytes that have an escape of their own
// ('\n' as "\\n"), the format of another control character or DEL, the format of a byte
// that begins no valid UTF-8 sequence, and whether the C1 controls (U+0080 to U+009F) are
// escaped too, as "\\xc2\\xNN".
struct EscapeStyle {
    std::vector<std::pair<char, const char *>> named;
    const char *control;
    const char *invalid;
    bool c1;
};
// s with every valid UTF-8 sequence as it is (but C1 controls when the style escapes them) and
// every other byte escaped by the style: the one walker of the JSON writer and of terminal text.
std::string Escaped(const std::string &s, const EscapeStyle &style);

// Serialises with the escaping rule above; indent < 0 gives one line.
std::string JsonDump(const json &j, int indent = 2);

// Adds the format version to an object and prints it on standard output, one document.
void PrintJson(json doc);

// An error code as JSON: {"name": "ERR_SNAPSHOT_LOCKED", "number": 62464}.
json JsonCode(int code);

// RFC 3339 in UTC: "2026-12-22T17:29:41Z".
std::string Rfc3339Utc(time_t t);

// The snapshot's size in bytes from its attribute snap_size, or null when none is recorded
// as a plain decimal number (kavisnap_documents.cpp).
json SizeMember(const std::vector<std::pair<std::string, std::string>> &attrs);

}  // namespace kavi::tool

#endif  // KAVISNAP_JSON_H
