// Waits for another station: nesting, the backoff of retries, the observer.
#include "isam/lockwait.h"

#include <algorithm>

#include "platform/clock.h"
#include "platform/signals.h"

namespace qelmarn {

namespace {

constexpr int32_t kFirstRetryPauseMs = 8;
constexpr int32_t kLongestRetryPauseMs = 512;

LockWaitObserver gObserver = nullptr;

// The outermost wait in progress: its start, whether the observer has been
// told of it (then it is told of its end), and whether it was given up.
struct OutermostWait {
  bool active = false;
  int64_t startMs = 0;
  bool observed = false;
  bool givenUp = false;
};
OutermostWait gOutermost;

}  // namespace

LockWaitObserver SetLockWaitObserver(LockWaitObserver observer) {
  LockWaitObserver old = gObserver;
  gObserver = observer;
  return old;
}

LockWait::LockWait() : startMs_(platform::MonotonicMs()), outermost_(!gOutermost.active) {
  if (outermost_) gOutermost = OutermostWait{true, startMs_, false, false};
}

LockWait::~LockWait() {
  if (!outermost_) return;
  bool told = gOutermost.observed;
  LockWaitState state;
  state.waitedMs = static_cast<int32_t>(platform::MonotonicMs() - gOutermost.startMs);
  state.ended = true;
  gOutermost = OutermostWait{};
  if (told && gObserver) gObserver(state);
}

bool LockWait::Pause(int32_t ms) {
  if (gOutermost.givenUp) return false;
  if (!platform::SleepUnlessTerminated(ms)) {
    gOutermost.givenUp = true;
    return false;
  }
  if (gObserver) {
    LockWaitState state;
    state.waitedMs = static_cast<int32_t>(platform::MonotonicMs() - gOutermost.startMs);
    gOutermost.observed = true;
    if (!gObserver(state)) gOutermost.givenUp = true;
  }
  // A signal that came while the observer ran ends the wait too.
  if (platform::TerminationRequested()) gOutermost.givenUp = true;
  return !gOutermost.givenUp;
}

bool LockWait::PauseBeforeRetry(int32_t limitMs) {
  int32_t left = limitMs - WaitedMs();
  if (left <= 0 || gOutermost.givenUp) return false;
  int shift = std::min(retries_, 6);  // 8 << 6 = 512
  ++retries_;
  return Pause(std::min({kFirstRetryPauseMs << shift, kLongestRetryPauseMs, left}));
}

int32_t LockWait::WaitedMs() const { return static_cast<int32_t>(platform::MonotonicMs() - startMs_); }

}  // namespace qelmarn
