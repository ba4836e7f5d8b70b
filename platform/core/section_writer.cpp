// SPDX-License-Identifier: LGPL-2.1-or-later
// Section files, the writers. Every call is one read of the whole file, an edit of its
// text, and at most one write: the new content replaces the file atomically (file_io), so a
// reader sees the old file or the new one.
//
//   Formats    the line format a caller gives: literal, %s (key), literal, %s (value)
//   Checks     what a writer is about to write: a safe name, format, keys and values
//   Changes    what goes into a section: the pairs of a hash, or one key
//   Edits      a section appended, a section body rewritten, the sections of a name dropped
//   Target     the file a writer reads and replaces
//   Exported   KAVCFileAddSection(Ex), KAVCFileSetSection, KAVCFileSetSectionValue,
//              KAVCFileRemoveSection, KAVCFileUpdateSection
//
// Invariants: everything a writer does not change is carried over byte for byte; a writer
// refuses a text that would read back as something else (a name holding "]", a key holding
// "=", a newline in a value...), so a caller's text can never forge another section or key;
// a writer that changes nothing does not write; a refusal leaves the file as it was. The
// section a writer changes is the first of its name, found through the head index.
#include <sys/stat.h>

#include <string>
#include <unordered_set>

#include "core_internal.h"
#include "file_io.h"
#include "section_reader.h"

namespace {

using namespace kavi::core::section;  // the grammar and the head index

constexpr char kModule[] = "section_file";
constexpr char kDefaultFormat[] = "%s=%s\n";

// ---- Formats ----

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

// ---- Checks ----

// Every key and value of the hash can be written (no hash: nothing to write).
bool SafeHash(const KAVCSzHash *pHash) {
    bool ok = true;
    if (pHash != nullptr) {
        kavi::core::HashForEach(pHash, [&](string_view k, string_view v) {
            ok = SafeKey(k) && SafeValue(v);
            return ok;
        });
    }
    return ok;
}

// Checks the name, the format and the hash's contents a writer is about to write.
bool CheckWrite(const char *szSection, const KAVCSzHash *pHash, const char *szFormat, Format *fmt) {
    if (szSection == nullptr || !SafeSection(szSection)) return false;
    if (!fmt->Parse(szFormat != nullptr ? szFormat : kDefaultFormat)) return false;
    return SafeHash(pHash);
}

// ---- Changes ----

// What a writer puts into a section: Find gives a key's new value (nullptr: the change has
// none), ForEach every pair in the order keys without a line are added.
struct HashChange {
    const KAVCSzHash *pHash;
    const char *Find(string_view k) const {
        return pHash != nullptr ? kavi::core::HashFind(pHash, k) : nullptr;
    }
    template <typename F>
    void ForEach(F &&emit) const {
        if (pHash == nullptr) return;
        kavi::core::HashForEach(pHash, [&](string_view k, string_view v) {
            emit(k, v);
            return true;
        });
    }
};

struct KeyChange {
    string_view key;
    const char *szValue;
    const char *Find(string_view k) const { return k == key ? szValue : nullptr; }
    template <typename F>
    void ForEach(F &&emit) const {
        emit(key, string_view(szValue));
    }
};

// ---- Edits ----

// A new section at the end of the file, holding the change's pairs.
template <typename Change>
void AppendSection(std::string &out, string_view name, const Format &fmt, const Change &change) {
    if (!out.empty() && out.back() != '\n') out.push_back('\n');
    out.append("[").append(name).append("]\n");
    change.ForEach([&](string_view k, string_view v) { fmt.Render(out, k, v); });
}

// Rewrites the key lines of a section body into `out`. A key the change knows is written
// with its new value at the place of its first line (later duplicates dropped); other keys
// are kept when keepOthers, dropped otherwise. Comments and other lines stay. Keys that had
// no line go after the body's last key line (or right after the head), in the change's
// order.
template <typename Change>
void RewriteBody(std::string &out, string_view buf, const Range &r, const Format &fmt,
                 bool keepOthers, const Change &change) {
    std::unordered_set<string_view> written;
    size_t insertAt = out.size();
    ForEachLine(buf, r.body, r.end, [&](const Line &line) {
        string_view k, v;
        if (!KeyLine(line.text, &k, &v)) {
            out.append(buf.substr(line.start, line.next - line.start));
            return true;
        }
        const char *value = change.Find(k);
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
    change.ForEach([&](string_view k, string_view v) {
        if (written.count(k) == 0) fmt.Render(add, k, v);
    });
    if (add.size() > before) out.insert(insertAt, add);
}

// The file's new content: the section at `r` rewritten by RewriteBody, or, when there is
// none, a new section at the end holding the change's pairs.
template <typename Change>
std::string ChangeSection(string_view view, const Range &r, string_view name, const Format &fmt,
                          bool keepOthers, const Change &change) {
    std::string out;
    out.reserve(view.size() + 256);
    if (!r.found) {
        out.append(view);
        AppendSection(out, name, fmt, change);
        return out;
    }
    out.append(view.substr(0, r.body));
    RewriteBody(out, view, r, fmt, keepOthers, change);
    out.append(view.substr(r.end));
    return out;
}

// The file without any section of that name, so that none can reappear from a duplicate;
// false (out unspecified) when there is none.
bool DropSections(string_view view, string_view name, std::string &out) {
    out.reserve(view.size());
    bool dropping = false, removed = false;
    size_t keepFrom = 0;
    HeadIndex(view).ForEach([&](const Head &head) {
        if (head.name == name && !dropping) {
            out.append(view.substr(keepFrom, head.start - keepFrom));
            dropping = removed = true;
        } else if (head.name != name && dropping) {
            keepFrom = head.start;
            dropping = false;
        }
        return true;
    });
    if (removed && !dropping) out.append(view.substr(keepFrom));
    return removed;
}

// ---- Target ----

// A writer's file: its directory, opened, and what the file held (nothing when missing).
struct Target {
    kavi::core::DirOf dir;
    kavi::core::FileBuffer buf;
    struct stat st {};
    bool existed = false;

    // Opens the directory and reads the file; false (error set) when either failed.
    bool Load(const char *szPath) {
        if (dir.Open(szPath, kModule) != 0) return false;
        int rc = kavi::core::ReadWhole(dir.fd(), dir.base(), buf, &st, kModule);
        existed = rc > 0;
        return rc >= 0;
    }
    string_view view() const { return buf.view(); }
    // Writes `out` unless it equals what the file holds already.
    int Store(const std::string &out, bool syncDir = true) const {
        if (existed && view() == out) return 0;
        return Replace(out, syncDir);
    }
    // Writes `out`, known to differ from what the file holds.
    int Replace(const std::string &out, bool syncDir = true) const {
        return kavi::core::ReplaceFile(dir, out, existed ? &st : nullptr, kModule, syncDir);
    }
};

// The start every writer of a section shares: its own arguments (`argsOk`), the name, the
// hash and the format checked (ERR_BAD_ARGUMENT on a refusal), then the file loaded.
bool Begin(bool argsOk, const char *szPath, const char *szSection, const KAVCSzHash *pHash,
           const char *szFormat, Format *fmt, Target *file) {
    CORE_CHECK(argsOk && szPath != nullptr && CheckWrite(szSection, pHash, szFormat, fmt), false);
    return file->Load(szPath);
}

// The hash an update hands to its edit; the edit may replace it.
struct OwnedHash {
    KAVCSzHash *p = nullptr;
    OwnedHash() = default;
    OwnedHash(const OwnedHash &) = delete;
    OwnedHash &operator=(const OwnedHash &) = delete;
    ~OwnedHash() { KAVCSzHashFree(p); }
};

// Both exported forms of the section add; neither calls the other through its exported
// name, so a caller (or a test's interposer) sees exactly the call it made.
int AddSection(const char *szPath, const char *szSection, const KAVCSzHash *pHash,
               const char *szFormat, int iFlags) {
    return kavi::core::Guard(kModule, -1, [&] {
        Format fmt;
        Target file;
        if (!Begin((iFlags & ~KAVC_FILE_NO_DIR_SYNC) == 0, szPath, szSection, pHash, szFormat, &fmt,
                   &file)) {
            return -1;
        }
        const Range r = FindSection(file.view(), szSection);
        if (r.found) {
            CORE_FAIL(ERR_SECTION_EXISTS);
            return 0;
        }
        std::string out = ChangeSection(file.view(), r, szSection, fmt, false, HashChange{pHash});
        return file.Store(out, (iFlags & KAVC_FILE_NO_DIR_SYNC) == 0) == 0 ? 1 : -1;
    });
}

// The update's steps once the file is loaded: the section read into a hash, the edit, and
// the rewrite. Sets *pFailure to what a failure thrown from a step stands for.
int UpdateLoaded(const Target &file, string_view name, const Format &fmt,
                 int (*pfnEdit)(KAVCSzHash **ppHash, void *pCtx), void *pCtx, int *pFailure) {
    const string_view view = file.view();
    const Range r = FindSection(view, name);
    OwnedHash hash;
    // The exported allocation, so that its failure is the one callers know.
    hash.p = KAVCSzHashAlloc(0);
    if (hash.p == nullptr) return KAVC_UPDATE_ABORTED;
    if (r.found) ReadKeys(view, r.body, r.end, hash.p);
    *pFailure = KAVC_UPDATE_ABORTED;
    if (pfnEdit(&hash.p, pCtx) < 0) return KAVC_UPDATE_ABORTED;
    *pFailure = KAVC_UPDATE_WRITE_FAILED;
    CORE_CHECK(SafeHash(hash.p), KAVC_UPDATE_WRITE_FAILED);
    std::string out;
    if (hash.p == nullptr || hash.p->nItem == 0) {
        if (!r.found) return 0;
        DropSections(view, name, out);
    } else {
        out = ChangeSection(view, r, name, fmt, false, HashChange{hash.p});
        // What comes before and after the section is copied as it was: only its body can
        // have stayed the same. A dropped or an added section always changes the file.
        const size_t cbBody = r.end - r.body;
        if (r.found && out.size() == view.size() &&
            string_view(out).substr(r.body, cbBody) == view.substr(r.body, cbBody)) {
            return 0;
        }
    }
    return file.Replace(out) == 0 ? 1 : KAVC_UPDATE_WRITE_FAILED;
}

}  // namespace

// ---- Exported ----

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
    return kavi::core::Guard(kModule, -1, [&] {
        Format fmt;
        Target file;
        if (!Begin(iReserved == 0 && pHash != nullptr, szPath, szSection, pHash, szFormat, &fmt,
                   &file)) {
            return -1;
        }
        const Range r = FindSection(file.view(), szSection);
        std::string out = ChangeSection(file.view(), r, szSection, fmt, false, HashChange{pHash});
        return file.Store(out) == 0 ? 1 : -1;
    });
}

int KAVCFileSetSectionValue(const char *szPath, const char *szSection, const char *szKey,
                            const char *szValue) {
    return kavi::core::Guard(kModule, -1, [&] {
        Format fmt;
        Target file;
        const bool argsOk =
            szKey != nullptr && szValue != nullptr && SafeKey(szKey) && SafeValue(szValue);
        if (!Begin(argsOk, szPath, szSection, nullptr, nullptr, &fmt, &file)) return -1;
        const Range r = FindSection(file.view(), szSection);
        std::string out =
            ChangeSection(file.view(), r, szSection, fmt, true, KeyChange{szKey, szValue});
        return file.Store(out) == 0 ? 0 : -1;
    });
}

int KAVCFileRemoveSection(const char *szPath, const char *szSection) {
    CORE_CHECK(szPath != nullptr && szSection != nullptr, -1);
    return kavi::core::Guard(kModule, -1, [&] {
        Target file;
        if (!file.Load(szPath)) return -1;
        std::string out;
        if (!file.existed || !DropSections(file.view(), szSection, out)) {
            CORE_FAIL(ERR_SECTION_NOT_FOUND);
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
    int rc = kavi::core::Guard(kModule, kThrown, [&] {
        Format fmt;
        Target file;
        if (!Begin(pfnEdit != nullptr, szPath, szSection, nullptr, szFormat, &fmt, &file)) {
            return KAVC_UPDATE_READ_FAILED;
        }
        if (!file.existed) {
            CORE_FAIL(ERR_SECTION_NOT_FOUND);
            return KAVC_UPDATE_READ_FAILED;
        }
        return UpdateLoaded(file, szSection, fmt, pfnEdit, pCtx, &failure);
    });
    return rc == kThrown ? failure : rc;
}

}  // extern "C"
