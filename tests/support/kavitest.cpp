// SPDX-License-Identifier: LGPL-2.1-or-later
// Test support: volumes on the sandbox's btrfs pool, the /dev/log capture and file helpers.
// Btrfs volumes are made with libbtrfsutil and mount(2) only, so a fresh volume per test
// costs a few milliseconds; only TinyBtrfs (mkfs and a loop mount) shells out.
#include "kavitest.h"

#include <btrfsutil.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <kavicore.hpp>
#include <mutex>
#include <string_view>
#include <thread>

// Prepares what a test runs on: volumes, a reader of the system log, and file and shell helpers.
// SandboxTest::SetUp puts shared paths back in order, clears the log and makes a fresh Volume;
// TearDown destroys it, and the Volume destructor undoes the mount. The log functions forward to
// one process-wide Capture, whose thread appends lines under a mutex while callers take copies.
// StartLogCapture has to come before any log check, since nothing is received until the socket is
// bound. Volume and WriteFile report trouble as gtest failures and let the caller go on.
extern char **environ;

namespace kavitest {
namespace {

constexpr char kLogSocket[] = "/dev/log";
constexpr char kRealBtrfs[] = "/usr/bin/btrfs";
constexpr char kSbinBtrfs[] = "/sbin/btrfs";

std::string ErrnoText(int err) {
    return std::string(strerror(err)) + " (" + std::to_string(err) + ")";
}

// libbtrfsutil returns which operation failed and leaves the cause in errno, so the text needs
// both.
std::string BtrfsText(enum btrfs_util_error e, int err) {
    return std::string(btrfs_util_strerror(e)) + ": " + ErrnoText(err);
}

// "<PRI>Mmm dd hh:mm:ss TAG[PID]: text" or "<PRI>Mmm dd hh:mm:ss TAG: text" -> "text".
// Anything that does not look like that header is kept whole.
std::string StripHeader(std::string_view d) {
    // The newline goes before the header is looked at, so datagrams kept whole lose it too.
    if (!d.empty() && d.back() == '\n') d.remove_suffix(1);
    if (d.size() < 2 || d[0] != '<') return std::string(d);
    size_t gt = d.find('>');
    // One to three digits of priority put '>' at index 2 to 4: "<6>" gives 2, "<190>" gives 4,
    // while "<>" gives 1 and is kept whole.
    if (gt == std::string_view::npos || gt < 2 || gt > 4) return std::string(d);
    for (size_t i = 1; i < gt; ++i)
        if (d[i] < '0' || d[i] > '9') return std::string(d);
    std::string_view rest = d.substr(gt + 1);
    // The time stamp is "%h %e %T ": always 16 characters.
    if (rest.size() < 16 || rest[3] != ' ' || rest[6] != ' ' || rest[9] != ':' || rest[12] != ':' ||
        rest[15] != ' ')
        return std::string(d);
    // "Jan  2 03:04:05 " has its spaces at 3, 6 and 15 and its colons at 9 and 12, as just
    // checked.
    rest.remove_prefix(16);
    // The first ": " ends the tag, so later ones stay in the text: "app[12]: open: failed" becomes
    // "open: failed".
    size_t colon = rest.find(": ");
    if (colon == std::string_view::npos) return std::string(rest);
    std::string_view tag = rest.substr(0, colon);
    // A space before the colon means there was no tag: "disk full: sda" keeps its "disk full".
    if (tag.find(' ') != std::string_view::npos) return std::string(rest);
    return std::string(rest.substr(colon + 2));
}

// The receiving side of /dev/log. It drains the socket all the time: the kernel queues
// only a handful of datagrams, and a full queue would block syslog() in the code under
// test. Lines() synchronises with a marker datagram sent from the caller's thread; every
// datagram sent before it (by any process) is queued ahead of it.
class Capture {
  public:
    bool Start(std::string *error) {
        fd_.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (!fd_) return Fail(error, "socket: " + ErrnoText(errno));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, kLogSocket, sizeof(addr.sun_path) - 1);
        // A socket file left by an earlier run would make bind() fail with EADDRINUSE.
        unlink(kLogSocket);
        if (bind(fd_.get(), reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0)
            return Fail(error, std::string("bind ") + kLogSocket + ": " + ErrnoText(errno));
        // The umask cuts the mode bind() gives the socket file, and senders need write permission
        // on it; this lets processes of other users log as well.
        chmod(kLogSocket, 0666);
        // 4 << 20 asks for 4 MiB. The kernel may grant less, which the draining thread makes up
        // for, so the result is not checked.
        int size = 4 << 20;
        setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        // Log lines start with '<', so the \x01 keeps markers apart from them. The character after
        // \x01 must not be a hex digit, or it would become part of the escape; 'k' is not one.
        prefix_ = "\x01kavitest-sync-" + std::to_string(getpid()) + "-";
        running_ = true;
        // Receive() reads fd_ and prefix_ without the mutex, so both must have their final values
        // before the thread starts.
        thread_ = std::thread([this] { Receive(); });
        return true;
    }

    // Does nothing unless Start() succeeded. The stop marker queues behind the lines already sent,
    // so these are still stored. The join has to come before fd_ is closed, because the thread
    // reads from it until then.
    void Stop() {
        if (!running_) return;
        Send(prefix_ + "stop");
        thread_.join();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            running_ = false;
        }
        fd_.reset();
        unlink(kLogSocket);
    }

    std::vector<std::string> Lines() {
        std::unique_lock<std::mutex> lock(mutex_);
        // A forked child inherits this object but not the thread: its marker would reach the
        // parent, its own seen_ would stay put, and the wait below would run to its time-out. It
        // gets the lines copied at the fork instead.
        if (running_ && getpid() == owner_) {
            uint64_t id = ++next_;
            // Sending can block on a full queue, and Receive() needs the mutex to store lines and
            // make room, so the lock must not be held here.
            lock.unlock();
            if (Send(prefix_ + std::to_string(id))) {
                lock.lock();
                // Ids only grow, so a later caller's marker satisfies this wait too. After two
                // seconds the lines collected so far are returned.
                cv_.wait_for(lock, std::chrono::seconds(2), [&] { return seen_ >= id; });
            } else {
                lock.lock();
            }
        }
        return lines_;
    }

    void Clear() {
        // Called before the lock is taken, because Lines() locks the same non-recursive mutex.
        Lines();  // what was sent before the call goes too
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

  private:
    static bool Fail(std::string *error, std::string text) {
        if (error) *error = std::move(text);
        return false;
    }

    // Each call opens its own socket, so threads can send at the same time without sharing a
    // descriptor. A datagram arrives whole or not at all, which is why the count must equal the
    // full size.
    bool Send(const std::string &text) {
        kavi::core::Fd s(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (!s) return false;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, kLogSocket, sizeof(addr.sun_path) - 1);
        ssize_t n;
        do {
            n = sendto(s.get(), text.data(), text.size(), 0, reinterpret_cast<sockaddr *>(&addr),
                       sizeof(addr));
        } while (n < 0 && errno == EINTR);
        return n == static_cast<ssize_t>(text.size());
    }

    void Receive() {
        // recv() drops whatever part of a datagram does not fit, so 64 KiB is the longest line
        // stored whole.
        std::vector<char> buf(1 << 16);
        for (;;) {
            ssize_t n = recv(fd_.get(), buf.data(), buf.size(), 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                return;
            }
            std::string_view d(buf.data(), static_cast<size_t>(n));
            // Markers are sorted out before StripHeader(), so they never show up among the lines.
            if (d.substr(0, prefix_.size()) == prefix_) {
                std::string_view rest = d.substr(prefix_.size());
                if (rest == "stop") return;
                uint64_t id = std::strtoull(std::string(rest).c_str(), nullptr, 10);
                std::lock_guard<std::mutex> lock(mutex_);
                // Ids are given out under the lock but sent without it, so two callers' markers
                // may arrive swapped: 5 and then 4 must leave seen_ at 5.
                seen_ = std::max(seen_, id);
                cv_.notify_all();
                continue;
            }
            std::string line = StripHeader(d);
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(std::move(line));
        }
    }

    kavi::core::Fd fd_;
    // The process that built the object, compared with getpid() in Lines() to recognise a forked
    // child.
    pid_t owner_ = getpid();
    std::string prefix_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    // The last marker id given out. mutex_ guards it together with seen_ and lines_.
    uint64_t next_ = 0;
    uint64_t seen_ = 0;
    bool running_ = false;
};

// Never destroyed: a test that ends the process with exit() must not meet a joinable thread.
Capture &TheCapture() {
    static Capture *capture = new Capture;
    return *capture;
}

bool IsSymlink(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Removes what is inside `dir`, keeping `dir` itself.
void EmptyDirectory(const std::string &dir) {
    // With an error code, a directory that cannot be opened gives an empty loop instead of an
    // exception, and failed removals are passed over.
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(dir, ec))
        std::filesystem::remove_all(entry.path(), ec);
}

// A path that does not exist is no error for remove_all, so SetUp can call this without checking
// first.
void RemoveTree(const std::string &path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) ADD_FAILURE() << "cannot remove " << path << ": " << ec.message();
}

}  // namespace

bool InSandbox() {
    const char *v = getenv("KAVI_SANDBOX");
    return v && std::strcmp(v, "1") == 0;
}

// Only the exact text "true" counts; with CI=1 a missing sandbox is still a skip.
bool CiStrict() {
    const char *v = getenv("CI");
    return v && std::strcmp(v, "true") == 0;
}

// ---- volumes -------------------------------------------------------------------------

Volume::Volume(std::string name, VolumeKind kind) : name_(std::move(name)), kind_(kind) {
    // Each case runs its steps in order and stops at the first that fails, leaving the reason in
    // `error`; the check at the end turns that into ok_ and a test failure.
    const std::string mountPoint = root();
    std::string error;
    switch (kind_) {
        case VolumeKind::Btrfs: {
            backing_ = "/.pool/" + name_;
            enum btrfs_util_error e =
                btrfs_util_create_subvolume(backing_.c_str(), 0, nullptr, nullptr);
            if (e != BTRFS_UTIL_OK) {
                error = "create subvolume " + backing_ + ": " + BtrfsText(e, errno);
            } else if (mkdir(mountPoint.c_str(), 0755) != 0 && errno != EEXIST) {
                error = "mkdir: " + ErrnoText(errno);
            } else if (mount(backing_.c_str(), mountPoint.c_str(), nullptr, MS_BIND, nullptr) !=
                       0) {
                error = "bind mount " + backing_ + ": " + ErrnoText(errno);
            }
            break;
        }
        // The 64 MiB limit bounds what FillVolume has to write. As for Btrfs, an existing mount
        // point is reused.
        case VolumeKind::Tmpfs:
            if (mkdir(mountPoint.c_str(), 0755) != 0 && errno != EEXIST)
                error = "mkdir: " + ErrnoText(errno);
            else if (mount("kavitest", mountPoint.c_str(), "tmpfs", 0, "size=64m,mode=0755") != 0)
                error = "mount tmpfs: " + ErrnoText(errno);
            break;
        case VolumeKind::TinyBtrfs: {
            backing_ = "/tmp/" + name_ + ".img";
            std::string out;
            // With set -e the shell ends at the first failing command, so rc is that command's
            // status, and 2>&1 puts the messages of mkfs and mount into `out`.
            int rc =
                Shell("set -e; truncate -s 16M '" + backing_ + "'; mkfs.btrfs -q -f -K --mixed '" +
                          backing_ + "' 2>&1; mkdir -p '" + mountPoint + "'; mount -o loop '" +
                          backing_ + "' '" + mountPoint + "' 2>&1",
                      &out);
            // mount(8) leaves an empty /run/mount behind; /run stays as the test found it.
            rmdir("/run/mount");
            if (rc != 0) error = "tiny btrfs (status " + std::to_string(rc) + "): " + out;
            break;
        }
        case VolumeKind::Directory:
            // An existing directory is a failure here, unlike for the mounted kinds, where a mount
            // would cover its contents.
            if (mkdir(mountPoint.c_str(), 0755) != 0) error = "mkdir: " + ErrnoText(errno);
            break;
    }
    if (!error.empty()) {
        // A constructor cannot use ASSERT, which returns from the function. The object stays
        // usable enough to be destroyed, so callers must look at ok().
        ok_ = false;
        ADD_FAILURE() << "cannot make volume " << mountPoint << ": " << error;
    }
}

// Also runs after a constructor that got only part of the way, so unmount and rmdir results are
// ignored and a backing subvolume that is missing (ENOENT) is accepted.
Volume::~Volume() {
    const std::string mountPoint = root();
    switch (kind_) {
        case VolumeKind::Btrfs: {
            // MNT_DETACH takes the mount out of the tree even while files in it are open; the
            // rmdir below would get EBUSY on a live mount point.
            umount2(mountPoint.c_str(), MNT_DETACH);
            // Snapshots inside are read-only nested subvolumes; root may delete them all.
            enum btrfs_util_error e = btrfs_util_delete_subvolume(
                backing_.c_str(), BTRFS_UTIL_DELETE_SUBVOLUME_RECURSIVE);
            if (e != BTRFS_UTIL_OK && errno != ENOENT)
                ADD_FAILURE() << "cannot delete " << backing_ << ": " << BtrfsText(e, errno);
            rmdir(mountPoint.c_str());
            break;
        }
        case VolumeKind::Tmpfs:
            umount2(mountPoint.c_str(), MNT_DETACH);
            rmdir(mountPoint.c_str());
            break;
        case VolumeKind::TinyBtrfs:
            // A plain unmount frees the loop device at once (autoclear); detach if busy.
            if (umount2(mountPoint.c_str(), 0) != 0) umount2(mountPoint.c_str(), MNT_DETACH);
            unlink(backing_.c_str());
            rmdir(mountPoint.c_str());
            break;
        case VolumeKind::Directory:
            RemoveTree(mountPoint);
            break;
    }
}

std::string UniqueVolumeName() {
    // Atomic, so threads get different names. The first is vol1; numbers are unique within this
    // process only.
    static std::atomic<unsigned> counter{0};
    return "vol" + std::to_string(++counter);
}

void MakeSnapshotSubvolume(const Volume &v, const std::string &snap) {
    // A btrfs snapshot does not descend into nested subvolumes. With the directory a subvolume of
    // its own, a new snapshot of the root does not take the earlier snapshots' entries along.
    const std::string dir = v.snapDir();
    if (!Exists(dir)) {
        enum btrfs_util_error e = btrfs_util_create_subvolume(dir.c_str(), 0, nullptr, nullptr);
        if (e != BTRFS_UTIL_OK) {
            ADD_FAILURE() << "cannot create " << dir << ": " << BtrfsText(e, errno);
            return;
        }
    }
    const std::string path = v.snapPath(snap);
    enum btrfs_util_error e = btrfs_util_create_snapshot(
        v.root().c_str(), path.c_str(), BTRFS_UTIL_CREATE_SNAPSHOT_READ_ONLY, nullptr, nullptr);
    if (e != BTRFS_UTIL_OK)
        ADD_FAILURE() << "cannot snapshot to " << path << ": " << BtrfsText(e, errno);
}

void FillVolume(const Volume &v) {
    if (v.kind() != VolumeKind::TinyBtrfs && v.kind() != VolumeKind::Tmpfs) {
        ADD_FAILURE() << "FillVolume needs a TinyBtrfs or Tmpfs volume";
        return;
    }
    // dd stops at the first failed write; its status is that failure, expected here.
    Shell("dd if=/dev/urandom of='" + v.root() + "/.kavitest-fill' bs=64k 2>/dev/null; sync");
}

// ---- fixture -------------------------------------------------------------------------

void SandboxTest::SetUp() {
    // The macro returns from the function it stands in, so it must be here and come first: what
    // follows deletes system paths. gtest then leaves out the test body but still calls TearDown.
    KAVI_REQUIRE_SANDBOX();
    unlink("/etc.defaults/kaviinfo.conf");
    RemoveTree("/run/lock/volumesnap");
    RemoveTree("/run/volumesnap");
    // IsDir follows links, so a link to a directory is accepted, while a plain file or dangling
    // link is removed.
    if (!IsDir("/run/lock")) {
        unlink("/run/lock");
        ASSERT_EQ(mkdir("/run/lock", 01777), 0) << ErrnoText(errno);
        // mkdir() cuts the mode by the umask; chmod() does not.
        chmod("/run/lock", 01777);
    }
    EmptyDirectory("/var/log");
    // A test may have put a script of its own at /sbin/btrfs.
    char target[256];
    ssize_t n = readlink(kSbinBtrfs, target, sizeof(target) - 1);
    // readlink() adds no NUL, so n gives the length. It is -1 when the path is missing or a
    // regular file; testing that first keeps -1 from being cast to a huge size.
    if (n < 0 || std::string_view(target, static_cast<size_t>(n)) != kRealBtrfs) {
        unlink(kSbinBtrfs);
        ASSERT_EQ(symlink(kRealBtrfs, kSbinBtrfs), 0) << ErrnoText(errno);
    }
    Log().Clear();
    vol_ = std::make_unique<Volume>(UniqueVolumeName());
    ASSERT_TRUE(vol_->ok());
}

// After a skip in SetUp there is no volume, and reset() on an empty pointer does nothing.
void SandboxTest::TearDown() { vol_.reset(); }

// ---- log -----------------------------------------------------------------------------

LogCapture &Log() {
    static LogCapture log;
    return log;
}

bool StartLogCapture(std::string *error) { return TheCapture().Start(error); }
void StopLogCapture() { TheCapture().Stop(); }

std::vector<std::string> LogCapture::Lines() { return TheCapture().Lines(); }
void LogCapture::Clear() { TheCapture().Clear(); }

bool LogCapture::Contains(const std::string &substring) { return Count(substring) > 0; }

// Lines() synchronises on each call, so lines sent before the call are counted. A line holding the
// substring twice counts once, and an empty substring matches every line.
size_t LogCapture::Count(const std::string &substring) {
    const std::vector<std::string> lines = Lines();
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string &l) {
        return l.find(substring) != std::string::npos;
    }));
}

std::string LogCapture::Dump() {
    std::string out = "system log lines:\n";
    for (const std::string &l : Lines()) out += "  | " + l + "\n";
    return out;
}

// ---- files ---------------------------------------------------------------------------

std::string ReadFile(const std::string &path) {
    // A file that cannot be opened and an empty one both give "", and a read error returns what
    // came before it; use Exists() to tell a missing file apart.
    kavi::core::Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return "";
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd.get(), buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    return data;
}

void WriteFile(const std::string &path, const std::string &content, int mode) {
    // Otherwise O_TRUNC would go through a link such as /sbin/btrfs and empty the real tool behind
    // it.
    if (IsSymlink(path)) unlink(path.c_str());
    kavi::core::Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd) {
        ADD_FAILURE() << "cannot open " << path << ": " << ErrnoText(errno);
        return;
    }
    size_t done = 0;
    // write() may take only part of the data, so the loop goes on from `done`. Empty content skips
    // it and leaves an empty file.
    while (done < content.size()) {
        ssize_t n = write(fd.get(), content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ADD_FAILURE() << "cannot write " << path << ": " << ErrnoText(errno);
            break;
        }
        done += static_cast<size_t>(n);
    }
    // The mode given to open() is cut by the umask and ignored for an existing file: 0666 under
    // umask 022 would end as 0644.
    if (fchmod(fd.get(), static_cast<mode_t>(mode)) != 0)
        ADD_FAILURE() << "cannot chmod " << path << ": " << ErrnoText(errno);
}

bool Exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Follows links, unlike Exists(): a dangling link exists but is not a directory.
bool IsDir(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> ListDir(const std::string &path) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(path, ec))
        names.push_back(entry.path().filename().string());
    // Directory order is unspecified; sorting lets tests compare the whole list.
    std::sort(names.begin(), names.end());
    return names;
}

int Shell(const std::string &command, std::string *output) {
    int pipefd[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output) {
        output->clear();
        // O_CLOEXEC keeps both pipe ends out of the command. The copy dup2 makes on its standard
        // output does not carry the flag and survives the exec.
        if (pipe2(pipefd, O_CLOEXEC) != 0) {
            posix_spawn_file_actions_destroy(&actions);
            return -1;
        }
        posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDOUT_FILENO);
    }
    const char *argv[] = {"sh", "-c", command.c_str(), nullptr};
    pid_t pid;
    int rc = posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char **>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (output) {
        // While the parent holds a write end, read() below would never see the end of the output.
        close(pipefd[1]);
        if (rc == 0) {
            char buf[4096];
            // Reads to the end before waitpid(): a command that fills the pipe blocks until
            // someone reads, so waiting first could hang both sides.
            for (;;) {
                ssize_t n = read(pipefd[0], buf, sizeof(buf));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                output->append(buf, static_cast<size_t>(n));
            }
        }
        close(pipefd[0]);
    }
    // When the spawn failed, pid was not set and there is no child to wait for.
    if (rc != 0) return -1;
    int status;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace kavitest
