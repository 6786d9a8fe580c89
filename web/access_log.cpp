// qelmarn-web's access log (see access_log.h).
#include "web/access_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qelmarn::web {

namespace {

// High nibble first, so 0x0A gives "0A". The unsigned parameter keeps both digit indexes within 0
// to 15 for bytes from 0x80 up.
void AppendHex(std::string& out, unsigned char c) {
  static const char kDigits[] = "0123456789ABCDEF";
  out.push_back(kDigits[c >> 4]);
  out.push_back(kDigits[c & 15]);
}

// Only the unreserved characters of a URI stay as they are, so an '&', '=' or '%' inside a name or
// value cannot pass for a separator: "a&b" becomes "a%26b".
void AppendPercentEncoded(std::string& out, std::string_view s) {
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      AppendHex(out, c);
    }
  }
}

// A client's text inside the log line.
void AppendLogSafe(std::string& out, std::string_view s) {
  for (unsigned char c : s) {
    // With the backslash escaped too, a client's literal \x0A comes out as \x5Cx0A and stays
    // distinct from a real newline.
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') {
      out += "\\x";
      AppendHex(out, c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

}  // namespace

std::string RequestTarget(std::string_view path, const Params& params) {
  std::string t(path);
  char sep = '?';
  for (const auto& [name, value] : params) {
    t.push_back(sep);
    sep = '&';
    AppendPercentEncoded(t, name);
    // A parameter without a value is its bare name; one with an empty value keeps its '='.
    if (value) {
      t.push_back('=');
      AppendPercentEncoded(t, *value);
    }
  }
  return t;
}

std::string CommonLogLine(std::string_view client, std::time_t when, std::string_view method,
                          std::string_view target, std::string_view version, int status, size_t bytes) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  // UTC, to agree with the fixed +0000 below; gmtime_r fills the caller's tm rather than a buffer
  // shared between threads.
  gmtime_r(&when, &tm);
  char date[40];
  std::snprintf(date, sizeof date, "[%02d/%s/%04d:%02d:%02d:%02d +0000]", tm.tm_mday, kMonths[tm.tm_mon],
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line;
  AppendLogSafe(line, client.empty() ? std::string_view("-") : client);
  line += " - - ";
  line += date;
  line += " \"";
  AppendLogSafe(line, method);
  line.push_back(' ');
  AppendLogSafe(line, target);
  line.push_back(' ');
  AppendLogSafe(line, version);
  line += "\" ";
  line += std::to_string(status);
  line.push_back(' ');
  line += bytes == 0 ? std::string("-") : std::to_string(bytes);
  // The newline belongs to the string, so that Write sends it in the same call.
  line.push_back('\n');
  return line;
}

AccessLog::~AccessLog() {
  // Standard output is not owned and stays open.
  if (own_ && fd_ >= 0) close(fd_);
}

bool AccessLog::Open(const std::string& path, std::string* error) {
  if (path == "-") {
    fd_ = 1;
    own_ = false;
    return true;
  }
  // O_APPEND puts each write at the file's current end, also when several processes log to it.
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  fd_ = fd;
  own_ = true;
  return true;
}

void AccessLog::Write(const std::string& line) const {
  if (fd_ < 0) return;
  ssize_t n;
  // A signal may interrupt the call before a byte is written; it is then repeated.
  do {
    n = write(fd_, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
}

}  // namespace qelmarn::web
