// The tests' child processes (tests/support/tmux_session.h): what a child
// wrote before its end is kept, also when its deadline has passed by then,
// and a process it left behind holding its pipes does not keep Finish
// waiting for their end.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/tmux_session.h"

namespace qelmarn::testing {
namespace {

// Whether the process has ended and waits to be reaped.
bool Ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

TEST(ChildProcess, FinishKeepsTheOutputOfAChildThatEndedByItsDeadline) {
  // The child leaves a process behind that holds its output pipe open, and
  // names it.
  ChildProcess child({"/bin/sh", "-c", "sleep 600 & echo $!; exit 7"});
  struct StopLeftBehind {
    ChildProcess& child;
    ~StopLeftBehind() {
      child.Finish();
      pid_t left = static_cast<pid_t>(std::atoi(child.Output().c_str()));
      if (left > 0) kill(left, SIGKILL);
    }
  } stop{child};
  ASSERT_TRUE(WaitUntil([&] { return Ended(child.pid()); }, 30000));
  // Its deadline has passed when its end is seen.
  EXPECT_EQ(child.Finish(0), 7);
  pid_t left = static_cast<pid_t>(std::atoi(child.Output().c_str()));
  ASSERT_GT(left, 0) << child.Output();
  EXPECT_EQ(child.Output(), std::to_string(left) + "\n");
  // Finish came back while the process left behind still held the pipe.
  EXPECT_EQ(kill(left, 0), 0);
}

}  // namespace
}  // namespace qelmarn::testing
