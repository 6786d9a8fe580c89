// The browse page: up to 20 consecutive index entries of one key of a
// fileblock, restricted to a key range, and every operation that fills,
// scrolls and rebuilds it. The page walks the index only through the four
// navigation procedures below, and never keeps an index position between two
// operations: each operation starts again from the keys and references kept in
// its rows (or in the current entry) and re-locates them, so entries that
// other stations add, delete or lock in between are absorbed at the next
// operation.
//
// Rows are turned into screen lines by two procedures of the caller: the row
// builder (a row's text from the record just read) and the row painter.
//
// Page operations return a PageResult: done, nothing to show (no entry in the
// range where one was needed), or failed (IsamError tells which: a locked
// class when another station held what was needed for longer than the
// retries wait, or the wait was given up). Nothing is allocated: the rows
// live in a fixed array of the window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "isam/isam.h"
#include "isam/keystring.h"

namespace qelmarn::browse {

constexpr int kMaxRowText = 128;
constexpr int kBrowseSlots = 20;
constexpr int kMinBrowseRows = 4;

enum class PageResult {
  kDone,     // the page holds what was asked
  kNothing,  // no entry in the range where one was needed
  kFailed,   // the engine failed; IsamError tells why
};

// A row text: a length byte and at most 128 characters (code page 437).
struct RowText {
  uint8_t len = 0;
  char ch[kMaxRowText] = {};

  void Set(std::string_view s) {
    len = static_cast<uint8_t>(s.size() > kMaxRowText ? kMaxRowText : s.size());
    if (len) std::memcpy(ch, s.data(), len);
  }
  void Clear() { len = 0; }
  std::string_view View() const { return {ch, len}; }
};

// One list row as the caller's procedures see it.
//   ref  0: empty slot; -1: placeholder for an entry whose record another
//   station holds locked; otherwise the entry's data record.
constexpr isam::RecordRef kEmptyRow = 0;
constexpr isam::RecordRef kPlaceholderRow = -1;
struct BrowseRow {
  isam::KeyString key;
  isam::RecordRef ref = kEmptyRow;
  RowText text;
};

// Builds row.text from the record just read into recordBuffer; for a
// placeholder row (ref -1) it is called without a fresh record.
using RowBuilder = void (*)(BrowseRow& row, int keyNumber, void* recordBuffer);
// Paints row rowIndex (1..rowCount) on screen row firstScreenRow + rowIndex - 1,
// starting at text column shift + 1; it may clamp shift.
using RowPainter = void (*)(BrowseRow& row, int keyNumber, int rowIndex, int firstScreenRow,
                            bool highlighted, uint16_t& shift);

// An index entry: what the navigation procedures move along the key.
struct BrowseEntry {
  isam::KeyString key;
  isam::RecordRef ref = 0;
};

// Everything one browse call works on: the fileblock and key, the range, the
// window's size and place, the current entry, the caller's record buffer and
// procedures, and the page itself.
struct BrowseWindow {
  isam::FileBlock* fileBlock = nullptr;
  int keyNumber = 1;
  isam::KeyString lowKey;
  isam::KeyString highKey;
  int firstRow = 1;
  int rowCount = kBrowseSlots;  // 4..20
  uint16_t shift = 0;
  uint8_t* recordBuffer = nullptr;
  size_t recordSize = 0;
  BrowseEntry current;  // the current entry
  RowBuilder builder = nullptr;
  RowPainter painter = nullptr;

  // Slots 1..20 (index 0 unused). The filled rows are always 1..n without
  // gaps, in index order; every other slot is empty.
  BrowseRow rows[kBrowseSlots + 1];
  // The index reference of each row's entry. It equals rows[i].ref except
  // for a placeholder row, which shows -1 to the caller but must still be
  // found again in the index.
  isam::RecordRef entryRefs[kBrowseSlots + 1] = {};
  int cursor = 1;  // 1..rowCount

  BrowseRow& Row(int i) { return rows[i]; }
  BrowseEntry EntryOf(int i) const { return {rows[i].key, entryRefs[i]}; }
};

// KeyInRange: the key's first length(lowKey) characters compare >= lowKey and
// its first length(highKey) characters <= highKey. "" and the single byte 255
// admit every key.
bool KeyInRange(const isam::KeyString& key, const isam::KeyString& lowKey, const isam::KeyString& highKey);

// The navigation procedures: the engine's key operations, called again while
// the outcome is a lock conflict (IsamClass::kLocked), with a pause between the calls
// that grows from 8 to 512 ms, up to LockRetries calls in all and for at
// most about 3 seconds (kLongestLockWaitMs): a conflict that outlasts that
// leaves its locked code, which fails the page operation.
void NavSearch(isam::FileBlock* fb, int keyNumber, isam::RecordRef& ref, isam::KeyString& key);
void NavNext(isam::FileBlock* fb, int keyNumber, isam::RecordRef& ref, isam::KeyString& key);
void NavPrevious(isam::FileBlock* fb, int keyNumber, isam::RecordRef& ref, isam::KeyString& key);
void NavLocate(isam::FileBlock* fb, int keyNumber, isam::RecordRef& ref, isam::KeyString& key, int direction);

// Slot handling.
void ClearPage(BrowseWindow& w);
int FilledRows(const BrowseWindow& w);
void AppendRow(BrowseWindow& w, const BrowseEntry& e);
void InsertRowAtTop(BrowseWindow& w, const BrowseEntry& e);

// Fills of an empty page (the three fills run under the fill lock when
// LockDuringFill is on).
PageResult FillFromTop(BrowseWindow& w);
PageResult FillFromBottom(BrowseWindow& w);
PageResult FillFromKey(BrowseWindow& w, const isam::KeyString& key, isam::RecordRef ref);
// The current entry (or the one that took its place) goes to row a.
PageResult RefillAround(BrowseWindow& w, int a);

// Up to n entries above row 1 / below the last filled row; moved receives the
// number of rows that came in.
PageResult ScrollUp(BrowseWindow& w, int n, int& moved);
PageResult ScrollDown(BrowseWindow& w, int n, int& moved);

// After a record read of ref that failed: whether it ended short because
// ref lies beyond the slots of a shared fileblock's data file, that is,
// another station cut the record off (rewrote the catalogue shorter) since
// ref was read from the index. The read's outcome stays as it was, unless
// the look at the data file's length meets a lock conflict: false then, with
// that conflict's outcome in its place (trying again can tell).
bool RecordCutOffElsewhere(isam::FileBlock* fb, isam::RecordRef ref);

// Reads every filled row's record and has the builder make its text; a record
// locked by another station makes the row a placeholder. False on a failure.
bool BuildRowTexts(BrowseWindow& w);
// BuildRowTexts under the fill lock.
bool ValidatePage(BrowseWindow& w);
void PaintPage(BrowseWindow& w);
void PaintRow(BrowseWindow& w, int i, bool highlighted);

// The two complete rebuilds of the browse loop: the page's entries and
// their records under one fill lock (one read lock taken and given back for
// the whole rebuild when LockDuringFill is on), then the page painted.
PageResult RebuildAt(BrowseWindow& w, int a);
PageResult RefillKeepingRow(BrowseWindow& w, bool keep);

}  // namespace qelmarn::browse
