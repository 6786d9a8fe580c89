// Screen layout and messages.
#include "app/screen.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "app/appstate.h"
#include "catalogue/textcase.h"
#include "platform/base/clock.h"
#include "platform/console/keyboard.h"
#include "platform/console/screen.h"
#include "platform/files/fileserver.h"
#include "platform/base/signals.h"

namespace qelmarn::app {

namespace {

constexpr std::string_view kHeaderStart = " VORNIKASTELL For Vazizare!";
constexpr int kKeyIndicatorCol = 62;

// A negative count gives an empty string; cast straight to size_t it would become a huge length.
std::string Repeat(uint8_t ch, int n) { return std::string(static_cast<size_t>(std::max(n, 0)), static_cast<char>(ch)); }

}  // namespace

void WriteAt(std::string_view text, int col, int row) {
  platform::ScreenWrite(col, row, text, platform::CurrentAttr());
}

void DrawFrame(int left, int top, int right, int bottom) {
  // Both edges belong to the frame: columns 1 to 80 give a run of 78, which the two corners bring
  // back to 80.
  int inner = right - left - 1;
  // A frame line: the corner, the horizontal run, the other corner.
  auto line = [inner](uint8_t first, uint8_t last) {
    std::string s = Repeat(kFrameHorizontal, inner);
    s.insert(s.begin(), static_cast<char>(first));
    s.push_back(static_cast<char>(last));
    return s;
  };
  WriteAt(line(kFrameTopLeft, kFrameTopRight), left, top);
  const std::string vertical(1, static_cast<char>(kFrameVertical));
  for (int row = top + 1; row <= bottom - 1; ++row) {
    WriteAt(vertical, left, row);
    WriteAt(vertical, right, row);
  }
  WriteAt(line(kFrameBottomLeft, kFrameBottomRight), left, bottom);
}

void ShowHeader(std::string_view title) {
  // Set before any drawing, since DrawFrame and WriteAt take whatever attribute is current.
  platform::SetCurrentAttr(App.FrameAttr);
  DrawFrame(1, 2, platform::kScreenCols, 24);
  std::string line = catalogue::PadRight(kHeaderStart, platform::kScreenCols);
  size_t n = std::min<size_t>(title.size(), platform::kScreenCols);
  // A 12-character title starts at index 34 and so fills columns 35 to 46. The cut to 80
  // characters above keeps this from going negative.
  size_t from = static_cast<size_t>(40 - static_cast<int>(n) / 2);  // 0-based
  line.replace(from, n, title.substr(0, n));
  line.resize(platform::kScreenCols);
  WriteAt(line, 1, 1);
  // Written after the header line because it overlays columns 62 to 72 of it; a title longer than
  // 42 characters reaches into that area and is partly covered.
  WriteAt(App.CurrentKeyNr == 1 ? " Key: Name " : " Key: Area", kKeyIndicatorCol, 1);
}

void ShowStatusLine(std::string_view text) {
  platform::SetCurrentAttr(App.FrameAttr);
  WriteAt(text, 1, kStatusRow);
  // Clearing starts just behind the text, at column 11 for 10 characters. A text of 80 or more
  // leaves nothing to clear, and the start column would lie off the screen.
  if (text.size() < static_cast<size_t>(platform::kScreenCols))
    platform::ClearToEndOfRow(1 + static_cast<int>(text.size()), kStatusRow, platform::CurrentAttr());
}

void ShowMessage(std::string_view text, bool wait) {
  std::string shown = " ";
  shown += text;
  if (wait) shown += "  <Press any key>";
  if (wait) platform::SettleFileServerLocks();  // see AskKey
  ShowStatusLine(shown);
  // Reads a whole key, so the scan code of an extended key is not left behind to pass for the next
  // key.
  if (wait) ReadKeyPair();
}

void ReportTimed(std::string_view text, int ms) {
  ShowStatusLine(text);
  // Drawing only reaches the virtual screen, so the text is presented before the pause begins.
  platform::PresentScreen();
  // A termination request cuts the pause short; the caller's way out or the
  // next key wait then ends the program.
  platform::SleepUnlessTerminated(ms);
  ShowStatusLine("");
}

void ShowIsamError(int16_t code) {
  char number[16];
  // Four columns is a minimum: 5 becomes three blanks and the digit, while a five-digit code takes
  // five columns uncut.
  std::snprintf(number, sizeof number, "%4d", static_cast<int>(code));
  // A failure is seen before a key dismisses it: not by a key typed before.
  platform::DiscardWaitingKeys();
  ShowMessage(std::string("IsamError : ") + number, true);
}

KeyPair ReadKeyPair() {
  // A zero byte announces an extended key, whose scan code is the next byte; both are taken here
  // so that the two stay together.
  uint8_t code = platform::ReadKeyCode();
  if (code == 0) return KeyPair{true, platform::ReadKeyCode()};
  return KeyPair{false, code};
}

}  // namespace qelmarn::app
