// SPDX-License-Identifier: LGPL-2.1-or-later
// Replication internals: safe names, whole I/O, SIGPIPE, child processes.
// See replica_util.h for the invariants.
#include "replica_util.h"

#include <errno.h>
#include <fcntl.h>
#include <kavilayout.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "retention.h"

namespace kavi::policy::replica {

namespace {

bool NameChar(char c) {
    // The cast is needed because isalnum is undefined for a negative char, which bytes above 0x7F
    // can be.
    return isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
}

}  // namespace

bool SafeSnapshotName(std::string_view s) {
    // The size first: a NUL inside would end the text the platform sees early.
    return s.size() == KAVI_SNAP_NAME_LEN && KAVISnapNameHasShape(std::string(s).c_str()) == 1;
}

bool SafeVolumeName(std::string_view s) {
    // Blanks, quotes and line breaks are allowed in a volume name, which is why CarriedName and
    // ShellWord exist.
    if (s.empty() || s.size() > 255 || s == "." || s == "..") return false;
    // The explicit length makes the NUL one of the bytes searched for; a plain literal would end
    // before it.
    return s.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

std::string CarriedName(std::string_view s) { return PercentEncoded(s, "="); }

bool UncarriedName(std::string_view s, std::string *out) { return PercentDecoded(s, out); }

// Within single quotes only the quote itself is special, so it closes the word, adds an escaped
// quote and opens the word again: it's becomes 'it'\''s'. An empty text gives '', still one word.
std::string ShellWord(std::string_view s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

bool SafeHost(std::string_view s) {
    // A leading '-' could be read as an option by the program that gets the host as an argument.
    if (s.empty() || s.size() > 255 || s[0] == '-') return false;
    for (char c : s)
        if (!NameChar(c) && c != '@' && c != ':') return false;
    // True for no '@', where both searches give npos, and for exactly one.
    return s.find('@') == s.rfind('@');
}

bool PlainRelativePath(std::string_view path) {
    if (path.empty() || path.front() == '/') return false;
    // The bound is <= so that a trailing slash is seen: for "a/" the second pass starts at 2,
    // finds an empty part and refuses the path. For "a" the next start is 2, past the size of 1,
    // and the loop ends.
    for (size_t start = 0; start <= path.size();) {
        const size_t end = std::min(path.find('/', start), path.size());
        const std::string_view part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

bool SafeAbsolutePath(std::string_view s) {
    // The root itself and a trailing slash are refused here; "//", "." and ".." parts are left to
    // PlainRelativePath.
    if (s.size() < 2 || s.size() > 1024 || s[0] != '/' || s.back() == '/') return false;
    for (char c : s)
        if (c != '/' && !NameChar(c) && c != '+') return false;
    return PlainRelativePath(s.substr(1));
}

bool SafeUuid(std::string_view s) {
    if (s.size() != 36) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        // The dashes split the 36 characters into groups of 8, 4, 4, 4 and 12 hex digits, in
        // either case.
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? s[i] != '-' : !isxdigit(static_cast<unsigned char>(s[i]))) return false;
    }
    return true;
}

bool SafeAttrKey(std::string_view s) {
    // A key may not hold '=', as it would end early in a "KEY=VALUE" line; a value may, so
    // SafeAttrValue lets it through.
    if (s.empty() || s[0] == '[' || s[0] == '#' || s[0] == ';') return false;
    return s.find_first_of(std::string_view("=\n\r\0", 4)) == std::string_view::npos;
}

bool SafeAttrValue(std::string_view s) {
    return s.find_first_of(std::string_view("\n\r\0", 3)) == std::string_view::npos;
}

// A user before the host is cut off, so the same host gives the same text under any login:
// "backup@nas1" and volume "data" give "replica:nas1:data". A null host means this machine; volume
// must not be null.
std::string BaseLockInitiator(const char *host, const char *volume) {
    std::string h = host ? host : "localhost";
    size_t at = h.find('@');
    if (at != std::string::npos) h.erase(0, at + 1);
    return "replica:" + h + ":" + CarriedName(volume);
}

// End of input is not a failure: the result is true with *got below n, and the caller must compare
// them. On false, *got is not set.
bool ReadFull(int fd, void *buf, size_t n, size_t *got) {
    size_t done = 0;
    while (done < n) {
        ssize_t r = read(fd, static_cast<char *>(buf) + done, n - done);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        if (r == 0) break;
        done += static_cast<size_t>(r);
    }
    *got = done;
    return true;
}

bool ReadFullWithin(int fd, void *buf, size_t n, size_t *got, int idleSeconds) {
    // Zero or less means no limit, so the call may wait for as long as the other side is silent.
    if (idleSeconds <= 0) return ReadFull(fd, buf, n, got);
    size_t done = 0;
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += idleSeconds;
    while (done < n) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        // The time left is worked out again on each pass, so a signal that interrupts poll does
        // not lengthen the wait. With the deadline at 12.2 s and the clock at 10.9 s it is 2000 -
        // 700 = 1300 ms.
        long long left =
            (deadline.tv_sec - now.tv_sec) * 1000LL + (deadline.tv_nsec - now.tv_nsec) / 1000000;
        struct pollfd p = {fd, POLLIN, 0};
        int ready = left > 0 ? poll(&p, 1, static_cast<int>(left)) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return false;
        if (ready == 0) {
            errno = ETIMEDOUT;
            return false;
        }
        ssize_t r = read(fd, static_cast<char *>(buf) + done, n - done);
        // EAGAIN goes back to poll, as a descriptor reported ready may still have nothing to read.
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (r < 0) return false;
        if (r == 0) break;
        done += static_cast<size_t>(r);
        // The limit is on silence: every byte that arrives starts it again.
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += idleSeconds;
    }
    *got = done;
    return true;
}

// A write may take only part of the data, so the loop goes on from where it stopped. On false,
// some bytes may already have been written.
bool WriteFull(int fd, const void *buf, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t w = write(fd, static_cast<const char *>(buf) + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return false;
        done += static_cast<size_t>(w);
    }
    return true;
}

bool MakePipe(kavi::core::Fd *readEnd, kavi::core::Fd *writeEnd) {
    int fds[2];
    // Close-on-exec keeps the ends out of children they are not meant for; a stray copy of the
    // write end would keep the reader from ever seeing the end of input.
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    readEnd->reset(fds[0]);
    writeEnd->reset(fds[1]);
    // Room for several frames, so that the stages on both sides work at once; a refusal (a
    // lower limit) is harmless.
    (void)fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    return true;
}

SigpipeGuard::SigpipeGuard() {
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    // Blocking comes before the look at pending signals, so a SIGPIPE that arrives in between is
    // held rather than delivered. The mask belongs to the thread, so the guard must be destroyed
    // on the thread that made it.
    pthread_sigmask(SIG_BLOCK, &block, &old_);
    sigset_t pending;
    sigemptyset(&pending);
    wasPending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE);
}

SigpipeGuard::~SigpipeGuard() {
    // Consume only a SIGPIPE that our own writes raised, then restore the caller's mask.
    if (!wasPending_) {
        sigset_t pipeSet;
        sigemptyset(&pipeSet);
        sigaddset(&pipeSet, SIGPIPE);
        struct timespec zero = {0, 0};
        // The zero timeout makes this a poll that takes what is pending and returns. It must run
        // before the mask is restored, or the signal would be delivered at that moment.
        while (sigtimedwait(&pipeSet, nullptr, &zero) == SIGPIPE) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

namespace {
double Now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
}  // namespace

RateLimit::RateLimit(uint64_t rate) : rate_(rate), last_(Now()) {
    // A sixteenth of a second's worth, between 4 KiB and 256 KiB.
    uint64_t piece = rate / 16;
    // A rate of 1 MiB/s gives pieces of 64 KiB. At 16 KiB/s the sixteenth is 1 KiB and is raised
    // to 4 KiB; at 8 MiB/s it is 512 KiB and is cut to 256 KiB. Rate 0 means no limit.
    chunk_ = rate == 0 ? SIZE_MAX
                       : static_cast<size_t>(piece < 4096          ? 4096
                                             : piece > (256 << 10) ? 256 << 10
                                                                   : piece);
}

void RateLimit::Take(size_t n) {
    if (rate_ == 0) return;
    // The bucket must be able to hold n, or a request larger than a piece would wait forever.
    const double capacity = static_cast<double>(chunk_ > n ? chunk_ : n);
    for (;;) {
        const double now = Now();
        tokens_ += (now - last_) * static_cast<double>(rate_);
        if (tokens_ > capacity) tokens_ = capacity;
        last_ = now;
        if (tokens_ >= static_cast<double>(n)) break;
        // With a rate of 65536, n of 32768 and 8192 tokens in hand, the wait is 24576 / 65536 =
        // 0.375 s. The loop then measures the time really passed, so a sleep cut short by a signal
        // does no harm.
        const double wait = (static_cast<double>(n) - tokens_) / static_cast<double>(rate_);
        struct timespec ts;
        ts.tv_sec = static_cast<time_t>(wait);
        ts.tv_nsec = static_cast<long>((wait - static_cast<double>(ts.tv_sec)) * 1e9);
        nanosleep(&ts, nullptr);
    }
    tokens_ -= static_cast<double>(n);
}

const char *ZstdTool() {
    // Fixed paths, so PATH has no say. The first executable one wins, and null means there is
    // none.
    static const char *const kPaths[] = {"/usr/bin/zstd", "/bin/zstd"};
    const int saved = errno;  // a missing program is no failure of the caller's own
    const char *found = nullptr;
    for (const char *p : kPaths)
        if (!found && access(p, X_OK) == 0) found = p;
    errno = saved;
    return found;
}

bool Child::Spawn(const std::vector<std::string> &argv, int inFd, int outFd,
                  kavi::core::ChildSetup setup, const void *context) {
    program_ = argv.empty() ? "" : argv[0];
    // Standard error goes to a file in memory, not a pipe: nobody has to drain it while the child
    // runs, and it can be read after the child has ended.
    errors_.reset(memfd_create("kavi-replica-stderr", MFD_CLOEXEC));
    if (!errors_) return false;
    // Only these go back to their defaults: what else the caller ignores stays ignored.
    sigset_t defaults;
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec. A child that ignored SIGPIPE would not be ended
    // by it when its reader goes away.
    for (int sig : {SIGPIPE, SIGINT, SIGQUIT}) sigaddset(&defaults, sig);
    kavi::core::SpawnOptions options;
    options.in = inFd;
    options.out = outFd;
    options.err = errors_.get();
    options.defaults = &defaults;
    options.setup = setup;
    options.context = context;
    return process_.spawn(argv, options);
}

bool SpawnReported(Child *child, const std::vector<std::string> &argv, int inFd, int outFd,
                   const char *module, int line, const char *program) {
    // errno must still be Spawn's when the message is built. With a null program, argv must not be
    // empty.
    if (child->Spawn(argv, inFd, outFd)) return true;
    return Fail(ERR_EXEC_FAILED, module, line, "cannot run %s: %s",
                program ? program : argv[0].c_str(), strerror(errno));
}

std::string Child::ErrorTail(size_t max) const {
    struct stat st;
    if (!errors_ || fstat(errors_.get(), &st) != 0 || st.st_size <= 0) return "";
    const size_t size = static_cast<size_t>(st.st_size), take = size > max ? max : size;
    std::string text(take, '\0');
    // pread leaves the file offset alone, so reading does not disturb where the child writes next.
    // The tail may begin in the middle of a line.
    const ssize_t r = pread(errors_.get(), text.data(), take, static_cast<off_t>(size - take));
    text.resize(r > 0 ? static_cast<size_t>(r) : 0);
    return text;
}

std::string Child::Errors() const {
    constexpr size_t kTail = 2048;
    // One byte more than is wanted, so that a longer result shows that there was more text before
    // it.
    std::string text = ErrorTail(kTail + 1);
    // Whole lines only: a line cut by the tail goes; the lines are joined with "; ".
    if (text.size() > kTail) {
        text.erase(0, 1);
        // A tail without any newline is part of one long line and is kept, as dropping it would
        // leave no message at all.
        if (text.find('\n') != std::string::npos) text.erase(0, text.find('\n') + 1);
    }
    std::string out;
    // Blank lines vanish and trailing blanks go, so "a\r\n\nb\n" gives "a; b".
    for (std::string_view piece : Pieces(text, '\n')) {
        std::string line(piece);
        for (char &c : line)
            if (c == '\r' || c == '\t') c = ' ';
        while (!line.empty() && line.back() == ' ') line.pop_back();
        if (!line.empty()) out += (out.empty() ? "" : "; ") + line;
    }
    return out;
}

}  // namespace kavi::policy::replica
