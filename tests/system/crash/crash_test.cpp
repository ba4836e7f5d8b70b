// SPDX-License-Identifier: LGPL-2.1-or-later
// Crashes: a child process runs one creation, attribute set, multi-set or batch deletion and
// is killed with SIGKILL at a random moment, hundreds of times (GTEST_KAVI_CRASH_KILLS, 300
// by default, within GTEST_KAVI_CRASH_SECONDS, 50). After each kill:
//   - the metadata file parses and is the old one or the one the operation writes (for a
//     creation, each of its writes: section added, information added, section removed);
//   - what is left beside it is at most the one temporary copy of the killed writer
//     ("@VOL.meta." and six characters, mode 0600 or already the metadata file's), which
//     nobody reads;
//   - sections and subvolumes differ only inside the windows the rollback rules allow: a
//     creation's section without its subvolume (between section add and snapshot, or
//     between the rollback's destroy and its section removal), a deletion's subvolumes
//     without their sections (between the rename and the removal).
// Then the volume is set straight for the next round.
#include <kavicore.h>
#include <kavistorage.h>
#include <kavivolumesnapshot.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kavitest.h"

namespace {

using Section = std::map<std::string, std::string>;
using Meta = std::map<std::string, Section>;

constexpr int kSeeds = 4;
constexpr int kKeys = 40;  // lines a multi-set writes: a longer write to land in

// The metadata file as sections of keys; false when a line is none of head, key line,
// comment, empty.
bool Parse(const std::string &bytes, Meta *out) {
    std::istringstream in(bytes);
    std::string line, current;
    bool inSection = false;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line.size() >= 3 && line.front() == '[' && line.back() == ']') {
            current = line.substr(1, line.size() - 2);
            if (out->count(current)) return false;  // no writer repeats a section
            (*out)[current];
            inSection = true;
            continue;
        }
        const size_t eq = line.find('=');
        if (eq == std::string::npos || eq == 0 || !inSection) return false;
        (*out)[current][line.substr(0, eq)] = line.substr(eq + 1);
    }
    return true;
}

std::string SeedName(int i) {
    char name[32];
    std::snprintf(name, sizeof(name), "GMT-2000.01.01-00.%02d.%02d", i / 60, i % 60);
    return name;
}

enum Kind { kCreate, kCreateHidden, kAttrSet, kMultiSet, kDelete, kKinds };
const char *const kKindNames[kKinds] = {"create", "create-hidden", "attr-set", "multi-set",
                                        "delete"};

struct Plan {
    Kind kind;
    std::string snap;                // attribute target
    std::vector<std::string> batch;  // deletion batch
    unsigned serial;
};

[[noreturn]] void RunPlan(const kavitest::Volume &v, const Plan &p) {
    const char *V = v.c_name();
    const std::string value = "v" + std::to_string(p.serial);
    switch (p.kind) {
        case kCreate:
        case kCreateHidden: {
            KAVCSzHash *h = KAVCSzHashAlloc(16);
            KAVCSzHashSetValue(&h, "hide", p.kind == kCreateHidden ? "true" : "false");
            KAVIVolumeSnapCreate(V, nullptr, 0, &h);
            break;
        }
        case kAttrSet:
            KAVIVolumeSnapAttrSet(V, p.snap.c_str(), "desc", value.c_str());
            break;
        case kMultiSet: {
            KAVCSzHash *h = KAVCSzHashAlloc(64);
            for (int k = 0; k < kKeys; ++k)
                KAVCSzHashSetValue(&h, ("key" + std::to_string(k)).c_str(), value.c_str());
            KAVIVolumeSnapAttrMultiSet(V, p.snap.c_str(), h);
            break;
        }
        case kDelete: {
            KAVCSzList *l = KAVCSzListAlloc(8);
            for (const std::string &s : p.batch) KAVCSzListPush(&l, s.c_str());
            KAVCMResult *mr = KAVCMResultAlloc();
            KAVIVolumeSnapDelete(V, l, &mr);
            break;
        }
        case kKinds:
            break;
    }
    _exit(0);
}

// The states a killed operation may leave the metadata file in.
bool AllowedMeta(const Plan &p, const Meta &before, const Meta &after, std::string *why) {
    if (after == before) return true;
    const std::string value = "v" + std::to_string(p.serial);
    switch (p.kind) {
        case kCreate:
        case kCreateHidden: {
            // One new section; the rest unchanged.
            Meta rest = after;
            std::vector<std::string> added;
            for (const auto &[name, keys] : after)
                if (!before.count(name)) added.push_back(name);
            if (added.size() != 1) {
                *why = "a creation changed more than one section";
                return false;
            }
            const Section &s = after.at(added[0]);
            rest.erase(added[0]);
            if (rest != before) {
                *why = "a creation changed other sections";
                return false;
            }
            for (const char *k : {"take-by", "lock", "desc", "hide"}) {
                if (!s.count(k)) {
                    *why = std::string("a new section without ") + k;
                    return false;
                }
            }
            return true;
        }
        case kAttrSet:
        case kMultiSet: {
            Meta want = before;
            if (p.kind == kAttrSet) {
                want[p.snap]["desc"] = value;
            } else {
                for (int k = 0; k < kKeys; ++k) want[p.snap]["key" + std::to_string(k)] = value;
            }
            if (after == want) return true;
            *why = "neither the old section nor the new one";
            return false;
        }
        case kDelete: {
            Meta want = before;
            for (const std::string &s : p.batch) want.erase(s);
            if (after == want) return true;
            *why = "neither the old file nor the one without the batch";
            return false;
        }
        case kKinds:
            break;
    }
    return false;
}

class CrashTest : public kavitest::SandboxTest {
  protected:
    std::vector<std::string> Subvolumes() {
        std::vector<std::string> out;
        for (const std::string &n : kavitest::ListDir(vol().snapDir()))
            if (n.rfind("GMT-", 0) == 0) out.push_back(n);
        return out;
    }

    // Sections and subvolumes agree again, and there are kSeeds unlocked seeds.
    void SetStraight(const Meta &meta) {
        const std::vector<std::string> subs = Subvolumes();
        const std::set<std::string> subSet(subs.begin(), subs.end());
        for (const auto &[name, keys] : meta)
            if (!subSet.count(name)) VolumeSnapMetaSectionDel(vol().c_name(), name.c_str(), 1);
        for (const std::string &s : subs) {
            if (!meta.count(s)) {
                KAVIBtrfsSubvolReadOnlySet(vol().snapPath(s).c_str(), 0);
                KAVIVolumeSnapDeleteSubVol(vol().snapPath(s).c_str());
            }
        }
        for (int i = 0; i < kSeeds; ++i) {
            const std::string name = SeedName(nextSeed_ % 3600);
            if (meta.count(name) || kavitest::Exists(vol().snapPath(name))) {
                ++nextSeed_;
                continue;
            }
            if (static_cast<int>(Subvolumes().size()) >= kSeeds) break;
            kavitest::MakeSnapshotSubvolume(vol(), name);
            KAVCSzHash *h = KAVCSzHashAlloc(8);
            KAVCSzHashSetValue(&h, "hide", "false");
            KAVCSzHashSetValue(&h, "desc", "seed");
            ASSERT_EQ(KAVIVolumeSnapMetaSectionAdd(vol().c_name(), name.c_str(), h), 0);
            KAVCSzHashFree(h);
            ++nextSeed_;
        }
    }

    int nextSeed_ = 0;
};

int EnvInt(const char *name, int fallback) {
    const char *v = getenv(name);
    return v ? std::max(1, atoi(v)) : fallback;
}

TEST_F(CrashTest, KilledOperationsLeaveOnlyAllowedStates) {
    const int wantKills = EnvInt("GTEST_KAVI_CRASH_KILLS", 300);
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::seconds(EnvInt("GTEST_KAVI_CRASH_SECONDS", 50));
    std::mt19937 rng(static_cast<unsigned>(time(nullptr)));
    SetStraight({});
    const std::string meta = vol().metaPath();
    const std::string tempPrefix = "@" + vol().name() + ".meta.";
    int kills = 0, completed = 0, rounds = 0, tempsLeft = 0;
    int killsBy[kKinds] = {};
    std::map<std::string, int> windows;  // allowed mismatches seen
    // Delays up to this many microseconds: a little beyond the slowest operation.
    int spread = 20000;
    while (kills < wantKills && std::chrono::steady_clock::now() < until) {
        ++rounds;
        Meta before;
        ASSERT_TRUE(Parse(kavitest::ReadFile(meta), &before));
        std::vector<std::string> names;
        for (const auto &[n, k] : before) names.push_back(n);
        ASSERT_FALSE(names.empty());
        Plan p{static_cast<Kind>(rng() % kKinds),
               names[rng() % names.size()],
               {},
               static_cast<unsigned>(rounds)};
        if (p.kind == kDelete) {
            std::shuffle(names.begin(), names.end(), rng);
            p.batch.assign(names.begin(),
                           names.begin() + 1 + rng() % std::min<size_t>(3, names.size()));
        }
        const std::vector<std::string> entriesBefore = kavitest::ListDir(vol().snapDir());

        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) RunPlan(vol(), p);
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % spread));
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
            ++kills;
            ++killsBy[p.kind];
        } else {
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
            ++completed;
        }
        SCOPED_TRACE(std::string(kKindNames[p.kind]) + " round " + std::to_string(rounds));

        // The metadata file: parses, old or new.
        Meta after;
        const std::string bytes = kavitest::ReadFile(meta);
        ASSERT_TRUE(Parse(bytes, &after)) << "the metadata file does not parse:\n" << bytes;
        std::string why;
        ASSERT_TRUE(AllowedMeta(p, before, after, &why)) << why << "\n" << bytes;

        struct stat metaSt {};
        ASSERT_EQ(stat(meta.c_str(), &metaSt), 0);
        const mode_t metaMode = metaSt.st_mode & 07777;
        // Beside it: at most one temporary copy of the killed writer, nothing else new.
        std::set<std::string> old(entriesBefore.begin(), entriesBefore.end());
        int temps = 0;
        for (const std::string &n : kavitest::ListDir(vol().snapDir())) {
            if (old.count(n) || n.rfind("GMT-", 0) == 0 || n == "@" + vol().name() + ".meta")
                continue;
            struct stat st;
            ASSERT_EQ(lstat(vol().snapPath(n).c_str(), &st), 0);
            EXPECT_TRUE(n.rfind(tempPrefix, 0) == 0 && n.size() == tempPrefix.size() + 6 &&
                        S_ISREG(st.st_mode) &&
                        ((st.st_mode & 07777) == 0600 || (st.st_mode & 07777) == metaMode))
                << "left behind: " << n;
            ++temps;
            unlink(vol().snapPath(n).c_str());
        }
        EXPECT_LE(temps, 1);
        tempsLeft += temps;

        // Sections and subvolumes: only the windows of the rollback rules.
        const std::vector<std::string> subs = Subvolumes();
        const std::set<std::string> subSet(subs.begin(), subs.end());
        for (const auto &[name, keys] : after) {
            if (subSet.count(name)) continue;
            const bool creating =
                (p.kind == kCreate || p.kind == kCreateHidden) && !before.count(name);
            EXPECT_TRUE(creating) << "section without subvolume: " << name;
            ++windows["creation: section without subvolume"];
        }
        for (const std::string &s : subs) {
            if (after.count(s)) continue;
            const bool deleting =
                p.kind == kDelete && std::find(p.batch.begin(), p.batch.end(), s) != p.batch.end();
            EXPECT_TRUE(deleting) << "subvolume without section: " << s;
            ++windows["deletion: subvolume without section"];
        }
        if (HasFailure()) break;
        SetStraight(after);
        if (HasFatalFailure()) break;
        // Aim the delays at the operations: most kills should land inside them.
        if (completed > kills + 10 && spread > 2000) spread = spread * 3 / 4;
    }
    std::printf("crash: %d rounds, %d kills survived (%d completed before the kill)\n", rounds,
                kills, completed);
    for (int k = 0; k < kKinds; ++k)
        std::printf("  kills in %-14s %d\n", kKindNames[k], killsBy[k]);
    std::printf("  temporary copies left by killed writers: %d\n", tempsLeft);
    for (const auto &[w, n] : windows) std::printf("  window seen: %-40s %d\n", w.c_str(), n);
    EXPECT_GE(kills, std::min(wantKills, 100)) << "too few kills landed";
}

}  // namespace
