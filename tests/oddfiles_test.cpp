// Files that are not regular files where a fileblock's files belong: a FIFO,
// a directory, a device. The engine and every tool refuse them with a clear
// error and never wait on them (an open or read of a FIFO without a writer
// would wait for ever). Each attempt runs in a child process, so that a
// regression shows as a child still running at a generous deadline, not as
// a test that never ends.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "isam/dosfile.h"
#include "isam/status.h"
#include "platform/files/dos.h"
#include "platform/files/hostfs.h"
#include "tests/support/tempdir.h"
#include "tests/support/tmux_session.h"
#include "testkit/mkdb/catalogue.h"
#include "testkit/mkdb/dia.h"
#include "testkit/mkdb/writer.h"

namespace qelmarn {
namespace {

using testing::TempDir;

enum class Odd { kFifo, kDirectory, kDevice };
const char* Name(Odd o) {
  switch (o) {
    case Odd::kFifo: return "a FIFO";
    case Odd::kDirectory: return "a directory";
    case Odd::kDevice: return "a device";
  }
  return "";
}

// Puts the odd kind of file at path, in place of whatever was there.
void MakeOdd(const std::string& path, Odd o) {
  std::filesystem::remove_all(path);
  switch (o) {
    case Odd::kFifo: ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); break;
    case Odd::kDirectory: ASSERT_TRUE(std::filesystem::create_directory(path)); break;
    case Odd::kDevice: std::filesystem::create_symlink("/dev/null", path); break;
  }
}

bool StillOdd(const std::string& path, Odd o) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  switch (o) {
    case Odd::kFifo: return S_ISFIFO(st.st_mode);
    case Odd::kDirectory: return S_ISDIR(st.st_mode);
    case Odd::kDevice: return S_ISCHR(st.st_mode);
  }
  return false;
}

// The child's exit code, or -1 when it was still running after a minute
// (then it is killed and reaped).
int ExitOfChild(pid_t pid) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

// Runs f in a child; its result is the child's exit code.
int InChild(const std::function<int()>& f) {
  pid_t pid = fork();
  if (pid == 0) _exit(f());
  return ExitOfChild(pid);
}

TEST(OddFilesTest, TheFileLayerOpensAndCreatesOnlyRegularFiles) {
  TempDir dir;
  const std::string path = dir.File("odd.DAT");
  for (Odd o : {Odd::kFifo, Odd::kDirectory, Odd::kDevice}) {
    for (int call = 0; call < 3; ++call) {
      SCOPED_TRACE(std::string(Name(o)) + ", call " + std::to_string(call));
      MakeOdd(path, o);
      int code = InChild([&] {
        isam::DosFile f;
        isam::MakeDosFile(f, path);
        bool ok = call == 0   ? isam::OpenDosFile(f, false, isam::DosOpenKind::kReadOnly)
                  : call == 1 ? isam::OpenDosFile(f, true, isam::DosOpenKind::kReadWrite)
                              : isam::CreateDosFile(f);
        if (ok) return 1;
        if (f.handle != platform::kNoHandle || platform::DosOpenHandleCount() != 0) return 2;
        return isam::IsamError == isam::kAccessDenied ? 0 : 3;
      });
      EXPECT_EQ(code, 0) << "-1: the call waited on the file; 1: it was opened; 3: another code";
      EXPECT_TRUE(StillOdd(path, o));
    }
  }
  // A regular file still opens, and its descriptor is back to blocking
  // transfers.
  dir.Write("plain.DAT", "abc");
  int fd = -1;
  ASSERT_EQ(platform::OpenRegularFile(dir.File("plain.DAT"), O_RDWR, &fd), 0);
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  close(fd);
  isam::DosFile f;
  isam::MakeDosFile(f, dir.File("plain.DAT"));
  ASSERT_TRUE(isam::OpenDosFile(f, false));
  uint8_t buf[3];
  EXPECT_TRUE(isam::ReadBlock(f, 0, 3, buf));
  EXPECT_TRUE(isam::CloseDosFile(f));
}

// Each file of the fileblock in turn is a FIFO, a directory or a device:
// every tool ends with its error, never waits, and leaves the file as it is.
TEST(OddFilesTest, EveryToolRefusesAFileblockFileThatIsNotRegular) {
  TempDir dir;
  const std::string base = dir.File("allfiles");
  std::vector<mkdb::CatalogueEntry> entries;
  mkdb::RandomCatalogue cat(3);
  for (int i = 0; i < 20; ++i) entries.push_back(cat.Next());
  auto writeFileblock = [&] {
    for (const char* ext : {".DAT", ".IX", ".DIA"}) std::filesystem::remove_all(base + ext);
    mkdb::AllfilesOptions opt;
    std::string error;
    ASSERT_TRUE(mkdb::WriteAllfiles(base, opt, entries, nullptr, &error)) << error;
    ASSERT_TRUE(mkdb::WriteWholeFile(base + ".DIA", mkdb::CleanDiaBytes(opt.keyCount), &error)) << error;
  };
  struct Tool {
    const char* tool;
    std::vector<std::string> args;
    bool readsIndex;
  };
  const Tool tools[] = {
      {"qelmarn-check", {base}, true},
      {"qelmarn-dump", {"--mode", "D", base}, true},
      {"qelmarn-dump", {"--mode", "M", base}, true},
      {"qelmarn-station", {"--print-area", base}, false},
      {"qelmarn-station", {"--add-random", "1", base}, true},
      {"qelmarn-mkdb", {"--random", "3", "--dia", "clean", base}, true},
  };
  for (const char* ext : {".DAT", ".IX", ".DIA"}) {
    for (Odd o : {Odd::kFifo, Odd::kDirectory, Odd::kDevice}) {
      for (const Tool& t : tools) {
        if (!t.readsIndex && std::string(ext) == ".IX") continue;
        std::string what = std::string(t.tool) + " " + t.args.front() + " with " + ext + " " + Name(o);
        SCOPED_TRACE(what);
        writeFileblock();
        MakeOdd(base + ext, o);
        std::vector<std::string> argv = {std::string(QELMARN_BUILD_DIR) + "/" + t.tool};
        argv.insert(argv.end(), t.args.begin(), t.args.end());
        testing::ToolRun r = testing::RunToEnd(argv, "", 60000);
        EXPECT_FALSE(r.overran) << "waited on the file";
        EXPECT_EQ(r.signal, 0) << "ended by a signal";
        // The check reports a DIA file it cannot read as a finding (exit 1,
        // on standard output); everything else is a failure of its own.
        EXPECT_GT(r.exit, 0) << r.err;
        const std::string& said = r.exit == 1 && std::string(t.tool) == "qelmarn-check" ? r.out : r.err;
        EXPECT_TRUE(said.find("IsamError 9902") != std::string::npos ||
                    said.find("not a regular file") != std::string::npos)
            << said;
        EXPECT_TRUE(StillOdd(base + ext, o));
      }
    }
  }
}

}  // namespace
}  // namespace qelmarn
