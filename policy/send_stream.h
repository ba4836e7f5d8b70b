/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The btrfs send stream (the kernel's send.h) as every reader in this layer splits it: the
// replication's stream check and privilege filter, and the diff's change model.
//
//   stream header  "btrfs-stream\0" | u32 version
//   command        u32 payload length | u16 command | u32 CRC-32C | payload
//   attribute      u16 type | u16 length | value; from version 2 on, DATA has no length and
//                  runs to the end of its command
// Integers are little-endian. A command's CRC-32C is the kernel's form (seed 0, no final
// inversion) over the whole command with its own CRC field taken as zero.
//
// Invariants: the reader hands out whole commands only, in order, each at most once, and
// refuses every byte after the end command; what it is fed in pieces it reads as if fed at
// once. It owns no file or process; the policy of what a stream may hold is its handler's.
#ifndef KAVI_POLICY_SEND_STREAM_H
#define KAVI_POLICY_SEND_STREAM_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace kavi::policy::send_stream {

constexpr char kMagic[] = "btrfs-stream";  // 13 bytes with its NUL, then u32 version
constexpr size_t kStreamHeader = sizeof(kMagic) + 4;
constexpr size_t kCmdHeader = 10;  // u32 length, u16 command, u32 crc
constexpr size_t kAttrHeader = 4;  // u16 type, u16 length

enum Cmd : uint16_t {
    kCmdSubvol = 1,
    kCmdSnapshot = 2,
    kCmdMkfile = 3,
    kCmdMkdir = 4,
    kCmdMknod = 5,
    kCmdMkfifo = 6,
    kCmdMksock = 7,
    kCmdSymlink = 8,
    kCmdRename = 9,
    kCmdLink = 10,
    kCmdUnlink = 11,
    kCmdRmdir = 12,
    kCmdSetXattr = 13,
    kCmdRemoveXattr = 14,
    kCmdWrite = 15,
    kCmdClone = 16,
    kCmdTruncate = 17,
    kCmdChmod = 18,
    kCmdChown = 19,
    kCmdUtimes = 20,
    kCmdEnd = 21,
    kCmdUpdateExtent = 22,  // the last command of version 1
    kCmdFallocate = 23,
    kCmdFileattr = 24,
    kCmdEncodedWrite = 25,
    kCmdEnableVerity = 26,
};
constexpr uint16_t kCmdMaxV1 = kCmdUpdateExtent;

enum Attr : uint16_t {
    kAttrUuid = 1,
    kAttrMode = 5,
    kAttrUid = 6,
    kAttrGid = 7,
    kAttrMtime = 10,
    kAttrXattrName = 13,
    kAttrPath = 15,
    kAttrPathTo = 16,
    kAttrPathLink = 17,
    kAttrData = 19,
    kAttrCloneUuid = 20,
    kAttrClonePath = 22,
};
constexpr uint16_t kAttrMaxV1 = 24;  // CLONE_LEN, the last attribute of version 1

inline uint16_t Get16(const void *p) {
    const auto *b = static_cast<const uint8_t *>(p);
    return static_cast<uint16_t>(b[0] | b[1] << 8);
}
inline uint32_t Get32(const void *p) {
    const auto *b = static_cast<const uint8_t *>(p);
    return b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
}
inline uint64_t Get64(const void *p) {
    const auto *b = static_cast<const uint8_t *>(p);
    return Get32(b) | static_cast<uint64_t>(Get32(b + 4)) << 32;
}
inline void Put64(void *p, uint64_t v) {
    auto *b = static_cast<uint8_t *>(p);
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
}

// CRC-32C (Castagnoli) in its usual form: Crc32c(0, data, n) of "123456789" is 0xE3069283.
// Chained calls continue it.
uint32_t Crc32c(uint32_t crc, const void *data, size_t n);
// The CRC a command of `size` bytes must carry in its field, and the command with it set.
uint32_t CommandCrc(const uint8_t *cmd, size_t size);
void SealCommand(uint8_t *cmd, size_t size);

// One attribute of a command, pointing into the command's bytes.
struct CommandAttr {
    uint16_t type;
    uint32_t len;
    const uint8_t *value;
};
// The attributes of a command payload in order, appended to *out, as btrfs receive of
// stream `version` splits them. false when the last one runs past the payload's end (it is
// left out; those before it are in *out).
bool DecodeAttrs(const uint8_t *payload, size_t len, std::vector<CommandAttr> *out,
                 uint32_t version = 1);
// The first type given twice among attrs, or 0 when each is given once (btrfs receive acts
// on the last of a repeated attribute, a reader of the first would see another command).
uint16_t RepeatedAttr(const std::vector<CommandAttr> &attrs);
// The value of the first attribute of that type, or nullptr.
const CommandAttr *FindAttr(const std::vector<CommandAttr> &attrs, uint16_t type);

// What a reader does with the stream: each call may refuse it (false with *why).
class StreamHandler {
  public:
    virtual ~StreamHandler() = default;
    // The stream header, its magic checked.
    virtual bool OnVersion(uint32_t version, std::string *why) = 0;
    // A command header (kCmdHeader bytes): *whole true to get the command through OnCommand,
    // false to have its payload passed over unread. By default every command is read.
    virtual bool OnHead(const uint8_t *head, bool *whole, std::string *why);
    // A whole command, header and payload, valid for the call only.
    virtual bool OnCommand(const uint8_t *cmd, size_t size, std::string *why) = 0;
};

// Splits a stream into commands as its bytes arrive. A command that lies whole in what one
// Feed is given reaches the handler where it lies; the others are gathered first.
class StreamReader {
  public:
    explicit StreamReader(StreamHandler *handler) : handler_(handler) {}
    bool Feed(const char *p, size_t n, std::string *why);
    // The end command was read.
    bool Ended() const { return ended_; }
    // No command is cut off at the end of what was fed.
    bool AtCommandBoundary() const { return pending_.empty() && skip_ == 0; }
    uint32_t Version() const { return version_; }

  private:
    bool InPlace(const uint8_t *b, size_t n, size_t *used, std::string *why);
    bool Gather(const uint8_t *b, size_t n, size_t *used, std::string *why);
    bool StreamHeader(const uint8_t *head, std::string *why);
    bool Begin(const uint8_t *head, bool *whole, std::string *why);
    bool Whole(const uint8_t *cmd, size_t size, std::string *why);
    StreamHandler *handler_;
    std::vector<uint8_t> pending_;  // the stream header, or a command not yet whole
    uint64_t skip_ = 0;             // payload bytes of a command passed over, still to come
    bool headerSeen_ = false;
    bool ended_ = false;
    uint32_t version_ = 0;
};

}  // namespace kavi::policy::send_stream

#endif  // KAVI_POLICY_SEND_STREAM_H
