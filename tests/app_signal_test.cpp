// A termination signal while the list is shown ends the program through its
// own exit path: the exit handler releases the locks, closes the fileblock,
// stops the engine and puts the start attribute back. Runs in a child
// process, because the end is the process's end.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "app/appstate.h"
#include "app/program.h"
#include "isam/engine.h"
#include "isam/fileblock.h"
#include "platform/console/keyboard.h"
#include "platform/console/screen.h"
#include "platform/base/signals.h"
#include "tests/support/app_fixture.h"

namespace qelmarn {
namespace {

int gReportFd = -1;
isam::FileBlock* gOpened = nullptr;

// Registered before the program's exit handler, so it runs after it.
void ReportAfterExitHandler() {
  std::string r;
  r += isam::Engine.Started ? "started " : "stopped ";
  r += gOpened && isam::IsFileBlockOpen(gOpened) ? "open " : "closed ";
  r += platform::CurrentAttr() == platform::StartAttr() ? "restored" : "not-restored";
  if (write(gReportFd, r.data(), r.size()) < 0) _exit(98);
}

using SignalTest = testing::AppTest;

TEST_F(SignalTest, TerminationRunsTheExitHandler) {
  WriteDatabase(testing::SmallCatalogue());
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    gReportFd = fds[1];
    std::atexit(ReportAfterExitHandler);
    platform::InstallTerminationSignals();
    OnKeyWait([](size_t n) {
      if (n == 2) {  // the list waits for its first key
        gOpened = app::App.fileblock;
        kill(getpid(), SIGTERM);
      }
    });
    keys_.PushText(" ");
    keys_.Push(platform::kKeyDown);
    try {
      app::RunProgram(isam::kNetMsNet);
    } catch (...) {
    }
    _exit(97);  // the signal did not end the program
  }
  close(fds[1]);
  std::string report;
  char buf[128];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
  EXPECT_EQ(report, "stopped closed restored");
}

}  // namespace
}  // namespace qelmarn
