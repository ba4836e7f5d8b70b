// SPDX-License-Identifier: LGPL-2.1-or-later
// Command execution without a shell, through the child-process holder. The child starts
// with stdin, stdout and stderr on /dev/null (its output must not mix with the caller's),
// every other descriptor closed (so it cannot keep a lock or a file of the caller open),
// default signal dispositions and an empty signal mask. posix_spawn keeps this safe in
// threaded callers.
#include <cerrno>
#include <kavicore.hpp>

#include "core_internal.h"

namespace {

constexpr char kModule[] = "exec";

}  // namespace

extern "C" {

int KAVCExecv(const char *szProgram, char *const rgszArgv[], int iFlags) {
    CORE_CHECK(szProgram != nullptr && *szProgram != '\0' && rgszArgv != nullptr, -1);
    kavi::core::Child child;
    if (!child.spawn(szProgram, rgszArgv)) {  // includes a program missing or not executable
        CORE_FAIL(errno == ENOMEM ? ERR_OUT_OF_MEMORY : ERR_EXEC_FAILED);
        return -1;
    }
    if (child.wait()) return 0;
    CORE_FAIL(ERR_EXEC_FAILED);
    return -1;
}

}  // extern "C"
