// Batch deletion of snapshots.
//
// KAVIVolumeSnapDelete refuses every snapshot on which a delete lock is held and hands the
// others, as one batch, to the removal pass. The pass is the one place where the library
// reads and writes the metadata file itself: under the volume's metadata lock, held for
// writing from its first access to the file until every snapshot of the batch is decided,
// it copies the file without the batch's sections into a temporary file beside it, makes
// the copy durable, renames it over the original, syncs the directory and then has the
// subvolumes destroyed by one run of the btrfs tool.
//
// Invariants a caller may rely on:
//  - Until the rename the metadata file is never written: any failure before it leaves the
//    file byte for byte as it was and no temporary file behind, and no subvolume is touched.
//  - Bytes outside the removed sections are copied unchanged (comments inside a removed
//    section included), and the new file keeps the old owner, group and mode.
//  - A position is reported deleted (0) only when its section left the file and its
//    subvolume is confirmed gone from the snapshot directory. The section leaves the file
//    before the removal command runs: a pass killed during the command leaves the
//    subvolume in the snapshot directory under its own name without a record, which the
//    consistency audit finds and adopts; a later pass logs it and leaves it alone. A
//    subvolume that survives both the removal command and the parking fallback gets its
//    section back, so no snapshot is left without its record by a failed removal.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <kavicore.h>
#include <kavistorage.h>
#include <kavivolumesnapshot.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "snapshot_common.h"

namespace snapshot {
// Defined with the delete locks (snapshot_delete_lock.cpp).
int SysLockSectionNames(const char *szVolName, KAVCSzList **ppNames);
// Takes the volume's system lock, logged when it cannot be had: 1 held, 0 not.
int SysLockTake(const char *szVolName, int blWrite, int *pHandle);
}  // namespace snapshot

namespace {

constexpr char kModule[] = "snapshot_delete";
constexpr size_t kPathMax = 4096;
constexpr size_t kValueMax = 1024;
constexpr int kListInitial = 1024;
constexpr char kStateFound[] = "true";
constexpr char kStateMissing[] = "false";

using snapshot::File;

// The line reader's buffer, grown by getdelim and freed once.
struct LineBuffer {
    char *szLine = nullptr;
    size_t cbAlloc = 0;
    ~LineBuffer() { free(szLine); }
};

// The temporary copy of the metadata file. Unless commit() renamed it into place, it is
// closed and removed on scope exit, so no failing path leaves it behind.
class TempCopy {
  public:
    ~TempCopy() {
        if (pStream_) {
            fclose(pStream_);
        } else if (fd_ >= 0) {
            close(fd_);
        }
        if (blLinked_) unlink(szPath_);
    }
    TempCopy() = default;
    TempCopy(const TempCopy &) = delete;
    TempCopy &operator=(const TempCopy &) = delete;

    const char *path() const { return szPath_; }
    FILE *stream() const { return pStream_; }

    // "<metadata path>.XXXXXX", created 0600 and close-on-exec. False with errno on failure.
    bool create(const char *szMetaPath) {
        int n = snprintf(szPath_, sizeof(szPath_), "%s.XXXXXX", szMetaPath);
        if (n < 0 || static_cast<size_t>(n) >= sizeof(szPath_)) {
            errno = ENAMETOOLONG;
            return false;
        }
        fd_ = mkostemp(szPath_, O_CLOEXEC);
        if (fd_ < 0) return false;
        blLinked_ = true;
        return true;
    }
    bool open() {
        pStream_ = fdopen(fd_, "w");
        return pStream_ != nullptr;
    }
    // Closes the stream; the file stays linked until renamed or destroyed.
    bool closeStream() {
        FILE *pStream = pStream_;
        pStream_ = nullptr;
        fd_ = -1;
        return fclose(pStream) == 0;
    }
    bool renameOnto(const char *szTarget) {
        if (rename(szPath_, szTarget) != 0) return false;
        blLinked_ = false;
        return true;
    }

  private:
    char szPath_[kPathMax] = {};
    int fd_ = -1;
    FILE *pStream_ = nullptr;
    bool blLinked_ = false;
};

// The "hide" value of every position whose section holds one, read with one hold of the
// metadata lock and one read of the file instead of one of each per position. Only what was
// read is marked known; every other position (a name that cannot be one, no section, no
// file...) is read the ordinary way afterwards, which also reports its failure as usual.
void ReadHideValues(const char *szVolName, const KAVCSzList *pListSnap, std::vector<bool> &known,
                    std::vector<bool> &hidden) {
    char szPath[kPathMax];
    if (VolumeSnapMetaGetOrCreateFile(szVolName, szPath, sizeof(szPath), 0) != 1) return;
    snapshot::HashHolder values(KAVCSzHashAlloc(kListInitial));
    if (!values) return;
    {
        snapshot::MetaLock lock(kModule, szVolName);
        if (lock.acquire(false, __LINE__) < 0) return;
        if (KAVCFileGetSectionsValue(szPath, pListSnap, "hide", values.address()) < 0) return;
    }
    for (int i = 0; i < pListSnap->nItem; ++i) {
        const char *szName = KAVCSzListGet(pListSnap, i);
        if (!snapshot::IsSafeName(szName)) continue;
        const char *szValue = KAVCSzHashGetValue(values.get(), szName);
        if (!szValue) continue;
        known[static_cast<size_t>(i)] = true;
        hidden[static_cast<size_t>(i)] = strcmp(szValue, "true") == 0;
    }
}

int SetItem(KAVCMResult *pResult, int i, int iCode) {
    if (KAVCMResultSetCoreError(pResult, i, iCode) != 0) {
        SNAP_LOG("KAVCMResultSetCoreError failed.");
        return -1;
    }
    return 0;
}

// A rename is durable only once the directory entry is: without this sync a power loss may
// bring back the old file with the sections of snapshots whose subvolumes are destroyed.
void SyncParentDir(const char *szPath) {
    char szDir[kPathMax];
    snapshot::FormatInto(szDir, sizeof(szDir), "%s", szPath);
    char *pSlash = strrchr(szDir, '/');
    if (!pSlash) return;
    if (pSlash == szDir)
        pSlash[1] = '\0';
    else
        *pSlash = '\0';
    snapshot::Fd dir(open(szDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0 || fsync(dir.get()) != 0) {
        SNAP_LOG("Failed to fsync metadata directory [%s] errno:%d", szDir, errno);
    }
}

// The lines each found section had in the file (its head and comments excepted), kept in
// case its subvolume survives the removal.
using RemovedLines = std::unordered_map<std::string, std::string>;

// The removal left this snapshot's subvolume in place: its section goes back into the file,
// so that the snapshot keeps its record and can be listed and deleted again. Lines that
// are no attribute line are not carried back.
void RestoreSection(const char *szMetaPath, const char *szName, std::string_view lines) {
    snapshot::HashHolder attrs(KAVCSzHashAlloc(kListInitial));
    bool blBuilt = static_cast<bool>(attrs);
    while (blBuilt && !lines.empty()) {
        size_t end = lines.find('\n');
        std::string_view text = lines.substr(0, end);
        lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 1);
        const size_t eq = text.find('=');
        if (eq == 0 || eq == std::string_view::npos) continue;
        const std::string key(text.substr(0, eq)), value(text.substr(eq + 1));
        blBuilt = KAVCSzHashSetValue(attrs.address(), key.c_str(), value.c_str()) >= 0;
    }
    if (!blBuilt || KAVCFileAddSection(szMetaPath, szName, attrs.get(), nullptr) <= 0) {
        SNAP_LOG_ERR("Failed to restore the section of snapshot [%s] in [%s]", szName,
                     szMetaPath);
        return;
    }
    SNAP_LOG("Restored the section of snapshot [%s]: its subvolume is still there", szName);
}

// Copies the metadata file into a temporary file without the sections of the batch names
// (pNames, unique and safe), records in the state hash and the found list the names whose
// section was seen with an existing subvolume, and replaces the file with the copy.
// 0 once the copy is in place; -1 with the original file untouched otherwise.
int RewriteMetaFile(const char *szVolName, const char *szMetaPath,
                    const std::vector<const char *> &names, snapshot::HashHolder &state,
                    snapshot::ListHolder &found, RemovedLines &removed) {
    File in(fopen(szMetaPath, "re"));
    if (!in) {
        SNAP_LOG("Failed open metadata file [%s] errno:%d", szMetaPath, errno);
        return -1;
    }
    struct stat st;
    if (fstat(fileno(in.get()), &st) != 0) {
        SNAP_LOG("Failed to stat intput file errno:%d", errno);
        return -1;
    }
    TempCopy tmp;
    if (!tmp.create(szMetaPath)) {
        SNAP_LOG("Failed create tmp file [%s] errno:%d", tmp.path(), errno);
        return -1;
    }
    if (!tmp.open()) {
        SNAP_LOG("Failed open tmp file [%s] errno:%d", tmp.path(), errno);
        return -1;
    }

    // A head is looked up by the text between its brackets and then confirmed by the
    // platform's match: one comparison per head, not one per head and batch name.
    std::unordered_map<std::string_view, const char *> byName;
    byName.reserve(names.size());
    for (const char *szName : names) byName.emplace(szName, szName);

    char szScratch[kPathMax];
    LineBuffer line;
    bool blDropping = false;
    std::string *pKept = nullptr;  // where the dropped lines of a found section go
    ssize_t cbLine;
    while ((cbLine = getdelim(&line.szLine, &line.cbAlloc, '\n', in.get())) > 0) {
        const size_t cb = static_cast<size_t>(cbLine);
        bool blWrite;
        if (KAVCIFileIsSection(line.szLine, cb)) {
            std::string_view head(line.szLine, cb);
            if (head.back() == '\n') head.remove_suffix(1);
            const char *szMatch = nullptr;
            if (head.size() >= 2) {
                auto it = byName.find(head.substr(1, head.size() - 2));
                if (it != byName.end() && KAVCIFileMatchSection(line.szLine, cb, it->second) == 1) {
                    szMatch = it->second;
                }
            }
            pKept = nullptr;
            if (!szMatch) {
                blDropping = false;
                blWrite = true;
            } else {
                // The section leaves the file even when its subvolume is already gone.
                if (KAVIVolumeSnapGetSnapPath(szVolName, szMatch, szScratch, sizeof(szScratch)) ==
                    1) {
                    const char *szState = KAVCSzHashGetValue(state.get(), szMatch);
                    // One removal per name, even if a damaged file repeats its section.
                    if (!szState || strcmp(szState, kStateFound) != 0) {
                        if (KAVCSzListPush(found.address(), szMatch) < 0) {
                            SNAP_LOG_ERR("Failed to add snapshot [%s] in list.", szMatch);
                            return -1;
                        }
                        if (KAVCSzHashSetValue(state.address(), szMatch, kStateFound) < 0) {
                            SNAP_LOG_ERR("Failed to add snapshot in hash.");
                        }
                        pKept = &removed[szMatch];
                    }
                } else {
                    SNAP_LOG_ERR("Failed to check volume [%s] snapshot [%s] is subvol", szVolName,
                                 szMatch);
                }
                blDropping = true;
                blWrite = false;
            }
        } else {
            // Comments survive at their place even inside a removed section.
            blWrite = !blDropping || line.szLine[0] == '#' || line.szLine[0] == ';';
            if (!blWrite && pKept) pKept->append(line.szLine, cb);
        }
        if (blWrite && fwrite(line.szLine, 1, cb, tmp.stream()) != cb) {
            SNAP_LOG_ERR("Failed to write line in output file");
            return -1;
        }
    }
    if (!feof(in.get())) {
        SNAP_LOG("Failed to intput file eof errno:%d", errno);
        return -1;
    }

    // The copy reaches the disk, with the original's owner and mode, before it replaces it.
    if (fflush(tmp.stream()) != 0) {
        SNAP_LOG("Failed to fflush Output file errno:%d", errno);
        return -1;
    }
    const int fd = fileno(tmp.stream());
    if (fsync(fd) != 0 || fchown(fd, st.st_uid, st.st_gid) != 0 ||
        fchmod(fd, st.st_mode & 07777) != 0) {
        SNAP_LOG("Failed to fsync/chown/chmod Output file errno:%d", errno);
        return -1;
    }
    if (!tmp.closeStream()) {
        SNAP_LOG("Failed to close Output file errno:%d", errno);
        return -1;
    }
    if (!tmp.renameOnto(szMetaPath)) {
        SNAP_LOG("Failed to rename tmp file replace meta file errno:%d", errno);
        return -1;
    }
    SyncParentDir(szMetaPath);
    return 0;
}

// Copies of the metadata file ("META." and six characters) that a writer killed before its
// rename left beside it. Every writer of the file holds the metadata lock for writing, so
// while the pass holds it any such copy is a leftover: removing it keeps crashes from
// littering the snapshot directory. Nothing here changes the pass's outcome.
void SweepStaleCopies(const char *szMetaPath) {
    const char *szSlash = strrchr(szMetaPath, '/');
    if (!szSlash || szSlash == szMetaPath) return;
    const std::string dir(szMetaPath, static_cast<size_t>(szSlash - szMetaPath));
    const std::string_view base(szSlash + 1);
    std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(dir.c_str()), closedir);
    if (!d) return;
    std::vector<std::string> stale;
    while (const struct dirent *e = readdir(d.get())) {
        const std::string_view name(e->d_name);
        if (name.size() != base.size() + 7 || name.substr(0, base.size()) != base ||
            name[base.size()] != '.') {
            continue;
        }
        bool blCopy = true;
        for (char c : name.substr(base.size() + 1)) {
            blCopy = blCopy && isalnum(static_cast<unsigned char>(c));
        }
        if (blCopy) stale.emplace_back(name);
    }
    for (const std::string &name : stale) {
        struct stat st;
        if (fstatat(dirfd(d.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode)) {
            unlinkat(dirfd(d.get()), name.c_str(), 0);
        }
    }
}

// Removes a batch of snapshots in one pass; one item per batch position in *ppMResult:
// 0 deleted, ERR_SNAPSHOT_NOT_FOUND without section or subvolume, ERR_SYSTEM otherwise.
int VolumeSnapRemoveWithSnapList(const char *szVolName, const KAVCSzList *pListSnap,
                                 KAVCMResult **ppMResult) {
    SNAP_CHECK(nullptr != szVolName, "((void *)0) != szVolName");
    SNAP_CHECK(nullptr != pListSnap, "((void *)0) != pListSnap");
    SNAP_CHECK(nullptr != ppMResult, "NULL != ppMResult");

    const int nBatch = pListSnap->nItem;
    *ppMResult = KAVCMResultInit(*ppMResult, nBatch, ERR_SYSTEM);
    if (!*ppMResult) return -1;
    if (KAVIVolumeSnapCheckSupport(szVolName, nullptr) < 0) return -1;
    if (nBatch == 0) return 0;

    // Declared first so that it is released last, after every file of the pass is closed.
    snapshot::MetaLock lock(kModule, szVolName);
    if (lock.acquire(true, __LINE__) < 0) return -1;

    char szMetaPath[kPathMax];
    if (VolumeSnapMetaGetOrCreateFile(szVolName, szMetaPath, sizeof(szMetaPath), 0) != 1) {
        SNAP_LOG_ERR("Failed to access metadata file on volume [%s] ", szVolName);
        return -1;
    }
    SweepStaleCopies(szMetaPath);
    snapshot::HashHolder state(KAVCSzHashAlloc(kListInitial));
    if (!state) {
        SNAP_LOG("KAVCSzHashAlloc failed");
        return -1;
    }
    snapshot::ListHolder found(KAVCSzListAlloc(kListInitial));
    if (!found) {
        printf("KAVCSzListAlloc failed. [0x%04X %s:%d]\n", KAVCErrGet(), KAVCErrorGetFile(),
               KAVCErrorGetLine());
        return -1;
    }

    // Heads are matched against each distinct name once. A name that cannot be one path
    // component is never offered: it cannot be a snapshot of this volume and must not reach
    // a path lookup or the removal command, so it stays "not found".
    std::vector<const char *> names;
    names.reserve(static_cast<size_t>(nBatch));
    for (int i = 0; i < nBatch; ++i) {
        const char *szName = KAVCSzListGet(pListSnap, i);
        if (!snapshot::IsSafeName(szName) || KAVCSzHashGetValue(state.get(), szName)) continue;
        if (KAVCSzHashSetValue(state.address(), szName, kStateMissing) < 0) {
            SNAP_LOG_ERR("Failed to add snapshot in hash.");
            continue;
        }
        names.push_back(szName);
    }

    RemovedLines removed;
    if (RewriteMetaFile(szVolName, szMetaPath, names, state, found, removed) != 0) return -1;

    char szSnapDir[kPathMax];
    bool blRemoved = false;
    if (KAVIVolumeSnapGetOrCreateSnapDir(szVolName, szSnapDir, sizeof(szSnapDir), 0) != 1) {
        SNAP_LOG_ERR("Fail to get snapshot dir for volume %s. ", szVolName);
    } else if (VolumeBtrfsDeleteSubVolWithSubVolList(szSnapDir, found.get()) < 0) {
        const int iLine = __LINE__;
        snapshot::Report(kModule, iLine, true, "Faild to delete subvolumes.");
        KAVCErrSetEx(ERR_SYSTEM, kModule, iLine);
    } else {
        blRemoved = true;
    }
    if (!blRemoved) SNAP_LOG_ERR("Failed to delete snapshots in [%s]", szVolName);

    char szScratch[kPathMax];
    for (int i = 0; i < nBatch; ++i) {
        const char *szName = KAVCSzListGet(pListSnap, i);
        const char *szState =
            snapshot::IsSafeName(szName) ? KAVCSzHashGetValue(state.get(), szName) : nullptr;
        if (!szState || strcmp(szState, kStateFound) != 0) {
            SetItem(*ppMResult, i, ERR_SNAPSHOT_NOT_FOUND);
            // A subvolume without a record (a deletion killed during its removal command
            // leaves one) is not destroyed on a guess: the consistency audit adopts it.
            if (szState &&
                KAVIVolumeSnapGetSnapPath(szVolName, szName, szScratch, sizeof(szScratch)) == 1) {
                SNAP_LOG(
                    "Snapshot [%s] of volume [%s] has a subvolume but no record: left for "
                    "the consistency audit",
                    szName, szVolName);
            }
            continue;
        }
        // Only an absent path confirms the removal; a path that is still a subvolume, or
        // one that cannot be looked up, leaves the item at ERR_SYSTEM. A subvolume that is
        // still there gets its section back (once, however often the batch names it).
        const int iPath = KAVIVolumeSnapGetSnapPath(szVolName, szName, szScratch, sizeof(szScratch));
        if (iPath == 0) {
            SetItem(*ppMResult, i, 0);
            continue;
        }
        SNAP_LOG_ERR("Failed to delete volume [%s] snapshot [%s]", szVolName, szName);
        auto kept = removed.find(szName);
        if (iPath == 1 && kept != removed.end()) {
            RestoreSection(szMetaPath, szName, kept->second);
            removed.erase(kept);
        }
    }
    return KAVCMResultCoreSuccess(*ppMResult) == 1 ? 0 : -1;
}

int DeleteSnapshots(const char *szVolName, const KAVCSzList *pListSnap, KAVCMResult **ppMResult) {
    SNAP_CHECK(nullptr != szVolName, "((void *)0) != szVolName");
    SNAP_CHECK(snapshot::IsSafeName(szVolName), "IsSafeName(szVolName)");
    SNAP_CHECK(nullptr != pListSnap, "((void *)0) != pListSnap");
    SNAP_CHECK(nullptr != ppMResult, "NULL != ppMResult");

    snapshot::MResultHolder removal(KAVCMResultAlloc());
    snapshot::ListHolder batch(KAVCSzListAlloc(kListInitial));
    snapshot::ListHolder holders(KAVCSzListAlloc(kListInitial));
    if (!removal || !batch || !holders) return -1;
    const int n = pListSnap->nItem;
    // Hidden flags per position, and the caller's position of each batch entry: the copy
    // back needs no name matching, so a name that is locked at one position and free at
    // another still gets each result at its own position.
    std::vector<bool> hidden(static_cast<size_t>(n > 0 ? n : 0), false);
    std::vector<int> positions;
    positions.reserve(static_cast<size_t>(n > 0 ? n : 0));

    *ppMResult = KAVCMResultInit(*ppMResult, n, ERR_SYSTEM);
    if (!*ppMResult) return -1;
    if (KAVIVolumeSnapCheckSupport(szVolName, nullptr) < 0) return -1;
    if (n <= 0) return 0;

    auto nameAt = [pListSnap](int i) {
        const char *szName = KAVCSzListGet(pListSnap, i);
        return szName ? szName : "";
    };

    std::vector<bool> known(static_cast<size_t>(n), false);
    ReadHideValues(szVolName, pListSnap, known, hidden);
    char szValue[kValueMax];
    for (int i = 0; i < n; ++i) {
        if (known[static_cast<size_t>(i)]) continue;
        snapshot::FormatInto(szValue, sizeof(szValue), "%s", "false");
        if (KAVIVolumeSnapAttrGet(szVolName, nameAt(i), "hide", szValue, sizeof(szValue)) < 0) {
            if (KAVCErrGet() != ERR_KEY_NOT_FOUND) {
                SNAP_LOG_ERR("Failed to get snapshot hide attr for [%s].", nameAt(i));
            }
            continue;  // a value that was not read counts as not hidden
        }
        hidden[static_cast<size_t>(i)] = strcmp(szValue, "true") == 0;
    }

    // The system lock, shared, from the first delete-lock query until the removal pass has
    // ended: a delete lock granted between the decision and the removal would otherwise be
    // reported held on a snapshot that is destroyed anyway. An increment meanwhile waits for
    // the deletion (or times out) and then finds the snapshot gone or refused. It is taken
    // before the metadata lock, as by every operation that holds both, so none deadlocks.
    snapshot::LockHandle sysLock;
    if (!snapshot::SysLockTake(szVolName, 0, sysLock.address())) {
        SNAP_LOG_ERR("Failed list snapshot locker fot snap [%s] volume [%s] ", nameAt(0),
                     szVolName);
        return -1;
    }

    // The snapshots that have a section in the delete-lock file, read once: only those can
    // hold a delete lock, so only those are asked for their initiators. When that cannot be
    // told, every snapshot is asked.
    snapshot::ListHolder lockSections(KAVCSzListAlloc(kListInitial));
    const bool blSectionsKnown =
        lockSections && snapshot::SysLockSectionNames(szVolName, lockSections.address()) == 0;
    std::unordered_set<std::string_view> withSection;
    if (blSectionsKnown) {
        for (int i = 0; i < lockSections.get()->nItem; ++i) {
            withSection.insert(KAVCSzListGet(lockSections.get(), i));
        }
    }

    for (int i = 0; i < n; ++i) {
        KAVCSzListRemoveAll(holders.get());
        // A name that cannot be a snapshot has nothing to protect; asking for its locks
        // could only fail the whole batch. It joins the batch and ends as "not found".
        const bool blAsk = snapshot::IsSafeName(nameAt(i)) && snapshot::IsSectionName(nameAt(i)) &&
                           (!blSectionsKnown || withSection.count(nameAt(i)) > 0);
        if (blAsk &&
            KAVIVolumeSnapSysLockInitiatorList(szVolName, nameAt(i), holders.address()) < 0) {
            SNAP_LOG_ERR("Failed list snapshot locker fot snap [%s] volume [%s] ", nameAt(i),
                         szVolName);
            return -1;
        }
        if (holders.get() && holders.get()->nItem > 0) {
            SetItem(*ppMResult, i, ERR_SNAPSHOT_LOCKED);
        } else if (KAVCSzListPush(batch.address(), nameAt(i)) < 0) {
            // Left out of the batch: nothing is done to it and its item stays ERR_SYSTEM.
            SNAP_LOG_ERR("Failed to add snapshot [%s] in list.", nameAt(i));
        } else {
            positions.push_back(i);
        }
    }

    if (VolumeSnapRemoveWithSnapList(szVolName, batch.get(), removal.address()) < 0) {
        SNAP_LOG_ERR("Failed to remove snapshots.");
    }
    sysLock.release();

    for (size_t j = 0; j < positions.size(); ++j) {
        int iCode = ERR_SYSTEM;
        if (KAVCMResultGetCoreErrorByIndex(removal.get(), static_cast<int>(j), &iCode) != 0) {
            SNAP_LOG("KAVCMResultGetCoreErrorByIndex failed.");
            continue;
        }
        SetItem(*ppMResult, positions[j], iCode);
    }

    for (int i = 0; i < n; ++i) {
        if (hidden[static_cast<size_t>(i)]) continue;
        int iCode = ERR_SYSTEM;
        if (KAVCMResultGetCoreErrorByIndex(*ppMResult, i, &iCode) != 0) iCode = ERR_SYSTEM;
        if (iCode == 0) {
            KAVILogSet1(9, 1, KAVI_EVENT_SUCCESS_SNAPSHOT_DELETE, nameAt(i), szVolName, nullptr,
                        nullptr);
        } else {
            KAVILogSet1(9, 3, KAVI_EVENT_FAILURE_SNAPSHOT_DELETE, nameAt(i), szVolName, nullptr,
                        nullptr);
        }
    }
    return KAVCMResultCoreSuccess(*ppMResult) == 1 ? 0 : -1;
}

}  // namespace

extern "C" {

int KAVIVolumeSnapDelete(const char *szVolName, const KAVCSzList *pListSnap,
                         KAVCMResult **ppMResult) {
    try {
        return DeleteSnapshots(szVolName, pListSnap, ppMResult);
    } catch (...) {
        return -1;
    }
}

}  // extern "C"
