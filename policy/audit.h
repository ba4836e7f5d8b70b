/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The consistency audit's internal interface, shared by the audit (audit.cpp) and its
// repair (audit_repair.cpp). A finding is one snapshot name with one kind; the kinds are
// the KAVI_AUDIT_* texts of kavisnappolicy.h.
#ifndef KAVI_POLICY_AUDIT_H
#define KAVI_POLICY_AUDIT_H

#include <kavisnappolicy.h>

#include <new>
#include <string>
#include <vector>

namespace kavi::audit {

struct Finding {
    std::string name;
    const char *kind;  // a KAVI_AUDIT_* text
};

// The findings of the volume, sorted by name; false on failure (error state set).
bool Audit(const char *szVolName, std::vector<Finding> *pFindings);
// The finding of one name now (nullptr: consistent); false on failure.
bool AuditOne(const char *szVolName, const std::string &name, const char **pKind);
// Appends the findings to the caller's list and hash; false on failure.
bool Publish(const std::vector<Finding> &findings, KAVCSzList **ppListSnap,
             KAVCSzHash **ppFindings);
// Sets the error state to code (ERR_SYSTEM when the failing call set none).
void SetErr(int code, int line);

// Runs the body of an exported call: no exception crosses the C boundary.
template <typename Body>
int Guarded(Body body) {
    try {
        return body();
    } catch (const std::bad_alloc &) {
        SetErr(ERR_OUT_OF_MEMORY, __LINE__);
    } catch (...) {
        SetErr(ERR_SYSTEM, __LINE__);
    }
    return -1;
}

}  // namespace kavi::audit

#endif  // KAVI_POLICY_AUDIT_H
