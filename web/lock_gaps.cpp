/*
 * Turns a reading of the monotonic clock into the time left until the gap has ended, and sleeps it
 * out.
 */
#include "web/lock_gaps.h"

#include <cerrno>
#include <ctime>

namespace qelmarn::web {

int64_t WaitBeforeReadLock(int64_t nowNs, const LockGaps& gaps) {
  const int64_t phase = nowNs % gaps.periodNs;
  if (phase < gaps.gapNs) return gaps.gapNs - phase;
  // In the lead: at phase 19'700'000 of the default period, 300'000 remain plus the gap's
  // 1'000'000, so 1'300'000 ns.
  if (phase >= gaps.periodNs - gaps.leadNs) return gaps.periodNs - phase + gaps.gapNs;
  return 0;
}

namespace {

int64_t NowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

bool InLockGap() { return WaitBeforeReadLock(NowNs()) != 0; }

void PaceReadLock() {
  const int64_t ns = NowNs();
  const int64_t wait = WaitBeforeReadLock(ns);
  if (wait == 0) return;
  const int64_t until = ns + wait;
  // An absolute deadline, so a delay since the clock was read does not lengthen the wait.
  timespec at{};
  at.tv_sec = static_cast<time_t>(until / 1'000'000'000);
  at.tv_nsec = static_cast<long>(until % 1'000'000'000);
  // A signal cuts the pause short: the wait it ends is for a moment only.
  clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
}

}  // namespace qelmarn::web
