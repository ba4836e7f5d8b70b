// SPDX-License-Identifier: LGPL-2.1-or-later
// btrfs send streams for the tests (see btrfs_stream.h).
#include "btrfs_stream.h"

#include <string.h>

namespace kavitest::btrfs {
namespace {

constexpr char kMagic[] = "btrfs-stream";  // with its NUL: 13 bytes

// The CRC-32C register over the bytes from `crc`, bit by bit, without inversions.
uint32_t CrcRegister(uint32_t crc, const std::string &s) {
    // Both checksums of this file run through here and differ only in the starting value and the
    // final inversion, which are left to the callers.
    for (unsigned char c : s) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) crc = crc & 1 ? (crc >> 1) ^ 0x82F63B78u : crc >> 1;
    }
    return crc;
}

// Raw bytes take the place of the attribute list, so a test can send a cut or repeated attribute
// while EncodeCommand still gives the command a correct length and checksum.
std::string Payload(const Command &c) {
    if (c.raw) return *c.raw;
    std::string out;
    for (const Attr &a : c.attrs) out += Tlv(a.type, a.value);
    return out;
}

// The attributes of one command's payload; false when one runs past its end.
bool DecodeAttrs(const std::string &payload, std::vector<Attr> *attrs) {
    // Each attribute is a 2-byte type, a 2-byte length and the value, so one with a 3-byte value
    // moves on by 7. An empty payload is a valid empty list. On false, the attributes decoded so
    // far stay in attrs.
    for (size_t at = 0; at < payload.size();) {
        if (at + 4 > payload.size()) return false;
        const size_t len = FromLe(payload, at + 2, 2);
        if (at + 4 + len > payload.size()) return false;
        attrs->push_back(
            {static_cast<uint16_t>(FromLe(payload, at, 2)), payload.substr(at + 4, len)});
        at += 4 + len;
    }
    return true;
}

}  // namespace

// With a type given twice this finds the first. The pointer leads into attrs and is good only
// until that list changes.
const std::string *Command::Find(uint16_t type) const {
    for (const Attr &a : attrs)
        if (a.type == type) return &a.value;
    return nullptr;
}

// An attribute already there keeps its place in the order and only its first occurrence changes;
// otherwise the new one goes last. The command is returned so that calls can be chained. Where raw
// is set, this does not alter what is encoded.
Command &Command::Set(uint16_t type, const std::string &value) {
    for (Attr &a : attrs)
        if (a.type == type) {
            a.value = value;
            return *this;
        }
    attrs.push_back({type, value});
    return *this;
}

// GoogleTest picks this up by its name and prints commands with it when a comparison fails.
// Quotes, backslashes and unprintable bytes come out as \x and two hex digits, so a value cannot
// be mistaken for the text around it.
void PrintTo(const Command &c, std::ostream *os) {
    *os << "cmd " << c.cmd << " {";
    for (const Attr &a : c.attrs) {
        *os << " " << a.type << "=\"";
        for (unsigned char ch : a.value) {
            if (ch >= 0x20 && ch < 0x7f && ch != '"' && ch != '\\') {
                *os << ch;
            } else {
                static const char kHex[] = "0123456789abcdef";
                *os << "\\x" << kHex[ch >> 4] << kHex[ch & 15];
            }
        }
        *os << "\"";
    }
    if (c.raw) *os << " raw " << c.raw->size() << " bytes";
    *os << " }";
}

// Lowest byte first, and whatever does not fit is dropped: Le(0x1234, 2) gives 34 12, and
// Le(0x10005, 2) gives 05 00.
std::string Le(uint64_t v, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    return out;
}

// Reading past the end of the string throws, because at() checks the position.
uint64_t FromLe(const std::string &s, size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s.at(at + i));
    return v;
}

std::string U64(uint64_t v) { return Le(v, 8); }

// The length field has two bytes, so a value may be at most 65535 bytes long.
std::string Tlv(uint16_t type, const std::string &value) {
    return Le(type, 2) + Le(value.size(), 2) + value;
}

// Dashes are skipped and each pair of hex digits makes one byte, so the 36 characters of a UUID
// give 16 bytes. The extra step past the second digit is at the end of the loop.
std::string UuidBytes(const std::string &text) {
    std::string out;
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] == '-') continue;
        out.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
        ++i;
    }
    return out;
}

// A send stream's commands use the bare register from 0 without a final inversion; Crc32c is the
// usual form with both, so the two differ for the same bytes.
uint32_t SendCrc(const std::string &bytes) { return CrcRegister(0, bytes); }
uint32_t Crc32c(const std::string &bytes) { return ~CrcRegister(~0u, bytes); }

std::string EncodeCommand(const Command &c) {
    const std::string payload = Payload(c);
    // The checksum is taken over the command with its own field, at offset 6 after the length and
    // the command number, still zero. It is worked out before replace puts it in place.
    std::string cmd = Le(payload.size(), 4) + Le(c.cmd, 2) + Le(0, 4) + payload;
    return cmd.replace(6, 4, Le(SendCrc(cmd), 4));
}

// When offsets is given, the start of each command is appended to it; the first is 13 + 4 = 17.
// Tests that damage or cut a stream at a command can use these positions.
std::string EncodeStream(const std::vector<Command> &commands, uint32_t version,
                         std::vector<size_t> *offsets) {
    std::string out(kMagic, sizeof(kMagic));
    out += Le(version, 4);
    for (const Command &c : commands) {
        if (offsets) offsets->push_back(out.size());
        out += EncodeCommand(c);
    }
    return out;
}

// Commands are appended as they are decoded, so after a failure those before the damaged one
// remain. The version is handed out without being judged, and a stream need not finish with an end
// command.
bool DecodeStream(const std::string &bytes, std::vector<Command> *commands, uint32_t *version,
                  std::string *why) {
    if (bytes.size() < kStreamHeader || bytes.compare(0, sizeof(kMagic), kMagic, sizeof(kMagic))) {
        *why = "not a btrfs send stream";
        return false;
    }
    *version = static_cast<uint32_t>(FromLe(bytes, sizeof(kMagic), 4));
    for (size_t at = kStreamHeader; at < bytes.size();) {
        const std::string where =
            "command " + std::to_string(commands->size()) + " at byte " + std::to_string(at);
        if (at + kCommandHeader > bytes.size()) {
            *why = where + ": header cut off";
            return false;
        }
        const size_t len = FromLe(bytes, at, 4);
        // The check above makes sure that the header fits, so this subtraction cannot go below
        // zero.
        if (len > bytes.size() - at - kCommandHeader) {
            *why = where + ": cut off";
            return false;
        }
        // Works on a copy, because the checksum was computed with its field zero and has to be
        // checked the same way.
        std::string zeroed = bytes.substr(at, kCommandHeader + len);
        const uint32_t crc = static_cast<uint32_t>(FromLe(zeroed, 6, 4));
        zeroed.replace(6, 4, Le(0, 4));
        if (SendCrc(zeroed) != crc) {
            *why = where + ": checksum mismatch";
            return false;
        }
        Command c;
        c.cmd = static_cast<uint16_t>(FromLe(bytes, at + 4, 2));
        if (!DecodeAttrs(zeroed.substr(kCommandHeader), &c.attrs)) {
            *why = where + ": damaged attribute list";
            return false;
        }
        commands->push_back(std::move(c));
        at += kCommandHeader + len;
    }
    return true;
}

Command Make(uint16_t cmd, const std::vector<Attr> &attrs) { return Command{cmd, attrs, {}}; }

// The path comes first and the others follow in the order given, which is the order they are
// encoded in.
Command OnPath(uint16_t cmd, const std::string &path, const std::vector<Attr> &more) {
    Command c{cmd, {{kAttrPath, path}}, {}};
    c.attrs.insert(c.attrs.end(), more.begin(), more.end());
    return c;
}

Command WriteCmd(const std::string &path, uint64_t offset, const std::string &data) {
    return OnPath(kWrite, path, {{kAttrFileOffset, U64(offset)}, {kAttrData, data}});
}

// The path and offset say where the data goes; the UUID, clone path and clone offset say where it
// comes from.
Command CloneCmd(const std::string &path, uint64_t offset, uint64_t len, const std::string &uuid,
                 uint64_t ctransid, const std::string &clonePath, uint64_t cloneOffset) {
    return OnPath(kClone, path,
                  {{kAttrFileOffset, U64(offset)},
                   {kAttrCloneLen, U64(len)},
                   {kAttrCloneUuid, UuidBytes(uuid)},
                   {kAttrCloneCtransid, U64(ctransid)},
                   {kAttrClonePath, clonePath},
                   {kAttrCloneOffset, U64(cloneOffset)}});
}

}  // namespace kavitest::btrfs
