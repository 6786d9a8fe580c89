// The wait notice on the status line and Esc during a wait.
#include "app/waitnotice.h"

#include "app/appstate.h"
#include "app/screen.h"
#include "isam/isam.h"
#include "isam/lockwait.h"
#include "platform/console/keyboard.h"
#include "platform/files/fileserver.h"
#include "platform/console/screen.h"
#include "platform/base/signals.h"

namespace qelmarn::app {

const std::string_view kWaitNotice = " A lock prevents access; waiting...  <Esc to abort>";
const std::string_view kServerWaitNotice = " The file server does not answer; waiting...  <Esc to abort>";
const std::string_view kServerGraceNotice = " The file server is restarting; waiting...  <Esc to abort>";
const std::string_view kReplayNotice = " Replaying the save log...";

namespace {

// The status line under the notice is saved when a notice first shows and
// put back when the last wait ends. A call to the file server waits inside
// or outside a wait for another station, never across its end: when the
// call's wait ends inside a lock wait whose notice showed, that notice comes
// back.
struct NoticeState {
  bool shown = false;
  bool lockWaitShown = false;
  bool givenUp = false;
  platform::Cell saved[platform::kScreenCols];
  uint8_t savedAttr = 0;
};
NoticeState gNotice;

void Show(std::string_view text) {
  if (!gNotice.shown) {
    for (int c = 1; c <= platform::kScreenCols; ++c) gNotice.saved[c - 1] = platform::GetCell(c, kStatusRow);
    gNotice.savedAttr = platform::CurrentAttr();
  }
  ShowStatusLine(text);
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

// One look at a wait that shows its notice: false to give it up.
bool KeepWaiting() {
  // A termination request ends the wait by itself; the keyboard would run
  // its handler from inside the wait.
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

bool ObserveLockWait(const isam::LockWaitState& state) {
  if (state.ended) {
    gNotice.lockWaitShown = false;
    Hide();
    return true;
  }
  if (gNotice.givenUp) return false;
  if (state.waitedMs < kWaitNoticeAfterMs) return true;
  if (!gNotice.lockWaitShown) {
    Show(kWaitNotice);
    gNotice.lockWaitShown = true;
  }
  return KeepWaiting();
}

// The file server's client calls this only once a call has waited a second.
// Only the call that is waiting when Esc comes is given up. The calls made
// after it wait their normal bound, whatever was given up before: they are
// mostly the give-backs of the abandoned command (a read lock's unlock, a
// close), and one given up unasked would leave its lock on the server, kept
// there by the lease renewal, until the program ends.
bool ObserveServerWait(int32_t waitedMs, bool ended) {
  (void)waitedMs;
  if (ended) {
    if (gNotice.lockWaitShown) Show(kWaitNotice);
    else Hide();
    return true;
  }
  Show(platform::FileServerInGrace() ? kServerGraceNotice : kServerWaitNotice);
  return KeepWaiting();
}

// A save log being replayed: the status line says so while it lasts. The
// replay looks at no key, so the notice is brought to the terminal here.
void ObserveSaveLogReplay(bool replaying) {
  if (replaying) {
    Show(kReplayNotice);
    platform::PresentScreen();
  } else {
    Hide();
  }
}

}  // namespace

void InstallWaitNotice() {
  isam::SetLockWaitObserver(ObserveLockWait);
  isam::SetSaveLogReplayObserver(ObserveSaveLogReplay);
  platform::SetServerWaitObserver(ObserveServerWait);
}

bool TakeWaitGivenUp() {
  bool given = gNotice.givenUp;
  gNotice.givenUp = false;
  return given;
}

}  // namespace qelmarn::app
