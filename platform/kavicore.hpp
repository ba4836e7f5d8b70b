// SPDX-License-Identifier: LGPL-2.1-or-later
// kavicore.hpp - the C++ holders of every layer (the platform, the snapshot library, the
// policy layer, the tool, tests, benchmarks): the core's C containers, descriptors,
// directory streams, file locks, a volume's metadata lock and child processes. One holder
// per resource, header-only and inline, so that no library exports a C++ symbol.
//
// Invariants: each holder releases what it owns exactly once, on scope exit or when asked,
// and keeps errno while it does; holders move, never copy; every descriptor made here is
// close-on-exec; `address()` hands a callee that fills or replaces the resource the slot to
// write, so the holder owns what the callee left there.
#ifndef KAVICORE_HPP
#define KAVICORE_HPP

#include <dirent.h>
#include <fcntl.h>
#include <kavicore.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

namespace kavi::core {

template <typename T, void (*Free)(T *)>
class Holder {
  public:
    Holder() = default;
    explicit Holder(T *p) : p_(p) {}
    ~Holder() { reset(); }
    Holder(const Holder &) = delete;
    Holder &operator=(const Holder &) = delete;
    Holder(Holder &&o) noexcept : p_(o.release()) {}
    Holder &operator=(Holder &&o) noexcept {
        reset(o.release());
        return *this;
    }
    T *get() const { return p_; }
    T *operator->() const { return p_; }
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

using List = Holder<KAVCSzList, KAVCSzListFree>;
using Hash = Holder<KAVCSzHash, KAVCSzHashFree>;
using MResult = Holder<KAVCMResult, KAVCMResultFree>;

// The items of a list, copied.
inline std::vector<std::string> Items(const KAVCSzList *list) {
    std::vector<std::string> out;
    for (int i = 0; list && i < list->nItem; ++i) {
        const char *s = KAVCSzListGet(list, i);
        out.emplace_back(s ? s : "");
    }
    return out;
}

// ---- Descriptors ----

// A file descriptor, closed on scope exit. Closing keeps errno, so the reason a step failed
// (its open, above all) is still there for the caller after the holders are gone.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    Fd(Fd &&o) noexcept : fd_(o.release()) {}
    Fd &operator=(Fd &&o) noexcept {
        reset(o.release());
        return *this;
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Hands the descriptor to the caller, who closes it.
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            const int saved = errno;
            ::close(fd_);
            errno = saved;
        }
        fd_ = fd;
    }

  private:
    int fd_;
};

// ---- Directory streams ----

// A directory stream, closed on scope exit (errno kept). Its entries come without "." and
// "..", on which no caller acts.
class Dir {
  public:
    Dir() = default;
    // The directory at `path` (opendir: close-on-exec, a link followed).
    explicit Dir(const char *path) : dir_(::opendir(path)) {}
    // A stream over a copy of the descriptor dirFd, which stays the caller's, read from the
    // first entry. The copy shares the open file (and so its offset, which no *at call
    // uses): btrfs lists to it the entries that existed when dirFd was opened.
    static Dir at(int dirFd) {
        Fd copy(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
        Dir d = copy ? adopt(copy.release()) : Dir();
        if (d) ::rewinddir(d.dir_);
        return d;
    }
    // A stream over fd, which it owns from now on: closed also when no stream can be made.
    static Dir adopt(int fd) {
        Dir d;
        if (fd < 0) return d;
        d.dir_ = ::fdopendir(fd);
        if (!d.dir_) Fd unusable(fd);
        return d;
    }
    ~Dir() { reset(); }
    Dir(const Dir &) = delete;
    Dir &operator=(const Dir &) = delete;
    Dir(Dir &&o) noexcept : dir_(std::exchange(o.dir_, nullptr)) {}
    Dir &operator=(Dir &&o) noexcept {
        reset(std::exchange(o.dir_, nullptr));
        return *this;
    }
    explicit operator bool() const { return dir_ != nullptr; }
    // The stream's descriptor, for the *at calls on its entries (-1 without a stream).
    int fd() const { return dir_ ? ::dirfd(dir_) : -1; }
    // The next entry; nullptr at the end (errno 0) or on a failure (errno set).
    const struct dirent *next() {
        if (!dir_) return nullptr;
        for (;;) {
            errno = 0;
            const struct dirent *e = ::readdir(dir_);
            if (!e || !IsDot(e->d_name)) return e;
        }
    }
    // Appends the names of the entries not read yet. false when there is no stream (errno as
    // its opening left it) or it could not be read to its end (errno set).
    bool names(std::vector<std::string> *out) {
        if (!dir_) return false;
        while (const struct dirent *e = next()) out->emplace_back(e->d_name);
        return errno == 0;
    }
    void reset(DIR *dir = nullptr) {
        if (dir_) {
            const int saved = errno;
            ::closedir(dir_);
            errno = saved;
        }
        dir_ = dir;
    }

  private:
    static bool IsDot(const char *name) {
        return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
    }
    DIR *dir_ = nullptr;
};

// ---- File locks ----

// A core file lock (KAVCFileLockTimeByFile), given back exactly once: on scope exit, by
// unlock(), or when another takes its place.
class FileLock {
  public:
    FileLock() = default;
    ~FileLock() { unlock(); }
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;
    FileLock(FileLock &&o) noexcept : handle_(std::exchange(o.handle_, -1)) {}
    FileLock &operator=(FileLock &&o) noexcept {
        adopt(std::exchange(o.handle_, -1));
        return *this;
    }
    // Waits up to `seconds` for the lock of the file at `path`; false when it was not had
    // (error state set by the core).
    bool take(const char *path, bool write, int seconds) {
        unlock();
        return KAVCFileLockTimeByFile(path, write ? 1 : 0, seconds, &handle_) != 0;
    }
    // Holds a handle taken elsewhere (-1: none), giving back the one held before.
    void adopt(int handle) {
        unlock();
        handle_ = handle;
    }
    // The slot for a callee that takes a lock and writes its handle (on an empty holder).
    int *address() { return &handle_; }
    bool held() const { return handle_ >= 0; }
    int handle() const { return handle_; }
    // true when the lock was given back or none was held; false (error state set) when the
    // core refused the release (the handle is gone all the same).
    bool unlock() {
        if (handle_ < 0) return true;
        return KAVCFileUnlockByFile(std::exchange(handle_, -1)) != 0;
    }

  private:
    int handle_ = -1;
};

// A volume's metadata lock: the one holder of it, for the snapshot library and the policy
// layer alike. The core knows no volume, so the lock is taken through `take`, the snapshot
// library's KAVIVolumeSnapLockMetaFile. Given back exactly once, on scope exit or by
// unlock(); a failed release is logged with the caller's module and the line the lock was
// taken at, and never changes a result.
class MetaLock {
  public:
    using Take = int (*)(const char *szVolName, int blWrite);
    MetaLock(Take take, const char *module, const char *volume)
        : take_(take), module_(module), volume_(volume) {}
    // Taken at once, for a holder whose scope is the hold.
    MetaLock(Take take, const char *module, const char *volume, bool write, int line)
        : MetaLock(take, module, volume) {
        acquire(write, line);
    }
    ~MetaLock() { unlock(); }
    MetaLock(const MetaLock &) = delete;
    MetaLock &operator=(const MetaLock &) = delete;
    // Takes the lock (giving back one held before): the handle, or -1 when it was not taken
    // (error state set by the take).
    int acquire(bool write, int line) {
        unlock();
        line_ = line;
        lock_.adopt(take_(volume_, write ? 1 : 0));
        return lock_.handle();
    }
    bool held() const { return lock_.held(); }
    void unlock() {
        if (!lock_.held() || lock_.unlock()) return;
        // The line a report of the snapshot library writes: "MODULE:LINE text[state]".
        ::syslog(LOG_ERR,
                 "%s:%d fail to KAVCFileUnlockByFile of volume(%s) metadata"
                 "[0x%04X %s:%d]",
                 module_, line_, volume_, KAVCErrGet(), KAVCErrorGetFile(), KAVCErrorGetLine());
    }

  private:
    Take take_;
    const char *module_;
    const char *volume_;
    int line_ = 0;
    FileLock lock_;
};

// ---- Child processes ----

// Work a child does on itself between its fork and its exec (a private mount namespace, for
// one). It runs in a copy of a process that may have other threads, so it may make only
// async-signal-safe calls and must not allocate. 0, or the errno of the step that failed.
using ChildSetup = int (*)(const void *context);

// How a child starts: its standard descriptors (-1: /dev/null), the signals put back to
// their default action (all when null), and the setup it runs before its exec.
struct SpawnOptions {
    int in = -1;
    int out = -1;
    int err = -1;
    const sigset_t *defaults = nullptr;
    ChildSetup setup = nullptr;
    const void *context = nullptr;
};

// A child process run without a shell (argv[0] an absolute path), killed and reaped on
// scope exit unless it was waited for. It inherits no descriptor but its three standard
// ones and starts with an empty signal mask. Every step of its start is checked: a
// descriptor that cannot be put in place, a setup that fails or a program that cannot run
// fails the spawn (errno the reason), and the program never runs.
class Child {
  public:
    Child() = default;
    ~Child() { kill(); }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    Child(Child &&o) noexcept
        : pid_(std::exchange(o.pid_, -1)), status_(std::exchange(o.status_, -1)) {}
    Child &operator=(Child &&o) noexcept {
        kill();
        pid_ = std::exchange(o.pid_, -1);
        status_ = std::exchange(o.status_, -1);
        return *this;
    }
    // Runs `program` with argv (argv[0] its name); false (errno set) when it did not start.
    bool spawn(const char *program, char *const argv[], const SpawnOptions &options = {}) {
        kill();
        status_ = -1;
        Sources sources;
        if (int err = sources.Prepare(options)) {
            errno = err;
            return false;
        }
        return options.setup ? SpawnWithSetup(program, argv, options, sources.fds)
                             : SpawnPlain(program, argv, options, sources.fds);
    }
    // argv[0] is the program's path.
    bool spawn(const std::vector<std::string> &argv, const SpawnOptions &options = {}) {
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        return spawn(args[0] ? args[0] : "", args.data(), options);
    }
    // Waits for the end; true when the child exited with status 0.
    bool wait() {
        if (pid_ < 0) return status_ == 0;
        int st = 0;
        pid_t r;
        do {
            r = ::waitpid(pid_, &st, 0);
        } while (r < 0 && errno == EINTR);
        pid_ = -1;
        status_ = r < 0 ? -1 : (WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
        return status_ == 0;
    }
    // SIGKILL and reap (nothing when it has ended); the status is then never 0.
    void kill() {
        if (pid_ < 0) return;
        ::kill(pid_, SIGKILL);
        wait();
        if (status_ == 0) status_ = -1;
    }
    // The exit status, 128 + the signal that ended it, or -1 (not ended, not started).
    int status() const { return status_; }
    // The running child's process id, -1 when there is none.
    pid_t pid() const { return pid_; }

  private:
    // The three standard sources, /dev/null where none is given, each above 2 so that no
    // dup2 onto a standard number overwrites one that a later dup2 still needs.
    struct Sources {
        Fd null, copies[3];
        int fds[3] = {-1, -1, -1};
        int Prepare(const SpawnOptions &o) {
            const int given[3] = {o.in, o.out, o.err};
            for (int i = 0; i < 3; ++i) {
                int fd = given[i];
                if (fd < 0 && !null) null.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
                if (fd < 0 && !null) return errno;
                if (fd < 0) fd = null.get();
                if (fd < 3) copies[i].reset(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
                if (fd < 3 && !copies[i]) return errno;
                fds[i] = fd < 3 ? copies[i].get() : fd;
            }
            return 0;
        }
    };

    // posix_spawn's file actions and attributes, every one checked, destroyed on scope exit.
    struct Plan {
        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attr;
        bool haveActions = false, haveAttr = false;
        int Make(const int (&fds)[3], const sigset_t &defaults) {
            int rc = posix_spawn_file_actions_init(&actions);
            if (rc != 0) return rc;
            haveActions = true;
            if ((rc = posix_spawnattr_init(&attr)) != 0) return rc;
            haveAttr = true;
            for (int i = 0; i < 3; ++i)
                if ((rc = posix_spawn_file_actions_adddup2(&actions, fds[i], i)) != 0) return rc;
            // Descriptors a caller opened without close-on-exec must not reach the child.
            if ((rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3)) != 0) return rc;
            sigset_t none;
            sigemptyset(&none);
            if ((rc = posix_spawnattr_setsigmask(&attr, &none)) != 0) return rc;
            if ((rc = posix_spawnattr_setsigdefault(&attr, &defaults)) != 0) return rc;
            return posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        }
        ~Plan() {
            if (haveActions) posix_spawn_file_actions_destroy(&actions);
            if (haveAttr) posix_spawnattr_destroy(&attr);
        }
    };

    static sigset_t Defaults(const SpawnOptions &o) {
        sigset_t set;
        if (o.defaults)
            set = *o.defaults;
        else
            sigfillset(&set);
        return set;
    }

    bool SpawnPlain(const char *program, char *const argv[], const SpawnOptions &o,
                    const int (&fds)[3]) {
        Plan plan;
        int rc = plan.Make(fds, Defaults(o));
        pid_t pid = -1;
        if (rc == 0) rc = posix_spawn(&pid, program, &plan.actions, &plan.attr, argv, environ);
        if (rc != 0) {  // includes a program that is missing or cannot be executed
            errno = rc;
            return false;
        }
        pid_ = pid;
        return true;
    }

    // The forked child's steps up to its exec: the standard descriptors, nothing else
    // inherited but the report pipe (close-on-exec), default signals, the caller's setup.
    // The errno of the step that failed; on success it does not return.
    static int ExecInChild(const char *program, char *const argv[], const SpawnOptions &o,
                           const sigset_t &defaults, const int (&fds)[3], int reportFd) {
        for (int i = 0; i < 3; ++i)
            if (::dup2(fds[i], i) < 0) return errno;
        if (reportFd > 3 && ::close_range(3, static_cast<unsigned>(reportFd) - 1, 0) != 0)
            return errno;
        if (::close_range(static_cast<unsigned>(reportFd) + 1, ~0U, 0) != 0) return errno;
        struct sigaction dfl = {};
        dfl.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig)
            if (sigismember(&defaults, sig) == 1 && sig != SIGKILL && sig != SIGSTOP &&
                ::sigaction(sig, &dfl, nullptr) != 0 && errno != EINVAL)
                return errno;
        sigset_t none;
        sigemptyset(&none);
        if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) return errno;
        if (int err = o.setup(o.context)) return err;
        ::execve(program, argv, environ);
        return errno;
    }

    bool SpawnWithSetup(const char *program, char *const argv[], const SpawnOptions &o,
                        const int (&fds)[3]) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return false;
        Fd reportRead(ends[0]), reportWrite(ends[1]);
        const sigset_t defaults = Defaults(o);
        const pid_t pid = ::fork();
        if (pid < 0) return false;
        if (pid == 0) {
            // Above the standard numbers, for a caller that runs with one of them closed.
            const int report = ::fcntl(reportWrite.get(), F_DUPFD_CLOEXEC, 3);
            if (report < 0) ::_exit(127);
            int err = ExecInChild(program, argv, o, defaults, fds, report);
            ssize_t ignored = ::write(report, &err, sizeof(err));
            (void)ignored;
            ::_exit(127);
        }
        reportWrite.reset();
        pid_ = pid;
        // The report pipe closes at the exec: nothing read means the program runs.
        int err = 0;
        ssize_t got;
        do {
            got = ::read(reportRead.get(), &err, sizeof(err));
        } while (got < 0 && errno == EINTR);
        if (got == 0) return true;
        if (got != static_cast<ssize_t>(sizeof(err))) err = got < 0 ? errno : EIO;
        wait();
        errno = err != 0 ? err : EIO;
        return false;
    }

    pid_t pid_ = -1;
    int status_ = -1;
};

}  // namespace kavi::core

#endif  // KAVICORE_HPP
