// The program's long walks over nfs:// ended by a termination signal: the
// printed listing (F8) and the search's walk through the whole index (F4),
// made by `qelmarn /M` on station machine s1 over a link whose replies are
// slow, so that the walk takes many batches. The program ends within a
// fraction of a second, and leaves no lock on the server: a native station
// on the server machine then takes the open lock and every station's slot
// (the read locks among them) at once, long before the lease would have let
// a lock go.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "catalogue/filerecord.h"
#include "testkit/mkdb/writer.h"
#include "tests/support/e2e_program.h"
#include "tests/support/nfs_lab.h"
#include "tests/support/tempdir.h"

namespace qelmarn::testing {
namespace {

const char kTitleLine[] = "     Vornikastell For Vazizare 3.5x  ";
constexpr size_t kEntries = 6000;  // 24 batches of the walk
constexpr int kLeaseSeconds = 15;

class E2eNfsWalks : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";
    std::string why = NfsLab::Unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    std::string error;
    ASSERT_TRUE(lab_.Up(kLeaseSeconds, &error)) << error;
    ProgramOverNfs set;
    ASSERT_TRUE(SetUpProgramOverNfs(lab_, DistinctEntries(kEntries, 23), dir_.path(), &set, &error)) << error;
    cat_ = set.cat;
    base_ = set.base;
    program_ = set.program;
    env_ = set.env;
    env_.push_back("QELMARN_PRN=" + dir_.File("printed.txt"));
    env_.push_back("QELMARN_PRN_ENCODING=cp437");  // the bytes of the records
  }

  void ExpectFirstPage(ProgramRun& a) {
    const std::vector<std::string> rows = PageOf(cat_, cat_.nameOrder, 0);
    Screen s;
    ASSERT_TRUE(a.tmux().WaitFor([&](const Screen& x) { return ListMismatch(x, rows, 1, 0).empty(); }, 30000, &s))
        << ListMismatch(s, rows, 1, 0) << "\n" << s.Dump();
  }

  std::vector<std::string> Native(std::vector<std::string> args) {
    args.insert(args.begin(), ToolPath("qelmarn-station"));
    args.push_back(base_);
    return lab_.On("srv", args);
  }

  NfsLab lab_;
  TempDir dir_;
  Catalogue cat_;
  std::string base_;
  std::string program_;
  std::vector<std::string> env_;
};

TEST_F(E2eNfsWalks, ATerminationSignalDuringALongWalkEndsTheProgramAndLeavesNoLock) {
  // The search for the 31st name starts on its entry, whose record carries
  // another name: nothing else matches, and the walk goes through the whole
  // index.
  const std::string searched = cat_.ByName(30).name;
  {
    std::string other = searched;
    other[0] = '#';
    std::string field(1, static_cast<char>(other.size()));
    field += other;
    field.resize(1 + catalogue::FileRecordField::kNameMax, '\0');
    const int64_t at = int64_t{cat_.refs[cat_.nameOrder[30]]} * mkdb::DataFileOptions{}.recordLength +
                       catalogue::FileRecordField::kName;
    std::string error;
    ASSERT_TRUE(mkdb::PatchFile(base_ + ".DAT", at, field, &error)) << error;
  }
  Catalogue now = cat_;
  now.entries[now.nameOrder[30]].name[0] = '#';
  const std::string listing = ExpectedListing(now, now.nameOrder);
  struct Case {
    const char* what;
    std::function<void(ProgramRun&)> start;  // from the list
    const char* walking;                     // the status line while the walk runs
  };
  const Case cases[] = {
      {"F8",
       [](ProgramRun& a) {
         a.tmux().Keys({"F8"});
         // The order prompt drops keys typed ahead of it.
         Screen s;
         ASSERT_TRUE(a.tmux().WaitFor(
             [](const Screen& x) { return x.TrimmedRow(25).rfind("Sort by", 0) == 0; }, 30000, &s))
             << s.Dump();
         a.tmux().Type("F");
       },
       "Press any key to abort print"},
      {"F4",
       [&](ProgramRun& a) {
         a.tmux().Keys({"F4"});
         a.tmux().Type(searched);
         a.tmux().Keys({"Escape"});
       },
       "Searching...  <Esc to stop>"},
  };
  ASSERT_TRUE(lab_.DelayReplies("s1", 25));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(dir_.File("printed.txt"));
    ProgramRun a(program_, dir_.path(), std::string("walk-") + c.what);
    ASSERT_TRUE(a.Start({"/M"}, env_));
    ASSERT_TRUE(a.tmux().WaitForRowText(7, 20, kTitleLine, 30000)) << a.Capture().Dump();
    a.tmux().Type("x");
    ExpectFirstPage(a);
    if (HasFatalFailure()) return;
    c.start(a);
    if (HasFatalFailure()) return;
    Screen s;
    ASSERT_TRUE(a.tmux().WaitFor([&](const Screen& x) { return x.TrimmedRow(25) == c.walking; }, 30000, &s))
        << s.Dump();
    // Well inside the walk, which takes several seconds over this link.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_FALSE(a.Ended()) << a.PaneText();
    s = a.Capture();
    ASSERT_EQ(s.TrimmedRow(25), c.walking) << "the walk is over already\n" << s.Dump();
    const int pid = a.Pid();
    ASSERT_GT(pid, 0);
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_TRUE(WaitUntil([&] { return a.Ended(); }, 30000));
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent).count();
    EXPECT_EQ(a.ExitCode(1000), 128 + SIGTERM) << a.PaneText();
    // The batch in hand and the give-backs take a few round trips of this
    // link; the walk's end would take seconds more.
    EXPECT_LT(ms, 1000);
    std::printf("%s: the program ended %lld ms after SIGTERM\n", c.what, static_cast<long long>(ms));
    // No lock left: the server's locks are kernel locks on its disk, and a
    // native station takes the open lock and every slot at once.
    EXPECT_EQ(LockHeldOn(base_ + ".DIA"), "");
    EXPECT_EQ(LockHeldOn(base_ + ".DAT"), "");
    int status = 0;
    std::string out = RunCommand(Native({"--all-slots"}), &status);
    EXPECT_EQ(ExitCodeOf(status), 0) << out;
    if (c.what == std::string("F8")) {
      // What was printed is the beginning of the listing, cut short.
      const std::string printed = dir_.Read("printed.txt");
      EXPECT_LT(printed.size(), listing.size());
      EXPECT_TRUE(printed == listing.substr(0, printed.size())) << printed.size() << " bytes printed";
    }
  }
}

}  // namespace
}  // namespace qelmarn::testing
