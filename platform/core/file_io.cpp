// SPDX-License-Identifier: LGPL-2.1-or-later
// Whole-file reading and atomic replacement. The run-time files live in world-writable
// directories, so nothing here follows a symbolic link at the final path component, and
// every descriptor is close-on-exec so that no child of the caller inherits one.
#include "file_io.h"

#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "core_internal.h"

namespace kavi::core {

namespace {

constexpr int kReplaceAttempts = 64;

int WriteCode(int err) {
    return (err == ENOSPC || err == EDQUOT) ? ERR_NO_SPACE : ERR_WRITE_FAILED;
}

// A name for the new file next to the original: base + "." + six characters, kept within
// NAME_MAX. Uniqueness comes from O_EXCL; the characters only make a clash unlikely.
std::string TempName(const char *base) {
    static constexpr char kChars[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local uint64_t counter = 0;
    // Asked once per thread: a child after fork keeps its parent's value, which only makes
    // a clash (answered by O_EXCL) a little likelier.
    thread_local const uint64_t pid = static_cast<uint64_t>(getpid());
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t x = static_cast<uint64_t>(ts.tv_nsec) ^ (static_cast<uint64_t>(ts.tv_sec) << 30) ^
                 (pid << 40) ^ (++counter * 0x9E3779B97F4A7C15ull);
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    std::string name(std::string_view(base).substr(0, 248));
    name.push_back('.');
    for (int i = 0; i < 6; ++i) {
        name.push_back(kChars[x % 62]);
        x /= 62;
    }
    return name;
}

}  // namespace

int OpenForRead(int dirFd, const char *name, Fd &out, struct stat *pStat, const char *szModule,
                bool followLink) {
    const char *kModule = szModule;
    int fd = openat(dirFd, name,
                    O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (followLink ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        if (errno == ENOENT) return 0;
        CORE_FAIL(ERR_OPEN_FAILED);
        return -1;
    }
    out.reset(fd);
    if (fstat(fd, pStat) != 0) {
        CORE_FAIL(ERR_READ_FAILED);
        return -1;
    }
    if (!S_ISREG(pStat->st_mode)) {
        CORE_FAIL(ERR_NOT_REGULAR_FILE);
        return -1;
    }
    return 1;
}

ssize_t ReadSome(int fd, char *buf, size_t cb, const char *szModule) {
    const char *kModule = szModule;
    for (;;) {
        ssize_t n = read(fd, buf, cb);
        if (n >= 0) return n;
        if (errno != EINTR) {
            CORE_FAIL(ERR_READ_FAILED);
            return -1;
        }
    }
}

int ReadWhole(int dirFd, const char *name, FileBuffer &out, struct stat *pStat,
              const char *szModule, bool followLink) {
    Fd file;
    struct stat st {};
    int opened = OpenForRead(dirFd, name, file, &st, szModule, followLink);
    if (opened <= 0) return opened;
    const int fd = file.get();
    size_t cap = static_cast<size_t>(st.st_size) + 1;
    auto data = std::make_unique_for_overwrite<char[]>(cap);
    size_t size = 0;
    for (;;) {
        ssize_t n = ReadSome(fd, data.get() + size, cap - size, szModule);
        if (n < 0) return -1;
        if (n == 0) break;
        size += static_cast<size_t>(n);
        // A short read that reached the size fstat gave is the end: one read suffices.
        if (size == static_cast<size_t>(st.st_size) && size < cap) break;
        if (size == cap) {  // grew meanwhile
            size_t bigger = cap * 2;
            auto more = std::make_unique_for_overwrite<char[]>(bigger);
            std::copy(data.get(), data.get() + size, more.get());
            data = std::move(more);
            cap = bigger;
        }
    }
    out.data = std::move(data);
    out.size = size;
    if (pStat != nullptr) *pStat = st;
    return 1;
}

int DirOf::Open(const char *szPath, const char *szModule) {
    const char *kModule = szModule;
    std::string_view path(szPath);
    size_t slash = path.rfind('/');
    std::string dir;
    if (slash == std::string_view::npos) {
        dir = ".";
        base_.assign(path);
    } else {
        dir.assign(path.substr(0, slash == 0 ? 1 : slash));
        base_.assign(path.substr(slash + 1));
    }
    CORE_CHECK(!base_.empty() && base_ != "." && base_ != "..", -1);
    fd_.reset(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd_) {
        CORE_FAIL(ERR_OPEN_FAILED);
        return -1;
    }
    return 0;
}

namespace {

// Creates the new file beside the original under a fresh temporary name (O_EXCL, retried
// on a clash); its descriptor, or -1 with errno set.
int CreateTemp(const DirOf &dir, bool replacing, std::string *tmp) {
    int fd = -1;
    for (int attempt = 0; attempt < kReplaceAttempts && fd < 0; ++attempt) {
        std::string name = TempName(dir.base());
        fd = openat(dir.fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                    replacing ? 0600 : 0644);
        if (fd >= 0) *tmp = std::move(name);
        if (fd < 0 && errno != EEXIST) break;
    }
    return fd;
}

// Writes all of content; false with errno set (EIO for a write that made no progress).
bool WriteAll(int fd, std::string_view content, KAVCReplaceReport &report) {
    const char *p = content.data();
    size_t left = content.size();
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
        report.cbWritten += static_cast<size_t>(n);
    }
    return true;
}

// Gives the new file the owner and mode of the one it replaces (false, errno set, when it
// cannot). One look at what the creation gave spares the changes that are already so: a
// file of our own user and group with the mode 0600 of the creation, such as the delete-lock
// file, needs none. The owner goes first, since a change of owner clears set-id bits.
bool TakeOwnerAndMode(int fd, const struct stat &old) {
    struct stat made {};
    if (fstat(fd, &made) != 0) return false;
    const bool sameOwner = made.st_uid == old.st_uid && made.st_gid == old.st_gid;
    if (!sameOwner && fchown(fd, old.st_uid, old.st_gid) != 0) return false;
    const mode_t mode = old.st_mode & 07777;
    if (sameOwner && (made.st_mode & 07777) == mode) return true;
    return fchmod(fd, mode) == 0;
}

}  // namespace

int ReplaceFile(const DirOf &dir, std::string_view content, const struct stat *pOld,
                const char *szModule, bool syncDir, KAVCReplaceReport *pReport, bool exactName) {
    const char *kModule = szModule;
    KAVCReplaceReport ignored{};
    KAVCReplaceReport &report = pReport != nullptr ? *pReport : ignored;
    report = KAVCReplaceReport{KAVC_REPLACE_DONE, 0, 0};
    std::string tmp;
    int fd = -1;
    // From here every failure closes and removes the new file (once there is one), records
    // the step, and keeps the failed step's errno for the caller.
    auto fail = [&](int step, int code, int line) {
        report.iStep = step;
        report.iErrno = errno;
        Fail(code, kModule, line);
        ErrnoKeeper keep;
        if (fd >= 0) close(fd);
        if (!tmp.empty()) unlinkat(dir.fd(), tmp.c_str(), 0);
        return -1;
    };
    if (exactName && strlen(dir.base()) + 7 > NAME_MAX) {
        errno = ENAMETOOLONG;
        return fail(KAVC_REPLACE_CREATE, ERR_CREATE_FAILED, __LINE__);
    }
    fd = CreateTemp(dir, pOld != nullptr, &tmp);
    if (fd < 0) {
        return fail(KAVC_REPLACE_CREATE,
                    errno == ENOSPC || errno == EDQUOT ? ERR_NO_SPACE : ERR_CREATE_FAILED,
                    __LINE__);
    }
    if (!WriteAll(fd, content, report)) return fail(KAVC_REPLACE_WRITE, WriteCode(errno), __LINE__);
    if (pOld != nullptr && !TakeOwnerAndMode(fd, *pOld)) {
        return fail(KAVC_REPLACE_SYNC, ERR_WRITE_FAILED, __LINE__);
    }
    if (fsync(fd) != 0) return fail(KAVC_REPLACE_SYNC, WriteCode(errno), __LINE__);
    int rc = close(fd);
    fd = -1;
    if (rc != 0 && errno != EINTR) return fail(KAVC_REPLACE_CLOSE, WriteCode(errno), __LINE__);
    if (renameat(dir.fd(), tmp.c_str(), dir.fd(), dir.base()) != 0) {
        return fail(KAVC_REPLACE_RENAME, WriteCode(errno), __LINE__);
    }
    // The new content is in place; without this the rename itself may not survive a crash.
    if (syncDir && fsync(dir.fd()) != 0) {
        report.iStep = KAVC_REPLACE_DIR_SYNC;
        report.iErrno = errno;
        CORE_FAIL(ERR_WRITE_FAILED);
        return -1;
    }
    return 0;
}

}  // namespace kavi::core

extern "C" int KAVCFileReplace(const char *szPath, const void *pData, size_t cbData,
                               const struct stat *pOld, KAVCReplaceReport *pReport) {
    constexpr char kModule[] = "file_io";
    if (pReport != nullptr) *pReport = KAVCReplaceReport{KAVC_REPLACE_DONE, 0, 0};
    CORE_CHECK(szPath != nullptr && (pData != nullptr || cbData == 0) && pOld != nullptr, -1);
    return kavi::core::Guard(kModule, -1, [&] {
        kavi::core::DirOf dir;
        if (dir.Open(szPath, kModule) < 0) {
            if (pReport != nullptr) *pReport = KAVCReplaceReport{KAVC_REPLACE_CREATE, errno, 0};
            return -1;
        }
        std::string_view content(static_cast<const char *>(pData), cbData);
        KAVCReplaceReport report{};
        int rc = kavi::core::ReplaceFile(dir, content, pOld, kModule, true, &report, true);
        if (pReport != nullptr) *pReport = report;
        if (rc == 0) return 0;
        return report.iStep == KAVC_REPLACE_DIR_SYNC ? 1 : -1;
    });
}
