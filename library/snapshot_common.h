// Shared frame of the library's exported functions: the argument-check frame, the
// report line, name checks and the RAII holders that release what a call took on every
// way out. Each module defines `constexpr char kModule[] = "snapshot_xxx";` before use.
#ifndef SNAPSHOT_COMMON_H
#define SNAPSHOT_COMMON_H

#include <kavicore.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <utility>

namespace snapshot {

// Logged form writes "%s:%d Invaild Argument (%s)=[%d]\n"; both forms set
// ERR_BAD_ARGUMENT with the module and line and give -1.
int ArgumentFailed(const char *szModule, int iLine, const char *szCondition, bool blLogged);

// One line to the system log at error priority: "MODULE:LINE " + text, and with
// blErrSuffix the "[0x%04X %s:%d]" of the thread's error state at this moment.
void Report(const char *szModule, int iLine, bool blErrSuffix, const char *szFormat, ...)
    __attribute__((format(printf, 4, 5)));

// A name that becomes one path component: not empty, not "." or "..", no "/", at most
// 255 bytes. Anything else could reach outside the volume.
bool IsSafeName(const char *szName);

// A section name a section file reads back as itself: not empty, no "]" (it would end the
// head early) and no line break (it would start a line of its own).
bool IsSectionName(const char *szName);

// Bounded formatting: always terminated, cut to fit (cb 0 writes nothing).
void FormatInto(char *szBuf, size_t cbBuf, const char *szFormat, ...)
    __attribute__((format(printf, 3, 4)));
// Appends within the room left after the text already in szBuf.
void AppendInto(char *szBuf, size_t cbBuf, const char *szFormat, ...)
    __attribute__((format(printf, 3, 4)));

// Owns a platform container and frees it on scope exit. `address()` hands the
// callee the pointer to replace.
template <typename T, void (*Free)(T *)>
class Holder {
  public:
    Holder() = default;
    explicit Holder(T *p) : p_(p) {}
    ~Holder() { reset(); }
    Holder(const Holder &) = delete;
    Holder &operator=(const Holder &) = delete;
    T *get() const { return p_; }
    T **address() { return &p_; }
    explicit operator bool() const { return p_ != nullptr; }
    T *release() { return std::exchange(p_, nullptr); }
    void reset(T *p = nullptr) {
        if (p_) Free(p_);
        p_ = p;
    }

  private:
    T *p_ = nullptr;
};
using ListHolder = Holder<KAVCSzList, KAVCSzListFree>;
using HashHolder = Holder<KAVCSzHash, KAVCSzHashFree>;
using MResultHolder = Holder<KAVCMResult, KAVCMResultFree>;

// A volume's metadata lock. Released exactly once, on scope exit or by release();
// a failed release is logged with the caller's module and never changes a result.
class MetaLock {
  public:
    MetaLock(const char *szModule, const char *szVolName) : module_(szModule), vol_(szVolName) {}
    ~MetaLock() { release(); }
    MetaLock(const MetaLock &) = delete;
    MetaLock &operator=(const MetaLock &) = delete;
    // Takes the lock; returns the handle (-1 when it was not taken).
    int acquire(bool blWrite, int iLine);
    int handle() const { return handle_; }
    bool asked() const { return asked_; }
    void release();

  private:
    const char *module_;
    const char *vol_;
    int handle_ = -1;
    int line_ = 0;
    bool asked_ = false;
};

// A platform lock handle (-1: none) released once, on scope exit or by release(); the
// result of the release is not examined.
class LockHandle {
  public:
    LockHandle() = default;
    ~LockHandle() { release(); }
    LockHandle(const LockHandle &) = delete;
    LockHandle &operator=(const LockHandle &) = delete;
    int *address() { return &handle_; }
    void release() {
        if (handle_ >= 0) KAVCFileUnlockByFile(std::exchange(handle_, -1));
    }

  private:
    int handle_ = -1;
};

// A file descriptor closed on scope exit.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_;
};

// A malloc'd text (strdup, getline, ...) and a stdio stream, released on scope exit.
struct FreeDeleter {
    void operator()(void *p) const { free(p); }
};
struct FileCloser {
    void operator()(FILE *fp) const { fclose(fp); }
};
using Text = std::unique_ptr<char, FreeDeleter>;
using File = std::unique_ptr<FILE, FileCloser>;

}  // namespace snapshot

// Argument checks, one line each, in the order of the parameters.
#define SNAP_CHECK(cond, text)                                                           \
    do {                                                                                 \
        if (!(cond)) return ::snapshot::ArgumentFailed(kModule, __LINE__, (text), true); \
    } while (0)
#define SNAP_CHECK_SILENT(cond)                                                            \
    do {                                                                                   \
        if (!(cond)) return ::snapshot::ArgumentFailed(kModule, __LINE__, nullptr, false); \
    } while (0)

// Report lines: SNAP_LOG without, SNAP_LOG_ERR with the error-state suffix.
#define SNAP_LOG(...) ::snapshot::Report(kModule, __LINE__, false, __VA_ARGS__)
#define SNAP_LOG_ERR(...) ::snapshot::Report(kModule, __LINE__, true, __VA_ARGS__)
// Sets the error state with this module and line.
#define SNAP_SET_ERR(code) KAVCErrSetEx((code), kModule, __LINE__)
// Sets the code, then reports with the suffix: the suffix shows this very report.
#define SNAP_SET_ERR_LOG(code, ...) \
    do {                            \
        SNAP_SET_ERR(code);         \
        SNAP_LOG_ERR(__VA_ARGS__);  \
    } while (0)

#endif  // SNAPSHOT_COMMON_H
