// The argument-check frame, report lines, bounded formatting and the metadata-lock
// holder shared by every module of the library.
#include "snapshot_common.h"

#include <kavivolumesnapshot.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>

namespace snapshot {

namespace {
// Turns a failed argument check into an error state plus -1, builds log lines and other text in
// bounded buffers, and ties a volume's metadata lock to an object. Text that does not fit is cut.
// A failed unlock goes through the same report path, under the line that took the lock.
constexpr size_t kReportMax = 8192;
}

// szCondition may be null when blLogged is false, since only the logged branch reads it.
int ArgumentFailed(const char *szModule, int iLine, const char *szCondition, bool blLogged) {
    if (blLogged)
        syslog(LOG_ERR, "%s:%d Invaild Argument (%s)=[%d]\n", szModule, iLine, szCondition, 0);
    KAVCErrSetEx(ERR_BAD_ARGUMENT, szModule, iLine);
    return -1;
}

void Report(const char *szModule, int iLine, bool blErrSuffix, const char *szFormat, ...) {
    char szLine[kReportMax];
    int n = snprintf(szLine, sizeof(szLine), "%s:%d ", szModule, iLine);
    if (n < 0) n = 0;
    // snprintf returns the length it wanted, not what it wrote, so a result of 9000 is brought
    // down to 8191 to keep the next write inside the buffer.
    size_t used =
        static_cast<size_t>(n) < sizeof(szLine) ? static_cast<size_t>(n) : sizeof(szLine) - 1;
    va_list ap;
    va_start(ap, szFormat);
    // glibc's printf family expands %m like syslog does.
    int m = vsnprintf(szLine + used, sizeof(szLine) - used, szFormat, ap);
    va_end(ap);
    if (m > 0) used += static_cast<size_t>(m);
    // With a 20-byte prefix and 9000 bytes of text, used drops from 9020 to 8191; one byte is then
    // left and the suffix is cut away entirely.
    if (used >= sizeof(szLine)) used = sizeof(szLine) - 1;
    if (blErrSuffix) {
        snprintf(szLine + used, sizeof(szLine) - used, "[0x%04X %s:%d]", KAVCErrGet(),
                 KAVCErrorGetFile(), KAVCErrorGetLine());
    }
    // Passed as an argument, so a percent sign in the finished text is not read as a format.
    syslog(LOG_ERR, "%s", szLine);
}

bool IsSafeName(const char *szName) {
    if (!szName || !*szName) return false;
    if (!strcmp(szName, ".") || !strcmp(szName, "..")) return false;
    if (strchr(szName, '/')) return false;
    return strlen(szName) <= 255;
}

bool IsSectionName(const char *szName) { return szName && *szName && !strpbrk(szName, "]\r\n"); }

void FormatInto(char *szBuf, size_t cbBuf, const char *szFormat, ...) {
    if (!szBuf || cbBuf == 0) return;
    va_list ap;
    va_start(ap, szFormat);
    vsnprintf(szBuf, cbBuf, szFormat, ap);
    va_end(ap);
}

void AppendInto(char *szBuf, size_t cbBuf, const char *szFormat, ...) {
    if (!szBuf || cbBuf == 0) return;
    size_t used = strnlen(szBuf, cbBuf);
    // No terminator within cbBuf: the buffer is left as it is.
    if (used >= cbBuf) return;
    va_list ap;
    va_start(ap, szFormat);
    vsnprintf(szBuf + used, cbBuf - used, szFormat, ap);
    va_end(ap);
}

int MetaLock::acquire(bool blWrite, int iLine) {
    // Gives up a lock still held, as its handle would be overwritten below.
    release();
    asked_ = true;
    line_ = iLine;
    handle_ = KAVIVolumeSnapLockMetaFile(vol_, blWrite ? 1 : 0);
    return handle_;
}

void MetaLock::release() {
    if (handle_ == -1) return;
    // Cleared before the unlock, so a later release, such as the destructor's, does nothing even
    // if this one fails.
    int handle = std::exchange(handle_, -1);
    if (KAVCFileUnlockByFile(handle) == 0) {
        // Reads module_ and vol_ through the caller's pointers, which must therefore outlive the
        // lock.
        Report(module_, line_, true, "fail to KAVCFileUnlockByFile of volume(%s) metadata", vol_);
    }
}

}  // namespace snapshot
