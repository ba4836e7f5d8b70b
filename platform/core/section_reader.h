/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Section files, the part that reads: the line grammar that readers and writers share, and
// the head index through which every lookup finds its sections.
//
//   Lines     a line, and the walk over the lines of a range
//   Grammar   the byte classes of names, keys and values; heads; key lines
//   Heads     the head index over a text (a whole file or one block of it)
//   Sections  where a section of a whole file lies; its key lines read into a hash
//
// A file is a sequence of lines: heads "[NAME]", key lines KEY=VALUE (split at the first
// "="), comments (first byte "#" or ";") and any other line. Readers recognise exactly what
// writers produce (section_writer.cpp), and writers refuse texts that would read back as
// something else: the grammar below is the one both sides use.
//
// Invariants of the head index: a head is a whole line, so a position counts only when it
// starts a line; the first section of a name is the one every reader and writer means; a
// section's body runs from the line after its head to the next head or the end of the
// file. Over a block (a text that more bytes may follow), the index never decides on a line
// it has not seen to its end: it says where the undecided text starts instead.
#ifndef KAVICORE_SECTION_READER_H
#define KAVICORE_SECTION_READER_H

#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "core_internal.h"

namespace kavi::core::section {

using std::string_view;

// ---- Lines ----

// One line: its text without the newline, and where the next line starts.
struct Line {
    string_view text;
    size_t start;
    size_t next;
    bool newline;
};

// The line that starts at `start`, ending at its newline or at `to`.
inline Line LineAt(string_view buf, size_t start, size_t to) {
    const void *nl = memchr(buf.data() + start, '\n', to - start);
    size_t end = nl ? static_cast<size_t>(static_cast<const char *>(nl) - buf.data()) : to;
    return Line{buf.substr(start, end - start), start, nl ? end + 1 : to, nl != nullptr};
}

// Calls fn(line) for every line of [from, to); stops when fn returns false.
template <typename F>
void ForEachLine(string_view buf, size_t from, size_t to, F &&fn) {
    size_t pos = from;
    while (pos < to) {
        Line line = LineAt(buf, pos, to);
        if (!fn(line)) return;
        pos = line.next;
    }
}

// ---- Grammar ----

// Byte classes of the safe forms, looked up in one table (find_first_of would call memchr
// once per byte of the text).
enum : unsigned char { kNameBad = 1, kKeyBad = 2, kValueBad = 4 };
inline constexpr auto kClass = [] {
    std::array<unsigned char, 256> t{};
    t[static_cast<unsigned char>(']')] |= kNameBad;
    t[static_cast<unsigned char>('=')] |= kKeyBad;
    for (unsigned char c : {'\n', '\r', '\0'}) t[c] |= kNameBad | kKeyBad | kValueBad;
    return t;
}();

inline bool HoldsAny(string_view s, unsigned char cls) {
    for (char c : s) {
        if (kClass[static_cast<unsigned char>(c)] & cls) return true;
    }
    return false;
}

// The name of a head line (text without its newline), or false when it is not one.
inline bool HeadName(string_view text, string_view *name) {
    if (text.size() < 3 || text.front() != '[' || text.back() != ']') return false;
    string_view n = text.substr(1, text.size() - 2);
    if (HoldsAny(n, kNameBad)) return false;
    if (name != nullptr) *name = n;
    return true;
}

inline bool SafeSection(string_view s) { return !s.empty() && !HoldsAny(s, kNameBad); }
inline bool SafeKey(string_view k) {
    return !k.empty() && !HoldsAny(k, kKeyBad) && k.front() != '[' && k.front() != '#' &&
           k.front() != ';';
}
inline bool SafeValue(string_view v) { return !HoldsAny(v, kValueBad); }

// A key line as writers write it: a safe key, "=", a value without a carriage return.
inline bool KeyLine(string_view text, string_view *key, string_view *value) {
    size_t eq = text.find('=');
    if (eq == text.npos) return false;
    string_view k = text.substr(0, eq), v = text.substr(eq + 1);
    if (!SafeKey(k) || HoldsAny(v, kValueBad)) return false;
    *key = k;
    *value = v;
    return true;
}

// ---- Heads ----

// A head: where its line starts, its name, and where its body starts (after its newline,
// or the end of the text for a last line without one).
struct Head {
    size_t start = 0, body = 0;
    string_view name;
};

// What a look at the heads found. kMore only over a text that more bytes may follow: the
// answer depends on bytes not seen yet; the text from the reported start on must be kept
// and read again with them.
enum class Scan { kFound, kNone, kMore };

// The text a lookup of one name searches for, "\n[NAME]", formed once per lookup however
// many blocks it scans. Empty for a name no head can carry.
class Wanted {
  public:
    explicit Wanted(string_view name) {
        if (!SafeSection(name)) return;
        needle_.reserve(name.size() + 3);
        needle_.append("\n[").append(name).push_back(']');
    }
    bool empty() const { return needle_.empty(); }
    // "\n[NAME]", and its head line "[NAME]".
    string_view needle() const { return needle_; }
    string_view head() const { return needle().substr(1); }

  private:
    std::string needle_;
};

// The heads of a text, found on demand: a lookup of one section stops at its head, a walk
// over every head hops from one "[" at a line start to the next.
class HeadIndex {
  public:
    // `startsLine`: the text's first byte starts a line. `complete`: no bytes follow it.
    explicit HeadIndex(string_view text, bool startsLine = true, bool complete = true)
        : text_(text), startsLine_(startsLine), complete_(complete) {}

    // The first head that starts at or after `from`.
    Scan Next(size_t from, Head *head) const;
    // The first head of the wanted name.
    Scan Find(const Wanted &wanted, Head *head) const;
    // Where the section whose body starts at `body` ends: the next head or the end. Only
    // over a complete text.
    size_t End(size_t body) const;
    // Calls fn(head) for every head in file order; stops when fn returns false. Only over
    // a complete text.
    template <typename F>
    void ForEach(F &&fn) const {
        Head head;
        for (size_t pos = 0; Next(pos, &head) == Scan::kFound; pos = head.body) {
            if (!fn(head)) return;
        }
    }
    // Whether a line starts at `pos`.
    bool LineStartsAt(size_t pos) const { return pos == 0 ? startsLine_ : text_[pos - 1] == '\n'; }

  private:
    string_view text_;
    bool startsLine_, complete_;
};

// ---- Sections ----

// Where the first section of a name lies in a whole file: head line, first body line, end.
struct Range {
    size_t head = 0, body = 0, end = 0;
    bool found = false;
};
Range FindSection(string_view file, string_view name);

// Sets every key line of [from, to) in the hash; a later line of a key wins.
void ReadKeys(string_view text, size_t from, size_t to, KAVCSzHash *pHash);

}  // namespace kavi::core::section

#endif  // KAVICORE_SECTION_READER_H
