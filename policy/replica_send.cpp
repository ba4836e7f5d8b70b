// SPDX-License-Identifier: LGPL-2.1-or-later
// Sending: one replication stream of a recorded, read-only snapshot (KAVISnapReplicaSend,
// and SendStream for the replicate module). btrfs send runs as a child writing into a pipe
// this module owns; its output is framed onto the caller's descriptor as it arrives.
//
// Invariants: the header is complete before the first frame; the end marker is written only
// after btrfs send exited 0, so a receiver never records the output of a failed send.
#include "replica_send.h"

#include <errno.h>
#include <kavilayout.h>
#include <kavisnappolicy.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "replica_stream.h"
#include "replica_util.h"
#include "replica_volume.h"

namespace kavi::policy::replica {
namespace {

constexpr char kModule[] = "replica_send";
// Frames are small next to the pipes between the stages, so that each stage keeps working
// while the next one drains what it was given.
constexpr size_t kFrameFill = 64 << 10;   // gather this much per frame while data flows
constexpr size_t kFrameSend = 256 << 10;  // and send at most this much in one

// Only a snapshot with a record is sent: a subvolume that merely lies in the snapshot
// directory (its attributes read as empty) is none.
bool Recorded(const char *vol, const char *name) {
    std::vector<std::string> names;
    if (!SnapshotNames(vol, &names)) {
        Fail(kCodeBelow, kModule, __LINE__, "cannot list the snapshots of volume %s", vol);
        return false;
    }
    if (std::find(names.begin(), names.end(), name) != names.end()) return true;
    Fail(ERR_SNAPSHOT_NOT_FOUND, kModule, __LINE__,
         "snapshot %s of volume %s is not recorded (a subvolume without a record is not sent)",
         name, vol);
    return false;
}

bool Readable(const Snap &s, const char *vol) {
    if (s.readOnly) return true;
    Fail(ERR_BAD_ARGUMENT, kModule, __LINE__, "snapshot %s of volume %s is not read-only",
         s.name.c_str(), vol);
    return false;
}

std::string HostName() {
    char host[256] = "";
    if (gethostname(host, sizeof(host) - 1) != 0 || !SafeHost(host)) return "localhost";
    return host;
}

// The header of snapshot s (incremental against p when parent is set); empty when a name
// or attribute cannot be carried (reported).
std::string HeaderOf(const char *vol, const Snap &s, const Snap *p) {
    Header h;
    h.snapshot = s.name;
    h.uuid = s.streamUuid;
    h.parentUuid = p ? p->streamUuid : "";
    h.sourceVolume = CarriedName(vol);
    h.sourceHost = HostName();
    for (const auto &[k, v] : s.attrs)
        if (!LocalOnlyKey(k)) h.attrs.emplace_back(k, v);
    std::string head = EncodeHeader(h);
    if (head.empty())
        Fail(ERR_BAD_ARGUMENT, kModule, __LINE__,
             "snapshot %s of volume %s holds a name or attribute a stream cannot carry",
             s.name.c_str(), vol);
    return head;
}

// Frames what btrfs send writes into `in` onto fd until it closes; the bytes framed.
bool PumpFrames(int in, int fd, const char *snap, KAVISnapReplicaProgressFn progress, void *ctx,
                RateLimit *pace, uint64_t *total) {
    std::unique_ptr<char[]> buf(new char[kFrameSend]);
    // Under a rate limit a frame is no larger than what the bucket holds.
    const size_t most = pace->Chunk() < kFrameSend ? pace->Chunk() : kFrameSend;
    const size_t fill = most < kFrameFill ? most : kFrameFill;
    for (;;) {
        size_t got = 0;
        // Fill toward a large frame, but pass on whatever came once the pipe runs dry.
        while (got < fill) {
            ssize_t r = read(in, buf.get() + got, most - got);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) {
                Fail(ERR_READ_FAILED, kModule, __LINE__, "cannot read from btrfs send: %s",
                     strerror(errno));
                return false;
            }
            if (r == 0) break;
            got += static_cast<size_t>(r);
        }
        if (got == 0) return true;
        pace->Take(got);
        if (!WriteFrame(fd, buf.get(), got)) {
            Fail(ERR_WRITE_FAILED, kModule, __LINE__, "cannot write the stream: %s",
                 strerror(errno));
            return false;
        }
        *total += got;
        if (progress) progress(snap, *total, ctx);
    }
}

}  // namespace

int SendStream(const char *vol, const char *snap, const char *parent, int fd,
               KAVISnapReplicaProgressFn progress, void *ctx, uint64_t rate) {
    SigpipeGuard sigpipe;
    Snap s, p;
    if (!Recorded(vol, snap) || !LoadSnap(kModule, vol, snap, &s) || !Readable(s, vol)) return -1;
    if (parent &&
        (!Recorded(vol, parent) || !LoadSnap(kModule, vol, parent, &p) || !Readable(p, vol)))
        return -1;
    const std::string head = HeaderOf(vol, s, parent ? &p : nullptr);
    if (head.empty()) return -1;

    kavi::core::Fd in, out;
    if (!MakePipe(&in, &out)) {
        Fail(ERR_SYSTEM, kModule, __LINE__, "pipe: %s", strerror(errno));
        return -1;
    }
    std::vector<std::string> argv = {KAVIBtrfsToolPath(), "send", "-q"};
    if (parent) argv.insert(argv.end(), {"-p", p.path});
    argv.push_back(s.path);
    Child send;
    if (!SpawnReported(&send, argv, -1, out.get(), kModule, __LINE__)) return -1;
    out.reset();

    if (!WriteFull(fd, head.data(), head.size())) {
        Fail(ERR_WRITE_FAILED, kModule, __LINE__, "cannot write the stream: %s", strerror(errno));
        return -1;
    }
    uint64_t total = 0;
    RateLimit pace(rate);
    if (!PumpFrames(in.get(), fd, snap, progress, ctx, &pace, &total)) return -1;
    if (!send.Wait()) {
        Fail(ERR_EXEC_FAILED, kModule, __LINE__, "btrfs send of %s failed (status %d): %s",
             s.path.c_str(), send.Status(), send.Errors().c_str());
        return -1;
    }
    if (!WriteEnd(fd, total)) {
        Fail(ERR_WRITE_FAILED, kModule, __LINE__, "cannot write the stream: %s", strerror(errno));
        return -1;
    }
    return 0;
}

}  // namespace kavi::policy::replica

using kavi::policy::Fail;
using kavi::policy::kCodeBelow;

extern "C" int KAVISnapReplicaSend(const char *szVolName, const char *szSnapName,
                                   const char *szParentName, int iFd) {
    using namespace kavi::policy::replica;
    return kavi::policy::Guard(kModule, -1, [&]() -> int {
        POLICY_CHECK(szVolName != nullptr, "Invalid argument (szVolName != nullptr)");
        POLICY_CHECK(szSnapName != nullptr, "Invalid argument (szSnapName != nullptr)");
        POLICY_CHECK(iFd >= 0, "Invalid argument (iFd >= 0)");
        return SendStream(szVolName, szSnapName, szParentName, iFd, nullptr, nullptr);
    });
}
