// The layering of the rooms holds: each room's library is compiled against a
// view of the headers it may include, so an include the layering forbids
// does not compile; and the programs carry only their own rooms' code.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/tempdir.h"
#include "tests/support/tmux_session.h"

namespace qelmarn::testing {
namespace {

// Compiles a file that includes `header` against the view of `target`, as
// the build compiles that target's sources.
ToolRun CompileInView(const std::string& target, const std::string& header) {
  TempDir dir;
  dir.Write("probe.cpp", "#include \"" + header + "\"\nint main() { return 0; }\n");
  return RunToEnd({QELMARN_CXX_COMPILER, "-std=c++20", "-fsyntax-only", "-I",
                   std::string(QELMARN_BUILD_DIR) + "/views/" + target, dir.File("probe.cpp")});
}

TEST(Layering, EachRoomSeesOnlyTheHeadersItMayInclude) {
  struct Case {
    const char* target;
    const char* header;
    bool allowed;
  } cases[] = {
      {"qelmarn_base", "platform/base/clock.h", true},
      {"qelmarn_base", "platform/files/dos.h", false},
      {"qelmarn_files", "platform/nfs/nfsfs.h", true},
      {"qelmarn_console", "platform/nfs/nfsfs.h", false},
      {"qelmarn_isam", "platform/files/dos.h", true},
      {"qelmarn_isam", "platform/nfs/nfs4client.h", false},
      {"qelmarn_isam", "platform/console/screen.h", false},
      {"qelmarn_isam", "catalogue/filerecord.h", false},
      {"qelmarn_browser", "isam/isam.h", true},
      {"qelmarn_browser", "isam/fileblock.h", false},
      {"qelmarn_browser", "platform/files/dos.h", false},
      {"qelmarn_app", "catalogue/filerecord.h", true},
      {"qelmarn_app", "platform/printer/printer.h", true},
      {"qelmarn_app", "isam/engine.h", false},
      {"qelmarn_app", "platform/nfs/nfsfs.h", false},
      {"qelmarn_app", "catalogue/export/format.h", false},
      {"qelmarn_app", "web/render.h", false},
      {"qelmarn_record", "isam/keystring.h", true},
      {"qelmarn_record", "isam/isam.h", false},
      {"qelmarn_export", "catalogue/export/format.h", true},
      {"qelmarn_export", "app/appstate.h", false},
      {"qelmarn_export", "platform/console/screen.h", false},
      {"qelmarn_check", "isam/engine.h", true},
      {"qelmarn_web", "catalogue/export/format.h", true},
      {"qelmarn_web", "isam/engine.h", false},
      {"qelmarn_web", "app/appstate.h", false},
      {"qelmarn_web", "browser/browse.h", false},
      {"qelmarn_web", "platform/files/dos.h", false},
      {"qelmarn_cli", "isam/status.h", true},
      {"qelmarn_cli", "isam/isam.h", false},
      {"qelmarn_mkdb", "isam/keystring.h", true},
      {"qelmarn_mkdb", "isam/isam.h", false},
      {"qelmarn_mkdb", "isam/datafile.h", false},
      {"qelmarn_station", "testkit/mkdb/writer.h", true},
      {"qelmarn_station", "isam/netlock.h", false},
  };
  for (const Case& c : cases) {
    ToolRun run = CompileInView(c.target, c.header);
    ASSERT_FALSE(run.overran) << c.target << " " << c.header;
    if (c.allowed) {
      EXPECT_EQ(run.exit, 0) << c.target << " may include " << c.header << ":\n" << run.err;
    } else {
      EXPECT_NE(run.exit, 0) << c.target << " must not see " << c.header;
      // Refused because the view lacks it, not for some other fault.
      EXPECT_NE(run.err.find("No such file or directory"), std::string::npos) << run.err;
      EXPECT_NE(run.err.find(c.header), std::string::npos) << run.err;
    }
  }
}

// The symbols a program defines or takes from its libraries.
std::string SymbolsOf(const std::string& program) {
  ToolRun run = RunToEnd({"nm", "-C", std::string(QELMARN_BUILD_DIR) + "/" + program});
  EXPECT_EQ(run.exit, 0) << program << ": " << run.err;
  EXPECT_NE(run.out.find("main"), std::string::npos) << program;
  return run.out;
}

TEST(Layering, ProgramsCarryOnlyTheirOwnRoomsCode) {
  // The operator's interactive commands belong to the program alone.
  const std::vector<std::string> commands = {"app::PrintListing", "app::SearchByName", "app::EditField",
                                             "app::ShowDetail", "app::AskYesNo"};
  std::string program = SymbolsOf("qelmarn");
  for (const std::string& c : commands) EXPECT_NE(program.find(c), std::string::npos) << c;
  for (const char* tool : {"qelmarn-web", "qelmarn-dump", "qelmarn-report", "qelmarn-check"}) {
    std::string symbols = SymbolsOf(tool);
    for (const std::string& c : commands) EXPECT_EQ(symbols.find(c), std::string::npos) << tool << ": " << c;
    EXPECT_EQ(symbols.find("browse::"), std::string::npos) << tool << " carries the list's code";
    EXPECT_EQ(symbols.find("qelmarn::app::"), std::string::npos) << tool << " carries the program's code";
  }
  // The test kit is an independent writer and peer: no engine code in it.
  for (const char* tool : {"qelmarn-mkdb", "qelmarn-station"}) {
    std::string symbols = SymbolsOf(tool);
    for (const char* engine : {"isam::OpenFileBlock", "isam::GetRecord", "isam::ReplaySaveLog"}) {
      EXPECT_EQ(symbols.find(engine), std::string::npos) << tool << ": " << engine;
    }
    // Nor any other object of the engine's library: the engine defines its
    // functions and data with external linkage (T, D, B), while the value
    // types' inline functions and constants, which an unoptimised build
    // keeps, are weak or local.
    static const std::regex kEngineDefinition("^[0-9a-f]* [TDB] qelmarn::isam::");
    std::istringstream lines(symbols);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_FALSE(std::regex_search(line, kEngineDefinition)) << tool << ": " << line;
    }
  }
  EXPECT_NE(SymbolsOf("qelmarn-dump").find("isam::OpenFileBlock"), std::string::npos);
}

}  // namespace
}  // namespace qelmarn::testing
