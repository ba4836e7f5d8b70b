// SPDX-License-Identifier: LGPL-2.1-or-later
// Command execution without a shell. The child starts with stdin, stdout and stderr on
// /dev/null (its output must not mix with the caller's), every other descriptor closed
// (so it cannot keep a lock or a file of the caller open), default signal dispositions
// and an empty signal mask. posix_spawn keeps this safe in threaded callers.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "core_internal.h"

extern char **environ;

namespace {

constexpr char kModule[] = "exec";

struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    bool haveActions = false, haveAttr = false;

    int Init() {
        int rc = posix_spawn_file_actions_init(&actions);
        if (rc != 0) return rc;
        haveActions = true;
        if ((rc = posix_spawnattr_init(&attr)) != 0) return rc;
        haveAttr = true;
        if ((rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0)) ||
            (rc = posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0)) ||
            (rc = posix_spawn_file_actions_adddup2(&actions, 1, 2)) ||
            (rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3))) {
            return rc;
        }
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        if ((rc = posix_spawnattr_setsigmask(&attr, &none)) ||
            (rc = posix_spawnattr_setsigdefault(&attr, &all)) ||
            (rc =
                 posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF))) {
            return rc;
        }
        return 0;
    }
    ~SpawnSetup() {
        if (haveActions) posix_spawn_file_actions_destroy(&actions);
        if (haveAttr) posix_spawnattr_destroy(&attr);
    }
};

}  // namespace

extern "C" {

int KAVCExecv(const char *szProgram, char *const rgszArgv[], int iFlags) {
    CORE_CHECK(szProgram != nullptr && *szProgram != '\0' && rgszArgv != nullptr, -1);
    SpawnSetup setup;
    int rc = setup.Init();
    if (rc != 0) {
        errno = rc;
        CORE_FAIL(rc == ENOMEM ? ERR_OUT_OF_MEMORY : ERR_EXEC_FAILED);
        return -1;
    }
    pid_t pid = -1;
    rc = posix_spawn(&pid, szProgram, &setup.actions, &setup.attr, rgszArgv, environ);
    if (rc != 0) {  // includes a program that is missing or cannot be executed
        errno = rc;
        CORE_FAIL(ERR_EXEC_FAILED);
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            CORE_FAIL(ERR_EXEC_FAILED);
            return -1;
        }
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
    CORE_FAIL(ERR_EXEC_FAILED);
    return -1;
}

}  // extern "C"
