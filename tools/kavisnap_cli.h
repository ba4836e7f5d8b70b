/* SPDX-License-Identifier: LGPL-2.1-or-later */
// kavisnap: the one shape of a command. Each family file (kavisnap_snapshot.cpp,
// kavisnap_attr.cpp, ...) has an AddXCommands(app, status) that adds its commands with
// Command, each command with an options object of the family's own type; the arguments that
// several families take (VOLUME, SNAPSHOT, --json, --force, --boot-grace) are described once,
// here. An options object lives as long as the parser keeps the command's callback, which is
// the whole run.
#ifndef KAVISNAP_CLI_H
#define KAVISNAP_CLI_H

#include <CLI/CLI.hpp>
#include <memory>
#include <string>
#include <vector>

#include "kavisnap.h"

namespace kavi::tool {

// A command as added: the parser's subcommand and the options its run reads.
template <typename Options>
struct Added {
    CLI::App *command;
    Options &options;
};

// Whether --json was given to the command or to a command group above it (kavisnap --json
// attr get ...): wherever it stands among the tool's words, the answer is JSON.
bool JsonGiven(const CLI::App *command);
// The tool's own --json, hidden: it reaches the command below (a group such as attr lets it
// fall through to the tool).
void AddJsonAbove(CLI::App *group);

// A command of a family's table: its name, its help and what runs it.
template <typename Options>
struct CommandSpec {
    const char *name;
    const char *help;
    int (*run)(const Options &);
};

// Adds the command `name` below parent. When the command line names it, run gets the parsed
// options (json set also by a --json above it) and its exit status is kept in status.
template <typename Options>
Added<Options> Command(CLI::App &parent, const char *name, const std::string &help, int &status,
                       int (*run)(const Options &)) {
    auto options = std::make_shared<Options>();
    CLI::App *command = parent.add_subcommand(name, help);
    command->callback([&status, options, run, command] {
        options->json = options->json || JsonGiven(command);
        status = run(*options);
    });
    return {command, *options};
}

// VOLUME, required; note (may be empty) tells what the volume is to this command.
CLI::Option *AddVolume(CLI::App *command, std::string &volume, const std::string &note = "");
// SNAPSHOT, required; note as for AddVolume.
CLI::Option *AddSnapshot(CLI::App *command, std::string &snapshot, const std::string &note = "");
// --json; of (may be empty) names what the document holds.
CLI::Option *AddJson(CLI::App *command, bool &json, const std::string &of = "");
// --force: also the attribute keys the library fills from the subvolume (subvol_*).
CLI::Option *AddForce(CLI::App *command, bool &force);
// --boot-grace SECONDS on a command that may finish deferred deletions.
CLI::Option *AddBootGrace(CLI::App *command, int &grace);

// An option value that can only be wrong refused as a usage error: message(value) when ok(value)
// is false.
CLI::Validator ValueCheck(const std::string &name, bool (*ok)(const std::string &),
                          std::string (*message)(const std::string &));

// The command families (one file each); each callback keeps its exit status in status.
void AddSnapshotCommands(CLI::App &app, int &status);  // kavisnap_snapshot.cpp
void AddAttrCommands(CLI::App &app, int &status);      // kavisnap_attr.cpp
void AddLockCommands(CLI::App &app, int &status,       // kavisnap_lock.cpp
                     const std::vector<std::string> &heldCommand);
void AddAuditCommands(CLI::App &app, int &status);        // kavisnap_audit.cpp
void AddPolicyCommands(CLI::App &app, int &status);       // kavisnap_policy.cpp
void AddReplicationCommands(CLI::App &app, int &status);  // kavisnap_replicate.cpp
void AddDiffCommands(CLI::App &app, int &status);         // kavisnap_diff.cpp
void AddRestoreCommands(CLI::App &app, int &status);      // kavisnap_restore.cpp
void AddSpaceCommands(CLI::App &app, int &status);        // kavisnap_space.cpp
void AddVolumeCommands(CLI::App &app, int &status);       // kavisnap_volumes.cpp
// One prune and one replication per volume at a time (kavisnap_guard.cpp); call after
// every command is added.
void GuardLongCommands(CLI::App &app, int &status);

}  // namespace kavi::tool

#endif  // KAVISNAP_CLI_H
