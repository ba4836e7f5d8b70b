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
// The btrfs stream inside is checked as it passes (StreamCheck): its first command creates
// exactly the subvolume the header names (path and UUID; for an incremental stream the
// clone source is the header's parent), no later command creates another one, and nothing
// follows its end command.
#ifndef KAVI_POLICY_REPLICA_STREAM_H
#define KAVI_POLICY_REPLICA_STREAM_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

namespace kavi::replica {

constexpr uint32_t kFormatVersion = 1;
constexpr size_t kFrameMax = 1 << 20;
constexpr size_t kHeaderTextMax = 256 << 10;

uint32_t Crc32c(uint32_t crc, const void *data, size_t n);

struct Header {
    std::string snapshot;
    std::string uuid;        // the identity btrfs puts in the stream (received UUID or own)
    std::string parentUuid;  // empty for a full stream
    std::string sourceVolume;
    std::string sourceHost;
    std::vector<std::pair<std::string, std::string>> attrs;
};

// The header's bytes; empty when a field cannot be carried (an unsafe name or attribute).
std::string EncodeHeader(const Header &h);

// Reads and validates one header from fd. 0, or ERR_READ_FAILED (the stream ended or could
// not be read) or ERR_BAD_ARGUMENT (damaged, another format, or an unsafe field), with
// *why saying what.
int ReadHeader(int fd, Header *h, std::string *why);

// Sender: one data frame (1 .. kFrameMax bytes) and the end marker. false with errno set.
bool WriteFrame(int fd, const void *data, size_t n);
bool WriteEnd(int fd, uint64_t total);

// Receiver: the next frame into buf (kFrameMax bytes). 1 a data frame (*n bytes), 0 the end
// (its total checked against what came), or an error code as ReadHeader.
int ReadFrame(int fd, char *buf, size_t *n, uint64_t *total, std::string *why);

// Follows the btrfs stream command by command (only headers are read, and the payload of the
// first command).
class StreamCheck {
  public:
    explicit StreamCheck(const Header &h) : header_(h) {}
    // false when the bytes break a rule above (*why says which).
    bool Feed(const char *p, size_t n, std::string *why);
    // true when the end command was seen.
    bool Complete() const { return ended_; }

  private:
    bool FirstCommand(std::string *why);
    const Header &header_;
    std::vector<uint8_t> pending_;  // bytes of a header (or the first command) not complete
    bool streamHeaderSeen_ = false;
    bool firstSeen_ = false;
    bool ended_ = false;
    uint16_t firstCmd_ = 0;
    uint32_t firstLen_ = 0;
    uint64_t skip_ = 0;  // payload bytes of the current command still to pass
};

}  // namespace kavi::replica

#endif  // KAVI_POLICY_REPLICA_STREAM_H
