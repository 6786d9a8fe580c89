/*
 * Wraps the real file system so that a test can make a chosen operation fail or fall short. Nearly
 * every override first calls Hit, which counts the call and decides whether the armed fault fires;
 * a non-zero result goes straight back to the caller, and otherwise base_ does the work. Reads and
 * writes also take a shortening from Hit and ask base_ for fewer bytes. One fault is held at a
 * time, and it stays idle until Arm.
 */
#include "tests/support/faultfs.h"

namespace qelmarn::testing {

FaultInjectingFileSystem::FaultInjectingFileSystem() = default;
FaultInjectingFileSystem::~FaultInjectingFileSystem() = default;

// Replaces any earlier fault and restarts the count for nth, while the totals in calls_ run on:
// nth = 1 is the next call of that kind, however many came before.
void FaultInjectingFileSystem::Arm(const Fault& f) {
  fault_ = f;
  armed_ = true;
  armedCalls_ = 0;
}

void FaultInjectingFileSystem::Disarm() { armed_ = false; }

// Leaves the armed fault and armedCalls_ alone, so clearing the totals after Arm does not shift
// the call on which the fault fires.
void FaultInjectingFileSystem::ResetCounts() {
  for (auto& c : calls_) c = 0;
  readPositions_.clear();
}

int FaultInjectingFileSystem::Hit(platform::FileOp op, long* shortBy) {
  calls_[static_cast<int>(op)]++;
  if (shortBy) *shortBy = -1;
  if (!armed_ || op != fault_.op) return 0;
  ++armedCalls_;
  // With nth = 3 a one-shot fault fires on the third matching call only, a sticky one on the third
  // and each later one.
  bool fire = fault_.sticky ? armedCalls_ >= fault_.nth : armedCalls_ == fault_.nth;
  if (!fire) return 0;
  // Disarmed before the action runs, so that file calls made by the action cannot fire the same
  // fault again and a fault it arms stays armed.
  if (!fault_.sticky) armed_ = false;
  const Fault fired = fault_;  // the action may arm the next fault
  if (fired.before) fired.before();
  // A shortening wins over an errno when both are set. Operations that pass no shortBy pointer
  // skip this and return the errno.
  if (shortBy && fired.shortBy >= 0) {
    *shortBy = fired.shortBy;
    return 0;
  }
  return fired.error;
}

int FaultInjectingFileSystem::Open(const std::string& p, bool ro, int* fd) {
  if (int e = Hit(platform::FileOp::kOpen)) return e;
  return base_.Open(p, ro, fd);
}
int FaultInjectingFileSystem::Create(const std::string& p, int* fd) {
  if (int e = Hit(platform::FileOp::kCreate)) return e;
  return base_.Create(p, fd);
}
int FaultInjectingFileSystem::Close(int fd) {
  int e = Hit(platform::FileOp::kClose);
  int r = base_.Close(fd);  // the descriptor goes in any case, as on Linux
  // The injected errno hides the result of the real close.
  return e ? e : r;
}
int FaultInjectingFileSystem::ReadAt(int fd, void* buf, size_t count, int64_t pos, size_t* done) {
  long shortBy;
  // Recorded ahead of Hit, so reads that are made to fail appear in the list too.
  readPositions_.push_back(pos);
  if (int e = Hit(platform::FileOp::kRead, &shortBy)) {
    *done = 0;
    return e;
  }
  // Shortening a read of 10 by 3 asks for 7 bytes. Comparing before subtracting keeps the unsigned
  // count from wrapping when shortBy exceeds it; the request is then for 0 bytes.
  if (shortBy >= 0) count = static_cast<size_t>(shortBy) >= count ? 0 : count - static_cast<size_t>(shortBy);
  return base_.ReadAt(fd, buf, count, pos, done);
}
int FaultInjectingFileSystem::WriteAt(int fd, const void* buf, size_t count, int64_t pos, size_t* done) {
  long shortBy;
  if (int e = Hit(platform::FileOp::kWrite, &shortBy)) {
    *done = 0;
    return e;
  }
  if (shortBy >= 0) count = static_cast<size_t>(shortBy) >= count ? 0 : count - static_cast<size_t>(shortBy);
  return base_.WriteAt(fd, buf, count, pos, done);
}
int FaultInjectingFileSystem::Seek(int fd, int64_t pos) {
  if (int e = Hit(platform::FileOp::kSeek)) return e;
  return base_.Seek(fd, pos);
}
int FaultInjectingFileSystem::Size(int fd, int64_t* size) {
  if (int e = Hit(platform::FileOp::kSize)) return e;
  return base_.Size(fd, size);
}
int FaultInjectingFileSystem::Truncate(int fd, int64_t length) {
  if (int e = Hit(platform::FileOp::kTruncate)) return e;
  return base_.Truncate(fd, length);
}
int FaultInjectingFileSystem::Commit(int fd) {
  if (int e = Hit(platform::FileOp::kCommit)) return e;
  return base_.Commit(fd);
}
int FaultInjectingFileSystem::Dup(int fd, int* newFd) {
  if (int e = Hit(platform::FileOp::kDup)) return e;
  return base_.Dup(fd, newFd);
}
int FaultInjectingFileSystem::Delete(const std::string& p) {
  if (int e = Hit(platform::FileOp::kDelete)) return e;
  return base_.Delete(p);
}
int FaultInjectingFileSystem::Stat(const std::string& p, bool* exists, bool* isDir) {
  if (int e = Hit(platform::FileOp::kStat)) return e;
  return base_.Stat(p, exists, isDir);
}
int FaultInjectingFileSystem::ListDirectory(const std::string& d, std::vector<std::string>* names) {
  if (int e = Hit(platform::FileOp::kList)) return e;
  return base_.ListDirectory(d, names);
}
int FaultInjectingFileSystem::Lock(int fd, int64_t start, int64_t length) {
  if (int e = Hit(platform::FileOp::kLock)) return e;
  return base_.Lock(fd, start, length);
}
int FaultInjectingFileSystem::Unlock(int fd, int64_t start, int64_t length) {
  if (int e = Hit(platform::FileOp::kUnlock)) return e;
  return base_.Unlock(fd, start, length);
}
int FaultInjectingFileSystem::MapReadOnly(int fd, int64_t length, const void** addr) {
  if (int e = Hit(platform::FileOp::kMap)) return e;
  return base_.MapReadOnly(fd, length, addr);
}
// Passes by Hit, so unmapping is neither counted nor open to faults.
int FaultInjectingFileSystem::Unmap(const void* addr, int64_t length) { return base_.Unmap(addr, length); }
int FaultInjectingFileSystem::TestLock(int fd, int64_t start, int64_t length, bool* held) {
  if (int e = Hit(platform::FileOp::kTestLock)) return e;
  return base_.TestLock(fd, start, length, held);
}

}  // namespace qelmarn::testing
