// SPDX-License-Identifier: LGPL-2.1-or-later
// The audit of the volume's own files in its snapshot directory: the metadata file read
// line by line as the platform's section reader would (what it cannot read, and sections
// whose name came before, which readers never see), and the policy file read through the
// policy calls. The repair of the metadata file's damage.
//
// Invariants: the metadata file is read with the metadata lock held (the audit's read hold,
// the repair's write hold), never through a link, and never more than kReadMax bytes. The
// repair writes a copy of the file beside it before it rewrites it, and both writes go
// through the platform's atomic replacement: the original bytes are never lost.
#include <errno.h>
#include <fcntl.h>
#include <kavilayout.h>
#include <kavistorage.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <kavicore.hpp>
#include <map>

#include "audit.h"

namespace kavi::policy::audit {

namespace {

constexpr char kModule[] = "policy_audit";

constexpr size_t kReadMax = 64u << 20;
constexpr size_t kExcerptMax = 40;

// One damaged stretch of the file: its finding and the bytes a repair drops.
struct Damage {
    size_t line;
    const char *kind;
    std::string note;
    size_t begin, end;
};

std::string Excerpt(const std::string &line) {
    std::string text = line.substr(0, kExcerptMax);
    for (char &c : text)
        if (c == '\0') c = ' ';
    return "'" + text + (line.size() > kExcerptMax ? "...'" : "'");
}

// Why a line (without its line end) cannot be read; "" when it can.
std::string Unreadable(const std::string &line, bool inSection, bool cut) {
    if (line.find('\0') != std::string::npos) return "holds a NUL byte: " + Excerpt(line);
    if (cut) return "the file ends inside this line (cut short?): " + Excerpt(line);
    const size_t eq = line.find('=');
    if (eq != std::string::npos && eq > 0)
        return inSection ? "" : "a key line before the first section: " + Excerpt(line);
    return "neither a section head, a key line nor a comment: " + Excerpt(line);
}

std::string HeadName(const std::string &line) {
    const size_t open = line.find('['), close = line.rfind(']');
    if (open == std::string::npos || close == std::string::npos || close <= open) return line;
    return line.substr(open + 1, close - open - 1);
}

// The damage of a metadata file's bytes: a pure reading of them.
std::vector<Damage> Scan(const std::string &bytes) {
    std::vector<Damage> out;
    std::map<std::string, size_t> firstHead;
    bool inSection = false;
    Damage *repeated = nullptr;  // the repeated section running now
    size_t lineNo = 0;
    for (size_t at = 0; at < bytes.size();) {
        const size_t nl = bytes.find('\n', at);
        const bool cut = nl == std::string::npos;
        const size_t end = cut ? bytes.size() : nl + 1;
        const std::string line = bytes.substr(at, (cut ? end : nl) - at);
        ++lineNo;
        if (!line.empty() && line[0] != '#' && line[0] != ';' && !cut &&
            line.find('\0') == std::string::npos && KAVCIFileIsSection(&bytes[at], end - at)) {
            inSection = true;
            repeated = nullptr;
            const std::string name = HeadName(line);
            auto [it, fresh] = firstHead.emplace(name, lineNo);
            if (!fresh) {
                out.push_back({lineNo, KAVI_AUDIT_METADATA_DUPLICATE,
                               "section [" + name + "] again (first at line " +
                                   std::to_string(it->second) + "); readers see only the first",
                               at, end});
                repeated = &out.back();
            }
        } else if (repeated) {
            repeated->end = end;  // the whole repeated section goes with its head
        } else if (!line.empty() && line[0] != '#' && line[0] != ';') {
            const std::string why = Unreadable(line, inSection, cut);
            if (!why.empty()) out.push_back({lineNo, KAVI_AUDIT_METADATA_UNREADABLE, why, at, end});
        }
        at = end;
    }
    return out;
}

// The metadata file's path; false when the volume has none (not an error).
bool MetaPath(const char *szVolName, std::string *pPath) {
    char path[KAVI_VOLUME_PATH_MAX];
    if (VolumeSnapMetaGetOrCreateFile(szVolName, path, sizeof(path), 0) != 1) return false;
    *pPath = path;
    return true;
}

// The whole file, never through a link; false (error state set) when it cannot be read.
bool ReadWhole(const std::string &path, std::string *pBytes, struct stat *pStat) {
    kavi::core::Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0 || fstat(fd.get(), pStat) != 0 || !S_ISREG(pStat->st_mode))
        return Fail(ERR_READ_FAILED, kModule, __LINE__, "cannot read %s as a regular file: %m",
                    path.c_str());
    if (static_cast<size_t>(pStat->st_size) > kReadMax)
        return Fail(ERR_OUT_OF_RANGE, kModule, __LINE__, "%s is too large to read (%lld bytes)",
                    path.c_str(), static_cast<long long>(pStat->st_size));
    pBytes->resize(static_cast<size_t>(pStat->st_size));
    size_t got = 0;
    while (got < pBytes->size()) {
        const ssize_t n = read(fd.get(), pBytes->data() + got, pBytes->size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    pBytes->resize(got);
    return true;
}

std::string LineName(const char *szVolName, size_t line) {
    return kavi::storage::LayoutName(KAVI_LAYOUT_META_FILE, szVolName) + ":" + std::to_string(line);
}

std::string CopyPath(const std::string &metaPath) {
    char stamp[32] = "";
    const time_t now = time(nullptr);
    struct tm tm;
    if (gmtime_r(&now, &tm)) strftime(stamp, sizeof(stamp), "%Y%m%dT%H%M%SZ", &tm);
    return metaPath + ".damaged-" + stamp + "-" + std::to_string(getpid());
}

}  // namespace

bool OwnFileName(const char *szVolName, const std::string &entry) {
    using kavi::storage::LayoutName;
    const std::string meta = LayoutName(KAVI_LAYOUT_META_FILE, szVolName);
    const std::string policy = LayoutName(KAVI_LAYOUT_POLICY_FILE, szVolName);
    // What the volume's own policy deleted of its received snapshots (replica_deleted.h).
    const std::string deleted = LayoutName(KAVI_LAYOUT_REPLICA_DELETED_FILE, szVolName);
    return entry == meta || entry == policy || entry == deleted ||
           entry.rfind(meta + ".", 0) == 0 || entry.rfind(policy + ".", 0) == 0 ||
           entry.rfind(deleted + ".", 0) == 0;
}

bool MetadataFindings(const char *szVolName, std::vector<Finding> *pFindings) {
    std::string path, bytes;
    if (!MetaPath(szVolName, &path)) return true;
    struct stat st;
    if (!ReadWhole(path, &bytes, &st)) return false;
    for (const Damage &d : Scan(bytes))
        pFindings->push_back({LineName(szVolName, d.line), d.kind,
                              "line " + std::to_string(d.line) + ": " + d.note});
    return true;
}

void PolicyFindings(const char *szVolName, std::vector<Finding> *pFindings) {
    const std::string name = kavi::storage::LayoutName(KAVI_LAYOUT_POLICY_FILE, szVolName);
    struct stat st;
    if (lstat(kavi::storage::LayoutPath(KAVI_LAYOUT_POLICY_FILE, szVolName).c_str(), &st) != 0)
        return;
    kavi::core::Hash policy(KAVCSzHashAlloc(16));
    if (policy && KAVISnapPolicyGet(szVolName, policy.address()) >= 0) return;
    const char *why = KAVISnapPolicyErrText();
    pFindings->push_back(
        {name, KAVI_AUDIT_POLICY_UNREADABLE,
         (why && *why ? why : "cannot be read") +
             std::string(
                 " (kavisnap policy VOLUME --reset or KEY=VALUE replaces it, keeping a copy)")});
}

bool RewriteDamagedMetadata(const char *szVolName) {
    kavi::core::MetaLock lock(KAVIVolumeSnapLockMetaFile, kModule, szVolName, true, __LINE__);
    if (!lock.held())
        return Fail(kCodeBelow, kModule, __LINE__, "volume %s: cannot take its metadata lock",
                    szVolName);
    std::string path, bytes;
    struct stat st;
    if (!MetaPath(szVolName, &path)) return true;  // gone meanwhile: nothing left to mend
    if (!ReadWhole(path, &bytes, &st)) return false;
    const std::vector<Damage> damage = Scan(bytes);
    if (damage.empty()) return true;
    const std::string copy = CopyPath(path);
    if (KAVCFileReplace(copy.c_str(), bytes.data(), bytes.size(), &st, nullptr) < 0) return false;
    std::string kept;
    size_t from = 0;
    for (const Damage &d : damage) {
        kept.append(bytes, from, d.begin - from);
        from = d.end;
    }
    kept.append(bytes, from, std::string::npos);
    if (KAVCFileReplace(path.c_str(), kept.data(), kept.size(), &st, nullptr) < 0) return false;
    syslog(LOG_NOTICE,
           "kavisnap-audit: volume %s: metadata file rewritten without %zu damaged stretch(es); "
           "the damaged file is kept as %s",
           szVolName, damage.size(), copy.c_str());
    return true;
}

}  // namespace kavi::policy::audit
