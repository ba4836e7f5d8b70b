// SPDX-License-Identifier: LGPL-2.1-or-later
// kavisnap: take, list, describe, protect and delete snapshots of the appliance's volumes.
// Builds the command tree from the families' files (kavisnap_cli.h), parses the command line
// and says every usage error the one way, JSON when the line asks for it.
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
#include "kavisnap_cli.h"
#include "kavisnap_json.h"

namespace {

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
// "attr frob"), as "attr frob"; empty when every command word is known. Options are passed
// over: where a command is expected, none takes a value.
std::string UnknownCommand(CLI::App &app, int argc, char **argv) {
    CLI::App *at = &app;
    std::string path;
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] == '-') continue;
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

// A usage error the parser found, said as every usage error is; in text, the word where a
// command was expected, or the way to the help.
int ParseUsage(const CLI::ParseError &e, bool asJson, const std::string &unknown) {
    if (!unknown.empty())
        return kavi::tool::Usage(asJson, "usage",
                                 "unknown command '" + kavi::tool::Printable(unknown) +
                                     "' (kavisnap --help lists the commands)");
    kavi::tool::Usage(asJson, "usage", e.what());
    if (!asJson) fprintf(stderr, "Run with --help or --help-all for more information.\n");
    return kavi::tool::kExitUsage;
}

}  // namespace

int main(int argc, char **argv) {
    // Display widths of table cells follow UTF-8 whatever the environment's locale.
    setlocale(LC_CTYPE, "C.UTF-8");
    // hold ... -- COMMAND ARGS: the command's words are taken off first, never parsed.
    std::vector<std::string> heldCommand;
    const bool held = kavi::tool::SplitHeldCommand(&argc, argv, &heldCommand);
    const bool asJson = kavi::tool::AsksForJson(argc, argv);
    if (!held) return kavi::tool::Usage(asJson, "hold", "-- needs the COMMAND to run");

    int status = kavi::tool::kExitOk;
    CLI::App app{"kavisnap - read-only btrfs snapshots of the appliance's volumes"};
    app.require_subcommand(1);
    app.set_help_all_flag("--help-all", "show help for every command");
    app.set_version_flag("--version", VersionText,
                         "print the version of kavisnap and of each library it runs with");
    bool completion = false;
    app.add_flag("--bash-completion", completion)->group("");
    kavi::tool::AddJsonAbove(&app);

    kavi::tool::AddSnapshotCommands(app, status);
    kavi::tool::AddAttrCommands(app, status);
    kavi::tool::AddLockCommands(app, status, heldCommand);
    kavi::tool::AddAuditCommands(app, status);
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
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        return ParseUsage(e, asJson, UnknownCommand(app, argc, argv));
    }
    return status;
}
