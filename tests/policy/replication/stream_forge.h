/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Forged replication streams for the tests that play a hostile sender: a real stream from
// `kavisnap send` is decoded (our header and frames, then the btrfs send stream inside,
// command by command with their attributes), a test adds, replaces or removes commands, and
// the stream is encoded again with every checksum recomputed (the btrfs command CRC-32C and
// our frame CRC-32C), so that only what the test changed differs from what a sender makes.
// The btrfs commands are the tests' one stream encoder's (tests/support/btrfs_stream.h).
#ifndef KAVI_TESTS_STREAM_FORGE_H
#define KAVI_TESTS_STREAM_FORGE_H

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "btrfs_stream.h"

namespace stream_forge {

// Command and attribute numbers, Attr, Command, U64, UuidBytes, Make, WriteCmd, CloneCmd.
using namespace kavitest::btrfs;

struct Stream {
    std::string header;  // our header, kept byte for byte
    uint32_t btrfsVersion = 1;
    std::vector<Command> commands;

    // Decodes the bytes `kavisnap send` wrote; a damaged input fails the calling test (every
    // checksum is verified, and the btrfs stream encoded again must be the one btrfs send
    // wrote, which proves the encoder right).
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

}  // namespace stream_forge

#endif  // KAVI_TESTS_STREAM_FORGE_H
