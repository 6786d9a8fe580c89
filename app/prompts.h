// The questions the program asks on the status line: key and yes/no
// prompts, the lock question with its retry rule for ISAM operations, and
// the operator-break test for long work.
#pragma once

#include <cstdint>
#include <string_view>

#include "app/appstate.h"
#include "app/waitnotice.h"
#include "isam/lockwait.h"
#include "isam/status.h"

namespace qelmarn::app {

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
  isam::LockWait wait;
  for (;;) {
    op();
    if (isam::ClassifyIsamError() != isam::IsamClass::kLocked || !wait.PauseBeforeRetry()) return;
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
    if (isam::ClassifyIsamError() == isam::IsamClass::kLocked && TakeWaitGivenUp()) {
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

}  // namespace qelmarn::app
