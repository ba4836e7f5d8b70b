// SPDX-License-Identifier: LGPL-2.1-or-later
// A snapshot created already held, and the exported calls of holds bound to a process.
//
// The library names a snapshot after the second of its creation, so the hold is placed first on
// the names of this second and the next two, then the snapshot is taken, then the holds of the
// names not used are taken back (all of them when the creation fails). A deletion or prune
// that runs at any moment of the creation therefore finds the new snapshot held. Only a clock
// stepped by more than that during the call gives a name outside them; it is then held at once
// and the gap is logged.
#include <kavicore.h>
#include <kavilayout.h>
#include <kavisnappolicy.h>
#include <kavivolumesnapshot.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <kavicore.hpp>
#include <new>

#include "hold.h"
#include "retention.h"

namespace kavi::policy::hold {
namespace {

constexpr char kModule[] = "hold_create";
constexpr int kSecondsHeldAhead = 3;

// One hold: counted for `initiator` (fd stays -1), or bound (its descriptor in fd).
struct Held {
    std::string snap;
    int fd = -1;
};

bool Take(const char *vol, const std::string &snap, const std::string &initiator, bool bound,
          Held *out) {
    out->snap = snap;
    if (bound) {
        out->fd = TakeBound(vol, snap.c_str(), initiator, kModule);
        return out->fd >= 0;
    }
    return KAVIVolumeSnapSysLockIncrement(vol, snap.c_str(), initiator.c_str()) >= 0 ||
           Fail(kCodeBelow, kModule, __LINE__, "cannot hold " + snap);
}

void TakeBack(const char *vol, const Held &h, const std::string &initiator) {
    if (h.fd >= 0) {
        std::string v, s;
        ReleaseBound(h.fd, &v, &s, kModule);
    } else {
        KAVIVolumeSnapSysLockDecrement(vol, h.snap.c_str(), initiator.c_str());
    }
}

// Holds the names ahead, creates, keeps the hold of the name created. Its descriptor (bound)
// or 0, -1 on failure with the creation's error state.
int CreateHeld(const char *vol, const std::string &initiator, bool bound, KAVCSzHash **attrs,
               char *name, size_t cbName) {
    std::vector<std::string> released, deleted;
    SweepDead(vol, &released, kModule);
    FinishMarked(vol, released, -1, &deleted, kModule);
    std::vector<Held> held;
    const time_t now = time(nullptr);
    for (int i = 0; i < kSecondsHeldAhead; ++i) {
        Held h;
        if (!Take(vol, kavi::storage::SnapName(now + i), initiator, bound, &h)) {
            for (const Held &taken : held) TakeBack(vol, taken, initiator);
            return -1;
        }
        held.push_back(h);
    }
    char created[256] = "";
    KAVCErrSetEx(0, "", 0);
    const int rc = KAVIVolumeSnapCreate(vol, created, sizeof(created), attrs);
    const int code = KAVCErrGet();
    const std::string file = KAVCErrorGetFile() ? KAVCErrorGetFile() : "";
    const int line = KAVCErrorGetLine();
    Held kept;
    for (const Held &h : held)
        if (rc == 0 && h.snap == created && kept.snap.empty())
            kept = h;
        else
            TakeBack(vol, h, initiator);
    if (rc < 0) {
        KAVCErrSetEx(code ? code : ERR_SYSTEM, file.c_str(), line);
        return -1;
    }
    if (kept.snap.empty()) {
        syslog(LOG_WARNING,
               "%s: volume %s: snapshot %s named outside the seconds held (the clock "
               "moved); held only now",
               kModule, vol, created);
        if (!Take(vol, created, initiator, bound, &kept)) return -1;
    }
    snprintf(name, cbName, "%s", created);
    return bound ? kept.fd : 0;
}

}  // namespace
}  // namespace kavi::policy::hold

using namespace kavi::policy::hold;
using kavi::policy::Fail;
using kavi::policy::kCodeBelow;

extern "C" int KAVISnapCreateHeld(const char *szVolName, const char *szInitiator, int iPid,
                                  KAVCSzHash **ppshAttr, char *szSnapName, size_t cbSnapName) {
    return kavi::policy::Guard(kModule, -1, [&]() -> int {
        POLICY_CHECK(szVolName && szInitiator && *szInitiator && szSnapName && cbSnapName != 0,
                     "no volume, initiator or name buffer given");
        const bool bound = iPid >= 0;
        const std::string initiator =
            bound ? BoundInitiator(iPid ? iPid : getpid(), szInitiator) : szInitiator;
        return CreateHeld(szVolName, initiator, bound, ppshAttr, szSnapName, cbSnapName);
    });
}

extern "C" int KAVISnapHoldBound(const char *szVolName, const char *szSnapName, const char *szName,
                                 int iPid) {
    return kavi::policy::Guard(kModule, -1, [&]() -> int {
        POLICY_CHECK(szVolName && szSnapName && szName && *szName && iPid >= 0,
                     "no volume, snapshot or holder name given, or a negative pid");
        std::vector<std::string> released, deleted;
        SweepDead(szVolName, &released, "hold_bound");
        FinishMarked(szVolName, released, -1, &deleted, "hold_bound");
        const int fd = TakeBound(szVolName, szSnapName,
                                 BoundInitiator(iPid ? iPid : getpid(), szName), "hold_bound");
        if (fd < 0) return -1;
        // A snapshot deleted before the hold was counted is not held: taken back.
        char path[4096];
        if (KAVIVolumeSnapGetSnapPath(szVolName, szSnapName, path, sizeof(path)) != 1) {
            std::string v, s;
            ReleaseBound(fd, &v, &s, "hold_bound");
            return Fail(ERR_SNAPSHOT_NOT_FOUND, "hold_bound", __LINE__,
                        std::string("no snapshot ") + szSnapName + " on volume " + szVolName);
        }
        return fd;
    });
}

extern "C" int KAVISnapHoldBoundRelease(int iFd, int iBootGrace) {
    return kavi::policy::Guard(kModule, -1, [&]() -> int {
        POLICY_CHECK(iFd >= 0, "no hold descriptor given");
        std::string vol, snap;
        if (ReleaseBound(iFd, &vol, &snap, "hold_bound") < 0) return -1;
        std::vector<std::string> deleted;
        if (!snap.empty() && !FinishMarked(vol.c_str(), {snap}, iBootGrace, &deleted, "hold_bound"))
            return -1;
        return deleted.empty() ? 0 : 1;
    });
}

extern "C" int KAVISnapHoldBoundAlive(const char *szVolName, const char *szSnapName,
                                      const char *szInitiator) {
    return kavi::policy::Guard(kModule, -1, [&]() -> int {
        POLICY_CHECK(szVolName && szSnapName && szInitiator,
                     "no volume, snapshot or initiator given");
        return BoundAlive(szVolName, szSnapName, szInitiator);
    });
}
