// The network soak: for a fixed time, three peer stations (qelmarn-station)
// change a fileblock of 20,000 records in a loop (files added and deleted,
// the catalogue rewritten, save logs left (complete or cut short), read
// locks and record locks held
// for a moment), while `qelmarn /M` runs in a terminal driven with keys and
// `qelmarn-dump --mode M` runs in a loop. It fails when the program ends by
// itself, when a dump fails or prints a line that is out of order, repeated,
// or whose key is not its record's (a dump that gives up because other
// stations kept the fileblock busy past its patience, a temporary refusal
// such as a DIA file that could not be rebuilt while they were active, is
// counted apart: that is the tool's documented answer to such load), when a lock is left behind, or when
// qelmarn-check finds a problem afterwards. The figures (operations, dumps,
// lock questions answered) are printed at the end.
//
// The children keep to a budget below the test's timeout (both set in
// tests/CMakeLists.txt): new work starts only during the soak time, and
// every child (the peer stations and dumps under way when it ends, the dump
// and the check afterwards) is waited for at most its usual bound, cut to
// what is left of the budget. A child stopped there fails the soak with the
// figures and a clear reason (it did not end within the budget), never by
// the timeout; a soak whose children all ended and whose checks all passed
// passes, however slow the machine was. The quit in between waits on the
// program's screen with fixed deadlines of its own (40 seconds at most),
// for which the timeout leaves room beyond the budget.
//
// The same soak runs once more with the program on another machine: the
// fileblock lies in the folder a file server exports (tests/support/nfs_lab),
// the peer stations and the dumps work on the server machine's disk, and
// `qelmarn /M` runs on station machine s1 with drive C: mapped to
// nfs://SERVER/export, its locks the server's.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "isam/status.h"
#include "tests/support/dump_lines.h"
#include "tests/support/e2e_program.h"
#include "tests/support/nfs_lab.h"

namespace qelmarn::testing {
namespace {

constexpr int kRecords = 20000;
constexpr int kStations = 3;
constexpr auto kSoakTime = std::chrono::seconds(75);
// The time from the soak's start within which every child, the checks
// afterwards included, must have ended; the rest of the test's timeout is
// left for the quit and for setting up and taking down (the lab, the
// catalogue).
constexpr auto kBudget = std::chrono::seconds(QELMARN_SOAK_TIMEOUT_S - 120);
static_assert(kBudget > kSoakTime + std::chrono::seconds(120), "no time left after the soak for the work under way");
// One child's usual bound (a sanitized build's tools run several times slower).
#ifdef QELMARN_SANITIZED_BUILD
constexpr int kSlowdown = 4;
#else
constexpr int kSlowdown = 1;
#endif
constexpr int kStationBoundMs = 60000 * kSlowdown;
constexpr int kDumpBoundMs = 120000 * kSlowdown;
const char kTitleLine[] = "     Vornikastell For Vazizare 3.5x  ";
const char kKeyBar[] = "  F4-Find    F5-Key    F6-Filter    F8-Print    F9-Info    F10-Help    Esc-Quit";
const char kLockQuestion[] = "A lock prevents access; abort (Y) or try again (N)?";

// The engine's code when a tool's standard error says it gave up on a
// temporary refusal ("IsamError NNNN" of the class a caller may try again
// later), else 0.
int TemporaryRefusal(const std::string& errors) {
  const std::string tag = "IsamError ";
  size_t at = errors.rfind(tag);
  if (at == std::string::npos) return 0;
  int code = std::atoi(errors.c_str() + at + tag.size());
  return isam::ClassifyIsamCode(code) == isam::IsamClass::kLocked ? code : 0;
}

// What happened, counted by every thread.
struct Figures {
  std::mutex mu;
  std::map<std::string, int> operations;  // "add ok", "delete missed", "read lock refused", ...
  int dumpsCompleted = 0;
  int dumpsFailed = 0;
  std::map<int, int> dumpsRefused;  // by the engine's code, each a temporary refusal
  long dumpLines = 0;
  int keysSent = 0;
  int lockQuestions = 0;
  std::map<std::string, int> notices;  // other texts of the status line, by text
  std::vector<std::string> problems;

  void Count(const std::string& what) {
    std::lock_guard<std::mutex> l(mu);
    ++operations[what];
  }
  void Problem(const std::string& what) {
    std::lock_guard<std::mutex> l(mu);
    if (problems.size() < 20) problems.push_back(what);
  }
};

class SoakTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";
    std::string error;
    entries_ = DistinctEntries(kRecords, 31);
    ASSERT_TRUE(WriteCatalogue(dir_.path(), entries_, {}, &cat_, &error)) << error;
    base_ = dir_.File("DB/allfiles");
    program_ = ProgramPath();
  }

  // The soak itself; its figures are printed under the title.
  void Soak(const std::string& title);

  // A child's bound: its usual one, cut to what is left of the budget.
  int BoundMs(int usualMs) const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(budgetEnd_ - Clock::now()).count();
    return static_cast<int>(left < 1000 ? 1000 : left < usualMs ? left : usualMs);
  }
  bool BudgetSpent() const { return Clock::now() >= budgetEnd_; }

  // A tool on the fileblock, waited for within the budget: its exit code
  // (-1 when it was stopped at the budget's end); *output its output.
  int Run(const std::string& tool, std::vector<std::string> args, std::string* output = nullptr) {
    args.insert(args.begin(), ToolPath(tool));
    args.push_back(base_);
    ChildProcess child(args);
    int code = child.Finish(BoundMs(kDumpBoundMs));
    if (output) *output = child.Output();
    if (code == -1 && BudgetSpent()) ADD_FAILURE() << tool << " did not end within the soak's budget";
    return code;
  }

  // One station's loop until the deadline: a random change or hold at a time.
  void StationLoop(int station, Clock::time_point until) {
    std::mt19937 rnd(static_cast<uint32_t>(1000 + station));
    auto pick = [&](int n) { return static_cast<int>(rnd() % static_cast<uint32_t>(n)); };
    auto hold = [&] { return std::to_string(0.05 + 0.05 * pick(5)); };
    while (Clock::now() < until) {
      int r = pick(100);
      std::string kind;
      std::vector<std::string> args;
      if (r < 25) {
        kind = "add";
        args = {"--add-random", std::to_string(1 + pick(4)), "--seed", std::to_string(rnd())};
      } else if (r < 50) {
        kind = "delete";
        // The stations' names do not overlap, so a miss means a rewrite took it.
        size_t i = static_cast<size_t>(station + kStations * pick(kRecords / kStations));
        args = {"--delete-name", entries_[i].name};
      } else if (r < 58) {
        // Left as by a BBS stopped before it reset its log (index), before
        // it wrote the files (log-only), or while it wrote the log (cut).
        static const char* kLogs[] = {"index", "index", "log-only", "log-only", "cut"};
        const char* log = kLogs[pick(5)];
        kind = std::string("save log (") + log + ")";
        args = {"--add-random", "2", "--seed", std::to_string(rnd()), "--save-log", log};
      } else if (r < 63) {
        kind = "save log (headers)";
        args = {"--save-log", "headers"};
      } else if (r < 78) {
        kind = "read lock";
        args = {"--read-lock", "--hold", hold()};
      } else if (r < 99) {
        kind = "record lock";
        args = {"--lock-record", std::to_string(1 + pick(kRecords)), "--hold", hold()};
      } else {
        kind = "rewrite";
        args = {"--rewrite-random", std::to_string(kRecords), "--seed", std::to_string(rnd())};
      }
      // Its standard error with its output, to tell what a failure was.
      std::string command = ShellQuote(ToolPath("qelmarn-station"));
      for (const std::string& a : args) {
        command += ' ';
        command += ShellQuote(a);
      }
      ChildProcess peer({"/bin/sh", "-c", "exec " + command + " " + ShellQuote(base_) + " 2>&1"});
      int code = peer.Finish(BoundMs(kStationBoundMs));
      const std::string& out = peer.Output();
      if (code == -1 && BudgetSpent()) {
        figures_.Problem("station " + kind + " did not end within the soak's budget");
        figures_.Count(kind + " stopped (budget)");
        continue;
      }
      if (code == 1 && out.find("a save log is pending") != std::string::npos) {
        // A peer station does not replay another's log: the program or a
        // dump must come first.
        figures_.Count(kind + " refused (save log pending)");
        continue;
      }
      if (code != 0 && code != 3 && !(code == 1 && kind == "delete")) {
        size_t at = out.rfind("qelmarn-station: ");
        std::string why = at == std::string::npos ? out : out.substr(at);
        figures_.Problem("station " + kind + " ended with " + std::to_string(code) + ": " + why);
      }
      if (code == 0) {
        figures_.Count(kind + " done");
      } else if (code == 3) {
        figures_.Count(kind + " refused (lock)");
      } else if (code == 1 && kind == "delete") {
        figures_.Count(kind + " found nothing");
      } else {
        figures_.Count(kind + " failed (exit " + std::to_string(code) + ")");
      }
    }
  }

  void DumpLoop(Clock::time_point until) {
    for (int n = 0; Clock::now() < until; ++n) {
      int key = 1 + n % 2;
      ChildOutput where;
      where.captureErrors = true;
      ChildProcess dump({ToolPath("qelmarn-dump"), "--mode", "M", "--key", std::to_string(key), base_}, where);
      int code = dump.Finish(BoundMs(kDumpBoundMs));
      std::vector<DumpLine> lines;
      std::string problem = code == 0 ? CheckDumpLines(dump.Output(), key, &lines) : "";
      const int refusal = code == 1 ? TemporaryRefusal(dump.Errors()) : 0;
      std::lock_guard<std::mutex> l(figures_.mu);
      if (refusal != 0) {
        ++figures_.dumpsRefused[refusal];
      } else if (code != 0) {
        ++figures_.dumpsFailed;
        if (figures_.problems.size() < 20)
          figures_.problems.push_back("dump " + std::to_string(n) +
                                      (code == -1 && BudgetSpent() ? " did not end within the soak's budget"
                                                                   : " ended with " + std::to_string(code) + ": " +
                                                                         dump.Errors()));
      } else if (!problem.empty()) {
        ++figures_.dumpsFailed;
        if (figures_.problems.size() < 20)
          figures_.problems.push_back("dump " + std::to_string(n) + " (key " + std::to_string(key) + "): " + problem);
      } else {
        ++figures_.dumpsCompleted;
        figures_.dumpLines += static_cast<long>(lines.size());
      }
    }
  }

  TempDir dir_;
  std::string base_;
  std::vector<mkdb::CatalogueEntry> entries_;
  Catalogue cat_;
  Figures figures_;
  Clock::time_point budgetEnd_ = Clock::time_point::max();
  // How the program is started: the binary (or a script that starts it on
  // another machine) and its extra environment.
  std::string program_;
  std::vector<std::string> programEnv_;
};

// The program on station machine s1, reaching the fileblock through the file
// server; everything else on the server machine's disk.
class SoakOverNfsTest : public SoakTest {
 protected:
  void SetUp() override {
    if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";
    std::string why = NfsLab::Unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    std::string error;
    ASSERT_TRUE(lab_.Up(5, &error)) << error;
    entries_ = DistinctEntries(kRecords, 31);
    ProgramOverNfs set;
    ASSERT_TRUE(SetUpProgramOverNfs(lab_, entries_, dir_.path(), &set, &error)) << error;
    cat_ = set.cat;
    base_ = set.base;
    program_ = set.program;
    programEnv_ = set.env;
  }

  NfsLab lab_;
};

TEST_F(SoakTest, StationsProgramAndDumpsSideBySide) { Soak("soak figures"); }

TEST_F(SoakOverNfsTest, StationsAndDumpsOnTheServerMachineProgramOnAnother) {
  Soak("soak figures, the program over NFS");
}

void SoakTest::Soak(const std::string& title) {
  budgetEnd_ = Clock::now() + kBudget;
  ProgramRun program(program_, dir_.path(), "soak");
  ASSERT_TRUE(program.Start({"/M"}, programEnv_));
  ASSERT_TRUE(program.tmux().WaitForRowText(7, 20, kTitleLine, 20000)) << program.Capture().Dump();
  program.tmux().Type("x");
  ASSERT_TRUE(program.tmux().WaitFor([](const Screen& s) { return s.Text(1, 36, 11) == " Main Menu "; }, 30000));

  const Clock::time_point until = Clock::now() + kSoakTime;
  std::vector<std::thread> threads;
  for (int s = 0; s < kStations; ++s) threads.emplace_back([this, s, until] { StationLoop(s, until); });
  threads.emplace_back([this, until] { DumpLoop(until); });

  // The operator: paging both ways, to the ends, switching the order; a
  // lock question is answered "try again".
  const std::vector<std::string> keys = {"NPage", "NPage", "Down", "NPage", "PPage", "End",  "Up",
                                         "PPage", "F5",    "NPage", "Home", "Down",  "F5",   "NPage"};
  bool ended = false;
  Screen last;  // the screen before the program's end, should it end
  for (size_t k = 0; Clock::now() < until; ++k) {
    if (program.Ended()) {
      ended = true;
      break;
    }
    Screen s = program.Capture();
    last = s;
    if (s.TrimmedRow(25).find(kLockQuestion) != std::string::npos) {
      program.tmux().Type("N");
      std::lock_guard<std::mutex> l(figures_.mu);
      ++figures_.lockQuestions;
    } else {
      std::string row = s.TrimmedRow(25);
      if (row != kKeyBar && !row.empty()) {
        std::lock_guard<std::mutex> l(figures_.mu);
        if (figures_.notices.size() < 10 || figures_.notices.count(row)) ++figures_.notices[row];
      }
      program.tmux().Keys({keys[k % keys.size()]});
      std::lock_guard<std::mutex> l(figures_.mu);
      ++figures_.keysSent;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(ended) << "the program ended by itself; its screen before:\n"
                      << last.Dump() << "\nand after:\n" << program.Capture().Dump();

  if (!ended) {
    // Quit as the operator does, answering a late lock question first.
    Screen s;
    program.tmux().WaitFor(
        [&](const Screen& x) {
          bool asked = x.TrimmedRow(25).find(kLockQuestion) != std::string::npos;
          if (asked) program.tmux().Type("N");
          return !asked;
        },
        10000, &s);
    program.tmux().Keys({"Escape"});
    EXPECT_TRUE(program.tmux().WaitForRowText(7, 20, kTitleLine)) << program.Capture().Dump();
    program.tmux().Type(" ");
    EXPECT_TRUE(program.tmux().WaitFor([](const Screen& x) { return x.TrimmedRow(25) == "Quit program? (Y/N)"; }))
        << program.Capture().Dump();
    program.tmux().Type("Y");
    EXPECT_EQ(program.ExitCode(), 0);
  }

  // No station, program or dump left a lock.
  for (const char* ext : {".DAT", ".IX", ".DIA"}) EXPECT_EQ(LockHeldOn(base_ + ext), "") << ext;
  // A save log the last change left is replayed by the next station's read
  // lock; then the catalogue must be sound.
  EXPECT_EQ(Run("qelmarn-dump", {"--mode", "M", "--counts"}), 0);
  std::string check;
  EXPECT_EQ(Run("qelmarn-check", {}, &check), 0) << check;
  EXPECT_EQ(check.substr(check.rfind('\n', check.size() - 2) + 1), "ok\n") << check;

  std::string figures = title + ":\n";
  int operations = 0;
  for (const auto& [what, n] : figures_.operations) {
    figures += "  station " + what + ": " + std::to_string(n) + "\n";
    operations += n;
  }
  figures += "  station operations: " + std::to_string(operations) + "\n";
  // The changes among them (not the locks held for a moment): how many got
  // through and how many the locks of the others refused. Both follow the
  // machine's speed, so they are reported, not bounded.
  int changesDone = 0, refusedByLock = 0, refusedByLog = 0;
  auto endsWith = [](const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
  };
  for (const auto& [what, n] : figures_.operations) {
    if (what.rfind("read lock", 0) == 0 || what.rfind("record lock", 0) == 0) continue;
    if (endsWith(what, " done")) changesDone += n;
    else if (endsWith(what, " refused (lock)")) refusedByLock += n;
    else if (endsWith(what, " refused (save log pending)")) refusedByLog += n;
  }
  figures += "  station changes got through: " + std::to_string(changesDone) + ", refused by a lock: " +
             std::to_string(refusedByLock) + ", refused while another's save log was pending: " +
             std::to_string(refusedByLog) + "\n";
  figures += "  dumps completed: " + std::to_string(figures_.dumpsCompleted) + " (" +
             std::to_string(figures_.dumpLines) + " lines checked), failed: " + std::to_string(figures_.dumpsFailed) +
             "\n";
  for (const auto& [code, n] : figures_.dumpsRefused)
    figures += "  dumps refused by IsamError " + std::to_string(code) + " (other stations kept it busy): " +
               std::to_string(n) + "\n";
  figures += "  program keys: " + std::to_string(figures_.keysSent) +
             ", lock questions answered: " + std::to_string(figures_.lockQuestions) + "\n";
  for (const auto& [text, n] : figures_.notices) figures += "  status line \"" + text + "\" seen: " + std::to_string(n) + "\n";
  std::fputs(figures.c_str(), stdout);
  RecordProperty("figures", figures);

  EXPECT_EQ(figures_.dumpsFailed, 0);
  EXPECT_GT(figures_.dumpsCompleted, 0);
  for (const std::string& p : figures_.problems) ADD_FAILURE() << p;
}

}  // namespace
}  // namespace qelmarn::testing
