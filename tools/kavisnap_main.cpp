// kavisnap: take, list, describe, protect and delete snapshots of the appliance's volumes.
// Parses the command line and hands each command to kavisnap_commands.cpp.
#include <stdio.h>

#include <CLI/CLI.hpp>
#include <functional>

#include "kavisnap.h"

namespace {

using kavisnap::Options;

// Adds a subcommand whose callback runs `fn` and keeps its exit status.
CLI::App *Command(CLI::App &parent, const char *name, const char *help, int &status,
                  const Options &o, int (*fn)(const Options &)) {
    CLI::App *c = parent.add_subcommand(name, help);
    c->callback([&status, &o, fn] { status = fn(o); });
    return c;
}

void AddJson(CLI::App *c, Options &o) { c->add_flag("--json", o.json, "print one JSON document"); }

}  // namespace

int main(int argc, char **argv) {
    Options o;
    int status = kavisnap::kExitOk;
    CLI::App app{"kavisnap - read-only btrfs snapshots of the appliance's volumes"};
    app.require_subcommand(1);
    app.set_help_all_flag("--help-all", "show help for every command");

    CLI::App *c = Command(app, "create", "take a snapshot of VOLUME; prints its name", status, o,
                          kavisnap::CmdCreate);
    c->add_option("VOLUME", o.volume, "volume name")->required();
    c->add_option("--desc", o.desc, "description");
    c->add_flag("--hide", o.hide, "hide the snapshot (not counted against the maximum)");
    c->add_option("--set", o.sets, "extra attribute KEY=VALUE (repeatable)");
    AddJson(c, o);

    c = Command(app, "list", "list the snapshots of VOLUME", status, o, kavisnap::CmdList);
    c->add_option("VOLUME", o.volume, "volume name")->required();
    AddJson(c, o);

    c = Command(app, "latest", "print the latest snapshot of VOLUME", status, o,
                kavisnap::CmdLatest);
    c->add_option("VOLUME", o.volume, "volume name")->required();
    AddJson(c, o);

    CLI::App *attr = app.add_subcommand("attr", "read and change snapshot attributes");
    attr->require_subcommand(1);
    c = Command(*attr, "get", "print one attribute", status, o, kavisnap::CmdAttrGet);
    c->add_option("VOLUME", o.volume)->required();
    c->add_option("SNAPSHOT", o.snapshot)->required();
    c->add_option("KEY", o.key)->required();
    AddJson(c, o);
    c = Command(*attr, "set", "set one attribute", status, o, kavisnap::CmdAttrSet);
    c->add_option("VOLUME", o.volume)->required();
    c->add_option("SNAPSHOT", o.snapshot)->required();
    c->add_option("KEY", o.key)->required();
    c->add_option("VALUE", o.value)->required();
    c = Command(*attr, "delete", "delete one attribute", status, o, kavisnap::CmdAttrDelete);
    c->add_option("VOLUME", o.volume)->required();
    c->add_option("SNAPSHOT", o.snapshot)->required();
    c->add_option("KEY", o.key)->required();
    c = Command(*attr, "list", "print every attribute", status, o, kavisnap::CmdAttrList);
    c->add_option("VOLUME", o.volume)->required();
    c->add_option("SNAPSHOT", o.snapshot)->required();
    AddJson(c, o);

    struct LockCommand {
        const char *name;
        const char *help;
        int (*fn)(const Options &);
    };
    const LockCommand locks[] = {
        {"hold", "place one delete lock on SNAPSHOT for INITIATOR", kavisnap::CmdHold},
        {"release", "release one delete lock of INITIATOR", kavisnap::CmdRelease},
        {"drop", "drop every delete lock of INITIATOR", kavisnap::CmdDrop},
    };
    for (const LockCommand &l : locks) {
        c = Command(app, l.name, l.help, status, o, l.fn);
        c->add_option("VOLUME", o.volume)->required();
        c->add_option("SNAPSHOT", o.snapshot)->required();
        c->add_option("INITIATOR", o.initiator)->required();
    }

    c = Command(app, "holds", "list the delete-lock holders of SNAPSHOT and their counts", status,
                o, kavisnap::CmdHolds);
    c->add_option("VOLUME", o.volume)->required();
    c->add_option("SNAPSHOT", o.snapshot)->required();
    AddJson(c, o);

    c = Command(app, "delete", "delete snapshots; one line per snapshot", status, o,
                kavisnap::CmdDelete);
    c->add_option("VOLUME", o.volume)->required();
    c->add_option("SNAPSHOT", o.snapshots)->required();
    AddJson(c, o);

    c = Command(app, "limit", "print the configured maximum of snapshots per volume", status, o,
                kavisnap::CmdLimit);
    AddJson(c, o);

    c = Command(app, "events", "print the newest event-log entries", status, o,
                kavisnap::CmdEvents);
    c->add_option("-n,--count", o.count, "how many entries (default 20)")
        ->check(CLI::PositiveNumber);
    AddJson(c, o);

    c = Command(app, "check", "audit VOLUME: records without subvolume and the reverse", status, o,
                kavisnap::CmdCheck);
    c->add_option("VOLUME", o.volume)->required();
    AddJson(c, o);

    kavisnap::AddPolicyCommands(app, status);
    kavisnap::AddReplicationCommands(app, status);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        app.exit(e);
        return kavisnap::kExitUsage;
    }
    return status;
}
