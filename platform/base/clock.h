// Time for the engine and the browser: the time of day in milliseconds, a
// sleeping delay, and a timer tick count at 18.2 ticks per second.
#pragma once

#include <cstdint>

namespace qelmarn::platform {

// ((h * 60 + m) * 60 + s) * 1000 + hundredths * 10 of the local time of day.
int32_t MsSinceMidnight();

// Sleeps for ms milliseconds on the monotonic clock; returns at once for ms <= 0.
void Delay(int32_t ms);

// Milliseconds on the monotonic clock since an arbitrary start.
int64_t MonotonicMs();

// Timer ticks (18.2 per second) since an arbitrary start, from the monotonic
// clock. Never wraps at midnight.
uint32_t TimerTicks();

}  // namespace qelmarn::platform
