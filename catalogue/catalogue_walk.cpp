// The consistent walk: batches under the read lock, the gap found anew at
// each batch, lock conflicts waited out.
#include "catalogue/catalogue_walk.h"

#include <stdint.h>

#include <cstring>
#include <optional>
#include <vector>

#include "platform/base/signals.h"

namespace qelmarn::catalogue {

ConflictWait::Verdict ConflictWait::AfterFailure() {
  if (platform::TerminationRequested()) return kTerminated;
  if (isam::ClassifyIsamError() != isam::IsamClass::kLocked) return kGiveUp;
  if (!wait_) wait_.emplace();
  if (wait_->PauseBeforeRetry(patienceMs_)) return kRetry;
  return platform::TerminationRequested() ? kTerminated : kGiveUp;
}

WalkResult OpenFileBlockPatiently(isam::FileBlock*& fb, std::string_view name, bool shared, int32_t patienceMs) {
  isam::FileBlock* opened = nullptr;
  const WalkResult r = Patiently(
      [&] {
        opened = nullptr;
        isam::OpenFileBlockToRead(opened, name, shared);
      },
      patienceMs);
  if (r == WalkResult::kEnd) fb = opened;
  return r;
}

// ---- CatalogueWalk --------------------------------------------------------

CatalogueWalk::CatalogueWalk(isam::FileBlock* fb, int keyNr, std::span<uint8_t> recordBuffer)
    : fb_(fb), keyNr_(keyNr), shared_(isam::IsNetFileBlock(fb)), record_(recordBuffer) {
  isam::ClearIsamStatus();
}

void CatalogueWalk::SetBatchSize(int entries) { batch_ = entries < 1 ? 1 : entries; }

void CatalogueWalk::SetPatience(int32_t patienceMs) { patience_ = patienceMs; }

void CatalogueWalk::Anchor(Gap gap, const isam::KeyString& key, isam::RecordRef ref) {
  gap_ = gap;
  anchorKey_ = key;
  anchorRef_ = ref;
}

void CatalogueWalk::SeekStart() { Anchor(Gap::kStart, isam::KeyString{}, 0); }
void CatalogueWalk::SeekEnd() { Anchor(Gap::kEnd, isam::KeyString{}, 0); }
void CatalogueWalk::SeekBefore(const isam::KeyString& key, isam::RecordRef ref) { Anchor(Gap::kBefore, key, ref); }
void CatalogueWalk::SeekAfter(const isam::KeyString& key, isam::RecordRef ref) { Anchor(Gap::kAfter, key, ref); }

WalkResult CatalogueWalk::Forward(size_t limit, const WalkVisitor& visit) { return Walk(true, limit, visit); }
WalkResult CatalogueWalk::Backward(size_t limit, const WalkVisitor& visit) { return Walk(false, limit, visit); }

// The first entry beyond the gap, found from scratch. The anchor entry may be
// gone, or another with an equal key may have taken its place on a key
// without duplicates: LocateKeyEntry tells whether it is there (the position
// then rests on it) or not (the position rests on the greatest entry before
// it, d = 0 when there is none).
CatalogueWalk::Step CatalogueWalk::FirstStep(bool forward, isam::RecordRef& ref, isam::KeyString& key) {
  auto outcome = [](int16_t end) {
    if (isam::IsamSuccess) return Step::kEntry;
    return isam::IsamError == end ? Step::kEnd : Step::kFailed;
  };
  const int16_t end = forward ? isam::kEndOfIndex : isam::kStartOfIndex;
  auto step = [&] {
    if (forward) {
      isam::GetNextKey(fb_, keyNr_, ref, key);
    } else {
      isam::GetPreviousKey(fb_, keyNr_, ref, key);
    }
    return outcome(end);
  };
  ref = anchorRef_;
  key = anchorKey_;
  switch (gap_) {
    case Gap::kStart:
    case Gap::kEnd:
      if (forward != (gap_ == Gap::kStart)) return Step::kEnd;
      isam::ResetKeyPosition(fb_, keyNr_);
      if (!isam::IsamSuccess) return Step::kFailed;
      return step();
    case Gap::kBefore:
    case Gap::kAfter: {
      isam::LocateKeyEntry(fb_, keyNr_, ref, key, 0);
      const bool found = isam::IsamSuccess;
      if (!found && isam::IsamError != isam::kEntryNotFound) return Step::kFailed;
      // Found and on the far side of the gap: that entry comes first.
      if (found && forward == (gap_ == Gap::kBefore)) return Step::kEntry;
      // Found on the near side: the step beyond it. Missing: forward, the
      // step from its predecessor; backward, the predecessor itself.
      if (found || forward) return step();
      ref = anchorRef_;
      key = anchorKey_;
      isam::LocateKeyEntry(fb_, keyNr_, ref, key, -1);
      return outcome(isam::kStartOfIndex);
    }
  }
  return Step::kFailed;
}

namespace {

// After a batch that failed: lets go of the read lock (when it was held), so
// that the station in the way can finish, and waits when it was a lock
// conflict. A refused unlock after a conflict is the failure reported.
// Nothing: the wait has passed, try the batch again.
template <typename LetGo>
std::optional<WalkResult> AfterFailedBatch(bool locked, LetGo&& letGo, ConflictWait& wait) {
  const bool conflict = isam::ClassifyIsamCode(isam::IsamError) == isam::IsamClass::kLocked;
  {
    isam::IsamStatusGuard keep;  // the batch's failure, for the wait
    if (locked && !letGo() && conflict) {
      keep.Dismiss();
      return WalkResult::kFailed;
    }
  }
  switch (wait.AfterFailure()) {
    case ConflictWait::kRetry: return std::nullopt;
    case ConflictWait::kGiveUp: return WalkResult::kFailed;
    case ConflictWait::kTerminated: return WalkResult::kTerminated;
  }
  return WalkResult::kFailed;
}

}  // namespace

bool CatalogueWalk::LetGo() {
  isam::UnlockFileBlock(fb_);
  if (!isam::IsamSuccess) failedFile_ = "DIA";
  return isam::IsamSuccess;
}

// Up to max entries from the gap, under whatever lock the caller holds. The
// entries are stepped to a group at a time and the group's records read
// together (a file server gets them in a request or a few), then delivered
// in order; a record not read that way is read alone, which tells what went
// wrong.
CatalogueWalk::Batch CatalogueWalk::RunBatch(bool forward, size_t max, const WalkVisitor& visit, size_t* done,
                                             ConflictWait* wait) {
  // A whole default batch is one group: on a file server its records go in
  // one round trip. A smaller batch is also the most stepped to and read
  // ahead of the visitor on a local fileblock, where no lock bounds the
  // batch: a walk that wants a page of entries reads no more records than
  // that.
  constexpr size_t kGroup = kDefaultBatch;
  const size_t group = static_cast<size_t>(batch_) < kGroup ? static_cast<size_t>(batch_) : kGroup;
  const int16_t end = forward ? isam::kEndOfIndex : isam::kStartOfIndex;
  // Whether the key's position in the engine rests on the last entry
  // delivered, so that one step continues from it.
  bool positioned = false;
  std::vector<isam::RecordRef> refs;
  std::vector<isam::KeyString> keys;
  std::vector<uint8_t> records;
  bool read[kGroup];
  size_t n = 0;
  while (n < max) {
    // The group's steps.
    refs.clear();
    keys.clear();
    Step last = Step::kEntry;
    const size_t want = max - n < group ? max - n : group;
    refs.reserve(want);
    keys.reserve(want);
    while (refs.size() < want) {
      isam::RecordRef ref = refs.empty() ? anchorRef_ : refs.back();
      isam::KeyString key = refs.empty() ? anchorKey_ : keys.back();
      if (positioned || !refs.empty()) {
        if (forward) {
          isam::GetNextKey(fb_, keyNr_, ref, key);
        } else {
          isam::GetPreviousKey(fb_, keyNr_, ref, key);
        }
        last = isam::IsamSuccess ? Step::kEntry : (isam::IsamError == end ? Step::kEnd : Step::kFailed);
      } else {
        last = FirstStep(forward, ref, key);
      }
      if (last != Step::kEntry) break;
      refs.push_back(ref);
      keys.push_back(key);
    }
    // Until an entry is delivered the position has left the gap.
    positioned = false;
    // The failed step's outcome, told after the group's entries.
    const bool stepSuccess = isam::IsamSuccess;
    const int16_t stepError = isam::IsamError;
    // The group's records, read together.
    const size_t got = refs.size();
    records.resize(got * record_.size());
    if (got > 0) {
      if (reads_ == RecordReads::kInWalk) {
        // From the data file's mapping the records of a key's entries lie
        // all over the file: each is fetched towards the cache first, so
        // that its copy does not wait on memory.
        for (size_t k = 0; k < got; ++k) isam::PrefetchRecordInWalk(fb_, refs[k], record_.size());
        isam::GetRecordsInWalk(fb_, refs.data(), got, records.data(), record_.size(), read);
      } else {
        isam::GetRecords(fb_, refs.data(), got, records.data(), record_.size(), read);
      }
      // The read lock or the file server failed as a whole: so would each
      // read, and the first tells.
      if (isam::ClassifyIsamError() > isam::IsamClass::kSuccess) {
        failedFile_ = "DAT";
        return Batch::kFailed;
      }
    }
    for (size_t k = 0; k < got; ++k) {
      if (read[k]) {
        std::memcpy(record_.data(), records.data() + k * record_.size(), record_.size());
      } else {
        if (reads_ == RecordReads::kInWalk) {
          isam::GetRecordInWalk(fb_, refs[k], record_.data(), record_.size());
        } else {
          isam::GetRecord(fb_, refs[k], record_.data(), record_.size());
        }
        if (!isam::IsamSuccess) {
          failedFile_ = "DAT";
          return Batch::kFailed;
        }
      }
      Anchor(forward ? Gap::kAfter : Gap::kBefore, keys[k], refs[k]);
      ++*done;
      ++n;
      wait->Reset();
      if (!visit(WalkEntry{refs[k], keys[k], record_})) return Batch::kStopped;
    }
    positioned = got > 0;
    if (last == Step::kEnd) return Batch::kEnd;
    if (last == Step::kFailed) {
      failedFile_ = "IX";
      isam::IsamSuccess = stepSuccess;
      isam::IsamError = stepError;
      return Batch::kFailed;
    }
  }
  return Batch::kFull;
}

WalkResult CatalogueWalk::Walk(bool forward, size_t limit, const WalkVisitor& visit) {
  ConflictWait wait(patience_);
  size_t done = 0;
  for (;;) {
    if (platform::TerminationRequested()) return WalkResult::kTerminated;
    size_t max = limit == 0 ? SIZE_MAX : limit - done;
    Batch batch = Batch::kFailed;
    bool locked = false;
    if (shared_) {
      if (max > static_cast<size_t>(batch_)) max = static_cast<size_t>(batch_);
      if (locks_ == ReadLocks::kOnce) isam::ReadLockFileBlockOnce(fb_);
      else isam::ReadLockFileBlock(fb_);
      locked = isam::IsamSuccess;
      failedFile_ = "DIA";
    }
    if (!shared_ || locked) batch = RunBatch(forward, max, visit, &done, &wait);
    if (batch != Batch::kFailed) {
      if (locked && !LetGo()) return WalkResult::kFailed;
      if (batch == Batch::kEnd) return WalkResult::kEnd;
      if (batch == Batch::kStopped || (limit != 0 && done >= limit)) return WalkResult::kStopped;
      continue;
    }
    if (auto ended = AfterFailedBatch(locked, [this] { return LetGo(); }, wait)) return *ended;
  }
}

// ---- RecordRereads -------------------------------------------------------

RecordRereads::RecordRereads(isam::FileBlock* fb, FileRecord* record, size_t readBytes)
    : fb_(fb),
      shared_(isam::IsNetFileBlock(fb)),
      record_(record),
      readBytes_(readBytes < sizeof record->bytes ? readBytes : sizeof record->bytes) {
  isam::ClearIsamStatus();
}

void RecordRereads::SetBatchSize(int references) { batch_ = references < 1 ? 1 : references; }

void RecordRereads::SetPatience(int32_t patienceMs) { patience_ = patienceMs; }

bool RecordRereads::Listed(isam::RecordRef ref, bool* listed) {
  *listed = false;
  if (record_->State() != 0) return true;
  isam::RecordRef r = ref;
  isam::KeyString key = BuildKey(*record_, 1);
  isam::LocateKeyEntry(fb_, 1, r, key, 0);
  if (isam::IsamSuccess) {
    *listed = true;
    return true;
  }
  if (isam::IsamError != isam::kEntryNotFound) return false;
  isam::ClearIsamStatus();
  return true;
}

// Up to a batch of references from *next, under whatever lock the caller
// holds; *next moves past each reference done with.
RecordRereads::Batch RecordRereads::RunBatch(size_t count, const std::function<isam::RecordRef(size_t)>& refAt,
                                             const Visitor& visit, size_t* next, ConflictWait* wait) {
  // Slots 1 to the slot count hold records; slot 0 is the data header.
  int64_t slots = 0;
  if (onlyListed_) {
    const int32_t used = isam::UsedRecords(fb_);
    const int32_t deleted = isam::IsamSuccess ? isam::DeletedRecords(fb_) : 0;
    if (!isam::IsamSuccess) {
      failedFile_ = "DAT";
      return Batch::kFailed;
    }
    slots = int64_t{used} + deleted;
  }
  for (int n = 0; n < batch_ && *next < count; ++n) {
    const size_t i = *next;
    const isam::RecordRef ref = refAt(i);
    bool listed = true;
    if (onlyListed_ && (ref < 1 || ref > slots)) {
      listed = false;
    } else {
      if (reads_ == CatalogueWalk::RecordReads::kInWalk) {
        isam::GetRecordInWalk(fb_, ref, record_->bytes, readBytes_);
      } else {
        isam::GetRecord(fb_, ref, record_->bytes, readBytes_);
      }
      if (!isam::IsamSuccess) {
        failedFile_ = "DAT";
        return Batch::kFailed;
      }
      wait->Reset();
      if (onlyListed_ && !Listed(ref, &listed)) {
        failedFile_ = "IX";
        return Batch::kFailed;
      }
    }
    *next = i + 1;
    if (listed && !visit(i, ref)) return Batch::kStopped;
  }
  return Batch::kFull;
}

WalkResult RecordRereads::Read(size_t count, const std::function<isam::RecordRef(size_t)>& refAt,
                               const Visitor& visit, const AfterBatch& afterBatch) {
  ConflictWait wait(patience_);
  size_t next = 0;
  auto letGo = [&] {
    isam::UnlockFileBlock(fb_);
    if (!isam::IsamSuccess) failedFile_ = "DIA";
    return isam::IsamSuccess;
  };
  while (next < count) {
    if (platform::TerminationRequested()) return WalkResult::kTerminated;
    bool locked = false;
    if (shared_) {
      if (locks_ == ReadLocks::kOnce) isam::ReadLockFileBlockOnce(fb_);
      else isam::ReadLockFileBlock(fb_);
      locked = isam::IsamSuccess;
      failedFile_ = "DIA";
    } else {
      isam::ClearIsamStatus();  // no outcome of an earlier call counts here
    }
    Batch batch = Batch::kFailed;
    if (!shared_ || locked) batch = RunBatch(count, refAt, visit, &next, &wait);
    if (batch != Batch::kFailed) {
      if (locked && !letGo()) return WalkResult::kFailed;
      if (batch == Batch::kStopped) return WalkResult::kStopped;
      if (afterBatch && !afterBatch()) return WalkResult::kStopped;
      continue;
    }
    if (auto ended = AfterFailedBatch(locked, letGo, wait)) return *ended;
    // What the batch visited before the conflict goes out before the wait's
    // retry takes the lock again.
    if (afterBatch && !afterBatch()) return WalkResult::kStopped;
  }
  return WalkResult::kEnd;
}

}  // namespace qelmarn::catalogue
