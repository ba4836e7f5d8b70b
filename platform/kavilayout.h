/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * kavilayout.h - where the snapshot system keeps a volume's snapshots, records and locks,
 * how it names snapshots, and where the btrfs tool is (libkavistoragecore.so.6). The
 * library, the policy layer and the tool form these names and paths here and nowhere else.
 *
 * A volume VOL is the btrfs mounted at "/VOL". Its layout, by the kind that names each
 * place in KAVILayoutPath and KAVILayoutName:
 *   KAVI_LAYOUT_VOLUME                /VOL
 *   KAVI_LAYOUT_SNAP_DIR              /VOL/@volumesnap          the snapshots, read-only
 *                                                               subvolumes named by
 *                                                               KAVISnapNameFormat
 *   KAVI_LAYOUT_META_FILE             /VOL/@volumesnap/@VOL.meta             their records
 *   KAVI_LAYOUT_POLICY_FILE           /VOL/@volumesnap/@VOL.policy           retention policy
 *   KAVI_LAYOUT_REPLICA_DELETED_FILE  /VOL/@volumesnap/@VOL.replica-deleted  received
 *                                                     snapshots the volume's own policy deleted
 *   KAVI_LAYOUT_DELETED_DIR           /VOL/@deleted_subvol      subvolumes whose removal failed
 *   KAVI_LAYOUT_STAGING_DIR           /VOL/@kavisnap_staging    subvolumes not yet final
 *   KAVI_LAYOUT_META_LOCK             /run/lock/volumesnap/volumesnap_meta_lock/VOL.lock
 *   KAVI_LAYOUT_SYS_LOCK_LOCK         /run/lock/volumesnap/VOL.volumesnap_sys_lock
 *   KAVI_LAYOUT_SYS_LOCK_FILE         /run/volumesnap/VOL.volumesnap_sys_lock  delete locks
 *   KAVI_LAYOUT_RECEIVE_LOCK          /run/lock/volumesnap/VOL.replica_receive.lock
 *   KAVI_LAYOUT_REPLICA_DELETED_LOCK  /run/lock/volumesnap/VOL.replica_deleted.lock
 *
 * Every call here is a pure function of its arguments: it touches no disk, keeps no state
 * and is thread-safe. Names are used as given: the caller makes sure first that a volume or
 * snapshot name is one path component (not empty, not "." or "..", no "/").
 */
#ifndef KAVILAYOUT_H
#define KAVILAYOUT_H

#include <kavicore.h>
#include <stddef.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Fixed names and directories. */
#define KAVI_SNAP_DIR_NAME "@volumesnap"
#define KAVI_DELETED_DIR_NAME "@deleted_subvol"
#define KAVI_STAGING_DIR_NAME "@kavisnap_staging"
#define KAVI_RUN_LOCK_DIR "/run/lock/volumesnap"                       /* lock files */
#define KAVI_RUN_DIR "/run/volumesnap"                                 /* delete-lock files */
#define KAVI_META_LOCK_DIR "/run/lock/volumesnap/volumesnap_meta_lock" /* metadata locks */
/* Serialises every repair of a run-time directory between processes. */
#define KAVI_REPAIR_LOCK_PATH "/run/volumesnap.repair.lock"
/* The appliance's settings file (max_snapshots_per_volume). */
#define KAVI_SETTINGS_PATH "/etc.defaults/kaviinfo.conf"

/* The longest volume name whose files of the library can all be named: the longest file
 * name formed from it, "VOL.volumesnap_sys_lock", must be one component of at most 255
 * bytes. (Replication's two locks, "VOL.replica_receive.lock" and
 * "VOL.replica_deleted.lock", are one byte longer still.) */
#define KAVI_VOLUME_NAME_MAX 235

/* The places of a volume (see the table above). */
#define KAVI_LAYOUT_VOLUME 0
#define KAVI_LAYOUT_SNAP_DIR 1
#define KAVI_LAYOUT_META_FILE 2
#define KAVI_LAYOUT_POLICY_FILE 3
#define KAVI_LAYOUT_REPLICA_DELETED_FILE 4
#define KAVI_LAYOUT_DELETED_DIR 5
#define KAVI_LAYOUT_STAGING_DIR 6
#define KAVI_LAYOUT_META_LOCK 7
#define KAVI_LAYOUT_SYS_LOCK_LOCK 8
#define KAVI_LAYOUT_SYS_LOCK_FILE 9
#define KAVI_LAYOUT_RECEIVE_LOCK 10
#define KAVI_LAYOUT_REPLICA_DELETED_LOCK 11

/* The path of place iKind of volume szVolName into szBuf (cbBuf bytes), formatted as
 * snprintf does: cut to fit and always terminated. Returns the length of the whole path,
 * so a result of cbBuf or more means it was cut; -1 with ERR_BAD_ARGUMENT (szBuf untouched)
 * for a NULL argument, a cbBuf of 0 or an unknown kind. */
int KAVILayoutPath(int iKind, const char *szVolName, char *szBuf, size_t cbBuf);
/* The last component of that path ("@VOL.meta", "VOL.lock", "@volumesnap", "VOL"), with
 * the same results. */
int KAVILayoutName(int iKind, const char *szVolName, char *szBuf, size_t cbBuf);
/* "/VOL/@volumesnap/SNAPSHOT", with the results of KAVILayoutPath. */
int KAVILayoutSnapPath(const char *szVolName, const char *szSnapName, char *szBuf, size_t cbBuf);

/* ---- Snapshot names ---- */
/* A snapshot is named after the UTC second of its creation with strftime and this format,
 * e.g. "GMT-2024.03.05-14.07.09"; names of one volume sort as texts in the order of their
 * times. */
#define KAVI_SNAP_NAME_FORMAT "GMT-%Y.%m.%d-%H.%M.%S"
#define KAVI_SNAP_NAME_LEN 23 /* bytes of a name of four-digit years, without its NUL */

/* The name of the UTC second tWhen into szName (cbName bytes; KAVI_SNAP_NAME_LEN + 1 hold
 * every name up to the year 9999). 0; -1 with ERR_BAD_ARGUMENT (NULL, or cbName 0) or
 * ERR_OUT_OF_RANGE (tWhen has no UTC date, or its name does not fit: szName is then ""). */
int KAVISnapNameFormat(time_t tWhen, char *szName, size_t cbName);
/* The time a name stands for: strptime with KAVI_SNAP_NAME_FORMAT into a cleared
 * broken-down time, read as UTC (timegm) whatever TZ says. Characters after the seconds
 * are ignored, and what strptime accepts otherwise (a missing leading zero) converts
 * alike. 1 with *pTime; 0 the name does not convert (no code, *pTime untouched); -1 with
 * ERR_BAD_ARGUMENT for a NULL argument. */
int KAVISnapNameParse(const char *szName, time_t *pTime);
/* 1 when szName is exactly KAVI_SNAP_NAME_LEN bytes of the format's shape
 * "GMT-dddd.dd.dd-dd.dd.dd" (d a digit, whether or not the date exists); 0 otherwise, NULL
 * too. The test for names taken from untrusted input. */
int KAVISnapNameHasShape(const char *szName);

/* ---- The btrfs tool ---- */
/* The path the library runs, always (an installer provides it where the system keeps the
 * tool elsewhere). */
#define KAVI_BTRFS_TOOL "/sbin/btrfs"
/* The btrfs tool for every other caller: the first of KAVI_BTRFS_TOOL, "/usr/sbin/btrfs"
 * and "/usr/bin/btrfs" that the caller may execute, or KAVI_BTRFS_TOOL when none (its
 * execution then fails and says so). A constant text; errno is kept. */
const char *KAVIBtrfsToolPath(void);

#ifdef __cplusplus
}

#include <string>

namespace kavi::storage {

// The C calls for C++ callers, whole: never cut, whatever the names' lengths.
template <typename Call>
std::string LayoutText(Call call) {
    char buf[256];
    const int n = call(buf, sizeof(buf));
    if (n < 0) return std::string();
    if (static_cast<size_t>(n) < sizeof(buf)) return std::string(buf, static_cast<size_t>(n));
    std::string whole(static_cast<size_t>(n) + 1, '\0');
    call(whole.data(), whole.size());
    whole.resize(static_cast<size_t>(n));
    return whole;
}

inline std::string LayoutPath(int iKind, const std::string &vol) {
    return LayoutText(
        [&](char *b, size_t cb) { return KAVILayoutPath(iKind, vol.c_str(), b, cb); });
}
inline std::string LayoutName(int iKind, const std::string &vol) {
    return LayoutText(
        [&](char *b, size_t cb) { return KAVILayoutName(iKind, vol.c_str(), b, cb); });
}
inline std::string SnapPath(const std::string &vol, const std::string &snap) {
    return LayoutText(
        [&](char *b, size_t cb) { return KAVILayoutSnapPath(vol.c_str(), snap.c_str(), b, cb); });
}
// The snapshot name of UTC second t; "" when it has none.
inline std::string SnapName(time_t t) {
    char buf[64];
    return KAVISnapNameFormat(t, buf, sizeof(buf)) == 0 ? std::string(buf) : std::string();
}

}  // namespace kavi::storage
#endif

#endif /* KAVILAYOUT_H */
