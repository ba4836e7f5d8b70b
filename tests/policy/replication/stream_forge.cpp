// SPDX-License-Identifier: LGPL-2.1-or-later
// Forged replication streams (see stream_forge.h).
#include "stream_forge.h"

#include <gtest/gtest.h>
#include <string.h>

#include <array>

namespace stream_forge {
namespace {

constexpr char kMagic[] = "KAVIREPL";
constexpr char kBtrfsMagic[] = "btrfs-stream";  // with its NUL: 13 bytes
constexpr size_t kBtrfsHeader = sizeof(kBtrfsMagic) + 4;
constexpr size_t kCmdHeader = 10;

const std::array<uint32_t, 256> &Table() {
    static const auto table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = c & 1 ? (c >> 1) ^ 0x82F63B78u : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    return table;
}

// The CRC-32C register over the bytes, from `crc`, without the usual inversions: btrfs
// send seeds it with 0 and keeps it as it ends.
uint32_t RawCrc(uint32_t crc, const std::string &s) {
    for (unsigned char c : s) crc = Table()[(crc ^ c) & 0xFF] ^ (crc >> 8);
    return crc;
}
// The usual CRC-32C, which our framing uses.
uint32_t Crc(const std::string &s) { return ~RawCrc(~0u, s); }

std::string Le(uint64_t v, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    return out;
}
uint64_t Get(const std::string &s, size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s.at(at + i));
    return v;
}

std::string Payload(const Command &c) {
    if (c.raw) return *c.raw;
    std::string out;
    for (const Attr &a : c.attrs) out += Le(a.type, 2) + Le(a.value.size(), 2) + a.value;
    return out;
}

std::string Encoded(const Command &c) {
    std::string payload = Payload(c);
    std::string head = Le(payload.size(), 4) + Le(c.cmd, 2) + Le(0, 4);
    uint32_t crc = RawCrc(0, head + payload);
    return head.substr(0, 6) + Le(crc, 4) + payload;
}

}  // namespace

const std::string *Command::Find(uint16_t type) const {
    for (const Attr &a : attrs)
        if (a.type == type) return &a.value;
    return nullptr;
}

Command &Command::Set(uint16_t type, const std::string &value) {
    for (Attr &a : attrs)
        if (a.type == type) {
            a.value = value;
            return *this;
        }
    attrs.push_back({type, value});
    return *this;
}

std::string U64(uint64_t v) { return Le(v, 8); }

std::string UuidBytes(const std::string &text) {
    std::string out;
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] == '-') continue;
        out.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
        ++i;
    }
    return out;
}

Stream Stream::Decode(const std::string &bytes) {
    Stream s;
    EXPECT_EQ(bytes.compare(0, 8, kMagic), 0) << "not a replication stream";
    const size_t textLen = Get(bytes, 12, 4);
    s.header = bytes.substr(0, 16 + textLen + 4);
    EXPECT_EQ(Crc(s.header.substr(0, 16 + textLen)), Get(bytes, 16 + textLen, 4));
    std::string btrfs;
    size_t at = s.header.size();
    for (;;) {
        const size_t len = Get(bytes, at, 4);
        if (len == 0) break;
        std::string frame = bytes.substr(at + 8, len);
        EXPECT_EQ(Crc(frame), Get(bytes, at + 4, 4)) << "frame at " << at;
        btrfs += frame;
        at += 8 + len;
    }
    EXPECT_EQ(Get(bytes, at + 8, 8), btrfs.size()) << "end marker";
    EXPECT_EQ(btrfs.compare(0, sizeof(kBtrfsMagic), kBtrfsMagic, sizeof(kBtrfsMagic)), 0);
    s.btrfsVersion = static_cast<uint32_t>(Get(btrfs, sizeof(kBtrfsMagic), 4));
    for (size_t p = kBtrfsHeader; p < btrfs.size();) {
        const size_t len = Get(btrfs, p, 4);
        Command c;
        c.cmd = static_cast<uint16_t>(Get(btrfs, p + 4, 2));
        std::string zeroed = btrfs.substr(p, 6) + Le(0, 4) + btrfs.substr(p + kCmdHeader, len);
        EXPECT_EQ(RawCrc(0, zeroed), Get(btrfs, p + 6, 4)) << "command " << s.commands.size();
        for (size_t q = p + kCmdHeader; q < p + kCmdHeader + len;) {
            const uint16_t type = static_cast<uint16_t>(Get(btrfs, q, 2));
            const size_t alen = Get(btrfs, q + 2, 2);
            c.attrs.push_back({type, btrfs.substr(q + 4, alen)});
            q += 4 + alen;
        }
        s.commands.push_back(std::move(c));
        p += kCmdHeader + len;
    }
    EXPECT_EQ(Encoded(s.commands.empty() ? Command{} : s.commands.front()),
              btrfs.substr(kBtrfsHeader, kCmdHeader + Get(btrfs, kBtrfsHeader, 4)))
        << "the encoder does not give back what btrfs send wrote";
    return s;
}

std::string Stream::Btrfs(std::vector<size_t> *offsets) const {
    std::string out(kBtrfsMagic, sizeof(kBtrfsMagic));
    out += Le(btrfsVersion, 4);
    for (const Command &c : commands) {
        if (offsets) offsets->push_back(out.size());
        out += Encoded(c);
    }
    return out;
}

std::string Stream::Encode(size_t frameSize, std::optional<size_t> damageAt) const {
    const std::string btrfs = Btrfs();
    std::string out = header;
    for (size_t at = 0; at < btrfs.size(); at += frameSize) {
        std::string frame = btrfs.substr(at, frameSize);
        uint32_t crc = Crc(frame);
        if (damageAt && *damageAt >= at && *damageAt < at + frame.size()) crc ^= 1;
        out += Le(frame.size(), 4) + Le(crc, 4) + frame;
    }
    std::string total = Le(btrfs.size(), 8);
    return out + Le(0, 8) + total + Le(Crc(total), 4);
}

int Stream::IndexOf(uint16_t cmd, size_t from) const {
    for (size_t i = from; i < commands.size(); ++i)
        if (commands[i].cmd == cmd) return static_cast<int>(i);
    return -1;
}

void Stream::Insert(size_t index, const std::vector<Command> &more) {
    commands.insert(commands.begin() + static_cast<long>(index), more.begin(), more.end());
}

Command Make(uint16_t cmd, const std::vector<Attr> &attrs) { return Command{cmd, attrs, {}}; }

Command WriteCmd(const std::string &path, uint64_t offset, const std::string &data) {
    return Make(kWrite, {{kAttrPath, path}, {kAttrFileOffset, U64(offset)}, {kAttrData, data}});
}

Command CloneCmd(const std::string &path, uint64_t offset, uint64_t len, const std::string &uuid,
                 uint64_t ctransid, const std::string &clonePath, uint64_t cloneOffset) {
    return Make(kClone, {{kAttrPath, path},
                         {kAttrFileOffset, U64(offset)},
                         {kAttrCloneLen, U64(len)},
                         {kAttrCloneUuid, UuidBytes(uuid)},
                         {kAttrCloneCtransid, U64(ctransid)},
                         {kAttrClonePath, clonePath},
                         {kAttrCloneOffset, U64(cloneOffset)}});
}

}  // namespace stream_forge
