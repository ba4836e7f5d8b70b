// SPDX-License-Identifier: LGPL-2.1-or-later
// What a replication target deleted by its own policy (see replica_deleted.h).
#include "replica_deleted.h"

#include <errno.h>
#include <fcntl.h>
#include <kavicore.h>
#include <kavilayout.h>
#include <kavivolumesnapshot.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <kavicore.hpp>

#include "replica_util.h"

namespace kavi::policy::replica {
namespace {

constexpr char kModule[] = "replica_deleted";
constexpr off_t kFileMax = 1 << 20;

// The final 0 asks only for a snapshot directory that already exists. RememberDeleted treats false
// as a failure, while DeletedUuids treats it as an empty record.
bool PathOf(const char *vol, std::string *path) {
    char dir[PATH_MAX];
    if (KAVIVolumeSnapGetOrCreateSnapDir(vol, dir, sizeof(dir), 0) != 1) return false;
    *path =
        std::string(dir) + "/" + kavi::storage::LayoutName(KAVI_LAYOUT_REPLICA_DELETED_FILE, vol);
    return true;
}

// The file's text ("" when absent); false when it is no trusted regular file (reported).
bool ReadText(const std::string &path, std::string *text) {
    // O_NOFOLLOW makes the open fail on a symbolic link, and O_NONBLOCK keeps a FIFO at this path
    // from blocking the open until a writer appears, so the type check below can refuse it.
    kavi::core::Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) {
        if (errno == ENOENT) return true;
        Fail(ERR_UNTRUSTED, kModule, __LINE__, "refused %s: %s", path.c_str(), strerror(errno));
        return false;
    }
    struct stat st;
    // Checking the open descriptor, not the path, ties the verdict to the very file that is read
    // next. The mask 022 covers group and other write: 0644 passes, 0664 is refused.
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        (st.st_uid != 0 && st.st_uid != geteuid()) || (st.st_mode & 022) != 0 ||
        st.st_size > kFileMax) {
        Fail(ERR_UNTRUSTED, kModule, __LINE__,
             "Refused untrusted %s (not a regular file of root's that only it may write, or "
             "larger than 1 MiB); left in place",
             path.c_str());
        return false;
    }
    text->assign(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    if (!ReadFull(fd.get(), text->data(), text->size(), &got)) return false;
    // Drops the zero padding if fewer bytes arrived than fstat reported.
    text->resize(got);
    return true;
}

// Splits each line at its first space and skips lines that fail either name check, so the next
// rewrite by RememberDeleted drops them. A last line without a newline still counts.
void Parse(const std::string &text, std::vector<std::pair<std::string, std::string>> *out) {
    for (size_t at = 0; at < text.size();) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        const std::string line = text.substr(at, nl - at);
        at = nl + 1;
        const size_t sp = line.find(' ');
        if (sp != std::string::npos && SafeUuid(line.substr(0, sp)) &&
            SafeSnapshotName(line.substr(sp + 1)))
            out->emplace_back(line.substr(0, sp), line.substr(sp + 1));
    }
}

}  // namespace

// Reading, merging and replacing all happen under one exclusive lock, so concurrent calls cannot
// lose each other's entries.
bool RememberDeleted(const char *vol,
                     const std::vector<std::pair<std::string, std::string>> &gone) {
    if (gone.empty()) return true;
    std::string path;
    if (!PathOf(vol, &path) || KAVIVolumeSnapCreateRunLockVolumeSnapDir() != 1) return false;
    const std::string lockPath = kavi::storage::LayoutPath(KAVI_LAYOUT_REPLICA_DELETED_LOCK, vol);
    kavi::core::FileLock lock;
    if (!lock.take(lockPath.c_str(), true, 10)) return false;
    std::string text;
    std::vector<std::pair<std::string, std::string>> all;
    bool ok = ReadText(path, &text);
    if (ok) {
        Parse(text, &all);
        auto added = gone;  // oldest first, as names sort
        // Only the new pairs are sorted; stored ones keep their file order, so position stands for
        // age.
        std::sort(added.begin(), added.end(),
                  [](const auto &a, const auto &b) { return a.second < b.second; });
        all.insert(all.end(), added.begin(), added.end());
        // Trims from the front: 9,998 stored plus 5 new pairs make 10,003, so the first 3 go.
        if (all.size() > kDeletedMax) all.erase(all.begin(), all.end() - kDeletedMax);
        text.clear();
        for (const auto &[uuid, name] : all) text += uuid + " " + name + "\n";
        struct stat st = {};
        // This mode and owner are what ReadText accepts on the next read.
        st.st_mode = S_IFREG | 0644;
        st.st_uid = geteuid();
        st.st_gid = getegid();
        ok = KAVCFileReplace(path.c_str(), text.data(), text.size(), &st, nullptr) >= 0;
        if (!ok) Fail(kCodeBelow, kModule, __LINE__, "cannot write %s", path.c_str());
    }
    return ok;
}

bool DeletedUuids(const char *vol, std::map<std::string, std::string> *out) {
    std::string path, text;
    if (!PathOf(vol, &path)) return true;  // no snapshot directory: nothing deleted
    if (!ReadText(path, &text)) return false;
    std::vector<std::pair<std::string, std::string>> all;
    Parse(text, &all);
    // Repeated UUIDs can stand in the file; the later line wins.
    for (const auto &[uuid, name] : all) (*out)[uuid] = name;
    return true;
}

}  // namespace kavi::policy::replica
