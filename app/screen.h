// The screen layout and messages that every screen of the program shares:
// the header line with the main frame, the status line (row 25), messages
// with or without a wait, timed reports, the IsamError line, and the read of
// one whole key.
//
// Texts are code page 437 byte strings. Rows and columns count from 1 on the
// 80 x 25 screen; drawing goes to the virtual screen (platform/console/screen.h) in
// the current attribute.
#pragma once

#include <cstdint>
#include <string_view>

namespace qelmarn::app {

// Frame characters (code page 437).
constexpr uint8_t kFrameTopLeft = 0xD5;
constexpr uint8_t kFrameTopRight = 0xB8;
constexpr uint8_t kFrameBottomLeft = 0xD4;
constexpr uint8_t kFrameBottomRight = 0xBE;
constexpr uint8_t kFrameHorizontal = 0xCD;
constexpr uint8_t kFrameVertical = 0xB3;

constexpr int kStatusRow = 25;
constexpr int kReportMs = 2000;  // how long the application shows a timed report

// Writes text at (col, row) in the current attribute.
void WriteAt(std::string_view text, int col, int row);
// Draws a frame in the current attribute; the interior is not touched.
void DrawFrame(int left, int top, int right, int bottom);
// The header line with the title centred, the main frame (rows 2 to 24) and
// the key indicator. Leaves the current attribute at FrameAttr.
void ShowHeader(std::string_view title);
// Text on row 25 in FrameAttr, the rest of the row cleared.
void ShowStatusLine(std::string_view text);
// A blank and the message on the status line; with wait, followed by
// "  <Press any key>" and a wait for one whole key.
void ShowMessage(std::string_view text, bool wait);
// The text on the status line for ms milliseconds, then an empty status line.
void ReportTimed(std::string_view text, int ms);
// "IsamError : " and the code right-aligned in 4 columns, waiting for a key.
void ShowIsamError(int16_t code);
// One key: an extended key gives extended = true and its scan code.
struct KeyPair {
  bool extended;
  uint8_t code;
};
KeyPair ReadKeyPair();

}  // namespace qelmarn::app
