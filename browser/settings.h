// The browser's settings: initialised data, one set for the whole run, read
// by the page model and the browse loop and set by the application before it
// browses.
#pragma once

#include <cstdint>

namespace qelmarn::isam {
struct FileBlock;
}  // namespace qelmarn::isam

namespace qelmarn::browse {

// Waits for one keystroke and returns its key word (ASCII | scan << 8).
using KeyReaderProc = uint16_t (*)();
// Asked before each key read while browsing a shared fileblock; true means
// the page must be refreshed.
using IdleHookProc = bool (*)(isam::FileBlock* fileBlock, int keyNumber);

// Calls made while an outcome is a lock conflict (navigation, lock frame,
// record reads), with growing pauses between them (page.h).
extern uint16_t LockRetries;          // 50
// Read-lock the fileblock around fills and row building (network mode).
extern bool LockDuringFill;           // false
// Rows to scroll when the cursor leaves the page by one line; 0 or more than
// the window's rows means half the window.
extern uint16_t ScrollStep;           // 0
extern IdleHookProc IdleHook;         // none
// Interval of the idle index check in timer ticks (18.2 per second).
extern uint16_t IdleCheckTicks;       // 90
// In a two-key sequence the second key may be typed as R, r or Ctrl-R alike.
extern bool CtrlLetterMapping;        // true
// The keyboard's key-word read; never null (it starts as the keyboard's).
extern KeyReaderProc KeyReader;

// Browser start-up: the key reader becomes the keyboard's key-word read.
void InitBrowserKeyReader();

}  // namespace qelmarn::browse
