// The consistent walk: batches under the read lock, the gap found anew at
// each batch, lock conflicts waited out.
#include "catalogue/catalogue_walk.h"

#include <stdint.h>

#include <algorithm>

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

bool CatalogueWalk::LetGo() {
  isam::UnlockFileBlock(fb_);
  if (!isam::IsamSuccess) failedFile_ = "DIA";
  return isam::IsamSuccess;
}

// Reading records from the data file's mapping, the keys of the next
// entries are stepped first and their records fetched towards the cache, so
// that each record's copy does not wait on memory: the records of a key's
// entries lie all over the data file.
CatalogueWalk::Batch CatalogueWalk::RunBatchAhead(bool forward, size_t max, const WalkVisitor& visit, size_t* done,
                                                  ConflictWait* wait) {
  const int16_t end = forward ? isam::kEndOfIndex : isam::kStartOfIndex;
  struct Ahead {
    isam::RecordRef ref;
    isam::KeyString key;
  };
  Ahead ahead[kLookAhead];
  // Whether the key's position in the engine rests on the last entry
  // stepped to, so that one step continues from it.
  bool positioned = false;
  size_t n = 0;
  while (n < max) {
    const size_t want = std::min(max - n, kLookAhead);
    size_t count = 0;
    bool atEnd = false;
    while (count < want) {
      isam::RecordRef ref = count ? ahead[count - 1].ref : anchorRef_;
      isam::KeyString key = count ? ahead[count - 1].key : anchorKey_;
      Step step;
      if (positioned) {
        if (forward) {
          isam::GetNextKey(fb_, keyNr_, ref, key);
        } else {
          isam::GetPreviousKey(fb_, keyNr_, ref, key);
        }
        step = isam::IsamSuccess ? Step::kEntry : (isam::IsamError == end ? Step::kEnd : Step::kFailed);
      } else {
        step = FirstStep(forward, ref, key);
      }
      if (step == Step::kEnd) {
        atEnd = true;
        break;
      }
      if (step == Step::kFailed) {
        positioned = false;
        if (count == 0) {
          failedFile_ = "IX";
          return Batch::kFailed;
        }
        // The entries stepped to come first; the step is made again from
        // the last of them, with its failure's code fresh.
        break;
      }
      ahead[count++] = Ahead{ref, key};
      positioned = true;
    }
    for (size_t i = 0; i < count; ++i) isam::PrefetchRecordInWalk(fb_, ahead[i].ref, record_.size());
    for (size_t i = 0; i < count; ++i) {
      isam::GetRecordInWalk(fb_, ahead[i].ref, record_.data(), record_.size());
      if (!isam::IsamSuccess) {
        failedFile_ = "DAT";
        return Batch::kFailed;
      }
      Anchor(forward ? Gap::kAfter : Gap::kBefore, ahead[i].key, ahead[i].ref);
      ++*done;
      wait->Reset();
      if (!visit(WalkEntry{ahead[i].ref, ahead[i].key, record_})) return Batch::kStopped;
    }
    n += count;
    if (atEnd) return Batch::kEnd;
  }
  return Batch::kFull;
}

// Up to max entries from the gap, under whatever lock the caller holds.
CatalogueWalk::Batch CatalogueWalk::RunBatch(bool forward, size_t max, const WalkVisitor& visit, size_t* done,
                                             ConflictWait* wait) {
  if (reads_ == RecordReads::kInWalk) return RunBatchAhead(forward, max, visit, done, wait);
  const int16_t end = forward ? isam::kEndOfIndex : isam::kStartOfIndex;
  // Whether the key's position in the engine rests on the last entry
  // delivered, so that one step continues from it.
  bool positioned = false;
  for (size_t n = 0; n < max; ++n) {
    isam::RecordRef ref = anchorRef_;
    isam::KeyString key = anchorKey_;
    Step step;
    if (positioned) {
      if (forward) {
        isam::GetNextKey(fb_, keyNr_, ref, key);
      } else {
        isam::GetPreviousKey(fb_, keyNr_, ref, key);
      }
      step = isam::IsamSuccess ? Step::kEntry : (isam::IsamError == end ? Step::kEnd : Step::kFailed);
    } else {
      step = FirstStep(forward, ref, key);
    }
    // Until the entry is delivered the position has left the gap.
    positioned = false;
    if (step == Step::kEnd) return Batch::kEnd;
    if (step == Step::kFailed) {
      failedFile_ = "IX";
      return Batch::kFailed;
    }
    if (reads_ == RecordReads::kInWalk) {
      isam::GetRecordInWalk(fb_, ref, record_.data(), record_.size());
    } else {
      isam::GetRecord(fb_, ref, record_.data(), record_.size());
    }
    if (!isam::IsamSuccess) {
      failedFile_ = "DAT";
      return Batch::kFailed;
    }
    Anchor(forward ? Gap::kAfter : Gap::kBefore, key, ref);
    positioned = true;
    ++*done;
    wait->Reset();
    if (!visit(WalkEntry{ref, key, record_})) return Batch::kStopped;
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
      isam::ReadLockFileBlock(fb_);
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
    // Let go of the read lock, so that the station in the way can finish,
    // and wait when it was a lock conflict. A refused unlock after a
    // conflict is the failure reported.
    const bool conflict = isam::ClassifyIsamCode(isam::IsamError) == isam::IsamClass::kLocked;
    {
      isam::IsamStatusGuard keep;  // the batch's failure, for the wait
      if (locked && !LetGo() && conflict) {
        keep.Dismiss();
        return WalkResult::kFailed;
      }
    }
    switch (wait.AfterFailure()) {
      case ConflictWait::kRetry: break;
      case ConflictWait::kGiveUp: return WalkResult::kFailed;
      case ConflictWait::kTerminated: return WalkResult::kTerminated;
    }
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
      isam::ReadLockFileBlock(fb_);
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
    // As the walk: let go of the read lock and wait when it was a lock
    // conflict; a refused unlock after a conflict is the failure reported.
    const bool conflict = isam::ClassifyIsamCode(isam::IsamError) == isam::IsamClass::kLocked;
    {
      isam::IsamStatusGuard keep;  // the batch's failure, for the wait
      if (locked && !letGo() && conflict) {
        keep.Dismiss();
        return WalkResult::kFailed;
      }
    }
    switch (wait.AfterFailure()) {
      case ConflictWait::kRetry: break;
      case ConflictWait::kGiveUp: return WalkResult::kFailed;
      case ConflictWait::kTerminated: return WalkResult::kTerminated;
    }
    // What the batch visited before the conflict goes out before the wait's
    // retry takes the lock again.
    if (afterBatch && !afterBatch()) return WalkResult::kStopped;
  }
  return WalkResult::kEnd;
}

}  // namespace qelmarn::catalogue
