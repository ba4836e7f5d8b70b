// SPDX-License-Identifier: LGPL-2.1-or-later
// Receiving: one replication stream into a volume's snapshot directory
// (KAVISnapReplicaReceive), and the inventory a sender plans against
// (KAVISnapReplicaInventory).
//
// Invariants: everything the header says is checked (its fields, a free name, a present
// parent) before anything is created; btrfs receive writes straight into the snapshot
// directory (confined there with --chroot), where its unfinished subvolume stays writable;
// each frame is verified before btrfs sees it; the section is added only after the end
// marker, a clean exit of btrfs receive and a read-only result; on every other way out the
// subvolume is destroyed (a Staged object's destructor, after the child is reaped). The
// volume's receive lock is held throughout. Every verified byte reaches btrfs through the
// privilege filter (replica_stream_filter.h), which starts from what was left out of the
// parent. Nothing may follow the end marker: what does is refused unread, after the record.
#include <errno.h>
#include <kavisnappolicy.h>
#include <kavistorage.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>

#include "replica_stream.h"
#include "replica_stream_filter.h"
#include "replica_util.h"
#include "replica_volume.h"

namespace kavi::replica {
namespace {

constexpr char kModule[] = "replica_receive";

// The subvolume of a receive until it is recorded: destroyed on scope exit unless kept.
class Staged {
  public:
    Staged(const char *vol, std::string snapDir, std::string name)
        : vol_(vol), snapDir_(std::move(snapDir)), name_(std::move(name)) {}
    ~Staged() {
        if (kept_) return;
        ErrorKeeper keep;
        DiscardUnrecorded(kModule, vol_, snapDir_, name_);
    }
    Staged(const Staged &) = delete;
    Staged &operator=(const Staged &) = delete;
    void Keep() { kept_ = true; }

  private:
    const char *vol_;
    std::string snapDir_, name_;
    bool kept_ = false;
};

int Refuse(int code, int line, const char *vol, const std::string &why) {
    Report(kModule, line, code, "refused a stream for volume %s: %s", vol, why.c_str());
    return -1;
}

// The checks that need the volume: a free name, the parent present, room under the maximum.
int CheckTarget(const char *vol, const Header &h) {
    std::vector<std::string> names;
    if (!SnapshotNames(vol, &names)) return Refuse(0, __LINE__, vol, "cannot list snapshots");
    char path[4096];
    int there = KAVIVolumeSnapGetSnapPath(vol, h.snapshot.c_str(), path, sizeof(path));
    struct stat st;
    if (std::find(names.begin(), names.end(), h.snapshot) != names.end() || there != 0 ||
        lstat(path, &st) == 0)
        return Refuse(ERR_SNAPSHOT_EXISTS, __LINE__, vol, "snapshot " + h.snapshot + " exists");
    std::map<std::string, std::string> received;
    if (!ReceivedUuids(vol, &received))
        return Refuse(0, __LINE__, vol, "cannot read the received snapshots");
    if (auto it = received.find(h.uuid); it != received.end())
        return Refuse(ERR_SNAPSHOT_EXISTS, __LINE__, vol,
                      h.snapshot + " was received already as " + it->second);
    if (!h.parentUuid.empty()) {
        auto it = received.find(h.parentUuid);
        if (it == received.end() ||
            KAVIVolumeSnapGetSnapPath(vol, it->second.c_str(), path, sizeof(path)) != 1)
            return Refuse(ERR_SNAPSHOT_NOT_FOUND, __LINE__, vol,
                          "the parent " + h.parentUuid + " of " + h.snapshot + " is missing");
    }
    if (KAVIVolumeSnapCheckReachMaxSnapshot(vol) != 0)
        return Refuse(ERR_OUT_OF_RANGE, __LINE__, vol, "the volume holds its maximum of snapshots");
    return 0;
}

int ErrorOfReceive(const std::string &errors) {
    return errors.find("No space left") != std::string::npos ? ERR_NO_SPACE : ERR_EXEC_FAILED;
}

// Feeds the frames to btrfs receive until the end marker, through the privilege filter.
// 0 or -1 (reported).
int Pump(const char *vol, int fd, const Header &h, int toReceive, Child *receive,
         StreamFilter *filter) {
    std::unique_ptr<char[]> buf(new char[kFrameMax]);
    StreamCheck check(h);
    uint64_t total = 0;
    std::string filtered;
    for (;;) {
        size_t n = 0;
        std::string why;
        int rc = ReadFrame(fd, buf.get(), &n, &total, &why);
        if (rc == 0) break;
        if (rc != 1 || !check.Feed(buf.get(), n, &why))
            return Refuse(rc == 1 ? ERR_BAD_ARGUMENT : rc, __LINE__, vol, why);
        filtered.clear();
        if (!filter->Feed(buf.get(), n, &filtered, &why))
            return Refuse(ERR_BAD_ARGUMENT, __LINE__, vol, why);
        if (!WriteFull(toReceive, filtered.data(), filtered.size())) {
            // btrfs receive stopped reading: what it says is the reason.
            receive->Wait();
            std::string errors = receive->Errors();
            return Refuse(ErrorOfReceive(errors), __LINE__, vol, "btrfs receive: " + errors);
        }
    }
    if (!check.Complete())
        return Refuse(ERR_BAD_ARGUMENT, __LINE__, vol, "btrfs stream unfinished");
    return 0;
}

// The section of a received snapshot: the sender's attributes, the marks, the subvolume's own
// description.
int Record(const char *vol, const Header &h, const std::string &path, const LeftOutPaths &left) {
    kavi::Hash hash(KAVCSzHashAlloc(64));
    if (!hash) return Refuse(ERR_OUT_OF_MEMORY, __LINE__, vol, "out of memory");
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
    if (!ok) return Refuse(0, __LINE__, vol, "cannot describe " + h.snapshot);
    const char *ro = KAVCSzHashGetValue(hash.get(), KAVI_SUBVOL_KEY_READONLY);
    if (!ro || strcmp(ro, "true") != 0)
        return Refuse(ERR_BAD_ARGUMENT, __LINE__, vol,
                      "btrfs receive did not finish " + h.snapshot);
    if (KAVIVolumeSnapMetaSectionAdd(vol, h.snapshot.c_str(), hash.get()) != 0)
        return Refuse(0, __LINE__, vol, "cannot record " + h.snapshot);
    return 0;
}

// After the end marker nothing may follow: a second stream would go unread.
int RefuseTrailing(const char *vol, int fd, const std::string &snap) {
    char byte;
    size_t got = 0;
    if (!ReadFull(fd, &byte, 1, &got) || got == 0) return 0;
    return Refuse(ERR_BAD_ARGUMENT, __LINE__, vol,
                  "bytes follow the end of the stream of " + snap +
                      ": refused unread (the snapshot itself was received and recorded)");
}

int Receive(const char *vol, int fd, int flags, char *nameOut, size_t cbName,
            LeftOutCounts *counts) {
    SigpipeGuard sigpipe;
    if (KAVIVolumeSnapCheckSupport(vol, nullptr) != 0)
        return Refuse(0, __LINE__, vol, "not a btrfs volume");
    Header h;
    std::string why;
    if (int code = ReadHeader(fd, &h, &why)) return Refuse(code, __LINE__, vol, why);
    char dir[4096];
    if (KAVIVolumeSnapGetOrCreateSnapDir(vol, dir, sizeof(dir), 1) != 1)
        return Refuse(0, __LINE__, vol, "no snapshot directory");
    const std::string snapDir = dir;
    ReceiveLock lock;
    if (!lock.Take(kModule, vol) || !SweepUnfinished(kModule, vol, snapDir)) return -1;
    if (CheckTarget(vol, h) != 0) return -1;
    LeftOutPaths parentLeftOut;
    if (!ParentLeftOut(kModule, vol, h, &parentLeftOut)) return -1;
    StreamFilter filter((flags & KAVI_SNAP_REPLICA_KEEP_PRIVILEGES) != 0, parentLeftOut);
    struct CountsOut {  // handed out on every way out
        const StreamFilter &f;
        LeftOutCounts *to;
        ~CountsOut() { *to = f.Counts(); }
    } countsOut{filter, counts};

    kavi::Fd in, out;
    if (!MakePipe(&in, &out)) return Refuse(ERR_SYSTEM, __LINE__, vol, strerror(errno));
    Staged staged(vol, snapDir, h.snapshot);  // outlives the child: destroyed after its reaping
    Child receive;
    // --chroot confines every path of the stream to the snapshot directory; -e stops at the
    // end command.
    if (!receive.Spawn({BtrfsTool(), "receive", "-e", "--chroot", snapDir}, in.get(), -1))
        return Refuse(ERR_EXEC_FAILED, __LINE__, vol, std::string("btrfs: ") + strerror(errno));
    in.reset();
    if (Pump(vol, fd, h, out.get(), &receive, &filter) != 0) return -1;
    out.reset();
    if (!receive.Wait()) {
        std::string errors = receive.Errors();
        return Refuse(ErrorOfReceive(errors), __LINE__, vol, "btrfs receive: " + errors);
    }
    if (Record(vol, h, snapDir + "/" + h.snapshot, filter.LeftOut()) != 0) return -1;
    staged.Keep();
    LogLeftOut(kModule, vol, h.snapshot, filter.Counts());
    if (nameOut && cbName > 0) snprintf(nameOut, cbName, "%s", h.snapshot.c_str());
    return RefuseTrailing(vol, fd, h.snapshot);
}

int Inventory(const char *vol, int fd) {
    SigpipeGuard sigpipe;
    if (KAVIVolumeSnapCheckSupport(vol, nullptr) != 0) {
        Report(kModule, __LINE__, 0, "volume %s is not a btrfs volume (/%s)", vol, vol);
        return -1;
    }
    char dir[4096];
    int found = KAVIVolumeSnapGetOrCreateSnapDir(vol, dir, sizeof(dir), 0);
    if (found < 0) return Refuse(0, __LINE__, vol, "no snapshot directory");
    std::map<std::string, std::string> received;
    if (found == 1) {
        ReceiveLock lock;
        if (!lock.Take(kModule, vol) || !SweepUnfinished(kModule, vol, dir)) return -1;
        if (!ReceivedUuids(vol, &received))
            return Refuse(0, __LINE__, vol, "cannot read the received snapshots");
    }
    std::string text;
    for (const auto &[uuid, name] : received) text += uuid + " " + name + "\n";
    if (!WriteFull(fd, text.data(), text.size())) {
        Report(kModule, __LINE__, ERR_WRITE_FAILED, "cannot write the inventory: %s",
               strerror(errno));
        return -1;
    }
    return 0;
}

}  // namespace
}  // namespace kavi::replica

extern "C" int KAVISnapReplicaReceive(const char *szVolName, int iFd, char *szSnapName,
                                      size_t cbSnapName) {
    using namespace kavi::replica;
    REPLICA_CHECK(kModule, szVolName != nullptr);
    REPLICA_CHECK(kModule, iFd >= 0);
    LeftOutCounts ignored;
    return Guarded(kModule,
                   [&] { return Receive(szVolName, iFd, 0, szSnapName, cbSnapName, &ignored); });
}

extern "C" int KAVISnapReplicaReceiveEx(const char *szVolName, int iFd, int iFlags,
                                        char *szSnapName, size_t cbSnapName,
                                        KAVISnapReplicaLeftOut *pLeftOut) {
    using namespace kavi::replica;
    REPLICA_CHECK(kModule, szVolName != nullptr);
    REPLICA_CHECK(kModule, iFd >= 0);
    REPLICA_CHECK(kModule, (iFlags & ~KAVI_SNAP_REPLICA_KEEP_PRIVILEGES) == 0);
    LeftOutCounts counts;
    const int rc = Guarded(
        kModule, [&] { return Receive(szVolName, iFd, iFlags, szSnapName, cbSnapName, &counts); });
    if (pLeftOut) *pLeftOut = {counts.deviceNodes, counts.setIdModes, counts.capabilities};
    return rc;
}

extern "C" int KAVISnapReplicaInventory(const char *szVolName, int iFd) {
    using namespace kavi::replica;
    REPLICA_CHECK(kModule, szVolName != nullptr);
    REPLICA_CHECK(kModule, iFd >= 0);
    return Guarded(kModule, [&] { return Inventory(szVolName, iFd); });
}
