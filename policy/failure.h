/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The one failure path of libkavisnappolicy: the reporter every module fails through, the
// argument check and the guard that every exported call runs in, and the keeping of a
// failure across the clean-up steps that follow it.
//
// A failure sets three things together: the core platform's per-thread error state, the
// thread's sentence for KAVISnapPolicyErrText, and one system-log line "MODULE:LINE TEXT".
// The guard clears the sentence when a call starts and again when it succeeds, and gives a
// failure whose steps left no sentence one from the error state, so that the sentence is
// always about the thread's last call into this library, never an earlier one. Nothing
// here is shared between threads.
#ifndef KAVI_POLICY_FAILURE_H
#define KAVI_POLICY_FAILURE_H

#include <kavicore.h>

#include <kavifailure.hpp>
#include <string>
#include <type_traits>

namespace kavi::policy {

// The code for Fail that keeps what the failed call below left in the error state
// (ERR_SYSTEM when it left nothing); the log line then ends in that state's
// "[0xCODE MODULE:LINE]".
inline constexpr int kCodeBelow = -1;

// What Fail answers, so that a function that answers -1 or false can `return Fail(...)`.
struct Failed {
    constexpr operator int() const { return -1; }
    constexpr operator bool() const { return false; }
};

// Reports a failure: the error state (code, module, line), the thread's sentence and one
// system-log line. errno is kept.
Failed Fail(int code, const char *module, int line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
Failed Fail(int code, const char *module, int line, const std::string &text);

// The thread's sentence, as KAVISnapPolicyErrText hands it out.
const std::string &ErrText();
// Forgets the sentence of a failure that was logged and that the call goes on without.
void ClearErrText();

// The thread's failure as it stands (error state and sentence), to raise again later with
// RaiseAgain (a failure kept aside while the call goes on, without a second log line) or to
// put back on scope exit with FailureKeeper (clean-up steps whose own calls may fail).
struct SavedFailure {
    int code = 0;
    std::string module;
    int line = 0;
    std::string text;
};
SavedFailure SaveFailure();
// Puts f back, its sentence after prefix. Always -1.
int RaiseAgain(const SavedFailure &f, const std::string &prefix = "");

class FailureKeeper {
  public:
    FailureKeeper() : saved_(SaveFailure()) {}
    ~FailureKeeper() { RaiseAgain(saved_); }
    FailureKeeper(const FailureKeeper &) = delete;
    FailureKeeper &operator=(const FailureKeeper &) = delete;

  private:
    SavedFailure saved_;
};

// What a guarded call does with the sentence of the thread's earlier call when it succeeds:
// clears it (every call that works on a volume), or keeps it (the calls that only read, reset
// or free a plan or a diff, so that a caller can look at what a failed prune left before it
// reads why).
enum class Earlier { kCleared, kKept };

// The sentence over one guarded call: cleared at its start; at its end the earlier one back
// or none after a success, and after a failure that left none, what the error state holds.
class CallSentence {
  public:
    explicit CallSentence(Earlier earlier);
    void End(bool failed);

  private:
    Earlier earlier_;
    std::string kept_;
};

// Runs the body of an exported call: no exception crosses the C boundary (a failed
// allocation becomes ERR_OUT_OF_MEMORY, anything else ERR_SYSTEM, both with `failure` as the
// answer), and the thread's sentence is the call's own. An answer below 0, or nullptr, is a
// failure.
template <Earlier earlier = Earlier::kCleared, typename R, typename Body>
R Guard(const char *module, R failure, Body &&body, int line = __builtin_LINE()) noexcept {
    return kavi::Barrier(
        failure,
        [&] {
            CallSentence sentence(earlier);
            R result = body();
            if constexpr (std::is_pointer_v<R>)
                sentence.End(result == nullptr);
            else
                sentence.End(result < 0);
            return result;
        },
        [&](int code) {
            Fail(code, module, line,
                 code == ERR_OUT_OF_MEMORY ? "out of memory" : "unexpected failure");
        });
}

// The guard of a call that answers nothing.
template <Earlier earlier = Earlier::kCleared, typename Body>
void GuardVoid(const char *module, Body &&body, int line = __builtin_LINE()) noexcept {
    Guard<earlier>(
        module, 0,
        [&] {
            body();
            return 0;
        },
        line);
}

}  // namespace kavi::policy

// An exported call's argument check, one line each, inside its guard: ERR_BAD_ARGUMENT, the
// sentence `text` and one log line; the call answers -1.
#define POLICY_CHECK(cond, text)                                                            \
    do {                                                                                    \
        if (!(cond))                                                                        \
            return ::kavi::policy::Fail(ERR_BAD_ARGUMENT, kModule, __LINE__, "%s", (text)); \
    } while (0)

#endif  // KAVI_POLICY_FAILURE_H
