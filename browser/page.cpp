// The browse page: navigation with lock retries, the fill lock, slot handling,
// the fills, the scrolls and the rebuilds.
#include "browser/page.h"

#include "browser/settings.h"
#include "isam/lockwait.h"

namespace qelmarn {

namespace {

// At least one call, however LockRetries is set.
int RetryLimit() { return LockRetries > 0 ? LockRetries : 1; }

// How long a record read refused by another station's record lock is tried
// again before its row becomes a placeholder: a station reading the record
// holds the lock for the moment of one read, one editing it for long.
constexpr int32_t kRecordLockWaitMs = 50;

// Calls op again while its outcome is a conflict with another station
// (class 2), pausing between the calls with the backoff of a LockWait, up to
// LockRetries calls and while the wait has lasted less than limitMs (limit
// chooses it from the outcome). A conflict that outlasts the wait, or a wait
// the operator or a termination request gave up, leaves its class-2 outcome
// for the caller.
template <typename Op, typename Limit>
void RetryWithLimit(Op op, Limit limit) {
  LockWait wait;
  for (int calls = 1;; ++calls) {
    op();
    if (ClassifyIsamError() != 2 || calls >= RetryLimit() || !wait.PauseBeforeRetry(limit())) return;
  }
}

template <typename Op>
void WithLockRetries(Op op) {
  RetryWithLimit(op, [] { return kLongestLockWaitMs; });
}

// The locked-operation frame: with LockDuringFill on, the fileblock's read
// lock is taken around body, tried again while another station holds it (as
// the navigation does). A refusal that outlasts the retries gives up with
// failure without running the body: its class-2 code goes to the caller,
// who asks the operator, instead of every step of the body waiting for the
// same lock once more. When the body fails, its outcome (not that of the
// unlock after it) stays in IsamSuccess/IsamError for the caller to report.
template <typename Body>
int LockedOperation(BrowseWindow& w, int failure, int ok, Body body) {
  if (!LockDuringFill) return body();
  WithLockRetries([&] { ReadLockFileBlock(w.fileBlock); });
  if (!IsamSuccess) return failure;
  int result = body();
  bool bodySuccess = IsamSuccess;
  int16_t bodyError = IsamError;
  for (int calls = 1;; ++calls) {
    UnlockFileBlock(w.fileBlock);
    if (IsamSuccess || calls >= RetryLimit()) break;
  }
  if (result != ok) {
    IsamSuccess = bodySuccess;
    IsamError = bodyError;
  }
  return result;
}

bool InRange(const BrowseWindow& w, const KeyString& key) {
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
  row.key = KeyString();
  row.ref = kEmptyRow;
  row.text.Clear();
  w.entryRefs[i] = kEmptyRow;
}

void MoveRow(BrowseWindow& w, int to, int from) {
  w.rows[to] = w.rows[from];
  w.entryRefs[to] = w.entryRefs[from];
}

// Each navigation step below leaves its class; E is the work entry.
int Search(BrowseWindow& w, BrowseEntry& e) {
  NavSearch(w.fileBlock, w.keyNumber, e.ref, e.key);
  return ClassifyIsamError();
}
int Next(BrowseWindow& w, BrowseEntry& e) {
  NavNext(w.fileBlock, w.keyNumber, e.ref, e.key);
  return ClassifyIsamError();
}
int Previous(BrowseWindow& w, BrowseEntry& e) {
  NavPrevious(w.fileBlock, w.keyNumber, e.ref, e.key);
  return ClassifyIsamError();
}
int Locate(BrowseWindow& w, BrowseEntry& e, int direction) {
  NavLocate(w.fileBlock, w.keyNumber, e.ref, e.key, direction);
  return ClassifyIsamError();
}

int FillFromTopBody(BrowseWindow& w) {
  BrowseEntry e{w.lowKey, 0};
  int cls = Search(w, e);
  if (cls > 1) return 2;
  if (cls == 1 || !InRange(w, e.key)) return 1;
  for (int i = 1; i <= w.rowCount && InRange(w, e.key) && cls == 0; ++i) {
    SetRow(w, i, e);
    if (i + 1 <= w.rowCount) {
      cls = Next(w, e);
      if (cls > 1) return 2;
    }
  }
  return 0;
}

int FillFromBottomBody(BrowseWindow& w) {
  BrowseEntry e;
  e.key = w.highKey;
  while (e.key.len < kMaxKeyLength) e.key.ch[e.key.len++] = 0xFF;
  e.ref = 0x0FFFFFFF;
  int cls = Locate(w, e, -1);
  if (cls >= 2) return 2;
  if (cls == 1 || !InRange(w, e.key)) return 1;
  for (int i = 1; i <= w.rowCount && InRange(w, e.key) && cls == 0; ++i) {
    InsertRowAtTop(w, e);
    if (i + 1 <= w.rowCount) {
      cls = Previous(w, e);
      if (cls > 1) return 2;
    }
  }
  return 0;
}

int ScrollUpBody(BrowseWindow& w, int n, int& moved) {
  moved = 0;
  if (w.rows[1].ref == kEmptyRow) return 1;
  BrowseEntry e = w.EntryOf(1);
  int cls = Locate(w, e, 0);
  if (cls > 1) return 2;
  // Row 1's entry may have vanished: then the last entry before it.
  cls = cls == 1 ? Locate(w, e, -1) : Previous(w, e);
  if (cls == 1) {
    w.current = w.EntryOf(1);
    return RefillAround(w, 1);
  }
  if (cls > 1) return 2;
  int inserted = 0;
  for (int i = 1; i <= n && InRange(w, e.key) && cls == 0; ++i) {
    InsertRowAtTop(w, e);
    ++inserted;
    if (i + 1 <= n) {
      cls = Previous(w, e);
      if (cls > 1) {
        moved = inserted;
        return 2;
      }
    }
  }
  moved = inserted;
  return 0;
}

int ScrollDownBody(BrowseWindow& w, int n, int& moved) {
  moved = 0;
  int m = FilledRows(w);
  if (m == 0) return 1;
  BrowseEntry e = w.EntryOf(m);
  int cls = Locate(w, e, 0);
  if (cls > 1) return 2;
  // Found or not, the index position now rests on row m's entry or on the
  // entry before where it was: the next entry follows it.
  cls = Next(w, e);
  if (cls == 1) {
    w.current = w.EntryOf(m);
    return RefillAround(w, m);
  }
  if (cls > 1) return 2;
  int appended = 0;
  for (int i = 1; i <= n && InRange(w, e.key) && cls == 0; ++i) {
    AppendRow(w, e);
    ++appended;
    if (i + 1 <= n) {
      cls = Next(w, e);
      if (cls > 1) {
        moved = appended;
        return 2;
      }
    }
  }
  moved = appended;
  return 0;
}

int FillFromKeyBody(BrowseWindow& w, const KeyString& key, RecordRef ref) {
  BrowseEntry e{key, ref};
  int cls = Locate(w, e, -1);  // the entry itself or the last one before it
  if (cls > 1) return 2;
  if (cls == 1 || !InRange(w, e.key)) {
    cls = Next(w, e);
    if (cls > 1) return 2;
    if (cls == 1 || !InRange(w, e.key)) return 1;
  }
  for (int i = 1; i <= w.rowCount && InRange(w, e.key) && cls == 0; ++i) {
    SetRow(w, i, e);
    if (i + 1 <= w.rowCount) {
      cls = Next(w, e);
      if (cls > 1) return 2;
    }
  }
  // Near the end of the range the page is completed upwards.
  w.cursor = 1;
  int free = w.rowCount - FilledRows(w);
  if (free > 0) {
    int moved = 0;
    int r = ScrollUp(w, free, moved);
    if (r > 1) return 2;
    w.cursor = moved + 1;
  }
  return 0;
}

}  // namespace

bool KeyInRange(const KeyString& key, const KeyString& lowKey, const KeyString& highKey) {
  int lowLen = key.len < lowKey.len ? key.len : lowKey.len;
  if (CompareKeyBytes(key.ch, lowLen, lowKey.ch, lowKey.len) < 0) return false;
  int highLen = key.len < highKey.len ? key.len : highKey.len;
  return CompareKeyBytes(key.ch, highLen, highKey.ch, highKey.len) <= 0;
}

void NavSearch(FileBlock* fb, int keyNumber, RecordRef& ref, KeyString& key) {
  WithLockRetries([&] { FindKeyAtLeast(fb, keyNumber, ref, key); });
}
void NavNext(FileBlock* fb, int keyNumber, RecordRef& ref, KeyString& key) {
  WithLockRetries([&] { GetNextKey(fb, keyNumber, ref, key); });
}
void NavPrevious(FileBlock* fb, int keyNumber, RecordRef& ref, KeyString& key) {
  WithLockRetries([&] { GetPreviousKey(fb, keyNumber, ref, key); });
}
void NavLocate(FileBlock* fb, int keyNumber, RecordRef& ref, KeyString& key, int direction) {
  WithLockRetries([&] { LocateKeyEntry(fb, keyNumber, ref, key, direction); });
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

int FillFromTop(BrowseWindow& w) {
  return LockedOperation(w, 2, 0, [&] { return FillFromTopBody(w); });
}

int FillFromBottom(BrowseWindow& w) {
  return LockedOperation(w, 2, 0, [&] { return FillFromBottomBody(w); });
}

int FillFromKey(BrowseWindow& w, const KeyString& key, RecordRef ref) {
  // The key and reference may name the current entry, which the fill updates.
  BrowseEntry start{key, ref};
  return LockedOperation(w, 2, 0, [&] {
    // The scroll inside runs under this frame's lock, not one of its own.
    bool wasLocking = LockDuringFill;
    LockDuringFill = false;
    int r = FillFromKeyBody(w, start.key, start.ref);
    LockDuringFill = wasLocking;
    return r;
  });
}

int RefillAround(BrowseWindow& w, int a) {
  ClearPage(w);
  if (a < 1) a = 1;
  if (a > w.rowCount) a = w.rowCount;
  BrowseEntry e = w.current;
  int cls = Locate(w, e, +1);  // the entry itself or the next one
  if (cls > 1) return 2;
  if (cls == 0 && !InRange(w, e.key)) {
    e = w.current;
    cls = Locate(w, e, -1);
  } else if (cls == 1 && IsamError == kEndOfIndex) {
    // Nothing at or after the current entry: the last one before it.
    e = w.current;
    cls = Locate(w, e, -1);
  } else if (cls == 1) {
    cls = Next(w, e);
  }
  // An anchor outside the range, however it was found, means there is
  // nothing to show; a failure of the engine is a failure, not an empty list.
  if (cls > 1) return 2;
  if (cls == 1 || !InRange(w, e.key)) return 1;

  // Upwards from the anchor.
  int i = a;
  while (i >= 1 && InRange(w, e.key) && cls == 0) {
    SetRow(w, i, e);
    --i;
    if (i > 0) {
      cls = Previous(w, e);
      if (cls > 1) return 2;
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
    if (cls > 1) return 2;
    if (cls == 0) {
      cls = Next(w, e);
      if (cls > 1) return 2;
      for (int r = a + 1; r <= w.rowCount && InRange(w, e.key) && cls == 0; ++r) {
        SetRow(w, r, e);
        if (r + 1 <= w.rowCount) {
          cls = Next(w, e);
          if (cls > 1) return 2;
        }
      }
    }
  }
  w.cursor = a;
  return 0;
}

int ScrollUp(BrowseWindow& w, int n, int& moved) {
  moved = 0;
  return LockedOperation(w, 2, 0, [&] { return ScrollUpBody(w, n, moved); });
}

int ScrollDown(BrowseWindow& w, int n, int& moved) {
  moved = 0;
  return LockedOperation(w, 2, 0, [&] { return ScrollDownBody(w, n, moved); });
}

bool BuildRowTexts(BrowseWindow& w) {
  for (int i = 1; i <= w.rowCount; ++i) {
    BrowseRow& row = w.rows[i];
    if (row.ref == kEmptyRow) continue;
    if (row.ref != kPlaceholderRow) {
      // Another station reading the same record holds its 4-byte lock for
      // the moment of one read: like the navigation, the read is tried again
      // while the lock is refused, briefly, so that only a record held
      // locked becomes a placeholder (two stations refreshing at once would
      // otherwise show each other's reads as locked records until the next
      // refresh). A read lock refused (no fill lock around the reads) is a
      // wait like the navigation's, and one that outlasts it is the
      // caller's to report, not a locked record.
      RetryWithLimit([&] { GetRecord(w.fileBlock, row.ref, w.recordBuffer, w.recordSize, false); },
                     [] { return IsamError == kNetDosError ? kRecordLockWaitMs : kLongestLockWaitMs; });
      int cls = ClassifyIsamError();
      if (cls > 2) return false;
      if (cls == 2) {
        if (IsamError != kNetDosError) return false;
        row.ref = kPlaceholderRow;  // locked by another station
      }
    }
    if (w.builder) w.builder(row, w.keyNumber, w.recordBuffer);
  }
  return true;
}

bool ValidatePage(BrowseWindow& w) {
  return LockedOperation(w, 0, 1, [&] { return BuildRowTexts(w) ? 1 : 0; }) != 0;
}

void PaintRow(BrowseWindow& w, int i, bool highlighted) {
  if (w.painter) w.painter(w.rows[i], w.keyNumber, i, w.firstRow, highlighted, w.shift);
}

void PaintPage(BrowseWindow& w) {
  for (int i = 1; i <= w.rowCount; ++i) PaintRow(w, i, i == w.cursor);
}

int RebuildAt(BrowseWindow& w, int a) {
  int r = LockedOperation(w, 2, 0, [&] { return RefillAround(w, a); });
  if (r != 0) return r;
  if (!ValidatePage(w)) return 2;
  PaintPage(w);
  return 0;
}

int RefillKeepingRow(BrowseWindow& w, bool keep) {
  int old = w.cursor;
  ClearPage(w);
  BrowseEntry entry = w.current;
  int r = FillFromKey(w, entry.key, entry.ref);
  if (r != 0) return r;
  if (keep && w.cursor < old) {
    // Entries above come back until the entry sits on its former row, as far
    // as there are any. When there are none the scroll re-reads the page from
    // row 1 down; the entry and the cursor stay where the fill put them.
    int cursor = w.cursor;
    BrowseEntry current = w.current;
    int moved = 0;
    r = ScrollUp(w, old - cursor, moved);
    if (r != 0) return r;
    w.cursor = cursor + moved;
    w.current = current;
  }
  if (!ValidatePage(w)) return 2;
  PaintPage(w);
  return 0;
}

}  // namespace qelmarn
