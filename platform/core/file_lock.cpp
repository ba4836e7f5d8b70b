// SPDX-License-Identifier: LGPL-2.1-or-later
// File locks: flock on an open file description of our own, so a lock excludes other
// threads of this process as well as other processes (POSIX record locks would not), and
// the descriptor is close-on-exec so that no child keeps a lock after its holder let go.
// A contended request polls with LOCK_NB against a CLOCK_MONOTONIC deadline: a library
// cannot bound a blocking flock without signals.
//
// flock needs no write access, so anyone who can open a lock file can hold its lock for as
// long as they like. A lock file is therefore used only when it is a regular file of the
// effective user that nobody else may open (mode 0600). One with another owner or wider
// modes is replaced by a fresh 0600 file, under its own exclusive lock so that no holder
// of the old file is cut off; its old openers then lock a file nobody uses. Every grant
// is checked afterwards: a lock on a file that no longer stands at the path guards
// nothing, and the request starts over. A writer locks exclusively whatever it finds, so it
// takes the lock before it looks, and one look after the grant does both jobs.
//
// The handle is the descriptor. Handles are registered while held so that a stale or
// repeated unlock is refused instead of closing a descriptor that now belongs to someone
// else.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <unordered_set>

#include "core_internal.h"
#include "file_io.h"

namespace {

constexpr char kModule[] = "file_lock";
constexpr long kFirstWaitNs = 1'000'000;     // 1 ms
constexpr long kLongestWaitNs = 50'000'000;  // 50 ms
constexpr mode_t kLockMode = 0600;
// Files found replaced or untrusted in a row before a request gives up: only someone who
// keeps replacing the file can cause more than one or two.
constexpr int kMaxAttempts = 16;

std::mutex g_heldMutex;
std::unordered_set<int> g_held;

long long NowNs() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec;
}

void SleepNs(long long ns) {
    struct timespec ts {
        static_cast<time_t>(ns / 1'000'000'000LL), static_cast<long>(ns % 1'000'000'000LL)
    };
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

int OpenLockFile(const char *szPath) {
    constexpr int kFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    int fd = open(szPath, O_RDWR | O_CREAT | kFlags, kLockMode);
    if (fd < 0 && (errno == EACCES || errno == EROFS)) {
        fd = open(szPath, O_RDONLY | kFlags);  // not writable: looked at, then refused or replaced
    }
    return fd;
}

// Ours alone: owned by the effective user (or root, whom nobody else can act for; asked
// first, it spares root's callers a system call), and neither group nor others may open it.
bool Trusted(const struct stat &st) {
    return (st.st_uid == 0 || st.st_uid == geteuid()) && (st.st_mode & 077) == 0;
}

bool SameFile(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Takes the lock before the deadline: 0 granted, -1 failed (errno EWOULDBLOCK: time ran out).
int LockUntil(int fd, int op, long long deadline) {
    long long wait = kFirstWaitNs;
    for (;;) {
        if (flock(fd, op | LOCK_NB) == 0) return 0;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return -1;
        long long left = deadline - NowNs();
        if (left <= 0) {
            errno = EWOULDBLOCK;
            return -1;
        }
        SleepNs(wait < left ? wait : left);
        wait = wait * 2 < kLongestWaitNs ? wait * 2 : kLongestWaitNs;
    }
}

// Puts a fresh 0600 file of ours at szPath in place of `old`, whose exclusive lock the
// caller holds. The rename is atomic: the path never lacks a file.
bool ReplaceLockFile(const char *szPath, const struct stat &old) {
    std::string tmp = std::string(szPath) + ".XXXXXX";
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    kavi::core::Fd fresh(fd);
    if (fchmod(fd, kLockMode) != 0 || rename(tmp.c_str(), szPath) != 0) {
        kavi::core::ErrnoKeeper keep;
        unlink(tmp.c_str());
        return false;
    }
    syslog(LOG_ERR, "%s:%d replaced lock file [%s]: owner %u mode %04o let others open it", kModule,
           __LINE__, szPath, static_cast<unsigned>(old.st_uid),
           static_cast<unsigned>(old.st_mode & 07777));
    return true;
}

// One attempt at the lock of the file at szPath: kGranted with *pHandle set, kFailed with the
// error state set, or kAgain when the file was replaced meanwhile or was one we replaced.
enum class Attempt { kGranted, kFailed, kAgain };

// Takes the lock before the deadline: false with the error state set.
bool Take(int fd, int op, long long deadline) {
    if (LockUntil(fd, op, deadline) == 0) return true;
    CORE_FAIL(errno == EWOULDBLOCK ? ERR_LOCK_TIMEOUT : ERR_LOCK_FAILED);
    return false;
}

Attempt LockOnce(const char *szPath, int blWrite, long long deadline, int *pHandle) {
    kavi::core::Fd file(OpenLockFile(szPath));
    const int fd = file.get();
    if (fd < 0) {
        CORE_FAIL(ERR_LOCK_FAILED);
        return Attempt::kFailed;
    }
    // A writer holds the lock alone whatever the file turns out to be, so it takes the lock
    // first and looks once: what it sees then judges the file and shows it still linked.
    if (blWrite && !Take(fd, LOCK_EX, deadline)) return Attempt::kFailed;
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        CORE_FAIL(ERR_LOCK_FAILED);
        return Attempt::kFailed;
    }
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        CORE_FAIL(ERR_LOCK_FAILED);
        return Attempt::kFailed;
    }
    const bool trusted = Trusted(st);
    // Nobody else can have opened a file of ours with no bits for others: a mode the umask
    // narrowed further is simply set right.
    if (trusted && (st.st_mode & 07777) != kLockMode && fchmod(fd, kLockMode) != 0) {
        CORE_FAIL(ERR_LOCK_FAILED);
        return Attempt::kFailed;
    }
    if (!blWrite && !Take(fd, trusted ? LOCK_SH : LOCK_EX, deadline)) return Attempt::kFailed;
    // A file removed or replaced meanwhile guards nothing. Only root can do that to a file of
    // ours, which then has no link left; a file we are about to replace is compared with what
    // stands at the path.
    struct stat now = st;
    if (trusted ? (!blWrite && fstat(fd, &now) != 0) || now.st_nlink == 0
                : fstatat(AT_FDCWD, szPath, &now, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(now, st))
        return Attempt::kAgain;
    if (!trusted) {
        if (ReplaceLockFile(szPath, st)) return Attempt::kAgain;
        CORE_FAIL(ERR_LOCK_FAILED);
        return Attempt::kFailed;
    }
    {
        std::lock_guard<std::mutex> guard(g_heldMutex);
        g_held.insert(fd);
    }
    *pHandle = file.release();
    return Attempt::kGranted;
}

}  // namespace

extern "C" {

int KAVCFileLockTimeByFile(const char *szPath, int blWrite, int iSeconds, int *pHandle) {
    CORE_CHECK(szPath != nullptr && *szPath != '\0' && pHandle != nullptr, 0);
    return kavi::core::Guard(kModule, 0, [&] {
        const long long deadline =
            NowNs() + static_cast<long long>(iSeconds > 0 ? iSeconds : 0) * 1'000'000'000LL;
        for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
            switch (LockOnce(szPath, blWrite, deadline, pHandle)) {
                case Attempt::kGranted:
                    return 1;
                case Attempt::kFailed:
                    return 0;
                case Attempt::kAgain:
                    break;
            }
        }
        errno = EAGAIN;
        CORE_FAIL(ERR_LOCK_FAILED);
        return 0;
    });
}

int KAVCFileUnlockByFile(int iHandle) {
    {
        std::lock_guard<std::mutex> guard(g_heldMutex);
        if (iHandle < 0 || g_held.erase(iHandle) == 0) {
            CORE_FAIL(ERR_BAD_ARGUMENT);
            return 0;
        }
    }
    int ok = flock(iHandle, LOCK_UN) == 0;
    if (!ok) CORE_FAIL(ERR_LOCK_FAILED);
    // Closing drops the lock in any case: the description is ours alone.
    if (close(iHandle) != 0 && errno != EINTR) {
        CORE_FAIL(ERR_LOCK_FAILED);
        ok = 0;
    }
    return ok;
}

}  // extern "C"
