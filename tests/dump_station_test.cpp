// qelmarn-dump in network mode beside other stations (qelmarn-station): a
// dump paused on a full pipe holds no lock, and after the fileblock changed
// meanwhile it goes on from its last line, in order, with every key its
// record's; lock conflicts at the open and at a step are waited out; a
// termination signal ends a wait.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/dump_lines.h"
#include "tests/support/tempdir.h"
#include "tests/support/tmux_session.h"
#include "testkit/mkdb/catalogue.h"
#include "testkit/mkdb/dia.h"

namespace qelmarn {
namespace {

using testing::ChildProcess;
using testing::DumpLine;
using testing::TempDir;

const std::string kDump = QELMARN_BUILD_DIR "/qelmarn-dump";
const std::string kStation = QELMARN_BUILD_DIR "/qelmarn-station";
constexpr int kRecords = 3000;  // some 450 KB of lines: far more than a pipe holds

class DumpStationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mkdb::RandomCatalogue random(23);
    for (int i = 0; i < kRecords; ++i) entries_.push_back(random.Next());
    mkdb::AllfilesOptions options;
    options.itemsPerPage = 8;
    std::string error;
    ASSERT_TRUE(mkdb::WriteAllfiles(base_, options, entries_, nullptr, &error)) << error;
  }
  int Station(std::vector<std::string> args) {
    args.insert(args.begin(), kStation);
    args.push_back(base_);
    int status = 0;
    testing::RunCommand(args, &status);
    return testing::ExitCodeOf(status);
  }

  TempDir dir_;
  std::string base_ = dir_.File("allfiles");
  std::vector<mkdb::CatalogueEntry> entries_;
};

TEST_F(DumpStationTest, PausedOnAFullPipeItHoldsNoLockAndGoesOnWhereItWas) {
  ASSERT_EQ(Station({"--prepare"}), 0);
  ChildProcess dump({kDump, "--mode", "M", base_});
  // Read a part, then nothing: the dump fills the pipe and waits in a write.
  ASSERT_TRUE(dump.ReadAtLeast(64 * 1024));
  std::vector<DumpLine> early;
  std::string part = dump.Output().substr(0, dump.Output().rfind('\n') + 1);
  ASSERT_EQ(testing::CheckDumpLines(part, 1, &early), "");
  ASSERT_GT(early.size(), 100u);

  // Meanwhile another station deletes a file already listed and one far
  // ahead, and adds files: each change needs every other station's slot,
  // which a paused dump must not hold.
  const std::string behind = early[early.size() / 2].name;
  std::vector<DumpLine> all;
  {
    ChildProcess whole({kDump, "--mode", "M", base_});
    ASSERT_EQ(whole.Finish(30000), 0);
    ASSERT_EQ(testing::CheckDumpLines(whole.Output(), 1, &all), "");
  }
  const std::string ahead = all[all.size() - 40].name;
  EXPECT_EQ(Station({"--delete-name", behind}), 0);
  EXPECT_EQ(Station({"--delete-name", ahead}), 0);
  EXPECT_EQ(Station({"--add-random", "40", "--seed", "9"}), 0);
  // And one holds every slot for a moment when the dump goes on: its next
  // read lock is refused until then, and waited for.
  ChildProcess holder({kStation, "--all-slots", "--hold", "1.5", base_});
  ASSERT_TRUE(holder.WaitForLine("ready"));

  EXPECT_EQ(dump.Finish(60000), 0);
  std::vector<DumpLine> lines;
  EXPECT_EQ(testing::CheckDumpLines(dump.Output(), 1, &lines), "") << "no restart, no repeat, keys of their records";
  EXPECT_EQ(holder.Finish(), 0);
  // Every file that stayed is there once; the one deleted ahead is not.
  std::set<std::pair<std::string, isam::RecordRef>> seen;
  for (const DumpLine& l : lines) seen.insert({l.key, l.ref});
  std::vector<std::string> missing, kept;
  for (const DumpLine& l : all) {
    bool there = seen.count({l.key, l.ref}) != 0;
    if (l.name == ahead && there) kept.push_back(l.name);
    if (l.name != ahead && !there) missing.push_back(l.name + " " + std::to_string(l.ref));
  }
  EXPECT_EQ(missing.size(), 0u) << "first missing: " << (missing.empty() ? "" : missing[0]);
  EXPECT_EQ(kept.size(), 0u) << "deleted ahead, yet listed";
  EXPECT_GE(lines.size(), all.size() - 8);
}

TEST_F(DumpStationTest, ALockConflictAtTheOpenIsWaitedOut) {
  std::string expected;
  {
    ChildProcess single({kDump, "--mode", "D", base_});
    ASSERT_EQ(single.Finish(30000), 0);
    expected = single.Output();
  }
  // A fresh DIA file must be made clean at the open, which another
  // station's read lock forbids: refused at once, until the reader goes.
  dir_.Write("allfiles.DIA", mkdb::FreshDiaBytes());
  ChildProcess reader({kStation, "--read-lock", "--hold", "1.5", base_});
  ASSERT_TRUE(reader.WaitForLine("ready"));
  ChildProcess dump({kDump, "--mode", "M", base_});
  EXPECT_EQ(dump.Finish(60000), 0);
  EXPECT_EQ(dump.Output(), expected);
  EXPECT_EQ(reader.Finish(), 0);
}

TEST_F(DumpStationTest, ATerminationSignalEndsTheWait) {
  // The station holds until its input ends, far longer than the dump waits.
  struct Case {
    const char* what;
    std::vector<std::string> hold;
    bool fresh;
  };
  for (const Case& c : {Case{"open lock", {"--open-lock"}, false},
                        Case{"read lock at the open", {"--read-lock"}, true},
                        Case{"every slot at a step", {"--all-slots"}, false}}) {
    SCOPED_TRACE(c.what);
    if (c.fresh) {
      dir_.Write("allfiles.DIA", mkdb::FreshDiaBytes());
    } else {
      ASSERT_EQ(Station({"--prepare"}), 0);
    }
    std::vector<std::string> argv = {kStation};
    argv.insert(argv.end(), c.hold.begin(), c.hold.end());
    argv.push_back(base_);
    ChildProcess holder(argv);
    ASSERT_TRUE(holder.WaitForLine("ready"));
    ChildProcess dump({kDump, "--mode", "M", base_});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // into its wait
    kill(dump.pid(), SIGTERM);
    // Ended by the signal, not by giving up after its wait with an IsamError.
    dump.Finish(60000);
    EXPECT_EQ(dump.EndSignal(), SIGTERM);
    EXPECT_EQ(dump.Output(), "");
    EXPECT_EQ(holder.Finish(), 0);
  }
}

}  // namespace
}  // namespace qelmarn
