// qelmarn-station: how a run ends (exit status and message) and what it says
// on standard output.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testkit/station/station.h"

namespace qelmarn::station {

// Ends a run by value and writes its output lines. Quit prints the message on stderr and returns
// an Outcome with the exit status; it does not exit, so the caller must return that Outcome
// upwards. Fail and Refused go through Quit with 1 and 3, while BadUsage leaves message and status
// to cli.
Outcome Quit(int code, const std::string& message) {
  if (!message.empty()) std::fprintf(stderr, "qelmarn-station: %s\n", message.c_str());
  return Outcome::End(code);
}

Outcome BadUsage(const std::string& message) { return cli::BadUsage(kStation, message); }
Outcome Fail(const std::string& message) { return Quit(1, message); }
Outcome Refused(const std::string& message) { return Quit(3, message); }

void Say(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  // Into a pipe stdout is buffered in full, so without the flush a reader would not see "ready"
  // while Hold sits in poll.
  std::fflush(stdout);
}

// Reads errno when called, so a caller that does other calls after the failure must put it back
// first, as ReadWholeFile does around close.
std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace qelmarn::station
