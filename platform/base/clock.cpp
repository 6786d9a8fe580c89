// The time of day, delays and timer ticks on Linux clocks.
#include "platform/base/clock.h"

#include <cerrno>
#include <ctime>

namespace qelmarn::platform {

int32_t MsSinceMidnight() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  time_t secs = now.tv_sec;
  tm local{};
  localtime_r(&secs, &local);
  // The DOS clock counts in hundredths of a second.
  int32_t hundredths = static_cast<int32_t>(now.tv_nsec / 10000000);
  return ((local.tm_hour * 60 + local.tm_min) * 60 + (local.tm_sec > 59 ? 59 : local.tm_sec)) * 1000 +
         hundredths * 10;
}

void Delay(int32_t ms) {
  if (ms <= 0) return;
  timespec until{};
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += ms / 1000;
  until.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  // An absolute deadline: a signal that interrupts the sleep resumes it for
  // exactly the time that is left.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

int64_t MonotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

uint32_t TimerTicks() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // 18.2 ticks per second = 182 ticks per 10 s. Computed in 64 bits from
  // milliseconds; the count wraps only after about 7.5 years of uptime.
  uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec / 1000000);
  return static_cast<uint32_t>(ms * 182u / 10000u);
}

}  // namespace qelmarn::platform
