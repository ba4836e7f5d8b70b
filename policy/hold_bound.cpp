// SPDX-License-Identifier: LGPL-2.1-or-later
// Holds bound to a process: a counted delete lock under the initiator "pid:PID:NAME" that
// lasts while some descriptor of its hold file is open.
//
// Layout: "/run/kavisnap/holds/hold-HASH", one file per (volume, snapshot, initiator), HASH a
// 128-bit hash of the three, the file holding them NUL-separated. Every holder keeps its own
// descriptor of the file with a shared flock; a process that dies, however it dies, loses it.
//
// Invariants:
//  - Both directories are used only when they are real directories (never links) of the
//    effective user or root that neither group nor others may write to; anything else is
//    refused and left alone, nothing written into it. Hold files are root's, mode 0600.
//  - A holder increments the count only while it holds the shared flock on a file that is
//    still linked; a sweeper removes the initiator's count only while it holds the exclusive
//    flock (so no holder of that initiator lives), and unlinks the file before it lets go.
//    Removal is idempotent, so a sweeper killed at any step leaves nothing a later sweep
//    cannot finish, and a live holder's count is never released, whatever pid it names.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <kavicore.h>
#include <kavisnappolicy.h>
#include <kavivolumesnapshot.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <kavicore.hpp>
#include <set>

#include "hold.h"
#include "retention.h"

namespace kavi::policy::hold {
namespace {

constexpr char kRunDir[] = "/run/kavisnap";
constexpr char kHoldDir[] = "/run/kavisnap/holds";
constexpr char kFilePrefix[] = "hold-";
constexpr mode_t kRunDirMode = 0755;
constexpr mode_t kHoldDirMode = 0700;
constexpr mode_t kHoldFileMode = 0600;
constexpr int kTakeAttempts = 16;

bool TrustedDir(const struct stat &st) {
    return S_ISDIR(st.st_mode) && (st.st_uid == 0 || st.st_uid == geteuid()) &&
           (st.st_mode & 022) == 0;
}

bool TrustedFile(const struct stat &st) {
    return S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

// One directory opened without following a link, made with `mode` when absent and `create`;
// -1 when absent (errno ENOENT, not reported) or refused (reported).
int OpenDir(const char *path, mode_t mode, bool create, const char *module) {
    if (create && mkdir(path, mode) == 0 && chmod(path, mode) != 0) {
        Fail(ERR_CREATE_FAILED, module, __LINE__,
             std::string("cannot set the mode of ") + path + ": " + strerror(errno));
        return -1;
    }
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT && !create) return -1;
        const int saved = errno;
        Fail(ERR_OPEN_FAILED, module, __LINE__,
             std::string("the hold directory ") + path + " cannot be used: " + strerror(saved));
        errno = saved == ENOENT ? EIO : saved;
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !TrustedDir(st)) {
        close(fd);
        Fail(ERR_ACCESS_FAILED, module, __LINE__,
             std::string("refused the hold directory ") + path +
                 ": it must be a directory of root's that neither group nor others may "
                 "write to; left as it is");
        errno = EACCES;
        return -1;
    }
    return fd;
}

int OpenHoldDir(bool create, const char *module) {
    kavi::core::Fd run(OpenDir(kRunDir, kRunDirMode, create, module));
    if (!run) return -1;
    return OpenDir(kHoldDir, kHoldDirMode, create, module);
}

uint64_t Fnv1a(const std::string &s, uint64_t h) {
    for (unsigned char c : s) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return h;
}

std::string Record(const char *vol, const char *snap, const std::string &initiator) {
    std::string r = vol;
    r += '\0';
    r += snap;
    r += '\0';
    r += initiator;
    r += '\0';
    return r;
}

std::string FileName(const std::string &record) {
    char buf[64];
    snprintf(buf, sizeof(buf), "%s%016llx%016llx", kFilePrefix,
             static_cast<unsigned long long>(Fnv1a(record, 0xcbf29ce484222325ULL)),
             static_cast<unsigned long long>(Fnv1a(record, 0x84222325cbf29ce4ULL)));
    return buf;
}

// The file's whole content (a record is small).
bool ReadRecord(int fd, std::string *out) {
    char buf[8192];
    const ssize_t n = pread(fd, buf, sizeof(buf), 0);
    if (n < 0) return false;
    out->assign(buf, static_cast<size_t>(n));
    return true;
}

struct Parsed {
    std::string vol, snap, initiator;
};

bool ParseRecord(const std::string &r, Parsed *p) {
    const size_t a = r.find('\0');
    const size_t b = a == std::string::npos ? a : r.find('\0', a + 1);
    const size_t c = b == std::string::npos ? b : r.find('\0', b + 1);
    if (c == std::string::npos || c + 1 != r.size()) return false;
    p->vol = r.substr(0, a);
    p->snap = r.substr(a + 1, b - a - 1);
    p->initiator = r.substr(b + 1, c - b - 1);
    return true;
}

// One attempt at the hold file: 1 held (shared flock on a linked file holding `record`), 0 the
// file went meanwhile (try again), -1 refused (reported).
int HoldFile(int dirFd, const std::string &name, const std::string &record, const char *module,
             kavi::core::Fd *out) {
    kavi::core::Fd fd(
        openat(dirFd, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kHoldFileMode));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0 || !TrustedFile(st))
        return Fail(ERR_OPEN_FAILED, module, __LINE__,
                    std::string("hold file ") + kHoldDir + "/" + name + " cannot be used");
    if (flock(fd.get(), LOCK_SH) != 0)
        return Fail(ERR_LOCK_FAILED, module, __LINE__, "cannot lock a hold file");
    if (fstat(fd.get(), &st) != 0 || st.st_nlink == 0) return 0;
    std::string found;
    if (!ReadRecord(fd.get(), &found))
        return Fail(ERR_READ_FAILED, module, __LINE__, "cannot read a hold file");
    if (found.empty()) {
        // Holders of one initiator write the same bytes; a sweeper never sees a record half
        // written, since it needs the exclusive lock.
        if (pwrite(fd.get(), record.data(), record.size(), 0) !=
            static_cast<ssize_t>(record.size()))
            return Fail(ERR_WRITE_FAILED, module, __LINE__, "cannot write a hold file");
    } else if (found != record) {
        return Fail(ERR_SYSTEM, module, __LINE__, "hold file " + name + " names another hold");
    }
    *out = std::move(fd);
    return 1;
}

// Releases the hold of `name` when nobody holds its file any more: 1 released (its record in
// *p), 0 still held or not of `vol` (vol NULL: any), -1 failure (reported).
int SweepOne(int dirFd, const std::string &name, const char *vol, Parsed *p, const char *module) {
    kavi::core::Fd fd(openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return errno == ENOENT ? 0 : -1;
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !TrustedFile(st)) return 0;
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return 0;
    if (fstat(fd.get(), &st) != 0 || st.st_nlink == 0) return 0;
    std::string record;
    if (!ReadRecord(fd.get(), &record)) return 0;
    if (!record.empty()) {
        if (!ParseRecord(record, p)) return 0;
        if (vol && p->vol != vol) return 0;
        if (KAVIVolumeSnapSysLockRemove(p->vol.c_str(), p->snap.c_str(), p->initiator.c_str()) < 0)
            return Fail(kCodeBelow, module, __LINE__,
                        "the dead holder's count of " + p->snap + " cannot be released");
        syslog(LOG_NOTICE, "kavisnap-hold: volume %s: snapshot %s: released %s: no holder is left",
               p->vol.c_str(), p->snap.c_str(), p->initiator.c_str());
    }
    // Unlinked before the lock goes: a holder that waits for it sees the file gone.
    if (unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT)
        return Fail(ERR_SYSTEM, module, __LINE__, "cannot remove hold file " + name);
    return record.empty() ? 0 : 1;
}

}  // namespace

std::string BoundInitiator(int pid, const char *name) {
    return "pid:" + std::to_string(pid) + ":" + name;
}

int TakeBound(const char *vol, const char *snap, const std::string &initiator, const char *module) {
    kavi::core::Fd dir(OpenHoldDir(true, module));
    if (!dir) return -1;
    const std::string record = Record(vol, snap, initiator);
    const std::string name = FileName(record);
    for (int attempt = 0; attempt < kTakeAttempts; ++attempt) {
        kavi::core::Fd held;
        const int rc = HoldFile(dir.get(), name, record, module, &held);
        if (rc < 0) return -1;
        if (rc == 0) continue;
        if (KAVIVolumeSnapSysLockIncrement(vol, snap, initiator.c_str()) < 0)
            return Fail(kCodeBelow, module, __LINE__, std::string("cannot hold ") + snap);
        return held.release();
    }
    return Fail(ERR_LOCK_FAILED, module, __LINE__, "the hold file kept going away");
}

int ReleaseBound(int fd, std::string *vol, std::string *snap, const char *module) {
    std::string record;
    Parsed p;
    const bool known = ReadRecord(fd, &record) && ParseRecord(record, &p);
    close(fd);
    if (!known) return Fail(ERR_BAD_ARGUMENT, module, __LINE__, "not a hold's descriptor");
    *vol = p.vol;
    kavi::core::Fd dir(OpenHoldDir(false, module));
    if (!dir) return -1;
    Parsed swept;
    const int rc = SweepOne(dir.get(), FileName(record), nullptr, &swept, module);
    if (rc == 1) *snap = swept.snap;
    return rc < 0 ? -1 : 0;
}

bool SweepDead(const char *vol, std::vector<std::string> *released, const char *module) {
    kavi::core::Fd dir(OpenHoldDir(false, module));
    if (!dir) return errno == ENOENT;
    std::vector<std::string> names;
    kavi::core::Dir d = kavi::core::Dir::at(dir.get());
    if (!d) return Fail(ERR_READ_FAILED, module, __LINE__, "cannot read the hold directory");
    while (const struct dirent *e = d.next())
        if (strncmp(e->d_name, kFilePrefix, sizeof(kFilePrefix) - 1) == 0)
            names.emplace_back(e->d_name);
    bool ok = true;
    std::set<std::string> seen;
    for (const std::string &name : names) {
        Parsed p;
        const int rc = SweepOne(dir.get(), name, vol, &p, module);
        ok = ok && rc >= 0;
        if (rc == 1 && seen.insert(p.snap).second) released->push_back(p.snap);
    }
    return ok;
}

// 1 a live holder keeps it, 0 its holders are gone, -1 not a bound hold.
int BoundAlive(const char *vol, const char *snap, const char *initiator) {
    kavi::core::Fd dir(OpenHoldDir(false, "hold_bound"));
    if (!dir) return -1;
    const std::string name = FileName(Record(vol, snap, initiator));
    kavi::core::Fd fd(
        openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0 || !TrustedFile(st)) return -1;
    return flock(fd.get(), LOCK_EX | LOCK_NB) == 0 ? 0 : 1;
}

}  // namespace kavi::policy::hold
