// An idle list on a shared database costs no measurable processor time: the
// program sleeps in its key wait between the index checks. Measured by the
// process's own times (utime + stime from /proc), not by the clock.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/e2e_program.h"

namespace qelmarn::testing {
namespace {

// utime + stime of a process, in clock ticks; -1 when it cannot be read.
long ProcessTicks(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return -1;
  // The command name (field 2) is in parentheses and may hold blanks.
  size_t close = line.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  // Fields 3.. : state, ppid, pgrp, session, tty, tpgid, flags, minflt,
  // cminflt, majflt, cmajflt, utime (14), stime (15).
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

TEST(IdleTest, AnIdleSharedListSleeps) {
  if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";
  TempDir dir;
  Catalogue cat;
  std::string error;
  ASSERT_TRUE(WriteCatalogue(dir.path(), DistinctEntries(300, 5), mkdb::AllfilesOptions{}, &cat, &error)) << error;
  ProgramRun run(ProgramPath(), dir.path(), "idle");
  ASSERT_TRUE(run.Start({"/M"}));
  ASSERT_TRUE(run.tmux().WaitForText("<Press any key>"));
  run.tmux().Keys({"Enter"});
  ASSERT_TRUE(run.tmux().WaitForText("F4-Find"));
  int pid = run.Pid();
  ASSERT_GT(pid, 0);
  long before = ProcessTicks(pid);
  ASSERT_GE(before, 0);
  // Longer than one index check interval (about 4.9 s), so the idle hook
  // has looked at the station's change bitmap at least once meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(6500));
  long after = ProcessTicks(pid);
  ASSERT_GE(after, before);
  long hz = sysconf(_SC_CLK_TCK);
  // A spinning wait would use all 6.5 s; allow 2 % of that for the checks
  // and the sanitizer build's overhead.
  EXPECT_LE(after - before, hz * 65 / 500) << "ticks used while idle: " << (after - before);
  run.tmux().Keys({"Escape"});
  ASSERT_TRUE(run.tmux().WaitForText("<Press any key>"));
  run.tmux().Keys({"Enter"});
  ASSERT_TRUE(run.tmux().WaitForText("Quit program?"));
  run.tmux().Type("Y");
  EXPECT_EQ(run.ExitCode(), 0);
}

}  // namespace
}  // namespace qelmarn::testing
