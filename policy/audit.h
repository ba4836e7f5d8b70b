/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The consistency audit's internal interface, shared by the audit (audit.cpp), the reading
// of the volume's own files (audit_files.cpp), parked removals (audit_parked.cpp), holds
// (audit_hold.cpp) and the repair (audit_repair.cpp). A finding is one name with one kind
// (a KAVI_AUDIT_* text of kavisnappolicy.h) and, where there is more to say, a note.
#ifndef KAVI_POLICY_AUDIT_H
#define KAVI_POLICY_AUDIT_H

#include <kavisnappolicy.h>
#include <time.h>

#include <new>
#include <string>
#include <vector>

#include "failure.h"

namespace kavi::policy::audit {

struct Finding {
    std::string name;
    const char *kind;  // a KAVI_AUDIT_* text
    std::string note;  // for a person; may be empty
};

// The findings of the volume, sorted by name; false on failure (error state set).
bool Audit(const char *szVolName, std::vector<Finding> *pFindings);
// The finding of one snapshot name now (nullptr: consistent); false on failure.
bool AuditOne(const char *szVolName, const std::string &name, const char **pKind);
// Appends the findings to the caller's list and hash (and notes, when given); false on
// failure.
bool Publish(const std::vector<Finding> &findings, KAVCSzList **ppListSnap, KAVCSzHash **ppFindings,
             KAVCSzHash **ppNotes);
// A snapshot name whose time is within the creation grace of now: a creation may be
// between its record and its snapshot.
bool CreationMayBeUnderWay(const std::string &name, time_t now);

// ---- The volume's own files (audit_files.cpp) ----

// "@VOL.meta", "@VOL.policy", "@VOL.replica-deleted" and the copies and leftovers of their
// writers: files of this system in the snapshot directory, never unknown entries.
bool OwnFileName(const char *szVolName, const std::string &entry);
// The findings in the metadata file's lines (unreadable, repeated sections); call with the
// metadata lock held. false when the file cannot be read (error state set).
bool MetadataFindings(const char *szVolName, std::vector<Finding> *pFindings);
// The policy file's finding when it cannot be read.
void PolicyFindings(const char *szVolName, std::vector<Finding> *pFindings);
// Copies the metadata file beside itself and rewrites it without its unreadable lines and
// repeated sections, under the metadata lock. false on failure (error state set).
bool RewriteDamagedMetadata(const char *szVolName);

// ---- Parked removals (audit_parked.cpp) ----

struct Parked {
    std::string name;  // the entry's name in /VOL/@deleted_subvol
    std::string path;
    std::string uuid;
};
// The parked subvolumes of a volume whose @deleted_subvol can be trusted (the effective
// user's or root's, writable by no one else, no link); nothing when there is none.
// false on failure.
bool ParkedSubvolumes(const char *szVolName, std::vector<Parked> *pParked);
void ParkedFindings(const char *szVolName, std::vector<Finding> *pFindings);
// Tries again to destroy the parked subvolume of that entry name; true when it is gone
// (an event-log entry and a log line say so). false on failure (error state set).
bool RemoveParked(const char *szVolName, const std::string &entry);
// Every parked subvolume of the volume, tried again; failures are logged. The prune's step.
void RetryParked(const char *szVolName);
// KAVISnapDelete's body: the deletion, then which positions were only parked.
int DeleteTelling(const char *szVolName, const KAVCSzList *pListSnap, KAVCMResult **ppMResult,
                  std::vector<std::string> *pParkedAt);

// ---- Holds (audit_hold.cpp) ----

// KAVISnapHold's body. 0 or -1 (error state set).
int HoldChecked(const char *szVolName, const char *szSnapName, const char *szInitiator);

// ---- Abandoned receive work ----
// Receives stage their work in a directory of their own; the receive module finds what a
// receiver that is gone left there (as KAVI_AUDIT_UNFINISHED_TRANSFER findings) and removes
// it. These two are where the audit and the repair ask it.
bool AbandonedReceiveFindings(const char *szVolName, std::vector<Finding> *pFindings);
bool RemoveAbandonedReceive(const char *szVolName, const std::string &name);

}  // namespace kavi::policy::audit

#endif  // KAVI_POLICY_AUDIT_H
