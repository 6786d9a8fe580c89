// The wait notice on the status line and Esc during a wait.
#include "app/waitnotice.h"

#include "app/appstate.h"
#include "app/screen.h"
#include "isam/lockwait.h"
#include "platform/keyboard.h"
#include "platform/screen.h"
#include "platform/signals.h"

namespace qelmarn {

const std::string_view kWaitNotice = " A lock prevents access; waiting...  <Esc to abort>";

namespace {

struct NoticeState {
  bool shown = false;
  bool givenUp = false;
  platform::Cell saved[platform::kScreenCols];
  uint8_t savedAttr = 0;
};
NoticeState gNotice;

void Show() {
  for (int c = 1; c <= platform::kScreenCols; ++c) gNotice.saved[c - 1] = platform::GetCell(c, kStatusRow);
  gNotice.savedAttr = platform::CurrentAttr();
  ShowStatusLine(kWaitNotice);
  platform::SetCurrentAttr(gNotice.savedAttr);
  gNotice.shown = true;
}

void Hide() {
  if (!gNotice.shown) return;
  gNotice.shown = false;
  for (int c = 1; c <= platform::kScreenCols; ++c) {
    const platform::Cell& cell = gNotice.saved[c - 1];
    platform::ScreenWrite(c, kStatusRow, std::string_view(reinterpret_cast<const char*>(&cell.ch), 1), cell.attr);
  }
  platform::PresentScreen();
}

bool Observe(const LockWaitState& state) {
  if (state.ended) {
    Hide();
    return true;
  }
  if (gNotice.givenUp) return false;
  if (state.waitedMs < kWaitNoticeAfterMs) return true;
  if (!gNotice.shown) Show();
  // A termination request ends the wait by itself; the keyboard would run
  // its handler from inside the engine's wait.
  if (platform::TerminationRequested()) return false;
  // Keys typed while the notice shows: Esc gives up, the others are dropped.
  // KeyPressed also brings the notice to the terminal.
  while (platform::KeyPressed()) {
    if (platform::ReadKeyWord() == platform::kKeyEsc) {
      gNotice.givenUp = true;
      return false;
    }
  }
  return true;
}

}  // namespace

void InstallWaitNotice() { SetLockWaitObserver(Observe); }

bool TakeWaitGivenUp() {
  bool given = gNotice.givenUp;
  gNotice.givenUp = false;
  return given;
}

}  // namespace qelmarn
