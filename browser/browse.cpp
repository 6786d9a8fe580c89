// The browse loop and the idle hook.
#include "browser/browse.h"

#include <algorithm>

#include "browser/settings.h"
#include "isam/bytes.h"
#include "platform/base/clock.h"
#include "platform/console/keyboard.h"
#include "platform/console/screen.h"
#include "platform/base/signals.h"

namespace qelmarn::browse {

namespace {

constexpr uint16_t kShiftWrap = 32000;
constexpr uint16_t kShiftFarRight = 32767;

// What Browse puts back on every way out, and the caller's variables it
// hands back: the current entry and the shift.
class BrowseExit {
 public:
  BrowseExit(BrowseWindow& w, uint16_t& shift, isam::RecordRef& currentRef, isam::KeyString& currentKey)
      : w_(w), shift_(shift), currentRef_(currentRef), currentKey_(currentKey) {
    attr_ = platform::CurrentAttr();
    cursorShape_ = platform::GetCursorShape();
    platform::SetCursorShape(platform::kCursorHidden);
    resync_ = isam::GetKeyResync(w.fileBlock, w.keyNumber);
    // A lost index position is found again from the key and reference given.
    isam::SetKeyResync(w.fileBlock, w.keyNumber, true);
  }
  ~BrowseExit() {
    currentRef_ = w_.current.ref;
    currentKey_ = w_.current.key;
    shift_ = w_.shift;
    {
      isam::IsamStatusGuard keep;  // the browse's outcome, not that of the resync setting
      isam::SetKeyResync(w_.fileBlock, w_.keyNumber, resync_);
    }
    platform::SetCursorShape(cursorShape_);
    platform::SetCurrentAttr(attr_);
  }
  BrowseExit(const BrowseExit&) = delete;
  BrowseExit& operator=(const BrowseExit&) = delete;

 private:
  BrowseWindow& w_;
  uint16_t& shift_;
  isam::RecordRef& currentRef_;
  isam::KeyString& currentKey_;
  uint8_t attr_ = 0;
  uint16_t cursorShape_ = 0;
  bool resync_ = true;
};

bool IsCallerCommand(BrowseCommand c) {
  return c >= BrowseCmd::CallerCommand0 && c <= BrowseCmd::CallerCommand9;
}

// The record state: the first 32-bit field, 0 while the record is in use.
int32_t RecordState(const BrowseWindow& w) {
  uint8_t b[4] = {};
  std::copy_n(w.recordBuffer, std::min<size_t>(w.recordSize, 4), b);
  return isam::Get32(b);
}

BrowseCommand NextCommand(BrowseWindow& w) {
  if (IdleHook && isam::IsNetFileBlock(w.fileBlock) && IdleHook(w.fileBlock, w.keyNumber))
    return BrowseCmd::Refresh;
  uint16_t lastKey = 0;
  KeyReaderProc reader = KeyReader ? KeyReader : platform::ReadKeyWord;
  return ReadBrowseCommand(BrowseKeyTable, kBrowseKeyTableSize, reader, lastKey);
}

// A page operation that did not complete ends the browse with its result.
int BrowseResultOf(PageResult r) {
  switch (r) {
    case PageResult::kDone: return kBrowseCommand;
    case PageResult::kNothing: return kBrowseEmpty;
    case PageResult::kFailed: break;
  }
  return kBrowseFailed;
}

// The loop; currentRow and command are the caller's variables. pending
// receives the command in progress, for the caller to hand back on a failure.
int BrowseLoop(BrowseWindow& w, int16_t& currentRow, BrowseCommand& command, BrowseCommand& pending) {
  // Set-up.
  if (currentRow < 0 || currentRow > w.rowCount) currentRow = 0;
  if (!KeyInRange(w.current.key, w.lowKey, w.highKey)) {
    w.current.key = isam::CompareKeys(w.current.key, w.lowKey) < 0 ? w.lowKey : w.highKey;
    currentRow = 0;
  }
  int step = (ScrollStep != 0 && ScrollStep <= w.rowCount) ? ScrollStep : w.rowCount / 2;
  PageResult r;
  if (currentRow == 0) {
    w.cursor = 1;
    r = RefillKeepingRow(w, false);
  } else {
    w.cursor = currentRow;
    r = RebuildAt(w, currentRow);
  }
  if (r != PageResult::kDone) return BrowseResultOf(r);
  PaintRow(w, w.cursor, false);
  pending = command;

  for (;;) {
    currentRow = static_cast<int16_t>(w.cursor);
    if (pending == BrowseCmd::ShiftFarRight || pending == BrowseCmd::ShiftFarLeft) {
      w.shift = pending == BrowseCmd::ShiftFarRight ? kShiftFarRight : 0;
      w.current = w.EntryOf(w.cursor);
      pending = BrowseCmd::Rebuild;
    }

    int moved = 0;
    switch (pending) {
      case BrowseCmd::FirstPage:
        w.cursor = 1;
        ClearPage(w);
        if ((r = FillFromTop(w)) != PageResult::kDone) return BrowseResultOf(r);
        if (!ValidatePage(w)) return kBrowseFailed;
        PaintPage(w);
        break;
      case BrowseCmd::LastPage: {
        int before = FilledRows(w);
        ClearPage(w);
        if ((r = FillFromBottom(w)) != PageResult::kDone) return BrowseResultOf(r);
        w.cursor = std::max(1, std::min(before, FilledRows(w)));
        if (!ValidatePage(w)) return kBrowseFailed;
        PaintPage(w);
        break;
      }
      case BrowseCmd::PageUp:
        if ((r = ScrollUp(w, w.rowCount, moved)) != PageResult::kDone) return BrowseResultOf(r);
        if (moved == 0) w.cursor = 1;
        if (!ValidatePage(w)) return kBrowseFailed;
        PaintPage(w);
        break;
      case BrowseCmd::PageDown:
        if ((r = ScrollDown(w, w.rowCount, moved)) != PageResult::kDone) return BrowseResultOf(r);
        if (moved == 0) w.cursor = std::max(1, FilledRows(w));
        if (!ValidatePage(w)) return kBrowseFailed;
        PaintPage(w);
        break;
      case BrowseCmd::LineUp:
        if (w.cursor != 1) {
          PaintRow(w, w.cursor, false);
          --w.cursor;
        } else {
          if ((r = ScrollUp(w, step, moved)) != PageResult::kDone) return BrowseResultOf(r);
          if (moved > 0) w.cursor = moved;
          if (!ValidatePage(w)) return kBrowseFailed;
          PaintPage(w);
        }
        break;
      case BrowseCmd::LineDown:
        if (w.cursor < FilledRows(w)) {
          PaintRow(w, w.cursor, false);
          ++w.cursor;
        } else {
          if ((r = ScrollDown(w, step, moved)) != PageResult::kDone) return BrowseResultOf(r);
          if (moved > 0) w.cursor = FilledRows(w) + 1 - moved;
          if (!ValidatePage(w)) return kBrowseFailed;
          PaintPage(w);
        }
        break;
      case BrowseCmd::ShiftLeft:
        if (w.shift > 0) {
          --w.shift;
          PaintPage(w);
        }
        break;
      case BrowseCmd::ShiftRight:
        w.shift = static_cast<uint16_t>((w.shift + 1) % kShiftWrap);
        PaintPage(w);
        break;
      case BrowseCmd::Refresh:
        w.current = w.EntryOf(w.cursor);
        if ((r = RefillKeepingRow(w, true)) != PageResult::kDone) return BrowseResultOf(r);
        break;
      case BrowseCmd::Leave:
        command = BrowseCmd::Leave;
        return kBrowseCommand;
      default:
        if (pending == BrowseCmd::Select || IsCallerCommand(pending)) {
          command = pending;
          w.current = w.EntryOf(w.cursor);
          isam::RecordRef shown = w.Row(w.cursor).ref;
          if (shown == kPlaceholderRow || shown == kEmptyRow) break;  // nothing to hand out
          isam::GetRecord(w.fileBlock, w.current.ref, w.recordBuffer, w.recordSize, false);
          const bool cutOff = RecordCutOffElsewhere(w.fileBlock, w.current.ref);
          isam::IsamClass cls = isam::ClassifyIsamError();
          if (cls > isam::IsamClass::kLocked && !cutOff) return kBrowseFailed;
          // Deleted, cut off or locked by another station since the page was
          // built: show the page as it is now instead.
          if (cutOff || cls == isam::IsamClass::kLocked || RecordState(w) != 0) {
            if ((r = RefillKeepingRow(w, true)) != PageResult::kDone) return BrowseResultOf(r);
            break;
          }
          return kBrowseCommand;
        }
        break;  // no action in the browse loop
    }

    if (pending != BrowseCmd::Rebuild) PaintRow(w, w.cursor, true);

    if (pending == BrowseCmd::Rebuild) {
      if ((r = RebuildAt(w, w.cursor)) != PageResult::kDone) return BrowseResultOf(r);
      pending = BrowseCmd::None;
    } else {
      pending = NextCommand(w);
    }
  }
}

}  // namespace

int Browse(isam::FileBlock* fileBlock, int keyNumber, const isam::KeyString& lowKey, const isam::KeyString& highKey,
           int firstRow, int rowCount, int16_t& currentRow, uint16_t& shift,
           std::span<uint8_t> recordBuffer, isam::RecordRef& currentRef, isam::KeyString& currentKey,
           BrowseCommand& command, RowBuilder rowBuilder, RowPainter rowPainter) {
  BrowseWindow w;
  w.fileBlock = fileBlock;
  w.keyNumber = keyNumber;
  w.lowKey = lowKey;
  w.highKey = highKey;
  w.firstRow = firstRow;
  w.rowCount = std::clamp(rowCount, kMinBrowseRows, kBrowseSlots);
  w.shift = shift;
  w.recordBuffer = recordBuffer.data();
  w.recordSize = recordBuffer.size();
  w.current = {currentKey, currentRef};
  w.builder = rowBuilder;
  w.painter = rowPainter;
  BrowseExit exit(w, shift, currentRef, currentKey);
  BrowseCommand pending = command;
  int result = BrowseLoop(w, currentRow, command, pending);
  if (result == kBrowseFailed) command = pending;
  return result;
}

bool WaitForKeyOrIndexChange(isam::FileBlock* fileBlock, int keyNumber) {
  // A check interval of 0 would look at the index without pause.
  const uint32_t interval = IdleCheckTicks > 0 ? IdleCheckTicks : 1;
  uint32_t start = platform::TimerTicks();
  for (;;) {
    uint32_t elapsed = platform::TimerTicks() - start;
    if (elapsed >= interval) {
      if (isam::KeyChangedElsewhere(fileBlock, keyNumber)) return true;
      // A check that failed for good, or a file server that has lost this
      // station's locks, ends the wait too: the page is read again, and its
      // failure goes to the caller instead of the list standing as current.
      if (isam::ClassifyIsamError() > isam::IsamClass::kLocked || isam::IsamServerLocksLost()) return true;
      start = platform::TimerTicks();
      elapsed = 0;
    }
    // Sleep in the keyboard until a key comes or the next check is due; the
    // key stays waiting for the browser's key reader.
    uint32_t ticksLeft = interval - elapsed;
    int ms = static_cast<int>((ticksLeft * 10000u + 181u) / 182u);
    if (platform::WaitForKey(ms)) return false;
    if (platform::TerminationRequested() || !platform::CurrentKeySource()) return false;
  }
}

}  // namespace qelmarn::browse

