// SPDX-License-Identifier: LGPL-2.1-or-later
// Retention policies: the policy file of a volume, read and written.
//
// The file is "/VOL/@volumesnap/@VOL.policy", a section file of the core platform holding
// one section "policy". It lives with the snapshots so it moves with the disks; it is a
// regular file, so nothing that looks for snapshot subvolumes takes it for one. Every change
// is one atomic and durable replace under the volume's metadata lock taken for writing;
// readers take it for reading. A file whose text does not parse whole (retention_values.cpp)
// is damaged: it is reported, no prune runs on it and KAVISnapPolicySet leaves it alone.
// Only KAVISnapPolicyRewrite replaces it, and only after a copy of its bytes stands beside
// it (copied, never moved: the damaged file stays where it was until the copy is durable).
#include <errno.h>
#include <fcntl.h>
#include <kavilayout.h>
#include <kavivolumesnapshot.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <kavicore.hpp>

#include "retention.h"

namespace kavi::policy {
namespace {

constexpr char kModule[] = "retention_policy";
constexpr char kSection[] = "policy";
constexpr size_t kMostFileBytes = 64 * 1024;
// A damaged file is copied whole before it is replaced; beyond this it is no policy anyone
// wrote, and a person moves it away (a sparse file could otherwise fill the volume).
constexpr off_t kMostCopyBytes = 16 * 1024 * 1024;

enum class Stored { kAbsent, kSound, kDamaged, kFailed };

// Opens the policy file for reading, refusing anything but a regular file; an invalid fd
// with errno ENOENT when there is none, and a reported failure otherwise.
kavi::core::Fd OpenPolicyFile(const std::string &path, struct stat *st, bool *failed) {
    *failed = false;
    kavi::core::Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) {
        if (errno == ENOENT) return fd;
        *failed = true;
        if (errno == ELOOP)
            Fail(ERR_NOT_REGULAR_FILE, kModule, __LINE__,
                 "policy file " + path + " is a symbolic link");
        else
            Fail(ERR_READ_FAILED, kModule, __LINE__,
                 "policy file " + path + ": " + strerror(errno));
        return fd;
    }
    if (fstat(fd.get(), st) != 0 || !S_ISREG(st->st_mode)) {
        *failed = true;
        Fail(ERR_NOT_REGULAR_FILE, kModule, __LINE__,
             "policy file " + path + " is not a regular file");
        return kavi::core::Fd(-1);
    }
    // Another user's file, or one others may write, could plant a policy that deletes more:
    // it is refused and left as it is, read, copied and replaced by nobody here.
    if ((st->st_uid != 0 && st->st_uid != geteuid()) || (st->st_mode & 022) != 0) {
        *failed = true;
        char who[64];
        snprintf(who, sizeof(who), "owner %u, mode %04o", static_cast<unsigned>(st->st_uid),
                 static_cast<unsigned>(st->st_mode & 07777));
        Fail(ERR_UNTRUSTED, kModule, __LINE__,
             "policy file " + path + " is untrusted (" + who +
                 "): only root or this user may own it and nobody else write it; left in "
                 "place");
        return kavi::core::Fd(-1);
    }
    return fd;
}

bool ReadAll(int fd, std::string *text) {
    size_t got = 0;
    while (got < text->size()) {
        const ssize_t n = read(fd, &(*text)[got], text->size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    return got == text->size();
}

// Reads and checks the stored policy; the caller holds the lock.
Stored ReadStored(const std::string &path, Policy *policy, KeyValues *keys) {
    *policy = Policy{};
    keys->clear();
    struct stat st;
    bool failed = false;
    kavi::core::Fd fd = OpenPolicyFile(path, &st, &failed);
    if (failed) return Stored::kFailed;
    if (!fd) return Stored::kAbsent;
    if (static_cast<size_t>(st.st_size) > kMostFileBytes) {
        Fail(ERR_READ_FAILED, kModule, __LINE__,
             "policy file " + path + " is damaged: larger than 64 KiB");
        return Stored::kDamaged;
    }
    std::string text(static_cast<size_t>(st.st_size), '\0');
    if (!ReadAll(fd.get(), &text)) {
        Fail(ERR_READ_FAILED, kModule, __LINE__, "policy file " + path + ": short read");
        return Stored::kFailed;
    }
    return ParsePolicyText(path, text, policy, keys) ? Stored::kSound : Stored::kDamaged;
}

std::string CopyName(const std::string &path, int attempt) {
    const time_t now = time(nullptr);
    struct tm tm;
    char stamp[32] = "";
    if (gmtime_r(&now, &tm)) strftime(stamp, sizeof(stamp), "%Y%m%dT%H%M%SZ", &tm);
    return path + ".damaged-" + stamp + (attempt > 1 ? "-" + std::to_string(attempt) : "");
}

bool CopyBytes(int from, int to) {
    char buf[65536];
    for (;;) {
        const ssize_t n = read(from, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = write(to, buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            done += w;
        }
    }
}

// Copies the damaged file's bytes to a new file beside it, durably; its path to *copy.
bool CopyAside(const std::string &path, const std::string &dir, std::string *copy) {
    struct stat st;
    bool failed = false;
    kavi::core::Fd from = OpenPolicyFile(path, &st, &failed);
    if (from && st.st_size > kMostCopyBytes)
        return Fail(ERR_OUT_OF_RANGE, kModule, __LINE__,
                    "policy file " + path + " is " + std::to_string(st.st_size) +
                        " bytes, too large to keep a copy of: move it away by hand");
    if (!from)
        return failed
                   ? false
                   : Fail(ERR_READ_FAILED, kModule, __LINE__, "policy file " + path + " vanished");
    kavi::core::Fd to;
    for (int attempt = 1; !to && attempt <= 100; ++attempt) {
        *copy = CopyName(path, attempt);
        to = kavi::core::Fd(
            open(copy->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!to && errno != EEXIST) break;
    }
    const std::string what = "copy " + *copy + " of the damaged policy file";
    if (!to) return Fail(ERR_CREATE_FAILED, kModule, __LINE__, what + ": " + strerror(errno));
    kavi::core::Fd dirFd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!CopyBytes(from.get(), to.get()) || fsync(to.get()) != 0 || !dirFd ||
        fsync(dirFd.get()) != 0) {
        const std::string why = strerror(errno);
        unlink(copy->c_str());
        return Fail(ERR_WRITE_FAILED, kModule, __LINE__, what + " not written: " + why);
    }
    return true;
}

// The policy file's new bytes, replacing whatever stood there; a fixed mode and owner, as
// the platform's writer would otherwise keep those of the file it replaces.
bool WriteWhole(const std::string &path, const KeyValues &keys) {
    const std::string text = PolicyText(keys);
    struct stat st = {};
    st.st_mode = S_IFREG | 0644;
    st.st_uid = geteuid();
    st.st_gid = getegid();
    if (KAVCFileReplace(path.c_str(), text.data(), text.size(), &st, nullptr) < 0)
        return Fail(kCodeBelow, kModule, __LINE__, "policy file " + path + " not written");
    return true;
}

// Creates an empty policy file with a fixed mode (the platform's writers keep the mode of the
// file they replace, and would create a new one under the umask).
bool CreateEmpty(const std::string &path) {
    kavi::core::Fd fd(
        open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd && errno == EEXIST) return true;
    if (!fd || fchmod(fd.get(), 0644) != 0 || fsync(fd.get()) != 0)
        return Fail(ERR_CREATE_FAILED, kModule, __LINE__,
                    "policy file " + path + " cannot be created: " + strerror(errno));
    return true;
}

struct Edit {
    const KAVCSzHash *set;
    const KAVCSzList *clear;
};

int ApplyEdit(KAVCSzHash **hash, void *ctx) {
    const Edit *e = static_cast<const Edit *>(ctx);
    kavi::core::List keys(KAVCSzListAlloc(16));
    if (!keys) return -1;
    if (e->set && KAVCSzHashEnumKey(e->set, keys.address()) < 0) return -1;
    for (const std::string &k : kavi::core::Items(keys.get()))
        if (KAVCSzHashSetValue(hash, k.c_str(), KAVCSzHashGetValue(e->set, k.c_str())) < 0)
            return -1;
    for (const std::string &k : kavi::core::Items(e->clear))
        if (KAVCSzHashGetValue(*hash, k.c_str())) KAVCSzHashRemoveKey(*hash, k.c_str());
    return 0;
}

// An edit of a sound file in place: its comments and the order of its lines stay.
bool EditInPlace(const std::string &path, Edit edit) {
    if (!CreateEmpty(path)) return false;
    if (KAVCFileUpdateSection(path.c_str(), kSection, ApplyEdit, &edit, nullptr) < 0)
        return Fail(kCodeBelow, kModule, __LINE__, "policy file " + path + " not written");
    return true;
}

KeyValues KeysOf(const KAVCSzHash *set) {
    KeyValues keys;
    kavi::core::List names(KAVCSzListAlloc(16));
    if (set && names && KAVCSzHashEnumKey(set, names.address()) >= 0)
        for (const std::string &k : kavi::core::Items(names.get()))
            keys.emplace_back(k, KAVCSzHashGetValue(set, k.c_str()));
    return keys;
}

struct Change {
    const KAVCSzHash *set = nullptr;
    const KAVCSzList *clear = nullptr;
    bool reset = false;           // the new file holds `set` alone
    bool replaceDamaged = false;  // a damaged file is replaced by `set` alone, after its copy
    std::string *copy = nullptr;  // where the copy went; "" for none
};

// One change of the stored policy under the write lock; the keys were checked by the
// caller. 1 when a damaged file was replaced, 0 otherwise, -1 on failure.
int Apply(const char *volume, const Change &c) {
    if (KAVIVolumeSnapCheckSupport(volume, nullptr) < 0)
        return Fail(kCodeBelow, kModule, __LINE__,
                    std::string("volume ") + volume + " does not exist or is not btrfs");
    const bool adds = c.set && c.set->nItem > 0;
    std::string path;
    if (!PolicyPath(volume, adds, &path)) return -1;
    if (path.empty()) return 0;  // nothing stored, nothing to add
    kavi::core::MetaLock lock(KAVIVolumeSnapLockMetaFile, kModule, volume, true, __LINE__);
    if (!lock.held())
        return Fail(kCodeBelow, kModule, __LINE__, std::string("volume ") + volume + ": no lock");
    Policy stored;
    KeyValues storedKeys;
    const Stored state = ReadStored(path, &stored, &storedKeys);
    if (state == Stored::kFailed || (state == Stored::kDamaged && !c.replaceDamaged)) return -1;
    if (state == Stored::kAbsent && !adds) return 0;
    if (state != Stored::kDamaged && !c.reset) {
        return EditInPlace(path, Edit{c.set, c.clear}) ? 0 : -1;
    }
    if (state == Stored::kDamaged && !CopyAside(path, path.substr(0, path.rfind('/')), c.copy))
        return -1;
    if (!WriteWhole(path, KeysOf(c.set))) return -1;
    if (state != Stored::kDamaged) return 0;
    syslog(LOG_NOTICE, "%s: volume %s: damaged policy file %s replaced, its copy is %s", kModule,
           volume, path.c_str(), c.copy->c_str());
    ClearErrText();  // the damage was reported when it was read; the call itself succeeded
    return 1;
}

}  // namespace

bool PolicyPath(const char *volume, bool create, std::string *path) {
    char dir[PATH_MAX];
    KAVCErrSetEx(0, "", 0);
    if (KAVIVolumeSnapGetOrCreateSnapDir(volume, dir, sizeof(dir), create ? 1 : 0) != 1) {
        // An untrusted snapshot directory is no absent policy: nothing may be pruned by it.
        if (!create && KAVCErrGet() != ERR_UNTRUSTED) {
            path->clear();  // no snapshot directory: no policy
            return true;
        }
        return Fail(kCodeBelow, kModule, __LINE__,
                    std::string("volume ") + volume +
                        (KAVCErrGet() == ERR_UNTRUSTED
                             ? ": the snapshot directory is untrusted (see the system log)"
                             : ": no snapshot directory"));
    }
    *path = std::string(dir) + "/" + kavi::storage::LayoutName(KAVI_LAYOUT_POLICY_FILE, volume);
    return true;
}

// Reads the policy (empty when the volume has none) for the prune.
bool ReadPolicy(const char *volume, Policy *policy, KAVCSzHash **hash) {
    if (KAVIVolumeSnapCheckSupport(volume, nullptr) < 0)
        return Fail(kCodeBelow, kModule, __LINE__,
                    std::string("volume ") + volume + " does not exist or is not btrfs");
    std::string path;
    if (!PolicyPath(volume, false, &path)) return false;
    *policy = Policy{};
    if (path.empty()) return true;
    KeyValues keys;
    Stored state;
    {
        kavi::core::MetaLock lock(KAVIVolumeSnapLockMetaFile, kModule, volume, false, __LINE__);
        if (!lock.held())
            return Fail(kCodeBelow, kModule, __LINE__,
                        std::string("volume ") + volume + ": no lock");
        state = ReadStored(path, policy, &keys);
    }
    if (state == Stored::kFailed || state == Stored::kDamaged) return false;
    for (const auto &[k, v] : keys)
        if (hash && KAVCSzHashSetValue(hash, k.c_str(), v.c_str()) < 0)
            return Fail(ERR_OUT_OF_MEMORY, kModule, __LINE__, "out of memory");
    return true;
}

}  // namespace kavi::policy

using namespace kavi::policy;

using kavi::policy::Fail;
using kavi::policy::kCodeBelow;

extern "C" {

int KAVISnapPolicyCheck(const KAVCSzHash *pshPolicy) {
    return kavi::policy::Guard(kModule, -1, [&]() -> int {
        POLICY_CHECK(pshPolicy, "no policy given");
        Policy p;
        return ParsePolicy(pshPolicy, &p, kModule) ? 0 : -1;
    });
}

int KAVISnapPolicyGet(const char *szVolName, KAVCSzHash **ppshPolicy) {
    return kavi::policy::Guard(kModule, -1, [&]() -> int {
        POLICY_CHECK(szVolName && ppshPolicy && *ppshPolicy, "no volume or no hash given");
        Policy p;
        return ReadPolicy(szVolName, &p, ppshPolicy) ? 0 : -1;
    });
}

int KAVISnapPolicySet(const char *szVolName, const KAVCSzHash *pshSet) {
    return kavi::policy::Guard(kModule, -1, [&]() -> int {
        POLICY_CHECK(szVolName && pshSet, "no volume or no keys given");
        Policy p;
        if (!ParsePolicy(pshSet, &p, kModule)) return -1;
        return Apply(szVolName, Change{pshSet, nullptr, false, false, nullptr}) < 0 ? -1 : 0;
    });
}

int KAVISnapPolicyClear(const char *szVolName, const KAVCSzList *pListKeys) {
    return kavi::policy::Guard(kModule, -1, [&]() -> int {
        POLICY_CHECK(szVolName && pListKeys, "no volume or no keys given");
        // A name that is no key is a typo: refusing it keeps the user from believing it cleared.
        kavi::core::Hash probe(KAVCSzHashAlloc(16));
        if (!probe) return Fail(ERR_OUT_OF_MEMORY, kModule, __LINE__, "out of memory");
        for (const std::string &k : kavi::core::Items(pListKeys)) {
            const char *sample = k == "keep-within" || k == "min-age" ? "1d" : "1";
            if (KAVCSzHashSetValue(probe.address(), k.c_str(), sample) < 0)
                return Fail(ERR_BAD_ARGUMENT, kModule, __LINE__, "'" + k + "': not a key");
        }
        Policy p;
        if (!ParsePolicy(probe.get(), &p, kModule)) return -1;
        return Apply(szVolName, Change{nullptr, pListKeys, false, false, nullptr}) < 0 ? -1 : 0;
    });
}

int KAVISnapPolicyRewrite(const char *szVolName, const KAVCSzHash *pshSet, int iFlags, char *szCopy,
                          size_t cbCopy) {
    return kavi::policy::Guard(kModule, -1, [&]() -> int {
        if (szCopy && cbCopy > 0) szCopy[0] = '\0';
        POLICY_CHECK(szVolName && !(iFlags & ~KAVI_SNAP_POLICY_RESET),
                     "no volume given, or unknown flags");
        Policy p;
        if (!ParsePolicy(pshSet, &p, kModule)) return -1;
        std::string copy;
        const int rc =
            Apply(szVolName,
                  Change{pshSet, nullptr, (iFlags & KAVI_SNAP_POLICY_RESET) != 0, true, &copy});
        if (szCopy && cbCopy > 0) snprintf(szCopy, cbCopy, "%s", copy.c_str());
        return rc;
    });
}

}  // extern "C"
