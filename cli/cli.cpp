// The tools' shared command-line conventions (see cli.h).
#include "cli/cli.h"

#include <cstdio>

#include "isam/status.h"

#ifndef QELMARN_VERSION
#error "QELMARN_VERSION is set by the build from the project version"
#endif

namespace qelmarn::cli {

std::string VersionLine(const Command& cmd) {
  return std::string(cmd.name) + " (Qelmarn) " + QELMARN_VERSION;
}

bool IsInfoOption(std::string_view arg) { return arg == "--help" || arg == "-h" || arg == "--version"; }

int PrintInfo(const Command& cmd, std::string_view arg) {
  std::string text = arg == "--version" ? VersionLine(cmd) + "\n" : std::string(cmd.help);
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    ReportFailure(cmd, "cannot write to standard output");
    return 1;
  }
  return 0;
}

Outcome InfoOption(const Command& cmd, std::string_view arg) {
  if (!IsInfoOption(arg)) return Outcome();
  return Outcome::End(PrintInfo(cmd, arg));
}

int ReportBadUsage(const Command& cmd, const std::string& message) {
  std::fprintf(stderr, "%s: %s\nTry '%s --help' for the options.\n", cmd.name, message.c_str(), cmd.name);
  return 2;
}

Outcome BadUsage(const Command& cmd, const std::string& message) { return Outcome::End(ReportBadUsage(cmd, message)); }

void ReportFailure(const Command& cmd, const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", cmd.name, message.c_str());
}

Outcome Failure(const Command& cmd, const std::string& message) {
  ReportFailure(cmd, message);
  return Outcome::End(1);
}

bool ParseMode(std::string_view value, bool* network) {
  if (value == "D" || value == "d") {
    *network = false;
  } else if (value == "M" || value == "m") {
    *network = true;
  } else {
    return false;
  }
  return true;
}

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
