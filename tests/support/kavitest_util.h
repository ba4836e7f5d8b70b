/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Helpers the suites share beyond the sandbox: captured log lines compared whole, a
// recognisable error state, platform containers built from and read into standard ones,
// file modes and hand-written metadata files.
#ifndef KAVITEST_UTIL_H
#define KAVITEST_UTIL_H

#include <gtest/gtest.h>
#include <kavicore.h>
#include <sys/stat.h>

#include <initializer_list>
#include <kavicore.hpp>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kavitest.h"

namespace kavitest {

// ---- Log lines ----

// The captured log lines with the reporting line numbers blanked ("module:LINE " at the
// start and "[0xCODE module:LINE]" suffixes read "module:# " and "[0xCODE module:#]") and
// a final newline dropped.
std::vector<std::string> LogLines();
// The lines, one per row and indented, for failure messages.
std::string Indented(const std::vector<std::string> &lines);
// LogLines() equals `expected`; an expected line ending in "*" matches by prefix.
void ExpectLines(const std::vector<std::string> &expected, const std::string &context = "");

// ---- Error state ----

// A code that no call sets: a call that sets nothing of its own leaves it in place, and a
// report's suffix then reads "[0x7777 sentinel:1]" ("sentinel:#" in LogLines()).
constexpr int kSentinelCode = 0x7777;
constexpr char kSentinelSuffix[] = "[0x7777 sentinel:#]";
void SetSentinel();
bool SentinelKept();
// `code` set by `module`.
::testing::AssertionResult ErrorIs(int code, const char *module);
// code 0: the sentinel is still there; otherwise `code` set by `module`.
::testing::AssertionResult ErrorState(int code, const char *module);
// Whatever the platform may have left, the module under test set no code of its own.
::testing::AssertionResult NoCodeFrom(const char *module);
// The error state's line equals the line number of the last captured log line: the code
// was set by that very report.
::testing::AssertionResult SetByLastReport();
// What a refused argument leaves after a call that gave `rc`: -1, ERR_BAD_ARGUMENT set by
// `module` and, unless the check is a silent one (`condition` null), the one line
// "MODULE:# Invaild Argument (CONDITION)=[0]" from the report that set the code. Clear the
// log and set the sentinel before the call.
void ExpectRefused(int rc, const char *module, const char *condition, const std::string &context);

// ---- Platform containers ----

// The holders of every C++ caller (kavicore.hpp).
using kavi::core::Hash;
using kavi::core::Items;
using kavi::core::List;
using kavi::core::MResult;
using Pairs = std::map<std::string, std::string>;

// A new hash holding the pairs in the order given.
Hash MakeHash(const std::vector<std::pair<std::string, std::string>> &pairs);
Hash MakeHash(std::initializer_list<std::pair<const char *, const char *>> pairs);
// A new list holding the names in the order given (failures are test failures).
List MakeList(const std::vector<std::string> &names);
Pairs Contents(const KAVCSzHash *hash);
// The core error code of every position of a multi-result.
std::vector<int> Codes(const KAVCMResult *result);
std::string Dump(const KAVCSzHash *hash);  // "k=v;k=v" in enumeration order
std::string Dump(const KAVCSzList *list);  // "a,b,c"

// ---- Files ----

// A mode (0777...) as mkdir or open make it under the process umask.
unsigned ModeUnderUmask(unsigned mode);
unsigned ModeOf(const std::string &path);    // permission bits, 0 when absent
struct stat LStat(const std::string &path);  // all zero when absent

// ---- Metadata files ----

constexpr char kMetaLockDir[] = "/run/lock/volumesnap/volumesnap_meta_lock";
// The snapshot directory as a subvolume (made by the platform, bypassing the library).
void MakeSnapDir(const Volume &v);
// A metadata file written by hand in a snapshot directory subvolume.
void WriteMeta(const Volume &v, const std::string &content);

}  // namespace kavitest

#endif  // KAVITEST_UTIL_H
