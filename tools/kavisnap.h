// kavisnap: internal interface between the parser and the commands.
#ifndef KAVISNAP_H
#define KAVISNAP_H

#include <time.h>

#include <string>
#include <utility>
#include <vector>

namespace CLI {
class App;
}

namespace kavisnap {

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
};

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

// Command families that register their own subcommands and options; each callback
// stores its exit status in `status`.
void AddPolicyCommands(CLI::App &app, int &status);       // kavisnap_policy.cpp
void AddReplicationCommands(CLI::App &app, int &status);  // kavisnap_replicate.cpp

// ---- Shared helpers (kavisnap_util.cpp) ----

// "snapshot is delete-locked (ERR_SNAPSHOT_LOCKED 0xF400)"
std::string DescribeCode(int code);
// The calling thread's error state, described; used after a failed call.
std::string DescribeLastError();
// Clears the error state so that a failure that sets no code is not described by a stale one.
void ClearError();
// "kavisnap: WHAT: DETAIL" on standard error and, with asJson, a JSON document with a member
// "error" (command, message and, when code is nonzero, the code by name and number) on
// standard output. Returns kExitFailed.
int Fail(bool asJson, const char *what, const std::string &detail, int code = 0);
// Fail with the calling thread's error state.
int FailLast(bool asJson, const char *what);

using AttrList = std::vector<std::pair<std::string, std::string>>;
// Library reads several commands make; false on failure (error state set).
bool Attributes(const std::string &vol, const std::string &snap, AttrList *out);
std::string Lookup(const AttrList &attrs, const char *key);
bool Holders(const std::string &vol, const std::string &snap, std::vector<std::string> *out);
bool SnapshotNames(const std::string &vol, std::vector<std::string> *out);

std::string UtcText(time_t t);  // "2026-12-22 17:29:41"
std::string Join(const std::vector<std::string> &v, const char *sep);
// Prints rows as left-aligned columns separated by two spaces.
void PrintTable(const std::vector<std::vector<std::string>> &rows);

}  // namespace kavisnap

#endif  // KAVISNAP_H
