/* SPDX-License-Identifier: LGPL-2.1-or-later */
// btrfs send streams (version 1) written and read by the tests: the command and attribute
// numbers of the kernel's send.h, one encoder of commands with the CRC-32C btrfs receive
// checks, and one decoder that verifies every command's checksum. The diff's decoder, the
// privilege filter, the stream check and the forged-stream suite all build their streams
// here. Independent of the production decoders on purpose: the CRC is computed bit by bit,
// the framing read with plain arithmetic, so a fault in either side shows as a mismatch.
// Needs neither gtest nor the libraries, so unit tests and fuzz targets can compile it in.
#ifndef KAVITEST_BTRFS_STREAM_H
#define KAVITEST_BTRFS_STREAM_H

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace kavitest::btrfs {

// Commands (version 1).
enum : uint16_t {
    kSubvol = 1,
    kSnapshot = 2,
    kMkfile = 3,
    kMkdir = 4,
    kMknod = 5,
    kMkfifo = 6,
    kMksock = 7,
    kSymlink = 8,
    kRename = 9,
    kLink = 10,
    kUnlink = 11,
    kRmdir = 12,
    kSetXattr = 13,
    kRemoveXattr = 14,
    kWrite = 15,
    kClone = 16,
    kTruncate = 17,
    kChmod = 18,
    kChown = 19,
    kUtimes = 20,
    kEnd = 21,
    kUpdateExtent = 22,
};

// Attributes (version 1).
enum : uint16_t {
    kAttrUuid = 1,
    kAttrCtransid = 2,
    kAttrIno = 3,
    kAttrSize = 4,
    kAttrMode = 5,
    kAttrUid = 6,
    kAttrGid = 7,
    kAttrRdev = 8,
    kAttrCtime = 9,
    kAttrMtime = 10,
    kAttrAtime = 11,
    kAttrOtime = 12,
    kAttrXattrName = 13,
    kAttrXattrData = 14,
    kAttrPath = 15,
    kAttrPathTo = 16,
    kAttrPathLink = 17,
    kAttrFileOffset = 18,
    kAttrData = 19,
    kAttrCloneUuid = 20,
    kAttrCloneCtransid = 21,
    kAttrClonePath = 22,
    kAttrCloneOffset = 23,
    kAttrCloneLen = 24,
};

// "btrfs-stream" with its NUL, then the u32 version.
constexpr size_t kStreamHeader = 17;
// u32 payload length, u16 command, u32 CRC.
constexpr size_t kCommandHeader = 10;

struct Attr {
    uint16_t type;
    std::string value;
    bool operator==(const Attr &) const = default;
};

struct Command {
    Command(uint16_t type = 0, std::vector<Attr> attributes = {},
            std::optional<std::string> payload = {})
        : cmd(type), attrs(std::move(attributes)), raw(std::move(payload)) {}

    uint16_t cmd;
    std::vector<Attr> attrs;
    // When set, the payload exactly as written here instead of the attributes encoded (for
    // payloads no version-1 writer would make).
    std::optional<std::string> raw;

    const std::string *Find(uint16_t type) const;
    Command &Set(uint16_t type, const std::string &value);  // replaces or appends
    bool operator==(const Command &) const = default;
};
// For test failure messages (gtest finds it by argument-dependent lookup).
void PrintTo(const Command &c, std::ostream *os);

// Little-endian integers as the stream holds them.
std::string Le(uint64_t v, int bytes);
uint64_t FromLe(const std::string &s, size_t at, int bytes);
// Attribute values as btrfs send writes them.
std::string U64(uint64_t v);
std::string UuidBytes(const std::string &text);  // "xxxxxxxx-xxxx-..." -> 16 bytes

// One attribute as written: u16 type, u16 length, the value.
std::string Tlv(uint16_t type, const std::string &value);

// CRC-32C bit by bit. SendCrc: as btrfs send and receive use it (seed 0, no inversions);
// Crc32c: the usual one (seed and result inverted).
uint32_t SendCrc(const std::string &bytes);
uint32_t Crc32c(const std::string &bytes);

// One command with its header and checksum.
std::string EncodeCommand(const Command &c);
// A whole stream: the header of `version`, then the commands; `offsets` gets the byte at
// which each command starts.
std::string EncodeStream(const std::vector<Command> &commands, uint32_t version = 1,
                         std::vector<size_t> *offsets = nullptr);

// The commands of a stream, every checksum verified; false with the reason for a stream
// that is not one (another magic, a command cut off, a checksum or attribute damaged).
bool DecodeStream(const std::string &bytes, std::vector<Command> *commands, uint32_t *version,
                  std::string *why);

// Commands as tests write them.
Command Make(uint16_t cmd, const std::vector<Attr> &attrs = {});
Command OnPath(uint16_t cmd, const std::string &path, const std::vector<Attr> &more = {});
Command WriteCmd(const std::string &path, uint64_t offset, const std::string &data);
Command CloneCmd(const std::string &path, uint64_t offset, uint64_t len, const std::string &uuid,
                 uint64_t ctransid, const std::string &clonePath, uint64_t cloneOffset);

}  // namespace kavitest::btrfs

#endif  // KAVITEST_BTRFS_STREAM_H
