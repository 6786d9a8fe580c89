// qelmarn-web's access log: one line per answered request in the common log
// format,
//
//   CLIENT - - [DD/Mon/YYYY:HH:MM:SS +0000] "METHOD TARGET VERSION" STATUS BYTES
//
// BYTES is the body's length ("-" for none). The request line comes from the
// client: a byte outside printable ASCII, a double quote and a backslash are
// written \xHH, so a request cannot start a line of its own or end the
// quoted field early.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "web/query.h"

namespace qelmarn::web {

// The request target as the log shows it: the path, then the query
// parameters percent-encoded again (the daemon hands them over decoded).
std::string RequestTarget(std::string_view path, const Params& params);

std::string CommonLogLine(std::string_view client, std::time_t when, std::string_view method,
                          std::string_view target, std::string_view version, int status, size_t bytes);

// Where the lines go: a file opened for appending, or standard output.
class AccessLog {
 public:
  AccessLog() = default;
  ~AccessLog();
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;
  // "-" is standard output (the journal, under the service manager). False
  // with a message when the file cannot be opened.
  bool Open(const std::string& path, std::string* error);
  bool IsOpen() const { return fd_ >= 0; }
  // Writes one line with one write, so that lines never mix.
  void Write(const std::string& line) const;

 private:
  int fd_ = -1;
  bool own_ = false;
};

}  // namespace qelmarn::web
