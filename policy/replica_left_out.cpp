// SPDX-License-Identifier: LGPL-2.1-or-later
// What a receive left out, as the volume keeps it: the record of the parent that an
// incremental stream starts from, and the log line of a finished receive. The record is a
// key of the received snapshot's own section, never carried by a stream (a local-only key),
// so a sender cannot plant or clear it.
#include <kavivolumesnapshot.h>
#include <syslog.h>

#include <kavicore.hpp>
#include <map>

#include "replica_stream.h"
#include "replica_stream_filter.h"
#include "replica_util.h"
#include "replica_volume.h"

namespace kavi::policy::replica {

bool ParentLeftOut(const char *module, const char *vol, const Header &h, LeftOutPaths *out) {
    if (h.parentUuid.empty()) return true;
    std::map<std::string, std::string> received;
    if (!ReceivedUuids(vol, &received)) {
        Fail(kCodeBelow, module, __LINE__, "cannot read the received snapshots of volume %s", vol);
        return false;
    }
    auto it = received.find(h.parentUuid);
    if (it == received.end()) return true;  // the target's own check refuses the stream
    kavi::core::Hash attrs(KAVCSzHashAlloc(64));
    if (!attrs || KAVIVolumeSnapAttrList(vol, it->second.c_str(), attrs.address()) < 0) {
        Fail(kCodeBelow, module, __LINE__, "cannot read the record of %s", it->second.c_str());
        return false;
    }
    const char *text = KAVCSzHashGetValue(attrs.get(), kAttrReceivedLeftOut);
    if (text && !DecodeLeftOut(text, out)) {
        Fail(ERR_BAD_ARGUMENT, module, __LINE__, "the record %s of %s is damaged",
             kAttrReceivedLeftOut, it->second.c_str());
        return false;
    }
    return true;
}

void LogLeftOut(const char *module, const char *vol, const std::string &snap,
                const LeftOutCounts &c) {
    if (c.deviceNodes + c.setIdModes + c.capabilities == 0) return;
    syslog(LOG_NOTICE,
           "%s: volume %s: snapshot %s received without privileges: left out %llu device "
           "node(s), %llu set-uid/set-gid mode(s), %llu file capability(ies)",
           module, vol, snap.c_str(), static_cast<unsigned long long>(c.deviceNodes),
           static_cast<unsigned long long>(c.setIdModes),
           static_cast<unsigned long long>(c.capabilities));
}

}  // namespace kavi::policy::replica
