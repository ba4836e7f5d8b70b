/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Snapshot names of the retention suites: the library's name of a UTC moment.
#ifndef KAVI_TESTS_RETENTION_NAMES_H
#define KAVI_TESTS_RETENTION_NAMES_H

#include <time.h>

#include <string>

inline std::string NameOf(time_t t) {
    struct tm tm;
    gmtime_r(&t, &tm);
    char buf[64];
    strftime(buf, sizeof(buf), "GMT-%Y.%m.%d-%H.%M.%S", &tm);
    return buf;
}

#endif  // KAVI_TESTS_RETENTION_NAMES_H
