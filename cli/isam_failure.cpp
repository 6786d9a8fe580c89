// The tools' lines for an engine failure (see cli.h). Apart from the rest
// of the conventions, so that a tool that never opens a fileblock through the
// engine (the test kit's writer and peer) links none of the engine's code.
#include <unistd.h>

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

namespace {

// What a code means for a file on a file server, where it says more than the
// engine's words; nullptr where those say it.
const char* FileServerMeaning(int code) {
  switch (code) {
    case isam::kDriveNotReady: return "the file server does not answer";
    case isam::kPathNotFound: return "folder not found on the file server";
    case isam::kAccessDenied: return "permission denied by the file server";
    default: return nullptr;
  }
}

// What happened and what to do, for a failure on a file server: "" for other
// codes and paths. locksLost: whether the server had let go of the
// station's locks when the failure was told.
std::string FileServerAdvice(int code, const std::string& path, bool locksLost) {
  std::string server, serverPath;
  int port = 0;
  if (!platform::ParseFileServerUrl(path, &server, &port, &serverPath)) return "";
  const size_t slash = serverPath.rfind('/');
  const std::string folder = slash == 0 || slash == std::string::npos ? "/" : serverPath.substr(0, slash);
  if (locksLost) {
    return "the file server " + server + " did not answer for longer than its lease and let go of this "
           "station's locks: check that it runs and can be reached, then run this again; nothing is lost (a save "
           "log that was being replayed stays and is replayed at the next open)";
  }
  switch (code) {
    case isam::kDriveNotReady:
      return "the file server " + server + " does not answer: check that it runs and can be reached, then try "
             "again; nothing is lost (a save log that was being replayed stays and is replayed at the next open)";
    case isam::kPathNotFound:
      return "the file server " + server + " has no folder " + folder +
             ": the URL must name a folder inside one of its exports";
    case isam::kAccessDenied:
      return "the file server " + server + " refuses user " + std::to_string(getuid()) + " access to " + folder +
             " or its files: their permissions (and the export's) must let this user read them";
    default:
      return "";
  }
}

std::string DescribeIsamFailure(int code, const std::string& path, bool locksLost) {
  const char* meaning = nullptr;
  if (platform::IsFileServerPath(path)) {
    // Once the server let go of the station's locks, every later failure
    // (a lock not held, a release refused) comes of that.
    meaning = locksLost ? "the file server did not answer and this station's locks are gone" : FileServerMeaning(code);
  }
  std::string s = "IsamError " + std::to_string(code) + ": " + (meaning ? meaning : isam::IsamCodeMeaning(code));
  if (!path.empty()) s += ": " + path;
  return s;
}

}  // namespace

std::string DescribeIsamFailure(int code, const std::string& path) {
  return DescribeIsamFailure(code, path, platform::FileServerLocksLost());
}

void ReportIsamFailure(const Command& cmd, int code, const std::string& path) {
  // The failure and the advice tell the same state: the lease may lapse
  // (the renewal finding the locks gone) between the two lines.
  const bool locksLost = platform::FileServerLocksLost();
  ReportFailure(cmd, DescribeIsamFailure(code, path, locksLost));
  if (const std::string advice = FileServerAdvice(code, path, locksLost); !advice.empty()) ReportFailure(cmd, advice);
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
