/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Replication internals shared by the send, receive and replicate modules: the names that may cross
// a machine boundary, whole reads and writes, SIGPIPE, and child processes run without a shell on
// pipes the caller owns.
//
// Invariants: every descriptor made here is close-on-exec; a Child is killed and reaped
// on every way out unless it was waited for; nothing here keeps state between calls.
#ifndef KAVI_POLICY_REPLICA_UTIL_H
#define KAVI_POLICY_REPLICA_UTIL_H

#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <kavicore.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "failure.h"
#include "replica_percent_codec.h"

namespace kavi::policy::replica {

// Names that travel in a stream header or on a remote command line. Each accepts only a
// strict set, so that a value can neither change what a command does nor leave its
// directory.
bool SafeSnapshotName(std::string_view s);  // "GMT-YYYY.MM.DD-hh.mm.ss"
// A volume name the snapshot library accepts: one path component (not empty, "." or "..",
// no '/' or NUL), at most 255 bytes. Whatever it holds travels escaped (CarriedName) in a
// header or a lock's initiator and single-quoted (ShellWord) on a remote command line.
bool SafeVolumeName(std::string_view s);
bool SafeHost(std::string_view s);          // [USER@]HOST, not starting with '-'
bool SafeAbsolutePath(std::string_view s);  // "/" components of [A-Za-z0-9._+-], no ".."
// Relative, and no component empty, "." or "..": a path that stays below where it starts.
bool PlainRelativePath(std::string_view path);
bool SafeUuid(std::string_view s);  // 36 characters, hex digits and 4 dashes
// What a metadata section can hold as a key line.
bool SafeAttrKey(std::string_view s);
bool SafeAttrValue(std::string_view s);

// A name as a header value or a lock's initiator can hold it: '%', '=', control bytes and DEL
// as %XX, everything else (UTF-8 included) as it is; names of letters, digits, '.', '_' and
// '-' stay unchanged. UncarriedName undoes it (false for a malformed escape).
std::string CarriedName(std::string_view s);
bool UncarriedName(std::string_view s, std::string *out);
// s single-quoted for a POSIX shell.
std::string ShellWord(std::string_view s);

// The initiator of the source's base lock for a target: "replica:HOST:VOLUME" (the volume
// carried).
std::string BaseLockInitiator(const char *host, const char *volume);

// The pieces of text between the separators, in order; a last empty piece (after a final
// separator) is left out, the others are kept.
inline std::vector<std::string_view> Pieces(std::string_view text, char separator) {
    std::vector<std::string_view> out;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find(separator, at);
        if (end == std::string_view::npos) end = text.size();
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// Whole reads and writes, restarted on EINTR. ReadFull: false on an error (errno set);
// *got < n means end of file came first.
bool ReadFull(int fd, void *buf, size_t n, size_t *got);
// As ReadFull, but false with errno ETIMEDOUT when no byte arrives for idleSeconds (0: no
// limit).
bool ReadFullWithin(int fd, void *buf, size_t n, size_t *got, int idleSeconds);
bool WriteFull(int fd, const void *buf, size_t n);

// A pipe whose both ends are close-on-exec, with a large buffer for throughput.
bool MakePipe(kavi::core::Fd *readEnd, kavi::core::Fd *writeEnd);

// Blocks SIGPIPE on this thread for the guard's life, so a peer that goes away shows as
// EPIPE instead of ending the caller's process; a SIGPIPE raised meanwhile is consumed.
class SigpipeGuard {
  public:
    SigpipeGuard();
    ~SigpipeGuard();
    SigpipeGuard(const SigpipeGuard &) = delete;
    SigpipeGuard &operator=(const SigpipeGuard &) = delete;

  private:
    sigset_t old_;
    bool wasPending_ = false;
};

// Paces a stream to `rate` bytes per second with a token bucket of small capacity (no burst
// at the start), so that the measured throughput stays close to the limit also over a
// transfer of a few seconds. A rate of 0 is no limit.
class RateLimit {
  public:
    explicit RateLimit(uint64_t rate);
    // The largest piece to ask Take for at once.
    size_t Chunk() const { return chunk_; }
    // Sleeps until n bytes may go, then spends them.
    void Take(size_t n);

  private:
    uint64_t rate_;
    size_t chunk_;
    double tokens_ = 0;
    double last_ = 0;
};

// zstd, which compresses a transfer on both sides: its path, or nullptr when absent.
const char *ZstdTool();

// A tool run as a core child process (kavi::core::Child, without a shell: argv[0] is an
// absolute path) on the caller's descriptors: stdin and stdout as given (-1: /dev/null),
// stderr a private memory file read by Errors(). SIGPIPE, SIGINT and SIGQUIT are at their
// defaults in the child. With a setup, the child runs it before its exec; a setup that fails
// fails the spawn (with its errno), the program never runs.
class Child {
  public:
    // false on failure (errno set).
    bool Spawn(const std::vector<std::string> &argv, int inFd, int outFd,
               kavi::core::ChildSetup setup = nullptr, const void *context = nullptr);
    // Waits; true when the child exited with status 0.
    bool Wait() { return process_.wait(); }
    void Kill() { process_.kill(); }  // SIGKILL and reap (no-op when done)
    // The last lines the child wrote on standard error (at most 2 KiB of them), joined with
    // "; " into one line.
    std::string Errors() const;
    // The last `max` bytes the child wrote on standard error (all of them when fewer), as
    // they are.
    std::string ErrorTail(size_t max) const;
    const std::string &Program() const { return program_; }
    int Status() const { return process_.status(); }

  private:
    kavi::core::Child process_;
    kavi::core::Fd errors_;
    std::string program_;
};

// child->Spawn(argv, inFd, outFd) with its failure reported as "cannot run PROGRAM: REASON"
// (ERR_EXEC_FAILED) at the caller's module and line; PROGRAM is argv[0] unless named.
bool SpawnReported(Child *child, const std::vector<std::string> &argv, int inFd, int outFd,
                   const char *module, int line, const char *program = nullptr);

}  // namespace kavi::policy::replica

#endif  // KAVI_POLICY_REPLICA_UTIL_H
