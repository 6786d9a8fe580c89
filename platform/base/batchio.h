// Reads and writes handed to the file layer several at once, so that a file
// server can be sent them together. The host's files and the NFS client both
// take these, so a batch passes between them as it is.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qelmarn::platform {

// One read made under a byte-range lock of its own: the lock taken (one
// attempt), the bytes read, the lock given back, so that a writer that takes
// the same lock is kept out for the whole read.
struct LockedRead {
  int64_t lockStart = 0;
  int64_t lockLength = 0;  // 0: a plain read, with no lock (never kept)
  int64_t pos = 0;
  void* buf = nullptr;
  size_t count = 0;
  // The lock stays held after a read that succeeded (it is given back when
  // the read failed).
  bool keepLock = false;
  // The outcome: error 0 and done bytes read (fewer at the end of the file);
  // EAGAIN when the lock was refused (nothing read); another errno when the
  // lock, the read or the unlock failed. unlocked is false when the lock may
  // still be held (it was taken, and giving it back failed or was not tried).
  size_t done = 0;
  int error = 0;
  bool unlocked = true;
};

// One write of a batch: count bytes from buf at pos; done gets the bytes
// written.
struct BlockWrite {
  int64_t pos = 0;
  const void* buf = nullptr;
  size_t count = 0;
  size_t done = 0;
};

}  // namespace qelmarn::platform
