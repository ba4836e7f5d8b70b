// SPDX-License-Identifier: LGPL-2.1-or-later
// The btrfs send stream's framing, checksums and attributes (see send_stream.h).
#include "send_stream.h"

#include <string.h>

#include <algorithm>
#include <array>

namespace kavi::policy::send_stream {
namespace {

// Cuts a btrfs send stream, fed in pieces of whatever size, into commands for a StreamHandler.
// Feed drops the payload of a passed-over command through skip_, lets InPlace read a command
// straight from the input, and leaves partial ones to Gather, which collects them in pending_.
// Both paths ask the handler through Begin once the command header is there and deliver through
// Whole. The reader calls none of the CRC and attribute functions; a handler calls those it needs.
uint32_t Crc32cTable(uint32_t crc, const uint8_t *p, size_t n) {
    static const auto table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            // The reflected Castagnoli polynomial, one bit a round: 128 is shifted down to 1 in
            // seven rounds and the eighth makes t[128] 0x82F63B78.
            for (int k = 0; k < 8; ++k) c = c & 1 ? (c >> 1) ^ 0x82F63B78u : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    while (n--) crc = table[(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    return crc;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t Crc32cHw(uint32_t crc, const uint8_t *p, size_t n) {
    uint64_t c = crc;
    for (; n >= 8; n -= 8, p += 8) {
        uint64_t w;
        // Copied, since p need not be aligned for a 64-bit load.
        memcpy(&w, p, 8);
        c = __builtin_ia32_crc32di(c, w);
    }
    uint32_t c32 = static_cast<uint32_t>(c);
    for (; n > 0; --n) c32 = __builtin_ia32_crc32qi(c32, *p++);
    return c32;
}
#endif

// The register form: no inversion on either side (the kernel's btrfs_crc32c).
uint32_t Crc32cRaw(uint32_t crc, const uint8_t *p, size_t n) {
#if defined(__x86_64__)
    static const bool hw = __builtin_cpu_supports("sse4.2");
    return hw ? Crc32cHw(crc, p, n) : Crc32cTable(crc, p, n);
#else
    return Crc32cTable(crc, p, n);
#endif
}

bool Refused(std::string *why, const char *what) {
    *why = what;
    return false;
}

}  // namespace

uint32_t Crc32c(uint32_t crc, const void *data, size_t n) {
    // The inversions of chained calls cancel out, so a result can be passed in as the next call's
    // crc.
    return ~Crc32cRaw(~crc, static_cast<const uint8_t *>(data), n);
}

uint32_t CommandCrc(const uint8_t *cmd, size_t size) {
    static constexpr uint8_t kZero[4] = {};
    // Bytes 0 to 5 are the length and the command; four zeros then stand in for the CRC field.
    // size must be at least kCmdHeader, or the payload length below wraps around.
    uint32_t crc = Crc32cRaw(0, cmd, 6);
    crc = Crc32cRaw(crc, kZero, sizeof(kZero));
    return Crc32cRaw(crc, cmd + kCmdHeader, size - kCmdHeader);
}

void SealCommand(uint8_t *cmd, size_t size) {
    const uint32_t crc = CommandCrc(cmd, size);
    // Little-endian into bytes 6 to 9. What the field held before does not matter, as CommandCrc
    // never reads it.
    for (int i = 0; i < 4; ++i) cmd[6 + i] = static_cast<uint8_t>(crc >> (8 * i));
}

bool DecodeAttrs(const uint8_t *payload, size_t len, std::vector<CommandAttr> *out,
                 uint32_t version) {
    size_t at = 0;
    while (at + 2 <= len) {
        const uint16_t type = Get16(payload + at);
        // DATA takes all that is left: in a 20-byte payload with DATA's type at 8, the value is
        // the 10 bytes from 10 on.
        if (version >= 2 && type == kAttrData) {
            at += 2;
            out->push_back({type, static_cast<uint32_t>(len - at), payload + at});
            return true;
        }
        if (at + kAttrHeader > len) return false;
        const uint16_t n = Get16(payload + at + 2);
        at += kAttrHeader;
        if (at + n > len) return false;
        out->push_back({type, n, payload + at});
        at += n;
    }
    // One odd byte at the end fails here: with len 9 and an attribute ending at 8, the loop stops
    // and 8 != 9. An empty payload is true with no attributes.
    return at == len;
}

uint16_t RepeatedAttr(const std::vector<CommandAttr> &attrs) {
    for (size_t i = 0; i < attrs.size(); ++i)
        for (size_t k = 0; k < i; ++k)
            if (attrs[k].type == attrs[i].type) return attrs[i].type;
    return 0;
}

const CommandAttr *FindAttr(const std::vector<CommandAttr> &attrs, uint16_t type) {
    for (const CommandAttr &a : attrs)
        if (a.type == type) return &a;
    return nullptr;
}

bool StreamHandler::OnHead(const uint8_t *, bool *whole, std::string *) {
    *whole = true;
    return true;
}

bool StreamReader::Feed(const char *p, size_t n, std::string *why) {
    const auto *b = reinterpret_cast<const uint8_t *>(p);
    while (n > 0) {
        // Comes before the ended_ check: Begin sets ended_ as soon as an end command is passed
        // over, while its payload may still be arriving.
        if (skip_ > 0) {
            const size_t take = static_cast<size_t>(std::min<uint64_t>(skip_, n));
            skip_ -= take;
            b += take;
            n -= take;
            continue;
        }
        if (ended_) return Refused(why, "data after the end command");
        size_t used = 0;
        const bool ok = headerSeen_ && pending_.empty() && n >= kCmdHeader
                            ? InPlace(b, n, &used, why)
                            : Gather(b, n, &used, why);
        if (!ok) return false;
        b += used;
        n -= used;
    }
    return true;
}

// A command whose header lies in the bytes at hand: decided there, and read there when it is
// whole; otherwise what there is of it is kept.
bool StreamReader::InPlace(const uint8_t *b, size_t n, size_t *used, std::string *why) {
    bool whole = false;
    if (!Begin(b, &whole, why)) return false;
    const size_t size = kCmdHeader + Get32(b);
    if (!whole) {
        *used = kCmdHeader;
        return true;
    }
    if (n >= size) {
        *used = size;
        return Whole(b, size, why);
    }
    // Begin has already been called for this command. At least kCmdHeader bytes are kept, so
    // Gather goes on with the payload and does not ask the handler twice.
    pending_.assign(b, b + n);
    *used = n;
    return true;
}

// Adds the next bytes to the stream header or the command being gathered, and acts on it
// once it is complete.
bool StreamReader::Gather(const uint8_t *b, size_t n, size_t *used, std::string *why) {
    const size_t have = pending_.size();
    // The target grows in steps, as the length is known only once the header is in: with a length
    // of 50 and 30 bytes held, want is 60 and at most 30 more are taken.
    const size_t want = !headerSeen_        ? kStreamHeader
                        : have < kCmdHeader ? kCmdHeader
                                            : kCmdHeader + Get32(pending_.data());
    *used = std::min(n, want - have);
    pending_.insert(pending_.end(), b, b + *used);
    if (pending_.size() < want) return true;
    if (!headerSeen_) {
        const bool ok = StreamHeader(pending_.data(), why);
        pending_.clear();
        return ok;
    }
    if (have < kCmdHeader) {  // a command header just completed
        bool whole = false;
        if (!Begin(pending_.data(), &whole, why)) return false;
        // A command without payload is already complete and goes to Whole below; waiting would
        // hold it back until another Feed.
        if (whole && Get32(pending_.data()) > 0) return true;  // its payload comes next
        const bool ok = !whole || Whole(pending_.data(), kCmdHeader, why);
        pending_.clear();
        return ok;
    }
    const bool ok = Whole(pending_.data(), pending_.size(), why);
    pending_.clear();
    return ok;
}

bool StreamReader::StreamHeader(const uint8_t *head, std::string *why) {
    if (memcmp(head, kMagic, sizeof(kMagic)) != 0) return Refused(why, "not a btrfs send stream");
    version_ = Get32(head + sizeof(kMagic));
    if (!handler_->OnVersion(version_, why)) return false;
    headerSeen_ = true;
    return true;
}

// A command header: the handler decides; a command passed over ends here for the reader.
bool StreamReader::Begin(const uint8_t *head, bool *whole, std::string *why) {
    if (!handler_->OnHead(head, whole, why)) return false;
    if (!*whole) {
        skip_ = Get32(head);
        // A passed-over command never reaches Whole, so its end mark has to be set here.
        ended_ = Get16(head + 4) == kCmdEnd;
    }
    return true;
}

bool StreamReader::Whole(const uint8_t *cmd, size_t size, std::string *why) {
    ended_ = Get16(cmd + 4) == kCmdEnd;
    return handler_->OnCommand(cmd, size, why);
}

}  // namespace kavi::policy::send_stream
