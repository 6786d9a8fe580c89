// A HostFileSystem for tests: counts every call of the program's file layer
// by kind and injects faults (a chosen errno, or a short count, on the Nth
// call of a kind) without touching the code above the seam. A test installs
// it with platform::SetHostFileSystem and puts the default back at its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/files/hostfs.h"

namespace qelmarn::testing {

// Counts every call by kind, can make the Nth call of a kind (1-based,
// counted from Arm) fail with an errno or transfer fewer bytes, or have
// something happen just before it, and records
// the positions of reads. Every call not failed goes to the default object.
class FaultInjectingFileSystem : public platform::HostFileSystem {
 public:
  struct Fault {
    platform::FileOp op = platform::FileOp::kCount;
    long nth = 0;        // 1-based, counted among calls of op after Arm
    int error = 0;       // errno to return (0 = none)
    long shortBy = -1;   // for read/write: transfer this many bytes less (>= 0)
    bool sticky = false; // fail every call from the nth on
    // Run when the fault fires, before the call goes on (or fails): what
    // another station does at that moment. With no errno and no shortening
    // the call itself then goes through unchanged.
    std::function<void()> before = nullptr;
  };

  FaultInjectingFileSystem();
  ~FaultInjectingFileSystem() override;

  void Arm(const Fault& f);
  void Disarm();
  long Calls(platform::FileOp op) const { return calls_[static_cast<int>(op)]; }
  void ResetCounts();
  // Offsets of every ReadAt since the last ResetCounts (for cache tests).
  const std::vector<int64_t>& ReadPositions() const { return readPositions_; }

  int Open(const std::string& hostPath, bool readOnly, int* fd) override;
  int Create(const std::string& hostPath, int* fd) override;
  int Close(int fd) override;
  int ReadAt(int fd, void* buf, size_t count, int64_t pos, size_t* done) override;
  int WriteAt(int fd, const void* buf, size_t count, int64_t pos, size_t* done) override;
  int Seek(int fd, int64_t pos) override;
  int Size(int fd, int64_t* size) override;
  int Truncate(int fd, int64_t length) override;
  int Commit(int fd) override;
  int Dup(int fd, int* newFd) override;
  int Delete(const std::string& hostPath) override;
  int Stat(const std::string& hostPath, bool* exists, bool* isDirectory) override;
  int ListDirectory(const std::string& hostDir, std::vector<std::string>* names) override;
  int Lock(int fd, int64_t start, int64_t length) override;
  int Unlock(int fd, int64_t start, int64_t length) override;
  int MapReadOnly(int fd, int64_t length, const void** addr) override;
  int Unmap(const void* addr, int64_t length) override;
  int TestLock(int fd, int64_t start, int64_t length, bool* held) override;

 private:
  // Counts the call; returns the injected errno, or 0. *shortBy gets the
  // shortening for transfers (-1 = none).
  int Hit(platform::FileOp op, long* shortBy = nullptr);

  long calls_[static_cast<int>(platform::FileOp::kCount)] = {};
  long armedCalls_ = 0;
  Fault fault_;
  bool armed_ = false;
  std::vector<int64_t> readPositions_;
  platform::HostFileSystem base_;
};

}  // namespace qelmarn::testing
