// SPDX-License-Identifier: LGPL-2.1-or-later
// kavisnap: the arguments several command families take, each described once.
#include "kavisnap_cli.h"

#include <kavisnappolicy.h>

namespace kavi::tool {

namespace {

// Declares the arguments that several command families take, so that their names, help and checks
// agree. The Add functions bind an option to a variable of the caller, which the parser fills in
// later, so that variable must outlive parsing. JsonGiven instead asks the parser itself, after
// parsing, whether the flag was seen.
std::string WithNote(const std::string &text, const std::string &note) {
    return note.empty() ? text : text + "; " + note;
}

}  // namespace

CLI::Option *AddVolume(CLI::App *command, std::string &volume, const std::string &note) {
    return command
        ->add_option("VOLUME", volume,
                     WithNote("volume name: the btrfs file system mounted at /VOLUME", note))
        ->required();
}

CLI::Option *AddSnapshot(CLI::App *command, std::string &snapshot, const std::string &note) {
    return command
        ->add_option("SNAPSHOT", snapshot,
                     WithNote("snapshot name, GMT-YYYY.MM.DD-hh.mm.ss (see list)", note))
        ->required();
}

CLI::Option *AddJson(CLI::App *command, bool &json, const std::string &of) {
    return command->add_flag(
        "--json", json, of.empty() ? "print one JSON document" : "print one JSON document: " + of);
}

bool JsonGiven(const CLI::App *command) {
    // Climbs from the command to the root, whose parent is null; a level without a --json option
    // is passed over.
    for (const CLI::App *at = command; at != nullptr; at = at->get_parent()) {
        const CLI::Option *json = at->get_option_no_throw("--json");
        if (json != nullptr && json->count() > 0) return true;
    }
    return false;
}

// No variable is bound, so the flag is seen only through its count in JsonGiven. The empty group
// name keeps it out of the help.
void AddJsonAbove(CLI::App *group) {
    group->add_flag("--json")
        ->description("print one JSON document (the command's --json)")
        ->group("");
}

CLI::Option *AddForce(CLI::App *command, bool &force) {
    return command->add_flag("--force", force,
                             "also set the keys the library fills from the subvolume (subvol_*)");
}

// The range starts at 0, so a negative initial value in the options, such as -1, still means that
// the option was not given.
CLI::Option *AddBootGrace(CLI::App *command, int &grace) {
    return command
        ->add_option("--boot-grace", grace,
                     "seconds after boot in which no snapshot marked by delete --defer is deleted "
                     "(default " +
                         std::to_string(KAVI_SNAP_BOOT_GRACE_DEFAULT) +
                         "): services take their holds again when they start")
        ->check(CLI::Range(0, 1 << 30));
}

// To the parser an empty string means the value is accepted, so message must not return one.
CLI::Validator ValueCheck(const std::string &name, bool (*ok)(const std::string &),
                          std::string (*message)(const std::string &)) {
    return CLI::Validator(
        [ok, message](std::string &value) { return ok(value) ? std::string() : message(value); },
        name);
}

}  // namespace kavi::tool
