/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Every path, directory, file name, name format and temporary-name pattern of the library.
// The volume's layout and the snapshot names are the storage platform's (kavilayout.h),
// shared with the policy layer and the tool; this module bounds them in the library's
// buffers and adds the names only the library's own steps use (temporary copies, parking
// places, entries moved aside), formed in snapshot_names.cpp and nowhere else.
//
// Invariants callers rely on:
//  - Each path is a pure function of its inputs (a volume name, a directory already formed,
//    a time): nothing here touches the disk or keeps state.
//  - Paths are bounded: a Path holds kPathMax bytes and is always terminated; a text that
//    does not fit is cut, and Fits() says so for the callers that must not use a cut path.
//  - Names that become path components are the callers' to check (IsSafeName) first.
#ifndef SNAPSHOT_NAMES_H
#define SNAPSHOT_NAMES_H

#include <kavilayout.h>
#include <stddef.h>
#include <time.h>

#include <string_view>

namespace kavi::snapshot {

constexpr size_t kPathMax = 4096;        // volume, snapshot directory, snapshot, metadata paths
constexpr size_t kLockPathMax = 1024;    // lock file paths
constexpr size_t kTargetMax = 1024;      // the new snapshot's path during a creation
constexpr size_t kSubVolPathMax = 1024;  // one entry of a removal list
constexpr size_t kMoveAsideMax = 4095;   // the name a blocking entry is moved to

// Fixed names (the platform's layout).
constexpr char kSnapDirName[] = KAVI_SNAP_DIR_NAME;
constexpr char kDeletedDirName[] = KAVI_DELETED_DIR_NAME;
constexpr char kRunLockDir[] = KAVI_RUN_LOCK_DIR;
constexpr char kRunTmpDir[] = KAVI_RUN_DIR;
constexpr char kMetaLockDir[] = KAVI_META_LOCK_DIR;
// Serialises every repair of a run-time directory between processes; it lies in /run, which
// only root may write to.
constexpr char kRepairLockPath[] = KAVI_REPAIR_LOCK_PATH;
// The library always runs the btrfs tool at this path (an installer provides it).
constexpr char kBtrfsTool[] = KAVI_BTRFS_TOOL;
constexpr char kSettingsPath[] = KAVI_SETTINGS_PATH;
constexpr char kCmdlinePath[] = "/proc/self/cmdline";
// The characters mkostemp and the core platform's replacement put after the "." of a
// temporary copy.
constexpr size_t kTempSuffixLen = 6;

// A bounded path text.
struct Path {
    char sz[kPathMax] = {};
    bool blCut = false;
    const char *c_str() const { return sz; }
    bool Fits() const { return !blCut; }
};

// "/VOL": the volume's mount path.
Path VolumePath(const char *szVolName);
// "/VOL/DIR": a subvolume directly under the volume root (the snapshot directory and its kin).
Path VolumeDirPath(const char *szVolName, const char *szDir);
// "/VOL/@volumesnap".
Path SnapDirPath(const char *szVolName);
// "SNAPDIR/@VOL.meta": the metadata file inside a snapshot directory already formed.
Path MetaFilePath(const char *szSnapDir, const char *szVolName);
// "DIR/NAME": an entry of a directory already formed (a snapshot in its directory).
Path EntryPath(const char *szDir, const char *szName);
// "/DIR/NAME": an entry of a removal list, DIR given without its leading "/".
Path RemovalEntryPath(const char *szSubVolDir, const char *szName);
// "PATH.SECONDS": where a non-subvolume in a snapshot directory's place is moved.
Path MoveAsidePath(const char *szPath, time_t tNow);
// "MOUNT/@deleted_subvol": where subvolumes are parked when the removal command fails.
Path DeletedDirPath(const char *szMountPath);
// "DELDIR/XXXXXX": the mkostemp template of a parking place.
Path ParkTemplate(const char *szDelDir);
// "META.XXXXXX": how a temporary copy of the metadata file is named, as logged.
Path TempCopyPattern(const char *szMetaPath);
// A directory entry named like a temporary copy of the file `base`: base, ".", and six
// letters or digits.
bool IsTempCopyName(std::string_view base, std::string_view name);

// "PATH.new-XXXXXX": the mkdtemp template of a directory that replaces an untrusted one.
Path ReplacementTemplate(const char *szPath);
// "PATH.untrusted-SECONDS-PID-N": where an untrusted entry at a run-time path is kept.
Path UntrustedAsidePath(const char *szPath, time_t tNow, long lPid, int iTry);

// "/run/lock/volumesnap/volumesnap_meta_lock/VOL.lock".
Path MetaLockPath(const char *szVolName);
// "/run/lock/volumesnap/VOL.volumesnap_sys_lock": the lock guarding the delete-lock file.
Path SysLockLockPath(const char *szVolName);
// "/run/volumesnap/VOL.volumesnap_sys_lock": the delete-lock file.
Path SysLockFilePath(const char *szVolName);

// The snapshot name of a UTC time (as gmtime_r gives it), into szName (cbName bytes).
void FormatSnapName(const struct tm *pUtc, char *szName, size_t cbName);
// Parses a snapshot name into UTC seconds; false when it does not follow the format.
bool ParseSnapName(const char *szSnapName, time_t *pTime);

}  // namespace kavi::snapshot

#endif  // SNAPSHOT_NAMES_H
