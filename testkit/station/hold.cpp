// qelmarn-station: the held locks and the wait for the end of the hold.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testkit/station/station.h"

namespace qelmarn::station {

namespace {

// Takes the locks that a run keeps and then waits until the hold is over. OnSignal only puts a
// byte into g_signalPipe; Hold polls the read end together with stdin, so a signal is acted on in
// the loop, not in the handler. InstallSignals must therefore run before Hold: poll skips a
// descriptor of -1. TakeHeldLocks stops at the first refusal and leaves the locks it already has
// in place.
int g_signalPipe[2] = {-1, -1};

void OnSignal(int) {
  // The handler can interrupt code that is about to read errno, and write may change it.
  int saved = errno;
  char c = 1;
  ssize_t r = ::write(g_signalPipe[1], &c, 1);
  (void)r;
  errno = saved;
}

}  // namespace

Outcome InstallSignals() {
  // Non-blocking, so that a full pipe cannot stall the handler; the bytes already in it are enough
  // to wake poll.
  if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return Fail(Errno("cannot make a pipe"));
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  // Restarts an interrupted read or the like. poll is not restarted: it returns EINTR, and the
  // next round of Hold finds the byte in the pipe.
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  return {};
}

Outcome TakeHeldLocks(const Station& st, const Options& o) {
  bool granted = false;
  if (o.openLock) {
    QELMARN_RETURN_IF_ENDED(LockWaited(st.dia, kOpenLockByte, 1, o.Wait(kOpenLockWaitMs), &granted));
    if (!granted) return Refused("the open lock of " + st.diaPath + " is held by another station");
  }
  if (o.readLock) {
    QELMARN_RETURN_IF_ENDED(LockWaited(st.dia, st.SlotOffset(st.S), st.B, o.Wait(kReadLockWaitMs), &granted));
    if (!granted) return Refused("the slot of station " + std::to_string(st.S) + " is locked by another station");
  }
  LockResult r = LockResult::kRefused;
  if (o.allSlots) {
    // One call covers all the slots, so a single foreign lock in the range refuses the whole. The
    // own slot, if locked through this same descriptor, is no conflict for an open file
    // description lock.
    QELMARN_RETURN_IF_ENDED(TryLock(st.dia, st.SlotOffset(1), int64_t{kMaxStations} * st.B, &r));
    if (r != LockResult::kGranted) return Refused("another station holds its slot in " + st.diaPath);
  }
  for (isam::RecordRef ref : o.records) {
    if (st.header.recLen <= 0) return Fail(st.datPath + ": record length " + std::to_string(st.header.recLen));
    // Multiplied in 64 bits, so the limit below sees the true offset: record 100 of length 145
    // locks bytes 14500..14503, while record 15000000 would start at 2175000000 and is refused.
    int64_t pos = int64_t{ref} * st.header.recLen;
    if (pos > INT32_MAX) return BadUsage("record " + std::to_string(ref) + " lies beyond 2 GiB");
    QELMARN_RETURN_IF_ENDED(TryLock(st.dat, pos, 4, &r));
    if (r != LockResult::kGranted) return Refused("record " + std::to_string(ref) + " is locked by another station");
  }
  return {};
}

// Waits for the end of the hold: the time, a line "stop", the end of stdin
// (without --hold), or a signal.
Outcome Hold(const Options& o) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point deadline =
      Clock::now() + std::chrono::microseconds(static_cast<long long>(o.holdSeconds * 1e6));
  bool watchStdin = true;
  std::string line;
  while (true) {
    int timeout = -1;
    if (o.holdGiven) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return {};
      // The milliseconds were rounded down, so one is added to keep poll from waking just short of
      // the deadline. The cap keeps the value within an int; a longer hold simply goes round
      // again.
      timeout = static_cast<int>(std::min<long long>(left + 1, 60000));
    }
    struct pollfd fds[2] = {{g_signalPipe[0], POLLIN, 0}, {0, POLLIN, 0}};
    int r = ::poll(fds, watchStdin ? 2 : 1, timeout);
    if (r < 0 && errno != EINTR) return Fail(Errno("cannot wait"));
    if (r <= 0) continue;
    if (fds[0].revents) return {};
    if (watchStdin && fds[1].revents) {
      char buf[256];
      ssize_t n = ::read(0, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        if (!o.holdGiven) return {};
        // At its end stdin stays readable, so polling it further would spin until the deadline.
        watchStdin = false;
        continue;
      }
      // A read may bring part of a line or several lines; the unfinished rest waits here for the
      // next one.
      line.append(buf, static_cast<size_t>(n));
      size_t nl;
      while ((nl = line.find('\n')) != std::string::npos) {
        std::string one = line.substr(0, nl);
        line.erase(0, nl + 1);
        while (!one.empty() && (one.back() == '\r' || one.back() == ' ')) one.pop_back();
        if (one == "stop") return {};
      }
      if (line.size() > 4096) line.clear();
    }
  }
}

}  // namespace qelmarn::station
