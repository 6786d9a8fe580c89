// Waits for another station, and the observer that watches them.
//
// A station waits only while another one holds what it needs: the engine's
// waited locks (the open lock, up to 3072 ms, and the own slot of a read
// lock, up to 768 ms, both tried again every 64 ms), and callers that try an
// operation again after a lock conflict (a locked class: the browser's page steps,
// the program's commands, a tool's bounded retry). Every such wait is a
// LockWait, and every pause of it goes through Pause, which
//   - sleeps, waking at once when a termination signal (SIGTERM, SIGHUP,
//     SIGINT) arrives, and then ends the wait: a termination request is
//     never kept waiting for another station;
//   - asks the installed observer whether the wait goes on. The program's
//     observer shows a wait that lasts on the status line and lets the
//     operator give up with Esc; the engine itself knows nothing of it.
// A wait that ends early counts as refused: the lock was not obtained, the
// operation keeps its locked code, and the caller goes its usual way with it
// (the open cleans up after itself, the browser returns the failure).
//
// Waits nest. A caller's LockWait around engine calls that wait themselves
// makes one wait for the observer: its times count from the outermost wait's
// start, it is told once when the outermost wait ends, and once the observer
// (or a termination request) has given a wait up, every pause inside the same
// outermost wait ends at once.
//
// A caller's bounded retry (what the browser and the program do):
//
//   LockWait wait;
//   for (;;) {
//     GetNextKey(fb, 1, ref, key);
//     if (ClassifyIsamError() != IsamClass::kLocked || !wait.PauseBeforeRetry()) break;
//   }
//   // IsamError still tells the outcome; a locked class here means the conflict
//   // outlasted the wait (or the wait was given up): ask the operator, or
//   // fail with the code.
//
// PauseBeforeRetry sleeps 8, 16, 32, ... up to 512 ms between attempts and
// refuses once the wait has lasted its limit, by default kLongestLockWaitMs:
// the longest wait the engine makes itself (the open lock). A conflict that
// outlasts it goes to whoever decides, never into a longer silent wait.
//
// Single-threaded, like the engine. Constructing a LockWait costs one clock
// read; the observer is called only from pauses, so an attempt that succeeds
// at once never reaches it.
#pragma once

#include <cstdint>

namespace qelmarn::isam {

// The longest wait for another station before the caller decides: the open
// lock's time-out (4 x 768 ms).
constexpr int32_t kLongestLockWaitMs = 3072;

// What the observer is told.
struct LockWaitState {
  int32_t waitedMs = 0;  // since the outermost wait began
  bool ended = false;    // the outermost wait is over (its answer is ignored)
};

// Called at every pause of a wait (after the sleep) and once when the
// outermost wait ends. Returns false to give the wait up now. It must not end
// the process from inside a wait: a termination request has already ended
// the wait before the observer is asked.
using LockWaitObserver = bool (*)(const LockWaitState& state);

// Installs the observer (nullptr: none, every wait runs to its limit);
// returns the previous one.
LockWaitObserver SetLockWaitObserver(LockWaitObserver observer);

class LockWait {
 public:
  LockWait();
  ~LockWait();  // the outermost wait tells the observer it ended
  LockWait(const LockWait&) = delete;
  LockWait& operator=(const LockWait&) = delete;

  // One pause of ms milliseconds. False when the wait must end now: a
  // termination signal arrived (before or during the sleep), the observer
  // gave the wait up, or an earlier pause of the same outermost wait did.
  bool Pause(int32_t ms);

  // The next pause of a bounded retry: false, without sleeping, once this
  // wait has lasted limitMs; otherwise Pause with the next step of the
  // backoff, cut so that the last attempt falls on the limit.
  bool PauseBeforeRetry(int32_t limitMs = kLongestLockWaitMs);

  // Milliseconds since this wait began.
  int32_t WaitedMs() const;

 private:
  int64_t startMs_;
  int retries_ = 0;
  bool outermost_;
};

}  // namespace qelmarn::isam
