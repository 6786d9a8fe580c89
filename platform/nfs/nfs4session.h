// The state of one NFSv4.0 client, shared by its two halves: the session
// (nfs4session.cpp: the connection with its bounded wait and reconnect, the
// client id, the lease and its renewal) and the files (nfs4files.cpp: names,
// opens, locks and I/O). Private to the client.
//
// Protocol state kept per open file:
//   open owner   unique per open; its seqid starts at 0 and goes up by one
//                with OPEN, OPEN_CONFIRM, the first LOCK (open_to_lock_owner)
//                and CLOSE
//   lock owner   unique per open; created by the first granted LOCK (on a
//                read ahead, a lock of one byte far beyond the file, given
//                back at the head of the first locked reads), then named by
//                its lock stateid; its seqid goes up with LOCK and LOCKU
// A seqid goes up after every reply except the few errors that say the
// request was never looked at (see SeqidAdvances). A first lock that was
// refused leaves no lock owner behind; the next attempt names a fresh one, so
// a refusal never sticks.
//
// Every compound is sent and awaited by Call(), which bounds the wait, lets a
// termination signal cut it short, and on a broken connection connects again
// and sends the same request once more (the server answers a repeated seqid
// from its reply cache).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/nfs/nfs4client.h"
#include "platform/nfs/nfs4ops.h"

namespace qelmarn::platform::nfs4 {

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
  // Whether the server's lock stateids go up by one with each LOCK and
  // LOCKU, as LockedReads foresees (false once it saw otherwise).
  bool foreseeableLocks = true;
  // The lock owner was made by a read ahead with a one-byte lock of its own
  // far beyond the file (kLockOwnerBirthplace), still held: given back at
  // the head of the next compound of locked reads, else by the close.
  bool birthLockHeld = false;
  // A LOCK that got no answer (given up, or the bound reached): the range
  // may be locked on the server.
  bool lockInDoubt = false;
  int64_t doubtStart = 0, doubtLength = 0;
  // Lock owners of the open's own for locked reads sent together: each
  // compound in flight names one of them, whose sequence is its alone, so
  // that the server may run the compounds in any order. Made together when
  // first needed; they hold a lock only while a compound of theirs runs
  // (or, after a failed unlock, until it is given back or the open closes).
  struct ReadOwner {
    std::string name;
    stateid4 lockStateid{};
    uint32_t lockSeqid = 0;
    bool mayHoldLocks = false;
  };
  std::vector<ReadOwner> readOwners;
};

// One compound of locked reads (LOCK, READ, LOCKU for each item) as built
// from an open's current lock state, and what its reply said.
struct LockedReadOps {
  LockedRead* items = nullptr;
  size_t n = 0;
  // When set before Build: the lock of this item (held by the open's lock
  // owner, its stateid the open's current one) is given back first, in the
  // same compound, ahead of the items' LOCKs; lead is then 1.
  LockedRead* unlockFirst = nullptr;
  size_t lead = 0;
  std::vector<nfs_argop4> ops;
  // What the reply says of each operation, copied out inside its callback.
  struct Outcome {
    bool reached = false;
    nfsstat4 status = NFS4_OK;
    stateid4 stateid{};
  };
  std::vector<Outcome> out;
  void Build(const OpenFile* f, LockedRead* batch, size_t count);
  std::function<void(COMPOUND4res*)> Extractor();
};

// The watcher of calls that keep the program waiting (SetCallWaitObserver).
extern std::atomic<CallWaitObserver> gCallWaitObserver;
// What CallWaitIsGrace answers.
std::atomic<bool>& WaitingOutGraceFlag();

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
  std::atomic<long> roundTrips{0};
  // Plain reads in one compound, after its PUTFH (PlainReadsTogether):
  // what the usual servers take at first, lowered for good when this server
  // refused a compound as too large.
  size_t plainReadsPerCompound = kUsualPlainReadsPerCompound;
  uint64_t ownerCounter = 0;
  std::string ownerPrefix;

  std::map<uint64_t, OpenFile> files;

  // Reads made ahead (Client::ReadAhead), answering the Reads and Sizes they
  // cover. Any call to the server drops them all, so that none is older than
  // the last thing this client asked of the server.
  struct AheadRead {
    uint64_t file = 0;
    int64_t pos = 0;
    std::string bytes;
    bool whole = false;  // bytes holds every byte the file had from pos on
    bool haveSize = false;
    int64_t size = 0;
  };
  std::vector<AheadRead> ahead;
  // Reads to be made in the compound of the next write (ReadAheadAfterWrite).
  std::vector<Client::Ahead> afterWrite;
  // The operations of reads ahead, appended to ops (false, nothing
  // appended, when one of them names no usable open), and what a reply's
  // operations from at on say of them.
  bool AppendAheadOps(const Client::Ahead* items, size_t n, uint32_t* mask, std::vector<nfs_argop4>* ops);
  void TakeAheadReplies(COMPOUND4res* r, u_int at, const Client::Ahead* items, size_t n, std::vector<AheadRead>* got);
  uint64_t nextFile = 1;
  std::map<std::string, std::string> dirHandles;  // directory path -> file handle

  std::thread renewer;
  std::condition_variable wake;
  bool stopping = false;

  // Set while one wait looks after the observer for several calls (the wait
  // for a server, the wait out of a grace period): their own waits are not
  // shown.
  bool unobserved = false;
  // Set while the locks in doubt are settled after a termination signal:
  // the calls are not cut short by the signal, only by callCap.
  bool pastTermination = false;
  // When set, no call waits beyond it.
  Clock::time_point callCap{};
  // Set by Observe when a server answered NFS4ERR_GRACE.
  bool sawGrace = false;
  // Notes what kept a call from the server, for LastServerTrouble.
  void NoteTrouble();

  milliseconds CallBound() const {
    int secs = lease > 0 ? lease : 5;
    if (secs < 2) secs = 2;
    if (secs > 15) secs = 15;
    return milliseconds(secs * 1000);
  }

  // --- transport --------------------------------------------------------

  void Disconnect();

  struct Waiter {
    bool done = false;
    int status = RPC_STATUS_ERROR;
    std::string error;
    std::function<void(COMPOUND4res*)>* extract = nullptr;
  };

  static void ConnectCb(rpc_context*, int status, void* data, void* priv);

  static void CompoundCb(rpc_context*, int status, void* data, void* priv);

  // Serves the connection until w is done. 0, or ETIMEDOUT at the deadline
  // or when a termination signal asks to stop; the connection is dropped on
  // every outcome but success (its calls in flight are cancelled).
  int Await(Waiter* w, Clock::time_point deadline);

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
  int Connect(Clock::time_point deadline);

  // A wait made outside Await (for a host name's lookup, or between
  // connections the server refused), shown and given up as a wait for an
  // answer is; the observer hears of its end when it goes.
  struct OutsideWait {
    Clock::time_point start = Clock::now();
    CallWaitObserver observer = nullptr;
    bool observed = false;
    Clock::time_point nextObservation = start + milliseconds(1000);
    int32_t WaitedMs() const {
      return static_cast<int32_t>(std::chrono::duration_cast<milliseconds>(Clock::now() - start).count());
    }
    ~OutsideWait() {
      if (observed) observer(WaitedMs(), true);
    }
  };
  // The observer for a wait of the calling thread (none for the renewal's).
  CallWaitObserver ObserverHere() const;
  // Pauses about pause; false when the wait must end (the deadline, the
  // observer's "no", a termination signal), lastError saying why.
  bool PauseInWait(OutsideWait& wait, Clock::time_point deadline, milliseconds pause);

  // The server's address, looked up once: a host name is asked in the
  // background and waited for like an answer (bounded, shown, given up with
  // Esc, ended by a termination signal). 0, ETIMEDOUT, or EHOSTUNREACH for
  // a name that does not resolve (lastError names it).
  int LookUpServer(Clock::time_point deadline);
  std::string address;  // numeric, once known
  struct NameLookup;
  std::shared_ptr<NameLookup> lookup;  // a lookup in progress

  // Whether the server renews the lease on receiving these operations: those
  // that carry the client id or a stateid do.
  static bool Renews(const std::vector<nfs_argop4>& ops);

  // Sends one compound and waits for its reply; extract runs inside the
  // reply's callback (the reply lives only there). *status gets the
  // compound's status. Returns 0 when a reply came, else an errno.
  int Call(std::vector<nfs_argop4>& ops, const std::function<void(COMPOUND4res*)>& extract,
           nfsstat4* status);
  // What every call begins with: the reads made ahead are dropped (the call
  // may change what they cover), and its bound is the call's own or the cap
  // set while locks are settled after a termination signal, if sooner.
  Clock::time_point BeginCall();
  // Connects for a call. A server that refuses the connection (restarting,
  // or its service not up) is a server that does not answer: the wait is
  // shown and given up as any wait for an answer. 0 when connected, EAGAIN
  // to connect again, else the errno that ends the call.
  int ConnectForCall(OutsideWait& refused, Clock::time_point deadline);

  // Several compounds sent one after the other without waiting, then their
  // replies waited for together: one round trip. The server may run them in
  // any order, so no compound may depend on another's outcome (each names
  // a sequence of its own owner). A broken connection sends again, as Call
  // does, those without a reply.
  struct Compound {
    std::vector<nfs_argop4>* ops = nullptr;
    std::function<void(COMPOUND4res*)> extract;
    nfsstat4 status = NFS4ERR_IO;  // the reply's status
    int error = EIO;               // 0 once the reply came, else Call's errno
  };
  // 0 when every compound has its reply, else the errno of one without.
  int CallTogether(std::vector<Compound>& compounds);
  // How long a small call (a few operations) takes to come back, averaged
  // over the recent ones, in microseconds (0 before the first).
  std::atomic<int64_t> smallCallUs{0};
  // How many compounds to have in flight at once (up to most): a server
  // whose small calls come back within kNearServerUs spends longer on a
  // compound of many reads than the wire does, and runs compounds sent
  // together no faster than one after another (slower, as they contend for
  // the file and its locks): one at a time there.
  static constexpr int64_t kNearServerUs = 300;
  size_t InFlight(size_t most) const {
    const int64_t us = smallCallUs.load();
    return us > 0 && us < kNearServerUs ? 1 : most;
  }

  // --- client id and lease ----------------------------------------------

  bool HaveOpenFiles(uint64_t gen) const;

  void MarkLost();

  // LeaseLost's answer, kept where it can be read without the lock (which a
  // call to a server that does not answer may hold for seconds).
  std::atomic<bool> lostFlag{false};
  void UpdateLostFlag() { lostFlag = lostGeneration != 0 && HaveOpenFiles(lostGeneration); }

  // True when the lease has lapsed on our side: the last call that renewed
  // it was sent longer than a lease ago.
  bool LeaseLapsed() const;

  int FetchLease();

  int NewClientId();

  // A new client id in two steps, so that its confirmation can lead a
  // compound that goes anyway (the opens): Begin sends SETCLIENTID alone and
  // builds the confirmation's operations (the lease asked for with it when
  // not known yet); the server runs a compound's operations in turn and
  // stops at the first that fails, so nothing after a refused confirmation
  // runs. Finish takes the confirmation's outcome and makes the id current.
  struct PendingClientId {
    bool active = false;
    clientid4 cid = 0;
    uint64_t savedGen = 0;
    uint32_t leaseMask = 0;
    std::vector<nfs_argop4> ops;  // SETCLIENTID_CONFIRM [, PUTROOTFH, GETATTR]
    nfsstat4 confirmed = NFS4ERR_SERVERFAULT;
    Attrs lease;
    Clock::time_point sent;
    // Reads the confirmation and the lease from a reply whose first
    // operations are ops.
    void Extract(COMPOUND4res* r);
  };
  int BeginClientId(PendingClientId* p);
  // callError: the compound's call failed without an answer; status: the
  // compound's status, the outcome when no result of the confirmation came.
  int FinishClientId(PendingClientId* p, int callError, nfsstat4 status);

  // A client id fit for a new open: the current one unless it was lost, or
  // lapsed while nothing was open (then nothing is lost by a new one).
  int EnsureClientId();
  // As EnsureClientId, but a new id's confirmation is left in p for the
  // caller's next compound (p->active); the caller ends it with
  // FinishClientId, then EnsuredLease.
  int EnsureClientIdAhead(PendingClientId* p);
  int EnsuredLease() { return lease == 0 ? FetchLease() : 0; }

  // Checks the state behind a file before a call on it.
  int Usable(uint64_t gen);

  // Looks at a compound's status for signs that the lease is gone.
  void Observe(nfsstat4 st);

  int Renew();

  void RenewLoop();

  void StartRenewer();

  // --- names --------------------------------------------------------------

  // The file handle of a directory, from the cache or by looking it up.
  int DirHandle(const std::string& dir, std::string* fh);

  // Runs body with the handle of dir; a stale cached handle is looked up once
  // more.
  int WithDir(const std::string& dir, const std::function<int(const std::string&)>& body);

  std::string NewOwner(const char* kind);

  int OpenOnce(const std::string& path, bool readOnly, bool create, uint64_t* file);
  int OpenTogetherOnce(const std::vector<std::string>& paths, bool readOnly, std::vector<uint64_t>* files,
                       std::vector<int>* outcomes);

  // The open of a number, after the locks in doubt were settled.
  OpenFile* Find(uint64_t file);
  // Sends every LOCK that got no answer once more and gives back what the
  // server granted, before anything else is asked of the server.
  void SettleLocks();
  // Settles one range in doubt of an open whose lock owner is known and
  // numbers its stateids as foreseen: the LOCK sent again and its LOCKU in
  // one compound. 0 when settled, else the errno of a call without answer.
  int SettleInOneCompound(OpenFile* f);

  // The calls of Client on an open file, with the lock held.
  int ReadOpen(OpenFile* f, void* buf, size_t count, int64_t pos, size_t* done);
  // With then, the read of then (pos, count, buf; its done and error set) is
  // made in the same compound once the lock is granted.
  int LockOpen(OpenFile* f, int64_t start, int64_t length, LockedRead* then = nullptr);
  int UnlockOpen(OpenFile* f, int64_t start, int64_t length);
  // One compound of LockedReads: items[0..n) from the open's current lock
  // state; *sent gets how many items have their outcome.
  int LockedReadCompound(OpenFile* f, LockedRead* items, size_t n, size_t* sent);
  // After items[at]'s lock and read made the open's lock state (the lock
  // still held): its unlock sent ahead of the locked reads of the items
  // after it, up to a compound's worth, in one compound, which the server
  // runs in order. -1 when there are none to carry it (or the lock state's
  // numbering cannot be foreseen): the caller unlocks alone. Else 0, or the
  // errno that ended the batch; *sent gets how many items after at have
  // their outcome.
  int UnlockWithNextReads(OpenFile* f, LockedRead* items, size_t n, size_t at, size_t* sent);
  // While the open's lock owner still holds its birth lock: that lock given
  // back at the head of one compound with the locked reads of items[at] and
  // those after it, up to a compound's worth. -1 when it cannot go so (no
  // such items, or the numbering cannot be foreseen). A refused unlock is
  // sent alone and the items are left for the caller (0, *sent 0). Else as
  // UnlockWithNextReads, *sent counting from at.
  int BirthUnlockWithReads(OpenFile* f, LockedRead* items, size_t n, size_t at, size_t* sent);
  // The two above share these: how many locked reads can follow an unlock
  // in one compound, and that compound sent (see the .cpp).
  enum class CarriedUnlock { kCallFailed, kRefused, kTaken };
  static size_t LockedRunFrom(const LockedRead* items, size_t n, size_t from);
  int UnlockAheadOfReads(OpenFile* f, LockedRead* unlock, LockedRead* items, size_t run, size_t* sent,
                         CarriedUnlock* how);
  // Appended to a read ahead's ops: for each open among the items that
  // has no lock owner yet (and may lock), the LOCK that makes one
  // (open_to_lock_owner) on its birth byte. *born gets those opens.
  void AppendBirthLocks(const Client::Ahead* items, size_t n, std::vector<nfs_argop4>* ops,
                        std::vector<OpenFile*>* born);
  // The outcome of a LockedReadOps compound for the open's lock state: the
  // state moved on, the items told, a lock left held given back. callError
  // is the call's errno (0: the reply is in c.out).
  int FinishLockedReads(OpenFile* f, LockedReadOps& c, int callError, size_t* sent);
  // Locked reads of items [0, n), all with locks to give back, in waves of
  // compounds sent together, each on a read owner of its own (where the
  // server's numbering cannot be foreseen, one after another on the open's
  // own). 0 when every item has its outcome, else the errno that ended
  // them (the items without an outcome carry it).
  int LockedReadWaves(OpenFile* f, LockedRead* items, size_t n);
  // Up to count read owners for the open (those missing made in two round
  // trips; a server may refuse some). 0, or the errno of a call that failed.
  int EnsureReadOwners(OpenFile* f, size_t count);
  // Plain reads (no locks), those that lie together joined, in compounds
  // sent together: every item gets its outcome.
  int PlainReadsTogether(OpenFile* f, LockedRead* items, size_t n);
  // What a WRITE's answer tells of the server's disk: an unstable write
  // under another verifier than the open's earlier ones says the server
  // restarted and may have dropped them (EIO).
  int NoteWriteVerifier(OpenFile* f, bool unstable, const char* verf);
};

}  // namespace qelmarn::platform::nfs4
