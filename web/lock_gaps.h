// The moments the web server's stations leave the BBS to write.
//
// Every worker of a server in network mode is a station of its own, and
// each takes its read lock (its own station slot) for every batch it
// reads. Under load the workers' holds overlap so that there is no moment
// at which every slot is free, and a BBS station that locks every slot to
// change the catalogue waits for as long as the load lasts. So the
// workers take the read lock only outside short gaps that recur on the
// machine's monotonic clock, the same for every process: no read lock
// begins in the lead before a gap or in the gap itself. The holds begun
// before the lead have ended by the gap's start, and the BBS station, woken
// as the last of them lets go (or trying again within the gap), takes its
// locks then. A read lock asked for in the lead or the gap waits until the
// gap ends: at most the lead and the gap. A long hold that reaches the lead
// ends there where the reader can end it.
#pragma once

#include <cstdint>

namespace qelmarn::web {

struct LockGaps {
  int64_t periodNs;  // from one gap's start to the next
  int64_t gapNs;     // the gap, at the start of each period
  int64_t leadNs;    // before each gap, in which no hold begins either
};

// Every 20 ms a gap of 1 ms, with 0.5 ms before it: a BBS station that
// waits for every slot waits about 20 ms at most (twice that when it is
// not woken within the gap), and a read lock 1.5 ms at most, which costs a
// server that reads all the time about a thirteenth of its reading time.
constexpr LockGaps kLockGaps{20'000'000, 1'000'000, 500'000};

// How long a read lock asked for at nowNs (the monotonic clock) waits:
// 0 outside the lead and the gap, else until the gap's end.
int64_t WaitBeforeReadLock(int64_t nowNs, const LockGaps& gaps = kLockGaps);

// Sleeps until a read lock may begin under kLockGaps (the catalogue's
// read-lock pacer, isam::SetReadLockPacer, does so for its engine).
void PaceReadLock();

// Whether now is in a lead or a gap of kLockGaps: a reader that holds the
// read lock for a long batch (a search looking at its candidates) ends the
// batch there and goes on after the gap.
bool InLockGap();

}  // namespace qelmarn::web
