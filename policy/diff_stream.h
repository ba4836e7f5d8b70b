/* SPDX-License-Identifier: LGPL-2.1-or-later */
// What changed between two trees, read from the btrfs send stream that turns the first (the
// parent, "A") into the second ("B"). Pure: bytes in, per-path changes out; the only view of
// A is the lookup the caller hands in, asked once per path the stream touches, so the work
// follows the size of the change, not of the trees.
//
// The stream's commands name paths of the tree being rebuilt, which starts as A and is
// changed command by command; new inodes first appear under temporary names ("o257-9-0") at
// the top and are renamed into place, and an inode in the way of a rename is moved aside the
// same way. The model replays that: a tree of the nodes the stream touched, each either an
// inode of A (found through the lookup, hard links joined by inode number) or one the stream
// made, with the links (directory, name) it had in A and has now. Changes are the difference
// of those link sets and of what the commands did to each inode:
//   created    a link that is new (a new inode, or a new hard link of an existing one)
//   deleted    a link of A that is gone
//   renamed    an inode of A that lost exactly one link and gained exactly one
//   modified   the bytes of a file changed, or the names in a directory did
//   metadata   only owner, mode, modification time or extended attributes changed
// An inode with several names is reported once, under one of them. A path that lost its inode
// and got a new one of the same type is one "modified" entry (a file replaced by a rename
// onto it, as editors save). Access and change times are not changes: reading a file and
// linking it elsewhere move them. btrfs compares extents, not bytes: data rewritten with the
// same bytes counts as modified.
#ifndef KAVI_POLICY_DIFF_STREAM_H
#define KAVI_POLICY_DIFF_STREAM_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "send_stream.h"

namespace kavi::policy::diff {

enum class Change { kCreated, kDeleted, kModified, kRenamed, kMetadata };
// Details of what changed in an inode (bits).
constexpr unsigned kContent = 0x1;  // bytes of a file, names in a directory
constexpr unsigned kOwner = 0x2;
constexpr unsigned kMode = 0x4;
constexpr unsigned kTimes = 0x8;  // modification time
constexpr unsigned kXattrs = 0x10;

struct Entry {
    Change change;
    std::string path;  // in B; in A for a deleted one. "." is the top directory.
    std::string from;  // renamed: the path in A
    unsigned details = 0;
    bool operator==(const Entry &o) const = default;
};
const char *ChangeName(Change c);  // "created", ...

// What the model needs to know of a path of A.
struct Inode {
    uint64_t ino = 0;
    mode_t mode = 0;  // type and permission bits
    uid_t uid = 0;
    gid_t gid = 0;
    int64_t mtimeSec = 0;
    uint32_t mtimeNsec = 0;
};
// Path of A relative to its top ("" is the top itself): false when A has no such entry.
using Lookup = std::function<bool(const std::string &path, Inode *out)>;

// One command of a btrfs send stream: its number and attributes (type -> bytes).
struct Command {
    uint16_t cmd = 0;
    std::map<uint16_t, std::string> attrs;
};

// Splits a stream into commands as its bytes arrive (version 1 to 3; checksums are
// verified). Feed returns false with *why on damaged input.
class StreamDecoder : private send_stream::StreamHandler {
  public:
    using Sink = std::function<bool(const Command &, std::string *why)>;
    explicit StreamDecoder(Sink sink) : sink_(std::move(sink)), reader_(this) {}
    StreamDecoder(const StreamDecoder &) = delete;
    StreamDecoder &operator=(const StreamDecoder &) = delete;
    bool Feed(const char *p, size_t n, std::string *why) { return reader_.Feed(p, n, why); }
    bool Ended() const { return reader_.Ended(); }

  private:
    bool OnVersion(uint32_t version, std::string *why) override;
    bool OnHead(const uint8_t *head, bool *whole, std::string *why) override;
    bool OnCommand(const uint8_t *cmd, size_t size, std::string *why) override;
    Sink sink_;
    send_stream::StreamReader reader_;
};

class Model;

// The decoder and the model together: Feed the stream, then Finish for the sorted entries.
// Names directly under the top equal to `ignoreTopName` (the staging directory, which holds
// the temporary snapshot itself) are left out, and so is the top's modification time when
// that name was all that changed there.
class Differ {
  public:
    Differ(Lookup lookup, std::string ignoreTopName);
    ~Differ();
    bool Feed(const char *p, size_t n, std::string *why);
    // false when the stream did not end with its end command or the model failed.
    bool Finish(std::vector<Entry> *out, std::string *why);

  private:
    std::unique_ptr<Model> model_;
    StreamDecoder decoder_;
    std::string error_;
};

}  // namespace kavi::policy::diff

#endif  // KAVI_POLICY_DIFF_STREAM_H
