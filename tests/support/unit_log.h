/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The system log of a unit test: the test program defines syslog and its relatives, so the
// lines the code under test writes (compiled in, or from a shared library it links) are kept
// here instead of reaching the machine's log. A unit test can then check its log lines, and
// running the fast tests on a laptop leaves nothing in its journal.
#ifndef KAVITEST_UNIT_LOG_H
#define KAVITEST_UNIT_LOG_H

#include <string>
#include <vector>

namespace kavitest::unit {

// The lines logged since the last ClearLog, in order (any thread).
std::vector<std::string> LogLines();
void ClearLog();
// Whether a line holds `text`.
bool LogHolds(const std::string &text);

}  // namespace kavitest::unit

#endif  // KAVITEST_UNIT_LOG_H
