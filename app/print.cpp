// Printed listing.
#include "app/print.h"

#include <chrono>
#include <string>

#include "catalogue/listing.h"
#include "app/appstate.h"
#include "app/listrows.h"
#include "app/prompts.h"
#include "app/screen.h"
#include "app/search.h"
#include "catalogue/textcase.h"
#include "isam/isam.h"
#include "platform/base/signals.h"
#include "platform/console/keyboard.h"
#include "platform/printer/printer.h"
#include "platform/console/screen.h"

namespace qelmarn::app {

namespace {

// "Printer error", and why after it when the status line holds both. A key
// typed before the message does not dismiss it.
void ShowPrinterError(const platform::Printer& printer) {
  std::string text = "Printer error";
  const std::string& reason = printer.ErrorReason();
  // ShowMessage adds a blank before and "  <Press any key>" after.
  const size_t room = platform::kScreenCols - 1 - std::string_view("  <Press any key>").size();
  if (!reason.empty() && text.size() + 2 + reason.size() <= room) text += ": " + reason;
  platform::DiscardWaitingKeys();
  ShowMessage(text, true);
}

}  // namespace

void PrintListing() {
  ShowHeader(" List ");
  isam::FileBlock* fb = App.fileblock;
  int32_t used = 0;
  if (!LockRetry([&] { used = isam::UsedRecords(fb); })) return;
  if (used == 0) {
    ShowMessage("No records available", true);
    return;
  }
  uint8_t order = AskKey("AFQ", "Sort by  F)ilename A)rea  Q)uit");
  if (order == 'Q') return;
  const int keyNr = order == 'F' ? 1 : 2;

  if (!LockRetry([&] { isam::ResetKeyPosition(fb, keyNr); })) return;
  if (!isam::IsamSuccess) return;
  isam::RecordRef ref = 0;
  isam::KeyString key;
  IndexSteps steps(fb, keyNr);
  steps.Next(App.RecordBuffer, ref, key);
  if (App.LockBlocked || !isam::IsamSuccess) return;  // nothing is printed

  platform::Printer printer;
  printer.Open();
  // A printing command that does not take the lines holds the listing only
  // until a key: the key asks at once whether to stop.
  printer.SetKeyboardBreak(true);
  ShowStatusLine("Press any key to abort print ");
  printer.WriteLine(catalogue::PrintRuleLine());
  printer.WriteLine(catalogue::kPrintColumnHeading);
  printer.WriteLine(catalogue::PrintRuleLine());
  bool errorShown = false;
  bool stopped = false;
  bool ok = true;
  // A look at the keyboard costs a system call and brings the screen to the
  // terminal: the listing looks after its first line, then about every
  // 20 ms (the clock read every 32 lines), not after every line.
  using Clock = std::chrono::steady_clock;
  Clock::time_point nextLook = Clock::now();
  unsigned lines = 0;  // the clock itself is read every 32 lines
  do {
    printer.WriteLine(catalogue::PrintRowText(RecordFromBuffer(App.RecordBuffer)));
    // The check follows each file line: a failure to open the device or to
    // write the heading shows after the first one.
    ok = !printer.TakeError();
    if (!ok) {
      ShowPrinterError(printer);
      errorShown = true;
    } else if ((lines++ % 32 == 0 && Clock::now() >= nextLook) || platform::TerminationRequested()) {
      nextLook = Clock::now() + std::chrono::milliseconds(20);
      if (UserBreak()) {
        ok = false;
        stopped = true;
      }
    }
    // The step that wraps around to the first entry ends the listing.
    if (ok) ok = steps.Next(App.RecordBuffer, ref, key);
    if (App.LockBlocked) ok = false;
  } while (isam::IsamSuccess && ok);
  // A printing command that fails only when its output ends is reported too,
  // instead of letting the listing pass as printed. A key while it finishes
  // asks the question too; stopping leaves the command to end on its own.
  while (!stopped) {
    bool closed = printer.Close();
    if (printer.Interrupted()) {
      if (UserBreak()) stopped = true;
      continue;
    }
    if (!closed && !errorShown) ShowPrinterError(printer);
    break;
  }
  if (stopped) printer.Abandon();
}

}  // namespace qelmarn::app
