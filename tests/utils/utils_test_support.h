// Helpers shared by the snapshot_utils suite: log lines with their line numbers
// blanked, the thread's error state, a sentinel error and file-mode checks.
#ifndef UTILS_TEST_SUPPORT_H
#define UTILS_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <kavicore.h>

#include <string>
#include <vector>

namespace utilstest {

// The captured log lines with every "module:LINE" shown as "module:#" and a trailing
// newline dropped, so that a test can compare whole lines.
std::vector<std::string> Lines();
// Compares Lines() with `expected`; an expected line ending in "*" matches by prefix.
void ExpectLines(const std::vector<std::string> &expected, const std::string &context = "");

// A recognisable error state: a call that sets no code of its own leaves it in place.
constexpr int kSentinelCode = 0x7777;
void SetSentinel();
bool ErrorIs(int code, const char *module = "snapshot_utils");
bool SentinelKept();
// code 0: the sentinel is still there; otherwise `code` set by snapshot_utils.
::testing::AssertionResult ErrorState(int code);

// 0777 (or another mode) as mkdir makes it under the process umask.
unsigned ModeUnderUmask(unsigned mode);
unsigned ModeOf(const std::string &path);  // permission bits, 0 when absent

}  // namespace utilstest

#endif  // UTILS_TEST_SUPPORT_H
