// SPDX-License-Identifier: LGPL-2.1-or-later
// The replication stream format (see replica_stream.h): the header, frames, the command-level
// check of the btrfs stream inside, and the failure line of the far side.
#include "replica_stream.h"

#include <ctype.h>
#include <errno.h>
#include <kavicore.h>
#include <kavisnappolicy.h>
#include <stdio.h>
#include <string.h>
#include <sys/uio.h>

#include <array>
#include <string_view>

#include "replica_percent_codec.h"
#include "replica_util.h"

namespace kavi::policy::replica {
namespace {

// Opens every header and is compared as eight raw bytes, so the array has no terminator and is
// used with sizeof, not strlen. The header on the wire is this magic, the format version, the text
// length, the text and a CRC32C over all of that. Frames follow, each with its length and its own
// checksum, and then an end marker that repeats the total. Bytes are checked as read, and header
// text is parsed only once its checksum matches.
constexpr char kMagic[8] = {'K', 'A', 'V', 'I', 'R', 'E', 'P', 'L'};
constexpr char kAttrPrefix[] = "attr.";

using enum send_stream::Cmd;
using enum send_stream::Attr;
using send_stream::FindAttr;
using send_stream::Get64;
using send_stream::kAttrMaxV1;
using send_stream::kCmdMaxV1;
using send_stream::RepeatedAttr;
// The commands whose payload the check reads carry a few paths and numbers; btrfs send
// makes them far smaller than this.
constexpr size_t kReadCommandMax = 64 << 10;

// Least significant byte first, whatever the host's byte order: 0x01020304 is appended as 04 03 02
// 01.
void Put32(std::string *s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s->push_back(static_cast<char>(v >> (8 * i)));
}

// The 16 bytes of a UUID in its text form (validated by the caller).
std::array<uint8_t, 16> UuidBytes(const std::string &text) {
    std::array<uint8_t, 16> out{};
    size_t k = 0;
    // Setting bit 0x20 folds upper case to lower, so 'A' and 'a' both give 10. Other characters
    // are not caught here, hence the need for validated input.
    auto hex = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (size_t i = 0; i + 1 < text.size() && k < 16; ++i) {
        if (text[i] == '-') continue;
        // Two digits make one byte: "3f" gives 3 << 4 | 15 = 0x3f. The extra ++i steps over the
        // second digit, while a dash is skipped alone, so pairs stay aligned across the groups.
        out[k++] = static_cast<uint8_t>(hex(text[i]) << 4 | hex(text[i + 1]));
        ++i;
    }
    return out;
}

// The attributes of one version-1 command payload, as btrfs receive splits it. false for a
// payload that does not split exactly, an unknown type, or a type given twice (btrfs would
// take the last, a reader the first).
bool ReadAttrs(const uint8_t *cmd, size_t size, std::vector<CommandAttr> *out, std::string *why) {
    if (!DecodeAttrs(cmd + kCmdHeader, size - kCmdHeader, out)) {
        *why = "a btrfs command with a truncated attribute";
        return false;
    }
    for (const CommandAttr &a : *out)
        if (a.type == 0 || a.type > kAttrMaxV1) {
            *why = "a btrfs command with an unknown attribute " + std::to_string(a.type);
            return false;
        }
    // Zero can stand for "no repeat" because type 0 was already refused in the loop above.
    if (RepeatedAttr(*out) != 0) {
        *why = "a btrfs command with an attribute given twice";
        return false;
    }
    return true;
}

// Borrows the attribute's bytes without copying them, so the view must not outlive them. The
// length comes from the attribute, and no terminator is expected.
std::string_view Value(const CommandAttr *a) {
    return std::string_view(reinterpret_cast<const char *>(a->value), a->len);
}

// A path that stays inside the directory it is taken from: relative, no empty, "." or ".."
// component.
bool StaysInside(std::string_view path) { return PlainRelativePath(path); }

// The length is tested first, so memcmp never reads past an attribute shorter than 16 bytes.
bool SameUuid(std::string_view value, const std::array<uint8_t, 16> &uuid) {
    return value.size() == 16 && memcmp(value.data(), uuid.data(), 16) == 0;
}

std::string Field(const char *key, const std::string &value) {
    return std::string(key) + "=" + value + "\n";
}

// Sets the reason and yields the code in one expression, so that a parser can refuse its input
// with a single return.
int Damaged(std::string *why, const std::string &what) {
    *why = what;
    return ERR_BAD_ARGUMENT;
}

// Parses the header text into *h; 0 or ERR_BAD_ARGUMENT.
int ParseText(const std::string &text, Header *h, std::string *why) {
    // Takes one "key=value" line per turn. Empty text skips the loop and is judged by the checks
    // after it. On failure *h may be partly filled, so callers must not use it then.
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) return Damaged(why, "header text without final newline");
        std::string line = text.substr(at, nl - at);
        at = nl + 1;
        // Splits at the first '=', so a value may itself contain one: "attr.a=b=c" gives key
        // "attr.a" and value "b=c".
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
            // An unknown field is refused, not skipped, so a new field needs a new format version
            // or older readers will reject the stream.
            return Damaged(why, "unknown header field '" + key + "'");
        }
    }
    // The required fields are checked only after the whole text is read, so the lines may come in
    // any order. An empty parent uuid is allowed and marks a full stream.
    if (!SafeSnapshotName(h->snapshot)) return Damaged(why, "not a snapshot name");
    if (!SafeUuid(h->uuid)) return Damaged(why, "no valid uuid");
    if (!h->parentUuid.empty() && !SafeUuid(h->parentUuid)) return Damaged(why, "bad parent uuid");
    std::string sourceVolume;
    // The volume name travels in a carried form, and the name rule applies to the decoded result.
    // h->sourceVolume itself keeps the carried form.
    if (!UncarriedName(h->sourceVolume, &sourceVolume) || !SafeVolumeName(sourceVolume))
        return Damaged(why, "bad source volume");
    if (!SafeHost(h->sourceHost)) return Damaged(why, "bad source host");
    return 0;
}

// An early end is reported as a read failure, not as damage: the bytes that did arrive were not
// found wrong.
int Short(std::string *why, const char *what) {
    *why = std::string("stream ended early (") + what + ")";
    return ERR_READ_FAILED;
}

// Reads exactly n bytes: 0, or ERR_READ_FAILED for an error or an early end.
int Exactly(int fd, void *buf, size_t n, std::string *why, const char *what, int idleSeconds) {
    size_t got = 0;
    // errno is examined only when the read itself failed. A successful call with fewer than n
    // bytes means the stream ended, which the last line of this function turns into an error.
    if (!ReadFullWithin(fd, buf, n, &got, idleSeconds)) {
        *why = errno == ETIMEDOUT ? "the sender sent nothing for " + std::to_string(idleSeconds) +
                                        " s (the idle limit)"
                                  : std::string("cannot read the stream: ") + strerror(errno);
        return ERR_READ_FAILED;
    }
    return got == n ? 0 : Short(why, what);
}

}  // namespace

std::string EncodeHeader(const Header &h) {
    std::string text = Field("snapshot", h.snapshot) + Field("uuid", h.uuid);
    // The line is left out altogether for a full stream. ParseText then leaves parentUuid empty,
    // which StreamCheck takes as "not incremental".
    if (!h.parentUuid.empty()) text += Field("parent-uuid", h.parentUuid);
    text += Field("source-volume", h.sourceVolume) + Field("source-host", h.sourceHost);
    for (const auto &[k, v] : h.attrs) {
        if (!SafeAttrKey(k) || !SafeAttrValue(v)) return "";
        text += std::string(kAttrPrefix) + k + "=" + v + "\n";
    }
    // Runs the finished text through the receiver's own parser and size limit, so a header that
    // ReadHeader would refuse is never sent. The parsed copy is thrown away; only the verdict
    // counts.
    Header check;
    std::string why;
    if (text.size() > kHeaderTextMax || ParseText(text, &check, &why) != 0) return "";
    std::string out(kMagic, sizeof(kMagic));
    Put32(&out, kFormatVersion);
    Put32(&out, static_cast<uint32_t>(text.size()));
    out += text;
    // Computed before its own four bytes are appended, so it covers the magic, version, length and
    // text but not itself.
    Put32(&out, Crc32c(0, out.data(), out.size()));
    return out;
}

int ReadHeader(int fd, Header *h, std::string *why, int idleSeconds) {
    // Eight bytes of magic, then the version at offset 8 and the text length at offset 12. The
    // text and its checksum follow.
    char fixed[16];
    if (int rc = Exactly(fd, fixed, sizeof(fixed), why, "header", idleSeconds)) return rc;
    if (memcmp(fixed, kMagic, sizeof(kMagic)) != 0) return Damaged(why, "not a replication stream");
    uint32_t version = Get32(fixed + 8), len = Get32(fixed + 12);
    if (version != kFormatVersion)
        return Damaged(why, "stream format version " + std::to_string(version) + " not supported");
    // Must come before the string is allocated: the length is not yet covered by a verified
    // checksum, and a damaged one could ask for up to 4 GiB.
    if (len > kHeaderTextMax) return Damaged(why, "header too long");
    std::string text(len, '\0');
    if (int rc = Exactly(fd, text.data(), len, why, "header", idleSeconds)) return rc;
    char crc[4];
    if (int rc = Exactly(fd, crc, sizeof(crc), why, "header", idleSeconds)) return rc;
    // Feeding the first checksum into the second call continues it, which must equal the single
    // pass EncodeHeader makes over the same bytes.
    uint32_t sum = Crc32c(Crc32c(0, fixed, sizeof(fixed)), text.data(), text.size());
    if (sum != Get32(crc)) return Damaged(why, "header checksum mismatch");
    return ParseText(text, h, why);
}

// Writes the length, the checksum and the data, retrying until all are out. n must not be 0,
// because a zero length announces the end marker, and must not exceed kFrameMax, or ReadFrame
// refuses the frame. On false, part of the frame may already be written, so the stream cannot be
// continued.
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
        // Moves both pieces past what a short write accepted. With 8 + 100 bytes and w = 50, the
        // head gives up 8 and the data 42, leaving 58; the next writev passes an empty first
        // piece.
        for (auto &v : iov) {
            size_t take = std::min(v.iov_len, static_cast<size_t>(w));
            v.iov_base = static_cast<char *>(v.iov_base) + take;
            v.iov_len -= take;
            w -= static_cast<ssize_t>(take);
        }
    }
    return true;
}

// Twenty bytes: eight zeros that read as a frame head of length 0 and checksum 0, the total as 64
// bits with the low half first, and a checksum over those eight bytes of total.
bool WriteEnd(int fd, uint64_t total) {
    std::string end(8, '\0');
    Put32(&end, static_cast<uint32_t>(total));
    Put32(&end, static_cast<uint32_t>(total >> 32));
    Put32(&end, Crc32c(0, end.data() + 8, 8));
    return WriteFull(fd, end.data(), end.size());
}

// Returns 1 for a data frame, 0 for a valid end marker, or an error code with *why set. buf must
// hold kFrameMax bytes. The caller keeps *total across calls, starting from 0, since the end
// marker is compared with it.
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
    // The only guard on the size of the caller's buffer, so it has to precede the read.
    if (len > kFrameMax) return Damaged(why, "frame too long");
    if (int rc = Exactly(fd, buf, len, why, "frame", idleSeconds)) return rc;
    // *n and *total change only after this test, so a damaged frame is never counted.
    if (Crc32c(0, buf, len) != crc) return Damaged(why, "frame checksum mismatch");
    *n = len;
    *total += len;
    return 1;
}

// Only an exact match passes; a newer version is refused as well, because the command and
// attribute limits used here are those of version 1.
bool StreamCheck::OnVersion(uint32_t version, std::string *why) {
    if (version == kBtrfsStreamVersion) return true;
    *why = "btrfs send stream version " + std::to_string(version) + " not supported";
    return false;
}

// A command header: whether its payload is read (the first command and every CLONE) or
// passed.
bool StreamCheck::OnHead(const uint8_t *head, bool *whole, std::string *why) {
    // The length sits at offset 0 and the command number at offset 4. *whole is set only once the
    // command itself is accepted.
    const uint32_t len = Get32(head);
    const uint16_t cmd = Get16(head + 4);
    if (cmd == 0 || cmd > kCmdMaxV1) {
        *why = "unknown btrfs command " + std::to_string(cmd);
        return false;
    }
    // firstSeen_ is set by OnCommand, so the first command must have gone through it before the
    // next head is judged. A wrong first command passes here and is refused by FirstCommand.
    if (firstSeen_ && (cmd == kCmdSubvol || cmd == kCmdSnapshot)) {
        *why = "the stream creates a second subvolume";
        return false;
    }
    *whole = !firstSeen_ || cmd == kCmdClone;
    if (*whole && len > kReadCommandMax) {
        *why = "btrfs command too long";
        return false;
    }
    return true;
}

// Expects a complete command, header included, for which OnHead set *whole. That is why everything
// after the first command can be treated as a clone without looking at its number again.
bool StreamCheck::OnCommand(const uint8_t *cmd, size_t size, std::string *why) {
    std::vector<CommandAttr> attrs;
    if (!ReadAttrs(cmd, size, &attrs, why)) return false;
    const bool first = !firstSeen_;
    firstSeen_ = true;
    return first ? FirstCommand(Get16(cmd + 4), attrs, why) : Clone(attrs, why);
}

bool StreamCheck::FirstCommand(uint16_t cmd, const std::vector<CommandAttr> &attrs,
                               std::string *why) {
    // Ties the btrfs stream to the header. The command kind must match the presence of a parent,
    // the path must be the snapshot's name, and the UUIDs must agree. A full stream must carry no
    // clone UUID at all.
    const bool incremental = !header_.parentUuid.empty();
    if (cmd != (incremental ? kCmdSnapshot : kCmdSubvol)) {
        *why = incremental ? "an incremental stream must begin with a snapshot command"
                           : "a full stream must begin with a subvolume command";
        return false;
    }
    const CommandAttr *path = FindAttr(attrs, kAttrPath);
    if (!path || Value(path) != header_.snapshot) {
        *why = "the btrfs stream names another subvolume than the header";
        return false;
    }
    const CommandAttr *uuid = FindAttr(attrs, kAttrUuid), *clone = FindAttr(attrs, kAttrCloneUuid);
    const bool uuidOk = uuid && SameUuid(Value(uuid), UuidBytes(header_.uuid));
    const bool cloneOk = incremental
                             ? clone && SameUuid(Value(clone), UuidBytes(header_.parentUuid))
                             : clone == nullptr;
    if (!uuidOk || !cloneOk) {
        *why = "the btrfs stream's UUIDs disagree with the header";
        return false;
    }
    return true;
}

bool StreamCheck::Clone(const std::vector<CommandAttr> &attrs, std::string *why) {
    const CommandAttr *uuid = FindAttr(attrs, kAttrCloneUuid),
                      *path = FindAttr(attrs, kAttrClonePath);
    if (!uuid || !path) {
        *why = "a clone without its source";
        return false;
    }
    const bool fromSelf = SameUuid(Value(uuid), UuidBytes(header_.uuid));
    // The test for an empty parent keeps a full stream from being compared with the bytes
    // UuidBytes makes out of an empty string.
    const bool fromParent =
        !header_.parentUuid.empty() && SameUuid(Value(uuid), UuidBytes(header_.parentUuid));
    if (!fromSelf && !fromParent) {
        *why = "a clone from another subvolume than the new one or its parent";
        return false;
    }
    if (!StaysInside(Value(path))) {
        *why = "a clone source path that leaves its subvolume";
        return false;
    }
    // Asked only about clones from the parent, with a path already known to stay inside it.
    // Without a callback the clone passes on the tests above, and a refusal leaves *why to the
    // callback.
    if (!fromSelf && parentCheck_ && !parentCheck_(parentContext_, std::string(Value(path)), why))
        return false;
    return true;
}

// ---- The failure line ----

namespace {

constexpr size_t kCodeNameMax = 64;

// Upper-case letters, digits and underscores only. As a name can hold no space, ReadFailureLine
// can end it at the first one.
bool CodeName(std::string_view s) {
    if (s.empty() || s.size() > kCodeNameMax) return false;
    for (char c : s)
        if (!isupper(static_cast<unsigned char>(c)) && !isdigit(static_cast<unsigned char>(c)) &&
            c != '_')
            return false;
    return true;
}

// "0x" and one to eight hex digits (0: a failure that recorded no code).
bool CodeNumber(std::string_view s, int *out) {
    // Ten characters are "0x" plus eight digits, so the shifts below cannot overflow 32 bits.
    // "0x1F" gives 1, then 1 << 4 | 15 = 31.
    if (s.size() < 3 || s.size() > 10 || s.substr(0, 2) != "0x") return false;
    uint32_t v = 0;
    for (char c : s.substr(2)) {
        if (!isxdigit(static_cast<unsigned char>(c))) return false;
        v = v << 4 | static_cast<uint32_t>(HexValue(c));
    }
    // Keeps the conversion to int from changing the value: "0x80000000" is refused, "0x7FFFFFFF"
    // is the largest accepted.
    if (v > INT32_MAX) return false;
    *out = static_cast<int>(v);
    return true;
}

// The message's escaped form in at most `room` bytes: whole characters, "..." after a cut.
std::string EscapedWithin(std::string_view message, size_t room) {
    // An escaped message that fits is returned whole, with no dots. Otherwise the loop cuts the
    // original text, not the escaped one, so neither an escape sequence nor a character is split.
    std::string all = PercentEncoded(message, "");
    if (all.size() <= room) return all;
    constexpr std::string_view kCut = "...";
    std::string out;
    for (size_t i = 0; i < message.size();) {
        size_t n = 1;  // a UTF-8 lead byte and its continuation bytes
        while (i + n < message.size() &&
               (static_cast<unsigned char>(message[i + n]) & 0xC0) == 0x80)
            ++n;
        const std::string piece = PercentEncoded(message.substr(i, n), "");
        // Reserves space for the dots before adding a piece: with room 10, at most 7 bytes of text
        // precede "...". The dots are added even if no piece fits, so room must be at least 3.
        if (out.size() + piece.size() + kCut.size() > room) break;
        out += piece;
        i += n;
    }
    return out + std::string(kCut);
}

}  // namespace

// Builds prefix, name, number and escaped message, separated by spaces, in the form
// ReadFailureLine takes apart. A code without a usable name is written as UNKNOWN but keeps its
// number: 31 appears as 0x001F.
std::string FailureLine(int code, std::string_view message) {
    const char *name = KAVCErrName(code);
    char head[96];
    snprintf(head, sizeof(head), "%s%s 0x%04X ", kFailurePrefix,
             name && CodeName(name) ? name : "UNKNOWN", static_cast<unsigned>(code));
    const std::string line = head;
    // The 1 taken off is for the newline, so the line including it is at most kFailureLineMax
    // bytes.
    return line + EscapedWithin(message, kFailureLineMax - 1 - line.size()) + "\n";
}

// Looks only at the last line of the tail and needs its newline, since a line without one may be
// cut off. *out is written only on success.
bool ReadFailureLine(std::string_view tail, PeerFailure *out) {
    if (tail.size() < 2 || tail.back() != '\n') return false;
    // Starting at size - 2 steps over the final newline. For "a\nb\n" the search starts at index 2
    // and finds index 1, so the line starts at 2 and is "b" once its newline is removed.
    const size_t nl = tail.rfind('\n', tail.size() - 2);
    // With no earlier newline and more than a line's worth of bytes, the start of the line cannot
    // be in the tail.
    if (nl == std::string_view::npos && tail.size() > kFailureLineMax) return false;
    std::string_view line = tail.substr(nl == std::string_view::npos ? 0 : nl + 1);
    line.remove_suffix(1);
    if (line.size() + 1 > kFailureLineMax) return false;
    constexpr std::string_view kPrefix = kFailurePrefix;
    if (line.substr(0, kPrefix.size()) != kPrefix) return false;
    line.remove_prefix(kPrefix.size());
    const size_t nameEnd = line.find(' ');
    if (nameEnd == std::string_view::npos || !CodeName(line.substr(0, nameEnd))) return false;
    // The space after the number is required even when the message is empty. Later spaces belong
    // to the message.
    const size_t numberEnd = line.find(' ', nameEnd + 1);
    int code = 0;
    if (numberEnd == std::string_view::npos ||
        !CodeNumber(line.substr(nameEnd + 1, numberEnd - nameEnd - 1), &code))
        return false;
    const std::string_view message = line.substr(numberEnd + 1);
    // Tested on the text as received, before decoding: control characters may not appear raw in
    // the line.
    for (unsigned char c : message)
        if (c < 0x20 || c == 0x7F) return false;
    PeerFailure f{code, std::string(line.substr(0, nameEnd)), ""};
    if (!PercentDecoded(message, &f.message)) return false;
    *out = std::move(f);
    return true;
}

// Accepts the peer's number only if it has the same name here, so a peer whose codes are numbered
// differently is not misread. 0 means that the code cannot be used.
int KnownCode(const PeerFailure &f) {
    const char *name = KAVCErrName(f.code);
    return name && f.name == name ? f.code : 0;
}

}  // namespace kavi::policy::replica

extern "C" int KAVISnapReplicaFailureLine(int iCode, const char *szMessage, char *szLine,
                                          size_t cbLine) {
    using namespace kavi::policy::replica;
    // Callers size their buffers by the public constant while FailureLine obeys the internal one,
    // so the build stops if the two drift apart.
    static_assert(kFailureLineMax == KAVI_SNAP_REPLICA_FAILURE_LINE_MAX);
    constexpr char kModule[] = "replica_stream";
    return kavi::policy::Guard(kModule, -1, [&]() -> int {
        POLICY_CHECK(szMessage != nullptr, "Invalid argument (szMessage != nullptr)");
        // Strictly greater, because the line may fill the maximum and still needs its terminating
        // NUL.
        POLICY_CHECK(szLine != nullptr && cbLine > KAVI_SNAP_REPLICA_FAILURE_LINE_MAX,
                     "Invalid argument (szLine != nullptr && cbLine > "
                     "KAVI_SNAP_REPLICA_FAILURE_LINE_MAX)");
        const std::string line = FailureLine(iCode, szMessage);
        // Copies the NUL too, but the returned length leaves it out. A refused argument gives -1.
        memcpy(szLine, line.c_str(), line.size() + 1);
        return static_cast<int>(line.size());
    });
}
