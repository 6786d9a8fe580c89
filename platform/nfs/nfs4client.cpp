// The NFSv4.0 client: one connection to the server, the client id with its
// lease, and the open files with their owners and sequence ids.
//
// Protocol state kept per open file:
//   open owner   unique per open; its seqid starts at 0 and goes up by one
//                with OPEN, OPEN_CONFIRM, the first LOCK (open_to_lock_owner)
//                and CLOSE
//   lock owner   unique per open; created by the first granted LOCK, then
//                named by its lock stateid; its seqid goes up with LOCK and
//                LOCKU
// A seqid goes up after every reply except the few errors that say the
// request was never looked at (see SeqidAdvances). A first lock that was
// refused leaves no lock owner behind; the next attempt names a fresh one, so
// a refusal never sticks.
//
// Every compound is sent and awaited by Call(), which bounds the wait, lets a
// termination signal cut it short, and on a broken connection connects again
// and sends the same request once more (the server answers a repeated seqid
// from its reply cache).
#include "platform/nfs/nfs4client.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nfsc/libnfs.h>
#include <nfsc/libnfs-raw.h>
#include <nfsc/libnfs-raw-nfs4.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "platform/base/signals.h"

namespace qelmarn::platform::nfs4 {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The largest WRITE payload libnfs encodes in one PUTFH + WRITE compound.
constexpr size_t kMaxWrite = 3944;
constexpr size_t kMaxRead = 256 * 1024;
constexpr uint64_t kToEnd = ~uint64_t{0};
// The outcome of every call on an open whose lease was lost.
constexpr int kLost = ENOLCK;

// Attribute numbers used here, and their XDR sizes.
constexpr int kAttrType = 1;        // uint32 nfs_ftype4
constexpr int kAttrSize = 4;        // uint64
constexpr int kAttrLeaseTime = 10;  // uint32 seconds
constexpr int kAttrMode = 33;       // uint32 (only set, never read)

void PutBe32(std::string* s, uint32_t v) {
  for (int i = 3; i >= 0; --i) s->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void PutBe64(std::string* s, uint64_t v) {
  PutBe32(s, static_cast<uint32_t>(v >> 32));
  PutBe32(s, static_cast<uint32_t>(v));
}
uint64_t GetBe(const char* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// The attributes a GETATTR reply carries, decoded in bit order for the three
// attributes asked for here (each of fixed size).
struct Attrs {
  bool haveType = false, haveSize = false, haveLease = false;
  uint32_t type = 0;
  uint64_t size = 0;
  uint32_t lease = 0;
};

bool DecodeAttrs(const fattr4& fa, Attrs* out) {
  const char* p = fa.attr_vals.attrlist4_val;
  size_t left = fa.attr_vals.attrlist4_len;
  for (u_int w = 0; w < fa.attrmask.bitmap4_len; ++w) {
    for (int b = 0; b < 32; ++b) {
      if (!(fa.attrmask.bitmap4_val[w] & (1u << b))) continue;
      int attr = static_cast<int>(w * 32) + b;
      int n = attr == kAttrType || attr == kAttrLeaseTime ? 4 : attr == kAttrSize ? 8 : -1;
      if (n < 0 || left < static_cast<size_t>(n)) return false;  // an attribute not asked for
      uint64_t v = GetBe(p, n);
      if (attr == kAttrType) out->haveType = true, out->type = static_cast<uint32_t>(v);
      if (attr == kAttrSize) out->haveSize = true, out->size = v;
      if (attr == kAttrLeaseTime) out->haveLease = true, out->lease = static_cast<uint32_t>(v);
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  return true;
}

// The errno a status stands for. Lease and state losses are handled before.
int ErrnoOf(nfsstat4 st) {
  switch (st) {
    case NFS4_OK: return 0;
    case NFS4ERR_NOENT: return ENOENT;
    case NFS4ERR_NOTDIR: return ENOTDIR;
    case NFS4ERR_PERM: case NFS4ERR_ACCESS: return EACCES;
    case NFS4ERR_ISDIR: return EISDIR;
    case NFS4ERR_ROFS: return EROFS;
    case NFS4ERR_NOSPC: return ENOSPC;
    case NFS4ERR_DQUOT: return EDQUOT;
    case NFS4ERR_FBIG: return EFBIG;
    case NFS4ERR_INVAL: return EINVAL;
    case NFS4ERR_NAMETOOLONG: return ENAMETOOLONG;
    case NFS4ERR_EXIST: return EEXIST;
    case NFS4ERR_STALE: return ESTALE;
    case NFS4ERR_DENIED: case NFS4ERR_LOCKED: case NFS4ERR_SHARE_DENIED: return EAGAIN;
    case NFS4ERR_SYMLINK: return EACCES;
    case NFS4ERR_OPENMODE: return EBADF;
    default: return EIO;
  }
}

// Statuses that mean the client's state on the server is gone.
bool StateGone(nfsstat4 st) {
  return st == NFS4ERR_EXPIRED || st == NFS4ERR_STALE_CLIENTID || st == NFS4ERR_STALE_STATEID ||
         st == NFS4ERR_ADMIN_REVOKED || st == NFS4ERR_BAD_STATEID || st == NFS4ERR_LEASE_MOVED;
}

// Statuses after which the server did not advance the owner's seqid.
bool SeqidAdvances(nfsstat4 st) {
  switch (st) {
    case NFS4ERR_STALE_CLIENTID: case NFS4ERR_STALE_STATEID: case NFS4ERR_BAD_STATEID:
    case NFS4ERR_BAD_SEQID: case NFS4ERR_BADZDR: case NFS4ERR_RESOURCE:
    case NFS4ERR_NOFILEHANDLE: case NFS4ERR_MOVED:
      return false;
    default:
      return true;
  }
}

// The result of operation i of a reply. libnfs decodes a reply's results into
// memory aligned for 4-byte words only, while the result structures hold
// 64-bit fields: each is copied out before it is looked at (pointers inside
// stay valid for the callback's time).
nfs_resop4 Res(const COMPOUND4res* r, u_int i) {
  nfs_resop4 op;
  std::memcpy(&op, reinterpret_cast<const char*>(r->resarray.resarray_val) + i * sizeof(nfs_resop4), sizeof op);
  return op;
}

// Builders of compound operations. The strings they point into must outlive
// the call (they are members of the caller's frame).
nfs_argop4 PutFh(const std::string& fh) {
  nfs_argop4 op{};
  op.argop = OP_PUTFH;
  op.nfs_argop4_u.opputfh.object.nfs_fh4_len = static_cast<u_int>(fh.size());
  op.nfs_argop4_u.opputfh.object.nfs_fh4_val = const_cast<char*>(fh.data());
  return op;
}
nfs_argop4 Simple(nfs_opnum4 n) {
  nfs_argop4 op{};
  op.argop = n;
  return op;
}
nfs_argop4 Lookup(const std::string& name) {
  nfs_argop4 op{};
  op.argop = OP_LOOKUP;
  op.nfs_argop4_u.oplookup.objname.utf8string_len = static_cast<u_int>(name.size());
  op.nfs_argop4_u.oplookup.objname.utf8string_val = const_cast<char*>(name.data());
  return op;
}
nfs_argop4 GetAttr(uint32_t* mask) {
  nfs_argop4 op{};
  op.argop = OP_GETATTR;
  op.nfs_argop4_u.opgetattr.attr_request.bitmap4_len = 1;
  op.nfs_argop4_u.opgetattr.attr_request.bitmap4_val = mask;
  return op;
}
void SetUtf8(utf8string* u, const std::string& s) {
  u->utf8string_len = static_cast<u_int>(s.size());
  u->utf8string_val = const_cast<char*>(s.data());
}

struct OpenFile {
  uint64_t generation = 0;  // the client id it was opened under
  std::string fh;
  bool readOnly = false;
  std::string openOwner;
  stateid4 openStateid{};
  uint32_t openSeqid = 0;
  std::string lockOwner;
  int lockOwnerNumber = 0;
  bool haveLockState = false;
  stateid4 lockStateid{};
  uint32_t lockSeqid = 0;
  bool mayHoldLocks = false;
  bool unstableWrites = false;
  bool haveVerifier = false;
  char verifier[NFS4_VERIFIER_SIZE] = {};
};

void SplitPath(const std::string& path, std::vector<std::string>* parts) {
  std::string cur;
  for (char c : path) {
    if (c == '/') {
      if (!cur.empty()) parts->push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) parts->push_back(cur);
}

std::string ParentOf(const std::string& path, std::string* name) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    *name = path;
    return "/";
  }
  *name = path.substr(slash + 1);
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::atomic<CallWaitObserver> gCallWaitObserver{nullptr};

}  // namespace

CallWaitObserver SetCallWaitObserver(CallWaitObserver observer) { return gCallWaitObserver.exchange(observer); }

struct Client::State {
  std::string server;
  int port = 2049;

  mutable std::mutex mu;
  rpc_context* rpc = nullptr;
  std::string lastError;

  // The client id in force and its generation; generation 0: none yet.
  uint64_t generation = 0;
  clientid4 clientid = 0;
  bool lost = false;           // the current generation's lease is gone
  uint64_t lostGeneration = 0; // the newest generation known lost
  uint64_t generationsMade = 0;
  int lease = 0;               // seconds
  Clock::time_point lastRenewSent{};  // send time of the last call that renewed
  std::atomic<long> calls{0};
  uint64_t ownerCounter = 0;
  std::string ownerPrefix;

  std::map<uint64_t, OpenFile> files;
  uint64_t nextFile = 1;
  std::map<std::string, std::string> dirHandles;  // directory path -> file handle

  std::thread renewer;
  std::condition_variable wake;
  bool stopping = false;

  milliseconds CallBound() const {
    int secs = lease > 0 ? lease : 5;
    if (secs < 2) secs = 2;
    if (secs > 15) secs = 15;
    return milliseconds(secs * 1000);
  }

  // --- transport --------------------------------------------------------

  void Disconnect() {
    if (rpc) {
      rpc_context* r = rpc;
      rpc = nullptr;
      rpc_destroy_context(r);  // runs the callbacks of calls in flight (cancelled)
    }
  }

  struct Waiter {
    bool done = false;
    int status = RPC_STATUS_ERROR;
    std::string error;
    std::function<void(COMPOUND4res*)>* extract = nullptr;
  };

  static void ConnectCb(rpc_context*, int status, void* data, void* priv) {
    auto* w = static_cast<Waiter*>(priv);
    w->done = true;
    w->status = status;
    if (status != RPC_STATUS_SUCCESS && data) w->error = static_cast<const char*>(data);
  }

  static void CompoundCb(rpc_context*, int status, void* data, void* priv) {
    auto* w = static_cast<Waiter*>(priv);
    w->done = true;
    w->status = status;
    if (status == RPC_STATUS_SUCCESS && data && w->extract) (*w->extract)(static_cast<COMPOUND4res*>(data));
    else if (status != RPC_STATUS_SUCCESS && data) w->error = static_cast<const char*>(data);
  }

  // Serves the connection until w is done. 0, or ETIMEDOUT at the deadline
  // or when a termination signal asks to stop; the connection is dropped on
  // every outcome but success (its calls in flight are cancelled).
  int Await(Waiter* w, Clock::time_point deadline) {
    auto start = Clock::now();
    // Only the program's own calls are shown; the renewal thread waits unseen.
    CallWaitObserver observer =
        renewer.joinable() && renewer.get_id() == std::this_thread::get_id() ? nullptr : gCallWaitObserver.load();
    bool observed = false;
    auto nextObservation = start + milliseconds(1000);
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
      if (TerminationRequested() && now - start > milliseconds(300)) {
        lastError = "stopped by a termination signal";
        Disconnect();
        return ETIMEDOUT;
      }
      auto left = std::chrono::duration_cast<milliseconds>(deadline - now).count();
      int timeout = static_cast<int>(left < 100 ? left + 1 : 100);
      pollfd pfd{rpc_get_fd(rpc), static_cast<short>(rpc_which_events(rpc)), 0};
      int r = poll(&pfd, 1, timeout);
      if (r < 0 && errno != EINTR) {
        lastError = std::strerror(errno);
        Disconnect();
        return EIO;
      }
      if (rpc_service(rpc, r > 0 ? pfd.revents : 0) < 0) {
        if (!w->done) {
          lastError = rpc_get_error(rpc) ? rpc_get_error(rpc) : "connection failed";
          Disconnect();
          if (!w->done) w->status = RPC_STATUS_ERROR;
          return ECONNRESET;
        }
      }
    }
    return 0;
  }

  // The outcome of the connect in progress. It belongs to the client, not to
  // one call's frame: the context keeps the connect callback and this record
  // after the connect is done (nothing takes them back), so a late call of
  // the callback must still find it.
  Waiter connecting;

  // Opens a TCP connection to the server's port, nothing more. (The library's
  // connect to a program allocates a record of its own that only the end of
  // the connect frees; a connect given up while the server does not answer
  // (the bound reached, Esc, a termination signal) would leave it behind when
  // the context goes. The plain connect's only record is ours.)
  int Connect(Clock::time_point deadline) {
    if (rpc) return 0;
    rpc = rpc_init_context();
    if (!rpc) return ENOMEM;
    connecting = Waiter{};
    if (rpc_connect_async(rpc, server.c_str(), port, ConnectCb, &connecting) != 0) {
      lastError = rpc_get_error(rpc) ? rpc_get_error(rpc) : "cannot connect";
      Disconnect();
      return EHOSTUNREACH;
    }
    if (int e = Await(&connecting, deadline)) return e == ECONNRESET ? EHOSTUNREACH : e;
    if (connecting.status != RPC_STATUS_SUCCESS) {
      lastError = connecting.error.empty() ? "cannot connect" : connecting.error;
      Disconnect();
      return EHOSTUNREACH;
    }
    return 0;
  }

  // Whether the server renews the lease on receiving these operations: those
  // that carry the client id or a stateid do.
  static bool Renews(const std::vector<nfs_argop4>& ops) {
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

  // Sends one compound and waits for its reply; extract runs inside the
  // reply's callback (the reply lives only there). *status gets the
  // compound's status. Returns 0 when a reply came, else an errno.
  int Call(std::vector<nfs_argop4>& ops, const std::function<void(COMPOUND4res*)>& extract,
           nfsstat4* status) {
    auto deadline = Clock::now() + CallBound();
    nfsstat4 st = NFS4ERR_IO;
    std::function<void(COMPOUND4res*)> wrapped = [&](COMPOUND4res* res) {
      st = res->status;
      if (extract) extract(res);
    };
    int lastErr = EIO;
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (int e = Connect(deadline)) {
        lastErr = e;
        if (e == ETIMEDOUT) break;
        std::this_thread::sleep_for(milliseconds(100));
        if (Clock::now() >= deadline) break;
        continue;
      }
      COMPOUND4args args{};
      args.minorversion = 0;
      args.argarray.argarray_len = static_cast<u_int>(ops.size());
      args.argarray.argarray_val = ops.data();
      Waiter w;
      w.extract = &wrapped;
      auto sent = Clock::now();
      calls++;
      if (rpc_nfs4_compound_async(rpc, CompoundCb, &args, &w) != 0) {
        lastError = rpc_get_error(rpc) ? rpc_get_error(rpc) : "cannot send";
        Disconnect();
        return EIO;
      }
      int e = Await(&w, deadline);
      if (e == 0 && w.status == RPC_STATUS_SUCCESS) {
        *status = st;
        if (generation && Renews(ops) && !StateGone(st)) lastRenewSent = sent;
        return 0;
      }
      if (e == 0) {
        // An RPC-level failure (the connection broke under the call).
        lastError = w.error.empty() ? "call failed" : w.error;
        Disconnect();
        e = ECONNRESET;
      }
      lastErr = e;
      if (e == ETIMEDOUT) break;
      if (Clock::now() >= deadline) break;
    }
    return lastErr == ECONNRESET ? EHOSTUNREACH : lastErr;
  }

  // --- client id and lease ----------------------------------------------

  bool HaveOpenFiles(uint64_t gen) const {
    for (const auto& f : files)
      if (f.second.generation == gen) return true;
    return false;
  }

  void MarkLost() {
    if (!generation || lost) return;
    lost = true;
    lostGeneration = generation;
    UpdateLostFlag();
  }

  // LeaseLost's answer, kept where it can be read without the lock (which a
  // call to a server that does not answer may hold for seconds).
  std::atomic<bool> lostFlag{false};
  void UpdateLostFlag() { lostFlag = lostGeneration != 0 && HaveOpenFiles(lostGeneration); }

  // True when the lease has lapsed on our side: the last call that renewed
  // it was sent longer than a lease ago.
  bool LeaseLapsed() const {
    return generation && lease > 0 && Clock::now() - lastRenewSent > std::chrono::seconds(lease);
  }

  int FetchLease() {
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
    lease = a.haveLease && a.lease > 0 ? static_cast<int>(a.lease) : 90;
    return 0;
  }

  int NewClientId() {
    std::random_device rd;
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
    uint64_t savedGen = generation;
    generation = 0;  // no lease of ours is renewed by these calls
    int e = Call(ops, [&](COMPOUND4res* r) {
      if (r->status == NFS4_OK && r->resarray.resarray_len == 1) {
        auto ok = Res(r, 0).nfs_resop4_u.opsetclientid.SETCLIENTID4res_u.resok4;
        cid = ok.clientid;
        std::memcpy(confirm, ok.setclientid_confirm, sizeof confirm);
      }
    }, &st);
    if (e || st != NFS4_OK) {
      generation = savedGen;
      return e ? e : ErrnoOf(st);
    }
    nfs_argop4 cop{};
    cop.argop = OP_SETCLIENTID_CONFIRM;
    cop.nfs_argop4_u.opsetclientid_confirm.clientid = cid;
    std::memcpy(cop.nfs_argop4_u.opsetclientid_confirm.setclientid_confirm, confirm, sizeof confirm);
    std::vector<nfs_argop4> cops{cop};
    auto sent = Clock::now();
    e = Call(cops, nullptr, &st);
    if (e || st != NFS4_OK) {
      generation = savedGen;
      return e ? e : ErrnoOf(st);
    }
    clientid = cid;
    generation = ++generationsMade;
    lost = false;
    lastRenewSent = sent;
    return 0;
  }

  // A client id fit for a new open: the current one unless it was lost, or
  // lapsed while nothing was open (then nothing is lost by a new one).
  int EnsureClientId() {
    if (lease == 0)
      if (int e = FetchLease()) return e;
    if (generation && !lost && LeaseLapsed()) {
      if (HaveOpenFiles(generation)) MarkLost();
      else clientid = 0;  // nothing held under it: a new one loses nothing
    }
    if (generation && !lost && clientid) return 0;
    return NewClientId();
  }

  // Checks the state behind a file before a call on it.
  int Usable(uint64_t gen) {
    if (gen != generation || lost) return kLost;
    if (LeaseLapsed()) {
      MarkLost();
      return kLost;
    }
    return 0;
  }

  // Looks at a compound's status for signs that the lease is gone.
  void Observe(nfsstat4 st) {
    if (StateGone(st)) MarkLost();
  }

  int Renew() {
    nfs_argop4 op{};
    op.argop = OP_RENEW;
    op.nfs_argop4_u.oprenew.clientid = clientid;
    std::vector<nfs_argop4> ops{op};
    nfsstat4 st;
    if (int e = Call(ops, nullptr, &st)) return e;
    Observe(st);
    return st == NFS4_OK ? 0 : kLost;
  }

  void RenewLoop() {
    std::unique_lock<std::mutex> lk(mu);
    while (!stopping) {
      auto interval = milliseconds(lease > 0 ? lease * 1000 / 3 : 1000);
      if (interval < milliseconds(300)) interval = milliseconds(300);
      wake.wait_for(lk, interval);
      if (stopping) break;
      if (!generation || lost || !HaveOpenFiles(generation)) continue;
      if (LeaseLapsed()) {
        MarkLost();
        continue;
      }
      if (Clock::now() - lastRenewSent >= interval) Renew();
    }
  }

  void StartRenewer() {
    if (renewer.joinable()) return;
    // The thread takes no signals: they belong to the program's own waits.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    renewer = std::thread([this] { RenewLoop(); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  // --- names --------------------------------------------------------------

  // The file handle of a directory, from the cache or by looking it up.
  int DirHandle(const std::string& dir, std::string* fh) {
    if (auto it = dirHandles.find(dir); it != dirHandles.end()) {
      *fh = it->second;
      return 0;
    }
    std::vector<std::string> parts;
    SplitPath(dir, &parts);
    std::vector<nfs_argop4> ops{Simple(OP_PUTROOTFH)};
    for (const auto& p : parts) ops.push_back(Lookup(p));
    ops.push_back(Simple(OP_GETFH));
    uint32_t mask = 1u << kAttrType;
    ops.push_back(GetAttr(&mask));
    std::string got;
    Attrs a;
    nfsstat4 st;
    if (int e = Call(ops, [&](COMPOUND4res* r) {
          if (r->status != NFS4_OK) return;
          u_int n = r->resarray.resarray_len;
          auto g = Res(r, n - 2).nfs_resop4_u.opgetfh.GETFH4res_u.resok4.object;
          got.assign(g.nfs_fh4_val, g.nfs_fh4_len);
          DecodeAttrs(Res(r, n - 1).nfs_resop4_u.opgetattr.GETATTR4res_u.resok4.obj_attributes, &a);
        }, &st))
      return e;
    if (st != NFS4_OK) return st == NFS4ERR_NOENT ? ENOENT : ErrnoOf(st);
    if (!a.haveType || a.type != NF4DIR) return ENOTDIR;
    dirHandles[dir] = got;
    *fh = got;
    return 0;
  }

  // Runs body with the handle of dir; a stale cached handle is looked up once
  // more.
  int WithDir(const std::string& dir, const std::function<int(const std::string&)>& body) {
    std::string fh;
    if (int e = DirHandle(dir, &fh)) return e;
    int e = body(fh);
    if (e == ESTALE) {
      dirHandles.erase(dir);
      if (int e2 = DirHandle(dir, &fh)) return e2;
      e = body(fh);
    }
    return e;
  }

  std::string NewOwner(const char* kind) {
    return ownerPrefix + "/" + kind + std::to_string(++ownerCounter);
  }

  int OpenOnce(const std::string& path, bool readOnly, bool create, uint64_t* file);

  OpenFile* Find(uint64_t file) {
    auto it = files.find(file);
    return it == files.end() ? nullptr : &it->second;
  }
};

Client::Client(std::string server, int port) : s_(std::make_unique<State>()) {
  s_->server = std::move(server);
  s_->port = port;
  char host[64] = {};
  gethostname(host, sizeof host - 1);
  s_->ownerPrefix = std::string(host) + "/" + std::to_string(getpid());
}

Client::~Client() {
  {
    std::lock_guard<std::mutex> lk(s_->mu);
    s_->stopping = true;
  }
  s_->wake.notify_all();
  if (s_->renewer.joinable()) s_->renewer.join();
  std::lock_guard<std::mutex> lk(s_->mu);
  s_->Disconnect();
}

bool Client::LeaseLost() const { return s_->lostFlag.load(); }

long Client::ServerCalls() const { return s_->calls.load(); }

int Client::LeaseSeconds() const {
  std::lock_guard<std::mutex> lk(s_->mu);
  return s_->lease;
}

int Client::Open(const std::string& path, bool readOnly, bool create, uint64_t* file) {
  std::lock_guard<std::mutex> lk(s_->mu);
  State& s = *s_;
  int e = s.OpenOnce(path, readOnly, create, file);
  // A client id the server no longer knows (it restarted, or the lease ran
  // out while nothing was open) costs nothing when nothing was held under
  // it: the open is made once more under a new one.
  if (e == kLost && s.lost && !s.HaveOpenFiles(s.generation)) e = s.OpenOnce(path, readOnly, create, file);
  return e;
}

int Client::State::OpenOnce(const std::string& path, bool readOnly, bool create, uint64_t* file) {
  State& s = *this;
  if (int e = s.EnsureClientId()) return e;
  std::string name;
  std::string dir = ParentOf(path, &name);
  if (name.empty()) return ENOENT;
  OpenFile f;
  f.generation = s.generation;
  f.readOnly = readOnly;
  f.openOwner = s.NewOwner("open");
  f.lockOwner = s.NewOwner("lock");
  int e = s.WithDir(dir, [&](const std::string& dirFh) -> int {
    nfs_argop4 op{};
    op.argop = OP_OPEN;
    auto& o = op.nfs_argop4_u.opopen;
    o.seqid = f.openSeqid;
    o.share_access = readOnly ? OPEN4_SHARE_ACCESS_READ : OPEN4_SHARE_ACCESS_BOTH;
    o.share_deny = OPEN4_SHARE_DENY_NONE;
    o.owner.clientid = s.clientid;
    o.owner.owner.owner_len = static_cast<u_int>(f.openOwner.size());
    o.owner.owner.owner_val = f.openOwner.data();
    // A new file gets size 0 (an old one is cut to it) and the mode a local
    // creation would give it: 0666 less the umask.
    uint32_t createMask[2] = {1u << kAttrSize, 1u << (kAttrMode - 32)};
    std::string zero;
    PutBe64(&zero, 0);
    mode_t um = umask(0);
    umask(um);
    PutBe32(&zero, 0666 & ~static_cast<uint32_t>(um));
    if (create) {
      o.openhow.opentype = OPEN4_CREATE;
      o.openhow.openflag4_u.how.mode = UNCHECKED4;
      auto& ca = o.openhow.openflag4_u.how.createhow4_u.createattrs;
      ca.attrmask.bitmap4_len = 2;
      ca.attrmask.bitmap4_val = createMask;
      ca.attr_vals.attrlist4_len = static_cast<u_int>(zero.size());
      ca.attr_vals.attrlist4_val = zero.data();
    } else {
      o.openhow.opentype = OPEN4_NOCREATE;
    }
    o.claim.claim = CLAIM_NULL;
    SetUtf8(&o.claim.open_claim4_u.file, name);
    uint32_t typeMask = 1u << kAttrType;
    std::vector<nfs_argop4> ops{PutFh(dirFh), op, Simple(OP_GETFH), GetAttr(&typeMask)};
    nfsstat4 st;
    uint32_t rflags = 0;
    Attrs a;
    bool opened = false;
    if (int ce = s.Call(ops, [&](COMPOUND4res* r) {
          if (r->resarray.resarray_len < 2) return;
          auto or4 = Res(r, 1).nfs_resop4_u.opopen;
          if (or4.status != NFS4_OK) return;
          opened = true;
          f.openStateid = or4.OPEN4res_u.resok4.stateid;
          rflags = or4.OPEN4res_u.resok4.rflags;
          if (r->status != NFS4_OK) return;
          auto g = Res(r, 2).nfs_resop4_u.opgetfh.GETFH4res_u.resok4.object;
          f.fh.assign(g.nfs_fh4_val, g.nfs_fh4_len);
          DecodeAttrs(Res(r, 3).nfs_resop4_u.opgetattr.GETATTR4res_u.resok4.obj_attributes, &a);
        }, &st))
      return ce;
    s.Observe(st);
    if (opened || SeqidAdvances(st)) f.openSeqid++;
    if (StateGone(st)) return kLost;
    if (st != NFS4_OK) return st == NFS4ERR_ISDIR ? EACCES : ErrnoOf(st);
    if (a.haveType && a.type != NF4REG) {
      // Not a regular file: give the open back and refuse, as on a local disk.
      nfs_argop4 cl{};
      cl.argop = OP_CLOSE;
      cl.nfs_argop4_u.opclose.seqid = f.openSeqid;
      cl.nfs_argop4_u.opclose.open_stateid = f.openStateid;
      std::vector<nfs_argop4> cops{PutFh(f.fh), cl};
      nfsstat4 cst;
      s.Call(cops, nullptr, &cst);
      return EACCES;
    }
    if (rflags & OPEN4_RESULT_CONFIRM) {
      nfs_argop4 cf{};
      cf.argop = OP_OPEN_CONFIRM;
      cf.nfs_argop4_u.opopen_confirm.open_stateid = f.openStateid;
      cf.nfs_argop4_u.opopen_confirm.seqid = f.openSeqid;
      std::vector<nfs_argop4> cops{PutFh(f.fh), cf};
      nfsstat4 cst;
      if (int ce = s.Call(cops, [&](COMPOUND4res* r) {
            if (r->status == NFS4_OK && r->resarray.resarray_len == 2)
              f.openStateid = Res(r, 1).nfs_resop4_u.opopen_confirm.OPEN_CONFIRM4res_u.resok4.open_stateid;
          }, &cst))
        return ce;
      s.Observe(cst);
      if (SeqidAdvances(cst)) f.openSeqid++;
      if (cst != NFS4_OK) return ErrnoOf(cst);
    }
    return 0;
  });
  if (e) return e;
  uint64_t n = s.nextFile++;
  s.files[n] = f;
  *file = n;
  s.StartRenewer();
  return 0;
}

int Client::Close(uint64_t file) {
  std::lock_guard<std::mutex> lk(s_->mu);
  State& s = *s_;
  OpenFile* fp = s.Find(file);
  if (!fp) return EBADF;
  OpenFile f = *fp;
  s.files.erase(file);
  s.UpdateLostFlag();
  if (f.generation != s.generation || s.lost) return 0;  // the server forgot it already
  std::vector<nfs_argop4> ops{PutFh(f.fh)};
  if (f.haveLockState && f.mayHoldLocks) {
    nfs_argop4 u{};
    u.argop = OP_LOCKU;
    u.nfs_argop4_u.oplocku.locktype = WRITE_LT;
    u.nfs_argop4_u.oplocku.seqid = f.lockSeqid;
    u.nfs_argop4_u.oplocku.lock_stateid = f.lockStateid;
    u.nfs_argop4_u.oplocku.offset = 0;
    u.nfs_argop4_u.oplocku.length = kToEnd;
    ops.push_back(u);
  }
  nfs_argop4 c{};
  c.argop = OP_CLOSE;
  c.nfs_argop4_u.opclose.seqid = f.openSeqid;
  c.nfs_argop4_u.opclose.open_stateid = f.openStateid;
  ops.push_back(c);
  if (f.haveLockState) {
    nfs_argop4 rl{};
    rl.argop = OP_RELEASE_LOCKOWNER;
    rl.nfs_argop4_u.oprelease_lockowner.lock_owner.clientid = s.clientid;
    rl.nfs_argop4_u.oprelease_lockowner.lock_owner.owner.owner_len = static_cast<u_int>(f.lockOwner.size());
    rl.nfs_argop4_u.oprelease_lockowner.lock_owner.owner.owner_val = f.lockOwner.data();
    ops.push_back(rl);
  }
  nfsstat4 st;
  if (int e = s.Call(ops, nullptr, &st)) return e;
  s.Observe(st);
  if (st == NFS4_OK) return 0;
  return StateGone(st) ? kLost : ErrnoOf(st);
}

int Client::Read(uint64_t file, void* buf, size_t count, int64_t pos, size_t* done) {
  std::lock_guard<std::mutex> lk(s_->mu);
  State& s = *s_;
  *done = 0;
  OpenFile* f = s.Find(file);
  if (!f) return EBADF;
  if (pos < 0) return EINVAL;
  auto* out = static_cast<char*>(buf);
  while (*done < count) {
    if (int e = s.Usable(f->generation)) return e;
    size_t want = count - *done < kMaxRead ? count - *done : kMaxRead;
    nfs_argop4 op{};
    op.argop = OP_READ;
    op.nfs_argop4_u.opread.stateid = f->haveLockState ? f->lockStateid : f->openStateid;
    op.nfs_argop4_u.opread.offset = static_cast<uint64_t>(pos) + *done;
    op.nfs_argop4_u.opread.count = static_cast<count4>(want);
    std::vector<nfs_argop4> ops{PutFh(f->fh), op};
    size_t got = 0;
    bool eof = false;
    nfsstat4 st;
    if (int e = s.Call(ops, [&](COMPOUND4res* r) {
          if (r->status != NFS4_OK || r->resarray.resarray_len != 2) return;
          auto ok = Res(r, 1).nfs_resop4_u.opread.READ4res_u.resok4;
          got = ok.data.data_len < want ? ok.data.data_len : want;
          std::memcpy(out + *done, ok.data.data_val, got);
          eof = ok.eof != 0;
        }, &st))
      return e;
    s.Observe(st);
    if (st != NFS4_OK) return StateGone(st) ? kLost : ErrnoOf(st);
    *done += got;
    if (eof || got == 0) break;
  }
  return 0;
}

int Client::Write(uint64_t file, const void* buf, size_t count, int64_t pos, size_t* done) {
  std::lock_guard<std::mutex> lk(s_->mu);
  State& s = *s_;
  *done = 0;
  OpenFile* f = s.Find(file);
  if (!f) return EBADF;
  if (f->readOnly) return EBADF;
  if (pos < 0) return EINVAL;
  const char* in = static_cast<const char*>(buf);
  while (*done < count) {
    if (int e = s.Usable(f->generation)) return e;
    size_t n = count - *done < kMaxWrite ? count - *done : kMaxWrite;
    nfs_argop4 op{};
    op.argop = OP_WRITE;
    op.nfs_argop4_u.opwrite.stateid = f->haveLockState ? f->lockStateid : f->openStateid;
    op.nfs_argop4_u.opwrite.offset = static_cast<uint64_t>(pos) + *done;
    op.nfs_argop4_u.opwrite.stable = UNSTABLE4;
    op.nfs_argop4_u.opwrite.data.data_len = static_cast<u_int>(n);
    op.nfs_argop4_u.opwrite.data.data_val = const_cast<char*>(in + *done);
    std::vector<nfs_argop4> ops{PutFh(f->fh), op};
    size_t put = 0;
    bool unstable = false;
    char verf[NFS4_VERIFIER_SIZE] = {};
    nfsstat4 st;
    if (int e = s.Call(ops, [&](COMPOUND4res* r) {
          if (r->status != NFS4_OK || r->resarray.resarray_len != 2) return;
          auto ok = Res(r, 1).nfs_resop4_u.opwrite.WRITE4res_u.resok4;
          put = ok.count < n ? ok.count : n;
          unstable = ok.committed != FILE_SYNC4;
          std::memcpy(verf, ok.writeverf, sizeof verf);
        }, &st))
      return e;
    s.Observe(st);
    if (st != NFS4_OK) return StateGone(st) ? kLost : ErrnoOf(st);
    if (unstable) {
      if (f->haveVerifier && std::memcmp(f->verifier, verf, sizeof verf) != 0) return EIO;  // server restarted in between
      std::memcpy(f->verifier, verf, sizeof verf);
      f->haveVerifier = true;
      f->unstableWrites = true;
    }
    *done += put;
    if (put == 0) return EIO;
  }
  return 0;
}

int Client::Size(uint64_t file, int64_t* size) {
  std::lock_guard<std::mutex> lk(s_->mu);
  State& s = *s_;
  OpenFile* f = s.Find(file);
  if (!f) return EBADF;
  if (int e = s.Usable(f->generation)) return e;
  uint32_t mask = 1u << kAttrSize;
  std::vector<nfs_argop4> ops{PutFh(f->fh), GetAttr(&mask)};
  Attrs a;
  nfsstat4 st;
  if (int e = s.Call(ops, [&](COMPOUND4res* r) {
        if (r->status == NFS4_OK && r->resarray.resarray_len == 2)
          DecodeAttrs(Res(r, 1).nfs_resop4_u.opgetattr.GETATTR4res_u.resok4.obj_attributes, &a);
      }, &st))
    return e;
  s.Observe(st);
  if (st != NFS4_OK) return StateGone(st) ? kLost : ErrnoOf(st);
  if (!a.haveSize || a.size > static_cast<uint64_t>(INT64_MAX)) return EIO;
  *size = static_cast<int64_t>(a.size);
  return 0;
}

int Client::Truncate(uint64_t file, int64_t length) {
  std::lock_guard<std::mutex> lk(s_->mu);
  State& s = *s_;
  OpenFile* f = s.Find(file);
  if (!f) return EBADF;
  if (f->readOnly) return EBADF;
  if (length < 0) return EINVAL;
  if (int e = s.Usable(f->generation)) return e;
  uint32_t mask = 1u << kAttrSize;
  std::string val;
  PutBe64(&val, static_cast<uint64_t>(length));
  nfs_argop4 op{};
  op.argop = OP_SETATTR;
  op.nfs_argop4_u.opsetattr.stateid = f->haveLockState ? f->lockStateid : f->openStateid;
  op.nfs_argop4_u.opsetattr.obj_attributes.attrmask.bitmap4_len = 1;
  op.nfs_argop4_u.opsetattr.obj_attributes.attrmask.bitmap4_val = &mask;
  op.nfs_argop4_u.opsetattr.obj_attributes.attr_vals.attrlist4_len = static_cast<u_int>(val.size());
  op.nfs_argop4_u.opsetattr.obj_attributes.attr_vals.attrlist4_val = val.data();
  std::vector<nfs_argop4> ops{PutFh(f->fh), op};
  nfsstat4 st;
  if (int e = s.Call(ops, nullptr, &st)) return e;
  s.Observe(st);
  if (st != NFS4_OK) return StateGone(st) ? kLost : ErrnoOf(st);
  return 0;
}

int Client::Commit(uint64_t file) {
  std::lock_guard<std::mutex> lk(s_->mu);
  State& s = *s_;
  OpenFile* f = s.Find(file);
  if (!f) return EBADF;
  if (int e = s.Usable(f->generation)) return e;
  if (!f->unstableWrites) return 0;
  nfs_argop4 op{};
  op.argop = OP_COMMIT;
  op.nfs_argop4_u.opcommit.offset = 0;
  op.nfs_argop4_u.opcommit.count = 0;
  std::vector<nfs_argop4> ops{PutFh(f->fh), op};
  char verf[NFS4_VERIFIER_SIZE] = {};
  nfsstat4 st;
  if (int e = s.Call(ops, [&](COMPOUND4res* r) {
        if (r->status == NFS4_OK && r->resarray.resarray_len == 2)
          std::memcpy(verf, Res(r, 1).nfs_resop4_u.opcommit.COMMIT4res_u.resok4.writeverf, sizeof verf);
      }, &st))
    return e;
  s.Observe(st);
  if (st != NFS4_OK) return StateGone(st) ? kLost : ErrnoOf(st);
  // A different verifier: the server restarted and may have dropped writes
  // it had not yet put on its disk.
  bool same = !f->haveVerifier || std::memcmp(f->verifier, verf, sizeof verf) == 0;
  f->unstableWrites = false;
  f->haveVerifier = false;
  return same ? 0 : EIO;
}

int Client::Lock(uint64_t file, int64_t start, int64_t length) {
  std::lock_guard<std::mutex> lk(s_->mu);
  State& s = *s_;
  OpenFile* f = s.Find(file);
  if (!f) return EBADF;
  if (start < 0 || length < 0) return EINVAL;
  if (int e = s.Usable(f->generation)) return e;
  nfs_argop4 op{};
  op.argop = OP_LOCK;
  auto& l = op.nfs_argop4_u.oplock;
  l.locktype = WRITE_LT;
  l.reclaim = 0;
  l.offset = static_cast<uint64_t>(start);
  l.length = length == 0 ? kToEnd : static_cast<uint64_t>(length);
  bool fresh = !f->haveLockState;
  std::string owner = f->lockOwner;
  if (fresh) {
    l.locker.new_lock_owner = 1;
    auto& o = l.locker.locker4_u.open_owner;
    o.open_seqid = f->openSeqid;
    o.open_stateid = f->openStateid;
    o.lock_seqid = 0;
    o.lock_owner.clientid = s.clientid;
    o.lock_owner.owner.owner_len = static_cast<u_int>(owner.size());
    o.lock_owner.owner.owner_val = owner.data();
  } else {
    l.locker.new_lock_owner = 0;
    l.locker.locker4_u.lock_owner.lock_stateid = f->lockStateid;
    l.locker.locker4_u.lock_owner.lock_seqid = f->lockSeqid;
  }
  std::vector<nfs_argop4> ops{PutFh(f->fh), op};
  stateid4 got{};
  nfsstat4 st;
  if (int e = s.Call(ops, [&](COMPOUND4res* r) {
        if (r->status == NFS4_OK && r->resarray.resarray_len == 2)
          got = Res(r, 1).nfs_resop4_u.oplock.LOCK4res_u.resok4.lock_stateid;
      }, &st))
    return e;
  s.Observe(st);
  if (fresh) {
    if (SeqidAdvances(st)) f->openSeqid++;
    if (st == NFS4_OK) {
      f->haveLockState = true;
      f->lockStateid = got;
      f->lockSeqid = 1;
    } else {
      // No lock owner came of it: the next attempt names a new one.
      f->lockOwner = s.NewOwner("lock");
    }
  } else {
    if (SeqidAdvances(st)) f->lockSeqid++;
    if (st == NFS4_OK) f->lockStateid = got;
  }
  if (st == NFS4_OK) {
    f->mayHoldLocks = true;
    return 0;
  }
  if (StateGone(st)) return kLost;
  if (st == NFS4ERR_GRACE || st == NFS4ERR_DELAY) return EAGAIN;
  return ErrnoOf(st);
}

int Client::Unlock(uint64_t file, int64_t start, int64_t length) {
  std::lock_guard<std::mutex> lk(s_->mu);
  State& s = *s_;
  OpenFile* f = s.Find(file);
  if (!f) return EBADF;
  if (start < 0 || length < 0) return EINVAL;
  // An open whose lease was lost holds nothing any more: letting go of a
  // range succeeds without asking the server.
  if (s.Usable(f->generation) == kLost) return 0;
  if (!f->haveLockState) return 0;  // nothing was ever locked
  nfs_argop4 op{};
  op.argop = OP_LOCKU;
  auto& u = op.nfs_argop4_u.oplocku;
  u.locktype = WRITE_LT;
  u.seqid = f->lockSeqid;
  u.lock_stateid = f->lockStateid;
  u.offset = static_cast<uint64_t>(start);
  u.length = length == 0 ? kToEnd : static_cast<uint64_t>(length);
  std::vector<nfs_argop4> ops{PutFh(f->fh), op};
  stateid4 got{};
  nfsstat4 st;
  if (int e = s.Call(ops, [&](COMPOUND4res* r) {
        if (r->status == NFS4_OK && r->resarray.resarray_len == 2)
          got = Res(r, 1).nfs_resop4_u.oplocku.LOCKU4res_u.lock_stateid;
      }, &st))
    return e;
  s.Observe(st);
  if (SeqidAdvances(st)) f->lockSeqid++;
  if (st == NFS4_OK) {
    f->lockStateid = got;
    return 0;
  }
  if (StateGone(st)) return kLost;
  return ErrnoOf(st);
}

int Client::TestLock(uint64_t file, int64_t start, int64_t length, bool* held) {
  std::lock_guard<std::mutex> lk(s_->mu);
  State& s = *s_;
  *held = false;
  OpenFile* f = s.Find(file);
  if (!f) return EBADF;
  if (start < 0 || length < 0) return EINVAL;
  if (int e = s.Usable(f->generation)) return e;
  // Asked as the open's own lock owner, so that its own locks do not count.
  nfs_argop4 op{};
  op.argop = OP_LOCKT;
  auto& t = op.nfs_argop4_u.oplockt;
  t.locktype = WRITE_LT;
  t.offset = static_cast<uint64_t>(start);
  t.length = length == 0 ? kToEnd : static_cast<uint64_t>(length);
  t.owner.clientid = s.clientid;
  t.owner.owner.owner_len = static_cast<u_int>(f->lockOwner.size());
  t.owner.owner.owner_val = f->lockOwner.data();
  std::vector<nfs_argop4> ops{PutFh(f->fh), op};
  nfsstat4 st;
  if (int e = s.Call(ops, nullptr, &st)) return e;
  s.Observe(st);
  if (st == NFS4ERR_DENIED) {
    *held = true;
    return 0;
  }
  if (StateGone(st)) return kLost;
  return ErrnoOf(st);
}

int Client::Remove(const std::string& path) {
  std::lock_guard<std::mutex> lk(s_->mu);
  State& s = *s_;
  if (s.lease == 0)
    if (int e = s.FetchLease()) return e;
  std::string name;
  std::string dir = ParentOf(path, &name);
  if (name.empty()) return ENOENT;
  return s.WithDir(dir, [&](const std::string& dirFh) -> int {
    nfs_argop4 op{};
    op.argop = OP_REMOVE;
    SetUtf8(&op.nfs_argop4_u.opremove.target, name);
    std::vector<nfs_argop4> ops{PutFh(dirFh), op};
    nfsstat4 st;
    if (int e = s.Call(ops, nullptr, &st)) return e;
    if (st == NFS4ERR_NOTEMPTY || st == NFS4ERR_ISDIR) return EACCES;
    return ErrnoOf(st);
  });
}

int Client::Stat(const std::string& path, bool* exists, bool* isDirectory) {
  std::lock_guard<std::mutex> lk(s_->mu);
  State& s = *s_;
  *exists = false;
  *isDirectory = false;
  if (s.lease == 0)
    if (int e = s.FetchLease()) return e;
  std::string name;
  std::string dir = ParentOf(path, &name);
  if (name.empty()) {  // the root
    *exists = *isDirectory = true;
    return 0;
  }
  int e = s.WithDir(dir, [&](const std::string& dirFh) -> int {
    uint32_t mask = 1u << kAttrType;
    std::vector<nfs_argop4> ops{PutFh(dirFh), Lookup(name), GetAttr(&mask)};
    Attrs a;
    nfsstat4 st;
    if (int ce = s.Call(ops, [&](COMPOUND4res* r) {
          if (r->status == NFS4_OK && r->resarray.resarray_len == 3)
            DecodeAttrs(Res(r, 2).nfs_resop4_u.opgetattr.GETATTR4res_u.resok4.obj_attributes, &a);
        }, &st))
      return ce;
    if (st == NFS4ERR_NOENT) return 0;
    if (st != NFS4_OK) return ErrnoOf(st);
    *exists = true;
    *isDirectory = a.haveType && a.type == NF4DIR;
    return 0;
  });
  if (e == ENOENT || e == ENOTDIR) return 0;  // a missing folder on the way: no such entry
  return e;
}

int Client::List(const std::string& dirPath, std::vector<std::string>* names) {
  std::lock_guard<std::mutex> lk(s_->mu);
  State& s = *s_;
  names->clear();
  if (s.lease == 0)
    if (int e = s.FetchLease()) return e;
  return s.WithDir(dirPath, [&](const std::string& dirFh) -> int {
    names->clear();
    uint64_t cookie = 0;
    char verf[NFS4_VERIFIER_SIZE] = {};
    uint32_t noAttrs = 0;
    for (int rounds = 0; rounds < 100000; ++rounds) {
      nfs_argop4 op{};
      op.argop = OP_READDIR;
      auto& rd = op.nfs_argop4_u.opreaddir;
      rd.cookie = cookie;
      std::memcpy(rd.cookieverf, verf, sizeof verf);
      rd.dircount = 8192;
      rd.maxcount = 32768;
      rd.attr_request.bitmap4_len = 1;
      rd.attr_request.bitmap4_val = &noAttrs;
      std::vector<nfs_argop4> ops{PutFh(dirFh), op};
      bool eof = true, any = false;
      nfsstat4 st;
      if (int e = s.Call(ops, [&](COMPOUND4res* r) {
            if (r->status != NFS4_OK || r->resarray.resarray_len != 2) return;
            auto ok = Res(r, 1).nfs_resop4_u.opreaddir.READDIR4res_u.resok4;
            std::memcpy(verf, ok.cookieverf, sizeof verf);
            for (entry4* next = ok.reply.entries; next;) {
              entry4 e;
              std::memcpy(&e, next, sizeof e);  // see Res
              names->emplace_back(e.name.utf8string_val, e.name.utf8string_len);
              cookie = e.cookie;
              any = true;
              next = e.nextentry;
            }
            eof = ok.reply.eof != 0;
          }, &st))
        return e;
      if (st != NFS4_OK) return ErrnoOf(st);
      if (eof || !any) return 0;
    }
    return EIO;
  });
}

}  // namespace qelmarn::platform::nfs4

