// The real program against what a terminal does to it: another program
// writing over the screen (Ctrl-L paints it again), terminals without an
// alternate screen or without a way to hide the cursor, and a printing
// command that does not read while the operator wants to stop.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/e2e_program.h"

namespace qelmarn::testing {
namespace {

const char kKeyBar[] = "  F4-Find    F5-Key    F6-Filter    F8-Print    F9-Info    F10-Help    Esc-Quit";
const char kTitleLine[] = "     Vornikastell For Vazizare 3.5x  ";
const char kQuestion[] = "Do you really wish to quit? (Y/N)";
const char kGarbage[] = "\x1b[2J\x1b[3;5H\x1b[1;31mBroadcast message from root: going down\r\n\x1b[0m junk junk junk";

// The first cell whose character or colours differ, "" when none does; of a
// blank only the background counts.
std::string CellMismatch(const Screen& a, const Screen& b) {
  if (a.rows() != b.rows()) return "row counts differ";
  for (int r = 1; r <= a.rows(); ++r) {
    for (int c = 1; c <= 80; ++c) {
      const Cell &x = a.At(r, c), &y = b.At(r, c);
      bool blank = x.ch == " " && y.ch == " ";
      if (x.ch != y.ch || x.bg != y.bg || x.reverse != y.reverse || (!blank && (x.fg != y.fg || x.bold != y.bold))) {
        return "row " + std::to_string(r) + " column " + std::to_string(c) + ": [" + x.ch + "] " +
               std::to_string(x.fg) + "/" + std::to_string(x.bg) + (x.bold ? " bold" : "") + " against [" + y.ch +
               "] " + std::to_string(y.fg) + "/" + std::to_string(y.bg) + (y.bold ? " bold" : "");
      }
    }
  }
  return "";
}

// Writes to the pane's terminal as another program of the user would (a
// wall message, a background job).
void WriteToTerminal(const TmuxSession& tmux, const std::string& bytes) {
  std::string tty = tmux.Show("#{pane_tty}");
  int fd = open(tty.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << tty;
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
}

// Kills the process whose pid a printing command wrote to a file, however
// the test ends.
class PidFileGuard {
 public:
  explicit PidFileGuard(std::string path) : path_(std::move(path)) {}
  ~PidFileGuard() {
    if (pid_t p = Pid(); p > 0) kill(p, SIGKILL);
  }
  pid_t Pid() const {
    std::string text = ReadFile(path_);
    return text.empty() ? -1 : static_cast<pid_t>(std::atoi(text.c_str()));
  }

 private:
  std::string path_;
};

class E2eTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";
    // Enough files that their listing is more than a pipe holds.
    std::string error;
    ASSERT_TRUE(WriteCatalogue(dir_.path(), DistinctEntries(1000, 11), {}, &cat_, &error)) << error;
  }

  TmuxSession& tmux() { return run_.tmux(); }

  // Starts the program with this environment and goes past the title screen
  // to the list; only texts are compared, so any TERM will do.
  void StartToList(const std::vector<std::string>& env = {}) {
    ASSERT_TRUE(run_.Start({"/D"}, env));
    ASSERT_TRUE(tmux().WaitForRowText(7, 20, kTitleLine)) << tmux().Capture().Dump();
    tmux().Type("x");
    ExpectFirstPage();
  }
  // The key bar and the first file on the first row.
  void ExpectFirstPage() {
    Screen s;
    std::string first = Utf8(PageOf(cat_, cat_.nameOrder, 0, 1)[0].substr(0, 78));
    bool ok = tmux().WaitFor(
        [&](const Screen& x) { return x.TrimmedRow(25) == kKeyBar && x.Text(4, 2, 78) == first; }, 10000, &s);
    ASSERT_TRUE(ok) << s.Dump();
  }
  void ExpectStatus(const std::string& text, const char* what = "") {
    Screen s;
    EXPECT_TRUE(tmux().WaitFor([&](const Screen& x) { return x.TrimmedRow(25) == text; }, 10000, &s))
        << what << ": [" << s.TrimmedRow(25) << "], wanted [" << text << "]\n" << s.Dump();
  }
  // Garbage over the screen, then Ctrl-L: the screen as it was, every cell.
  void ExpectRepaint(const char* what) {
    Screen before = tmux().Capture();
    WriteToTerminal(tmux(), kGarbage);
    Screen s;
    ASSERT_TRUE(tmux().WaitFor([](const Screen& x) { return x.Contains("Broadcast message"); }, 10000, &s))
        << what << "\n" << s.Dump();
    tmux().Bytes("\x0c");
    EXPECT_TRUE(tmux().WaitFor([&](const Screen& x) { return CellMismatch(x, before).empty(); }, 10000, &s))
        << what << ": " << CellMismatch(s, before) << "\n" << s.Dump();
  }

  TempDir dir_;
  Catalogue cat_;
  ProgramRun run_{ProgramPath(), dir_.path()};
};

TEST_F(E2eTerminal, CtrlLPaintsTheScreenAgainInEveryScreenAndPrompt) {
  StartToList();
  tmux().Keys({"Down", "Down"});
  ASSERT_TRUE(tmux().WaitFor([](const Screen& x) { return x.Attr(6, 2) != x.Attr(4, 2); }));
  ExpectRepaint("the list");

  // The search field, with text typed into it: Ctrl-L is no key of the
  // field, the text and its cursor stay.
  tmux().Keys({"F4"});
  ExpectStatus("<Esc> ends entry", "search");
  const std::string typed = cat_.ByName(0).name.substr(0, 2);  // the first file's name begins so
  tmux().Type(typed);
  ASSERT_TRUE(tmux().WaitForRowText(5, 17, typed)) << tmux().Capture().Dump();
  std::string cursor = tmux().Show("#{cursor_x} #{cursor_y}");
  ExpectRepaint("the search field");
  EXPECT_EQ(tmux().Show("#{cursor_x} #{cursor_y}"), cursor);
  tmux().Keys({"Escape"});
  ExpectFirstPage();
  tmux().Keys({"Escape"});

  // The title screen before the quit question: Ctrl-L is no key, the
  // screen waits on; then the question itself.
  ASSERT_TRUE(tmux().WaitForRowText(7, 20, kTitleLine)) << tmux().Capture().Dump();
  ExpectRepaint("the title screen");
  EXPECT_EQ(tmux().Capture().TrimmedRow(25).find("Quit program?"), std::string::npos);
  tmux().Type("k");
  ExpectStatus("Quit program? (Y/N)", "quit question");
  ExpectRepaint("the quit question");
  tmux().Type("y");
  EXPECT_EQ(run_.ExitCode(), 0);
}

TEST_F(E2eTerminal, WithoutAnAlternateScreenTheTerminalIsLeftBlank) {
  // The console and the old terminals have no alternate screen; GNU screen
  // ignores it by default.
  const std::vector<std::vector<std::string>> cases = {
      {"TERM=vt100"}, {"TERM=vt220"}, {"TERM=linux"}, {"TERM=screen", "STY=4242.pts-0.qelmarn"}};
  for (const auto& env : cases) {
    SCOPED_TRACE(env[0]);
    ProgramRun run(ProgramPath(), dir_.path(), "noalt" + std::to_string(&env - &cases[0]));
    ASSERT_TRUE(run.Start({"/D"}, env));
    ASSERT_TRUE(run.tmux().WaitForRowText(7, 20, kTitleLine)) << run.tmux().Capture().Dump();
    run.tmux().Type("x");
    ASSERT_TRUE(run.tmux().WaitForRowText(25, 1, kKeyBar)) << run.tmux().Capture().Dump();
    run.tmux().Keys({"Escape"});
    ASSERT_TRUE(run.tmux().WaitForRowText(7, 20, kTitleLine));
    run.tmux().Type("k");
    ASSERT_TRUE(run.tmux().WaitForRowText(25, 1, "Quit program? (Y/N)"));
    run.tmux().Type("y");
    EXPECT_EQ(run.ExitCode(), 0);
    // Nothing of the program's screen is left: the shell's next line is at
    // the top left, everything else blank in the terminal's own colours.
    Screen s;
    ASSERT_TRUE(run.tmux().WaitForRowText(1, 1, "AFTER", 10000, &s)) << s.Dump();
    for (int r = 1; r <= s.rows(); ++r) {
      if (r > 1) {
        EXPECT_EQ(s.TrimmedRow(r), "") << "row " << r << "\n" << s.Dump();
      }
      for (int c = 1; c <= 80; ++c) {
        const Cell& cell = s.At(r, c);
        ASSERT_TRUE(cell.fg == -1 && cell.bg == -1 && !cell.reverse) << "row " << r << " column " << c;
      }
    }
    EXPECT_TRUE(run.TerminalModesRestored());
  }
}

TEST_F(E2eTerminal, ACursorThatCannotBeHiddenWaitsOnTheListsCursorRow) {
  // vt100 has no way to hide the cursor: it sits at the first column of the
  // list's cursor row, not after the key bar.
  StartToList({"TERM=vt100"});
  EXPECT_TRUE(WaitUntil([&] { return tmux().Show("#{cursor_x} #{cursor_y}") == "0 3"; }))
      << tmux().Show("#{cursor_x} #{cursor_y}");
  tmux().Keys({"Down", "Down"});
  EXPECT_TRUE(WaitUntil([&] { return tmux().Show("#{cursor_x} #{cursor_y}") == "0 5"; }))
      << tmux().Show("#{cursor_x} #{cursor_y}");
}

TEST_F(E2eTerminal, CursorHiddenWhereTheTerminalCan) {
  StartToList();
  EXPECT_TRUE(WaitUntil([&] { return tmux().Show("#{cursor_flag}") == "0"; }));
}

TEST_F(E2eTerminal, AKeyStopsAListingThatThePrintingCommandDoesNotTake) {
  // The command writes its pid and then takes nothing (the listing fills
  // the pipe), or takes everything and then does not end.
  struct Case {
    const char* what;
    const char* afterPid;
  };
  const Case cases[] = {{"not reading", "exec sleep 300"}, {"not ending", "cat >/dev/null; exec sleep 300"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string pidNew = dir_.File("pid.new"), pidFile = dir_.File(std::string("pid-") + c.afterPid[0]);
    PidFileGuard guard(pidFile);
    ProgramRun run(ProgramPath(), dir_.path(), std::string("print-") + c.afterPid[0]);
    std::string command = "|echo $$ > " + ShellQuote(pidNew) + " && mv " + ShellQuote(pidNew) + " " +
                          ShellQuote(pidFile) + "; " + c.afterPid;
    ASSERT_TRUE(run.Start({"/D"}, {"QELMARN_PRN=" + command}));
    TmuxSession& t = run.tmux();
    ASSERT_TRUE(t.WaitForRowText(7, 20, kTitleLine));
    t.Type("x");
    ASSERT_TRUE(t.WaitForRowText(25, 1, kKeyBar));
    t.Keys({"F8"});
    ASSERT_TRUE(t.WaitForRowText(25, 1, "Sort by  F)ilename A)rea  Q)uit"));
    t.Type("F");
    ASSERT_TRUE(t.WaitForRowText(25, 1, "Press any key to abort print"));
    ASSERT_TRUE(WaitUntil([&] { return guard.Pid() > 0; })) << "the printing command did not start";

    // A key: the question at once, while the command still holds on.
    t.Type("k");
    Screen s;
    ASSERT_TRUE(t.WaitForRowText(25, 1, kQuestion, 10000, &s)) << s.Dump();
    EXPECT_EQ(kill(guard.Pid(), 0), 0);
    // N: the listing waits on for the command; another key, the question again.
    t.Type("n");
    ASSERT_TRUE(t.WaitFor([](const Screen& x) { return x.TrimmedRow(25).empty(); }, 10000, &s)) << s.Dump();
    t.Type("k");
    ASSERT_TRUE(t.WaitForRowText(25, 1, kQuestion, 10000, &s)) << s.Dump();
    // Y: the list is back, with no printer error, and the command is left
    // to end on its own.
    t.Type("y");
    ASSERT_TRUE(t.WaitForRowText(25, 1, kKeyBar, 10000, &s)) << s.Dump();
    EXPECT_EQ(kill(guard.Pid(), 0), 0) << "the command was ended or waited for";
    t.Keys({"Down"});
    EXPECT_TRUE(t.WaitFor([](const Screen& x) { return x.Attr(5, 2) != x.Attr(4, 2); }, 10000, &s)) << s.Dump();
    EXPECT_FALSE(s.Contains("Printer error"));
  }
}

}  // namespace
}  // namespace qelmarn::testing
