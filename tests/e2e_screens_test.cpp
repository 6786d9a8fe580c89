// The real program in a real terminal: build/qelmarn /D runs in tmux at
// 80 x 25 on a writer-made catalogue of 250 files (and 3 deleted slots); the
// tests type keys as the terminal sends them and read the pane back with its
// colours: the title screen before anything of the database is touched, the
// list in both orders with every movement and shift, the detail window, the
// search, the status line, the listing on the printer, the help screen, the
// quit question, and what the run leaves of the terminal and the files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>
#include <cstring>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/e2e_program.h"
#include "testkit/mkdb/dia.h"

namespace qelmarn::testing {
namespace {

const char kKeyBar[] = "  F4-Find    F5-Key    F6-Filter    F8-Print    F9-Info    F10-Help    Esc-Quit";
const char kCtrlPgDn[] = "\x1b[6;5~";
const char kCtrlPgUp[] = "\x1b[5;5~";

struct FileImage {
  std::string bytes;
  struct timespec mtime {};
};

FileImage Snapshot(const std::string& path) {
  FileImage f;
  f.bytes = ReadFile(path);
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) f.mtime = st.st_mtim;
  return f;
}

bool SameFile(const FileImage& a, const FileImage& b) {
  return a.bytes == b.bytes && a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec;
}

class E2eScreens : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";
    std::vector<mkdb::CatalogueEntry> entries = DistinctEntries(250, 7);
    // The third file in name order has no last-accessed date; the fifth
    // has every flag and a password.
    Catalogue order;
    order.entries = entries;
    OrderCatalogue(&order);
    entries[order.nameOrder[2]].lastAccessed = 65535;
    auto& flagged = entries[order.nameOrder[4]];
    flagged.flags = 8 | 32 | 64;
    flagged.password = "OPEN SESAME";
    mkdb::AllfilesOptions options;
    options.deleted = 3;
    std::string error;
    ASSERT_TRUE(WriteCatalogue(dir_.path(), entries, options, &cat_, &error)) << error;
    base_ = dir_.File("DB/allfiles");
  }

  // Starts the program and takes it past the title screen to the list.
  void StartToList(const std::vector<std::string>& env = {}) {
    ASSERT_TRUE(run_.Start({"/D"}, env));
    ASSERT_TRUE(tmux().WaitForRowText(7, 20, "     Vornikastell For Vazizare 3.5x  ")) << tmux().Capture().Dump();
    tmux().Type("x");
    ExpectList(PageOf(cat_, cat_.nameOrder, 0), 1);
  }

  TmuxSession& tmux() { return run_.tmux(); }

  // Waits until the main screen is back (its title, the key bar) and the
  // list shows these rows with this cursor and shift.
  void ExpectList(const std::vector<std::string>& rows, int cursor, int shift = 0, const char* what = "") {
    auto mismatch = [&](const Screen& x) -> std::string {
      if (x.Text(1, 36, 11) != " Main Menu ") return "no main menu title";
      if (x.TrimmedRow(25) != kKeyBar) return "no key bar";
      return ListMismatch(x, rows, cursor, shift);
    };
    Screen s;
    bool ok = tmux().WaitFor([&](const Screen& x) { return mismatch(x).empty(); }, 10000, &s);
    EXPECT_TRUE(ok) << what << ": " << mismatch(s) << "\n" << s.Dump();
  }
  void ExpectNamePage(size_t first, int cursor, int shift = 0, const char* what = "") {
    ExpectList(PageOf(cat_, cat_.nameOrder, first), cursor, shift, what);
  }
  // Waits for the status line to read text (trailing blanks aside).
  void ExpectStatus(const std::string& text, const char* what = "") {
    Screen s;
    bool ok = tmux().WaitFor([&](const Screen& x) { return x.TrimmedRow(25) == text; }, 10000, &s);
    EXPECT_TRUE(ok) << what << ": status line [" << s.TrimmedRow(25) << "], wanted [" << text << "]\n" << s.Dump();
    if (ok) {
      EXPECT_EQ(s.AttrMismatch(25, 1, static_cast<int>(text.size()), kFrame), "") << what;
    }
  }
  // A key whose effect cannot be seen, then a shift right and back as a
  // marker that the program has taken the key: the list must be as before.
  void ExpectNoChange(const std::vector<std::string>& keyNames, const std::string& bytes,
                      const std::vector<std::string>& rows, int cursor, const char* what) {
    if (!keyNames.empty()) tmux().Keys(keyNames);
    if (!bytes.empty()) tmux().Bytes(bytes);
    tmux().Keys({"Right"});
    ExpectList(rows, cursor, 1, what);
    tmux().Keys({"Left"});
    ExpectList(rows, cursor, 0, what);
  }

  TempDir dir_;
  Catalogue cat_;
  std::string base_;
  ProgramRun run_{ProgramPath(), dir_.path()};
};

TEST_F(E2eScreens, TitleScreenWaitsForAKeyBeforeTheDatabaseIsTouched) {
  // A coordination file left by network use: single-user mode deletes it
  // when it opens the fileblock, so it tells when the open happened.
  ASSERT_TRUE(mkdb::WriteWholeFile(base_ + ".DIA", mkdb::FreshDiaBytes(), nullptr));
  FileImage data = Snapshot(base_ + ".DAT"), index = Snapshot(base_ + ".IX");

  ASSERT_TRUE(run_.Start({"/D"}));
  Screen s;
  ASSERT_TRUE(tmux().WaitForRowText(25, 33, "<Press any key>", 10000, &s)) << s.Dump();
  ASSERT_TRUE(tmux().WaitForRowText(7, 20, "     Vornikastell For Vazizare 3.5x  ", 10000, &s)) << s.Dump();
  EXPECT_EQ(s.Text(18, 20, 33), "             Version 1.0         ");
  EXPECT_EQ(s.Text(4, 19, 1), "\u2552");
  EXPECT_EQ(s.Text(22, 61, 1), "\u255b");
  EXPECT_EQ(s.AttrMismatch(7, 19, 43, kHighlight), "");
  EXPECT_EQ(s.AttrMismatch(12, 20, 41, kHighlight), "");
  EXPECT_EQ(s.AttrMismatch(25, 33, 15, kFrame), "");
  EXPECT_EQ(s.TrimmedRow(1), "");  // the screen was cleared around the box

  // However long the title screen stands, the database stays as it was.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(std::filesystem::exists(base_ + ".DIA"));
  EXPECT_TRUE(SameFile(Snapshot(base_ + ".DAT"), data));
  EXPECT_TRUE(SameFile(Snapshot(base_ + ".IX"), index));

  tmux().Keys({"F3"});  // an extended key continues as well
  ExpectNamePage(0, 1, 0, "first page");
  EXPECT_FALSE(std::filesystem::exists(base_ + ".DIA"));
  s = tmux().Capture();
  EXPECT_EQ(s.Row(1),
            " VORNIKASTELL For Vazizare!         Main Menu                 Key: Name         ");
  EXPECT_EQ(s.AttrMismatch(1, 1, 72, kFrame), "");
  std::string top = "\u2552";
  for (int i = 0; i < 78; ++i) top += "\u2550";
  EXPECT_EQ(s.Row(2), top + "\u2555");
  EXPECT_EQ(s.AttrMismatch(2, 1, 80, kFrame), "");
  EXPECT_EQ(s.Text(24, 1, 2), "\u2558\u2550");
  EXPECT_EQ(s.Text(24, 80, 1), "\u255b");
  EXPECT_EQ(s.TrimmedRow(25), kKeyBar);
  EXPECT_EQ(s.AttrMismatch(25, 1, 80, kFrame), "");
}

TEST_F(E2eScreens, ScrollingAtBothEndsAndShifting) {
  StartToList();
  const size_t n = cat_.size();
  tmux().Keys({"Down"});
  ExpectNamePage(0, 2, 0, "Down");
  tmux().Keys({"Up"});
  ExpectNamePage(0, 1, 0, "Up");
  ExpectNoChange({"Up"}, "", PageOf(cat_, cat_.nameOrder, 0), 1, "Up on the first entry");

  std::vector<std::string> downs(19, "Down");
  tmux().Keys(downs);
  ExpectNamePage(0, 20, 0, "19 times Down");
  tmux().Keys({"Down"});
  ExpectNamePage(1, 20, 0, "Down on the last row scrolls one row");
  tmux().Keys({"NPage"});
  ExpectNamePage(21, 20, 0, "PgDn");
  tmux().Keys({"PPage"});
  ExpectNamePage(1, 20, 0, "PgUp");
  tmux().Keys({"Up"});
  ExpectNamePage(1, 19, 0, "Up");

  tmux().Bytes(kCtrlPgDn);
  ExpectNamePage(n - 20, 20, 0, "Ctrl-PgDn");
  ExpectNoChange({"Down"}, "", PageOf(cat_, cat_.nameOrder, n - 20), 20, "Down on the last entry");
  tmux().Keys({"NPage"});
  tmux().Keys({"Up"});
  ExpectNamePage(n - 20, 19, 0, "PgDn on the last page");

  tmux().Bytes(kCtrlPgUp);
  ExpectNamePage(0, 1, 0, "Ctrl-PgUp");
  tmux().Keys({"PPage"});
  tmux().Keys({"Down"});
  ExpectNamePage(0, 2, 0, "PgUp on the first page");

  tmux().Keys({"End"});
  ExpectNamePage(0, 2, 17, "End: the text as far right as it goes");
  tmux().Keys({"Right"});
  ExpectNamePage(0, 2, 17, "Right at the far right");
  tmux().Keys({"Left"});
  ExpectNamePage(0, 2, 16, "Left");
  tmux().Keys({"Home"});
  ExpectNamePage(0, 2, 0, "Home: back to the left");
  // The Ctrl-letter keys of the list.
  tmux().Bytes("\x03");  // Ctrl-C: page down
  ExpectNamePage(20, 2, 0, "Ctrl-C");
  tmux().Bytes("\x11r");  // Ctrl-Q R: first page
  ExpectNamePage(0, 1, 0, "Ctrl-Q R");
}

TEST_F(E2eScreens, KeySwitchKeepsTheFileAndTheDetailWindowShowsIt) {
  StartToList();
  tmux().Keys({"NPage"});
  ExpectNamePage(20, 1);
  tmux().Keys({"Down", "Down"});
  ExpectNamePage(20, 3);
  const size_t entry = cat_.nameOrder[22];
  const size_t p = cat_.AreaPosition(entry);
  ASSERT_GE(p, 2u);
  ASSERT_LE(p + 18, cat_.size());

  tmux().Keys({"F5"});
  ExpectList(PageOf(cat_, cat_.areaOrder, p - 2), 3, 0, "F5: area order around the same file");
  Screen s = tmux().Capture();
  EXPECT_EQ(s.Text(1, 62, 11), " Key: Area ");
  tmux().Keys({"Down"});
  ExpectList(PageOf(cat_, cat_.areaOrder, p - 2), 4, 0, "Down in area order");
  tmux().Keys({"Up", "F5"});
  ExpectNamePage(20, 3, 0, "F5 again: name order on the same file");
  EXPECT_EQ(tmux().Capture().Text(1, 62, 11), " Key: Name ");

  // Enter: the detail window of the file under the cursor.
  const mkdb::CatalogueEntry& e = cat_.entries[entry];
  tmux().Keys({"Enter"});
  ASSERT_TRUE(tmux().WaitForRowText(22, 4, "Record # " + std::to_string(cat_.refs[entry]), 10000, &s)) << s.Dump();
  EXPECT_EQ(s.Text(5, 4, 16), "Filename     :  ");
  EXPECT_EQ(s.Text(5, 20, 12), Utf8(e.name + std::string(12 - e.name.size(), ' ')));
  EXPECT_EQ(s.Text(6, 20, 5), (std::to_string(e.area) + "     ").substr(0, 5));
  EXPECT_EQ(s.Text(7, 20, static_cast<int>(std::to_string(e.size).size())), std::to_string(e.size));
  EXPECT_EQ(s.Text(8, 20, 8), ExpectedDate(e.fileDate));
  EXPECT_EQ(s.Text(9, 4, 24), "Last Accessed:  " + ExpectedDate(e.lastAccessed));
  EXPECT_EQ(s.Text(10, 20, 25), Utf8(e.uploader + std::string(25 - e.uploader.size(), ' ')));
  EXPECT_EQ(s.Text(11, 4, 16 + static_cast<int>(std::to_string(e.downloads).size())),
            "Times D/L    :  " + std::to_string(e.downloads));
  EXPECT_EQ(s.Text(16, 4, 9), "Desc. :  ");
  EXPECT_EQ(s.Text(16, 13, static_cast<int>(e.description.size())), Utf8(e.description));
  EXPECT_EQ(s.Text(4, 2, 1), "\u2552");
  EXPECT_EQ(s.Text(23, 79, 1), "\u255b");
  EXPECT_EQ(s.AttrMismatch(4, 2, 78, kFrame), "");
  EXPECT_EQ(s.AttrMismatch(5, 4, 16, kDetail), "");
  EXPECT_EQ(s.AttrMismatch(18, 3, 76, kDetail), "");
  EXPECT_EQ(s.AttrMismatch(5, 20, static_cast<int>(e.name.size()), kNormal), "");
  EXPECT_EQ(s.AttrMismatch(22, 4, 12, kNormal), "");
  EXPECT_EQ(s.TrimmedRow(25), std::string(26, ' ') + "  <Press any key>");
  tmux().Keys({"Escape"});
  ExpectNamePage(20, 3, 0, "back from the detail window");

  // F1 on the file without a last-accessed date; the flags and password of
  // another.
  tmux().Bytes(kCtrlPgUp);
  tmux().Keys({"Down", "Down"});
  ExpectNamePage(0, 3);
  tmux().Keys({"F1"});
  ASSERT_TRUE(tmux().WaitForRowText(22, 4, "Record # " + std::to_string(cat_.refs[cat_.nameOrder[2]]), 10000, &s))
      << s.Dump();
  EXPECT_EQ(s.Text(5, 20, static_cast<int>(cat_.ByName(2).name.size())), cat_.ByName(2).name);
  EXPECT_EQ(s.Text(9, 4, 24), "Last Accessed:    /  /  ");
  EXPECT_EQ(s.Text(12, 20, 3), "No ");
  tmux().Keys({"Enter"});
  ExpectNamePage(0, 3);
  tmux().Keys({"Down", "Down", "Enter"});
  ASSERT_TRUE(tmux().WaitForRowText(22, 4, "Record # " + std::to_string(cat_.refs[cat_.nameOrder[4]]), 10000, &s))
      << s.Dump();
  EXPECT_EQ(s.Text(12, 4, 19), "Password req.:  Yes");
  EXPECT_EQ(s.Text(13, 4, 27), "Password     :  OPEN SESAME");
  EXPECT_EQ(s.Text(14, 4, 19), "On CD-Rom    :  Yes");
  EXPECT_EQ(s.Text(15, 4, 19), "Offline      :  Yes");
  tmux().Keys({"F10"});  // an extended key leaves the window as a whole
  ExpectNamePage(0, 5, 0, "back from the second detail window");
}

TEST_F(E2eScreens, SearchByTheBeginningOfAName) {
  StartToList();
  // A prefix of a name in the middle of the name order, typed in lower case
  // while the list is in area order: the list moves to the first name that
  // begins with it and shows it in its area.
  const std::string name = cat_.ByName(120).name;
  const std::string prefix = name.substr(0, 4);
  size_t found = 0;
  while (cat_.ByName(found).name.compare(0, prefix.size(), prefix) != 0) ++found;
  const size_t entry = cat_.nameOrder[found];
  tmux().Keys({"Down", "Down", "Down", "Down"});
  ExpectNamePage(0, 5);
  tmux().Keys({"F5"});
  const size_t here = cat_.AreaPosition(cat_.nameOrder[4]);
  ASSERT_GE(here, 4u);
  ExpectList(PageOf(cat_, cat_.areaOrder, here - 4), 5, 0, "area order");

  tmux().Keys({"F4"});
  Screen s;
  ASSERT_TRUE(tmux().WaitForRowText(5, 5, "Filename :", 10000, &s)) << s.Dump();
  EXPECT_EQ(s.Text(1, 35, 12), " Search Key ");
  EXPECT_EQ(s.TrimmedRow(25), "<Esc> ends entry");
  EXPECT_EQ(s.Text(4, 2, 1), "\u2552");
  EXPECT_EQ(s.Text(6, 43, 1), "\u255b");
  EXPECT_EQ(s.AttrMismatch(5, 17, 25, kHighlight), "");  // the field being edited
  std::string lower;
  for (char c : prefix) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  tmux().Type(lower);
  ASSERT_TRUE(tmux().WaitForRowText(5, 17, lower, 10000, &s)) << s.Dump();
  EXPECT_EQ(tmux().Show("#{cursor_x} #{cursor_y}"), std::to_string(16 + lower.size()) + " 4");
  // Enter keeps the cursor in the field: the editing starts again on the
  // text upper-cased, at its first position.
  tmux().Keys({"Enter"});
  ASSERT_TRUE(tmux().WaitForRowText(5, 17, prefix, 10000, &s)) << s.Dump();
  EXPECT_TRUE(WaitUntil([&] { return tmux().Show("#{cursor_x} #{cursor_y}") == "16 4"; }));
  EXPECT_EQ(s.AttrMismatch(5, 17, 25, kHighlight), "");
  EXPECT_EQ(s.TrimmedRow(25), "<Esc> ends entry");
  tmux().Keys({"Escape"});
  const size_t p = cat_.AreaPosition(entry);
  ASSERT_GE(p, 4u);
  ExpectList(PageOf(cat_, cat_.areaOrder, p - 4), 5, 0, "the found file in its area");

  // ZZZZZZ: nothing sorts at or after it.
  tmux().Keys({"F5"});
  ExpectNamePage(found - 4, 5, 0, "name order on the found file");
  tmux().Keys({"F4"});
  ASSERT_TRUE(tmux().WaitForRowText(5, 5, "Filename :"));
  tmux().Type("ZZZZZZ");
  tmux().Keys({"Escape"});
  ExpectStatus(" No matching record found  <Press any key>", "ZZZZZZ");
  tmux().Type("q");
  ExpectNamePage(found - 4, 5, 0, "ZZZZZZ leaves the list where it was");

  // Esc on an empty field: nothing happens.
  tmux().Keys({"F4"});
  ASSERT_TRUE(tmux().WaitForRowText(5, 5, "Filename :"));
  tmux().Keys({"Escape"});
  ExpectNamePage(found - 4, 5, 0, "Esc on an empty field");
  EXPECT_EQ(tmux().Capture().TrimmedRow(25), kKeyBar);

  // Thirteen characters: the first twelve make the key, nothing can match
  // the whole text; after a walk through the index the list stands on the
  // first name at or after the twelve.
  size_t twelve = 4;
  while (twelve < cat_.size() && cat_.ByName(twelve).name.size() != 12) ++twelve;
  ASSERT_LT(twelve, cat_.size());
  ASSERT_GE(twelve, 4u);
  tmux().Keys({"F4"});
  ASSERT_TRUE(tmux().WaitForRowText(5, 5, "Filename :"));
  tmux().Type(cat_.ByName(twelve).name + "X");
  tmux().Keys({"Escape"});
  ExpectStatus(" No matching record found  <Press any key>", "13 characters");
  tmux().Type(" ");
  ExpectNamePage(twelve - 4, 5, 0, "after 13 characters");
}

TEST_F(E2eScreens, StatusHelpAndTheOtherFunctionKeys) {
  StartToList();
  tmux().Keys({"F9"});
  ExpectStatus(" Records used:250, Deleted:3, Database Mode:Normal  <Press any key>", "F9");
  EXPECT_EQ(tmux().Capture().Text(1, 37, 8), " Status ");
  tmux().Type("a");
  ExpectNamePage(0, 1, 0, "after F9");
  EXPECT_EQ(tmux().Capture().TrimmedRow(25), kKeyBar);

  tmux().Keys({"F10"});
  Screen s;
  // The whole help screen: its title row and the prompt under it, which
  // comes last, so that no row is caught while it is still being painted.
  ASSERT_TRUE(tmux().WaitFor(
      [](const Screen& shown) {
        return shown.Text(7, 16, 42) == "          Vornikastell For Vazizare 3.5x  " &&
               shown.Text(22, 65, 1) == "\u255b" && shown.Contains("<Press any key>");
      },
      10000, &s))
      << s.Dump();
  const char* help[] = {" Enter: Pressing enter will show detailed File ",
                        "        information.                         ",
                        "  F4  : Will search the database for the     ",
                        "        filename you enter.                  ",
                        "  F5  : Will switch sorting between filename ",
                        "        and file areas     .                 ",
                        "  F6  : The Filtering option is unavailable  ",
                        "  F8  : Will Print the following:            ",
                        "        Area,Filename,Size,filedate,desc[40] ",
                        "        Print options: By FileName or Area   ",
                        "  F9  : Record information",
                        "  F10 : This help screen"};
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(s.Text(9 + i, 16, static_cast<int>(strlen(help[i]))), help[i]) << 9 + i;
    EXPECT_EQ(s.AttrMismatch(9 + i, 15, 51, kHighlight), "") << 9 + i;
  }
  EXPECT_EQ(s.Text(4, 15, 1), "\u2552");
  EXPECT_EQ(s.Text(22, 65, 1), "\u255b");
  EXPECT_EQ(s.TrimmedRow(25), std::string(31, ' ') + "  <Press any key>");
  tmux().Keys({"Down"});  // consumed by the help screen, not by the list
  ExpectNamePage(0, 1, 0, "after F10");

  for (const char* key : {"F2", "F3", "F6"}) {
    tmux().Keys({key});
    ExpectStatus(" This option is currently unavailable  <Press any key>", key);
    tmux().Keys({"Enter"});
    ExpectNamePage(0, 1, 0, key);
    EXPECT_EQ(tmux().Capture().TrimmedRow(25), kKeyBar) << key;
  }
  ExpectNoChange({"F7"}, "", PageOf(cat_, cat_.nameOrder, 0), 1, "F7");
  EXPECT_EQ(tmux().Capture().TrimmedRow(25), kKeyBar);
}

TEST_F(E2eScreens, PrintingTheListing) {
  const std::string printed = dir_.File("printed.txt");
  StartToList({"QELMARN_PRN=|cat >> " + ShellQuote(printed), "QELMARN_PRN_ENCODING=cp437"});
  const std::string prompt = "Sort by  F)ilename A)rea  Q)uit";

  // Keys other than A, F and Q are ignored; Q prints nothing.
  tmux().Keys({"F8"});
  ExpectStatus(prompt, "F8");
  EXPECT_EQ(tmux().Capture().Text(1, 38, 6), " List ");
  tmux().Type("x1");
  // An Esc with a key right behind it is an Alt chord, dropped whole; the
  // F5 behind it is ignored either way.
  tmux().Keys({"Down", "Escape", "F5"});
  tmux().Type("q");
  ExpectNamePage(0, 1, 0, "Q");
  EXPECT_FALSE(std::filesystem::exists(printed));

  auto printOnce = [&](const std::string& answer, const char* what) {
    std::filesystem::remove(printed);
    tmux().Keys({"F8"});
    ExpectStatus(prompt, what);
    tmux().Type(answer);
    ExpectNamePage(0, 1, 0, what);
    return ReadFile(printed);
  };
  EXPECT_EQ(printOnce("f", "by file name"), ExpectedListing(cat_, cat_.nameOrder));
  EXPECT_EQ(printOnce("A", "by area"), ExpectedListing(cat_, cat_.areaOrder));

  // A key while the listing prints: the question, N goes on to the end
  // (the key itself is dropped), Y stops after the line just printed. The
  // key goes in together with the answer to the order prompt, so that it
  // is waiting when the first line has been written.
  const std::string question = "Do you really wish to quit? (Y/N)";
  std::filesystem::remove(printed);
  tmux().Keys({"F8"});
  ExpectStatus(prompt, "break, N");
  tmux().Type("Fz");
  ExpectStatus(question, "break, N");
  tmux().Type("n");
  ExpectNamePage(0, 1, 0, "break, N");
  EXPECT_EQ(ReadFile(printed), ExpectedListing(cat_, cat_.nameOrder));

  std::filesystem::remove(printed);
  tmux().Keys({"F8"});
  ExpectStatus(prompt, "break, Y");
  tmux().Type("A ");
  ExpectStatus(question, "break, Y");
  tmux().Type("y");
  ExpectNamePage(0, 1, 0, "break, Y");
  std::string whole = ExpectedListing(cat_, cat_.areaOrder);
  size_t fourLines = 0;
  for (int i = 0; i < 4; ++i) fourLines = whole.find("\r\n", fourLines) + 2;
  // Stopping leaves the command to finish on its own: it writes the lines
  // it was given once it sees their end.
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(printed) == whole.substr(0, fourLines); }))
      << "the heading and the first line, not " << ReadFile(printed);
}

TEST_F(E2eScreens, PrinterErrorOnAFullDevice) {
  StartToList({"QELMARN_PRN=/dev/full"});
  tmux().Keys({"F8"});
  ExpectStatus("Sort by  F)ilename A)rea  Q)uit");
  tmux().Type("F");
  ExpectStatus(" Printer error: no space left on device  <Press any key>");
  tmux().Keys({"Escape"});
  ExpectNamePage(0, 1, 0, "after the printer error");
}

TEST_F(E2eScreens, QuitQuestionAndWhatTheRunLeavesBehind) {
  ASSERT_TRUE(mkdb::WriteWholeFile(base_ + ".DIA", mkdb::CleanDiaBytes(4), nullptr));
  const std::string data = ReadFile(base_ + ".DAT"), index = ReadFile(base_ + ".IX");
  StartToList();
  tmux().Keys({"Down", "Down"});
  ExpectNamePage(0, 3);

  // Esc: the title screen, then after a key the question under it.
  tmux().Keys({"Escape"});
  Screen s;
  ASSERT_TRUE(tmux().WaitForRowText(7, 20, "     Vornikastell For Vazizare 3.5x  ", 10000, &s)) << s.Dump();
  ExpectStatus(std::string(30, ' ') + "  <Press any key>", "title before the question");
  tmux().Type("k");
  ExpectStatus("Quit program? (Y/N)", "question");
  s = tmux().Capture();
  EXPECT_EQ(s.Text(7, 20, 37), "     Vornikastell For Vazizare 3.5x  ");
  tmux().Keys({"F1"});
  tmux().Type("x");  // neither is an answer
  tmux().Type("n");
  // The list is built again from the entry the last command left: none yet,
  // so the first entry, and with nothing above it, on the first row.
  ExpectNamePage(0, 1, 0, "N");
  EXPECT_EQ(tmux().Capture().TrimmedRow(25), kKeyBar);

  tmux().Keys({"Escape"});
  ASSERT_TRUE(tmux().WaitForRowText(7, 20, "     Vornikastell For Vazizare 3.5x  "));
  tmux().Keys({"Enter"});
  ExpectStatus("Quit program? (Y/N)", "second question");
  tmux().Type("Y");
  EXPECT_EQ(run_.ExitCode(), 0);

  // The terminal is back: the normal screen with the shell's lines before
  // and after the run, the cursor shown.
  ASSERT_TRUE(tmux().WaitForRowText(2, 1, "AFTER", 10000, &s)) << s.Dump();
  EXPECT_EQ(s.TrimmedRow(1), "BEFORE");
  EXPECT_EQ(tmux().Show("#{alternate_on} #{cursor_flag} #{keypad_cursor_flag}"), "0 1 0");
  EXPECT_TRUE(run_.TerminalModesRestored());

  // Nothing of the database is lost: the index as it was, the data file
  // differs at most in its header, the coordination file is gone.
  EXPECT_TRUE(ReadFile(base_ + ".IX") == index);
  std::string after = ReadFile(base_ + ".DAT");
  ASSERT_EQ(after.size(), data.size());
  EXPECT_TRUE(after.compare(21, std::string::npos, data, 21, std::string::npos) == 0);
  EXPECT_FALSE(std::filesystem::exists(base_ + ".DIA"));
}

}  // namespace
}  // namespace qelmarn::testing
