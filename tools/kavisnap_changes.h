/* SPDX-License-Identifier: LGPL-2.1-or-later */
// kavisnap: what the diff, restore, space and list commands share about changes and sizes.
#ifndef KAVISNAP_CHANGES_H
#define KAVISNAP_CHANGES_H

#include <kavisnappolicy.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace kavi::tool {

// The entries of a diff as JSON objects and as table rows (CHANGE, PATH, DETAIL).
void DiffEntries(const KAVISnapDiff *diff, nlohmann::json *changes,
                 std::vector<std::vector<std::string>> *rows);  // kavisnap_diff.cpp
// list --size: the columns REFERENCED and EXCLUSIVE added to the rows (header first) and the
// members "referenced" and "exclusive" to each snapshot's object (null when unknown; the
// reason on standard error).
void AddListSizes(const std::string &vol, const std::vector<std::string> &names,
                  nlohmann::json *snaps,
                  std::vector<std::vector<std::string>> *rows);  // kavisnap_space.cpp

// A dry run's "would_free": the exclusive bytes of the snapshots named, summed (a lower bound:
// data shared only among them is counted by none), or null with the reason they are not
// known; with print, the same said as one line.
nlohmann::json WouldFree(const std::string &vol, const std::vector<std::string> &names,
                         bool print);  // kavisnap_space.cpp

}  // namespace kavi::tool

#endif  // KAVISNAP_CHANGES_H
