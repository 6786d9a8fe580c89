// The browse call: a window of list rows over one key of a fileblock and a
// key range, moved through with the browse commands until the user selects an
// entry, leaves, or presses a key bound to a caller command. The caller acts
// on the command and calls Browse again with the current entry it got back,
// so that the list comes back where it was.
//
// Also the idle hook the browser offers for shared fileblocks: it waits for a
// key and looks every IdleCheckTicks timer ticks whether another station
// changed the key's index.
#pragma once

#include <cstdint>
#include <span>

#include "browser/keytable.h"
#include "browser/page.h"
#include "isam/isam.h"
#include "isam/keystring.h"

namespace qelmarn::browse {

// Browse results.
constexpr int kBrowseCommand = 0;  // ended by a command (in command)
constexpr int kBrowseEmpty = 1;    // the key range holds no entry
// Engine failure (IsamError tells which). A locked class means another station
// held what the list needed for longer than the browser's retries wait (or
// the wait was given up): nothing is wrong with the fileblock, and the
// caller may ask the operator and call again with the command handed back.
constexpr int kBrowseFailed = 2;

// Parameters in order:
//   fileBlock, keyNumber: the open fileblock and the key to browse.
//   lowKey, highKey: the key range (prefix bounds, see KeyInRange).
//   firstRow: screen row of window row 1; rowCount: window rows, clamped to 4..20.
//   currentRow: in, the window row for the current entry (0 = as high as
//     possible); out, the cursor row.
//   shift: horizontal text offset handed to the row painter.
//   recordBuffer: receives the records read, and the one handed back.
//   currentRef, currentKey: the current entry.
//   command: in, a command performed before the first key is read (0 none);
//     out, the command that ended the call (Select, Leave, or 28..37); with
//     result 2, the command whose page operation failed (the command given
//     when the first page failed), so that a call with it tries again.
//   rowBuilder, rowPainter: the caller's row procedures.
// The key's KeyResync flag, the text cursor's shape and the text attribute
// are put back on every way out; IsamError then still holds the outcome.
int Browse(isam::FileBlock* fileBlock, int keyNumber, const isam::KeyString& lowKey, const isam::KeyString& highKey,
           int firstRow, int rowCount, int16_t& currentRow, uint16_t& shift,
           std::span<uint8_t> recordBuffer, isam::RecordRef& currentRef, isam::KeyString& currentKey,
           BrowseCommand& command, RowBuilder rowBuilder, RowPainter rowPainter);

// The idle hook: false as soon as a key is waiting (the key stays waiting);
// true when, at one of the checks every IdleCheckTicks timer ticks,
// KeyChangedElsewhere reports the key changed by another station. Sleeps
// while it waits, and gives up (false) when a termination signal arrived or
// there is no keyboard.
bool WaitForKeyOrIndexChange(isam::FileBlock* fileBlock, int keyNumber);

}  // namespace qelmarn::browse
