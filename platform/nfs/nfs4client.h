// A client of one NFSv4.0 file server, reached without a mount: the protocol's
// encoding and transport come from libnfs's lower-level interface, and the
// state the protocol asks of a client is kept here, in one place: the client
// id and its lease, one open owner and one lock owner per open file, their
// sequence ids, and the lease renewal.
//
// What an open file promises is what an open file description promises on a
// local disk: its byte-range locks belong to it alone (two opens of one file
// exclude each other, also in one process), and closing it releases them.
//
// Leases: while any file is open, a thread of the client renews the lease
// every third of it when no other call did, so a program that sits idle, prints
// or waits keeps its locks. A lease that lapsed anyway (the machine was cut off
// longer than the lease, or the server restarted) is never glossed over: from
// then on every call on the files opened before fails with ENOLCK ("the
// connection was lost and the locks are gone"), LeaseLost() says so, and only
// files opened afterwards belong to a fresh client id (a new station).
//
// Every call is bounded: a server that does not answer within the call bound
// gives ETIMEDOUT, and a termination signal ends a waiting call within a
// fraction of a second. All calls return 0 or an errno value; a refused lock
// is EAGAIN, as on a local disk.
//
// The client is safe to use from several threads (one lock guards the
// connection and the state); libnfs itself is not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/batchio.h"

namespace qelmarn::platform::nfs4 {

// Watches the calls that keep the program waiting for a server that does not
// answer: once a call has waited a second, the observer is called about every
// quarter of a second with the time waited, from the thread that made the
// call (never from the renewal thread). Returning false gives the call up at
// once (it fails with ETIMEDOUT, like a call that reached its bound). When an
// observed call ends, the observer is told once more with ended = true (its
// answer then counts for nothing). The program's observer shows the wait on
// the status line like a wait for another station's lock.
using CallWaitObserver = bool (*)(int32_t waitedMs, bool ended);
CallWaitObserver SetCallWaitObserver(CallWaitObserver observer);  // returns the previous one
// True while the call being waited for waits out a server's grace period (it
// restarted, and refuses new opens until its old clients had the time to
// reclaim theirs): the server answers, but not yet.
bool CallWaitIsGrace();
// What kept the latest call that failed for want of the server from it, in
// words that name the server ("the file server's host name fs1 is not
// known"); "" when none failed so.
std::string LastServerTrouble();

// Batches of reads and writes, as the file layer hands them over.
using platform::BlockWrite;
using platform::LockedRead;

// Plain reads in one compound. A server refuses a compound of more
// operations than it takes (NFS4ERR_RESOURCE); the usual ones take 100: a
// PUTFH and 99 READs (32 bytes each). libnfs encodes a request into about
// 4 KiB, and more fails to go out at all: 112 READs leave room for a PUTFH
// of the longest file handle and a long host name in the credentials.
constexpr size_t kUsualPlainReadsPerCompound = 99;
constexpr size_t kMostPlainReadsPerCompound = 112;

class Client {
 public:
  // server: a host name or address; port: usually 2049. Nothing is sent yet.
  Client(std::string server, int port);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Paths are absolute paths of the server's name space ("/export/dir/FILE").
  // create: create the file when missing, or cut it to 0 bytes when present.
  // *file receives a number that names the open until Close.
  int Open(const std::string& path, bool readOnly, bool create, uint64_t* file);
  // Opens existing files as Open does, all of them in one compound (in the
  // order given; the server stops at the first it cannot open) and their
  // confirmations in another, so that several opens cost the round trips of
  // one; a new client id's confirmation leads the opens' compound, so a
  // refused one is that call's failure and no file is opened. outcomes[i] gets 0 (files[i] names the open), the errno of a file
  // the server refused, or -1 for a file the server did not come to (the
  // ones after a refused one, or one the server asks to be opened later, as
  // in its grace period: open them alone). Returns 0, or the errno that
  // failed the call, which is then the first file's outcome (the others -1).
  int OpenTogether(const std::vector<std::string>& paths, bool readOnly, std::vector<uint64_t>* files,
                   std::vector<int>* outcomes);
  // Releases the open's locks, then the open. The number is gone in any case.
  int Close(uint64_t file);
  int Read(uint64_t file, void* buf, size_t count, int64_t pos, size_t* done);
  int Write(uint64_t file, const void* buf, size_t count, int64_t pos, size_t* done);
  // Every item written, as few requests as their bytes allow: writes whose
  // bytes run on are joined, several go in one compound, and the compounds
  // are sent several at a time before their answers are awaited. The items
  // must not overlap (EINVAL): the server may put them on its disk in any
  // order. 0 when every byte was written; else an errno, and any of the
  // items may have been written or not.
  int Writes(uint64_t file, const BlockWrite* items, size_t n);
  int Size(uint64_t file, int64_t* size);
  // Reads (and sizes) of several open files in one compound, made now and
  // kept for the Reads and Sizes that follow: a Read within one of them, or a
  // Size of a file asked for with size, is answered from it without a call.
  // Any call to the server drops what was not taken, so a reader that holds
  // a lock over the bytes gets what it would have read itself. Nothing is
  // reported: a read ahead that failed is made again when asked for.
  struct Ahead {
    uint64_t file = 0;
    int64_t pos = 0;
    size_t count = 0;
    bool size = false;
  };
  void ReadAhead(const Ahead* items, size_t n);
  // Reads ahead as ReadAhead makes them, made by the server right after the
  // next call's write, in its compound, when that next call is a Write of
  // one request (the server runs the write, then the reads, in order; a
  // write refused stops the compound there). Any other call drops them
  // unmade.
  void ReadAheadAfterWrite(const Ahead* items, size_t n);
  int Truncate(uint64_t file, int64_t length);
  int Commit(uint64_t file);
  // Exclusive byte-range lock, one attempt; length 0 means to the end.
  int Lock(uint64_t file, int64_t start, int64_t length);
  int Unlock(uint64_t file, int64_t start, int64_t length);
  // Each item read under its own lock (LockedRead), several in one compound
  // (LOCK, READ, LOCKU for each in turn; the server runs them in order), so
  // that a page of records costs a round trip or two. Items after one that
  // failed are sent again in a compound of their own. Returns 0 when every
  // item has its outcome, or the errno that ended the batch (the items not
  // done then carry it).
  int LockedReads(uint64_t file, LockedRead* items, size_t n);
  // Settles the ranges whose LOCK got no answer (given up with Esc, a
  // termination signal or the bound): each is asked again with the same
  // sequence ids, and what the server granted is given back, so that no lock
  // the program does not know it has keeps other stations out. Run by every
  // call on a file; run this before the program waits for its operator.
  // After a termination signal it settles on a fresh connection within about
  // a second and a half, whatever the signal, and then gives up.
  void SettleLocks();
  // Waits until the server answers (a connection and one call), the wait
  // shown and given up as a wait for an answer is: 0, ETIMEDOUT when given
  // up (the observer's "no", a termination signal), EHOSTUNREACH when the
  // host name is not known. No bound of its own.
  int WaitForServer();
  // Whether another open holds a lock over any byte of the range (nothing
  // is locked by asking).
  int TestLock(uint64_t file, int64_t start, int64_t length, bool* held);

  int Remove(const std::string& path);
  int Stat(const std::string& path, bool* exists, bool* isDirectory);
  int List(const std::string& dirPath, std::vector<std::string>* names);

  // True while files opened earlier are open that lost their locks (their
  // calls give ENOLCK). Never waits for a call in progress.
  bool LeaseLost() const;
  // COMPOUND calls sent to the server since the client was made.
  long ServerCalls() const;
  // Waits for the server's answers since the client was made: calls sent
  // together, in flight at once, count as one.
  long ServerRoundTrips() const;
  // The server's lease in seconds (0 before the first call).
  int LeaseSeconds() const;
  // Plain reads LockedReads puts in one compound: kUsualPlainReadsPerCompound
  // at first, fewer once this server refused a compound as too large
  // (NFS4ERR_RESOURCE), for the rest of the client's life. Setting more (up
  // to kMostPlainReadsPerCompound) tries the server's limit: its first
  // refusal brings it down.
  size_t PlainReadsPerCompound() const;
  void SetPlainReadsPerCompound(size_t n);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace qelmarn::platform::nfs4
