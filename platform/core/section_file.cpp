// Section files. A file is a sequence of lines: heads "[NAME]", key lines KEY=VALUE (split
// at the first "="), comments (first byte "#" or ";") and any other line. Every call reads
// the file once into a buffer and scans it with views; a writer builds the whole new
// content and replaces the file atomically (file_io), so a reader sees the old file or the
// new one. Everything a writer does not change is carried over byte for byte.
//
// Readers recognise exactly what writers produce, and writers refuse texts that would
// read back as something else (a name holding "]", a key holding "=", a newline in a
// value...): a caller's text can never forge another section or key.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core_internal.h"
#include "file_io.h"
#include "text_search.h"

namespace {

constexpr char kModule[] = "section_file";
constexpr char kDefaultFormat[] = "%s=%s\n";

using std::string_view;

// One line: its text without the newline, and where the next line starts.
struct Line {
    string_view text;
    size_t start;
    size_t next;
    bool newline;
};

// The line that starts at `start`, ending at its newline or at `to`.
Line LineAt(string_view buf, size_t start, size_t to) {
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

// Calls fn(line) for every line of buf from `from` on whose first byte is "[" (the only
// candidates for a head), skipping the others without looking at them line by line: far
// cheaper on files of many short lines. Stops when fn returns false.
template <typename F>
void ForEachBracketLine(string_view buf, size_t from, F &&fn) {
    size_t pos = from;
    const size_t to = buf.size();
    while (pos < to) {
        const void *br = memchr(buf.data() + pos, '[', to - pos);
        if (br == nullptr) return;
        size_t start = static_cast<size_t>(static_cast<const char *>(br) - buf.data());
        if (start > 0 && buf[start - 1] != '\n') {
            pos = start + 1;
            continue;
        }
        Line line = LineAt(buf, start, to);
        if (!fn(line)) return;
        pos = line.next;
    }
}

// Byte classes of the safe forms, looked up in one table (find_first_of would call memchr
// once per byte of the text).
enum : unsigned char { kNameBad = 1, kKeyBad = 2, kValueBad = 4 };
constexpr auto kClass = [] {
    std::array<unsigned char, 256> t{};
    t[static_cast<unsigned char>(']')] |= kNameBad;
    t[static_cast<unsigned char>('=')] |= kKeyBad;
    for (unsigned char c : {'\n', '\r', '\0'}) t[c] |= kNameBad | kKeyBad | kValueBad;
    return t;
}();

bool HoldsAny(string_view s, unsigned char cls) {
    for (char c : s) {
        if (kClass[static_cast<unsigned char>(c)] & cls) return true;
    }
    return false;
}

// The name of a head line (text without its newline), or false when it is not one.
bool HeadName(string_view text, string_view *name) {
    if (text.size() < 3 || text.front() != '[' || text.back() != ']') return false;
    string_view n = text.substr(1, text.size() - 2);
    if (HoldsAny(n, kNameBad)) return false;
    if (name != nullptr) *name = n;
    return true;
}

bool SafeSection(string_view s) { return !s.empty() && !HoldsAny(s, kNameBad); }
bool SafeKey(string_view k) {
    return !k.empty() && !HoldsAny(k, kKeyBad) && k.front() != '[' && k.front() != '#' &&
           k.front() != ';';
}
bool SafeValue(string_view v) { return !HoldsAny(v, kValueBad); }

// A key line as writers write it: a safe key, "=", a value without a carriage return.
bool KeyLine(string_view text, string_view *key, string_view *value) {
    size_t eq = text.find('=');
    if (eq == text.npos) return false;
    string_view k = text.substr(0, eq), v = text.substr(eq + 1);
    if (!SafeKey(k) || HoldsAny(v, kValueBad)) return false;
    *key = k;
    *value = v;
    return true;
}

// The value of the last line of `key` in [from, to): a later line of a key wins, as in
// KAVCFileGetSection. False when the key has no line there.
bool LastValue(string_view buf, size_t from, size_t to, string_view key, string_view *value) {
    bool found = false;
    ForEachLine(buf, from, to, [&](const Line &line) {
        string_view k, v;
        if (KeyLine(line.text, &k, &v) && k == key) {
            *value = v;
            found = true;
        }
        return true;
    });
    return found;
}

// A line format: literal, %s (key), literal, %s (value), literal ending in the newline.
struct Format {
    std::string a, b, c;

    // Only "%s" twice and "%%"; one newline, at the end; the line must read back as a key
    // line, so the first "=" lies between the two %s.
    bool Parse(const char *szFormat) {
        std::string *part[] = {&a, &b, &c};
        int n = 0;
        for (const char *p = szFormat; *p != '\0'; ++p) {
            if (*p == '%') {
                if (p[1] == '%') {
                    part[n]->push_back('%');
                    ++p;
                } else if (p[1] == 's' && n < 2) {
                    ++n;
                    ++p;
                } else {
                    return false;
                }
            } else {
                part[n]->push_back(*p);
            }
        }
        if (n != 2 || c.empty() || c.back() != '\n') return false;
        if (HoldsAny(a, kValueBad) || HoldsAny(b, kValueBad) ||
            HoldsAny(string_view(c).substr(0, c.size() - 1), kValueBad)) {
            return false;
        }
        if (a.find('=') != a.npos || b.find('=') == b.npos) return false;
        return a.empty() || (a.front() != '[' && a.front() != '#' && a.front() != ';');
    }

    void Render(std::string &out, string_view key, string_view value) const {
        out.append(a).append(key).append(b).append(value).append(c);
    }
};

// Checks the name, the format and the hash's contents a writer is about to write.
bool CheckWrite(const char *szSection, const KAVCSzHash *pHash, const char *szFormat, Format *fmt) {
    if (szSection == nullptr || !SafeSection(szSection)) return false;
    if (!fmt->Parse(szFormat != nullptr ? szFormat : kDefaultFormat)) return false;
    if (pHash == nullptr) return true;
    bool ok = true;
    kavicore::HashForEach(pHash, [&](string_view k, string_view v) {
        ok = SafeKey(k) && SafeValue(v);
        return ok;
    });
    return ok;
}

// Where the first section of that name lies: head line, first body line, end (the next
// head or the end of the file).
struct Range {
    size_t head = 0, body = 0, end = 0;
    bool found = false;
};

Range FindSection(string_view buf, string_view name) {
    Range r;
    // Until the section is found only a head of that very name matters: the text "\n[NAME]"
    // is searched for as a whole (one scan instead of a stop at every "["), and a hit is
    // a head when its line ends right after the "]". A head on the first line has no "\n"
    // before it.
    const char *data = buf.data();
    const size_t size = buf.size(), want = name.size() + 2;
    if (want < 3 || HoldsAny(name, kNameBad)) return r;
    std::string needle;
    needle.reserve(want + 1);
    needle.append("\n[").append(name).push_back(']');
    auto isHead = [&](size_t start) {
        const size_t close = start + want - 1;  // where its "]" stands
        return close + 1 == size || data[close + 1] == '\n';
    };
    size_t start = size;
    if (size >= want && memcmp(data, needle.data() + 1, want) == 0 && isHead(0)) {
        start = 0;
    } else {
        for (size_t pos = 0; pos + needle.size() <= size;) {
            const char *hit = kavicore::FindText(data + pos, size - pos, needle.data(), needle.size());
            if (hit == nullptr) break;
            const size_t at = static_cast<size_t>(hit - data) + 1;
            if (isHead(at)) {
                start = at;
                break;
            }
            pos = at;
        }
    }
    if (start == size) return r;
    r.found = true;
    r.head = start;
    const size_t close = start + want - 1;
    r.body = close + 1 < size ? close + 2 : size;
    r.end = size;
    ForEachBracketLine(buf, r.body, [&](const Line &line) {
        if (!HeadName(line.text, nullptr)) return true;
        r.end = line.start;
        return false;
    });
    return r;
}

void EnsureNewline(std::string &out) {
    if (!out.empty() && out.back() != '\n') out.push_back('\n');
}

// The head of a new section at the end of the file.
void AppendHead(std::string &out, string_view name) {
    EnsureNewline(out);
    out.append("[").append(name).append("]\n");
}

// A new section at the end of the file.
void AppendSection(std::string &out, string_view name, const Format &fmt, const KAVCSzHash *pHash) {
    AppendHead(out, name);
    if (pHash == nullptr) return;
    kavicore::HashForEach(pHash, [&](string_view k, string_view v) {
        fmt.Render(out, k, v);
        return true;
    });
}

// Rewrites the key lines of a section body into `out`. A key that `lookup` knows is
// written with its new value at the place of its first line (later duplicates dropped);
// other keys are kept when keepOthers, dropped otherwise. Comments and other lines stay.
// Keys that had no line go after the body's last key line (or right after the head), in
// the order `pending` gives them.
template <typename Lookup, typename Pending>
void RewriteBody(std::string &out, string_view buf, const Range &r, const Format &fmt,
                 bool keepOthers, Lookup &&lookup, Pending &&pending) {
    std::unordered_set<string_view> written;
    size_t insertAt = out.size();
    ForEachLine(buf, r.body, r.end, [&](const Line &line) {
        string_view k, v;
        if (!KeyLine(line.text, &k, &v)) {
            out.append(buf.substr(line.start, line.next - line.start));
            return true;
        }
        const char *value = lookup(k);
        if (value != nullptr) {
            if (written.insert(k).second) {
                size_t from = out.size();
                fmt.Render(out, k, value);
                // An unchanged last line keeps its missing newline.
                string_view written_line(out.data() + from, out.size() - from - 1);
                if (!line.newline && written_line == line.text) out.pop_back();
            }
        } else if (keepOthers) {
            out.append(buf.substr(line.start, line.next - line.start));
        }
        insertAt = out.size();
        return true;
    });
    std::string add;
    if (insertAt > 0 && out[insertAt - 1] != '\n') add.push_back('\n');
    size_t before = add.size();
    pending([&](string_view k, string_view v) {
        if (written.count(k) == 0) fmt.Render(add, k, v);
    });
    if (add.size() > before) out.insert(insertAt, add);
}

// The file's new content: the first section `name` rewritten by RewriteBody, or, when there
// is none, a new section at the end holding what `pending` gives.
template <typename Lookup, typename Pending>
std::string ChangeSection(string_view view, string_view name, const Format &fmt, bool keepOthers,
                          Lookup &&lookup, Pending &&pending) {
    Range r = FindSection(view, name);
    std::string out;
    out.reserve(view.size() + 256);
    if (!r.found) {
        out.append(view);
        AppendHead(out, name);
        pending([&](string_view k, string_view v) { fmt.Render(out, k, v); });
        return out;
    }
    out.append(view.substr(0, r.body));
    RewriteBody(out, view, r, fmt, keepOthers, lookup, pending);
    out.append(view.substr(r.end));
    return out;
}

// A writer's file: its directory, opened, and what the file held (nothing when missing).
struct Target {
    kavicore::DirOf dir;
    kavicore::FileBuffer buf;
    struct stat st {};
    bool existed = false;

    // Opens the directory and reads the file; false (error set) when either failed.
    bool Load(const char *szPath) {
        if (dir.Open(szPath, kModule) != 0) return false;
        int rc = kavicore::ReadWhole(dir.fd(), dir.base(), buf, &st, kModule);
        existed = rc > 0;
        return rc >= 0;
    }
    string_view view() const { return buf.view(); }
    // Writes `out` unless it equals what the file holds already.
    int Store(const std::string &out, bool syncDir = true) const {
        if (existed && view() == out) return 0;
        return kavicore::ReplaceFile(dir, out, existed ? &st : nullptr, kModule, syncDir);
    }
};

// One section of a file, read block by block: only that section's lines are kept, so a
// lookup needs little memory whatever the file's size, and every block is scanned while it
// is still in the cache. The same answer as FindSection over the whole file.
class SectionLookup {
  public:
    // 1 found (its body in body()), 0 no such section, -1 failed (error state set; a
    // missing file is ERR_SECTION_NOT_FOUND).
    int Find(const char *szPath, string_view name) {
        const size_t want = name.size() + 2;
        if (want < 3 || HoldsAny(name, kNameBad)) return 0;
        struct stat st {};
        int opened = kavicore::OpenForRead(AT_FDCWD, szPath, file_, &st, kModule);
        if (opened == 0) CORE_ERR(ERR_SECTION_NOT_FOUND);
        if (opened <= 0) return -1;
        std::string needle;
        needle.reserve(want + 1);
        needle.append("\n[").append(name).push_back(']');
        const size_t m = needle.size();
        // The block buffer holds what is carried over (fewer than m bytes) and one block.
        cap_ = kBlock + m;
        block_ = std::make_unique_for_overwrite<char[]>(cap_);
        char *buf = block_.get();
        // A head on the first line is found like any other: the scan starts with the
        // newline before it.
        buf[0] = '\n';
        len_ = 1;
        size_t from = 0;  // where the search resumes
        for (;;) {
            const char *hit = kavicore::FindText(buf + from, len_ - from, needle.data(), m);
            if (hit == nullptr) {
                if (eof_) return 0;
                // Keep the tail that could begin a head completed by the next block.
                const size_t keep = std::min(len_, m - 1);
                memmove(buf, buf + len_ - keep, keep);
                len_ = keep;
                from = 0;
                if (Fill() < 0) return -1;
                continue;
            }
            const size_t at = static_cast<size_t>(hit - buf);
            const size_t after = at + m;  // the byte after the "]"
            if (after == len_ && !eof_) {
                // Whether the head's line ends here needs the next block.
                memmove(buf, buf + at, m);
                len_ = m;
                from = 0;
                if (Fill() < 0) return -1;
                continue;
            }
            if (after == len_ || buf[after] == '\n') {
                const size_t body = after == len_ ? after : after + 1;
                body_.assign(buf + body, len_ - body);
                return CollectBody();
            }
            from = at + 1;
        }
    }

    string_view body() const { return body_; }

  private:
    static constexpr size_t kBlock = 64 * 1024;

    // Reads the next block after the len_ bytes held; sets eof_ at the end.
    int Fill() {
        ssize_t n = kavicore::ReadSome(file_.get(), block_.get() + len_, cap_ - len_, kModule);
        if (n < 0) return -1;
        if (n == 0) eof_ = true;
        len_ += static_cast<size_t>(n);
        return 0;
    }

    // body_ holds the body's start: reads on until a head line begins or the file ends,
    // and cuts the body there.
    int CollectBody() {
        size_t line = 0;  // start of the first line not judged yet
        for (;;) {
            const void *nl = memchr(body_.data() + line, '\n', body_.size() - line);
            if (nl == nullptr && !eof_) {
                len_ = 0;
                if (Fill() < 0) return -1;
                body_.append(block_.get(), len_);
                continue;
            }
            const size_t end =
                nl ? static_cast<size_t>(static_cast<const char *>(nl) - body_.data())
                   : body_.size();
            if (end > line && body_[line] == '[' &&
                HeadName(string_view(body_).substr(line, end - line), nullptr)) {
                body_.resize(line);
                return 1;
            }
            if (nl == nullptr) return 1;
            line = end + 1;
        }
    }

    kavicore::UniqueFd file_;
    std::unique_ptr<char[]> block_;
    size_t cap_ = 0, len_ = 0;
    std::string body_;
    bool eof_ = false;
};

// Reads the whole file for a reader; a missing file is ERR_SECTION_NOT_FOUND.
bool LoadForRead(const char *szPath, kavicore::FileBuffer &buf) {
    int rc = kavicore::ReadWhole(AT_FDCWD, szPath, buf, nullptr, kModule);
    if (rc == 0) CORE_ERR(ERR_SECTION_NOT_FOUND);
    return rc > 0;
}

// The file without any section of that name, so that none can reappear from a duplicate;
// false (out unspecified) when there is none.
bool DropSections(string_view view, string_view name, std::string &out) {
    out.reserve(view.size());
    bool dropping = false, removed = false;
    size_t keepFrom = 0;
    ForEachBracketLine(view, 0, [&](const Line &line) {
        string_view n;
        if (!HeadName(line.text, &n)) return true;
        if (n == name && !dropping) {
            out.append(view.substr(keepFrom, line.start - keepFrom));
            dropping = removed = true;
        } else if (n != name && dropping) {
            keepFrom = line.start;
            dropping = false;
        }
        return true;
    });
    if (removed && !dropping) out.append(view.substr(keepFrom));
    return removed;
}

// The hash an update hands to its edit; the edit may replace it.
struct OwnedHash {
    KAVCSzHash *p = nullptr;
    OwnedHash() = default;
    OwnedHash(const OwnedHash &) = delete;
    OwnedHash &operator=(const OwnedHash &) = delete;
    ~OwnedHash() { KAVCSzHashFree(p); }
};

bool IsHead(const char *szLine, size_t cbLine, string_view *name) {
    if (szLine == nullptr) return false;
    string_view text(szLine, cbLine);
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    return HeadName(text, name);
}

}  // namespace

extern "C" {

int KAVCFileEnumSection(const char *szPath, KAVCSzList **ppList) {
    if (szPath == nullptr || ppList == nullptr) {
        CORE_ERR(ERR_BAD_ARGUMENT);
        return -1;
    }
    return kavicore::Guarded(kModule, -1, [&] {
        kavicore::FileBuffer buf;
        if (!LoadForRead(szPath, buf)) return -1;
        if (*ppList == nullptr) *ppList = kavicore::ListNew(0);
        int n = 0;
        string_view view = buf.view();
        ForEachBracketLine(view, 0, [&](const Line &line) {
            string_view name;
            if (HeadName(line.text, &name)) {
                kavicore::ListPush(*ppList, name);
                ++n;
            }
            return true;
        });
        return n;
    });
}

int KAVCFileGetSection(const char *szPath, const char *szSection, KAVCSzHash **ppHash) {
    if (szPath == nullptr || szSection == nullptr || ppHash == nullptr) {
        CORE_ERR(ERR_BAD_ARGUMENT);
        return -1;
    }
    return kavicore::Guarded(kModule, -1, [&] {
        SectionLookup lookup;
        int found = lookup.Find(szPath, szSection);
        if (found < 0) return -1;
        if (found == 0) {
            CORE_ERR(ERR_SECTION_NOT_FOUND);
            return 0;
        }
        string_view body = lookup.body();
        if (*ppHash == nullptr) *ppHash = kavicore::HashNew(0);
        ForEachLine(body, 0, body.size(), [&](const Line &line) {
            string_view k, v;
            if (KeyLine(line.text, &k, &v)) kavicore::HashSet(*ppHash, k, v);
            return true;
        });
        return 1;
    });
}

int KAVCFileGetSectionValue(const char *szPath, const char *szSection, const char *szKey,
                            char *szBuf, size_t cbBuf) {
    if (szPath == nullptr || szSection == nullptr || szKey == nullptr || szBuf == nullptr ||
        cbBuf == 0) {
        CORE_ERR(ERR_BAD_ARGUMENT);
        return -1;
    }
    szBuf[0] = '\0';
    return kavicore::Guarded(kModule, -1, [&] {
        SectionLookup lookup;
        int found = lookup.Find(szPath, szSection);
        if (found < 0) return -1;
        if (found == 0) {
            CORE_ERR(ERR_SECTION_NOT_FOUND);
            return -1;
        }
        string_view body = lookup.body(), value;
        if (!LastValue(body, 0, body.size(), szKey, &value)) {
            CORE_ERR(ERR_KEY_NOT_FOUND);
            return -1;
        }
        size_t n = std::min(value.size(), cbBuf - 1);
        memcpy(szBuf, value.data(), n);
        szBuf[n] = '\0';
        return static_cast<int>(std::min<size_t>(value.size(), INT32_MAX));
    });
}

int KAVCFileGetSectionsValue(const char *szPath, const KAVCSzList *pSections, const char *szKey,
                             KAVCSzHash **ppValues) {
    if (szPath == nullptr || pSections == nullptr || szKey == nullptr || ppValues == nullptr) {
        CORE_ERR(ERR_BAD_ARGUMENT);
        return -1;
    }
    return kavicore::Guarded(kModule, -1, [&] {
        std::unordered_set<string_view> wanted;
        for (int i = 0; i < pSections->nItem; ++i) {
            const char *szName = KAVCSzListGet(pSections, i);
            if (szName != nullptr) wanted.insert(szName);
        }
        kavicore::FileBuffer buf;
        if (!LoadForRead(szPath, buf)) return -1;
        if (*ppValues == nullptr) *ppValues = kavicore::HashNew(0);
        string_view view = buf.view(), want(szKey);
        // One pass over the heads; a wanted name's body runs to the next head. As for the
        // single readers, the first section of a name counts and the last line of a key.
        struct Head {
            string_view name;
            size_t start, next;
        };
        std::vector<Head> heads;
        ForEachBracketLine(view, 0, [&](const Line &line) {
            string_view name;
            if (HeadName(line.text, &name)) heads.push_back({name, line.start, line.next});
            return true;
        });
        std::unordered_set<string_view> seen;
        int n = 0;
        for (size_t i = 0; i < heads.size(); ++i) {
            if (wanted.count(heads[i].name) == 0 || !seen.insert(heads[i].name).second) continue;
            const size_t end = i + 1 < heads.size() ? heads[i + 1].start : view.size();
            string_view value;
            if (!LastValue(view, heads[i].next, end, want, &value)) continue;
            kavicore::HashSet(*ppValues, heads[i].name, value);
            ++n;
        }
        return n;
    });
}

}  // extern "C"

namespace {

// Both exported forms of the section add; neither calls the other through its exported
// name, so a caller (or a test's interposer) sees exactly the call it made.
int AddSection(const char *szPath, const char *szSection, const KAVCSzHash *pHash,
               const char *szFormat, int iFlags) {
    return kavicore::Guarded(kModule, -1, [&] {
        Format fmt;
        if (szPath == nullptr || (iFlags & ~KAVC_FILE_NO_DIR_SYNC) != 0 ||
            !CheckWrite(szSection, pHash, szFormat, &fmt)) {
            CORE_ERR(ERR_BAD_ARGUMENT);
            return -1;
        }
        Target file;
        if (!file.Load(szPath)) return -1;
        string_view view = file.view();
        if (FindSection(view, szSection).found) {
            CORE_ERR(ERR_SECTION_EXISTS);
            return 0;
        }
        std::string out;
        out.reserve(view.size() + 256);
        out.append(view);
        AppendSection(out, szSection, fmt, pHash);
        return file.Store(out, (iFlags & KAVC_FILE_NO_DIR_SYNC) == 0) == 0 ? 1 : -1;
    });
}

}  // namespace

extern "C" {

int KAVCFileAddSection(const char *szPath, const char *szSection, const KAVCSzHash *pHash,
                       const char *szFormat) {
    return AddSection(szPath, szSection, pHash, szFormat, 0);
}

int KAVCFileAddSectionEx(const char *szPath, const char *szSection, const KAVCSzHash *pHash,
                         const char *szFormat, int iFlags) {
    return AddSection(szPath, szSection, pHash, szFormat, iFlags);
}

int KAVCFileSetSection(const char *szPath, const char *szSection, int iReserved,
                       const KAVCSzHash *pHash, const char *szFormat) {
    return kavicore::Guarded(kModule, -1, [&] {
        Format fmt;
        if (szPath == nullptr || iReserved != 0 || pHash == nullptr ||
            !CheckWrite(szSection, pHash, szFormat, &fmt)) {
            CORE_ERR(ERR_BAD_ARGUMENT);
            return -1;
        }
        Target file;
        if (!file.Load(szPath)) return -1;
        std::string out = ChangeSection(
            file.view(), szSection, fmt, false,
            [&](string_view k) { return kavicore::HashFind(pHash, k); },
            [&](auto &&emit) {
                kavicore::HashForEach(pHash, [&](string_view k, string_view v) {
                    emit(k, v);
                    return true;
                });
            });
        return file.Store(out) == 0 ? 1 : -1;
    });
}

int KAVCFileSetSectionValue(const char *szPath, const char *szSection, const char *szKey,
                            const char *szValue) {
    return kavicore::Guarded(kModule, -1, [&] {
        Format fmt;
        if (szPath == nullptr || szKey == nullptr || szValue == nullptr ||
            !CheckWrite(szSection, nullptr, nullptr, &fmt) || !SafeKey(szKey) ||
            !SafeValue(szValue)) {
            CORE_ERR(ERR_BAD_ARGUMENT);
            return -1;
        }
        Target file;
        if (!file.Load(szPath)) return -1;
        string_view key(szKey), value(szValue);
        std::string out = ChangeSection(
            file.view(), szSection, fmt, true,
            [&](string_view k) { return k == key ? szValue : nullptr; },
            [&](auto &&emit) { emit(key, value); });
        return file.Store(out) == 0 ? 0 : -1;
    });
}

int KAVCFileRemoveSection(const char *szPath, const char *szSection) {
    if (szPath == nullptr || szSection == nullptr) {
        CORE_ERR(ERR_BAD_ARGUMENT);
        return -1;
    }
    return kavicore::Guarded(kModule, -1, [&] {
        Target file;
        if (!file.Load(szPath)) return -1;
        if (!file.existed) {
            CORE_ERR(ERR_SECTION_NOT_FOUND);
            return 0;
        }
        std::string out;
        if (!DropSections(file.view(), szSection, out)) {
            CORE_ERR(ERR_SECTION_NOT_FOUND);
            return 0;
        }
        return file.Store(out) == 0 ? 1 : -1;
    });
}

int KAVCFileUpdateSection(const char *szPath, const char *szSection,
                          int (*pfnEdit)(KAVCSzHash **ppHash, void *pCtx), void *pCtx,
                          const char *szFormat) {
    // What a failure thrown from here on stands for: it moves on with the steps.
    int failure = KAVC_UPDATE_READ_FAILED;
    constexpr int kThrown = INT32_MIN;
    int rc = kavicore::Guarded(kModule, kThrown, [&] {
        Format fmt;
        if (szPath == nullptr || pfnEdit == nullptr ||
            !CheckWrite(szSection, nullptr, szFormat, &fmt)) {
            CORE_ERR(ERR_BAD_ARGUMENT);
            return KAVC_UPDATE_READ_FAILED;
        }
        Target file;
        if (!file.Load(szPath)) return KAVC_UPDATE_READ_FAILED;
        if (!file.existed) {
            CORE_ERR(ERR_SECTION_NOT_FOUND);
            return KAVC_UPDATE_READ_FAILED;
        }
        const string_view view = file.view(), name(szSection);
        const Range r = FindSection(view, name);
        OwnedHash hash;
        // The exported allocation, so that its failure is the one callers know.
        hash.p = KAVCSzHashAlloc(0);
        if (hash.p == nullptr) return KAVC_UPDATE_ABORTED;
        if (r.found) {
            ForEachLine(view, r.body, r.end, [&](const Line &line) {
                string_view k, v;
                if (KeyLine(line.text, &k, &v)) kavicore::HashSet(hash.p, k, v);
                return true;
            });
        }
        failure = KAVC_UPDATE_ABORTED;
        if (pfnEdit(&hash.p, pCtx) < 0) return KAVC_UPDATE_ABORTED;
        failure = KAVC_UPDATE_WRITE_FAILED;
        bool safe = true;
        if (hash.p != nullptr) {
            kavicore::HashForEach(hash.p, [&](string_view k, string_view v) {
                safe = SafeKey(k) && SafeValue(v);
                return safe;
            });
        }
        if (!safe) {
            CORE_ERR(ERR_BAD_ARGUMENT);
            return KAVC_UPDATE_WRITE_FAILED;
        }
        std::string out;
        if (hash.p == nullptr || hash.p->nItem == 0) {
            if (!r.found) return 0;
            DropSections(view, name, out);
        } else if (!r.found) {
            out.reserve(view.size() + 256);
            out.append(view);
            AppendSection(out, name, fmt, hash.p);
        } else {
            out.reserve(view.size() + 256);
            out.append(view.substr(0, r.body));
            RewriteBody(
                out, view, r, fmt, false,
                [&](string_view k) { return kavicore::HashFind(hash.p, k); },
                [&](auto &&emit) {
                    kavicore::HashForEach(hash.p, [&](string_view k, string_view v) {
                        emit(k, v);
                        return true;
                    });
                });
            out.append(view.substr(r.end));
        }
        if (out == view) return 0;
        return file.Store(out) == 0 ? 1 : KAVC_UPDATE_WRITE_FAILED;
    });
    return rc == kThrown ? failure : rc;
}

int KAVCIFileIsSection(const char *szLine, size_t cbLine) {
    return IsHead(szLine, cbLine, nullptr) ? 1 : 0;
}

int KAVCIFileMatchSection(const char *szLine, size_t cbLine, const char *szName) {
    string_view name;
    if (szName == nullptr || !IsHead(szLine, cbLine, &name)) return 0;
    return name == szName ? 1 : 0;
}

}  // extern "C"
