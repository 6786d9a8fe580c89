// The host file system seam. Every file operation of the program goes through
// one HostFileSystem object, so that tests can count calls and inject faults
// (a chosen errno, or a short count, on the Nth call of a kind) without
// touching the code above. The default object calls Linux directly, and
// sends nfs:// paths (and the descriptors opened from them) to the NFSv4
// client of platform/nfs/nfsfs.h.
//
// All operations return 0 on success or an errno value on failure; EINTR is
// retried inside the default implementation and never returned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/batchio.h"

namespace qelmarn::platform {

enum class FileOp : int {
  kOpen = 0,  // open of an existing file (read/write or read-only)
  kCreate,    // create or truncate
  kClose,
  kRead,
  kWrite,
  kSeek,
  kSize,
  kTruncate,  // cut the file at a position
  kCommit,    // fsync
  kDup,
  kDelete,
  kStat,
  kLock,      // byte-range lock (open file description lock)
  kUnlock,
  kMap,       // read-only shared mapping of a file
  kTestLock,  // whether another open of the file holds a lock in a range
  kList,      // directory listing
  kCount
};


// One read (and, with size, the file's size) that a reader is about to make
// (HostFileSystem::ReadAhead).
struct AheadRead {
  int fd = -1;
  int64_t pos = 0;
  size_t count = 0;
  bool size = false;
};

class HostFileSystem {
 public:
  virtual ~HostFileSystem() = default;

  // Open and Create open regular files only: anything else (a directory,
  // FIFO, socket or device) gives EACCES, and no open blocks.
  virtual int Open(const std::string& hostPath, bool readOnly, int* fd);
  // Files about to be opened (with Open, this access, in this order): a
  // file server opens them ahead, together, and each Open of them takes the
  // open made (or the refusal met) without a call of its own; the local
  // disk does nothing ahead. ForgetPreparedOpens closes what was not taken.
  virtual void PrepareOpens(const std::vector<std::string>& hostPaths, bool readOnly);
  virtual void ForgetPreparedOpens();
  virtual int Create(const std::string& hostPath, int* fd);
  virtual int Close(int fd);
  // Positional transfers; *done receives the byte count moved.
  virtual int ReadAt(int fd, void* buf, size_t count, int64_t pos, size_t* done);
  virtual int WriteAt(int fd, const void* buf, size_t count, int64_t pos, size_t* done);
  // Validates a seek to pos (the position itself is kept by the DOS layer).
  virtual int Seek(int fd, int64_t pos);
  virtual int Size(int fd, int64_t* size);
  virtual int Truncate(int fd, int64_t length);
  virtual int Commit(int fd);
  virtual int Dup(int fd, int* newFd);
  virtual int Delete(const std::string& hostPath);
  // *exists tells whether the entry exists; *isDirectory whether it is a
  // directory (false when it does not exist).
  virtual int Stat(const std::string& hostPath, bool* exists, bool* isDirectory);
  // The names in a directory ("" is the current one), "." and ".." left out.
  virtual int ListDirectory(const std::string& hostDir, std::vector<std::string>* names);
  // Exclusive byte-range lock, one attempt, owned by the open file description
  // (it survives the close of other descriptors of the same file).
  virtual int Lock(int fd, int64_t start, int64_t length);
  virtual int Unlock(int fd, int64_t start, int64_t length);
  // A read-only shared mapping of the first length bytes (length > 0); the
  // pages show the file as it is, also after later writes by others. Reading
  // a mapped page beyond the file's end raises SIGBUS, so callers map only
  // what no other process can cut meanwhile.
  virtual int MapReadOnly(int fd, int64_t length, const void** addr);
  virtual int Unmap(const void* addr, int64_t length);
  // Whether another open of the file (in this process or another) holds a
  // lock over any byte of the range; nothing is locked. A file system that
  // keeps no locks holds none.
  virtual int TestLock(int fd, int64_t start, int64_t length, bool* held);
  // Reads, each under a lock of its own (LockedRead): on a local disk Lock,
  // ReadAt and Unlock for each in turn; on a file server they are sent
  // together. Every item gets its outcome; the return value is 0, or the
  // errno of a failure that ended the whole batch.
  virtual int LockedReads(int fd, LockedRead* items, size_t n);
  // Writes that do not overlap, in no promised order: on a local disk
  // WriteAt for each in turn, stopping at the first that fails or comes up
  // short; on a file server they are sent together. 0 when every item was
  // written whole (each done = count), else the errno of the failure (an
  // item written short and no errno: ENOSPC), any item written or not.
  virtual int WriteMany(int fd, BlockWrite* items, size_t n);
  // Reads (and sizes) of one or more files that the caller makes next, in
  // this order, with nothing else in between: a file server is sent them
  // together now and answers them from what came back, as long as nothing
  // else is asked of it first; the local disk does nothing ahead. Nothing
  // is reported: each read and size still gives its own outcome.
  virtual void ReadAhead(const AheadRead* items, size_t n);
  // Reads as ReadAhead takes them, that the caller makes right after its
  // next call, a write: a file server makes them in that write's request,
  // once the write is done. Anything else asked first drops them.
  virtual void ReadAheadAfterWrite(const AheadRead* items, size_t n);
};

// Opens a regular file with open(2) flags (O_CLOEXEC added; mode when
// creating, less the umask): 0 and *fd, or an errno. A directory, FIFO, socket or device is
// refused with EACCES before it is opened, and the open never blocks. The
// default HostFileSystem opens through it, and so do the tools that do their
// own file access.
int OpenRegularFile(const std::string& hostPath, int flags, int* fd, unsigned mode = 0666);

// The object in force; never null. Tests replace it and put it back.
HostFileSystem* CurrentHostFileSystem();
void SetHostFileSystem(HostFileSystem* fs);  // nullptr restores the default

}  // namespace qelmarn::platform
