// SPDX-License-Identifier: LGPL-2.1-or-later
// The appliance's event log: one line per entry, appended with a single write(2) to a file
// opened O_APPEND, so entries of concurrent writers (threads or processes) never
// interleave. The texts are made single-line before they are written. A failure leaves
// the file as it was (but for a short write on a full disk) and only reports.
#include <errno.h>
#include <fcntl.h>
#include <kavistorage.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "event_log_common.h"

namespace {

// A field of the line: tabs and line breaks would split the entry.
void AppendField(std::string *pLine, const char *szText) {
    *pLine += '\t';
    if (szText == nullptr) return;
    for (const char *p = szText; *p != '\0'; ++p) {
        *pLine += (*p == '\t' || *p == '\n' || *p == '\r') ? ' ' : *p;
    }
}

// The calling program's short name, as argv[0] gave it; the kernel's name as fallback.
std::string ProgramName() {
    if (program_invocation_short_name != nullptr && program_invocation_short_name[0] != '\0') {
        return program_invocation_short_name;
    }
    std::string name;
    const int fd = open("/proc/self/comm", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char buf[64];
        const ssize_t n = read(fd, buf, sizeof(buf));
        if (n > 0) name.assign(buf, static_cast<size_t>(n));
        close(fd);
    }
    while (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}

// One entry's line: UTC time, level, event code, the texts and the program; "" when the
// clock cannot be read (reported).
std::string FormatEntry(int iLevel, unsigned int uEvent, const char *szArg1, const char *szArg2,
                        const char *szArg3, const char *szArg4) {
    struct timespec now;
    struct tm utc;
    char head[96];
    clock_gettime(CLOCK_REALTIME, &now);
    if (gmtime_r(&now.tv_sec, &utc) == nullptr) {
        SDK_FAIL(ERR_SYSTEM);
        return "";
    }
    size_t n = strftime(head, sizeof(head), "%Y-%m-%dT%H:%M:%SZ", &utc);
    snprintf(head + n, sizeof(head) - n, "\t%d\t0x%08X", iLevel, uEvent);

    std::string line(head);
    AppendField(&line, szArg1);
    AppendField(&line, szArg2);
    const std::string program = ProgramName();
    AppendField(&line, program.c_str());
    // Further texts, when a caller gives them, follow the fixed fields.
    if (szArg3 != nullptr) AppendField(&line, szArg3);
    if (szArg4 != nullptr) AppendField(&line, szArg4);
    line += '\n';
    return line;
}

// Appends the line to the log in one write: 0 or -1 (reported).
int WriteEntry(const std::string &line) {
    // O_NONBLOCK: a FIFO planted at the path must not hang the caller; O_NOFOLLOW: nor
    // may a link redirect the write.
    const int fd =
        open(KAVI_EVENT_LOG_PATH,
             O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644);
    if (fd < 0) {
        SDK_FAIL(ERR_OPEN_FAILED);
        return -1;
    }
    int rc = 0;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        SDK_FAIL(ERR_ACCESS_FAILED);
        rc = -1;
    } else if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        SDK_FAIL(ERR_NOT_REGULAR_FILE);
        rc = -1;
    } else {
        ssize_t done;
        do {
            done = write(fd, line.data(), line.size());
        } while (done < 0 && errno == EINTR);
        if (done < 0) {
            SDK_FAIL(ERR_WRITE_FAILED);
            rc = -1;
        } else if (static_cast<size_t>(done) != line.size()) {
            // A second write could land after another writer's entry: report instead.
            errno = ENOSPC;
            SDK_FAIL(ERR_WRITE_FAILED);
            rc = -1;
        }
    }
    const int saved = errno;
    close(fd);
    errno = saved;
    return rc;
}

int Append(int iLevel, unsigned int uEvent, const char *szArg1, const char *szArg2,
           const char *szArg3, const char *szArg4) {
    const std::string line = FormatEntry(iLevel, uEvent, szArg1, szArg2, szArg3, szArg4);
    return line.empty() ? -1 : WriteEntry(line);
}

}  // namespace

extern "C" int KAVILogSet1(int iCategory, int iLevel, unsigned int uEvent, const char *szArg1,
                           const char *szArg2, const char *szArg3, const char *szArg4) {
    return kavi::sdk::Guard([&] { return Append(iLevel, uEvent, szArg1, szArg2, szArg3, szArg4); });
}
