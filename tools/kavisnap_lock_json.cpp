// SPDX-License-Identifier: LGPL-2.1-or-later
// kavisnap: the JSON answer of hold, release and drop. The commands themselves print nothing
// on success; under --json a caller (the web page) is told the state it made: the
// initiator's count on the snapshot and every holder with its count, read after the change.
#include <CLI/CLI.hpp>

#include "kavisnap.h"
#include "kavisnap_json.h"

namespace kavisnap {

int LockCommandWithDocument(const Options &o, int (*command)(const Options &)) {
    const int rc = command(o);
    if (rc != kExitOk || !o.json) return rc;
    HolderCounts holders;
    ClearError();
    if (!HolderCountsOf(o.volume, o.snapshot, &holders)) return FailLast(o.json, "holds");
    json arr = json::array();
    unsigned mine = 0;
    for (const auto &[initiator, count] : holders) {
        arr.push_back({{"initiator", initiator}, {"count", count}});
        if (initiator == o.initiator) mine = count;
    }
    PrintJson({{"volume", o.volume},
               {"snapshot", o.snapshot},
               {"initiator", o.initiator},
               {"count", mine},
               {"holders", arr}});
    return kExitOk;
}

}  // namespace kavisnap
