// Support for the tests of qelmarn-web: the server run as a program on a
// port of its own (port 0, read back from its "listening on" line), a plain
// HTTP client on raw sockets (so that a test can also send what no browser
// sends), the other tools run to completion, and headless Chromium loading a
// page and handing back its DOM.
//
// Every process started here is ended by its object, also when the test
// fails; no wait is timed: deadlines are generous bounds on polls.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qelmarn::testing {

class ChildProcess;

class WebServer {
 public:
  WebServer() = default;
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Starts build/qelmarn-web ARGS... --listen LISTEN FILEBLOCK and waits
  // for its "listening on http://HOST:PORT/" line, HOST as listen gives it.
  // False (with what it said in *error) when it ends or says something
  // else. Its standard error is the test's.
  bool Start(const std::string& fileblock, const std::vector<std::string>& args, std::string* error,
             const std::string& listen = "127.0.0.1:0");
  int port() const { return port_; }
  // The server's own process (the one that starts the workers).
  pid_t pid() const;
  std::string Url(const std::string& path) const;
  bool Running() const;
  // Sends the signal and waits for the end; the exit code, -1 when the
  // process died of a signal.
  int Stop(int signo);

 private:
  std::unique_ptr<ChildProcess> process_;
  int port_ = 0;
};

struct HttpResponse {
  bool ok = false;  // a whole response arrived
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string Header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? "" : it->second;
  }
};

// Parses one response at the start of raw; *used receives its length.
bool ParseHttpResponse(const std::string& raw, bool headRequest, HttpResponse* out, size_t* used);

// A connection to the server, for several requests or half a request.
class HttpConnection {
 public:
  explicit HttpConnection(int port);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;
  bool connected() const { return fd_ >= 0; }
  bool Send(const std::string& bytes);
  // Reads one response (the body by Content-Length; for HEAD none).
  HttpResponse Read(bool headRequest = false, int deadlineMs = 30000);
  // Waits until the server closes the connection; false at the deadline.
  bool WaitClosed(int deadlineMs);
  // Everything not yet read, until the server closes the connection (or
  // resets it: *closed too) or deadlineMs pass.
  std::string ReadUntilClosed(int deadlineMs, bool* closed);
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string buffer_;
};

// One GET (or another method) on a fresh connection.
HttpResponse HttpRequest(int port, const std::string& method, const std::string& target,
                         const std::vector<std::string>& headers = {});
inline HttpResponse HttpGet(int port, const std::string& target, const std::vector<std::string>& headers = {}) {
  return HttpRequest(port, "GET", target, headers);
}

// The Chromium found on PATH (or in QELMARN_CHROMIUM), "" when none.
std::string ChromiumPath();
// Loads url in headless Chromium with a fresh profile and returns the DOM
// as serialized after the page loaded; "" when Chromium failed.
std::string ChromiumDom(const std::string& url);
// The same with more command-line switches (for example a window size).
std::string ChromiumDom(const std::string& url, const std::vector<std::string>& switches);

// qelmarn-station ARGS FILEBLOCK in the background, holding its locks from
// its "ready" line until its input ends (Finish). A station whose one
// attempt at a lock was refused (exit 3: a server beside it held a slot for
// a moment, as its word index does when it looks for changes) is started
// again, until one holds its locks or ms pass; then null, with what the
// last one said in *said.
std::unique_ptr<ChildProcess> HoldingStation(const std::vector<std::string>& args, const std::string& fileblock,
                                             std::string* said, int ms = 60000);

// The lines of qelmarn-dump ARGS FILEBLOCK.
std::vector<std::string> DumpLines(const std::string& fileblock, const std::vector<std::string>& args = {});
std::vector<std::string> SplitFields(const std::string& line, char sep = '\t');
// A dump text field as the pages and the API show it: the dump's \t \r \n
// \\ escapes undone.
std::string DumpFieldAsShown(const std::string& field);
// A YYYY-MM-DD date as the dump writes it (mm/dd/yy; blanks for none, "").
std::string IsoAsDumpDate(const std::string& iso);

}  // namespace qelmarn::testing
