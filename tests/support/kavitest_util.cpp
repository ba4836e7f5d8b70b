// SPDX-License-Identifier: LGPL-2.1-or-later
#include "kavitest_util.h"

#include <kavistorage.h>
#include <stdio.h>
#include <string.h>

#include <regex>

namespace kavitest {

// ---- Log lines ----

std::vector<std::string> LogLines() {
    // The report's prefix "MODULE:LINE " and the error-state suffixes "[0xCODE MODULE:LINE]";
    // other numbers after a colon ("errno:2") are part of the text.
    static const std::regex kLineNumber("(^|\\[0x[0-9A-F]+ )([a-z_]+):[0-9]+");
    std::vector<std::string> lines;
    for (std::string line : Log().Lines()) {
        while (!line.empty() && line.back() == '\n') line.pop_back();
        // Numbers become '#', so expected lines outlive edits that move code: "snap:42 failed
        // [0x0100 core:7]" turns into "snap:# failed [0x0100 core:#]". $1 puts back the text
        // matched before the module name.
        lines.push_back(std::regex_replace(line, kLineNumber, "$1$2:#"));
    }
    return lines;
}

std::string Indented(const std::vector<std::string> &lines) {
    std::string all;
    for (const auto &line : lines) all += "  " + line + "\n";
    return all;
}

void ExpectLines(const std::vector<std::string> &expected, const std::string &context) {
    // The log is read once, so each message below shows the same lines that were compared.
    const std::vector<std::string> got = LogLines();
    const std::string all = Indented(got);
    // Must be fatal, since the loop indexes both vectors by the same i. It returns from this
    // function only; the calling test goes on.
    ASSERT_EQ(got.size(), expected.size()) << context << "\nlog:\n" << all;
    for (size_t i = 0; i < got.size(); ++i) {
        const std::string &want = expected[i];
        // A trailing '*' compares just the text before it: "snap:# open*" accepts a line starting
        // with "snap:# open", and "*" alone accepts any line.
        if (!want.empty() && want.back() == '*') {
            EXPECT_EQ(got[i].substr(0, want.size() - 1), want.substr(0, want.size() - 1))
                << context << "\nlog:\n"
                << all;
        } else {
            EXPECT_EQ(got[i], want) << context << "\nlog:\n" << all;
        }
    }
}

// ---- Error state ----

namespace {

::testing::AssertionResult Unexpected(int code, const char *module) {
    char buf[192];
    snprintf(buf, sizeof(buf), "error state 0x%04X %s:%d, wanted 0x%04X %s", KAVCErrGet(),
             KAVCErrorGetFile(), KAVCErrorGetLine(), code, module);
    return ::testing::AssertionFailure() << buf;
}

}  // namespace

// Call it before the code under test: a call that leaves the error state alone then leaves these
// three values, which SentinelKept() looks for.
void SetSentinel() { KAVCErrSetEx(kSentinelCode, "sentinel", 1); }

bool SentinelKept() {
    return KAVCErrGet() == kSentinelCode && strcmp(KAVCErrorGetFile(), "sentinel") == 0 &&
           KAVCErrorGetLine() == 1;
}

::testing::AssertionResult ErrorIs(int code, const char *module) {
    if (KAVCErrGet() == code && strcmp(KAVCErrorGetFile(), module) == 0) {
        return ::testing::AssertionSuccess();
    }
    return Unexpected(code, module);
}

::testing::AssertionResult ErrorState(int code, const char *module) {
    // Code 0 means the call must not have touched the error state, which holds only if
    // SetSentinel() ran before it; `module` is then unused.
    if (code != 0) return ErrorIs(code, module);
    if (SentinelKept()) return ::testing::AssertionSuccess();
    return Unexpected(kSentinelCode, "sentinel");
}

::testing::AssertionResult NoCodeFrom(const char *module) {
    // Looks at the module alone: any code passes as long as another module set it.
    if (strcmp(KAVCErrorGetFile(), module) != 0) return ::testing::AssertionSuccess();
    char buf[128];
    snprintf(buf, sizeof(buf), "error state 0x%04X %s:%d", KAVCErrGet(), KAVCErrorGetFile(),
             KAVCErrorGetLine());
    return ::testing::AssertionFailure() << buf;
}

::testing::AssertionResult SetByLastReport() {
    // Takes the raw lines, because LogLines() has already replaced the number needed here by '#'.
    const std::vector<std::string> lines = Log().Lines();
    if (lines.empty()) return ::testing::AssertionFailure() << "no log line";
    std::smatch m;
    static const std::regex kPrefix("^[a-z_]+:([0-9]+) ");
    if (!std::regex_search(lines.back(), m, kPrefix)) {
        return ::testing::AssertionFailure() << "no prefix in " << lines.back();
    }
    if (std::stoi(m[1]) == KAVCErrorGetLine()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "error line " << KAVCErrorGetLine() << ", report " << lines.back();
}

void ExpectRefused(int rc, const char *module, const char *condition, const std::string &context) {
    EXPECT_EQ(rc, -1) << context;
    EXPECT_TRUE(ErrorState(ERR_BAD_ARGUMENT, module)) << context;
    // A null condition stands for a refusal that logs nothing.
    if (condition == nullptr) {
        ExpectLines({}, context);
        return;
    }
    // Compared letter by letter, so the spelling must stay as the log has it. Module "snap" and
    // condition "p" expect "snap:# Invaild Argument (p)=[0]".
    ExpectLines({std::string(module) + ":# Invaild Argument (" + condition + ")=[0]"}, context);
    EXPECT_TRUE(SetByLastReport()) << context;
}

// ---- Platform containers ----

Hash MakeHash(const std::vector<std::pair<std::string, std::string>> &pairs) {
    KAVCSzHash *hash = KAVCSzHashAlloc(16);
    // The call gets the address of the pointer and may change it, so the owning Hash is built only
    // after the last pair.
    for (const auto &[key, value] : pairs) KAVCSzHashSetValue(&hash, key.c_str(), value.c_str());
    return Hash(hash);
}

Hash MakeHash(std::initializer_list<std::pair<const char *, const char *>> pairs) {
    KAVCSzHash *hash = KAVCSzHashAlloc(16);
    for (const auto &[key, value] : pairs) KAVCSzHashSetValue(&hash, key, value);
    return Hash(hash);
}

List MakeList(const std::vector<std::string> &names) {
    KAVCSzList *list = KAVCSzListAlloc(1024);
    EXPECT_NE(list, nullptr);
    for (const auto &name : names) EXPECT_GE(KAVCSzListPush(&list, name.c_str()), 0);
    return List(list);
}

Pairs Contents(const KAVCSzHash *hash) {
    Pairs pairs;
    List keys(KAVCSzListAlloc(64));
    // Without a key list the result is empty, the same as for an empty hash.
    if (!keys) return pairs;
    KAVCSzHashEnumKey(hash, keys.address());
    for (int i = 0; i < keys->nItem; ++i) {
        const char *key = KAVCSzListGet(keys.get(), i);
        pairs[key] = KAVCSzHashGetValue(hash, key);
    }
    return pairs;
}

std::vector<int> Codes(const KAVCMResult *result) {
    std::vector<int> codes;
    const int n = KAVCMResultGetCount(result);
    for (int i = 0; i < n; ++i) {
        // If the lookup fails without writing a code, -1 is stored and later codes keep their
        // index.
        int code = -1;
        EXPECT_EQ(KAVCMResultGetCoreErrorByIndex(result, i, &code), 0);
        codes.push_back(code);
    }
    return codes;
}

// Gives "a=1;b=2" in the order the keys are enumerated, without sorting or escaping.
std::string Dump(const KAVCSzHash *hash) {
    List keys(KAVCSzListAlloc(16));
    KAVCSzHashEnumKey(hash, keys.address());
    std::string out;
    for (int i = 0; i < keys->nItem; ++i) {
        if (i > 0) out += ';';
        out += KAVCSzListGet(keys.get(), i);
        out += '=';
        out += KAVCSzHashGetValue(hash, KAVCSzListGet(keys.get(), i));
    }
    return out;
}

std::string Dump(const KAVCSzList *list) {
    std::string out;
    for (int i = 0; i < list->nItem; ++i) {
        if (i > 0) out += ',';
        out += KAVCSzListGet(list, i);
    }
    return out;
}

// ---- Files ----

unsigned ModeUnderUmask(unsigned mode) {
    // The umask can only be read by setting it, hence the second call to restore it. It belongs to
    // the whole process, so no other thread should create files meanwhile. 0666 under 022 gives
    // 0644.
    const mode_t old = umask(0);
    umask(old);
    return mode & ~static_cast<unsigned>(old);
}

unsigned ModeOf(const std::string &path) {
    struct stat st;
    // A missing file gives 0, the same as a file without any permission bits.
    if (lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

struct stat LStat(const std::string &path) {
    // Zeroed first, so a missing file gives a struct of zeros rather than stack contents.
    struct stat st {};
    lstat(path.c_str(), &st);
    return st;
}

// ---- Metadata files ----

void MakeSnapDir(const Volume &v) {
    if (!Exists(v.snapDir())) {
        // The assertion leaves only MakeSnapDir; WriteMeta still goes on to WriteFile, which
        // reports its own failure when the directory is missing.
        ASSERT_EQ(KAVIBtrfsCreateSubVol(v.snapDir().c_str()), 0);
    }
}

void WriteMeta(const Volume &v, const std::string &content) {
    MakeSnapDir(v);
    WriteFile(v.metaPath(), content);
}

}  // namespace kavitest
