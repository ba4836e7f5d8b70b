// SPDX-License-Identifier: LGPL-2.1-or-later
// Receiving: one replication stream into a volume's snapshot directory
// (KAVISnapReplicaReceive), and the inventory a sender plans against
// (KAVISnapReplicaInventory).
//
// A stream comes from a party we do not trust, and btrfs receive does whatever its commands
// say, relative to the new subvolume, ".." and symbolic links included. So the stream is
// confined to the one subvolume it creates, by three walls, each enough for what it covers:
//  - Where it runs. btrfs receive builds the subvolume in a fresh work directory of the
//    volume's staging directory ("/VOL/@kavisnap_staging/receive.XXXXXX/stream", root's
//    only), chrooted there: every path of the stream, and every link it makes or follows,
//    resolves inside that directory, which holds nothing but the new subvolume.
//  - What it may write. The child runs in a private mount namespace in which every mount is
//    read-only except a bind of that directory onto itself; what it reaches through the
//    descriptors it opened before its chroot (the volume's root, named with -m for the
//    subvolume searches, so that an incremental finds its parent) it can only read.
//  - What it may read. Read-only is not hidden: CLONE finds its source by UUID anywhere.
//    The stream check (replica_stream.h) lets a CLONE take data only from the new subvolume
//    (inside the chroot) or the declared parent, along a path that does not climb; a path
//    into the parent is walked here without following links (the parent is read-only, so
//    what is walked is what btrfs opens). A stream version the check does not parse
//    completely is refused.
// After a clean end the stream directory must hold exactly the new subvolume, read-only;
// anything else the stream left there refuses the stream. The subvolume then moves into the
// snapshot directory with its received UUID: its read-only flag is cleared (libbtrfsutil's
// call keeps the received UUID, which btrfs's own tool would drop), it is renamed (never over
// an entry), and the flag is set again; nothing is written in between. Only then is it
// recorded. On every other way out the work directory goes with everything in it; one that
// a killed receive left is abandoned work (its owner lock is free), removed by the next
// receive, inventory or repair.
//
// Invariants: everything the header says is checked (its fields, a free name, a present
// parent) before anything is created; each frame is verified before btrfs sees it, and every
// verified byte reaches btrfs through the privilege filter (replica_stream_filter.h), which
// starts from what was left out of the parent; the volume's receive lock is held throughout;
// the sender's silence is bounded (the idle limit). Nothing may follow the end marker: what
// does is refused unread, after the record.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <kavilayout.h>
#include <kavisnappolicy.h>
#include <kavistorage.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "replica_deleted.h"
#include "replica_stream.h"
#include "replica_stream_filter.h"
#include "replica_util.h"
#include "replica_volume.h"
#include "retention.h"
#include "staging.h"

namespace kavi::policy::replica {
namespace {

constexpr char kModule[] = "replica_receive";
// The directory btrfs receive is chrooted to, inside the work directory (whose owner lock
// the stream so cannot reach).
constexpr char kStreamDirName[] = "stream";
constexpr ino_t kSubvolRootIno = 256;

// A received subvolume moved into the snapshot directory until it is recorded: destroyed on
// scope exit unless kept.
class Placed {
  public:
    Placed(const char *vol, std::string snapDir, std::string name)
        : vol_(vol), snapDir_(std::move(snapDir)), name_(std::move(name)) {}
    ~Placed() {
        if (!placed_ || kept_) return;
        FailureKeeper keep;
        DiscardUnrecorded(kModule, vol_, snapDir_, name_);
    }
    Placed(const Placed &) = delete;
    Placed &operator=(const Placed &) = delete;
    void MarkPlaced() { placed_ = true; }
    void Keep() { kept_ = true; }

  private:
    const char *vol_;
    std::string snapDir_, name_;
    bool placed_ = false, kept_ = false;
};

int RefuseStream(int code, int line, const char *vol, const std::string &why) {
    Fail(code == 0 ? kCodeBelow : code, kModule, line, "refused a stream for volume %s: %s", vol,
         why.c_str());
    return -1;
}

// An incremental stream whose base the volume lacks: what it holds, and the way on.
int RefuseNoParent(const char *vol, const Header &h,
                   const std::map<std::string, std::string> &received) {
    std::vector<std::string> held;
    for (const auto &[uuid, name] : received) held.push_back(name);
    std::sort(held.begin(), held.end());
    std::string list;
    for (const std::string &n : held) list += (list.empty() ? "" : ", ") + n;
    const std::string why =
        "no common base: " + h.snapshot + " is incremental from the snapshot with UUID " +
        h.parentUuid + ", which volume " + vol + " does not hold; it holds received snapshots " +
        (list.empty() ? std::string("none") : list) +
        "; send it in full (without --parent) or against one of those";
    kavi::policy::Fail(ERR_SNAPSHOT_NOT_FOUND, kModule, __LINE__,
                       std::string("refused a stream for volume ") + vol + ": " + why);
    return -1;
}

// The checks that need the volume: a free name, the parent present, room under the maximum.
// *parentPath gets the parent's subvolume for an incremental stream.
int CheckTarget(const char *vol, const Header &h, std::string *parentPath) {
    std::vector<std::string> names;
    if (!SnapshotNames(vol, &names)) return RefuseStream(0, __LINE__, vol, "cannot list snapshots");
    char path[4096];
    int there = KAVIVolumeSnapGetSnapPath(vol, h.snapshot.c_str(), path, sizeof(path));
    struct stat st;
    if (std::find(names.begin(), names.end(), h.snapshot) != names.end() || there != 0 ||
        lstat(path, &st) == 0)
        return RefuseStream(ERR_SNAPSHOT_EXISTS, __LINE__, vol,
                            "snapshot " + h.snapshot + " exists");
    std::map<std::string, std::string> received;
    if (!ReceivedUuids(vol, &received))
        return RefuseStream(0, __LINE__, vol, "cannot read the received snapshots");
    if (auto it = received.find(h.uuid); it != received.end())
        return RefuseStream(ERR_SNAPSHOT_EXISTS, __LINE__, vol,
                            h.snapshot + " was received already as " + it->second);
    if (!h.parentUuid.empty()) {
        auto it = received.find(h.parentUuid);
        if (it == received.end() ||
            KAVIVolumeSnapGetSnapPath(vol, it->second.c_str(), path, sizeof(path)) != 1)
            return RefuseNoParent(vol, h, received);
        *parentPath = path;
    }
    if (KAVIVolumeSnapCheckReachMaxSnapshot(vol) != 0)
        return RefuseStream(ERR_OUT_OF_RANGE, __LINE__, vol,
                            "the volume holds its maximum of snapshots");
    return 0;
}

int ErrorOfReceive(const std::string &errors) {
    return errors.find("No space left") != std::string::npos ? ERR_NO_SPACE : ERR_EXEC_FAILED;
}

// ---- the btrfs child's mount namespace -------------------------------------------------

// What the child does before its exec, prepared in the parent (the child may not allocate).
struct Confinement {
    std::string streamDir;  // the one writable mount
    std::string volumeRoot;
    std::vector<std::string> mounts;  // every mount point the process sees, made read-only
    std::vector<unsigned long> keep;  // the per-mount flags of each, kept as they are
};

// A mount point as mountinfo writes it, with space, tab, newline and backslash as "\\ooo".
std::string Unescaped(const std::string &field) {
    std::string out;
    auto octal = [](char c) { return c >= '0' && c <= '7'; };
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) &&
            octal(field[i + 2]) && octal(field[i + 3])) {
            out += static_cast<char>((field[i + 1] - '0') << 6 | (field[i + 2] - '0') << 3 |
                                     (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

unsigned long MountFlags(const std::string &options) {
    static const std::pair<const char *, unsigned long> kFlags[] = {
        {"nosuid", MS_NOSUID},           {"nodev", MS_NODEV},
        {"noexec", MS_NOEXEC},           {"noatime", MS_NOATIME},
        {"nodiratime", MS_NODIRATIME},   {"relatime", MS_RELATIME},
        {"strictatime", MS_STRICTATIME}, {"nosymfollow", MS_NOSYMFOLLOW}};
    unsigned long flags = 0;
    std::stringstream in(options);
    std::string option;
    while (std::getline(in, option, ','))
        for (const auto &[name, flag] : kFlags)
            if (option == name) flags |= flag;
    return flags;
}

// The mount points of this process's namespace with their per-mount flags.
bool ReadMounts(Confinement *c) {
    std::ifstream in("/proc/self/mountinfo");
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, dev, root, point, options;
        if (!(fields >> id >> parent >> dev >> root >> point >> options)) return false;
        c->mounts.push_back(Unescaped(point));
        c->keep.push_back(MountFlags(options));
    }
    return !c->mounts.empty();
}

// Runs in the forked child: a private mount namespace where only the stream directory can
// be written. Each step's failure fails the spawn; a mount point that another mount covers
// (so no path reaches it) cannot be remounted and needs not be.
int Confine(const void *context) {
    const auto *c = static_cast<const Confinement *>(context);
    if (unshare(CLONE_NEWNS) != 0) return errno;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
    const char *stream = c->streamDir.c_str();
    if (mount(stream, stream, nullptr, MS_BIND, nullptr) != 0) return errno;
    for (size_t i = 0; i < c->mounts.size(); ++i) {
        unsigned long flags = MS_REMOUNT | MS_BIND | MS_RDONLY | c->keep[i];
        if (mount(nullptr, c->mounts[i].c_str(), nullptr, flags, nullptr) != 0 && errno != ENOENT &&
            errno != EINVAL)
            return errno;
    }
    // The walls that matter, checked as they are now: the volume read-only, the stream
    // directory not.
    struct statfs sf;
    if (statfs(c->volumeRoot.c_str(), &sf) != 0) return errno;
    if ((sf.f_flags & ST_RDONLY) == 0) return EPERM;
    if (statfs(stream, &sf) != 0) return errno;
    if ((sf.f_flags & ST_RDONLY) != 0) return EROFS;
    return 0;
}

// ---- reading through the parent --------------------------------------------------------

// A CLONE source path inside the parent: every directory on the way and the file itself are
// real entries, no link among them.
bool ParentPathReadable(const void *context, const std::string &path, std::string *why) {
    const auto *parent = static_cast<const std::string *>(context);
    kavi::core::Fd at(open(parent->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    size_t start = 0;
    while (at) {
        size_t end = path.find('/', start);
        bool last = end == std::string::npos;
        std::string part = path.substr(start, last ? std::string::npos : end - start);
        int flags = O_NOFOLLOW | O_CLOEXEC | (last ? O_PATH : O_RDONLY | O_DIRECTORY);
        kavi::core::Fd next(openat(at.get(), part.c_str(), flags));
        struct stat st;
        if (last) {
            if (next && fstat(next.get(), &st) == 0 && S_ISREG(st.st_mode)) return true;
            break;
        }
        at = std::move(next);
        start = end + 1;
    }
    *why = "a clone from the parent's " + path + ", which is not a file reached without links";
    return false;
}

// ---- the steps -------------------------------------------------------------------------

// Feeds the frames to btrfs receive until the end marker, through the privilege filter.
// 0 or -1 (reported).
int Pump(const char *vol, int fd, StreamCheck *check, StreamFilter *filter, int idleSeconds,
         int toReceive, Child *receive) {
    std::unique_ptr<char[]> buf(new char[kFrameMax]);
    uint64_t total = 0;
    std::string filtered;
    for (;;) {
        size_t n = 0;
        std::string why;
        int rc = ReadFrame(fd, buf.get(), &n, &total, &why, idleSeconds);
        if (rc == 0) break;
        if (rc != 1 || !check->Feed(buf.get(), n, &why))
            return RefuseStream(rc == 1 ? ERR_BAD_ARGUMENT : rc, __LINE__, vol, why);
        filtered.clear();
        if (!filter->Feed(buf.get(), n, &filtered, &why))
            return RefuseStream(ERR_BAD_ARGUMENT, __LINE__, vol, why);
        if (!WriteFull(toReceive, filtered.data(), filtered.size())) {
            // btrfs receive stopped reading: what it says is the reason.
            receive->Wait();
            std::string errors = receive->Errors();
            return RefuseStream(ErrorOfReceive(errors), __LINE__, vol, "btrfs receive: " + errors);
        }
    }
    if (!check->Complete())
        return RefuseStream(ERR_BAD_ARGUMENT, __LINE__, vol, "btrfs stream unfinished");
    return 0;
}

// Runs btrfs receive, confined, on the stream. 0 or -1 (reported).
int RunReceive(const char *vol, int fd, const Header &h, const std::string &streamDir,
               const std::string &parentPath, StreamFilter *filter, int idleSeconds) {
    Confinement confinement{streamDir, kavi::storage::LayoutPath(KAVI_LAYOUT_VOLUME, vol), {}, {}};
    if (!ReadMounts(&confinement))
        return RefuseStream(ERR_SYSTEM, __LINE__, vol, "cannot read the mount table");
    kavi::core::Fd in, out;
    if (!MakePipe(&in, &out)) return RefuseStream(ERR_SYSTEM, __LINE__, vol, strerror(errno));
    Child receive;
    // -e stops at the end command; -m names the volume's root for the parent's search.
    if (!receive.Spawn({KAVIBtrfsToolPath(), "receive", "-e", "--chroot", "-m",
                        confinement.volumeRoot, streamDir},
                       in.get(), -1, Confine, &confinement))
        return RefuseStream(ERR_EXEC_FAILED, __LINE__, vol,
                            std::string("cannot run btrfs receive confined: ") + strerror(errno));
    in.reset();
    StreamCheck check(h);
    if (!parentPath.empty()) check.CheckParentPaths(ParentPathReadable, &parentPath);
    if (Pump(vol, fd, &check, filter, idleSeconds, out.get(), &receive) != 0) return -1;
    out.reset();
    if (!receive.Wait()) {
        std::string errors = receive.Errors();
        return RefuseStream(ErrorOfReceive(errors), __LINE__, vol, "btrfs receive: " + errors);
    }
    return 0;
}

// What the stream left: exactly the subvolume it names, read-only, and nothing beside it.
int CheckLeftovers(const char *vol, const std::string &streamDir, const std::string &name) {
    std::vector<std::string> entries;
    if (!kavi::core::Dir(streamDir.c_str()).names(&entries))
        return RefuseStream(ERR_SYSTEM, __LINE__, vol, "cannot read " + streamDir);
    struct stat st;
    std::string path = streamDir + "/" + name;
    if (entries != std::vector<std::string>{name} || lstat(path.c_str(), &st) != 0 ||
        !S_ISDIR(st.st_mode) || st.st_ino != kSubvolRootIno)
        return RefuseStream(ERR_BAD_ARGUMENT, __LINE__, vol,
                            "the stream left " + std::to_string(entries.size()) +
                                " entries beside or instead of its subvolume " + name);
    kavi::core::Hash info(KAVCSzHashAlloc(16));
    const char *ro = nullptr;
    if (info && KAVISnapFillSubvolInfoWithPath(path.c_str(), info.address()) >= 0)
        ro = KAVCSzHashGetValue(info.get(), KAVI_SUBVOL_KEY_READONLY);
    if (!ro || strcmp(ro, "true") != 0)
        return RefuseStream(ERR_BAD_ARGUMENT, __LINE__, vol,
                            "btrfs receive did not finish " + name);
    return 0;
}

// Moves the finished subvolume into the snapshot directory, keeping its received UUID.
int MoveIntoPlace(const char *vol, const std::string &from, const std::string &snapDir,
                  const std::string &name, Placed *placed) {
    const std::string to = snapDir + "/" + name;
    if (KAVIBtrfsSubvolReadOnlySet(from.c_str(), 0) != 0)
        return RefuseStream(0, __LINE__, vol, "cannot move " + name + " into place");
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
        const int err = errno;
        KAVIBtrfsSubvolReadOnlySet(from.c_str(), 1);
        return RefuseStream(err == EEXIST ? ERR_SNAPSHOT_EXISTS : ERR_SYSTEM, __LINE__, vol,
                            "cannot move " + name + " into place: " + strerror(err));
    }
    placed->MarkPlaced();
    if (KAVIBtrfsSubvolReadOnlySet(to.c_str(), 1) != 0)
        return RefuseStream(0, __LINE__, vol, "cannot make " + name + " read-only again");
    return 0;
}

// The section of a received snapshot: the sender's attributes, the marks, the subvolume's own
// description.
int Record(const char *vol, const Header &h, const std::string &path, const LeftOutPaths &left) {
    kavi::core::Hash hash(KAVCSzHashAlloc(64));
    if (!hash) return RefuseStream(ERR_OUT_OF_MEMORY, __LINE__, vol, "out of memory");
    bool ok = left.empty() || KAVCSzHashSetValue(hash.address(), kAttrReceivedLeftOut,
                                                 EncodeLeftOut(left).c_str()) >= 0;
    for (const auto &[k, v] : h.attrs)
        if (!LocalOnlyKey(k))
            ok = ok && KAVCSzHashSetValue(hash.address(), k.c_str(), v.c_str()) >= 0;
    std::string from = h.sourceHost + ":" + h.sourceVolume;
    ok = ok && KAVCSzHashSetValue(hash.address(), kAttrReceivedFrom, from.c_str()) >= 0 &&
         KAVCSzHashSetValue(hash.address(), kAttrReceivedUuid, h.uuid.c_str()) >= 0 &&
         KAVCSzHashSetValue(hash.address(), "hide", "false") >= 0 &&
         KAVIVolumeSnapDefaultAttr(hash.address()) >= 0 &&
         KAVISnapFillSubvolInfoWithPath(path.c_str(), hash.address()) >= 0;
    if (!ok) return RefuseStream(0, __LINE__, vol, "cannot describe " + h.snapshot);
    const char *ro = KAVCSzHashGetValue(hash.get(), KAVI_SUBVOL_KEY_READONLY);
    if (!ro || strcmp(ro, "true") != 0)
        return RefuseStream(ERR_BAD_ARGUMENT, __LINE__, vol,
                            "btrfs receive did not finish " + h.snapshot);
    if (KAVIVolumeSnapMetaSectionAdd(vol, h.snapshot.c_str(), hash.get()) != 0)
        return RefuseStream(0, __LINE__, vol, "cannot record " + h.snapshot);
    return 0;
}

// After the end marker nothing may follow: a second stream would go unread. A sender that
// keeps its end open without a byte more for the idle limit has sent nothing more.
int RefuseTrailing(const char *vol, int fd, const std::string &snap, int idleSeconds) {
    char byte;
    size_t got = 0;
    if (!ReadFullWithin(fd, &byte, 1, &got, idleSeconds) || got == 0) return 0;
    return RefuseStream(ERR_BAD_ARGUMENT, __LINE__, vol,
                        "bytes follow the end of the stream of " + snap +
                            ": refused unread (the snapshot itself was received and recorded)");
}

// With the receive lock held: what killed receives left in staging goes.
bool RemoveAbandonedReceives(const char *vol) {
    std::vector<std::string> removed;
    return staging::RemoveAbandoned(kModule, vol, &removed);
}

// What a receive is asked to do besides the stream.
struct ReceiveOptions {
    int flags;        // KAVI_SNAP_REPLICA_KEEP_PRIVILEGES
    int idleSeconds;  // the idle limit
};

int Receive(const char *vol, int fd, const ReceiveOptions &o, char *nameOut, size_t cbName,
            LeftOutCounts *counts) {
    SigpipeGuard sigpipe;
    if (KAVIVolumeSnapCheckSupport(vol, nullptr) != 0)
        return RefuseStream(0, __LINE__, vol, "not a btrfs volume");
    Header h;
    std::string why;
    if (int code = ReadHeader(fd, &h, &why, o.idleSeconds))
        return RefuseStream(code, __LINE__, vol, why);
    char dir[4096];
    if (KAVIVolumeSnapGetOrCreateSnapDir(vol, dir, sizeof(dir), 1) != 1)
        return RefuseStream(0, __LINE__, vol, "no snapshot directory");
    const std::string snapDir = dir;
    kavi::core::FileLock lock;
    if (!TakeReceiveLock(&lock, kModule, vol) || !RemoveAbandonedReceives(vol)) return -1;
    std::string parentPath;
    if (CheckTarget(vol, h, &parentPath) != 0) return -1;
    LeftOutPaths parentLeftOut;
    if (!ParentLeftOut(kModule, vol, h, &parentLeftOut)) return -1;
    StreamFilter filter((o.flags & KAVI_SNAP_REPLICA_KEEP_PRIVILEGES) != 0, parentLeftOut);
    struct CountsOut {  // handed out on every way out
        const StreamFilter &f;
        LeftOutCounts *to;
        ~CountsOut() { *to = f.Counts(); }
    } countsOut{filter, counts};

    staging::WorkDir work;
    if (!work.Make(kModule, vol, staging::kKindReceive)) return -1;
    const std::string streamDir = work.path() + "/" + kStreamDirName;
    if (mkdir(streamDir.c_str(), 0700) != 0)
        return RefuseStream(errno == ENOSPC ? ERR_NO_SPACE : ERR_CREATE_FAILED, __LINE__, vol,
                            "cannot make " + streamDir + ": " + strerror(errno));
    if (RunReceive(vol, fd, h, streamDir, parentPath, &filter, o.idleSeconds) != 0 ||
        CheckLeftovers(vol, streamDir, h.snapshot) != 0)
        return -1;
    Placed placed(vol, snapDir, h.snapshot);  // destroyed unless recorded
    if (MoveIntoPlace(vol, streamDir + "/" + h.snapshot, snapDir, h.snapshot, &placed) != 0 ||
        Record(vol, h, snapDir + "/" + h.snapshot, filter.LeftOut()) != 0)
        return -1;
    placed.Keep();
    LogLeftOut(kModule, vol, h.snapshot, filter.Counts());
    if (nameOut && cbName > 0) snprintf(nameOut, cbName, "%s", h.snapshot.c_str());
    return RefuseTrailing(vol, fd, h.snapshot, o.idleSeconds);
}

// A compressed stream: zstd -d between fd and the receive, whose reason wins when it failed.
int ReceiveCompressed(const char *vol, int fd, const ReceiveOptions &o, char *nameOut,
                      size_t cbName, LeftOutCounts *counts) {
    const char *zstd = ZstdTool();
    if (!zstd)
        return kavi::policy::Fail(
            ERR_EXEC_FAILED, kModule, __LINE__,
            std::string("refused a stream for volume ") + vol +
                ": cannot decompress: zstd is not installed on this host (/usr/bin/zstd); "
                "install it or replicate without --compress");
    kavi::core::Fd in, out;
    if (!MakePipe(&in, &out)) return RefuseStream(ERR_SYSTEM, __LINE__, vol, strerror(errno));
    Child unpack;
    if (!unpack.Spawn({zstd, "-d", "-q", "-c"}, fd, out.get()))
        return RefuseStream(ERR_EXEC_FAILED, __LINE__, vol,
                            std::string("zstd: ") + strerror(errno));
    out.reset();
    const int rc = Receive(vol, in.get(), o, nameOut, cbName, counts);
    in.reset();  // zstd sees a closed pipe if the receive stopped early
    if (unpack.Wait() || rc == 0) return rc;
    return kavi::policy::Fail(
        ERR_READ_FAILED, kModule, __LINE__,
        std::string("refused a stream for volume ") + vol + ": zstd -d failed: " + unpack.Errors());
}

int Inventory(const char *vol, int fd) {
    SigpipeGuard sigpipe;
    if (KAVIVolumeSnapCheckSupport(vol, nullptr) != 0) {
        Fail(kCodeBelow, kModule, __LINE__, "volume %s is not a btrfs volume (/%s)", vol, vol);
        return -1;
    }
    char dir[4096];
    int found = KAVIVolumeSnapGetOrCreateSnapDir(vol, dir, sizeof(dir), 0);
    if (found < 0) return RefuseStream(0, __LINE__, vol, "no snapshot directory");
    std::map<std::string, std::string> received;
    {
        kavi::core::FileLock lock;
        if (!TakeReceiveLock(&lock, kModule, vol) || !RemoveAbandonedReceives(vol)) return -1;
        if (found == 1 && !ReceivedUuids(vol, &received))
            return RefuseStream(0, __LINE__, vol, "cannot read the received snapshots");
    }
    std::map<std::string, std::string> deleted;
    if (found == 1 && !DeletedUuids(vol, &deleted))
        return RefuseStream(ERR_UNTRUSTED, __LINE__, vol, "cannot read what the volume deleted");
    std::string text;
    for (const auto &[uuid, name] : received) text += uuid + " " + name + "\n";
    // What its own policy deleted, so that a sender does not send it again.
    for (const auto &[uuid, name] : deleted)
        if (!received.count(uuid)) text += uuid + " " + name + " deleted\n";
    if (!WriteFull(fd, text.data(), text.size())) {
        Fail(ERR_WRITE_FAILED, kModule, __LINE__, "cannot write the inventory: %s",
             strerror(errno));
        return -1;
    }
    return 0;
}

}  // namespace
}  // namespace kavi::policy::replica

namespace kavi::policy::replica {
namespace {

int ReceiveCall(const char *szVolName, int iFd, int iFlags, int iIdleTimeoutSeconds,
                char *szSnapName, size_t cbSnapName, KAVISnapReplicaLeftOut *pLeftOut) {
    LeftOutCounts counts;
    const int rc = kavi::policy::Guard(kModule, -1, [&]() -> int {
        POLICY_CHECK(szVolName != nullptr, "Invalid argument (szVolName != nullptr)");
        POLICY_CHECK(iFd >= 0, "Invalid argument (iFd >= 0)");
        POLICY_CHECK(
            (iFlags & ~(KAVI_SNAP_REPLICA_KEEP_PRIVILEGES | KAVI_SNAP_REPLICA_COMPRESS)) == 0,
            "Invalid argument ((iFlags & ~(KAVI_SNAP_REPLICA_KEEP_PRIVILEGES | "
            "KAVI_SNAP_REPLICA_COMPRESS)) == 0)");
        POLICY_CHECK(iIdleTimeoutSeconds >= 0, "Invalid argument (iIdleTimeoutSeconds >= 0)");
        const ReceiveOptions options{
            iFlags & ~KAVI_SNAP_REPLICA_COMPRESS,
            iIdleTimeoutSeconds > 0 ? iIdleTimeoutSeconds : KAVI_SNAP_REPLICA_IDLE_TIMEOUT_DEFAULT};
        if (iFlags & KAVI_SNAP_REPLICA_COMPRESS)
            return ReceiveCompressed(szVolName, iFd, options, szSnapName, cbSnapName, &counts);
        return Receive(szVolName, iFd, options, szSnapName, cbSnapName, &counts);
    });
    if (pLeftOut) *pLeftOut = {counts.deviceNodes, counts.setIdModes, counts.capabilities};
    return rc;
}

}  // namespace
}  // namespace kavi::policy::replica

using kavi::policy::Fail;
using kavi::policy::kCodeBelow;

extern "C" int KAVISnapReplicaReceive(const char *szVolName, int iFd, char *szSnapName,
                                      size_t cbSnapName) {
    return kavi::policy::replica::ReceiveCall(szVolName, iFd, 0, 0, szSnapName, cbSnapName,
                                              nullptr);
}

extern "C" int KAVISnapReplicaReceiveEx(const char *szVolName, int iFd, int iFlags,
                                        char *szSnapName, size_t cbSnapName,
                                        KAVISnapReplicaLeftOut *pLeftOut) {
    return kavi::policy::replica::ReceiveCall(szVolName, iFd, iFlags, 0, szSnapName, cbSnapName,
                                              pLeftOut);
}

extern "C" int KAVISnapReplicaReceiveWithIdleLimit(const char *szVolName, int iFd, int iFlags,
                                                   int iIdleTimeoutSeconds, char *szSnapName,
                                                   size_t cbSnapName,
                                                   KAVISnapReplicaLeftOut *pLeftOut) {
    return kavi::policy::replica::ReceiveCall(szVolName, iFd, iFlags, iIdleTimeoutSeconds,
                                              szSnapName, cbSnapName, pLeftOut);
}

extern "C" int KAVISnapReplicaInventory(const char *szVolName, int iFd) {
    using namespace kavi::policy::replica;
    return kavi::policy::Guard(kModule, -1, [&]() -> int {
        POLICY_CHECK(szVolName != nullptr, "Invalid argument (szVolName != nullptr)");
        POLICY_CHECK(iFd >= 0, "Invalid argument (iFd >= 0)");
        return Inventory(szVolName, iFd);
    });
}
