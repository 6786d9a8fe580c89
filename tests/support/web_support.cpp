/*
 * Starts the project's programs as child processes, talks to the web server among them over raw
 * loopback sockets, and turns what they print into values a test can compare. WebServer learns its
 * port from the child's first output line, and that port is what HttpConnection and HttpRequest
 * are then given. HttpConnection collects received bytes in one buffer, from which
 * ParseHttpResponse cuts whole responses, so bytes beyond one response wait for the next read.
 * Failures come back as false, null, an empty result or a response with ok unset, and it is for
 * the test to check them.
 */
#include "tests/support/web_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/base/cp437.h"
#include "tests/support/e2e_program.h"
#include "tests/support/tempdir.h"
#include "tests/support/tmux_session.h"

namespace qelmarn::testing {

namespace {

using Clock = std::chrono::steady_clock;

// A file that cannot be opened gives "", which Running() relies on once a process has gone from
// /proc.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// ---- the server -------------------------------------------------------------

std::unique_ptr<ChildProcess> HoldingStation(const std::vector<std::string>& args, const std::string& fileblock,
                                             std::string* said, int ms) {
  std::vector<std::string> argv{ToolPath("qelmarn-station")};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(fileblock);
  // One deadline covers all the attempts together; a new station does not get ms afresh.
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    auto station = std::make_unique<ChildProcess>(argv, ChildOutput{"", true, ""});
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // The time left may already be zero or negative here, so it is raised to 1 ms and the wait
    // still gets a valid bound.
    if (station->WaitForLine("ready", static_cast<int>(std::max<int64_t>(left, 1)))) return station;
    // No "ready": its output ended (it gave up) or the time is spent.
    const int exit = station->Finish(5000);
    *said = "exit " + std::to_string(exit) + ": " + station->Output() + station->Errors();
    // Only exit 3 is worth another try; any other end would just repeat itself until the deadline.
    if (exit != 3 || Clock::now() >= deadline) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Defined here and not in the header, where ChildProcess is only declared: destroying the
// unique_ptr needs the complete type. SIGKILL spares a failed test the wait for an orderly
// shutdown.
WebServer::~WebServer() {
  if (process_) Stop(SIGKILL);
}

bool WebServer::Start(const std::string& fileblock, const std::vector<std::string>& args, std::string* error,
                      const std::string& listen) {
  std::vector<std::string> argv{ToolPath("qelmarn-web")};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back("--listen");
  argv.push_back(listen);
  argv.push_back(fileblock);
  process_ = std::make_unique<ChildProcess>(argv);
  const std::string line = process_->ReadLine(60000);
  // Cutting at the last colon keeps a host that has colons itself, such as a bracketed IPv6 one.
  // The port is left out because with port 0 the server reports a different one.
  const std::string prefix = "listening on http://" + listen.substr(0, listen.rfind(':')) + ":";
  // An empty line (time-out or early end) already fails the prefix test, so back() is not reached
  // on an empty string.
  if (line.rfind(prefix, 0) != 0 || line.back() != '/') {
    *error = "no listening line: \"" + process_->Output() + "\"";
    // process_ stays set, so the destructor still ends a server that said the wrong thing.
    return false;
  }
  // atoi stops at the closing slash: "40123/" gives 40123.
  port_ = std::atoi(line.c_str() + prefix.size());
  return port_ > 0;
}

pid_t WebServer::pid() const { return process_ ? process_->pid() : -1; }

std::string WebServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

bool WebServer::Running() const {
  if (!process_) return false;
  // Not ended, and not ended unreaped either.
  std::string stat = ReadAll("/proc/" + std::to_string(process_->pid()) + "/stat");
  // The line reads "PID (NAME) STATE ...", and NAME may itself hold parentheses, so the last one
  // is sought. The state letter stands two characters after it; Z is a process that has ended but
  // has not been waited for.
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// Returns -3 when there is no process, apart from the -1 of a death by signal. Dropping process_
// afterwards makes a second Stop return -3 and Running() false.
int WebServer::Stop(int signo) {
  if (!process_) return -3;
  kill(process_->pid(), signo);
  int code = process_->Finish(60000);
  process_.reset();
  return code;
}

// ---- HTTP -----------------------------------------------------------------

bool ParseHttpResponse(const std::string& raw, bool headRequest, HttpResponse* out, size_t* used) {
  // False means "not whole yet" as well as "not a response"; the caller reads on and parses again
  // from the start. *used is set only on success, while *out may be half filled after a false.
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  *out = HttpResponse{};
  size_t lineEnd = raw.find("\r\n");
  std::string status = raw.substr(0, lineEnd);
  // "HTTP/1.1 200" is 12 characters long, with the status code at offset 9.
  if (status.rfind("HTTP/1.", 0) != 0 || status.size() < 12) return false;
  out->status = std::atoi(status.c_str() + 9);
  for (size_t i = lineEnd + 2; i < end;) {
    // The last header's CR LF is the first half of the blank-line mark at end, so this search
    // always finds one. With no headers, i starts beyond end and the loop is skipped.
    size_t j = raw.find("\r\n", i);
    std::string line = raw.substr(i, j - i);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      size_t v = line.find_first_not_of(' ', colon + 1);
      out->headers[name] = v == std::string::npos ? "" : line.substr(v);
    }
    i = j + 2;
  }
  // Such answers may still announce a Content-Length; waiting for those bytes would last until the
  // deadline.
  const bool bodyless = headRequest || out->status == 304 || out->status == 204;
  if (!bodyless && out->Header("transfer-encoding") == "chunked") {
    // Chunks: a hexadecimal size line, the bytes, CR LF; a size 0 ends it
    // (no trailers are sent here).
    size_t at = end + 4;
    std::string body;
    for (;;) {
      size_t sizeEnd = raw.find("\r\n", at);
      if (sizeEnd == std::string::npos) return false;
      size_t n = std::strtoul(raw.substr(at, sizeEnd - at).c_str(), nullptr, 16);
      at = sizeEnd + 2;
      if (n == 0) {
        if (raw.size() < at + 2) return false;
        at += 2;
        break;
      }
      // The 2 is for the CR LF behind the data. A size line "1a" needs 26 + 2 bytes from at before
      // the chunk can be taken.
      if (raw.size() < at + n + 2) return false;
      body += raw.substr(at, n);
      at += n + 2;
    }
    out->body = std::move(body);
    out->ok = true;
    *used = at;
    return true;
  }
  size_t length = 0;
  // A missing Content-Length reads as "" and so counts as 0: the response is then complete with an
  // empty body.
  if (!bodyless) length = std::strtoul(out->Header("content-length").c_str(), nullptr, 10);
  if (raw.size() < end + 4 + length) return false;
  out->body = raw.substr(end + 4, length);
  out->ok = true;
  *used = end + 4 + length;
  return true;
}

HttpConnection::HttpConnection(int port) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connection leaves fd_ at -1, which connected() reports and the other methods check
  // before they use the socket.
  if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

HttpConnection::~HttpConnection() {
  if (fd_ >= 0) close(fd_);
}

bool HttpConnection::Send(const std::string& bytes) {
  size_t done = 0;
  while (fd_ >= 0 && done < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a connection closed
    // by the server into an error return, where SIGPIPE would end the whole test program.
    ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return fd_ >= 0;
}

HttpResponse HttpConnection::Read(bool headRequest, int deadlineMs) {
  HttpResponse r;
  auto end = Clock::now() + std::chrono::milliseconds(deadlineMs);
  for (;;) {
    size_t used = 0;
    // The buffer is parsed before the socket is read, since the previous recv may have brought
    // this response along with the last one.
    if (ParseHttpResponse(buffer_, headRequest, &r, &used)) {
      buffer_.erase(0, used);
      return r;
    }
    if (fd_ < 0 || Clock::now() > end) return HttpResponse{};
    pollfd p{fd_, POLLIN, 0};
    // Short polls let the deadline be checked about every 100 ms; an interrupted poll simply goes
    // round again.
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[65536];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return HttpResponse{};
    buffer_.append(buf, static_cast<size_t>(n));
  }
}

// Whatever arrives meanwhile is thrown away, and a reset counts as closed. Use ReadUntilClosed
// when the bytes matter.
bool HttpConnection::WaitClosed(int deadlineMs) {
  auto end = Clock::now() + std::chrono::milliseconds(deadlineMs);
  while (fd_ >= 0 && Clock::now() < end) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
  return false;
}

std::string HttpConnection::ReadUntilClosed(int deadlineMs, bool* closed) {
  auto end = Clock::now() + std::chrono::milliseconds(deadlineMs);
  std::string got;
  // Bytes that an earlier Read received beyond its response come first in the result.
  got.swap(buffer_);
  *closed = false;
  while (fd_ >= 0 && Clock::now() < end) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[65536];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      *closed = true;
      break;
    }
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// Each entry of headers is a whole "Name: value" line without its line end.
HttpResponse HttpRequest(int port, const std::string& method, const std::string& target,
                         const std::vector<std::string>& headers) {
  HttpConnection c(port);
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  req += "\r\n";
  if (!c.Send(req)) return HttpResponse{};
  return c.Read(method == "HEAD");
}

// ---- Chromium -------------------------------------------------------------

std::string ChromiumPath() {
  if (const char* p = std::getenv("QELMARN_CHROMIUM"); p && *p) return p;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  // With "/usr/bin:/bin" i goes 0, 9, 14 and stops beyond the size of 13. An earlier directory
  // wins over a preferred name: both names are tried in one before the next.
  for (size_t i = 0; i <= dirs.size();) {
    size_t j = dirs.find(':', i);
    if (j == std::string::npos) j = dirs.size();
    for (const char* name : {"chromium", "chromium-browser"}) {
      std::string candidate = dirs.substr(i, j - i) + "/" + name;
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    i = j + 1;
  }
  return "";
}

std::string ChromiumDom(const std::string& url) { return ChromiumDom(url, {}); }

std::string ChromiumDom(const std::string& url, const std::vector<std::string>& switches) {
  // Must outlive the run below, as Chromium writes its profile there until it ends.
  TempDir profile;
  std::vector<std::string> argv{ChromiumPath(), "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                                "--user-data-dir=" + profile.path()};
  // Chromium's sandbox does not start as root; the users' runs keep it.
  if (geteuid() == 0) argv.push_back("--no-sandbox");
  argv.insert(argv.end(), switches.begin(), switches.end());
  argv.push_back("--dump-dom");
  argv.push_back(url);
  ToolRun r = RunToEnd(argv);
  return r.exit == 0 ? r.out : "";
}

// ---- the dump -------------------------------------------------------------

std::vector<std::string> DumpLines(const std::string& fileblock, const std::vector<std::string>& args) {
  std::vector<std::string> argv{ToolPath("qelmarn-dump")};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(fileblock);
  std::vector<std::string> lines;
  ToolRun r = RunToEnd(argv);
  // A failed dump gives no lines, just as an empty one does.
  if (r.exit != 0) return lines;
  const std::string& out = r.out;
  // A newline ends a line and does not start another: "a\nb\n" gives two lines, and a last line
  // without its newline is kept.
  for (size_t i = 0; i < out.size();) {
    size_t j = out.find('\n', i);
    if (j == std::string::npos) j = out.size();
    lines.push_back(out.substr(i, j - i));
    i = j + 1;
  }
  return lines;
}

// Empty fields are kept, so positions stay those of the columns: "a,,b" split at the comma gives
// three fields, and an empty line gives one empty field.
std::vector<std::string> SplitFields(const std::string& line, char sep) {
  std::vector<std::string> f;
  for (size_t i = 0;;) {
    size_t j = line.find(sep, i);
    if (j == std::string::npos) {
      f.push_back(line.substr(i));
      return f;
    }
    f.push_back(line.substr(i, j - i));
    i = j + 1;
  }
}

std::string DumpFieldAsShown(const std::string& field) {
  std::string s;
  for (size_t i = 0; i < field.size(); ++i) {
    // One pass from left to right, each escape taken as a pair: an escaped backslash followed by t
    // stays a backslash and a t, where replacing one escape after another could make a tab of it.
    // A lone backslash at the end is kept.
    if (field[i] == '\\' && i + 1 < field.size()) {
      char e = field[++i];
      s += e == 't' ? '\t' : e == 'r' ? '\r' : e == 'n' ? '\n' : '\\';
    } else {
      s += field[i];
    }
  }
  return s;
}

std::string IsoAsDumpDate(const std::string& iso) {
  if (iso.empty()) return "  /  /  ";
  // Month, day and the last two digits of the year are taken by position, so iso must be a full
  // ten-character date; substr throws when the string is too short for an offset.
  return iso.substr(5, 2) + "/" + iso.substr(8, 2) + "/" + iso.substr(2, 2);
}

}  // namespace qelmarn::testing
