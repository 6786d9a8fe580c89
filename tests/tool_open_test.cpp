// What every tool that reads a fileblock does alike: it opens with the same
// patience for another station's open lock (a station that holds it for
// longer than the engine's own wait does not make one tool give up where
// another waits), and it reads --mode the same way.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/e2e_program.h"
#include "tests/support/tempdir.h"
#include "tests/support/tmux_session.h"
#include "tests/support/web_support.h"
#include "testkit/mkdb/catalogue.h"

namespace qelmarn {
namespace {

using testing::ChildProcess;
using testing::TempDir;
using testing::ToolPath;

const testing::ChildOutput kErrorsApart{"", true, ""};

class ToolOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mkdb::RandomCatalogue random(31);
    std::vector<mkdb::CatalogueEntry> entries;
    for (int i = 0; i < 120; ++i) entries.push_back(random.Next());
    std::string error;
    ASSERT_TRUE(mkdb::WriteAllfiles(base_, mkdb::AllfilesOptions{}, entries, nullptr, &error)) << error;
  }

  // A station holding the open lock for longer than the engine waits for it
  // at an open (3072 ms), started and holding before this returns. The DIA
  // file is made clean first, so that the open lock is the only thing in
  // the way (a single-user run before may have removed it).
  std::unique_ptr<ChildProcess> HoldOpenLock() {
    int status = 0;
    testing::RunCommand({ToolPath("qelmarn-station"), "--prepare", base_}, &status);
    EXPECT_EQ(testing::ExitCodeOf(status), 0);
    auto holder = std::make_unique<ChildProcess>(
        std::vector<std::string>{ToolPath("qelmarn-station"), "--open-lock", "--hold", "4.5", base_});
    EXPECT_TRUE(holder->WaitForLine("ready")) << holder->Output();
    return holder;
  }

  static double SecondsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  }

  TempDir dir_;
  std::string base_ = dir_.File("allfiles");
};

// The tools that run to an end: each waits for the lock and then gives what
// it gives single-user.
TEST_F(ToolOpenTest, ADumpAndAReportWaitOutAnOpenLockHeldLongerThanTheEnginesWait) {
  struct Case {
    const char* tool;
    std::vector<std::string> args;
  };
  for (const Case& c : {Case{"qelmarn-dump", {}}, Case{"qelmarn-dump", {"--counts"}},
                        Case{"qelmarn-report", {"--format", "json"}}}) {
    SCOPED_TRACE(std::string(c.tool) + (c.args.empty() ? "" : " " + c.args[0]));
    auto run = [&](const char* mode) {
      std::vector<std::string> argv{ToolPath(c.tool), "--mode", mode};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      argv.push_back(base_);
      return argv;
    };
    ChildProcess single(run("D"), kErrorsApart);
    ASSERT_EQ(single.Finish(30000), 0) << single.Errors();
    const std::string expected = single.Output();
    ASSERT_FALSE(expected.empty());

    auto holder = HoldOpenLock();
    const auto start = std::chrono::steady_clock::now();
    ChildProcess tool(run("M"), kErrorsApart);
    EXPECT_EQ(tool.Finish(60000), 0) << tool.Errors();
    // Held by the station until its hold ended: the tool waited for it.
    EXPECT_GT(SecondsSince(start), 3.0);
    EXPECT_EQ(tool.Output(), expected);
    EXPECT_EQ(tool.Errors(), "");
    EXPECT_EQ(holder->Finish(30000), 0);
  }
}

TEST_F(ToolOpenTest, TheWebServerWaitsOutAnOpenLockHeldLongerThanTheEnginesWait) {
  auto holder = HoldOpenLock();
  const auto start = std::chrono::steady_clock::now();
  testing::WebServer server;
  std::string error;
  ASSERT_TRUE(server.Start(base_, {"--mode", "M"}, &error)) << error;
  EXPECT_GT(SecondsSince(start), 3.0);
  testing::HttpResponse r = testing::HttpGet(server.port(), "/api/status");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("\"used\":120"), std::string::npos) << r.body;
  EXPECT_EQ(server.Stop(SIGTERM), 0);
  EXPECT_EQ(holder->Finish(30000), 0);
}

// --mode takes D or M in either case, and nothing else, in every tool.
TEST_F(ToolOpenTest, EveryToolReadsTheModeAlike) {
  struct Case {
    std::vector<std::string> mode;
    int exit;
  };
  const std::vector<Case> cases = {
      {{"--mode", "D"}, 0}, {{"--mode", "d"}, 0}, {{"--mode", "M"}, 0},   {{"--mode", "m"}, 0},
      {{"--mode", "X"}, 2}, {{"--mode", ""}, 2},  {{"--mode", "DM"}, 2}, {{"--mode"}, 2},
  };
  for (const char* tool : {"qelmarn-dump", "qelmarn-report", "qelmarn-web"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(tool) + " " + (c.mode.size() > 1 ? "'" + c.mode[1] + "'" : "(no value)"));
      std::vector<std::string> argv{ToolPath(tool)};
      // The web server's good cases end at once on a port it cannot have.
      if (std::string(tool) == "qelmarn-web") argv.insert(argv.end(), {"--listen", "256.0.0.1:1"});
      if (c.mode.size() > 1) {
        argv.insert(argv.end(), c.mode.begin(), c.mode.end());
        argv.push_back(base_);
      } else {
        argv.push_back(base_);
        argv.insert(argv.end(), c.mode.begin(), c.mode.end());
      }
      ChildProcess p(argv, kErrorsApart);
      int code = p.Finish(60000);
      if (c.exit == 2) {
        EXPECT_EQ(code, 2);
        EXPECT_NE(p.Errors().find(std::string(tool) + ": --mode needs D or M\n"), std::string::npos) << p.Errors();
        EXPECT_EQ(p.Output(), "");
      } else if (std::string(tool) == "qelmarn-web") {
        // Past the options: the catalogue opened, the address refused.
        EXPECT_EQ(code, 1) << p.Errors();
        EXPECT_EQ(p.Errors().find("--mode"), std::string::npos) << p.Errors();
      } else {
        EXPECT_EQ(code, 0) << p.Errors();
      }
    }
  }
}

}  // namespace
}  // namespace qelmarn
