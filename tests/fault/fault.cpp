// SPDX-License-Identifier: LGPL-2.1-or-later
// Fault interposers. The test program exports (-rdynamic) a definition of every name in
// the list below; the dynamic linker binds the libraries' calls to them, and each one
// forwards to the next definition (the real one) unless a fault is armed.
//
// These run before main, inside libc and on any thread: no allocation, no locks, no
// static constructors (the table is constant-initialised), errno untouched on the way
// through.
#undef _FORTIFY_SOURCE
#include "fault.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <kavicore.h>
#include <kavistorage.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <type_traits>

// Every interposed name, once. Adding one: a line here and one definition below.
#define FAULT_NAMES(X)                \
    X(open)                           \
    X(open64)                         \
    X(openat)                         \
    X(openat64)                       \
    X(write)                          \
    X(fsync)                          \
    X(fdatasync)                      \
    X(rename)                         \
    X(renameat)                       \
    X(fwrite)                         \
    X(fflush)                         \
    X(fchown)                         \
    X(fchmod)                         \
    X(mkstemp)                        \
    X(mkstemp64)                      \
    X(mkostemp)                       \
    X(mkostemp64)                     \
    X(mkdir)                          \
    X(fopen)                          \
    X(getdelim)                       \
    X(time)                           \
    X(gmtime_r)                       \
    X(KAVIGetFSType)                  \
    X(KAVIBtrfsIsSubVol)              \
    X(KAVIBtrfsCreateSubVol)          \
    X(KAVIBtrfsReadOnlySnapshotTake)  \
    X(KAVIBtrfsDeleteSubVol)          \
    X(KAVIBtrfsSubvolReadOnlySet)     \
    X(KAVIBtrfsSubvolHideAttrSet)     \
    X(KAVIBtrfsSubvolHideAttrGet)     \
    X(KAVISnapFillSubvolInfoWithPath) \
    X(VolumePathParseEx)              \
    X(KAVILogSet1)                    \
    X(KAVILogGetLatest)               \
    X(KAVCFileLockTimeByFile)         \
    X(KAVCFileUnlockByFile)           \
    X(KAVCFileEnumSection)            \
    X(KAVCFileGetSection)             \
    X(KAVCFileGetSectionValue)        \
    X(KAVCFileAddSection)             \
    X(KAVCFileAddSectionEx)           \
    X(KAVCFileGetSectionsValue)       \
    X(KAVCFileSetSection)             \
    X(KAVCFileSetSectionValue)        \
    X(KAVCFileRemoveSection)          \
    X(KAVCFileUpdateSection)          \
    X(KAVCSzHashSetValue)             \
    X(KAVCSzHashEnumKey)              \
    X(KAVCSzListAlloc)                \
    X(KAVCSzHashAlloc)                \
    X(KAVCSzListPush)                 \
    X(KAVCMResultAlloc)               \
    X(KAVCMResultInit)                \
    X(KAVCMResultSetCoreError)        \
    X(KAVCMResultGetCoreErrorByIndex) \
    X(KAVCExecv)                      \
    X(KAVCFileCheckDir)

namespace fault {
namespace {

enum Id {
#define FAULT_ID(n) k_##n,
    FAULT_NAMES(FAULT_ID)
#undef FAULT_ID
        kCount
};

constexpr int kSlots = 4;

// One armed fault. `first`..`last` are indexes of the counter it watches (the owner
// thread's or every thread's); last 0 means no end.
struct Slot {
    std::atomic<bool> active{false};
    std::atomic<bool> anyThread{false};
    std::atomic<long> first{0};
    std::atomic<long> last{0};
    std::atomic<long> result{0};
    std::atomic<int> err{0};
    std::atomic<int> code{0};
};

struct Entry {
    const char *name;
    std::atomic<void *> real{nullptr};
    std::atomic<void (*)()> after{nullptr};
    std::atomic<long> ownerCalls{0};
    std::atomic<long> allCalls{0};
    Slot slots[kSlots];
};

constinit Entry gEntries[kCount] = {
#define FAULT_ENTRY(n) {#n, {nullptr}, {nullptr}, {0}, {0}, {}},
    FAULT_NAMES(FAULT_ENTRY)
#undef FAULT_ENTRY
};

// The thread whose calls count for Arm and Calls.
constinit std::atomic<bool> gOwnerSet{false};
constinit std::atomic<pthread_t> gOwner{};

// Set while dlsym runs on this thread: should it call back into an interposed libc
// function, that call goes straight to the kernel.
constinit thread_local bool tResolving = false;

struct Hit {
    bool fail;
    long result;
    int err;
    int code;
};

void Die(const char *what, const char *name) {
    // Raw writes: stdio may be the very thing under test.
    const char *parts[] = {"fault: ", what, " \"", name, "\"\n"};
    for (const char *p : parts) syscall(SYS_write, 2, p, strlen(p));
    abort();
}

bool OnOwner() {
    return gOwnerSet.load(std::memory_order_acquire) &&
           pthread_equal(pthread_self(), gOwner.load(std::memory_order_relaxed));
}

Hit Enter(Id id) {
    Entry &e = gEntries[id];
    const long own = OnOwner() ? e.ownerCalls.fetch_add(1, std::memory_order_relaxed) + 1 : 0;
    const long all = e.allCalls.fetch_add(1, std::memory_order_relaxed) + 1;
    for (Slot &s : e.slots) {
        if (!s.active.load(std::memory_order_acquire)) continue;
        const long idx = s.anyThread.load(std::memory_order_relaxed) ? all : own;
        const long first = s.first.load(std::memory_order_relaxed);
        const long last = s.last.load(std::memory_order_relaxed);
        if (idx == 0 || idx < first || (last != 0 && idx > last)) continue;
        return {true, s.result.load(std::memory_order_relaxed),
                s.err.load(std::memory_order_relaxed), s.code.load(std::memory_order_relaxed)};
    }
    return {false, 0, 0, 0};
}

// The hook of After, once, on the owner thread; errno is the call's again afterwards.
void RunAfter(Id id) {
    if (!OnOwner()) return;
    void (*fn)() = gEntries[id].after.exchange(nullptr, std::memory_order_acq_rel);
    if (fn == nullptr) return;
    const int saved = errno;
    fn();
    errno = saved;
}

// The error state first: setting it may clobber errno.
void Fail(const Hit &h) {
    if (h.code != 0) KAVCErrSetEx(h.code, "fault", 0);
    errno = h.err;
}

template <typename R>
R FailValue(long result) {
    if constexpr (std::is_pointer_v<R>) {
        return nullptr;
    } else {
        return static_cast<R>(result);
    }
}

// The next definition of the name; nullptr only while dlsym itself is running here.
template <typename Fn>
Fn Real(Id id) {
    Entry &e = gEntries[id];
    void *p = e.real.load(std::memory_order_acquire);
    if (p == nullptr) {
        if (tResolving) return nullptr;
        const int saved = errno;
        tResolving = true;
        p = dlsym(RTLD_NEXT, e.name);
        tResolving = false;
        errno = saved;
        if (p == nullptr) Die("no next definition of", e.name);
        e.real.store(p, std::memory_order_release);
    }
    return reinterpret_cast<Fn>(p);
}

Entry &Find(const char *name) {
    for (Entry &e : gEntries) {
        if (strcmp(e.name, name) == 0) return e;
    }
    Die("cannot arm unknown call", name);
    __builtin_unreachable();
}

void TakeOwnership() {
    gOwner.store(pthread_self(), std::memory_order_relaxed);
    gOwnerSet.store(true, std::memory_order_release);
}

void ArmSlot(const char *name, int nth, long result, int err, int code, int count, bool anyThread) {
    TakeOwnership();
    Entry &e = Find(name);
    const long now = anyThread ? e.allCalls.load() : e.ownerCalls.load();
    Slot *free = nullptr;
    for (Slot &s : e.slots) {
        if (!s.active.load()) {
            free = &s;
            break;
        }
        // A window that has passed can be reused.
        const long seen = s.anyThread.load() ? e.allCalls.load() : e.ownerCalls.load();
        const long last = s.last.load();
        if (last != 0 && seen > last) {
            free = &s;
            break;
        }
    }
    if (free == nullptr) Die("too many faults armed at once on", name);
    free->active.store(false, std::memory_order_release);
    const long first = now + (nth < 1 ? 1 : nth);
    free->anyThread.store(anyThread);
    free->first.store(first);
    free->last.store(count <= 0 ? 0 : first + count - 1);
    free->result.store(result);
    free->err.store(err);
    free->code.store(code);
    free->active.store(true, std::memory_order_release);
}

}  // namespace

void Arm(const char *name, int nth, long result, int err, int code, int count) {
    ArmSlot(name, nth, result, err, code, count, false);
}

void ArmAnyThread(const char *name, int nth, long result, int err, int code, int count) {
    ArmSlot(name, nth, result, err, code, count, true);
}

void After(const char *name, void (*fn)()) {
    TakeOwnership();
    Find(name).after.store(fn, std::memory_order_release);
}

void DisarmAll() {
    TakeOwnership();
    for (Entry &e : gEntries) {
        e.after.store(nullptr, std::memory_order_release);
        for (Slot &s : e.slots) s.active.store(false, std::memory_order_release);
        e.ownerCalls.store(0);
        e.allCalls.store(0);
    }
}

int Calls(const char *name) { return static_cast<int>(Find(name).ownerCalls.load()); }

}  // namespace fault

// ---- Definitions, one macro per signature shape ----

// A call with fixed parameters: R name(params). `nothrow` repeats the libc declaration's
// __THROW where it has one (C++ insists that both declarations agree).
#define FAULT_CALL(R, name, params, args, nothrow)                         \
    extern "C" R name params nothrow {                                     \
        const fault::Hit h = fault::Enter(fault::k_##name);                \
        if (h.fail) {                                                      \
            fault::Fail(h);                                                \
            return fault::FailValue<R>(h.result);                          \
        }                                                                  \
        auto real = fault::Real<R(*) params>(fault::k_##name);             \
        if (real == nullptr) fault::Die("recursive resolution of", #name); \
        R result = real args;                                              \
        fault::RunAfter(fault::k_##name);                                  \
        return result;                                                     \
    }

// open(path, flags, ...) and openat(dirfd, path, flags, ...): the mode is read only
// when the flags say one was passed.
inline bool HasMode(int flags) { return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE; }

// The body both share: `dirfd` is the directory of the direct system call made before the
// real function can be resolved, the rest are the real function's arguments before flags.
using OpenFn = int (*)(const char *, int, ...);
using OpenatFn = int (*)(int, const char *, int, ...);
#define FAULT_OPEN_BODY(name, Fn, dirfd, ...)                                  \
    mode_t mode = 0;                                                           \
    if (HasMode(flags)) {                                                      \
        va_list ap;                                                            \
        va_start(ap, flags);                                                   \
        mode = va_arg(ap, mode_t);                                             \
        va_end(ap);                                                            \
    }                                                                          \
    const fault::Hit h = fault::Enter(fault::k_##name);                        \
    if (h.fail) {                                                              \
        fault::Fail(h);                                                        \
        return static_cast<int>(h.result);                                     \
    }                                                                          \
    auto real = fault::Real<Fn>(fault::k_##name);                              \
    if (real == nullptr) return syscall(SYS_openat, dirfd, path, flags, mode); \
    return real(__VA_ARGS__, flags, mode);

#define FAULT_OPEN(name)                                    \
    extern "C" int name(const char *path, int flags, ...) { \
        FAULT_OPEN_BODY(name, OpenFn, AT_FDCWD, path)       \
    }
#define FAULT_OPENAT(name)                                             \
    extern "C" int name(int dirfd, const char *path, int flags, ...) { \
        FAULT_OPEN_BODY(name, OpenatFn, dirfd, dirfd, path)            \
    }

FAULT_OPEN(open)
FAULT_OPEN(open64)
FAULT_OPENAT(openat)
FAULT_OPENAT(openat64)

// write: a result between 0 and the size is a real short write.
extern "C" ssize_t write(int fd, const void *buf, size_t count) {
    const fault::Hit h = fault::Enter(fault::k_write);
    auto real = fault::Real<ssize_t (*)(int, const void *, size_t)>(fault::k_write);
    if (!h.fail) {
        if (real == nullptr) return syscall(SYS_write, fd, buf, count);
        return real(fd, buf, count);
    }
    if (h.result >= 0) {
        const size_t part = static_cast<size_t>(h.result) < count ? h.result : count;
        const ssize_t done = real ? real(fd, buf, part) : syscall(SYS_write, fd, buf, part);
        if (done >= 0) fault::Fail(h);
        return done;
    }
    fault::Fail(h);
    return -1;
}

// fwrite: the result counts bytes; the whole items among them are returned and the
// stream is marked in error, as a real failed fwrite leaves it.
extern "C" size_t fwrite(const void *ptr, size_t size, size_t nmemb, FILE *stream) {
    const fault::Hit h = fault::Enter(fault::k_fwrite);
    auto real = fault::Real<size_t (*)(const void *, size_t, size_t, FILE *)>(fault::k_fwrite);
    if (real == nullptr) fault::Die("recursive resolution of", "fwrite");
    if (!h.fail) return real(ptr, size, nmemb, stream);
    size_t items = 0;
    if (h.result > 0 && size > 0) {
        const size_t total = size * nmemb;
        const size_t part = static_cast<size_t>(h.result) < total ? h.result : total;
        items = real(ptr, 1, part, stream) / size;
    }
    stream->_flags |= _IO_ERR_SEEN;
    fault::Fail(h);
    return items;
}

FAULT_CALL(int, fsync, (int fd), (fd), )
FAULT_CALL(int, fdatasync, (int fd), (fd), )
FAULT_CALL(int, rename, (const char *from, const char *to), (from, to), __THROW)
FAULT_CALL(int, renameat, (int fromDir, const char *from, int toDir, const char *to),
           (fromDir, from, toDir, to), __THROW)
FAULT_CALL(int, fflush, (FILE * stream), (stream), )
FAULT_CALL(int, fchown, (int fd, uid_t owner, gid_t group), (fd, owner, group), __THROW)
FAULT_CALL(int, fchmod, (int fd, mode_t mode), (fd, mode), __THROW)
FAULT_CALL(int, mkstemp, (char *tmpl), (tmpl), )
FAULT_CALL(int, mkstemp64, (char *tmpl), (tmpl), )
FAULT_CALL(int, mkostemp, (char *tmpl, int flags), (tmpl, flags), )
FAULT_CALL(int, mkostemp64, (char *tmpl, int flags), (tmpl, flags), )
FAULT_CALL(int, mkdir, (const char *path, mode_t mode), (path, mode), __THROW)
FAULT_CALL(FILE *, fopen, (const char *path, const char *mode), (path, mode), )
FAULT_CALL(ssize_t, getdelim, (char **line, size_t *cb, int delim, FILE *stream),
           (line, cb, delim, stream), )
FAULT_CALL(time_t, time, (time_t * tloc), (tloc), __THROW)
FAULT_CALL(struct tm *, gmtime_r, (const time_t *t, struct tm *out), (t, out), __THROW)

FAULT_CALL(int, KAVIGetFSType, (const char *szPath, int iFlags), (szPath, iFlags), )
FAULT_CALL(int, KAVIBtrfsIsSubVol, (const char *szPath), (szPath), )
FAULT_CALL(int, KAVIBtrfsCreateSubVol, (const char *szPath), (szPath), )
FAULT_CALL(int, KAVIBtrfsReadOnlySnapshotTake, (const char *szSource, const char *szTarget),
           (szSource, szTarget), )
FAULT_CALL(int, KAVIBtrfsDeleteSubVol, (const char *szPath), (szPath), )
FAULT_CALL(int, KAVIBtrfsSubvolReadOnlySet, (const char *szPath, int blReadOnly),
           (szPath, blReadOnly), )
FAULT_CALL(int, KAVIBtrfsSubvolHideAttrSet, (const char *szPath, int blHide), (szPath, blHide), )
FAULT_CALL(int, KAVIBtrfsSubvolHideAttrGet, (const char *szPath), (szPath), )
FAULT_CALL(int, KAVISnapFillSubvolInfoWithPath, (const char *szPath, KAVCSzHash **ppHash),
           (szPath, ppHash), )
FAULT_CALL(int, VolumePathParseEx, (const char *szPath, KAVIVolumeInfo *pInfo), (szPath, pInfo), )
FAULT_CALL(int, KAVILogSet1,
           (int iCategory, int iLevel, unsigned int uEvent, const char *szArg1, const char *szArg2,
            const char *szArg3, const char *szArg4),
           (iCategory, iLevel, uEvent, szArg1, szArg2, szArg3, szArg4), )
FAULT_CALL(int, KAVILogGetLatest, (int nMax, KAVCSzList **ppList), (nMax, ppList), )

FAULT_CALL(int, KAVCFileLockTimeByFile,
           (const char *szPath, int blWrite, int iSeconds, int *pHandle),
           (szPath, blWrite, iSeconds, pHandle), )
FAULT_CALL(int, KAVCFileUnlockByFile, (int iHandle), (iHandle), )
FAULT_CALL(int, KAVCFileEnumSection, (const char *szPath, KAVCSzList **ppList), (szPath, ppList), )
FAULT_CALL(int, KAVCFileGetSection,
           (const char *szPath, const char *szSection, KAVCSzHash **ppHash),
           (szPath, szSection, ppHash), )
FAULT_CALL(int, KAVCFileGetSectionValue,
           (const char *szPath, const char *szSection, const char *szKey, char *szBuf,
            size_t cbBuf),
           (szPath, szSection, szKey, szBuf, cbBuf), )
FAULT_CALL(int, KAVCFileAddSection,
           (const char *szPath, const char *szSection, const KAVCSzHash *pHash,
            const char *szFormat),
           (szPath, szSection, pHash, szFormat), )
// The flagged form of the section add answers to the faults and hooks armed for
// KAVCFileAddSection (and counts as its call), so a test arms one name whichever form the
// library uses.
extern "C" int KAVCFileAddSectionEx(const char *szPath, const char *szSection,
                                    const KAVCSzHash *pHash, const char *szFormat, int iFlags) {
    const fault::Hit h = fault::Enter(fault::k_KAVCFileAddSection);
    if (h.fail) {
        fault::Fail(h);
        return fault::FailValue<int>(h.result);
    }
    auto real =
        fault::Real<int (*)(const char *, const char *, const KAVCSzHash *, const char *, int)>(
            fault::k_KAVCFileAddSectionEx);
    if (real == nullptr) fault::Die("recursive resolution of", "KAVCFileAddSectionEx");
    const int result = real(szPath, szSection, pHash, szFormat, iFlags);
    fault::RunAfter(fault::k_KAVCFileAddSection);
    return result;
}
FAULT_CALL(int, KAVCFileGetSectionsValue,
           (const char *szPath, const KAVCSzList *pSections, const char *szKey,
            KAVCSzHash **ppHash),
           (szPath, pSections, szKey, ppHash), )
FAULT_CALL(int, KAVCFileSetSection,
           (const char *szPath, const char *szSection, int iReserved, const KAVCSzHash *pHash,
            const char *szFormat),
           (szPath, szSection, iReserved, pHash, szFormat), )
FAULT_CALL(int, KAVCFileSetSectionValue,
           (const char *szPath, const char *szSection, const char *szKey, const char *szValue),
           (szPath, szSection, szKey, szValue), )
FAULT_CALL(int, KAVCFileRemoveSection, (const char *szPath, const char *szSection),
           (szPath, szSection), )
// The update fails in the phase its result names: KAVC_UPDATE_WRITE_FAILED reads and edits
// for real (the caller's edit runs), then writes nothing and fails; any other result fails
// before the read, so the edit never runs.
namespace fault {
namespace {
struct UpdateEdit {
    int (*edit)(KAVCSzHash **, void *);
    void *ctx;
    bool edited;
};
int EditThenStop(KAVCSzHash **ppHash, void *pCtx) {
    auto *u = static_cast<UpdateEdit *>(pCtx);
    if (u->edit(ppHash, u->ctx) < 0) return -1;
    u->edited = true;
    return -1;  // no write: the failure stands for it
}
}  // namespace
}  // namespace fault
extern "C" int KAVCFileUpdateSection(const char *szPath, const char *szSection,
                                     int (*pfnEdit)(KAVCSzHash **, void *), void *pCtx,
                                     const char *szFormat) {
    const fault::Hit h = fault::Enter(fault::k_KAVCFileUpdateSection);
    auto real = fault::Real<int (*)(const char *, const char *, int (*)(KAVCSzHash **, void *),
                                    void *, const char *)>(fault::k_KAVCFileUpdateSection);
    if (real == nullptr) fault::Die("recursive resolution of", "KAVCFileUpdateSection");
    if (!h.fail) return real(szPath, szSection, pfnEdit, pCtx, szFormat);
    if (h.result == KAVC_UPDATE_WRITE_FAILED && pfnEdit != nullptr) {
        fault::UpdateEdit u{pfnEdit, pCtx, false};
        const int rc = real(szPath, szSection, fault::EditThenStop, &u, szFormat);
        if (!u.edited) return rc;  // refused, unread or aborted before any write
    }
    fault::Fail(h);
    return static_cast<int>(h.result);
}
FAULT_CALL(int, KAVCSzHashSetValue, (KAVCSzHash * *ppHash, const char *szKey, const char *szValue),
           (ppHash, szKey, szValue), )
FAULT_CALL(int, KAVCSzHashEnumKey, (const KAVCSzHash *pHash, KAVCSzList **ppList),
           (pHash, ppList), )
FAULT_CALL(KAVCSzList *, KAVCSzListAlloc, (int nInitial), (nInitial), )
FAULT_CALL(KAVCSzHash *, KAVCSzHashAlloc, (int nInitial), (nInitial), )
FAULT_CALL(int, KAVCSzListPush, (KAVCSzList * *ppList, const char *szItem), (ppList, szItem), )
FAULT_CALL(KAVCMResult *, KAVCMResultAlloc, (void), (), )
FAULT_CALL(KAVCMResult *, KAVCMResultInit, (KAVCMResult * pResult, int nCount, int iCode),
           (pResult, nCount, iCode), )
FAULT_CALL(int, KAVCMResultSetCoreError, (KAVCMResult * pResult, int i, int iCode),
           (pResult, i, iCode), )
FAULT_CALL(int, KAVCMResultGetCoreErrorByIndex, (const KAVCMResult *pResult, int i, int *piCode),
           (pResult, i, piCode), )
FAULT_CALL(int, KAVCExecv, (const char *szProgram, char *const rgszArgv[], int iFlags),
           (szProgram, rgszArgv, iFlags), )
FAULT_CALL(int, KAVCFileCheckDir, (const char *szPath), (szPath), )
