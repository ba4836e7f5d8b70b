// SPDX-License-Identifier: LGPL-2.1-or-later
// kavi_bench: the library's costs measured side by side with what they are built on (the
// raw snapshot ioctl, one read or one durable write of the metadata file, a bare flock, one
// run of the btrfs tool) and with the peer snapshot tool, on the sandbox's real btrfs.
//
//   kavi_bench [--smoke] [--json PATH] [--only GROUP,...]
//
// Runs only inside tests/sandbox/sandbox-run (it makes volumes on /.pool and mounts in its
// own mount namespace). --smoke runs every case with tiny sizes and a few rounds, to show
// that the program still builds and works; its figures mean nothing.
#include <btrfsutil.h>
#include <fcntl.h>
#include <kavivolumesnapshot.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <kavicore.hpp>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fixture.h"
#include "harness.h"
#include "policy_bench.h"
#include "replication_bench.h"
#include "space_bench.h"

#ifndef KAVI_BENCH_BUILD_TYPE
#define KAVI_BENCH_BUILD_TYPE "unknown"
#endif

namespace bench {
namespace {

constexpr char kMaximumSetting[] = "/etc.defaults/kaviinfo.conf";
// How far a library call may stay behind the least its required behaviour costs.
constexpr double kFloorRatio = 1.15;

// The initializers kFull and kSmoke fill these fields by position, so a field added or moved here
// has to be added or moved in both; neighbouring vectors have the same type, and a swap would
// compile.
struct Sizes {
    int files;
    std::vector<int> createExisting;
    std::vector<int> listSections;
    std::vector<int> attrSections;
    std::vector<int> lockSections;
    std::vector<int> deleteHolding;
    std::vector<int> deleteBatch;
    std::vector<int> peerList;  // snapshots held by the peer's volumes
    int peerDeleteBatch;
    // Each plan is {warm-up rounds, measured rounds}. The measured counts are odd in both size
    // sets, so a median is one real sample and not a mean of two.
    Plan fast, create, deleteSmall, deleteLarge;
    double sampleUs;  // calibrated length of one sample of the fast cases
};

// Sizes ten times apart, such as 100 and 1000 or 1000 and 10000, feed the scaling rows, which look
// up exactly those keys. Dropping one removes its row without any message.
const Sizes kFull{1000,
                  {0, 100, 1000},
                  {100, 256, 1000, 10000},
                  {256, 1000, 10000},
                  {1, 100, 1000},
                  {100, 1000},
                  {1, 10, 100},
                  {100, 1000},
                  100,
                  {10, 41},
                  {2, 21},
                  {2, 15},
                  {1, 9},
                  2000};
// Keeps the links between fields that the peer cases test for: peerDeleteBatch 5 is one of the
// deleteBatch values, and the peerList entry 10 appears in createExisting and deleteHolding. It
// has none of the pairs the scaling rows need.
const Sizes kSmoke{20,   {0, 10}, {10, 100}, {10, 100}, {1, 10}, {10},   {1, 5},
                   {10}, 5,       {1, 3},    {1, 3},    {1, 3},  {1, 3}, 200};

// A comma goes before a digit when the number of digits left is a multiple of 3: for 12345, at i =
// 2, three are left and the result is 12,345. Expects zero or more, as a minus sign would count as
// a digit.
std::string Thousands(long n) {
    const std::string digits = std::to_string(n);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return out;
}

// A contender without setup or teardown.
Contender Op(std::string label, std::function<void()> op) {
    Contender c;
    c.label = std::move(label);
    c.op = std::move(op);
    return c;
}

// Reads the library's error state, so it belongs directly after the call that failed, before
// another library call can change it.
std::string LastError(const std::string &call) {
    char buf[160];
    snprintf(buf, sizeof(buf), "%s failed [0x%04X %s:%d]", call.c_str(), KAVCErrGet(),
             KAVCErrorGetFile(), KAVCErrorGetLine());
    return buf;
}

// Element i is SnapName(first + i). Passing the same first to WriteMeta or AppendMeta keeps each
// name in step with the time in its section.
std::vector<std::string> Names(long first, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back(SnapName(first + i));
    return out;
}

// A list of names for the library's calls.
kavi::core::List NameList(const std::vector<std::string> &names) {
    kavi::core::List list(KAVCSzListAlloc(16));
    if (!list) Fail("KAVCSzListAlloc");
    for (const auto &n : names) {
        if (KAVCSzListPush(list.address(), n.c_str()) < 0) Fail("KAVCSzListPush");
    }
    return list;
}

// Reads the whole file once: the least a reader of the metadata file must do.
size_t ReadOnce(const std::string &path, std::string &buf) {
    kavi::core::Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) Fail("open " + path, errno);
    struct stat st {};
    fstat(fd.get(), &st);
    // One byte more than the file's size, so the first read can take everything and the next
    // returns 0 at end of file. buf therefore ends in a spare byte, and callers must use the
    // returned count, not buf.size(). Reusing buf across samples keeps its memory, so later calls
    // need not allocate again.
    buf.resize(static_cast<size_t>(st.st_size) + 1);
    size_t got = 0;
    ssize_t n;
    while ((n = read(fd.get(), buf.data() + got, buf.size() - got)) > 0) {
        got += static_cast<size_t>(n);
    }
    fd.reset();
    if (n < 0) Fail("read " + path, errno);
    return got;
}

// Writes the file once, atomically (a new file beside it, flushed, renamed over it) and,
// with blDurable, durably (the directory flushed too). The least a writer of the metadata
// file must do.
void WriteAtomically(const std::string &dir, const std::string &base, const std::string &content,
                     bool blDurable, mode_t mode = 0644) {
    kavi::core::Fd dfd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dfd) Fail("open " + dir, errno);
    const std::string tmp = base + ".new";
    kavi::core::Fd fd(
        openat(dfd.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!fd) Fail("create " + tmp, errno);
    size_t off = 0;
    while (off < content.size()) {
        ssize_t n = write(fd.get(), content.data() + off, content.size() - off);
        if (n <= 0) Fail("write " + tmp, errno);
        off += static_cast<size_t>(n);
    }
    // Flushed before the rename: otherwise a crash could leave the final name on a file whose data
    // never reached the disk. release gives up ownership of the descriptor so that the result of
    // close can be checked here.
    if (fsync(fd.get()) != 0 || close(fd.release()) != 0) Fail("fsync " + tmp, errno);
    if (renameat(dfd.get(), tmp.c_str(), dfd.get(), base.c_str()) != 0) {
        Fail("rename " + tmp, errno);
    }
    // The rename is a change to the directory, so the directory has to be flushed for it to
    // survive a crash.
    if (blDurable && fsync(dfd.get()) != 0) Fail("fsync " + dir, errno);
}

// The groups run in the order main lists them and share this state: peer volumes are built once
// and kept, and nextName_ and volumes_ only count up, so names are not reused.
class Bench {
  public:
    // Keeps a reference to s, which must outlive the object; main passes one of the two global
    // constants.
    Bench(const Sizes &s, bool smoke) : s_(s), smoke_(smoke) {}

    void Setup();
    void Create();
    void List();
    void Attr();
    void Locks();
    void Delete();
    void Policy() { MeasurePolicy(report_, smoke_); }  // policy_bench.cpp
    void Replication() { ReplicationBench(report_, smoke_); }
    void Space() { SpaceBench(report_, smoke_); }  // space_bench.cpp
    Report &report() { return report_; }

  private:
    Volume Make(const std::string &name, int existing, bool withSnapshots);
    Volume &PeerVolume(int held);
    void Add(Figure f) { report_.Add(std::move(f)); }
    Figure Fig(const std::string &group, const std::string &name, const Stats &ours,
               const Stats &ref, Goal goal, double target, bool informative = false) {
        Figure f;
        f.group = group;
        f.name = name;
        f.ours = ours;
        f.reference = ref;
        f.goal = goal;
        f.target = target;
        f.informative = informative;
        return f;
    }
    // Compares the cost at ten times the size with the cost at the smaller size. The target 10.0
    // allows linear growth: 2 ms at 100 and 15 ms at 1,000 give 7.5, which passes.
    void Growth(const std::string &group, const std::string &name, const Stats &at1,
                const Stats &at10) {
        Stats ref = at1;
        ref.label = "same at 1/10";
        Add(Fig(group, name, at10, ref, Goal::GrowthAtMost, 10.0));
    }

    const Sizes &s_;
    bool smoke_;
    Report report_;
    Peer peer_;
    std::string peerMissing_;
    // Keyed by the number of snapshots held. Create and Delete keep pointers to the values, and a
    // std::map leaves those valid when more entries are inserted.
    std::map<int, Volume> peerVolumes_;
    std::map<int, Stats> createAt_;
    // Starts far above the indexes 0 to 9,999 that Make uses, so a batch name cannot equal a
    // permanent one. Index 1,000,000 is GMT-2001.11.25-10.40.00.
    long nextName_ = 1'000'000;  // names for snapshots made per round
    int volumes_ = 0;
};

// Has to run before any group: it writes the library's maximum setting, prepares the peer and
// fills the report's settings in the order they are printed.
void Bench::Setup() {
    mkdir("/run/lock", 01777);
    // Far above every size measured here: creation must not meet the maximum.
    WriteFile(kMaximumSetting, "max_snapshots_per_volume=1000000\n");

    struct utsname u {};
    uname(&u);
    struct statfs sf {};
    statfs("/.pool", &sf);
    // Both factors are converted before multiplying, so the product cannot overflow an integer:
    // 2,621,440 blocks of 4,096 bytes give 10 GiB.
    const double gib =
        static_cast<double>(sf.f_blocks) * static_cast<double>(sf.f_bsize) / (1024.0 * 1024 * 1024);
    char pool[160];
    snprintf(pool, sizeof(pool),
             "btrfs on a sparse %.0f GiB loop image at /.pool; a volume is a subvolume of it "
             "bind-mounted at /NAME holding %s small files (100 B)",
             gib, Thousands(s_.files).c_str());
    report_.Setting("file system", pool);
    report_.Setting("kernel", u.release);
    report_.Setting("btrfs tool", FirstLine({"/sbin/btrfs", "--version"}));
    // Must precede the available() tests, here and in the groups: Prepare sets tool, or leaves it
    // empty and returns the reason.
    peerMissing_ = peer_.Prepare();
    report_.Setting("peer", peer_.available() ? FirstLine({peer_.tool, "--version"}) +
                                                    ", --no-dbus, config "
                                                    "on a volume of /.pool"
                                              : "not measured: " + peerMissing_);
    report_.Setting("build", KAVI_BENCH_BUILD_TYPE);
    char rounds[200];
    snprintf(rounds, sizeof(rounds),
             "median of interleaved rounds after warm-up: fast cases %d (+%d), create %d (+%d), "
             "delete %d (+%d) / %d (+%d) for batches of 100",
             s_.fast.rounds, s_.fast.warmup, s_.create.rounds, s_.create.warmup,
             s_.deleteSmall.rounds, s_.deleteSmall.warmup, s_.deleteLarge.rounds,
             s_.deleteLarge.warmup);
    report_.Setting("method", rounds);
    if (smoke_) report_.Setting("mode", "smoke run: tiny sizes, figures and targets mean nothing");
}

// A fresh volume with its snapshot directory and `existing` sections (and real read-only
// snapshots behind them when withSnapshots).
Volume Bench::Make(const std::string &name, int existing, bool withSnapshots) {
    // The running number makes each volume name unique, as in kb0create, since MakeVolume fails on
    // a name already in use.
    Volume v = MakeVolume("kb" + std::to_string(volumes_++) + name, s_.files);
    MakeSnapDir(v);
    // With zero sections no metadata file is written at all. Names and sections both start at
    // index 0, so names and times agree.
    if (existing > 0) {
        const auto names = Names(0, existing);
        WriteMeta(v, names, 0);
        if (withSnapshots) {
            for (const auto &n : names) TakeSnapshot(v.root(), v.snapPath(n));
        }
    }
    SyncFs(v.root());
    return v;
}

// The peer's volume holding `held` snapshots, made on first use.
Volume &Bench::PeerVolume(int held) {
    auto it = peerVolumes_.find(held);
    if (it != peerVolumes_.end()) return it->second;
    Volume v = MakeVolume("kbpeer" + std::to_string(held), s_.files);
    peer_.CreateConfig(v);
    for (int i = 1; i <= held; ++i) peer_.Fabricate(v, i);
    SyncFs(v.root());
    return peerVolumes_.emplace(held, v).first->second;
}

// The results in st follow the order of the contenders: 0 the library, 1 the raw snapshot, 2 the
// floor, 3 the peer when it takes part. Each teardown removes what its op made, so every sample
// starts with `existing` snapshots. inner stays 1, as `made` and `peerNumber` remember just the
// latest result.
void Bench::Create() {
    for (int existing : s_.createExisting) {
        Volume v = Make("create", existing, true);
        std::string made;
        std::vector<Contender> cs;
        cs.push_back({"KAVIVolumeSnapCreate", nullptr,
                      [&] {
                          char name[64] = {};
                          if (KAVIVolumeSnapCreate(v.name.c_str(), name, sizeof(name), nullptr) !=
                              0) {
                              Fail(LastError("KAVIVolumeSnapCreate"));
                          }
                          made = name;
                      },
                      [&] {
                          // The subvolume is removed directly, which leaves its section behind, so
                          // the section is dropped in a second step. Without that the metadata
                          // file would grow by one section per round.
                          DeleteSubvolume(v.snapPath(made));
                          if (VolumeSnapMetaSectionDel(v.name.c_str(), made.c_str(), 1) != 0) {
                              Fail(LastError("VolumeSnapMetaSectionDel"));
                          }
                          SyncFs(v.root());
                      }});
        const std::string rawTarget = v.snapPath("raw-snapshot");
        cs.push_back({"raw ioctl", nullptr, [&] { TakeSnapshot(v.root(), rawTarget); },
                      [&] {
                          DeleteSubvolume(rawTarget);
                          SyncFs(v.root());
                      }});
        // The least the required behaviour costs on top of the ioctl: the section recorded
        // before the snapshot (an atomic replace: new file flushed, renamed) and the merged
        // information after it (a durable replace: the directory flushed as well).
        const std::string floorTarget = v.snapPath("floor-snapshot");
        // A side file next to the metadata, so the floor pays for the same kind of writes without
        // replacing the file the library uses.
        const std::string floorBase = "@" + v.name + ".floor";
        cs.push_back({"floor: ioctl + 2 writes", nullptr,
                      [&] {
                          // The read counts as part of the floor, since the new content is the old
                          // text plus one section.
                          const std::string meta = ReadFile(v.metaPath());
                          WriteAtomically(v.snapDir(), floorBase, meta + SectionText("x", 0),
                                          false);
                          TakeSnapshot(v.root(), floorTarget);
                          WriteAtomically(v.snapDir(), floorBase, meta + SectionText("x", 1), true);
                      },
                      [&] {
                          DeleteSubvolume(floorTarget);
                          SyncFs(v.root());
                      }});
        // The peer joins only at zero and at the largest peerList size: 0 and 1,000 with the full
        // sizes.
        const bool withPeer =
            peer_.available() && (existing == 0 || existing == s_.peerList.back());
        std::string peerNumber;
        Volume *pv = withPeer ? &PeerVolume(existing) : nullptr;
        if (withPeer) {
            cs.push_back(
                {"snapper create", nullptr,
                 [&] {
                     std::string out;
                     if (Run(peer_.Command(*pv, {"create", "--print-number", "-d", "bench"}),
                             &out) != 0) {
                         Fail("snapper create");
                     }
                     peerNumber = out.substr(0, out.find('\n'));
                 },
                 [&] {
                     if (Run(peer_.Command(*pv, {"delete", peerNumber})) != 0) {
                         Fail("snapper delete " + peerNumber);
                     }
                     SyncFs(pv->root());
                 }});
        }
        auto st = Measure(cs, s_.create);
        const std::string on = Thousands(existing) + " existing snapshots";
        Add(Fig("create", "create, " + on, st[0], st[1], Goal::RatioAtMost, 2.0));
        Add(Fig("create", "  imposed floor vs raw ioctl", st[2], st[1], Goal::RatioAtMost, 2.0,
                true));
        Add(Fig("create", "create vs imposed floor, " + on, st[0], st[2], Goal::RatioAtMost,
                kFloorRatio));
        if (withPeer) {
            Add(Fig("peer", "create vs peer, " + on, st[0], st[3], Goal::SpeedupAtLeast, 2.0));
        }
        createAt_[existing] = st[0];
    }
    // Tested with count because operator[] would insert empty Stats for a size that was not run.
    if (createAt_.count(100) && createAt_.count(1000)) {
        Growth("scaling", "create, 100 -> 1,000 existing", createAt_[100], createAt_[1000]);
    }
}

// The contenders only read, so they need no setup or teardown and an op can be repeated freely
// within a sample.
void Bench::List() {
    std::map<int, Stats> at;
    for (int n : s_.listSections) {
        Volume v = Make("list", n, false);
        std::string buf;
        std::vector<std::string_view> lines;
        std::vector<Contender> cs;
        cs.push_back(Op("KAVIVolumeSnapList", [&] {
            kavi::core::List list(KAVCSzListAlloc(16));
            int rc = KAVIVolumeSnapList(v.name.c_str(), list.address());
            // A list of the wrong length counts as a failure even when the call returns 0, so a
            // wrong result is not timed as a fast one.
            const int got = list ? list->nItem : -1;
            if (rc != 0 || got != n) Fail(LastError("KAVIVolumeSnapList"));
        }));
        cs.push_back(Op("read + split", [&] {
            size_t size = ReadOnce(v.metaPath(), buf);
            lines.clear();
            std::string_view all(buf.data(), size);
            // The lines are views into buf, with no text copied. For "ab\ncd\n" the positions are
            // 0, 3 and 6, giving two lines; a last line without a newline is still taken.
            for (size_t at = 0; at < all.size();) {
                size_t nl = all.find('\n', at);
                if (nl == all.npos) nl = all.size();
                lines.push_back(all.substr(at, nl - at));
                at = nl + 1;
            }
        }));
        // Each op runs once here, ahead of the warm-up rounds. Fast ops get many runs per sample,
        // up to 1,000, so that the clock's own cost hardly counts.
        for (auto &c : cs) c.inner = InnerFor(c.op, s_.sampleUs, 1000);
        auto st = Measure(cs, s_.fast);
        const std::string on = Thousands(n) + " sections";
        Add(Fig("list", "list, " + on, st[0], st[1], Goal::RatioAtMost, 2.0));
        if (n == 10000)
            Add(Fig("list", "list, " + on + ", absolute", st[0], {}, Goal::TimeAtMost, 5.0));
        at[n] = st[0];
    }
    if (at.count(1000) && at.count(10000)) {
        Growth("scaling", "list, 1,000 -> 10,000 sections", at[1000], at[10000]);
    }
    if (!peer_.available()) return;
    for (int held : s_.peerList) {
        Volume v = Make("peerlist", held, false);
        Volume &pv = PeerVolume(held);
        std::vector<Contender> cs;
        cs.push_back(Op("KAVIVolumeSnapList", [&] {
            kavi::core::List list(KAVCSzListAlloc(16));
            int rc = KAVIVolumeSnapList(v.name.c_str(), list.address());
            if (rc != 0) Fail(LastError("KAVIVolumeSnapList"));
        }));
        cs.push_back(Op("snapper list", [&] {
            if (Run(peer_.Command(pv, {"list"})) != 0) Fail("snapper list");
        }));
        auto st = Measure(cs, s_.create);
        const bool atTarget = held == s_.peerList.back();
        Add(Fig("peer", "list vs peer, " + Thousands(held) + " snapshots", st[0], st[1],
                Goal::SpeedupAtLeast, 20.0, !atTarget));
    }
}

// Results by position: 0 get, 1 read, 2 set, 3 durable write. Get is compared with one read of the
// file, set with one atomic rewrite of it.
void Bench::Attr() {
    std::map<int, Stats> getAt, setAt;
    for (int n : s_.attrSections) {
        Volume v = Make("attr", n, false);
        // The last section, so a search from the top passes over all the others.
        const std::string last = SnapName(n - 1);
        std::string buf;
        // The flips alternate the value written, so no write repeats the one just before it and a
        // shortcut for unchanged content could not flatter the figure.
        bool flip = false, flipRaw = false;
        const std::string content = ReadFile(v.metaPath());
        std::string contentB = content;
        // Changes one byte and keeps the length: the text ends in "true" and a newline, so the
        // byte before the newline turns from e to E. Needs at least one section, as an empty text
        // has no such byte.
        contentB[contentB.size() - 2] = contentB[contentB.size() - 2] == 'e' ? 'E' : 'e';
        std::vector<Contender> cs;
        cs.push_back(Op("KAVIVolumeSnapAttrGet", [&] {
            char value[64];
            if (KAVIVolumeSnapAttrGet(v.name.c_str(), last.c_str(), "hide", value, sizeof(value)) !=
                0) {
                Fail(LastError("KAVIVolumeSnapAttrGet"));
            }
        }));
        cs.push_back(Op("read once", [&] { ReadOnce(v.metaPath(), buf); }));
        cs.push_back(Op("KAVIVolumeSnapAttrSet", [&] {
            flip = !flip;
            if (KAVIVolumeSnapAttrSet(v.name.c_str(), last.c_str(), "desc",
                                      flip ? "nightly" : "weekly") != 0) {
                Fail(LastError("KAVIVolumeSnapAttrSet"));
            }
        }));
        const std::string base = "@" + v.name + ".copy";
        cs.push_back(Op("durable write once", [&] {
            flipRaw = !flipRaw;
            WriteAtomically(v.snapDir(), base, flipRaw ? content : contentB, true);
        }));
        for (auto &c : cs) c.inner = InnerFor(c.op, s_.sampleUs, 1000);
        auto st = Measure(cs, s_.fast);
        const std::string on = Thousands(n) + " sections";
        Add(Fig("attr", "attr get, " + on, st[0], st[1], Goal::RatioAtMost, 2.0));
        Add(Fig("attr", "attr set, " + on, st[2], st[3], Goal::RatioAtMost, 2.0));
        getAt[n] = st[0];
        setAt[n] = st[2];
    }
    if (getAt.count(1000) && getAt.count(10000)) {
        Growth("scaling", "attr get, 1,000 -> 10,000 sections", getAt[1000], getAt[10000]);
        Growth("scaling", "attr set, 1,000 -> 10,000 sections", setAt[1000], setAt[10000]);
    }
}

void Bench::Locks() {
    std::map<int, Stats> incAt;
    for (int n : s_.lockSections) {
        // Built without Make: these cases work on the lock file under /run, so the volume gets no
        // files, snapshot directory or metadata.
        Volume v = MakeVolume("kb" + std::to_string(volumes_++) + "lock", 0);
        const auto names = Names(0, n);
        WriteLockFile(v, names);
        const std::string last = names.back();
        std::string buf;
        mkdir("/run/lock/volumesnap", 0755);
        std::vector<Contender> cs;
        cs.push_back(Op("KAVIVolumeSnapSysLockIncrement", [&] {
            if (KAVIVolumeSnapSysLockIncrement(v.name.c_str(), last.c_str(), "bench") != 1) {
                Fail(LastError("KAVIVolumeSnapSysLockIncrement"));
            }
        }));
        cs.push_back(Op("KAVIVolumeSnapSysLockGet", [&] {
            unsigned int count = 0;
            if (KAVIVolumeSnapSysLockGet(v.name.c_str(), last.c_str(), "bench", &count) != 1) {
                Fail(LastError("KAVIVolumeSnapSysLockGet"));
            }
        }));
        const std::string lockPath = v.lockLockPath(), filePath = v.lockFilePath();
        // The lock is taken on a separate file, not on the file it guards: a rename gives the
        // guarded path a new inode, and a lock on the old one would no longer keep others out.
        cs.push_back(Op("flock + read", [&] {
            kavi::core::Fd fd(open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
            if (!fd || flock(fd.get(), LOCK_EX) != 0) Fail("flock " + lockPath, errno);
            ReadOnce(filePath, buf);
            flock(fd.get(), LOCK_UN);
        }));
        // What any durable change costs at least: the lock, one read, one atomic durable
        // replace of the same file (the bytes written back as read).
        const std::string fileBase = v.name + ".volumesnap_sys_lock";
        cs.push_back(Op("floor: flock + read + durable replace", [&] {
            kavi::core::Fd fd(open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
            if (!fd || flock(fd.get(), LOCK_EX) != 0) Fail("flock " + lockPath, errno);
            const size_t size = ReadOnce(filePath, buf);
            // Cut to the count read, because buf has a spare byte at its end. This replaces the
            // real lock file, with the mode WriteLockFile gives it, while the exclusive lock is
            // held.
            WriteAtomically("/run/volumesnap", fileBase, buf.substr(0, size), true, 0600);
            flock(fd.get(), LOCK_UN);
        }));
        for (auto &c : cs) c.inner = InnerFor(c.op, s_.sampleUs, 2000);
        auto st = Measure(cs, s_.fast);
        const std::string on = Thousands(n) + (n == 1 ? " section" : " sections");
        // A rate of 20,000 per second means a median of at most 50 us. The reference is only
        // displayed, as Report::Add does not use it for this goal.
        Add(Fig("locks", "lock increment, " + on, st[0], st[2], Goal::RateAtLeast, 20000));
        Add(Fig("locks", "lock get, " + on, st[1], st[2], Goal::RateAtLeast, 20000));
        // The target of 0 is not applied, because an informative figure prints a dash and counts
        // as met.
        Add(Fig("locks", "lock increment vs flock + read, " + on, st[0], st[2], Goal::RatioAtMost,
                0, true));
        Add(Fig("locks", "  imposed floor vs flock + read, " + on, st[3], st[2], Goal::RatioAtMost,
                0, true));
        Add(Fig("locks", "lock increment vs imposed floor, " + on, st[0], st[3], Goal::RatioAtMost,
                kFloorRatio));
        incAt[n] = st[0];
    }
    if (incAt.count(100) && incAt.count(1000)) {
        Growth("scaling", "lock increment, 100 -> 1,000 sections", incAt[100], incAt[1000]);
    }
}

void Bench::Delete() {
    std::map<std::pair<int, int>, Stats> at;  // (holding, batch)
    for (int holding : s_.deleteHolding) {
        int batchMax = 0;
        // Batches larger than holding are skipped below, so they must not count here. With holding
        // 100 and batches 1, 10, 100 the maximum is 100 and no permanent snapshot is made at
        // first; with holding 1,000 there are 900.
        for (int b : s_.deleteBatch) batchMax = std::max(batchMax, b <= holding ? b : 0);
        // The permanent snapshots; each round adds its batch on top, so that the volume
        // holds `holding` snapshots when a deletion starts.
        Volume v = Make("delete", holding - batchMax, true);
        int permanent = holding - batchMax;
        // From the largest batch down, because permanent snapshots are only added. For holding
        // 1,000 the base goes 900, 990, 999 as the batch goes 100, 10, 1.
        for (auto it = s_.deleteBatch.rbegin(); it != s_.deleteBatch.rend(); ++it) {
            const int batch = *it;
            if (batch > holding) continue;
            if (permanent < holding - batch) {
                const int add = holding - batch - permanent;
                const auto more = Names(nextName_, add);
                // Uses nextName_ before it is advanced, so the sections carry the same indexes as
                // the names.
                AppendMeta(v, more, nextName_);
                for (const auto &n : more) TakeSnapshot(v.root(), v.snapPath(n));
                nextName_ += add;
                permanent += add;
                SyncFs(v.root());
            }
            std::vector<std::string> ours, raw;
            std::vector<Contender> cs;
            cs.push_back({"KAVIVolumeSnapDelete",
                          [&] {
                              ours = Names(nextName_, batch);
                              // Creates the metadata file if the volume began without sections.
                              // The op deletes what this setup makes, so each sample starts with
                              // permanent + batch snapshots and no teardown is needed.
                              AppendMeta(v, ours, nextName_);
                              nextName_ += batch;
                              for (const auto &n : ours) TakeSnapshot(v.root(), v.snapPath(n));
                              SyncFs(v.root());
                          },
                          [&] {
                              kavi::core::List list = NameList(ours);
                              kavi::core::MResult result(KAVCMResultAlloc());
                              int rc = KAVIVolumeSnapDelete(v.name.c_str(), list.get(),
                                                            result.address());
                              if (rc != 0) Fail(LastError("KAVIVolumeSnapDelete"));
                          },
                          nullptr});
            cs.push_back(
                {"btrfs subvolume delete",
                 [&] {
                     raw.clear();
                     for (int i = 0; i < batch; ++i) {
                         raw.push_back(v.snapPath("raw-" + std::to_string(nextName_++)));
                         TakeSnapshot(v.root(), raw.back());
                     }
                     SyncFs(v.root());
                 },
                 [&] {
                     std::vector<std::string> argv = {"/sbin/btrfs", "subvolume", "delete"};
                     argv.insert(argv.end(), raw.begin(), raw.end());
                     if (Run(argv) != 0) Fail("btrfs subvolume delete");
                 },
                 nullptr});
            // The least the required behaviour costs: the metadata file rewritten durably
            // before the same removal command.
            std::vector<std::string> floorPaths;
            const std::string floorBase = "@" + v.name + ".floor";
            cs.push_back(
                {"floor: durable rewrite + btrfs",
                 [&] {
                     floorPaths.clear();
                     for (int i = 0; i < batch; ++i) {
                         floorPaths.push_back(v.snapPath("floor-" + std::to_string(nextName_++)));
                         TakeSnapshot(v.root(), floorPaths.back());
                     }
                     SyncFs(v.root());
                 },
                 [&] {
                     WriteAtomically(v.snapDir(), floorBase, ReadFile(v.metaPath()), true);
                     std::vector<std::string> argv = {"/sbin/btrfs", "subvolume", "delete"};
                     argv.insert(argv.end(), floorPaths.begin(), floorPaths.end());
                     if (Run(argv) != 0) Fail("btrfs subvolume delete");
                 },
                 nullptr});
            // Needs a volume size the peer has and the one batch size set for it, so each cached
            // volume is cut down at most once.
            const bool withPeer = peer_.available() && batch == s_.peerDeleteBatch &&
                                  std::count(s_.peerList.begin(), s_.peerList.end(), holding);
            Volume *pv = nullptr;
            long peerNext = 0;
            std::vector<std::string> peerNumbers;
            if (withPeer) {
                pv = &PeerVolume(holding);
                // The peer's volume holds `holding`; its last `batch` go first, then each
                // round makes its batch anew.
                peerNext = holding + 1;
                // For holding 1,000 and batch 100 these are 901 to 1000; later rounds make 1001 to
                // 1100, then 1101 to 1200.
                for (int i = holding - batch + 1; i <= holding; ++i) {
                    peerNumbers.push_back(std::to_string(i));
                }
                // Captured by copy below, because this variable ends with the if block, before
                // Measure runs. The other captured variables are declared outside the block and
                // live long enough.
                bool first = true;
                cs.push_back({"snapper delete",
                              [&, first]() mutable {
                                  if (first) {
                                      first = false;
                                      return;
                                  }
                                  peerNumbers.clear();
                                  for (int i = 0; i < batch; ++i) {
                                      peer_.Fabricate(*pv, peerNext);
                                      peerNumbers.push_back(std::to_string(peerNext++));
                                  }
                                  SyncFs(pv->root());
                              },
                              [&] {
                                  std::vector<std::string> args = {"delete"};
                                  args.insert(args.end(), peerNumbers.begin(), peerNumbers.end());
                                  if (Run(peer_.Command(*pv, args)) != 0) Fail("snapper delete");
                              },
                              nullptr});
            }
            auto st = Measure(cs, batch >= 100 ? s_.deleteLarge : s_.deleteSmall);
            const std::string on =
                "delete " + Thousands(batch) + " of " + Thousands(holding) + " snapshots";
            Add(Fig("delete", on, st[0], st[1], Goal::RatioAtMost, 1.5));
            Add(Fig("delete", "  imposed floor vs btrfs subvolume delete", st[2], st[1],
                    Goal::RatioAtMost, 1.5, true));
            Add(Fig("delete", on + " vs imposed floor", st[0], st[2], Goal::RatioAtMost,
                    kFloorRatio));
            if (withPeer)
                Add(Fig("peer", on + " vs peer", st[0], st[3], Goal::SpeedupAtLeast, 10.0));
            at[{holding, batch}] = st[0];
        }
    }
    for (int batch : s_.deleteBatch) {
        if (at.count({100, batch}) && at.count({1000, batch})) {
            Growth("scaling", "delete " + Thousands(batch) + ", holding 100 -> 1,000",
                   at[{100, batch}], at[{1000, batch}]);
        }
    }
    // Here the batch grows tenfold while the volume stays at 1,000, so a value of 10 means the
    // same cost per snapshot.
    if (at.count({1000, 10}) && at.count({1000, 100})) {
        Growth("scaling", "delete 10 -> 100 of 1,000", at[{1000, 10}], at[{1000, 100}]);
    }
}

}  // namespace
}  // namespace bench

int main(int argc, char **argv) {
    bool smoke = false;
    std::string json, only;
    // An option given without its value, such as a final --json, falls through to the usage text
    // and status 2.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--smoke") {
            smoke = true;
        } else if (a == "--json" && i + 1 < argc) {
            json = argv[++i];
        } else if (a == "--only" && i + 1 < argc) {
            // The added commas let the later search match whole names: ",list,attr," contains
            // ",list," but not ",lis,". The order given does not matter, since the steps run in
            // table order.
            only = "," + std::string(argv[++i]) + ",";
        } else {
            fprintf(stderr,
                    "usage: %s [--smoke] [--json PATH] [--only GROUP,...]\n"
                    "groups: create list attr locks delete policy replication\n",
                    argv[0]);
            return 2;
        }
    }
    const char *sandbox = getenv("KAVI_SANDBOX");
    if (sandbox == nullptr || strcmp(sandbox, "1") != 0) {
        const char *ci = getenv("CI");
        fprintf(stderr,
                "kavi_bench: needs the btrfs sandbox: run it through "
                "tests/sandbox/sandbox-run (or ./run bench)\n");
        // Status 1 when CI is exactly "true", 77 otherwise; no volume has been made at this point.
        return ci != nullptr && strcmp(ci, "true") == 0 ? 1 : 77;
    }
    // Line buffering makes each progress line appear as its group starts, even when the output
    // goes to a file or pipe.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    bench::Bench b(smoke ? bench::kSmoke : bench::kFull, smoke);
    // Failure derives from std::runtime_error, so the first failing helper or call ends the run
    // here with status 1, and no report is printed.
    try {
        b.Setup();
        // Delete comes after Create and List: it leaves the cached peer volumes short by one
        // batch, while those two expect the full number.
        const struct {
            const char *name;
            void (bench::Bench::*run)();
        } steps[] = {{"create", &bench::Bench::Create},
                     {"list", &bench::Bench::List},
                     {"attr", &bench::Bench::Attr},
                     {"locks", &bench::Bench::Locks},
                     {"delete", &bench::Bench::Delete},
                     {"policy", &bench::Bench::Policy},
                     {"replication", &bench::Bench::Replication},
                     {"space", &bench::Bench::Space}};
        for (const auto &step : steps) {
            if (!only.empty() && only.find("," + std::string(step.name) + ",") == only.npos) {
                continue;
            }
            printf("kavi_bench: measuring %s ...\n", step.name);
            (b.*step.run)();
        }
    } catch (const std::exception &e) {
        fprintf(stderr, "kavi_bench: %s\n", e.what());
        return 1;
    }
    // A missed target does not change the exit status; it shows in the table and in the JSON.
    b.report().Print();
    if (!json.empty()) {
        if (b.report().WriteJson(json, smoke) != 0) return 1;
        printf("figures written to %s\n", json.c_str());
    }
    return 0;
}
