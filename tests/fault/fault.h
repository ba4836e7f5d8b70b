// Fault injection at the platform boundary. The test program defines the platform's
// exported functions and a few libc calls; each forwards to the real one (dlsym
// RTLD_NEXT) unless a fault is armed for it. Calls made from inside the shared
// libraries reach these definitions through the dynamic linker, so production code
// carries no hook.
#ifndef KAVI_FAULT_H
#define KAVI_FAULT_H

namespace fault {

// Arms `name` (a platform function such as "KAVIBtrfsReadOnlySnapshotTake", or one of
// the libc calls "open", "openat", "write", "fsync", "fdatasync", "rename", "renameat",
// "fwrite", "fflush", "fchown", "fchmod", "mkstemp", "mkstemp64"): its nth call from now
// (1 = the next) and the `count - 1` calls after it fail: they return `result`, set errno
// to `err` and, when `code` is nonzero, set the error state to `code`. For "write" and
// "fwrite" a result between 0 and the requested size makes a short write: that many
// bytes really go out before the failure value is returned.
// count 0 means every call from the nth on.
void Arm(const char *name, int nth, long result, int err, int code = 0, int count = 1);
// Disarms everything and resets the call counters.
void DisarmAll();
// Calls of `name` seen since the last DisarmAll (armed or not).
int Calls(const char *name);

// Disarms on scope exit.
struct Scope {
    Scope() { DisarmAll(); }
    ~Scope() { DisarmAll(); }
};

}  // namespace fault

#endif  // KAVI_FAULT_H
