// kavisnap: internal interface between the parser and the commands.
#ifndef KAVISNAP_H
#define KAVISNAP_H

#include <map>
#include <string>
#include <vector>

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

// "snapshot is delete-locked (ERR_SNAPSHOT_LOCKED 0xF400)"
std::string DescribeCode(int code);
// The calling thread's error state, described; used after a failed call.
std::string DescribeLastError();

}  // namespace kavisnap

#endif  // KAVISNAP_H
