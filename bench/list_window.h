// The list window of the program's main loop, for the benchmarks that run
// the browser's page operations as the browse loop does: key 1 over its whole
// range in rows 4 to 23, the program's own row builder and row painter, on
// the virtual screen in colour text mode (no terminal). A benchmark opens
// App.fileblock its own way (single-user, shared, over NFS), then attaches
// the window to it.
#pragma once

#include "app/appstate.h"
#include "app/listrows.h"
#include "browser/page.h"
#include "isam/keystring.h"
#include "platform/console/screen.h"

namespace qelmarn::bench {

struct ProgramListWindow {
  BrowseWindow w;

  // The virtual screen as the program starts it, its colours chosen.
  static void StartScreen() {
    platform::ResetScreen();
    platform::SetStartState(platform::kColourTextMode, 0x07);
    ChooseColours();
  }
  // The window over App.fileblock, which is open; the row cache empty.
  void Attach() {
    w.fileBlock = App.fileblock;
    w.keyNumber = 1;
    w.lowKey = KeyString{};
    w.highKey = KeyString::From("\xff");
    w.firstRow = 4;
    w.rowCount = 20;
    w.recordBuffer = App.RecordBuffer;
    w.recordSize = sizeof App.RecordBuffer;
    w.builder = BuildRowText;
    w.painter = ShowListRow;
    ResetRowCache();
  }
  // The page's records read, its rows built and painted.
  bool Show() { return ValidatePage(w) && (PaintPage(w), true); }
  // The first page, the cursor on its first row; the last page, on its last.
  bool Top() {
    ClearPage(w);
    w.cursor = 1;
    return FillFromTop(w) == PageResult::kDone && Show();
  }
  bool Bottom() {
    ClearPage(w);
    w.cursor = w.rowCount;
    return FillFromBottom(w) == PageResult::kDone && Show();
  }
};

}  // namespace qelmarn::bench
