// SPDX-License-Identifier: LGPL-2.1-or-later
// Forged replication streams (see stream_forge.h).
#include "stream_forge.h"

#include <gtest/gtest.h>

namespace stream_forge {
namespace {

constexpr char kMagic[] = "KAVIREPL";

}  // namespace

Stream Stream::Decode(const std::string &bytes) {
    Stream s;
    EXPECT_EQ(bytes.compare(0, 8, kMagic), 0) << "not a replication stream";
    const size_t textLen = FromLe(bytes, 12, 4);
    // The header is 16 fixed bytes, with the text length at offset 12, then the text and a 4-byte
    // checksum over both. A text of 100 bytes gives a header of 120 bytes with its checksum at
    // 116.
    s.header = bytes.substr(0, 16 + textLen + 4);
    EXPECT_EQ(Crc32c(s.header.substr(0, 16 + textLen)), FromLe(bytes, 16 + textLen, 4));
    std::string btrfs;
    size_t at = s.header.size();
    for (;;) {
        const size_t len = FromLe(bytes, at, 4);
        if (len == 0) break;
        std::string frame = bytes.substr(at + 8, len);
        EXPECT_EQ(Crc32c(frame), FromLe(bytes, at + 4, 4)) << "frame at " << at;
        btrfs += frame;
        at += 8 + len;
    }
    // The end marker starts like a frame, with a length and a checksum, so the total of the btrfs
    // bytes stands 8 bytes further on.
    EXPECT_EQ(FromLe(bytes, at + 8, 8), btrfs.size()) << "end marker";
    std::string why;
    EXPECT_TRUE(DecodeStream(btrfs, &s.commands, &s.btrfsVersion, &why)) << why;
    EXPECT_TRUE(s.Btrfs() == btrfs) << "the encoder does not give back what btrfs send wrote";
    return s;
}

std::string Stream::Btrfs(std::vector<size_t> *offsets) const {
    return EncodeStream(commands, btrfsVersion, offsets);
}

std::string Stream::Encode(size_t frameSize, std::optional<size_t> damageAt) const {
    const std::string btrfs = Btrfs();
    std::string out = header;
    for (size_t at = 0; at < btrfs.size(); at += frameSize) {
        std::string frame = btrfs.substr(at, frameSize);
        uint32_t crc = Crc32c(frame);
        // Only the stored checksum is altered; the data stays right. With frames of 65536 bytes, a
        // damageAt of 70000 marks the second frame, which holds bytes 65536 to 131071.
        if (damageAt && *damageAt >= at && *damageAt < at + frame.size()) crc ^= 1;
        out += Le(frame.size(), 4) + Le(crc, 4) + frame;
    }
    std::string total = Le(btrfs.size(), 8);
    return out + Le(0, 8) + total + Le(Crc32c(total), 4);
}

int Stream::IndexOf(uint16_t cmd, size_t from) const {
    for (size_t i = from; i < commands.size(); ++i)
        if (commands[i].cmd == cmd) return static_cast<int>(i);
    return -1;
}

// An index equal to the number of commands appends; a larger one is not allowed.
void Stream::Insert(size_t index, const std::vector<Command> &more) {
    commands.insert(commands.begin() + static_cast<long>(index), more.begin(), more.end());
}

}  // namespace stream_forge
