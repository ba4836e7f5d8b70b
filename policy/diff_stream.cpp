// SPDX-License-Identifier: LGPL-2.1-or-later
// The btrfs send stream decoder and the change model that replays it (see diff_stream.h).
#include "diff_stream.h"

#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <set>
#include <utility>

namespace kavi::policy::diff {
namespace {

using enum send_stream::Cmd;
using enum send_stream::Attr;
using send_stream::CommandAttr;
using send_stream::CommandCrc;
using send_stream::DecodeAttrs;
using send_stream::Get16;
using send_stream::Get32;
using send_stream::Get64;
using send_stream::kCmdHeader;

// The longest command read: btrfs send makes none longer than its buffer, a few hundred KiB.
constexpr size_t kCommandMax = 16 << 20;
// Version 0 and versions above 3 are refused in OnVersion, so commands of an unknown format are
// not replayed.
constexpr uint32_t kVersionMax = 3;

// Stores the sentence and returns false, so a check can end with "return Fail(...)". It sets no
// error code; Run in diff.cpp turns the sentence into one.
bool Fail(std::string *why, const std::string &what) {
    *why = what;
    return false;
}

}  // namespace

const char *ChangeName(Change c) {
    switch (c) {
        case Change::kCreated:
            return "created";
        case Change::kDeleted:
            return "deleted";
        case Change::kModified:
            return "modified";
        case Change::kRenamed:
            return "renamed";
        case Change::kMetadata:
            return "metadata";
    }
    return "?";
}

bool StreamDecoder::OnVersion(uint32_t version, std::string *why) {
    if (version == 0 || version > kVersionMax)
        return Fail(why, "btrfs send stream version " + std::to_string(version));
    return true;
}

// The length is judged from the header alone, before the command's checksum is looked at. A length
// of exactly 16777216 still passes; one more is refused.
bool StreamDecoder::OnHead(const uint8_t *head, bool *whole, std::string *why) {
    if (Get32(head) > kCommandMax) return Fail(why, "a command of the stream is too long");
    *whole = true;
    return true;
}

bool StreamDecoder::OnCommand(const uint8_t *cmd, size_t size, std::string *why) {
    // The checksum sits at byte 6 of the header, after the 4-byte length and the 2-byte command
    // number. It is compared before the attributes are decoded, so a damaged command never reaches
    // the model.
    if (CommandCrc(cmd, size) != Get32(cmd + 6)) return Fail(why, "command checksum mismatch");
    std::vector<CommandAttr> attrs;
    if (!DecodeAttrs(cmd + kCmdHeader, size - kCmdHeader, &attrs, reader_.Version()))
        return Fail(why, "an attribute runs past its command");
    kavi::policy::diff::Command c;
    c.cmd = Get16(cmd + 4);
    // The values are copied into strings that may hold zero bytes. If a type occurs twice in one
    // command, the later value replaces the earlier one.
    for (const CommandAttr &a : attrs)
        c.attrs[a.type].assign(reinterpret_cast<const char *>(a.value), a.len);
    return sink_(c, why);
}

// ---- The model ----

struct Node;
using Link = std::pair<Node *, std::string>;  // (directory, name)

// One inode, not one path: hard links share a node, and a rename changes its links but not the
// node. The state in A stays beside the current state, so Classify can compare the two after the
// whole stream has been replayed.
struct Node {
    bool original = false;  // an inode of A
    Inode a;                // original: what A had
    mode_t type = 0;        // S_IFMT bits
    std::string aPath;      // original directory: its path in A
    std::set<Link> aLinks;  // links it had in A (of those the stream touched)
    std::set<Link> links;   // links it has now (same)
    // Bits set by Touch while replaying. Times, and changed names in a directory, are added only
    // in Details, since they depend on the final state.
    unsigned details = 0;
    // Tells a time that was set to 0 from one that was never set.
    bool utimes = false;
    int64_t mtimeSec = 0;
    uint32_t mtimeNsec = 0;
    // Directories: the names touched (nullptr: absent now), which of them A had, and the
    // directory's own current link.
    std::map<std::string, Node *> children;
    // Filled only by Child, when a lookup in A succeeds. A name in children but not here was
    // absent in A, whatever stands there now.
    std::set<std::string> aNames;
    Node *parent = nullptr;
    std::string name;
    bool IsDir() const { return S_ISDIR(type); }
};

// Holds a partial copy of the parent tree, loaded name by name as commands mention paths. Apply
// changes this copy without judging anything; Finish compares each node's links and attributes
// with those of A. Temporary names and intermediate moves in the stream therefore leave no
// entries.
class Model {
  public:
    Model(Lookup lookup, std::string ignore) : lookup_(std::move(lookup)), ignore_(ignore) {}
    bool Apply(const Command &c, std::string *why);
    bool Finish(std::vector<Entry> *out, std::string *why);

  private:
    // The file type is kept next to the entry only so that Finish can tell a replaced file from,
    // say, a file that gave way to a directory.
    struct Typed {
        Entry e;
        mode_t type;
    };
    bool Top(std::string *why);
    Node *Original(const Inode &ino, const std::string &path);
    Node *New(mode_t type);
    bool Child(Node *dir, const std::string &name, Node **out, std::string *why);
    bool Parent(const std::string &path, Node **dir, std::string *name, std::string *why);
    bool Find(const std::string &path, Node **out, std::string *why);
    bool Unlink(Node *dir, const std::string &name, std::string *why);
    bool AddLink(Node *dir, const std::string &name, Node *node, std::string *why);
    bool Make(const Command &c, mode_t type, std::string *why);
    bool Touch(const Command &c, std::string *why);
    unsigned Details(const Node &n) const;
    bool CurrentPath(const Link &l, std::string *out) const;
    static std::string APath(const Link &l);
    void Classify(const Node &n, std::vector<Typed> *out) const;
    bool Ignored(const std::string &path) const;

    Lookup lookup_;
    std::string ignore_;
    // Owns the nodes until the model goes, unlinked ones included: the other members and the links
    // hold raw pointers, and deleted inodes must still be there for Finish to report.
    std::vector<std::unique_ptr<Node>> nodes_;
    // Inodes of A only. Nodes made by the stream are not entered, so they cannot be mistaken for
    // an old inode.
    std::map<uint64_t, Node *> byIno_;
    Node *top_ = nullptr;
};

// A missing attribute and an empty one look the same to the caller. An empty path means the top
// directory in Find, but is refused by Parent.
std::string Attribute(const Command &c, uint16_t type) {
    auto it = c.attrs.find(type);
    return it == c.attrs.end() ? std::string() : it->second;
}

// The size must be exactly 8 because Get64 reads eight bytes. On false, *out is left as it was.
bool Number(const Command &c, uint16_t type, uint64_t *out) {
    auto it = c.attrs.find(type);
    if (it == c.attrs.end() || it->second.size() != 8) return false;
    *out = Get64(it->second.data());
    return true;
}

bool Model::Top(std::string *why) {
    if (top_) return true;
    Inode ino;
    if (!lookup_("", &ino)) return Fail(why, "the parent tree cannot be read");
    top_ = Original(ino, "");
    return true;
}

// A second path to a known inode number returns the existing node, which is how hard links come
// together. aPath keeps the first path; it is used only for directories.
Node *Model::Original(const Inode &ino, const std::string &path) {
    auto it = byIno_.find(ino.ino);
    if (it != byIno_.end()) return it->second;
    Node *n = New(ino.mode & S_IFMT);
    n->original = true;
    n->a = ino;
    n->aPath = path;
    byIno_[ino.ino] = n;
    return n;
}

Node *Model::New(mode_t type) {
    nodes_.push_back(std::make_unique<Node>());
    nodes_.back()->type = type;
    return nodes_.back().get();
}

// The node at `name` in `dir` (nullptr when absent), found in A the first time it is asked.
bool Model::Child(Node *dir, const std::string &name, Node **out, std::string *why) {
    if (!dir->IsDir()) return Fail(why, "the stream goes through a non-directory");
    auto it = dir->children.find(name);
    if (it != dir->children.end()) {
        *out = it->second;
        return true;
    }
    Node *found = nullptr;
    Inode ino;
    const std::string path = dir->aPath.empty() ? name : dir->aPath + "/" + name;
    // The lookup uses the directory's path in A, even if the stream has since moved it. With A's
    // "a" renamed to "b", asking for "b/x" looks up "a/x". A directory made by the stream has
    // nothing in A, so no lookup is made.
    if (dir->original && lookup_(path, &ino)) {
        found = Original(ino, path);
        found->aLinks.insert({dir, name});
        found->links.insert({dir, name});
        dir->aNames.insert(name);
        if (found->IsDir()) {
            found->parent = dir;
            found->name = name;
        }
    }
    // Absence is stored too, as nullptr, so that the name is not looked up again and Details sees
    // it as touched.
    dir->children[name] = found;
    *out = found;
    return true;
}

bool ValidComponent(const std::string &c) { return !c.empty() && c != "." && c != ".."; }

// The directory and last name of a path of the tree being rebuilt.
bool Model::Parent(const std::string &path, Node **dir, std::string *name, std::string *why) {
    if (!Top(why)) return false;
    Node *at = top_;
    size_t start = 0;
    for (;;) {
        const size_t slash = path.find('/', start);
        const std::string comp =
            path.substr(start, slash == std::string::npos ? slash : slash - start);
        // Refuses "..", ".", and empty parts, so a leading, doubled or trailing slash fails and
        // lookups stay below the top.
        if (!ValidComponent(comp)) return Fail(why, "the stream names a bad path");
        if (slash == std::string::npos) {
            *dir = at;
            *name = comp;
            return true;
        }
        Node *next = nullptr;
        if (!Child(at, comp, &next, why)) return false;
        // Only the directories on the way must exist; the last name may be absent, as it is for a
        // creation. For "a/b/c", "a" and "b" are descended into and "c" is returned unchecked.
        if (!next) return Fail(why, "the stream names a path the tree does not hold");
        at = next;
        start = slash + 1;
    }
}

bool Model::Find(const std::string &path, Node **out, std::string *why) {
    if (path.empty()) {
        if (!Top(why)) return false;
        *out = top_;
        return true;
    }
    Node *dir = nullptr;
    std::string name;
    if (!Parent(path, &dir, &name, why) || !Child(dir, name, out, why)) return false;
    return *out || Fail(why, "the stream names a path the tree does not hold");
}

bool Model::Unlink(Node *dir, const std::string &name, std::string *why) {
    Node *node = nullptr;
    if (!Child(dir, name, &node, why)) return false;
    if (!node) return Fail(why, "the stream removes a name the tree does not hold");
    node->links.erase({dir, name});
    // Cuts the directory off from the top, so CurrentPath fails for whatever is still linked below
    // it until AddLink attaches it again.
    if (node->IsDir()) node->parent = nullptr;
    // The entry must stay as nullptr. If it were erased, the next Child would find the name in A
    // again and bring the removed inode back.
    dir->children[name] = nullptr;
    return true;
}

bool Model::AddLink(Node *dir, const std::string &name, Node *node, std::string *why) {
    Node *existing = nullptr;
    // Asked for even when the name should be new, because this is what records whether A had it.
    if (!Child(dir, name, &existing, why)) return false;
    if (existing && !Unlink(dir, name, why)) return false;  // a rename onto it replaces it
    dir->children[name] = node;
    node->links.insert({dir, name});
    if (node->IsDir()) {
        node->parent = dir;
        node->name = name;
    }
    return true;
}

bool Model::Make(const Command &c, mode_t type, std::string *why) {
    Node *dir = nullptr;
    std::string name;
    if (!Parent(Attribute(c, kAttrPath), &dir, &name, why)) return false;
    return AddLink(dir, name, New(type), why);
}

// The commands that change an inode in place.
bool Model::Touch(const Command &c, std::string *why) {
    Node *n = nullptr;
    if (!Find(Attribute(c, kAttrPath), &n, why)) return false;
    uint64_t v = 0, w = 0;
    switch (c.cmd) {
        case kCmdSetXattr:
        case kCmdRemoveXattr:
            n->details |= kXattrs;
            break;
        case kCmdChmod:
            // Only the permission bits count, and the comparison is with A: a chmod to 0644 of a
            // file that had 0100644 sets nothing. Bits set on a node made by the stream are
            // ignored later by Classify.
            if (Number(c, kAttrMode, &v) && (v & 07777) != (n->a.mode & 07777)) n->details |= kMode;
            break;
        case kCmdChown:
            if (Number(c, kAttrUid, &v) && Number(c, kAttrGid, &w) &&
                (v != n->a.uid || w != n->a.gid))
                n->details |= kOwner;
            break;
        case kCmdUtimes: {
            // Eight bytes of seconds and four of nanoseconds. Only the last utimes counts, so a
            // time put back to A's value is no change.
            const std::string t = Attribute(c, kAttrMtime);
            if (t.size() != 12) return Fail(why, "utimes without a modification time");
            n->utimes = true;
            n->mtimeSec = static_cast<int64_t>(Get64(t.data()));
            n->mtimeNsec = Get32(t.data() + 8);
            break;
        }
        default:  // writes, clones, truncations, extents, allocations
            n->details |= kContent;
    }
    return true;
}

bool Model::Apply(const Command &c, std::string *why) {
    switch (c.cmd) {
        case kCmdSubvol:
        case kCmdSnapshot:
        case kCmdEnd:
        case kCmdFileattr:  // inode flags: none of the changes this reports
        case kCmdEnableVerity:
            return true;
        case kCmdMkfile:
            return Make(c, S_IFREG, why);
        case kCmdMkdir:
            return Make(c, S_IFDIR, why);
        case kCmdMknod: {
            uint64_t mode = 0;
            return Make(c, Number(c, kAttrMode, &mode) ? mode & S_IFMT : S_IFCHR, why);
        }
        case kCmdMkfifo:
            return Make(c, S_IFIFO, why);
        case kCmdMksock:
            return Make(c, S_IFSOCK, why);
        case kCmdSymlink:
            return Make(c, S_IFLNK, why);
        case kCmdRename:
        case kCmdLink: {
            const bool rename = c.cmd == kCmdRename;
            Node *node = nullptr, *fromDir = nullptr, *toDir = nullptr;
            std::string fromName, toName;
            const std::string from = Attribute(c, rename ? kAttrPath : kAttrPathLink);
            if (!Find(from, &node, why)) return false;
            if (rename &&
                (!Parent(from, &fromDir, &fromName, why) || !Unlink(fromDir, fromName, why)))
                return false;
            // Resolved after the source was unlinked. Renaming "a" to "a/b" therefore fails, since
            // "a" is already gone, instead of making a directory its own parent.
            if (!Parent(Attribute(c, rename ? kAttrPathTo : kAttrPath), &toDir, &toName, why))
                return false;
            return AddLink(toDir, toName, node, why);
        }
        case kCmdUnlink:
        case kCmdRmdir: {
            Node *dir = nullptr;
            std::string name;
            return Parent(Attribute(c, kAttrPath), &dir, &name, why) && Unlink(dir, name, why);
        }
        case kCmdSetXattr:
        case kCmdRemoveXattr:
        case kCmdWrite:
        case kCmdClone:
        case kCmdTruncate:
        case kCmdChmod:
        case kCmdChown:
        case kCmdUtimes:
        case kCmdUpdateExtent:
        case kCmdFallocate:
        case kCmdEncodedWrite:
            return Touch(c, why);
        default:
            // An unknown command ends the diff, as skipping it could leave out a change.
            return Fail(why, "unknown command " + std::to_string(c.cmd) + " in the stream");
    }
}

// What happened to an inode of A besides its links.
unsigned Model::Details(const Node &n) const {
    unsigned d = n.details;
    if (n.utimes && (n.mtimeSec != n.a.mtimeSec || n.mtimeNsec != n.a.mtimeNsec)) d |= kTimes;
    if (!n.IsDir()) return d;
    bool ignoredChanged = false;
    for (const auto &[name, child] : n.children) {
        // Only presence is compared. A temporary name that was made and renamed away is absent on
        // both sides, and a name now held by another inode is present on both, so neither marks
        // the directory as changed.
        if ((child != nullptr) == (n.aNames.count(name) > 0)) continue;
        if (&n == top_ && name == ignore_)
            ignoredChanged = true;
        else
            d |= kContent;
    }
    // The staging directory's coming or going moved the top's time; nothing else did.
    if (ignoredChanged && !(d & kContent)) d &= ~kTimes;
    return d;
}

bool Model::CurrentPath(const Link &l, std::string *out) const {
    std::string path = l.second;
    const Node *d = l.first;
    for (size_t depth = 0; d != top_; ++depth) {
        // A missing parent means a removed directory lies above. The depth limit ends the walk if
        // links ever form a loop, since a real path cannot pass through more directories than
        // there are nodes.
        if (!d->parent || depth > nodes_.size()) return false;
        path = d->name + "/" + path;
        d = d->parent;
    }
    *out = path;
    return true;
}

std::string Model::APath(const Link &l) {
    return l.first->aPath.empty() ? l.second : l.first->aPath + "/" + l.second;
}

void Model::Classify(const Node &n, std::vector<Typed> *out) const {
    std::string path;
    const mode_t type = n.original ? n.a.mode & S_IFMT : n.type;
    if (&n == top_) {
        if (unsigned d = Details(n))
            out->push_back(
                {{d & kContent ? Change::kModified : Change::kMetadata, ".", "", d}, type});
        return;
    }
    // Links name the directory's node, not its path, so moving a directory gives one renamed entry
    // and none for its contents.
    std::vector<Link> removed, added;
    for (const Link &l : n.aLinks)
        if (!n.links.count(l)) removed.push_back(l);
    for (const Link &l : n.links)
        if (!n.aLinks.count(l)) added.push_back(l);
    const unsigned d = n.original ? Details(n) : 0;
    // Only one lost and one gained link make a rename. With one lost and two gained, the result is
    // one deleted and two created entries.
    if (n.original && removed.size() == 1 && added.size() == 1) {
        if (CurrentPath(added[0], &path))
            out->push_back({{Change::kRenamed, path, APath(removed[0]), d}, type});
        return;
    }
    for (const Link &l : added)
        if (CurrentPath(l, &path)) out->push_back({{Change::kCreated, path, "", 0}, type});
    for (const Link &l : removed) out->push_back({{Change::kDeleted, APath(l), "", 0}, type});
    if (!d || n.links.empty()) return;
    std::string first;
    // The set is ordered by node address, so the smallest path is taken to give a file with
    // several hard links the same name on each run.
    for (const Link &l : n.links)
        if (CurrentPath(l, &path) && (first.empty() || path < first)) first = path;
    if (!first.empty())
        out->push_back(
            {{d & kContent ? Change::kModified : Change::kMetadata, first, "", d}, type});
}

bool Model::Ignored(const std::string &path) const {
    // The slash keeps neighbours apart: ignoring "work" covers "work/x" but not "workshop". An
    // empty name ignores nothing.
    return !ignore_.empty() && (path == ignore_ || path.rfind(ignore_ + "/", 0) == 0);
}

bool Model::Finish(std::vector<Entry> *out, std::string *why) {
    // If no command named a path, this is the first lookup, so an unreadable parent tree is a
    // failure and not an empty diff.
    if (!Top(why)) return false;
    std::vector<Typed> typed;
    for (const auto &n : nodes_) Classify(*n, &typed);
    std::erase_if(typed, [&](const Typed &t) { return Ignored(t.e.path) || Ignored(t.e.from); });
    // A path whose inode was replaced by another of its type: one modified entry.
    std::map<std::string, std::vector<size_t>> byPath;
    for (size_t i = 0; i < typed.size(); ++i) byPath[typed[i].e.path].push_back(i);
    std::vector<bool> drop(typed.size(), false);
    for (const auto &[path, at] : byPath) {
        // For a file saved by writing a new one over its name, the old inode gives deleted and the
        // new one created at the same path; they become one modified entry. Other combinations at
        // a path stay separate.
        if (at.size() != 2) continue;
        Typed &x = typed[at[0]], &y = typed[at[1]];
        const bool pair = (x.e.change == Change::kCreated && y.e.change == Change::kDeleted) ||
                          (x.e.change == Change::kDeleted && y.e.change == Change::kCreated);
        if (!pair || x.type != y.type) continue;
        x.e = {Change::kModified, path, "", kContent};
        drop[at[1]] = true;
    }
    out->clear();
    for (size_t i = 0; i < typed.size(); ++i)
        if (!drop[i]) out->push_back(typed[i].e);
    // Nodes come in the order the stream touched them; sorting by path, then by change, makes the
    // result independent of that.
    std::sort(out->begin(), out->end(), [](const Entry &x, const Entry &y) {
        return x.path != y.path ? x.path < y.path : x.change < y.change;
    });
    return true;
}

Differ::Differ(Lookup lookup, std::string ignoreTopName)
    : model_(std::make_unique<Model>(std::move(lookup), std::move(ignoreTopName))),
      decoder_([this](const Command &c, std::string *why) { return model_->Apply(c, why); }) {}

// Defined here because Model is complete only in this file, and the owning pointer needs the
// complete type to destroy it.
Differ::~Differ() = default;

bool Differ::Feed(const char *p, size_t n, std::string *why) { return decoder_.Feed(p, n, why); }

bool Differ::Finish(std::vector<Entry> *out, std::string *why) {
    // Without this check, a stream cut off between two commands would pass as a smaller diff.
    if (!decoder_.Ended()) return Fail(why, "the stream ended before its end command");
    return model_->Finish(out, why);
}

}  // namespace kavi::policy::diff
