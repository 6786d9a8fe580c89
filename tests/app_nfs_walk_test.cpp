// The program's long walks over a fileblock on the file server, made in this
// process from a station machine: the printed listing (F8) and the search's
// walk through the whole index (F4). Over nfs:// they read the catalogue a
// batch at a time; what they print and find is held against the same
// program on the server machine's own disk, over more entries than a batch.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/appstate.h"
#include "app/print.h"
#include "app/search.h"
#include "app/waitnotice.h"
#include "catalogue/filerecord.h"
#include "isam/bytes.h"
#include "isam/isam.h"
#include "isam/lockwait.h"
#include "platform/files/fileserver.h"
#include "testkit/mkdb/catalogue.h"
#include "testkit/mkdb/dia.h"
#include "testkit/mkdb/writer.h"
#include "tests/support/app_fixture.h"
#include "tests/support/e2e_program.h"
#include "tests/support/nfs_lab.h"
#include "tests/support/tmux_session.h"

namespace qelmarn::testing {
namespace {

constexpr size_t kEntries = 700;  // batches of 256, 256 and 188 entries

enum class Where { kLocalDisk, kFileServer };

class AppNfsWalkTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    std::string why = NfsLab::Unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    std::string error;
    ASSERT_TRUE(lab_.Up(10, &error)) << error;
    // The catalogue on the server machine's disk, opened there through
    // drive L: and from the station machine through drive N:.
    ASSERT_TRUE(WriteCatalogue(lab_.ExportDir(), DistinctEntries(kEntries, 31), {}, &cat_, &error)) << error;
    base_ = lab_.ExportDir() + "/DB/allfiles";
    ASSERT_TRUE(mkdb::WriteWholeFile(base_ + ".DIA", mkdb::CleanDiaBytes(4, 250, 0, 0), &error)) << error;
    ASSERT_TRUE(lab_.Enter("s1"));
    setenv("QELMARN_DRIVE_L", lab_.ExportDir().c_str(), 1);
    setenv("QELMARN_DRIVE_N", lab_.Url().c_str(), 1);
    setenv("QELMARN_PRN", dir_.File("printed.txt").c_str(), 1);
    setenv("QELMARN_PRN_ENCODING", "cp437", 1);  // the bytes of the records
  }
  void TearDown() override {
    AppTest::TearDown();
    unsetenv("QELMARN_DRIVE_L");
    unsetenv("QELMARN_DRIVE_N");
  }

  // Opens the catalogue as a network station, from where asked.
  void Open(Where where) {
    app::App.DatabasePath = where == Where::kFileServer ? "N:\\DB\\allfiles" : "L:\\DB\\allfiles";
    OpenDatabaseOrFail(isam::kNetMsNet);
  }
  void Close() {
    isam::UnlockAllFileBlocks();
    isam::CloseAllFileBlocks();
    isam::ExitIsam();
    app::App.fileblock = nullptr;
  }

  // The RecordRef of the name-order entry at position i.
  isam::RecordRef RefByName(size_t i) const { return cat_.refs[cat_.nameOrder[i]]; }
  // Gives the record of the name-order entry at position i another name
  // (its key stays): the key order then proves nothing to the search.
  void Rename(size_t i, const std::string& name) {
    std::string error;
    // The name field: its length, then its characters.
    std::string field(1, static_cast<char>(name.size()));
    field += name;
    field.resize(1 + catalogue::FileRecordField::kNameMax, '\0');
    const int64_t at = int64_t{RefByName(i)} * mkdb::DataFileOptions{}.recordLength + catalogue::FileRecordField::kName;
    ASSERT_TRUE(mkdb::PatchFile(base_ + ".DAT", at, field, &error)) << error;
  }

  NfsLab lab_;
  Catalogue cat_;
  std::string base_;
};

TEST_F(AppNfsWalkTest, ThePrintedListingOverTheServerIsTheLocalOne) {
  for (const char* order : {"F", "A"}) {
    SCOPED_TRACE(order);
    std::string printed[2];
    for (Where where : {Where::kLocalDisk, Where::kFileServer}) {
      Open(where);
      if (HasFatalFailure()) return;
      // Over nfs:// the listing steps a batch at a time.
      EXPECT_EQ(app::IndexSteps(app::App.fileblock, 1).Batched(), where == Where::kFileServer);
      std::filesystem::remove(dir_.File("printed.txt"));
      keys_.PushPause();
      keys_.PushText(order);
      app::PrintListing();
      EXPECT_EQ(keys_.Remaining(), 0u);
      printed[where == Where::kFileServer] = dir_.Read("printed.txt");
      Close();
    }
    EXPECT_TRUE(printed[0] == ExpectedListing(cat_, order[0] == 'F' ? cat_.nameOrder : cat_.areaOrder))
        << "the local listing, " << printed[0].size() << " bytes";
    EXPECT_TRUE(printed[1] == printed[0]) << "over nfs:// " << printed[1].size() << " bytes, locally "
                                          << printed[0].size();
  }
  EXPECT_TRUE(LockHeldOn(base_ + ".DIA").empty());
  EXPECT_TRUE(LockHeldOn(base_ + ".DAT").empty());
}

TEST_F(AppNfsWalkTest, TheSearchsWholeWalkOverTheServerFindsTheLocalEntry) {
  // The search for the 11th name starts on its entry, whose record carries
  // another name: the walk goes on through the whole index, all the way
  // round when no record matches; once the 601st entry's record carries the
  // name, it ends there, past two batches.
  const std::string text = cat_.ByName(10).name;
  std::string other = text;
  other[0] = '#';
  Rename(10, other);
  struct Case {
    bool renamed600;  // the 601st entry's record given the name
    isam::RecordRef leftOn;
    const char* message;
  };
  const Case cases[] = {
      {false, RefByName(10), " No matching record found  <Press any key>"},
      {true, RefByName(600), "<Esc> ends entry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.renamed600);
    if (c.renamed600) Rename(600, text);
    for (Where where : {Where::kLocalDisk, Where::kFileServer}) {
      SCOPED_TRACE(where == Where::kFileServer ? "over nfs://" : "on the local disk");
      Open(where);
      if (HasFatalFailure()) return;
      app::App.CurrentKeyNr = 1;
      app::App.CurrentRef = 999999;
      keys_.PushText(text.c_str());
      keys_.Push(platform::kKeyEsc);
      if (!c.renamed600) Answer("x");  // for the message
      app::SearchByName();
      EXPECT_EQ(keys_.Remaining(), 0u);
      EXPECT_EQ(app::App.CurrentRef, c.leftOn);
      EXPECT_EQ(Prompts().back(), c.message);
      Close();
    }
  }
  EXPECT_TRUE(LockHeldOn(base_ + ".DIA").empty());
}

// Over a slow link, where each batch takes several round trips: a key
// during the printed listing, answered Y, stops it after its first line, and
// Esc typed while the search walks gives the walk up on its starting entry
// instead of at the 601st entry it would reach.
TEST_F(AppNfsWalkTest, AKeyOrEscStopsTheLongWalksOverASlowLink) {
  const std::string text = cat_.ByName(10).name;
  std::string other = text;
  other[0] = '#';
  Rename(10, other);
  Rename(600, text);
  ASSERT_TRUE(lab_.Delay("s1", 5));  // each way
  Open(Where::kFileServer);
  if (HasFatalFailure()) return;

  keys_.PushPause();  // the order prompt drops keys typed ahead
  keys_.PushText("F");
  keys_.PushText("k");
  keys_.PushPause();
  keys_.PushPause();
  keys_.PushText("y");
  app::PrintListing();
  EXPECT_EQ(keys_.Remaining(), 0u);
  EXPECT_EQ(Prompts().back(), "Do you really wish to quit? (Y/N)");
  const std::string printed = dir_.Read("printed.txt");
  const std::string listing = ExpectedListing(cat_, cat_.nameOrder);
  const size_t firstLineEnd = listing.find("\r\n", 4 * 80 - 3) + 2;  // heading and one file line
  EXPECT_TRUE(printed == listing.substr(0, firstLineEnd)) << printed.size() << " bytes printed";

  app::App.CurrentKeyNr = 1;
  app::App.CurrentRef = 999999;
  keys_.PushText(text.c_str());
  keys_.Push(platform::kKeyEsc);  // ends the entry
  keys_.Push(platform::kKeyEsc);  // typed while the walk runs
  app::SearchByName();
  EXPECT_EQ(keys_.Remaining(), 0u);
  EXPECT_EQ(app::App.CurrentRef, RefByName(10));
  EXPECT_EQ(Prompts().back(), "<Esc> ends entry") << "no message";
  Close();
  EXPECT_TRUE(LockHeldOn(base_ + ".DIA").empty());
}

// A native station on the server machine holds the record lock of the 401st
// entry in name order while a long walk over nfs:// goes on: the walk
// delivers the entries before it, waits as the lock-retry rule waits, then
// asks the lock question. Answered N once the station let go, the walk goes
// on from the last entry delivered: the listing is the whole one byte for
// byte, the search finds the 601st entry. Answered Y, the listing ends with
// the 400th entry and the search gives up silently on its starting entry.
TEST_F(AppNfsWalkTest, ALockHeldDuringTheLongWalksAsksAndTheWalkGoesOnFromTheLastEntryDelivered) {
  const char kQuestion[] = "A lock prevents access; abort (Y) or try again (N)? (Y/N)";
  const std::string text = cat_.ByName(10).name;
  std::string other = text;
  other[0] = '#';
  Rename(10, other);
  Rename(600, text);
  // The listing in key order shows the names the records carry now.
  Catalogue now = cat_;
  now.entries[now.nameOrder[10]].name = other;
  now.entries[now.nameOrder[600]].name = text;
  const std::string listing = ExpectedListing(now, now.nameOrder);
  // The listing's heading and its first 400 file lines.
  size_t first400End = 0;
  for (int line = 0; line < 3 + 400; ++line) first400End = listing.find("\r\n", first400End) + 2;

  struct Case {
    const char* what;
    bool print;  // F8 by file name; else F4 for the 601st entry's name
    char answer;
  };
  const Case cases[] = {
      {"F8, tried again", true, 'N'},
      {"F8, given up", true, 'Y'},
      {"F4, tried again", false, 'N'},
      {"F4, given up", false, 'Y'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Open(Where::kFileServer);
    if (HasFatalFailure()) return;
    auto holder = std::make_unique<ChildProcess>(lab_.On(
        "srv", {ToolPath("qelmarn-station"), "--lock-record", std::to_string(RefByName(400)), base_}));
    ASSERT_TRUE(holder->WaitForLine("ready")) << holder->Output();
    int questions = 0;
    int holderEnd = -1;
    OnKeyWait([&](size_t) {
      if (Prompts().back() != kQuestion) return;
      ++questions;
      if (c.answer == 'N') {
        holder->Write("stop\n");
        holderEnd = holder->Finish(30000);
      }
      keys_.PushText(c.answer == 'N' ? "n" : "y");
    });
    std::filesystem::remove(dir_.File("printed.txt"));
    if (c.print) {
      keys_.PushPause();
      keys_.PushText("F");
      app::PrintListing();
    } else {
      app::App.CurrentKeyNr = 1;
      app::App.CurrentRef = 999999;
      keys_.PushText(text.c_str());
      keys_.Push(platform::kKeyEsc);
      app::SearchByName();
    }
    OnKeyWait(nullptr);
    EXPECT_EQ(keys_.Remaining(), 0u);
    EXPECT_EQ(questions, 1);
    if (c.answer == 'N') {
      EXPECT_EQ(holderEnd, 0) << holder->Output();
    }
    if (c.print) {
      const std::string printed = dir_.Read("printed.txt");
      const std::string wanted = c.answer == 'N' ? listing : listing.substr(0, first400End);
      EXPECT_TRUE(printed == wanted) << printed.size() << " bytes printed, " << wanted.size() << " wanted";
    } else {
      EXPECT_EQ(app::App.CurrentRef, c.answer == 'N' ? RefByName(600) : RefByName(10));
      EXPECT_EQ(Prompts().back(), kQuestion) << "no message after it";
    }
    Close();
    holder.reset();
    EXPECT_TRUE(LockHeldOn(base_ + ".DIA").empty());
    EXPECT_TRUE(LockHeldOn(base_ + ".DAT").empty());
  }
}

// A save log left in the DIA file is replayed by the open over nfs://: the
// status line says " Replaying the save log..." on the terminal while it
// runs and gives the line back after it; the log holds every index page with
// the image it has, so the replayed index is the same byte for byte and the
// log is reset.
TEST_F(AppNfsWalkTest, TheOpenOverTheServerTellsItReplaysTheSaveLog) {
  const std::string notice = " Replaying the save log...";
  mkdb::FileBlockLayout layout;
  std::string error;
  // The same catalogue written again, for its layout.
  ASSERT_TRUE(mkdb::WriteAllfiles(base_, {}, cat_.entries, &layout, &error)) << error;
  const std::string index = ReadFile(base_ + ".IX");
  const std::string log = mkdb::SaveLogBuilder().AddEveryPage(layout.index, index).AddEnd().Bytes();
  ASSERT_TRUE(mkdb::WriteWholeFile(base_ + ".DIA", log, &error)) << error;
  app::InstallWaitNotice();
  struct Uninstall {
    ~Uninstall() {
      isam::SetLockWaitObserver(nullptr);
      isam::SetSaveLogReplayObserver(nullptr);
      platform::SetServerWaitObserver(nullptr);
    }
  } uninstall;
  Open(Where::kFileServer);
  if (HasFatalFailure()) return;
  EXPECT_EQ(CountStatus(notice), 1) << "shown on the terminal once, while the log is replayed";
  EXPECT_NE(Row(25), notice) << "the line given back";
  EXPECT_LT(ReadFile(base_ + ".DIA").size(), log.size()) << "the log reset";
  EXPECT_TRUE(ReadFile(base_ + ".IX") == index);
  Close();
  EXPECT_TRUE(LockHeldOn(base_ + ".DIA").empty());
}

}  // namespace
}  // namespace qelmarn::testing
