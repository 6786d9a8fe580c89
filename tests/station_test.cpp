// qelmarn-station, the peer station of the multi-station tests, run as its
// own process on writer-made fileblocks. Its locks are checked from here with
// F_OFD_GETLK on an open of our own (another process's lock shows as a
// conflict); its changes are read back through the files' bytes and through
// qelmarn-dump.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/tempdir.h"
#include "support/tmux_session.h"
#include "testkit/mkdb/catalogue.h"
#include "testkit/mkdb/dia.h"
#include "testkit/mkdb/writer.h"

namespace qelmarn {
namespace {

using mkdb::CatalogueEntry;

const std::string kStation = QELMARN_BUILD_DIR "/qelmarn-station";
const std::string kDump = QELMARN_BUILD_DIR "/qelmarn-dump";
constexpr int32_t kRecLen = 200;

using Result = testing::ToolRun;

// A station held running: its standard output and error apart.
const testing::ChildOutput kErrorsApart{"", true, ""};

// Runs to their end (an empty standard input).
Result RunStation(std::vector<std::string> args) {
  args.insert(args.begin(), kStation);
  return testing::RunToEnd(args);
}

Result RunDump(std::vector<std::string> args) {
  args.insert(args.begin(), kDump);
  return testing::RunToEnd(args);
}

Result RunCheck(const std::string& base) { return testing::RunToEnd({QELMARN_BUILD_DIR "/qelmarn-check", base}); }

// Whether the child has ended (its exit status is left for Finish).
bool Ended(const testing::ChildProcess& c) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(c.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
}

// Is [start, start + len) of the file locked by any other open of it?
bool LockedElsewhere(const std::string& path, int64_t start, int64_t len) {
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
  EXPECT_EQ(fcntl(fd, F_OFD_GETLK, &fl), 0);
  close(fd);
  return fl.l_type != F_UNLCK;
}

// A lock this test holds, as another station would.
class HeldLock {
 public:
  HeldLock(const std::string& path, int64_t start, int64_t len) : start_(start), len_(len) {
    fd_ = open(path.c_str(), O_RDWR | O_CLOEXEC);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = len;
    EXPECT_EQ(fcntl(fd_, F_OFD_SETLK, &fl), 0) << std::strerror(errno);
  }
  ~HeldLock() { Release(); }
  void Release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  int64_t start_, len_;
};

CatalogueEntry Entry(uint16_t area, const std::string& name, const std::string& uploader) {
  CatalogueEntry e;
  e.area = area;
  e.name = name;
  e.size = 1000 + area;
  e.fileDate = 40000;
  e.uploader = uploader;
  e.description = "about " + name;
  return e;
}

std::string WriteTsv(const testing::TempDir& dir, const std::string& name,
                     const std::vector<CatalogueEntry>& entries) {
  std::string text;
  for (const CatalogueEntry& e : entries)
    text += std::to_string(e.area) + "\t" + e.name + "\t" + std::to_string(e.size) + "\t" +
            mkdb::CatalogueDateText(e.fileDate) + "\t\t" + e.uploader + "\t0\t0\t\t" +
            e.description + "\n";
  dir.Write(name, text);
  return dir.File(name);
}

ino_t Inode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0);
  return st.st_ino;
}

// The slot lines of --print-area, by station.
std::map<int, std::string> SlotLines(const std::string& out) {
  std::map<int, std::string> slots;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    int s = 0;
    char hex[16] = {};
    if (std::sscanf(line.c_str(), "slot %d: %15[0-9a-f ]", &s, hex) == 2) slots[s] = hex;
  }
  return slots;
}

class StationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base = dir.File("allfiles");
    dat = base + ".DAT";
    ix = base + ".IX";
    dia = base + ".DIA";
    entries = {Entry(3, "ALPHA.ZIP", "Ann Smith"), Entry(1, "BRAVO.ARJ", "Bob Jones"),
               Entry(2, "CHARLIE.LZH", "Cy Young"), Entry(1, "DELTA.ZIP", "Dee Dee")};
    WriteBlock(entries);
    dir.Write("allfiles.DIA", mkdb::CleanDiaBytes(4));
  }
  void WriteBlock(const std::vector<CatalogueEntry>& e) {
    mkdb::AllfilesOptions opts;
    opts.recordLength = kRecLen;
    std::string error;
    ASSERT_TRUE(mkdb::WriteAllfiles(base, opts, e, nullptr, &error)) << error;
  }
  // "area:name" of every entry of a key, read by a single-user open of the
  // engine (which deletes the DIA file: it is put back).
  std::vector<std::string> Names(const std::string& key = "1") {
    std::string keep = dir.Read("allfiles.DIA");
    Result r = RunDump({"--mode", "D", "--key", key, base});
    dir.Write("allfiles.DIA", keep);
    EXPECT_EQ(r.exit, 0) << r.err;
    std::vector<std::string> names;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
      std::vector<std::string> f;
      std::istringstream fields(line);
      std::string one;
      while (std::getline(fields, one, '\t')) f.push_back(one);
      if (f.size() >= 5) names.push_back(f[3] + ":" + f[4]);
    }
    return names;
  }

  std::string Counts() {
    std::string keep = dir.Read("allfiles.DIA");
    Result r = RunDump({"--mode", "D", "--counts", base});
    dir.Write("allfiles.DIA", keep);
    EXPECT_EQ(r.exit, 0) << r.err;
    return r.out;
  }

  testing::TempDir dir;
  std::string base, dat, ix, dia;
  std::vector<CatalogueEntry> entries;
};

TEST_F(StationTest, HoldsTheLocksItIsAskedForUntilStopped) {
  testing::ChildProcess c({kStation, "--station", "7", "--open-lock", "--read-lock", "--lock-record", "3", base}, kErrorsApart);
  ASSERT_TRUE(c.WaitForLine("ready")) << c.Errors();
  EXPECT_EQ(c.Output(), "station 7\nready\n");
  struct Range {
    std::string file;
    int64_t start, len;
    bool locked;
  } ranges[] = {
      {dia, mkdb::StationNumberByte(7), 1, true},  {dia, mkdb::StationNumberByte(6), 1, false},
      {dia, mkdb::StationNumberByte(8), 1, false}, {dia, mkdb::kOpenLockByte, 1, true},
      {dia, 3 + 7, 1, true},                 {dia, 3 + 6, 1, false},
      {dia, 3 + 8, 1, false},                {dat, 3 * kRecLen, 4, true},
      {dat, 3 * kRecLen - 1, 1, false},      {dat, 3 * kRecLen + 4, 1, false},
  };
  for (const Range& r : ranges)
    EXPECT_EQ(LockedElsewhere(r.file, r.start, r.len), r.locked) << r.file << " at " << r.start;
  // The line "stop" ends the hold while the input is still open.
  c.Write("stop\n");
  EXPECT_TRUE(testing::WaitUntil([&] { return Ended(c); })) << c.Errors();
  EXPECT_EQ(c.Finish(), 0) << c.Errors();
  for (const Range& r : ranges) EXPECT_FALSE(LockedElsewhere(r.file, r.start, r.len)) << r.start;
}

TEST_F(StationTest, HoldsForTheGivenTimeAndEndsOnSignals) {
  {
    testing::ChildProcess c({kStation, "--all-slots", "--hold", "1.5", base}, kErrorsApart);
    ASSERT_TRUE(c.WaitForLine("ready")) << c.Errors();
    EXPECT_TRUE(LockedElsewhere(dia, 3 + 1, 250));
    EXPECT_FALSE(LockedElsewhere(dia, 3, 1));
    EXPECT_FALSE(LockedElsewhere(dia, 3 + 251, 1));
    EXPECT_EQ(c.Finish(), 0) << c.Errors();
    EXPECT_FALSE(LockedElsewhere(dia, 3 + 1, 250));
  }
  for (int sig : {SIGTERM, SIGKILL}) {
    testing::ChildProcess c({kStation, "--station", "12", "--read-lock", "--lock-record", "1", base}, kErrorsApart);
    ASSERT_TRUE(c.WaitForLine("ready")) << c.Errors();
    ASSERT_TRUE(LockedElsewhere(dat, kRecLen, 4));
    // The signal ends it with its input still open.
    kill(c.pid(), sig);
    EXPECT_TRUE(testing::WaitUntil([&] { return Ended(c); })) << sig;
    const int exit = c.Finish();
    if (sig == SIGTERM) {
      EXPECT_EQ(exit, 0);
    } else {
      EXPECT_EQ(c.EndSignal(), SIGKILL);
    }
    EXPECT_FALSE(LockedElsewhere(dat, kRecLen, 4)) << sig;
    EXPECT_FALSE(LockedElsewhere(dia, 3 + 12, 1)) << sig;
    EXPECT_FALSE(LockedElsewhere(dia, mkdb::StationNumberByte(12), 1)) << sig;
  }
  // The end of stdin ends a hold without --hold.
  testing::ChildProcess c({kStation, "--station", "2", base}, kErrorsApart);
  ASSERT_TRUE(c.WaitForLine("ready")) << c.Errors();
  EXPECT_TRUE(LockedElsewhere(dia, mkdb::StationNumberByte(2), 1));
  c.CloseInput();
  EXPECT_EQ(c.Finish(), 0);
}

TEST_F(StationTest, StationNumbers) {
  {
    // Every number but 100 taken: the free one is found.
    std::vector<std::unique_ptr<HeldLock>> held;
    for (uint16_t s = 1; s <= 250; ++s)
      if (s != 100) held.push_back(std::make_unique<HeldLock>(dia, mkdb::StationNumberByte(s), 1));
    Result r = RunStation({"--hold", "0", base});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out, "station 100\nready\n");
    held.push_back(std::make_unique<HeldLock>(dia, mkdb::StationNumberByte(100), 1));
    r = RunStation({"--hold", "0", base});
    EXPECT_EQ(r.exit, 3);
    EXPECT_NE(r.err.find("no free station number"), std::string::npos) << r.err;
  }
  {
    HeldLock five(dia, mkdb::StationNumberByte(5), 1);
    Result r = RunStation({"--station", "5", base});
    EXPECT_EQ(r.exit, 3);
    EXPECT_NE(r.err.find("taken"), std::string::npos) << r.err;

    testing::ChildProcess all({kStation, "--all-numbers", base}, kErrorsApart);
    ASSERT_TRUE(all.WaitForLine("ready")) << all.Errors();
    EXPECT_EQ(all.Output(), "station 1\nnumbers 249\nready\n");
    for (uint16_t s = 1; s <= 250; ++s) {
      if (s == 5) continue;
      EXPECT_TRUE(LockedElsewhere(dia, mkdb::StationNumberByte(s), 1)) << s;
    }
  }
}

TEST_F(StationTest, RefusedLocksExitWith3) {
  struct Case {
    int64_t start, len;
    bool onData;
    std::vector<std::string> args;
  } cases[] = {
      {4 * kRecLen, 4, true, {"--lock-record", "4"}},
      {mkdb::kOpenLockByte, 1, false, {"--open-lock", "--lock-wait", "100"}},
      {3 + 9, 1, false, {"--station", "9", "--read-lock"}},
      {3 + 200, 1, false, {"--all-slots"}},
      {3 + 20, 1, false, {"--station", "2", "--set-bits", "1", "--lock-wait", "200"}},
      {3 + 20, 1, false, {"--set-bits-of", "20", "1", "--lock-wait", "0"}},
      {3 + 20, 1, false, {"--station", "2", "--rewrite-random", "5", "--lock-wait", "200"}},
  };
  std::string diaBefore = dir.Read("allfiles.DIA"), datBefore = dir.Read("allfiles.DAT");
  for (const Case& c : cases) {
    HeldLock held(c.onData ? dat : dia, c.start, c.len);
    std::vector<std::string> args = c.args;
    args.push_back(base);
    Result r = RunStation(args);
    EXPECT_EQ(r.exit, 3) << args[0] << ": " << r.err;
    EXPECT_FALSE(r.err.empty()) << args[0];
    EXPECT_EQ(r.out.find("ready"), std::string::npos) << args[0];
  }
  EXPECT_EQ(dir.Read("allfiles.DIA"), diaBefore);
  EXPECT_EQ(dir.Read("allfiles.DAT"), datBefore);
}

// A reader holds its slot: the change has begun (the station has its
// number) but sets nothing and does not end while the reader holds; once it
// lets go, the change is made.
TEST_F(StationTest, ChangeWaitsForAReaderToLetGo) {
  HeldLock reader(dia, 3 + 30, 1);
  testing::ChildProcess change({kStation, "--station", "2", "--set-bits", "3", "--lock-wait", "60000", base},
                               kErrorsApart);
  ASSERT_TRUE(testing::WaitUntil([&] { return LockedElsewhere(dia, mkdb::StationNumberByte(2), 1); }))
      << "the station did not claim its number";
  EXPECT_EQ(RunStation({"--print-area", base}).out, "length 254\nword 2000\nstate clean\n");  // no bit set
  EXPECT_FALSE(Ended(change));
  reader.Release();
  EXPECT_EQ(change.Finish(), 0) << change.Errors();
  EXPECT_EQ(SlotLines(RunStation({"--print-area", base}).out)[30], "08");
}

TEST_F(StationTest, PrintAreaAndSetBitsIntoOtherSlots) {
  Result r = RunStation({"--print-area", base});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "length 254\nword 2000\nstate clean\n");  // claims no number either

  std::string error;
  ASSERT_TRUE(mkdb::PatchFile(dia, 3 + 9, "\x10", &error)) << error;
  ASSERT_EQ(RunStation({"--station", "3", "--set-bits", "0,2", base}).exit, 0);
  std::map<int, std::string> slots = SlotLines(RunStation({"--print-area", base}).out);
  EXPECT_EQ(slots.size(), 249u);
  EXPECT_EQ(slots.count(3), 0u);
  EXPECT_EQ(slots[9], "15");
  EXPECT_EQ(slots[1], "05");
  EXPECT_EQ(slots[250], "05");

  ASSERT_EQ(RunStation({"--station", "3", "--set-bits-of", "9", "5", base}).exit, 0);
  slots = SlotLines(RunStation({"--print-area", base}).out);
  EXPECT_EQ(slots[9], "35");
  EXPECT_EQ(slots[10], "05");
  EXPECT_EQ(dir.Read("allfiles.DIA").size(), 254u);

  // Bit 8 does not fit a 1-byte slot.
  EXPECT_EQ(RunStation({"--set-bits", "8", base}).exit, 2);
}

TEST_F(StationTest, RewriteMarksWhatChangedAndIsReadBack) {
  ino_t datInode = Inode(dat), ixInode = Inode(ix);
  // Only the area of one record: the header, key 1 (name), key 3 (date) and
  // key 4 (uploader) stay byte for byte as they were.
  std::vector<CatalogueEntry> moved = entries;
  moved[1].area = 9;
  Result r = RunStation({"--station", "4", "--rewrite-tsv", WriteTsv(dir, "moved.tsv", moved), base});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "station 4\nmarked 2,5\n");
  std::map<int, std::string> slots = SlotLines(RunStation({"--print-area", base}).out);
  EXPECT_EQ(slots.size(), 249u);
  EXPECT_EQ(slots.count(4), 0u);
  EXPECT_EQ(slots[1], "24");

  std::vector<CatalogueEntry> grown = moved;
  grown.push_back(Entry(2, "ECHO.ZIP", "Eve Echo"));
  r = RunStation({"--station", "4", "--rewrite-tsv", WriteTsv(dir, "grown.tsv", grown), base});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "station 4\nmarked 0,1,2,3,4,5\n");
  EXPECT_EQ(SlotLines(RunStation({"--print-area", base}).out)[250], "3f");

  EXPECT_EQ(Inode(dat), datInode);
  EXPECT_EQ(Inode(ix), ixInode);
  EXPECT_EQ(Names("1"), (std::vector<std::string>{"3:ALPHA.ZIP", "9:BRAVO.ARJ", "2:CHARLIE.LZH",
                                                  "1:DELTA.ZIP", "2:ECHO.ZIP"}));
  EXPECT_EQ(Names("2"), (std::vector<std::string>{"1:DELTA.ZIP", "2:CHARLIE.LZH", "2:ECHO.ZIP",
                                                  "3:ALPHA.ZIP", "9:BRAVO.ARJ"}));
}

TEST_F(StationTest, DeleteByNameAndAddRandom) {
  Result r = RunStation({"--delete-name", "charlie.lzh", base});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.out.find("marked 0,1,2,3,4,5\n"), std::string::npos);
  EXPECT_EQ(Names(), (std::vector<std::string>{"3:ALPHA.ZIP", "1:BRAVO.ARJ", "1:DELTA.ZIP"}));
  EXPECT_EQ(Counts(), "3\t1\n");
  std::string d = dir.Read("allfiles.DAT");
  EXPECT_EQ(isam::Get32(reinterpret_cast<const uint8_t*>(d.data())), 3);  // head of the chain

  // The deleted slot stays deleted when records are added after it.
  ASSERT_EQ(RunStation({"--add-random", "2", "--seed", "7", "--items-per-page", "2", base}).exit, 0);
  EXPECT_EQ(Counts(), "5\t1\n");
  std::vector<std::string> names = Names();
  EXPECT_EQ(names.size(), 5u);
  EXPECT_EQ(std::count(names.begin(), names.end(), "2:CHARLIE.LZH"), 0);

  // An unknown name changes nothing.
  std::string datBefore = dir.Read("allfiles.DAT"), diaBefore = dir.Read("allfiles.DIA");
  r = RunStation({"--delete-name", "NOSUCH.ZIP", base});
  EXPECT_EQ(r.exit, 1);
  EXPECT_NE(r.err.find("NOSUCH.ZIP"), std::string::npos);
  EXPECT_EQ(dir.Read("allfiles.DAT"), datBefore);
  EXPECT_EQ(dir.Read("allfiles.DIA"), diaBefore);
}

TEST_F(StationTest, SaveLogs) {
  // A change logged as a program that stopped right after writing its log:
  // the new records are in their slots, but the header and the index are
  // still the old ones; the log holds the new ones, complete.
  const std::string ixBefore = dir.Read("allfiles.IX"), datBefore = dir.Read("allfiles.DAT");
  Result r = RunStation({"--add-random", "2", "--seed", "5", "--save-log", "log-only", base});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(dir.Read("allfiles.IX"), ixBefore);
  std::string datNow = dir.Read("allfiles.DAT");
  EXPECT_EQ(datNow.substr(0, 21), datBefore.substr(0, 21));
  EXPECT_EQ(datNow.size(), datBefore.size() + 2 * kRecLen);
  r = RunStation({"--print-area", base});
  EXPECT_NE(r.out.find("word 1000\nstate needs replay\n"), std::string::npos) << r.out;
  EXPECT_EQ(SlotLines(r.out).size(), 0u);
  std::string log = dir.Read("allfiles.DIA");
  EXPECT_EQ(log.substr(log.size() - 2), "\xD0\x07");  // the end record
  // A single-user open replays it; the fileblock is sound.
  Result dump = RunDump({"--mode", "D", "--counts", base});
  ASSERT_EQ(dump.exit, 0) << dump.err;
  EXPECT_EQ(dump.out, "6\t0\n");
  EXPECT_FALSE(dir.Exists("allfiles.DIA"));
  EXPECT_EQ(RunCheck(base).out, "ok\n");

  // A delete logged, then written into the files, and the log left as by a
  // program stopped before it reset it: the replay writes the same again.
  dir.Write("allfiles.DIA", mkdb::CleanDiaBytes(4));
  r = RunStation({"--delete-name", "BRAVO.ARJ", "--save-log", "index", base});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(dir.Read("allfiles.IX"), ixBefore);
  EXPECT_EQ(isam::Get32(reinterpret_cast<const uint8_t*>(dir.Read("allfiles.DAT").data()) + 4), 1);
  log = dir.Read("allfiles.DIA");
  EXPECT_EQ(log.substr(1, 2), "\xE8\x03");  // the data header's record first
  dump = RunDump({"--mode", "D", base});
  ASSERT_EQ(dump.exit, 0) << dump.err;
  EXPECT_EQ(dump.out.find("BRAVO.ARJ"), std::string::npos);
  EXPECT_NE(dump.out.find("DELTA.ZIP"), std::string::npos);
  EXPECT_FALSE(dir.Exists("allfiles.DIA"));
  EXPECT_EQ(RunDump({"--mode", "D", "--counts", base}).out, "5\t1\n");
  EXPECT_EQ(RunCheck(base).out, "ok\n");

  // The same delete cut short before its end record: it never reached the
  // files, and the replay discards it.
  dir.Write("allfiles.DIA", mkdb::CleanDiaBytes(4));
  const std::string ixNow = dir.Read("allfiles.IX");
  datNow = dir.Read("allfiles.DAT");
  r = RunStation({"--delete-name", "DELTA.ZIP", "--save-log", "cut", base});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(dir.Read("allfiles.IX"), ixNow);
  EXPECT_EQ(dir.Read("allfiles.DAT"), datNow);
  EXPECT_NE(RunCheck(base).out.find("unfinished, would be discarded"), std::string::npos);
  EXPECT_EQ(RunDump({"--mode", "D", "--counts", base}).out, "5\t1\n");
  EXPECT_FALSE(dir.Exists("allfiles.DIA"));
  EXPECT_EQ(dir.Read("allfiles.IX"), ixNow);
  EXPECT_EQ(dir.Read("allfiles.DAT").substr(21), datNow.substr(21));
  EXPECT_EQ(RunCheck(base).out, "ok\n");

  // Logs of the current headers: sound, cut short (still replayed), or with
  // an unknown record word (refused, the log stays).
  struct Case {
    const char* kind;
    int dumpCode;
    bool diaLeft;
  } cases[] = {{"headers", 0, false}, {"cut", 0, false}, {"bad", 1, true}};
  const std::string counts = "5\t1\n";
  for (const Case& c : cases) {
    dir.Write("allfiles.DIA", mkdb::CleanDiaBytes(4));
    ASSERT_EQ(RunStation({"--save-log", c.kind, base}).exit, 0) << c.kind;
    std::string logged = dir.Read("allfiles.DIA");
    EXPECT_EQ(logged.substr(1, 2), "\xE8\x03") << c.kind;  // a header record first
    dump = RunDump({"--mode", "D", "--counts", base});
    EXPECT_EQ(dump.exit, c.dumpCode) << c.kind << dump.err;
    if (c.dumpCode == 0) {
      EXPECT_EQ(dump.out, counts) << c.kind;
    }
    EXPECT_EQ(dir.Exists("allfiles.DIA"), c.diaLeft) << c.kind;
    if (c.diaLeft) {
      EXPECT_EQ(dir.Read("allfiles.DIA"), logged) << c.kind;
    }
  }

  dir.Write("allfiles.DIA", mkdb::CleanDiaBytes(4));
  ASSERT_EQ(RunStation({"--save-log", "end-only", base}).exit, 0);
  EXPECT_EQ(dir.Read("allfiles.DIA"), std::string("\0\xD0\x07", 3));
  // A change while a log is pending is refused.
  r = RunStation({"--add-random", "1", base});
  EXPECT_EQ(r.exit, 1);
  EXPECT_NE(r.err.find("needs replay"), std::string::npos) << r.err;
}

// Whether the station process has the file open (a link in /proc/PID/fd to
// it). Until the child has become the station, its descriptors are the
// test's own.
bool HasOpen(pid_t pid, const std::string& path) {
  std::error_code ec;
  const std::filesystem::path want = std::filesystem::canonical(path, ec);
  if (ec) return false;
  const std::string proc = "/proc/" + std::to_string(pid);
  if (std::filesystem::read_symlink(proc + "/exe", ec) != std::filesystem::canonical(kStation) || ec) return false;
  for (const auto& e : std::filesystem::directory_iterator(proc + "/fd", ec)) {
    std::error_code linkError;
    const std::filesystem::path target = std::filesystem::read_symlink(e.path(), linkError);
    if (!linkError && target == want) return true;
  }
  return false;
}

// Another station is in the middle of a change: it holds the open lock with
// every other slot, and the data file is cut inside its header for the
// moment. A station started now waits for its open lock before it reads
// anything; once the change is over it works on the finished files.
TEST_F(StationTest, AStationReadsTheFileblockUnderItsLocks) {
  const std::string datDone = dir.Read("allfiles.DAT");
  auto other = std::make_unique<HeldLock>(dia, 3, 251);  // slot 0 with the open lock, and slots 1..250
  dir.Write("allfiles.DAT", datDone.substr(0, 10));
  testing::ChildProcess station({kStation, "--add-random", "1", "--lock-wait", "60000", base}, kErrorsApart);
  // The station reads the data header only after its DIA file is open (and
  // its open lock taken): once it holds the DIA file, it has read nothing.
  ASSERT_TRUE(testing::WaitUntil([&] { return HasOpen(station.pid(), dia); }, 30000))
      << "the station did not get as far as its DIA file";
  dir.Write("allfiles.DAT", datDone);
  other.reset();
  EXPECT_EQ(station.Finish(), 0) << station.Errors();
  EXPECT_NE(station.Output().find("marked 0,1,2,3,4,5\n"), std::string::npos) << station.Output();
  EXPECT_EQ(Counts(), "5\t0\n");
}

// A single-user dump beside a running station is refused and changes
// nothing; the station keeps its DIA file and its locks.
TEST_F(StationTest, ASingleUserDumpBesideAStationIsRefused) {
  testing::ChildProcess station({kStation, "--station", "12", base}, kErrorsApart);
  ASSERT_TRUE(station.WaitForLine("ready")) << station.Errors();
  std::string diaBefore = dir.Read("allfiles.DIA"), datBefore = dir.Read("allfiles.DAT");
  Result r = RunDump({"--mode", "D", base});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("IsamError 10357: in use by network stations; use /M"), std::string::npos) << r.err;
  EXPECT_EQ(dir.Read("allfiles.DIA"), diaBefore);
  EXPECT_EQ(dir.Read("allfiles.DAT"), datBefore);
  EXPECT_TRUE(LockedElsewhere(dia, mkdb::StationNumberByte(12), 1));
  // A network dump beside it is what the operator should use.
  EXPECT_EQ(RunDump({"--mode", "M", "--counts", base}).out, "4\t0\n");
  station.CloseInput();
  EXPECT_EQ(station.Finish(), 0);
  // With the station gone, the single-user dump opens, and leaves the DIA
  // file as it was: a reader writes nothing.
  const std::string diaLeft = dir.Read("allfiles.DIA");
  r = RunDump({"--mode", "D", "--counts", base});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "4\t0\n");
  ASSERT_TRUE(dir.Exists("allfiles.DIA"));
  EXPECT_EQ(dir.Read("allfiles.DIA"), diaLeft);
}

TEST_F(StationTest, PrepareMakesAFreshDiaFileClean) {
  std::remove(dia.c_str());
  EXPECT_EQ(RunStation({"--station", "4", "--print-area", base}).exit, 1);  // no DIA file
  Result r = RunStation({"--station", "4", "--prepare", base});
  ASSERT_EQ(r.exit, 0) << r.err;
  std::string b = dir.Read("allfiles.DIA");
  ASSERT_EQ(b.size(), 254u);
  EXPECT_EQ(b.substr(1, 2), "\xD0\x07");
  for (int s = 1; s <= 250; ++s)
    EXPECT_EQ(static_cast<uint8_t>(b[static_cast<size_t>(3 + s)]), s == 4 ? 0 : 0xFF) << s;
  // A pending log is left to a station that can replay it.
  std::string error;
  ASSERT_TRUE(mkdb::SaveLogBuilder().AddWord(1000).AddBytes(std::string(32, '\0')).WriteTo(dia, &error));
  EXPECT_EQ(RunStation({"--prepare", base}).exit, 1);
}

TEST_F(StationTest, BadUsageExitsWith2) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--station", "0", base},
      {"--station", "251", base},
      {"--station", "3", "--all-numbers", base},
      {"--hold", "-1", base},
      {"--set-bits", "a,b", base},
      {"--rewrite-random", "3", "--delete-name", "X", base},
      {"--save-log", "index", base},
      {"--save-log", "log-only", base},
      {"--save-log", "sideways", base},
      {"--rewrite-random", "3", "--save-log", "index", base},
      {"--add-random", "3", "--save-log", "headers", base},
      {"--reclen", "300", base},
      {"--bogus", base},
      {base, base},
  };
  for (const auto& args : cases) {
    Result r = RunStation(args);
    EXPECT_EQ(r.exit, 2) << (args.empty() ? "" : args[0]);
  }
  Result help = RunStation({"--help"});
  EXPECT_EQ(help.exit, 0);
  EXPECT_NE(help.out.find("ready"), std::string::npos);
}

}  // namespace
}  // namespace qelmarn
