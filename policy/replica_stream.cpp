// SPDX-License-Identifier: LGPL-2.1-or-later
// The replication stream format (see replica_stream.h): CRC-32C, the header, frames, and
// the command-level check of the btrfs stream inside.
#include "replica_stream.h"

#include <errno.h>
#include <kavicore.h>
#include <string.h>
#include <sys/uio.h>

#include <array>
#include <map>
#include <string_view>

#include "replica_util.h"

namespace kavi::policy::replica {
namespace {

constexpr char kMagic[8] = {'K', 'A', 'V', 'I', 'R', 'E', 'P', 'L'};
constexpr char kAttrPrefix[] = "attr.";

constexpr uint16_t kCmdClone = 16, kCmdMaxV1 = 22;
constexpr uint16_t kAttrClonePath = 22, kAttrMaxV1 = 24;
// The commands whose payload the check reads carry a few paths and numbers; btrfs send
// makes them far smaller than this.
constexpr size_t kReadCommandMax = 64 << 10;

void Put32(std::string *s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s->push_back(static_cast<char>(v >> (8 * i)));
}
uint64_t Get64(const void *p) {
    const auto *b = static_cast<const uint8_t *>(p);
    return Get32(b) | static_cast<uint64_t>(Get32(b + 4)) << 32;
}

// The 16 bytes of a UUID in its text form (validated by the caller).
std::array<uint8_t, 16> UuidBytes(const std::string &text) {
    std::array<uint8_t, 16> out{};
    size_t k = 0;
    auto hex = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (size_t i = 0; i + 1 < text.size() && k < 16; ++i) {
        if (text[i] == '-') continue;
        out[k++] = static_cast<uint8_t>(hex(text[i]) << 4 | hex(text[i + 1]));
        ++i;
    }
    return out;
}

// The attributes of one version-1 command payload, as btrfs receive splits it (type, u16
// length, value), keyed by type. false for a payload that does not split exactly, an
// unknown type, or a type given twice (btrfs would take the last, a reader the first).
bool SplitAttrs(const uint8_t *p, size_t n, std::map<uint16_t, std::string_view> *out,
                std::string *why) {
    size_t at = 0;
    while (at < n) {
        if (n - at < 4) {
            *why = "a btrfs command with a truncated attribute";
            return false;
        }
        uint16_t type = Get16(p + at), len = Get16(p + at + 2);
        at += 4;
        if (type == 0 || type > kAttrMaxV1 || n - at < len) {
            *why = "a btrfs command with an unknown or truncated attribute";
            return false;
        }
        if (!out->emplace(type, std::string_view(reinterpret_cast<const char *>(p + at), len))
                 .second) {
            *why = "a btrfs command with an attribute given twice";
            return false;
        }
        at += len;
    }
    return true;
}

// A path that stays inside the directory it is taken from: relative, no empty, "." or ".."
// component.
bool StaysInside(std::string_view path) { return PlainRelativePath(path); }

bool SameUuid(std::string_view value, const std::array<uint8_t, 16> &uuid) {
    return value.size() == 16 && memcmp(value.data(), uuid.data(), 16) == 0;
}

uint32_t Crc32cTable(uint32_t crc, const uint8_t *p, size_t n) {
    static const auto table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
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
        memcpy(&w, p, 8);
        c = __builtin_ia32_crc32di(c, w);
    }
    uint32_t c32 = static_cast<uint32_t>(c);
    for (; n > 0; --n) c32 = __builtin_ia32_crc32qi(c32, *p++);
    return c32;
}
#endif

std::string Field(const char *key, const std::string &value) {
    return std::string(key) + "=" + value + "\n";
}

int Damaged(std::string *why, const std::string &what) {
    *why = what;
    return ERR_BAD_ARGUMENT;
}

// Parses the header text into *h; 0 or ERR_BAD_ARGUMENT.
int ParseText(const std::string &text, Header *h, std::string *why) {
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) return Damaged(why, "header text without final newline");
        std::string line = text.substr(at, nl - at);
        at = nl + 1;
        size_t eq = line.find('=');
        if (eq == std::string::npos) return Damaged(why, "header line without '='");
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (!SafeAttrValue(value)) return Damaged(why, "header value a section cannot hold");
        if (key.compare(0, strlen(kAttrPrefix), kAttrPrefix) == 0) {
            std::string attr = key.substr(strlen(kAttrPrefix));
            if (!SafeAttrKey(attr)) return Damaged(why, "attribute key a section cannot hold");
            h->attrs.emplace_back(attr, value);
        } else if (key == "snapshot") {
            h->snapshot = value;
        } else if (key == "uuid") {
            h->uuid = value;
        } else if (key == "parent-uuid") {
            h->parentUuid = value;
        } else if (key == "source-volume") {
            h->sourceVolume = value;
        } else if (key == "source-host") {
            h->sourceHost = value;
        } else {
            return Damaged(why, "unknown header field '" + key + "'");
        }
    }
    if (!SafeSnapshotName(h->snapshot)) return Damaged(why, "not a snapshot name");
    if (!SafeUuid(h->uuid)) return Damaged(why, "no valid uuid");
    if (!h->parentUuid.empty() && !SafeUuid(h->parentUuid)) return Damaged(why, "bad parent uuid");
    std::string sourceVolume;
    if (!UncarriedName(h->sourceVolume, &sourceVolume) || !SafeVolumeName(sourceVolume))
        return Damaged(why, "bad source volume");
    if (!SafeHost(h->sourceHost)) return Damaged(why, "bad source host");
    return 0;
}

int Short(std::string *why, const char *what) {
    *why = std::string("stream ended early (") + what + ")";
    return ERR_READ_FAILED;
}

// Reads exactly n bytes: 0, or ERR_READ_FAILED for an error or an early end.
int Exactly(int fd, void *buf, size_t n, std::string *why, const char *what, int idleSeconds) {
    size_t got = 0;
    if (!ReadFullWithin(fd, buf, n, &got, idleSeconds)) {
        *why = errno == ETIMEDOUT ? "the sender sent nothing for " + std::to_string(idleSeconds) +
                                        " s (the idle limit)"
                                  : std::string("cannot read the stream: ") + strerror(errno);
        return ERR_READ_FAILED;
    }
    return got == n ? 0 : Short(why, what);
}

}  // namespace

uint32_t Crc32c(uint32_t crc, const void *data, size_t n) {
    const auto *p = static_cast<const uint8_t *>(data);
    crc = ~crc;
#if defined(__x86_64__)
    static const bool hw = __builtin_cpu_supports("sse4.2");
    crc = hw ? Crc32cHw(crc, p, n) : Crc32cTable(crc, p, n);
#else
    crc = Crc32cTable(crc, p, n);
#endif
    return ~crc;
}

std::string EncodeHeader(const Header &h) {
    std::string text = Field("snapshot", h.snapshot) + Field("uuid", h.uuid);
    if (!h.parentUuid.empty()) text += Field("parent-uuid", h.parentUuid);
    text += Field("source-volume", h.sourceVolume) + Field("source-host", h.sourceHost);
    for (const auto &[k, v] : h.attrs) {
        if (!SafeAttrKey(k) || !SafeAttrValue(v)) return "";
        text += std::string(kAttrPrefix) + k + "=" + v + "\n";
    }
    Header check;
    std::string why;
    if (text.size() > kHeaderTextMax || ParseText(text, &check, &why) != 0) return "";
    std::string out(kMagic, sizeof(kMagic));
    Put32(&out, kFormatVersion);
    Put32(&out, static_cast<uint32_t>(text.size()));
    out += text;
    Put32(&out, Crc32c(0, out.data(), out.size()));
    return out;
}

int ReadHeader(int fd, Header *h, std::string *why, int idleSeconds) {
    char fixed[16];
    if (int rc = Exactly(fd, fixed, sizeof(fixed), why, "header", idleSeconds)) return rc;
    if (memcmp(fixed, kMagic, sizeof(kMagic)) != 0) return Damaged(why, "not a replication stream");
    uint32_t version = Get32(fixed + 8), len = Get32(fixed + 12);
    if (version != kFormatVersion)
        return Damaged(why, "stream format version " + std::to_string(version) + " not supported");
    if (len > kHeaderTextMax) return Damaged(why, "header too long");
    std::string text(len, '\0');
    if (int rc = Exactly(fd, text.data(), len, why, "header", idleSeconds)) return rc;
    char crc[4];
    if (int rc = Exactly(fd, crc, sizeof(crc), why, "header", idleSeconds)) return rc;
    uint32_t sum = Crc32c(Crc32c(0, fixed, sizeof(fixed)), text.data(), text.size());
    if (sum != Get32(crc)) return Damaged(why, "header checksum mismatch");
    return ParseText(text, h, why);
}

bool WriteFrame(int fd, const void *data, size_t n) {
    uint8_t head[8];
    uint32_t len = static_cast<uint32_t>(n), crc = Crc32c(0, data, n);
    for (int i = 0; i < 4; ++i) {
        head[i] = static_cast<uint8_t>(len >> (8 * i));
        head[4 + i] = static_cast<uint8_t>(crc >> (8 * i));
    }
    struct iovec iov[2] = {{head, sizeof(head)}, {const_cast<void *>(data), n}};
    size_t left = sizeof(head) + n;
    while (left > 0) {
        ssize_t w = writev(fd, iov, 2);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return false;
        left -= static_cast<size_t>(w);
        for (auto &v : iov) {
            size_t take = std::min(v.iov_len, static_cast<size_t>(w));
            v.iov_base = static_cast<char *>(v.iov_base) + take;
            v.iov_len -= take;
            w -= static_cast<ssize_t>(take);
        }
    }
    return true;
}

bool WriteEnd(int fd, uint64_t total) {
    std::string end(8, '\0');
    Put32(&end, static_cast<uint32_t>(total));
    Put32(&end, static_cast<uint32_t>(total >> 32));
    Put32(&end, Crc32c(0, end.data() + 8, 8));
    return WriteFull(fd, end.data(), end.size());
}

int ReadFrame(int fd, char *buf, size_t *n, uint64_t *total, std::string *why, int idleSeconds) {
    char head[8];
    if (int rc = Exactly(fd, head, sizeof(head), why, "frame", idleSeconds)) return rc;
    uint32_t len = Get32(head), crc = Get32(head + 4);
    if (len == 0) {
        char end[12];
        if (crc != 0) return Damaged(why, "damaged end marker");
        if (int rc = Exactly(fd, end, sizeof(end), why, "end marker", idleSeconds)) return rc;
        if (Crc32c(0, end, 8) != Get32(end + 8)) return Damaged(why, "damaged end marker");
        if (Get64(end) != *total) return Damaged(why, "stream length mismatch");
        return 0;
    }
    if (len > kFrameMax) return Damaged(why, "frame too long");
    if (int rc = Exactly(fd, buf, len, why, "frame", idleSeconds)) return rc;
    if (Crc32c(0, buf, len) != crc) return Damaged(why, "frame checksum mismatch");
    *n = len;
    *total += len;
    return 1;
}

bool DecodeAttrs(const uint8_t *payload, size_t len, std::vector<CommandAttr> *out) {
    size_t at = 0;
    while (at + kAttrHeader <= len) {
        const uint16_t type = Get16(payload + at), n = Get16(payload + at + 2);
        at += kAttrHeader;
        if (at + n > len) return false;
        out->push_back({type, n, payload + at});
        at += n;
    }
    return at == len;
}

bool StreamCheck::Feed(const char *p, size_t n, std::string *why) {
    const auto *b = reinterpret_cast<const uint8_t *>(p);
    while (n > 0) {
        if (ended_) {
            *why = "data after the end command";
            return false;
        }
        if (skip_ > 0) {
            size_t take = static_cast<size_t>(std::min<uint64_t>(skip_, n));
            skip_ -= take;
            b += take;
            n -= take;
            continue;
        }
        if (want_ == 0) want_ = streamHeaderSeen_ ? kCmdHeader : kBtrfsHeader;
        size_t take = std::min(n, want_ - pending_.size());
        pending_.insert(pending_.end(), b, b + take);
        b += take;
        n -= take;
        if (pending_.size() < want_) continue;
        bool ok = !streamHeaderSeen_ ? StreamHeader(why)
                  : inPayload_       ? Command(why)
                                     : CommandHeader(why);
        if (!ok) return false;
    }
    return true;
}

bool StreamCheck::StreamHeader(std::string *why) {
    if (memcmp(pending_.data(), kBtrfsMagic, sizeof(kBtrfsMagic)) != 0) {
        *why = "not a btrfs send stream";
        return false;
    }
    uint32_t version = Get32(pending_.data() + sizeof(kBtrfsMagic));
    if (version != kBtrfsStreamVersion) {
        *why = "btrfs send stream version " + std::to_string(version) + " not supported";
        return false;
    }
    streamHeaderSeen_ = true;
    pending_.clear();
    want_ = 0;
    return true;
}

// A command header is complete: decide whether its payload is read or passed.
bool StreamCheck::CommandHeader(std::string *why) {
    uint32_t len = Get32(pending_.data());
    uint16_t cmd = Get16(pending_.data() + 4);
    if (cmd == 0 || cmd > kCmdMaxV1) {
        *why = "unknown btrfs command " + std::to_string(cmd);
        return false;
    }
    if (firstSeen_ && (cmd == kCmdSubvol || cmd == kCmdSnapshot)) {
        *why = "the stream creates a second subvolume";
        return false;
    }
    if (!firstSeen_ || cmd == kCmdClone) {
        if (len > kReadCommandMax) {
            *why = "btrfs command too long";
            return false;
        }
        inPayload_ = true;
        want_ = kCmdHeader + len;
        return len > 0 || Command(why);
    }
    ended_ = cmd == kCmdEnd;
    skip_ = len;
    pending_.clear();
    want_ = 0;
    return true;
}

// A command the rules read is complete, header and payload.
bool StreamCheck::Command(std::string *why) {
    bool ok = firstSeen_ ? Clone(why) : FirstCommand(why);
    firstSeen_ = true;
    inPayload_ = false;
    pending_.clear();
    want_ = 0;
    return ok;
}

bool StreamCheck::FirstCommand(std::string *why) {
    bool incremental = !header_.parentUuid.empty();
    if (Get16(pending_.data() + 4) != (incremental ? kCmdSnapshot : kCmdSubvol)) {
        *why = incremental ? "an incremental stream must begin with a snapshot command"
                           : "a full stream must begin with a subvolume command";
        return false;
    }
    std::map<uint16_t, std::string_view> attrs;
    if (!SplitAttrs(pending_.data() + kCmdHeader, pending_.size() - kCmdHeader, &attrs, why))
        return false;
    auto path = attrs.find(kAttrPath);
    if (path == attrs.end() || path->second != header_.snapshot) {
        *why = "the btrfs stream names another subvolume than the header";
        return false;
    }
    auto uuid = attrs.find(kAttrUuid), clone = attrs.find(kAttrCloneUuid);
    bool uuidOk = uuid != attrs.end() && SameUuid(uuid->second, UuidBytes(header_.uuid));
    bool cloneOk =
        incremental ? clone != attrs.end() && SameUuid(clone->second, UuidBytes(header_.parentUuid))
                    : clone == attrs.end();
    if (!uuidOk || !cloneOk) {
        *why = "the btrfs stream's UUIDs disagree with the header";
        return false;
    }
    return true;
}

bool StreamCheck::Clone(std::string *why) {
    std::map<uint16_t, std::string_view> attrs;
    if (!SplitAttrs(pending_.data() + kCmdHeader, pending_.size() - kCmdHeader, &attrs, why))
        return false;
    auto uuid = attrs.find(kAttrCloneUuid), path = attrs.find(kAttrClonePath);
    if (uuid == attrs.end() || path == attrs.end()) {
        *why = "a clone without its source";
        return false;
    }
    bool fromSelf = SameUuid(uuid->second, UuidBytes(header_.uuid));
    bool fromParent =
        !header_.parentUuid.empty() && SameUuid(uuid->second, UuidBytes(header_.parentUuid));
    if (!fromSelf && !fromParent) {
        *why = "a clone from another subvolume than the new one or its parent";
        return false;
    }
    if (!StaysInside(path->second)) {
        *why = "a clone source path that leaves its subvolume";
        return false;
    }
    if (!fromSelf && parentCheck_ && !parentCheck_(parentContext_, std::string(path->second), why))
        return false;
    return true;
}

}  // namespace kavi::policy::replica
