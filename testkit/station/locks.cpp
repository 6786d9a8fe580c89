// qelmarn-station: the byte-range locks of a station, one attempt or waited.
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

// One open file description lock call on a byte range; 0 or the errno.
int OfdLockCall(int fd, short type, int64_t start, int64_t length) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = length;
  fl.l_pid = 0;
  while (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

Outcome TryLock(int fd, int64_t start, int64_t length, LockResult* result) {
  int err = OfdLockCall(fd, F_WRLCK, start, length);
  *result = LockResult::kRefused;
  if (err == 0) *result = LockResult::kGranted;
  if (err == 0 || err == EAGAIN || err == EACCES) return {};
  errno = err;
  return Fail(Errno("cannot lock bytes " + std::to_string(start) + ".." + std::to_string(start + length - 1)));
}

Outcome Unlock(int fd, int64_t start, int64_t length) {
  if (int err = OfdLockCall(fd, F_UNLCK, start, length)) {
    errno = err;
    return Fail(Errno("cannot unlock bytes " + std::to_string(start)));
  }
  return {};
}

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The waited lock of a station: add the delay to the total, try once, and
// pause while the total is below the time-out. A time-out of 0 is one attempt.
Outcome LockWaited(int fd, int64_t start, int64_t length, int timeoutMs, bool* granted) {
  int total = 0;
  *granted = false;
  while (true) {
    total += kRetryDelayMs;
    LockResult r = LockResult::kRefused;
    QELMARN_RETURN_IF_ENDED(TryLock(fd, start, length, &r));
    if (r == LockResult::kGranted) {
      *granted = true;
      return {};
    }
    if (total >= timeoutMs) return {};
    Sleep(kRetryDelayMs);
  }
}

}  // namespace qelmarn::station
