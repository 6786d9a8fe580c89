// The HTTP side of qelmarn-web: the listening sockets, and the worker that
// serves them with its limits and hands each request to the routes
// (routes.h).
//
// The server runs as several worker processes on one listening socket per
// address, made before they start and shared by all of them, each with its
// own engine state and, in network mode, a station of its own. A worker
// watches the listening sockets only while it holds fewer than its share of
// the open connections with one more (the shared tally below), and takes
// one connection each time it is woken for them (one worker is woken per
// connection), so the least loaded workers take the newcomers. In
// a worker one thread reads and writes every connection and answers what
// needs no catalogue (the stylesheet, a method not served, a malformed
// request) at once; a second thread, the only one that uses the engine,
// answers the catalogue's requests in the order they came. When a lock wait
// there outlasts its patience, every request queued behind it gets the same
// 503 with Retry-After at once instead of a wait of its own. While the
// engine thread is idle, the connection thread answers a page that reads
// little itself if it can do so without any wait (Catalogue::AtOnce): the
// hand-over costs more than such a page.
//
// A connection is accepted whenever one arrives, so the listen queue never
// fills: over the limit the connection that has waited longest for a
// request head (a new one that sent nothing yet, or the rest of a head) is
// closed to make room, else the newcomer gets a 503; a client between two
// requests keeps its connection. The head of a request, the first one from
// the connection's start, has a deadline of its own; the timeout bounds a
// connection without progress.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "web/access_log.h"
#include "web/catalogue.h"
#include "web/routes.h"

namespace qelmarn::web {

struct ServerLimits {
  unsigned connections = 128;         // open connections at once, every worker's together
  unsigned timeoutSeconds = 30;       // a connection without progress is closed after this long
  unsigned headerSeconds = 10;        // the whole head of a request (at most the timeout)
  size_t connectionMemory = 32 * 1024;  // request line and header fields of one request
  // The catalogue's reads take no round trips to a file server: a page that
  // needs no wait may then be answered by the connection thread itself.
  bool quickReads = true;
};

// The listening sockets, one per address, shared by every worker.
struct Listeners {
  std::vector<int> fds;
  uint16_t port = 0;
  void Close();
};

// Resolves host (a name, an IPv4 address or an IPv6 address) and listens on
// each of its addresses at port (0: a free one, the same for every
// address). False with a message when the name does not resolve or an
// address cannot be listened on (also when another server has it).
bool OpenListeners(const std::string& host, uint16_t port, Listeners* out, std::string* error);

// The open connections of each worker and their total, in memory the
// workers share (made before they are started): the limit counts them all,
// and a worker takes a newcomer only while it holds fewer than its share.
// The workers present are those serving now: one that died holds nothing
// and counts for no share until it is started again.
class ConnectionTally {
 public:
  // nullptr when the shared memory cannot be had.
  static ConnectionTally* Create(unsigned workers);
  // A worker begins to serve, holding nothing yet.
  void Join(unsigned worker);
  // A worker that died: its connections are gone, and it counts for no
  // share. Said by the process that started it.
  void Forget(unsigned worker);
  // The connections a worker holds now, said by the worker itself.
  void Set(unsigned worker, unsigned open);
  unsigned Total() const { return total_->load(std::memory_order_relaxed); }
  unsigned workers() const { return workers_; }
  // Whether worker holds fewer than ceil((total + 1) / present workers),
  // its share once it took one more. The least loaded worker present
  // always does.
  bool FairToTake(unsigned worker) const;
  // Readable (edge-triggered) each time the share changed: the total
  // passed a multiple of the workers present, or one of them died. Each
  // worker looks again whether it should watch the listening sockets.
  int ShareChangedFd() const { return shareChanged_; }

 private:
  static constexpr unsigned kAbsent = ~0u;
  ConnectionTally() = default;
  void ShareChanged() const;
  unsigned workers_ = 0;
  int shareChanged_ = -1;
  std::atomic<unsigned>* total_ = nullptr;
  std::atomic<unsigned>* present_ = nullptr;  // the number of workers serving
  std::atomic<unsigned>* counts_ = nullptr;   // per worker; kAbsent for one not serving
};

// One worker: serves its listening sockets from the open catalogue until a
// termination signal arrives, then answers what it has begun and returns.
// With accessLog, a line for every answer goes to it (it must outlive the
// worker; its lines are written whole, so workers' lines never mix). False
// with a message when it cannot start.
bool ServeWorker(Catalogue& cat, const ServerLimits& limits, const std::vector<int>& listenFds,
                 ConnectionTally* tally, unsigned worker, std::string* error,
                 const AccessLog* accessLog = nullptr);

// The answer to a request, as bytes: the head and the body (none for HEAD or
// a 304 for the body's ETag named in ifNoneMatch). A streamed reply's body
// goes out in parts, chunked (for HTTP/1.0 clients ended by the close): the
// first with the head, each next one made once the one before is sent.
struct Wire {
  std::string head, body;
  std::function<StreamStep(std::string*)> stream;  // set while parts are to come
  bool chunked = false;
  bool closeAfter = false;  // a stream that failed or ends with the close
  int status = 0;           // as sent (304 for a match of If-None-Match)
  size_t bytes = 0;         // of the body sent with the head (0: none)
};
Wire Respond(Reply reply, bool headOnly, const std::string* ifNoneMatch, bool close, bool http10 = false);
// The stream's next parts, about 64 KiB of them, into w->body (in place of
// what was there); at the stream's end its last chunk, and the stream let
// go. False when the stream failed: the body ends without its last chunk,
// so that the client sees the download was cut short, and the connection
// closes after it.
bool ContinueStream(Wire* w);

}  // namespace qelmarn::web
