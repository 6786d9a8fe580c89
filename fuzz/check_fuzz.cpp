// Fuzzes the integrity check with whole fileblocks: the input (see
// container.h) becomes a data file, an index file and a DIA file in a
// private directory, and the check runs on it twice, plainly and with the
// catalogue's keys. Whatever the files hold, the check must neither crash
// nor hang nor read outside a buffer, must leave every file byte for byte as
// it was (no DIA file made or removed), must close what it opened, and its
// counts must add up.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/container.h"
#include "isam/fileblock.h"
#include "isam/isam.h"
#include "platform/dos.h"
#include "tools/check/check.h"

namespace {

using namespace qelmarn;

std::string gBase;

std::string Path(const char* ext) { return gBase + "." + ext; }

void WriteFile(const std::string& name, std::string_view bytes) {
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
bool ReadFile(const std::string& name, std::string* out) {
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

void PlaceFiles(const fuzz::FileBlockFiles& f) {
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

void ExpectUnchanged(const char* ext, bool present, std::string_view bytes) {
  std::string now;
  bool exists = ReadFile(Path(ext), &now);
  if (exists != present || (present && now != bytes)) abort();
}

void RemoveFiles() {
  for (const char* ext : {"DAT", "IX", "DIA"}) unlink(Path(ext).c_str());
  rmdir(gBase.substr(0, gBase.size() - 2).c_str());
}

void SetUpOnce() {
  static bool done = false;
  if (done) return;
  done = true;
  char tmpl[] = "/tmp/qelmarn-checkfuzz-XXXXXX";
  if (!mkdtemp(tmpl)) abort();
  gBase = std::string(tmpl) + "/f";
  atexit(RemoveFiles);
  InitIsam(kNetSingleUser);
  if (!IsamSuccess) abort();
}

void CheckCounts(const check::CheckResult& r) {
  if (!r.readable) {
    if (r.failure.empty() || r.problems != 0 || !r.lines.empty()) abort();
    return;
  }
  int64_t total = 0;
  for (const auto& scope : r.counts) {
    for (int64_t n : scope) total += n;
  }
  if (total != r.problems) abort();
  if ((r.problems == 0) != r.lines.empty()) abort();
  if (check::ExitCode(r) != (r.problems == 0 ? 0 : 1)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SetUpOnce();
  fuzz::FileBlockFiles files = fuzz::SplitContainer(data, size);
  PlaceFiles(files);
  for (bool catalogue : {false, true}) {
    check::CheckOptions options;
    options.keysOfAllfiles = catalogue;
    options.linesPerKind = 3;
    check::CheckResult r = check::CheckFileBlock(gBase, options);
    CheckCounts(r);
    if (!IsamStarted || OpenList != nullptr || platform::DosOpenHandleCount() != 0) abort();
    ExpectUnchanged("DAT", true, files.data);
    ExpectUnchanged("IX", files.hasIndex, files.index);
    ExpectUnchanged("DIA", files.hasDia, files.dia);
  }
  return 0;
}
