// List rows, their painting with the row cache, and the detail window.
#include "app/listrows.h"

#include <cstring>
#include <string>

#include "app/appstate.h"
#include "app/screen.h"
#include "catalogue/textcase.h"
#include "platform/console/screen.h"

namespace qelmarn::app {

namespace {

// Turns file records into fixed-column text and paints it through a 78-character window that can
// be shifted sideways. The browser's two callbacks work in turn: BuildRowText stores a row's text,
// and ShowListRow hands it to PaintListRow, which consults App.RowCache before writing. The cache
// knows only what PaintListRow wrote, so ResetRowCache must run before the list is painted over
// anything else, such as the window of ShowDetail.
constexpr int kMaxShift = 17;       // the widest view starts at text column 18
constexpr int kPaintWidth = 78;     // screen columns 2 to 79
constexpr int kPaintCol = 2;
constexpr int kHeadingRow = 3;
constexpr size_t kRowTextMax = 128;
constexpr std::string_view kDatePicture = "mm/dd/yy";

// The 78 characters of text that start at text column shift + 1.
std::string Window(std::string_view text, int shift) {
  // A shift past the end of the text gives a blank window; without the size test substr would
  // throw.
  size_t from = static_cast<size_t>(shift);
  return catalogue::PadRight(from < text.size() ? text.substr(from) : std::string_view{}, kPaintWidth);
}

std::string Number(long long v) { return std::to_string(v); }

const char* YesNo(bool b) { return b ? "Yes" : "No"; }

}  // namespace

const std::string_view kListColumnHeading =
    "Area  FileName        Size       File Date    Last Acc.  D/L's   Uploader          ";

// The five-character pattern is added until it reaches 130 characters, then cut to 128, which
// still fills the window at the largest shift (text columns 18 to 95).
std::string PlaceholderRowText() {
  std::string text;
  while (text.size() < kRowTextMax) text += "**   ";
  text.resize(kRowTextMax);
  return text;
}

// Field widths and gaps must stay in step with kListColumnHeading: area takes 5 plus a blank, so
// the name starts in column 7, and the fields before the uploader add up to 65, so it starts in
// column 66.
std::string ListRowText(const catalogue::FileRecord& rec) {
  std::string t;
  t.reserve(90);
  t += catalogue::PadRight(Number(rec.Area()), 5);
  t += ' ';
  t += catalogue::PadRight(rec.Name(), 15);
  t += ' ';
  t += catalogue::PadRight(Number(rec.Size()), 10);
  t += ' ';
  t += catalogue::PadRight(catalogue::FormatDate(kDatePicture, rec.FileDate()), 12);
  t += ' ';
  t += catalogue::PadRight(catalogue::FormatDate(kDatePicture, rec.LastAccessed()), 9);
  t += "   ";
  t += catalogue::PadRight(Number(rec.Downloads()), 4);
  t += "   ";
  t += catalogue::PadRight(rec.Uploader(), 25);
  return t;
}

// The buffer must hold at least sizeof rec.bytes bytes; the copy stays unchanged when the buffer
// is filled with another record.
catalogue::FileRecord RecordFromBuffer(const void* buffer) {
  catalogue::FileRecord rec;
  std::memcpy(rec.bytes, buffer, sizeof rec.bytes);
  return rec;
}

void ResetRowCache() {
  for (RowCacheEntry& e : App.RowCache) e = RowCacheEntry{};
}

// The clamp is written back through shift, so a caller passing 40 gets 17 back, and the cache
// compares the clamped value.
void PaintListRow(isam::RecordRef ref, std::string_view text, int rowIndex, int firstRow,
                  bool highlighted, uint16_t& shift) {
  if (shift > kMaxShift) shift = kMaxShift;
  // Keeps the index into RowCache within its 20 entries.
  if (rowIndex < 1 || rowIndex > kListRows) return;
  // The hidden cursor stays on the cursor row's first column, where a
  // terminal that cannot hide it shows it.
  if (highlighted) platform::SetCursorPos(1, firstRow + rowIndex - 1);
  RowCacheEntry& cached = App.RowCache[rowIndex - 1];
  const int16_t shown = static_cast<int16_t>(shift);
  // The text is not compared: a record whose content changed under the same reference is painted
  // again only after a cache reset or a change of shift or highlight.
  if (cached.ref == ref && cached.shift == shown && cached.highlighted == highlighted) return;
  cached = RowCacheEntry{ref, shown, highlighted};
  // A new shift makes row 1 miss the cache, so the heading moves along with the rows.
  if (rowIndex == 1) {
    platform::SetCurrentAttr(App.ColumnHeadAttr);
    WriteAt(Window(kListColumnHeading, shift), kPaintCol, kHeadingRow);
  }
  platform::SetCurrentAttr(highlighted ? App.HighlightAttr : App.NormalAttr);
  WriteAt(Window(text, shift), kPaintCol, firstRow + rowIndex - 1);
}

// Covers screen rows 4 to 23, where the main loop puts the list, and leaves the row cache as it
// is; MainLoopPass resets the cache before the list is shown again.
void ShowDetail(const catalogue::FileRecord& rec) {
  platform::SetCurrentAttr(App.FrameAttr);
  DrawFrame(2, 4, 79, 23);
  platform::SetCurrentAttr(App.DetailAttr);
  platform::ClearRect(3, 5, 78, 22, App.DetailAttr);

  struct Line {
    int row;
    const char* label;
    std::string value;
  };
  const Line lines[] = {
      {5, "Filename     :             ", rec.Name()},
      {6, "Area         :       ", Number(rec.Area())},
      {7, "Size         :             ", Number(rec.Size())},
      {8, "File Date    :             ", catalogue::FormatDate(kDatePicture, rec.FileDate())},
      {9, "Last Accessed:             ", catalogue::FormatDate(kDatePicture, rec.LastAccessed())},
      {10, "Upload by    :                       ", rec.Uploader()},
      {11, "Times D/L    :           ", Number(rec.Downloads())},
      {12, "Password req.:           ", YesNo(rec.HasFlag(catalogue::kFlagPasswordRequired))},
      {13, "Password     :              ", rec.Password()},
      {14, "On CD-Rom    :         ", YesNo(rec.HasFlag(catalogue::kFlagOnCdRom))},
      {15, "Offline      :         ", YesNo(rec.HasFlag(catalogue::kFlagOffline))},
  };
  // The label goes first because its trailing blanks reach past column 20 and would wipe out the
  // value: the one for the file name covers columns 4 to 30.
  for (const Line& line : lines) {
    platform::SetCurrentAttr(App.DetailAttr);
    WriteAt(line.label, 4, line.row);
    platform::SetCurrentAttr(App.NormalAttr);
    WriteAt(line.value, 20, line.row);
  }
  platform::SetCurrentAttr(App.DetailAttr);
  WriteAt("Desc. :                                                            ", 4, 16);
  platform::SetCurrentAttr(App.NormalAttr);
  WriteAt(rec.Description(), 13, 16);

  std::string number = "Record # ";
  // Without a positive reference 12 blanks stand in for the number. The prefix has 9 characters
  // and a positive long long at most 19 digits, so the cut at 30 loses no digit.
  number += App.CurrentRef > 0 ? Number(App.CurrentRef) : std::string(12, ' ');
  WriteAt(std::string_view(number).substr(0, 30), 4, 22);

  // The message is blank; the call serves for its wait, which keeps the window up until a key is
  // pressed.
  ShowMessage(std::string(25, ' '), true);
}

}  // namespace qelmarn::app

namespace qelmarn::app {

// For a placeholder row the record buffer is not read, so its content does not matter.
void BuildRowText(browse::BrowseRow& row, int /*keyNr*/, void* recordBuffer) {
  if (row.ref == browse::kPlaceholderRow)
    row.text.Set(PlaceholderRowText());
  else
    row.text.Set(ListRowText(RecordFromBuffer(recordBuffer)));
}

// Fits the browser's callback signature to PaintListRow; shift is passed by reference so that the
// clamp reaches the browser.
void ShowListRow(browse::BrowseRow& row, int /*keyNr*/, int rowIndex, int firstRow, bool highlighted,
                 uint16_t& shift) {
  PaintListRow(row.ref, row.text.View(), rowIndex, firstRow, highlighted, shift);
}

}  // namespace qelmarn::app
