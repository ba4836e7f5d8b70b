// SPDX-License-Identifier: LGPL-2.1-or-later
// kavisnap: JSON members a front end (the web page) reads that the plain commands lack: the
// answer of hold, release and drop (they print nothing on success; under --json the caller
// is told the state it made: the initiator's count afterwards), and a snapshot's size in the
// list when its creator recorded one.
#include <kavivolumesnapshot.h>
#include <stdlib.h>

#include <CLI/CLI.hpp>

#include "kavisnap.h"
#include "kavisnap_json.h"

namespace kavisnap {

int LockCommandWithDocument(const Options &o, int (*command)(const Options &)) {
    const int rc = command(o);
    // A command that answers for itself under --json keeps its own document.
    if (rc != kExitOk || !o.json || JsonPrinted()) return rc;
    unsigned count = 0;
    if (KAVIVolumeSnapSysLockGet(o.volume.c_str(), o.snapshot.c_str(), o.initiator.c_str(),
                                 &count) < 0)
        count = 0;  // none left: drop, or the last release
    PrintJson({{"snapshot", o.snapshot}, {"initiator", o.initiator}, {"count", count}});
    return kExitOk;
}

json SizeMember(const AttrList &attrs) {
    const std::string text = Lookup(attrs, "snap_size");
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
        text.size() > 19)
        return nullptr;
    return strtoull(text.c_str(), nullptr, 10);
}

}  // namespace kavisnap
