// File locks: flock on an open file description of our own, so a lock excludes other
// threads of this process as well as other processes (POSIX record locks would not), and
// the descriptor is close-on-exec so that no child keeps a lock after its holder let go.
// A contended request polls with LOCK_NB against a CLOCK_MONOTONIC deadline: a library
// cannot bound a blocking flock without signals.
//
// The handle is the descriptor. Handles are registered while held so that a stale or
// repeated unlock is refused instead of closing a descriptor that now belongs to someone
// else.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <unordered_set>

#include "core_internal.h"

namespace {

constexpr char kModule[] = "file_lock";
constexpr long kFirstWaitNs = 1'000'000;     // 1 ms
constexpr long kLongestWaitNs = 50'000'000;  // 50 ms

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
    int fd = open(szPath, O_RDWR | O_CREAT | kFlags, 0644);
    if (fd < 0 && (errno == EACCES || errno == EROFS)) {
        fd = open(szPath, O_RDONLY | kFlags);  // another user's lock file: flock needs no write
    }
    return fd;
}

}  // namespace

extern "C" {

int KAVCFileLockTimeByFile(const char *szPath, int blWrite, int iSeconds, int *pHandle) {
    if (szPath == nullptr || *szPath == '\0' || pHandle == nullptr) {
        CORE_ERR(ERR_BAD_ARGUMENT);
        return 0;
    }
    return kavicore::Guarded(kModule, 0, [&] {
        int fd = OpenLockFile(szPath);
        if (fd < 0) {
            CORE_ERR(ERR_LOCK_FAILED);
            return 0;
        }
        auto fail = [&](int code, int line) {
            kavicore::SetError(code, kModule, line);
            kavicore::ErrnoKeeper keep;
            close(fd);
            return 0;
        };
        struct stat st {};
        if (fstat(fd, &st) != 0) return fail(ERR_LOCK_FAILED, __LINE__);
        if (!S_ISREG(st.st_mode)) {
            errno = EINVAL;
            return fail(ERR_LOCK_FAILED, __LINE__);
        }
        int op = (blWrite ? LOCK_EX : LOCK_SH) | LOCK_NB;
        long long deadline =
            NowNs() + static_cast<long long>(iSeconds > 0 ? iSeconds : 0) * 1'000'000'000LL;
        long long wait = kFirstWaitNs;
        for (;;) {
            if (flock(fd, op) == 0) break;
            if (errno == EINTR) continue;
            if (errno != EWOULDBLOCK) return fail(ERR_LOCK_FAILED, __LINE__);
            long long left = deadline - NowNs();
            if (left <= 0) {
                errno = EWOULDBLOCK;
                return fail(ERR_LOCK_TIMEOUT, __LINE__);
            }
            SleepNs(wait < left ? wait : left);
            wait = wait * 2 < kLongestWaitNs ? wait * 2 : kLongestWaitNs;
        }
        try {
            std::lock_guard<std::mutex> guard(g_heldMutex);
            g_held.insert(fd);
        } catch (...) {
            close(fd);
            throw;
        }
        *pHandle = fd;
        return 1;
    });
}

int KAVCFileUnlockByFile(int iHandle) {
    {
        std::lock_guard<std::mutex> guard(g_heldMutex);
        if (iHandle < 0 || g_held.erase(iHandle) == 0) {
            CORE_ERR(ERR_BAD_ARGUMENT);
            return 0;
        }
    }
    int ok = flock(iHandle, LOCK_UN) == 0;
    if (!ok) CORE_ERR(ERR_LOCK_FAILED);
    // Closing drops the lock in any case: the description is ours alone.
    if (close(iHandle) != 0 && errno != EINTR) {
        CORE_ERR(ERR_LOCK_FAILED);
        ok = 0;
    }
    return ok;
}

}  // extern "C"
