// SPDX-License-Identifier: LGPL-2.1-or-later
// Deferred deletion and the releases of this layer.
//
// A deferred deletion marks the snapshot's record (KAVI_SNAP_DEFERRED_KEY, the moment of the
// request), so the mark survives a reboot, and deletes at once what nobody holds. The mark is
// set before the holders are asked: a hold released in between finds the mark and finishes the
// deletion itself. Whatever removes a snapshot's last hold through this layer (a release, a
// sweep of dead holders) finishes it; a release made directly through the snapshot library
// cannot, so prunes, timelines and checks finish every marked snapshot that nobody holds.
//
// Delete locks live under /run and end at reboot, while services take theirs again only when
// they start: nothing marked is finished in the first seconds of the boot grace (measured on
// CLOCK_BOOTTIME), so a service that held a snapshot across the reboot keeps it.
#include <kavicore.h>
#include <kavisnappolicy.h>
#include <kavivolumesnapshot.h>
#include <limits.h>
#include <syslog.h>
#include <time.h>

#include <kavicore.hpp>
#include <new>

#include "hold.h"
#include "retention.h"

namespace kavi::policy::hold {
namespace {

constexpr char kModule[] = "hold_defer";

bool WithinBootGrace(int grace) {
    if (grace < 0) grace = KAVI_SNAP_BOOT_GRACE_DEFAULT;
    struct timespec ts;
    if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return true;  // unknown: the safe side
    return ts.tv_sec < grace;
}

// Which of `names` carry the mark: one read of the metadata file.
bool MarkedOf(const char *vol, const std::vector<std::string> &names,
              std::vector<std::string> *marked, const char *module) {
    if (names.empty()) return true;
    kavi::core::List list(KAVCSzListAlloc(static_cast<int>(names.size()) + 1));
    kavi::core::Hash values(KAVCSzHashAlloc(static_cast<int>(names.size()) + 1));
    if (!list || !values) return Fail(ERR_OUT_OF_MEMORY, module, __LINE__, "out of memory");
    for (const std::string &n : names)
        if (KAVCSzListPush(list.address(), n.c_str()) < 0)
            return Fail(ERR_OUT_OF_MEMORY, module, __LINE__, "out of memory");
    char meta[PATH_MAX];
    if (VolumeSnapMetaGetOrCreateFile(vol, meta, sizeof(meta), 0) != 1) return true;
    int got = -1;
    {
        kavi::core::MetaLock lock(KAVIVolumeSnapLockMetaFile, module, vol, false, __LINE__);
        if (!lock.held()) return Fail(kCodeBelow, module, __LINE__, "no metadata lock");
        got = KAVCFileGetSectionsValue(meta, list.get(), KAVI_SNAP_DEFERRED_KEY, values.address());
    }
    if (got < 0) return Fail(kCodeBelow, module, __LINE__, "metadata file unreadable");
    for (const std::string &n : names)
        if (KAVCSzHashGetValue(values.get(), n.c_str())) marked->push_back(n);
    return true;
}

bool Unheld(const char *vol, const std::string &snap, bool *unheld) {
    kavi::core::List holders(KAVCSzListAlloc(8));
    if (!holders || KAVIVolumeSnapSysLockInitiatorList(vol, snap.c_str(), holders.address()) < 0)
        return false;
    *unheld = holders.get()->nItem == 0;
    return true;
}

// Deletes `batch` in one library call; the names deleted go to *deleted.
bool DeleteBatch(const char *vol, const std::vector<std::string> &batch,
                 std::vector<std::string> *deleted, const char *module) {
    if (batch.empty()) return true;
    kavi::core::List list(KAVCSzListAlloc(static_cast<int>(batch.size()) + 1));
    kavi::core::MResult result(KAVCMResultAlloc());
    if (!list || !result) return Fail(ERR_OUT_OF_MEMORY, module, __LINE__, "out of memory");
    for (const std::string &n : batch) KAVCSzListPush(list.address(), n.c_str());
    const int rc = KAVIVolumeSnapDelete(vol, list.get(), result.address());
    for (size_t i = 0; result && i < batch.size(); ++i) {
        int code = ERR_SYSTEM;
        KAVCMResultGetCoreErrorByIndex(result.get(), static_cast<int>(i), &code);
        if (code != 0) continue;
        deleted->push_back(batch[i]);
        syslog(LOG_NOTICE, "kavisnap-defer: volume %s: snapshot %s: deferred deletion done", vol,
               batch[i].c_str());
    }
    return rc == 0 ||
           Fail(kCodeBelow, module, __LINE__,
                std::string("volume ") + vol + ": not every marked snapshot was deleted");
}

}  // namespace

bool FinishMarked(const char *vol, const std::vector<std::string> &names, int grace,
                  std::vector<std::string> *deleted, const char *module) {
    if (names.empty() || WithinBootGrace(grace)) return true;
    std::vector<std::string> marked, batch;
    if (!MarkedOf(vol, names, &marked, module)) return false;
    for (const std::string &snap : marked) {
        bool unheld = false;
        if (!Unheld(vol, snap, &unheld))
            return Fail(kCodeBelow, module, __LINE__, "holders of " + snap + " cannot be read");
        if (unheld) batch.push_back(snap);
    }
    return DeleteBatch(vol, batch, deleted, module);
}

bool FinishAllMarked(const char *vol, int grace, std::vector<std::string> *deleted,
                     const char *module) {
    if (WithinBootGrace(grace)) return true;
    kavi::core::List names(KAVCSzListAlloc(512));
    if (!names || KAVIVolumeSnapList(vol, names.address()) < 0)
        return Fail(kCodeBelow, module, __LINE__, std::string("volume ") + vol + ": not listed");
    return FinishMarked(vol, kavi::core::Items(names.get()), grace, deleted, module);
}

// Sweeps the volume's dead holders and finishes what their release left unheld.
bool SweepAndFinish(const char *vol, int grace, std::vector<std::string> *released,
                    std::vector<std::string> *deleted, const char *module) {
    const bool swept = SweepDead(vol, released, module);
    return FinishMarked(vol, *released, grace, deleted, module) && swept;
}

void SweepBeforeChange(const char *vol, const char *module) {
    std::vector<std::string> released, deleted;
    SweepAndFinish(vol, -1, &released, &deleted, module);
    kavi::policy::ClearErrText();
    KAVCErrSetEx(0, "", 0);
}

void TidyBeforePlan(const char *vol, const char *module) {
    std::vector<std::string> released, deleted;
    if (KAVIVolumeSnapCheckSupport(vol, nullptr) < 0) return;  // the caller reports it
    SweepDead(vol, &released, module);
    FinishAllMarked(vol, -1, &deleted, module);
    // What failed is logged; the caller's own outcome must not carry it.
    kavi::policy::ClearErrText();
    KAVCErrSetEx(0, "", 0);
}

}  // namespace kavi::policy::hold

using namespace kavi::policy::hold;

namespace {

void Append(KAVCSzList **list, const std::vector<std::string> &names) {
    if (!list || !*list) return;
    for (const std::string &n : names) KAVCSzListPush(list, n.c_str());
}

// Marks each name that has a record; the code of each failed mark, 0 otherwise.
std::vector<int> Mark(const char *vol, const std::vector<std::string> &names) {
    char when[32] = "";
    const time_t now = time(nullptr);
    struct tm tm;
    if (gmtime_r(&now, &tm)) strftime(when, sizeof(when), "%Y-%m-%dT%H:%M:%SZ", &tm);
    std::vector<int> codes;
    for (const std::string &n : names) {
        KAVCErrSetEx(0, "", 0);
        const int rc = KAVIVolumeSnapAttrSet(vol, n.c_str(), KAVI_SNAP_DEFERRED_KEY, when);
        const int code = KAVCErrGet();
        codes.push_back(rc < 0 && code != ERR_SECTION_NOT_FOUND ? (code ? code : ERR_SYSTEM) : 0);
    }
    return codes;
}

}  // namespace

using kavi::policy::Fail;
using kavi::policy::kCodeBelow;

extern "C" int KAVISnapHoldSweep(const char *szVolName, int iBootGrace, KAVCSzList **ppListReleased,
                                 KAVCSzList **ppListDeleted) {
    return kavi::policy::Guard(kModule, -1, [&]() -> int {
        POLICY_CHECK(szVolName, "no volume given");
        std::vector<std::string> released, deleted;
        const bool ok = SweepAndFinish(szVolName, iBootGrace, &released, &deleted, kModule);
        Append(ppListReleased, released);
        Append(ppListDeleted, deleted);
        return ok ? static_cast<int>(released.size()) : -1;
    });
}

extern "C" int KAVISnapDeferredFinish(const char *szVolName, int iBootGrace,
                                      KAVCSzList **ppListDeleted) {
    return kavi::policy::Guard(kModule, -1, [&]() -> int {
        POLICY_CHECK(szVolName, "no volume given");
        std::vector<std::string> released, deleted;
        bool ok = SweepDead(szVolName, &released, kModule);
        ok = FinishAllMarked(szVolName, iBootGrace, &deleted, kModule) && ok;
        Append(ppListDeleted, deleted);
        return ok ? static_cast<int>(deleted.size()) : -1;
    });
}

extern "C" int KAVISnapHoldRelease(const char *szVolName, const char *szSnapName,
                                   const char *szInitiator, int blAll, int iBootGrace) {
    return kavi::policy::Guard(kModule, -1, [&]() -> int {
        POLICY_CHECK(szVolName && szSnapName && szInitiator,
                     "no volume, snapshot or initiator given");
        const int rc = blAll ? KAVIVolumeSnapSysLockRemove(szVolName, szSnapName, szInitiator)
                             : KAVIVolumeSnapSysLockDecrement(szVolName, szSnapName, szInitiator);
        if (rc < 0)
            return Fail(kCodeBelow, kModule, __LINE__, std::string("cannot release ") + szSnapName);
        std::vector<std::string> deleted;
        if (!FinishMarked(szVolName, {szSnapName}, iBootGrace, &deleted, kModule)) return -1;
        return deleted.empty() ? 0 : 1;
    });
}

extern "C" int KAVISnapDeleteDeferred(const char *szVolName, const KAVCSzList *pListSnap,
                                      KAVCMResult **ppMResult) {
    return kavi::policy::Guard(kModule, -1, [&]() -> int {
        POLICY_CHECK(szVolName && pListSnap && ppMResult, "no volume, list or result given");
        const std::vector<std::string> names = kavi::core::Items(pListSnap);
        std::vector<std::string> released, ignored;
        SweepAndFinish(szVolName, -1, &released, &ignored, kModule);
        const std::vector<int> marks = Mark(szVolName, names);
        // The library's deletion answers for every name; it refuses the held ones, marked now.
        kavi::core::MResult result(KAVCMResultAlloc());
        if (!result) return Fail(ERR_OUT_OF_MEMORY, kModule, __LINE__, "out of memory");
        KAVIVolumeSnapDelete(szVolName, pListSnap, result.address());
        *ppMResult = KAVCMResultInit(*ppMResult, static_cast<int>(names.size()), ERR_SYSTEM);
        if (!*ppMResult || !result)
            return Fail(ERR_OUT_OF_MEMORY, kModule, __LINE__, "out of memory");
        bool ok = true;
        for (size_t i = 0; i < names.size(); ++i) {
            int code = ERR_SYSTEM;
            KAVCMResultGetCoreErrorByIndex(result.get(), static_cast<int>(i), &code);
            if (code == ERR_SNAPSHOT_LOCKED && marks[i] != 0) code = marks[i];
            KAVCMResultSetCoreError(*ppMResult, static_cast<int>(i), code);
            ok = ok && (code == 0 || code == ERR_SNAPSHOT_LOCKED);
        }
        return ok ? 0
                  : Fail(ERR_SYSTEM, kModule, __LINE__,
                         std::string("volume ") + szVolName +
                             ": not every snapshot was deleted "
                             "or marked");
    });
}
