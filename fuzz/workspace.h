// The private directory in which a fuzz target lays out one fileblock per
// input: the base name (absolute: the fuzzer reads its corpus relative to
// the current directory), writing and reading its three files, and the
// one-time set-up of the directory and the engine. Any failure of the host
// aborts: it is not the input's fault.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "fuzz/container.h"
#include "isam/isam.h"

namespace qelmarn::fuzz {

inline std::string& Base() {
  static std::string base;
  return base;
}

inline std::string Path(const char* ext) { return Base() + "." + ext; }

inline void WriteFile(const std::string& name, std::string_view bytes) {
  int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) abort();
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = write(fd, bytes.data() + done, bytes.size() - done);
    if (w <= 0) abort();
    done += static_cast<size_t>(w);
  }
  close(fd);
}

// The file's bytes, or false when it does not exist.
inline bool ReadFile(const std::string& name, std::string* out) {
  int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->clear();
  char buf[1 << 16];
  for (;;) {
    ssize_t r = read(fd, buf, sizeof buf);
    if (r < 0) abort();
    if (r == 0) break;
    out->append(buf, static_cast<size_t>(r));
  }
  close(fd);
  return true;
}

// Lays out the input's files; an absent index or DIA file is removed.
inline void PlaceFiles(const FileBlockFiles& f) {
  WriteFile(Path("DAT"), f.data);
  if (f.hasIndex) {
    WriteFile(Path("IX"), f.index);
  } else {
    unlink(Path("IX").c_str());
  }
  if (f.hasDia) {
    WriteFile(Path("DIA"), f.dia);
  } else {
    unlink(Path("DIA").c_str());
  }
}

inline void RemoveFiles() {
  for (const char* ext : {"DAT", "IX", "DIA"}) unlink(Path(ext).c_str());
  rmdir(Base().substr(0, Base().size() - 2).c_str());
}

// Once per process: the directory (its name begins with prefix) and the
// engine, single-user.
inline void SetUpOnce(const char* prefix) {
  static bool done = false;
  if (done) return;
  done = true;
  std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
  if (!mkdtemp(tmpl.data())) abort();
  Base() = tmpl + "/f";
  atexit(RemoveFiles);
  isam::InitIsam(isam::kNetSingleUser);
  if (!isam::IsamSuccess) abort();
}

}  // namespace qelmarn::fuzz
