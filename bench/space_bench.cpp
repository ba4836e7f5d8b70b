// SPDX-License-Identifier: LGPL-2.1-or-later
// The diff and the sizes measured. A diff of 10 changes reads only what btrfs send says
// changed, so it is set against diff -rq, which reads both trees whole, and against itself on
// a tree ten times smaller (its cost must not follow the tree). list --size is set against
// plain list on 1,000 snapshots with quotas on.
#include "space_bench.h"

#include <fcntl.h>
#include <kavisnappolicy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <kavicore.hpp>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"

namespace bench {
namespace {

using DiffPtr = std::unique_ptr<KAVISnapDiff, void (*)(KAVISnapDiff *)>;

Figure Row(const std::string &name, const Stats &ours, const Stats &ref, Goal goal, double target) {
    return Figure{"space", name, ours, ref, goal, target, 0, true, false, ""};
}

// `files` small files in directories of 1,000, written without a flush each.
void Populate(const Volume &v, int files) {
    // The first index of each thousand makes the directory that the next 999 share: i = 1000 makes
    // d1, which then takes f1000 to f1999. MakePair relies on f10 to f40 lying in d0.
    for (int i = 0; i < files; ++i) {
        const std::string dir = v.root() + "/d" + std::to_string(i / 1000);
        if (i % 1000 == 0 && mkdir(dir.c_str(), 0755) != 0) Fail("mkdir " + dir, errno);
        // O_EXCL makes a leftover file an error, so the volume must start without these names. A
        // short write counts as a failure too: the text is exactly 11 bytes.
        kavi::core::Fd fd(open((dir + "/f" + std::to_string(i)).c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        if (!fd || write(fd.get(), "some bytes\n", 11) != 11) Fail("write in " + dir, errno);
    }
    SyncFs(v.root());
}

// Snapshot names carry their creation second and a taken name fails the call, so this waits until
// the clock has passed the second of the previous snapshot. The static is shared by all volumes
// and unsynchronised: calls must not overlap.
std::string Take(const Volume &v) {
    static time_t last = 0;
    while (time(nullptr) <= last) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    char name[64] = "";
    if (KAVIVolumeSnapCreate(v.name.c_str(), name, sizeof(name), nullptr) != 0)
        Fail("KAVIVolumeSnapCreate failed");
    // The time comes from the name handed out, not from a second look at the clock, which might
    // already have moved on.
    KAVIVolumeSnapTimeGet(name, &last);
    return name;
}

// A volume of `files` files, snapshots before and after 10 changes.
struct Pair {
    Volume v;
    // a is taken before the changes and b after them; DiffOf passes them in that order as from and
    // to.
    std::string a, b;
};

// The ten changes are 4 new files, 3 deletions, 1 rename, 1 rewrite and 1 mode change. Each
// touches a different file of d0, so none hides another. This needs at least 41 files; the
// smallest tree used has 200.
Pair MakePair(const std::string &name, int files) {
    Pair p{MakeVolume(name, 0), "", ""};
    Populate(p.v, files);
    p.a = Take(p.v);
    const std::string r = p.v.root();
    for (int i = 0; i < 4; ++i) WriteFile(r + "/d0/new" + std::to_string(i), "new\n");
    for (int i = 0; i < 3; ++i)
        if (unlink((r + "/d0/f" + std::to_string(i + 10)).c_str()) != 0) Fail("unlink", errno);
    if (rename((r + "/d0/f20").c_str(), (r + "/d0/moved").c_str()) != 0) Fail("rename", errno);
    WriteFile(r + "/d0/f30", "changed bytes\n");
    if (chmod((r + "/d0/f40").c_str(), 0600) != 0) Fail("chmod", errno);
    SyncFs(r);
    p.b = Take(p.v);
    return p;
}

// The lambda keeps a reference to the pair, which must outlive the contender. Each run computes
// into a fresh diff. The check is a lower bound, since a directory whose names changed can be an
// entry too, and it also catches the -1 of a failure.
Contender DiffOf(const Pair &p, const std::string &label) {
    return {label, nullptr,
            [&p] {
                DiffPtr d(KAVISnapDiffAlloc(), KAVISnapDiffFree);
                if (KAVISnapDiffCompute(d.get(), p.v.name.c_str(), p.a.c_str(), p.b.c_str()) < 10)
                    Fail(std::string("KAVISnapDiffCompute: ") + KAVISnapPolicyErrText());
            },
            nullptr};
}

void DiffRows(Report &report, bool smoke) {
    const int large = smoke ? 2000 : 100000;
    Pair big = MakePair("spacediff", large), small = MakePair("spacediffs", large / 10);
    std::vector<Contender> cs = {
        DiffOf(big, "KAVISnapDiffCompute"),
        {"diff -rq", nullptr,
         [&] {
             // diff exits with 1 when the trees differ, 0 when they are equal and 2 on trouble, so
             // only 1 proves that it compared them and saw the changes.
             if (Run({"/usr/bin/diff", "-rq", big.v.snapPath(big.a), big.v.snapPath(big.b)}) != 1)
                 Fail("diff -rq did not see the change");
         },
         nullptr},
        DiffOf(small, "KAVISnapDiffCompute, 1/10 of the files")};
    const auto st = Measure(cs, smoke ? Plan{0, 1} : Plan{1, 7});
    const std::string files = std::to_string(large);
    report.Add(
        Row("diff of 10 changes, " + files + " files", st[0], st[1], Goal::SpeedupAtLeast, 10.0));
    // Results are read by position in cs: 0 the large tree, 1 diff -rq, 2 the small tree. The copy
    // is relabelled to serve as the reference.
    Stats ref = st[2];
    ref.label = "same at 1/10";
    report.Add(Row("diff of 10 changes, " + files + " files against 1/10", st[0], ref,
                   Goal::GrowthAtMost, 2.0));
}

void ListSizeRow(Report &report, bool smoke) {
    const int n = smoke ? 20 : 1000;
    Volume v = MakeVolume("spacelist", 10);
    MakeSnapDir(v);
    std::vector<std::string> names;
    // Names get made-up consecutive seconds, and records and subvolumes are built from this one
    // list so that they match. Going through Take would cost about a second per snapshot.
    for (int i = 0; i < n; ++i) names.push_back(SnapName(5'000'000 + i));
    WriteMeta(v, names, 5'000'000);
    for (const std::string &s : names) TakeSnapshot(v.root(), v.snapPath(s));
    const std::string tool = KAVISNAP_PATH;
    // Sizes are available only once quotas are consistent, so -w waits for the rescan to end
    // before anything is timed.
    if (Run({"/sbin/btrfs", "quota", "enable", v.root()}) != 0 ||
        Run({"/sbin/btrfs", "quota", "rescan", "-w", v.root()}) != 0)
        Fail("btrfs quota enable");
    std::vector<Contender> cs = {{"kavisnap list --size", nullptr,
                                  [&] {
                                      if (Run({tool, "list", v.name, "--size"}) != 0)
                                          Fail("kavisnap list --size");
                                  },
                                  nullptr},
                                 {"kavisnap list", nullptr,
                                  [&] {
                                      if (Run({tool, "list", v.name}) != 0) Fail("kavisnap list");
                                  },
                                  nullptr}};
    const auto st = Measure(cs, smoke ? Plan{0, 1} : Plan{1, 9});
    Run({"/sbin/btrfs", "quota", "disable", v.root()});
    report.Add(Row("list --size of " + std::to_string(n) + " snapshots", st[0], st[1],
                   Goal::RatioAtMost, 1.5));
}

}  // namespace

// The diff rows come first, so their trees are built and timed before quotas add their cost to
// writes.
void SpaceBench(Report &report, bool smoke) {
    DiffRows(report, smoke);
    ListSizeRow(report, smoke);
}

}  // namespace bench
