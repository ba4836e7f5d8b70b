// SPDX-License-Identifier: LGPL-2.1-or-later
// The system log of a unit test (see unit_log.h). glibc's fortified callers reach
// __syslog_chk and __vsyslog_chk, the rest syslog and vsyslog: all four are caught.
#include "unit_log.h"

#include <stdarg.h>
#include <stdio.h>
#include <syslog.h>

#include <mutex>

namespace kavitest::unit {
namespace {

std::mutex &Mutex() {
    static std::mutex m;
    return m;
}
std::vector<std::string> &Lines() {
    static std::vector<std::string> lines;
    return lines;
}

void Keep(const char *format, va_list ap) {
    char line[4096];
    vsnprintf(line, sizeof line, format, ap);
    std::lock_guard<std::mutex> lock(Mutex());
    Lines().emplace_back(line);
}

}  // namespace

std::vector<std::string> LogLines() {
    std::lock_guard<std::mutex> lock(Mutex());
    return Lines();
}

void ClearLog() {
    std::lock_guard<std::mutex> lock(Mutex());
    Lines().clear();
}

bool LogHolds(const std::string &text) {
    for (const std::string &line : LogLines())
        if (line.find(text) != std::string::npos) return true;
    return false;
}

}  // namespace kavitest::unit

extern "C" {

void openlog(const char *, int, int) {}
void closelog() {}
void vsyslog(int, const char *format, va_list ap) { kavitest::unit::Keep(format, ap); }
void syslog(int priority, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    vsyslog(priority, format, ap);
    va_end(ap);
}
void __vsyslog_chk(int priority, int, const char *format, va_list ap) {
    vsyslog(priority, format, ap);
}
void __syslog_chk(int priority, int, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    vsyslog(priority, format, ap);
    va_end(ap);
}

}  // extern "C"
