// The HTTP side of qelmarn-web: the routes of the pages and the JSON API,
// answered from the catalogue, and the listening daemon with its limits.
//
// Every request is answered on the daemon's one polling thread, so the
// engine is used from that thread alone. Each answer carries an ETag of its
// body (If-None-Match gives 304), a Content-Security-Policy that allows no
// script at all, and is built under one hold of the fileblock's read lock.
#pragma once

#include <cstdint>
#include <string>

#include "web/catalogue.h"
#include "web/query.h"

namespace qelmarn::web {

// One answer before it becomes an HTTP response.
struct Reply {
  int status = 200;
  std::string type;  // Content-Type
  std::string body;
  bool allowHeader = false;  // 405: say which methods there are
  bool retryAfter = false;   // 503: a lock outlasted the patience
};

// Routes a GET or HEAD request (path already percent-decoded by the HTTP
// library, parameters decoded and in the order sent).
Reply Route(Catalogue& cat, std::string_view method, std::string_view path, const Params& params);

// A strong ETag of a body.
std::string EtagOf(std::string_view body);
// Whether an If-None-Match header value names this ETag (or is "*").
bool EtagMatches(std::string_view ifNoneMatch, std::string_view etag);

struct ServerLimits {
  unsigned connections = 128;         // open connections at once
  unsigned timeoutSeconds = 30;       // idle time before a connection is closed
  size_t connectionMemory = 32 * 1024;  // request line and headers of one connection
};

class Server {
 public:
  explicit Server(Catalogue& cat) : cat_(cat) {}
  ~Server() { Stop(); }
  // Listens on host (an IPv4 or IPv6 address) and port (0 = any free one).
  // False with a message when it cannot.
  bool Start(const std::string& host, uint16_t port, const ServerLimits& limits, std::string* error);
  uint16_t port() const { return port_; }
  // Stops accepting, waits for the request being answered, closes every
  // connection.
  void Stop();

  Catalogue& catalogue() { return cat_; }

 private:
  Catalogue& cat_;
  void* daemon_ = nullptr;
  uint16_t port_ = 0;
};

}  // namespace qelmarn::web
