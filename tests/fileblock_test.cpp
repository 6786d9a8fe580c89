// Opening and closing fileblocks in single-user mode, the engine's start and
// stop, and the read-only open of the tools.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <set>

#include "isam/engine.h"
#include "isam/fileblock.h"
#include "isam/isam.h"
#include "isam/tools.h"
#include "platform/files/hostfs.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/faultfs.h"

namespace qelmarn {
namespace {

using testing::FaultInjectingFileSystem;
using platform::FileOp;
using testing::EngineTest;
using testing::Le32;
using testing::SmallFileBlock;

// Gives the tests a small fileblock on disk and ways to damage it. WriteSmall comes first, since
// it creates the files that Patch changes and fills layout_. The ASSERTs in these helpers leave
// only the helper when they fail; the test itself goes on.
class FileBlockTest : public EngineTest {
 public:
  void WriteSmall(int keys = 2) {
    SmallFileBlock small(keys);
    ASSERT_TRUE(small.Write(File("fb")));
    layout_ = small.layout;
  }
  void Patch(const std::string& name, int64_t offset, const std::string& bytes) {
    std::string error;
    ASSERT_TRUE(mkdb::PatchFile(File(name), offset, bytes, &error)) << error;
  }
  void WriteDia(const std::string& bytes) {
    std::string error;
    ASSERT_TRUE(mkdb::WriteWholeFile(File("fb.DIA"), bytes, &error)) << error;
  }
  // Drops the contents, for tests in which an open may have written to files but must not have
  // created or deleted one.
  static std::set<std::string> Names(const std::map<std::string, std::string>& files) {
    std::set<std::string> names;
    for (const auto& [name, bytes] : files) names.insert(name);
    return names;
  }
  // Where the pages and key headers lie in the index file last written; tests take the offset of
  // key 2's header and the number of page slots from it.
  mkdb::FileBlockLayout layout_;
};

// A save log that writes a page and a key header and then ends: an open
// that meets it writes into all three files.
std::string BusySaveLog() {
  mkdb::SaveLogBuilder log;
  std::vector<mkdb::PageItem> items(2);
  items[0].ref = 3;
  items[0].key = isam::KeyString::From("AAA");
  items[1].ref = 4;
  items[1].key = isam::KeyString::From("BBB");
  // The page goes to key 1 and the key header below to key 2, so a replay has work in both trees.
  log.AddPage(1, 10, 9, 0, items);
  mkdb::KeyHeaderImage h;
  h.pageSize = mkdb::PageSize(30);
  h.pageSlots = 30;
  h.root = 1;
  h.firstFree = 0;
  h.duplicates = 1;
  log.AddKeyHeader(2, h);
  log.AddEnd();
  return log.Bytes();
}

// Each kind of damage is tried with and without a pending save log. The log would write into the
// files, so comparing their bytes afterwards also shows that the damage is found before any of it
// is replayed.
TEST_F(FileBlockTest, FailedOpensReportTheirCodeAndLeaveEveryFileAsItWas) {
  struct Case {
    const char* what;
    // Runs after the files and the log are written and changes them on disk. The single-byte
    // patches at offset 16 are enough for the key count, since only its low byte counts: 0x0b
    // makes 11, 0xff makes -1.
    std::function<void(FileBlockTest*)> damage;
    int16_t code;
  };
  const Case cases[] = {
      {"no data file", [](FileBlockTest* t) { std::filesystem::remove(t->File("fb.DAT")); }, isam::kFileNotFound},
      {"no index file", [](FileBlockTest* t) { std::filesystem::remove(t->File("fb.IX")); }, isam::kIndexDefective},
      {"index state 1", [](FileBlockTest* t) { t->Patch("fb.DAT", 20, "\x01"); }, isam::kIndexDefective},
      {"11 keys", [](FileBlockTest* t) { t->Patch("fb.DAT", 16, "\x0b"); }, isam::kTooManyKeys},
      {"key count -1", [](FileBlockTest* t) { t->Patch("fb.DAT", 16, "\xff"); }, isam::kTooManyKeys},
      {"page size 627", [](FileBlockTest* t) { t->Patch("fb.IX", 12, Le32(627)); }, isam::kPageSizeNotWhole},
      {"page size 2486", [](FileBlockTest* t) { t->Patch("fb.IX", 12, Le32(2486)); }, isam::kKeyLengthOutOfRange},
      {"key 2 page size 627",
       [](FileBlockTest* t) { t->Patch("fb.IX", t->layout_.index.HeaderOffset(2) + 12, Le32(627)); },
       isam::kPageSizeNotWhole},
      {"record length 0", [](FileBlockTest* t) { t->Patch("fb.DAT", 12, Le32(0)); }, isam::kDataHeaderDefective},
      {"more deleted than slots", [](FileBlockTest* t) { t->Patch("fb.DAT", 4, Le32(41)); },
       isam::kDataHeaderDefective},
      {"index cut inside key 2's header",
       [](FileBlockTest* t) { std::filesystem::resize_file(t->File("fb.IX"), t->layout_.index.HeaderOffset(2) + 10); },
       isam::kShortRead},
      {"data file cut inside the header", [](FileBlockTest* t) { std::filesystem::resize_file(t->File("fb.DAT"), 20); },
       isam::kShortRead},
  };
  for (const Case& c : cases) {
    for (bool withLog : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (withLog ? ", with a save log" : ""));
      // The round before may have removed, cut or patched a file, so each starts from an empty
      // set.
      for (const auto& [name, bytes] : Files()) std::filesystem::remove(File(name));
      WriteSmall();
      if (withLog) WriteDia(BusySaveLog());
      c.damage(this);
      // Taken after the damage, so a removed or shortened file has to stay that way too.
      auto before = Files();
      int handles = platform::DosOpenHandleCount();
      // A non-null start value: a failed open must leave the caller's reference as it was, and
      // with nullptr here a reference that was cleared would go unnoticed.
      isam::FileBlock sentinel;
      isam::FileBlock* fb = &sentinel;
      isam::OpenFileBlock(fb, "fb", false);
      EXPECT_FALSE(isam::IsamSuccess);
      EXPECT_EQ(isam::IsamError, c.code);
      EXPECT_EQ(fb, &sentinel);
      EXPECT_EQ(isam::Engine.openList, nullptr);
      EXPECT_EQ(platform::DosOpenHandleCount(), handles);
      EXPECT_EQ(Files(), before);
    }
  }
}

// A first open without faults counts the calls of each kind. Then the open is repeated once for
// each of these calls with that call failing, and afterwards no handle may be left, whether the
// open failed or got over the fault.
TEST_F(FileBlockTest, AFaultAtAnyFileCallOfTheOpenLeavesNothingOpen) {
  WriteSmall();
  WriteDia(BusySaveLog());
  const auto original = Files();
  // Needed before each round, because a successful open replays the log and deletes the DIA file,
  // and the close writes the data header.
  auto restore = [&] {
    for (const auto& [name, bytes] : Files()) std::filesystem::remove(File(name));
    for (const auto& [name, bytes] : original) {
      std::string error;
      ASSERT_TRUE(mkdb::WriteWholeFile(File(name), bytes, &error)) << error;
    }
  };

  FaultInjectingFileSystem fs;
  platform::SetHostFileSystem(&fs);
  isam::FileBlock* fb = nullptr;
  isam::OpenFileBlock(fb, "fb", false);
  ASSERT_TRUE(isam::IsamSuccess) << isam::IsamError;
  // Read before the close, so the counts cover the open alone and no round arms a fault that the
  // open can't reach.
  long calls[static_cast<int>(FileOp::kCount)];
  for (int op = 0; op < static_cast<int>(FileOp::kCount); ++op) calls[op] = fs.Calls(static_cast<FileOp>(op));
  isam::CloseFileBlock(fb);
  ASSERT_TRUE(isam::IsamSuccess);

  int failures = 0;
  for (int op = 0; op < static_cast<int>(FileOp::kCount); ++op) {
    for (long nth = 1; nth <= calls[op]; ++nth) {
      // -1 stands for a call that fails with an error, 1 for a transfer one byte short. The second
      // makes sense only for reads and writes and is skipped for the other calls.
      for (long shortBy : {-1L, 1L}) {
        auto kind = static_cast<FileOp>(op);
        if (shortBy >= 0 && kind != FileOp::kRead && kind != FileOp::kWrite) continue;
        SCOPED_TRACE("op " + std::to_string(op) + " call " + std::to_string(nth) + " short " + std::to_string(shortBy));
        fs.Disarm();
        restore();
        FaultInjectingFileSystem::Fault f;
        f.op = kind;
        f.nth = nth;
        if (shortBy >= 0) {
          f.shortBy = shortBy;
        } else {
          f.error = EACCES;
        }
        int handles = platform::DosOpenHandleCount();
        // nth is counted from here, so the count has to start again with each open; the check for
        // created files at the end of the round relies on it too.
        fs.ResetCounts();
        fs.Arm(f);
        isam::FileBlock sentinel;
        fb = &sentinel;
        isam::OpenFileBlock(fb, "fb", false);
        // Taken away before the close below, which has to succeed however the open went.
        fs.Disarm();
        if (isam::IsamSuccess) {
          // A fault the open can live with (a commit falls back to closing a
          // duplicate handle).
          isam::CloseFileBlock(fb);
          EXPECT_TRUE(isam::IsamSuccess) << isam::IsamError;
        } else {
          ++failures;
          EXPECT_NE(isam::IsamError, 0);
          EXPECT_EQ(fb, &sentinel);
          EXPECT_EQ(isam::Engine.openList, nullptr);
          // Nothing created, nothing deleted: the DIA file stays until an
          // open has succeeded.
          EXPECT_EQ(Names(Files()), Names(original));
          // The delete is failed with EACCES, and its error must reach the caller as the engine's
          // own code. The save log is still there then, as the comparison of names above has
          // shown.
          if (kind == FileOp::kDelete) {
            EXPECT_EQ(isam::IsamError, isam::kAccessDenied);
          }
        }
        EXPECT_EQ(platform::DosOpenHandleCount(), handles);
        EXPECT_EQ(fs.Calls(FileOp::kCreate), 0);
      }
    }
  }
  // If the engine didn't go through this file system, the counts would be 0 and the loops would
  // pass without testing anything.
  EXPECT_GT(failures, 10);
  // fs is a local object, so it must be taken out of use before the test ends.
  platform::SetHostFileSystem(nullptr);
}

TEST_F(FileBlockTest, ADataFileWithoutKeysOpensWithoutAnIndexFile) {
  WriteSmall(0);
  std::filesystem::remove(File("fb.IX"));
  isam::FileBlock* fb = nullptr;
  isam::OpenFileBlock(fb, "fb", false);
  ASSERT_TRUE(isam::IsamSuccess) << isam::IsamError;
  EXPECT_EQ(isam::UsedRecords(fb), SmallFileBlock::kRecords);
  // With no keys even key number 1 is out of range, and the call has to report that and not look
  // for an index.
  isam::ResetKeyPosition(fb, 1);
  EXPECT_EQ(isam::IsamError, isam::kBadKeyNumber);
  isam::CloseFileBlock(fb);
  EXPECT_TRUE(isam::IsamSuccess) << isam::IsamError;
  EXPECT_FALSE(std::filesystem::exists(File("fb.IX")));
}

TEST_F(FileBlockTest, SingleUserCloseWritesTheDataHeaderOnly) {
  WriteSmall();
  auto before = Files();
  isam::FileBlock* fb = nullptr;
  isam::OpenFileBlock(fb, "fb", false);
  ASSERT_TRUE(isam::IsamSuccess) << isam::IsamError;
  // Reading changes nothing, and neither does the open.
  isam::RecordRef ref = 0;
  // Reads one entry first, so that the comparison covers a fileblock in use and not just one that
  // was opened.
  isam::KeyString key;
  isam::ResetKeyPosition(fb, 1);
  isam::GetNextKey(fb, 1, ref, key);
  ASSERT_TRUE(isam::IsamSuccess) << isam::IsamError;
  EXPECT_EQ(Files(), before);
  isam::CloseFileBlock(fb);
  ASSERT_TRUE(isam::IsamSuccess) << isam::IsamError;
  EXPECT_EQ(fb, nullptr);
  auto after = Files();
  // The key count goes back as a 32-bit number: the garbage above its low
  // byte becomes 0. Every other byte of both files is as it was.
  std::string expect = before["fb.DAT"];
  // Offset 16 holds the key count. Only its three upper bytes can differ, as the count itself was
  // 2 before.
  expect.replace(16, 4, Le32(2));
  EXPECT_EQ(after["fb.DAT"], expect);
  EXPECT_EQ(after["fb.IX"], before["fb.IX"]);
  EXPECT_EQ(after.size(), before.size());
}

TEST_F(FileBlockTest, SingleUserOpenDeletesTheDiaFileItFindsAndReplaysWhatItMust) {
  const int32_t b = 1;  // slot size of two keys
  struct Case {
    const char* what;
    std::string dia;
    // Whether the open itself writes the data header. It shows in the file before any close: the
    // garbage above the key count's low byte is gone.
    bool headerWritten;
    long commits;  // data, index, DIA
  };
  const Case cases[] = {
      {"fresh", mkdb::FreshDiaBytes(0x41), false, 0},
      {"clean for single-user", mkdb::CleanDiaBytes(2, 0), false, 0},
      {"clean from network use", mkdb::CleanDiaBytes(2, 250, 0, 0xFF), true, 3},
      {"end record only", mkdb::SaveLogBuilder().AddEnd().Bytes(), true, 3},
      {"cut inside the first record word", std::string("\0\x07", 2), false, 1},
  };
  // Fixes the size of the clean file from network use: 3 bytes, then 251 slots of one byte for 250
  // stations, 254 in all.
  ASSERT_EQ(mkdb::CleanDiaBytes(2, 250).size(), 3u + 251 * b);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteSmall();
    auto before = Files();
    WriteDia(c.dia);
    FaultInjectingFileSystem fs;
    platform::SetHostFileSystem(&fs);
    isam::FileBlock* fb = nullptr;
    isam::OpenFileBlock(fb, "fb", false);
    // Read before the close, so that commits made by the close can't be counted as the open's.
    long commits = fs.Calls(FileOp::kCommit);
    // Put back before the first ASSERT, which could otherwise leave the test with the local object
    // still in use.
    platform::SetHostFileSystem(nullptr);
    ASSERT_TRUE(isam::IsamSuccess) << isam::IsamError;
    EXPECT_EQ(commits, c.commits);
    auto opened = Files();
    // The DIA file is gone in each case, whether or not there was something to replay.
    EXPECT_EQ(opened.count("fb.DIA"), 0u);
    std::string data = before["fb.DAT"];
    if (c.headerWritten) data.replace(16, 4, Le32(2));
    EXPECT_EQ(opened["fb.DAT"], data);
    EXPECT_EQ(opened["fb.IX"], before["fb.IX"]);
    isam::CloseFileBlock(fb);
    EXPECT_TRUE(isam::IsamSuccess) << isam::IsamError;
  }
}

TEST_F(FileBlockTest, TheReplayedLogIsWhatTheOpenFileblockReads) {
  WriteSmall();
  // A new root page for key 1 with two entries, and the header that makes
  // it the root: after the open the key holds exactly these.
  isam::PageRef root = layout_.index.Key(1).pageSlots + 1;
  std::vector<mkdb::PageItem> items(2);
  items[0].ref = 5;
  items[0].key = isam::KeyString::From("ALPHA");
  items[1].ref = 6;
  items[1].key = isam::KeyString::From("OMEGA");
  mkdb::KeyHeaderImage h;
  h.pageSize = mkdb::PageSize(10);
  // Must take in the new page, since the root below refers to it. The page size belongs to the
  // same key length, 10, that the page record is given.
  h.pageSlots = root;
  h.root = root;
  h.duplicates = 1;
  // The log carries the page before the header that makes it the root, and the end record closes
  // it.
  WriteDia(mkdb::SaveLogBuilder().AddPage(1, 10, root, 0, items).AddKeyHeader(1, h).AddEnd().Bytes());
  isam::FileBlock* fb = nullptr;
  isam::OpenFileBlock(fb, "fb", false);
  ASSERT_TRUE(isam::IsamSuccess) << isam::IsamError;
  std::vector<std::pair<isam::RecordRef, std::string>> seen;
  isam::ResetKeyPosition(fb, 1);
  for (;;) {
    isam::RecordRef ref = 0;
    isam::KeyString key;
    isam::GetNextKey(fb, 1, ref, key);
    if (!isam::IsamSuccess) break;
    seen.emplace_back(ref, std::string(key.View()));
  }
  // The loop stops at any failure; this tells the regular end of the index from a read error that
  // broke off the walk.
  EXPECT_EQ(isam::IsamError, isam::kEndOfIndex);
  EXPECT_EQ(seen, (std::vector<std::pair<isam::RecordRef, std::string>>{{5, "ALPHA"}, {6, "OMEGA"}}));
  isam::CloseFileBlock(fb);
}

// One test, because the steps build on each other: the engine is already running when it begins,
// is stopped halfway and started again at the end. Each call sets IsamSuccess and IsamError anew,
// so the checks have to stand directly after the call they are about.
TEST_F(FileBlockTest, EngineStartStopAndMisuse) {
  isam::FileBlock* fb = nullptr;
  // Started twice.
  isam::InitIsam(isam::kNetSingleUser);
  EXPECT_EQ(isam::IsamError, isam::kAlreadyStarted);
  EXPECT_FALSE(isam::IsamSuccess);
  // The query is itself an operation: it clears the error left by the second start, which the next
  // line checks.
  EXPECT_EQ(isam::IsamNetMode(), isam::kNetSingleUser);
  EXPECT_TRUE(isam::IsamSuccess);
  EXPECT_EQ(isam::SupportedNetModes(), 4);
  // Nothing open: close-all succeeds; a null reference fails.
  isam::CloseAllFileBlocks();
  EXPECT_TRUE(isam::IsamSuccess);
  isam::CloseFileBlock(fb);
  EXPECT_EQ(isam::IsamError, isam::kBadFileBlock);
  // A shared open while the engine runs single-user is refused and touches
  // nothing.
  WriteSmall();
  WriteDia(mkdb::FreshDiaBytes());
  auto before = Files();
  isam::OpenFileBlock(fb, "fb", true);
  EXPECT_EQ(isam::IsamError, isam::kNetModeUnavailable);
  EXPECT_EQ(fb, nullptr);
  EXPECT_EQ(Files(), before);
  // Closing twice: the second call finds the null reference.
  isam::OpenFileBlock(fb, "fb", false);
  ASSERT_TRUE(isam::IsamSuccess) << isam::IsamError;
  // Closing sets fb to nullptr but can't reach this second pointer, which then refers to a
  // fileblock that is no longer open.
  isam::FileBlock* copy = fb;
  isam::CloseFileBlock(fb);
  EXPECT_TRUE(isam::IsamSuccess);
  EXPECT_EQ(fb, nullptr);
  isam::CloseFileBlock(fb);
  EXPECT_EQ(isam::IsamError, isam::kBadFileBlock);
  // A stale copy of the reference is refused without being followed.
  EXPECT_EQ(isam::UsedRecords(copy), 0);
  EXPECT_EQ(isam::IsamError, isam::kBadFileBlock);

  isam::ExitIsam();
  EXPECT_TRUE(isam::IsamSuccess);
  // Stopped: every operation fails with 10455 and does nothing.
  isam::OpenFileBlock(fb, "fb", false);
  EXPECT_EQ(isam::IsamError, isam::kNotStarted);
  EXPECT_EQ(fb, nullptr);
  isam::CloseAllFileBlocks();
  EXPECT_EQ(isam::IsamError, isam::kNotStarted);
  // The value is the same as while the engine was running, so only the error tells a caller that
  // it is stopped.
  EXPECT_EQ(isam::IsamNetMode(), isam::kNetSingleUser);
  EXPECT_EQ(isam::IsamError, isam::kNotStarted);
  EXPECT_FALSE(isam::NoNetSupport());
  EXPECT_EQ(isam::IsamError, isam::kNotStarted);
  isam::ExitIsam();
  EXPECT_EQ(isam::IsamError, isam::kNotStarted);
  // Modes this engine does not offer leave it stopped.
  for (isam::NetMode mode : {isam::NetMode{1}, isam::NetMode{7}}) {
    isam::InitIsam(mode);
    EXPECT_EQ(isam::IsamError, isam::kNetModeUnavailable);
    EXPECT_FALSE(isam::Engine.Started);
  }
  // And it starts again after a stop.
  isam::InitIsam(isam::kNetSingleUser);
  EXPECT_TRUE(isam::IsamSuccess);
}

TEST_F(FileBlockTest, CloseAllClosesEveryFileblockAndWritesTheirHeaders) {
  WriteSmall();
  std::filesystem::copy_file(File("fb.DAT"), File("two.DAT"));
  std::filesystem::copy_file(File("fb.IX"), File("two.IX"));
  int handles = platform::DosOpenHandleCount();
  isam::FileBlock* one = nullptr;
  isam::FileBlock* two = nullptr;
  isam::OpenFileBlock(one, "fb", false);
  isam::OpenFileBlock(two, "two", false);
  ASSERT_TRUE(isam::IsamSuccess) << isam::IsamError;
  // Two handles for each fileblock, the data file and the index file.
  EXPECT_EQ(platform::DosOpenHandleCount(), handles + 4);
  isam::CloseAllFileBlocks();
  EXPECT_TRUE(isam::IsamSuccess) << isam::IsamError;
  EXPECT_EQ(isam::Engine.openList, nullptr);
  EXPECT_EQ(platform::DosOpenHandleCount(), handles);
  // Four clean bytes for the key count prove that the header of each was written, as in a single
  // close.
  for (const char* name : {"fb.DAT", "two.DAT"}) EXPECT_EQ(testing::ReadWholeFile(File(name)).substr(16, 4), Le32(2));
}

TEST_F(FileBlockTest, TheExitProcedureClosesWhatTheProgramLeftOpen) {
  WriteSmall();
  WriteDia(mkdb::FreshDiaBytes());
  std::string before = testing::ReadWholeFile(File("fb.DAT"));
  // The open happens in a child process because the exit procedure can be watched only by really
  // ending a process. The child makes no test checks, as their failures would not reach the
  // parent; its exit status carries the result.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    isam::FileBlock* fb = nullptr;
    isam::OpenFileBlock(fb, "fb", false);
    // Ends without CloseFileBlock or ExitIsam.
    std::exit(isam::IsamSuccess ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::string after = testing::ReadWholeFile(File("fb.DAT"));
  // The header was written although nobody closed the fileblock: the key count is clean and the
  // rest of the data file is unchanged.
  before.replace(16, 4, Le32(2));
  EXPECT_EQ(after, before);
  EXPECT_FALSE(std::filesystem::exists(File("fb.DIA")));
}

TEST_F(FileBlockTest, AReadOnlyOpenReportsTheDiaFileAndWritesNothing) {
  WriteSmall();
  struct Case {
    const char* what;
    bool present;
    std::string dia;
    isam::DiaFound found;
  };
  const Case cases[] = {
      {"none", false, "", isam::DiaFound::kNone},
      {"fresh", true, mkdb::FreshDiaBytes(), isam::DiaFound::kFresh},
      {"clean", true, mkdb::CleanDiaBytes(2, 0), isam::DiaFound::kClean},
      {"save log", true, BusySaveLog(), isam::DiaFound::kNeedsReplay},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(File("fb.DIA"));
    if (c.present) WriteDia(c.dia);
    auto before = Files();
    isam::FileBlock* fb = nullptr;
    // Starts with a value that no case expects, so an open that doesn't fill it in fails the
    // comparison.
    isam::DiaFound found = isam::DiaFound::kUnreadable;
    isam::OpenFileBlockReadOnly(fb, "fb", &found);
    ASSERT_TRUE(isam::IsamSuccess) << isam::IsamError;
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(isam::UsedRecords(fb), SmallFileBlock::kRecords);
    isam::RecordRef ref = 0;
    isam::KeyString key;
    isam::ResetKeyPosition(fb, 2);
    // After a reset, a step backwards has to work as well; with a save log pending it reads the
    // index as it stands in the file, since nothing is replayed.
    isam::GetPreviousKey(fb, 2, ref, key);
    EXPECT_TRUE(isam::IsamSuccess) << isam::IsamError;
    isam::CloseFileBlock(fb);
    EXPECT_TRUE(isam::IsamSuccess) << isam::IsamError;
    // Compared after the close, so that it too is seen to write nothing: unlike a normal close it
    // leaves the garbage in the key count, and the DIA file stays with its contents.
    EXPECT_EQ(Files(), before);
  }
}

}  // namespace
}  // namespace qelmarn
