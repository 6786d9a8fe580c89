// The default host file system: Linux system calls, with nfs:// paths and
// the descriptors opened from them sent to the NFSv4 client. Tests put a
// file system of their own in its place through SetHostFileSystem.
#include "platform/files/hostfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/nfs/nfsfs.h"

namespace qelmarn::platform {

namespace {

// Carries out file operations on host paths and descriptors, sending those that nfsfs recognises
// to it and the rest to Linux system calls. Callers reach the operations through gCurrent, which
// starts at gDefault. Results come back as 0 or an errno value, with data in out parameters. Reads
// and writes name their own position, so the kernel's file offset plays no part, and locks belong
// to the open file rather than the process.
HostFileSystem gDefault;
HostFileSystem* gCurrent = &gDefault;

// Repeats a call for as long as a signal interrupts it. It suits calls that report failure as a
// negative result with the reason in errno, and leaves that errno for the caller to read.
template <typename F>
auto RetryEintr(F f) {
  decltype(f()) r;
  do {
    r = f();
  } while (r < 0 && errno == EINTR);
  return r;
}

// Sets or clears a lock without waiting: a range held in conflict by another open fails at once.
// Being an open file description lock, it also conflicts between two separate opens within this
// process. A length of 0 would reach to the end of the file, however far it grows.
int LockCall(int fd, short type, int64_t start, int64_t length) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(start);
  fl.l_len = static_cast<off_t>(length);
  // The kernel refuses the open file description lock commands with EINVAL unless this field is 0.
  fl.l_pid = 0;
  if (RetryEintr([&] { return fcntl(fd, F_OFD_SETLK, &fl); }) < 0) return errno;
  return 0;
}

}  // namespace

// The name is looked at before the open, so that no device is opened at all
// and no open waits for the other end of a FIFO; the open itself does not
// wait (O_NONBLOCK), and what it opened is looked at again, since the name
// may have been replaced in between. The descriptor then goes back to
// blocking transfers.
int OpenRegularFile(const std::string& hostPath, int flags, int* fd, unsigned mode) {
  struct stat st;
  // A failed stat is passed over on purpose: the file may be about to be created, and otherwise
  // the open reports the error itself.
  if (::stat(hostPath.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return EACCES;
  int r = RetryEintr([&] { return ::open(hostPath.c_str(), flags | O_NONBLOCK | O_CLOEXEC, static_cast<mode_t>(mode)); });
  if (r < 0) return errno;
  int err = 0;
  if (fstat(r, &st) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode)) {
    err = EACCES;
  } else if (int fl = fcntl(r, F_GETFL); fl < 0 || fcntl(r, F_SETFL, fl & ~O_NONBLOCK) < 0) {
    err = errno;
  }
  // From here the descriptor is ours to close, and *fd is set only on success, so a caller has
  // nothing to release after an error.
  if (err) {
    ::close(r);
    return err;
  }
  *fd = r;
  return 0;
}

HostFileSystem* CurrentHostFileSystem() { return gCurrent; }
// Null brings the default back. The object is not owned here, so it must outlive its time as the
// current one.
void SetHostFileSystem(HostFileSystem* fs) { gCurrent = fs ? fs : &gDefault; }

int HostFileSystem::Open(const std::string& hostPath, bool readOnly, int* fd) {
  if (nfsfs::IsNfsPath(hostPath)) return nfsfs::Open(hostPath, readOnly, fd);
  return OpenRegularFile(hostPath, readOnly ? O_RDONLY : O_RDWR, fd);
}

// Only server paths are passed on, in the order given; with none among them, nfsfs is not called.
void HostFileSystem::PrepareOpens(const std::vector<std::string>& hostPaths, bool readOnly) {
  std::vector<std::string> onServers;
  for (const auto& p : hostPaths)
    if (nfsfs::IsNfsPath(p)) onServers.push_back(p);
  if (!onServers.empty()) nfsfs::PrepareOpens(onServers, readOnly);
}

void HostFileSystem::ForgetPreparedOpens() { nfsfs::ForgetPreparedOpens(); }

int HostFileSystem::Create(const std::string& hostPath, int* fd) {
  if (nfsfs::IsNfsPath(hostPath)) return nfsfs::Create(hostPath, fd);
  return OpenRegularFile(hostPath, O_RDWR | O_CREAT | O_TRUNC, fd);
}

int HostFileSystem::Close(int fd) {
  if (nfsfs::IsNfsFd(fd)) return nfsfs::Close(fd);
  // A close interrupted by a signal has still released the descriptor on
  // Linux; retrying would close someone else's.
  if (::close(fd) < 0 && errno != EINTR) return errno;
  return 0;
}

// Loops because one pread may return less than asked. End of file is no error: with 100 bytes
// asked and 60 left, the first pass gets 60, the next gets 0, and the result is 0 with *done at
// 60.
int HostFileSystem::ReadAt(int fd, void* buf, size_t count, int64_t pos, size_t* done) {
  if (nfsfs::IsNfsFd(fd)) return nfsfs::ReadAt(fd, buf, count, pos, done);
  size_t total = 0;
  auto* p = static_cast<char*>(buf);
  while (total < count) {
    ssize_t r = RetryEintr([&] { return ::pread(fd, p + total, count - total, static_cast<off_t>(pos + static_cast<int64_t>(total))); });
    if (r < 0) {
      *done = total;
      return errno;
    }
    if (r == 0) break;
    total += static_cast<size_t>(r);
  }
  *done = total;
  return 0;
}

// After an error *done still tells how many bytes had been written before it, so the file may be
// partly changed.
int HostFileSystem::WriteAt(int fd, const void* buf, size_t count, int64_t pos, size_t* done) {
  if (nfsfs::IsNfsFd(fd)) return nfsfs::WriteAt(fd, buf, count, pos, done);
  size_t total = 0;
  auto* p = static_cast<const char*>(buf);
  while (total < count) {
    ssize_t r = RetryEintr([&] { return ::pwrite(fd, p + total, count - total, static_cast<off_t>(pos + static_cast<int64_t>(total))); });
    if (r < 0) {
      *done = total;
      return errno;
    }
    if (r == 0) break;
    total += static_cast<size_t>(r);
  }
  *done = total;
  return 0;
}

int HostFileSystem::Seek(int /*fd*/, int64_t pos) {
  // Transfers are positional, so a seek only records where the next one
  // goes (the DOS layer keeps the position) and costs no system call.
  return pos < 0 ? EINVAL : 0;
}

int HostFileSystem::Size(int fd, int64_t* size) {
  if (nfsfs::IsNfsFd(fd)) return nfsfs::Size(fd, size);
  struct stat st;
  if (fstat(fd, &st) < 0) return errno;
  *size = st.st_size;
  return 0;
}

// A length beyond the present end extends the file with zero bytes.
int HostFileSystem::Truncate(int fd, int64_t length) {
  if (nfsfs::IsNfsFd(fd)) return nfsfs::Truncate(fd, length);
  if (RetryEintr([&] { return ::ftruncate(fd, static_cast<off_t>(length)); }) < 0) return errno;
  return 0;
}

int HostFileSystem::Commit(int fd) {
  if (nfsfs::IsNfsFd(fd)) return nfsfs::Commit(fd);
  if (RetryEintr([&] { return ::fsync(fd); }) < 0) return errno;
  return 0;
}

// The new descriptor shares the open file with the old one, and so its locks: they do not conflict
// with each other, and closing one leaves the locks in place while the other is open.
int HostFileSystem::Dup(int fd, int* newFd) {
  if (nfsfs::IsNfsFd(fd)) return nfsfs::Dup(fd, newFd);
  int r = RetryEintr([&] { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); });
  if (r < 0) return errno;
  *newFd = r;
  return 0;
}

int HostFileSystem::Delete(const std::string& hostPath) {
  if (nfsfs::IsNfsPath(hostPath)) return nfsfs::Delete(hostPath);
  struct stat st;
  // Uses lstat so that a symbolic link to a directory counts as a link and can be removed, while a
  // real directory gives EACCES.
  if (::lstat(hostPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return EACCES;
  if (RetryEintr([&] { return ::unlink(hostPath.c_str()); }) < 0) return errno;
  return 0;
}

int HostFileSystem::Stat(const std::string& hostPath, bool* exists, bool* isDirectory) {
  if (nfsfs::IsNfsPath(hostPath)) return nfsfs::Stat(hostPath, exists, isDirectory);
  struct stat st;
  if (::stat(hostPath.c_str(), &st) < 0) {
    *exists = false;
    *isDirectory = false;
    // A missing name or a parent that is no directory is an answer, not a failure; other errors
    // are returned, with *exists false as well.
    return (errno == ENOENT || errno == ENOTDIR) ? 0 : errno;
  }
  *exists = true;
  *isDirectory = S_ISDIR(st.st_mode);
  return 0;
}

int HostFileSystem::ListDirectory(const std::string& hostDir, std::vector<std::string>* names) {
  names->clear();
  if (nfsfs::IsNfsPath(hostDir)) return nfsfs::List(hostDir, names);
  DIR* d = opendir(hostDir.empty() ? "." : hostDir.c_str());
  if (!d) return errno;
  while (struct dirent* e = readdir(d)) {
    // Skips just "." and "..": a name such as ".a" or "..b" is kept.
    if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0))) continue;
    names->emplace_back(e->d_name);
  }
  closedir(d);
  return 0;
}

int HostFileSystem::Lock(int fd, int64_t start, int64_t length) {
  if (nfsfs::IsNfsFd(fd)) return nfsfs::Lock(fd, start, length);
  return LockCall(fd, F_WRLCK, start, length);
}
// For a local file the outcomes stand in the items and the return is 0, so callers must look at
// each item's error. One failed item does not stop those after it.
int HostFileSystem::LockedReads(int fd, LockedRead* items, size_t n) {
  if (nfsfs::IsNfsFd(fd)) return nfsfs::LockedReads(fd, items, n);
  for (size_t i = 0; i < n; ++i) {
    LockedRead& r = items[i];
    r.done = 0;
    r.unlocked = true;
    // Here a length of 0 means no lock at all, so it must not reach Lock, where it would cover the
    // rest of the file.
    if (r.lockLength == 0) {
      r.error = ReadAt(fd, r.buf, r.count, r.pos, &r.done);
      continue;
    }
    r.error = Lock(fd, r.lockStart, r.lockLength);
    // Nothing was locked, so unlocked stays true.
    if (r.error) continue;
    r.error = ReadAt(fd, r.buf, r.count, r.pos, &r.done);
    // A lock is kept only if its read succeeded; after a failed read it is released even when
    // keepLock is set.
    if (r.keepLock && r.error == 0) {
      r.unlocked = false;
    } else if (int e = Unlock(fd, r.lockStart, r.lockLength)) {
      r.unlocked = false;
      // A read error takes precedence over a failed unlock, which still shows in unlocked being
      // false.
      if (r.error == 0) r.error = e;
    }
  }
  return 0;
}
// Writes in order and stops at the first failure. On a local file the earlier items keep their
// full counts, the failing one its partial count and the later ones 0; on a server the counts are
// filled in only when the whole batch succeeds.
int HostFileSystem::WriteMany(int fd, BlockWrite* items, size_t n) {
  if (nfsfs::IsNfsFd(fd)) {
    for (size_t i = 0; i < n; ++i) items[i].done = 0;
    const int e = nfsfs::Writes(fd, items, n);
    if (e == 0)
      for (size_t i = 0; i < n; ++i) items[i].done = items[i].count;
    return e;
  }
  for (size_t i = 0; i < n; ++i) items[i].done = 0;
  for (size_t i = 0; i < n; ++i) {
    BlockWrite& w = items[i];
    if (int e = WriteAt(fd, w.buf, w.count, w.pos, &w.done)) return e;
    // A write that stopped short without an errno is reported as a full disk.
    if (w.done != w.count) return ENOSPC;
  }
  return 0;
}
// Local descriptors are dropped from the batch, as only reads from a server gain from travelling
// together.
void HostFileSystem::ReadAhead(const AheadRead* items, size_t n) {
  std::vector<nfsfs::AheadRead> sent;
  for (size_t i = 0; i < n; ++i)
    if (nfsfs::IsNfsFd(items[i].fd)) sent.push_back(nfsfs::AheadRead{items[i].fd, items[i].pos, items[i].count, items[i].size});
  if (!sent.empty()) nfsfs::ReadAhead(sent.data(), sent.size());
}
void HostFileSystem::ReadAheadAfterWrite(const AheadRead* items, size_t n) {
  std::vector<nfsfs::AheadRead> sent;
  for (size_t i = 0; i < n; ++i)
    if (nfsfs::IsNfsFd(items[i].fd)) sent.push_back(nfsfs::AheadRead{items[i].fd, items[i].pos, items[i].count, items[i].size});
  if (!sent.empty()) nfsfs::ReadAheadAfterWrite(sent.data(), sent.size());
}
int HostFileSystem::Unlock(int fd, int64_t start, int64_t length) {
  if (nfsfs::IsNfsFd(fd)) return nfsfs::Unlock(fd, start, length);
  return LockCall(fd, F_UNLCK, start, length);
}

int HostFileSystem::MapReadOnly(int fd, int64_t length, const void** addr) {
  // A file on a server has no pages here: its reads go to the server.
  if (nfsfs::IsNfsFd(fd)) return ENOTSUP;
  // mmap needs a length above 0, and a negative one would turn into a huge size_t in the cast.
  if (length <= 0) return EINVAL;
  if (nfsfs::IsNfsFd(fd)) return EOPNOTSUPP;  // a file on a server has no mapping here
  // The mapping outlives the descriptor and lasts until Unmap. Touching a page wholly past the end
  // of the file raises SIGBUS, so length should stay within the file's size.
  void* p = mmap(nullptr, static_cast<size_t>(length), PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return errno;
  *addr = p;
  return 0;
}

int HostFileSystem::Unmap(const void* addr, int64_t length) {
  if (munmap(const_cast<void*>(addr), static_cast<size_t>(length)) < 0) return errno;
  return 0;
}

// Asks whether a write lock could be placed, so another open's shared lock counts as held too,
// while locks taken through this same open do not.
int HostFileSystem::TestLock(int fd, int64_t start, int64_t length, bool* held) {
  if (nfsfs::IsNfsFd(fd)) return nfsfs::TestLock(fd, start, length, held);
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(start);
  fl.l_len = static_cast<off_t>(length);
  fl.l_pid = 0;
  if (RetryEintr([&] { return fcntl(fd, F_OFD_GETLK, &fl); }) < 0) {
    // Where no locks are kept, no station can hold one.
    if (errno == ENOLCK || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOSYS) {
      *held = false;
      return 0;
    }
    return errno;
  }
  *held = fl.l_type != F_UNLCK;
  return 0;
}

}  // namespace qelmarn::platform
