// qelmarn-check: a read-only integrity check of a fileblock.
//
//   qelmarn-check [--keys-of-allfiles] FILEBLOCK
//   qelmarn-check --stations FILEBLOCK
//
// FILEBLOCK is the host path of the fileblock without extension; the tool
// changes into its directory and opens the base name. It writes nothing to
// any of the three files. One line per finding, then "ok" or "N problems".
// With --keys-of-allfiles keys 1 and 2 are checked as the BBS catalogue's:
// every record in use listed exactly once in each, under the key the record
// makes.
//
// With --stations it checks no structure: it shows the network stations and
// locks seen on the DIA and data files (check/stations.h), taking no lock.
//
// Exit 0 sound (or the stations shown), 1 problems found, 2 the files could
// not be read at all (the reason on stderr) or bad usage.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "check/check.h"
#include "check/stations.h"
#include "cli/cli.h"
#include "cli/options.h"
#include "cli/fileblock_arg.h"

namespace {

const qelmarn::cli::Command kCheck = {
    "qelmarn-check",
    "Usage: qelmarn-check [--keys-of-allfiles] FILEBLOCK\n"
    "       qelmarn-check --stations FILEBLOCK\n"
    "\n"
    "Checks the fileblock FILEBLOCK (a host path without extension, for example\n"
    "db/allfiles) read-only: the data file, every key's tree and free list, the\n"
    "DIA file. None of the three files is changed. Prints one line per finding\n"
    "(at most 20 of one kind, the rest counted), then \"ok\" or \"N problems\".\n"
    "\n"
    "  --keys-of-allfiles  keys 1 and 2 are the catalogue's (by name, by area):\n"
    "                      every record in use is listed exactly once in each,\n"
    "                      under the key its name and area make\n"
    "  --stations          instead of the check: the station numbers in use,\n"
    "                      whether the open lock and each station's read lock\n"
    "                      are held, and the record locks held, as this machine\n"
    "                      sees them; no lock is taken, so no station waits\n"
    "  --help              this text\n"
    "  --version           the version\n"
    "\n"
    "Exit status: 0 sound, 1 problems found, 2 unreadable or bad usage.\n"};

}  // namespace

int main(int argc, char** argv) {
  qelmarn::check::CheckOptions options;
  const char* fileblock = nullptr;
  bool stations = false;
  qelmarn::cli::OptionScanner scan(kCheck, argc, argv);
  while (scan.Next()) {
    std::string_view a = scan.Arg();
    if (scan.IsOperand()) {
      if (fileblock) return qelmarn::cli::ReportBadUsage(kCheck, "more than one FILEBLOCK given");
      fileblock = scan.Operand();
    } else if (a == "--keys-of-allfiles") {
      options.keysOfAllfiles = true;
    } else if (a == "--stations") {
      stations = true;
    } else {
      return scan.Unknown().status();
    }
  }
  if (scan.Outcome().ended()) return scan.Outcome().status();
  if (!fileblock || !*fileblock) return qelmarn::cli::ReportBadUsage(kCheck, "no FILEBLOCK given");
  if (stations && options.keysOfAllfiles)
    return qelmarn::cli::ReportBadUsage(kCheck, "--stations checks no keys: --keys-of-allfiles goes without it");

  std::string base, error;
  if (!qelmarn::cli::EnterFileBlockDirectory(fileblock, &base, &error)) {
    if (base.empty()) return qelmarn::cli::ReportBadUsage(kCheck, error);
    qelmarn::cli::ReportFailure(kCheck, error);
    return 2;
  }

  if (stations) {
    qelmarn::check::StationSurvey survey;
    if (!qelmarn::check::SurveyStations(base, &survey, &error)) {
      qelmarn::cli::ReportFailure(kCheck, error);
      return 2;
    }
    std::string text = qelmarn::check::FormatStationSurvey(survey);
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
      qelmarn::cli::ReportFailure(kCheck, std::string("write error: ") + std::strerror(errno));
      return 2;
    }
    return 0;
  }

  qelmarn::check::CheckResult result = qelmarn::check::CheckFileBlock(base, options);
  if (!result.readable) {
    if (result.failureCode != 0) {
      qelmarn::cli::ReportIsamFailure(kCheck, result.failureCode,
                                        qelmarn::cli::FailurePath(fileblock, result.failureCode));
    } else {
      qelmarn::cli::ReportFailure(kCheck, result.failure);
    }
    return 2;
  }
  std::string report = qelmarn::check::FormatReport(result);
  if (std::fwrite(report.data(), 1, report.size(), stdout) != report.size() || std::fflush(stdout) != 0) {
    qelmarn::cli::ReportFailure(kCheck, std::string("write error: ") + std::strerror(errno));
    return 2;
  }
  return qelmarn::check::ExitCode(result);
}
