// Printed listing.
#include "app/print.h"

#include <string>

#include "app/appstate.h"
#include "app/listrows.h"
#include "app/screen.h"
#include "app/search.h"
#include "isam/isam.h"
#include "platform/printer.h"

namespace qelmarn {

const std::string_view kPrintColumnHeading =
    "Area FileName       Size     File Date  Description                        ";

std::string PrintRuleLine() { return std::string(79, '-'); }

std::string PrintRowText(const FileRecord& rec) {
  std::string t;
  t.reserve(80);
  t += PadRight(std::to_string(rec.Area()), 4);
  t += ' ';
  t += PadRight(rec.Name(), 14);
  t += ' ';
  t += PadRight(std::to_string(rec.Size()), 8);
  t += ' ';
  t += PadRight(FormatDate("mm/dd/yy", rec.FileDate()), 10);
  t += ' ';
  t += PadRight(rec.Description(), 40);
  return t;
}

void PrintListing() {
  ShowHeader(" List ");
  FileBlock* fb = App.fileblock;
  int32_t used = 0;
  if (!LockRetry([&] { used = UsedRecords(fb); })) return;
  if (used == 0) {
    ShowMessage("No records available", true);
    return;
  }
  uint8_t order = AskKey("AFQ", "Sort by  F)ilename A)rea  Q)uit");
  if (order == 'Q') return;
  const int keyNr = order == 'F' ? 1 : 2;

  if (!LockRetry([&] { ResetKeyPosition(fb, keyNr); })) return;
  if (!IsamSuccess) return;
  RecordRef ref = 0;
  KeyString key;
  NextRecord(fb, App.RecordBuffer, keyNr, ref, key);
  if (App.LockBlocked || !IsamSuccess) return;  // nothing is printed

  platform::Printer printer;
  printer.Open();
  ShowStatusLine("Press any key to abort print ");
  printer.WriteLine(PrintRuleLine());
  printer.WriteLine(kPrintColumnHeading);
  printer.WriteLine(PrintRuleLine());
  bool errorShown = false;
  bool ok = true;
  do {
    printer.WriteLine(PrintRowText(RecordFromBuffer(App.RecordBuffer)));
    // The check follows each file line: a failure to open the device or to
    // write the heading shows after the first one.
    ok = !printer.TakeError();
    if (!ok) {
      ShowMessage("Printer error", true);
      errorShown = true;
    } else if (UserBreak()) {
      ok = false;
    }
    // The step that wraps around to the first entry ends the listing.
    if (ok) ok = NextRecord(fb, App.RecordBuffer, keyNr, ref, key);
    if (App.LockBlocked) ok = false;
  } while (IsamSuccess && ok);
  // A printing command that fails only when its output ends is reported too,
  // instead of letting the listing pass as printed.
  if (!printer.Close() && !errorShown) ShowMessage("Printer error", true);
}

}  // namespace qelmarn
