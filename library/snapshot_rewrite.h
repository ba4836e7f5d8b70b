/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The deletion's rewrite of the metadata file as a pure step: bytes in, bytes out and what
// was found of each name. It touches no file and no lock, so it can be tested and fuzzed
// on its own; the removal pass (snapshot_delete.cpp) does the reading, the lookups and the
// atomic replacement around it.
//
// Invariants:
//  - The file is taken line by line, a line ending after its "\n" (the last may have none).
//  - A head that names one of the targets (as the core platform matches heads) starts a
//    dropped section; any other head ends it. Within a dropped section comment lines ("#" or
//    ";" first) stay at their place; every other line goes.
//  - Every byte outside the dropped sections is copied unchanged.
#ifndef SNAPSHOT_REWRITE_H
#define SNAPSHOT_REWRITE_H

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavi::snapshot {

// One distinct name of a removal batch: what the rewrite found of it, and what the pass
// then made of it.
struct Target {
    std::string_view name;
    int nHeads = 0;        // rewrite: heads of this name met (a damaged file may repeat one)
    std::string lines;     // rewrite: the dropped lines of its first section
    bool blFound = false;  // pass: its subvolume was there when its section left
};

// The file `in` without the sections of the targets; fills their nHeads and lines.
std::string RewriteWithout(std::string_view in, std::vector<Target> &targets);

// The attributes among a section's dropped lines, in their order, for putting the section
// back: a line "KEY=VALUE" split at its first "=" (newline aside); a line without "=", or
// with an empty key, is no attribute line and is left out.
std::vector<std::pair<std::string, std::string>> AttributesOf(std::string_view lines);

}  // namespace kavi::snapshot

#endif  // SNAPSHOT_REWRITE_H
