// The virtual text screen.
#include "platform/console/screen.h"

#include <algorithm>

namespace qelmarn::platform {

namespace {

// Keeps the screen as an in-memory grid with its cursor, and counts changes so that a renderer can
// tell whether its picture is stale. Writers clip to the grid, store cells and raise the
// generation; PresentScreen then calls the installed presenter, which reads everything back
// through the getters. Writing text neither moves the cursor nor uses the current attribute, which
// callers pass themselves.
struct ScreenState {
  Cell cells[kScreenRows][kScreenCols];
  uint8_t currentAttr = 0x07;
  uint8_t startMode = kColourTextMode;
  uint8_t startAttr = 0x07;
  int cursorCol = 1;
  int cursorRow = 1;
  uint16_t cursorShape = kColourCursorShape;
  uint64_t generation = 1;
  Presenter presenter = nullptr;
};

ScreenState& S() {
  static ScreenState s;
  return s;
}

bool OnScreen(int col, int row) {
  return col >= 1 && col <= kScreenCols && row >= 1 && row <= kScreenRows;
}

}  // namespace

void ScreenWrite(int col, int row, std::string_view text, uint8_t attr) {
  if (row < 1 || row > kScreenRows) return;
  ScreenState& s = S();
  for (size_t i = 0; i < text.size(); ++i) {
    // Text starting left of the screen loses its head: "abcd" at column -1 shows "cd" from column
    // 1.
    long c = static_cast<long>(col) + static_cast<long>(i);
    if (c > kScreenCols) break;
    if (c < 1) continue;
    Cell& cell = s.cells[row - 1][c - 1];
    cell.ch = static_cast<uint8_t>(text[i]);
    cell.attr = attr;
  }
  ++s.generation;
}

void ClearToEndOfRow(int col, int row, uint8_t attr) {
  ClearRect(col, row, kScreenCols, row, attr);
}

// After clipping, a rectangle that is reversed or wholly outside has left > right or top > bottom,
// so the loops touch no cell. The generation still grows.
void ClearRect(int left, int top, int right, int bottom, uint8_t attr) {
  left = std::max(left, 1);
  top = std::max(top, 1);
  right = std::min(right, kScreenCols);
  bottom = std::min(bottom, kScreenRows);
  ScreenState& s = S();
  for (int r = top; r <= bottom; ++r) {
    for (int c = left; c <= right; ++c) s.cells[r - 1][c - 1] = Cell{' ', attr};
  }
  ++s.generation;
}

void ClearScreen(uint8_t attr) { ClearRect(1, 1, kScreenCols, kScreenRows, attr); }

Cell GetCell(int col, int row) {
  if (!OnScreen(col, row)) return Cell{};
  return S().cells[row - 1][col - 1];
}

std::string RowText(int row, int col, int len) {
  std::string out;
  for (int i = 0; i < len; ++i) {
    // Stops at the first column outside, so a start below column 1 gives an empty string, unlike
    // ScreenWrite, which skips ahead to column 1.
    if (!OnScreen(col + i, row)) break;
    out.push_back(static_cast<char>(S().cells[row - 1][col + i - 1].ch));
  }
  return out;
}

uint8_t CurrentAttr() { return S().currentAttr; }
// Leaves the generation alone, because no cell or cursor changes with it.
void SetCurrentAttr(uint8_t attr) { S().currentAttr = attr; }

uint8_t StartTextMode() { return S().startMode; }
uint8_t StartAttr() { return S().startAttr; }
void SetStartState(uint8_t textMode, uint8_t attr) {
  S().startMode = textMode;
  S().startAttr = attr;
}

void SetCursorPos(int col, int row) {
  ScreenState& s = S();
  // Out-of-range positions are pulled to the nearest edge, not ignored: column 90 becomes 80.
  s.cursorCol = std::clamp(col, 1, kScreenCols);
  s.cursorRow = std::clamp(row, 1, kScreenRows);
  ++s.generation;
}
int CursorCol() { return S().cursorCol; }
int CursorRow() { return S().cursorRow; }
uint16_t GetCursorShape() { return S().cursorShape; }
void SetCursorShape(uint16_t shape) {
  S().cursorShape = shape;
  ++S().generation;
}
bool CursorVisible() { return (S().cursorShape & kCursorHidden) == 0; }

void PresentScreen() {
  // Without a presenter this does nothing, so the keyboard can call it with no terminal up.
  if (S().presenter) S().presenter();
}
void SetPresenter(Presenter p) { S().presenter = p; }

uint64_t ScreenGeneration() { return S().generation; }

// The start mode, start attribute and presenter stay as they are. The generation is raised, not
// set back, so a renderer cannot mistake the blank screen for one it has already shown.
void ResetScreen() {
  ScreenState& s = S();
  for (auto& row : s.cells)
    for (auto& c : row) c = Cell{};
  s.currentAttr = 0x07;
  s.cursorCol = 1;
  s.cursorRow = 1;
  s.cursorShape = kColourCursorShape;
  ++s.generation;
}

}  // namespace qelmarn::platform
