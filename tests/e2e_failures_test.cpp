// The real program's ways out and its questions when things are wrong: the
// command line in a pipe (usage, invalid options), and in a terminal the
// network mode it does not support, a missing database, a data file that is
// only there as a save file, a damaged index repaired while the question
// stands, an empty database, and a data file cut short while the list shows.
// Every way out ends with exit code 0.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/e2e_program.h"

namespace qelmarn::testing {
namespace {

const char kUsage[] =
    "Qelmarn v1.0\n"
    "Usage: Qelmarn /opt\n"
    "\n"
    "where opt is:\n"
    "  /D     - Single-Line DOS, no network\n"
    "  /M     - MS-Net or compatible <Not Netware Compatible>\n";

const char kKeyBar[] = "  F4-Find    F5-Key    F6-Filter    F8-Print    F9-Info    F10-Help    Esc-Quit";
const char kTitleLine[] = "     Vornikastell For Vazizare 3.5x  ";

TEST(E2eCommandLine, UsageAndInvalidOptionsGoToAPipeAndTouchNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string output;
  } cases[] = {
      {{}, kUsage},
      {{"/?"}, kUsage},
      {{"/?", "/D"}, kUsage},
      {{"-D"}, std::string("Invalid Option: -D\n\n") + kUsage},
      {{"D"}, std::string("Invalid Option: D\n\n") + kUsage},
      {{"/"}, std::string("Invalid Option: /\n\n") + kUsage},
      {{"/X", "/D"}, std::string("Invalid Option: /X\n\n") + kUsage},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::vector<std::string> argv = {"sh", "-c", "cd " + ShellQuote(dir.path()) + " && exec \"$0\" \"$@\"",
                                     ProgramPath()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    int status = 0;
    std::string out = RunCommand(argv, &status);
    std::string label = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(out, c.output) << label;
    EXPECT_EQ(ExitCodeOf(status), 0) << label;
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << label;  // the terminal is not taken over
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << label;
  }
}

class E2eFailures : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";
    base_ = dir_.File("DB/allfiles");
  }

  void WriteDatabase(size_t records, Catalogue* out = nullptr) {
    Catalogue local;
    Catalogue& c = out ? *out : local;
    std::string error;
    ASSERT_TRUE(WriteCatalogue(dir_.path(), DistinctEntries(records, 3), {}, &c, &error)) << error;
  }

  // Starts the program and answers the title screen.
  void StartPastTitle(const std::string& option = "/D") {
    ASSERT_TRUE(run_.Start({option}));
    Screen s;
    ASSERT_TRUE(tmux().WaitForRowText(7, 20, kTitleLine, 10000, &s)) << s.Dump();
    tmux().Type("x");
  }

  TmuxSession& tmux() { return run_.tmux(); }

  void ExpectStatus(const std::string& text, const char* what = "", int ms = 10000) {
    Screen s;
    bool ok = tmux().WaitFor([&](const Screen& x) { return x.TrimmedRow(25) == text; }, ms, &s);
    EXPECT_TRUE(ok) << what << ": status line [" << s.TrimmedRow(25) << "], wanted [" << text << "]\n" << s.Dump();
  }
  // The question stays and the program goes on waiting for its answer.
  void ExpectStillAsking(const std::string& question, const char* what) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ExpectStatus(question, what);
    EXPECT_FALSE(run_.Ended()) << what;
  }
  void ExpectListFirstRow(const mkdb::CatalogueEntry& e, const char* what) {
    Screen s;
    std::string row = Utf8(ShiftedView(ExpectedListRow(e), 0));
    bool ok = tmux().WaitFor(
        [&](const Screen& x) { return x.Text(4, 2, 78) == row && x.TrimmedRow(25) == kKeyBar; }, 10000, &s);
    EXPECT_TRUE(ok) << what << "\n" << s.Dump();
  }
  // Esc, a key for the title screen, Y: the program ends with 0.
  void Quit() {
    tmux().Keys({"Escape"});
    ASSERT_TRUE(tmux().WaitForRowText(7, 20, kTitleLine));
    tmux().Type(" ");
    ExpectStatus("Quit program? (Y/N)", "quit");
    tmux().Type("y");
    EXPECT_EQ(run_.ExitCode(), 0);
  }

  TempDir dir_;
  std::string base_;
  ProgramRun run_{ProgramPath(), dir_.path()};
};

TEST_F(E2eFailures, NetWareIsNotSupported) {
  WriteDatabase(5);
  StartPastTitle("/n");
  ExpectStatus(" IsamError : 10310  <Press any key>", "/N");
  EXPECT_FALSE(std::filesystem::exists(base_ + ".DIA"));
  tmux().Keys({"F5"});
  EXPECT_EQ(run_.ExitCode(), 0);
  EXPECT_EQ(tmux().Show("#{alternate_on}"), "0");
  EXPECT_TRUE(run_.TerminalModesRestored());
  // The reason stays on the normal screen, after the terminal came back.
  std::string pane = run_.PaneText();
  EXPECT_NE(pane.find("BEFORE\nqelmarn: IsamError 10310: network mode not available\nAFTER"), std::string::npos)
      << pane;
}

TEST_F(E2eFailures, MissingDatabaseEndsWhateverTheAnswer) {
  // With Vazizare.dat naming an empty directory, and without Vazizare.dat
  // (the current directory, where there is no database either).
  for (bool withConfig : {true, false}) {
    TempDir dir;
    if (withConfig) {
      ASSERT_TRUE(mkdb::WriteVazizareConfig(dir.File("Vazizare.dat"), "DB\\", nullptr));
      std::filesystem::create_directories(dir.File("DB"));
    }
    ProgramRun run(ProgramPath(), dir.path());
    ASSERT_TRUE(run.Start({"/D"}));
    ASSERT_TRUE(run.tmux().WaitForRowText(7, 20, kTitleLine));
    run.tmux().Type("x");
    Screen s;
    EXPECT_TRUE(run.tmux().WaitFor(
        [](const Screen& x) { return x.TrimmedRow(25) == "Vazizare.dat not found. Aborting... (Y/N)"; }, 10000, &s))
        << s.Dump();
    EXPECT_EQ(s.AttrMismatch(25, 1, 41, kFrame), "");
    run.tmux().Type(withConfig ? "Y" : "n");
    EXPECT_TRUE(run.tmux().WaitFor(
        [](const Screen& x) { return x.TrimmedRow(25) == "Files could not be opened. Program aborting."; }, 10000,
        &s))
        << s.Dump();
    EXPECT_EQ(run.ExitCode(), 0) << withConfig;
    EXPECT_FALSE(std::filesystem::exists(dir.File("DB/allfiles.DIA")));
    EXPECT_FALSE(std::filesystem::exists(dir.File("allfiles.DIA")));
    const std::string dos = withConfig ? "DB\\allfiles.DAT" : "allfiles.DAT";
    const std::string host = dir.path() + (withConfig ? "/DB/allfiles.DAT" : "/allfiles.DAT");
    std::string pane = run.PaneText();
    EXPECT_NE(pane.find("qelmarn: Files could not be opened. Program aborting. IsamError 9903: file not found; "
                        "the data file " + dos + " is " + host + " on this host"),
              std::string::npos)
        << pane;
  }
}

// A path that does not lead to the database: the DOS path, where it lies on
// the host, and the variable of its drive go to standard error at the end.
TEST_F(E2eFailures, PathNotFoundNamesTheDosAndTheHostPath) {
  struct Case {
    const char* what;
    const char* directory;  // as Vazizare.dat stores it
    bool mapDrive;
    std::string report;     // what follows "the data file "
  } cases[] = {
      {"a drive without its variable", "Q:\\BBS\\", false,
       "Q:\\BBS\\allfiles.DAT is on drive Q: and QELMARN_DRIVE_Q is not set to the host directory of that drive"},
      {"a directory missing on a mapped drive", "Q:\\BBS\\FILES\\", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_TRUE(mkdb::WriteVazizareConfig(dir.File("Vazizare.dat"), c.directory, nullptr));
    std::filesystem::create_directories(dir.File("q/bbs"));
    std::string report = c.report;
    if (c.mapDrive) {
      report = std::string("Q:\\BBS\\FILES\\allfiles.DAT is ") + dir.path() +
               "/q/bbs/FILES/allfiles.DAT on this host (QELMARN_DRIVE_Q=" + dir.path() + "/q)";
    }
    ProgramRun run(ProgramPath(), dir.path());
    std::vector<std::string> env;
    if (c.mapDrive) env.push_back("QELMARN_DRIVE_Q=" + dir.path() + "/q");
    ASSERT_TRUE(run.Start({"/D"}, env));
    ASSERT_TRUE(run.tmux().WaitForRowText(7, 20, kTitleLine));
    run.tmux().Type("x");
    Screen s;
    EXPECT_TRUE(run.tmux().WaitFor(
        [](const Screen& x) { return x.TrimmedRow(25) == "Data error 9900. Aborting... (Y/N)"; }, 10000, &s))
        << s.Dump();
    run.tmux().Type("y");
    EXPECT_EQ(run.ExitCode(), 0);
    std::string pane = run.PaneText();
    EXPECT_NE(pane.find("qelmarn: Files could not be opened. Program aborting. IsamError 9900: path not found; "
                        "the data file " + report + "\nAFTER"),
              std::string::npos)
        << pane;
  }
}

TEST_F(E2eFailures, OnlyTheSaveFileUntilTheDataFileIsBack) {
  std::filesystem::create_directories(dir_.File("DB"));
  ASSERT_TRUE(mkdb::WriteVazizareConfig(dir_.File("Vazizare.dat"), "DB\\", nullptr));
  ASSERT_TRUE(mkdb::WriteWholeFile(base_ + ".SAV", std::string(100, 'S'), nullptr));
  const std::string question = "Only data save file found. Aborting... (Y/N)";
  StartPastTitle();
  ExpectStatus(question, "first open");
  tmux().Type("y");
  ExpectStillAsking(question, "still no data file");
  // The operator puts the data back meanwhile.
  Catalogue cat;
  WriteDatabase(30, &cat);
  tmux().Type("Y");
  ExpectListFirstRow(cat.ByName(0), "opened on the retry");
  Quit();
}

TEST_F(E2eFailures, DamagedIndexIsAskedAboutUntilRepaired) {
  Catalogue cat;
  WriteDatabase(40, &cat);
  // Key 1's root page reference, at offset 16 of its header, made negative.
  const std::string index = base_ + ".IX";
  const std::string sound = ReadFile(index);
  ASSERT_TRUE(mkdb::PatchFile(index, 16, std::string("\xff\xff\xff\xff", 4), nullptr));
  const std::string question = "Index file defective. Aborting... (Y/N)";
  StartPastTitle();
  ExpectStatus(question, "first open");
  tmux().Type("y");
  ExpectStillAsking(question, "the index is still damaged");
  tmux().Type("Y");
  ExpectStillAsking(question, "and again");
  ASSERT_TRUE(mkdb::WriteWholeFile(index, sound, nullptr));
  tmux().Type("y");
  ExpectListFirstRow(cat.ByName(0), "opened after the repair");
  Quit();
  EXPECT_EQ(ReadFile(index), sound);

  // N ends the program.
  ASSERT_TRUE(mkdb::PatchFile(index, 16, std::string("\xff\xff\xff\xff", 4), nullptr));
  ProgramRun second(ProgramPath(), dir_.path(), "second");
  ASSERT_TRUE(second.Start({"/D"}));
  ASSERT_TRUE(second.tmux().WaitForRowText(7, 20, kTitleLine));
  second.tmux().Type("x");
  ASSERT_TRUE(second.tmux().WaitFor([&](const Screen& x) { return x.TrimmedRow(25) == question; }));
  second.tmux().Type("n");
  EXPECT_EQ(second.ExitCode(), 0);
}

TEST_F(E2eFailures, EmptyDatabaseAsksAfterEveryNo) {
  WriteDatabase(0);
  const std::string question = "Vazizare.dat not found? (Y/N)";
  StartPastTitle();
  ExpectStatus(question, "empty list");
  // The main screen's header and frame are drawn; the frame's interior is
  // not cleared, and an empty list paints no row.
  Screen s = tmux().Capture();
  EXPECT_EQ(s.Text(1, 36, 11), " Main Menu ");
  EXPECT_EQ(s.Text(1, 62, 11), " Key: Name ");
  tmux().Type("n");
  ExpectStillAsking(question, "after N");
  tmux().Type("N");
  ExpectStillAsking(question, "after the second N");
  tmux().Type("y");  // Y leads to the quit question, after the title screen
  ASSERT_TRUE(tmux().WaitForRowText(7, 20, kTitleLine));
  tmux().Type(" ");
  ExpectStatus("Quit program? (Y/N)", "quit");
  tmux().Type("y");
  EXPECT_EQ(run_.ExitCode(), 0);
}

TEST_F(E2eFailures, DataFileCutShortWhileBrowsing) {
  Catalogue cat;
  WriteDatabase(200, &cat);
  StartPastTitle();
  ExpectListFirstRow(cat.ByName(0), "the list");
  // Every record past the first ten slots goes; the index still lists them.
  std::filesystem::resize_file(base_ + ".DAT", 11 * 2339);
  tmux().Bytes("\x1b[6;5~");  // Ctrl-PgDn: the last page reads records that are gone
  ExpectStatus("Disk error, aborting.", "the browser's failure", 5000);
  Screen s;
  ASSERT_TRUE(tmux().WaitFor(
      [](const Screen& x) {
        std::string r = x.TrimmedRow(25);
        return r.rfind(" IsamError : ", 0) == 0 && r.find("  <Press any key>") != std::string::npos;
      },
      10000, &s))
      << s.Dump();
  const std::string line = s.TrimmedRow(25);
  const std::string code = line.substr(13, line.find("  <") - 13);
  EXPECT_FALSE(code.empty());
  EXPECT_NE(code, "   0") << line;
  EXPECT_FALSE(run_.Ended());
  tmux().Type("k");
  EXPECT_EQ(run_.ExitCode(), 0);
  EXPECT_EQ(tmux().Show("#{alternate_on}"), "0");
  EXPECT_TRUE(run_.TerminalModesRestored());
  std::string pane = run_.PaneText();
  EXPECT_NE(pane.find("qelmarn: Disk error, aborting. IsamError " + std::to_string(std::atoi(code.c_str())) + ": "),
            std::string::npos)
      << pane;
}

}  // namespace
}  // namespace qelmarn::testing
