// The real program in network mode while peer stations (build/qelmarn-station)
// hold what it needs: a lock conflict never ends it. A wait that lasts shows
// its notice on the status line, Esc gives it up, a conflict that outlasts the
// waits asks the lock question (N tries again, Y abandons), and a termination
// signal during a wait ends the program through its exit path. Waits are
// shown by what the program does (the notice, the question, the list, the
// end), never by elapsed time.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "tests/support/e2e_program.h"

namespace qelmarn::testing {
namespace {

const char kKeyBar[] = "  F4-Find    F5-Key    F6-Filter    F8-Print    F9-Info    F10-Help    Esc-Quit";
const char kTitleLine[] = "     Vornikastell For Vazizare 3.5x  ";
const char kNotice[] = " A lock prevents access; waiting...  <Esc to abort>";
const char kLockQuestion[] = "A lock prevents access; abort (Y) or try again (N)? (Y/N)";
// The lock question comes after about 3 seconds of waiting; the deadlines
// leave room for a loaded machine.
constexpr int kDeadlineMs = 20000;

class E2eWaits : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";
    base_ = dir_.File("DB/allfiles");
    std::string error;
    ASSERT_TRUE(WriteCatalogue(dir_.path(), DistinctEntries(60, 21), {}, &cat_, &error)) << error;
  }

  std::vector<std::string> Station(std::vector<std::string> args) {
    args.insert(args.begin(), ToolPath("qelmarn-station"));
    args.push_back(base_);
    return args;
  }
  void RunStation(std::vector<std::string> args) {
    int status = 0;
    std::string out = RunCommand(Station(std::move(args)), &status);
    ASSERT_EQ(ExitCodeOf(status), 0) << out;
  }

  void PastTitle(ProgramRun& run) {
    ASSERT_TRUE(run.Start({"/M"}));
    ASSERT_TRUE(run.tmux().WaitForRowText(7, 20, kTitleLine));
    run.tmux().Type("x");
  }

  bool WaitForStatus(ProgramRun& run, const std::string& text, const char* what, int ms = kDeadlineMs) {
    Screen s;
    bool ok = run.tmux().WaitFor([&](const Screen& x) { return x.TrimmedRow(25) == text; }, ms, &s);
    EXPECT_TRUE(ok) << what << ": status line [" << s.TrimmedRow(25) << "], wanted [" << text << "]\n"
                    << s.Dump();
    return ok;
  }

  // The list shows this page; a lock question that comes first (the peer
  // let go only just in time) is answered N, and the list must follow.
  void ExpectListAnsweringN(ProgramRun& run, const std::vector<std::string>& rows, const char* what) {
    auto mismatch = [&](const Screen& x) -> std::string {
      if (x.TrimmedRow(25) != kKeyBar) return "no key bar";
      return ListMismatch(x, rows, 1, 0);
    };
    Screen s;
    bool ok = run.tmux().WaitFor(
        [&](const Screen& x) {
          if (x.TrimmedRow(25) == kLockQuestion) run.tmux().Type("N");
          return mismatch(x).empty();
        },
        kDeadlineMs, &s);
    EXPECT_TRUE(ok) << what << ": " << mismatch(s) << "\n" << s.Dump();
  }

  // The title screen waits for its key. (While the first page waits, the
  // title screen's box is still to be seen inside the main frame: only its
  // prompt on the status line tells that it is shown again.)
  bool WaitForTitle(ProgramRun& run) {
    return run.tmux().WaitFor([](const Screen& x) {
      const std::string status = x.TrimmedRow(25);
      return x.Text(7, 20, 37) == kTitleLine && status.size() > 15 &&
             status.compare(status.size() - 15, 15, "<Press any key>") == 0;
    });
  }

  void Quit(ProgramRun& run) {
    run.tmux().Keys({"Escape"});
    ASSERT_TRUE(WaitForTitle(run));
    run.tmux().Type(" ");
    ASSERT_TRUE(WaitForStatus(run, "Quit program? (Y/N)", "quit"));
    run.tmux().Type("Y");
    EXPECT_EQ(run.ExitCode(), 0);
    EXPECT_TRUE(run.TerminalModesRestored());
  }

  TempDir dir_;
  std::string base_;
  Catalogue cat_;
};

// A save log left by the BBS while one of its nodes holds its read lock: the
// PgDn that finds the log waits until the node lets go, then replays it and
// shows the next page.
TEST_F(E2eWaits, APageDownWaitsForAReadLockHeldWhileASaveLogIsPending) {
  ProgramRun run(ProgramPath(), dir_.path());
  PastTitle(run);
  ExpectListAnsweringN(run, PageOf(cat_, cat_.nameOrder, 0), "first page");
  RunStation({"--save-log", "headers"});
  {
    ChildProcess node(Station({"--read-lock"}));
    ASSERT_TRUE(node.WaitForLine("ready")) << node.Output();
    run.tmux().Keys({"NPage"});
    // Waiting, visibly, and not ended.
    WaitForStatus(run, kNotice, "the wait after PgDn");
    EXPECT_FALSE(run.Ended());
    node.Write("stop\n");
    EXPECT_EQ(node.Finish(), 0) << node.Output();
  }
  ExpectListAnsweringN(run, PageOf(cat_, cat_.nameOrder, 20), "second page");
  EXPECT_FALSE(run.Ended());
  // The log was replayed: the coordination file is clean again.
  std::string dia = ReadFile(base_ + ".DIA");
  ASSERT_GE(dia.size(), 3u);
  EXPECT_EQ(dia.substr(1, 2), std::string("\xd0\x07", 2));
  Quit(run);
  EXPECT_EQ(LockHeldOn(base_ + ".DIA"), "");
  int status = 0;
  std::string check = RunCommand({ToolPath("qelmarn-check"), base_}, &status);
  EXPECT_EQ(ExitCodeOf(status), 0) << check;
}

// Another station holds every station slot (a long rebuild): the first page
// waits with its notice, then asks; N waits again, Esc during the wait is Y
// (the quit question), and once the station lets go the list comes.
TEST_F(E2eWaits, EveryStationSlotHeldAsksAndEscGivesUp) {
  RunStation({"--prepare"});
  ProgramRun run(ProgramPath(), dir_.path());
  {
    ChildProcess rebuild(Station({"--all-slots"}));
    ASSERT_TRUE(rebuild.WaitForLine("ready")) << rebuild.Output();
    PastTitle(run);
    WaitForStatus(run, kNotice, "the first page waits");
    ASSERT_TRUE(WaitForStatus(run, kLockQuestion, "the wait outlasted"));
    EXPECT_FALSE(run.Ended());
    run.tmux().Type("N");
    WaitForStatus(run, kNotice, "waiting again after N");
    run.tmux().Keys({"Escape"});
    ASSERT_TRUE(WaitForTitle(run)) << "Esc leads to the quit question";
    run.tmux().Type(" ");
    ASSERT_TRUE(WaitForStatus(run, "Quit program? (Y/N)", "after Esc"));
    run.tmux().Type("N");
    WaitForStatus(run, kNotice, "waiting again after the quit question");
    rebuild.Write("stop\n");
    EXPECT_EQ(rebuild.Finish(), 0) << rebuild.Output();
  }
  ExpectListAnsweringN(run, PageOf(cat_, cat_.nameOrder, 0), "the list once the slots are free");
  Quit(run);
  EXPECT_EQ(LockHeldOn(base_ + ".DIA"), "");
}

// The open lock held by another station: the open waits with its notice and
// asks; Y gives the open up, and the reason stays on standard error.
TEST_F(E2eWaits, AnOpenLockHeldAsksAndYGivesTheOpenUp) {
  RunStation({"--prepare"});
  ProgramRun run(ProgramPath(), dir_.path());
  ChildProcess opener(Station({"--open-lock"}));
  ASSERT_TRUE(opener.WaitForLine("ready")) << opener.Output();
  PastTitle(run);
  WaitForStatus(run, kNotice, "the open waits");
  ASSERT_TRUE(WaitForStatus(run, kLockQuestion, "the open lock outlasted the wait"));
  run.tmux().Type("Y");
  WaitForStatus(run, "Files could not be opened. Program aborting.", "Y");
  EXPECT_EQ(run.ExitCode(), 0);
  EXPECT_TRUE(run.TerminalModesRestored());
  std::string pane = run.PaneText();
  EXPECT_NE(pane.find("qelmarn: Files could not be opened. Program aborting. IsamError 10355: network open refused"),
            std::string::npos)
      << pane;
  opener.Write("stop\n");
  EXPECT_EQ(opener.Finish(), 0) << opener.Output();
  EXPECT_EQ(LockHeldOn(base_ + ".DIA"), "");
}

// SIGTERM, SIGHUP or SIGINT while the program waits (in the open lock's wait
// of the engine, and in the list's retries) ends it through its exit path:
// the exit code of the signal, the terminal restored, no lock left.
TEST_F(E2eWaits, ATerminationSignalDuringAWaitEndsTheProgram) {
  RunStation({"--prepare"});
  struct Case {
    const char* what;
    const char* held;
    int signo;
  } cases[] = {
      {"the open lock", "--open-lock", SIGTERM},
      {"every station slot", "--all-slots", SIGHUP},
      {"every station slot, interrupt", "--all-slots", SIGINT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProgramRun run(ProgramPath(), dir_.path(), std::string("sig") + std::to_string(c.signo));
    ChildProcess holder(Station({c.held}));
    ASSERT_TRUE(holder.WaitForLine("ready")) << holder.Output();
    PastTitle(run);
    ASSERT_TRUE(WaitForStatus(run, kNotice, "waiting"));
    int pid = run.Pid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, c.signo), 0);
    EXPECT_EQ(run.ExitCode(kDeadlineMs), 128 + c.signo);
    EXPECT_TRUE(run.TerminalModesRestored());
    EXPECT_EQ(run.PaneText().find("A lock prevents access; abort"), std::string::npos);
    holder.Write("stop\n");
    EXPECT_EQ(holder.Finish(), 0) << holder.Output();
    EXPECT_EQ(LockHeldOn(base_ + ".DIA"), "");
    EXPECT_EQ(LockHeldOn(base_ + ".DAT"), "");
  }
}

}  // namespace
}  // namespace qelmarn::testing
