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
#include <utility>
#include <vector>

namespace kavi::policy::replica {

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
class StreamCheck {
  public:
    // Asked for every CLONE from the parent with its path inside the parent: true when the
    // path may be read (the receiving side refuses one that passes a link, say). Without it
    // every such path that keeps to the rules above is accepted.
    using ParentPathCheck = bool (*)(const void *context, const std::string &path,
                                     std::string *why);

    explicit StreamCheck(const Header &h) : header_(h) {}
    void CheckParentPaths(ParentPathCheck check, const void *context) {
        parentCheck_ = check;
        parentContext_ = context;
    }
    // false when the bytes break a rule above (*why says which).
    bool Feed(const char *p, size_t n, std::string *why);
    // true when the end command was seen.
    bool Complete() const { return ended_; }

  private:
    bool StreamHeader(std::string *why);
    bool CommandHeader(std::string *why);
    bool Command(std::string *why);
    bool FirstCommand(std::string *why);
    bool Clone(std::string *why);
    const Header &header_;
    ParentPathCheck parentCheck_ = nullptr;
    const void *parentContext_ = nullptr;
    std::vector<uint8_t> pending_;  // bytes of a header, or of a command the rules read
    size_t want_ = 0;               // how many pending_ must hold before it is examined
    bool streamHeaderSeen_ = false;
    bool inPayload_ = false;  // pending_ holds a command header and gathers its payload
    bool firstSeen_ = false;
    bool ended_ = false;
    uint64_t skip_ = 0;  // payload bytes of the current command still to pass
};

}  // namespace kavi::policy::replica

#endif  // KAVI_POLICY_REPLICA_STREAM_H
