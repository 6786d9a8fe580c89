// qelmarn-station: reads and writes of whole ranges, and the files of a
// fileblock found by name.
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

#include "platform/files/hostfs.h"
#include "testkit/station/station.h"

namespace qelmarn::station {

bool ReadAt(int fd, void* buf, size_t count, int64_t pos, size_t* done) {
  size_t got = 0;
  while (got < count) {
    ssize_t r = ::pread(fd, static_cast<char*>(buf) + got, count - got, pos + static_cast<int64_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  *done = got;
  return true;
}

// Reads exactly count bytes or fails with a message naming what.
Outcome ReadExactly(int fd, void* buf, size_t count, int64_t pos, const std::string& what) {
  size_t done = 0;
  if (!ReadAt(fd, buf, count, pos, &done)) return Fail(Errno("cannot read " + what));
  if (done != count) return Fail(what + " is cut short");
  return {};
}

Outcome WriteAt(int fd, const void* buf, size_t count, int64_t pos, const std::string& what) {
  size_t put = 0;
  while (put < count) {
    ssize_t r = ::pwrite(fd, static_cast<const char*>(buf) + put, count - put, pos + static_cast<int64_t>(put));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return Fail(Errno("cannot write " + what));
    put += static_cast<size_t>(r);
  }
  return {};
}

Outcome FileSize(int fd, const std::string& what, int64_t* size) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(Errno("cannot size " + what));
  *size = st.st_size;
  return {};
}

// Opens a regular file of the fileblock; a FIFO, directory or device is
// refused without waiting on it.
Outcome OpenFile(const std::string& path, int flags, int* fd, const std::string& what) {
  *fd = -1;
  if (int err = platform::OpenRegularFile(path, flags, fd, 0644)) {
    errno = err;
    if (err == EACCES) {
      struct stat st;
      if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return Fail(what + path + ": not a regular file");
    }
    return Fail(Errno(what + path));
  }
  return {};
}

Outcome ReadWholeFile(const std::string& path, std::string* bytes) {
  int fd = -1;
  QELMARN_RETURN_IF_ENDED(OpenFile(path, O_RDONLY, &fd));
  int64_t size = 0;
  if (Outcome out = FileSize(fd, path, &size); out.ended()) {
    ::close(fd);
    return out;
  }
  bytes->assign(static_cast<size_t>(size), '\0');
  size_t done = 0;
  bool ok = ReadAt(fd, bytes->data(), bytes->size(), 0, &done);
  int err = errno;
  ::close(fd);
  errno = err;
  if (!ok) return Fail(Errno("cannot read " + path));
  bytes->resize(done);
  return {};
}

// BASE.EXT by exact name, else the first entry of BASE's directory (in byte
// order) whose name equals it ignoring case; "" when there is none.
std::string FindFile(const std::string& base, const std::string& ext) {
  std::string exact = base + "." + ext;
  struct stat st;
  if (::stat(exact.c_str(), &st) == 0) return exact;
  size_t slash = base.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : base.substr(0, slash));
  std::string want = (slash == std::string::npos ? base : base.substr(slash + 1)) + "." + ext;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return "";
  std::string best;
  while (struct dirent* e = ::readdir(d)) {
    if (::strcasecmp(e->d_name, want.c_str()) == 0 && (best.empty() || e->d_name < best))
      best = e->d_name;
  }
  ::closedir(d);
  if (best.empty()) return "";
  return (slash == std::string::npos ? "" : base.substr(0, slash + 1)) + best;
}

}  // namespace qelmarn::station
