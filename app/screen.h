// The screen layout, messages and prompts that every screen of the program
// shares: the header line with the main frame, the status line (row 25),
// messages with or without a wait, timed reports, the IsamError line, key and
// yes/no prompts, the lock question with its retry rule, the operator-break
// test for long work, the one-line field editor, and the upper-casing rules.
//
// Texts are code page 437 byte strings. Rows and columns count from 1 on the
// 80 x 25 screen; drawing goes to the virtual screen (platform/screen.h) in
// the current attribute.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "app/appstate.h"
#include "app/waitnotice.h"
#include "isam/lockwait.h"
#include "isam/status.h"

namespace qelmarn {

// Frame characters (code page 437).
constexpr uint8_t kFrameTopLeft = 0xD5;
constexpr uint8_t kFrameTopRight = 0xB8;
constexpr uint8_t kFrameBottomLeft = 0xD4;
constexpr uint8_t kFrameBottomRight = 0xBE;
constexpr uint8_t kFrameHorizontal = 0xCD;
constexpr uint8_t kFrameVertical = 0xB3;

constexpr int kStatusRow = 25;
constexpr int kReportMs = 2000;  // how long the application shows a timed report

// Writes text at (col, row) in the current attribute.
void WriteAt(std::string_view text, int col, int row);
// Draws a frame in the current attribute; the interior is not touched.
void DrawFrame(int left, int top, int right, int bottom);
// The header line with the title centred, the main frame (rows 2 to 24) and
// the key indicator. Leaves the current attribute at FrameAttr.
void ShowHeader(std::string_view title);
// Text on row 25 in FrameAttr, the rest of the row cleared.
void ShowStatusLine(std::string_view text);
// A blank and the message on the status line; with wait, followed by
// "  <Press any key>" and a wait for one whole key.
void ShowMessage(std::string_view text, bool wait);
// The text on the status line for ms milliseconds, then an empty status line.
void ReportTimed(std::string_view text, int ms);
// "IsamError : " and the code right-aligned in 4 columns, waiting for a key.
void ShowIsamError(int16_t code);
// The prompt on the status line; drops keys typed ahead, then reads keys
// until NationalUpCase of one is in accepted (extended keys never count).
// Clears the status line and returns the accepted upper-case character.
uint8_t AskKey(std::string_view accepted, std::string_view prompt);
// The question with " (Y/N)"; true for Y or y, false for N or n.
bool AskYesNo(std::string_view question);
// After an ISAM operation: sets App.LockBlocked when IsamError is of the lock
// class, and then asks whether to abandon (true) or try again (false).
// Shows nothing and returns false for any other outcome.
bool LockPrompt();

// Performs op, and again while its outcome is a conflict with another
// station (a locked class), pausing between the attempts (lockwait.h), for at most
// about 3 seconds (kLongestLockWaitMs). A wait that lasts shows its notice
// and may be given up with Esc (waitnotice.h).
template <typename Operation>
void RetryWhileLocked(Operation& op) {
  LockWait wait;
  for (;;) {
    op();
    if (ClassifyIsamError() != IsamClass::kLocked || !wait.PauseBeforeRetry()) return;
  }
}

// The lock-retry rule for ISAM operations made outside the browser: performs
// op (RetryWhileLocked); a conflict that outlasts the retries goes to
// LockPrompt, and the whole repeats while the operator chooses to try again.
// A wait given up with Esc counts as the answer Y. Returns false when the
// operator abandoned the command (it then ends silently; App.LockBlocked is
// set), true when the operation finished; IsamSuccess and IsamError then tell
// its outcome.
template <typename Operation>
bool LockRetry(Operation&& op) {
  TakeWaitGivenUp();
  for (;;) {
    RetryWhileLocked(op);
    if (ClassifyIsamError() == IsamClass::kLocked && TakeWaitGivenUp()) {
      App.LockBlocked = true;
      return false;
    }
    if (LockPrompt()) return false;
    if (!App.LockBlocked) return true;
  }
}

// True when the operator wants to stop a long job: only when keys were
// typed, which are dropped, and then "Do you really wish to quit?" is
// answered Y. Returns false at once when no key is waiting.
bool UserBreak();

// One key: an extended key gives extended = true and its scan code.
struct KeyPair {
  bool extended;
  uint8_t code;
};
KeyPair ReadKeyPair();

// The one-line field editor. The text is shown padded to width in
// HighlightAttr and edited in overwrite mode until a key ends it whose code
// is in exitCodes (plain 13 and 27 are tested as such, an extended key by its
// scan code). Then the text is shown once more in NormalAttr and becomes its
// upper case without trailing blanks. Returns the ending code.
uint8_t EditField(std::string& text, int col, int row, int width,
                  std::initializer_list<uint8_t> exitCodes);

// Upper case including the accented letters of code page 437.
uint8_t NationalUpCase(uint8_t c);
// Upper case of a to z and of the umlauts ä, ö, ü only.
std::string UpperCaseText(std::string_view t);
// Without blanks at the end.
std::string TrimRight(std::string_view t);
// Exactly width characters: cut, or blanks appended.
std::string PadRight(std::string_view t, int width);

}  // namespace qelmarn
