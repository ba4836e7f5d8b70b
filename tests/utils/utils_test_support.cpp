/*
 * Makes a library's log and error state comparable in tests. Captured log lines have their
 * changeable line numbers blanked before ExpectLines matches them one by one. For errors, a test
 * calls SetSentinel, then the function under test, then ErrorState, which tells an untouched state
 * from a newly set code.
 */
#include "utils_test_support.h"

#include <ctype.h>
#include <gtest/gtest.h>
#include <kavitest.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

namespace utilstest {

namespace {

// "module:LINE" -> "module:#" for the modules that report here.
std::string BlankLineNumbers(const std::string &line) {
    // "snapshot_utils:214 failed" becomes "snapshot_utils:# failed", while "pid:12" stays, its
    // word not being one of those below.
    std::string out;
    size_t i = 0;
    while (i < line.size()) {
        out += line[i];
        if (line[i] == ':' && i + 1 < line.size() &&
            isdigit(static_cast<unsigned char>(line[i + 1]))) {
            size_t start = i;
            while (start > 0 && (islower(static_cast<unsigned char>(line[start - 1])) ||
                                 line[start - 1] == '_')) {
                --start;
            }
            std::string word = line.substr(start, i - start);
            if (word.rfind("snapshot_", 0) == 0 || word == "sentinel" || word == "fault") {
                out += '#';
                // Leaves i just past the digits, so the continue must skip the increment at the
                // end of the loop.
                ++i;
                while (i < line.size() && isdigit(static_cast<unsigned char>(line[i]))) ++i;
                continue;
            }
        }
        ++i;
    }
    return out;
}

}  // namespace

std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    for (std::string line : kavitest::Log().Lines()) {
        while (!line.empty() && line.back() == '\n') line.pop_back();
        lines.push_back(BlankLineNumbers(line));
    }
    return lines;
}

void ExpectLines(const std::vector<std::string> &expected, const std::string &context) {
    std::vector<std::string> got = Lines();
    std::string all;
    for (const auto &line : got) all += "  " + line + "\n";
    // Stops this function only, not the calling test; the loop below needs equal sizes.
    ASSERT_EQ(got.size(), expected.size()) << context << "\nlog:\n" << all;
    for (size_t i = 0; i < got.size(); ++i) {
        const std::string &want = expected[i];
        // "abc*" compares three characters, and "*" alone matches any line.
        if (!want.empty() && want.back() == '*') {
            EXPECT_EQ(got[i].substr(0, want.size() - 1), want.substr(0, want.size() - 1))
                << context << "\nlog:\n"
                << all;
        } else {
            EXPECT_EQ(got[i], want) << context << "\nlog:\n" << all;
        }
    }
}

void SetSentinel() { KAVCErrSetEx(kSentinelCode, "sentinel", 1); }

bool ErrorIs(int code, const char *module) {
    return KAVCErrGet() == code && strcmp(KAVCErrorGetFile(), module) == 0;
}

bool SentinelKept() { return ErrorIs(kSentinelCode, "sentinel") && KAVCErrorGetLine() == 1; }

::testing::AssertionResult ErrorState(int code) {
    // Code 0 means untouched: a call that cleared the error state fails too.
    bool ok = code == 0 ? SentinelKept() : ErrorIs(code);
    if (ok) return ::testing::AssertionSuccess();
    char got[128];
    snprintf(got, sizeof(got), "error state 0x%04X %s:%d, wanted 0x%04X", KAVCErrGet(),
             KAVCErrorGetFile(), KAVCErrorGetLine(), code == 0 ? kSentinelCode : code);
    return ::testing::AssertionFailure() << got;
}

unsigned ModeUnderUmask(unsigned mode) {
    // The umask can be read only by setting it, so it is put back at once. 0777 under 022 gives
    // 0755.
    mode_t old = umask(0);
    umask(old);
    return mode & ~static_cast<unsigned>(old);
}

unsigned ModeOf(const std::string &path) {
    struct stat st;
    // A symbolic link is judged itself, not its target.
    if (lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

}  // namespace utilstest
