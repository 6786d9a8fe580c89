// The program from its command line to its end: the options and their usage
// texts (also through the built binary with a pipe as its output), the
// start-up order, the main loop's commands, and the ways out.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/appstate.h"
#include "app/listrows.h"
#include "app/program.h"
#include "catalogue/textcase.h"
#include "browser/settings.h"
#include "isam/engine.h"
#include "isam/fileblock.h"
#include "isam/isam.h"
#include "platform/console/keyboard.h"
#include "platform/console/screen.h"
#include "tests/support/app_fixture.h"
#include "tests/support/tmux_session.h"

namespace qelmarn {
namespace {

using testing::AppTest;
using testing::SmallCatalogue;

// ---- command line ----------------------------------------------------------------

constexpr const char* kUsage =
    "Qelmarn v1.0\n"
    "Usage: Qelmarn /opt\n"
    "\n"
    "where opt is:\n"
    "  /D     - Single-Line DOS, no network\n"
    "  /M     - MS-Net or compatible <Not Netware Compatible>\n";

TEST(CommandLineTest, FirstArgumentSelectsTheNetworkMode) {
  struct Case {
    std::vector<const char*> args;
    app::CommandLine::Action action;
    isam::NetMode mode;
  };
  const Case cases[] = {
      {{}, app::CommandLine::kUsage, isam::kNetSingleUser},
      {{"/?"}, app::CommandLine::kUsage, isam::kNetSingleUser},
      {{"/D"}, app::CommandLine::kRun, isam::kNetSingleUser},
      {{"/d"}, app::CommandLine::kRun, isam::kNetSingleUser},
      {{"/Dxyz"}, app::CommandLine::kRun, isam::kNetSingleUser},
      {{"/D", "/M"}, app::CommandLine::kRun, isam::kNetSingleUser},
      {{"/M"}, app::CommandLine::kRun, isam::kNetMsNet},
      {{"/m"}, app::CommandLine::kRun, isam::kNetMsNet},
      {{"/N"}, app::CommandLine::kRun, isam::kNetNovell},
      {{"-D"}, app::CommandLine::kInvalid, isam::kNetSingleUser},
      {{"D"}, app::CommandLine::kInvalid, isam::kNetSingleUser},
      {{"/"}, app::CommandLine::kInvalid, isam::kNetSingleUser},
      {{"/X"}, app::CommandLine::kInvalid, isam::kNetSingleUser},
      {{""}, app::CommandLine::kInvalid, isam::kNetSingleUser},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv{"qelmarn"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    app::CommandLine cl = app::ParseCommandLine(static_cast<int>(argv.size()), argv.data());
    std::string shown = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(cl.action, c.action) << shown;
    if (c.action == app::CommandLine::kRun) {
      EXPECT_EQ(cl.netMode, c.mode) << shown;
    }
  }
}

TEST(CommandLineTest, UsageAndInvalidOptionTexts) {
  EXPECT_EQ(app::UsageText(1u << isam::kNetMsNet), kUsage);
  EXPECT_EQ(app::UsageText((1u << isam::kNetMsNet) | (1u << isam::kNetNovell)),
            std::string(kUsage) + "  /N     - Novell's Advanced NetWare\n");
  EXPECT_EQ(app::UsageText(0), std::string(kUsage).substr(0, std::string(kUsage).find("  /M")));

  std::string longArg = "/" + std::string(200, 'x');
  const char* argv[] = {"qelmarn", longArg.c_str()};
  app::CommandLine cl = app::ParseCommandLine(2, argv);
  EXPECT_EQ(cl.argument.size(), 128u);
  EXPECT_EQ(app::CommandLineOutput(cl), "Invalid Option: " + longArg.substr(0, 128) + "\n\n" + kUsage);
}

// Runs the built program with the argument (none for "") and pipes as its
// output and error.
testing::ToolRun RunBinary(const std::string& arg) {
  // The path comes from the build directory macro, so the qelmarn binary has to be built before
  // these tests run. An empty arg adds no element to argv; this helper can't pass an empty
  // argument.
  std::vector<std::string> argv = {std::string(QELMARN_BUILD_DIR) + "/qelmarn"};
  if (!arg.empty()) argv.push_back(arg);
  return testing::RunToEnd(argv);
}

// A wrong option is reported on standard output in front of the usage text, standard error stays
// empty, and the exit code is 0 just as for "/?".
TEST(CommandLineTest, TheProgramWritesItsUsageToAPipe) {
  const std::pair<const char*, std::string> cases[] = {
      {"", kUsage},
      {"/?", kUsage},
      {"-D", std::string("Invalid Option: -D\n\n") + kUsage},
      {"D", std::string("Invalid Option: D\n\n") + kUsage},
      {"/", std::string("Invalid Option: /\n\n") + kUsage},
  };
  for (const auto& [arg, want] : cases) {
    testing::ToolRun r = RunBinary(arg);
    EXPECT_EQ(r.out, want) << arg;
    EXPECT_EQ(r.err, "") << arg;
    EXPECT_EQ(r.exit, 0) << arg;
  }
  // A valid option needs a terminal; without one the program says so.
  testing::ToolRun r = RunBinary("/D");
  // Only the prefix of the error is checked, not its wording. The second check makes sure that a
  // valid option does not print the usage text on either stream.
  EXPECT_NE(r.err.find("qelmarn: "), std::string::npos) << r.err;
  EXPECT_EQ((r.out + r.err).find("Qelmarn v1.0"), std::string::npos);
}

// ---- the program on the virtual screen ------------------------------------------

class ProgramTest : public AppTest {
 protected:
  // Ends the run the way the process end would.
  void TearDown() override {
    app::ExitHandler();
    AppTest::TearDown();
  }
  // Esc, the title screen's key and Y to "Quit program?".
  void Quit() {
    keys_.Push(platform::kKeyEsc);
    keys_.PushText(" ");
    Answer("Y");
  }
  int RunWith(isam::NetMode mode = isam::kNetSingleUser) {
    int code = app::RunProgram(mode);
    EXPECT_EQ(keys_.Remaining(), 0u);
    return code;
  }
  static std::string ScreenRow(const std::string& screen, int row) {
    size_t at = 0;
    for (int r = 1; r < row; ++r) at = screen.find('\n', at) + 1;
    return screen.substr(at, 80);
  }
  // Index of the first wait whose status line is the key bar, after from.
  size_t NextBrowseWait(size_t from) const {
    for (size_t i = from; i < Prompts().size(); ++i)
      if (Prompts()[i] == catalogue::TrimRight(kKeyBar)) return i;
    return Prompts().size();
  }
  static constexpr const char* kKeyBar =
      "  F4-Find    F5-Key    F6-Filter    F8-Print    F9-Info    F10-Help    Esc-Quit";
};

TEST_F(ProgramTest, TitleKeyComesBeforeTheEngineStarts) {
  // Novell NetWare passes the command line but the engine does not offer it.
  bool startedAtTitle = true;
  OnKeyWait([&](size_t n) {
    if (n == 1) startedAtTitle = isam::Engine.Started;
  });
  keys_.PushText(" ");
  keys_.PushPause();  // the error drops keys typed before it shows
  keys_.PushText(" ");
  EXPECT_EQ(RunWith(isam::kNetNovell), 0);
  EXPECT_FALSE(startedAtTitle);
  ASSERT_EQ(Prompts().size(), 2u);
  EXPECT_EQ(Prompts()[0], std::string(30, ' ') + "  <Press any key>");
  EXPECT_NE(ScreenRow(WaitScreens()[0], 7).find("Vornikastell For Vazizare 3.5x"), std::string::npos);
  EXPECT_EQ(Prompts()[1], " IsamError : 10310  <Press any key>");
  EXPECT_EQ(ScreenRow(WaitScreens()[1], 1).substr(33, 14), " Initializing ");
}

TEST_F(ProgramTest, QuitIsAskedOverTheTitleScreenAndNoBrowsesAgain) {
  WriteDatabase(SmallCatalogue());
  keys_.PushText(" ");
  keys_.Push(platform::kKeyDown);
  keys_.Push(platform::kKeyDown);
  keys_.Push(platform::kKeyEsc);
  keys_.PushText(" ");
  Answer("N");
  Quit();
  EXPECT_EQ(RunWith(), 0);
  EXPECT_EQ(app::App.fileblock, nullptr) << "closed by the main loop";

  size_t first = NextBrowseWait(0);
  ASSERT_LT(first, Prompts().size());
  const std::string& list = WaitScreens()[first];
  EXPECT_EQ(ScreenRow(list, 1).substr(35, 11), " Main Menu ");
  EXPECT_EQ(ScreenRow(list, 1).substr(61, 11), " Key: Name ");
  EXPECT_EQ(ScreenRow(list, 3).substr(1, 8), "Area  Fi");
  EXPECT_EQ(ScreenRow(list, 4).substr(1, 16), "1     ALPHA.DOC ");
  EXPECT_EQ(ScreenRow(list, 8).substr(1, 16), "3     ZIPPER.ZIP");

  std::vector<std::string> quits;
  for (size_t i = 0; i < Prompts().size(); ++i) {
    if (Prompts()[i] != "Quit program? (Y/N)") continue;
    quits.push_back(Prompts()[i]);
    EXPECT_NE(ScreenRow(WaitScreens()[i], 7).find("Vornikastell"), std::string::npos);
    EXPECT_EQ(Prompts()[i - 1], std::string(30, ' ') + "  <Press any key>");
  }
  EXPECT_EQ(quits.size(), 2u);
  // After N the list is built again from the current entry, which no command
  // has set yet: the first entry, on the cursor's row.
  size_t again = NextBrowseWait(NextBrowseWait(first + 1) + 1);
  ASSERT_LT(again, Prompts().size());
  EXPECT_EQ(ScreenRow(WaitScreens()[again], 4).substr(1, 16), "1     ALPHA.DOC ");
}

TEST_F(ProgramTest, EveryCommandOfTheList) {
  WriteDatabase(SmallCatalogue());
  struct Case {
    platform::KeyWord key;
    const char* finish;  // answers after the command's first wait
    std::string prompt;  // the status line at that wait
  };
  const std::string blanks25(25, ' ');
  const Case cases[] = {
      {platform::kKeyEnter, " ", " " + blanks25 + "  <Press any key>"},
      {platform::FunctionKey(1), " ", " " + blanks25 + "  <Press any key>"},
      {platform::FunctionKey(2), " ", " This option is currently unavailable  <Press any key>"},
      {platform::FunctionKey(3), " ", " This option is currently unavailable  <Press any key>"},
      {platform::FunctionKey(6), " ", " This option is currently unavailable  <Press any key>"},
      {platform::FunctionKey(4), "\x1b", "<Esc> ends entry"},
      {platform::FunctionKey(9), " ", " Records used:5, Deleted:0, Database Mode:Normal  <Press any key>"},
      {platform::FunctionKey(10), " ", std::string(31, ' ') + "  <Press any key>"},
      {platform::FunctionKey(7), "", catalogue::TrimRight(kKeyBar)},  // nothing happens
      {platform::FunctionKey(8), "", "Sort by  F)ilename A)rea  Q)uit"},
  };
  for (const Case& c : cases) {
    size_t before = Prompts().size();
    keys_.PushText(" ");
    keys_.Push(platform::kKeyDown);
    keys_.Push(c.key);
    keys_.PushText(c.finish);
    if (c.key == platform::FunctionKey(8)) Answer("Q");
    Quit();
    EXPECT_EQ(RunWith(), 0);
    // The title, the list twice (before Down and before the command), then
    // the command's wait.
    ASSERT_GT(Prompts().size(), before + 3);
    EXPECT_EQ(Prompts()[before + 3], c.prompt) << c.key;
    if (c.key == platform::kKeyEnter) {
      EXPECT_EQ(ScreenRow(WaitScreens()[before + 3], 5).substr(3, 26), "Filename     :  bandit.exe");
    }
    app::ExitHandler();
  }
}

TEST_F(ProgramTest, KeySwitchKeepsTheFileOnItsRow) {
  WriteDatabase(SmallCatalogue());
  keys_.PushText(" ");
  keys_.Push(platform::kKeyDown);
  keys_.Push(platform::kKeyDown);  // BANNER.ARC on the third row
  keys_.Push(platform::FunctionKey(5));
  keys_.Push(platform::FunctionKey(5));
  Quit();
  EXPECT_EQ(RunWith(), 0);
  std::vector<std::string> lists;
  for (size_t i = 0; i < Prompts().size(); ++i)
    if (Prompts()[i] == catalogue::TrimRight(kKeyBar)) lists.push_back(WaitScreens()[i]);
  ASSERT_EQ(lists.size(), 5u);
  EXPECT_EQ(ScreenRow(lists[3], 1).substr(61, 10), " Key: Area");
  EXPECT_EQ(ScreenRow(lists[3], 4).substr(1, 16), "1     README.TXT");
  EXPECT_EQ(ScreenRow(lists[3], 6).substr(1, 16), "2     BANNER.ARC");
  EXPECT_EQ(ScreenRow(lists[4], 1).substr(61, 11), " Key: Name ");
  EXPECT_EQ(ScreenRow(lists[4], 6).substr(1, 16), "2     BANNER.ARC");
}

TEST_F(ProgramTest, HomeAndEndShiftTheTextCtrlPgDnGoesToTheLastEntry) {
  WriteDatabase(SmallCatalogue());
  keys_.PushText(" ");
  keys_.Push(platform::kKeyEnd);
  keys_.Push(platform::kKeyHome);
  keys_.Push(platform::kKeyCtrlPgDn);
  Quit();
  EXPECT_EQ(RunWith(), 0);
  std::vector<size_t> lists;
  for (size_t i = 0; i < Prompts().size(); ++i)
    if (Prompts()[i] == catalogue::TrimRight(kKeyBar)) lists.push_back(i);
  ASSERT_GE(lists.size(), 4u);
  EXPECT_EQ(ScreenRow(WaitScreens()[lists[1]], 3).substr(1, 20),
            std::string(app::kListColumnHeading.substr(17, 20)));
  EXPECT_EQ(ScreenRow(WaitScreens()[lists[2]], 3).substr(1, 4), "Area");
  // A highlighted row is only seen through its attribute; the cursor moved
  // to ZIPPER.ZIP, the fifth row.
  EXPECT_EQ(app::App.ListCursorRow, 5);
}

TEST_F(ProgramTest, EmptyDatabaseAsksOnEveryPass) {
  WriteDatabase({});
  keys_.PushText(" ");
  // One answer per pass: N makes the loop look at the empty database again, Y leaves it. The title
  // and the quit question still follow, so a second Y is needed to end the run.
  Answer("NY");
  keys_.PushText(" ");
  Answer("Y");
  EXPECT_EQ(RunWith(), 0);
  EXPECT_EQ(Prompts(), (std::vector<std::string>{
                           std::string(30, ' ') + "  <Press any key>",
                           "Vazizare.dat not found? (Y/N)",
                           "Vazizare.dat not found? (Y/N)",
                           std::string(30, ' ') + "  <Press any key>",
                           "Quit program? (Y/N)",
                       }));
}

TEST_F(ProgramTest, DatabaseThatDoesNotOpenEndsTheProgram) {
  keys_.PushText(" ");
  Answer("N");
  EXPECT_EQ(RunWith(), 0);
  EXPECT_EQ(Prompts().back(), "Vazizare.dat not found. Aborting... (Y/N)");
  EXPECT_EQ(CountStatus("Files could not be opened. Program aborting."), 1);
  EXPECT_EQ(app::App.DatabasePath, "allfiles") << "no Vazizare.dat: the current directory";
}

TEST_F(ProgramTest, BrowserFailureIsADiskError) {
  WriteDatabase(SmallCatalogue());
  // Key 1's root page claims more items than a page holds.
  std::string error;
  // The page's position comes from layout_, so the patch must follow WriteDatabase and precede the
  // run. The length 2 is given because the second byte is zero and would otherwise end the string
  // early.
  ASSERT_TRUE(mkdb::PatchFile(layout_.indexPath, layout_.index.PageOffset(1, layout_.index.Key(1).root),
                              std::string("\xff\x00", 2), &error));
  keys_.PushText(" ");
  keys_.PushPause();  // the error drops keys typed before it shows
  keys_.PushText(" ");
  EXPECT_EQ(RunWith(), 0);
  EXPECT_EQ(CountStatus("Disk error, aborting."), 1);
  EXPECT_EQ(Prompts().back(), " IsamError : 10025  <Press any key>");
}

TEST_F(ProgramTest, NetworkModeLocksAroundFills) {
  WriteDatabase(SmallCatalogue());
  bool diaDuringRun = false;
  OnKeyWait([&](size_t n) {
    if (n == 2) diaDuringRun = dir_.Exists("DB/allfiles.DIA");
  });
  keys_.PushText(" ");
  Quit();
  EXPECT_EQ(RunWith(isam::kNetMsNet), 0);
  EXPECT_TRUE(browse::LockDuringFill);
  EXPECT_EQ(browse::ScrollStep, 1);
  EXPECT_TRUE(diaDuringRun);
  EXPECT_EQ(Prompts()[1], catalogue::TrimRight(kKeyBar));
}

TEST_F(ProgramTest, ExitHandlerClosesStopsAndRestoresTheAttribute) {
  WriteDatabase(SmallCatalogue());
  OpenDatabaseOrFail();
  isam::FileBlock* fb = app::App.fileblock;
  platform::SetCurrentAttr(0x1E);
  app::ExitHandler();
  EXPECT_FALSE(isam::IsFileBlockOpen(fb));
  EXPECT_FALSE(isam::Engine.Started);
  EXPECT_EQ(platform::CurrentAttr(), platform::StartAttr());
  app::ExitHandler();  // again, and before any start: no harm
  EXPECT_FALSE(isam::Engine.Started);
}

}  // namespace
}  // namespace qelmarn
