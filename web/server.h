// The HTTP side of qelmarn-web: the listening daemon with its limits, which
// hands each request to the routes (routes.h).
//
// Every request is answered on the daemon's one polling thread, so the
// engine is used from that thread alone. Each answer carries an ETag of its
// body (If-None-Match gives 304), a Content-Security-Policy that allows no
// script at all, and is built under one hold of the fileblock's read lock.
#pragma once

#include <cstdint>
#include <string>

#include "web/access_log.h"
#include "web/catalogue.h"
#include "web/routes.h"

namespace qelmarn::web {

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
  // A line per answered request goes to log (set before Start; it must
  // outlive the server). None by default.
  void SetAccessLog(const AccessLog* log) { log_ = log; }
  const AccessLog* accessLog() const { return log_; }

 private:
  Catalogue& cat_;
  const AccessLog* log_ = nullptr;
  void* daemon_ = nullptr;
  uint16_t port_ = 0;
};

}  // namespace qelmarn::web
