// What the tools say when a fileblock on the file server cannot be reached:
// a folder that is not on the server, one the user may not read, and a
// server that stops answering during a dump and during the replay of a save
// log. Each failure names what happened and what to do, with the code of the
// fault itself (never a damaged save log, a refused network open, a lock
// release or a missing file), and loses nothing. The tools run on station
// machine s1 of the NFS lab.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "isam/bytes.h"
#include "testkit/mkdb/catalogue.h"
#include "testkit/mkdb/dia.h"
#include "tests/support/e2e_program.h"
#include "tests/support/nfs_lab.h"
#include "tests/support/tempdir.h"
#include "tests/support/tmux_session.h"

namespace qelmarn::testing {
namespace {

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Standard output to path ("" a pipe), standard error captured.
ChildOutput ErrorsCaptured(const std::string& path) {
  ChildOutput o;
  o.outputPath = path;
  o.captureErrors = true;
  return o;
}

struct ToolRun {
  int exitCode = -1;
  std::string errors;
};

class NfsMessages : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = NfsLab::Unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    std::string error;
    ASSERT_TRUE(lab_.Up(4, &error)) << error;
    chmod(lab_.ExportDir().c_str(), 0755);
  }

  // Writes an allfiles fileblock of records random records into the export's
  // folder dir (made when missing), with a clean DIA file.
  void WriteFileBlock(const std::string& dir, int64_t records, mkdb::FileBlockLayout* layout = nullptr) {
    const std::string folder = lab_.ExportDir() + "/" + dir;
    std::filesystem::create_directories(folder);
    chmod(folder.c_str(), 0755);
    mkdb::AllfilesOptions options;
    options.recordLength = 512;
    mkdb::AllfilesWriter w;
    std::string error;
    ASSERT_TRUE(w.Open(folder + "/allfiles", options, records, &error)) << error;
    mkdb::RandomCatalogue random(7);
    for (int64_t i = 0; i < records; ++i) w.Add(random.Next());
    ASSERT_TRUE(w.Finish(layout, &error)) << error;
    ASSERT_TRUE(mkdb::WriteWholeFile(folder + "/allfiles.DIA", mkdb::CleanDiaBytes(4), &error)) << error;
  }

  std::vector<std::string> Dump(std::vector<std::string> args, const std::string& fileblock) {
    args.insert(args.begin(), ToolPath("qelmarn-dump"));
    args.push_back(fileblock);
    return lab_.On("s1", args);
  }

  ToolRun Run(const std::vector<std::string>& argv, int ms = 60000) {
    ChildProcess p(argv, ErrorsCaptured("/dev/null"));
    ToolRun r;
    r.exitCode = p.Finish(ms);
    r.errors = p.Errors();
    return r;
  }

  NfsLab lab_;
};

// A folder that is not on the server (missing, or outside every export) is
// "path not found", in either mode, and the tool names the folder; a folder
// the user may not read is "access denied" and names the user.
TEST_F(NfsMessages, AFolderNotOnTheServerOrNotReadableIsToldAsSuch) {
  WriteFileBlock("DB", 40);
  WriteFileBlock("LOCKED", 40);
  ASSERT_EQ(chmod((lab_.ExportDir() + "/LOCKED").c_str(), 0), 0);
  const std::vector<std::string> asNobody{"setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups"};
  struct Case {
    const char* what;
    std::string url;
    bool nobody;
    std::vector<std::string> lines;
  };
  const std::string server = NfsLab::ServerAddress();
  const Case cases[] = {
      {"a folder missing in the export", lab_.Url("NOTHERE/allfiles"), false,
       {"IsamError 9900: folder not found on the file server: " + lab_.Url("NOTHERE/allfiles.DAT"),
        "the file server " + server + " has no folder /export/NOTHERE: the URL must name a folder inside one of "
        "its exports"}},
      {"a folder outside the export", "nfs://" + server + "/elsewhere/DB/allfiles", false,
       {"IsamError 9900: folder not found on the file server: nfs://" + server + "/elsewhere/DB/allfiles.DAT",
        "the file server " + server + " has no folder /elsewhere/DB"}},
      {"a folder of mode 000", lab_.Url("LOCKED/allfiles"), true,
       {"IsamError 9902: permission denied by the file server: " + lab_.Url("LOCKED/allfiles"),
        "the file server " + server + " refuses user 65534 access to /export/LOCKED or its files"}},
  };
  for (const Case& c : cases) {
    for (const char* mode : {"D", "M"}) {
      SCOPED_TRACE(std::string(c.what) + ", mode " + mode);
      std::vector<std::string> argv = Dump({"--counts", "--mode", mode}, c.url);
      if (c.nobody) argv.insert(argv.begin() + 4, asNobody.begin(), asNobody.end());  // after "ip netns exec NS"
      const ToolRun r = Run(argv);
      EXPECT_EQ(r.exitCode, 1);
      for (const std::string& line : c.lines) EXPECT_NE(r.errors.find("qelmarn-dump: " + line), std::string::npos) << r.errors;
      for (const char* misleading : {"10355", "9903", "10140"}) EXPECT_EQ(r.errors.find(misleading), std::string::npos) << r.errors;
    }
  }
  // The readable fileblock beside them is dumped as ever, also as that user.
  std::vector<std::string> argv = Dump({"--counts", "--mode", "D"}, lab_.Url("DB/allfiles"));
  argv.insert(argv.begin() + 4, asNobody.begin(), asNobody.end());
  EXPECT_EQ(ExitCodeOf([&] {
              int status = 0;
              EXPECT_EQ(RunCommand(argv, &status), "40\t0\n");
              return status;
            }()),
            0);
}

// The server stops while a dump in network mode walks the catalogue, at
// several moments (inside a batch, between batches as the read lock is taken
// again): the dump ends with "the file server does not answer" (drive not
// ready), or with the locks it let go of meanwhile, never as a failed lock
// release or a lock held by another station.
TEST_F(NfsMessages, AServerStoppedDuringADumpIsToldAsAServerThatDoesNotAnswer) {
  WriteFileBlock("DB", 30000);
  for (const size_t after : {size_t{4096}, size_t{1} << 20, size_t{3} << 20}) {
    SCOPED_TRACE("stopped after " + std::to_string(after) + " bytes of output");
    ChildProcess dump(Dump({"--mode", "M"}, lab_.Url("DB/allfiles")), ErrorsCaptured(""));
    ASSERT_TRUE(dump.ReadAtLeast(after, 30000)) << dump.Errors();
    ASSERT_TRUE(lab_.StopServer());
    while (dump.ReadAtLeast(dump.Output().size() + 65536, 1000)) {
    }
    EXPECT_EQ(dump.Finish(60000), 1);
    // The server's silence, or the locks it let go of for that silence
    // (when the wait for it lasted a lease): either way what is told.
    const std::string& errors = dump.Errors();
    const std::string server = "the file server " + NfsLab::ServerAddress();
    const bool silent =
        errors.find("IsamError 10110: the file server does not answer: " + lab_.Url("DB/allfiles")) != std::string::npos &&
        errors.find(server + " does not answer: check that it runs and can be reached") != std::string::npos;
    const bool locksGone =
        errors.find(": the file server did not answer and this station's locks are gone: ") != std::string::npos &&
        errors.find(server + " did not answer for longer than its lease") != std::string::npos;
    EXPECT_TRUE(silent || locksGone) << errors;
    for (const char* misleading : {"release failed", "locked by another station", "lock refused", "file error"})
      EXPECT_EQ(errors.find(misleading), std::string::npos) << errors;
    ASSERT_TRUE(lab_.RestartServer());
  }
}

// A save log of every index page twice (about 5 MB), each page with the
// image it has: a replay leaves the index as it is.
std::string LogOfEveryPage(const mkdb::FileBlockLayout& layout, const std::string& index) {
  mkdb::SaveLogBuilder b;
  for (int round = 0; round < 2; ++round) b.AddEveryPage(layout.index, index);
  return b.AddEnd().Bytes();
}

// The station machine is cut off while the open replays a save log: the open
// fails with "the file server does not answer", not as a log that cannot be
// replayed; the log stays, and once the machine is back the next open
// replays it whole.
TEST_F(NfsMessages, AServerLostDuringTheReplayKeepsTheLogAndSaysTheServerDoesNotAnswer) {
  mkdb::FileBlockLayout layout;
  WriteFileBlock("DB", 60000, &layout);
  const std::string base = lab_.ExportDir() + "/DB/allfiles";
  const std::string index = FileBytes(base + ".IX");
  const std::string log = LogOfEveryPage(layout, index);
  ASSERT_GT(log.size(), 4u << 20);
  std::string error;
  ASSERT_TRUE(mkdb::WriteWholeFile(base + ".DIA", log, &error)) << error;
  struct stat before {};
  ASSERT_EQ(stat((base + ".IX").c_str(), &before), 0);

  ChildProcess open(Dump({"--counts", "--mode", "M"}, lab_.Url("DB/allfiles")), ErrorsCaptured(""));
  // The replay's writes have begun once the index file changes on the disk.
  ASSERT_TRUE(WaitUntil([&] {
    struct stat now {};
    return stat((base + ".IX").c_str(), &now) == 0 &&
           (now.st_mtim.tv_sec != before.st_mtim.tv_sec || now.st_mtim.tv_nsec != before.st_mtim.tv_nsec);
  }, 30000));
  ASSERT_TRUE(lab_.Cut("s1"));
  const int code = open.Finish(60000);
  ASSERT_TRUE(lab_.Mend("s1"));
  EXPECT_EQ(code, 1);
  const std::string& errors = open.Errors();
  // The server's silence, or the locks it let go of for it.
  EXPECT_TRUE(errors.find("IsamError 10110: the file server does not answer") != std::string::npos ||
              errors.find("IsamError 10110: the file server did not answer and this station's locks are gone") !=
                  std::string::npos)
      << errors;
  EXPECT_NE(errors.find("a save log that was being replayed stays and is replayed at the next open"),
            std::string::npos)
      << errors;
  EXPECT_EQ(errors.find("10180"), std::string::npos) << errors;
  EXPECT_EQ(FileBytes(base + ".DIA"), log);

  int status = 0;
  EXPECT_EQ(RunCommand(Dump({"--counts", "--mode", "M"}, lab_.Url("DB/allfiles")), &status), "60000\t0\n");
  EXPECT_EQ(ExitCodeOf(status), 0);
  EXPECT_LT(FileBytes(base + ".DIA").size(), log.size());
  EXPECT_EQ(FileBytes(base + ".IX"), index);
}

// The program, whose drive C: is a folder of the server: a database folder
// that is not on the server and a server that does not answer are asked
// about in words that say so, not as "Data error NNNN".
TEST_F(NfsMessages, TheProgramSaysWhatKeptItFromTheDatabaseOnTheServer) {
  if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";
  TempDir programDir;
  ProgramOverNfs set;
  std::string error;
  ASSERT_TRUE(SetUpProgramOverNfs(lab_, DistinctEntries(30, 5), programDir.path(), &set, &error)) << error;
  const std::string kTitle = "     Vornikastell For Vazizare 3.5x  ";
  struct Case {
    const char* what;
    std::function<bool()> before;
    std::string question;
  };
  const Case cases[] = {
      {"the database folder moved away",
       [&] {
         std::error_code ec;
         std::filesystem::rename(lab_.ExportDir() + "/DB", lab_.ExportDir() + "/MOVED", ec);
         return !ec;
       },
       "Folder not on the file server; check the drive mapping. Aborting... (Y/N)"},
      {"the server stopped", [&] { return lab_.StopServer(); },
       "The file server cannot be reached; try again later. Aborting... (Y/N)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.before());
    ProgramRun run(set.program, programDir.path(), "m");
    ASSERT_TRUE(run.Start({"/M"}, set.env));
    ASSERT_TRUE(run.tmux().WaitForRowText(7, 20, kTitle, 20000)) << run.Capture().Dump();
    run.tmux().Type("x");
    Screen s;
    EXPECT_TRUE(run.tmux().WaitFor([&](const Screen& x) { return x.TrimmedRow(25) == c.question; }, 30000, &s))
        << s.Dump();
    run.tmux().Type("Y");
    EXPECT_EQ(run.ExitCode(30000), 0);
  }
}

}  // namespace
}  // namespace qelmarn::testing
