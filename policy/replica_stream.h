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

// ---- The btrfs send stream inside (the kernel's send.h), as the check and the filter read
// it: "btrfs-stream\0" and a u32 version, then commands of a u32 payload length, a u16
// command, a u32 CRC-32C (kernel form: seed 0, no final inversion) of the command with that
// field zeroed, and a payload of attributes (u16 type, u16 length, value).
constexpr char kBtrfsMagic[] = "btrfs-stream";  // 13 bytes with its NUL, then u32 version
constexpr size_t kBtrfsHeader = sizeof(kBtrfsMagic) + 4;
constexpr size_t kCmdHeader = 10;  // u32 length, u16 command, u32 crc
constexpr size_t kAttrHeader = 4;  // u16 type, u16 length
constexpr uint16_t kCmdSubvol = 1, kCmdSnapshot = 2, kCmdEnd = 21;
constexpr uint16_t kAttrUuid = 1, kAttrPath = 15, kAttrCloneUuid = 20;

inline uint16_t Get16(const uint8_t *b) { return static_cast<uint16_t>(b[0] | b[1] << 8); }
inline uint32_t Get32(const void *p) {
    const auto *b = static_cast<const uint8_t *>(p);
    return b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
}

// One attribute of a command, pointing into the command's bytes.
struct CommandAttr {
    uint16_t type;
    uint16_t len;
    const uint8_t *value;
};
// The attributes of a command payload in order, appended to *out. false when the last one
// runs past the payload's end (it is left out; those before it are in *out).
bool DecodeAttrs(const uint8_t *payload, size_t len, std::vector<CommandAttr> *out);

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
