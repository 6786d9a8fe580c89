// The host file system seam. Every file operation of the program goes through
// one HostFileSystem object, so that tests can count calls and inject faults
// (a chosen errno, or a short count, on the Nth call of a kind) without
// touching the code above. The default object calls Linux directly, and
// sends nfs:// paths (and the descriptors opened from them) to the NFSv4
// client of platform/nfsfs.h.
//
// All operations return 0 on success or an errno value on failure; EINTR is
// retried inside the default implementation and never returned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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

class HostFileSystem {
 public:
  virtual ~HostFileSystem() = default;

  // Open and Create open regular files only: anything else (a directory,
  // FIFO, socket or device) gives EACCES, and no open blocks.
  virtual int Open(const std::string& hostPath, bool readOnly, int* fd);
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
  // *isFile is true for an existing non-directory entry.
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

// A HostFileSystem for tests: counts every call by kind, can make the Nth call
// of a kind (1-based, counted from Arm) fail with an errno or transfer fewer
// bytes, and records the positions of reads.
class FaultInjectingFileSystem : public HostFileSystem {
 public:
  struct Fault {
    FileOp op = FileOp::kCount;
    long nth = 0;        // 1-based, counted among calls of op after Arm
    int error = 0;       // errno to return (0 = none)
    long shortBy = -1;   // for read/write: transfer this many bytes less (>= 0)
    bool sticky = false; // fail every call from the nth on
  };

  FaultInjectingFileSystem();
  ~FaultInjectingFileSystem() override;

  void Arm(const Fault& f);
  void Disarm();
  long Calls(FileOp op) const { return calls_[static_cast<int>(op)]; }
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
  int Hit(FileOp op, long* shortBy = nullptr);

  long calls_[static_cast<int>(FileOp::kCount)] = {};
  long armedCalls_ = 0;
  Fault fault_;
  bool armed_ = false;
  std::vector<int64_t> readPositions_;
  HostFileSystem base_;
};

}  // namespace qelmarn::platform
