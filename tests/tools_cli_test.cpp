// Every tool's --help, -h and --version, its answer to an unknown option and
// to a standard output that cannot be written, from one table.
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/engine_fixture.h"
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

// The options a tool's source compares its arguments with ("a == \"--key\"").
std::set<std::string> OptionsInSource(const std::string& source) {
  std::string text = testing::ReadWholeFile(std::string(QELMARN_SOURCE_DIR) + "/" + source);
  std::set<std::string> found;
  static const std::regex kCompared("== \"(--[a-z0-9-]+)\"");
  for (std::sregex_iterator it(text.begin(), text.end(), kCompared), end; it != end; ++it) {
    found.insert((*it)[1]);
  }
  return found;
}

struct Tool {
  const char* name;
  const char* source;
};

const Tool kTools[] = {
    {"qelmarn-dump", "programs/qelmarn-dump.cpp"},
    {"qelmarn-report", "programs/qelmarn-report.cpp"},
    {"qelmarn-check", "programs/qelmarn-check.cpp"},
    {"qelmarn-mkdb", "programs/qelmarn-mkdb.cpp"},
    {"qelmarn-station", "testkit/station/options.cpp"},
    {"qelmarn-web", "programs/qelmarn-web.cpp"},
};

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
    std::set<std::string> options = OptionsInSource(tool.source);
    EXPECT_FALSE(options.empty()) << "no option found in " << tool.source;
    for (const std::string& option : options) {
      EXPECT_TRUE(std::regex_search(help.out, std::regex("(^|[ \\[])" + option + "([ \\]\\n]|$)")))
          << option << " is not in the help text";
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
