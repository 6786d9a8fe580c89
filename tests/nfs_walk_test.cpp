// Walks over a fileblock on the file server, as the tools make them from a
// station machine: the key pages read ahead, the records of a batch read
// together (under their record locks or plainly under the read lock), and
// what they deliver held against the dump made on the server machine's own
// disk. The fileblock is large enough for many key pages and batches. A
// native station on the server machine changes the catalogue between two
// batches, after the walk has read key pages ahead: the walk goes on in the
// catalogue as it is now.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <sstream>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

#include "catalogue/catalogue_walk.h"
#include "catalogue/filerecord.h"
#include "isam/isam.h"
#include "isam/pagecache.h"
#include "platform/nfs/nfsfs.h"
#include "testkit/mkdb/dia.h"
#include "testkit/mkdb/writer.h"
#include "tests/support/e2e_program.h"
#include "tests/support/nfs_lab.h"

namespace qelmarn::testing {
namespace {

constexpr size_t kEntries = 3000;  // about 50 key pages of key 1

std::string Hex(const isam::KeyString& k) {
  std::string out;
  char b[3];
  for (int i = 0; i < k.len; ++i) {
    std::snprintf(b, sizeof b, "%02x", k.ch[i]);
    out += b;
  }
  return out;
}

// What both sides tell of an entry: RecordRef, key, state, area, name, size.
std::string Seen(const catalogue::WalkEntry& e) {
  catalogue::FileRecord rec;
  std::copy(e.record.begin(), e.record.end(), rec.bytes);
  std::ostringstream s;
  s << e.ref << '\t' << Hex(e.key) << '\t' << rec.State() << '\t' << rec.Area() << '\t' << rec.Name() << '\t'
    << rec.Size();
  return s.str();
}

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> f;
  std::istringstream in(line);
  for (std::string x; std::getline(in, x, '\t');) f.push_back(x);
  return f;
}

// Fields 1, 2, 3, 4, 5, 6 of a dump line joined as Seen joins them.
std::string DumpSeen(const std::string& line) {
  const std::vector<std::string> f = Fields(line);
  if (f.size() < 6) return "short line: " + line;
  return f[0] + '\t' + f[1] + '\t' + f[2] + '\t' + f[3] + '\t' + f[4] + '\t' + f[5];
}

class NfsWalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = NfsLab::Unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    std::string error;
    ASSERT_TRUE(lab_.Up(10, &error)) << error;
    ASSERT_TRUE(WriteCatalogue(lab_.ExportDir(), DistinctEntries(kEntries, 23), {}, &cat_, &error)) << error;
    base_ = lab_.ExportDir() + "/DB/allfiles";
    ASSERT_TRUE(mkdb::WriteWholeFile(base_ + ".DIA", mkdb::CleanDiaBytes(4, 250, 0, 0), &error)) << error;
    ASSERT_TRUE(lab_.Enter("s1"));
    setenv("QELMARN_DRIVE_N", lab_.Url().c_str(), 1);
  }
  void TearDown() override { unsetenv("QELMARN_DRIVE_N"); }

  // The dump of the fileblock on the server machine's disk, each line as
  // DumpSeen gives it.
  std::vector<std::string> LocalDump() {
    int status = 0;
    const std::string out = RunCommand({ToolPath("qelmarn-dump"), "--mode", "M", base_}, &status);
    EXPECT_EQ(ExitCodeOf(status), 0) << out;
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) lines.push_back(DumpSeen(l));
    return lines;
  }

  // A change made by a native station on the server machine, marked for the
  // other stations.
  void NativeChange(const std::vector<std::string>& args) {
    std::vector<std::string> argv{ToolPath("qelmarn-station")};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(base_);
    int status = 0;
    const std::string out = RunCommand(lab_.On("srv", argv), &status);
    ASSERT_EQ(ExitCodeOf(status), 0) << out;
  }

  // The walks of the first test, against the dump expected; inFlight: over
  // a slow link, where requests go together.
  void Walks(const std::vector<std::string>& expected, bool inFlight);

  NfsLab lab_;
  Catalogue cat_;
  std::string base_;
};

// The walk as the dump makes it in network mode (record locks honoured)
// and as the web catalogue makes it (plain reads under the read lock), in
// both directions and with batches that end inside key pages, delivers
// exactly the dump of the server machine's disk: on the lab's fast link,
// and over a slow one, where a batch's requests are in flight together
// (fewer waits than calls). So do
// the dump tools over nfs:// in both modes.
TEST_F(NfsWalkTest, WalksOverTheServerDeliverWhatTheLocalDumpShows) {
  const std::vector<std::string> expected = LocalDump();
  ASSERT_EQ(expected.size(), kEntries);
  for (const bool slow : {false, true}) {
    SCOPED_TRACE(slow ? "slow link" : "fast link");
    if (slow) {
      ASSERT_TRUE(lab_.Delay("s1", 1));
    }
    Walks(expected, slow);
    if (HasFatalFailure()) return;
  }

  for (const char* mode : {"M", "D"}) {
    SCOPED_TRACE(mode);
    int status = 0;
    const std::string out = RunCommand(lab_.On("s2", {ToolPath("qelmarn-dump"), "--mode", mode, lab_.Url("DB/allfiles")}),
                                       &status);
    EXPECT_EQ(ExitCodeOf(status), 0) << out;
    std::vector<std::string> remote;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) remote.push_back(DumpSeen(l));
    EXPECT_EQ(remote, expected);
  }
}

void NfsWalkTest::Walks(const std::vector<std::string>& expected, bool inFlight) {
  isam::InitIsam(isam::kNetMsNet);
  ASSERT_TRUE(isam::IsamSuccess);
  isam::FileBlock* fb = nullptr;
  isam::OpenFileBlock(fb, "N:\\DB\\allfiles", true);
  ASSERT_TRUE(isam::IsamSuccess) << isam::IsamError;
  struct Case {
    catalogue::CatalogueWalk::RecordReads reads;
    bool forward;
    int batch;
  };
  for (Case c : {Case{catalogue::CatalogueWalk::RecordReads::kLocked, true, 256},
                 Case{catalogue::CatalogueWalk::RecordReads::kInWalk, true, 256},
                 Case{catalogue::CatalogueWalk::RecordReads::kLocked, false, 100},
                 Case{catalogue::CatalogueWalk::RecordReads::kInWalk, true, 37}}) {
    SCOPED_TRACE(::testing::Message() << "locked " << (c.reads == catalogue::CatalogueWalk::RecordReads::kLocked)
                                      << " forward " << c.forward << " batch " << c.batch);
    std::vector<uint8_t> record(catalogue::kFileRecordFieldsEnd);
    catalogue::CatalogueWalk walk(fb, 1, record);
    walk.SetBatchSize(c.batch);
    walk.SetRecordReads(c.reads);
    std::vector<std::string> seen;
    const auto visit = [&](const catalogue::WalkEntry& e) {
      seen.push_back(Seen(e));
      return true;
    };
    const long calls = platform::nfsfs::ServerCalls();
    const long trips = platform::nfsfs::ServerRoundTrips();
    if (c.forward) {
      walk.SeekStart();
      ASSERT_EQ(walk.Forward(0, visit), catalogue::WalkResult::kEnd) << isam::IsamError;
    } else {
      walk.SeekEnd();
      ASSERT_EQ(walk.Backward(0, visit), catalogue::WalkResult::kEnd) << isam::IsamError;
      std::reverse(seen.begin(), seen.end());
    }
    EXPECT_EQ(seen, expected);
    // Over the slow link a batch's requests went in flight together: fewer
    // waits than calls. (On the fast link the client sends them one after
    // another, as it judges by how quickly small calls come back.)
    const long callsMade = platform::nfsfs::ServerCalls() - calls, waits = platform::nfsfs::ServerRoundTrips() - trips;
    if (inFlight && c.batch >= 100) {
      EXPECT_LT(waits, callsMade);
    }
  }
  isam::CloseFileBlock(fb);
  EXPECT_TRUE(isam::IsamSuccess) << "the close: " << isam::IsamError;
  isam::ExitIsam();
  // No lock of the walk's is left on the server.
  EXPECT_EQ(LockHeldOn(base_ + ".DAT"), "");
  EXPECT_EQ(LockHeldOn(base_ + ".DIA"), "");
}

// Over a slow link, with a batch's locked reads in flight together, a
// record whose lock a native station holds is not read past: the walk waits
// until the station lets it go and then delivers it with the rest, each
// entry once.
TEST_F(NfsWalkTest, ARecordHeldByANativeStationIsWaitedForWhileTheBatchIsInFlight) {
  const std::vector<std::string> expected = LocalDump();
  ASSERT_EQ(expected.size(), kEntries);
  const std::string held = Fields(expected[1000])[0];  // a RecordRef in the fourth batch
  ChildProcess holder(lab_.On("srv", {ToolPath("qelmarn-station"), "--lock-record", held, base_}));
  ASSERT_TRUE(holder.WaitForLine("ready")) << holder.Output();
  ASSERT_TRUE(lab_.Delay("s1", 1));

  isam::InitIsam(isam::kNetMsNet);
  ASSERT_TRUE(isam::IsamSuccess);
  isam::FileBlock* fb = nullptr;
  isam::OpenFileBlock(fb, "N:\\DB\\allfiles", true);
  ASSERT_TRUE(isam::IsamSuccess) << isam::IsamError;
  std::vector<uint8_t> record(catalogue::kFileRecordFieldsEnd);
  catalogue::CatalogueWalk walk(fb, 1, record);
  std::vector<std::string> seen;
  const auto visit = [&](const catalogue::WalkEntry& e) {
    seen.push_back(Seen(e));
    return true;
  };
  walk.SeekStart();
  ASSERT_EQ(walk.Forward(900, visit), catalogue::WalkResult::kStopped) << isam::IsamError;
  // The station lets go of the record a moment after the walk goes on.
  std::thread letGo([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    holder.Write("stop\n");
  });
  const catalogue::WalkResult r = walk.Forward(0, visit);
  letGo.join();
  EXPECT_EQ(r, catalogue::WalkResult::kEnd) << isam::IsamError;
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(holder.Finish(), 0) << holder.Output();
  isam::CloseFileBlock(fb);
  EXPECT_TRUE(isam::IsamSuccess) << "the close: " << isam::IsamError;
  isam::ExitIsam();
  // No lock of the walk's is left on the server.
  EXPECT_EQ(LockHeldOn(base_ + ".DAT"), "");
  EXPECT_EQ(LockHeldOn(base_ + ".DIA"), "");
}

// After a batch the walk holds key pages read ahead of its position; a
// native station then rebuilds the index (deleting a name a page or two
// ahead, or adding records all over it) and marks the change. The next
// batch takes the change in with its read lock: what was read ahead is
// dropped, the walk finds its place anew, and the rest of the walk is the
// catalogue as it is now, from just after the last entry delivered.
TEST_F(NfsWalkTest, KeyPagesReadAheadAndChangedElsewhereBeforeUseAreNotUsed) {
  const std::vector<std::string> before = LocalDump();
  ASSERT_EQ(before.size(), kEntries);
  constexpr size_t kFirstPart = 300;
  const std::string ahead = Fields(before[kFirstPart + 90])[4];  // a name about one and a half pages on

  struct Change {
    const char* what;
    std::vector<std::string> args;
  };
  for (const Change& change : {Change{"a name deleted", {"--delete-name", ahead}},
                               Change{"records added", {"--add-random", "400", "--seed", "5"}}}) {
    SCOPED_TRACE(change.what);
    // Each case starts from the catalogue as first written.
    std::string error;
    ASSERT_TRUE(WriteCatalogue(lab_.ExportDir(), DistinctEntries(kEntries, 23), {}, &cat_, &error)) << error;
    ASSERT_TRUE(mkdb::WriteWholeFile(base_ + ".DIA", mkdb::CleanDiaBytes(4, 250, 0, 0), &error)) << error;

    isam::InitIsam(isam::kNetMsNet);
    ASSERT_TRUE(isam::IsamSuccess);
    isam::FileBlock* fb = nullptr;
    isam::OpenFileBlock(fb, "N:\\DB\\allfiles", true);
    ASSERT_TRUE(isam::IsamSuccess) << isam::IsamError;
    std::vector<uint8_t> record(catalogue::kFileRecordFieldsEnd);
    catalogue::CatalogueWalk walk(fb, 1, record);
    std::vector<std::string> seen;
    const auto visit = [&](const catalogue::WalkEntry& e) {
      seen.push_back(Seen(e));
      return true;
    };
    walk.SeekStart();
    ASSERT_EQ(walk.Forward(kFirstPart, visit), catalogue::WalkResult::kStopped) << isam::IsamError;
    EXPECT_EQ(seen, std::vector<std::string>(before.begin(), before.begin() + kFirstPart));
    // Pages past the current one are held, read before the change.
    EXPECT_GE(isam::PagesReadAhead(fb), 2);

    NativeChange(change.args);
    if (HasFatalFailure()) return;
    const std::vector<std::string> after = LocalDump();
    ASSERT_NE(after, before);

    ASSERT_EQ(walk.Forward(0, visit), catalogue::WalkResult::kEnd) << isam::IsamError;
    // The rest: every entry of the catalogue as it is now that comes after
    // the last one delivered before the change, in key order (key, then
    // RecordRef; the dump's order).
    const std::vector<std::string> last = Fields(before[kFirstPart - 1]);
    std::vector<std::string> rest;
    for (const std::string& line : after) {
      const std::vector<std::string> f = Fields(line);
      const bool later = f[1] > last[1] || (f[1] == last[1] && std::stol(f[0]) > std::stol(last[0]));
      if (later) rest.push_back(line);
    }
    ASSERT_GE(seen.size(), kFirstPart);
    EXPECT_EQ(std::vector<std::string>(seen.begin() + kFirstPart, seen.end()), rest);
    isam::CloseFileBlock(fb);
    EXPECT_TRUE(isam::IsamSuccess) << "the close: " << isam::IsamError;
    isam::ExitIsam();
  }
}

}  // namespace
}  // namespace qelmarn::testing
