// The one-line field editor.
#include "app/fieldedit.h"

#include <algorithm>

#include "app/appstate.h"
#include "app/screen.h"
#include "catalogue/textcase.h"
#include "platform/console/keyboard.h"
#include "platform/console/screen.h"

namespace qelmarn::app {

// Runs a paint, read, edit loop over text held at width characters: each erase is paired with an
// appended blank and each insert with a dropped last character, so position (1 to width) indexes a
// valid character. The loop has no other way out than a code in exitCodes, so the list must hold
// one that can be reached; plain codes of 32 and up are taken as text and never tested.
uint8_t EditField(std::string& text, int col, int row, int width,
                  std::initializer_list<uint8_t> exitCodes) {
  width = std::clamp(width, 1, platform::kScreenCols);
  text = catalogue::PadRight(text, width);
  const int last = width;  // positions count from 1
  int position = 1;
  auto blank = [&](int from) {  // blanks positions from..last
    for (int p = from; p <= last; ++p) text[static_cast<size_t>(p - 1)] = ' ';
  };
  uint8_t ending = 0;
  for (;;) {
    platform::SetCurrentAttr(App.HighlightAttr);
    WriteAt(text, col, row);
    platform::SetCursorPos(col + position - 1, row);
    KeyPair k = ReadKeyPair();
    bool done = k.extended;
    if (!k.extended) {
      if (k.code >= 32) {
        text[static_cast<size_t>(position - 1)] = static_cast<char>(k.code);
        if (position < last) ++position;
      } else if (k.code == 8) {
        // With "ABCD" and position 3, the B goes, the text becomes "ACD " and position 2; at
        // position 1 nothing happens.
        if (position > 1) {
          text.erase(static_cast<size_t>(position - 2), 1);
          text.push_back(' ');
          --position;
        }
      } else if (k.code == 13 || k.code == 27) {
        done = true;
      }
    }
    if (!done) continue;
    // Tested before the editing keys, so an extended code listed by the caller, such as 75, ends
    // the edit instead of moving the cursor.
    if (std::find(exitCodes.begin(), exitCodes.end(), k.code) != exitCodes.end()) {
      ending = k.code;
      break;
    }
    // A plain 13 or 27 that is not an exit code stops here and is not taken for a scan code.
    if (!k.extended) continue;
    switch (k.code) {
      case 75:  // Left
        if (position > 1) --position;
        break;
      case 77:  // Right
        if (position < last) ++position;
        break;
      case 71:  // Home
        position = 1;
        break;
      case 79:  // End
        position = last;
        break;
      case 83:  // Del: the characters after the cursor move left
        text.erase(static_cast<size_t>(position - 1), 1);
        text.push_back(' ');
        break;
      case 82:  // Ins: a blank at the cursor, the last character is lost
        text.insert(static_cast<size_t>(position - 1), 1, ' ');
        text.pop_back();
        break;
      case 67:  // F9: blank to the end
        blank(position);
        break;
      case 73:  // PgUp: blank all
        blank(1);
        position = 1;
        break;
      default:
        break;
    }
  }
  platform::SetCurrentAttr(App.NormalAttr);
  WriteAt(text, col, row);
  // Done after the last paint, so the screen keeps the case as typed while the caller gets upper
  // case.
  text = catalogue::UpperCaseText(catalogue::TrimRight(text));
  platform::SetCursorPos(col + position - 1, row);
  return ending;
}

}  // namespace qelmarn::app
