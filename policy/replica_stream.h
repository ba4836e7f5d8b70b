/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The replication stream: what `send` writes and `receive` reads.
//
//   header   "KAVIREPL" | u32 format version (1) | u32 text length | text | u32 CRC-32C of
//            every header byte before it. The text is "KEY=VALUE\n" lines: snapshot, uuid,
//            parent-uuid (incremental only), source-volume, source-host, and one
//            "attr.KEY=VALUE" per attribute the snapshot carries over.
//   frames   u32 length (1 .. 1 MiB) | u32 CRC-32C of the data | data: the btrfs send stream
//            in order.
//   end      a frame of length 0 and CRC 0, then u64 total data bytes | u32 CRC-32C of them.
// Integers are little-endian. A receiver verifies each frame before any of its bytes reach
// btrfs receive, and records nothing unless the end marker and total arrive intact.
//
// The btrfs stream inside is checked as it passes (StreamCheck, below).
#ifndef KAVI_POLICY_REPLICA_STREAM_H
#define KAVI_POLICY_REPLICA_STREAM_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "send_stream.h"

namespace kavi::policy::replica {

constexpr uint32_t kFormatVersion = 1;
constexpr size_t kFrameMax = 1 << 20;
constexpr size_t kHeaderTextMax = 256 << 10;

// The btrfs send stream inside, as every reader of this layer splits it (send_stream.h).
using send_stream::CommandAttr;
using send_stream::Crc32c;
using send_stream::DecodeAttrs;
using send_stream::Get16;
using send_stream::Get32;
using send_stream::kCmdHeader;

struct Header {
    std::string snapshot;
    std::string uuid;        // the identity btrfs puts in the stream (received UUID or own)
    std::string parentUuid;  // empty for a full stream
    // Carried (CarriedName): a header line holds any volume name.
    std::string sourceVolume;
    std::string sourceHost;
    std::vector<std::pair<std::string, std::string>> attrs;
};

// The header's bytes; empty when a field cannot be carried (an unsafe name or attribute).
std::string EncodeHeader(const Header &h);

// Reads and validates one header from fd. 0, or ERR_READ_FAILED (the stream ended or could
// not be read, or nothing came for idleSeconds when that is not 0) or ERR_BAD_ARGUMENT
// (damaged, another format, or an unsafe field), with *why saying what.
int ReadHeader(int fd, Header *h, std::string *why, int idleSeconds = 0);

// Sender: one data frame (1 .. kFrameMax bytes) and the end marker. false with errno set.
bool WriteFrame(int fd, const void *data, size_t n);
bool WriteEnd(int fd, uint64_t total);

// Receiver: the next frame into buf (kFrameMax bytes). 1 a data frame (*n bytes), 0 the end
// (its total checked against what came), or an error code as ReadHeader.
int ReadFrame(int fd, char *buf, size_t *n, uint64_t *total, std::string *why, int idleSeconds = 0);

// The btrfs send stream version this code parses completely. In later versions an attribute
// (DATA) runs to the end of its command, so a reader of version 1 would see other commands
// than btrfs receive does: those streams are refused.
constexpr uint32_t kBtrfsStreamVersion = 1;

// Follows the btrfs stream command by command, as btrfs receive parses it. The rules: a
// stream of version kBtrfsStreamVersion; every command one of that version; the first
// creates exactly the subvolume the header names (path and UUID; for an incremental stream
// its clone source is the header's parent), no later command creates another one; a CLONE
// takes its data only from the new subvolume itself or from the header's parent, along a
// relative path that never climbs ("..") out of it; nothing follows the end command. Only
// command headers are kept, and the payloads of the commands the rules read.
class StreamCheck : private send_stream::StreamHandler {
  public:
    // Asked for every CLONE from the parent with its path inside the parent: true when the
    // path may be read (the receiving side refuses one that passes a link, say). Without it
    // every such path that keeps to the rules above is accepted.
    using ParentPathCheck = bool (*)(const void *context, const std::string &path,
                                     std::string *why);

    explicit StreamCheck(const Header &h) : header_(h), reader_(this) {}
    StreamCheck(const StreamCheck &) = delete;
    StreamCheck &operator=(const StreamCheck &) = delete;
    void CheckParentPaths(ParentPathCheck check, const void *context) {
        parentCheck_ = check;
        parentContext_ = context;
    }
    // false when the bytes break a rule above (*why says which).
    bool Feed(const char *p, size_t n, std::string *why) { return reader_.Feed(p, n, why); }
    // true when the end command was seen.
    bool Complete() const { return reader_.Ended(); }

  private:
    bool OnVersion(uint32_t version, std::string *why) override;
    bool OnHead(const uint8_t *head, bool *whole, std::string *why) override;
    bool OnCommand(const uint8_t *cmd, size_t size, std::string *why) override;
    bool FirstCommand(uint16_t cmd, const std::vector<CommandAttr> &attrs, std::string *why);
    bool Clone(const std::vector<CommandAttr> &attrs, std::string *why);
    const Header &header_;
    ParentPathCheck parentCheck_ = nullptr;
    const void *parentContext_ = nullptr;
    send_stream::StreamReader reader_;
    bool firstSeen_ = false;
};

// ---- The failure line: how the far side of a transfer says why it failed ----
//
// A `kavisnap send` or `kavisnap receive` that fails, with standard error not a terminal,
// ends its standard error with one line after its message for a person (both in one write):
//
//   KAVIREPL-FAILURE 1 NAME 0xHHHH MESSAGE\n
//
// "KAVIREPL-FAILURE 1 " is fixed (1: the line's format); NAME is the error code's name
// (upper-case letters, digits and '_'; UNKNOWN for a code without one), 0xHHHH its number in
// hex (one to eight digits; 0 for a failure that recorded none), MESSAGE the reason in the tool's
// words without the code, its bytes below 0x20, DEL and '%' as %XX, so that no message can end the
// line or begin another. The whole line is at most kFailureLineMax bytes; a longer message is cut
// at a character and ends in "...". The side that ran the command reads only the last line of that
// standard error, and only a line of exactly this form; anything else (ssh's own words, a tool
// killed before it could say) is relayed as text, with ERR_EXEC_FAILED.
constexpr char kFailurePrefix[] = "KAVIREPL-FAILURE 1 ";
constexpr size_t kFailureLineMax = 4096;  // bytes, the newline included

struct PeerFailure {
    int code = 0;         // the number as sent
    std::string name;     // the name as sent
    std::string message;  // unescaped
};

// The line for a failure with `code` and `message`.
std::string FailureLine(int code, std::string_view message);
// The failure line that ends `tail`, the end of a standard error (its last kFailureLineMax + 1
// bytes, or all of it when shorter): false when its last line is none (cut, too long, of
// another form, with a malformed escape or a raw control byte).
bool ReadFailureLine(std::string_view tail, PeerFailure *out);
// f's code when this side knows that number under the same name, else 0.
int KnownCode(const PeerFailure &f);

}  // namespace kavi::policy::replica

#endif  // KAVI_POLICY_REPLICA_STREAM_H
