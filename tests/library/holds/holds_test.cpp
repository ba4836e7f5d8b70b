// SPDX-License-Identifier: LGPL-2.1-or-later
// What keeps a delete lock a promise: local users without privileges can neither open the
// lock files nor change anything in the run-time directories or the snapshot directory,
// nor take those directories over by planting something before root's first use; the
// umask decides no mode; a hold granted while a deletion is under way is never destroyed;
// and a deletion killed during its removal command leaves what the consistency audit finds
// and its repair adopts, so that an ordinary deletion then removes it.
// The user is a forked child that drops to nobody (setgid/setuid 65534).
#include <fcntl.h>
#include <grp.h>
#include <kavicore.h>
#include <kavistorage.h>
#include <kavivolumesnapshot.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fault.h"
#include "kavitest.h"
#include "kavitest_util.h"

namespace {

using kavitest::Exists;
using kavitest::ListDir;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;
constexpr char kRunLock[] = "/run/lock/volumesnap";
constexpr char kMetaLockDir[] = "/run/lock/volumesnap/volumesnap_meta_lock";
constexpr char kRunTmp[] = "/run/volumesnap";
constexpr char kInitiator[] = "backup";

// Runs `attack` in a child that is nobody; returns what it reports ("" when every attempt
// failed as it must).
std::string AsNobody(const std::function<std::string()> &attack) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
    pid_t pid = fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
        close(fds[0]);
        std::string report;
        if (setgroups(0, nullptr) != 0 || setgid(kNogroup) != 0 || setuid(kNobody) != 0) {
            report = "cannot become nobody";
        } else {
            report = attack();
        }
        (void)!write(fds[1], report.data(), report.size());
        _exit(0);
    }
    close(fds[1]);
    std::string report;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, n);
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    return report;
}

std::vector<std::string> Snapshots(const char *vol) {
    KAVCSzList *l = KAVCSzListAlloc(16);
    std::vector<std::string> out;
    if (KAVIVolumeSnapList(vol, &l) == 0) {
        for (int i = 0; i < l->nItem; ++i) out.push_back(KAVCSzListGet(l, i));
    }
    KAVCSzListFree(l);
    return out;
}

// One deletion of `snap`: the overall result and the item.
std::pair<int, int> DeleteOne(const char *vol, const std::string &snap) {
    KAVCSzList *l = KAVCSzListAlloc(4);
    KAVCSzListPush(&l, snap.c_str());
    KAVCMResult *mr = KAVCMResultAlloc();
    int rc = KAVIVolumeSnapDelete(vol, l, &mr);
    int item = -1;
    KAVCMResultGetCoreErrorByIndex(mr, 0, &item);
    KAVCMResultFree(mr);
    KAVCSzListFree(l);
    return {rc, item};
}

class HoldsTest : public kavitest::SandboxTest {
  protected:
    void SetUp() override {
        SandboxTest::SetUp();
        kavitest::Shell("rm -rf /run/lock/volumesnap* /run/volumesnap*");
    }
    const char *V() { return vol().c_name(); }
    std::string MetaLock() { return std::string(kMetaLockDir) + "/" + vol().name() + ".lock"; }
    std::string SysLockLock() {
        return std::string(kRunLock) + "/" + vol().name() + ".volumesnap_sys_lock";
    }
    std::string SysFile() {
        return std::string(kRunTmp) + "/" + vol().name() + ".volumesnap_sys_lock";
    }
    // A snapshot taken through the library.
    std::string Take() {
        char name[64] = {};
        EXPECT_EQ(KAVIVolumeSnapCreate(V(), name, sizeof name, nullptr), 0);
        return name;
    }
    // Every operation once, so that every run-time file and directory exists. `doomed` is
    // deleted (a later snapshot than `kept`, which gets a hold).
    void UseEverything(const std::string &kept, const std::string &doomed) {
        ASSERT_EQ(KAVIVolumeSnapSysLockIncrement(V(), kept.c_str(), kInitiator), 1);
        ASSERT_EQ(KAVIVolumeSnapAttrSet(V(), kept.c_str(), "desc", "kept"), 0);
        ASSERT_EQ(Snapshots(V()).size(), 2u);
        ASSERT_EQ(DeleteOne(V(), doomed), (std::pair<int, int>{0, 0}));
    }
};

// ---- What a user can do to the lock files and directories once they exist ----

TEST_F(HoldsTest, UserCanNeitherLockNorChangeAnything) {
    const std::string kept = Take();
    sleep(1);
    const std::string doomed = Take();
    UseEverything(kept, doomed);
    const std::vector<std::string> lockFiles = {MetaLock(), SysLockLock()};
    const std::vector<std::string> dirs = {kRunLock, kMetaLockDir, kRunTmp, vol().snapDir()};
    // One entry of each directory, which the user tries to rename and unlink.
    const std::map<std::string, std::string> victims = {
        {kRunLock, SysLockLock()},
        {kMetaLockDir, MetaLock()},
        {kRunTmp, SysFile()},
        {vol().snapDir(), vol().metaPath()},
    };
    for (const auto &[dir, victim] : victims) ASSERT_TRUE(Exists(victim)) << victim;

    const std::string report = AsNobody([&] {
        std::string r;
        for (const std::string &path : lockFiles) {
            for (int flags : {O_RDONLY, O_WRONLY, O_RDWR}) {
                int fd = open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK);
                if (fd >= 0) {
                    r += "opened " + path + "\n";
                    if (flock(fd, LOCK_EX | LOCK_NB) == 0) r += "locked " + path + "\n";
                    close(fd);
                }
            }
        }
        for (const std::string &dir : dirs) {
            const std::string planted = dir + "/planted";
            int fd = open(planted.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd >= 0) {
                r += "created " + planted + "\n";
                close(fd);
            }
            if (mkdir((dir + "/planted.d").c_str(), 0777) == 0) r += "made a directory in " + dir;
            if (symlink("/tmp", (dir + "/planted.l").c_str()) == 0) r += "linked in " + dir;
            const std::string &victim = victims.at(dir);
            if (rename(victim.c_str(), (victim + ".away").c_str()) == 0) r += "renamed " + victim;
            if (unlink(victim.c_str()) == 0) r += "unlinked " + victim;
        }
        return r;
    });
    EXPECT_EQ(report, "");
    for (const auto &[dir, victim] : victims) EXPECT_TRUE(Exists(victim)) << victim;
    // The hold still holds.
    EXPECT_EQ(DeleteOne(V(), kept), (std::pair<int, int>{-1, ERR_SNAPSHOT_LOCKED}));
}

// A lock file an older release left with wide modes (or another owner) is not used as it
// is: it is replaced by a file of ours, and whoever opened the old one holds nothing.
TEST_F(HoldsTest, WideLockFileIsReplacedNotUsed) {
    ASSERT_EQ(KAVIVolumeSnapCreateRunLockVolumeSnapDir(), 1);
    kavitest::WriteFile(SysLockLock(), "", 0644);
    // The user opens it while it is readable and holds its lock for as long as they like.
    int ready[2], done[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(done, O_CLOEXEC), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        char c = 'n';
        int fd = -1;
        if (setgroups(0, nullptr) == 0 && setgid(kNogroup) == 0 && setuid(kNobody) == 0) {
            fd = open(SysLockLock().c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0 && flock(fd, LOCK_SH) == 0) c = 'y';
        }
        (void)!write(ready[1], &c, 1);
        (void)!read(done[0], &c, 1);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    // The file is replaced only while nobody holds it (a holder would be cut off): while
    // the user does, the request is refused with a timeout, not granted on that file.
    EXPECT_EQ(KAVIVolumeSnapSysLockIncrement(V(), "S", kInitiator), -1);
    EXPECT_EQ(KAVCErrGet(), ERR_LOCK_TIMEOUT);
    EXPECT_EQ(kavitest::ModeOf(SysLockLock()), 0644u);
    ASSERT_EQ(write(done[1], &c, 1), 1);
    waitpid(pid, nullptr, 0);
    // Let go: the next request replaces it and goes on with a file of its own.
    kavitest::Log().Clear();
    EXPECT_EQ(KAVIVolumeSnapSysLockIncrement(V(), "S", kInitiator), 1);
    EXPECT_EQ(kavitest::ModeOf(SysLockLock()), 0600u);
    EXPECT_TRUE(kavitest::Log().Contains("replaced lock file [" + SysLockLock() + "]"))
        << kavitest::Log().Dump();
    for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);

    // Owned by someone else, even with narrow modes: replaced as well.
    int first = KAVIVolumeSnapLockMetaFile(V(), 0);
    ASSERT_GE(first, 0);
    KAVCFileUnlockByFile(first);
    ASSERT_EQ(unlink(MetaLock().c_str()), 0);
    kavitest::WriteFile(MetaLock(), "", 0600);
    ASSERT_EQ(chown(MetaLock().c_str(), kNobody, kNogroup), 0);
    const int handle = KAVIVolumeSnapLockMetaFile(V(), 1);
    EXPECT_GE(handle, 0);
    if (handle >= 0) KAVCFileUnlockByFile(handle);
    struct stat st {};
    ASSERT_EQ(stat(MetaLock().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// ---- Something planted at a run-time path before root's first use ----

enum class Plant { Directory, WideDirectory, File, Link, Fifo };

const char *PlantName(Plant p) {
    switch (p) {
        case Plant::Directory:
            return "the user's directory";
        case Plant::WideDirectory:
            return "a directory writable by everyone";
        case Plant::File:
            return "a plain file";
        case Plant::Link:
            return "a symbolic link to a directory";
        case Plant::Fifo:
            return "a FIFO";
    }
    return "?";
}

// Plants `what` at `path` as the user (in /run/lock the user can), or as root handing it to
// the user where only root can write (as a leftover would be).
void PlantAt(const std::string &path, Plant what) {
    auto make = [&]() -> int {
        switch (what) {
            case Plant::Directory:
                return mkdir(path.c_str(), 0755);
            case Plant::WideDirectory:
                return mkdir(path.c_str(), 0777) == 0 ? chmod(path.c_str(), 0777) : -1;
            case Plant::File: {
                int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                return fd < 0 ? -1 : close(fd);
            }
            case Plant::Link:
                return symlink("/tmp/planted", path.c_str());
            case Plant::Fifo:
                return mkfifo(path.c_str(), 0666);
        }
        return -1;
    };
    if (path.rfind("/run/lock/volumesnap", 0) == 0 && path != kRunLock) {
        // Inside our own directory only root could have put it: a leftover of the user's.
        ASSERT_EQ(make(), 0) << path;
        ASSERT_EQ(lchown(path.c_str(), kNobody, kNogroup), 0) << path;
    } else if (path == kRunLock) {
        ASSERT_EQ(AsNobody([&] { return make() == 0 ? "" : std::string(strerror(errno)); }), "")
            << path;
    } else {
        ASSERT_EQ(make(), 0) << path;
        ASSERT_EQ(lchown(path.c_str(), kNobody, kNogroup), 0) << path;
    }
}

TEST_F(HoldsTest, PlantedEntriesAreMovedAsideAndReplaced) {
    const std::string kept = Take();
    sleep(1);
    for (const char *path : {kRunLock, kMetaLockDir, kRunTmp}) {
        for (Plant what :
             {Plant::Directory, Plant::WideDirectory, Plant::File, Plant::Link, Plant::Fifo}) {
            const std::string row = std::string(path) + ", " + PlantName(what);
            SCOPED_TRACE(row);
            kavitest::Shell(
                "rm -rf /run/lock/volumesnap* /run/volumesnap* /tmp/planted; "
                "mkdir -m 0777 /tmp/planted");
            if (std::string(path) == kMetaLockDir) {
                ASSERT_EQ(KAVIVolumeSnapCreateRunLockVolumeSnapDir(), 1);
            }
            PlantAt(path, what);
            kavitest::Log().Clear();

            // Every operation works as if nothing had been there.
            EXPECT_EQ(KAVIVolumeSnapSysLockIncrement(V(), kept.c_str(), kInitiator), 1);
            unsigned count = 0;
            EXPECT_EQ(KAVIVolumeSnapSysLockGet(V(), kept.c_str(), kInitiator, &count), 1);
            EXPECT_EQ(count, 1u);
            EXPECT_EQ(KAVIVolumeSnapAttrSet(V(), kept.c_str(), "desc", row.c_str()), 0);
            EXPECT_EQ(DeleteOne(V(), kept), (std::pair<int, int>{-1, ERR_SNAPSHOT_LOCKED}));
            EXPECT_EQ(KAVIVolumeSnapSysLockDecrement(V(), kept.c_str(), kInitiator), 1);

            struct stat st {};
            ASSERT_EQ(lstat(path, &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_uid, geteuid());
            EXPECT_EQ(st.st_mode & 07777, 0755u);
            EXPECT_EQ(kavitest::Log().Count(std::string("Moved untrusted [") + path + "]"), 1u)
                << kavitest::Log().Dump();
            std::string aside;
            kavitest::Shell(std::string("ls -d ") + path + ".untrusted-* | wc -l", &aside);
            EXPECT_EQ(aside, "1\n");
            EXPECT_EQ(ListDir("/tmp/planted").size(), 0u) << "written through the link";
        }
    }
}

// The 6 processes x 40 increments of the attack, with a user who planted a directory of
// their own at /run/lock/volumesnap and then unlinks (and re-plants) in a loop: every
// increment reports success and every one is counted.
TEST_F(HoldsTest, PlantingAndUnlinkingUserCostsNoCount) {
    constexpr int kProcesses = 6, kIncrements = 40;
    PlantAt(kRunLock, Plant::Directory);
    const std::string volName = vol().name();
    const std::vector<std::string> targets = {SysLockLock(), SysFile(), MetaLock(),
                                              std::string(kRunLock) + "/volumesnap_meta_lock"};

    pid_t user = fork();
    ASSERT_GE(user, 0);
    struct Stop {
        pid_t pid;
        ~Stop() {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } stopUser{user};
    if (user == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(kNogroup) != 0 || setuid(kNobody) != 0) _exit(1);
        for (;;) {
            for (const std::string &t : targets) unlink(t.c_str());
            mkdir(kRunLock, 0755);
        }
    }
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int failures = 0;
            for (int i = 0; i < kIncrements; ++i) {
                if (KAVIVolumeSnapSysLockIncrement(volName.c_str(), "S", kInitiator) != 1) {
                    ++failures;
                }
            }
            _exit(failures);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = -1;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "failed increments";
    }
    unsigned count = 0;
    EXPECT_EQ(KAVIVolumeSnapSysLockGet(V(), "S", kInitiator, &count), 1);
    EXPECT_EQ(count, static_cast<unsigned>(kProcesses * kIncrements));
}

// ---- The umask decides no mode ----

TEST_F(HoldsTest, ModesAreFixedWhateverTheUmask) {
    // /sbin/btrfs fails, so that the deletion parks the subvolume and makes @deleted_subvol.
    std::map<mode_t, std::map<std::string, unsigned>> seen;
    for (mode_t mask : {mode_t{0}, mode_t{077}}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        kavitest::Volume v(kavitest::UniqueVolumeName());
        ASSERT_TRUE(v.ok());
        kavitest::Shell("rm -rf /run/lock/volumesnap* /run/volumesnap*");
        kavitest::WriteFile("/sbin/btrfs", "#!/bin/sh\nexit 1\n", 0755);
        const mode_t old = umask(mask);
        char name[64] = {};
        const int created = KAVIVolumeSnapCreate(v.c_name(), name, sizeof name, nullptr);
        const int held = KAVIVolumeSnapSysLockIncrement(v.c_name(), "S", kInitiator);
        const auto deleted = DeleteOne(v.c_name(), name);
        umask(old);
        ASSERT_EQ(created, 0);
        ASSERT_EQ(held, 1);
        ASSERT_EQ(deleted.second, 0);  // parked
        const std::string n = v.name();
        for (const std::string &path :
             {std::string(kRunLock), std::string(kMetaLockDir), std::string(kRunTmp),
              std::string(kMetaLockDir) + "/" + n + ".lock",
              std::string(kRunLock) + "/" + n + ".volumesnap_sys_lock",
              std::string(kRunTmp) + "/" + n + ".volumesnap_sys_lock", v.snapDir(), v.metaPath(),
              v.root() + "/@deleted_subvol"}) {
            // Named without the volume, so that both runs compare.
            std::string key = path;
            for (size_t at; (at = key.find(n)) != std::string::npos;)
                key.replace(at, n.size(), "V");
            seen[mask][key] = kavitest::ModeOf(path);
        }
    }
    const std::map<std::string, unsigned> want = {
        {"/run/lock/volumesnap", 0755},
        {"/run/lock/volumesnap/volumesnap_meta_lock", 0755},
        {"/run/lock/volumesnap/volumesnap_meta_lock/V.lock", 0600},
        {"/run/lock/volumesnap/V.volumesnap_sys_lock", 0600},
        {"/run/volumesnap", 0755},
        {"/run/volumesnap/V.volumesnap_sys_lock", 0600},
        {"/V/@volumesnap", 0755},
        {"/V/@volumesnap/@V.meta", 0644},
        {"/V/@deleted_subvol", 0755},
    };
    EXPECT_EQ(seen[0], want);
    EXPECT_EQ(seen[077], want);
}

// ---- A hold granted while a deletion is under way ----

// The deletion is stopped right after its first delete-lock query (the hook runs inside
// it): the metadata lock is taken for writing there, as a slow writer would hold it, an
// increment is started, and the metadata lock is let go after `releaseMs`. The service's
// view: its increment's result, and whether the snapshot was there when it looked right
// after. Never both held and verified while the deletion destroyed the snapshot.
struct Race {
    static inline std::string vol, snap;
    static inline long releaseMs;
    static inline int incrementRc;
    static inline bool verified;
    static inline std::thread service, writer;
    static void Hook() {
        int meta = KAVIVolumeSnapLockMetaFile(vol.c_str(), 1);
        service = std::thread([] {
            incrementRc = KAVIVolumeSnapSysLockIncrement(vol.c_str(), snap.c_str(), kInitiator);
            char path[4096];
            verified = incrementRc == 1 &&
                       KAVIVolumeSnapGetSnapPath(vol.c_str(), snap.c_str(), path, sizeof path) == 1;
        });
        writer = std::thread([meta] {
            std::this_thread::sleep_for(std::chrono::milliseconds(releaseMs));
            if (meta >= 0) KAVCFileUnlockByFile(meta);
        });
    }
};

TEST_F(HoldsTest, HoldDuringDeletionIsNeverDestroyed) {
    struct Row {
        const char *name;
        long releaseMs;        // the slow writer lets the metadata lock go
        int item;              // the deletion's outcome
        bool snapshotRemains;  // afterwards
    } rows[] = {
        {"the deletion ends first: the service finds the snapshot gone", 300, 0, false},
        {"the deletion gives up: the hold is granted on a snapshot that stays", 2500, ERR_SYSTEM,
         true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Race::vol = vol().name();
        Race::snap = Take();
        Race::releaseMs = row.releaseMs;
        Race::incrementRc = 0;
        Race::verified = false;
        unsigned none = 0;  // makes the delete-lock file: the hook's call is the deletion's
        ASSERT_EQ(KAVIVolumeSnapSysLockGet(V(), Race::snap.c_str(), kInitiator, &none), 1);
        std::pair<int, int> deleted;
        {
            fault::Scope scope;
            fault::After("KAVCFileEnumSection", Race::Hook);
            deleted = DeleteOne(V(), Race::snap);
        }
        Race::service.join();
        Race::writer.join();
        const bool destroyed = deleted.second == 0;
        EXPECT_EQ(deleted.second, row.item);
        EXPECT_FALSE(destroyed && Race::verified) << "a verified hold was destroyed";
        EXPECT_EQ(Exists(vol().snapPath(Race::snap)), row.snapshotRemains);
        EXPECT_EQ(Race::verified, row.snapshotRemains);
        if (Race::incrementRc == 1) {
            EXPECT_EQ(KAVIVolumeSnapSysLockRemove(V(), Race::snap.c_str(), kInitiator), 1);
        }
        if (row.snapshotRemains) {
            EXPECT_EQ(DeleteOne(V(), Race::snap), (std::pair<int, int>{0, 0}));
        }
        sleep(1);  // the next snapshot's name
    }
    // The other order: the hold first, then the deletion, which refuses.
    const std::string snap = Take();
    ASSERT_EQ(KAVIVolumeSnapSysLockIncrement(V(), snap.c_str(), kInitiator), 1);
    EXPECT_EQ(DeleteOne(V(), snap), (std::pair<int, int>{-1, ERR_SNAPSHOT_LOCKED}));
    EXPECT_TRUE(Exists(vol().snapPath(snap)));
}

// ---- A deletion killed while the removal command runs ----

TEST_F(HoldsTest, KilledDeletionLeavesTheSubvolumeForTheAudit) {
    const std::string snap = Take();
    const std::string started = "/tmp/btrfs-started";
    unlink(started.c_str());
    // The removal command hangs (as a slow one would) and says where it is.
    kavitest::WriteFile("/sbin/btrfs", "#!/bin/sh\necho $$ > " + started + "\nexec sleep 60\n",
                        0755);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(DeleteOne(V(), snap).first == 0 ? 0 : 1);
    std::string tool;
    for (int i = 0; i < 500 && tool.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        tool = kavitest::ReadFile(started);
    }
    ASSERT_FALSE(tool.empty()) << "the removal command never ran";
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    kill(static_cast<pid_t>(std::stol(tool)), SIGKILL);
    kavitest::WriteFile("/sbin/btrfs", "#!/bin/sh\nexec /usr/bin/btrfs \"$@\"\n", 0755);

    // The record is gone, the subvolume is where it was under its own name, nothing else is
    // left, and no lock is held by the dead process.
    EXPECT_EQ(KAVIBtrfsIsSubVol(vol().snapPath(snap).c_str()), 1);
    EXPECT_EQ(Snapshots(V()), std::vector<std::string>{});
    EXPECT_EQ(ListDir(vol().snapDir()),
              (std::vector<std::string>{"@" + vol().name() + ".meta", snap}));
    EXPECT_FALSE(Exists(vol().root() + "/@deleted_subvol"));
    const int meta = KAVIVolumeSnapLockMetaFile(V(), 1);
    EXPECT_GE(meta, 0);
    if (meta >= 0) KAVCFileUnlockByFile(meta);
    EXPECT_EQ(KAVIVolumeSnapSysLockIncrement(V(), "other", kInitiator), 1);

    // The audit reports it.
    std::string audit;
    EXPECT_EQ(kavitest::Shell(std::string(KAVISNAP_PATH) + " check " + vol().name(), &audit), 1);
    EXPECT_NE(audit.find(snap), std::string::npos) << audit;

    // A deletion that meets it says not found, logs it for the audit and leaves it alone.
    kavitest::Log().Clear();
    EXPECT_EQ(DeleteOne(V(), snap), (std::pair<int, int>{-1, ERR_SNAPSHOT_NOT_FOUND}));
    EXPECT_TRUE(kavitest::Log().Contains("Snapshot [" + snap + "] of volume [" + vol().name() +
                                         "] has a subvolume but no record"))
        << kavitest::Log().Dump();
    EXPECT_EQ(KAVIBtrfsIsSubVol(vol().snapPath(snap).c_str()), 1);

    // The repair adopts it (a record, never a destruction); an ordinary deletion removes it.
    std::string repair;
    EXPECT_EQ(kavitest::Shell(std::string(KAVISNAP_PATH) + " check " + vol().name() + " --repair",
                              &repair),
              0)
        << repair;
    EXPECT_EQ(Snapshots(V()), std::vector<std::string>{snap});
    char adopted[16] = {};
    EXPECT_EQ(KAVIVolumeSnapAttrGet(V(), snap.c_str(), "adopted", adopted, sizeof adopted), 0);
    EXPECT_STREQ(adopted, "true");
    EXPECT_EQ(DeleteOne(V(), snap), (std::pair<int, int>{0, 0}));
    EXPECT_FALSE(Exists(vol().snapPath(snap)));
    EXPECT_EQ(kavitest::Shell(std::string(KAVISNAP_PATH) + " check " + vol().name(), &audit), 0)
        << audit;
}

}  // namespace
