// The browse page: navigation with lock retries, the fill lock, slot handling,
// the fills, the scrolls and the rebuilds.
#include "browser/page.h"

#include <cstring>
#include <vector>

#include "browser/settings.h"
#include "isam/lockwait.h"

namespace qelmarn::browse {

namespace {

// At least one call, however LockRetries is set.
int RetryLimit() { return LockRetries > 0 ? LockRetries : 1; }

// How long a record read refused by another station's record lock is tried
// again before its row becomes a placeholder: a station reading the record
// holds the lock for the moment of one read, one editing it for long.
constexpr int32_t kRecordLockWaitMs = 50;

// Calls op again while its outcome is a conflict with another station
// (a locked class), pausing between the calls with the backoff of a LockWait, up to
// LockRetries calls and while the wait has lasted less than limitMs (limit
// chooses it from the outcome). A conflict that outlasts the wait, or a wait
// the operator or a termination request gave up, leaves its locked outcome
// for the caller.
template <typename Op, typename Limit>
void RetryWithLimit(Op op, Limit limit) {
  isam::LockWait wait;
  for (int calls = 1;; ++calls) {
    op();
    if (isam::ClassifyIsamError() != isam::IsamClass::kLocked || calls >= RetryLimit() || !wait.PauseBeforeRetry(limit())) return;
  }
}

template <typename Op>
void WithLockRetries(Op op) {
  RetryWithLimit(op, [] { return isam::kLongestLockWaitMs; });
}

// The locked-operation frame: with LockDuringFill on, the fileblock's read
// lock is taken around body, tried again while another station holds it (as
// the navigation does). A refusal that outlasts the retries gives up with
// failure without running the body: its locked code goes to the caller,
// who asks the operator, instead of every step of the body waiting for the
// same lock once more. When the body fails, its outcome (not that of the
// unlock after it) stays in IsamSuccess/IsamError for the caller to report.
// Set while a frame holds the read lock: the frames inside it run their
// bodies under that lock, taking and giving back none of their own.
bool frameHeld = false;

template <typename Body>
PageResult LockedOperation(BrowseWindow& w, Body body) {
  if (!LockDuringFill || frameHeld) return body();
  WithLockRetries([&] { isam::ReadLockFileBlock(w.fileBlock); });
  if (!isam::IsamSuccess) return PageResult::kFailed;
  frameHeld = true;
  PageResult result = body();
  frameHeld = false;
  isam::IsamStatusGuard keep;
  for (int calls = 1;; ++calls) {
    isam::UnlockFileBlock(w.fileBlock);
    if (isam::IsamSuccess || calls >= RetryLimit()) break;
  }
  // After a body that did its work, a refused unlock is the failure to report.
  if (result == PageResult::kDone) keep.Dismiss();
  return result;
}

bool InRange(const BrowseWindow& w, const isam::KeyString& key) {
  return KeyInRange(key, w.lowKey, w.highKey);
}

void SetRow(BrowseWindow& w, int i, const BrowseEntry& e) {
  BrowseRow& row = w.rows[i];
  row.key = e.key;
  row.ref = e.ref;
  row.text.Clear();
  w.entryRefs[i] = e.ref;
}

void EmptyRow(BrowseWindow& w, int i) {
  BrowseRow& row = w.rows[i];
  row.key = isam::KeyString();
  row.ref = kEmptyRow;
  row.text.Clear();
  w.entryRefs[i] = kEmptyRow;
}

void MoveRow(BrowseWindow& w, int to, int from) {
  w.rows[to] = w.rows[from];
  w.entryRefs[to] = w.entryRefs[from];
}

// A navigation step fails the page operation when its class is worse than
// nothing there.
bool EngineFailed(isam::IsamClass c) { return c > isam::IsamClass::kNotFound; }

// Each navigation step below leaves its class; e is the work entry.
isam::IsamClass Search(BrowseWindow& w, BrowseEntry& e) {
  NavSearch(w.fileBlock, w.keyNumber, e.ref, e.key);
  return isam::ClassifyIsamError();
}
isam::IsamClass Next(BrowseWindow& w, BrowseEntry& e) {
  NavNext(w.fileBlock, w.keyNumber, e.ref, e.key);
  return isam::ClassifyIsamError();
}
isam::IsamClass Previous(BrowseWindow& w, BrowseEntry& e) {
  NavPrevious(w.fileBlock, w.keyNumber, e.ref, e.key);
  return isam::ClassifyIsamError();
}
isam::IsamClass Locate(BrowseWindow& w, BrowseEntry& e, int direction) {
  NavLocate(w.fileBlock, w.keyNumber, e.ref, e.key, direction);
  return isam::ClassifyIsamError();
}

PageResult FillFromTopBody(BrowseWindow& w) {
  BrowseEntry e{w.lowKey, 0};
  isam::IsamClass cls = Search(w, e);
  if (EngineFailed(cls)) return PageResult::kFailed;
  if (cls == isam::IsamClass::kNotFound || !InRange(w, e.key)) return PageResult::kNothing;
  for (int i = 1; i <= w.rowCount && InRange(w, e.key) && cls == isam::IsamClass::kSuccess; ++i) {
    SetRow(w, i, e);
    if (i + 1 <= w.rowCount) {
      cls = Next(w, e);
      if (EngineFailed(cls)) return PageResult::kFailed;
    }
  }
  return PageResult::kDone;
}

PageResult FillFromBottomBody(BrowseWindow& w) {
  BrowseEntry e;
  e.key = w.highKey;
  while (e.key.len < isam::kMaxKeyLength) e.key.ch[e.key.len++] = 0xFF;
  e.ref = 0x0FFFFFFF;
  isam::IsamClass cls = Locate(w, e, -1);
  if (EngineFailed(cls)) return PageResult::kFailed;
  if (cls == isam::IsamClass::kNotFound || !InRange(w, e.key)) return PageResult::kNothing;
  for (int i = 1; i <= w.rowCount && InRange(w, e.key) && cls == isam::IsamClass::kSuccess; ++i) {
    InsertRowAtTop(w, e);
    if (i + 1 <= w.rowCount) {
      cls = Previous(w, e);
      if (EngineFailed(cls)) return PageResult::kFailed;
    }
  }
  return PageResult::kDone;
}

PageResult ScrollUpBody(BrowseWindow& w, int n, int& moved) {
  moved = 0;
  if (w.rows[1].ref == kEmptyRow) return PageResult::kNothing;
  BrowseEntry e = w.EntryOf(1);
  isam::IsamClass cls = Locate(w, e, 0);
  if (EngineFailed(cls)) return PageResult::kFailed;
  // Row 1's entry may have vanished: then the last entry before it.
  cls = cls == isam::IsamClass::kNotFound ? Locate(w, e, -1) : Previous(w, e);
  if (cls == isam::IsamClass::kNotFound) {
    w.current = w.EntryOf(1);
    return RefillAround(w, 1);
  }
  if (EngineFailed(cls)) return PageResult::kFailed;
  int inserted = 0;
  for (int i = 1; i <= n && InRange(w, e.key) && cls == isam::IsamClass::kSuccess; ++i) {
    InsertRowAtTop(w, e);
    ++inserted;
    if (i + 1 <= n) {
      cls = Previous(w, e);
      if (EngineFailed(cls)) {
        moved = inserted;
        return PageResult::kFailed;
      }
    }
  }
  moved = inserted;
  return PageResult::kDone;
}

PageResult ScrollDownBody(BrowseWindow& w, int n, int& moved) {
  moved = 0;
  int m = FilledRows(w);
  if (m == 0) return PageResult::kNothing;
  BrowseEntry e = w.EntryOf(m);
  isam::IsamClass cls = Locate(w, e, 0);
  if (EngineFailed(cls)) return PageResult::kFailed;
  // Found or not, the index position now rests on row m's entry or on the
  // entry before where it was: the next entry follows it.
  cls = Next(w, e);
  if (cls == isam::IsamClass::kNotFound) {
    w.current = w.EntryOf(m);
    return RefillAround(w, m);
  }
  if (EngineFailed(cls)) return PageResult::kFailed;
  int appended = 0;
  for (int i = 1; i <= n && InRange(w, e.key) && cls == isam::IsamClass::kSuccess; ++i) {
    AppendRow(w, e);
    ++appended;
    if (i + 1 <= n) {
      cls = Next(w, e);
      if (EngineFailed(cls)) {
        moved = appended;
        return PageResult::kFailed;
      }
    }
  }
  moved = appended;
  return PageResult::kDone;
}

PageResult FillFromKeyBody(BrowseWindow& w, const isam::KeyString& key, isam::RecordRef ref) {
  BrowseEntry e{key, ref};
  isam::IsamClass cls = Locate(w, e, -1);  // the entry itself or the last one before it
  if (EngineFailed(cls)) return PageResult::kFailed;
  if (cls == isam::IsamClass::kNotFound || !InRange(w, e.key)) {
    cls = Next(w, e);
    if (EngineFailed(cls)) return PageResult::kFailed;
    if (cls == isam::IsamClass::kNotFound || !InRange(w, e.key)) return PageResult::kNothing;
  }
  for (int i = 1; i <= w.rowCount && InRange(w, e.key) && cls == isam::IsamClass::kSuccess; ++i) {
    SetRow(w, i, e);
    if (i + 1 <= w.rowCount) {
      cls = Next(w, e);
      if (EngineFailed(cls)) return PageResult::kFailed;
    }
  }
  // Near the end of the range the page is completed upwards.
  w.cursor = 1;
  int free = w.rowCount - FilledRows(w);
  if (free > 0) {
    // Under the lock of the fill that called this body, not one of its own.
    int moved = 0;
    if (ScrollUpBody(w, free, moved) == PageResult::kFailed) return PageResult::kFailed;
    w.cursor = moved + 1;
  }
  return PageResult::kDone;
}

}  // namespace

bool KeyInRange(const isam::KeyString& key, const isam::KeyString& lowKey, const isam::KeyString& highKey) {
  int lowLen = key.len < lowKey.len ? key.len : lowKey.len;
  if (isam::CompareKeyBytes(key.ch, lowLen, lowKey.ch, lowKey.len) < 0) return false;
  int highLen = key.len < highKey.len ? key.len : highKey.len;
  return isam::CompareKeyBytes(key.ch, highLen, highKey.ch, highKey.len) <= 0;
}

void NavSearch(isam::FileBlock* fb, int keyNumber, isam::RecordRef& ref, isam::KeyString& key) {
  WithLockRetries([&] { isam::FindKeyAtLeast(fb, keyNumber, ref, key); });
}
void NavNext(isam::FileBlock* fb, int keyNumber, isam::RecordRef& ref, isam::KeyString& key) {
  WithLockRetries([&] { isam::GetNextKey(fb, keyNumber, ref, key); });
}
void NavPrevious(isam::FileBlock* fb, int keyNumber, isam::RecordRef& ref, isam::KeyString& key) {
  WithLockRetries([&] { isam::GetPreviousKey(fb, keyNumber, ref, key); });
}
void NavLocate(isam::FileBlock* fb, int keyNumber, isam::RecordRef& ref, isam::KeyString& key, int direction) {
  WithLockRetries([&] { isam::LocateKeyEntry(fb, keyNumber, ref, key, direction); });
}

void ClearPage(BrowseWindow& w) {
  for (int i = 1; i <= kBrowseSlots; ++i) EmptyRow(w, i);
}

int FilledRows(const BrowseWindow& w) {
  for (int i = kBrowseSlots; i >= 1; --i)
    if (w.rows[i].ref != kEmptyRow) return i;
  return 0;
}

void AppendRow(BrowseWindow& w, const BrowseEntry& e) {
  int n = FilledRows(w);
  if (n < w.rowCount) {
    SetRow(w, n + 1, e);
    return;
  }
  for (int i = 2; i <= w.rowCount; ++i) MoveRow(w, i - 1, i);
  SetRow(w, w.rowCount, e);
}

void InsertRowAtTop(BrowseWindow& w, const BrowseEntry& e) {
  for (int i = w.rowCount; i >= 2; --i) MoveRow(w, i, i - 1);
  SetRow(w, 1, e);
}

PageResult FillFromTop(BrowseWindow& w) {
  return LockedOperation(w, [&] { return FillFromTopBody(w); });
}

PageResult FillFromBottom(BrowseWindow& w) {
  return LockedOperation(w, [&] { return FillFromBottomBody(w); });
}

PageResult FillFromKey(BrowseWindow& w, const isam::KeyString& key, isam::RecordRef ref) {
  // The key and reference may name the current entry, which the fill updates.
  BrowseEntry start{key, ref};
  return LockedOperation(w, [&] { return FillFromKeyBody(w, start.key, start.ref); });
}

PageResult RefillAround(BrowseWindow& w, int a) {
  ClearPage(w);
  if (a < 1) a = 1;
  if (a > w.rowCount) a = w.rowCount;
  BrowseEntry e = w.current;
  isam::IsamClass cls = Locate(w, e, +1);  // the entry itself or the next one
  if (EngineFailed(cls)) return PageResult::kFailed;
  if (cls == isam::IsamClass::kSuccess && !InRange(w, e.key)) {
    e = w.current;
    cls = Locate(w, e, -1);
  } else if (cls == isam::IsamClass::kNotFound && isam::IsamError == isam::kEndOfIndex) {
    // Nothing at or after the current entry: the last one before it.
    e = w.current;
    cls = Locate(w, e, -1);
  } else if (cls == isam::IsamClass::kNotFound) {
    cls = Next(w, e);
  }
  // An anchor outside the range, however it was found, means there is
  // nothing to show; a failure of the engine is a failure, not an empty list.
  if (EngineFailed(cls)) return PageResult::kFailed;
  if (cls == isam::IsamClass::kNotFound || !InRange(w, e.key)) return PageResult::kNothing;

  // Upwards from the anchor.
  int i = a;
  while (i >= 1 && InRange(w, e.key) && cls == isam::IsamClass::kSuccess) {
    SetRow(w, i, e);
    --i;
    if (i > 0) {
      cls = Previous(w, e);
      if (EngineFailed(cls)) return PageResult::kFailed;
    }
  }
  // Fewer entries above the anchor than rows: the page starts with the first
  // entry of the range and the anchor sits higher.
  if (i > 0) {
    for (int r = i + 1; r <= a; ++r) MoveRow(w, r - i, r);
    for (int r = a - i + 1; r <= a; ++r) EmptyRow(w, r);
    a -= i;
    if (a == 0) a = 1;
  }
  // Downwards, on the current entry itself: it now names the entry placed,
  // or the one after a vanished one.
  if (a < w.rowCount) {
    cls = Locate(w, w.current, +1);
    if (EngineFailed(cls)) return PageResult::kFailed;
    if (cls == isam::IsamClass::kSuccess) {
      cls = Next(w, e);
      if (EngineFailed(cls)) return PageResult::kFailed;
      for (int r = a + 1; r <= w.rowCount && InRange(w, e.key) && cls == isam::IsamClass::kSuccess; ++r) {
        SetRow(w, r, e);
        if (r + 1 <= w.rowCount) {
          cls = Next(w, e);
          if (EngineFailed(cls)) return PageResult::kFailed;
        }
      }
    }
  }
  w.cursor = a;
  return PageResult::kDone;
}

PageResult ScrollUp(BrowseWindow& w, int n, int& moved) {
  moved = 0;
  return LockedOperation(w, [&] { return ScrollUpBody(w, n, moved); });
}

PageResult ScrollDown(BrowseWindow& w, int n, int& moved) {
  moved = 0;
  return LockedOperation(w, [&] { return ScrollDownBody(w, n, moved); });
}

bool RecordCutOffElsewhere(isam::FileBlock* fb, isam::RecordRef ref) {
  if (isam::IsamSuccess || isam::IsamError != isam::kShortRead) return false;
  // The checks clear the outcome: the short read is put back after them.
  isam::IsamStatusGuard keep;
  // Only a shared fileblock changes under its reader. The header in memory
  // is the one the read lock last took in; a short read inside its slots is
  // a data file shorter than its header: damage, not a change elsewhere.
  if (!isam::IsNetFileBlock(fb)) return false;
  // A look held up by another station tells nothing yet: its conflict
  // stands instead of the short read, so that the caller waits and tries
  // again as after any conflict (and does not report damage).
  auto heldUp = [&] {
    if (isam::ClassifyIsamError() == isam::IsamClass::kLocked) keep.Dismiss();
    return false;
  };
  const int32_t used = isam::UsedRecords(fb);
  if (!isam::IsamSuccess) return heldUp();
  const int32_t deleted = isam::DeletedRecords(fb);
  if (!isam::IsamSuccess) return heldUp();
  return ref > used + deleted;
}

namespace {

enum class RowsBuilt { kAll, kStale, kFailed };

RowsBuilt BuildRows(BrowseWindow& w) {
  // The rows' records are first read together (on a shared fileblock each
  // under its record lock; a file server gets them in a round trip or two).
  // A row whose record was not read whole that way is read alone below, as
  // ever, which tells what happened.
  isam::RecordRef refs[kBrowseSlots + 1];
  int rowOf[kBrowseSlots + 1];
  size_t wanted = 0;
  for (int i = 1; i <= w.rowCount; ++i) {
    if (w.rows[i].ref == kEmptyRow || w.rows[i].ref == kPlaceholderRow) continue;
    refs[wanted] = w.rows[i].ref;
    rowOf[wanted++] = i;
  }
  std::vector<uint8_t> records(wanted * w.recordSize);
  bool read[kBrowseSlots + 1] = {};
  isam::GetRecords(w.fileBlock, refs, wanted, records.data(), w.recordSize, read);
  // The read lock or the file layer failed as a whole (a file server that
  // does not answer, its wait given up): what each row's own read would meet
  // first, and end with. A conflict with another station is waited out
  // below, row by row.
  const isam::IsamClass batch = isam::ClassifyIsamError();
  if (batch > isam::IsamClass::kLocked || (batch == isam::IsamClass::kLocked && isam::IsamError != isam::kNetDosError))
    return RowsBuilt::kFailed;
  const uint8_t* readAlready[kBrowseSlots + 1] = {};
  for (size_t k = 0; k < wanted; ++k)
    if (read[k]) readAlready[rowOf[k]] = records.data() + k * w.recordSize;

  for (int i = 1; i <= w.rowCount; ++i) {
    BrowseRow& row = w.rows[i];
    if (row.ref == kEmptyRow) continue;
    if (readAlready[i]) {
      std::memcpy(w.recordBuffer, readAlready[i], w.recordSize);
    } else if (row.ref != kPlaceholderRow) {
      // Another station reading the same record holds its 4-byte lock for
      // the moment of one read: like the navigation, the read is tried again
      // while the lock is refused, briefly, so that only a record held
      // locked becomes a placeholder (two stations refreshing at once would
      // otherwise show each other's reads as locked records until the next
      // refresh). A read lock refused (no fill lock around the reads) is a
      // wait like the navigation's, and one that outlasts it is the
      // caller's to report, not a locked record.
      RetryWithLimit([&] { isam::GetRecord(w.fileBlock, row.ref, w.recordBuffer, w.recordSize, false); },
                     [] { return isam::IsamError == isam::kNetDosError ? kRecordLockWaitMs : isam::kLongestLockWaitMs; });
      if (RecordCutOffElsewhere(w.fileBlock, row.ref)) return RowsBuilt::kStale;
      isam::IsamClass cls = isam::ClassifyIsamError();
      if (cls > isam::IsamClass::kLocked) return RowsBuilt::kFailed;
      if (cls == isam::IsamClass::kLocked) {
        if (isam::IsamError != isam::kNetDosError) return RowsBuilt::kFailed;
        row.ref = kPlaceholderRow;  // locked by another station
      }
    }
    if (w.builder) w.builder(row, w.keyNumber, w.recordBuffer);
  }
  return RowsBuilt::kAll;
}

}  // namespace

bool BuildRowTexts(BrowseWindow& w) { return BuildRows(w) == RowsBuilt::kAll; }

bool ValidatePage(BrowseWindow& w) {
  return LockedOperation(w, [&] {
           RowsBuilt built = BuildRows(w);
           if (built != RowsBuilt::kStale) return built == RowsBuilt::kAll ? PageResult::kDone : PageResult::kFailed;
           // Rows kept from an earlier page (or filled before this lock)
           // name records that another station has since cut off the data
           // file: the page is read again from the index around the cursor
           // row, in the state this lock holds, and built once more. Stale
           // again is no passing state.
           w.current = w.EntryOf(w.cursor);
           if (RefillAround(w, w.cursor) == PageResult::kFailed) return PageResult::kFailed;
           return BuildRows(w) == RowsBuilt::kAll ? PageResult::kDone : PageResult::kFailed;
         }) == PageResult::kDone;
}

void PaintRow(BrowseWindow& w, int i, bool highlighted) {
  if (w.painter) w.painter(w.rows[i], w.keyNumber, i, w.firstRow, highlighted, w.shift);
}

void PaintPage(BrowseWindow& w) {
  for (int i = 1; i <= w.rowCount; ++i) PaintRow(w, i, i == w.cursor);
}

PageResult RebuildAt(BrowseWindow& w, int a) {
  // The entries and their records under one read lock: a file server then
  // sees one lock and one unlock for the page instead of two of each.
  PageResult r = LockedOperation(w, [&] {
    PageResult filled = RefillAround(w, a);
    if (filled != PageResult::kDone) return filled;
    return ValidatePage(w) ? PageResult::kDone : PageResult::kFailed;
  });
  if (r != PageResult::kDone) return r;
  PaintPage(w);
  return PageResult::kDone;
}

namespace {

PageResult RefillKeepingRowBody(BrowseWindow& w, bool keep) {
  int old = w.cursor;
  ClearPage(w);
  BrowseEntry entry = w.current;
  PageResult r = FillFromKey(w, entry.key, entry.ref);
  if (r != PageResult::kDone) return r;
  if (keep && w.cursor < old) {
    // Entries above come back until the entry sits on its former row, as far
    // as there are any. When there are none the scroll re-reads the page from
    // row 1 down; the entry and the cursor stay where the fill put them.
    int cursor = w.cursor;
    BrowseEntry current = w.current;
    int moved = 0;
    r = ScrollUp(w, old - cursor, moved);
    if (r != PageResult::kDone) return r;
    w.cursor = cursor + moved;
    w.current = current;
  }
  return ValidatePage(w) ? PageResult::kDone : PageResult::kFailed;
}

}  // namespace

PageResult RefillKeepingRow(BrowseWindow& w, bool keep) {
  // The fill, the scroll that keeps the row and the records' reads under one
  // read lock, as RebuildAt does.
  PageResult r = LockedOperation(w, [&] { return RefillKeepingRowBody(w, keep); });
  if (r != PageResult::kDone) return r;
  PaintPage(w);
  return PageResult::kDone;
}

}  // namespace qelmarn::browse
