// SPDX-License-Identifier: LGPL-2.1-or-later
// kavisnap: getting files back from a snapshot, over libkavisnappolicy.
//   restore VOLUME SNAPSHOT PATH... [--to DIR] [--dry-run] [--overwrite]
// Each PATH is restored on its own; a failed one does not stop the others (status 1).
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

// Restores each requested path through one library call and reports the result as text or JSON.
// AddRestoreCommands binds the command line to a RestoreOptions and names CmdRestore as the
// handler. CmdRestore checks the volume, then hands the paths one by one to RestoreOne, which
// fills a JSON item whether or not it succeeds. Text is printed as each path finishes, while JSON
// items are collected and printed as one document at the end. Failures go to standard error in
// both modes.
struct RestoreOptions {
    bool json = false;
    bool dryRun = false;
    bool overwrite = false;
    std::string volume;
    std::string snapshot;
    std::vector<std::string> paths;
    // Empty means in place: RestoreOne then passes a null destination to the library.
    std::string to;
};

// "3 files, 1 directory, 12.0 MiB (12.0 MiB shared by reflink)".
std::string Summary(const KAVISnapRestoreResult &r) {
    // Kinds with a zero count are left out, so a result of one directory reads "1 directory", and
    // one with no counts gives an empty string.
    std::vector<std::string> parts;
    if (r.ullFiles) parts.push_back(Counted(r.ullFiles, "file", "files"));
    if (r.ullDirs) parts.push_back(Counted(r.ullDirs, "directory", "directories"));
    if (r.ullSymlinks) parts.push_back(Counted(r.ullSymlinks, "symbolic link", "symbolic links"));
    if (r.ullSpecial) parts.push_back(Counted(r.ullSpecial, "special file", "special files"));
    if (r.ullHardLinks) parts.push_back(Counted(r.ullHardLinks, "hard link", "hard links"));
    std::string text = Join(parts, ", ");
    // A nonzero file count has already put an entry in parts, so the comma added here never starts
    // the text.
    if (r.ullFiles) {
        text += ", " + Bytes(r.ullBytes);
        if (r.ullClonedBytes) text += " (" + Bytes(r.ullClonedBytes) + " shared by reflink)";
    }
    return text;
}

json ResultJson(const std::string &path, const KAVISnapRestoreResult &r, const json &replaces) {
    return {{"path", path},
            {"destination", r.szDest},
            {"replaced", r.blReplaced != 0},
            {"replaces", replaces},
            {"files", r.ullFiles},
            {"directories", r.ullDirs},
            {"symlinks", r.ullSymlinks},
            {"special_files", r.ullSpecial},
            {"hard_links", r.ullHardLinks},
            {"bytes", r.ullBytes},
            {"reflinked_bytes", r.ullClonedBytes}};
}

// One PATH; false when it failed (said on standard error, and in *item for JSON).
bool RestoreOne(const RestoreOptions &o, const std::string &path, json *item) {
    // Freed on every return path; a failed allocation leaves it null, and the deleter is not run
    // for null.
    std::unique_ptr<KAVISnapDiff, void (*)(KAVISnapDiff *)> replaced(KAVISnapDiffAlloc(),
                                                                     KAVISnapDiffFree);
    KAVISnapRestoreResult r{};
    const int flags = (o.dryRun ? KAVI_SNAP_RESTORE_DRY_RUN : 0) |
                      (o.overwrite ? KAVI_SNAP_RESTORE_OVERWRITE : 0);
    // Cleared for each path, so that an error read below does not come from an earlier one.
    ClearError();
    // The null test comes first, so the library is not called without a diff to fill.
    if (!replaced || KAVISnapRestorePath(o.volume.c_str(), o.snapshot.c_str(), path.c_str(),
                                         o.to.empty() ? nullptr : o.to.c_str(), flags, &r,
                                         replaced.get()) != 0) {
        const std::string text = replaced ? KAVISnapPolicyErrText() : "out of memory";
        const int code = KAVCErrGet();
        fprintf(stderr, "kavisnap: restore: %s: %s\n", Printable(path).c_str(),
                Printable(text).c_str());
        *item = {{"path", path}, {"error", {{"message", text}, {"code", JsonCode(code)}}}};
        return false;
    }
    json replaces = json::array();
    std::vector<std::vector<std::string>> rows;
    // One diff fills both forms: replaces for the JSON item, rows for the text table.
    DiffEntries(replaced.get(), &replaces, &rows);
    *item = ResultJson(path, r, replaces);
    // Standard output must stay a single JSON document, so text stops here, after the item is set.
    if (o.json) return true;
    const std::string verb = o.dryRun ? "would restore" : "restored";
    if (r.blReplaced) {
        printf("%s: %s %s", Printable(path).c_str(), o.dryRun ? "would replace" : "replaced",
               Printable(r.szDest).c_str());
        printf(rows.empty() ? ", unchanged since the snapshot\n"
                            : ", changed since the snapshot:\n");
        // Gives each row an empty first column.
        for (auto &row : rows) row.insert(row.begin(), "");
        if (!rows.empty()) PrintTable(rows);
    }
    // A dry run of one directory prints, for example, "docs: would restore to /data/docs: 1
    // directory".
    printf("%s: %s to %s: %s\n", Printable(path).c_str(), verb.c_str(), Printable(r.szDest).c_str(),
           Summary(r).c_str());
    return true;
}

int CmdRestore(const RestoreOptions &o) {
    if (int rc = RequireVolume(o.volume, o.json, "restore")) return rc;
    json items = json::array();
    bool ok = true;
    for (const std::string &path : o.paths) {
        json item;
        // RestoreOne stands left of && so that it still runs once ok is false; swapped, the first
        // failure would skip all later paths.
        ok = RestoreOne(o, path, &item) && ok;
        // Failed paths are added too, so items keep the order and number of the paths.
        items.push_back(item);
    }
    if (o.json)
        PrintJson({{"volume", o.volume},
                   {"snapshot", o.snapshot},
                   {"dry_run", o.dryRun},
                   {"restored", items}});
    return ok ? kExitOk : kExitFailed;
}

}  // namespace

// CLI11 writes parsed values through the references bound here, so the options object must live
// until the handler has run.
void AddRestoreCommands(CLI::App &app, int &status) {
    auto [c, o] = Command(
        app, "restore",
        "copy files or directory trees of SNAPSHOT back (reflinked where possible), keeping "
        "owner, mode, times, xattrs, ACLs, holes and hard links; never overwrites without "
        "--overwrite, never writes through a link",
        status, CmdRestore);
    AddVolume(c, o.volume);
    AddSnapshot(c, o.snapshot);
    c->add_option("PATH", o.paths,
                  "paths inside the snapshot, relative to its top (as diff prints them)")
        ->required();
    c->add_option("--to", o.to,
                  "restore into this existing directory (absolute path) under each PATH's last "
                  "name, instead of in place in the live volume");
    c->add_flag("--dry-run", o.dryRun, "say what would be restored and replaced, write nothing");
    c->add_flag("--overwrite", o.overwrite,
                "replace what exists at the destination (in one rename; the live volume's "
                "changes since the snapshot are listed)");
    AddJson(c, o.json);
}

}  // namespace kavi::tool
