// The tools' shared command-line conventions (see cli.h).
#include "cli/cli.h"

#include <cstdio>

#ifndef QELMARN_VERSION
#error "QELMARN_VERSION is set by the build from the project version"
#endif

namespace qelmarn::cli {

std::string VersionLine(const Command& cmd) {
  return std::string(cmd.name) + " (Qelmarn) " + QELMARN_VERSION;
}

bool IsInfoOption(std::string_view arg) { return arg == "--help" || arg == "-h" || arg == "--version"; }

int PrintInfo(const Command& cmd, std::string_view arg) {
  // The help text already ends in a newline; the version line needs one added.
  std::string text = arg == "--version" ? VersionLine(cmd) + "\n" : std::string(cmd.help);
  // Output may sit in the stdio buffer, so a full disk can show up as late as the flush; both
  // results are checked before success is reported.
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    ReportFailure(cmd, "cannot write to standard output");
    return 1;
  }
  return 0;
}

// A default Outcome lets the run go on, so a caller can pass each argument through here and parse
// on when it has not ended.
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

// Takes a single letter, so "DM" or an empty value is refused; *network is left untouched then.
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

}  // namespace qelmarn::cli
