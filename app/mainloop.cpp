// Main loop and command dispatch.
#include "app/mainloop.h"

#include "app/appstate.h"
#include "catalogue/filerecord.h"
#include "app/listrows.h"
#include "app/opendb.h"
#include "app/print.h"
#include "app/program.h"
#include "app/prompts.h"
#include "app/screen.h"
#include "app/screens.h"
#include "app/search.h"
#include "app/status.h"
#include "app/waitnotice.h"
#include "browser/browse.h"
#include "browser/keytable.h"
#include "browser/settings.h"
#include "isam/isam.h"
#include "isam/status.h"
#include "platform/base/signals.h"
#include "platform/files/dos.h"
#include "platform/files/fileserver.h"
#include "platform/console/keyboard.h"
#include "platform/console/screen.h"

namespace qelmarn::app {

const char* const kDiskErrorMessage = "Disk error, aborting. ";

const char* const kKeyBar =
    "  F4-Find    F5-Key    F6-Filter    F8-Print    F9-Info    F10-Help    Esc-Quit";

namespace {

constexpr int kFirstListRow = 4;

// Commands the browser hands back for the keys bound below.
enum : uint8_t {
  kCmdHelpScreen = browse::BrowseCmd::CallerCommand0,  // F10
  kCmdDetail = browse::BrowseCmd::CallerCommand1,      // F1
  kCmdF2 = browse::BrowseCmd::CallerCommand2,
  kCmdF3 = browse::BrowseCmd::CallerCommand3,
  kCmdSearch = browse::BrowseCmd::CallerCommand4,      // F4
  kCmdSwitchKey = browse::BrowseCmd::CallerCommand5,   // F5
  kCmdFilter = browse::BrowseCmd::CallerCommand6,      // F6
  kCmdPrint = browse::BrowseCmd::CallerCommand8,       // F8
  kCmdStatus = browse::BrowseCmd::CallerCommand9,      // F9
};

void Unavailable() { ShowMessage("This option is currently unavailable", true); }

void PerformCommand() {
  switch (App.Command) {
    case browse::BrowseCmd::Select:
    case kCmdDetail:
      ShowDetail(RecordFromBuffer(App.RecordBuffer));
      break;
    case browse::BrowseCmd::Leave:
      ShowTitleScreen();
      if (!AskYesNo("Quit program?")) App.Command = 0;
      break;
    case kCmdHelpScreen:
      ShowHelpScreen();
      break;
    case kCmdF2:
    case kCmdF3:
    case kCmdFilter:
      Unavailable();
      break;
    case kCmdSearch:
      SearchByName();
      break;
    case kCmdSwitchKey:
      SwitchKey();
      break;
    case kCmdPrint:
      PrintListing();
      break;
    case kCmdStatus:
      ShowStatus();
      break;
    default:
      break;
  }
}

// The file server lost this station's locks (the connection was down for
// longer than the server's lease): nothing of the list may stand as current,
// and nothing is written. The list is cleared and the operator told; the
// database is let go, and opened again, as a new station, if the operator
// wants to go on; an open that fails then ends the program as a failed open
// at the start does. True when the list can be shown again.
bool RejoinAfterLostConnection() {
  platform::ClearRect(2, kFirstListRow, platform::kScreenCols - 1, kFirstListRow + kListRows - 1, App.NormalAttr);
  ShowMessage("Connection to the file server lost; its locks are gone.", true);
  bool again = AskYesNo("Open the database again as a new station?");
  isam::CloseFileBlock(App.fileblock);  // the server holds nothing of it any more
  isam::ClearIsamStatus();
  App.fileblock = nullptr;
  App.Command = 0;
  if (!again) return false;
  // A server still down is waited for, as a call waits for its answer
  // (the notice after a second, Esc and signals end it): the open would
  // otherwise fail at its first call.
  if (platform::WaitForFileServer(platform::DosDriveRoot(App.DatabasePath)) != 0) {
    platform::HandleTerminationIfRequested();  // a termination signal ends the program here
    isam::SetIsamError(isam::kDriveNotReady);
    ReportFailedOpen();
    return false;
  }
  if (!OpenDatabase()) {
    ReportFailedOpen();
    return false;
  }
  App.ListCursorRow = 0;
  App.CurrentRef = 0;
  App.CurrentKey = isam::KeyString();
  return true;
}

}  // namespace

void SetUpBrowser() {
  browse::IdleHook = browse::WaitForKeyOrIndexChange;
  for (int k = 1; k <= 4; ++k) isam::SetKeyResync(App.fileblock, k, true);
  struct Binding {
    platform::KeyWord key;
    browse::BrowseCommand command;
  };
  static constexpr Binding kBindings[] = {
      {platform::FunctionKey(1), kCmdDetail},  // in place of the browser's help
      {platform::FunctionKey(2), kCmdF2},
      {platform::FunctionKey(3), kCmdF3},
      {platform::FunctionKey(4), kCmdSearch},
      {platform::FunctionKey(5), kCmdSwitchKey},
      {platform::FunctionKey(6), kCmdFilter},
      {platform::FunctionKey(8), kCmdPrint},
      {platform::FunctionKey(9), kCmdStatus},
      {platform::FunctionKey(10), kCmdHelpScreen},
      {platform::kKeyEnd, browse::BrowseCmd::ShiftFarRight},  // in place of the last page
      {platform::kKeyHome, browse::BrowseCmd::ShiftFarLeft},  // in place of the first page
  };
  for (const Binding& b : kBindings) browse::AddBrowseCommand(b.command, 1, b.key);
  browse::ScrollStep = 1;
  App.ListShift = 0;
  App.ListCursorRow = 0;
  if (isam::IsamNetMode() != 0) browse::LockDuringFill = true;
}

namespace {

// The command of the list that another station's lock held up and that the
// operator chose to try again; the next browse performs it first.
uint8_t gRetryCommand = 0;

}  // namespace

bool MainLoopPass() {
  ResetRowCache();
  ShowHeader(" Main Menu ");
  ShowStatusLine(kKeyBar);
  App.Command = gRetryCommand;
  gRetryCommand = 0;
  TakeWaitGivenUp();
  isam::KeyString lowKey;
  isam::KeyString highKey = isam::KeyString::From("\xFF");
  uint16_t shift = static_cast<uint16_t>(App.ListShift);
  int result = browse::Browse(App.fileblock, App.CurrentKeyNr, lowKey, highKey, kFirstListRow, kListRows,
                      App.ListCursorRow, shift, std::span<uint8_t>(App.RecordBuffer), App.CurrentRef,
                      App.CurrentKey, App.Command, BuildRowText, ShowListRow);
  App.ListShift = static_cast<int16_t>(shift);
  ShowStatusLine("");
  if (result == browse::kBrowseEmpty) {
    // The command variable means nothing without an entry.
    App.Command = AskYesNo("Vazizare.dat not found?") ? browse::BrowseCmd::Leave : 0;
  } else if (result != browse::kBrowseCommand && isam::IsamServerLocksLost()) {
    return RejoinAfterLostConnection();
  } else if (result != browse::kBrowseCommand && isam::ClassifyIsamError() == isam::IsamClass::kLocked) {
    // Another station held what the list needed for longer than the
    // browser waits: never a reason to end. The operator decides; a wait
    // given up with Esc is the answer Y. Abandoning the list leads to the
    // quit question as Esc in the list does; trying again repeats the
    // command that was held up.
    uint8_t heldUp = App.Command;
    if (TakeWaitGivenUp() || LockPrompt()) {
      App.Command = browse::BrowseCmd::Leave;
    } else {
      gRetryCommand = heldUp;
      App.Command = 0;
    }
  } else if (result != browse::kBrowseCommand) {
    const int16_t code = isam::IsamError;
    ReportTimed(kDiskErrorMessage, kReportMs);
    ShowIsamError(code);
    NoteProgramAbort(kDiskErrorMessage, code);
    App.Command = 0;
    return false;
  }
  PerformCommand();
  return App.Command != browse::BrowseCmd::Leave;
}

int MainLoop() {
  SetUpBrowser();
  while (MainLoopPass()) {
  }
  if (App.Command == browse::BrowseCmd::Leave) {
    isam::CloseFileBlock(App.fileblock);
    if (!isam::IsamSuccess) ReportTimed("Data may be corrupt. ", kReportMs);
  }
  // After an ISAM failure the exit handler closes the fileblock.
  return 0;
}

void SwitchKey() {
  App.CurrentKeyNr = static_cast<int16_t>((App.CurrentKeyNr & 1) + 1);
  App.CurrentKey = catalogue::BuildKey(RecordFromBuffer(App.RecordBuffer), App.CurrentKeyNr);
}

}  // namespace qelmarn::app

