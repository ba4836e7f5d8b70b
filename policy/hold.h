/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Internal interface of the hold modules of libkavisnappolicy:
//
//   hold_bound.cpp   holds that last while their holder lives (a flocked file per hold)
//   hold_defer.cpp   deferred deletion: the mark, its finishing, the boot grace, releases
//   hold_create.cpp  a snapshot created already held
//
// Every hold here is an ordinary counted delete lock of the snapshot library underneath, so a
// deletion through the library refuses a held snapshot whatever this layer does.
#ifndef KAVI_POLICY_HOLD_H
#define KAVI_POLICY_HOLD_H

#include <string>
#include <vector>

namespace kavi::policy::hold {

// The initiator of a process-bound hold: "pid:PID:NAME".
std::string BoundInitiator(int pid, const char *name);
// Takes a process-bound hold; its descriptor, or -1 (reported).
int TakeBound(const char *vol, const char *snap, const std::string &initiator, const char *module);
// Closes a bound hold's descriptor and releases its count when no other descriptor of the same
// hold is open; the snapshot's name goes to *snap when released. -1 on failure (reported).
int ReleaseBound(int fd, std::string *vol, std::string *snap, const char *module);
// Releases the counts of the volume's bound holds whose holders are gone; the snapshots
// released go to *released (once each). false when the hold directory cannot be trusted or
// read (reported); what could be released still is.
bool SweepDead(const char *vol, std::vector<std::string> *released, const char *module);
// 1 a live holder keeps the bound hold of `initiator` on `snap`, 0 its holders are gone, -1 it
// is no bound hold.
int BoundAlive(const char *vol, const char *snap, const char *initiator);
// Deletes the snapshots named that are marked for deferred deletion, held by nobody, when the
// boot grace has passed (grace < 0: the default); deleted names to *deleted. false on failure
// (reported).
bool FinishMarked(const char *vol, const std::vector<std::string> &names, int grace,
                  std::vector<std::string> *deleted, const char *module);
// The same for every marked snapshot of the volume.
bool FinishAllMarked(const char *vol, int grace, std::vector<std::string> *deleted,
                     const char *module);

// What a prune or timeline does first: dead holders swept, marked snapshots nobody holds
// deleted (default grace). Its failures are logged and never stop the caller.
void TidyBeforePlan(const char *vol, const char *module);

// What a hold or deletion does first: dead holders swept and the marked snapshots their
// release left unheld deleted (default grace). Logged, never failing the caller.
void SweepBeforeChange(const char *vol, const char *module);

}  // namespace kavi::policy::hold

#endif  // KAVI_POLICY_HOLD_H
