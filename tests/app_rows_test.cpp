// List rows, their painting through the row cache, the detail window and the
// title and help screens, on the virtual screen.
#include <gtest/gtest.h>

#include "app/appstate.h"
#include "app/listrows.h"
#include "app/screen.h"
#include "app/screens.h"
#include "catalogue/textcase.h"
#include "platform/console/keyboard.h"
#include "platform/console/screen.h"
#include "tests/support/app_fixture.h"

namespace qelmarn {
namespace {

using testing::AppTest;

catalogue::FileRecord SampleRecord() {
  catalogue::FileRecord r;
  r.SetArea(7);
  r.SetName("ABC.ZIP");
  r.SetSize(-1);
  r.SetFileDate(33970);       // 01/03/93
  r.SetLastAccessed(catalogue::kNoDate);
  r.SetDownloads(12);
  r.SetUploader("Ann Smith");
  r.SetPassword("SECRET");
  r.SetDescription("A test file");
  r.SetFlags(0x48);
  return r;
}

// Text column n (from 1) of a row text.
const char* const kSampleRowText =
    "7     ABC.ZIP         -1         01/03/93       /  /      12     Ann Smith                ";

using ListRowTest = AppTest;

TEST_F(ListRowTest, RowTextHasFixedColumnsUnderTheHeading) {
  std::string text = app::ListRowText(SampleRecord());
  EXPECT_EQ(text, kSampleRowText);
  ASSERT_EQ(text.size(), 90u);
  ASSERT_EQ(app::kListColumnHeading.size(), 83u);
  for (auto [col, word] : {std::pair{1, "Area"}, {7, "FileName"}, {23, "Size"}, {34, "File Date"},
                           {47, "Last Acc."}, {58, "D/L's"}, {66, "Uploader"}}) {
    EXPECT_EQ(app::kListColumnHeading.substr(col - 1, std::string_view(word).size()), word) << col;
  }
  // Over-long fields are cut to their width.
  catalogue::FileRecord wide = SampleRecord();
  wide.SetSize(2147483647);
  wide.SetDownloads(65535);
  std::string t = app::ListRowText(wide);
  EXPECT_EQ(t.substr(22, 10), "2147483647");
  EXPECT_EQ(t.substr(58, 4), "6553");
}

TEST_F(ListRowTest, PaintsSeventyEightColumnsFromTheShift) {
  struct Case {
    uint16_t shift;
    uint16_t clampedTo;
    std::string heading;
    std::string row;
  };
  std::string text = kSampleRowText;
  std::string head(app::kListColumnHeading);
  const Case cases[] = {
      {0, 0, head.substr(0, 78), text.substr(0, 78)},
      {17, 17, head.substr(17) + std::string(12, ' '), text.substr(17) + std::string(5, ' ')},
      {300, 17, head.substr(17) + std::string(12, ' '), text.substr(17) + std::string(5, ' ')},
  };
  for (const Case& c : cases) {
    app::ResetRowCache();
    uint16_t shift = c.shift;
    app::PaintListRow(5, text, 1, 4, false, shift);
    EXPECT_EQ(shift, c.clampedTo);
    EXPECT_EQ(RowRange(3, 2, 78), c.heading) << c.shift;
    EXPECT_EQ(RowRange(4, 2, 78), c.row) << c.shift;
    EXPECT_EQ(AttrAt(2, 3), app::App.ColumnHeadAttr);
    EXPECT_EQ(AttrAt(2, 4), app::App.NormalAttr);
    EXPECT_EQ(AttrAt(1, 4), 0x07) << "column 1 is the frame's";
  }
}

TEST_F(ListRowTest, PlaceholderEmptyAndHighlightedRows) {
  browse::BrowseRow locked;
  locked.ref = browse::kPlaceholderRow;
  app::BuildRowText(locked, 1, nullptr);
  EXPECT_EQ(locked.text.View().size(), 128u);
  browse::BrowseRow empty;  // ref 0, no text
  browse::BrowseRow real;
  real.ref = 9;
  catalogue::FileRecord rec = SampleRecord();
  app::BuildRowText(real, 2, rec.bytes);
  EXPECT_EQ(real.text.View(), kSampleRowText);

  app::ResetRowCache();
  uint16_t shift = 0;
  app::ShowListRow(locked, 1, 1, 4, false, shift);
  app::ShowListRow(real, 1, 2, 4, true, shift);
  app::ShowListRow(empty, 1, 3, 4, false, shift);
  std::string stars;
  while (stars.size() < 78) stars += "**   ";
  EXPECT_EQ(RowRange(4, 2, 78), stars.substr(0, 78));
  EXPECT_EQ(AttrAt(40, 5), app::App.HighlightAttr);
  EXPECT_EQ(RowRange(6, 2, 78), std::string(78, ' '));
  EXPECT_EQ(AttrAt(2, 6), app::App.NormalAttr);
  EXPECT_EQ(AttrAt(79, 6), app::App.NormalAttr);
}

TEST_F(ListRowTest, RowCachePaintsOnlyChangedRowsAndTheHeadingWithRowOne) {
  std::string texts[20];
  for (int i = 0; i < 20; ++i) texts[i] = "row " + std::to_string(i + 1);
  auto paintPage = [&](int cursor, uint16_t shift) {
    for (int i = 1; i <= 20; ++i) app::PaintListRow(100 + i, texts[i - 1], i, 4, i == cursor, shift);
  };
  auto smudge = [] {
    for (int r = 3; r <= 23; ++r) platform::ScreenWrite(2, r, "X", 0x07);
  };
  auto repainted = [] {
    std::vector<int> rows;
    for (int r = 3; r <= 23; ++r)
      if (platform::GetCell(2, r).ch != 'X') rows.push_back(r);
    return rows;
  };
  app::ResetRowCache();
  paintPage(1, 0);
  smudge();
  paintPage(1, 0);
  EXPECT_EQ(repainted(), std::vector<int>{}) << "nothing changed";
  paintPage(2, 0);  // the cursor moves from row 1 to row 2
  EXPECT_EQ(repainted(), (std::vector<int>{3, 4, 5}));
  smudge();
  paintPage(3, 0);  // rows 2 and 3 change, row 1 stays
  EXPECT_EQ(repainted(), (std::vector<int>{5, 6}));
  smudge();
  paintPage(3, 1);  // a new shift repaints every row
  EXPECT_EQ(repainted().size(), 21u);
  smudge();
  app::ResetRowCache();
  paintPage(3, 1);
  EXPECT_EQ(repainted().size(), 21u) << "a reset cache paints everything";
}

using DetailTest = AppTest;

TEST_F(DetailTest, ShowsEveryFieldAndWaitsForAKey) {
  keys_.Push(platform::FunctionKey(1));  // an extended key is taken whole
  app::App.CurrentRef = 42;
  app::ShowDetail(SampleRecord());
  EXPECT_EQ(keys_.Remaining(), 0u);
  EXPECT_FALSE(platform::KeyPressed());
  ASSERT_EQ(Prompts().size(), 1u);
  EXPECT_EQ(Prompts()[0], " " + std::string(25, ' ') + "  <Press any key>");

  const std::pair<int, std::string> rows[] = {
      {5, "Filename     :  ABC.ZIP"},      {6, "Area         :  7"},
      {7, "Size         :  -1"},           {8, "File Date    :  01/03/93"},
      {9, "Last Accessed:    /  /"},       {10, "Upload by    :  Ann Smith"},
      {11, "Times D/L    :  12"},          {12, "Password req.:  Yes"},
      {13, "Password     :  SECRET"},      {14, "On CD-Rom    :  No"},
      {15, "Offline      :  Yes"},         {16, "Desc. :  A test file"},
      {22, "Record # 42"},
  };
  for (const auto& [row, text] : rows) EXPECT_EQ(catalogue::TrimRight(RowRange(row, 4, 75)), text) << row;
  EXPECT_EQ(RowRange(9, 20, 8), "  /  /  ");
  EXPECT_EQ(AttrAt(4, 5), app::App.DetailAttr);
  EXPECT_EQ(AttrAt(20, 5), app::App.NormalAttr);
  EXPECT_EQ(AttrAt(13, 16), app::App.NormalAttr);
  EXPECT_EQ(AttrAt(78, 20), app::App.DetailAttr);
  EXPECT_EQ(AttrAt(2, 4), app::App.FrameAttr);
  EXPECT_EQ(platform::GetCell(2, 4).ch, app::kFrameTopLeft);
  EXPECT_EQ(platform::GetCell(79, 23).ch, app::kFrameBottomRight);
}

TEST_F(DetailTest, RecordNumberIsBlankBeforeTheListHasACurrentEntry) {
  keys_.Push(platform::kKeyEnter);
  app::App.CurrentRef = 0;
  app::ShowDetail(SampleRecord());
  EXPECT_EQ(RowRange(22, 4, 21), "Record # " + std::string(12, ' '));
  EXPECT_EQ(AttrAt(24, 22), app::App.NormalAttr) << "the 12 blanks are the value's";
  EXPECT_EQ(AttrAt(25, 22), app::App.DetailAttr);
}

using BoxScreenTest = AppTest;

TEST_F(BoxScreenTest, TitleAndHelpBoxesWaitForAnyKey) {
  keys_.Push(platform::kKeyF12);
  platform::SetCurrentAttr(app::App.NormalAttr);
  app::ShowTitleScreen();
  EXPECT_EQ(keys_.Remaining(), 0u);
  EXPECT_FALSE(platform::KeyPressed()) << "the extended key is consumed whole";
  EXPECT_EQ(RowRange(7, 20, 37), "     Vornikastell For Vazizare 3.5x  ");
  EXPECT_EQ(RowRange(18, 20, 33), "             Version 1.0         ");
  EXPECT_EQ(platform::GetCell(19, 4).ch, app::kFrameTopLeft);
  EXPECT_EQ(platform::GetCell(61, 22).ch, app::kFrameBottomRight);
  EXPECT_EQ(AttrAt(60, 21), app::App.HighlightAttr);
  EXPECT_EQ(AttrAt(62, 10), app::App.NormalAttr);
  ASSERT_EQ(Prompts().size(), 1u);
  EXPECT_EQ(Prompts()[0], std::string(30, ' ') + "  <Press any key>");
  EXPECT_EQ(platform::CurrentAttr(), app::App.FrameAttr);

  keys_.PushText("q");
  app::ShowHelpScreen();
  EXPECT_EQ(RowRange(9, 16, 47), " Enter: Pressing enter will show detailed File ");
  EXPECT_EQ(RowRange(20, 16, 25), "  F10 : This help screen ");
  EXPECT_EQ(RowRange(7, 20, 5), "     ") << "the title box is gone";
  EXPECT_EQ(platform::GetCell(15, 4).ch, app::kFrameTopLeft);
  EXPECT_EQ(AttrAt(64, 5), app::App.HighlightAttr);
  EXPECT_EQ(Prompts()[1], std::string(31, ' ') + "  <Press any key>");
}

}  // namespace
}  // namespace qelmarn
