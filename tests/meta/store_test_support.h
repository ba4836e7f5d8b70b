// Helpers of the metadata-store suites (meta, list, attr): log lines with their line
// numbers blanked, a recognisable error state, hand-written metadata files and the
// contents of hashes and lists.
#ifndef STORE_TEST_SUPPORT_H
#define STORE_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <kavicore.h>
#include <kavistorage.h>
#include <kavitest.h>
#include <string.h>

#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace storetest {

using Pairs = std::map<std::string, std::string>;

constexpr char kMetaLockDir[] = "/run/lock/volumesnap/volumesnap_meta_lock";

// The captured log lines, every "module:LINE" shown as "module:#", a final newline dropped.
inline std::vector<std::string> Lines() {
    static const std::regex kLineNumber("([a-z_]+):[0-9]+");
    std::vector<std::string> lines;
    for (std::string line : kavitest::Log().Lines()) {
        while (!line.empty() && line.back() == '\n') line.pop_back();
        lines.push_back(std::regex_replace(line, kLineNumber, "$1:#"));
    }
    return lines;
}

// Lines() equals `expected`; an expected line ending in "*" matches by prefix.
inline void ExpectLines(const std::vector<std::string> &expected, const std::string &context = "") {
    std::vector<std::string> got = Lines();
    std::string all;
    for (const auto &line : got) all += "  " + line + "\n";
    ASSERT_EQ(got.size(), expected.size()) << context << "\nlog:\n" << all;
    for (size_t i = 0; i < got.size(); ++i) {
        const std::string &want = expected[i];
        if (!want.empty() && want.back() == '*') {
            EXPECT_EQ(got[i].substr(0, want.size() - 1), want.substr(0, want.size() - 1))
                << context << "\nlog:\n"
                << all;
        } else {
            EXPECT_EQ(got[i], want) << context << "\nlog:\n" << all;
        }
    }
}

// A code that no call sets: a call that sets nothing of its own leaves it in place, and a
// report's suffix then reads "[0x7777 sentinel:1]" ("sentinel:#" in Lines()).
constexpr int kSentinelCode = 0x7777;
constexpr char kSentinelSuffix[] = "[0x7777 sentinel:#]";
inline void SetSentinel() { KAVCErrSetEx(kSentinelCode, "sentinel", 1); }

// code 0: the sentinel is still there; otherwise `code` set by `module`.
inline ::testing::AssertionResult ErrorState(int code, const char *module) {
    int got = KAVCErrGet();
    const char *file = KAVCErrorGetFile();
    bool ok = code == 0 ? got == kSentinelCode && strcmp(file, "sentinel") == 0
                        : got == code && strcmp(file, module) == 0;
    if (ok) return ::testing::AssertionSuccess();
    char buf[128];
    snprintf(buf, sizeof(buf), "error state 0x%04X %s:%d", got, file, KAVCErrorGetLine());
    return ::testing::AssertionFailure() << buf;
}

// Whatever the platform may have left, the module under test set no code of its own.
inline ::testing::AssertionResult NoCodeFrom(const char *module) {
    if (strcmp(KAVCErrorGetFile(), module) != 0) return ::testing::AssertionSuccess();
    char buf[128];
    snprintf(buf, sizeof(buf), "error state 0x%04X %s:%d", KAVCErrGet(), KAVCErrorGetFile(),
             KAVCErrorGetLine());
    return ::testing::AssertionFailure() << buf;
}

// The error state's line equals the line number of the last captured log line: the code
// was set by that very report.
inline ::testing::AssertionResult SetByLastReport() {
    std::vector<std::string> lines = kavitest::Log().Lines();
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

// The snapshot directory as a subvolume (made by the platform, bypassing the library).
inline void MakeSnapDir(const kavitest::Volume &v) {
    if (!kavitest::Exists(v.snapDir())) {
        ASSERT_EQ(KAVIBtrfsCreateSubVol(v.snapDir().c_str()), 0);
    }
}

// A metadata file written by hand in a snapshot directory subvolume.
inline void WriteMeta(const kavitest::Volume &v, const std::string &content) {
    MakeSnapDir(v);
    kavitest::WriteFile(v.metaPath(), content);
}

inline Pairs Contents(const KAVCSzHash *hash) {
    Pairs pairs;
    KAVCSzList *keys = KAVCSzListAlloc(64);
    if (!keys) return pairs;
    KAVCSzHashEnumKey(hash, &keys);
    for (int i = 0; i < keys->nItem; ++i) {
        const char *key = KAVCSzListGet(keys, i);
        pairs[key] = KAVCSzHashGetValue(hash, key);
    }
    KAVCSzListFree(keys);
    return pairs;
}

struct HashFree {
    void operator()(KAVCSzHash *p) const { KAVCSzHashFree(p); }
};
struct ListFree {
    void operator()(KAVCSzList *p) const { KAVCSzListFree(p); }
};
using Hash = std::unique_ptr<KAVCSzHash, HashFree>;
using List = std::unique_ptr<KAVCSzList, ListFree>;

// A new hash holding `pairs` in the order given.
inline Hash MakeHash(const std::vector<std::pair<std::string, std::string>> &pairs) {
    KAVCSzHash *hash = KAVCSzHashAlloc(64);
    for (const auto &[key, value] : pairs) KAVCSzHashSetValue(&hash, key.c_str(), value.c_str());
    return Hash(hash);
}

inline std::vector<std::string> Items(const KAVCSzList *list) {
    std::vector<std::string> items;
    for (int i = 0; i < list->nItem; ++i) items.emplace_back(KAVCSzListGet(list, i));
    return items;
}

}  // namespace storetest

#endif  // STORE_TEST_SUPPORT_H
