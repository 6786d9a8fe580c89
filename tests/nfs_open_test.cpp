// The fileblock's open over nfs:// against a real server: the three files
// opened together, the folder looked up with the first open, the lease asked
// for with the client id. The open must end as the same open on the server
// machine's own disk ends (the same code, the same locks left), and a new
// client of the server gets through it in a bounded number of round trips
// (a count of waits, not a time: it does not depend on the machine's load).
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "browser/page.h"
#include "browser/settings.h"
#include "cli/fileblock_arg.h"

#include "isam/isam.h"
#include "isam/stations.h"
#include "platform/files/dos.h"
#include "platform/nfs/nfsfs.h"
#include "testkit/mkdb/catalogue.h"
#include "testkit/mkdb/writer.h"
#include "tests/support/e2e_program.h"
#include "tests/support/nfs_lab.h"
#include "tests/support/tmux_session.h"
#include "web/catalogue.h"
#include "web/words.h"

namespace qelmarn {
namespace {

using testing::NfsLab;

constexpr int kRecords = 60;

// Whether another open holds a lock over the range, as a native station on
// the server machine sees it.
bool HeldOnTheServersDisk(const std::string& path, off_t start, off_t len) {
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
  bool held = fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
  close(fd);
  return held;
}

class NfsOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = NfsLab::Unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    std::string error;
    ASSERT_TRUE(lab_.Up(4, &error)) << error;
    ASSERT_TRUE(lab_.Enter("s1"));
    setenv("QELMARN_DRIVE_N", lab_.Url().c_str(), 1);        // the export, over NFS
    setenv("QELMARN_DRIVE_L", lab_.ExportDir().c_str(), 1);  // the same folder on the server's disk
    mkdb::RandomCatalogue cat(5);
    for (int i = 0; i < kRecords; ++i) entries_.push_back(cat.Next());
    Write();
    isam::InitIsam(isam::kNetMsNet);
    ASSERT_TRUE(isam::IsamSuccess) << isam::IsamError;
  }
  void TearDown() override {
    isam::CloseAllFileBlocks();
    isam::ExitIsam();
    unsetenv("QELMARN_DRIVE_N");
    unsetenv("QELMARN_DRIVE_L");
  }
  // itemsPerPage 4 gives a few levels of key pages for a few entries.
  void Write(int itemsPerPage = 4) {
    std::error_code ec;
    for (const char* ext : {".DAT", ".IX", ".DIA"}) std::filesystem::remove_all(Local(ext), ec);
    mkdb::AllfilesOptions opt;
    opt.itemsPerPage = itemsPerPage;
    std::string error;
    ASSERT_TRUE(mkdb::WriteAllfiles(lab_.ExportDir() + "/allfiles", opt, entries_, nullptr, &error)) << error;
  }
  std::string Local(const std::string& ext) const { return lab_.ExportDir() + "/allfiles" + ext; }

  // The first entries of key 1, in order.
  static std::vector<std::string> FirstNames(isam::FileBlock* fb, int n) {
    std::vector<std::string> names;
    isam::ResetKeyPosition(fb, 1);
    for (int i = 0; i < n; ++i) {
      isam::RecordRef ref = 0;
      isam::KeyString key;
      isam::GetNextKey(fb, 1, ref, key);
      if (!isam::IsamSuccess) break;
      names.emplace_back(reinterpret_cast<const char*>(key.ch), key.len);
    }
    return names;
  }

  NfsLab lab_;
  std::vector<mkdb::CatalogueEntry> entries_;
};

TEST_F(NfsOpenTest, EndsAsTheSameOpenOnTheServersDiskEnds) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    void (*spoil)(const std::string& base);  // the fileblock's path on the server's disk
  } cases[] = {
      {"sound", [](const std::string&) {}},
      {"no DIA file (the open makes one)", [](const std::string& b) { fs::remove(b + ".DIA"); }},
      {"no data file", [](const std::string& b) { fs::remove(b + ".DAT"); }},
      {"no index file", [](const std::string& b) { fs::remove(b + ".IX"); }},
      {"an index file that is a folder",
       [](const std::string& b) {
         fs::remove(b + ".IX");
         fs::create_directory(b + ".IX");
       }},
      {"a data file cut short", [](const std::string& b) { fs::resize_file(b + ".DAT", 10); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct Outcome {
      int16_t code = 0;
      bool stationHeld = false, openLockFree = false;
      std::vector<std::string> names;
    } outcome[2];
    for (int over = 0; over < 2; ++over) {  // 0: the server's disk, 1: NFS
      Write();
      c.spoil(lab_.ExportDir() + "/allfiles");
      isam::FileBlock* fb = nullptr;
      isam::OpenFileBlock(fb, over ? "N:\\allfiles" : "L:\\allfiles", true);
      Outcome& o = outcome[over];
      o.code = isam::IsamSuccess ? 0 : isam::IsamError;
      o.openLockFree = !HeldOnTheServersDisk(Local(".DIA"), isam::kOpenLockByte, 1);
      if (fb) {
        o.stationHeld = HeldOnTheServersDisk(Local(".DIA"), isam::StationNumberByte(fb->net->stationNumber), 1);
        o.names = FirstNames(fb, 8);
        isam::CloseFileBlock(fb);
        EXPECT_TRUE(isam::IsamSuccess) << isam::IsamError;
      }
      // Nothing stays locked after the close (or the failed open).
      EXPECT_FALSE(HeldOnTheServersDisk(Local(".DIA"), 0, 0));
      EXPECT_FALSE(HeldOnTheServersDisk(Local(".DAT"), 0, 0));
    }
    EXPECT_EQ(outcome[1].code, outcome[0].code);
    EXPECT_EQ(outcome[1].stationHeld, outcome[0].stationHeld);
    EXPECT_TRUE(outcome[0].openLockFree);
    EXPECT_TRUE(outcome[1].openLockFree);
    EXPECT_EQ(outcome[1].names, outcome[0].names);
    if (std::string(c.name) == "sound") {
      EXPECT_EQ(outcome[1].code, 0);
      EXPECT_TRUE(outcome[1].stationHeld);
      EXPECT_EQ(outcome[1].names.size(), 8u);
    }
  }
  EXPECT_EQ(platform::DosOpenHandleCount(), 0);
}

TEST_F(NfsOpenTest, ANewClientOpensInABoundedNumberOfRoundTrips) {
  // A station on the server's disk made the DIA file clean.
  isam::FileBlock* fb = nullptr;
  isam::OpenFileBlock(fb, "L:\\allfiles", true);
  ASSERT_TRUE(isam::IsamSuccess) << isam::IsamError;
  isam::CloseFileBlock(fb);
  // As a program's start: a client of its own, which asks for its client
  // id and the lease, looks the folder up and opens the three files.
  platform::nfsfs::StartNewClients();
  long before = platform::nfsfs::ServerRoundTrips();
  isam::OpenFileBlock(fb, "N:\\allfiles", true);
  ASSERT_TRUE(isam::IsamSuccess) << isam::IsamError;
  const long cold = platform::nfsfs::ServerRoundTrips() - before;
  // The client id; its confirmation with the lease and the three opens;
  // their confirmations; the open lock; the data header with the key
  // headers and the DIA file's size and state; the station number; the
  // open lock given back.
  EXPECT_LE(cold, 7);
  RecordProperty("cold_round_trips", static_cast<int>(cold));
  isam::CloseFileBlock(fb);
  ASSERT_TRUE(isam::IsamSuccess);

  // Once the client knows the server, an open needs no client id (its
  // confirmation travelled with the opens).
  before = platform::nfsfs::ServerRoundTrips();
  isam::OpenFileBlock(fb, "N:\\allfiles", true);
  ASSERT_TRUE(isam::IsamSuccess) << isam::IsamError;
  const long warm = platform::nfsfs::ServerRoundTrips() - before;
  EXPECT_LE(warm, cold - 1);
  RecordProperty("warm_round_trips", static_cast<int>(warm));
  EXPECT_EQ(FirstNames(fb, 3).size(), 3u);
  isam::CloseFileBlock(fb);
}

// The program's start as a new client of the server: the open, then the
// first page of key 1 filled and its records read under the fill lock, as
// the browse loop does it. Over NFS the page holds what the same start on
// the server's disk shows, in a bounded number of round trips; so it does
// when a station on the server machine changed the index after the open
// (records added, the index rebuilt, every station marked), where the
// reload of the headers and the roots read with it meet the changed index.
namespace {
void NoteRecordStart(browse::BrowseRow& row, int, void* record) {
  row.text.Set(std::string_view(static_cast<const char*>(record), browse::kMaxRowText));
}
}  // namespace

TEST_F(NfsOpenTest, TheStartToTheFirstPageShowsWhatTheServersDiskShowsInBoundedRoundTrips) {
  mkdb::RandomCatalogue more(11);
  while (entries_.size() < 400) entries_.push_back(more.Next());
  Write(mkdb::kMaxItemsPerPage);  // key pages as the BBS fills them
  const bool lockDuringFill = browse::LockDuringFill;
  browse::LockDuringFill = true;
  struct Page {
    std::vector<isam::RecordRef> refs;
    std::vector<std::string> records;  // the start of each row's record
    long trips = 0;
  };
  // over: the start over NFS (else on the server's disk); changed: a station
  // on the server's disk adds records after the open, before the page.
  auto start = [&](bool over, bool changed) {
    Page page;
    platform::nfsfs::StartNewClients();
    const long before = platform::nfsfs::ServerRoundTrips();
    isam::FileBlock* fb = nullptr;
    isam::OpenFileBlock(fb, over ? "N:\\allfiles" : "L:\\allfiles", true);
    EXPECT_TRUE(isam::IsamSuccess) << isam::IsamError;
    if (!isam::IsamSuccess) return page;
    if (changed) {
      // A native station on the server machine adds records (names from the
      // start of the alphabet among them), marking every station's slot.
      int status = 0;
      const std::string out = testing::RunCommand(
          lab_.On("srv", {testing::ToolPath("qelmarn-station"), "--add-random", "300", "--seed", "29", Local("")}),
          &status);
      EXPECT_EQ(testing::ExitCodeOf(status), 0) << out;
    }
    std::vector<uint8_t> buffer(512);
    browse::BrowseWindow w;
    w.fileBlock = fb;
    w.keyNumber = 1;
    w.highKey = isam::KeyString::From("\xff");
    w.rowCount = 20;
    w.recordBuffer = buffer.data();
    w.recordSize = buffer.size();
    w.builder = NoteRecordStart;
    w.cursor = 1;
    EXPECT_EQ(browse::RefillKeepingRow(w, false), browse::PageResult::kDone) << isam::IsamError;
    page.trips = platform::nfsfs::ServerRoundTrips() - before;
    for (int i = 1; i <= w.rowCount; ++i) {
      page.refs.push_back(w.rows[i].ref);
      page.records.emplace_back(w.rows[i].text.View());
    }
    isam::CloseFileBlock(fb);
    EXPECT_TRUE(isam::IsamSuccess) << isam::IsamError;
    return page;
  };
  const Page local = start(false, false), remote = start(true, false);
  EXPECT_EQ(remote.refs, local.refs);
  EXPECT_EQ(remote.records, local.records);
  EXPECT_EQ(std::count(remote.refs.begin(), remote.refs.end(), browse::kEmptyRow), 0);
  // The open's seven (the headers' read makes the data file's lock owner);
  // the read lock with its look at the DIA file; the own slot cleared, with
  // the headers and the roots read in the same request; the leaf key page;
  // the twenty records, the lock owner's birth lock given back at their
  // head; the read lock given back.
  EXPECT_LE(remote.trips, 12);
  RecordProperty("start_to_first_page_round_trips", static_cast<int>(remote.trips));
  // Changed after the open over NFS: the page shows the catalogue as the
  // server's disk now has it.
  const Page changed = start(true, true), changedLocal = start(false, false);
  EXPECT_EQ(changed.refs, changedLocal.refs);
  EXPECT_EQ(changed.records, changedLocal.records);
  EXPECT_NE(changed.refs, local.refs);  // the change reached the first page
  browse::LockDuringFill = lockDuringFill;
}

// The web server's catalogue, as `qelmarn-web --mode M` keeps it: every
// list page and the search's pages over nfs:// hold the files the same
// catalogue on the server's disk holds, and each page over nfs:// costs a
// bounded number of round trips.
TEST_F(NfsOpenTest, TheWebCatalogueListsAndSearchesAsOnTheServersDisk) {
  isam::CloseAllFileBlocks();
  isam::ExitIsam();  // the catalogue runs an engine of its own
  // Key pages as the BBS fills them, a few hundred files: pages of 50.
  mkdb::RandomCatalogue more(9);
  while (entries_.size() < 400) entries_.push_back(more.Next());
  Write(mkdb::kMaxItemsPerPage);
  struct Seen {
    std::vector<std::vector<isam::RecordRef>> pages, found;
    std::vector<long> trips;  // of each page over NFS
  } seen[2];
  std::vector<std::string> words;
  for (int over = 0; over < 2; ++over) {  // 0: the server's disk, 1: NFS
    SCOPED_TRACE(over ? "over NFS" : "on the server's disk");
    std::string base, error;
    ASSERT_TRUE(cli::EnterFileBlockDirectory(over ? lab_.Url("allfiles") : Local(""), &base, &error)) << error;
    web::Catalogue cat;
    ASSERT_EQ(cat.Open(base, true), web::Catalogue::Opened::kOk) << isam::IsamError;
    auto page = [&](const auto& call) {
      const long before = platform::nfsfs::ServerRoundTrips();
      web::ListResult r = call();
      if (over) seen[1].trips.push_back(platform::nfsfs::ServerRoundTrips() - before);
      return r;
    };
    web::ListRequest rq;
    rq.limit = 50;
    for (size_t n = 0; n < entries_.size(); ++n) {  // every page, to the end
      web::ListResult r = page([&] { return cat.List(rq); });
      ASSERT_EQ(r.outcome, web::Outcome::kOk);
      std::vector<isam::RecordRef> refs;
      for (const auto& e : r.entries) refs.push_back(e.ref);
      seen[over].pages.push_back(refs);
      if (words.empty() && !r.entries.empty()) web::FoldedWordsCp437(r.entries[0].file.Name(), &words);
      if (!r.more_after) break;
      rq.after = web::Cursor{false, r.entries.back().ref, r.entries.back().key};
    }
    ASSERT_FALSE(words.empty());
    cat.StartIndexing();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!cat.Index() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_NE(cat.Index(), nullptr);
    for (const std::string& w : words) {
      web::ListRequest srq;
      srq.limit = 50;
      srq.words = {w};
      web::ListResult r = page([&] { return cat.Search(srq); });
      ASSERT_EQ(r.outcome, web::Outcome::kOk);
      std::vector<isam::RecordRef> refs;
      for (const auto& e : r.entries) refs.push_back(e.ref);
      seen[over].found.push_back(refs);
    }
    cat.Close();
  }
  EXPECT_EQ(seen[1].pages, seen[0].pages);
  EXPECT_EQ(seen[1].found, seen[0].found);
  size_t listed = 0;
  for (const auto& p : seen[1].pages) listed += p.size();
  EXPECT_EQ(listed, entries_.size());
  EXPECT_FALSE(seen[1].found.front().empty());  // the first file's own word finds it
  // The first page after the open takes in what the station's slot says
  // changed and reads the key pages for the first time; every later one,
  // list or search, goes in a few round trips: the look back for an earlier
  // page reads one record where every entry passes.
  ASSERT_GT(seen[1].trips.size(), 2u);
  for (size_t n = 1; n < seen[1].trips.size(); ++n) EXPECT_LE(seen[1].trips[n], 7) << "page " << n;
  RecordProperty("first_page_round_trips", static_cast<int>(seen[1].trips[0]));
  RecordProperty("most_round_trips_a_later_page",
                 static_cast<int>(*std::max_element(seen[1].trips.begin() + 1, seen[1].trips.end())));
}

}  // namespace
// A server that stops answering while the fileblock is open: the close
// frees the fileblock all the same and says the server does not answer
// (not that the close failed); once the server is back, the fileblock opens
// again with the station number free.
TEST_F(NfsOpenTest, ACloseOnAServerThatStoppedAnsweringSaysSo) {
  isam::FileBlock* fb = nullptr;
  isam::OpenFileBlock(fb, "N:\\allfiles", true);
  ASSERT_TRUE(isam::IsamSuccess) << isam::IsamError;
  EXPECT_EQ(FirstNames(fb, 3).size(), 3u);
  ASSERT_TRUE(lab_.StopServer());
  isam::CloseFileBlock(fb);
  EXPECT_FALSE(isam::IsamSuccess);
  EXPECT_EQ(isam::IsamError, isam::kDriveNotReady);
  EXPECT_EQ(fb, nullptr);
  ASSERT_TRUE(lab_.RestartServer());
  isam::ClearIsamStatus();
  isam::OpenFileBlock(fb, "N:\\allfiles", true);
  ASSERT_TRUE(isam::IsamSuccess) << isam::IsamError;
  EXPECT_EQ(FirstNames(fb, 3).size(), 3u);
  isam::CloseFileBlock(fb);
  EXPECT_TRUE(isam::IsamSuccess) << isam::IsamError;
}

}  // namespace qelmarn
