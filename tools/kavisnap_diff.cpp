// SPDX-License-Identifier: LGPL-2.1-or-later
// kavisnap: what changed between two snapshots, or since one, over libkavisnappolicy.
//   diff VOLUME A [B]     each changed path with its kind; B defaults to the live volume
#include <kavisnappolicy.h>
#include <stdio.h>

#include <memory>
#include <string>

#include "kavisnap.h"
#include "kavisnap_changes.h"
#include "kavisnap_cli.h"
#include "kavisnap_json.h"

namespace kavi::tool {
namespace {

// Computes the difference between two snapshots, or a snapshot and the live volume, and prints it
// as a JSON object or a text table. AddDiffCommands binds the command line to DiffOptions and
// registers CmdDiff, which runs the computation and passes the result to DiffEntries. DiffEntries
// fills the JSON array and the table rows in one pass, so both forms carry the same changes in the
// same order.
struct DiffOptions {
    bool json = false;
    std::string volume;
    std::string from;
    std::string to;
};

// Indexed by the change value, so the order of kNames must follow the library's numbering; a value
// outside 0 to 4 gives "?".
const char *ChangeText(int change) {
    static const char *const kNames[] = {"created", "deleted", "modified", "renamed", "metadata"};
    return change >= 0 && change < 5 ? kNames[change] : "?";
}

// Names come out in table order; a bit without a table entry is dropped, and 0 gives an empty
// list.
std::vector<std::string> DetailNames(unsigned details) {
    static const struct {
        unsigned bit;
        const char *name;
    } kDetails[] = {{KAVI_SNAP_DIFF_CONTENT, "content"},
                    {KAVI_SNAP_DIFF_OWNER, "owner"},
                    {KAVI_SNAP_DIFF_MODE, "mode"},
                    {KAVI_SNAP_DIFF_TIMES, "times"},
                    {KAVI_SNAP_DIFF_XATTRS, "xattrs"}};
    std::vector<std::string> out;
    for (const auto &d : kDetails)
        if (details & d.bit) out.push_back(d.name);
    return out;
}

int CmdDiff(const DiffOptions &o) {
    std::unique_ptr<KAVISnapDiff, void (*)(KAVISnapDiff *)> diff(KAVISnapDiffAlloc(),
                                                                 KAVISnapDiffFree);
    if (!diff) return Fail(o.json, "diff", "out of memory");
    ClearError();
    // An empty B becomes a null pointer, which selects the live volume.
    const int n = KAVISnapDiffCompute(diff.get(), o.volume.c_str(), o.from.c_str(),
                                      o.to.empty() ? nullptr : o.to.c_str());
    if (n < 0) return FailPolicy(o.json, "diff");
    json changes = json::array();
    // The header counts as a row, so a size above 1 means at least one change. Without changes the
    // text form prints nothing, while JSON still prints an empty array.
    std::vector<std::vector<std::string>> rows{{"CHANGE", "PATH", "DETAIL"}};
    DiffEntries(diff.get(), &changes, &rows);
    if (o.json) {
        PrintJson({{"volume", o.volume},
                   {"from", o.from},
                   {"to", o.to.empty() ? json(nullptr) : json(o.to)},
                   {"changes", changes}});
    } else if (rows.size() > 1) {
        PrintTable(rows);
    }
    return kExitOk;
}

}  // namespace

// Only appends: the caller supplies the header row.
void DiffEntries(const KAVISnapDiff *diff, json *changes,
                 std::vector<std::vector<std::string>> *rows) {
    const int n = KAVISnapDiffCount(diff);
    for (int i = 0; i < n; ++i) {
        int change = 0;
        const char *path = "", *from = "";
        unsigned details = 0;
        KAVISnapDiffEntry(diff, i, &change, &path, &from, &details);
        const std::vector<std::string> names = DetailNames(details);
        json entry = {{"change", ChangeText(change)}, {"path", path}, {"details", names}};
        std::string detail = Join(names, ", ");
        // A rename from "a" with a mode change gives "from a; mode", and without details just
        // "from a".
        if (change == KAVI_SNAP_DIFF_RENAMED) {
            entry["from"] = from;
            detail = std::string("from ") + from + (names.empty() ? "" : "; " + detail);
        }
        changes->push_back(entry);
        rows->push_back({ChangeText(change), path, detail});
    }
}

void AddDiffCommands(CLI::App &app, int &status) {
    auto [c, o] = Command(
        app, "diff",
        "what changed from snapshot A to snapshot B, or to the live volume: one line per path "
        "(created, deleted, modified, renamed, metadata)",
        status, CmdDiff);
    // Positionals fill in the order they are added, so VOLUME must come before A and B.
    AddVolume(c, o.volume);
    c->add_option("A", o.from, "the older snapshot")->required();
    c->add_option("B", o.to, "the newer snapshot (default: the live volume)");
    AddJson(c, o.json);
}

}  // namespace kavi::tool
