// The real program and tools on station machines, sharing one fileblock on
// the file server with a native station on the server machine (the station
// tool with its local locks on the exported folder, which the server's own
// locks meet in the kernel). `qelmarn /M` runs on s1 in a terminal with drive
// C: mapped to nfs://SERVER/export, dumps and checks run on s2 and s3.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "tests/support/e2e_program.h"
#include "tests/support/nfs_lab.h"

namespace qelmarn::testing {
namespace {

const char kTitleLine[] = "     Vornikastell For Vazizare 3.5x  ";
// The end of the DIA file's open lock byte and station slots (one byte a
// slot for the catalogue's 4 keys, stations 1..250).
constexpr int64_t kSlotAreaEnd = 3 + 251;
// One check interval of the idle list is about 5 seconds.
constexpr int kRefreshDeadlineMs = 15000;

// Whether some open of the file on the server machine's disk holds a lock
// (the server's locks are kernel locks there).
bool AnyLockOn(const std::string& path) { return !LockHeldOn(path).empty(); }

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class E2eNfs : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";
    std::string why = NfsLab::Unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    std::string error;
    ASSERT_TRUE(lab_.Up(LeaseSeconds(), &error)) << error;
    ProgramOverNfs set;
    ASSERT_TRUE(SetUpProgramOverNfs(lab_, DistinctEntries(60, 11), dir_.path(), &set, &error)) << error;
    cat_ = set.cat;
    base_ = set.base;
    program_ = set.program;
    programEnv_ = set.env;
    url_ = lab_.Url("DB/allfiles");
  }

  virtual int LeaseSeconds() const { return 4; }

  std::vector<std::string> Native(std::vector<std::string> args) {
    args.insert(args.begin(), ToolPath("qelmarn-station"));
    args.push_back(base_);
    return lab_.On("srv", args);
  }
  std::string Remote(const std::string& machine, std::vector<std::string> args, int* code) {
    int status = 0;
    std::string out = RunCommand(lab_.On(machine, args), &status);
    *code = ExitCodeOf(status);
    return out;
  }

  // Starts the program on s1 in network mode and goes from the title screen
  // to the list, whose first page comes over the network.
  void StartToTheList(ProgramRun& run) {
    ASSERT_TRUE(run.Start({"/M"}, programEnv_));
    ASSERT_TRUE(run.tmux().WaitForRowText(7, 20, kTitleLine, 20000)) << run.Capture().Dump();
    run.tmux().Type("x");
    ExpectList(run, PageOf(cat_, cat_.nameOrder, 0), "first page over the network", 20000);
  }

  void ExpectList(ProgramRun& run, const std::vector<std::string>& rows, const char* what, int ms = 10000) {
    Screen s;
    bool ok = run.tmux().WaitFor([&](const Screen& x) { return ListMismatch(x, rows, 1, 0).empty(); }, ms, &s);
    EXPECT_TRUE(ok) << what << ": " << ListMismatch(s, rows, 1, 0) << "\n" << s.Dump();
  }

  // The program on s1 shows the list, then s1 is cut off until the server has
  // let its locks go and put back on the network: the idle list notices by
  // itself, clears the rows, tells the operator, and asks whether to open the
  // database again (the question is showing on return).
  void CutOffUntilTheLeaseIsLost(ProgramRun& a) {
    StartToTheList(a);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(AnyLockOn(base_ + ".DIA"));  // its station number

    ASSERT_TRUE(lab_.Cut("s1"));
    EXPECT_TRUE(WaitUntil([&] { return !AnyLockOn(base_ + ".DIA"); }, 60000));
    ASSERT_TRUE(lab_.Mend("s1"));

    const std::string told = " Connection to the file server lost; its locks are gone.  <Press any key>";
    Screen s;
    ASSERT_TRUE(a.tmux().WaitFor([&](const Screen& x) { return x.TrimmedRow(25) == told; }, 30000, &s)) << s.Dump();
    for (int row = 4; row <= 23; ++row) EXPECT_EQ(s.Text(row, 2, 78), std::string(78, ' ')) << "row " << row;
    a.tmux().Type("x");
    ASSERT_TRUE(a.tmux().WaitFor([](const Screen& x) {
      return x.TrimmedRow(25) == "Open the database again as a new station? (Y/N)";
    }));
  }

  NfsLab lab_;
  TempDir dir_;
  Catalogue cat_;
  std::string base_, url_;
  std::string program_;  // starts the program on s1
  std::vector<std::string> programEnv_;
};

TEST_F(E2eNfs, ProgramOnAnotherMachineSharesTheFileblockWithANativeStation) {
  ProgramRun a(program_, dir_.path(), "a");
  StartToTheList(a);
  if (HasFatalFailure()) return;

  // The native station deletes the third file and marks the change: the
  // idle list on the other machine refreshes by itself.
  const std::string gone = cat_.ByName(2).name;
  int code = 0;
  std::string out;
  {
    int status = 0;
    out = RunCommand(Native({"--delete-name", gone}), &status);
    ASSERT_EQ(ExitCodeOf(status), 0) << out;
  }
  Catalogue changed;
  for (const auto& e : cat_.entries)
    if (e.name != gone) changed.entries.push_back(e);
  OrderCatalogue(&changed);
  ExpectList(a, PageOf(changed, changed.nameOrder, 0), "idle refresh after the native change", kRefreshDeadlineMs);

  // The native station holds a record's lock and marks a change: the list
  // on the other machine shows that row as locked, until the lock goes.
  {
    // The station's deletion left every other record in its slot.
    isam::RecordRef ref = 0;
    for (size_t i = 0; i < cat_.size(); ++i)
      if (cat_.entries[i].name == changed.ByName(3).name) ref = cat_.refs[i];
    ChildProcess locker(Native({"--lock-record", std::to_string(ref), "--set-bits", "1"}));
    ASSERT_TRUE(locker.WaitForLine("ready")) << locker.Output();
    std::vector<std::string> rows = PageOf(changed, changed.nameOrder, 0);
    rows[3] = Placeholder();
    ExpectList(a, rows, "a record locked on the server machine", kRefreshDeadlineMs);
    EXPECT_EQ(locker.Finish(), 0) << locker.Output();
  }
  a.tmux().Type("+");
  ExpectList(a, PageOf(changed, changed.nameOrder, 0), "after the record lock went");

  // A dump on a third machine while the program runs, and one on the server
  // machine's disk: the same lines.
  std::string local = RunCommand({ToolPath("qelmarn-dump"), "--mode", "M", base_});
  std::string remote = Remote("s2", {ToolPath("qelmarn-dump"), "--mode", "M", url_}, &code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(Lines(remote).size(), changed.size());
  EXPECT_TRUE(remote == local);

  // A save log left by the native station is replayed by the next open on
  // another machine: the dump there sees the three new records.
  {
    int status = 0;
    out = RunCommand(Native({"--add-random", "3", "--save-log", "index"}), &status);
    ASSERT_EQ(ExitCodeOf(status), 0) << out;
  }
  remote = Remote("s3", {ToolPath("qelmarn-dump"), "--mode", "M", url_}, &code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(Lines(remote).size(), changed.size() + 3);

  a.tmux().Keys({"Escape"});
  ASSERT_TRUE(a.tmux().WaitForRowText(7, 20, kTitleLine));
  a.tmux().Type(" ");
  ASSERT_TRUE(a.tmux().WaitFor([](const Screen& x) { return x.TrimmedRow(25) == "Quit program? (Y/N)"; }));
  a.tmux().Type("Y");
  EXPECT_EQ(a.ExitCode(), 0);

  out = Remote("s3", {ToolPath("qelmarn-check"), "--keys-of-allfiles", url_}, &code);
  EXPECT_EQ(code, 0) << out;
  EXPECT_EQ(out, "ok\n");
  EXPECT_FALSE(AnyLockOn(base_ + ".DIA"));
  EXPECT_FALSE(AnyLockOn(base_ + ".DAT"));
}

TEST_F(E2eNfs, ProgramCutOffLongerThanTheLeaseSaysSoAndRejoinsAsANewStation) {
  ProgramRun a(program_, dir_.path(), "a");
  CutOffUntilTheLeaseIsLost(a);
  if (HasFatalFailure()) return;
  a.tmux().Type("Y");
  ExpectList(a, PageOf(cat_, cat_.nameOrder, 0), "the list again after rejoining", 20000);
  EXPECT_TRUE(AnyLockOn(base_ + ".DIA"));  // a station number again

  // A station again: a change by the native station reaches the idle list.
  const std::string gone = cat_.ByName(0).name;
  int status = 0;
  std::string out = RunCommand(Native({"--delete-name", gone}), &status);
  ASSERT_EQ(ExitCodeOf(status), 0) << out;
  Catalogue changed;
  for (const auto& e : cat_.entries)
    if (e.name != gone) changed.entries.push_back(e);
  OrderCatalogue(&changed);
  ExpectList(a, PageOf(changed, changed.nameOrder, 0), "idle refresh as the new station", kRefreshDeadlineMs);

  a.tmux().Keys({"Escape"});
  ASSERT_TRUE(a.tmux().WaitForRowText(7, 20, kTitleLine));
  a.tmux().Type(" ");
  ASSERT_TRUE(a.tmux().WaitFor([](const Screen& x) { return x.TrimmedRow(25) == "Quit program? (Y/N)"; }));
  a.tmux().Type("Y");
  EXPECT_EQ(a.ExitCode(), 0);
  int code = 0;
  out = Remote("s2", {ToolPath("qelmarn-check"), "--keys-of-allfiles", url_}, &code);
  EXPECT_EQ(out, "ok\n");
  EXPECT_FALSE(AnyLockOn(base_ + ".DIA"));
}

// Opening again as a new station can fail like the first open: here the
// native station holds the open lock, the operator gives the wait up at the
// lock question, and the program ends as after any failed open, with the
// status line's message and the abort line naming the code.
TEST_F(E2eNfs, ARejoinThatCannotOpenEndsAsAFailedOpen) {
  ProgramRun a(program_, dir_.path(), "r");
  CutOffUntilTheLeaseIsLost(a);
  if (HasFatalFailure()) return;
  ChildProcess holder(Native({"--open-lock", "--hold", "120"}));
  ASSERT_TRUE(holder.WaitForLine("ready")) << holder.Output();
  a.tmux().Type("Y");
  Screen s;
  ASSERT_TRUE(a.tmux().WaitFor(
      [](const Screen& x) { return x.TrimmedRow(25) == "A lock prevents access; abort (Y) or try again (N)? (Y/N)"; },
      30000, &s))
      << s.Dump();
  a.tmux().Type("Y");
  EXPECT_TRUE(a.tmux().WaitFor(
      [](const Screen& x) { return x.TrimmedRow(25) == "Files could not be opened. Program aborting."; }, 30000, &s))
      << s.Dump();
  EXPECT_EQ(a.ExitCode(30000), 0);
  const std::string pane = a.PaneText();
  EXPECT_NE(pane.find("qelmarn: Files could not be opened. Program aborting. IsamError 10355: "), std::string::npos)
      << pane;
  holder.Write("stop\n");
  EXPECT_EQ(holder.Finish(30000), 0) << holder.Output();

  int code = 0;
  std::string out = Remote("s2", {ToolPath("qelmarn-check"), "--keys-of-allfiles", url_}, &code);
  EXPECT_EQ(out, "ok\n");
  EXPECT_FALSE(AnyLockOn(base_ + ".DIA"));
  EXPECT_FALSE(AnyLockOn(base_ + ".DAT"));
}

// A lease long enough that a call waiting for the server shows its notice
// for many seconds before it reaches its bound (which follows the lease).
class E2eNfsLongLease : public E2eNfs {
 protected:
  int LeaseSeconds() const override { return 15; }
};

// A server that stops answering while the program waits for a call (the
// station machine's link cut): after a moment the status line says so, Esc
// gives the call up and the list is left as after an abandoned lock wait
// (the command's give-backs done, so another station gets every slot while
// the program goes on), and a termination signal during such a wait ends the program through its
// exit path. The server's locks of a station that could not say goodbye go
// with its lease.
TEST_F(E2eNfsLongLease, AServerThatDoesNotAnswerShowsTheWaitWhichEscOrATerminationSignalEnds) {
  const std::string notice = " The file server does not answer; waiting...  <Esc to abort>";
  auto waitForNotice = [&](ProgramRun& run, const char* what) {
    Screen s;
    EXPECT_TRUE(run.tmux().WaitFor([&](const Screen& x) { return x.TrimmedRow(25) == notice; }, 30000, &s))
        << what << "\n" << s.Dump();
  };
  struct Case {
    const char* what;
    int signo;  // 0: Esc
  } cases[] = {{"Esc", 0}, {"SIGTERM", SIGTERM}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProgramRun a(program_, dir_.path(), std::string("w") + std::to_string(c.signo));
    StartToTheList(a);
    if (HasFatalFailure()) return;

    ASSERT_TRUE(lab_.Cut("s1"));
    a.tmux().Keys({"NPage"});
    waitForNotice(a, "the page's call kept waiting");
    if (c.signo == 0) {
      a.tmux().Keys({"Escape"});
      ASSERT_TRUE(lab_.Mend("s1"));
      // Given up like a lock wait: the list is left for the title screen,
      // the program goes on and quits normally.
      Screen s;
      EXPECT_TRUE(a.tmux().WaitFor(
          [&](const Screen& x) { return x.Text(7, 20, static_cast<int>(sizeof kTitleLine) - 1) == kTitleLine &&
                                        x.TrimmedRow(25) != notice; },
          30000, &s))
          << s.Dump();
      EXPECT_FALSE(a.Ended());
      EXPECT_EQ(a.PaneText().find("Disk error"), std::string::npos);
      // The abandoned command left nothing on the server but the station
      // number: while the program goes on, another station gets every slot.
      EXPECT_TRUE(WaitUntil([&] { return LockHeldOn(base_ + ".DIA", kSlotAreaEnd).empty(); }, 30000))
          << LockHeldOn(base_ + ".DIA", kSlotAreaEnd);
      int status = 0;
      std::string out = RunCommand(Native({"--all-slots"}), &status);
      EXPECT_EQ(ExitCodeOf(status), 0) << out;
      a.tmux().Type(" ");
      ASSERT_TRUE(a.tmux().WaitFor([](const Screen& x) { return x.TrimmedRow(25) == "Quit program? (Y/N)"; }, 30000));
      a.tmux().Type("Y");
      EXPECT_EQ(a.ExitCode(30000), 0);
    } else {
      int pid = a.Pid();
      ASSERT_GT(pid, 0);
      ASSERT_EQ(kill(pid, c.signo), 0);
      EXPECT_EQ(a.ExitCode(30000), 128 + c.signo) << a.PaneText();
      EXPECT_TRUE(a.TerminalModesRestored());
      ASSERT_TRUE(lab_.Mend("s1"));
    }
    EXPECT_TRUE(WaitUntil([&] { return !AnyLockOn(base_ + ".DIA") && !AnyLockOn(base_ + ".DAT"); }, 60000));
  }
  int code = 0;
  std::string out = Remote("s2", {ToolPath("qelmarn-check"), "--keys-of-allfiles", url_}, &code);
  EXPECT_EQ(code, 0) << out;
  EXPECT_EQ(out, "ok\n");
}

// The operator asks to open the database again while the file server is
// still out of reach (the link cut, or its service stopped so that the
// connection is refused): the program waits for it with the notice, and
// opens the list once it answers; Esc gives the wait up, and the program
// ends as after a failed open, its abort line naming the server; a
// termination signal ends the wait and the program.
TEST_F(E2eNfs, ARejoinWhileTheServerIsDownWaitsForIt) {
  const std::string notice = " The file server does not answer; waiting...  <Esc to abort>";
  enum class Down { kCut, kStopped };
  enum class End { kAnswers, kEsc, kSigterm };
  struct Case {
    const char* what;
    Down down;
    End end;
  } cases[] = {
      {"link cut, Esc", Down::kCut, End::kEsc},
      {"link cut, then mended", Down::kCut, End::kAnswers},
      {"service stopped, then started", Down::kStopped, End::kAnswers},
      {"link cut, SIGTERM", Down::kCut, End::kSigterm},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProgramRun a(program_, dir_.path(), "down" + std::to_string(n++));
    CutOffUntilTheLeaseIsLost(a);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(c.down == Down::kCut ? lab_.Cut("s1") : lab_.StopServer());
    a.tmux().Type("Y");
    Screen s;
    EXPECT_TRUE(a.tmux().WaitFor([&](const Screen& x) { return x.TrimmedRow(25) == notice; }, 30000, &s))
        << s.Dump();
    EXPECT_FALSE(a.Ended());
    // It keeps waiting past a call's bound (the lease here).
    std::this_thread::sleep_for(std::chrono::seconds(LeaseSeconds() + 2));
    EXPECT_FALSE(a.Ended());
    EXPECT_EQ(a.Capture().TrimmedRow(25), notice);
    switch (c.end) {
      case End::kAnswers:
        ASSERT_TRUE(c.down == Down::kCut ? lab_.Mend("s1") : lab_.RestartServer());
        ExpectList(a, PageOf(cat_, cat_.nameOrder, 0), "the list once the server answers", 30000);
        EXPECT_TRUE(AnyLockOn(base_ + ".DIA"));  // a station again
        a.tmux().Keys({"Escape"});
        ASSERT_TRUE(a.tmux().WaitForRowText(7, 20, kTitleLine));
        a.tmux().Type(" ");
        ASSERT_TRUE(a.tmux().WaitFor([](const Screen& x) { return x.TrimmedRow(25) == "Quit program? (Y/N)"; }));
        a.tmux().Type("Y");
        EXPECT_EQ(a.ExitCode(30000), 0);
        break;
      case End::kEsc: {
        a.tmux().Keys({"Escape"});
        EXPECT_TRUE(a.tmux().WaitFor(
            [](const Screen& x) { return x.TrimmedRow(25) == "Files could not be opened. Program aborting."; }, 30000,
            &s))
            << s.Dump();
        EXPECT_EQ(a.ExitCode(30000), 0);
        const std::string pane = a.PaneText();
        EXPECT_NE(pane.find("IsamError 10110: "), std::string::npos) << pane;
        EXPECT_NE(pane.find("the file server " + NfsLab::ServerAddress()), std::string::npos) << pane;
        ASSERT_TRUE(lab_.Mend("s1"));
        break;
      }
      case End::kSigterm: {
        const int pid = a.Pid();
        ASSERT_GT(pid, 0);
        ASSERT_EQ(kill(pid, SIGTERM), 0);
        EXPECT_EQ(a.ExitCode(30000), 128 + SIGTERM) << a.PaneText();
        EXPECT_TRUE(a.TerminalModesRestored());
        ASSERT_TRUE(lab_.Mend("s1"));
        break;
      }
    }
    EXPECT_TRUE(WaitUntil([&] { return !AnyLockOn(base_ + ".DIA") && !AnyLockOn(base_ + ".DAT"); }, 60000));
  }
  int code = 0;
  std::string out = Remote("s2", {ToolPath("qelmarn-check"), "--keys-of-allfiles", url_}, &code);
  EXPECT_EQ(out, "ok\n");
}

// The server restarts and holds a grace period: the program learns that its
// locks are gone, and the open as a new station is refused until the grace is
// over. The program waits it out with a notice of its own and shows the
// list; Esc during that wait ends the program as after a failed open, the
// abort line saying why.
TEST_F(E2eNfs, AServerRestartingWithAGracePeriodIsWaitedOut) {
  const std::string notice = " The file server is restarting; waiting...  <Esc to abort>";
  const std::string lost = " Connection to the file server lost; its locks are gone.  <Press any key>";
  struct Case {
    const char* what;
    bool esc;
  } cases[] = {{"waited out", false}, {"Esc", true}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProgramRun a(program_, dir_.path(), "grace" + std::to_string(n++));
    StartToTheList(a);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(lab_.RestartServerWithGrace(25));
    Screen s;
    ASSERT_TRUE(a.tmux().WaitFor([&](const Screen& x) { return x.TrimmedRow(25) == lost; }, 30000, &s)) << s.Dump();
    a.tmux().Type("x");
    ASSERT_TRUE(a.tmux().WaitFor([](const Screen& x) {
      return x.TrimmedRow(25) == "Open the database again as a new station? (Y/N)";
    }));
    a.tmux().Type("Y");
    EXPECT_TRUE(a.tmux().WaitFor([&](const Screen& x) { return x.TrimmedRow(25) == notice; }, 30000, &s))
        << s.Dump();
    if (!c.esc) {
      ExpectList(a, PageOf(cat_, cat_.nameOrder, 0), "the list after the grace period", 60000);
      a.tmux().Keys({"Escape"});
      ASSERT_TRUE(a.tmux().WaitForRowText(7, 20, kTitleLine));
      a.tmux().Type(" ");
      ASSERT_TRUE(a.tmux().WaitFor([](const Screen& x) { return x.TrimmedRow(25) == "Quit program? (Y/N)"; }));
      a.tmux().Type("Y");
      EXPECT_EQ(a.ExitCode(30000), 0);
    } else {
      // Given up: the open fails as one whose drive (the file server) is not
      // ready does, and the question says so.
      a.tmux().Keys({"Escape"});
      ASSERT_TRUE(a.tmux().WaitFor(
          [](const Screen& x) {
            return x.TrimmedRow(25) == "The file server cannot be reached; try again later. Aborting... (Y/N)";
          },
          30000, &s))
          << s.Dump();
      a.tmux().Type("Y");
      EXPECT_TRUE(a.tmux().WaitFor(
          [](const Screen& x) { return x.TrimmedRow(25) == "Files could not be opened. Program aborting."; }, 30000,
          &s))
          << s.Dump();
      EXPECT_EQ(a.ExitCode(30000), 0);
      const std::string pane = a.PaneText();
      EXPECT_NE(pane.find("IsamError 10110: "), std::string::npos) << pane;
      EXPECT_NE(pane.find("the file server " + NfsLab::ServerAddress() + " is in its grace period"), std::string::npos)
          << pane;
    }
    EXPECT_TRUE(WaitUntil([&] { return !AnyLockOn(base_ + ".DIA") && !AnyLockOn(base_ + ".DAT"); }, 60000));
  }
}

// A lock granted late: the replies to the station machine are slow, so the
// server grants the station's read lock of a PgDn while the program still
// waits for the answer, and the program gives the wait up (Esc after the
// notice, or a termination signal). The lock stays on the server for a
// moment, then the program gives it back: before it asks "Quit program?"
// after Esc, and on a fresh connection before it ends after the signal.
// Another station gets the slots at once, long before the lease would have
// let them go.
TEST_F(E2eNfsLongLease, ALockGrantedAfterItsWaitWasGivenUpIsGivenBackBeforeAPromptOrTheEnd) {
  const std::string notice = " The file server does not answer; waiting...  <Esc to abort>";
  struct Case {
    const char* what;
    int replyDelayMs;
    int signo;  // 0: Esc
  } cases[] = {{"Esc", 3000, 0}, {"SIGTERM", 1000, SIGTERM}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProgramRun a(program_, dir_.path(), std::string("late") + std::to_string(c.signo));
    StartToTheList(a);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(LockHeldOn(base_ + ".DIA", kSlotAreaEnd).empty());
    ASSERT_TRUE(lab_.DelayReplies("s1", c.replyDelayMs));
    a.tmux().Keys({"NPage"});
    // The server granted the read lock at once; its answer is on the way.
    EXPECT_TRUE(WaitUntil([&] { return !LockHeldOn(base_ + ".DIA", kSlotAreaEnd).empty(); }, 10000));
    if (c.signo == 0) {
      Screen s;
      ASSERT_TRUE(a.tmux().WaitFor([&](const Screen& x) { return x.TrimmedRow(25) == notice; }, 30000, &s))
          << s.Dump();
      a.tmux().Keys({"Escape"});
      // The title screen waits for a key, then the quit question for its
      // answer: while either waits, nothing of the abandoned command is held.
      ASSERT_TRUE(a.tmux().WaitFor(
          [](const Screen& x) {
            return x.Text(7, 20, static_cast<int>(sizeof kTitleLine) - 1) == kTitleLine &&
                   x.TrimmedRow(25).find("<Press any key>") != std::string::npos;
          },
          60000, &s))
          << s.Dump();
      EXPECT_EQ(LockHeldOn(base_ + ".DIA", kSlotAreaEnd), "");
      int status = 0;
      std::string out = RunCommand(Native({"--all-slots"}), &status);
      EXPECT_EQ(ExitCodeOf(status), 0) << out;
      a.tmux().Type(" ");
      ASSERT_TRUE(a.tmux().WaitFor([](const Screen& x) { return x.TrimmedRow(25) == "Quit program? (Y/N)"; }, 60000,
                                   &s))
          << s.Dump();
      EXPECT_EQ(LockHeldOn(base_ + ".DIA", kSlotAreaEnd), "");
      a.tmux().Type("Y");
      EXPECT_EQ(a.ExitCode(60000), 0);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(c.replyDelayMs / 2));
      const int pid = a.Pid();
      ASSERT_GT(pid, 0);
      ASSERT_EQ(kill(pid, c.signo), 0);
      EXPECT_EQ(a.ExitCode(30000), 128 + c.signo) << a.PaneText();
      // Given back before the end: another station gets the slots at once
      // (the lease would keep them 15 s).
      const auto ended = std::chrono::steady_clock::now();
      EXPECT_EQ(LockHeldOn(base_ + ".DIA", kSlotAreaEnd), "");
      int status = 0;
      std::string out = RunCommand(Native({"--all-slots"}), &status);
      EXPECT_EQ(ExitCodeOf(status), 0) << out;
      std::printf("slots free %lld ms after the end\n",
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now() - ended)
                                             .count()));
    }
    ASSERT_TRUE(lab_.Undelay("s1"));
    EXPECT_TRUE(WaitUntil([&] { return !AnyLockOn(base_ + ".DIA") && !AnyLockOn(base_ + ".DAT"); }, 60000));
  }
}

// The file server named by a host name that cannot be looked up: station
// machine s1 asks a name server that never answers (s2, cut off), or none at
// all (nothing listens where its resolver asks, and its hosts file does not
// name the server). The program shows the wait on the title screen and Esc
// ends it; a termination signal ends a dump long before the resolver would
// give up; a name that is not known fails at once; and each failure names
// the host.
TEST_F(E2eNfs, AServerHostNameThatCannotBeLookedUpIsWaitedForAndNamed) {
  const std::string host = "fileserver.qelmarn-lab.example";
  const std::string notice = " The file server does not answer; waiting...  <Esc to abort>";
  // Runs argv on s1 with the name service files of a folder of the test's.
  auto onS1With = [&](const std::string& names, const std::string& script) {
    ASSERT_EQ(system(("mkdir -p " + ShellQuote(names)).c_str()), 0);
    {
      std::ofstream(names + "/hosts") << "127.0.0.1 localhost\n";
    }
    std::string run = "mount --bind " + ShellQuote(names + "/resolv.conf") + " /etc/resolv.conf && mount --bind " +
                      ShellQuote(names + "/hosts") + " /etc/hosts && exec \"$@\"";
    std::string line;
    for (const auto& w : lab_.On("s1", {"unshare", "-m", "sh", "-c", run, "sh"})) line += ShellQuote(w) + " ";
    std::ofstream out(script);
    out << "#!/bin/sh\nexec " << line << "\"$@\"\n";
    out.close();
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  };
  const std::string dead = dir_.File("dead-names"), none = dir_.File("no-names");
  const std::string onDead = dir_.File("on-s1-dead-names"), onNone = dir_.File("on-s1-no-names");
  onS1With(dead, onDead);
  onS1With(none, onNone);
  if (HasFatalFailure()) return;
  const std::string programOnDead = dir_.File("qelmarn-on-s1-dead-names");
  {
    std::ofstream out(programOnDead);
    out << "#!/bin/sh\nexec " << ShellQuote(onDead) << " " << ShellQuote(ProgramPath()) << " \"$@\"\n";
  }
  ASSERT_EQ(chmod(programOnDead.c_str(), 0755), 0);
  std::ofstream(dead + "/resolv.conf") << "nameserver 10.81.0.12\noptions timeout:30 attempts:1\n";
  std::ofstream(none + "/resolv.conf") << "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";
  ASSERT_TRUE(lab_.Cut("s2"));
  const std::string url = "nfs://" + host + "/export/DB/allfiles";

  {
    SCOPED_TRACE("the program, a name server that does not answer");
    ProgramRun a(programOnDead, dir_.path(), "names");
    ASSERT_TRUE(a.Start({"/M"}, {"QELMARN_DRIVE_C=nfs://" + host + "/export"}));
    ASSERT_TRUE(a.tmux().WaitForRowText(7, 20, kTitleLine, 20000)) << a.Capture().Dump();
    a.tmux().Type("x");
    Screen s;
    EXPECT_TRUE(a.tmux().WaitFor(
        [&](const Screen& x) {
          return x.TrimmedRow(25) == notice && x.Text(7, 20, static_cast<int>(sizeof kTitleLine) - 1) == kTitleLine;
        },
        30000, &s))
        << s.Dump();
    a.tmux().Keys({"Escape"});
    // The open fails at its first call; the operator is asked, as after
    // any failed open, and the program ends.
    ASSERT_TRUE(a.tmux().WaitFor(
        [](const Screen& x) {
          return x.TrimmedRow(25) == "The file server cannot be reached; try again later. Aborting... (Y/N)";
        },
        10000, &s))
        << s.Dump();
    a.tmux().Type("Y");
    EXPECT_TRUE(a.tmux().WaitFor(
        [](const Screen& x) { return x.TrimmedRow(25) == "Files could not be opened. Program aborting."; }, 10000, &s))
        << s.Dump();
    EXPECT_EQ(a.ExitCode(10000), 0);
    const std::string pane = a.PaneText();
    EXPECT_NE(pane.find("the host name " + host + " could not be looked up"), std::string::npos) << pane;
  }
  struct Case {
    const char* what;
    std::string on;
    bool signal;
    const char* said;
  } cases[] = {
      {"a dump, a name server that does not answer, SIGTERM", onDead, true, ""},
      {"a dump, a name that is not known", onNone, false, " is not known"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ChildProcess dump({"/bin/sh", "-c",
                       "exec " + ShellQuote(c.on) + " " + ShellQuote(ToolPath("qelmarn-dump")) + " --mode M " +
                           ShellQuote(url) + " 2>&1"});
    if (c.signal) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      // Still waiting for the name (not ended, nor a zombie).
      std::string stat = ReadFile("/proc/" + std::to_string(dump.pid()) + "/stat");
      const size_t paren = stat.rfind(')');
      ASSERT_TRUE(paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z') << stat;
      const auto sent = std::chrono::steady_clock::now();
      ASSERT_EQ(kill(dump.pid(), SIGTERM), 0);
      // Long before the resolver's 30 s.
      const int code = dump.Finish(10000);
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent).count();
      EXPECT_LT(ms, 10000) << dump.Output();
      EXPECT_TRUE(code == 128 + SIGTERM || dump.EndSignal() == SIGTERM) << code << " " << dump.Output();
      std::printf("the dump ended %lld ms after SIGTERM\n", static_cast<long long>(ms));
    } else {
      EXPECT_EQ(dump.Finish(30000), 1) << dump.Output();
      EXPECT_NE(dump.Output().find("the host name " + host + c.said), std::string::npos) << dump.Output();
    }
  }
  ASSERT_TRUE(lab_.Mend("s2"));
}

}  // namespace
}  // namespace qelmarn::testing
