#include "web/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/base/signals.h"
#include "web/http.h"

namespace qelmarn::web {

// ---- the listening sockets ----------------------------------------------------

void Listeners::Close() {
  for (int fd : fds) close(fd);
  fds.clear();
}

namespace {

int ListeningSocket(const addrinfo* a, uint16_t port, bool v6only, std::string* error) {
  sockaddr_storage addr{};
  std::memcpy(&addr, a->ai_addr, a->ai_addrlen);
  if (addr.ss_family == AF_INET) reinterpret_cast<sockaddr_in*>(&addr)->sin_port = htons(port);
  else reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port = htons(port);
  int fd = socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::strerror(errno);
    return -1;
  }
  // One socket for all the workers: no other socket may share the port,
  // so that a second server on it is refused rather than handed some of
  // the connections.
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (addr.ss_family == AF_INET6 && v6only) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), a->ai_addrlen) != 0 || listen(fd, SOMAXCONN) != 0) {
    *error = std::strerror(errno);
    close(fd);
    return -1;
  }
  return fd;
}

uint16_t BoundPort(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&addr)->sin_port
                                         : reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
}

}  // namespace

bool OpenListeners(const std::string& host, uint16_t port, Listeners* out, std::string* error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(host.c_str(), "0", &hints, &found);
  if (rc != 0) {
    *error = host + ": " + gai_strerror(rc);
    return false;
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> keep(found, freeaddrinfo);
  const bool several = found->ai_next != nullptr;
  out->Close();
  for (const addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    std::string why;
    int fd = ListeningSocket(a, port, several, &why);
    if (fd < 0) {
      char numeric[NI_MAXHOST] = "?";
      getnameinfo(a->ai_addr, a->ai_addrlen, numeric, sizeof numeric, nullptr, 0, NI_NUMERICHOST);
      *error = "cannot listen on " + std::string(numeric) + " port " + std::to_string(port) + ": " + why;
      out->Close();
      return false;
    }
    // Port 0: the port the first address got, for all the others.
    if (port == 0) port = BoundPort(fd);
    out->fds.push_back(fd);
  }
  if (out->fds.empty()) {
    *error = host + ": no IPv4 or IPv6 address";
    return false;
  }
  out->port = port;
  return true;
}

// ---- the tally ---------------------------------------------------------------

ConnectionTally* ConnectionTally::Create(unsigned workers) {
  const int changed = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (changed < 0) return nullptr;
  void* shared = mmap(nullptr, sizeof(ConnectionTally) + (2 + workers) * sizeof(std::atomic<unsigned>),
                      PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) {
    close(changed);
    return nullptr;
  }
  auto* t = new (shared) ConnectionTally();
  t->workers_ = workers;
  t->shareChanged_ = changed;
  auto* counters = reinterpret_cast<std::atomic<unsigned>*>(static_cast<char*>(shared) + sizeof(ConnectionTally));
  t->total_ = new (&counters[0]) std::atomic<unsigned>(0);
  t->present_ = new (&counters[1]) std::atomic<unsigned>(0);
  t->counts_ = &counters[2];
  for (unsigned i = 0; i < workers; ++i) new (&t->counts_[i]) std::atomic<unsigned>(kAbsent);
  return t;
}

namespace {

// A worker's share of total open connections over present workers,
// rounded up (present 0 counts as 1).
unsigned ShareOf(unsigned total, unsigned present) {
  if (present == 0) present = 1;
  return total / present + (total % present != 0);
}

}  // namespace

void ConnectionTally::Join(unsigned worker) {
  if (counts_[worker].exchange(0, std::memory_order_relaxed) == kAbsent) present_->fetch_add(1);
}

void ConnectionTally::Forget(unsigned worker) {
  const unsigned held = counts_[worker].exchange(kAbsent, std::memory_order_relaxed);
  if (held == kAbsent) return;
  total_->fetch_sub(held);
  present_->fetch_sub(1);
  ShareChanged();
}

void ConnectionTally::Set(unsigned worker, unsigned open) {
  unsigned held = counts_[worker].exchange(open, std::memory_order_relaxed);
  if (held == kAbsent) {
    present_->fetch_add(1);
    held = 0;
  }
  if (open == held) return;
  // The change as a whole number modulo 2^32: the total comes out right
  // whichever way it went.
  const unsigned before = total_->fetch_add(open - held);
  const unsigned after = before + (open - held);
  const unsigned present = present_->load(std::memory_order_relaxed);
  if (ShareOf(after + 1, present) != ShareOf(before + 1, present)) ShareChanged();
}

bool ConnectionTally::FairToTake(unsigned worker) const {
  const unsigned own = counts_[worker].load(std::memory_order_relaxed);
  if (own == kAbsent) return false;
  return own < ShareOf(Total() + 1, present_->load(std::memory_order_relaxed));
}

void ConnectionTally::ShareChanged() const {
  // Never read: each write wakes every worker watching it edge-triggered,
  // and the count (one a write) cannot come near its limit.
  const uint64_t one = 1;
  ssize_t n = write(shareChanged_, &one, sizeof one);
  (void)n;
}

// ---- answers -------------------------------------------------------------------

namespace {
constexpr size_t kStreamPart = 64 * 1024;
}  // namespace

bool ContinueStream(Wire* w) {
  w->head.clear();
  w->body.clear();
  std::string part;
  while (w->stream && w->body.size() < kStreamPart) {
    part.clear();
    const StreamStep step = w->stream(&part);
    w->body += w->chunked ? Chunk(part) : part;
    if (step == StreamStep::kMore) continue;
    w->stream = nullptr;
    if (step == StreamStep::kFailed) {
      w->closeAfter = true;
      return false;
    }
    if (w->chunked) w->body += kLastChunk;
  }
  return true;
}

Wire Respond(Reply reply, bool headOnly, const std::string* ifNoneMatch, bool close, bool http10) {
  Answer a;
  a.status = reply.status;
  a.type = reply.type;
  a.allowHeader = reply.allowHeader;
  a.retryAfter = reply.retryAfter;
  a.attachment = reply.attachment;
  a.close = close;
  Wire w;
  w.status = reply.status;
  if (reply.stream) {
    a.unknownLength = true;
    a.chunked = !http10;
    // Without chunks the body's end is the connection's.
    if (http10 && !headOnly) a.close = true;
    if (!headOnly) {
      w.stream = std::move(reply.stream);
      w.chunked = a.chunked;
      ContinueStream(&w);
      w.closeAfter = w.closeAfter || a.close;
    }
    w.head = AnswerHead(a, 0);
    return w;
  }
  if (reply.status == 200) {
    a.etag = EtagOf(reply.body);
    if (ifNoneMatch && EtagMatches(*ifNoneMatch, a.etag)) {
      a.status = w.status = 304;
      w.head = AnswerHead(a, 0);
      return w;
    }
  }
  w.head = AnswerHead(a, reply.body.size());
  if (!headOnly) {
    w.bytes = reply.body.size();
    w.body = std::move(reply.body);
  }
  return w;
}

// ---- the worker ----------------------------------------------------------------

namespace {

using Clock = std::chrono::steady_clock;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// A request for the engine thread, and its answer.
struct Job {
  uint64_t connection = 0;
  // The connection's socket: the engine thread sends the answer itself, as
  // much of it as the socket takes at once, so that a page goes out without
  // waiting for the connection thread to wake. The connection thread keeps
  // the socket open while the job is out (a client that hangs up meanwhile
  // is closed when the job comes back).
  int fd = -1;
  RequestHead head;
  bool close = false;
  bool continuation = false;  // the next parts of answer's stream
  Wire answer;
  size_t sent = 0;  // of answer.head, then answer.body, by the engine thread
  // The access log and the client's address: the engine thread writes the
  // line as the answer goes out, so that the log follows the order in which
  // the answers were given, also across workers.
  const AccessLog* log = nullptr;
  std::string client;
};

// One line of the access log for an answer (head null: a request that
// never had a head).
void WriteLogLine(const AccessLog& log, const std::string& client, const RequestHead* head, int status,
                  size_t bytes) {
  if (!head) {
    log.Write(CommonLogLine(client, std::time(nullptr), "-", "-", "-", status, 0));
    return;
  }
  log.Write(CommonLogLine(client, std::time(nullptr), head->method, RequestTarget(head->path, head->params),
                          head->minorVersion == 0 ? "HTTP/1.0" : "HTTP/1.1", status, bytes));
}

// Sends what of wire from sent on the socket takes at once, without
// waiting; advances sent. A socket that takes nothing more (full, or gone)
// is left to the connection thread, which learns which from its own send.
void SendWhatFits(int fd, const Wire& w, size_t* sent) {
  for (;;) {
    const size_t total = w.head.size() + w.body.size();
    if (*sent >= total) return;
    iovec v[2];
    int count = 0;
    if (*sent < w.head.size()) {
      v[count++] = {const_cast<char*>(w.head.data()) + *sent, w.head.size() - *sent};
      if (!w.body.empty()) v[count++] = {const_cast<char*>(w.body.data()), w.body.size()};
    } else {
      const size_t off = *sent - w.head.size();
      v[count++] = {const_cast<char*>(w.body.data()) + off, w.body.size() - off};
    }
    msghdr m{};
    m.msg_iov = v;
    m.msg_iovlen = static_cast<size_t>(count);
    const ssize_t n = sendmsg(fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      *sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

// The engine thread: answers the jobs in order, and all those queued behind
// a wait that outlasted its patience at once with the same 503.
class EngineThread {
 public:
  EngineThread(Catalogue& cat, int wakeFd) : cat_(cat), wakeFd_(wakeFd) {}
  void Start() { thread_ = std::thread([this] { Run(); }); }
  // Ends once every queued job is answered.
  void Stop() {
    {
      std::lock_guard<std::mutex> l(mutex_);
      stopping_ = true;
    }
    ready_.notify_one();
    if (thread_.joinable()) thread_.join();
  }
  void Push(Job job) {
    {
      std::lock_guard<std::mutex> l(mutex_);
      queue_.push_back(std::move(job));
      ++pending_;
    }
    ready_.notify_one();
  }
  // No job queued or being answered. Only the connection thread pushes
  // jobs, so for it the engine thread stays idle until it pushes one.
  bool Idle() const { return pending_.load(std::memory_order_acquire) == 0; }
  // The answered jobs so far.
  void TakeDone(std::vector<Job>* out) {
    std::lock_guard<std::mutex> l(mutex_);
    out->swap(done_);
    done_.clear();
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> l(mutex_);
    for (;;) {
      ready_.wait(l, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and nothing left
      Job job = std::move(queue_.front());
      queue_.pop_front();
      l.unlock();
      bool busy = false;
      if (job.continuation) {
        ContinueStream(&job.answer);
      } else {
        Reply reply = Route(cat_, job.head.method, job.head.path, job.head.params);
        busy = reply.status == 503 && reply.retryAfter;
        Answer(job, std::move(reply));
      }
      Send(job);
      std::vector<Job> answered;
      answered.push_back(std::move(job));
      l.lock();
      if (busy) {
        // A download already under way goes on; it has its own patience.
        std::deque<Job> streams;
        for (Job& queued : queue_) {
          if (queued.continuation) {
            streams.push_back(std::move(queued));
            continue;
          }
          Answer(queued, BusyReply(queued.head.path));
          answered.push_back(std::move(queued));
        }
        queue_.swap(streams);
        l.unlock();
        for (size_t i = 1; i < answered.size(); ++i) Send(answered[i]);
        l.lock();
      }
      const bool wake = done_.empty();
      pending_.fetch_sub(answered.size(), std::memory_order_release);
      for (Job& a : answered) done_.push_back(std::move(a));
      if (wake) {
        uint64_t one = 1;
        ssize_t n = write(wakeFd_, &one, sizeof one);
        (void)n;
      }
    }
  }

  static void Send(Job& job) {
    if (job.log && !job.continuation)
      WriteLogLine(*job.log, job.client, &job.head, job.answer.status, job.answer.bytes);
    if (job.fd >= 0) SendWhatFits(job.fd, job.answer, &job.sent);
  }

  static void Answer(Job& job, Reply reply) {
    const std::string* inm = job.head.ifNoneMatch ? &*job.head.ifNoneMatch : nullptr;
    job.answer = Respond(std::move(reply), job.head.method == "HEAD", inm, job.close, job.head.minorVersion == 0);
  }

  Catalogue& cat_;
  int wakeFd_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> queue_;
  std::vector<Job> done_;
  std::atomic<size_t> pending_{0};  // pushed and not yet answered
  bool stopping_ = false;
  std::thread thread_;
};

enum class State {
  kHead,     // reading a request's head (idle while nothing of it came)
  kEngine,   // the engine thread has the request (what comes meanwhile is read ahead)
  kWriting,  // an answer goes out
  kDraining, // the last answer is out: what the client still sends is read and dropped
};

struct Connection {
  uint64_t id = 0;
  int fd = -1;
  State state = State::kHead;
  std::string in;
  Wire out;
  size_t sent = 0;  // of out.head, then out.body
  bool closeAfter = false;
  int64_t opened = 0;
  int64_t headStart = 0;  // the first byte of the request being read, 0 while idle
  int64_t progress = 0;   // the last byte read or written
  uint32_t events = 0;    // registered with epoll
  bool hungUp = false;    // gone while the engine thread had it: closed when the job comes back
  std::string client;     // the client's address, for the access log
};

// What a connection is watched for while it reads a request, and while the
// engine thread has its request: the same, so that a page handed over
// changes nothing in the epoll set.
constexpr uint32_t kReading = EPOLLIN | EPOLLRDHUP;

constexpr uint64_t kWakeTag = 1;       // the engine thread's answers
constexpr uint64_t kSignalTag = 2;     // a termination signal
constexpr uint64_t kShareTag = 3;      // the share of the open connections changed
constexpr uint64_t kListenBase = 16;   // + the socket's index
constexpr uint64_t kFirstConnection = 1u << 20;
constexpr int64_t kDrainMs = 2000;  // how long a closing connection is read and dropped

class Worker {
 public:
  Worker(Catalogue& cat, const ServerLimits& limits, ConnectionTally* tally, unsigned worker, const AccessLog* log)
      : cat_(cat), limits_(limits), tally_(tally), worker_(worker), log_(log) {}

  bool Run(const std::vector<int>& listenFds, std::string* error);

 private:
  void Accept(int listenFd);
  void PauseAccepting();
  // Watches the listening sockets while this worker may take a newcomer:
  // not stopping, not paused, and holding fewer than its share.
  void WatchListeners();
  void Admit(int fd);
  bool MakeRoom();
  void OnReadable(Connection& c);
  // While the engine thread has the connection's request; events as epoll
  // gave them.
  void ReadAhead(Connection& c, uint32_t events);
  // The client is gone while the engine thread has its request.
  void HungUp(Connection& c);
  void Advance(Connection& c);
  void Dispatch(Connection& c, RequestHead head);
  // sent: how much of w is out already.
  void StartWriting(Connection& c, Wire w, bool close, size_t sent = 0);
  void OnWritable(Connection& c);
  void AfterAnswer(Connection& c);
  void Drain(Connection& c);
  void Watch(Connection& c, uint32_t events);
  void Drop(uint64_t id);
  void Sweep(int64_t now);
  void Collect();
  // The access log's line of an answer (head null: a request that was not
  // read as one).
  void Log(const Connection& c, const RequestHead* head, int status, size_t bytes);
  void Count() {
    if (tally_) tally_->Set(worker_, static_cast<unsigned>(connections_.size()));
  }
  unsigned Open() const { return tally_ ? tally_->Total() : static_cast<unsigned>(connections_.size()); }

  Catalogue& cat_;
  ServerLimits limits_;
  ConnectionTally* tally_;
  unsigned worker_;
  const AccessLog* log_;
  int epoll_ = -1;
  int wake_ = -1;
  std::unique_ptr<EngineThread> engine_;
  std::unordered_map<uint64_t, std::unique_ptr<Connection>> connections_;
  uint64_t nextId_ = kFirstConnection;
  bool stopping_ = false;
  std::vector<int> listenFds_;
  int64_t acceptPausedUntil_ = 0;  // not 0: the listening sockets are not watched until then
  bool watchingListeners_ = false;
};

void Worker::Watch(Connection& c, uint32_t events) {
  if (c.events == events) return;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = c.id;
  epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
  c.events = events;
}

void Worker::Drop(uint64_t id) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  close(it->second->fd);  // also takes it out of the epoll set
  connections_.erase(it);
  Count();
}

// One connection for each wake-up, so that the next newcomer goes to
// whichever worker the kernel wakes next (the epoll set watches the
// listening sockets exclusively: one worker is woken per connection).
void Worker::Accept(int listenFd) {
  for (;;) {
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      Admit(fd);
      return;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      // Out of descriptors or memory: the sockets are not watched for a
      // moment (they would wake this loop at once, again and again) while
      // the sweep closes connections whose time is up.
      PauseAccepting();
    }
    return;  // EAGAIN: another worker took it
  }
}

void Worker::PauseAccepting() {
  if (acceptPausedUntil_ == 0) acceptPausedUntil_ = NowMs() + 100;
  WatchListeners();
}

void Worker::WatchListeners() {
  // A worker that holds its share or more watches no listening socket: it
  // looks again when its own connections close (in this loop) or when the
  // share changes (the tally's fd). The least loaded worker never holds its
  // share, so some worker always takes the newcomers.
  const bool want = !stopping_ && acceptPausedUntil_ == 0 && (!tally_ || tally_->FairToTake(worker_));
  if (want == watchingListeners_) return;
  watchingListeners_ = want;
  for (size_t i = 0; i < listenFds_.size(); ++i) {
    if (!want) {
      epoll_ctl(epoll_, EPOLL_CTL_DEL, listenFds_[i], nullptr);
      continue;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.u64 = kListenBase + i;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, listenFds_[i], &ev);
  }
}

// Over the limit: a connection whose last answer is out already, else the
// one that has waited longest for a request head (a new connection that
// sent nothing yet, or the rest of a head) gives way. A client between two
// requests of its own keeps its connection.
bool Worker::MakeRoom() {
  Connection* victim = nullptr;
  for (auto& [id, c] : connections_) {
    if (c->state == State::kDraining) {
      Drop(id);  // its answer is out already
      return true;
    }
    if (c->state == State::kHead && c->headStart != 0 && (!victim || c->headStart < victim->headStart)) {
      victim = c.get();
    }
  }
  if (!victim) return false;
  if (!victim->in.empty()) {
    std::string a = PlainAnswer(503, "The server is full; try again.", true);
    ssize_t n = send(victim->fd, a.data(), a.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)n;
  }
  Drop(victim->id);
  return true;
}

void Worker::Admit(int fd) {
  if (stopping_ || (Open() >= limits_.connections && !MakeRoom())) {
    std::string a = PlainAnswer(503, "The server is full; try again.", true);
    ssize_t n = send(fd, a.data(), a.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)n;
    close(fd);
    return;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto c = std::make_unique<Connection>();
  c->id = nextId_++;
  c->fd = fd;
  // The first request's head is awaited from the start.
  c->opened = c->progress = c->headStart = NowMs();
  epoll_event ev{};
  ev.events = kReading;
  ev.data.u64 = c->id;
  if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    close(fd);
    return;
  }
  c->events = ev.events;
  if (log_) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    char text[INET6_ADDRSTRLEN] = "-";
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
      if (peer.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&peer)->sin_addr, text, sizeof text);
      } else if (peer.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr, text, sizeof text);
      }
    }
    c->client = text;
  }
  connections_.emplace(c->id, std::move(c));
  Count();
}

void Worker::OnReadable(Connection& c) {
  char buf[16384];
  for (;;) {
    ssize_t n = recv(c.fd, buf, sizeof buf, 0);
    if (n > 0) {
      if (c.in.empty() && c.headStart == 0) c.headStart = NowMs();
      c.in.append(buf, static_cast<size_t>(n));
      c.progress = NowMs();
      // Enough to know the head is too large; the rest stays unread.
      if (c.in.size() > limits_.connectionMemory + sizeof buf) break;
      if (static_cast<size_t>(n) < sizeof buf) break;
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n < 0 && errno == EINTR) continue;
    // The client is gone (or half gone: no request can complete any more);
    // a whole request already read is still answered.
    const uint64_t id = c.id;
    Advance(c);
    auto it = connections_.find(id);
    if (it != connections_.end() && it->second->state == State::kHead) Drop(id);
    return;
  }
  Advance(c);
}

// Looks at what a reading connection has: a whole head is answered, a bad
// one refused at once.
void Worker::Advance(Connection& c) {
  if (c.state != State::kHead) return;
  if (c.in.empty()) return;
  RequestHead head;
  HeadOutcome o = ParseRequestHead(c.in, limits_.connectionMemory, &head);
  if (o.status == 0) return;
  if (o.status != 200) {
    Log(c, nullptr, o.status, 0);
    Wire w;
    w.head = PlainAnswer(o.status, std::string(ReasonPhrase(o.status)) + ": " + o.reason + ".", true);
    StartWriting(c, std::move(w), true);
    return;
  }
  c.in.erase(0, head.length);
  Dispatch(c, std::move(head));
}

void Worker::ReadAhead(Connection& c, uint32_t events) {
  char buf[16384];
  for (;;) {
    if (c.in.size() > limits_.connectionMemory + sizeof buf) {
      // Enough for the head after this answer to be judged; the rest stays
      // unread until then. A client that sent all it will ends after the
      // answer.
      if (events & EPOLLRDHUP) c.closeAfter = true;
      Watch(c, c.closeAfter ? 0u : static_cast<uint32_t>(EPOLLRDHUP));
      return;
    }
    const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
    if (n > 0) {
      c.in.append(buf, static_cast<size_t>(n));
      if (static_cast<size_t>(n) < sizeof buf) return;  // all there was
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      // The client sent all it will; its answer still goes out, and the
      // connection ends after it.
      c.closeAfter = true;
      Watch(c, 0);
      return;
    }
    HungUp(c);
    return;
  }
}

void Worker::HungUp(Connection& c) {
  // The answer on its way is dropped. The socket stays open until the
  // engine thread hands the job back (it may be sending on it), out of the
  // epoll set meanwhile, so that its number goes to no newcomer.
  if (c.hungUp) return;
  c.hungUp = true;
  epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
}

void Worker::Dispatch(Connection& c, RequestHead head) {
  const bool served = head.method == "GET" || head.method == "HEAD";
  // No request here has a body: one that announces it is refused and the
  // connection closed, its body unread.
  if (head.announcesBody && served) {
    Reply r;
    r.status = 413;
    r.type = "text/plain; charset=utf-8";
    r.body = "No request here takes a body.\n";
    Wire w = Respond(std::move(r), false, nullptr, true);
    Log(c, &head, w.status, w.bytes);
    StartWriting(c, std::move(w), true);
    return;
  }
  const bool close = !head.keepAlive || head.announcesBody || stopping_;
  const std::string* inm = head.ifNoneMatch ? &*head.ifNoneMatch : nullptr;
  if (AnsweredWithoutCatalogue(head.method, head.path)) {
    Reply r = Route(cat_, head.method, head.path, head.params);
    Wire w = Respond(std::move(r), head.method == "HEAD", inm, close, head.minorVersion == 0);
    Log(c, &head, w.status, w.bytes);
    StartWriting(c, std::move(w), close || w.closeAfter);
    return;
  }
  // While the engine thread has nothing to do, a page that needs no wait
  // is answered here, without the hand-over: with the engine only if no
  // one holds it, never behind the index maker, the read lock at its first
  // attempt and outside the gaps left for the BBS, and only a page that
  // reads little (a search, a download, a filtered or ranked list go to
  // the engine thread). Anything else gives the attempt up; nothing of it
  // is kept, and the engine thread answers as it would have. The engine
  // thread being idle, the catalogue's routes never run on both threads
  // at once, and this connection has no other request out.
  if (limits_.quickReads && engine_->Idle()) {
    Wire w;
    const bool answered = cat_.AtOnce([&] {
      w = Respond(Route(cat_, head.method, head.path, head.params), head.method == "HEAD", inm, close,
                  head.minorVersion == 0);
    });
    if (answered) {
      Log(c, &head, w.status, w.bytes);
      StartWriting(c, std::move(w), close || w.closeAfter);
      return;
    }
  }
  c.state = State::kEngine;
  c.headStart = 0;
  Watch(c, kReading);  // as it is while a head is read: no change to the epoll set
  Job job;
  job.connection = c.id;
  job.fd = c.fd;
  job.head = std::move(head);
  job.close = close;
  job.log = log_;
  job.client = c.client;
  engine_->Push(std::move(job));
}

void Worker::StartWriting(Connection& c, Wire w, bool close, size_t sent) {
  c.state = State::kWriting;
  c.out = std::move(w);
  c.sent = sent;
  c.closeAfter = close;
  c.headStart = 0;
  c.progress = NowMs();
  OnWritable(c);
}

void Worker::OnWritable(Connection& c) {
  for (;;) {
    const size_t total = c.out.head.size() + c.out.body.size();
    if (c.sent >= total) break;
    iovec v[2];
    int count = 0;
    if (c.sent < c.out.head.size()) {
      v[count++] = {c.out.head.data() + c.sent, c.out.head.size() - c.sent};
      if (!c.out.body.empty()) v[count++] = {c.out.body.data(), c.out.body.size()};
    } else {
      size_t off = c.sent - c.out.head.size();
      v[count++] = {c.out.body.data() + off, c.out.body.size() - off};
    }
    msghdr m{};
    m.msg_iov = v;
    m.msg_iovlen = static_cast<size_t>(count);
    ssize_t n = sendmsg(c.fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      c.sent += static_cast<size_t>(n);
      c.progress = NowMs();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      Watch(c, EPOLLOUT | EPOLLRDHUP);
      return;
    }
    Drop(c.id);
    return;
  }
  if (c.out.stream) {
    // The next parts of the body are made where the catalogue is read.
    Job job;
    job.connection = c.id;
    job.fd = c.fd;
    job.continuation = true;
    job.close = c.closeAfter;
    job.answer = std::move(c.out);
    c.out = Wire{};
    c.sent = 0;
    c.state = State::kEngine;
    Watch(c, c.closeAfter ? 0u : kReading);
    engine_->Push(std::move(job));
    return;
  }
  AfterAnswer(c);
}

void Worker::AfterAnswer(Connection& c) {
  if (stopping_) {
    shutdown(c.fd, SHUT_WR);
    Drop(c.id);
    return;
  }
  if (c.closeAfter) {
    // The answer is out. What the client still sends is read and dropped
    // for a moment before the close: a close with bytes unread would reset
    // the connection, and the client could lose the answer.
    shutdown(c.fd, SHUT_WR);
    c.state = State::kDraining;
    c.in.clear();
    c.out = Wire{};
    c.progress = NowMs();
    Watch(c, EPOLLIN | EPOLLRDHUP);
    return;
  }
  c.state = State::kHead;
  c.out = Wire{};
  c.sent = 0;
  Watch(c, kReading);
  // The next request may be here already (sent right behind the last).
  if (!c.in.empty()) {
    c.headStart = NowMs();
    Advance(c);
  }
}

void Worker::Drain(Connection& c) {
  char buf[16384];
  for (int i = 0; i < 16; ++i) {
    ssize_t n = recv(c.fd, buf, sizeof buf, 0);
    if (n > 0) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    break;
  }
  Drop(c.id);
}

void Worker::Log(const Connection& c, const RequestHead* head, int status, size_t bytes) {
  if (log_) WriteLogLine(*log_, c.client, head, status, bytes);
}

void Worker::Collect() {
  uint64_t count;
  ssize_t n = read(wake_, &count, sizeof count);
  (void)n;
  std::vector<Job> done;
  engine_->TakeDone(&done);
  for (Job& j : done) {
    auto it = connections_.find(j.connection);
    if (it == connections_.end()) continue;  // the client went away meanwhile
    Connection& c = *it->second;
    if (c.hungUp) {
      Drop(c.id);
      continue;
    }
    const bool close = j.close || c.closeAfter || j.answer.closeAfter;
    StartWriting(c, std::move(j.answer), close, j.sent);
  }
}

// Closes the connections whose time is up: an idle one after the timeout, a
// head that did not complete within its deadline (408), an answer that did
// not move for the timeout.
void Worker::Sweep(int64_t now) {
  const int64_t timeout = static_cast<int64_t>(limits_.timeoutSeconds) * 1000;
  const int64_t headLimit = static_cast<int64_t>(std::min(limits_.headerSeconds, limits_.timeoutSeconds)) * 1000;
  std::vector<uint64_t> late, slow;
  for (auto& [id, c] : connections_) {
    if (c->state == State::kEngine) continue;
    if (c->state == State::kDraining) {
      if (now - c->progress >= kDrainMs) late.push_back(id);
    } else if (c->state == State::kHead && c->headStart != 0 && now - c->headStart >= headLimit) {
      slow.push_back(id);
    } else if (now - c->progress >= timeout) {
      late.push_back(id);
    }
  }
  for (uint64_t id : slow) {
    // A connection that sent nothing is closed without a word.
    Connection& c = *connections_[id];
    if (!c.in.empty()) {
      std::string a = PlainAnswer(408, "Request Timeout: the request did not arrive in time.", true);
      ssize_t n = send(c.fd, a.data(), a.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      (void)n;
    }
    Drop(id);
  }
  for (uint64_t id : late) Drop(id);
}

bool Worker::Run(const std::vector<int>& listenFds, std::string* error) {
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epoll_ < 0 || wake_ < 0) {
    *error = std::string("cannot start a worker: ") + std::strerror(errno);
    if (epoll_ >= 0) close(epoll_);
    if (wake_ >= 0) close(wake_);
    return false;
  }
  auto add = [&](int fd, uint64_t tag) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = tag;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
  };
  add(wake_, kWakeTag);
  if (platform::TerminationWakeFd() >= 0) add(platform::TerminationWakeFd(), kSignalTag);
  listenFds_ = listenFds;
  if (tally_) {
    tally_->Join(worker_);
    // Edge-triggered: every change of the share wakes this loop once.
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    ev.data.u64 = kShareTag;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, tally_->ShareChangedFd(), &ev);
  }
  engine_ = std::make_unique<EngineThread>(cat_, wake_);
  engine_->Start();

  int64_t lastSweep = NowMs();
  int64_t stopDeadline = 0;
  epoll_event events[256];
  for (;;) {
    if (!stopping_ && platform::TerminationRequested()) {
      // No new connection; the idle ones and the unfinished heads closed; the
      // requests begun are answered, for a few seconds at most.
      stopping_ = true;
      stopDeadline = NowMs() + 5000;
      WatchListeners();
      if (platform::TerminationWakeFd() >= 0) epoll_ctl(epoll_, EPOLL_CTL_DEL, platform::TerminationWakeFd(), nullptr);
      std::vector<uint64_t> idle;
      for (auto& [id, c] : connections_) {
        if (c->state == State::kHead) idle.push_back(id);
      }
      for (uint64_t id : idle) Drop(id);
    }
    if (stopping_ && (connections_.empty() || NowMs() > stopDeadline)) break;
    // Each turn, after this worker's connections and the shares changed.
    WatchListeners();
    int n = epoll_wait(epoll_, events, 256, 100);
    for (int i = 0; i < n; ++i) {
      const uint64_t tag = events[i].data.u64;
      if (tag == kWakeTag) {
        Collect();
      } else if (tag == kSignalTag || tag == kShareTag) {
        // Seen at the top of the loop.
      } else if (tag < kFirstConnection) {
        Accept(listenFds[tag - kListenBase]);
      } else {
        auto it = connections_.find(tag);
        if (it == connections_.end()) continue;
        Connection& c = *it->second;
        const uint32_t e = events[i].events;
        if (c.state == State::kHead && (e & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) {
          OnReadable(c);
        } else if (c.state == State::kDraining) {
          Drain(c);
        } else if (c.state == State::kWriting && (e & (EPOLLOUT | EPOLLHUP | EPOLLERR))) {
          OnWritable(c);
        } else if (c.state == State::kEngine && (e & (EPOLLHUP | EPOLLERR))) {
          HungUp(c);  // gone altogether
        } else if (c.state == State::kEngine) {
          ReadAhead(c, e);
        } else if (e & EPOLLRDHUP) {
          // The client sent all it will; its answer still goes out, and the
          // connection ends after it.
          c.closeAfter = true;
          Watch(c, c.state == State::kWriting ? static_cast<uint32_t>(EPOLLOUT) : 0u);
        }
      }
    }
    const int64_t now = NowMs();
    if (acceptPausedUntil_ != 0 && now >= acceptPausedUntil_) acceptPausedUntil_ = 0;
    if (now - lastSweep >= 100) {
      Sweep(now);
      lastSweep = now;
    }
  }
  engine_->Stop();
  Collect();
  std::vector<uint64_t> left;
  for (auto& [id, c] : connections_) left.push_back(id);
  for (uint64_t id : left) Drop(id);
  close(wake_);
  close(epoll_);
  return true;
}

}  // namespace

bool ServeWorker(Catalogue& cat, const ServerLimits& limits, const std::vector<int>& listenFds,
                 ConnectionTally* tally, unsigned worker, std::string* error, const AccessLog* accessLog) {
  Worker w(cat, limits, tally, worker, accessLog);
  return w.Run(listenFds, error);
}

}  // namespace qelmarn::web
