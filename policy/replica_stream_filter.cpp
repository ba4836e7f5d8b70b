// SPDX-License-Identifier: LGPL-2.1-or-later
// The privilege filter of a receive (see replica_stream_filter.h).
#include "replica_stream_filter.h"

#include <string.h>
#include <sys/stat.h>

#include <algorithm>

#include "replica_percent_codec.h"
#include "replica_util.h"

namespace kavi::policy::replica {
namespace {

using enum send_stream::Cmd;
using enum send_stream::Attr;
using send_stream::FindAttr;
using send_stream::Get64;
using send_stream::kMagic;
using send_stream::Put64;
using send_stream::RepeatedAttr;
using send_stream::SealCommand;

// The one stream version whose layout is read here; OnVersion refuses others before a byte is
// written to the output.
constexpr uint32_t kFilteredVersion = 1;
constexpr char kCapability[] = "security.capability";

// Lets a caller write "return Refused(...)": the reason is stored and the result is false.
bool Refused(std::string *why, const std::string &what) {
    *why = what;
    return false;
}

// A left-out path in the record: ',' separates them.
std::string Escaped(const std::string &s) { return kavi::policy::replica::PercentEncoded(s, ","); }

// An empty path is refused as well as a bad escape, since no entry may stand for the root of the
// tree.
bool Unescaped(std::string_view s, std::string *out) {
    return kavi::policy::replica::PercentDecoded(s, out) && !out->empty();
}

// true when path is one of the set or lies under one of them.
bool Within(const std::set<std::string> &set, const std::string &path) {
    // An empty path is what Text gives for a command without one, so such a command does not count
    // as left out. For "a/b/c" the loop tries "a" and then "a/b".
    if (set.empty() || path.empty()) return false;
    if (set.count(path)) return true;
    for (size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1))
        if (set.count(path.substr(0, slash))) return true;
    return false;
}

// Moves the entry `from` and every entry under it to `to`.
void MoveIn(std::set<std::string> *set, const std::string &from, const std::string &to) {
    // Entries are gathered in `moved` and inserted only after the walk, so that a new name that
    // sorts into the range being walked is not moved twice. With "a/tty" in the set, a rename of
    // "a" to "b" leaves "b/tty".
    set->erase(to);  // a rename replaces what was there
    std::vector<std::string> moved;
    if (set->erase(from)) moved.push_back(to);
    // The slash keeps a sibling such as "ab" out of a move of "a". Starting at the prefix matters
    // too: "a-b" sorts between "a" and "a/", so the walk cannot simply go on from `from`.
    const std::string prefix = from + "/";
    for (auto it = set->lower_bound(prefix);
         it != set->end() && it->compare(0, prefix.size(), prefix) == 0;) {
        moved.push_back(to + "/" + it->substr(prefix.size()));
        it = set->erase(it);
    }
    set->insert(moved.begin(), moved.end());
}

// The file type in the mode decides, not the command's name, so the test holds for MKNOD, MKFIFO
// and MKSOCK alike.
bool IsDevice(uint64_t mode) { return S_ISCHR(mode) || S_ISBLK(mode); }

}  // namespace

// Both sets are sorted, so equal sets give equal text: "dev/sda" and "bin/ping" become
// "d:dev/sda,c:bin/ping". Empty sets give an empty string.
std::string EncodeLeftOut(const LeftOutPaths &paths) {
    std::string out;
    for (const std::string &p : paths.devices) out += (out.empty() ? "d:" : ",d:") + Escaped(p);
    for (const std::string &p : paths.capabilities)
        out += (out.empty() ? "c:" : ",c:") + Escaped(p);
    return out;
}

// On false, *paths may already hold the items that came before the bad one.
bool DecodeLeftOut(std::string_view text, LeftOutPaths *paths) {
    for (std::string_view item : Pieces(text, ',')) {
        std::string path;
        // The shortest item is three bytes, such as "d:x": a kind, a colon and a path of one byte.
        if (item.size() < 3 || item[1] != ':' || !Unescaped(item.substr(2), &path)) return false;
        if (item[0] == 'd')
            paths->devices.insert(path);
        else if (item[0] == 'c')
            paths->capabilities.insert(path);
        else
            return false;
    }
    return true;
}

// Keeping privileges is not enough to pass a stream through: when the parent lacks a device node,
// a later RENAME or UNLINK of it would still reach btrfs receive and find nothing there.
StreamFilter::StreamFilter(bool keepPrivileges, LeftOutPaths parent)
    : keep_(keepPrivileges), reader_(this), paths_(std::move(parent)) {
    // Kept as sent, with nothing of the parent to skip: there is nothing to change.
    passThrough_ = keep_ && paths_.empty();
}

bool StreamFilter::Feed(const char *p, size_t n, std::string *out, std::string *why) {
    // The reader sees none of these bytes, so no version, length or attribute check applies and
    // nothing is counted.
    if (passThrough_) {
        out->append(p, n);
        return true;
    }
    // The handlers below append through out_ while the reader runs, so it is set anew for each
    // call and means nothing between calls.
    out_ = out;
    return reader_.Feed(p, n, why);
}

bool StreamFilter::OnVersion(uint32_t version, std::string *why) {
    if (version != kFilteredVersion)
        return Refused(why, "btrfs send stream version " + std::to_string(version) +
                                ": privileges cannot be left out of it");
    // The stream's opening is written again by hand, the version in little-endian order: 1 becomes
    // the bytes 01 00 00 00.
    out_->append(kMagic, sizeof(kMagic));
    for (int i = 0; i < 4; ++i) out_->push_back(static_cast<char>(version >> (8 * i)));
    return true;
}

// The length is judged from the head alone. The whole command is then asked for, because the
// decision needs its attributes and the checksum covers all of it.
bool StreamFilter::OnHead(const uint8_t *head, bool *whole, std::string *why) {
    if (Get32(head) > kCommandMax) return Refused(why, "a btrfs command too long");
    *whole = true;
    return true;
}

bool StreamFilter::OnCommand(const uint8_t *cmd, size_t size, std::string *why) {
    std::string rewritten;
    bool drop = false;
    if (!Decide(cmd, size, &rewritten, &drop, why)) return false;
    // Checked after Decide, which may have added a path, and before output. A path in both sets
    // counts twice; 1000 entries pass and 1001 are refused.
    if (paths_.devices.size() + paths_.capabilities.size() > kLeftOutPathsMax)
        return Refused(why, "more than " + std::to_string(kLeftOutPathsMax) +
                                " paths left out: too many to record");
    if (drop) return true;
    // An empty `rewritten` is how Decide says that the command passes unchanged, with its own
    // checksum.
    if (rewritten.empty()) {
        out_->append(reinterpret_cast<const char *>(cmd), size);
        return true;
    }
    // The mode is changed in place, so the size stays the same and only the checksum has to be
    // made again.
    SealCommand(reinterpret_cast<uint8_t *>(rewritten.data()), size);
    out_->append(rewritten);
    return true;
}

// btrfs receive keeps the last of an attribute given twice, this filter would read the first:
// such a command is refused, and so is a path no real tree holds.
bool StreamFilter::Plain(std::string *why) const {
    if (const uint16_t twice = RepeatedAttr(attrs_))
        return Refused(why, "a btrfs command with attribute " + std::to_string(twice) + " twice");
    for (const CommandAttr &a : attrs_)
        if ((a.type == kAttrPath || a.type == kAttrPathTo || a.type == kAttrPathLink) &&
            a.len > kPathMax)
            return Refused(why, "a path of more than " + std::to_string(kPathMax) + " bytes");
    return true;
}

// A missing attribute and an empty one both come back as an empty string.
std::string StreamFilter::Text(uint16_t type) const {
    const CommandAttr *a = FindAttr(attrs_, type);
    return a ? std::string(reinterpret_cast<const char *>(a->value), a->len) : std::string();
}

bool StreamFilter::Decide(const uint8_t *cmd, size_t size, std::string *rewritten, bool *drop,
                          std::string *why) {
    // The attribute values point into `cmd`, so attrs_ is good only while this command is being
    // handled.
    attrs_.clear();
    if (!DecodeAttrs(cmd + kCmdHeader, size - kCmdHeader, &attrs_))
        return Refused(why, "a btrfs command with a damaged attribute list");
    const uint16_t type = Get16(cmd + 4);
    if (!Plain(why)) return false;
    const std::string path = Text(kAttrPath);
    // The marks can still shrink or move until the end command, so the length of the record is
    // judged only there.
    if (type == kCmdEnd && EncodeLeftOut(paths_).size() > kLeftOutRecordMax)
        return Refused(why, "the paths left out are too long to record");
    switch (type) {
        case kCmdRename:
            *drop = OnLeftOutPath(path);
            // The marks move even when the command itself is dropped: once a left-out "a" is
            // renamed to "b", later commands on "b" must be dropped. The drop test comes first
            // because it needs the old marks. Renaming a directory that holds a left-out node
            // passes, and the marks below it follow.
            Moved(path, Text(kAttrPathTo));
            return true;
        case kCmdLink: {
            const std::string existing = Text(kAttrPathLink);
            *drop = OnLeftOutPath(existing) || OnLeftOutPath(path);
            // A second name for a left-out node is left out as well. For a capability the link
            // itself is made, and the mark is copied because both names share one inode.
            if (paths_.devices.count(existing)) paths_.devices.insert(path);
            if (paths_.capabilities.count(existing)) paths_.capabilities.insert(path);
            return true;
        }
        case kCmdUnlink:
            *drop = OnLeftOutPath(path);
            // Forgetting comes after the drop test; the other way round, the UNLINK of a node that
            // was not created would pass.
            Forget(path);
            return true;
        case kCmdMknod:
        case kCmdMkfifo:
        case kCmdMksock:
        case kCmdMkfile:
        case kCmdMkdir:
        case kCmdSymlink:
            // Clearing the mark lets the command get past the test below. If it makes a device
            // again, Mode puts the mark back.
            if (paths_.devices.count(path)) Forget(path);  // a new inode where one was left out
            break;
        default:
            break;
    }
    if (OnLeftOutPath(path)) {
        *drop = true;  // the command would act on what is not there
        return true;
    }
    // Other extended attributes pass unchanged, and both xattr commands end here whether dropped
    // or not.
    if (type == kCmdSetXattr || type == kCmdRemoveXattr) {
        if (Text(kAttrXattrName) == kCapability) *drop = Capability(type == kCmdSetXattr, path);
        return true;
    }
    if (keep_ ||
        (type != kCmdMknod && type != kCmdMkfifo && type != kCmdMksock && type != kCmdChmod))
        return true;
    return Mode(cmd, size, type, path, rewritten, drop, why);
}

// A capability set or removed: true when the command is to be dropped.
bool StreamFilter::Capability(bool set, const std::string &path) {
    // A remembered capability was not set, so its removal is dropped along with the mark; any
    // other removal passes.
    if (!set) return paths_.capabilities.erase(path) > 0;  // nothing there to remove
    if (keep_) {
        // The capability is now really set, so a mark inherited from the parent no longer holds.
        paths_.capabilities.erase(path);
        return false;
    }
    paths_.capabilities.insert(path);
    ++counts_.capabilities;
    return true;
}

// A command with a mode, received without privileges: no device node, no set-id bit.
bool StreamFilter::Mode(const uint8_t *cmd, size_t size, uint16_t type, const std::string &path,
                        std::string *rewritten, bool *drop, std::string *why) {
    const CommandAttr *mode = FindAttr(attrs_, kAttrMode);
    // The length is checked before Get64 reads eight bytes.
    if (!mode || mode->len != 8) return Refused(why, "a btrfs command without its mode");
    const uint64_t value = Get64(mode->value);
    // CHMOD is left out of this test because it creates no node.
    if (type != kCmdChmod && IsDevice(value)) {
        paths_.devices.insert(path);
        ++counts_.deviceNodes;
        *drop = true;
        return true;
    }
    if ((value & (S_ISUID | S_ISGID)) == 0) return true;
    rewritten->assign(reinterpret_cast<const char *>(cmd), size);
    // The value's offset within `cmd` finds the same bytes in the copy. A mode of 04755 becomes
    // 0755; the sticky bit and the file type stay.
    Put64(reinterpret_cast<uint8_t *>(rewritten->data()) + (mode->value - cmd),
          value & ~static_cast<uint64_t>(S_ISUID | S_ISGID));
    ++counts_.setIdModes;
    return true;
}

bool StreamFilter::OnLeftOutPath(const std::string &path) const {
    return Within(paths_.devices, path);
}

void StreamFilter::Moved(const std::string &from, const std::string &to) {
    MoveIn(&paths_.devices, from, to);
    MoveIn(&paths_.capabilities, from, to);
}

// Drops the marks of this one path, not those of entries below it.
void StreamFilter::Forget(const std::string &path) {
    paths_.devices.erase(path);
    paths_.capabilities.erase(path);
}

}  // namespace kavi::policy::replica
