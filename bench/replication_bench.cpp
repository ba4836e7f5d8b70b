// SPDX-License-Identifier: LGPL-2.1-or-later
// kavi_bench group "replication": KAVISnapReplicaReplicate to a second volume against the
// raw `btrfs send | btrfs receive` of the same snapshot, for a full and an incremental
// transfer (the receive confined as always). Each sample receives into an empty place on the
// same target volume; the received
// snapshot is moved aside between samples (not timed), so both contenders do the same work.
#include "replication_bench.h"

#include <errno.h>
#include <fcntl.h>
#include <kavisnappolicy.h>
#include <kavistorage.h>
#include <kavivolumesnapshot.h>
#include <unistd.h>

#include <kavicore.hpp>
#include <string>
#include <vector>

#include "fixture.h"

namespace bench {
namespace {

struct Sizes {
    size_t fullMiB, changedMiB;
    Plan plan;
    size_t logMiB;  // the compressed figure's: every sample's copy stays parked on the pool
};
const Sizes kFull{256, 64, {1, 9}, 32};
const Sizes kSmoke{4, 1, {0, 2}, 2};

// Writes `mib` MiB at `offsetMiB` of the file; each MiB differs from the others.
void WriteMiB(const std::string &path, size_t mib, size_t offsetMiB, unsigned seed) {
    std::string block(1 << 20, '\0');
    unsigned x = seed;
    for (char &c : block) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 16);
    kavi::core::Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    if (!fd) Fail("open " + path, errno);
    for (size_t i = 0; i < mib; ++i) {
        block[0] = static_cast<char>(i);
        off_t at = static_cast<off_t>((offsetMiB + i) << 20);
        if (pwrite(fd.get(), block.data(), block.size(), at) != static_cast<ssize_t>(block.size()))
            Fail("write " + path, errno);
    }
}

// A recorded read-only snapshot of the volume root, as a creation leaves it.
void Record(const Volume &v, const std::string &snap) {
    SyncFs(v.root());
    TakeSnapshot(v.root(), v.snapPath(snap));
    kavi::core::Hash hash(KAVCSzHashAlloc(16));
    if (!hash || KAVIVolumeSnapDefaultAttr(hash.address()) < 0 ||
        KAVISnapFillSubvolInfoWithPath(v.snapPath(snap).c_str(), hash.address()) != 0 ||
        KAVIVolumeSnapMetaSectionAdd(v.name.c_str(), snap.c_str(), hash.get()) != 0)
        Fail("record " + snap);
}

void Replicate(const Volume &from, const Volume &to, unsigned flags = 0) {
    KAVISnapReplicaTarget t{to.name.c_str(), nullptr, nullptr, KAVISNAP_PATH};
    const KAVISnapReplicaOptions o{0, flags};
    kavi::core::List sent(KAVCSzListAlloc(4));
    if (KAVISnapReplicaReplicateWith(from.name.c_str(), &t, &o, nullptr, nullptr, sent.address()) !=
        0)
        Fail("KAVISnapReplicaReplicateWith");
}

// Compressible data: `mib` MiB of lines of a log that repeat with small changes.
void WriteLog(const std::string &path, size_t mib) {
    std::string text;
    for (size_t i = 0; text.size() < (mib << 20); ++i)
        text += "2026-12-26T02:10:" + std::to_string(i % 60) + "Z backup job " +
                std::to_string(i % 97) + " wrote a block of the volume\n";
    text.resize(mib << 20);
    kavi::core::Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd || write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        Fail("write " + path, errno);
}

// Moves a received snapshot out of the way (its record dropped when it has one) and flushes
// the target, so that the next sample receives it afresh on a clean file system. Renaming within
// the directory is instant, unlike a deletion, whose lazy cleanup would run into the next sample.
void Park(const Volume &v, const std::string &snap, bool recorded) {
    static int parked = 0;
    if (recorded && VolumeSnapMetaSectionDel(v.name.c_str(), snap.c_str(), 1) != 0)
        Fail("remove the section of " + snap);
    const std::string to = v.snapDir() + "/parked-" + std::to_string(++parked);
    if (rename(v.snapPath(snap).c_str(), to.c_str()) != 0) Fail("rename " + snap, errno);
    SyncFs(v.root());  // the next sample does not pay for this one's writeback
}

void RawTransfer(const Volume &from, const std::string &snap, const std::string &parent,
                 const Volume &to, bool zstd = false) {
    std::string cmd = "/sbin/btrfs send -q ";
    if (!parent.empty()) cmd += "-p " + from.snapPath(parent) + " ";
    cmd += from.snapPath(snap) + (zstd ? " | zstd -q -c -3 -T0 | zstd -q -d -c" : "") +
           " | /sbin/btrfs receive -e " + to.snapDir() + " >/dev/null 2>/tmp/raw.err";
    if (Run({"/bin/sh", "-c", cmd}) != 0)
        Fail("btrfs send | btrfs receive: " + ReadFile("/tmp/raw.err"));
}

}  // namespace

void ReplicationBench(Report &report, bool smoke) {
    const Sizes &s = smoke ? kSmoke : kFull;
    // One target for both: btrfs receive finds an incremental stream's parent by received
    // UUID anywhere in the file system, and a copy on another volume is not reachable.
    Volume src = MakeVolume("replsrc", 0), ours = MakeVolume("repldst", 0);
    const Volume &raw = ours;
    MakeSnapDir(src);
    MakeSnapDir(ours);
    const std::string a = SnapName(1), b = SnapName(2);
    WriteMiB(src.root() + "/data", s.fullMiB, 0, 1);
    Record(src, a);
    const std::string mib = std::to_string(s.fullMiB) + " MiB";

    auto figure = [&](const std::string &name, std::vector<Contender> &cs) {
        std::vector<Stats> st = Measure(cs, s.plan);
        Figure f;
        f.group = "replication";
        f.name = name;
        f.ours = st[0];
        f.reference = st[1];
        // Ours within 1.1x of the raw time: raw time / ours >= 1 / 1.1. The confinement of the
        // receive (a staging work directory, a mount namespace, the move into place) must not
        // cost the transfer.
        f.goal = Goal::SpeedupAtLeast;
        f.target = 1 / 1.1;
        report.Add(f);
    };

    // Full: the target starts empty each time.
    {
        std::vector<Contender> cs(2);
        cs[0].label = "replicate --to";
        cs[0].op = [&] { Replicate(src, ours); };
        cs[0].teardown = [&] { Park(ours, a, true); };
        cs[1].label = "btrfs send | btrfs receive";
        cs[1].op = [&] { RawTransfer(src, a, "", raw); };
        cs[1].teardown = [&] { Park(raw, a, false); };
        figure("full transfer, " + mib, cs);
    }
    // Incremental: the target holds `a` as received; `b` rewrites a quarter of the data.
    WriteMiB(src.root() + "/data", s.changedMiB, s.fullMiB / 4, 2);
    Record(src, b);
    Replicate(src, ours);  // a and b arrive; b goes again in every sample
    Park(ours, b, true);
    {
        std::vector<Contender> cs(2);
        cs[0].label = "replicate --to";
        cs[0].op = [&] { Replicate(src, ours); };
        cs[0].teardown = [&] { Park(ours, b, true); };
        cs[1].label = "btrfs send -p | btrfs receive";
        cs[1].op = [&] { RawTransfer(src, b, a, raw); };
        cs[1].teardown = [&] { Park(raw, b, false); };
        figure("incremental, " + std::to_string(s.changedMiB) + " of " + mib + " changed", cs);
    }
    // Compressed: a log-like file, through zstd on both sides in both contenders.
    Volume zsrc = MakeVolume("replzsrc", 0), zdst = MakeVolume("replzdst", 0);
    MakeSnapDir(zsrc);
    MakeSnapDir(zdst);
    WriteLog(zsrc.root() + "/log", s.logMiB);
    Record(zsrc, a);
    {
        std::vector<Contender> cs(2);
        cs[0].label = "replicate --to --compress";
        cs[0].op = [&] { Replicate(zsrc, zdst, KAVI_SNAP_REPLICA_COMPRESS); };
        cs[0].teardown = [&] { Park(zdst, a, true); };
        cs[1].label = "btrfs send | zstd | zstd -d | btrfs receive";
        cs[1].op = [&] { RawTransfer(zsrc, a, "", zdst, true); };
        cs[1].teardown = [&] { Park(zdst, a, false); };
        figure("compressed full transfer, " + std::to_string(s.logMiB) + " MiB of log lines", cs);
    }
}

}  // namespace bench
