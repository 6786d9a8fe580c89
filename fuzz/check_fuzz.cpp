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
#include "fuzz/workspace.h"
#include "isam/engine.h"
#include "isam/fileblock.h"
#include "isam/isam.h"
#include "platform/files/dos.h"
#include "check/check.h"

namespace {

using namespace qelmarn;

void ExpectUnchanged(const char* ext, bool present, std::string_view bytes) {
  std::string now;
  bool exists = fuzz::ReadFile(fuzz::Path(ext), &now);
  if (exists != present || (present && now != bytes)) abort();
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
  fuzz::SetUpOnce("qelmarn-checkfuzz");
  fuzz::FileBlockFiles files = fuzz::SplitContainer(data, size);
  fuzz::PlaceFiles(files);
  for (bool catalogue : {false, true}) {
    check::CheckOptions options;
    options.keysOfAllfiles = catalogue;
    options.linesPerKind = 3;
    check::CheckResult r = check::CheckFileBlock(fuzz::Base(), options);
    CheckCounts(r);
    if (!isam::Engine.Started || isam::Engine.openList != nullptr || platform::DosOpenHandleCount() != 0) abort();
    ExpectUnchanged("DAT", true, files.data);
    ExpectUnchanged("IX", files.hasIndex, files.index);
    ExpectUnchanged("DIA", files.hasDia, files.dia);
  }
  return 0;
}
