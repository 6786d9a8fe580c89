// The client's session: the connection to the server with its bounded wait
// and reconnect, the client id, the lease and its renewal thread.
#include "platform/nfs/nfs4session.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "platform/base/signals.h"

namespace qelmarn::platform::nfs4 {

std::atomic<CallWaitObserver> gCallWaitObserver{nullptr};

// Returns the observer that was in force before, so a caller can put it back later. The exchange
// is one atomic step, and null switches the watching off.
CallWaitObserver SetCallWaitObserver(CallWaitObserver observer) { return gCallWaitObserver.exchange(observer); }

namespace {

std::atomic<bool> gWaitingOutGrace{false};
// Mirrors whether gTrouble holds a text, so that the common case, a call that went well with
// nothing noted, needs no lock.
std::atomic<bool> gHaveTrouble{false};
std::mutex gTroubleMu;
std::string gTrouble;

}  // namespace

bool CallWaitIsGrace() { return gWaitingOutGrace.load(); }
std::atomic<bool>& WaitingOutGraceFlag() { return gWaitingOutGrace; }

std::string LastServerTrouble() {
  std::lock_guard<std::mutex> lk(gTroubleMu);
  return gTrouble;
}

// Called with lastError already set. The server's name is put in front only when the text lacks
// it: the messages of a failed name lookup already carry it, "the server did not answer" does not.
void Client::State::NoteTrouble() {
  std::string text = lastError;
  if (text.find(server) == std::string::npos) text = "the file server " + server + ": " + text;
  std::lock_guard<std::mutex> lk(gTroubleMu);
  gTrouble = text;
  gHaveTrouble = true;
}

namespace {

// A call that reached its server: what kept an earlier one from it is over.
void ForgetTrouble() {
  if (!gHaveTrouble.load()) return;
  std::lock_guard<std::mutex> lk(gTroubleMu);
  gTrouble.clear();
  gHaveTrouble = false;
}

}  // namespace


void Client::State::Disconnect() {
  if (rpc) {
    rpc_context* r = rpc;
    // Cleared before the context is destroyed, because destroying it runs callbacks: whatever
    // looks at rpc from then on sees no connection, and a second Disconnect does nothing.
    rpc = nullptr;
    rpc_destroy_context(r);  // runs the callbacks of calls in flight (cancelled)
  }
}

void Client::State::ConnectCb(rpc_context*, int status, void* data, void* priv) {
  auto* w = static_cast<Waiter*>(priv);
  w->done = true;
  w->status = status;
  // On failure the library passes its message as data. It is copied into the waiter, as the text
  // need not outlive the callback.
  if (status != RPC_STATUS_SUCCESS && data) w->error = static_cast<const char*>(data);
}

// Success here means that a reply arrived, not that its operations went well: the NFS status is
// for extract to read. A call cancelled by Disconnect also comes through here, is marked done, and
// never reaches extract.
void Client::State::CompoundCb(rpc_context*, int status, void* data, void* priv) {
  auto* w = static_cast<Waiter*>(priv);
  w->done = true;
  w->status = status;
  if (status == RPC_STATUS_SUCCESS && data && w->extract) (*w->extract)(static_cast<COMPOUND4res*>(data));
  else if (status != RPC_STATUS_SUCCESS && data) w->error = static_cast<const char*>(data);
}

// Waits in slices of about 100 ms at most, so that the observer, the deadline and a termination
// signal are looked at several times a second. A return of 0 says only that w is done; the caller
// must still check w->status, which may be a failure.
int Client::State::Await(Waiter* w, Clock::time_point deadline) {
  auto start = Clock::now();
  // Only the program's own calls are shown; the renewal thread waits unseen.
  CallWaitObserver observer = ObserverHere();
  bool observed = false;
  auto nextObservation = start + milliseconds(1000);
  // Its destructor runs on every return path, so an observer that was told of the wait is also
  // told of its end. A wait shorter than a second is never shown and so has no end to report.
  struct TellEnd {
    CallWaitObserver observer;
    bool* observed;
    Clock::time_point start;
    ~TellEnd() {
      if (*observed)
        observer(static_cast<int32_t>(std::chrono::duration_cast<milliseconds>(Clock::now() - start).count()), true);
    }
  } tellEnd{observer, &observed, start};
  while (!w->done) {
    auto now = Clock::now();
    if (observer && now >= nextObservation) {
      observed = true;
      // The first report comes after one second, the later ones at least 250 ms apart, counted
      // from this report rather than from the planned time, so a delay causes no burst.
      nextObservation = now + milliseconds(250);
      if (!observer(static_cast<int32_t>(std::chrono::duration_cast<milliseconds>(now - start).count()), false)) {
        lastError = "given up while the server did not answer";
        Disconnect();
        return ETIMEDOUT;
      }
    }
    if (now >= deadline) {
      lastError = "the server did not answer";
      Disconnect();
      return ETIMEDOUT;
    }
    // A termination request ends a wait that has gone on for a moment;
    // a quick answer is still taken so that an exit can release its locks.
    if (TerminationRequested() && !pastTermination && now - start > milliseconds(300)) {
      lastError = "stopped by a termination signal";
      Disconnect();
      return ETIMEDOUT;
    }
    auto left = std::chrono::duration_cast<milliseconds>(deadline - now).count();
    // The cast to milliseconds rounds down, so one is added: with 0.4 ms left, left is 0 and poll
    // waits 1 ms instead of spinning until the deadline. With 40 ms left it waits 41, with 500
    // left it waits 100.
    int timeout = static_cast<int>(left < 100 ? left + 1 : 100);
    // Descriptor and events are asked for anew in each round, since the library changes what it
    // waits for as it connects, sends and receives.
    pollfd pfd{rpc_get_fd(rpc), static_cast<short>(rpc_which_events(rpc)), 0};
    int r = poll(&pfd, 1, timeout);
    // A signal that interrupts poll is no failure: the round goes on with no events, and the next
    // one looks at the termination request.
    if (r < 0 && errno != EINTR) {
      lastError = std::strerror(errno);
      Disconnect();
      return EIO;
    }
    // Called after a timeout too, with no events. If servicing fails although w was completed in
    // the same step, the loop ends normally and the outcome in w counts.
    if (rpc_service(rpc, r > 0 ? pfd.revents : 0) < 0) {
      if (!w->done) {
        lastError = rpc_get_error(rpc) ? rpc_get_error(rpc) : "connection failed";
        Disconnect();
        // Disconnect normally completes w through its callback. Where it did not, the status is
        // set here so that no waiter is left looking successful.
        if (!w->done) w->status = RPC_STATUS_ERROR;
        return ECONNRESET;
      }
    }
  }
  return 0;
}

CallWaitObserver Client::State::ObserverHere() const {
  if (unobserved) return nullptr;
  return renewer.joinable() && renewer.get_id() == std::this_thread::get_id() ? nullptr : gCallWaitObserver.load();
}

// The reasons to stop are checked before the end of the pause, so even a very short pause notices
// them. The 300 ms and the observer's times count from the start of the whole wait, which may span
// many pauses.
bool Client::State::PauseInWait(OutsideWait& wait, Clock::time_point deadline, milliseconds pause) {
  const auto until = Clock::now() + pause;
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) {
      lastError = "the server did not answer";
      return false;
    }
    if (TerminationRequested() && now - wait.start > milliseconds(300)) {
      lastError = "stopped by a termination signal";
      return false;
    }
    if (wait.observer && now >= wait.nextObservation) {
      wait.observed = true;
      wait.nextObservation = now + milliseconds(250);
      if (!wait.observer(wait.WaitedMs(), false)) {
        lastError = "given up while the server did not answer";
        return false;
      }
    }
    if (now >= until) return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
}

// A lookup of getaddrinfo_a: its request and the strings it points at live
// until it is done, also when the wait for it was given up.
struct Client::State::NameLookup {
  std::string name;
  addrinfo hints{};
  gaicb request{};
  // Points into this same object, and request points at name and hints, so a lookup must not be
  // copied or moved once it is started. It is therefore handled through a shared_ptr.
  gaicb* list[1] = {&request};
  ~NameLookup() {
    if (request.ar_result) freeaddrinfo(request.ar_result);
  }
};

// Takes the first of three ways that works: the address already known, the server given as a
// numeric address, or a background lookup whose first result is turned into text. Only success
// fills address, so a failure is tried again by a later call.
int Client::State::LookUpServer(Clock::time_point deadline) {
  if (!address.empty()) return 0;
  addrinfo numeric{};
  // With this flag getaddrinfo only parses the text and asks no name server, so the call cannot
  // block.
  numeric.ai_flags = AI_NUMERICHOST;
  numeric.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(server.c_str(), nullptr, &numeric, &res) == 0) {
    freeaddrinfo(res);
    address = server;
    return 0;
  }
  // A lookup left running by an earlier call that gave up is waited for again instead of starting
  // a second one.
  if (!lookup) {
    auto l = std::make_shared<NameLookup>();
    l->name = server;
    l->hints.ai_socktype = SOCK_STREAM;
    l->request.ar_name = l->name.c_str();
    l->request.ar_request = &l->hints;
    if (getaddrinfo_a(GAI_NOWAIT, l->list, 1, nullptr) != 0) {
      lastError = "the host name " + server + " cannot be looked up";
      return EHOSTUNREACH;
    }
    lookup = l;
  }
  OutsideWait wait;
  wait.observer = ObserverHere();
  while (gai_error(&lookup->request) == EAI_INPROGRESS)
    if (!PauseInWait(wait, deadline, milliseconds(20))) {
      lastError = "the host name " + server + " could not be looked up: " + lastError;
      return ETIMEDOUT;  // the lookup goes on for the next call
    }
  const int r = gai_error(&lookup->request);
  // Taken out of lookup whatever the result, so that a name that failed is asked afresh next time.
  // An empty lookup together with an empty address is also how ConnectForCall and WaitForServer
  // recognise a name that does not resolve. The result is freed when done goes out of scope.
  std::shared_ptr<NameLookup> done = std::move(lookup);
  if (r != 0 || !done->request.ar_result) {
    lastError = "the host name " + server + " is not known (" + gai_strerror(r) + ")";
    return EHOSTUNREACH;
  }
  char text[INET6_ADDRSTRLEN] = {};
  const addrinfo* a = done->request.ar_result;
  const void* where = a->ai_family == AF_INET6
                          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr)
                          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr);
  if (!inet_ntop(a->ai_family, where, text, sizeof text)) {
    lastError = "the host name " + server + " gave no usable address";
    return EHOSTUNREACH;
  }
  address = text;
  return 0;
}

// Does nothing when a connection exists, so every call may begin with it. On each failure after
// the context was made, Disconnect has run and rpc is null again.
int Client::State::Connect(Clock::time_point deadline) {
  if (rpc) return 0;
  if (int e = LookUpServer(deadline)) return e;
  rpc = rpc_init_context();
  if (!rpc) return ENOMEM;
  connecting = Waiter{};
  if (rpc_connect_async(rpc, address.c_str(), port, ConnectCb, &connecting) != 0) {
    lastError = rpc_get_error(rpc) ? rpc_get_error(rpc) : "cannot connect";
    Disconnect();
    return EHOSTUNREACH;
  }
  // A connection broken while it was being made was never up, so it is reported as an unreachable
  // host, not as a reset.
  if (int e = Await(&connecting, deadline)) return e == ECONNRESET ? EHOSTUNREACH : e;
  if (connecting.status != RPC_STATUS_SUCCESS) {
    lastError = connecting.error.empty() ? "cannot connect" : connecting.error;
    Disconnect();
    return EHOSTUNREACH;
  }
  return 0;
}

// One such operation is enough. Names and attributes alone, such as PUTROOTFH with GETATTR, do not
// count, so they never push lastRenewSent forward.
bool Client::State::Renews(const std::vector<nfs_argop4>& ops) {
  for (const auto& op : ops) {
    switch (op.argop) {
      case OP_OPEN: case OP_OPEN_CONFIRM: case OP_CLOSE: case OP_LOCK: case OP_LOCKU: case OP_LOCKT:
      case OP_READ: case OP_WRITE: case OP_SETATTR: case OP_RENEW:
        return true;
      default:
        break;
    }
  }
  return false;
}

Clock::time_point Client::State::BeginCall() {
  ahead.clear();
  afterWrite.clear();
  // CallBound follows the lease within limits: a lease of 90 s gives 15 s, one of 1 s gives 2 s,
  // and 5 s are used while it is unknown. A callCap equal to the default time point means that no
  // cap is set.
  auto deadline = Clock::now() + CallBound();
  if (callCap != Clock::time_point{} && callCap < deadline) deadline = callCap;
  return deadline;
}

int Client::State::ConnectForCall(OutsideWait& refused, Clock::time_point deadline) {
  const int e = Connect(deadline);
  if (e == 0) return 0;
  // A timeout has used up the wait, and without an address another try would fail at once. Other
  // failures pause 250 ms, so that a refusing server is not asked in a tight loop.
  if (e == ETIMEDOUT || lookup || address.empty()) return e;  // no address to connect to
  return PauseInWait(refused, deadline, milliseconds(250)) ? EAGAIN : ETIMEDOUT;
}

// Sends the compound at most three times, all within one deadline. Only a broken connection leads
// to another send; a timeout ends the call. A reply with an NFS error is still a reply: it returns
// 0, and the caller must look at *status.
int Client::State::Call(std::vector<nfs_argop4>& ops, const std::function<void(COMPOUND4res*)>& extract,
         nfsstat4* status) {
  const auto deadline = BeginCall();
  nfsstat4 st = NFS4ERR_IO;
  std::function<void(COMPOUND4res*)> wrapped = [&](COMPOUND4res* res) {
    st = res->status;
    if (extract) extract(res);
  };
  int lastErr = EIO;
  OutsideWait refused;
  refused.observer = ObserverHere();
  for (int attempt = 0; attempt < 3;) {
    if (int e = ConnectForCall(refused, deadline)) {
      // Continues without counting an attempt: a server that refuses connections, perhaps while
      // restarting, is tried until the deadline, and the three attempts are kept for requests
      // really sent.
      if (e == EAGAIN) continue;
      lastErr = e;
      break;
    }
    ++attempt;
    COMPOUND4args args{};
    args.minorversion = 0;
    args.argarray.argarray_len = static_cast<u_int>(ops.size());
    args.argarray.argarray_val = ops.data();
    // Lives in this frame although the library holds its address. That holds because Await returns
    // only once w is done or after Disconnect has run the pending callbacks.
    Waiter w;
    w.extract = &wrapped;
    // Taken before sending: the server cannot have renewed the lease earlier than this, so
    // counting from here never makes the lease look longer than it is.
    auto sent = Clock::now();
    calls++;
    roundTrips++;
    if (rpc_nfs4_compound_async(rpc, CompoundCb, &args, &w) != 0) {
      lastError = rpc_get_error(rpc) ? rpc_get_error(rpc) : "cannot send";
      Disconnect();
      return EIO;
    }
    int e = Await(&w, deadline);
    if (e == 0 && w.status == RPC_STATUS_SUCCESS) {
      if (ops.size() <= 4) {
        const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent).count();
        const int64_t was = smallCallUs.load();
        // A moving average in which the newest call weighs a quarter: 400 before and 800 now give
        // (1200 + 800) / 4 = 500. The first measurement is taken as it is.
        smallCallUs = was == 0 ? us : (3 * was + us) / 4;
      }
      *status = st;
      ForgetTrouble();
      // generation is 0 while a client id is being made, so those calls leave the lease time
      // alone. A reply saying that the state is gone renews nothing either.
      if (generation && Renews(ops) && !StateGone(st)) lastRenewSent = sent;
      return 0;
    }
    if (e == 0) {
      // An RPC-level failure (the connection broke under the call).
      lastError = w.error.empty() ? "call failed" : w.error;
      Disconnect();
      // Treated like a connection lost during the wait, so the loop connects again and resends.
      e = ECONNRESET;
    }
    lastErr = e;
    if (e == ETIMEDOUT) break;
    if (Clock::now() >= deadline) break;
  }
  NoteTrouble();
  return lastErr == ECONNRESET ? EHOSTUNREACH : lastErr;
}

// A compound's error doubles as its progress mark: anything but 0 means no reply yet. Each attempt
// sends just those, and replies already taken are kept across a reconnect.
int Client::State::CallTogether(std::vector<Compound>& compounds) {
  if (compounds.size() == 1) {
    Compound& c = compounds[0];
    c.error = Call(*c.ops, c.extract, &c.status);
    return c.error;
  }
  const auto deadline = BeginCall();
  struct Pending {
    Waiter w;
    std::function<void(COMPOUND4res*)> wrapped;
    COMPOUND4args args{};
  };
  // Sized once and never grown, because the library and the waiters hold pointers to its elements
  // until the replies are in.
  std::vector<Pending> pending(compounds.size());
  for (size_t i = 0; i < compounds.size(); ++i) {
    Compound& c = compounds[i];
    c.error = EIO;
    pending[i].wrapped = [&c](COMPOUND4res* res) {
      c.status = res->status;
      if (c.extract) c.extract(res);
    };
  }
  int lastErr = EIO;
  OutsideWait refused;
  refused.observer = ObserverHere();
  for (int attempt = 0; attempt < 3;) {
    if (int e = ConnectForCall(refused, deadline)) {
      if (e == EAGAIN) continue;
      lastErr = e;
      break;
    }
    ++attempt;
    auto sent = Clock::now();
    bool renews = false;
    size_t inFlight = 0;
    for (size_t i = 0; i < compounds.size(); ++i) {
      if (compounds[i].error == 0) continue;
      Pending& p = pending[i];
      p.w = Waiter{};
      p.w.extract = &p.wrapped;
      p.args = COMPOUND4args{};
      p.args.minorversion = 0;
      p.args.argarray.argarray_len = static_cast<u_int>(compounds[i].ops->size());
      p.args.argarray.argarray_val = compounds[i].ops->data();
      calls++;
      if (rpc_nfs4_compound_async(rpc, CompoundCb, &p.args, &p.w) != 0) {
        lastError = rpc_get_error(rpc) ? rpc_get_error(rpc) : "cannot send";
        Disconnect();  // the ones sent are cancelled
        return EIO;
      }
      renews = renews || Renews(*compounds[i].ops);
      ++inFlight;
    }
    if (inFlight == 0) return 0;
    // Counted once for the whole group, while calls goes up for each compound, so the two figures
    // together show what sending together saves.
    roundTrips++;
    int e = 0;
    for (size_t i = 0; i < compounds.size() && e == 0; ++i) {
      if (compounds[i].error == 0 || pending[i].w.done) continue;
      // All compounds share the connection, so waiting for one also takes in the replies of the
      // others; those found done are skipped. The first failed wait drops the connection and with
      // it the rest.
      e = Await(&pending[i].w, deadline);
    }
    // Whatever came: a reply is kept, a compound without one is sent again.
    bool all = true;
    for (size_t i = 0; i < compounds.size(); ++i) {
      if (compounds[i].error == 0) continue;
      if (pending[i].w.done && pending[i].w.status == RPC_STATUS_SUCCESS) {
        compounds[i].error = 0;
        if (generation && renews && !StateGone(compounds[i].status)) lastRenewSent = sent;
      } else {
        all = false;
        if (e == 0 && pending[i].w.done) lastError = pending[i].w.error.empty() ? "call failed" : pending[i].w.error;
      }
    }
    if (all) return 0;
    // No wait failed, yet some compound ended in an RPC error. The connection is dropped so that
    // the next attempt starts on a new one.
    if (e == 0) {
      Disconnect();
      e = ECONNRESET;
    }
    lastErr = e;
    if (e == ETIMEDOUT) break;
    if (Clock::now() >= deadline) break;
  }
  const int failed = lastErr == ECONNRESET ? EHOSTUNREACH : lastErr;
  for (auto& c : compounds)
    if (c.error) c.error = failed;
  return failed;
}

bool Client::State::HaveOpenFiles(uint64_t gen) const {
  for (const auto& f : files)
    if (f.second.generation == gen) return true;
  return false;
}

// Acts once per generation. lost is cleared by the next client id, but lostGeneration stays, so
// that files opened under the old id still count as lost.
void Client::State::MarkLost() {
  if (!generation || lost) return;
  lost = true;
  lostGeneration = generation;
  UpdateLostFlag();
}

bool Client::State::LeaseLapsed() const {
  // An unknown lease (0) never counts as lapsed, and neither does generation 0.
  return generation && lease > 0 && Clock::now() - lastRenewSent > std::chrono::seconds(lease);
}

int Client::State::FetchLease() {
  uint32_t mask = 1u << kAttrLeaseTime;
  std::vector<nfs_argop4> ops{Simple(OP_PUTROOTFH), GetAttr(&mask)};
  Attrs a;
  nfsstat4 st;
  if (int e = Call(ops, [&](COMPOUND4res* r) {
        if (r->status == NFS4_OK && r->resarray.resarray_len == 2)
          DecodeAttrs(Res(r, 1).nfs_resop4_u.opgetattr.GETATTR4res_u.resok4.obj_attributes, &a);
      }, &st))
    return e;
  if (st != NFS4_OK) return ErrnoOf(st);
  // Falls back to 90 seconds when the server names no lease, so that lease is never left at 0
  // after a success and the renewal has an interval to work with.
  lease = a.haveLease && a.lease > 0 ? static_cast<int>(a.lease) : 90;
  return 0;
}

int Client::State::BeginClientId(PendingClientId* p) {
  std::random_device rd;
  // Host, process, counter and random numbers make an id the server has not seen, so it is taken
  // as a new client and no state held under an earlier id is replaced by it.
  std::string id = "qelmarn/" + ownerPrefix + "/" + std::to_string(++ownerCounter) + "/" +
                   std::to_string(rd()) + std::to_string(rd());
  char verf[NFS4_VERIFIER_SIZE];
  for (char& c : verf) c = static_cast<char>(rd());
  char netid[] = "tcp";
  char addr[] = "0.0.0.0.0.0";
  nfs_argop4 op{};
  op.argop = OP_SETCLIENTID;
  auto& sc = op.nfs_argop4_u.opsetclientid;
  std::memcpy(sc.client.verifier, verf, sizeof verf);
  sc.client.id.id_len = static_cast<u_int>(id.size());
  sc.client.id.id_val = id.data();
  sc.callback.cb_program = 0;
  sc.callback.cb_location.r_netid = netid;
  sc.callback.cb_location.r_addr = addr;
  sc.callback_ident = 0;
  std::vector<nfs_argop4> ops{op};
  clientid4 cid = 0;
  char confirm[NFS4_VERIFIER_SIZE] = {};
  nfsstat4 st;
  p->active = false;
  // Kept so that a failure here or in FinishClientId can put the old generation back. After a
  // success generation stays 0 until FinishClientId runs, so the caller must reach it on every
  // path.
  p->savedGen = generation;
  generation = 0;  // no lease of ours is renewed by these calls
  int e = Call(ops, [&](COMPOUND4res* r) {
    if (r->status == NFS4_OK && r->resarray.resarray_len == 1) {
      auto ok = Res(r, 0).nfs_resop4_u.opsetclientid.SETCLIENTID4res_u.resok4;
      cid = ok.clientid;
      std::memcpy(confirm, ok.setclientid_confirm, sizeof confirm);
    }
  }, &st);
  if (e || st != NFS4_OK) {
    generation = p->savedGen;
    return e ? e : ErrnoOf(st);
  }
  p->cid = cid;
  nfs_argop4 cop{};
  cop.argop = OP_SETCLIENTID_CONFIRM;
  cop.nfs_argop4_u.opsetclientid_confirm.clientid = cid;
  std::memcpy(cop.nfs_argop4_u.opsetclientid_confirm.setclientid_confirm, confirm, sizeof confirm);
  p->ops.assign({cop});
  // A lease not known yet is asked for in the same compound.
  p->leaseMask = 1u << kAttrLeaseTime;
  // With the lease asked for, ops holds three operations, which is how Extract knows to look for
  // the attributes at index 2.
  if (lease == 0) {
    p->ops.push_back(Simple(OP_PUTROOTFH));
    p->ops.push_back(GetAttr(&p->leaseMask));
  }
  // Stands for "no result seen". FinishClientId then falls back on the compound's status, which
  // covers a reply that ended before the confirmation.
  p->confirmed = NFS4ERR_SERVERFAULT;
  p->lease = Attrs{};
  p->sent = Clock::now();
  p->active = true;
  return 0;
}

// A compound stops at its first failure, so later results may be missing: length, operation and
// status are checked before a result is read. The reply may carry more operations after these.
void Client::State::PendingClientId::Extract(COMPOUND4res* r) {
  const u_int len = r->resarray.resarray_len;
  if (len >= 1 && Res(r, 0).resop == OP_SETCLIENTID_CONFIRM)
    confirmed = Res(r, 0).nfs_resop4_u.opsetclientid_confirm.status;
  if (ops.size() == 3 && len >= 3 && Res(r, 2).resop == OP_GETATTR &&
      Res(r, 2).nfs_resop4_u.opgetattr.status == NFS4_OK)
    DecodeAttrs(Res(r, 2).nfs_resop4_u.opgetattr.GETATTR4res_u.resok4.obj_attributes, &lease);
}

int Client::State::FinishClientId(PendingClientId* p, int callError, nfsstat4 status) {
  p->active = false;
  if (!callError && p->confirmed == NFS4ERR_SERVERFAULT && status != NFS4_OK) p->confirmed = status;
  // The confirmation's own status decides (the lease's look after it may
  // fail alone: it is then asked for by itself).
  if (callError || p->confirmed != NFS4_OK) {
    generation = p->savedGen;
    return callError ? callError : ErrnoOf(p->confirmed);
  }
  if (p->lease.haveLease && p->lease.lease > 0) lease = static_cast<int>(p->lease.lease);
  clientid = p->cid;
  // generationsMade only goes up, so a number is never used twice and a file of an older client id
  // cannot match the current one.
  generation = ++generationsMade;
  lost = false;
  lastRenewSent = p->sent;
  return 0;
}

int Client::State::NewClientId() {
  PendingClientId p;
  if (int e = BeginClientId(&p)) return e;
  // Set again just before sending, as BeginClientId noted its own time; FinishClientId starts the
  // new lease from it.
  p.sent = Clock::now();
  nfsstat4 st;
  const int e = Call(p.ops, [&](COMPOUND4res* r) { p.Extract(r); }, &st);
  return FinishClientId(&p, e, st);
}

// A lapsed lease with files open is marked lost, so that those files report it. With none open the
// client id is merely set to 0, which makes the check below fetch a new one.
int Client::State::EnsureClientId() {
  // The first client id asks for the lease itself (NewClientId).
  if (lease == 0 && generation)
    if (int e = FetchLease()) return e;
  if (generation && !lost && LeaseLapsed()) {
    if (HaveOpenFiles(generation)) MarkLost();
    else clientid = 0;  // nothing held under it: a new one loses nothing
  }
  if (generation && !lost && clientid) return 0;
  if (int e = NewClientId()) return e;
  // Still 0 when the attributes sent along with the confirmation failed; they are then asked for
  // alone.
  return lease == 0 ? FetchLease() : 0;
}

int Client::State::EnsureClientIdAhead(PendingClientId* p) {
  p->active = false;
  if (lease == 0 && generation)
    if (int e = FetchLease()) return e;
  if (generation && !lost && LeaseLapsed()) {
    if (HaveOpenFiles(generation)) MarkLost();
    else clientid = 0;
  }
  if (generation && !lost && clientid) return 0;
  return BeginClientId(p);
}

int Client::State::Usable(uint64_t gen) {
  // A file opened under an earlier client id stays unusable even after a new one was made, since
  // its stateids belong to the old one.
  if (gen != generation || lost) return kLost;
  if (LeaseLapsed()) {
    MarkLost();
    return kLost;
  }
  return 0;
}

void Client::State::Observe(nfsstat4 st) {
  if (st == NFS4ERR_GRACE) sawGrace = true;
  if (StateGone(st)) MarkLost();
}

int Client::State::Renew() {
  nfs_argop4 op{};
  op.argop = OP_RENEW;
  op.nfs_argop4_u.oprenew.clientid = clientid;
  std::vector<nfs_argop4> ops{op};
  nfsstat4 st;
  // No time is set here: RENEW is among the operations that Renews knows, so Call itself moves
  // lastRenewSent on a good reply.
  if (int e = Call(ops, nullptr, &st)) return e;
  Observe(st);
  return st == NFS4_OK ? 0 : kLost;
}

void Client::State::RenewLoop() {
  // The lock is held except inside wait_for, so a renewal never runs between the steps of another
  // call on the same connection.
  std::unique_lock<std::mutex> lk(mu);
  while (!stopping) {
    // A third of the lease leaves room for a failed try: 90 s gives a renewal about every 30 s.
    // While the lease is unknown the loop looks once a second.
    auto interval = milliseconds(lease > 0 ? lease * 1000 / 3 : 1000);
    if (interval < milliseconds(300)) interval = milliseconds(300);
    wake.wait_for(lk, interval);
    if (stopping) break;
    // With nothing open the lease may lapse, as there is no state to keep; EnsureClientId gets a
    // new id when one is needed.
    if (!generation || lost || !HaveOpenFiles(generation)) continue;
    if (LeaseLapsed()) {
      MarkLost();
      continue;
    }
    // Reads, writes and locks renew the lease too, so a busy client sends no RENEW. This check
    // also makes an early wake-up harmless.
    if (Clock::now() - lastRenewSent >= interval) Renew();
  }
}

void Client::State::StartRenewer() {
  if (renewer.joinable()) return;
  // The thread takes no signals: they belong to the program's own waits.
  sigset_t all, old;
  sigfillset(&all);
  // A new thread inherits the mask of its creator, so signals are blocked before it starts and the
  // caller's own mask is put back afterwards.
  pthread_sigmask(SIG_BLOCK, &all, &old);
  renewer = std::thread([this] { RenewLoop(); });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

Client::Client(std::string server, int port) : s_(std::make_unique<State>()) {
  s_->server = std::move(server);
  s_->port = port;
  char host[64] = {};
  // One byte less than the buffer, so the zero at the end survives a host name that fills it.
  gethostname(host, sizeof host - 1);
  s_->ownerPrefix = std::string(host) + "/" + std::to_string(getpid());
}

Client::~Client() {
  {
    std::lock_guard<std::mutex> lk(s_->mu);
    // Set under the lock so that the renewal thread cannot check it and then miss the
    // notification. The lock is released before the join, since the thread needs it to leave its
    // wait.
    s_->stopping = true;
  }
  s_->wake.notify_all();
  if (s_->renewer.joinable()) s_->renewer.join();
  std::lock_guard<std::mutex> lk(s_->mu);
  s_->Disconnect();
  // A host name's lookup still in progress is the resolver's to finish: its
  // request stays (a few bytes) rather than go from under it.
  if (s_->lookup && gai_cancel(&s_->lookup->request) != EAI_CANCELED)
    new std::shared_ptr<State::NameLookup>(std::move(s_->lookup));
}

// Returns 0 at the first reply of any kind, even an NFS error, since st is not looked at. The lock
// is held for the whole wait, so other calls on this client wait behind it.
int Client::WaitForServer() {
  std::lock_guard<std::mutex> lk(s_->mu);
  State& s = *s_;
  State::OutsideWait wait;
  wait.observer = s.ObserverHere();
  const auto never = Clock::now() + std::chrono::hours(24 * 365);
  // Each attempt is short and unseen, so that the one wait shows, and Esc
  // and signals are looked at, between them.
  s.unobserved = true;
  int e = 0;
  for (;;) {
    // Limits this attempt to half a second, however long the usual bound is. It is cleared right
    // after the call so that later calls are not cut short by a time already past.
    s.callCap = Clock::now() + milliseconds(500);
    std::vector<nfs_argop4> ops{Simple(OP_PUTROOTFH)};
    nfsstat4 st;
    e = s.Call(ops, nullptr, &st);
    s.callCap = {};
    if (e == 0) break;
    if (e == EHOSTUNREACH && s.address.empty() && !s.lookup) break;  // a host name that is not known
    s.unobserved = false;
    const bool go = s.PauseInWait(wait, never, milliseconds(100));
    s.unobserved = true;
    // Replaces the reason left by PauseInWait with one that names the server, and notes it, since
    // the last text noted may come from a single short attempt.
    if (!go) {
      e = ETIMEDOUT;
      s.lastError = "given up while the file server " + s.server + " did not answer";
      s.NoteTrouble();
      break;
    }
  }
  s.unobserved = false;
  return e;
}

void Client::SettleLocks() {
  std::lock_guard<std::mutex> lk(s_->mu);
  s_->SettleLocks();
}

bool Client::LeaseLost() const { return s_->lostFlag.load(); }

long Client::ServerCalls() const { return s_->calls.load(); }

long Client::ServerRoundTrips() const { return s_->roundTrips.load(); }

int Client::LeaseSeconds() const {
  // Waits for a call in progress, which may take seconds. The answer is 0 until the lease is
  // known.
  std::lock_guard<std::mutex> lk(s_->mu);
  return s_->lease;
}


}  // namespace qelmarn::platform::nfs4
