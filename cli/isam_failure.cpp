// The tools' lines for an engine failure (see cli.h). Apart from the rest
// of the conventions, so that a tool that never opens a fileblock through the
// engine (the test kit's writer and peer) links none of the engine's code.
#include <string>

#include "cli/cli.h"
#include "isam/status.h"
#include "platform/files/fileserver.h"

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
    case isam::kSaveLogFailed: case isam::kSaveLogNeedsWrite: case isam::kNoStationNumber: case isam::kRebuildWhileActive: case isam::kNetOpenRefused:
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

void ReportOpenFailure(const Command& cmd, int code, const std::string& fileblock, bool network) {
  ReportIsamFailure(cmd, code, FailurePath(fileblock, code));
  size_t slash = fileblock.rfind('/');
  const std::string name = slash == std::string::npos ? fileblock : fileblock.substr(slash + 1);
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : fileblock.substr(0, slash);
  const std::string files = name + ".DAT, " + name + ".IX, " + name + ".DIA and their folder " + folder;
  if (code == isam::kSaveLogNeedsWrite) {
    ReportFailure(cmd, "the save log in " + fileblock + ".DIA must be replayed into " + name + ".DAT and " + name +
                           ".IX before they can be read: run this once with write access to " + files +
                           " (or let the BBS open the files), then read them read-only");
  } else if (code == isam::kDriveNotReady || code == isam::kPathNotFound) {
    // A file server that could not be reached: what kept the tool from it,
    // naming the server.
    const std::string trouble = platform::FileServerTrouble();
    if (!trouble.empty()) ReportFailure(cmd, trouble);
  } else if (network && (code == isam::kAccessDenied || code == isam::kInvalidAccess)) {
    ReportFailure(cmd, "network mode needs write access to " + files +
                           "; --mode D reads without it while the BBS is down");
  }
}

Outcome OpenFailure(const Command& cmd, int code, const std::string& fileblock, bool network) {
  ReportOpenFailure(cmd, code, fileblock, network);
  return Outcome::End(1);
}

}  // namespace qelmarn::cli
