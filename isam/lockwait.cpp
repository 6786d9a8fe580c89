// Waits for another station: nesting, the backoff of retries, the observer.
#include "isam/lockwait.h"

#include <algorithm>

#include "isam/engine.h"
#include "platform/base/clock.h"
#include "platform/base/signals.h"

namespace qelmarn::isam {

namespace {

constexpr int32_t kFirstRetryPauseMs = 8;
constexpr int32_t kLongestRetryPauseMs = 512;

}  // namespace

LockWaitObserver SetLockWaitObserver(LockWaitObserver observer) {
  LockWaitObserver old = Engine.lockWaitObserver;
  Engine.lockWaitObserver = observer;
  return old;
}

// Only a wait that finds no other one active claims the shared record in Engine; a nested one
// leaves it alone and keeps its own start for its own limit.
LockWait::LockWait() : startMs_(platform::MonotonicMs()), outermost_(!Engine.outermostWait.active) {
  if (outermost_) Engine.outermostWait = OutermostWait{true, startMs_, false, false};
}

LockWait::~LockWait() {
  if (!outermost_) return;
  OutermostWait& outer = Engine.outermostWait;
  bool told = outer.observed;
  LockWaitState state;
  state.waitedMs = static_cast<int32_t>(platform::MonotonicMs() - outer.startMs);
  state.ended = true;
  // Cleared before the observer's last call, so a LockWait made inside that call would count as a
  // new outermost wait.
  outer = OutermostWait{};
  if (told && Engine.lockWaitObserver) Engine.lockWaitObserver(state);
}

bool LockWait::Pause(int32_t ms) {
  OutermostWait& outer = Engine.outermostWait;
  if (outer.givenUp) return false;
  if (!platform::SleepUnlessTerminated(ms)) {
    outer.givenUp = true;
    return false;
  }
  if (Engine.lockWaitObserver) {
    LockWaitState state;
    state.waitedMs = static_cast<int32_t>(platform::MonotonicMs() - outer.startMs);
    // Set before the call, so the destructor reports the end even when this very answer gives the
    // wait up.
    outer.observed = true;
    if (!Engine.lockWaitObserver(state)) outer.givenUp = true;
  }
  // A signal that came while the observer ran ends the wait too.
  if (platform::TerminationRequested()) outer.givenUp = true;
  return !outer.givenUp;
}

bool LockWait::PauseBeforeRetry(int32_t limitMs) {
  int32_t left = limitMs - WaitedMs();
  if (left <= 0 || Engine.outermostWait.givenUp) return false;
  int shift = std::min(retries_, 6);  // 8 << 6 = 512
  ++retries_;
  // With the default limit and attempts that take no time, the pauses from 8 to 512 add up to 1016
  // ms, four more of 512 make 3064, and the last is cut to 8.
  return Pause(std::min({kFirstRetryPauseMs << shift, kLongestRetryPauseMs, left}));
}

int32_t LockWait::WaitedMs() const { return static_cast<int32_t>(platform::MonotonicMs() - startMs_); }

}  // namespace qelmarn::isam
