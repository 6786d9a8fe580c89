// The real program in a terminal smaller than 80 x 25: the notice says the
// size it needs and the size it has, and that q quits. Keys typed meanwhile
// are read and dropped, never acted on unseen; q ends the program through its
// exit path (exit code 0, locks released, the terminal restored).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/e2e_program.h"

namespace qelmarn::testing {
namespace {

const char kKeyBar[] = "  F4-Find    F5-Key    F6-Filter    F8-Print    F9-Info    F10-Help    Esc-Quit";
const char kTitleLine[] = "     Vornikastell For Vazizare 3.5x  ";

class E2eSmallTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";
    base_ = dir_.File("DB/allfiles");
    std::string error;
    ASSERT_TRUE(WriteCatalogue(dir_.path(), DistinctEntries(40, 9), {}, &cat_, &error)) << error;
  }
  void Resize(ProgramRun& run, int width, int height) {
    run.tmux().Tmux({"resize-window", "-t", "main", "-x", std::to_string(width), "-y", std::to_string(height)});
  }
  bool ExpectNotice(ProgramRun& run, int width, int height) {
    const std::string size = "Qelmarn needs a terminal of 80 x 25; this one is " + std::to_string(width) + " x " +
                             std::to_string(height) + ".";
    std::string last;
    bool ok = WaitUntil([&] {
      last = run.PaneText();
      return last.find(size) != std::string::npos &&
             last.find("Please enlarge the window, or press q to quit.") != std::string::npos;
    });
    EXPECT_TRUE(ok) << last;
    return ok;
  }
  void ExpectList(ProgramRun& run, const char* what) {
    Screen s;
    auto mismatch = [&](const Screen& x) -> std::string {
      if (x.TrimmedRow(25) != kKeyBar) return "status line [" + x.TrimmedRow(25) + "]";
      return ListMismatch(x, PageOf(cat_, cat_.nameOrder, 0), 1, 0);
    };
    bool ok = run.tmux().WaitFor([&](const Screen& x) { return mismatch(x).empty(); }, 10000, &s);
    EXPECT_TRUE(ok) << what << ": " << mismatch(s) << "\n" << s.Dump();
  }

  TempDir dir_;
  std::string base_;
  Catalogue cat_;
};

TEST_F(E2eSmallTerminal, KeysAreDroppedWhileTheNoticeShowsAndQQuits) {
  ProgramRun run(ProgramPath(), dir_.path());
  ASSERT_TRUE(run.Start({"/M"}));
  ASSERT_TRUE(run.tmux().WaitForRowText(7, 20, kTitleLine));
  run.tmux().Type("x");
  ExpectList(run, "first page");

  // Down, Esc and Space at 70 x 20 would have moved the cursor, left the
  // list and passed the title screen.
  Resize(run, 70, 20);
  ASSERT_TRUE(ExpectNotice(run, 70, 20));
  run.tmux().Keys({"Down"});
  run.tmux().Keys({"Escape"});
  run.tmux().Type(" ");
  run.tmux().Keys({"Down"});
  Resize(run, 60, 15);  // still too small: the notice follows the size
  ASSERT_TRUE(ExpectNotice(run, 60, 15));
  Resize(run, 80, 25);
  ExpectList(run, "the list as it was, cursor on row 1");
  EXPECT_FALSE(run.Ended());

  // q quits from the notice; nothing else is asked.
  Resize(run, 75, 25);
  ASSERT_TRUE(ExpectNotice(run, 75, 25));
  run.tmux().Type("q");
  EXPECT_EQ(run.ExitCode(), 0);
  EXPECT_TRUE(run.TerminalModesRestored());
  EXPECT_EQ(LockHeldOn(base_ + ".DIA"), "");
  EXPECT_EQ(LockHeldOn(base_ + ".DAT"), "");
}

}  // namespace
}  // namespace qelmarn::testing
