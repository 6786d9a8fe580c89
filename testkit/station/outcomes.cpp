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

[[noreturn]] void Quit(int code, const std::string& message) {
  if (!message.empty()) std::fprintf(stderr, "qelmarn-station: %s\n", message.c_str());
  throw Exit{code};
}

[[noreturn]] void BadUsage(const std::string& message) {
  cli::ReportBadUsage(kStation, message);
  throw Exit{2};
}
[[noreturn]] void Fail(const std::string& message) { Quit(1, message); }
[[noreturn]] void Refused(const std::string& message) { Quit(3, message); }

void Say(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace qelmarn::station
