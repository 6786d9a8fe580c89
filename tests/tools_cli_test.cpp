// Every tool's --help, -h and --version, its answer to an unknown option and
// to a standard output that cannot be written, from one table.
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/tempdir.h"
#include "tests/support/tmux_session.h"

namespace qelmarn {
namespace {

using testing::ToolRun;

// The tool run with args; standard output to outputPath when given.
ToolRun RunTool(const std::string& tool, const std::vector<std::string>& args, const std::string& outputPath = "") {
  // The build directory is compiled in as a string literal, so a tool is started by path and not
  // looked up on PATH. The arguments follow as separate strings, which is how an empty value or
  // one with a space reaches the tool unchanged.
  std::vector<std::string> argv = {std::string(QELMARN_BUILD_DIR) + "/" + tool};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing::RunToEnd(argv, outputPath);
}

// The long options of every tool, as its manual page and README give them
// (--help and --version aside, which every tool has).
struct Tool {
  // Serves as the program's file name in the build directory and as the name expected at the start
  // of its messages.
  const char* name;
  // A set, so the order in which a help text lists its options does not matter to the comparison.
  std::set<std::string> options;
};

// Drives both the help test and the "--" test. A tool added here is also run there with a
// fileblock that does not exist, and is expected to exit with 1 unless that test names it as an
// exception.
const Tool kTools[] = {
    {"qelmarn-dump",
     {"--area", "--areas", "--counts", "--days", "--encoding", "--footer", "--format", "--header", "--key", "--limit",
      "--mode", "--name", "--output", "--quiet", "--reverse", "--since", "--sort", "--spreadsheet-safe", "--text",
      "--title", "--until", "--uploader", "--width"}},
    {"qelmarn-report", {"--format", "--mode", "--top"}},
    {"qelmarn-check", {"--keys-of-allfiles", "--stations"}},
    {"qelmarn-mkdb",
     {"--deleted", "--dia", "--free-pages", "--items-per-page", "--keys", "--random", "--reclen", "--seed", "--tsv",
      "--vazizare"}},
    {"qelmarn-station",
     {"--add-random", "--all-numbers", "--all-slots", "--delete-name", "--hold", "--items-per-page", "--lock-record",
      "--lock-wait", "--open-lock", "--prepare", "--print-area", "--read-lock", "--reclen", "--rewrite-random",
      "--rewrite-tsv", "--save-log", "--seed", "--set-bits", "--set-bits-of", "--station"}},
    {"qelmarn-web",
     {"--access-log", "--areas", "--listen", "--max-connections", "--mode", "--timeout", "--title", "--workers"}},
};

// The long options a help text names.
std::set<std::string> OptionsInHelp(const std::string& help) {
  std::set<std::string> found;
  // An option counts at the start or after a space, '[', ',', '(' or '|', so the "--b" inside
  // "a--b" is passed over. Group 2 is the bare name: "[--key=N" gives "--key", and "--a|--b" gives
  // both, since a name stops before '|'. A lone "--" gives nothing.
  static const std::regex kOption("(^|[ \\[,(|])(--[a-z0-9][a-z0-9-]*)");
  for (std::sregex_iterator it(help.begin(), help.end(), kOption), end; it != end; ++it) found.insert((*it)[2]);
  // The table leaves these two out, so they must go before the sets are compared; the caller looks
  // for them in the help separately.
  found.erase("--help");
  found.erase("--version");
  return found;
}

TEST(ToolsCli, HelpVersionAndBadUsage) {
  testing::TempDir dir;
  for (const Tool& tool : kTools) {
    SCOPED_TRACE(tool.name);
    const std::string name = tool.name;

    ToolRun help = RunTool(name, {"--help"});
    EXPECT_EQ(help.exit, 0);
    EXPECT_EQ(help.err, "");
    // rfind with position 0 can match only at index 0, which makes it a test of the prefix.
    EXPECT_EQ(help.out.rfind("Usage: " + name + " ", 0), 0u) << help.out;
    // back() on an empty string is undefined, so an empty help text has to end the test here.
    ASSERT_FALSE(help.out.empty());
    EXPECT_EQ(help.out.back(), '\n');
    // Equality works both ways: an option in the help but not in the table fails, and so does one
    // in the table that the help omits.
    EXPECT_EQ(OptionsInHelp(help.out), tool.options) << help.out;
    for (const char* option : {"--help", "--version"}) EXPECT_NE(help.out.find(option), std::string::npos);
    // Every option is one the tool knows: given alone, it is never unknown.
    for (const std::string& option : tool.options) {
      // The exit code is left unchecked because it varies with the option: "--format" alone lacks
      // its value, "--counts" alone lacks a fileblock. The message is what tells a known option
      // from an unknown one.
      ToolRun given = RunTool(name, {option}, "/dev/null");
      EXPECT_EQ(given.err.find("unknown option"), std::string::npos) << option << ": " << given.err;
    }
    EXPECT_EQ(RunTool(name, {"-h"}).out, help.out);

    ToolRun version = RunTool(name, {"--version"});
    EXPECT_EQ(version.exit, 0);
    EXPECT_EQ(version.err, "");
    EXPECT_EQ(version.out, name + " (Qelmarn) " QELMARN_VERSION "\n");

    // Nothing in this test creates that fileblock, so the exact match on the message below also
    // shows that the option is refused without a word about the absent file.
    ToolRun unknown = RunTool(name, {"--frobnicate", dir.File("allfiles")});
    EXPECT_EQ(unknown.exit, 2);
    EXPECT_EQ(unknown.out, "");
    EXPECT_EQ(unknown.err, name + ": unknown option --frobnicate\nTry '" + name + " --help' for the options.\n");

    ToolRun none = RunTool(name, {});
    EXPECT_EQ(none.exit, 2);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err.rfind(name + ": ", 0), 0u) << none.err;

    for (const char* info : {"--help", "--version"}) {
      // /dev/full opens normally but fails each write for lack of space, so a tool passes only if
      // it notices the failed write and turns it into exit code 1.
      ToolRun full = RunTool(name, {info}, "/dev/full");
      EXPECT_EQ(full.exit, 1) << info;
      EXPECT_EQ(full.err, name + ": cannot write to standard output\n") << info;
    }
  }
}

// A fileblock of a few records for the runs below.
std::string MakeFileBlock(const testing::TempDir& dir) {
  const std::string base = dir.File("allfiles");
  // EXPECT, not ASSERT: a fatal assertion needs a function returning void. After a failure the
  // path is still returned, and the caller's own checks go on to fail.
  ToolRun made = RunTool("qelmarn-mkdb", {"--random", "12", "--seed", "5", base});
  EXPECT_EQ(made.exit, 0) << made.err;
  return base;
}

// --name=value is --name value: the same outcome, whatever it is.
TEST(ToolsCli, AnOptionsValueAfterAnEqualsSignIsTheSameAsTheNextArgument) {
  testing::TempDir dir;
  const std::string fb = MakeFileBlock(dir);
  struct Case {
    const char* tool;
    std::vector<std::string> spaced, joined;
  };
  // "--name=" is paired with an empty argument: nothing after the equals sign is still a value,
  // not a missing one. All cases share one fileblock, and the spaced run goes first, so a run that
  // changed the files could make its partner differ.
  const Case kCases[] = {
      {"qelmarn-dump", {"--key", "2", "--format", "csv", fb}, {"--key=2", "--format=csv", fb}},
      {"qelmarn-dump", {"--key", "x", fb}, {"--key=x", fb}},
      {"qelmarn-dump", {"--name", "", fb}, {"--name=", fb}},
      {"qelmarn-report", {"--format", "json", "--top", "3", fb}, {"--format=json", "--top=3", fb}},
      {"qelmarn-web", {"--mode", "X", fb}, {"--mode=X", fb}},
      {"qelmarn-mkdb", {"--keys", "9", fb}, {"--keys=9", fb}},
      {"qelmarn-station", {"--station", "0", fb}, {"--station=0", fb}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.tool) + " " + ::testing::PrintToString(c.joined));
    ToolRun spaced = RunTool(c.tool, c.spaced), joined = RunTool(c.tool, c.joined);
    EXPECT_EQ(joined.exit, spaced.exit);
    EXPECT_EQ(joined.out, spaced.out);
    EXPECT_EQ(joined.err, spaced.err);
  }
  // The cases above include runs that succeed and runs refused as bad usage.
  EXPECT_EQ(RunTool("qelmarn-dump", {"--key=2", fb}).exit, 0);
  // Two spellings that failed alike would pass the comparison, so fixed exit codes are checked
  // too: 0 for key 2, 2 for key x.
  EXPECT_EQ(RunTool("qelmarn-dump", {"--key=x", fb}).exit, 2);
}

TEST(ToolsCli, AFlagGivenAValueAndAValueMissingAreBadUsage) {
  testing::TempDir dir;
  const std::string fb = MakeFileBlock(dir);
  struct Case {
    const char* tool;
    std::vector<std::string> args;
    // The middle of the message, without the tool's name and the closing hint. The first case
    // expects "qelmarn-dump: --counts takes no value", then the line pointing to --help.
    const char* said;
  };
  // In the last two cases the fileblock comes first so that the option ends the command line;
  // placed after it, the path would be taken as its value.
  const Case kCases[] = {
      {"qelmarn-dump", {"--counts=yes", fb}, "--counts takes no value"},
      {"qelmarn-check", {"--keys-of-allfiles=1", fb}, "--keys-of-allfiles takes no value"},
      {"qelmarn-station", {"--prepare=now", fb}, "--prepare takes no value"},
      {"qelmarn-dump", {"--help=me"}, "--help takes no value"},
      {"qelmarn-dump", {fb, "--key"}, "--key needs a whole number"},
      {"qelmarn-web", {fb, "--listen"}, "--listen needs a value"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.tool) + " " + ::testing::PrintToString(c.args));
    ToolRun run = RunTool(c.tool, c.args);
    EXPECT_EQ(run.exit, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, std::string(c.tool) + ": " + c.said + "\nTry '" + c.tool + " --help' for the options.\n");
  }
}

// After "--" an argument that starts with '-' is the FILEBLOCK.
TEST(ToolsCli, DoubleDashEndsTheOptions) {
  testing::TempDir dir;
  // The names below must begin with '-', so they are relative and need the temporary directory as
  // the current one. A full path from dir.File would not test the rule.
  dir.Enter();
  for (const Tool& tool : kTools) {
    SCOPED_TRACE(tool.name);
    // The writer makes a fileblock of its own, which no other tool meets.
    const bool writer = std::string(tool.name) == "qelmarn-mkdb";
    ToolRun run = RunTool(tool.name, {"--", writer ? "-made" : "-fb"});
    EXPECT_EQ(run.err.find("unknown option"), std::string::npos) << run.err;
    if (writer) {
      EXPECT_EQ(run.exit, 0) << run.err;
      EXPECT_TRUE(std::filesystem::exists(dir.File("-made.DAT")));
    } else {
      // No "-fb" was made, so the readers must fail, and naming it in the message shows they took
      // it as the fileblock. For a missing one qelmarn-check exits with 2, the others with 1.
      EXPECT_EQ(run.exit, std::string(tool.name) == "qelmarn-check" ? 2 : 1) << run.err;
      EXPECT_NE(run.err.find("-fb"), std::string::npos) << run.err;
    }
  }
  // Before it, the same argument is an option.
  EXPECT_EQ(RunTool("qelmarn-dump", {"-fb"}).exit, 2);
}

TEST(ToolsCli, AFileBlockThatIsADirectoryGetsTheHint) {
  testing::TempDir dir;
  MakeFileBlock(dir);
  for (const char* tool : {"qelmarn-dump", "qelmarn-report", "qelmarn-check", "qelmarn-web"}) {
    for (const std::string& given : {dir.path(), dir.path() + "/"}) {
      SCOPED_TRACE(std::string(tool) + " " + given);
      ToolRun run = RunTool(tool, {given});
      EXPECT_EQ(run.exit, 2);
      EXPECT_EQ(run.out, "");
      // The argument is echoed as given, but the suggestion is built from the path without its
      // trailing slash: "dir/" is answered with "dir/allfiles", not "dir//allfiles". Text may
      // follow, since just the prefix is compared.
      EXPECT_EQ(run.err.rfind(std::string(tool) + ": " + given + ": a directory; did you mean " + dir.path() +
                                  "/allfiles?\n",
                              0),
                0u)
          << run.err;
    }
  }
}

TEST(ToolsCli, OutputDashIsStandardOutputExceptForADatabase) {
  testing::TempDir dir;
  const std::string fb = MakeFileBlock(dir);
  // A tool that took "-" for a file name would create it in the current directory, which must
  // therefore be the one the exists checks look in.
  dir.Enter();
  for (const char* format : {"tsv", "csv", "jsonl", "listing"}) {
    SCOPED_TRACE(format);
    ToolRun plain = RunTool("qelmarn-dump", {"--format", format, fb});
    ToolRun dash = RunTool("qelmarn-dump", {"--format", format, "--output", "-", fb});
    ASSERT_EQ(plain.exit, 0) << plain.err;
    EXPECT_FALSE(plain.out.empty());
    EXPECT_EQ(dash.exit, 0) << dash.err;
    EXPECT_EQ(dash.out, plain.out);
    EXPECT_FALSE(std::filesystem::exists(dir.File("-"))) << "a file named - was made";
  }
  // For sqlite the dash is refused as bad usage, and the last check makes sure no file named "-"
  // was left behind instead.
  ToolRun sqlite = RunTool("qelmarn-dump", {"--format", "sqlite", "--output=-", fb});
  EXPECT_EQ(sqlite.exit, 2);
  EXPECT_EQ(sqlite.out, "");
  EXPECT_NE(sqlite.err.find("--output - (standard output) cannot hold one"), std::string::npos) << sqlite.err;
  EXPECT_FALSE(std::filesystem::exists(dir.File("-")));
}

}  // namespace
}  // namespace qelmarn
