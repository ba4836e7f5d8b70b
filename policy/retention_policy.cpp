// SPDX-License-Identifier: LGPL-2.1-or-later
// Retention policies: the keys and their values, and the policy file of a volume.
//
// The file is "/VOL/@volumesnap/@VOL.policy", a section file of the core platform holding
// one section "policy". It lives with the snapshots so it moves with the disks; it is a
// regular file, so nothing that looks for snapshot subvolumes takes it for one. Every change
// is one read-modify-write of the platform (atomic and durable replace) under the volume's
// metadata lock taken for writing; readers take it for reading. A file whose lines are not
// all a head, a key line, a comment or empty, or that does not end in a newline, or holds an
// unknown key or a bad value, is damaged: it is reported, never repaired or replaced, and
// no prune runs on it.
#include <errno.h>
#include <fcntl.h>
#include <kavivolumesnapshot.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <kavicore.hpp>

#include "retention.h"

namespace kavi::policy {
namespace {

constexpr char kModule[] = "retention_policy";
constexpr char kSection[] = "policy";
constexpr long kMostCount = 1000000;
constexpr long long kMostSeconds = 100LL * 366 * 86400;  // a century is beyond any retention
constexpr size_t kMostFileBytes = 64 * 1024;

constexpr const char *kPeriodKeys[] = {"keep-hourly", "keep-daily", "keep-weekly", "keep-monthly",
                                       "keep-yearly"};
constexpr const char *kPeriodReasons[] = {"hourly", "daily", "weekly", "monthly", "yearly"};

bool ParseCount(const char *v, long *out) {
    if (*v == '\0') return false;
    long n = 0;
    for (const char *p = v; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        n = n * 10 + (*p - '0');
        if (n > kMostCount) return false;
    }
    *out = n;
    return true;
}

bool ParseDuration(const char *v, long long *out) {
    const size_t len = strlen(v);
    if (len < 2) return false;
    long long unit;
    switch (v[len - 1]) {
        case 'm':
            unit = 60;
            break;
        case 'h':
            unit = 3600;
            break;
        case 'd':
            unit = 86400;
            break;
        case 'w':
            unit = 7 * 86400;
            break;
        default:
            return false;
    }
    long long n = 0;
    for (size_t i = 0; i + 1 < len; ++i) {
        if (v[i] < '0' || v[i] > '9') return false;
        n = n * 10 + (v[i] - '0');
        if (n * unit > kMostSeconds) return false;
    }
    if (n == 0) return false;
    *out = n * unit;
    return true;
}

// Checks one key and value into *p; false with the sentence set.
bool ParseOne(const char *key, const char *value, Policy *p, const char *module) {
    long count = 0;
    auto bad = [&](const char *what) {
        return Refuse(ERR_BAD_ARGUMENT, module, __LINE__,
                      std::string(key) + ": " + what + ": '" + value + "'");
    };
    if (strcmp(key, "keep-last") == 0) {
        if (!ParseCount(value, &count)) return bad("not a number from 0 to 1000000");
        p->keepLast = count;
        return true;
    }
    for (int i = 0; i < Policy::kPeriods; ++i) {
        if (strcmp(key, kPeriodKeys[i]) != 0) continue;
        if (!ParseCount(value, &count)) return bad("not a number from 0 to 1000000");
        p->keepPeriod[i] = count;
        return true;
    }
    long long secs = 0;
    if (strcmp(key, "keep-within") == 0 || strcmp(key, "min-age") == 0) {
        if (!ParseDuration(value, &secs))
            return bad("not a duration such as 90m, 36h, 14d or 8w (at most a century)");
        if (key[0] == 'k') {
            p->keepWithin = secs;
            p->keepWithinText = value;
        } else {
            p->minAge = secs;
        }
        return true;
    }
    return Refuse(ERR_BAD_ARGUMENT, module, __LINE__,
                  std::string(key) +
                      ": unknown key (keys: keep-last, keep-hourly, keep-daily, "
                      "keep-weekly, keep-monthly, keep-yearly, keep-within, "
                      "min-age)");
}

bool Damaged(const std::string &path, const std::string &what) {
    return Refuse(ERR_READ_FAILED, kModule, __LINE__,
                  "policy file " + path + " is damaged: " + what);
}

// The structure of the policy file, checked on its bytes: the platform's reader keeps any
// line, so a torn or overwritten file would otherwise read as a smaller policy, and a
// smaller policy deletes more.
bool CheckFileText(const std::string &path, const std::string &text) {
    if (text.find('\0') != std::string::npos) return Damaged(path, "it holds a NUL byte");
    if (!text.empty() && text.back() != '\n') return Damaged(path, "its last line is cut off");
    const std::string head = std::string("[") + kSection + "]";
    int heads = 0;
    size_t lineNo = 0;
    for (size_t at = 0; at < text.size();) {
        const size_t nl = text.find('\n', at);
        const std::string line = text.substr(at, nl - at);
        at = nl + 1;
        ++lineNo;
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line == head && ++heads == 1) continue;
        if (line != head && heads == 1 && line[0] != '[' && line.find('=') != std::string::npos)
            continue;
        return Damaged(path, "line " + std::to_string(lineNo) + " is '" + line + "'");
    }
    return true;
}

// Reads the file's bytes (at most kMostFileBytes); 1 read, 0 absent, -1 failure (reported).
int ReadPolicyFile(const std::string &path, std::string *text) {
    kavi::Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) {
        if (errno == ENOENT) return 0;
        if (errno == ELOOP)
            return Failure(ERR_NOT_REGULAR_FILE, kModule, __LINE__,
                           "policy file " + path + " is a symbolic link");
        return Failure(ERR_READ_FAILED, kModule, __LINE__,
                       "policy file " + path + ": " + strerror(errno));
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return Failure(ERR_NOT_REGULAR_FILE, kModule, __LINE__,
                       "policy file " + path + " is not a regular file");
    // Another user's file, or one others may write, could plant a policy that deletes more:
    // it is refused and left as it is, read and written by nobody here.
    if ((st.st_uid != 0 && st.st_uid != geteuid()) || (st.st_mode & 022) != 0) {
        char who[64];
        snprintf(who, sizeof(who), "owner %u, mode %04o", static_cast<unsigned>(st.st_uid),
                 static_cast<unsigned>(st.st_mode & 07777));
        return Failure(ERR_UNTRUSTED, kModule, __LINE__,
                       "policy file " + path + " is untrusted (" + who +
                           "): only root or this user may own it and nobody else write it; "
                           "left in place");
    }
    if (static_cast<size_t>(st.st_size) > kMostFileBytes)
        return Damaged(path, "larger than 64 KiB") ? 0 : -1;
    text->assign(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < text->size()) {
        const ssize_t n = read(fd.get(), &(*text)[got], text->size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    if (got != text->size())
        return Failure(ERR_READ_FAILED, kModule, __LINE__, "policy file " + path + ": short read");
    return 1;
}

// Reads and checks the stored policy into *hash under the (held) lock; false on failure.
bool ReadChecked(const std::string &path, KAVCSzHash **hash, Policy *policy) {
    std::string text;
    const int r = ReadPolicyFile(path, &text);
    if (r < 0 || (r == 1 && !CheckFileText(path, text))) return false;
    if (r == 0) return true;
    if (KAVCFileGetSection(path.c_str(), kSection, hash) < 0)
        return RefuseLast(kModule, __LINE__, "policy file " + path + " cannot be read");
    Policy scratch;
    if (!ParsePolicy(*hash, policy ? policy : &scratch, kModule)) {
        const std::string why = KAVISnapPolicyErrText();
        return Damaged(path, why);
    }
    return true;
}

// Creates an empty policy file with a fixed mode (the platform's writers keep the mode of the
// file they replace, and would create a new one under the umask).
bool CreateEmpty(const std::string &path) {
    kavi::Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd && errno == EEXIST) return true;
    if (!fd || fchmod(fd.get(), 0644) != 0 || fsync(fd.get()) != 0)
        return Refuse(ERR_CREATE_FAILED, kModule, __LINE__,
                      "policy file " + path + " cannot be created: " + strerror(errno));
    return true;
}

struct Edit {
    const KAVCSzHash *set;
    const KAVCSzList *clear;
};

int ApplyEdit(KAVCSzHash **hash, void *ctx) {
    const Edit *e = static_cast<const Edit *>(ctx);
    kavi::List keys(KAVCSzListAlloc(16));
    if (!keys) return -1;
    if (e->set && KAVCSzHashEnumKey(e->set, keys.address()) < 0) return -1;
    for (const std::string &k : kavi::Items(keys.get()))
        if (KAVCSzHashSetValue(hash, k.c_str(), KAVCSzHashGetValue(e->set, k.c_str())) < 0)
            return -1;
    for (const std::string &k : kavi::Items(e->clear))
        if (KAVCSzHashGetValue(*hash, k.c_str())) KAVCSzHashRemoveKey(*hash, k.c_str());
    return 0;
}

// One change of the stored policy; the edit was checked by the caller.
int Update(const char *volume, const Edit &edit) {
    if (KAVIVolumeSnapCheckSupport(volume, nullptr) < 0)
        return FailureLast(kModule, __LINE__,
                           std::string("volume ") + volume + " does not exist or is not btrfs");
    std::string path;
    if (!PolicyPath(volume, true, &path)) return -1;
    MetaLock lock(volume, true);
    if (!lock.held())
        return FailureLast(kModule, __LINE__, std::string("volume ") + volume + ": no lock");
    kavi::Hash current(KAVCSzHashAlloc(16));
    if (!current) return Failure(ERR_OUT_OF_MEMORY, kModule, __LINE__, "out of memory");
    // A damaged file is left for a person to look at, not overwritten.
    if (!ReadChecked(path, current.address(), nullptr) || !CreateEmpty(path)) return -1;
    const int r = KAVCFileUpdateSection(path.c_str(), kSection, ApplyEdit,
                                        const_cast<Edit *>(&edit), nullptr);
    if (r < 0) return FailureLast(kModule, __LINE__, "policy file " + path + " not written");
    return 0;
}

}  // namespace

bool Policy::HasKeepRule() const {
    if (keepLast >= 0 || keepWithin >= 0) return true;
    for (long n : keepPeriod)
        if (n >= 0) return true;
    return false;
}

const char *PeriodKey(int period) { return kPeriodKeys[period]; }
const char *PeriodReason(int period) { return kPeriodReasons[period]; }

bool ParsePolicy(const KAVCSzHash *hash, Policy *out, const char *module) {
    *out = Policy{};
    if (!hash) return true;
    kavi::List keys(KAVCSzListAlloc(16));
    if (!keys || KAVCSzHashEnumKey(hash, keys.address()) < 0)
        return Refuse(ERR_OUT_OF_MEMORY, module, __LINE__, "out of memory");
    for (const std::string &k : kavi::Items(keys.get())) {
        const char *v = KAVCSzHashGetValue(hash, k.c_str());
        if (!ParseOne(k.c_str(), v ? v : "", out, module)) return false;
    }
    return true;
}

bool PolicyPath(const char *volume, bool create, std::string *path) {
    char dir[PATH_MAX];
    KAVCErrSetEx(0, "", 0);
    if (KAVIVolumeSnapGetOrCreateSnapDir(volume, dir, sizeof(dir), create ? 1 : 0) != 1) {
        // An untrusted snapshot directory is no absent policy: nothing may be pruned by it.
        if (!create && KAVCErrGet() != ERR_UNTRUSTED) {
            path->clear();  // no snapshot directory: no policy
            return true;
        }
        return RefuseLast(kModule, __LINE__,
                          std::string("volume ") + volume +
                              (KAVCErrGet() == ERR_UNTRUSTED
                                   ? ": the snapshot directory is untrusted (see the system log)"
                                   : ": no snapshot directory"));
    }
    *path = std::string(dir) + "/@" + volume + ".policy";
    return true;
}

// Reads the policy (empty when the volume has none) for the prune.
bool ReadPolicy(const char *volume, Policy *policy, KAVCSzHash **hash) {
    if (KAVIVolumeSnapCheckSupport(volume, nullptr) < 0)
        return RefuseLast(kModule, __LINE__,
                          std::string("volume ") + volume + " does not exist or is not btrfs");
    std::string path;
    if (!PolicyPath(volume, false, &path)) return false;
    *policy = Policy{};
    if (path.empty()) return true;
    MetaLock lock(volume, false);
    if (!lock.held())
        return RefuseLast(kModule, __LINE__, std::string("volume ") + volume + ": no lock");
    return ReadChecked(path, hash, policy);
}

}  // namespace kavi::policy

using namespace kavi::policy;

extern "C" {

int KAVISnapPolicyCheck(const KAVCSzHash *pshPolicy) {
    ClearErrText();
    if (!pshPolicy) return Failure(ERR_BAD_ARGUMENT, kModule, __LINE__, "no policy given");
    Policy p;
    return ParsePolicy(pshPolicy, &p, kModule) ? 0 : -1;
}

int KAVISnapPolicyGet(const char *szVolName, KAVCSzHash **ppshPolicy) {
    ClearErrText();
    if (!szVolName || !ppshPolicy || !*ppshPolicy)
        return Failure(ERR_BAD_ARGUMENT, kModule, __LINE__, "no volume or no hash given");
    Policy p;
    return ReadPolicy(szVolName, &p, ppshPolicy) ? 0 : -1;
}

int KAVISnapPolicySet(const char *szVolName, const KAVCSzHash *pshSet) {
    ClearErrText();
    if (!szVolName || !pshSet)
        return Failure(ERR_BAD_ARGUMENT, kModule, __LINE__, "no volume or no keys given");
    Policy p;
    if (!ParsePolicy(pshSet, &p, kModule)) return -1;
    return Update(szVolName, Edit{pshSet, nullptr});
}

int KAVISnapPolicyClear(const char *szVolName, const KAVCSzList *pListKeys) {
    ClearErrText();
    if (!szVolName || !pListKeys)
        return Failure(ERR_BAD_ARGUMENT, kModule, __LINE__, "no volume or no keys given");
    // A name that is no key is a typo: refusing it keeps the user from believing it cleared.
    kavi::Hash probe(KAVCSzHashAlloc(16));
    if (!probe) return Failure(ERR_OUT_OF_MEMORY, kModule, __LINE__, "out of memory");
    for (const std::string &k : kavi::Items(pListKeys)) {
        const char *sample = k == "keep-within" || k == "min-age" ? "1d" : "1";
        if (KAVCSzHashSetValue(probe.address(), k.c_str(), sample) < 0)
            return Failure(ERR_BAD_ARGUMENT, kModule, __LINE__, "'" + k + "': not a key");
    }
    Policy p;
    if (!ParsePolicy(probe.get(), &p, kModule)) return -1;
    return Update(szVolName, Edit{nullptr, pListKeys});
}

}  // extern "C"
