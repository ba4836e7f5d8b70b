/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Forged replication streams for the tests that play a hostile sender: a real stream from
// `kavisnap send` is decoded (our header and frames, then the btrfs send stream inside,
// command by command with their attributes), a test adds, replaces or removes commands, and
// the stream is encoded again with every checksum recomputed (the btrfs command CRC-32C and
// our frame CRC-32C), so that only what the test changed differs from what a sender makes.
#ifndef KAVI_TESTS_STREAM_FORGE_H
#define KAVI_TESTS_STREAM_FORGE_H

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

namespace stream_forge {

// btrfs send stream commands and attributes (version 1; the kernel's send.h).
enum : uint16_t {
    kSubvol = 1,
    kSnapshot = 2,
    kMkfile = 3,
    kMkdir = 4,
    kMknod = 5,
    kSymlink = 8,
    kRename = 9,
    kLink = 10,
    kUnlink = 11,
    kRmdir = 12,
    kSetXattr = 13,
    kWrite = 15,
    kClone = 16,
    kTruncate = 17,
    kChmod = 18,
    kChown = 19,
    kUtimes = 20,
    kEnd = 21,
};
enum : uint16_t {
    kAttrUuid = 1,
    kAttrCtransid = 2,
    kAttrIno = 3,
    kAttrSize = 4,
    kAttrMode = 5,
    kAttrUid = 6,
    kAttrGid = 7,
    kAttrRdev = 8,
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

struct Attr {
    uint16_t type;
    std::string value;
};

struct Command {
    uint16_t cmd = 0;
    std::vector<Attr> attrs;
    // When set, the payload exactly as written here instead of the attributes encoded (for
    // payloads no version-1 writer would make).
    std::optional<std::string> raw;

    const std::string *Find(uint16_t type) const;
    Command &Set(uint16_t type, const std::string &value);  // replaces or appends
};

// Attribute values as btrfs send writes them.
std::string U64(uint64_t v);
std::string UuidBytes(const std::string &text);  // "xxxxxxxx-xxxx-..." -> 16 bytes

struct Stream {
    std::string header;  // our header, kept byte for byte
    uint32_t btrfsVersion = 1;
    std::vector<Command> commands;

    // Decodes the bytes `kavisnap send` wrote; a damaged input fails the calling test (every
    // checksum is verified, which also proves the encoder below right).
    static Stream Decode(const std::string &bytes);
    // Our framing around the btrfs stream, in frames of frameSize bytes. With damageAt, the
    // frame holding that byte of the btrfs stream carries a wrong checksum.
    std::string Encode(size_t frameSize = 64 << 10, std::optional<size_t> damageAt = {}) const;
    // The btrfs stream alone, and the byte offset at which command `index` starts in it.
    std::string Btrfs(std::vector<size_t> *offsets = nullptr) const;

    // The first command of that kind at or after `from`; -1 when there is none.
    int IndexOf(uint16_t cmd, size_t from = 0) const;
    // Inserts commands before `index`.
    void Insert(size_t index, const std::vector<Command> &more);
};

// Commands a hostile sender writes.
Command Make(uint16_t cmd, const std::vector<Attr> &attrs);
Command WriteCmd(const std::string &path, uint64_t offset, const std::string &data);
Command CloneCmd(const std::string &path, uint64_t offset, uint64_t len, const std::string &uuid,
                 uint64_t ctransid, const std::string &clonePath, uint64_t cloneOffset);

}  // namespace stream_forge

#endif  // KAVI_TESTS_STREAM_FORGE_H
