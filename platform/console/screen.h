// The virtual text screen: 80 columns by 25 rows of cells, each one code page
// 437 byte and one attribute byte, as in the DOS text buffer. Everything the
// program shows is written here; the terminal renderer (terminal.h) brings a
// real terminal up to date from it, and tests read the cells directly.
//
// Rows and columns count from 1. Writes outside the screen are clipped.
// An attribute byte is the DOS one: bits 0-3 foreground (bit 3 bright),
// bits 4-6 background, bit 7 blink.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qelmarn::platform {

constexpr int kScreenCols = 80;
constexpr int kScreenRows = 25;

struct Cell {
  uint8_t ch = ' ';
  uint8_t attr = 0x07;
};

// Text modes as the video BIOS reports them.
constexpr uint8_t kColourTextMode = 3;
constexpr uint8_t kMonoTextMode = 7;

// Cursor shapes: start scan line in the high byte, end line in the low byte;
// bit 13 (0x2000) set hides the cursor.
constexpr uint16_t kCursorHidden = 0x2000;
constexpr uint16_t kColourCursorShape = 0x0607;
constexpr uint16_t kMonoCursorShape = 0x0B0C;

// Writes text from (col, row) on, in attr; the part beyond column 80 is cut.
void ScreenWrite(int col, int row, std::string_view text, uint8_t attr);
// Blanks from (col, row) to the end of that row in attr.
void ClearToEndOfRow(int col, int row, uint8_t attr);
// Blanks the rectangle of columns left..right and rows top..bottom in attr.
void ClearRect(int left, int top, int right, int bottom, uint8_t attr);
void ClearScreen(uint8_t attr);
// The cell at (col, row); a blank in attribute 07 outside the screen.
Cell GetCell(int col, int row);
// The characters of columns col..col+len-1 of a row (tests and notices).
std::string RowText(int row, int col = 1, int len = kScreenCols);

// The current text attribute (what the DOS program called TextAttr).
uint8_t CurrentAttr();
void SetCurrentAttr(uint8_t attr);

// The text mode and attribute found when the screen layer started. The
// terminal sets them at start-up; without a terminal they are colour text
// (mode 3) and 07, and tests may set them.
uint8_t StartTextMode();
uint8_t StartAttr();
void SetStartState(uint8_t textMode, uint8_t attr);

// The text cursor: position and shape (kCursorHidden bit = invisible).
void SetCursorPos(int col, int row);
int CursorCol();
int CursorRow();
uint16_t GetCursorShape();
void SetCursorShape(uint16_t shape);
bool CursorVisible();

// Brings the real terminal up to date, when one is attached; the keyboard
// calls it before it waits, ReportTimed before its pause. Cheap when nothing
// changed.
void PresentScreen();
// The renderer that PresentScreen calls (nullptr: none).
using Presenter = void (*)();
void SetPresenter(Presenter p);

// A counter that grows with every change to cells or cursor; the renderer
// uses it to skip work when nothing changed.
uint64_t ScreenGeneration();

// Puts the screen back to its start: blanks in 07, cursor at 1,1 shaped for
// colour text, current attribute 07. For tests.
void ResetScreen();

}  // namespace qelmarn::platform
