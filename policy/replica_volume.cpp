// SPDX-License-Identifier: LGPL-2.1-or-later
// Replication's view of one volume (see replica_volume.h).
#include "replica_volume.h"

#include <kavilayout.h>
#include <kavistorage.h>
#include <kavivolumesnapshot.h>
#include <string.h>

#include <algorithm>
#include <kavicore.hpp>

#include "replica_util.h"

namespace kavi::policy::replica {
namespace {

// The pairs of a hash in its enumeration order, appended to *out.
bool Pairs(const KAVCSzHash *hash, Attrs *out) {
    // Keys only: each value is looked up by its key in the loop below.
    kavi::core::List keys(KAVCSzListAlloc(64));
    if (!keys || KAVCSzHashEnumKey(hash, keys.address()) < 0) return false;
    for (const std::string &k : kavi::core::Items(keys.get())) {
        // A key without a value is kept as an empty string, so the pair still shows up in *out.
        const char *v = KAVCSzHashGetValue(hash, k.c_str());
        out->emplace_back(k, v ? v : "");
    }
    return true;
}

// The subvolume's own description from the storage platform; false when it is none.
bool SubvolInfo(const std::string &path, Attrs *out) {
    kavi::core::Hash info(KAVCSzHashAlloc(16));
    // The steps run left to right and stop at the first failure, so Pairs sees only a hash that
    // the platform has filled.
    return info && KAVISnapFillSubvolInfoWithPath(path.c_str(), info.address()) >= 0 &&
           Pairs(info.get(), out);
}

}  // namespace

// *out is assigned only after the listing succeeded: a failure leaves the caller's vector as it
// was, and a success replaces its contents instead of appending.
bool SnapshotNames(const char *vol, std::vector<std::string> *out) {
    kavi::core::List list(KAVCSzListAlloc(512));
    if (!list || KAVIVolumeSnapList(vol, list.address()) < 0) return false;
    *out = kavi::core::Items(list.get());
    return true;
}

// The first match in recorded order wins. A missing key and an empty value both give "", so a
// caller that must tell them apart has to search attrs itself.
std::string Value(const Attrs &attrs, const char *key) {
    for (const auto &[k, v] : attrs)
        if (k == key) return v;
    return "";
}

// "hide" and the received-* keys must match whole, while "subvol_" is a prefix of 7 characters:
// "subvol_x" is local, "subvol" is not.
bool LocalOnlyKey(const std::string &key) {
    return key == "hide" || key.compare(0, 7, "subvol_") == 0 || key == kAttrReceivedFrom ||
           key == kAttrReceivedUuid || key == kAttrReceivedLeftOut;
}

// Fills *out step by step, so after a failure it may hold the name, attributes or path without the
// rest and must not be used.
bool LoadSnap(const char *module, const char *vol, const std::string &name, Snap *out) {
    out->name = name;
    kavi::core::Hash hash(KAVCSzHashAlloc(64));
    if (!hash) {
        Fail(ERR_OUT_OF_MEMORY, module, __LINE__, "out of memory");
        return false;
    }
    if (KAVIVolumeSnapAttrList(vol, name.c_str(), hash.address()) < 0) {
        Fail(ERR_SNAPSHOT_NOT_FOUND, module, __LINE__, "snapshot %s of volume %s is not recorded",
             name.c_str(), vol);
        return false;
    }
    // Pairs appends, so *out has to arrive with empty attrs: pairs left from an earlier snapshot
    // would come first, and Value would return them.
    if (!Pairs(hash.get(), &out->attrs)) return false;
    char path[4096];
    if (KAVIVolumeSnapGetSnapPath(vol, name.c_str(), path, sizeof(path)) != 1) {
        Fail(ERR_SNAPSHOT_NOT_FOUND, module, __LINE__, "snapshot %s of volume %s has no subvolume",
             name.c_str(), vol);
        return false;
    }
    out->path = path;
    Attrs info;
    if (!SubvolInfo(out->path, &info)) {
        Fail(kCodeBelow, module, __LINE__, "cannot describe subvolume %s", path);
        return false;
    }
    // A description without the key gives "", which counts as writable.
    out->readOnly = Value(info, KAVI_SUBVOL_KEY_READONLY) == "true";
    std::string received = Value(out->attrs, kAttrReceivedUuid);
    // A missing received UUID reads as "", which is not 36 characters long, so a snapshot made
    // here falls back to its subvolume's own UUID, as does one with a malformed record.
    out->streamUuid = SafeUuid(received) ? received : Value(info, KAVI_SUBVOL_KEY_UUID);
    return true;
}

// Adds to *out without clearing it. If two snapshots carry the same received UUID, the later name
// in the listing replaces the earlier one.
bool ReceivedUuids(const char *vol, std::map<std::string, std::string> *out) {
    std::vector<std::string> names;
    if (!SnapshotNames(vol, &names)) return false;
    kavi::core::List sections(KAVCSzListAlloc(static_cast<int>(names.size()) + 1));
    if (!sections) return false;
    for (const std::string &n : names)
        if (KAVCSzListPush(sections.address(), n.c_str()) < 0) return false;
    // With no snapshots there is nothing to look up: this succeeds before the metadata file is
    // located or locked.
    if (names.empty()) return true;
    // One read of the metadata file for every section's received UUID.
    char meta[4096];
    if (VolumeSnapMetaGetOrCreateFile(vol, meta, sizeof(meta), 0) != 1) return false;
    kavi::core::Hash found(KAVCSzHashAlloc(static_cast<int>(names.size()) + 1));
    if (!found) return false;
    int n = -1;
    {
        // The lock covers just the read. It is released at the end of this block, and the loop
        // below works on the values gathered in found.
        kavi::core::MetaLock lock(KAVIVolumeSnapLockMetaFile, "replica_volume", vol, false,
                                  __LINE__);
        if (!lock.held()) return false;
        n = KAVCFileGetSectionsValue(meta, sections.get(), kAttrReceivedUuid, found.address());
    }
    if (n < 0) return false;
    for (const std::string &name : names) {
        const char *uuid = KAVCSzHashGetValue(found.get(), name.c_str());
        // Sections without the attribute give null and are skipped, as are values that are not a
        // well-formed UUID, so every key added here has passed SafeUuid.
        if (uuid && SafeUuid(uuid)) (*out)[uuid] = name;
    }
    return true;
}

bool DiscardUnrecorded(const char *module, const char *vol, const std::string &snapDir,
                       const std::string &name) {
    std::string path = snapDir + "/" + name;
    if (KAVIBtrfsIsSubVol(path.c_str()) != 1) return true;
    std::vector<std::string> names;
    // A failed listing has to stop here: treating it as an empty list would make a recorded
    // snapshot look unrecorded and delete it.
    if (!SnapshotNames(vol, &names)) return false;
    if (std::find(names.begin(), names.end(), name) != names.end()) return true;
    if (KAVIVolumeSnapDeleteSubVol(path.c_str()) != 0) {
        Fail(kCodeBelow, module, __LINE__, "cannot remove the unfinished transfer %s",
             path.c_str());
        return false;
    }
    return true;
}

bool TakeReceiveLock(kavi::core::FileLock *lock, const char *module, const char *vol,
                     int waitSeconds) {
    // The directory comes first because the lock file is created inside it.
    if (KAVIVolumeSnapCreateRunLockVolumeSnapDir() != 1) {
        Fail(kCodeBelow, module, __LINE__, "cannot create the run-time lock directory");
        return false;
    }
    std::string path = kavi::storage::LayoutPath(KAVI_LAYOUT_RECEIVE_LOCK, vol);
    // The path is built from the volume's name, so receives into different volumes do not wait for
    // each other. The lock stays with the caller's object after this returns.
    if (!lock->take(path.c_str(), true, waitSeconds)) {
        Fail(kCodeBelow, module, __LINE__, "another transfer into volume %s is running", vol);
        return false;
    }
    return true;
}

}  // namespace kavi::policy::replica
