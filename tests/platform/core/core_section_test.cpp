// SPDX-License-Identifier: LGPL-2.1-or-later
// Section files and settings files on the sandbox's btrfs: readers, writers, byte-exact
// round trips, refusals, and the atomic replacement under injected failures and SIGKILL.
#include <fault.h>
#include <kavicore.h>
#include <kavitest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core_file_test.h"
#include "kavitest_util.h"

namespace {

using kavitest::Dump;
using kavitest::Exists;
using kavitest::Hash;
using kavitest::List;
using kavitest::ListDir;
using kavitest::MakeHash;
using kavitest::ReadFile;
using kavitest::WriteFile;

// Lines before the first head, a comment, an empty line, an unknown line and a last
// line without a newline: everything a writer must carry over unchanged.
constexpr char kBase[] =
    "; leading comment\n"
    "top=level\n"
    "[s1]\n"
    "a=1\n"
    "# note\n"
    "b=2\n"
    "\n"
    "[s2]\n"
    "junk line\n"
    "c=3";

// ---- Readers ----

struct ReadCase {
    // One row of the reader table. Readers puts content at the path, runs call, and compares the
    // return value, the text left in out and, where code is not 0, the error state.
    const char *name;
    const char *content;  // nullptr: no file
    // A call that has nothing to show leaves out alone. The test passes in an empty string, so
    // such rows expect "".
    std::function<int(const char *path, std::string *out)> call;
    int result;
    std::string out;
    int code;  // error state afterwards; 0: not checked
};

// The rows expect "" after a failed lookup, so the reader has to terminate buf on failure as well
// as on success. cb is the size the reader is told, not the real one, and must not exceed 64. With
// cb 4 the value "hello" gives "hel" and the return value 5, by which a caller notices the cut.
int GetValue(const char *path, const char *sec, const char *key, size_t cb, std::string *out) {
    char buf[64];
    int rc = KAVCFileGetSectionValue(path, sec, key, buf, cb);
    *out = buf;
    return rc;
}

// The hash starts with one entry, pre=x. A successful read must add to it, giving "pre=x;a=1;b=2"
// for s1 of kBase, and a failed one must leave just "pre=x".
int GetSection(const char *path, const char *sec, std::string *out) {
    Hash h = MakeHash({{"pre", "x"}});
    KAVCSzHash *p = h.get();
    int rc = KAVCFileGetSection(path, sec, &p);
    *out = Dump(p);
    return rc;
}

// The result is a found flag here, not a length as in GetValue: 1 for found, even when cut, 0 for
// an absent key and -1 for a file that cannot be opened. The buffer starts as "unset", so a reader
// that does not clear it on failure shows up against the expected "".
int GetKeyValue(const char *path, const char *key, size_t cb, std::string *out) {
    char buf[64] = "unset";
    int rc = KAVCFileGetKeyValue(path, key, buf, cb, 0);
    *out = buf;
    return rc;
}

// Two rows fix how key lines are parsed. In "k=1, j=0, k=2" the later value wins but k keeps its
// first place, giving "k=2;j=0". A line is split at its first "=", so "k=v=w" is key k with value
// "v=w", while lines that start with "#", ";", "=" or "[" or have no "=" give no key.
const ReadCase kReadCases[] = {
    {"enum lists heads in file order", kBase,
     [](const char *p, std::string *o) {
         List l(KAVCSzListAlloc(4));
         KAVCSzList *lp = l.get();
         int rc = KAVCFileEnumSection(p, &lp);
         *o = Dump(lp);
         return rc;
     },
     2, "s1,s2", 0},
    {"enum knows only exact heads", "[a]\n [b]\n[c] \n[d]x\n[]\n[e]f]\n[g]\r\n[h]",
     [](const char *p, std::string *o) {
         // Just "[a]" and the unterminated last line "[h]" count. The others fail for a leading
         // blank, a trailing blank, text after the bracket, an empty name, a "]" inside the name
         // and a carriage return before the newline.
         List l(KAVCSzListAlloc(4));
         KAVCSzList *lp = l.get();
         int rc = KAVCFileEnumSection(p, &lp);
         *o = Dump(lp);
         return rc;
     },
     2, "a,h", 0},
    {"enum of a missing file", nullptr,
     [](const char *p, std::string *) {
         List l(KAVCSzListAlloc(4));
         KAVCSzList *lp = l.get();
         return KAVCFileEnumSection(p, &lp);
     },
     -1, "", ERR_SECTION_NOT_FOUND},
    {"section keys in order, added to the hash", kBase,
     [](const char *p, std::string *o) { return GetSection(p, "s1", o); }, 1, "pre=x;a=1;b=2", 0},
    {"section without newline at the end", kBase,
     [](const char *p, std::string *o) { return GetSection(p, "s2", o); }, 1, "pre=x;c=3", 0},
    {"section: last line of a key wins", "[s]\nk=1\nj=0\nk=2\n",
     [](const char *p, std::string *o) { return GetSection(p, "s", o); }, 1, "pre=x;k=2;j=0", 0},
    {"section: only key lines are keys", "[s]\n#c=1\n;d=2\n=e\nnoeq\n[x=1\nk=v=w\n",
     [](const char *p, std::string *o) { return GetSection(p, "s", o); }, 1, "pre=x;k=v=w", 0},
    {"absent section leaves the hash alone", kBase,
     [](const char *p, std::string *o) { return GetSection(p, "s9", o); }, 0, "pre=x",
     ERR_SECTION_NOT_FOUND},
    {"section of a missing file", nullptr,
     [](const char *p, std::string *o) { return GetSection(p, "s1", o); }, -1, "pre=x",
     ERR_SECTION_NOT_FOUND},
    {"value that fits", "[s]\nk=hello\n",
     [](const char *p, std::string *o) { return GetValue(p, "s", "k", 64, o); }, 5, "hello", 0},
    {"value cut to fit returns its full length", "[s]\nk=hello\n",
     [](const char *p, std::string *o) { return GetValue(p, "s", "k", 4, o); }, 5, "hel", 0},
    {"empty value", "[s]\nk=\n",
     [](const char *p, std::string *o) { return GetValue(p, "s", "k", 64, o); }, 0, "", 0},
    {"value taken as it stands", "[s]\nk= \"a b\" \n",
     [](const char *p, std::string *o) { return GetValue(p, "s", "k", 64, o); }, 7, " \"a b\" ", 0},
    {"key of another section is absent", "[a]\nk=1\n[b]\nj=2\n",
     [](const char *p, std::string *o) { return GetValue(p, "a", "j", 64, o); }, -1, "",
     ERR_KEY_NOT_FOUND},
    {"value of an absent section", kBase,
     [](const char *p, std::string *o) { return GetValue(p, "s9", "a", 64, o); }, -1, "",
     ERR_SECTION_NOT_FOUND},
    {"value of a missing file", nullptr,
     [](const char *p, std::string *o) { return GetValue(p, "s1", "a", 64, o); }, -1, "",
     ERR_SECTION_NOT_FOUND},
    {"value into a size of 0 is refused", kBase,
     [](const char *p, std::string *) {
         // A size of 0 leaves no room even for the terminator, so the call must report a bad
         // argument instead of returning a length.
         char c = 'x';
         return KAVCFileGetSectionValue(p, "s1", "a", &c, 0);
     },
     -1, "", ERR_BAD_ARGUMENT},
    {"settings value in quotes", "a=1\nmax_snapshots_per_volume=\"12\"\n",
     [](const char *p, std::string *o) {
         return GetKeyValue(p, "max_snapshots_per_volume", 64, o);
     },
     1, "12", 0},
    {"settings value without quotes, cut to fit", "max=12345\n",
     [](const char *p, std::string *o) { return GetKeyValue(p, "max", 3, o); }, 1, "12", 0},
    {"settings key is matched whole", "max_x=3\nxmax=4\n",
     [](const char *p, std::string *o) { return GetKeyValue(p, "max", 64, o); }, 0, "",
     ERR_KEY_NOT_FOUND},
    {"settings file missing", nullptr,
     [](const char *p, std::string *o) { return GetKeyValue(p, "max", 64, o); }, -1, "",
     ERR_OPEN_FAILED},
};

TEST_F(CoreFileTest, Readers) {
    for (const auto &row : kReadCases) {
        SCOPED_TRACE(row.name);
        // A row without content needs the path to be absent, and the row before it may have left a
        // file there.
        unlink(path_.c_str());
        if (row.content != nullptr) WriteFile(path_, row.content);
        // Clearing the error state ties the code checked below to this row's call and not to an
        // earlier one.
        KAVCErrSetEx(0, "", 0);
        std::string out;
        EXPECT_EQ(row.call(path_.c_str(), &out), row.result);
        EXPECT_EQ(out, row.out);
        if (row.code != 0) {
            EXPECT_EQ(KAVCErrGet(), row.code);
        }
        // Reading must not change the file, not even to add a missing last newline.
        if (row.content != nullptr) {
            EXPECT_EQ(ReadFile(path_), row.content);
        }
    }
}

// A settings file's line ends, LF or CRLF: a carriage return right before the line end
// belongs to the line end, one anywhere else to the value.
TEST(CoreHeads, IsSectionAndMatch) {
    KAVI_REQUIRE_SANDBOX();
    // The rows cover the test for a head by itself and the match against a name. Both get the line
    // with its newline, if it has one, and its length.
    struct {
        const char *line;
        int head;
        const char *name;  // nullptr: no name matches
    } const rows[] = {
        {"[GMT-2024.01.02-03.04.05]\n", 1, "GMT-2024.01.02-03.04.05"},
        {"[last]", 1, "last"},
        {"[a b]\n", 1, "a b"},
        {"[[x]\n", 1, "[x"},
        {"[]\n", 0, nullptr},
        {"[a]b]\n", 0, nullptr},
        {" [a]\n", 0, nullptr},
        {"[a] \n", 0, nullptr},
        {"[a]\r\n", 0, nullptr},
        {"[a\n", 0, nullptr},
        {"a=1\n", 0, nullptr},
        {"\n", 0, nullptr},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.line);
        size_t cb = strlen(row.line);
        EXPECT_EQ(KAVCIFileIsSection(row.line, cb) != 0, row.head != 0);
        if (row.name != nullptr) {
            EXPECT_EQ(KAVCIFileMatchSection(row.line, cb, row.name), 1);
            // The name has to match whole. For "[last]" both "lastx" and "ast" must fail, and for
            // "[[x]" the name is "[x", so a plain "x" must fail too.
            std::string longer = std::string(row.name) + "x";
            EXPECT_EQ(KAVCIFileMatchSection(row.line, cb, longer.c_str()), 0);
            EXPECT_EQ(KAVCIFileMatchSection(row.line, cb, std::string(row.name).substr(1).c_str()),
                      0);
        } else {
            // Several of these lines contain "[a" or "[a]", so "a" is the name a careless match
            // would accept.
            EXPECT_EQ(KAVCIFileMatchSection(row.line, cb, "a"), 0);
        }
    }
    // The length bounds the line: a head followed by more bytes in the buffer.
    EXPECT_EQ(KAVCIFileIsSection("[a]\nb=1\n", 4), 1);
    // Three bytes cover "[ab", which has no closing bracket within the length. A match that read
    // on or compared just a prefix would go wrong here.
    EXPECT_EQ(KAVCIFileMatchSection("[ab]\n", 3, "a"), 0);
}

// ---- Writers ----

struct WriteCase {
    // One row of the writer table: the file before, the call, and the exact bytes afterwards.
    // Comparing the whole file shows damage to lines the call had no business with.
    const char *name;
    const char *content;  // nullptr: no file
    std::function<int(const char *path)> call;
    // Success differs by function. Setting, adding or removing a section returns 1 when the file
    // was written, and 0 when an add finds the section present or a removal finds none.
    // KAVCFileSetSectionValue returns 0 on success.
    int result;
    const char *after;  // nullptr: no file afterwards
    int code;           // error state afterwards; 0: not checked
};

// A null format gives plain "key=value" lines, as the rows that pass none show. The 0 is the
// reserved argument, and any row that needs another value there has to call the function itself.
int Set(const char *p, const char *sec,
        std::initializer_list<std::pair<const char *, const char *>> kv,
        const char *fmt = nullptr) {
    Hash h = MakeHash(kv);
    return KAVCFileSetSection(p, sec, 0, h.get(), fmt);
}
int Add(const char *p, const char *sec,
        std::initializer_list<std::pair<const char *, const char *>> kv,
        const char *fmt = "%s=%s\n") {
    Hash h = MakeHash(kv);
    return KAVCFileAddSection(p, sec, h.get(), fmt);
}

// Setting a section makes the hash its full set of keys, while setting one value leaves the other
// keys alone. Lines that are not keys survive both. Where a key has several lines, the first is
// rewritten and the rest go: k=1, j=2, k=3 with k set to 4 becomes k=4, j=2.
const WriteCase kWriteCases[] = {
    {"section written back unchanged keeps every byte", kBase,
     [](const char *p) {
         // Both sections are read and written back, one with the format spelled out and one with
         // the default. Equality with kBase then shows that the two formats agree and that the
         // last line, "c=3", does not gain a newline when nothing changed.
         Hash h(KAVCSzHashAlloc(8));
         KAVCSzHash *hp = h.get();
         KAVCFileGetSection(p, "s1", &hp);
         int rc = KAVCFileSetSection(p, "s1", 0, hp, "%s=%s\n");
         Hash h2(KAVCSzHashAlloc(8));
         KAVCSzHash *hp2 = h2.get();
         KAVCFileGetSection(p, "s2", &hp2);
         // Each write returns 1, so the expected sum is 2.
         return rc + KAVCFileSetSection(p, "s2", 0, hp2, nullptr);
     },
     2, kBase, 0},
    {"set replaces key lines in place, comments stay, new keys after the last key", kBase,
     [](const char *p) {
         // The file's order wins over the hash's: b comes first in the hash, but a and b stay on
         // their own lines. The new key d goes right after b=20, ahead of the empty line that
         // closes the section.
         return Set(p, "s1", {{"b", "20"}, {"a", "10"}, {"d", "4"}});
     },
     1, "; leading comment\ntop=level\n[s1]\na=10\n# note\nb=20\nd=4\n\n[s2]\njunk line\nc=3", 0},
    {"set drops keys the hash lacks", kBase,
     [](const char *p) {
         // The hash is the whole new set of keys, so a=1 goes although nothing asked for its
         // removal. A caller who wants to keep it must read the section first.
         return Set(p, "s1", {{"b", "2"}});
     },
     1, "; leading comment\ntop=level\n[s1]\n# note\nb=2\n\n[s2]\njunk line\nc=3", 0},
    {"set with an empty hash keeps head and comments", kBase,
     [](const char *p) { return Set(p, "s1", {}); }, 1,
     "; leading comment\ntop=level\n[s1]\n# note\n\n[s2]\njunk line\nc=3", 0},
    {"set of the last section without newline", kBase,
     [](const char *p) {
         // "c=3" ends the file without a newline, so one has to be written before "e=5" or the two
         // would run together as one value.
         return Set(p, "s2", {{"c", "3"}, {"e", "5"}});
     },
     1, "; leading comment\ntop=level\n[s1]\na=1\n# note\nb=2\n\n[s2]\njunk line\nc=3\ne=5\n", 0},
    {"set of a section without key lines adds after the head", "[s]\n# c\n[t]\n",
     [](const char *p) {
         // With no key line to follow, the new key goes directly below the head and so ahead of
         // the comment.
         return Set(p, "s", {{"k", "v"}});
     },
     1, "[s]\nk=v\n# c\n[t]\n", 0},
    {"set of an absent section appends it", kBase,
     [](const char *p) {
         // The file ends in "c=3" without a newline. The append must end that line first, or
         // "[s3]" would become part of the value of c.
         return Set(p, "s3", {{"x", "1"}});
     },
     1, "; leading comment\ntop=level\n[s1]\na=1\n# note\nb=2\n\n[s2]\njunk line\nc=3\n[s3]\nx=1\n",
     0},
    {"set with a format of its own", "[s]\nk=1\n",
     [](const char *p) {
         // The format applies to the rewritten line as well as to the new one, so k=1 comes back
         // as k="2".
         return Set(p, "s", {{"k", "2"}, {"j", "3"}}, "%s=\"%s\"\n");
     },
     1, "[s]\nk=\"2\"\nj=\"3\"\n", 0},
    {"set creates a missing file", nullptr,
     [](const char *p) {
         return Set(p, "s", {{"k", "v"}});
     },
     1, "[s]\nk=v\n", 0},
    {"set value in place", kBase,
     [](const char *p) { return KAVCFileSetSectionValue(p, "s1", "a", "9"); }, 0,
     "; leading comment\ntop=level\n[s1]\na=9\n# note\nb=2\n\n[s2]\njunk line\nc=3", 0},
    {"set value of a new key goes after the last key", kBase,
     [](const char *p) { return KAVCFileSetSectionValue(p, "s1", "z", "9"); }, 0,
     "; leading comment\ntop=level\n[s1]\na=1\n# note\nb=2\nz=9\n\n[s2]\njunk line\nc=3", 0},
    {"set value keeps the other keys and the unknown lines", kBase,
     [](const char *p) { return KAVCFileSetSectionValue(p, "s2", "c", ""); }, 0,
     "; leading comment\ntop=level\n[s1]\na=1\n# note\nb=2\n\n[s2]\njunk line\nc=\n", 0},
    {"set value collapses duplicate key lines", "[s]\nk=1\nj=2\nk=3\n",
     [](const char *p) { return KAVCFileSetSectionValue(p, "s", "k", "4"); }, 0, "[s]\nk=4\nj=2\n",
     0},
    {"set value of an absent section appends it", "[a]\n",
     [](const char *p) { return KAVCFileSetSectionValue(p, "b", "hide", "true"); }, 0,
     "[a]\n[b]\nhide=true\n", 0},
    {"add appends after a last line without newline", kBase,
     [](const char *p) {
         return Add(p, "s3", {{"x", "1"}, {"y", "2"}});
     },
     1,
     "; leading comment\ntop=level\n[s1]\na=1\n# note\nb=2\n\n[s2]\njunk "
     "line\nc=3\n[s3]\nx=1\ny=2\n",
     0},
    {"add of a present section changes nothing", kBase,
     [](const char *p) {
         // A section already there is not an argument error: the result is 0 and not -1, the error
         // state says why, and the keys of s2 are not merged.
         return Add(p, "s2", {{"x", "1"}});
     },
     0, kBase, ERR_SECTION_EXISTS},
    {"add creates a missing file", nullptr,
     [](const char *p) {
         return Add(p, "s", {{"k", "v"}}, nullptr);
     },
     1, "[s]\nk=v\n", 0},
    {"add of a section without keys", "", [](const char *p) { return Add(p, "s", {}); }, 1, "[s]\n",
     0},
    {"remove a middle section", kBase, [](const char *p) { return KAVCFileRemoveSection(p, "s1"); },
     1, "; leading comment\ntop=level\n[s2]\njunk line\nc=3", 0},
    {"remove the last section", kBase, [](const char *p) { return KAVCFileRemoveSection(p, "s2"); },
     1, "; leading comment\ntop=level\n[s1]\na=1\n# note\nb=2\n\n", 0},
    {"remove takes every section of the name", "[a]\nx=1\n[b]\ny=2\n[a]\nz=3\n[a]\n",
     [](const char *p) { return KAVCFileRemoveSection(p, "a"); }, 1, "[b]\ny=2\n", 0},
    {"remove of an absent section", kBase,
     [](const char *p) { return KAVCFileRemoveSection(p, "s9"); }, 0, kBase, ERR_SECTION_NOT_FOUND},
    {"remove from a missing file", nullptr,
     [](const char *p) { return KAVCFileRemoveSection(p, "s1"); }, 0, nullptr, 0},
};

TEST_F(CoreFileTest, Writers) {
    for (const auto &row : kWriteCases) {
        SCOPED_TRACE(row.name);
        unlink(path_.c_str());
        // An empty string still creates a file, of length 0; only a null content means that there
        // is none.
        if (row.content != nullptr) WriteFile(path_, row.content);
        KAVCErrSetEx(0, "", 0);
        EXPECT_EQ(row.call(path_.c_str()), row.result);
        if (row.after == nullptr) {
            EXPECT_FALSE(Exists(path_));
        } else {
            EXPECT_EQ(ReadFile(path_), row.after);
        }
        if (row.code != 0) {
            EXPECT_EQ(KAVCErrGet(), row.code);
        }
        // The directory must hold the file alone, or nothing at all, so a temporary copy left
        // behind by any writer fails its row.
        EXPECT_EQ(ListDir(dir_),
                  row.after ? std::vector<std::string>{"f.conf"} : std::vector<std::string>{});
    }
}

// Texts that would read back as something else are refused and the file stays as it was.
TEST_F(CoreFileTest, UnsafeTextRefused) {
    using Call = std::function<int(const char *)>;
    // The good pair ok=1 comes along with the bad one. All pairs must be checked before anything
    // is written, since a writer that stopped at the bad pair could already have put the good one
    // in the file. Most rows use the section name "n", which kBase lacks, so the refusal cannot
    // come from a section that exists.
    auto add = [](const char *sec, const char *k, const char *v,
                  const char *fmt = nullptr) -> Call {
        return [=](const char *p) {
            Hash h = MakeHash({{"ok", "1"}, {k, v}});
            return KAVCFileAddSection(p, sec, h.get(), fmt);
        };
    };
    // These rows name s1, which exists, so the refusal has to come from the text and not from a
    // missing section.
    auto set = [](const char *sec, const char *k, const char *v,
                  const char *fmt = nullptr) -> Call {
        return [=](const char *p) {
            Hash h = MakeHash({{k, v}});
            return KAVCFileSetSection(p, sec, 0, h.get(), fmt);
        };
    };
    // The value "1\nb=3" shows the danger: written as it is, it would read back as a=1 followed by
    // a second key b.
    auto setValue = [](const char *sec, const char *k, const char *v) -> Call {
        return [=](const char *p) { return KAVCFileSetSectionValue(p, sec, k, v); };
    };
    const struct {
        const char *name;
        Call call;
    } rows[] = {
        {"add: empty section name", add("", "k", "v")},
        {"add: \"]\" in the name", add("a]\n[s1", "k", "v")},
        {"add: newline in the name", add("a\nb", "k", "v")},
        {"add: carriage return in the name", add("a\rb", "k", "v")},
        {"add: empty key", add("n", "", "v")},
        {"add: \"=\" in the key", add("n", "k=x", "v")},
        {"add: newline in the key", add("n", "k\nx", "v")},
        {"add: carriage return in the key", add("n", "k\r", "v")},
        {"add: key starting with \"[\"", add("n", "[k", "v")},
        {"add: key starting with \"#\"", add("n", "#k", "v")},
        {"add: key starting with \";\"", add("n", ";k", "v")},
        {"add: newline in the value", add("n", "k", "v\n[s1]\na=forged")},
        {"add: carriage return in the value", add("n", "k", "v\r")},
        {"add: format with another conversion", add("n", "k", "v", "%s=%d\n")},
        {"add: format with one %s", add("n", "k", "v", "%s=\n")},
        {"add: format without newline", add("n", "k", "v", "%s=%s")},
        {"add: format with a newline inside", add("n", "k", "v", "%s=\n%s\n")},
        {"add: format with three %s", add("n", "k", "v", "%s=%s%s\n")},
        {"add: format without \"=\" between the keys", add("n", "k", "v", "%s: %s\n")},
        {"add: format writing heads", add("n", "k", "v", "[%s=%s]\n")},
        {"set: \"]\" in the name", set("s1]", "k", "v")},
        {"set: empty key", set("s1", "", "v")},
        {"set: newline in the value", set("s1", "k", "v\n[x]")},
        {"set: bad format", set("s1", "k", "v", "%n%s%s\n")},
        {"set: reserved not 0",
         [](const char *p) {
             // The pair and the section are valid here, so the third argument is the one thing
             // left to refuse.
             Hash h = MakeHash({{"k", "v"}});
             return KAVCFileSetSection(p, "s1", 1, h.get(), nullptr);
         }},
        {"set value: newline in the name", setValue("s\n", "k", "v")},
        {"set value: \"=\" in the key", setValue("s1", "a=b", "v")},
        {"set value: newline in the value", setValue("s1", "a", "1\nb=3")},
        {"set value: carriage return in the value", setValue("s1", "a", "1\r")},
    };
    WriteFile(path_, kBase);
    // A successful write puts a new file at the path and so changes the inode. Comparing it
    // catches a replacement by identical bytes, which the content check would miss.
    ino_t before = Inode();
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        KAVCErrSetEx(0, "", 0);
        EXPECT_EQ(row.call(path_.c_str()), -1);
        EXPECT_EQ(KAVCErrGet(), ERR_BAD_ARGUMENT);
        EXPECT_EQ(ReadFile(path_), kBase);
        EXPECT_EQ(Inode(), before);  // not even rewritten
    }
    EXPECT_EQ(ListDir(dir_), std::vector<std::string>{"f.conf"});
}

// A link or a non-regular file at the path is never read through nor written over.
TEST_F(CoreFileTest, LinksAndOtherFilesRefused) {
    std::string target = dir_ + "/target";
    WriteFile(target, kBase);
    ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
    char buf[16];
    // Reading, setting and removing must each fail at the link itself. Had the link been followed,
    // the first would have returned 1, the length of a's value, and the other two would have
    // changed the target.
    EXPECT_EQ(KAVCFileGetSectionValue(path_.c_str(), "s1", "a", buf, sizeof buf), -1);
    EXPECT_EQ(KAVCFileSetSectionValue(path_.c_str(), "s1", "a", "5"), -1);
    EXPECT_EQ(KAVCFileRemoveSection(path_.c_str(), "s1"), -1);
    EXPECT_EQ(ReadFile(target), kBase);
    ASSERT_EQ(unlink(path_.c_str()), 0);

    // A plain open of a FIFO for reading blocks until a writer turns up, and none does here. The
    // readers and writers therefore have to find out the file type without waiting.
    ASSERT_EQ(mkfifo(path_.c_str(), 0644), 0);  // must not hang
    EXPECT_EQ(KAVCFileGetSectionValue(path_.c_str(), "s1", "a", buf, sizeof buf), -1);
    EXPECT_EQ(KAVCErrGet(), ERR_NOT_REGULAR_FILE);
    // The null hash does not matter here: the error expected is the one for the file type, not the
    // one for a bad argument.
    EXPECT_EQ(KAVCFileAddSection(path_.c_str(), "s", nullptr, nullptr), -1);
    EXPECT_EQ(KAVCErrGet(), ERR_NOT_REGULAR_FILE);
    ASSERT_EQ(unlink(path_.c_str()), 0);
    EXPECT_EQ(ListDir(dir_), std::vector<std::string>{"target"});
}

TEST_F(CoreFileTest, OwnerAndModeKeptNewFileModeFollowsUmask) {
    WriteFile(path_, kBase, 0640);
    // Neither id is the test's own, so the replacement has to hand the new file over explicitly.
    // Giving a file to another user needs root.
    ASSERT_EQ(chown(path_.c_str(), 1234, 5678), 0);
    ino_t before = Inode();
    ASSERT_EQ(KAVCFileSetSectionValue(path_.c_str(), "s1", "a", "7"), 0);
    struct stat st {};
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_NE(st.st_ino, before);  // a new file took the old one's place
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);

    std::string fresh = dir_ + "/new.conf";
    // The umask belongs to the whole process, so it is put back before the first assertion, which
    // could leave the test early. 027 takes the group's write bit and all bits of others from
    // 0644, which leaves 0640.
    mode_t old = umask(027);
    int rc = KAVCFileSetSectionValue(fresh.c_str(), "s", "k", "v");
    umask(old);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);  // 0644 less the umask
}

// A failure at any step of the replacement leaves the original byte for byte and no new
// file in the directory; the caller sees the failed step's errno.
TEST_F(CoreFileTest, FailedReplacementKeepsOriginal) {
    // In each row the nth call of the named function returns result and sets err. Creating the new
    // file is the second openat here, though it is the first when KAVCFileReplace is called
    // directly, so a change in how the writer opens the file moves that number. Running out of
    // space has a code of its own; the other errors share ERR_WRITE_FAILED.
    const struct {
        const char *name;
        const char *call;
        int nth;
        long result;
        int err;
        int code;
    } rows[] = {
        {"new file cannot be created", "openat", 2, -1, ENOSPC, ERR_NO_SPACE},
        {"short write, then no space", "write", 1, 7, ENOSPC, ERR_NO_SPACE},
        {"write fails", "write", 1, -1, EIO, ERR_WRITE_FAILED},
        {"owner cannot be given", "fchown", 1, -1, EPERM, ERR_WRITE_FAILED},
        {"mode cannot be given", "fchmod", 1, -1, EPERM, ERR_WRITE_FAILED},
        {"flush to disk fails", "fsync", 1, -1, EIO, ERR_WRITE_FAILED},
        {"rename fails", "renameat", 1, -1, EXDEV, ERR_WRITE_FAILED},
    };
    WriteFile(path_, kBase);
    // Another owner and mode, so that the new file needs both steps.
    ASSERT_EQ(chown(path_.c_str(), 1234, 5678), 0);
    ASSERT_EQ(chmod(path_.c_str(), 0640), 0);
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        fault::Scope scope;
        fault::Arm(row.call, row.nth, row.result, row.err);
        // Only the short write has a result that is not negative. Its first write reports 7 bytes,
        // so the writer must go on with the rest, and that second call then fails with ENOSPC.
        if (row.result >= 0)
            fault::Arm(row.call, row.nth + 1, -1, row.err);  // after the short write
        // Starting from 0 shows that the call itself set errno. It also means that the cleanup
        // after the failed step, such as removing the copy, must not overwrite the value.
        errno = 0;
        EXPECT_EQ(KAVCFileSetSectionValue(path_.c_str(), "s1", "a", "changed"), -1);
        EXPECT_EQ(errno, row.err);
        // Without this check a row could pass on some earlier failure without reaching the step it
        // is named after.
        EXPECT_GE(fault::Calls(row.call), row.nth);
        // The checks below read the file and list the directory, and must not run into a fault
        // still armed.
        fault::DisarmAll();
        EXPECT_EQ(KAVCErrGet(), row.code);
        EXPECT_EQ(ReadFile(path_), kBase);
        EXPECT_EQ(ListDir(dir_), std::vector<std::string>{"f.conf"});
    }
    // With the faults gone the same write goes through.
    ASSERT_EQ(KAVCFileSetSectionValue(path_.c_str(), "s1", "a", "changed"), 0);
    std::string expected = kBase;
    // The first "a=1" in kBase is the key line of s1, and 3 is its length.
    expected.replace(expected.find("a=1"), 3, "a=changed");
    EXPECT_EQ(ReadFile(path_), expected);
}

// A failed flush of the directory after the rename is reported: the new content is in
// place but may not survive a crash.
TEST_F(CoreFileTest, FailedDirectoryFlushReported) {
    WriteFile(path_, "[s]\nk=1\n");
    fault::Scope scope;
    // The first fsync is that of the new file and must succeed; the second is that of the
    // directory.
    fault::Arm("fsync", 2, -1, EIO);
    // KAVCFileReplace returns 1 for this case, but the section writer turns it into a failure.
    // After -1 a caller therefore cannot assume that the old content is still in place.
    EXPECT_EQ(KAVCFileSetSectionValue(path_.c_str(), "s", "k", "2"), -1);
    EXPECT_EQ(KAVCErrGet(), ERR_WRITE_FAILED);
    EXPECT_EQ(ReadFile(path_), "[s]\nk=2\n");
    EXPECT_EQ(ListDir(dir_), std::vector<std::string>{"f.conf"});
}

// A writer killed at random moments never leaves a partial file, and a reader running
// beside it always sees one complete version.
TEST_F(CoreFileTest, KilledWriterNeverLeavesPartialFile) {
    // Both versions have the same keys and the same length, 27,096 bytes, so a mix of the two
    // could not be told by its size. That is why whole contents are compared.
    auto version = [](char c) {
        std::string v = "[big]\n";
        for (int i = 0; i < 400; ++i)
            v += "key" + std::to_string(i) + "=" + std::string(60, c) + "\n";
        return v;
    };
    const std::string a = version('a'), b = version('b');
    WriteFile(path_, a);
    // The fixed seed repeats the same series of delays on each run; where a kill lands still
    // depends on scheduling.
    std::mt19937 rng(12345);
    for (int round = 0; round < 40; ++round) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The keys go in by the same order as in version(), and the file already has them, so
            // each write replaces lines in place and gives exactly one of the two versions.
            KAVCSzHash *h[2] = {KAVCSzHashAlloc(512), KAVCSzHashAlloc(512)};
            for (int k = 0; k < 400; ++k) {
                std::string key = "key" + std::to_string(k);
                KAVCSzHashSetValue(&h[0], key.c_str(), std::string(60, 'a').c_str());
                KAVCSzHashSetValue(&h[1], key.c_str(), std::string(60, 'b').c_str());
            }
            // The loop has no end, and the child leaves it only through SIGKILL. The index is a
            // truth value, so even rounds write the b version and odd ones the a version, and the
            // content changes from one write to the next.
            for (int i = 0;; ++i)
                KAVCFileSetSection(path_.c_str(), "big", 0, h[i % 2 == 0], nullptr);
        }
        auto until = std::chrono::steady_clock::now() +
                     std::chrono::microseconds(std::uniform_int_distribution<int>(200, 8000)(rng));
        // Reading goes on while the child writes. Each read must get one whole version, which
        // holds only if a replacement leaves the file already opened untouched.
        while (std::chrono::steady_clock::now() < until) {
            std::string seen = ReadFile(path_);
            ASSERT_TRUE(seen == a || seen == b) << "partial file while writing, " << seen.size();
        }
        kill(pid, SIGKILL);
        int status = 0;
        // Once the child has been reaped, no rename of its can follow, so the next read sees the
        // final state. The directory is not listed here: a writer killed between creating its copy
        // and the rename cannot remove it. The next round starts from whatever version is left.
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        std::string seen = ReadFile(path_);
        ASSERT_TRUE(seen == a || seen == b) << "partial file after kill, " << seen.size();
    }
}

// Sanitizers slow every byte the scan touches; the bound is for the plain build. The
// thread sanitizer's stage runs its suites side by side and has measured 50 ms here.
#if defined(__SANITIZE_THREAD__)
constexpr double kSlowdown = 40.0;
#elif defined(__SANITIZE_ADDRESS__)
// The factor multiplies the 5 ms limit of the enumeration test, which gives 50 ms here, 200 ms
// under the thread sanitizer and 5 ms in a plain build.
constexpr double kSlowdown = 10.0;
#else
constexpr double kSlowdown = 1.0;
#endif

// Comment lines of exactly `bytes` bytes (at least 2).
std::string CommentLines(size_t bytes) {
    std::string out;
    while (bytes > 0) {
        size_t line = std::min<size_t>(bytes, 100);
        // For 201 bytes the first line takes 100. A second line of 100 would leave 1, too little
        // for "#" and a newline, so it takes 99 and the last line is the 2 bytes "#\n".
        if (bytes - line == 1) --line;  // leave no 1-byte remainder
        out += '#';
        // The "#" and the newline are the two bytes taken off, so the line comes to exactly its
        // planned length. This is also why fewer than 2 bytes cannot be asked for: the subtraction
        // would wrap around.
        out.append(line - 2, 'c');
        out += '\n';
        bytes -= line;
    }
    return out;
}

// A single-section lookup reads large files in blocks; heads, near-misses, bodies and the
// end of the file fall on every offset around the first block boundaries.
TEST_F(CoreFileTest, LookupAgreesWhereverBlocksEnd) {
    const std::string name = "GMT-2024.01.01-00.00.00";
    auto get = [&](std::string *out) {
        // The hash gets its owner only after the call, which takes the pointer's address and may
        // change it.
        KAVCSzHash *hp = KAVCSzHashAlloc(8);
        int rc = KAVCFileGetSection(path_.c_str(), name.c_str(), &hp);
        Hash h(hp);
        *out = Dump(hp);
        return rc;
    };
    struct Layout {
        const char *what;
        std::function<std::string(size_t)> content;
        std::string want;  // the section's keys, as Dump shows them
    };
    const std::string head = "[" + name + "]";
    const Layout layouts[] = {
        {"head after filler, a near-miss before it",
         [&](size_t n) {
             // The false head starts at offset n and the true one 35 bytes later. The first has an
             // "x" after its bracket and the last a longer name, so a scan that compared only part
             // of a line at a block's end would return "decoy" or "other".
             return CommentLines(n) + head + "x\nk=decoy\n" + head + "\nk=v\nlast=1\n[" + name +
                    "next]\nk=other\n";
         },
         "k=v;last=1"},
        {"body across blocks, the next head after it",
         [&](size_t n) {
             // 38 bytes stand before the filler, so it ends at n + 38, from 10 bytes before the
             // block boundary to 86 after it. That moves both the last key and the head that
             // closes the section across the boundary. Section a has its own k, which must not be
             // returned.
             return "[a]\nk=0\n" + head + "\nk=v\n" + CommentLines(n) + "last=1\n[" + name +
                    "next]\nlast=2\n";
         },
         "k=v;last=1"},
        {"head at the end without a newline", [&](size_t n) { return CommentLines(n) + head; }, ""},
        {"last body line without a newline",
         [&](size_t n) { return CommentLines(n) + head + "\nk=v"; }, "k=v"},
    };
    for (const Layout &layout : layouts) {
        for (size_t block : {size_t{65536}, size_t{131072}}) {
            // A head is 25 bytes long, so 48 bytes to either side carry it from wholly before the
            // boundary to wholly after it, one byte at a time.
            for (size_t n = block - 48; n <= block + 48; ++n) {
                SCOPED_TRACE(std::string(layout.what) + ", filler " + std::to_string(n));
                WriteFile(path_, layout.content(n));
                std::string got;
                ASSERT_EQ(get(&got), 1);
                ASSERT_EQ(got, layout.want);
                char value[16] = {};
                const int rc =
                    KAVCFileGetSectionValue(path_.c_str(), name.c_str(), "k", value, sizeof(value));
                // The single-value lookup must agree with the section read. The layout whose head
                // ends the file has no keys, so there, and only there, it has to fail.
                ASSERT_EQ(rc >= 0, layout.want.rfind("k=v", 0) == 0);
            }
        }
    }
    // Only near-misses: not found, however the blocks fall.
    WriteFile(path_, CommentLines(65530) + head + "x\n" + CommentLines(65536) + "[" + name);
    std::string got;
    // The first near-miss starts at 65530 and lies across the boundary at 65536; the second ends
    // the file without its "]". The result is 0, for a section not found in a readable file, and
    // not the -1 of a missing one.
    EXPECT_EQ(get(&got), 0);
    EXPECT_EQ(KAVCErrGet(), ERR_SECTION_NOT_FOUND);
}

TEST_F(CoreFileTest, EnumOfTenThousandSectionsIsFast) {
    std::string content;
    for (int i = 0; i < 10000; ++i) {
        // Adding i to 100000 keeps the number at six digits, so all heads are equally long and the
        // last one ends in 109999.
        content += "[GMT-2024.01.01-00.00." + std::to_string(100000 + i) + "]\n";
        content += "hide=false\nlock=true\ndesc=\ntake-by=/usr/bin/tool\nsnap_size=123456\n";
    }
    WriteFile(path_, content);
    // The fastest of five runs counts, since other load on the machine can only add time.
    double best = 1e9;
    for (int run = 0; run < 5; ++run) {
        List l(KAVCSzListAlloc(512));
        KAVCSzList *lp = l.get();
        // The list is allocated before the clock starts and its last entry is checked after it
        // stops, so the time covers the enumeration alone.
        auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(KAVCFileEnumSection(path_.c_str(), &lp), 10000);
        auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
        EXPECT_STREQ(KAVCSzListGet(lp, 9999), "GMT-2024.01.01-00.00.109999");
    }
    EXPECT_LT(best, kSlowdown * 5.0) << "ms for 10,000 sections";
}

}  // namespace
