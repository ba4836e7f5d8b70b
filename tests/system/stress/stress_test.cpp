// SPDX-License-Identifier: LGPL-2.1-or-later
// Load: 8 processes of 4 threads each on two volumes for a bounded time (GTEST_KAVI_STRESS_SECONDS,
// 20 by default), mixing creations (hidden and visible), attribute sets of distinct keys,
// multi-sets, listings, delete-lock increments and decrements and batch deletions. Each
// worker writes what it did and saw to a record file; afterwards the parent checks that
// nothing was lost:
//   - every metadata file parses, and its sections and the snapshot subvolumes match;
//   - every record's subvolume id is the id of the subvolume that carries its name;
//   - every attribute line a worker set is there with its last value, on every snapshot
//     that still exists and was never deleted;
//   - every initiator's count equals its increments minus its effective decrements;
//   - no call failed except in a way the operation documents.
// It prints operations done, failures by code, and p50/p99 latency per operation.
#include <kavicore.h>
#include <kavistorage.h>
#include <kavivolumesnapshot.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <kavicore.hpp>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kavitest.h"

namespace {

constexpr int kProcesses = 8;
constexpr int kThreads = 4;
constexpr char kRecordDir[] = "/tmp/stress";

enum Op { kCreate, kCreateHidden, kAttrSet, kMultiSet, kList, kLockInc, kLockDec, kDelete, kOps };
const char *const kOpNames[kOps] = {"create", "create-hidden", "attr-set", "multi-set",
                                    "list",   "lock-inc",      "lock-dec", "delete"};
// Relative weights of the mix.
constexpr int kWeights[kOps] = {6, 3, 20, 10, 15, 12, 10, 6};

// Failures each operation documents under contention (the error state after -1).
bool Documented(int op, int code) {
    if (code == ERR_LOCK_TIMEOUT) return true;  // a lock wait that ran out
    switch (op) {
        case kCreate:
        case kCreateHidden:
            // The same second's name, claimed first by another creator (its section or its
            // subvolume; ERR_SYSTEM when the other's subvolume refused our snapshot take
            // after a deletion had removed the other's section), or the new snapshot's
            // section deleted by a batch deletion before the creation completed
            // (ERR_SECTION_NOT_FOUND). No lock spans a creation; the rollback keeps the
            // volume consistent, which the checks afterwards verify.
            return code == ERR_SNAPSHOT_EXISTS || code == ERR_SECTION_EXISTS ||
                   code == ERR_SYSTEM || code == ERR_SECTION_NOT_FOUND;
        case kAttrSet:
        case kMultiSet:
            // The snapshot was deleted between our listing and the set.
            return code == ERR_SECTION_NOT_FOUND;
        default:
            return false;
    }
}

// Deletion item codes that are outcomes, not failures.
bool DocumentedItem(int code) {
    return code == 0 || code == ERR_SNAPSHOT_NOT_FOUND || code == ERR_SNAPSHOT_LOCKED;
}

long long NowNs() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

std::vector<std::string> Listing(const char *vol) {
    std::vector<std::string> names;
    KAVCSzList *l = KAVCSzListAlloc(512);
    if (KAVIVolumeSnapList(vol, &l) == 0) {
        for (int i = 0; i < l->nItem; ++i) names.push_back(KAVCSzListGet(l, i));
    }
    KAVCSzListFree(l);
    return names;
}

// One worker thread: runs the mix until the deadline, appends its records to `out`.
void Worker(int proc, int thread, const std::vector<std::string> &vols, long long deadline,
            std::string *out) {
    std::mt19937 rng(static_cast<unsigned>(proc * 7919 + thread * 104729 + time(nullptr)));
    std::discrete_distribution<int> pick(std::begin(kWeights), std::end(kWeights));
    const std::string me = "p" + std::to_string(proc) + "t" + std::to_string(thread);
    std::map<std::string, unsigned> held;  // "vol snap" -> our count
    std::ostringstream rec;
    unsigned long serial = 0;
    auto anySnap = [&](const std::string &vol) -> std::string {
        std::vector<std::string> names = Listing(vol.c_str());
        if (names.empty()) return "";
        return names[rng() % names.size()];
    };
    while (NowNs() < deadline) {
        const int op = pick(rng);
        const std::string &vol = vols[rng() % vols.size()];
        const char *V = vol.c_str();
        std::string snap;
        if (op == kAttrSet || op == kMultiSet || op == kLockInc || op == kDelete) {
            snap = anySnap(vol);
            if (snap.empty()) continue;
        }
        if (op == kLockDec) {
            // Decrement one of our own locks on this volume, if we hold any.
            std::vector<std::string> mine;
            for (const auto &[k, n] : held)
                if (n > 0 && k.rfind(vol + " ", 0) == 0) mine.push_back(k.substr(vol.size() + 1));
            if (mine.empty()) continue;
            snap = mine[rng() % mine.size()];
        }
        const std::string key = me + "k" + std::to_string(rng() % 8);
        const std::string value = "v" + std::to_string(++serial);
        int rc = 0;
        KAVCErrSetEx(0, "", 0);
        const long long t0 = NowNs();
        switch (op) {
            case kCreate:
            case kCreateHidden: {
                KAVCSzHash *h = KAVCSzHashAlloc(16);
                KAVCSzHashSetValue(&h, "hide", op == kCreateHidden ? "true" : "false");
                KAVCSzHashSetValue(&h, "desc", me.c_str());
                char name[64] = {};
                rc = KAVIVolumeSnapCreate(V, name, sizeof(name), &h);
                KAVCSzHashFree(h);
                if (rc == 0) rec << "N " << vol << " " << name << "\n";
                break;
            }
            case kAttrSet:
                rc = KAVIVolumeSnapAttrSet(V, snap.c_str(), key.c_str(), value.c_str());
                if (rc == 0)
                    rec << "A " << vol << " " << snap << " " << key << " " << value << "\n";
                break;
            case kMultiSet: {
                const std::string key2 = me + "m" + std::to_string(rng() % 4);
                KAVCSzHash *h = KAVCSzHashAlloc(16);
                KAVCSzHashSetValue(&h, key.c_str(), value.c_str());
                KAVCSzHashSetValue(&h, key2.c_str(), value.c_str());
                rc = KAVIVolumeSnapAttrMultiSet(V, snap.c_str(), h);
                KAVCSzHashFree(h);
                if (rc == 0) {
                    rec << "A " << vol << " " << snap << " " << key << " " << value << "\n";
                    rec << "A " << vol << " " << snap << " " << key2 << " " << value << "\n";
                }
                break;
            }
            case kList: {
                KAVCSzList *l = KAVCSzListAlloc(512);
                rc = KAVIVolumeSnapList(V, &l);
                KAVCSzListFree(l);
                break;
            }
            case kLockInc:
                rc = KAVIVolumeSnapSysLockIncrement(V, snap.c_str(), me.c_str()) == 1 ? 0 : -1;
                if (rc == 0) {
                    ++held[vol + " " + snap];
                    rec << "C " << vol << " " << snap << " " << me << " 1\n";
                }
                break;
            case kLockDec:
                rc = KAVIVolumeSnapSysLockDecrement(V, snap.c_str(), me.c_str()) == 1 ? 0 : -1;
                if (rc == 0) {
                    --held[vol + " " + snap];
                    rec << "C " << vol << " " << snap << " " << me << " -1\n";
                }
                break;
            case kDelete: {
                std::vector<std::string> names = Listing(V);
                KAVCSzList *l = KAVCSzListAlloc(8);
                KAVCSzListPush(&l, snap.c_str());
                for (int i = 0; i < 2 && !names.empty(); ++i)
                    KAVCSzListPush(&l, names[rng() % names.size()].c_str());
                KAVCMResult *mr = KAVCMResultAlloc();
                rc = KAVIVolumeSnapDelete(V, l, &mr);
                const int call = KAVCErrGet();
                bool itemsOk = true;
                for (int i = 0; i < l->nItem; ++i) {
                    int code = ERR_SYSTEM;
                    KAVCMResultGetCoreErrorByIndex(mr, i, &code);
                    rec << "I " << code << " " << call << "\n";
                    if (code == 0) rec << "D " << vol << " " << KAVCSzListGet(l, i) << "\n";
                    if (!DocumentedItem(code) && call != ERR_LOCK_TIMEOUT) itemsOk = false;
                }
                KAVCMResultFree(mr);
                KAVCSzListFree(l);
                // The batch answers per item; the call's -1 only says "not all deleted".
                if (itemsOk) rc = 0;
                break;
            }
        }
        const long long dt = NowNs() - t0;
        const char *where = KAVCErrorGetFile();
        rec << "L " << op << " " << dt << " " << (rc == 0 ? 0 : KAVCErrGet()) << " "
            << (rc == 0 ? 1 : 0) << " " << (where && *where ? where : "-") << ":"
            << KAVCErrorGetLine() << "\n";
    }
    *out = rec.str();
}

// One worker process's threads; its records go to its own file. False when the file could
// not be written.
bool RunProcess(int proc, const std::vector<std::string> &vols, long long deadline) {
    std::vector<std::string> outs(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(Worker, proc, t, std::cref(vols), deadline, &outs[t]);
    for (std::thread &t : threads) t.join();
    std::ofstream f(std::string(kRecordDir) + "/p" + std::to_string(proc));
    for (const std::string &o : outs) f << o;
    f.close();
    return static_cast<bool>(f);
}

long long Percentile(std::vector<long long> &v, double p) {
    if (v.empty()) return 0;
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
    std::nth_element(v.begin(), v.begin() + static_cast<long>(i), v.end());
    return v[i];
}

// The metadata file line by line: heads, key lines, comments and empty lines only.
std::string BadLine(const std::string &bytes) {
    std::istringstream in(bytes);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line.front() == '[' && line.back() == ']') continue;
        const size_t eq = line.find('=');
        if (eq == std::string::npos || eq == 0) return line;
    }
    return "";
}

class StressTest : public kavitest::SandboxTest {};

TEST_F(StressTest, NothingIsLostUnderLoad) {
    // The sandbox passes GTEST_* variables through.
    const char *env = getenv("GTEST_KAVI_STRESS_SECONDS");
    const int seconds = env ? std::max(1, atoi(env)) : 20;
    kavitest::Volume second(kavitest::UniqueVolumeName());
    ASSERT_TRUE(second.ok());
    const std::vector<std::string> vols = {vol().name(), second.name()};
    const std::vector<const kavitest::Volume *> volumes = {&vol(), &second};
    std::filesystem::remove_all(kRecordDir);
    std::filesystem::create_directories(kRecordDir);

    const long long deadline = NowNs() + seconds * 1000000000LL;
    // ThreadSanitizer cannot follow threads started in a forked child of a threaded
    // process: GTEST_KAVI_STRESS_THREADS_ONLY=1 runs the same workers as threads of this one.
    const char *threadsOnly = getenv("GTEST_KAVI_STRESS_THREADS_ONLY");
    if (threadsOnly && strcmp(threadsOnly, "1") == 0) {
        std::vector<std::thread> procs;
        std::atomic<int> failed{0};
        for (int p = 0; p < kProcesses; ++p)
            procs.emplace_back([&, p] { failed += RunProcess(p, vols, deadline) ? 0 : 1; });
        for (std::thread &t : procs) t.join();
        ASSERT_EQ(failed.load(), 0);
    } else {
        std::vector<pid_t> pids;
        for (int p = 0; p < kProcesses; ++p) {
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) _exit(RunProcess(p, vols, deadline) ? 0 : 3);
            pids.push_back(pid);
        }
        for (pid_t pid : pids) {
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << "worker status " << status;
        }
    }

    // Merge the records.
    std::vector<long long> latency[kOps];
    long long done[kOps] = {};
    std::map<std::string, long> failures;      // "op code" -> count
    std::map<std::string, std::string> attrs;  // "vol snap key" -> last value
    std::map<std::string, long> counts;        // "vol snap initiator" -> net count
    std::set<std::string> deleted, created;    // "vol snap"
    long items = 0;
    for (int p = 0; p < kProcesses; ++p) {
        std::ifstream f(std::string(kRecordDir) + "/p" + std::to_string(p));
        std::string tag;
        while (f >> tag) {
            if (tag == "L") {
                int op, code, ok;
                long long ns;
                std::string where;
                f >> op >> ns >> code >> ok >> where;
                latency[op].push_back(ns);
                ++done[op];
                if (!ok) {
                    char hex[16];
                    std::snprintf(hex, sizeof(hex), "0x%04X", code);
                    ++failures[std::string(kOpNames[op]) + " " + hex];
                    EXPECT_TRUE(Documented(op, code))
                        << kOpNames[op] << " failed with undocumented " << hex << " set at "
                        << where;
                }
            } else if (tag == "A") {
                std::string v, s, k, val;
                f >> v >> s >> k >> val;
                attrs[v + " " + s + " " + k] = val;  // the threads' serials only grow
            } else if (tag == "C") {
                std::string v, s, who;
                long d;
                f >> v >> s >> who >> d;
                counts[v + " " + s + " " + who] += d;
            } else if (tag == "D" || tag == "N") {
                std::string v, s;
                f >> v >> s;
                (tag == "D" ? deleted : created).insert(v + " " + s);
            } else if (tag == "I") {
                int code, call;
                f >> code >> call;
                ++items;
                if (!DocumentedItem(code)) {
                    char hex[16];
                    std::snprintf(hex, sizeof(hex), "0x%04X", code);
                    ++failures[std::string("delete-item ") + hex];
                }
            }
        }
    }

    // Metadata files parse; sections and subvolumes match.
    std::map<std::string, std::set<std::string>> existing;
    long checkedIds = 0;
    for (const kavitest::Volume *v : volumes) {
        const std::string bytes = kavitest::ReadFile(v->metaPath());
        EXPECT_EQ(BadLine(bytes), "") << v->metaPath() << " holds a line that is no line";
        std::vector<std::string> sections = Listing(v->c_name());
        std::vector<std::string> subvols;
        for (const std::string &n : kavitest::ListDir(v->snapDir()))
            if (n.rfind("GMT-", 0) == 0) subvols.push_back(n);
        EXPECT_EQ(sections, subvols) << v->name() << ": sections and subvolumes differ";
        for (const std::string &n : kavitest::ListDir(v->snapDir()))
            EXPECT_EQ(n.find(".meta."), std::string::npos) << "temporary file left: " << n;
        EXPECT_FALSE(kavitest::Exists(v->root() + "/@deleted_subvol"))
            << "the removal command failed at least once";
        existing[v->name()] = std::set<std::string>(sections.begin(), sections.end());
        // A recorded subvolume id is that of the subvolume of the name, never another's.
        for (const std::string &n : sections) {
            char recorded[64] = {};
            if (KAVIVolumeSnapAttrGet(v->c_name(), n.c_str(), KAVI_SUBVOL_KEY_ID, recorded,
                                      sizeof(recorded)) != 0) {
                continue;  // a creation that failed after its take may leave none
            }
            kavi::core::Hash info(KAVCSzHashAlloc(16));
            if (KAVISnapFillSubvolInfoWithPath(v->snapPath(n).c_str(), info.address()) != 0) {
                ADD_FAILURE() << v->name() << " " << n << ": no subvolume information";
                continue;
            }
            EXPECT_STREQ(recorded, KAVCSzHashGetValue(info.get(), KAVI_SUBVOL_KEY_ID))
                << v->name() << " " << n << ": recorded subvolume id is another subvolume's";
            ++checkedIds;
        }
    }

    // Every attribute set on a snapshot that still exists and was never deleted is there.
    long checkedAttrs = 0;
    for (const auto &[where, value] : attrs) {
        std::istringstream in(where);
        std::string v, s, k;
        in >> v >> s >> k;
        if (!existing[v].count(s) || deleted.count(v + " " + s)) continue;
        char got[256] = {};
        ASSERT_EQ(KAVIVolumeSnapAttrGet(v.c_str(), s.c_str(), k.c_str(), got, sizeof(got)), 0)
            << "lost attribute " << where;
        EXPECT_EQ(std::string(got), value) << where;
        ++checkedAttrs;
    }
    // Every initiator's count is its increments minus its decrements.
    for (const auto &[where, net] : counts) {
        std::istringstream in(where);
        std::string v, s, who;
        in >> v >> s >> who;
        unsigned int count = 99999;
        ASSERT_EQ(KAVIVolumeSnapSysLockGet(v.c_str(), s.c_str(), who.c_str(), &count), 1);
        EXPECT_EQ(static_cast<long>(count), net) << "count of " << where;
    }

    long long total = 0;
    std::printf("stress: %d processes x %d threads, 2 volumes, %d s\n", kProcesses, kThreads,
                seconds);
    std::printf("%-14s %8s %10s %10s\n", "operation", "done", "p50 ms", "p99 ms");
    for (int op = 0; op < kOps; ++op) {
        total += done[op];
        std::printf("%-14s %8lld %10.2f %10.2f\n", kOpNames[op], done[op],
                    Percentile(latency[op], 0.50) / 1e6, Percentile(latency[op], 0.99) / 1e6);
    }
    std::printf("operations: %lld; deletion items: %ld; snapshots created: %zu, deleted: %zu\n",
                total, items, created.size(), deleted.size());
    std::printf("attribute lines verified: %ld; lock counts verified: %zu; subvolume ids: %ld\n",
                checkedAttrs, counts.size(), checkedIds);
    std::printf("failures by code:%s\n", failures.empty() ? " none" : "");
    for (const auto &[what, n] : failures) std::printf("  %-28s %ld\n", what.c_str(), n);
    EXPECT_GT(total, 0);
}

}  // namespace
