// SPDX-License-Identifier: LGPL-2.1-or-later
// kavisnap: JSON members a front end (the web page) reads that the plain commands lack: the
// answer of hold, release and drop (they print nothing on success; under --json the caller
// is told the state it made: the initiator's count and every holder with its count, read
// after the change), and a snapshot's size in the list when its creator recorded one.
#include <stdlib.h>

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

json SizeMember(const AttrList &attrs) {
    const std::string text = Lookup(attrs, "snap_size");
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
        text.size() > 19)
        return nullptr;
    return strtoull(text.c_str(), nullptr, 10);
}

}  // namespace kavisnap
