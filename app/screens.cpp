// Title and help screens.
#include "app/screens.h"

#include <string>

#include "app/appstate.h"
#include "app/screen.h"
#include "platform/console/screen.h"

namespace qelmarn::app {

namespace {

struct BoxLine {
  // Counted from the top of the screen, not of the box, so moving a box means changing these rows
  // too.
  int row;
  const char* text;
};

struct Box {
  int left, top, right, bottom;  // the frame; the interior is cleared
  int textCol;
  const BoxLine* lines;
  int lineCount;
  int waitBlanks;  // blanks shown before "  <Press any key>"
};

constexpr BoxLine kTitleLines[] = {
    {7, "     Vornikastell For Vazizare 3.5x  "},
    {18, "             Version 1.0         "},
};

// WriteAt does not clip to the box: from column 16, a line longer than 49 characters would
// overwrite the right edge of the frame at column 65.
constexpr BoxLine kHelpLines[] = {
    {7, "          Vornikastell For Vazizare 3.5x  "},
    {9, " Enter: Pressing enter will show detailed File "},
    {10, "        information.                         "},
    {11, "  F4  : Will search the database for the     "},
    {12, "        filename you enter.                  "},
    {13, "  F5  : Will switch sorting between filename "},
    {14, "        and file areas     .                 "},
    {15, "  F6  : The Filtering option is unavailable  "},
    {16, "  F8  : Will Print the following:            "},
    {17, "        Area,Filename,Size,filedate,desc[40] "},
    {18, "        Print options: By FileName or Area   "},
    {19, "  F9  : Record information"},
    {20, "  F10 : This help screen"},
};

void ShowBox(const Box& box) {
  // Uses the attribute the caller left current, so the area around the box keeps it; only then
  // does HighlightAttr take over for the box.
  platform::ClearScreen(platform::CurrentAttr());
  platform::SetCurrentAttr(App.HighlightAttr);
  DrawFrame(box.left, box.top, box.right, box.bottom);
  // Inset by one on each side to spare the frame, and done before the texts, which it would
  // otherwise wipe out.
  platform::ClearRect(box.left + 1, box.top + 1, box.right - 1, box.bottom - 1, App.HighlightAttr);
  for (int i = 0; i < box.lineCount; ++i) WriteAt(box.lines[i].text, box.textCol, box.lines[i].row);
  ShowMessage(std::string(static_cast<size_t>(box.waitBlanks), ' '), true);
  platform::SetCurrentAttr(App.FrameAttr);
}

}  // namespace

void ShowTitleScreen() {
  // With 29 blanks, the leading blank of ShowMessage and the two before the prompt, "<Press any
  // key>" starts at column 33.
  ShowBox(Box{19, 4, 61, 22, 20, kTitleLines, static_cast<int>(std::size(kTitleLines)), 29});
}

void ShowHelpScreen() {
  ShowBox(Box{15, 4, 65, 22, 16, kHelpLines, static_cast<int>(std::size(kHelpLines)), 30});
}

}  // namespace qelmarn::app
