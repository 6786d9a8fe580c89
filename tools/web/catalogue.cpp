#include "tools/web/catalogue.h"

#include <algorithm>

#include "isam/lockwait.h"

namespace qelmarn::web {

namespace {

// Entries looked at under one hold of the read lock: about a millisecond of
// work, after which the BBS gets its chance to write.
constexpr int kBatch = 256;
// Entries one request may look at before it answers with what it found and
// a cursor to go on from: a filter that matches rarely must not stall the
// server for every other client.
constexpr int kScanBudget = 20000;

using exporting::KeyRange;

// Whether a key lies in the stretch of the index a filter confines the walk
// to, on either side: a walk backwards meets the keys before First().
bool InStretch(const KeyRange& range, const KeyString& key) {
  return range.Whole() || (CompareKeys(key, range.First()) >= 0 && range.Contains(key));
}

}  // namespace

// A walk over one key under explicit read locks, a batch of entries per
// hold. The current entry's key and RecordRef stay in ref_/key_, so that
// after the lock was let go the engine resumes from them (and from the
// entry after, or before, one that another station deleted meanwhile).
class Walk {
 public:
  Walk(FileBlock* fb, bool network, int keyNr)
      : fb_(fb), network_(network), k_(keyNr) {}
  ~Walk() { Unlock(); }

  Outcome outcome() const { return outcome_; }
  int16_t error() const { return error_; }
  RecordRef ref() const { return ref_; }
  const KeyString& key() const { return key_; }
  int looked_at() const { return lookedAt_; }

  // Places the walk so that Step(+1) gives the first entry after the
  // cursor (or the range's first), Step(-1) the last one before it.
  bool SeekAfter(const Cursor* c, const KeyRange& range) {
    if (!Hold()) return false;
    if (c) {
      ref_ = c->ref;
      key_ = c->key;
      return Located(+1, c);
    }
    if (!range.Whole()) {
      ref_ = 0;
      key_ = range.First();
      FindKeyAtLeast(fb_, k_, ref_, key_);
      if (!IsamSuccess && IsamError == kNoKeyAtLeast) return Ended();
      pending_ = true;
      return Engine();
    }
    ResetKeyPosition(fb_, k_);
    return Engine();
  }
  bool SeekBefore(const Cursor* c, const KeyRange& range) {
    if (!Hold()) return false;
    if (c && !c->end) {
      ref_ = c->ref;
      key_ = c->key;
      return Located(-1, c);
    }
    if (KeyString past; range.Past(&past)) {
      ref_ = 0;
      key_ = past;
      LocateKeyEntry(fb_, k_, ref_, key_, -1);
      if (!IsamSuccess && IsamError == kStartOfIndex) return Ended();
      pending_ = true;
      return Engine();
    }
    ResetKeyPosition(fb_, k_);
    return Engine();
  }

  // The next entry in direction dir (+1 or -1) with its record; false at the
  // end of the index or on a failure (outcome()).
  bool Step(int dir, Entry* e) {
    if (ended_ || outcome_ != Outcome::kOk) return false;
    if (lookedAt_ > 0 && lookedAt_ % kBatch == 0) Unlock();
    if (!Hold()) return false;
    if (pending_) {
      pending_ = false;  // the seek already stands on this entry
    } else {
      if (dir > 0) GetNextKey(fb_, k_, ref_, key_);
      else GetPreviousKey(fb_, k_, ref_, key_);
      if (!IsamSuccess && (IsamError == kEndOfIndex || IsamError == kStartOfIndex)) {
        ended_ = true;
        return false;
      }
      if (!Engine()) return false;
    }
    ++lookedAt_;
    return ReadRecord(dir, e);
  }

  // Lets go of the read lock, if held.
  void Unlock() {
    if (held_ && network_) UnlockFileBlock(fb_);
    held_ = false;
  }

 private:
  // The walk stands on the cursor's entry, or on its neighbour in direction
  // dir when that entry is gone (then the neighbour is the next to give).
  bool Located(int dir, const Cursor* c) {
    LocateKeyEntry(fb_, k_, ref_, key_, dir);
    if (!IsamSuccess && (IsamError == kEndOfIndex || IsamError == kStartOfIndex)) return Ended();
    if (!Engine()) return false;
    pending_ = !(ref_ == c->ref && key_ == c->key);
    return true;
  }

  // A seek that found nothing to give: the walk has ended, the seek itself
  // succeeded.
  bool Ended() {
    ended_ = true;
    return true;
  }

  bool Engine() {
    if (IsamSuccess) return true;
    return Fail(ClassifyIsamError() == 2 ? Outcome::kBusy : Outcome::kFailed);
  }
  bool Fail(Outcome o) {
    outcome_ = o;
    error_ = IsamError;
    Unlock();
    return false;
  }

  // The read lock, taken again after a pause while other stations refuse it.
  bool Hold() {
    if (held_ || !network_) {
      held_ = true;
      return true;
    }
    for (;;) {
      ReadLockFileBlock(fb_);
      if (IsamSuccess) break;
      if (ClassifyIsamError() != 2) return Fail(Outcome::kFailed);
      if (!wait_.PauseBeforeRetry()) return Fail(Outcome::kBusy);
    }
    held_ = true;
    return true;
  }

  // The record of the current entry, read into e. A record lock held by
  // another station (rewriting it) is waited for with the read lock let go,
  // since that station needs every read lock to finish; the entry is then
  // found again, and when it is gone meanwhile its neighbour in direction
  // dir takes its place.
  bool ReadRecord(int dir, Entry* e) {
    e->record = std::make_shared<FileRecord>();
    for (;;) {
      e->ref = ref_;
      e->key = key_;
      GetRecordInWalk(fb_, ref_, e->record->bytes, sizeof e->record->bytes);
      if (IsamSuccess) return true;
      if (ClassifyIsamError() != 2) return Fail(Outcome::kFailed);
      Unlock();
      if (!wait_.PauseBeforeRetry()) return Fail(Outcome::kBusy);
      if (!Hold()) return false;
      LocateKeyEntry(fb_, k_, ref_, key_, dir);
      if (!IsamSuccess && (IsamError == kEndOfIndex || IsamError == kStartOfIndex)) {
        ended_ = true;
        return false;
      }
      if (!Engine()) return false;
    }
  }

  FileBlock* fb_;
  bool network_;
  int k_;
  // Every wait of the walk for other stations, bounded in all; a
  // termination request ends it at once.
  LockWait wait_;
  RecordRef ref_ = 0;
  KeyString key_;
  bool held_ = false;
  bool pending_ = false;
  bool ended_ = false;
  int lookedAt_ = 0;
  Outcome outcome_ = Outcome::kOk;
  int16_t error_ = 0;
};

bool Catalogue::Open(const std::string& base, bool network) {
  network_ = network;
  InitIsam(network ? kNetMsNet : kNetSingleUser);
  if (!IsamSuccess) return false;
  OpenFileBlock(fb_, base, network);
  if (!IsamSuccess) {
    int16_t code = IsamError;
    ExitIsam();
    SetIsamError(code);
    return false;
  }
  open_ = true;
  return true;
}

void Catalogue::Close() {
  if (!open_) return;
  open_ = false;
  UnlockAllFileBlocks();
  CloseFileBlock(fb_);
  ExitIsam();
}

ListResult Catalogue::List(const ListRequest& rq) {
  ListResult out;
  const int k = KeyOf(rq.order);
  const KeyRange range = KeyRange::For(rq.filters, k);
  const bool backward = rq.before.has_value();
  const int dir = backward ? -1 : +1;
  const Cursor* from = backward ? &*rq.before : (rq.after ? &*rq.after : nullptr);
  auto finish = [&](const Walk& w) {
    out.outcome = w.outcome();
    out.error = w.error();
    out.entries.clear();
    return out;
  };
  auto inRange = [&](const Entry& e) { return InStretch(range, e.key); };

  // The page itself, and one entry more to learn whether there are more.
  Walk w(fb_, network_, k);
  if (!(backward ? w.SeekBefore(from, range) : w.SeekAfter(from, range))) return finish(w);
  Entry e;
  bool more = false;
  while (w.Step(dir, &e)) {
    if (!inRange(e)) break;
    if (rq.filters.Matches(*e.record)) {
      if (static_cast<int>(out.entries.size()) == rq.limit) {
        more = true;
        break;
      }
      out.entries.push_back(e);
    }
    if (w.looked_at() >= kScanBudget) {
      out.cut_short = true;
      out.cut_ref = w.ref();
      out.cut_key = w.key();
      break;
    }
  }
  if (w.outcome() != Outcome::kOk) return finish(w);
  w.Unlock();
  if (backward) std::reverse(out.entries.begin(), out.entries.end());
  (backward ? out.more_before : out.more_after) = more || out.cut_short;

  // Whether anything lies on the other side: the first passing entry beyond
  // the page's first (or beyond the cursor when the page is empty).
  bool other = false;
  if (from && !from->end) {
    Cursor edge = *from;
    if (!out.entries.empty()) {
      const Entry& first = backward ? out.entries.back() : out.entries.front();
      edge.ref = first.ref;
      edge.key = first.key;
    }
    Walk back(fb_, network_, k);
    if (!(backward ? back.SeekAfter(&edge, range) : back.SeekBefore(&edge, range))) return finish(back);
    while (back.Step(-dir, &e)) {
      if (!inRange(e)) break;
      if (rq.filters.Matches(*e.record) || back.looked_at() >= kBatch) {
        other = true;
        break;
      }
    }
    if (back.outcome() != Outcome::kOk) return finish(back);
  }
  (backward ? out.more_after : out.more_before) = other;
  return out;
}

ListResult Catalogue::Newest(int limit, const std::optional<NewestPosition>& older) {
  ListResult out;
  // Newest first: a later date, then a higher RecordRef.
  auto newer = [](const Entry& a, const Entry& b) {
    DayNumber da = a.record->FileDate(), db = b.record->FileDate();
    return da != db ? da > db : a.ref > b.ref;
  };
  // The best limit + 1 so far, the oldest of them on top.
  std::vector<Entry> heap;
  LockWait wait;
  auto fail = [&](bool busy) {
    out.outcome = busy ? Outcome::kBusy : Outcome::kFailed;
    out.error = IsamError;
    out.entries.clear();
    return out;
  };
  auto spare = std::make_shared<FileRecord>();
  for (RecordRef slot = 1;;) {
    // One batch of slots under one hold of the read lock.
    if (network_) {
      for (;;) {
        ReadLockFileBlock(fb_);
        if (IsamSuccess) break;
        if (ClassifyIsamError() != 2) return fail(false);
        if (!wait.PauseBeforeRetry()) return fail(true);
      }
    }
    int32_t used = UsedRecords(fb_);
    int32_t slots = IsamSuccess ? used + DeletedRecords(fb_) : 0;
    bool ok = IsamSuccess;
    RecordRef end = std::min<int64_t>(static_cast<int64_t>(slot) + kBatch, static_cast<int64_t>(slots) + 1);
    for (; ok && slot < end; ++slot) {
      GetRecordInWalk(fb_, slot, spare->bytes, sizeof spare->bytes);
      if (!IsamSuccess) {
        ok = false;
        break;
      }
      DayNumber d = spare->FileDate();
      if (spare->State() != 0 || d == kNoDate) continue;
      if (older && (d > older->date || (d == older->date && slot >= older->ref))) continue;
      Entry e;
      e.ref = slot;
      e.record = spare;
      if (static_cast<int>(heap.size()) > limit && !newer(e, heap.front())) continue;
      heap.push_back(e);
      std::push_heap(heap.begin(), heap.end(), newer);
      if (static_cast<int>(heap.size()) > limit + 1) {
        std::pop_heap(heap.begin(), heap.end(), newer);
        heap.pop_back();
      }
      spare = std::make_shared<FileRecord>();
    }
    int16_t code = ok ? 0 : IsamError;
    if (network_) UnlockFileBlock(fb_);
    if (code != 0) {
      SetIsamError(code);
      // A record lock of a station rewriting it: wait, then read the slot again.
      if (ClassifyIsamError() != 2) return fail(false);
      if (!wait.PauseBeforeRetry()) return fail(true);
      continue;
    }
    if (!IsamSuccess) return fail(false);
    if (slot > slots) break;
  }
  std::sort_heap(heap.begin(), heap.end(), newer);
  if (static_cast<int>(heap.size()) > limit) {
    heap.pop_back();
    out.more_after = true;
  }
  out.more_before = older.has_value();
  out.entries = std::move(heap);
  return out;
}

RecordResult Catalogue::Record(RecordRef ref) {
  RecordResult out;
  LockWait wait;
  for (;;) {
    if (network_) ReadLockFileBlock(fb_);
    if (IsamSuccess) {
      // Slots 1 to the slot count hold records; slot 0 is the data header.
      int32_t used = UsedRecords(fb_);
      int32_t deleted = IsamSuccess ? DeletedRecords(fb_) : 0;
      bool inside = IsamSuccess && ref >= 1 && ref - deleted <= used;
      if (inside) GetRecord(fb_, ref, out.record.bytes, sizeof out.record.bytes);
      // A record in use is listed in key 1 under the key its name makes; the
      // state alone does not tell, since the last record of the deleted
      // chain carries 0 there as well.
      if (inside && IsamSuccess && out.record.State() == 0) {
        RecordRef r = ref;
        KeyString k = BuildKey(out.record, 1);
        LocateKeyEntry(fb_, 1, r, k, 0);
        if (!IsamSuccess && IsamError == kEntryNotFound) {
          inside = false;
          ClearIsamStatus();
        }
      }
      int16_t code = IsamSuccess ? 0 : IsamError;
      if (network_) UnlockFileBlock(fb_);
      if (code != 0) SetIsamError(code);
      if (IsamSuccess) {
        out.found = inside && out.record.State() == 0;
        return out;
      }
    }
    if (ClassifyIsamError() != 2 || !wait.PauseBeforeRetry()) {
      out.outcome = ClassifyIsamError() == 2 ? Outcome::kBusy : Outcome::kFailed;
      out.error = IsamError;
      return out;
    }
  }
}

Counts Catalogue::Count() {
  Counts out;
  LockWait wait;
  for (;;) {
    out.used = UsedRecords(fb_);
    if (IsamSuccess) out.deleted = DeletedRecords(fb_);
    if (IsamSuccess) return out;
    if (ClassifyIsamError() != 2 || !wait.PauseBeforeRetry()) {
      out.outcome = ClassifyIsamError() == 2 ? Outcome::kBusy : Outcome::kFailed;
      out.error = IsamError;
      return out;
    }
  }
}

}  // namespace qelmarn::web
