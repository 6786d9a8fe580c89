// Every tool's --help, -h and --version, its answer to an unknown option and
// to a standard output that cannot be written, from one table.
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
  std::vector<std::string> argv = {std::string(QELMARN_BUILD_DIR) + "/" + tool};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing::RunToEnd(argv, outputPath);
}

// The long options of every tool, as its manual page and README give them
// (--help and --version aside, which every tool has).
struct Tool {
  const char* name;
  std::set<std::string> options;
};

const Tool kTools[] = {
    {"qelmarn-dump",
     {"--area", "--areas", "--counts", "--days", "--encoding", "--footer", "--format", "--header", "--key", "--limit",
      "--mode", "--name", "--output", "--quiet", "--reverse", "--since", "--sort", "--spreadsheet-safe", "--text",
      "--title", "--until", "--uploader", "--width"}},
    {"qelmarn-report", {"--format", "--mode", "--top"}},
    {"qelmarn-check", {"--keys-of-allfiles"}},
    {"qelmarn-mkdb",
     {"--deleted", "--dia", "--free-pages", "--items-per-page", "--keys", "--random", "--reclen", "--seed", "--tsv",
      "--vazizare"}},
    {"qelmarn-station",
     {"--add-random", "--all-numbers", "--all-slots", "--delete-name", "--hold", "--items-per-page", "--lock-record",
      "--lock-wait", "--open-lock", "--prepare", "--print-area", "--read-lock", "--reclen", "--rewrite-random",
      "--rewrite-tsv", "--save-log", "--seed", "--set-bits", "--set-bits-of", "--station"}},
    {"qelmarn-web", {"--access-log", "--listen", "--max-connections", "--mode", "--timeout"}},
};

// The long options a help text names.
std::set<std::string> OptionsInHelp(const std::string& help) {
  std::set<std::string> found;
  static const std::regex kOption("(^|[ \\[,(|])(--[a-z0-9][a-z0-9-]*)");
  for (std::sregex_iterator it(help.begin(), help.end(), kOption), end; it != end; ++it) found.insert((*it)[2]);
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
    EXPECT_EQ(help.out.rfind("Usage: " + name + " ", 0), 0u) << help.out;
    ASSERT_FALSE(help.out.empty());
    EXPECT_EQ(help.out.back(), '\n');
    EXPECT_EQ(OptionsInHelp(help.out), tool.options) << help.out;
    for (const char* option : {"--help", "--version"}) EXPECT_NE(help.out.find(option), std::string::npos);
    // Every option is one the tool knows: given alone, it is never unknown.
    for (const std::string& option : tool.options) {
      ToolRun given = RunTool(name, {option}, "/dev/null");
      EXPECT_EQ(given.err.find("unknown option"), std::string::npos) << option << ": " << given.err;
    }
    EXPECT_EQ(RunTool(name, {"-h"}).out, help.out);

    ToolRun version = RunTool(name, {"--version"});
    EXPECT_EQ(version.exit, 0);
    EXPECT_EQ(version.err, "");
    EXPECT_EQ(version.out, name + " (Qelmarn) " QELMARN_VERSION "\n");

    ToolRun unknown = RunTool(name, {"--frobnicate", dir.File("allfiles")});
    EXPECT_EQ(unknown.exit, 2);
    EXPECT_EQ(unknown.out, "");
    EXPECT_EQ(unknown.err, name + ": unknown option --frobnicate\nTry '" + name + " --help' for the options.\n");

    ToolRun none = RunTool(name, {});
    EXPECT_EQ(none.exit, 2);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err.rfind(name + ": ", 0), 0u) << none.err;

    for (const char* info : {"--help", "--version"}) {
      ToolRun full = RunTool(name, {info}, "/dev/full");
      EXPECT_EQ(full.exit, 1) << info;
      EXPECT_EQ(full.err, name + ": cannot write to standard output\n") << info;
    }
  }
}

}  // namespace
}  // namespace qelmarn
