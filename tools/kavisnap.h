/* SPDX-License-Identifier: LGPL-2.1-or-later */
// kavisnap: what every command family shares: exit statuses, the one way failures and usage
// errors are said, the library reads several families make, and text for terminals and tables.
// The families' command shape is kavisnap_cli.h.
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

// The longest volume name whose files all have names: the longest,
// "/run/volumesnap/VOLUME.volumesnap_sys_lock", must be one file name of at most 255 bytes.
constexpr size_t kVolumeNameMax = KAVI_VOLUME_NAME_MAX;

// ---- The command line's words before the parser (kavisnap_line.cpp) ----

// hold VOLUME SNAPSHOT INITIATOR -- COMMAND ARGS: takes the COMMAND words off the command line
// (they are the command's, never the tool's options) into *command, shortening *argc. False
// when "--" ends the line with no COMMAND.
bool SplitHeldCommand(int *argc, char **argv, std::vector<std::string> *command);
// Whether the command line asks for JSON: --json among the tool's own words, wherever it
// stands (before the command, after it, among a subcommand's words).
bool AsksForJson(int argc, char **argv);

// ---- What a command asked of the library, for saying a refusal (kavisnap_reasons.cpp) ----

// One argument handed to the library, with the kind of rule it must keep.
struct Argument {
    enum Kind { kName, kSnapshotName, kKey, kValue };
    std::string role;  // "snapshot name", "initiator", ...
    std::string text;
    Kind kind;
};

// A command's call of the library: the command ("attr set"), whether it answers in JSON, the
// volume, the other arguments in the order the library checks them, and create's KEY=VALUE
// settings.
struct Request {
    const char *what = "";
    bool json = false;
    std::string volume;
    std::vector<Argument> arguments;
    std::vector<std::string> sets;
};

// The argument of the request that breaks a rule of the library, with the rule; "" when none
// does.
std::string WhatIsInvalid(const Request &request);
// Why the files of a volume cannot be used after a failure with code: the volume missing,
// or a link or another kind of file where its snapshot directory or metadata file belongs;
// "" when none of these is seen.
std::string WhyVolumeFilesFail(const std::string &volume, int code);

// ---- Holds bound to a process, deferred deletion, creation held (kavisnap_hold.cpp) ----

// A hold the tool places: on SNAPSHOT of VOLUME for INITIATOR; bootGrace is for the deferred
// deletions its release may finish (-1 the policy layer's default).
struct Hold {
    bool json = false;
    std::string volume;
    std::string snapshot;
    std::string initiator;
    int bootGrace = -1;
};
// hold --while PID: held as pid:PID:INITIATOR until PID ends.
int HoldWhilePid(const Hold &hold, int pid);
// hold -- COMMAND ARGS: held while COMMAND runs; its exit status is the tool's.
int HoldWhileCommand(const Hold &hold, const std::vector<std::string> &command);
// delete --defer.
int DeleteDeferred(const std::string &volume, const std::vector<std::string> &snapshots,
                   bool asJson);
// create --hold [--hold-while PID] (pid 0 for none): creates the snapshot held for
// hold.initiator, prints its name and, for a process, watches it; -1 when the creation failed
// (error state set, nothing printed).
int CreateHeldSaid(const Hold &hold, int pid, bool hidden, KAVCSzHash **attrs, char *name,
                   size_t cbName);
// Releases the holds of gone processes on the volume before a change, printing the deferred
// deletions that finishes.
void SweepDeadHolders(const std::string &volume, int bootGrace, bool asJson);
// Deletes the volume's marked snapshots nobody holds; prints them and returns their names.
nlohmann::json FinishDeferred(const std::string &volume, int bootGrace, bool asJson);
// "1234 (rsync) alive" for a bound hold's initiator, its JSON in *j; "" (and null) for others.
std::string BoundProcess(const std::string &vol, const std::string &snap,
                         const std::string &initiator, nlohmann::json *j);
std::string BoundInitiatorText(int pid, const std::string &name);

// The settings file that holds max_snapshots_per_volume.
constexpr char kSettingsFile[] = KAVI_SETTINGS_PATH;

// ---- Shared helpers (kavisnap_util.cpp) ----

// "snapshot is delete-locked (ERR_SNAPSHOT_LOCKED 0xF400)"
std::string DescribeCode(int code);
// Whether a sentence names the code already ("(NAME 0x..."), as the policy layer's does when
// only the error state could tell why: then it is not named twice.
bool NamesCode(const std::string &text, int code);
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
// Fail's text on standard error. From `send` and `receive`, when standard error is not a
// terminal, the failure line (kavisnappolicy.h) follows in the same write, for the side of a
// replication that ran them.
void SayFailure(const char *what, const std::string &detail, int code);
// A usage error (exit status 2): "kavisnap: WHAT: DETAIL" on standard error and, when the
// command line asked for JSON, the error document with ERR_BAD_ARGUMENT on standard output.
// Every usage error is said here, the parser's and the commands' own.
int Usage(bool asJson, const char *what, const std::string &detail);
// Fail with the calling thread's error state: a bad argument is called an invalid name
// or value, a failure without a code is said with the policy layer's sentence, and a caller
// that is not root is told that root is needed.
int FailLast(bool asJson, const char *what);
// FailLast for a request: a refused argument is named with the rule it breaks, a volume file
// that is a link or missing is named (see kavisnap_reasons.cpp).
int FailLast(const Request &request);
// The calling thread's error state said as FailLast says it, without printing it.
std::string LastReason();
// After a failed call of the policy layer: `said` (the layer's own sentence,
// KAVISnapPolicyErrText, or a command's words built on it) with the code of the error state,
// or FailLast when the layer recorded no sentence.
int FailPolicy(bool asJson, const char *what, const std::string &said);
int FailPolicy(bool asJson, const char *what);
// kExitOk when the volume name is not longer than kVolumeNameMax; otherwise said, failed.
int CheckVolumeName(const std::string &volume, bool asJson, const char *what);
// kExitOk when VOLUME is a btrfs volume; otherwise the failure, said and returned: a volume
// that does not exist, one not on btrfs, a name too long.
int RequireVolume(const std::string &volume, bool asJson, const char *what);
// kExitOk when SNAPSHOT is recorded on VOLUME; otherwise the failure, said and returned.
int RequireSnapshot(const std::string &volume, const std::string &snapshot, bool asJson,
                    const char *what);
// kExitOk unless KEY is one the library fills from the subvolume (subvol_*) and force is not
// given, or KEY is "hide" with a value other than true or false.
int CheckKeyValue(bool force, bool asJson, const char *what, const std::string &key,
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
// "1 file", "3 files".
std::string Counted(unsigned long long n, const char *one, const char *many);
// "12.0 MiB": bytes in binary units, one decimal from KiB on.
std::string Bytes(unsigned long long n);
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
