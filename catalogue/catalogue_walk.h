// A consistent walk over one key of an open fileblock, for the tools that
// read the catalogue beside a running BBS (exports, the web catalogue).
//
// The walk hands each index entry, with the record it points at, to a
// visitor, in key order forwards or backwards, using only the engine's
// public operations. On a network fileblock it works under an explicit read
// lock taken for a batch of entries and let go between batches, so that
// other stations can write; the key and the record of an entry are read
// under the same lock, so they always belong together. Each batch finds
// anew the gap after the last entry delivered (another station may have
// rebuilt the index meanwhile), so a walk never starts again at the first
// entry, never repeats an entry and never skips one that existed for the
// whole walk. Entries come strictly in key order (equal keys by RecordRef).
//
// A lock conflict (a locked class: another station rebuilding the DIA file, holding
// the open lock or a record's lock) is waited out and retried as a LockWait
// (isam/lockwait.h), with the read lock let go meanwhile, for a bounded time;
// a termination signal (once the caller installed the platform's termination
// signals) or the program's wait observer ends the wait at once. Only then
// does the walk fail, with the engine's code in IsamError.
//
// Positions are gaps between entries: before the first, after the last, or
// just before or after an entry given by its key and RecordRef (which need
// not exist any more). A forward step delivers the entry after the gap, a
// backward step the one before it, and the gap moves past the entry.
//
//   CatalogueWalk walk(fb, 1, record.bytes);
//   walk.SeekBefore(start);  // start: key bytes as the key's layout builds them
//   walk.Forward(50, [&](const WalkEntry& e) { ...; return true; });
//
// Single-threaded, like the engine. Forward and Backward use the engine's
// position of the key and find the gap anew at each call, so other walks and
// engine calls may use the key in between.
//
// RecordRereads reads records again by their references, in an order a sort
// chose after a walk (an export in another order than a key's, the newest
// files), under the same locks and waits as the walk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string_view>

#include "catalogue/filerecord.h"
#include "isam/isam.h"
#include "isam/lockwait.h"

namespace qelmarn::catalogue {

// How long a stretch of lock conflicts is waited out, from the first
// conflict after the last progress (an entry delivered, an open done):
// twice the longest wait the engine makes itself, since a tool has no
// operator to ask. The engine's own waits inside the retries (3072 ms for
// the open lock, 768 ms for the read lock) count within it; the first
// attempt's comes before.
constexpr int32_t kToolLockPatienceMs = 2 * isam::kLongestLockWaitMs;

enum class WalkResult {
  kEnd,         // no further entry in the walk's direction
  kStopped,     // the limit was reached or the visitor returned false
  kFailed,      // the engine failed; IsamError holds its code
  kTerminated,  // a termination signal arrived (checked between batches and while waiting)
};

// One entry as the visitor receives it. The record lies in the walk's record
// buffer until the next entry is read (a record shorter than the buffer ends
// in zeros, a longer one is cut).
struct WalkEntry {
  isam::RecordRef ref;
  isam::KeyString key;
  std::span<const uint8_t> record;
};

// Returns false to stop the walk after this entry (kStopped).
using WalkVisitor = std::function<bool(const WalkEntry&)>;

// Waits out one stretch of lock conflicts for a caller's own engine calls:
//
//   ConflictWait wait;
//   do used = UsedRecords(fb); while (!IsamSuccess && wait.AfterFailure() == ConflictWait::kRetry);
class ConflictWait {
 public:
  enum Verdict {
    kRetry,       // a lock conflict, and a pause has passed: try again
    kGiveUp,      // not a conflict, or the wait is spent or was given up (IsamError untouched)
    kTerminated,  // a termination signal arrived
  };
  explicit ConflictWait(int32_t patienceMs = kToolLockPatienceMs) : patienceMs_(patienceMs) {}
  // After an engine call that failed.
  Verdict AfterFailure();
  // After progress: the stretch ends, the next conflict starts a new one.
  void Reset() { wait_.reset(); }

 private:
  int32_t patienceMs_;
  std::optional<isam::LockWait> wait_;  // from the first conflict of the stretch
};

// Makes an engine call, and again while it fails with a lock conflict, for
// as long as a ConflictWait of patienceMs waits it out. kEnd: the call
// succeeded; kFailed: it failed otherwise, or the conflict outlasted the
// wait (IsamError holds the code); kTerminated: a termination signal
// arrived.
template <typename Call>
WalkResult Patiently(Call&& call, int32_t patienceMs = kToolLockPatienceMs) {
  ConflictWait wait(patienceMs);
  for (;;) {
    call();
    if (isam::IsamSuccess) return WalkResult::kEnd;
    switch (wait.AfterFailure()) {
      case ConflictWait::kRetry: break;
      case ConflictWait::kGiveUp: return WalkResult::kFailed;
      case ConflictWait::kTerminated: return WalkResult::kTerminated;
    }
  }
}

// OpenFileBlockToRead (single-user: the files opened read-only, nothing
// written), with lock conflicts of the open waited out (Patiently).
// kEnd means opened (fb set); kFailed and kTerminated leave fb as it was.
WalkResult OpenFileBlockPatiently(isam::FileBlock*& fb, std::string_view name, bool shared,
                                  int32_t patienceMs = kToolLockPatienceMs);

// How a walk or rereads take the read lock of a network fileblock. kEngine
// (the default): a station that holds it is waited for by the engine
// (attempts 64 ms apart for up to 768 ms) before the walk's own wait goes
// on. kOnce: one attempt each time, a refusal waited out by the walk's own
// pauses alone, which start at 8 ms: for readers that answer someone
// waiting for the page, beside a BBS that takes every slot often and
// briefly.
enum class ReadLocks { kEngine, kOnce };

class CatalogueWalk {
 public:
  static constexpr int kDefaultBatch = 256;

  // fb must stay open while the walk is used; records are read into the
  // caller's buffer (for example a FileRecord's bytes), which must outlive it.
  CatalogueWalk(isam::FileBlock* fb, int keyNr, std::span<uint8_t> recordBuffer);

  // Entries per read lock on a network fileblock (at least 1); on any
  // fileblock also the most entries stepped to, and whose records are read,
  // ahead of the visitor.
  void SetBatchSize(int entries);
  void SetPatience(int32_t patienceMs);
  // How the records are read. kLocked (the default): GetRecord, so that on a
  // network fileblock a record another station holds locked is a conflict,
  // waited out like the others. kInWalk: GetRecordInWalk; under the walk's
  // read lock no other station can change the data file, so the record is
  // copied without its record lock (from the data file's mapping where there
  // is one), for readers that show the catalogue as it was last written,
  // also while a station holds a record's lock. Either way the walk steps
  // to the keys of a group of entries before reading their records
  // together (fetched towards the cache from the mapping, sent together to
  // a file server).
  enum class RecordReads { kLocked, kInWalk };
  void SetRecordReads(RecordReads reads) { reads_ = reads; }
  void SetReadLocks(ReadLocks locks) { locks_ = locks; }

  // Where the next step starts (a new walk starts before the first entry).
  void SeekStart();  // before the first entry
  void SeekEnd();    // after the last entry
  // Just before / after the entry (key, ref). The defaults of ref make these
  // "the first entry with a key >= key" and "the first with a key > key".
  void SeekBefore(const isam::KeyString& key, isam::RecordRef ref = std::numeric_limits<isam::RecordRef>::min());
  void SeekAfter(const isam::KeyString& key, isam::RecordRef ref = std::numeric_limits<isam::RecordRef>::max());

  // Visits at most limit entries (0: no limit) from the current gap. The read
  // lock is never held when these return; the visitor is called under it, so
  // it must not block (buffer output and write it after the call).
  WalkResult Forward(size_t limit, const WalkVisitor& visit);
  WalkResult Backward(size_t limit, const WalkVisitor& visit);

  // After kFailed: the file the failing operation read, as its extension
  // ("DIA" the read lock, "IX" a key step, "DAT" a record).
  std::string_view FailedFile() const { return failedFile_; }

 private:
  enum class Gap { kStart, kEnd, kBefore, kAfter };
  enum class Step { kEntry, kEnd, kFailed };
  enum class Batch { kFull, kEnd, kStopped, kFailed };

  WalkResult Walk(bool forward, size_t limit, const WalkVisitor& visit);
  Batch RunBatch(bool forward, size_t max, const WalkVisitor& visit, size_t* done, ConflictWait* wait);
  Step FirstStep(bool forward, isam::RecordRef& ref, isam::KeyString& key);
  void Anchor(Gap gap, const isam::KeyString& key, isam::RecordRef ref);
  bool LetGo();

  isam::FileBlock* fb_;
  int keyNr_;
  bool shared_;
  int batch_ = kDefaultBatch;
  int32_t patience_ = kToolLockPatienceMs;
  RecordReads reads_ = RecordReads::kLocked;
  ReadLocks locks_ = ReadLocks::kEngine;
  std::string_view failedFile_;
  std::span<uint8_t> record_;
  Gap gap_ = Gap::kStart;
  isam::KeyString anchorKey_;
  isam::RecordRef anchorRef_ = 0;
};

// Records read again by reference, in the order given. On a network
// fileblock a batch of references is read under each read lock, let go
// between batches; lock conflicts (with kLocked reads also a record another
// station holds locked) are waited out as the walk waits them out, and the
// batch after the wait goes on at the reference that met the conflict, so
// each record is delivered once.
//
//   RecordRereads rereads(fb, &record, kFileRecordFieldsEnd);
//   rereads.Read(refs.size(), [&](size_t i) { return refs[i]; },
//                [&](size_t i, isam::RecordRef ref) { ...; return true; });
class RecordRereads {
 public:
  // fb must stay open while the rereads are used; the first readBytes bytes
  // of *record receive each record (the rest is left as it is).
  RecordRereads(isam::FileBlock* fb, FileRecord* record, size_t readBytes);

  // References per read lock on a network fileblock (at least 1); also how
  // often afterBatch runs.
  void SetBatchSize(int references);
  void SetPatience(int32_t patienceMs);
  // As the walk reads them (CatalogueWalk::SetRecordReads).
  void SetRecordReads(CatalogueWalk::RecordReads reads) { reads_ = reads; }
  void SetReadLocks(ReadLocks locks) { locks_ = locks; }
  // With onlyListed, a reference is delivered only while its record is in
  // use: a slot of the data file, not deleted, and listed in key 1 under the
  // key its name makes (a record deleted since the walk is left out; the
  // state alone cannot tell, the last record of the deleted chain carries 0
  // there too). Without it (the default) every record read is delivered.
  void SetOnlyListed(bool onlyListed) { onlyListed_ = onlyListed; }

  // visit(i, ref): the record of the i-th reference lies in the buffer; it is
  // called under the read lock, so it must not block. Returns false to stop
  // (kStopped).
  using Visitor = std::function<bool(size_t index, isam::RecordRef ref)>;
  // Runs after each batch with no lock held (to write what the visits
  // buffered); returns false to stop (kStopped).
  using AfterBatch = std::function<bool()>;

  // Reads the records of the references refAt(0) .. refAt(count - 1), in
  // that order. kEnd: every reference was read; kFailed: IsamError holds the
  // code (FailedFile() tells the file); kTerminated: a termination signal.
  WalkResult Read(size_t count, const std::function<isam::RecordRef(size_t)>& refAt, const Visitor& visit,
                  const AfterBatch& afterBatch = nullptr);

  // After kFailed: "DIA" the read lock, "DAT" a record or the counts, "IX"
  // the key lookup of onlyListed.
  std::string_view FailedFile() const { return failedFile_; }

 private:
  enum class Batch { kFull, kStopped, kFailed };
  Batch RunBatch(size_t count, const std::function<isam::RecordRef(size_t)>& refAt, const Visitor& visit,
                 size_t* next, ConflictWait* wait);
  // Whether key 1 lists the record in the buffer at ref; false with
  // IsamError set when the lookup failed.
  bool Listed(isam::RecordRef ref, bool* listed);

  isam::FileBlock* fb_;
  bool shared_;
  FileRecord* record_;
  size_t readBytes_;
  int batch_ = CatalogueWalk::kDefaultBatch;
  int32_t patience_ = kToolLockPatienceMs;
  CatalogueWalk::RecordReads reads_ = CatalogueWalk::RecordReads::kLocked;
  ReadLocks locks_ = ReadLocks::kEngine;
  bool onlyListed_ = false;
  std::string_view failedFile_;
};

}  // namespace qelmarn::catalogue
