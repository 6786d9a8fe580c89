// qelmarn-check: a read-only integrity check of a fileblock.
//
//   qelmarn-check [--keys-of-allfiles] FILEBLOCK
//
// FILEBLOCK is the host path of the fileblock without extension; the tool
// changes into its directory and opens the base name. It writes nothing to
// any of the three files. One line per finding, then "ok" or "N problems".
// With --keys-of-allfiles keys 1 and 2 are checked as the BBS catalogue's:
// every record in use listed exactly once in each, under the key the record
// makes.
//
// Exit 0 sound, 1 problems found, 2 the files could not be read at all (the
// reason on stderr) or bad usage.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "tools/check/check.h"
#include "tools/fileblock_arg.h"

namespace {

constexpr const char* kUsage = "usage: qelmarn-check [--keys-of-allfiles] FILEBLOCK\n";

int BadUsage() {
  std::fputs(kUsage, stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  qelmarn::check::CheckOptions options;
  const char* fileblock = nullptr;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--keys-of-allfiles") {
      options.keysOfAllfiles = true;
    } else if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if ((a.size() > 1 && a[0] == '-' && a != "-") || fileblock) {
      return BadUsage();
    } else {
      fileblock = argv[i];
    }
  }
  if (!fileblock || !*fileblock) return BadUsage();

  std::string base, error;
  if (!qelmarn::tools::EnterFileBlockDirectory(fileblock, &base, &error)) {
    if (base.empty()) return BadUsage();
    std::fprintf(stderr, "qelmarn-check: %s\n", error.c_str());
    return 2;
  }

  qelmarn::check::CheckResult result = qelmarn::check::CheckFileBlock(base, options);
  if (!result.readable) {
    std::fprintf(stderr, "qelmarn-check: %s\n", result.failure.c_str());
    return 2;
  }
  std::string report = qelmarn::check::FormatReport(result);
  if (std::fwrite(report.data(), 1, report.size(), stdout) != report.size() || std::fflush(stdout) != 0) {
    std::fprintf(stderr, "qelmarn-check: write error: %s\n", std::strerror(errno));
    return 2;
  }
  return qelmarn::check::ExitCode(result);
}
