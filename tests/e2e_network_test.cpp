// The real program in network mode. Before the title screen's key it
// creates no coordination file. Two `qelmarn /M` in two terminals and
// peer stations (build/qelmarn-station) on one fileblock. A record that a
// station holds locked shows as a placeholder row once the list is read
// again (by "+", or by the idle refresh after a station marks a change); a
// station that rewrites the catalogue with files added and removed makes
// both idle lists refresh by themselves. Afterwards neither the data file
// nor the index has changed through the programs, the coordination file
// keeps its length and its first bytes, and no lock is left behind, not
// even by a printing command that outlives the program.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/e2e_program.h"
#include "testkit/mkdb/dia.h"

namespace qelmarn::testing {
namespace {

const char kKeyBar[] = "  F4-Find    F5-Key    F6-Filter    F8-Print    F9-Info    F10-Help    Esc-Quit";
const char kTitleLine[] = "     Vornikastell For Vazizare 3.5x  ";
// One check interval of the idle list is about 5 seconds.
constexpr int kRefreshDeadlineMs = 15000;

// A catalogue file line as qelmarn-mkdb and qelmarn-station read it.
std::string TsvLine(const mkdb::CatalogueEntry& e) {
  auto text = [](const std::string& cp437) {
    std::string out;
    for (char c : Utf8(cp437)) {
      if (c == '\\') out += "\\\\";
      else if (c == '\t') out += "\\t";
      else out += c;
    }
    return out;
  };
  return std::to_string(e.area) + "\t" + text(e.name) + "\t" + std::to_string(e.size) + "\t" +
         mkdb::CatalogueDateText(e.fileDate) + "\t" + mkdb::CatalogueDateText(e.lastAccessed) + "\t" +
         text(e.uploader) + "\t" + std::to_string(e.downloads) + "\t" + std::to_string(e.flags) + "\t" +
         text(e.password) + "\t" + text(e.description) + "\n";
}

class E2eNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";
    base_ = dir_.File("DB/allfiles");
  }

  // Starts one program in network mode and takes it to its first page.
  void StartToList(ProgramRun& run, const std::vector<std::string>& env = {}) {
    ASSERT_TRUE(run.Start({"/M"}, env));
    ASSERT_TRUE(run.tmux().WaitForRowText(7, 20, kTitleLine));
    run.tmux().Type("x");
    ExpectList(run, PageOf(cat_, cat_.nameOrder, 0), 1, "first page", 10000);
  }

  void ExpectList(ProgramRun& run, const std::vector<std::string>& rows, int cursor, const char* what,
                  int ms = 10000) {
    auto mismatch = [&](const Screen& x) -> std::string {
      if (x.Text(1, 36, 11) != " Main Menu ") return "no main menu title";
      if (x.TrimmedRow(25) != kKeyBar) return "no key bar";
      return ListMismatch(x, rows, cursor, 0);
    };
    Screen s;
    bool ok = run.tmux().WaitFor([&](const Screen& x) { return mismatch(x).empty(); }, ms, &s);
    EXPECT_TRUE(ok) << what << ": " << mismatch(s) << "\n" << s.Dump();
  }

  // The first page with the rows of the given name positions replaced by
  // the placeholder.
  std::vector<std::string> PageWithPlaceholders(const Catalogue& c, std::vector<size_t> locked) {
    std::vector<std::string> rows = PageOf(c, c.nameOrder, 0);
    for (size_t p : locked) rows[p] = Placeholder();
    return rows;
  }

  std::vector<std::string> Station(std::vector<std::string> args) {
    args.insert(args.begin(), ToolPath("qelmarn-station"));
    args.push_back(base_);
    return args;
  }

  void Quit(ProgramRun& run, const char* what) {
    run.tmux().Keys({"Escape"});
    ASSERT_TRUE(run.tmux().WaitForRowText(7, 20, kTitleLine)) << what;
    run.tmux().Type(" ");
    ASSERT_TRUE(run.tmux().WaitFor([](const Screen& x) { return x.TrimmedRow(25) == "Quit program? (Y/N)"; }))
        << what;
    run.tmux().Type("Y");
    EXPECT_EQ(run.ExitCode(), 0) << what;
  }

  TempDir dir_;
  std::string base_;
  Catalogue cat_;
};

TEST_F(E2eNetwork, NoCoordinationFileBeforeTheTitleKey) {
  std::string error;
  ASSERT_TRUE(WriteCatalogue(dir_.path(), DistinctEntries(30, 5), {}, &cat_, &error)) << error;
  const std::string data = ReadFile(base_ + ".DAT"), index = ReadFile(base_ + ".IX");
  ProgramRun run(ProgramPath(), dir_.path());
  ASSERT_TRUE(run.Start({"/M"}));
  ASSERT_TRUE(run.tmux().WaitForRowText(7, 20, kTitleLine));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(std::filesystem::exists(base_ + ".DIA"));
  run.tmux().Type("x");
  ExpectList(run, PageOf(cat_, cat_.nameOrder, 0), 1, "first page");
  // The open made the coordination file and the first read lock made it
  // clean: the word 2000 and 251 one-byte station slots.
  std::string dia = ReadFile(base_ + ".DIA");
  ASSERT_EQ(dia.size(), 3u + 251u);
  EXPECT_EQ(dia.substr(1, 2), std::string("\xd0\x07", 2));
  Quit(run, "quit");
  EXPECT_TRUE(ReadFile(base_ + ".DAT") == data);
  EXPECT_TRUE(ReadFile(base_ + ".IX") == index);
  EXPECT_EQ(LockHeldOn(base_ + ".DIA"), "");
}

TEST_F(E2eNetwork, TwoStationsSeeLocksAndChangesOfAThird) {
  // 60 files; the third in name order is written last, so that a rewrite
  // without it keeps every other file's record number.
  std::vector<mkdb::CatalogueEntry> entries = DistinctEntries(60, 11);
  {
    Catalogue order;
    order.entries = entries;
    OrderCatalogue(&order);
    size_t third = order.nameOrder[2];
    std::rotate(entries.begin() + static_cast<long>(third), entries.begin() + static_cast<long>(third) + 1,
                entries.end());
  }
  std::string error;
  ASSERT_TRUE(WriteCatalogue(dir_.path(), entries, {}, &cat_, &error)) << error;
  ASSERT_EQ(cat_.nameOrder[2], entries.size() - 1);
  // A clean coordination file in which every station is told to reload.
  ASSERT_TRUE(mkdb::WriteWholeFile(base_ + ".DIA", mkdb::CleanDiaBytes(4, 250, 0x5A, 0xFF), nullptr));
  const std::string dia = ReadFile(base_ + ".DIA");

  const std::string printed = dir_.File("printed.txt"), lingering = dir_.File("lingering.pid");
  ProgramRun a(ProgramPath(), dir_.path(), "a"), b(ProgramPath(), dir_.path(), "b");
  // A's printing command leaves a process behind that outlives the program.
  StartToList(a, {"QELMARN_PRN=|cat >> " + ShellQuote(printed) + "; sleep 120 > /dev/null 2>&1 & echo $! > " +
                      ShellQuote(lingering),
                  "QELMARN_PRN_ENCODING=cp437"});
  StartToList(b);
  ASSERT_EQ(ReadFile(base_ + ".DIA").size(), dia.size());

  // A station locks the record of the fourth row: A reads the page again
  // with "+" and shows the placeholder; B, idle and told of no change,
  // keeps showing the file.
  {
    ChildProcess locker(Station({"--lock-record", std::to_string(cat_.refs[cat_.nameOrder[3]])}));
    ASSERT_TRUE(locker.WaitForLine("ready")) << locker.Output();
    EXPECT_NE(LockHeldOn(base_ + ".DAT"), "");  // the check below sees such locks
    a.tmux().Type("+");
    ExpectList(a, PageWithPlaceholders(cat_, {3}), 1, "A after +");
    EXPECT_EQ(ListMismatch(b.Capture(), PageOf(cat_, cat_.nameOrder, 0), 1), "") << "B without a change";
    EXPECT_EQ(locker.Finish(), 0) << locker.Output();
  }
  a.tmux().Type("+");
  ExpectList(a, PageOf(cat_, cat_.nameOrder, 0), 1, "A after the lock went");

  // A station locks the sixth row's record and marks key 1 as changed:
  // both idle lists refresh by themselves and show the placeholder.
  {
    ChildProcess locker(
        Station({"--lock-record", std::to_string(cat_.refs[cat_.nameOrder[5]]), "--set-bits", "1"}));
    ASSERT_TRUE(locker.WaitForLine("ready")) << locker.Output();
    ExpectList(a, PageWithPlaceholders(cat_, {5}), 1, "A's idle refresh", kRefreshDeadlineMs);
    ExpectList(b, PageWithPlaceholders(cat_, {5}), 1, "B's idle refresh", kRefreshDeadlineMs);
    EXPECT_EQ(locker.Finish(), 0) << locker.Output();
  }
  a.tmux().Type("+");
  b.tmux().Type("+");
  ExpectList(a, PageOf(cat_, cat_.nameOrder, 0), 1, "A after the second lock went");
  ExpectList(b, PageOf(cat_, cat_.nameOrder, 0), 1, "B after the second lock went");

  // A station rewrites the catalogue: the third file is gone, two new ones
  // come, one of them before every other name.
  Catalogue changed;
  changed.entries.assign(entries.begin(), entries.end() - 1);
  mkdb::CatalogueEntry first = entries[0], added = entries[1];
  first.name = "AAAAAA.ZIP";
  added.name = "NEWFILE.TXT";
  changed.entries.push_back(first);
  changed.entries.push_back(added);
  OrderCatalogue(&changed);
  {
    std::ofstream tsv(dir_.File("changed.tsv"), std::ios::binary);
    for (const auto& e : changed.entries) tsv << TsvLine(e);
  }
  int status = 0;
  std::string out = RunCommand(Station({"--rewrite-tsv", dir_.File("changed.tsv")}), &status);
  ASSERT_EQ(ExitCodeOf(status), 0) << out;
  EXPECT_NE(out.find("marked "), std::string::npos) << out;
  const std::string data = ReadFile(base_ + ".DAT"), index = ReadFile(base_ + ".IX");
  // Both lists keep their first file on the first row; the file removed is
  // gone from the page, the new first name is just above it.
  ASSERT_EQ(changed.ByName(0).name, "AAAAAA.ZIP");
  ASSERT_EQ(changed.ByName(1).name, cat_.ByName(0).name);
  ExpectList(a, PageOf(changed, changed.nameOrder, 1), 1, "A's refresh after the rewrite", kRefreshDeadlineMs);
  ExpectList(b, PageOf(changed, changed.nameOrder, 1), 1, "B's refresh after the rewrite", kRefreshDeadlineMs);
  a.tmux().Keys({"Up"});
  ExpectList(a, PageOf(changed, changed.nameOrder, 0), 1, "A shows the new first file");

  // A prints; its printing command leaves a process that keeps running.
  a.tmux().Keys({"F8"});
  ASSERT_TRUE(a.tmux().WaitFor([](const Screen& x) { return x.TrimmedRow(25) == "Sort by  F)ilename A)rea  Q)uit"; }));
  a.tmux().Type("f");
  ExpectList(a, PageOf(changed, changed.nameOrder, 0), 1, "A after printing");
  EXPECT_EQ(ReadFile(printed), ExpectedListing(changed, changed.nameOrder));

  Quit(a, "A");
  Quit(b, "B");

  // Nothing written by the programs but in the station area; no lock left.
  EXPECT_TRUE(ReadFile(base_ + ".DAT") == data);
  EXPECT_TRUE(ReadFile(base_ + ".IX") == index);
  std::string diaAfter = ReadFile(base_ + ".DIA");
  ASSERT_EQ(diaAfter.size(), dia.size());
  EXPECT_EQ(diaAfter.substr(0, 3), dia.substr(0, 3));
  EXPECT_EQ(LockHeldOn(base_ + ".DIA"), "");
  EXPECT_EQ(LockHeldOn(base_ + ".DAT"), "");
  std::string pid = ReadFile(lingering);
  EXPECT_FALSE(pid.empty());
  if (!pid.empty() && std::atoi(pid.c_str()) > 1) kill(std::atoi(pid.c_str()), SIGTERM);
}

}  // namespace
}  // namespace qelmarn::testing
