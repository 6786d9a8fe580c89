// The tools' lines for an engine failure (see cli.h). Apart from the rest
// of the conventions, so that a tool that never opens a fileblock through the
// engine (the test kit's writer and peer) links none of the engine's code.
#include <string>

#include "cli/cli.h"
#include "isam/status.h"

namespace qelmarn::cli {

std::string FailurePath(const std::string& fileblock, int code, std::string_view ext) {
  switch (code) {
    // The open starts with the data file; its header comes first.
    case isam::kPathNotFound: case isam::kFileNotFound: case isam::kInvalidAccess: case isam::kDataHeaderDefective: case isam::kTooManyKeys:
      ext = "DAT";
      break;
    // An index that does not open is reported as defective, whatever the cause.
    case isam::kIndexDefective: case isam::kIndexPageDamaged: case isam::kPageSizeNotWhole: case isam::kKeyLengthOutOfRange:
      ext = "IX";
      break;
    // The coordination file: its save log, its station slots, its open lock.
    case isam::kSaveLogFailed: case isam::kNoStationNumber: case isam::kRebuildWhileActive: case isam::kNetOpenRefused:
    case isam::kOpenLockReleaseFailed:
      ext = "DIA";
      break;
    default:
      break;
  }
  if (ext.empty()) return fileblock;
  return fileblock + "." + std::string(ext);
}

std::string DescribeIsamFailure(int code, const std::string& path) {
  std::string s = "IsamError " + std::to_string(code) + ": " + isam::IsamCodeMeaning(code);
  if (!path.empty()) s += ": " + path;
  return s;
}

void ReportIsamFailure(const Command& cmd, int code, const std::string& path) {
  ReportFailure(cmd, DescribeIsamFailure(code, path));
}

Outcome IsamFailure(const Command& cmd, int code, const std::string& path) {
  ReportIsamFailure(cmd, code, path);
  return Outcome::End(1);
}

}  // namespace qelmarn::cli
