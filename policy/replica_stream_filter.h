/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The privilege filter of a receive: rewrites the btrfs send stream (version 1) on its way to
// btrfs receive so that, unless the receiver chose to keep them, no block or character device
// node is created, no mode keeps its set-uid or set-gid bit and no file capability
// (security.capability) is set. Pure: bytes in, bytes out, no file or process touched.
//
//   MKNOD, MKFIFO, MKSOCK of a device mode   dropped; the path is remembered as left out
//   a later command on a left-out path       dropped too (RENAME and LINK move or copy the
//                                            mark, UNLINK clears it)
//   CHMOD, and the mode of MKNOD/MKFIFO/MKSOCK  set-uid and set-gid cleared
//   SET_XATTR security.capability            dropped; the path is remembered
//   REMOVE_XATTR security.capability of a remembered path  dropped (nothing to remove)
//
// Every command it changes gets its CRC-32C recomputed; commands it keeps as they are pass
// byte for byte. The paths left out are recorded with the received snapshot, so that an
// incremental stream based on it starts from them and keeps skipping what refers to them.
//
// Invariants: output is whole commands only; a command longer than kCommandMax, a damaged
// attribute list, an attribute given twice in one command (btrfs receive would act on the
// last one), or a stream version other than 1 (whose layout this filter does not read)
// is refused, except that a stream kept as sent with nothing left out of its parent passes
// untouched.
#ifndef KAVI_POLICY_REPLICA_STREAM_FILTER_H
#define KAVI_POLICY_REPLICA_STREAM_FILTER_H

#include <stddef.h>
#include <stdint.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "replica_stream.h"

namespace kavi::policy::replica {

constexpr size_t kCommandMax = 1 << 20;
// Bounds of what is remembered and recorded: a stream beyond them is refused.
constexpr size_t kLeftOutPathsMax = 1000;
constexpr size_t kLeftOutRecordMax = 256 << 10;  // bytes of EncodeLeftOut
constexpr size_t kPathMax = 4096;                // no path of a real tree is longer

// What a filtered stream left out, counted.
struct LeftOutCounts {
    uint64_t deviceNodes = 0;   // device nodes not created
    uint64_t setIdModes = 0;    // modes whose set-uid or set-gid bit was cleared
    uint64_t capabilities = 0;  // security.capability attributes not set
};

// Paths of the received tree where something was left out.
struct LeftOutPaths {
    std::set<std::string> devices;       // no node at this path
    std::set<std::string> capabilities;  // the file lacks the capability it was sent with
    bool empty() const { return devices.empty() && capabilities.empty(); }
};

// The record's text of *paths ("d:PATH,c:PATH", bytes that could break it %-escaped) and back.
std::string EncodeLeftOut(const LeftOutPaths &paths);
bool DecodeLeftOut(std::string_view text, LeftOutPaths *paths);

class StreamFilter : private send_stream::StreamHandler {
  public:
    // keepPrivileges: pass what the stream sends; parent: what was left out of the parent of an
    // incremental stream.
    StreamFilter(bool keepPrivileges, LeftOutPaths parent);
    StreamFilter(const StreamFilter &) = delete;
    StreamFilter &operator=(const StreamFilter &) = delete;
    // Appends the filtered form of the next n bytes to *out. false (and *why) for bytes it
    // refuses; then nothing more may be fed.
    bool Feed(const char *p, size_t n, std::string *out, std::string *why);
    // true when no command is cut off at the end of what was fed.
    bool AtCommandBoundary() const { return reader_.AtCommandBoundary(); }
    const LeftOutCounts &Counts() const { return counts_; }
    // What is left out of the tree the stream built, as its last command leaves it.
    const LeftOutPaths &LeftOut() const { return paths_; }

  private:
    bool OnVersion(uint32_t version, std::string *why) override;
    bool OnHead(const uint8_t *head, bool *whole, std::string *why) override;
    bool OnCommand(const uint8_t *cmd, size_t size, std::string *why) override;
    bool Decide(const uint8_t *cmd, size_t size, std::string *rewritten, bool *drop,
                std::string *why);
    bool Mode(const uint8_t *cmd, size_t size, uint16_t type, const std::string &path,
              std::string *rewritten, bool *drop, std::string *why);
    bool Plain(std::string *why) const;
    bool Capability(bool set, const std::string &path);
    std::string Text(uint16_t type) const;
    bool OnLeftOutPath(const std::string &path) const;
    void Moved(const std::string &from, const std::string &to);
    void Forget(const std::string &path);

    bool keep_;
    bool passThrough_ = false;
    send_stream::StreamReader reader_;
    std::string *out_ = nullptr;      // where the Feed being served appends
    std::vector<CommandAttr> attrs_;  // of the command being decided
    LeftOutCounts counts_;
    LeftOutPaths paths_;
};

// ---- With the volume (replica_left_out.cpp); the record is kAttrReceivedLeftOut.

// What was left out of the parent of incremental stream h (nothing for a full one). false
// reported (a record that cannot be read back).
bool ParentLeftOut(const char *module, const char *vol, const Header &h, LeftOutPaths *out);
// The system-log line of a finished receive that left something out.
void LogLeftOut(const char *module, const char *vol, const std::string &snap,
                const LeftOutCounts &counts);

}  // namespace kavi::policy::replica

#endif  // KAVI_POLICY_REPLICA_STREAM_FILTER_H
