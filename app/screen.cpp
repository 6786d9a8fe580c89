// Screen layout, messages and prompts.
#include "app/screen.h"

#include <algorithm>
#include <cstdio>

#include "isam/status.h"
#include "platform/clock.h"
#include "platform/keyboard.h"
#include "platform/screen.h"
#include "platform/signals.h"

namespace qelmarn {

namespace {

constexpr std::string_view kHeaderStart = " VORNIKASTELL For Vazizare!";
constexpr int kKeyIndicatorCol = 62;

std::string Repeat(uint8_t ch, int n) { return std::string(static_cast<size_t>(std::max(n, 0)), static_cast<char>(ch)); }

}  // namespace

void WriteAt(std::string_view text, int col, int row) {
  platform::ScreenWrite(col, row, text, platform::CurrentAttr());
}

void DrawFrame(int left, int top, int right, int bottom) {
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
  platform::SetCurrentAttr(App.FrameAttr);
  DrawFrame(1, 2, platform::kScreenCols, 24);
  std::string line = PadRight(kHeaderStart, platform::kScreenCols);
  size_t n = std::min<size_t>(title.size(), platform::kScreenCols);
  size_t from = static_cast<size_t>(40 - static_cast<int>(n) / 2);  // 0-based
  line.replace(from, n, title.substr(0, n));
  line.resize(platform::kScreenCols);
  WriteAt(line, 1, 1);
  WriteAt(App.CurrentKeyNr == 1 ? " Key: Name " : " Key: Area", kKeyIndicatorCol, 1);
}

void ShowStatusLine(std::string_view text) {
  platform::SetCurrentAttr(App.FrameAttr);
  WriteAt(text, 1, kStatusRow);
  if (text.size() < static_cast<size_t>(platform::kScreenCols))
    platform::ClearToEndOfRow(1 + static_cast<int>(text.size()), kStatusRow, platform::CurrentAttr());
}

void ShowMessage(std::string_view text, bool wait) {
  std::string shown = " ";
  shown += text;
  if (wait) shown += "  <Press any key>";
  ShowStatusLine(shown);
  if (wait) ReadKeyPair();
}

void ReportTimed(std::string_view text, int ms) {
  ShowStatusLine(text);
  platform::PresentScreen();
  // A termination request cuts the pause short; the caller's way out or the
  // next key wait then ends the program.
  platform::SleepUnlessTerminated(ms);
  ShowStatusLine("");
}

void ShowIsamError(int16_t code) {
  char number[16];
  std::snprintf(number, sizeof number, "%4d", static_cast<int>(code));
  // A failure is seen before a key dismisses it: not by a key typed before.
  platform::DiscardWaitingKeys();
  ShowMessage(std::string("IsamError : ") + number, true);
}

uint8_t AskKey(std::string_view accepted, std::string_view prompt) {
  ShowStatusLine(prompt);
  platform::DiscardWaitingKeys();
  uint8_t answer = 0;
  for (;;) {
    KeyPair k = ReadKeyPair();
    if (k.extended) continue;
    answer = NationalUpCase(k.code);
    if (accepted.find(static_cast<char>(answer)) != std::string_view::npos) break;
  }
  platform::ClearToEndOfRow(1, kStatusRow, platform::CurrentAttr());
  return answer;
}

bool AskYesNo(std::string_view question) {
  std::string q(question);
  q += " (Y/N)";
  return AskKey("NY", q) == 'Y';
}

bool LockPrompt() {
  App.LockBlocked = ClassifyIsamError() == IsamClass::kLocked;
  if (!App.LockBlocked) return false;
  return AskYesNo("A lock prevents access; abort (Y) or try again (N)?");
}

bool UserBreak() {
  if (!platform::KeyPressed()) return false;
  while (platform::KeyPressed()) platform::ReadKeyCode();
  return AskYesNo("Do you really wish to quit?");
}

KeyPair ReadKeyPair() {
  uint8_t code = platform::ReadKeyCode();
  if (code == 0) return KeyPair{true, platform::ReadKeyCode()};
  return KeyPair{false, code};
}

uint8_t EditField(std::string& text, int col, int row, int width,
                  std::initializer_list<uint8_t> exitCodes) {
  width = std::clamp(width, 1, platform::kScreenCols);
  text = PadRight(text, width);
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
    if (std::find(exitCodes.begin(), exitCodes.end(), k.code) != exitCodes.end()) {
      ending = k.code;
      break;
    }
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
  text = UpperCaseText(TrimRight(text));
  platform::SetCursorPos(col + position - 1, row);
  return ending;
}

uint8_t NationalUpCase(uint8_t c) {
  if (c >= 'a' && c <= 'z') return static_cast<uint8_t>(c - 32);
  if (c < 0x81 || c > 0xA7) return c;
  // Code page 437 0x81..0xA7; 0 = unchanged.
  static constexpr uint8_t kUpper[0xA7 - 0x81 + 1] = {
      0x9A, 0x90, 0x41, 0x8E, 0x41, 0x8F, 0x80, 0x45, 0x45, 0x45,  // 81-8A
      0x49, 0x49, 0x49, 0, 0, 0, 0x92, 0, 0x4F, 0x99,              // 8B-94
      0x4F, 0x55, 0x55, 0x59, 0, 0, 0, 0, 0, 0,                    // 95-9E
      0, 0x41, 0x49, 0x4F, 0x55, 0xA5, 0, 0x41, 0x4F,              // 9F-A7
  };
  uint8_t u = kUpper[c - 0x81];
  return u ? u : c;
}

std::string UpperCaseText(std::string_view t) {
  std::string out(t);
  for (char& ch : out) {
    uint8_t c = static_cast<uint8_t>(ch);
    if (c >= 'a' && c <= 'z') c = static_cast<uint8_t>(c - 32);
    else if (c == 0x84) c = 0x8E;
    else if (c == 0x94) c = 0x99;
    else if (c == 0x81) c = 0x9A;
    ch = static_cast<char>(c);
  }
  return out;
}

std::string TrimRight(std::string_view t) {
  size_t n = t.size();
  while (n > 0 && t[n - 1] == ' ') --n;
  return std::string(t.substr(0, n));
}

std::string PadRight(std::string_view t, int width) {
  if (width < 0) width = 0;
  std::string out(t.substr(0, std::min(t.size(), static_cast<size_t>(width))));
  out.resize(static_cast<size_t>(width), ' ');
  return out;
}

}  // namespace qelmarn
