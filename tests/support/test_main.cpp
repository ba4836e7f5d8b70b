// SPDX-License-Identifier: LGPL-2.1-or-later
// The main of every suite: inside the sandbox it owns /dev/log for the whole run, so each
// test sees the system-log lines of every process in the sandbox.
#include <cstdio>
#include <cstring>
#include <string>

#include "kavitest.h"

int main(int argc, char **argv) {
    // A death test's child runs this main again; it must leave the parent's socket alone.
    bool deathTestChild = false;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--gtest_internal_run_death_test", 31) == 0)
            deathTestChild = true;
    ::testing::InitGoogleTest(&argc, argv);
    if (kavitest::InSandbox() && !deathTestChild) {
        std::string error;
        if (!kavitest::StartLogCapture(&error)) {
            std::fprintf(stderr, "cannot capture the system log: %s\n", error.c_str());
            return 1;
        }
    }
    int rc = RUN_ALL_TESTS();
    kavitest::StopLogCapture();
    return rc;
}
