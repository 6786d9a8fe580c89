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
  browse::BrowseWindow w;

  // The virtual screen as the program starts it, its colours chosen.
  static void StartScreen() {
    platform::ResetScreen();
    platform::SetStartState(platform::kColourTextMode, 0x07);
    app::ChooseColours();
  }
  // The window over App.fileblock, which is open; the row cache empty.
  void Attach() {
    w.fileBlock = app::App.fileblock;
    w.keyNumber = 1;
    w.lowKey = isam::KeyString{};
    w.highKey = isam::KeyString::From("\xff");
    w.firstRow = 4;
    w.rowCount = 20;
    w.recordBuffer = app::App.RecordBuffer;
    w.recordSize = sizeof app::App.RecordBuffer;
    w.builder = app::BuildRowText;
    w.painter = app::ShowListRow;
    app::ResetRowCache();
  }
  // The page's records read, its rows built and painted.
  bool Show() { return browse::ValidatePage(w) && (browse::PaintPage(w), true); }
  // The first page, the cursor on its first row; the last page, on its last.
  bool Top() {
    browse::ClearPage(w);
    w.cursor = 1;
    return browse::FillFromTop(w) == browse::PageResult::kDone && Show();
  }
  bool Bottom() {
    browse::ClearPage(w);
    w.cursor = w.rowCount;
    return browse::FillFromBottom(w) == browse::PageResult::kDone && Show();
  }
};

}  // namespace qelmarn::bench
