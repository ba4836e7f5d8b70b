// SPDX-License-Identifier: LGPL-2.1-or-later
// The holders of kavicore.hpp, without root or a sandbox: errno kept across closes, moves
// that hand the resource over, close-on-exec, every step of a child's start checked and
// reported, and no descriptor left behind.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unit_log.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <kavicore.hpp>
#include <string>
#include <utility>
#include <vector>

namespace {

// A private directory, removed with its files at the end.
class Scratch {
  public:
    // The path is empty when no directory could be made. Tests assert on that before using it, and
    // the destructor then has nothing to remove.
    Scratch() {
        // An unset TMPDIR and an empty one both fall back to /tmp.
        const char *tmp = getenv("TMPDIR");
        path_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/kavi_holders.XXXXXX";
        // mkdtemp fills in the six X in the string's own buffer; the length stays the same, so the
        // string remains valid.
        if (!mkdtemp(path_.data())) path_.clear();
    }
    ~Scratch() {
        if (path_.empty()) return;
        // Flag 0 makes unlinkat remove files but not directories, so tests must put no
        // subdirectory here: rmdir needs the directory empty.
        kavi::core::Dir d(path_.c_str());
        while (const struct dirent *e = d.next()) unlinkat(d.fd(), e->d_name, 0);
        rmdir(path_.c_str());
    }
    const std::string &path() const { return path_; }
    // Builds the path and creates nothing, so a test can also use it to name a file that must not
    // exist.
    std::string file(const char *name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// F_GETFD fails on a closed number. Ask before anything else is opened, since a new descriptor may
// take the same number.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) >= 0; }
// Meant for open descriptors: on a closed one fcntl gives -1, whose bits are all set, and the
// answer would be true.
bool IsCloseOnExec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// Counts the entries of /proc/self/fd. The number itself means little; tests compare two counts
// taken the same way.
int OpenFds() {
    int n = 0;
    kavi::core::Dir d("/proc/self/fd");
    while (d.next()) ++n;
    return n;  // the stream's own descriptor counts alike before and after
}

// Reads until end of file, which a pipe gives once no write end is open. The caller must close its
// own write end first, or this blocks forever.
std::string ReadAll(int fd) {
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
}

// Both ends are close-on-exec, so a child keeps just the copy it is given as output. On failure
// the holders are untouched and errno is pipe2's.
bool MakePipe(kavi::core::Fd *readEnd, kavi::core::Fd *writeEnd) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return false;
    readEnd->reset(ends[0]);
    writeEnd->reset(ends[1]);
    return true;
}

// A descriptor number that is surely not open, far above those the holders' steps get.
int ClosedFd() {
    // Takes the lowest free number from 900 up and gives it back at once. This needs descriptor 0
    // open and a descriptor limit above 900.
    const int fd = fcntl(0, F_DUPFD_CLOEXEC, 900);
    close(fd);
    return fd;
}

// A setup returns 0 to let the program start, or an errno value that the failed spawn is expected
// to report, as with EPERM below.
int NoSetup(const void *) { return 0; }
int RefusingSetup(const void *) { return EPERM; }
// The context is the directory as a C string. SpawnOptions carries the bare pointer, so the text
// must live until the spawn is done.
int ChdirSetup(const void *context) {
    return chdir(static_cast<const char *>(context)) == 0 ? 0 : errno;
}

// Runs `script` with /bin/sh, its output read back; with a setup when withSetup.
struct ShellRun {
    bool started;
    // errno as spawn or pipe2 left it, and 0 when the shell started.
    int error;
    // The child's status after the wait, or -1 when there was no pipe to run it with.
    int status;
    std::string out;
};
// Starts the shell with its output on a pipe, reads to the end, then waits. Waiting first could
// hang: a child that fills the pipe blocks in its write and never exits.
ShellRun RunShell(const std::string &script, bool withSetup,
                  kavi::core::SpawnOptions options = {}) {
    kavi::core::Fd readEnd, writeEnd;
    if (!MakePipe(&readEnd, &writeEnd)) return {false, errno, -1, ""};
    options.out = writeEnd.get();
    // NoSetup does nothing in the child; it is there to choose the forked start over posix_spawn.
    // A setup the caller gave is kept.
    if (withSetup && !options.setup) options.setup = NoSetup;
    kavi::core::Child child;
    errno = 0;
    const bool started = child.spawn({"/bin/sh", "-c", script}, options);
    // Saved before the read and the wait below, which may set errno themselves.
    const int error = errno;
    writeEnd.reset();
    std::string out = ReadAll(readEnd.get());
    child.wait();
    return {started, started ? 0 : error, child.status(), out};
}

// ---- Errno ----

TEST(HoldersErrno, ClosingKeepsTheReasonOfAFailedStep) {
    Scratch s;
    ASSERT_FALSE(s.path().empty());
    {
        kavi::core::Fd other(open("/dev/null", O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(other);
        kavi::core::Dir stream(s.path().c_str());
        ASSERT_TRUE(stream);
        // Opened last so that its ENOENT is the newest errno. Holders are destroyed in reverse
        // order, so the stream and the other descriptor close after this failure.
        kavi::core::Fd missing(open(s.file("missing").c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_FALSE(missing);
        ASSERT_EQ(errno, ENOENT);
    }
    EXPECT_EQ(errno, ENOENT) << "closing a descriptor and a stream kept errno";
    {
        kavi::core::Fd gone(open("/dev/null", O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(gone);
        close(gone.get());  // behind the holder's back: its own close now fails with EBADF
        // Set after the close by hand, so that the holder's own failing close is the one step left
        // that could change it.
        errno = ENOENT;
    }
    EXPECT_EQ(errno, ENOENT) << "a failed close kept errno too";
    kavi::core::Dir none(s.file("missing").c_str());
    EXPECT_FALSE(none);
    EXPECT_EQ(errno, ENOENT);
    std::vector<std::string> names;
    EXPECT_FALSE(none.names(&names));
    EXPECT_EQ(errno, ENOENT) << "a stream that could not be opened says why when read";
}

// ---- Moves ----

TEST(HoldersMove, EachHolderHandsItsResourceOver) {
    Scratch s;
    ASSERT_FALSE(s.path().empty());
    kavi::core::Fd a(open("/dev/null", O_RDONLY | O_CLOEXEC));
    const int fdA = a.get();
    kavi::core::Fd b(std::move(a));
    EXPECT_FALSE(a);  // NOLINT(bugprone-use-after-move): the moved-from state is the point
    EXPECT_EQ(b.get(), fdA);
    kavi::core::Fd c(open("/dev/null", O_RDONLY | O_CLOEXEC));
    const int fdC = c.get();
    c = std::move(b);
    EXPECT_EQ(c.get(), fdA);
    // Checked before anything new is opened, which could take the number fdC again and make it
    // look open.
    EXPECT_FALSE(IsOpen(fdC)) << "the descriptor a move replaced is closed";
    EXPECT_TRUE(IsOpen(fdA));

    kavi::core::Dir d(s.path().c_str());
    const int dirFd = d.fd();
    kavi::core::Dir e(std::move(d));
    EXPECT_FALSE(d);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(e.fd(), dirFd);
    kavi::core::Dir f("/");
    const int rootFd = f.fd();
    f = std::move(e);
    EXPECT_EQ(f.fd(), dirFd);
    EXPECT_FALSE(IsOpen(rootFd));

    kavi::core::FileLock l;
    ASSERT_TRUE(l.take(s.file("lock").c_str(), true, 0));
    const int handle = l.handle();
    kavi::core::FileLock m(std::move(l));
    EXPECT_FALSE(l.held());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(m.handle(), handle);
    kavi::core::FileLock n;
    n = std::move(m);
    EXPECT_EQ(n.handle(), handle);
    kavi::core::FileLock other;
    // A second holder in the same process is refused too, and the time of 0 makes it fail instead
    // of waiting for a release this thread would never reach.
    EXPECT_FALSE(other.take(s.file("lock").c_str(), true, 0)) << "still held through the moves";
    n.unlock();
    EXPECT_TRUE(other.take(s.file("lock").c_str(), true, 0));

    kavi::core::Child p;
    ASSERT_TRUE(p.spawn({"/bin/sh", "-c", "exit 7"}));
    const pid_t pid = p.pid();
    kavi::core::Child q(std::move(p));
    EXPECT_EQ(p.pid(), -1);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(q.pid(), pid);
    // wait() is false for a child that ended with a code other than 0; the code itself is in
    // status().
    EXPECT_FALSE(q.wait());
    EXPECT_EQ(q.status(), 7);
}

// ---- Close-on-exec ----

TEST(HoldersCloseOnExec, NothingButTheStandardDescriptorsReachesAChild) {
    Scratch s;
    ASSERT_FALSE(s.path().empty());
    kavi::core::Fd dir(open(s.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    kavi::core::Dir copy = kavi::core::Dir::at(dir.get());
    ASSERT_TRUE(copy);
    EXPECT_NE(copy.fd(), dir.get());
    EXPECT_TRUE(IsCloseOnExec(copy.fd()));
    kavi::core::FileLock lock;
    ASSERT_TRUE(lock.take(s.file("lock").c_str(), true, 0));
    EXPECT_TRUE(IsCloseOnExec(lock.handle()));
    kavi::core::Fd leaky(open("/dev/null", O_RDONLY));  // deliberately without O_CLOEXEC
    ASSERT_TRUE(leaky);
    // Prints those of the three numbers that exist in the child, then where its standard input and
    // error lead. The two /dev/null lines expected below thus mean that none of the three got
    // through. readlink comes last, so the exit status is its own and not that of a failed test.
    const std::string script = "for fd in " + std::to_string(leaky.get()) + " " +
                               std::to_string(copy.fd()) + " " + std::to_string(lock.handle()) +
                               "; do test -e /proc/self/fd/$fd && echo $fd; done; "
                               "readlink /proc/self/fd/0 /proc/self/fd/2";
    for (bool withSetup : {false, true}) {
        SCOPED_TRACE(withSetup ? "forked with a setup" : "posix_spawn");
        const ShellRun r = RunShell(script, withSetup);
        EXPECT_TRUE(r.started);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "/dev/null\n/dev/null\n");
    }
}

// ---- Spawning ----

TEST(HoldersSpawn, EveryFailedStepOfAStartIsReported) {
    // Each row runs with and without a setup, and both ways of starting must report the same
    // errno. The closed descriptor stays closed meanwhile, as new ones take the lowest free
    // numbers.
    const struct {
        const char *name;
        kavi::core::SpawnOptions options;
        std::vector<std::string> argv;
        int error;
    } rows[] = {
        {"standard input a closed descriptor", {.in = ClosedFd()}, {"/bin/true"}, EBADF},
        {"standard error out of range", {.err = INT_MAX}, {"/bin/true"}, EBADF},
        {"missing program", {}, {"/nonexistent/program"}, ENOENT},
        {"not executable", {}, {"/etc/passwd"}, EACCES},
    };
    for (const auto &row : rows) {
        for (bool withSetup : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (withSetup ? ", with a setup" : ""));
            kavi::core::SpawnOptions options = row.options;
            if (withSetup) options.setup = NoSetup;
            kavi::core::Child child;
            // Cleared so that the value checked below comes from this spawn and not from an
            // earlier row.
            errno = 0;
            EXPECT_FALSE(child.spawn(row.argv, options));
            EXPECT_EQ(errno, row.error);
            EXPECT_EQ(child.pid(), -1);
            // Nothing ran, yet the status must not be 0, or a caller looking at it alone would
            // take the failed start for a success.
            EXPECT_NE(child.status(), 0);
        }
    }
}

TEST(HoldersSpawn, TheSetupRunsBeforeTheProgramAndItsFailureStopsIt) {
    Scratch s;
    ASSERT_FALSE(s.path().empty());
    kavi::core::SpawnOptions moved;
    moved.setup = ChdirSetup;
    moved.context = s.path().c_str();
    const ShellRun ran = RunShell("pwd", true, moved);
    EXPECT_TRUE(ran.started);
    EXPECT_EQ(ran.out, s.path() + "\n");

    kavi::core::SpawnOptions refused;
    refused.setup = RefusingSetup;
    const std::string marker = s.file("ran");
    // Had the shell run, the marker would exist. Its absence proves the program was stopped, which
    // the reported error alone would not.
    const ShellRun stopped = RunShell("touch " + marker, true, refused);
    EXPECT_FALSE(stopped.started);
    EXPECT_EQ(stopped.error, EPERM);
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "the program never ran";
}

// The signals a child starts with, from its /proc/self/status: "SigBlk SigIgn" in hex.
std::pair<unsigned long long, unsigned long long> ChildSignals(bool withSetup,
                                                               kavi::core::SpawnOptions o = {}) {
    // The status read is grep's own. The mask and the ignored signals pass through fork and exec,
    // so it shows what the shell was started with.
    const ShellRun r = RunShell("grep -E '^Sig(Blk|Ign)' /proc/self/status", withSetup, o);
    // Preset to all ones, so that output that cannot be scanned does not pass for an empty mask.
    unsigned long long blocked = ~0ULL, ignored = ~0ULL;
    sscanf(r.out.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored);
    return {blocked, ignored};
}

// Signal n is bit n - 1: SIGHUP, 1, is bit 0, and SIGPIPE, 13, is bit 12, or 0x1000.
bool Has(unsigned long long set, int sig) { return (set >> (sig - 1)) & 1ULL; }

TEST(HoldersSpawn, StatusSignalsAndMask) {
    // A child killed by a signal reports 128 plus its number, as shells do: 128 + 9 = 137 here.
    EXPECT_EQ(RunShell("kill -9 $$", false).status, 128 + SIGKILL);
    EXPECT_EQ(RunShell("exit 3", true).status, 3);
    // Ignored and blocked here, the child gets the defaults it was given and an empty mask.
    struct sigaction ignore = {}, oldPipe, oldHup;
    // Ignoring is used because it survives exec, where a handler would be reset to the default
    // anyway.
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &oldPipe);
    sigaction(SIGHUP, &ignore, &oldHup);
    sigset_t blocked, oldMask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &blocked, &oldMask);
    sigset_t onlyPipe;
    sigemptyset(&onlyPipe);
    sigaddset(&onlyPipe, SIGPIPE);
    kavi::core::SpawnOptions some;
    // With a set given, its signals are reset and SIGHUP stays ignored; without one, both are
    // expected at default. The mask is emptied either way.
    some.defaults = &onlyPipe;
    for (bool withSetup : {false, true}) {
        SCOPED_TRACE(withSetup ? "forked with a setup" : "posix_spawn");
        const auto all = ChildSignals(withSetup);
        EXPECT_EQ(all.first, 0u) << "an empty mask";
        EXPECT_FALSE(Has(all.second, SIGPIPE) || Has(all.second, SIGHUP)) << "all at default";
        const auto pipeOnly = ChildSignals(withSetup, some);
        EXPECT_EQ(pipeOnly.first, 0u);
        EXPECT_FALSE(Has(pipeOnly.second, SIGPIPE)) << "SIGPIPE reset";
        EXPECT_TRUE(Has(pipeOnly.second, SIGHUP)) << "SIGHUP left as the caller has it";
    }
    // The mask and the ignored signals would carry over into later tests. The checks above are
    // EXPECTs, which go on after a failure, so these lines are still reached.
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    sigaction(SIGPIPE, &oldPipe, nullptr);
    sigaction(SIGHUP, &oldHup, nullptr);
}

// ---- Directory streams ----

TEST(HoldersDir, NamesWithoutDotsAndAStreamOfItsOwn) {
    Scratch s;
    ASSERT_FALSE(s.path().empty());
    // "..c" is an ordinary name: leaving out "." and ".." must not drop others that begin with
    // dots.
    for (const char *name : {"a", "b", "..c"}) {
        kavi::core::Fd created(creat(s.file(name).c_str(), 0600));
        ASSERT_TRUE(created);
    }
    kavi::core::Fd dir(open(s.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Duplicated descriptors share one read position. The second pass would find no names if at()
    // merely duplicated the caller's descriptor and read on from there.
    for (int pass = 0; pass < 2; ++pass) {
        std::vector<std::string> names;
        EXPECT_TRUE(kavi::core::Dir::at(dir.get()).names(&names));
        // A directory is read in no set order. Sorted by bytes, "..c" comes before the letters.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"..c", "a", "b"})) << "pass " << pass;
    }
    EXPECT_TRUE(IsOpen(dir.get())) << "the caller's descriptor stays the caller's";
    kavi::core::Fd file(open(s.file("a").c_str(), O_RDONLY | O_CLOEXEC));
    // Noted before release(), after which the holder no longer knows the number.
    const int fileFd = file.get();
    kavi::core::Dir notDir = kavi::core::Dir::adopt(file.release());
    EXPECT_FALSE(notDir);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_FALSE(IsOpen(fileFd)) << "an adopted descriptor is closed when no stream is made";
}

// ---- Locks ----

int TakeScratchLock(const char *path, int blWrite) {
    // Gives the handle, or -1 on failure, the negative value that a refused acquire() is expected
    // to pass on.
    int handle = -1;
    return KAVCFileLockTimeByFile(path, blWrite, 0, &handle) ? handle : -1;
}

TEST(HoldersLock, TheMetadataLockIsHeldForItsScopeAndGivenBackOnce) {
    Scratch s;
    ASSERT_FALSE(s.path().empty());
    const std::string path = s.file("meta.lock");
    {
        // Given the mode and a line, the constructor takes the lock at once; the shorter form used
        // for the second holder waits for acquire().
        kavi::core::MetaLock lock(TakeScratchLock, "holders_test", path.c_str(), true, __LINE__);
        EXPECT_TRUE(lock.held());
        kavi::core::FileLock other;
        // Even a shared lock is refused while the write lock is held.
        EXPECT_FALSE(other.take(path.c_str(), false, 0));
        EXPECT_EQ(KAVCErrGet(), ERR_LOCK_TIMEOUT);
        kavi::core::MetaLock second(TakeScratchLock, "holders_test", path.c_str());
        EXPECT_LT(second.acquire(false, __LINE__), 0);
        EXPECT_FALSE(second.held());
    }
    kavi::core::FileLock after;
    EXPECT_TRUE(after.take(path.c_str(), true, 0)) << "given back at scope exit";
    EXPECT_TRUE(after.unlock());
    EXPECT_TRUE(after.unlock()) << "a second unlock has nothing to give back";
}

TEST(HoldersLock, AFailedReleaseOfTheMetadataLockIsLoggedWithTheCallersModule) {
    Scratch s;
    ASSERT_FALSE(s.path().empty());
    const std::string path = s.file("meta.lock");
    // Emptied so that the entry found below was logged by this test.
    kavitest::unit::ClearLog();
    const int line = __LINE__;
    {
        kavi::core::MetaLock lock(TakeScratchLock, "holders_test", path.c_str());
        const int handle = lock.acquire(true, line);
        ASSERT_GE(handle, 0);
        // Released behind the holder's back: its own release is then refused by the core.
        ASSERT_EQ(KAVCFileUnlockByFile(handle), 1);
    }
    // The entry must carry the module and the line given to acquire(), not the place where the
    // scope ends. The text stops inside the bracket, so what follows is not compared.
    const std::string logged = "holders_test:" + std::to_string(line) +
                               " fail to KAVCFileUnlockByFile of volume(" + path +
                               ") metadata[0x0D00 ";
    EXPECT_TRUE(kavitest::unit::LogHolds(logged))
        << ::testing::PrintToString(kavitest::unit::LogLines());
    kavi::core::FileLock after;
    EXPECT_TRUE(after.take(path.c_str(), true, 0)) << "the lock is gone all the same";
}

// ---- Leaks ----

TEST(HoldersLeaks, NoDescriptorIsLeftBehind) {
    Scratch s;
    ASSERT_FALSE(s.path().empty());
    // Counted once the scratch directory exists and before any holder of the loop.
    const int before = OpenFds();
    for (int round = 0; round < 3; ++round) {
        for (bool withSetup : {false, true}) {
            RunShell("echo hello", withSetup);
            kavi::core::SpawnOptions bad;
            bad.in = ClosedFd();
            if (withSetup) bad.setup = NoSetup;
            kavi::core::Child failed;
            // The same Child is used for the next start, so a failed one must leave it ready for
            // another.
            failed.spawn({"/bin/true"}, bad);
            kavi::core::SpawnOptions refused;
            refused.setup = RefusingSetup;
            failed.spawn({"/bin/true"}, refused);
            kavi::core::Child running;
            running.spawn({"/bin/sleep", "10"});  // killed and reaped at scope exit
        }
        std::vector<std::string> names;
        kavi::core::Dir(s.path().c_str()).names(&names);
        kavi::core::Fd dir(open(s.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        kavi::core::Dir::at(dir.get()).names(&names);
        // /dev/null is no directory, so no stream is made and adopt() itself must close the
        // descriptor it was handed.
        kavi::core::Dir::adopt(open("/dev/null", O_RDONLY | O_CLOEXEC));
        kavi::core::FileLock lock;
        lock.take(s.file("lock").c_str(), true, 0);
        // Both locks are given back at the end of each round, descriptors included, so the next
        // round can take them again.
        kavi::core::MetaLock meta(TakeScratchLock, "holders_test", s.file("meta.lock").c_str(),
                                  true, __LINE__);
    }
    EXPECT_EQ(OpenFds(), before);
}

}  // namespace
