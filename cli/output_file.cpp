#include "cli/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace qelmarn::cli {

namespace {

// The temporary files not yet committed, removed by the exit step as well
// as by their owners: however the process ends through exit (main's return
// after a failure or a termination signal, or an exit from elsewhere), it
// leaves nothing behind.
std::vector<OutputFile*>& Pending() {
  static std::vector<OutputFile*> files;
  return files;
}

void RemovePendingAtExit() {
  for (OutputFile* f : Pending()) {
    if (!f->TemporaryPath().empty()) unlink(f->TemporaryPath().c_str());
  }
}

void Forget(OutputFile* f) {
  auto& v = Pending();
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == f) {
      v.erase(v.begin() + static_cast<long>(i));
      return;
    }
  }
}

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

OutputFile::~OutputFile() { Abandon(); }

bool OutputFile::Create(const std::string& path, std::string* error) {
  Abandon();
  if (path.empty()) {
    *error = "no output file name";
    return false;
  }
  std::string full = path;
  if (full[0] != '/') {
    char* cwd = getcwd(nullptr, 0);
    if (!cwd) {
      *error = Errno("current directory");
      return false;
    }
    full = std::string(cwd) + "/" + path;
    std::free(cwd);
  }
  size_t slash = full.rfind('/');
  std::string dir = full.substr(0, slash + 1), name = full.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    *error = path + ": not a file name";
    return false;
  }
  struct stat st;
  if (stat(full.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    *error = path + ": exists and is not a regular file";
    return false;
  }
  std::string temp = dir + "." + name + ".XXXXXX";
  std::vector<char> buf(temp.begin(), temp.end());
  buf.push_back('\0');
  int fd = mkstemp(buf.data());
  if (fd < 0) {
    *error = Errno(path);
    return false;
  }
  // mkstemp makes the file private; the finished file gets the usual mode.
  mode_t mask = umask(0);
  umask(mask);
  if (fchmod(fd, 0666 & ~mask) != 0) {
    *error = Errno(path);
    close(fd);
    unlink(buf.data());
    return false;
  }
  static bool registered = false;
  if (!registered) {
    std::atexit(RemovePendingAtExit);
    registered = true;
  }
  path_ = full;
  temp_ = buf.data();
  fd_ = fd;
  Pending().push_back(this);
  return true;
}

bool OutputFile::Commit(std::string* error) {
  if (fd_ < 0) {
    *error = "no output file";
    return false;
  }
  bool ok = true;
  if (fsync(fd_) != 0) {
    *error = Errno(path_);
    ok = false;
  }
  if (close(fd_) != 0 && ok) {
    *error = Errno(path_);
    ok = false;
  }
  fd_ = -1;
  if (ok && rename(temp_.c_str(), path_.c_str()) != 0) {
    *error = Errno(path_);
    ok = false;
  }
  if (!ok) {
    unlink(temp_.c_str());
  } else {
    // The rename itself reaches the disk with the directory.
    std::string dir = path_.substr(0, path_.rfind('/') + 1);
    int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d >= 0) {
      fsync(d);
      close(d);
    }
  }
  temp_.clear();
  Forget(this);
  return ok;
}

void OutputFile::Abandon() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (!temp_.empty()) unlink(temp_.c_str());
  temp_.clear();
  Forget(this);
}

}  // namespace qelmarn::cli
