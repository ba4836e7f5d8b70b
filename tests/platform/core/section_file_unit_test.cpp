// SPDX-License-Identifier: LGPL-2.1-or-later
// The section files' grammar, head index, reader and writers, compiled in from the core
// platform's sources (the index is internal): heads and key lines as readers and writers
// share them, the head index against a plain line-by-line model over whole texts and over
// every cut into a block with more to come, the writers on files in a private temporary
// directory (byte-exact results, refusals that leave the file as it was) and the settings
// file's reader. No root, no sandbox.
#include <gtest/gtest.h>
#include <kavicore.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "section_reader.h"
#include "unit_log.h"

namespace {

namespace section = kavi::core::section;
using std::string;
using std::string_view;

// ---- The grammar

TEST(SectionGrammar, HeadsAndKeyLinesAreWhatWritersWrite) {
    // A head fills its whole line: `[` is the first byte, `]` the last, and the name between them
    // holds at least one byte and no `]` or carriage return. A space before or after the brackets
    // makes it an ordinary line, while a second `[` simply belongs to the name, so `[[x]` names
    // `[x`.
    const struct {
        const char *line;
        bool head;
        const char *name;  // of a head
    } heads[] = {
        {"[s]", true, "s"},
        {"[a b=c]", true, "a b=c"},
        {"[[x]", true, "[x"},
        {"[]", false, ""},
        {"[a]b]", false, ""},
        {"[a] ", false, ""},
        {" [a]", false, ""},
        {"[a", false, ""},
        {"a]", false, ""},
        {"[a\r]", false, ""},
        {"[\xc3\xa9]", true, "\xc3\xa9"},
    };
    // The name is compared just for real heads; for a refused line the test promises nothing about
    // what the out parameter holds.
    for (const auto &h : heads) {
        string_view name;
        EXPECT_EQ(section::HeadName(h.line, &name), h.head) << h.line;
        if (h.head) {
            EXPECT_EQ(name, h.name) << h.line;
        }
    }
    // The first `=` splits the line, so `k==v` gives key `k` and value `=v`. A line that starts
    // with `#`, `;`, `[` or `=` gives no key, and neither does one with a carriage return at its
    // end.
    const struct {
        const char *line;
        bool keyLine;
        const char *key, *value;
    } keys[] = {
        {"k=v", true, "k", "v"},         {"k==v", true, "k", "=v"}, {"k=", true, "k", ""},
        {"a b=c d", true, "a b", "c d"}, {"=v", false, "", ""},     {"k", false, "", ""},
        {"#k=v", false, "", ""},         {";k=v", false, "", ""},   {"[k=v", false, "", ""},
        {"k=v\r", false, "", ""},
    };
    for (const auto &k : keys) {
        string_view key, value;
        EXPECT_EQ(section::KeyLine(k.line, &key, &value), k.keyLine) << k.line;
        if (k.keyLine) {
            EXPECT_EQ(key, k.key) << k.line;
            EXPECT_EQ(value, k.value) << k.line;
        }
    }
    EXPECT_FALSE(section::SafeSection(""));
    EXPECT_FALSE(section::SafeSection("a]"));
    EXPECT_FALSE(section::SafeKey("a=b"));
    EXPECT_FALSE(section::SafeKey("#a"));
    EXPECT_FALSE(section::SafeValue("a\nb"));
    // The explicit length 3 keeps the zero byte inside the string; built from the bare literal it
    // would stop at `a` and test nothing.
    EXPECT_FALSE(section::SafeValue(string("a\0b", 3)));
    // These characters matter at the start of a line or before the first `=`, and a value comes
    // after both, so it may hold them.
    EXPECT_TRUE(section::SafeValue("a=b [c] #d"));
}

// ---- The head index against a model

// Where the first section of `name` lies, read line by line as the format describes it.
section::Range ModelFind(const string &text, const string &name) {
    // `head` is the offset of the head line, `body` the first byte after that line, and `end` the
    // next head or the end of the text. For `[a]\n[a]\n` and name `a` this gives 0, 4 and 4: an
    // empty section, closed by its own duplicate.
    section::Range r;
    for (size_t pos = 0; pos < text.size();) {
        const size_t nl = text.find('\n', pos);
        // A last line without a newline ends at the text's size, which also ends the loop. The
        // text `[s]` therefore gives head 0 and body and end 3.
        const size_t next = nl == string::npos ? text.size() : nl + 1;
        const string line = text.substr(pos, (nl == string::npos ? text.size() : nl) - pos);
        // The size test comes first because the later `size() - 2` would wrap around on a shorter
        // line. The zero byte needs a search of its own, since inside the C string given to
        // `find_first_of` it would end the set.
        const bool head = line.size() >= 3 && line.front() == '[' && line.back() == ']' &&
                          line.substr(1, line.size() - 2).find_first_of("]\n\r") == string::npos &&
                          line.substr(1, line.size() - 2).find('\0') == string::npos;
        // This must run before the name is compared. Otherwise a second `[s]` would overwrite the
        // range of the first instead of closing it.
        if (head && r.found) {
            r.end = pos;
            return r;
        }
        if (head && line == "[" + name + "]") {
            // The end is provisional: it stands if no later head cuts the section short.
            r = {pos, next, text.size(), true};
        }
        pos = next;
    }
    return r;
}

// Near misses surround the real heads. In the sixth text `x[s]`, `[s] ` and ` [s]` are plain
// lines, so section `s` starts at 15 with its body at 19. In the seventh, `[s` and `[s]]` belong
// to the body of the first `[s]`. The fifth is also used by its index further down, so new texts
// belong at the end.
const char *const kTexts[] = {
    "",
    "[s]",
    "[s]\n",
    "[s]\nk=v",
    "; comment\ntop=1\n[s]\na=1\n\n[t]\nb=2\n[s]\nc=3\n",
    "x[s]\n[s] \n [s]\n[s]\nk=1\n",
    "[t]\n[st]\n[s]\n[s\n[s]]\n[s]\nend\n",
    "[a]\n[a]\n",
    "junk\n\n\n[b]\nk=[s]\n[s]",
};

TEST(SectionIndex, FindsTheFirstSectionOfANameAsTheModelReadsIt) {
    for (const char *text : kTexts) {
        for (const char *name : {"s", "t", "a", "b", "st", "missing"}) {
            const section::Range want = ModelFind(text, name);
            const section::Range got = section::FindSection(text, name);
            EXPECT_EQ(got.found, want.found) << name << " in " << ::testing::PrintToString(text);
            // Without a section the offsets mean nothing, so agreement on `found` is enough.
            if (!want.found) continue;
            EXPECT_EQ(got.head, want.head) << name << " in " << ::testing::PrintToString(text);
            EXPECT_EQ(got.body, want.body) << name << " in " << ::testing::PrintToString(text);
            EXPECT_EQ(got.end, want.end) << name << " in " << ::testing::PrintToString(text);
        }
    }
}

TEST(SectionIndex, ABlockWithMoreToComeNeverDecidesOnALineItHasNotSeenWhole) {
    for (const char *whole : kTexts) {
        const string text = whole;
        for (const char *name : {"s", "t", "a"}) {
            const section::Range all = ModelFind(text, name);
            // The cuts run from the empty block to the whole text, so each head is also split at
            // each of its bytes.
            for (size_t cut = 0; cut <= text.size(); ++cut) {
                const string block = text.substr(0, cut);
                const section::HeadIndex index(block, true, false);
                section::Head head;
                const section::Scan s = index.Find(section::Wanted(name), &head);
                const string where = string(name) + " cut at " + std::to_string(cut) + " of " +
                                     ::testing::PrintToString(text);
                // With more to come, absence can't be concluded from what has been seen, not even
                // when the cut falls at the very end of the text.
                ASSERT_NE(s, section::Scan::kNone) << where;
                if (s == section::Scan::kFound) {
                    ASSERT_TRUE(all.found) << where;
                    EXPECT_EQ(head.start, all.head) << where;
                    EXPECT_EQ(head.body, all.body) << where;
                    // The body may start exactly at the cut but not beyond it, so the head line
                    // must lie inside the block: `[s]\n` cut at 4 has its body at 4.
                    EXPECT_LT(head.body, cut + 1) << where;
                } else if (all.found) {
                    // A reader going on from `head.start` would miss the section if that offset
                    // lay past its head. In the fifth text `[s]` starts at 16, so a cut at 18,
                    // which shows just `[s`, must report 16 or less.
                    EXPECT_LE(head.start, all.head) << where;  // the head is still ahead
                }
            }
        }
    }
}

TEST(SectionIndex, EveryHeadInFileOrderAndTheLastKeyLineWins) {
    const string text = kTexts[4];
    std::vector<string> names;
    // The walk doesn't merge duplicates, so `s` is reported twice; returning true lets it go on to
    // the next head.
    section::HeadIndex(text).ForEach([&](const section::Head &h) {
        names.emplace_back(h.name);
        return true;
    });
    EXPECT_EQ(names, (std::vector<string>{"s", "t", "s"}));
    // `a` is assigned twice and ends as 3, because the `a=2` between them is a comment. `b` has no
    // `=` and `=4` has no key, so neither adds an entry.
    const string body = "a=1\n# a=2\nb\na=3\n=4\nc=x=y";
    KAVCSzHash *hash = KAVCSzHashAlloc(4);
    section::ReadKeys(body, 0, body.size(), hash);
    EXPECT_STREQ(KAVCSzHashGetValue(hash, "a"), "3");
    EXPECT_STREQ(KAVCSzHashGetValue(hash, "c"), "x=y");
    EXPECT_EQ(KAVCSzHashGetValue(hash, "b"), nullptr);
    KAVCSzHashFree(hash);
}

// ---- The writers and the settings reader, on files of a private temporary directory

class CoreFileUnitTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const char *tmp = getenv("TMPDIR");
        // `mkdtemp` replaces the X characters in place, so it needs the string's own writable
        // buffer, and `path_` can be built only after it has run. An empty `TMPDIR` counts as
        // unset.
        dir_ = string(tmp && *tmp ? tmp : "/tmp") + "/kavi-section-XXXXXX";
        ASSERT_NE(mkdtemp(dir_.data()), nullptr) << dir_;
        path_ = dir_ + "/file";
        kavitest::unit::ClearLog();
    }
    void TearDown() override {
        // The file goes first because `rmdir` works only on an empty directory.
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    // Binary mode keeps carriage returns as given. The temporary stream closes at the end of the
    // statement, so the text is in the file before the next call reads it.
    void Write(const string &text) { std::ofstream(path_, std::ios::binary) << text; }
    string Read() {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The setter takes the address of the pointer, so `h` is returned after the last pair. The
    // caller frees it.
    KAVCSzHash *Hash(const std::vector<std::pair<string, string>> &pairs) {
        KAVCSzHash *h = KAVCSzHashAlloc(4);
        for (const auto &[k, v] : pairs) KAVCSzHashSetValue(&h, k.c_str(), v.c_str());
        return h;
    }

    string dir_, path_;
};

// The base holds what a rewrite could easily lose: a key before any section, a comment, a blank
// line, a junk line and a last line without a newline.
constexpr char kBase[] = "; lead\ntop=1\n[s1]\na=1\n# note\nb=2\n\n[s2]\njunk line\nc=3";

// Setting a value returns 0 on success, while removal returns 1 if a section went and 0 if there
// was none. Removing `s1` takes its comment and blank line along, up to the next head. Adding `d`
// after `c=3` must first supply the missing newline, or the two would join as `c=3d=4`.
TEST_F(CoreFileUnitTest, EveryOtherByteIsCarriedOver) {
    const struct {
        const char *what;
        std::function<int(const char *path)> call;
        int result;
        const char *after;
    } rows[] = {
        {"set a value in place",
         [](const char *p) { return KAVCFileSetSectionValue(p, "s1", "b", "two"); }, 0,
         "; lead\ntop=1\n[s1]\na=1\n# note\nb=two\n\n[s2]\njunk line\nc=3"},
        {"add a key to the last section, whose line has no newline",
         [](const char *p) { return KAVCFileSetSectionValue(p, "s2", "d", "4"); }, 0,
         "; lead\ntop=1\n[s1]\na=1\n# note\nb=2\n\n[s2]\njunk line\nc=3\nd=4\n"},
        {"a value holding = and brackets",
         [](const char *p) { return KAVCFileSetSectionValue(p, "s3", "k", "=[x]#"); }, 0,
         "; lead\ntop=1\n[s1]\na=1\n# note\nb=2\n\n[s2]\njunk line\nc=3\n[s3]\nk==[x]#\n"},
        {"remove a section", [](const char *p) { return KAVCFileRemoveSection(p, "s1"); }, 1,
         "; lead\ntop=1\n[s2]\njunk line\nc=3"},
        {"remove one that is absent", [](const char *p) { return KAVCFileRemoveSection(p, "s9"); },
         0, kBase},
    };
    for (const auto &r : rows) {
        Write(kBase);
        EXPECT_EQ(r.call(path_.c_str()), r.result) << r.what;
        EXPECT_EQ(Read(), r.after) << r.what;
    }
}

TEST_F(CoreFileUnitTest, AnAddedSectionReadsBackExactly) {
    KAVCSzHash *h = Hash(
        {{"desc", "before upgrade"}, {"empty", ""}, {"eq", "a=b"}, {"utf8", "d\xc3\xa9j\xc3\xa0"}});
    // No file exists yet, so the first call creates it. The second finds the name taken and
    // returns 0, and the byte comparison below shows that it added nothing.
    ASSERT_EQ(KAVCFileAddSection(path_.c_str(), "GMT-2026.12.26-03.00.00", h, nullptr), 1);
    EXPECT_EQ(KAVCFileAddSection(path_.c_str(), "GMT-2026.12.26-03.00.00", h, nullptr), 0);
    KAVCSzHash *back = nullptr;
    ASSERT_EQ(KAVCFileGetSection(path_.c_str(), "GMT-2026.12.26-03.00.00", &back), 1);
    KAVCSzList *keys = nullptr;
    // The expected text is built in the order in which the hash lists its keys, so the test ties
    // the writer to that order without fixing one itself.
    ASSERT_EQ(KAVCSzHashEnumKey(h, &keys), 4);
    string expected = "[GMT-2026.12.26-03.00.00]\n";
    for (int i = 0; i < 4; ++i) {
        const char *key = KAVCSzListGet(keys, i);
        EXPECT_STREQ(KAVCSzHashGetValue(back, key), KAVCSzHashGetValue(h, key)) << key;
        expected += string(key) + "=" + KAVCSzHashGetValue(h, key) + "\n";
    }
    EXPECT_EQ(Read(), expected);
    KAVCSzListFree(keys);
    KAVCSzHashFree(back);
    KAVCSzHashFree(h);
}

// Written as they stand, these would change meaning when read: `v\n[s9]` would open a new section,
// `#k=v` would become a comment and `k=x=v` would give key `k` with value `x=v`.
TEST_F(CoreFileUnitTest, TextThatWouldReadBackAsSomethingElseIsRefused) {
    const struct {
        const char *what, *section, *key, *value;
    } rows[] = {
        {"a name holding ]", "s]", "k", "v"},
        {"a name holding a newline", "s\n", "k", "v"},
        {"an empty name", "", "k", "v"},
        {"a key holding =", "s1", "k=x", "v"},
        {"a key beginning with [", "s1", "[k", "v"},
        {"a key beginning with #", "s1", "#k", "v"},
        {"a key beginning with ;", "s1", ";k", "v"},
        {"an empty key", "s1", "", "v"},
        {"a value holding a newline", "s1", "k", "v\n[s9]"},
        {"a value holding a carriage return", "s1", "k", "v\r"},
    };
    for (const auto &r : rows) {
        Write(kBase);
        // Clearing the error state makes sure the code checked below comes from this row and not
        // from the one before.
        KAVCErrSetEx(0, "test", 0);
        EXPECT_EQ(KAVCFileSetSectionValue(path_.c_str(), r.section, r.key, r.value), -1) << r.what;
        EXPECT_EQ(KAVCErrGet(), ERR_BAD_ARGUMENT) << r.what;
        EXPECT_EQ(Read(), kBase) << r.what;
    }
}

// The settings file's KEY=VALUE and KEY="VALUE" lines, whatever their line ends.
TEST_F(CoreFileUnitTest, SettingsLineEnds) {
    // One carriage return directly before the newline or the end of the file belongs to the line
    // end; any other is data. So `20\r\r\n` yields `20\r`, a return inside the quotes stays, and
    // `max\r` is a different key from `max`.
    struct {
        const char *name;
        const char *content;
        int result;
        const char *value;
    } const rows[] = {
        {"LF, quoted", "a=1\nmax=\"20\"\nb=2\n", 1, "20"},
        {"LF, unquoted", "a=1\nmax=20\nb=2\n", 1, "20"},
        {"CRLF, quoted", "a=1\r\nmax=\"20\"\r\nb=2\r\n", 1, "20"},
        {"CRLF, unquoted", "a=1\r\nmax=20\r\nb=2\r\n", 1, "20"},
        {"CRLF, quoted, last line", "a=1\r\nmax=\"20\"\r\n", 1, "20"},
        {"CR at the end of the file, quoted", "a=1\r\nmax=\"20\"\r", 1, "20"},
        {"CRLF, empty value", "max=\r\n", 1, ""},
        {"CRLF, the last assignment wins", "max=1\r\nmax=\"2\"\r\n", 1, "2"},
        {"CR inside an unquoted value", "max=2\r0\r\n", 1, "2\r0"},
        {"CR inside a quoted value", "max=\"2\r0\"\r\n", 1, "2\r0"},
        {"CR before the closing quote", "max=\"20\r\"\n", 1, "20\r"},
        {"two CRs: the first is the value's", "max=20\r\r\n", 1, "20\r"},
        {"CR after the key is no assignment", "max\r=20\r\n", 0, ""},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Write(row.content);
        KAVCErrSetEx(0, "", 0);
        std::string out;
        // The filler shows that the reader really wrote the buffer: in the empty value row it must
        // be replaced by an empty string.
        char buf[64] = "unset";
        EXPECT_EQ(KAVCFileGetKeyValue(path_.c_str(), "max", buf, sizeof buf, 0), row.result);
        out = buf;
        if (row.result > 0) {
            EXPECT_EQ(out, row.value);
        } else {
            // An absent key returns 0, and the error code tells the reason.
            EXPECT_EQ(KAVCErrGet(), ERR_KEY_NOT_FOUND);
        }
        EXPECT_EQ(Read(), row.content);
    }
}

}  // namespace
