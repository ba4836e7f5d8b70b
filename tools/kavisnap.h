/* SPDX-License-Identifier: LGPL-2.1-or-later */
// kavisnap: internal interface between the parser and the commands.
#ifndef KAVISNAP_H
#define KAVISNAP_H

#include <kavicore.h>
#include <kavilayout.h>
#include <time.h>

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <utility>
#include <vector>

namespace CLI {
class App;
}

namespace kavi::tool {

// Exit statuses.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

struct Options {
    bool json = false;
    std::string volume;
    std::string snapshot;
    std::string key;
    std::string value;
    std::string initiator;
    std::string desc;
    bool hide = false;
    std::vector<std::string> sets;       // KEY=VALUE
    std::vector<std::string> snapshots;  // delete
    int count = 20;                      // events
    bool force = false;                  // attr set, create: allow the information keys
    bool repair = false;                 // check
    bool dryRun = false;                 // check --repair, delete
    bool wide = false;                   // list: whole descriptions
    bool size = false;                   // list --size
    std::vector<std::string> command;    // hold ... -- COMMAND ARGS
    int whilePid = 0;                    // hold --while, create --hold-while
    std::string holdInitiator;           // create --hold
    bool defer = false;                  // delete --defer
    int bootGrace = -1;                  // --boot-grace; -1 the policy layer's default
};

// The longest volume name whose files all have names: the longest,
// "/run/volumesnap/VOLUME.volumesnap_sys_lock", must be one file name of at most 255 bytes.
constexpr size_t kVolumeNameMax = KAVI_VOLUME_NAME_MAX;

int CmdCreate(const Options &o);
int CmdList(const Options &o);
int CmdLatest(const Options &o);
int CmdAttrGet(const Options &o);
int CmdAttrSet(const Options &o);
int CmdAttrDelete(const Options &o);
int CmdAttrList(const Options &o);
int CmdHold(const Options &o);
int CmdRelease(const Options &o);
int CmdDrop(const Options &o);
int CmdHolds(const Options &o);
int CmdDelete(const Options &o);
int CmdLimit(const Options &o);
int CmdEvents(const Options &o);
int CmdCheck(const Options &o);

// ---- Holds bound to a process, deferred deletion, creation held (kavisnap_hold.cpp) ----
// hold --while PID, hold -- COMMAND ARGS.
int CmdHoldBound(const Options &o);
// release and drop through the policy layer, which finishes a deferred deletion.
int CmdReleaseThroughPolicy(const Options &o, bool all);
// delete --defer.
int CmdDeleteDeferred(const Options &o);
// create --hold [--hold-while PID]: prints the name and, for a process, watches it; -1 when
// the creation failed (error state set, nothing printed).
int CreateHeldSaid(const Options &o, KAVCSzHash **attrs, char *name, size_t cbName);
// Releases the holds of gone processes on the volume before a change, printing the deferred
// deletions that finishes.
void SweepDeadHolders(const Options &o);
// Deletes the volume's marked snapshots nobody holds; prints them and returns their names.
nlohmann::json FinishDeferred(const std::string &volume, int bootGrace, bool asJson);
// "1234 (rsync) alive" for a bound hold's initiator, its JSON in *j; "" (and null) for others.
std::string BoundProcess(const std::string &vol, const std::string &snap,
                         const std::string &initiator, nlohmann::json *j);
std::string BoundInitiatorText(int pid, const std::string &name);
// --boot-grace SECONDS on a command that may finish deferred deletions.
void AddBootGrace(CLI::App *c, int &grace);

// The settings file that holds max_snapshots_per_volume.
constexpr char kSettingsFile[] = KAVI_SETTINGS_PATH;
// "the maximum ... is N, so every snapshot that is not hidden is refused (...)".
std::string MaximumText(int max);

// Command families that register their own subcommands and options; each callback
// stores its exit status in `status`.
void AddPolicyCommands(CLI::App &app, int &status);       // kavisnap_policy.cpp
void AddReplicationCommands(CLI::App &app, int &status);  // kavisnap_replicate.cpp
void AddDiffCommands(CLI::App &app, int &status);         // kavisnap_diff.cpp
void AddRestoreCommands(CLI::App &app, int &status);      // kavisnap_restore.cpp
void AddSpaceCommands(CLI::App &app, int &status);        // kavisnap_space.cpp
// The failure of a policy-layer call, said with its own sentence when it left one.
int FailPolicy(bool asJson, const char *what);
void AddVolumeCommands(CLI::App &app, int &status);       // kavisnap_volumes.cpp
// One prune and one replication per volume at a time (kavisnap_guard.cpp); call after
// every command is added.
void GuardLongCommands(CLI::App &app, int &status);

// ---- Shared helpers (kavisnap_util.cpp) ----

// "snapshot is delete-locked (ERR_SNAPSHOT_LOCKED 0xF400)"
std::string DescribeCode(int code);
// "(ERR_SNAPSHOT_LOCKED 0xF400)", for a reason said in other words.
std::string CodeTag(int code);
// The calling thread's error state, described; used after a failed call.
std::string DescribeLastError();
// Clears the error state so that a failure that sets no code is not described by a stale one.
void ClearError();
// "kavisnap: WHAT: DETAIL" on standard error and, with asJson, a JSON document with a member
// "error" (command, message and, when code is nonzero, the code by name and number) on
// standard output. Returns kExitFailed.
int Fail(bool asJson, const char *what, const std::string &detail, int code = 0);
// A usage error said as Fail says failures (ERR_BAD_ARGUMENT); returns kExitUsage.
int Usage(bool asJson, const char *what, const std::string &detail);
// Fail with the calling thread's error state: a bad argument is called an invalid name
// or value, a failure without a code is said with the policy layer's sentence, and a caller
// that is not root is told that root is needed.
int FailLast(bool asJson, const char *what);
// The calling thread's error state said as FailLast says it, without printing it.
std::string LastReason();
// After a failed call of the policy layer: its sentence (KAVISnapPolicyErrText) with the
// code, or FailLast when it recorded none.
int FailLayer(bool asJson, const char *what);
// FailLast for a command of Options: a refused argument is named with the rule it breaks,
// a volume file that is a link or missing is named (see kavisnap_reasons.cpp).
int FailLast(const Options &o, const char *what);
// The argument of the command `what` that breaks a rule of the library, with the rule;
// "" when none does.
std::string WhatIsInvalid(const Options &o, const std::string &what);
// Why the files of a volume cannot be used after a failure with code: the volume missing,
// or a link or another kind of file where its snapshot directory or metadata file belongs;
// "" when none of these is seen.
std::string WhyVolumeFilesFail(const std::string &volume, int code);
// kExitOk when the volume name is not longer than kVolumeNameMax; otherwise said, failed.
int CheckVolumeName(const std::string &volume, bool asJson, const char *what);
// kExitOk when VOLUME is a btrfs volume; otherwise the failure, said and returned: a volume
// that does not exist, one not on btrfs, a name too long.
int RequireVolumeNamed(const std::string &volume, bool asJson, const char *what);
int RequireVolume(const Options &o, const char *what);
// kExitOk when SNAPSHOT is recorded on VOLUME; otherwise the failure, said and returned.
int RequireSnapshot(const Options &o, const char *what);
// kExitOk unless KEY is one the library fills from the subvolume (subvol_*) and --force is
// not given, or KEY is "hide" with a value other than true or false.
int CheckKeyValue(const Options &o, const char *what, const std::string &key,
                  const std::string &value);

using AttrList = std::vector<std::pair<std::string, std::string>>;
// Library reads several commands make; false on failure (error state set).
bool Attributes(const std::string &vol, const std::string &snap, AttrList *out);
std::string Lookup(const AttrList &attrs, const char *key);
bool Holders(const std::string &vol, const std::string &snap, std::vector<std::string> *out);
using HolderCounts = std::vector<std::pair<std::string, unsigned>>;
bool HolderCountsOf(const std::string &vol, const std::string &snap, HolderCounts *out);
// "backup (2), replica:nas2 (1)"; a name that could be misread is quoted.
std::string HoldersText(const HolderCounts &holders);
bool SnapshotNames(const std::string &vol, std::vector<std::string> *out);

std::string UtcText(time_t t);  // "2026-12-22 17:29:41"
std::string Join(const std::vector<std::string> &v, const char *sep);
// Text as a terminal may show it: control characters and bytes that are not UTF-8 escaped
// (\n, \t, \xNN), everything else as it is.
std::string Printable(const std::string &s);
// Values for standard output: Printable when it is a terminal (a value may hold the bytes
// that retitle or clear it), the bytes themselves for a file or a pipe.
std::string ForTerminal(const std::string &s);
// Columns the (printable) text takes on a terminal.
size_t DisplayWidth(const std::string &s);
// A long program path cut to ".../NAME" for a table column.
std::string ShortProgram(const std::string &s);
// Printable text cut to at most `columns` display columns, the cut marked with "...";
// unchanged when it fits.
std::string CutToWidth(const std::string &printable, size_t columns);
// Prints rows as left-aligned columns separated by two spaces, cells made Printable and
// widths counted in display columns; a cell of column i is cut to maxColumns[i] when that is
// given and not 0.
void PrintTable(const std::vector<std::vector<std::string>> &rows,
                const std::vector<size_t> &maxColumns = {});
// The bash completion script of the command tree, from its definitions.
std::string BashCompletion(const CLI::App &app);

}  // namespace kavi::tool

#endif  // KAVISNAP_H
