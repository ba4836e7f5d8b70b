// SPDX-License-Identifier: LGPL-2.1-or-later
// Section files, the readers. Every lookup finds its heads through the head index
// (section_reader.h); this file holds the index itself and the calls built on it.
//
//   Head index      Next (a walk from "[" to "[" at line starts), Find (one name), End
//   Whole file      the first section of a name, its key lines
//   Block reader    one section of a file read block by block, without the whole file
//   Exported        KAVCFileEnumSection, KAVCFileGetSection, KAVCFileGetSectionValue,
//                   KAVCFileGetSectionsValue, KAVCIFileIsSection, KAVCIFileMatchSection
//
// Readers never write. A call that reads many sections reads the whole file once; a call
// that reads one section reads blocks and keeps only that section, so its memory does not
// grow with the file. Both give the same answer for every file (the fuzz target and the
// block-boundary test hold them to it). A missing file is ERR_SECTION_NOT_FOUND.
#include "section_reader.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "file_io.h"
#include "text_search.h"

namespace {

constexpr char kModule[] = "section_file";

}  // namespace

namespace kavi::core::section {

// ---- Head index ----

Scan HeadIndex::Next(size_t from, Head *head) const {
    const char *data = text_.data();
    const size_t size = text_.size();
    // Only a line whose first byte is "[" can be a head: hopping between them skips the
    // lines of a body without looking at them, far cheaper on files of many short lines.
    size_t pos = from;
    while (pos < size) {
        const void *br = memchr(data + pos, '[', size - pos);
        if (br == nullptr) break;
        const size_t start = static_cast<size_t>(static_cast<const char *>(br) - data);
        if (!LineStartsAt(start)) {
            pos = start + 1;
            continue;
        }
        const void *nl = memchr(data + start, '\n', size - start);
        if (nl == nullptr && !complete_) {
            head->start = start;
            return Scan::kMore;
        }
        const size_t end = nl ? static_cast<size_t>(static_cast<const char *>(nl) - data) : size;
        const size_t next = nl ? end + 1 : size;
        string_view name;
        if (HeadName(text_.substr(start, end - start), &name)) {
            *head = Head{start, next, name};
            return Scan::kFound;
        }
        pos = next;
    }
    if (complete_) return Scan::kNone;
    head->start = size;
    return Scan::kMore;
}

Scan HeadIndex::Find(const Wanted &wanted, Head *head) const {
    if (wanted.empty()) return Scan::kNone;
    const char *data = text_.data();
    const size_t size = text_.size();
    const string_view needle = wanted.needle(), line = wanted.head();
    const size_t want = line.size();
    // Only a head of that very name matters: the text "\n[NAME]" is searched for as a
    // whole (one scan instead of a stop at every "["), and a hit is a head when its line
    // ends right after the "]". A head on the text's first line has no "\n" before it.
    // At `at` stands "[NAME]" at a line start: kFound, kMore, or kNone when the line goes on.
    auto judge = [&](size_t at) {
        const size_t after = at + want;
        if (after == size && !complete_) {
            head->start = at;
            return Scan::kMore;
        }
        if (after < size && data[after] != '\n') return Scan::kNone;
        *head = Head{at, after < size ? after + 1 : size, text_.substr(at + 1, want - 2)};
        return Scan::kFound;
    };
    if (startsLine_ && text_.starts_with(line)) {
        const Scan s = judge(0);
        if (s != Scan::kNone) return s;
    }
    for (size_t pos = 0; pos + needle.size() <= size;) {
        const char *hit = FindText(data + pos, size - pos, needle.data(), needle.size());
        if (hit == nullptr) break;
        const size_t at = static_cast<size_t>(hit - data) + 1;
        const Scan s = judge(at);
        if (s != Scan::kNone) return s;
        pos = at;
    }
    if (complete_) return Scan::kNone;
    // The tail that could begin a head completed by the bytes that follow.
    head->start = size - std::min(size, want);
    return Scan::kMore;
}

size_t HeadIndex::End(size_t body) const {
    Head next;
    return Next(body, &next) == Scan::kFound ? next.start : text_.size();
}

// ---- Whole file ----

Range FindSection(string_view file, string_view name) {
    const HeadIndex index(file);
    Head head;
    Range r;
    if (index.Find(Wanted(name), &head) != Scan::kFound) return r;
    r.found = true;
    r.head = head.start;
    r.body = head.body;
    r.end = index.End(head.body);
    return r;
}

void ReadKeys(string_view text, size_t from, size_t to, KAVCSzHash *pHash) {
    ForEachLine(text, from, to, [&](const Line &line) {
        string_view k, v;
        if (KeyLine(line.text, &k, &v)) HashSet(pHash, k, v);
        return true;
    });
}

namespace {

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

// Reads the whole file for a reader; a missing file is ERR_SECTION_NOT_FOUND.
bool LoadForRead(const char *szPath, FileBuffer &buf) {
    int rc = ReadWhole(AT_FDCWD, szPath, buf, nullptr, kModule);
    if (rc == 0) CORE_FAIL(ERR_SECTION_NOT_FOUND);
    return rc > 0;
}

// ---- Block reader ----

// One section of a file, read block by block: only that section's lines are kept, so a
// lookup needs little memory whatever the file's size, and every block is scanned while it
// is still in the cache. The same answer as FindSection over the whole file.
class SectionLookup {
  public:
    // 1 found (its body in body()), 0 no such section (ERR_SECTION_NOT_FOUND), -1 failed
    // (error state set; a missing file is ERR_SECTION_NOT_FOUND).
    int Find(const char *szPath, string_view name) {
        const int found = Search(szPath, name);
        if (found == 0) CORE_FAIL(ERR_SECTION_NOT_FOUND);
        return found;
    }

    string_view body() const { return body_; }

  private:
    static constexpr size_t kBlock = 64 * 1024;

    // Find without the report of an absent section.
    int Search(const char *szPath, string_view name) {
        const Wanted wanted(name);
        if (wanted.empty()) return 0;
        struct stat st {};
        int opened = OpenForRead(AT_FDCWD, szPath, file_, &st, kModule);
        if (opened == 0) CORE_FAIL(ERR_SECTION_NOT_FOUND);
        if (opened <= 0) return -1;
        // The buffer holds what is carried over (at most the head's line) and one block.
        cap_ = kBlock + name.size() + 3;
        block_ = std::make_unique_for_overwrite<char[]>(cap_);
        bool startsLine = true;
        for (;;) {
            if (Fill() < 0) return -1;
            const HeadIndex index(string_view(block_.get(), len_), startsLine, eof_);
            Head head;
            const Scan s = index.Find(wanted, &head);
            if (s == Scan::kNone) return 0;
            if (s == Scan::kFound) {
                body_.assign(block_.get() + head.body, len_ - head.body);
                return CollectBody();
            }
            startsLine = index.LineStartsAt(head.start);
            len_ -= head.start;
            memmove(block_.get(), block_.get() + head.start, len_);
        }
    }

    // Reads the next block after the len_ bytes held; sets eof_ at the end.
    int Fill() {
        ssize_t n = ReadSome(file_.get(), block_.get() + len_, cap_ - len_, kModule);
        if (n < 0) return -1;
        if (n == 0) eof_ = true;
        len_ += static_cast<size_t>(n);
        return 0;
    }

    // body_ holds the body's start: reads on until the next head or the end of the file,
    // and cuts the body there.
    int CollectBody() {
        size_t from = 0;  // what lies before has been judged
        for (;;) {
            const HeadIndex index(body_, true, eof_);
            Head next;
            const Scan s = index.Next(from, &next);
            if (s == Scan::kFound) body_.resize(next.start);
            if (s != Scan::kMore) return 1;
            from = next.start;
            len_ = 0;
            if (Fill() < 0) return -1;
            body_.append(block_.get(), len_);
        }
    }

    Fd file_;
    std::unique_ptr<char[]> block_;
    size_t cap_ = 0, len_ = 0;
    std::string body_;
    bool eof_ = false;
};

bool IsHead(const char *szLine, size_t cbLine, string_view *name) {
    if (szLine == nullptr) return false;
    string_view text(szLine, cbLine);
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    return HeadName(text, name);
}

}  // namespace

}  // namespace kavi::core::section

// ---- Exported ----

using std::string_view;
namespace section = kavi::core::section;

extern "C" {

int KAVCFileEnumSection(const char *szPath, KAVCSzList **ppList) {
    CORE_CHECK(szPath != nullptr && ppList != nullptr, -1);
    return kavi::core::Guard(kModule, -1, [&] {
        kavi::core::FileBuffer buf;
        if (!section::LoadForRead(szPath, buf)) return -1;
        if (*ppList == nullptr) *ppList = kavi::core::ListNew(0);
        int n = 0;
        section::HeadIndex(buf.view()).ForEach([&](const section::Head &head) {
            kavi::core::ListPush(*ppList, head.name);
            ++n;
            return true;
        });
        return n;
    });
}

int KAVCFileGetSection(const char *szPath, const char *szSection, KAVCSzHash **ppHash) {
    CORE_CHECK(szPath != nullptr && szSection != nullptr && ppHash != nullptr, -1);
    return kavi::core::Guard(kModule, -1, [&] {
        section::SectionLookup lookup;
        const int found = lookup.Find(szPath, szSection);
        if (found <= 0) return found;
        string_view body = lookup.body();
        if (*ppHash == nullptr) *ppHash = kavi::core::HashNew(0);
        section::ReadKeys(body, 0, body.size(), *ppHash);
        return 1;
    });
}

int KAVCFileGetSectionValue(const char *szPath, const char *szSection, const char *szKey,
                            char *szBuf, size_t cbBuf) {
    CORE_CHECK(szPath != nullptr && szSection != nullptr && szKey != nullptr && szBuf != nullptr &&
                   cbBuf != 0,
               -1);
    szBuf[0] = '\0';
    return kavi::core::Guard(kModule, -1, [&] {
        section::SectionLookup lookup;
        if (lookup.Find(szPath, szSection) <= 0) return -1;
        string_view body = lookup.body(), value;
        if (!section::LastValue(body, 0, body.size(), szKey, &value)) {
            CORE_FAIL(ERR_KEY_NOT_FOUND);
            return -1;
        }
        kavi::core::CopyOut(value, szBuf, cbBuf);
        return static_cast<int>(std::min<size_t>(value.size(), INT32_MAX));
    });
}

int KAVCFileGetSectionsValue(const char *szPath, const KAVCSzList *pSections, const char *szKey,
                             KAVCSzHash **ppValues) {
    CORE_CHECK(szPath != nullptr && pSections != nullptr && szKey != nullptr && ppValues != nullptr,
               -1);
    return kavi::core::Guard(kModule, -1, [&] {
        std::unordered_set<string_view> wanted;
        for (int i = 0; i < pSections->nItem; ++i) {
            const char *szName = KAVCSzListGet(pSections, i);
            if (szName != nullptr) wanted.insert(szName);
        }
        kavi::core::FileBuffer buf;
        if (!section::LoadForRead(szPath, buf)) return -1;
        if (*ppValues == nullptr) *ppValues = kavi::core::HashNew(0);
        const string_view view = buf.view(), want(szKey);
        // One pass over the heads; a wanted name's body runs to the next head. As for the
        // single readers, the first section of a name counts and the last line of a key.
        std::vector<section::Head> heads;
        section::HeadIndex(view).ForEach([&](const section::Head &head) {
            heads.push_back(head);
            return true;
        });
        std::unordered_set<string_view> seen;
        int n = 0;
        for (size_t i = 0; i < heads.size(); ++i) {
            if (wanted.count(heads[i].name) == 0 || !seen.insert(heads[i].name).second) continue;
            const size_t end = i + 1 < heads.size() ? heads[i + 1].start : view.size();
            string_view value;
            if (!section::LastValue(view, heads[i].body, end, want, &value)) continue;
            kavi::core::HashSet(*ppValues, heads[i].name, value);
            ++n;
        }
        return n;
    });
}

int KAVCIFileIsSection(const char *szLine, size_t cbLine) {
    return section::IsHead(szLine, cbLine, nullptr) ? 1 : 0;
}

int KAVCIFileMatchSection(const char *szLine, size_t cbLine, const char *szName) {
    string_view name;
    if (szName == nullptr || !section::IsHead(szLine, cbLine, &name)) return 0;
    return name == szName ? 1 : 0;
}

}  // extern "C"
