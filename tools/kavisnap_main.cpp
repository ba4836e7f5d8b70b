// SPDX-License-Identifier: LGPL-2.1-or-later
// kavisnap: take, list, describe, protect and delete snapshots of the appliance's volumes.
// Parses the command line and hands each command to its family's file.
#include <dlfcn.h>
#include <kavisnappolicy.h>
#include <kavistorage.h>
#include <limits.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <CLI/CLI.hpp>

#include "kavisnap.h"
#include "kavisnap_json.h"

namespace {

using kavi::tool::Options;

// Adds a subcommand whose callback runs `fn` and keeps its exit status.
CLI::App *Command(CLI::App &parent, const char *name, const char *help, int &status,
                  const Options &o, int (*fn)(const Options &)) {
    CLI::App *c = parent.add_subcommand(name, help);
    c->callback([&status, &o, fn] { status = fn(o); });
    return c;
}

void AddJson(CLI::App *c, Options &o) { c->add_flag("--json", o.json, "print one JSON document"); }

// The positional arguments every command family shares, described once.
void Volume(CLI::App *c, Options &o) {
    c->add_option("VOLUME", o.volume, "volume name: the btrfs file system mounted at /VOLUME")
        ->required();
}
void Snapshot(CLI::App *c, Options &o) {
    c->add_option("SNAPSHOT", o.snapshot, "snapshot name, GMT-YYYY.MM.DD-hh.mm.ss (see list)")
        ->required();
}
void Key(CLI::App *c, Options &o) {
    c->add_option("KEY", o.key, "attribute key (hide, lock, desc, take-by or your own)")
        ->required();
}
void Force(CLI::App *c, Options &o) {
    c->add_flag("--force", o.force,
                "also set the keys the library fills from the subvolume (subvol_*)");
}

const CLI::Validator kCount(
    [](std::string &s) -> std::string {
        char *end = nullptr;
        const long n = strtol(s.c_str(), &end, 10);
        if (s.empty() || *end != '\0' || n < 1 || n > 1000000)
            return "COUNT is the number of entries to show, from 1 to 1000000, not '" + s + "'";
        return "";
    },
    "1..1000000");

void AddSnapshotCommands(CLI::App &app, Options &o, int &status) {
    CLI::App *c = Command(app, "create", "take a snapshot of VOLUME; prints its name", status, o,
                          kavi::tool::CmdCreate);
    Volume(c, o);
    c->add_option("--desc", o.desc, "description");
    c->add_flag("--hide", o.hide,
                "hide the snapshot: not refused at the maximum, but counted like every other");
    c->add_option("--set", o.sets,
                  "extra attribute KEY=VALUE (repeatable; a key given twice, also as --desc or "
                  "--hide, must have one value)");
    Force(c, o);
    CLI::Option *hold = c->add_option(
        "--hold", o.holdInitiator,
        "create it delete-locked for INITIATOR: no deletion or prune ever finds it unheld");
    c->add_option("--hold-while", o.whilePid,
                  "with --hold: the hold is pid:PID:INITIATOR and lasts while process PID lives; "
                  "prints the name, then stays and watches PID")
        ->needs(hold)
        ->check(CLI::Range(1, 1 << 30));
    AddJson(c, o);

    c = Command(app, "list", "list the snapshots of VOLUME", status, o, kavi::tool::CmdList);
    Volume(c, o);
    c->add_flag("--size", o.size,
                "add referenced and exclusive bytes (btrfs quota groups; see space)");
    c->add_flag("--wide", o.wide, "show whole descriptions (the table cuts them at 40 columns)");
    AddJson(c, o);

    c = Command(app, "latest", "print the latest snapshot of VOLUME", status, o,
                kavi::tool::CmdLatest);
    Volume(c, o);
    AddJson(c, o);

    c = Command(app, "delete", "delete snapshots; one line per snapshot", status, o,
                kavi::tool::CmdDelete);
    Volume(c, o);
    c->add_option("SNAPSHOT", o.snapshots,
                  "snapshot names, deleted in one batch (a name given twice is deleted once)")
        ->required();
    CLI::Option *dryRun = c->add_flag(
        "--dry-run", o.dryRun,
        "say what would be deleted and what would be refused (with the holders) and what "
        "it would free at least, delete nothing");
    c->add_flag("--defer", o.defer,
                "mark the held ones (attribute delete-deferred) and delete them when their last "
                "hold is released; the others are deleted now")
        ->excludes(dryRun);
    kavi::tool::AddBootGrace(c, o.bootGrace);
    AddJson(c, o);

    c = Command(app, "limit", "print the configured maximum of snapshots per volume", status, o,
                kavi::tool::CmdLimit);
    AddJson(c, o);
}

void AddAttrCommands(CLI::App &app, Options &o, int &status) {
    CLI::App *attr = app.add_subcommand("attr", "read and change snapshot attributes");
    attr->require_subcommand(1);
    CLI::App *c = Command(*attr, "get", "print one attribute", status, o, kavi::tool::CmdAttrGet);
    Volume(c, o);
    Snapshot(c, o);
    Key(c, o);
    AddJson(c, o);
    c = Command(*attr, "set", "set one attribute", status, o, kavi::tool::CmdAttrSet);
    Volume(c, o);
    Snapshot(c, o);
    Key(c, o);
    c->add_option("VALUE", o.value, "the value; hide takes true or false")->required();
    Force(c, o);
    AddJson(c, o);
    c = Command(*attr, "delete", "delete one attribute (hide: the subvolume is shown)", status, o,
                kavi::tool::CmdAttrDelete);
    Volume(c, o);
    Snapshot(c, o);
    Key(c, o);
    AddJson(c, o);
    c = Command(*attr, "list", "print every attribute", status, o, kavi::tool::CmdAttrList);
    Volume(c, o);
    Snapshot(c, o);
    AddJson(c, o);
}

void AddLockCommands(CLI::App &app, Options &o, int &status) {
    struct LockCommand {
        const char *name;
        const char *help;
        int (*fn)(const Options &);
    };
    const LockCommand locks[] = {
        {"hold", "place one delete lock on SNAPSHOT for INITIATOR", kavi::tool::CmdHold},
        {"release", "release one delete lock of INITIATOR (fails when it holds none)",
         kavi::tool::CmdRelease},
        {"drop", "drop every delete lock of INITIATOR (fails when it holds none)",
         kavi::tool::CmdDrop},
    };
    for (const LockCommand &l : locks) {
        CLI::App *c = Command(app, l.name, l.help, status, o, l.fn);
        Volume(c, o);
        Snapshot(c, o);
        c->add_option("INITIATOR", o.initiator,
                      "the service that holds the lock, such as backup or replica:nas2")
            ->required();
        kavi::tool::AddBootGrace(c, o.bootGrace);
        if (strcmp(l.name, "hold") == 0) {
            c->add_option("--while", o.whilePid,
                          "hold as pid:PID:INITIATOR while process PID lives: the tool stays and "
                          "watches it (also: hold VOLUME SNAPSHOT INITIATOR -- COMMAND ARGS...)")
                ->check(CLI::Range(1, 1 << 30));
        }
        AddJson(c, o);
    }
    CLI::App *c = Command(app, "holds", "list the delete-lock holders of SNAPSHOT and their counts",
                          status, o, kavi::tool::CmdHolds);
    Volume(c, o);
    Snapshot(c, o);
    AddJson(c, o);
}

void AddAuditCommands(CLI::App &app, Options &o, int &status) {
    CLI::App *c = Command(app, "events", "print the newest event-log entries", status, o,
                          kavi::tool::CmdEvents);
    c->add_option("-n,--count", o.count, "how many entries (default 20)")->check(kCount);
    AddJson(c, o);

    c = Command(app, "check",
                "audit VOLUME: records, subvolumes and hidden states that disagree, unknown "
                "entries, parked removals, damaged metadata and policy files; --repair mends "
                "what it can tell this system made",
                status, o, kavi::tool::CmdCheck);
    Volume(c, o);
    CLI::Option *repair =
        c->add_flag("--repair", o.repair,
                    "remove records without subvolume (and their delete locks), adopt "
                    "read-only subvolumes without record, make hidden states follow their "
                    "records, retry parked removals, rewrite a damaged metadata file (a copy "
                    "kept); unknown entries are left alone");
    c->add_flag("--dry-run", o.dryRun, "with --repair: say what would be done, change nothing")
        ->needs(repair);
    kavi::tool::AddBootGrace(c, o.bootGrace);
    AddJson(c, o);
}

// "kavisnap VERSION", then each library this process runs with: its version (from the file's
// name, libNAME.so.VERSION) and the file, so a mixed installation shows itself.
std::string VersionText() {
    const void *const symbols[] = {
        reinterpret_cast<const void *>(&KAVIVolumeSnapCreate),
        reinterpret_cast<const void *>(&KAVISnapPolicyVersion),
        reinterpret_cast<const void *>(&KAVCErrGet),
        reinterpret_cast<const void *>(&KAVIGetFSType),
        reinterpret_cast<const void *>(&KAVILogSet1),
    };
    std::string text = "kavisnap " KAVISNAP_VERSION "\n";
    for (const void *symbol : symbols) {
        Dl_info info{};
        char real[PATH_MAX];
        if (dladdr(symbol, &info) == 0 || !info.dli_fname || !realpath(info.dli_fname, real))
            continue;
        const std::string file = real;
        const std::string base = file.substr(file.rfind('/') + 1);
        const size_t so = base.find(".so.");
        const std::string name = base.substr(0, so);
        const std::string version = so == std::string::npos ? "?" : base.substr(so + 4);
        text += name + " " + version + " (" + file + ")\n";
    }
    text.pop_back();  // the parser adds the last line break
    return text;
}

// The first word that names no command where a command is expected ("frobnicate",
// "attr frob"), as "attr frob"; empty when every command word is known.
std::string UnknownCommand(CLI::App &app, int argc, char **argv) {
    CLI::App *at = &app;
    std::string path;
    for (int i = 1; i < argc && argv[i][0] != '-'; ++i) {
        const std::string word = argv[i];
        path += (path.empty() ? "" : " ") + word;
        auto found = at->get_subcommands([&](const CLI::App *s) { return s->get_name() == word; });
        if (found.empty()) {
            const bool wantsCommand = at->get_require_subcommand_min() > 0;
            return wantsCommand ? path : "";
        }
        at = found.front();
    }
    return "";
}

// A usage error, said the way every failure is (JSON under --json) with status 2.
int UsageError(const CLI::ParseError &e, bool asJson, const std::string &unknown) {
    std::string message = e.what();
    if (!unknown.empty())
        message = "unknown command '" + kavi::tool::Printable(unknown) +
                  "' (kavisnap --help lists the commands)";
    if (asJson) {
        kavi::tool::Fail(true, "usage", message, ERR_BAD_ARGUMENT);
    } else {
        fprintf(stderr, "kavisnap: %s\n", message.c_str());
        if (unknown.empty())
            fprintf(stderr, "Run with --help or --help-all for more information.\n");
    }
    return kavi::tool::kExitUsage;
}

}  // namespace

int main(int argc, char **argv) {
    // Display widths of table cells follow UTF-8 whatever the environment's locale.
    setlocale(LC_CTYPE, "C.UTF-8");
    Options o;
    int status = kavi::tool::kExitOk;
    CLI::App app{"kavisnap - read-only btrfs snapshots of the appliance's volumes"};
    app.require_subcommand(1);
    app.set_help_all_flag("--help-all", "show help for every command");
    app.set_version_flag("--version", VersionText,
                         "print the version of kavisnap and of each library it runs with");
    bool completion = false;
    app.add_flag("--bash-completion", completion)->group("");

    AddSnapshotCommands(app, o, status);
    AddAttrCommands(app, o, status);
    AddLockCommands(app, o, status);
    AddAuditCommands(app, o, status);
    kavi::tool::AddPolicyCommands(app, status);
    kavi::tool::AddReplicationCommands(app, status);
    kavi::tool::AddDiffCommands(app, status);
    kavi::tool::AddRestoreCommands(app, status);
    kavi::tool::AddSpaceCommands(app, status);
    kavi::tool::AddVolumeCommands(app, status);
    kavi::tool::GuardLongCommands(app, status);

    if (argc == 2 && strcmp(argv[1], "--bash-completion") == 0) {
        fputs(kavi::tool::BashCompletion(app).c_str(), stdout);
        return kavi::tool::kExitOk;
    }
    // hold VOLUME SNAPSHOT INITIATOR -- COMMAND ARGS: the command's words are the command's,
    // never the tool's options. A "--" before all three (hold VOL SNAP -- --odd-initiator)
    // only ends the options, as everywhere.
    if (argc > 2 && strcmp(argv[1], "hold") == 0)
        for (int i = 2, positionals = 0; i < argc; ++i) {
            const bool valued =
                strcmp(argv[i], "--while") == 0 || strcmp(argv[i], "--boot-grace") == 0;
            if (valued) ++i;
            if (valued || (argv[i][0] == '-' && strcmp(argv[i], "--") != 0)) continue;
            if (strcmp(argv[i], "--") != 0) {
                ++positionals;
                continue;
            }
            if (positionals < 3) break;
            o.command.assign(argv + i + 1, argv + argc);
            if (o.command.empty()) {
                fprintf(stderr, "kavisnap: hold: -- needs the COMMAND to run\n");
                return kavi::tool::kExitUsage;
            }
            argc = i;
            break;
        }
    bool asJson = false;
    for (int i = 1; i < argc; ++i) asJson = asJson || strcmp(argv[i], "--json") == 0;
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        return UsageError(e, asJson, UnknownCommand(app, argc, argv));
    }
    return status;
}
