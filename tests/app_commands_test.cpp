// The commands that read the database outside the browser: opening it with
// its questions, the search by name, the status window and the printed
// listing; on writer-made fileblocks, the virtual screen and scripted keys.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "app/appstate.h"
#include "catalogue/filerecord.h"
#include "app/opendb.h"
#include "app/print.h"
#include "app/search.h"
#include "app/status.h"
#include "catalogue/textcase.h"
#include "isam/isam.h"
#include "isam/netlock.h"
#include "platform/console/keyboard.h"
#include "platform/console/screen.h"
#include "tests/support/app_fixture.h"
#include "tests/support/faultfs.h"
#include "testkit/mkdb/dia.h"
#include "testkit/mkdb/writer.h"

namespace qelmarn {
namespace {

using testing::AppTest;
using testing::Entry;
using testing::SmallCatalogue;

// ---- opening the database ----------------------------------------------------

using OpenDatabaseTest = AppTest;

TEST_F(OpenDatabaseTest, SoundDatabaseOpensWithoutAQuestion) {
  WriteDatabase(SmallCatalogue());
  OpenDatabaseOrFail();
  EXPECT_NE(app::App.fileblock, nullptr);
  EXPECT_TRUE(Prompts().empty());
}

TEST_F(OpenDatabaseTest, MissingDataFileAsksOnceWhateverTheAnswer) {
  std::filesystem::create_directory(dir_.File("DB"));
  for (const char* answer : {"y", "N"}) {
    Answer(answer);
    app::App.DatabasePath = "DB\\allfiles";
    isam::InitIsam(isam::kNetSingleUser);
    EXPECT_FALSE(app::OpenDatabase());
    isam::ExitIsam();
  }
  EXPECT_EQ(Prompts(), (std::vector<std::string>{"Vazizare.dat not found. Aborting... (Y/N)",
                                                 "Vazizare.dat not found. Aborting... (Y/N)"}));
}

// A file of the fileblock that is away: each Y asks again, N ends the open,
// and a Y once the file is back opens the database.
struct FileAway {
  const char* name;
  const char* file;       // moved away before the open
  const char* movedTo;
  const char* prompt;
  const char* refused;    // answers that end in N
  const char* reopened;   // answers ending in the Y after which the file is back
};

void PrintTo(const FileAway& c, std::ostream* os) { *os << c.name; }

class FileAwayTest : public AppTest, public ::testing::WithParamInterface<FileAway> {};

TEST_P(FileAwayTest, AsksAgainAfterEachYesUntilNoOrOpened) {
  const FileAway& c = GetParam();
  WriteDatabase(SmallCatalogue());
  std::filesystem::rename(dir_.File(c.file), dir_.File(c.movedTo));
  Answer(c.refused);
  isam::InitIsam(isam::kNetSingleUser);
  EXPECT_FALSE(app::OpenDatabase());
  const size_t refused = std::strlen(c.refused);
  EXPECT_EQ(Prompts(), std::vector<std::string>(refused, c.prompt));

  Answer(c.reopened);
  const size_t last = refused + std::strlen(c.reopened);
  OnKeyWait([&](size_t n) {
    if (n == last) std::filesystem::rename(dir_.File(c.movedTo), dir_.File(c.file));
  });
  EXPECT_TRUE(app::OpenDatabase());
  EXPECT_EQ(Prompts().size(), last);
}

INSTANTIATE_TEST_SUITE_P(
    OpenDatabase, FileAwayTest,
    ::testing::Values(FileAway{"LoneSaveFile", "DB/allfiles.DAT", "DB/allfiles.SAV",
                               "Only data save file found. Aborting... (Y/N)", "YYN", "Y"},
                      FileAway{"DefectiveIndex", "DB/allfiles.IX", "DB/allfiles.IX.away",
                               "Index file defective. Aborting... (Y/N)", "YN", "YY"}),
    [](const ::testing::TestParamInfo<FileAway>& param) { return std::string(param.param.name); });

TEST_F(OpenDatabaseTest, OtherFailuresShowTheirCodeAndEndWhateverTheAnswer) {
  mkdb::AllfilesOptions options;
  WriteDatabase(SmallCatalogue(), options);
  // A record length of 0 in the data file's header.
  std::string error;
  ASSERT_TRUE(mkdb::PatchFile(dir_.File("DB/allfiles.DAT"), 12, std::string(4, '\0'), &error));
  Answer("Y");
  isam::InitIsam(isam::kNetSingleUser);
  EXPECT_FALSE(app::OpenDatabase());
  EXPECT_EQ(Prompts(), std::vector<std::string>{"Data error 10020. Aborting... (Y/N)"});
}

TEST_F(OpenDatabaseTest, ASingleUserOpenBesideNetworkStationsSaysToUseNetworkMode) {
  WriteDatabase(SmallCatalogue());
  std::string error;
  ASSERT_TRUE(mkdb::WriteWholeFile(dir_.File("DB/allfiles.DIA"), mkdb::CleanDiaBytes(4), &error)) << error;
  // A station's claim on its number, held by another open of the DIA file.
  int fd = open(dir_.File("DB/allfiles.DIA").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 2147483647 - 9;
  fl.l_len = 1;
  ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &fl), 0);
  Answer("Y");
  isam::InitIsam(isam::kNetSingleUser);
  EXPECT_FALSE(app::OpenDatabase());
  close(fd);
  EXPECT_EQ(Prompts(), std::vector<std::string>{
                           "Data error 10357: in use by network stations; use /M. Aborting... (Y/N)"});
  EXPECT_TRUE(std::filesystem::exists(dir_.File("DB/allfiles.DIA")));
}

// ---- search by name ----------------------------------------------------------

class SearchTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    WriteDatabase(SmallCatalogue());
    OpenDatabaseOrFail();
  }
  // Types text, then Esc, into the search field.
  void Search(const std::string& text) {
    keys_.PushText(text.c_str());
    keys_.Push(platform::kKeyEsc);
    app::SearchByName();
  }
  catalogue::FileRecord RecordAt(isam::RecordRef ref) {
    catalogue::FileRecord r;
    isam::GetRecord(app::App.fileblock, ref, r.bytes, sizeof r.bytes);
    return r;
  }
};

TEST_F(SearchTest, FindsTheFirstNameBeginningWithTheText) {
  struct Case {
    const char* typed;
    int keyNr;
    const char* found;
  };
  const Case cases[] = {
      {"read", 2, "README.TXT"},  // area order: the list shows it in its area
      {"README.TXT", 1, "README.TXT"},
      {"b", 1, "bandit.exe"},     // lower-case names pack and match like upper-case ones
      {"BANN", 2, "BANNER.ARC"},
      {"z", 1, "ZIPPER.ZIP"},
  };
  for (const Case& c : cases) {
    app::App.CurrentKeyNr = static_cast<int16_t>(c.keyNr);
    app::App.CurrentRef = 0;
    Search(c.typed);
    isam::RecordRef want = RefOf(c.found);
    EXPECT_EQ(app::App.CurrentRef, want) << c.typed;
    EXPECT_EQ(app::App.CurrentKey, catalogue::BuildKey(RecordAt(want), c.keyNr)) << c.typed;
    EXPECT_EQ(Row(5).substr(1, 41).find("Filename :"), 3u);
  }
  for (const std::string& p : Prompts()) EXPECT_EQ(p, "<Esc> ends entry") << "no message";
  EXPECT_EQ(Row(1).substr(0, 27), " VORNIKASTELL For Vazizare!");
  EXPECT_EQ(RowRange(1, 35, 12), " Search Key ");
}

TEST_F(SearchTest, EscOnAnEmptyFieldDoesNothing) {
  app::App.CurrentRef = 77;
  app::App.CurrentKey = isam::KeyString::From("x");
  Search("");
  EXPECT_EQ(app::App.CurrentRef, 77);
  EXPECT_EQ(app::App.CurrentKey, isam::KeyString::From("x"));
  EXPECT_EQ(Prompts(), std::vector<std::string>{"<Esc> ends entry"});
  EXPECT_EQ(Row(25), "");
}

TEST_F(SearchTest, EnterUpAndDownKeepTheCursorInTheField) {
  keys_.PushText("ZZ");
  keys_.Push(platform::kKeyEnter);
  keys_.Push(platform::kKeyDown);
  keys_.PushText("RE");  // editing starts again at the first position
  keys_.Push(platform::kKeyEsc);
  app::SearchByName();
  EXPECT_EQ(app::App.CurrentRef, RefOf("README.TXT"));
  EXPECT_EQ(Prompts().front(), "<Esc> ends entry");
}

TEST_F(SearchTest, NothingMatchingReportsAndLeavesTheListOnTheStartingEntry) {
  struct Case {
    const char* typed;
    const char* left;  // nullptr: the list stays where it was
  };
  const Case cases[] = {
      {"ZZZZZZ", nullptr},               // no name at or after it
      {"README.TXTXYZW", "ZIPPER.ZIP"},  // 14 characters: the whole index is walked
      {"C", "README.TXT"},
  };
  for (const Case& c : cases) {
    app::App.CurrentKeyNr = 1;
    app::App.CurrentRef = 99;
    keys_.PushText(c.typed);
    keys_.Push(platform::kKeyEsc);
    keys_.PushText("x");  // for the message
    app::SearchByName();
    EXPECT_EQ(app::App.CurrentRef, c.left ? RefOf(c.left) : 99) << c.typed;
    EXPECT_EQ(Prompts().back(), " No matching record found  <Press any key>") << c.typed;
  }
  EXPECT_EQ(keys_.Remaining(), 0u);
}

TEST_F(SearchTest, NextRecordWrapsAroundToTheFirstEntry) {
  isam::ResetKeyPosition(app::App.fileblock, 2);
  isam::RecordRef ref = 0;
  isam::KeyString key;
  catalogue::FileRecord rec;
  std::vector<std::string> names;
  std::vector<bool> results;
  for (int i = 0; i < 6; ++i) {
    results.push_back(app::NextRecord(app::App.fileblock, rec.bytes, 2, ref, key));
    names.push_back(rec.Name());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"ALPHA.DOC", "README.TXT", "bandit.exe", "BANNER.ARC",
                                             "ZIPPER.ZIP", "ALPHA.DOC"}));
  EXPECT_EQ(results, (std::vector<bool>{true, true, true, true, true, false}));
  EXPECT_TRUE(isam::IsamSuccess);
}

// ---- the search while another station rewrites the catalogue -----------------

// Names F00.ZIP.. added in reverse order: name order runs from the last slot
// down, so the first names of a catalogue of n records are in its last slots.
std::vector<mkdb::CatalogueEntry> Descending(int n) {
  std::vector<mkdb::CatalogueEntry> entries;
  for (int i = n - 1; i >= 0; --i) {
    char name[16];
    std::snprintf(name, sizeof name, "F%02d.ZIP", i);
    entries.push_back(Entry(1, name));
  }
  return entries;
}

// The fileblock opened shared, with 30 records. Another station rewrites
// the catalogue shorter between an index step and the record read after it:
// the entry just found names a slot beyond the end of the data file now.
class SharedSearchTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    WriteDatabase(Descending(Records()));
    OpenDatabaseOrFail(isam::kNetMsNet);
    platform::SetHostFileSystem(&files_);
  }
  void TearDown() override {
    platform::SetHostFileSystem(nullptr);
    AppTest::TearDown();
  }
  virtual int Records() const { return 30; }
  // Another station rewrites the catalogue with the first `records` names
  // and tells every station so in its change bitmap (the data header and
  // every key changed).
  void RewrittenElsewhere(int records) {
    WriteDatabase(Descending(records));
    const std::string dia = dir_.File("DB/allfiles.DIA");
    const int slotSize = mkdb::DiaSlotSize(mkdb::kAllfilesKeyCount);
    const std::string changed(static_cast<size_t>(slotSize),
                              static_cast<char>((1 << (mkdb::kAllfilesKeyCount + 2)) - 1));
    const int fd = open(dia.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto length = static_cast<int64_t>(std::filesystem::file_size(dia));
    for (int s = 1; mkdb::StationSlotOffset(slotSize, s) + slotSize <= length; ++s)
      EXPECT_EQ(pwrite(fd, changed.data(), changed.size(), mkdb::StationSlotOffset(slotSize, s)), slotSize);
    close(fd);
  }
  // The same just before the nth byte-range lock from now. Every engine
  // call takes its read lock first: the 2nd lock from a key step on is that
  // of the record read after it.
  // then, when given, arms what happens next (counted from the lock after
  // this one).
  void RewrittenShorterBeforeLock(long nth, int records, std::function<void()> then = nullptr) {
    testing::FaultInjectingFileSystem::Fault f;
    f.op = platform::FileOp::kLock;
    f.nth = nth;
    f.before = [this, records, then] {
      RewrittenElsewhere(records);
      if (then) then();
    };
    files_.Arm(f);
  }
  // Another station holds what the nth lock from now asks for through one
  // whole wait of the engine for it; the lock after that wait is granted.
  void HeldThroughOneWaitAtLock(long nth) {
    testing::FaultInjectingFileSystem::Fault f;
    f.op = platform::FileOp::kLock;
    f.nth = nth;
    f.error = EAGAIN;
    f.sticky = true;
    auto refused = std::make_shared<int>(0);
    f.before = [this, refused] {
      if (++*refused == isam::kReadLockTimeOut / isam::kLockRetryDelay) files_.Disarm();
    };
    files_.Arm(f);
  }

  testing::FaultInjectingFileSystem files_;
};

TEST_F(SharedSearchTest, ARecordCutOffUnderTheSearchIsReadInTheCatalogueAsItIsNow) {
  // What another station does next, counted from the lock after the
  // rewrite's.
  enum class Then { kNothing, kHoldsTheLookAtTheLength, kCutsAgain };
  struct Case {
    const char* typed;
    long beforeLock;    // the rewrite comes just before this lock
    int records;        // after the rewrite
    const char* found;  // nullptr: the message
    isam::RecordRef ref;      // where the list is left
    Then then = Then::kNothing;
    long thenLock = 0;
    int thenRecords = 0;  // kCutsAgain: the records left by the second rewrite
    const char* message = " No matching record found  <Press any key>";
  };
  // In the "F1Z" cases the walk from F20.ZIP must run: F20.ZIP's record in
  // slot 10 is given another name than its key says (an index out of step
  // with the data file), so the key order proves nothing and the walk goes
  // on through the index.
  // Lock 2 is the read of the record FindKeyAtLeast gave (F10.ZIP in slot
  // 20, F20.ZIP in slot 10); lock 5 the record read of the walk's first step.
  // After the rewrite: lock 1 is the record's own lock, 2 the look at the
  // data file's length; 4 the read lock of the step and the read made
  // again, 5 the lock of the record read again.
  const Case cases[] = {
      {"F1", 2, 15, "F10.ZIP", 5},  // not F11.ZIP, the name after the place it had
      {"F1", 2, 5, nullptr, 99},    // no name at or after F1 now: the list stays
      // The walk from F20.ZIP meets F21.ZIP cut off and goes on from there:
      // the end, then F00.ZIP.. F04.ZIP, all before its starting place.
      {"F1Z", 5, 5, nullptr, 10},
      // The look at the length waits in vain for another station: the step
      // and the read made again under one read lock still tell.
      {"F1", 2, 15, "F10.ZIP", 5, Then::kHoldsTheLookAtTheLength, 2},
      // In the walk, F00.ZIP read again in slot 5 of 5 is short once more
      // (the data file is cut to 2 records under the read lock): a damaged
      // catalogue, shown as the start's failures are.
      {"F1Z", 5, 5, nullptr, 10, Then::kCutsAgain, 5, 2, " IsamError : 10070  <Press any key>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed + std::string(" cut to ") + std::to_string(c.records) + ", then " +
                 std::to_string(static_cast<int>(c.then)));
    app::App.CurrentKeyNr = 2;
    app::App.CurrentRef = 99;
    if (std::string(c.typed) == "F1Z") {
      std::string error;
      ASSERT_TRUE(mkdb::PatchFile(dir_.File("DB/allfiles.DAT"),
                                  layout_.data.SlotOffset(10) + catalogue::FileRecordField::kName + 1, "X", &error))
          << error;
    }
    RewrittenShorterBeforeLock(c.beforeLock, c.records, [&] {
      if (c.then == Then::kHoldsTheLookAtTheLength) HeldThroughOneWaitAtLock(c.thenLock);
      if (c.then == Then::kCutsAgain) RewrittenShorterBeforeLock(c.thenLock, c.thenRecords);
    });
    keys_.PushText(c.typed);
    keys_.Push(platform::kKeyEsc);
    if (!c.found) Answer("x");  // for the message (a failure's drops keys typed ahead)
    app::SearchByName();
    EXPECT_EQ(keys_.Remaining(), 0u);
    EXPECT_EQ(app::App.CurrentRef, c.ref);
    if (c.found) {
      catalogue::FileRecord rec;
      isam::GetRecord(app::App.fileblock, c.ref, rec.bytes, sizeof rec.bytes);
      EXPECT_EQ(rec.Name(), c.found);
      EXPECT_EQ(app::App.CurrentKey, catalogue::BuildKey(rec, 2));
      EXPECT_EQ(Prompts().back(), "<Esc> ends entry") << "no message";
    } else {
      EXPECT_EQ(Prompts().back(), c.message);
    }
    files_.Disarm();
    RewrittenElsewhere(30);  // the catalogue of 30 again for the next case
  }
}

TEST_F(SharedSearchTest, NextRecordGoesOnPastARecordCutOffInTheCatalogueAsItIsNow) {
  isam::ResetKeyPosition(app::App.fileblock, 1);
  isam::RecordRef ref = 0;
  isam::KeyString key;
  catalogue::FileRecord rec;
  ASSERT_TRUE(app::NextRecord(app::App.fileblock, rec.bytes, 1, ref, key));
  EXPECT_EQ(rec.Name(), "F00.ZIP");
  EXPECT_EQ(ref, 30);
  // The step finds (F01.ZIP, 29) in the index; the catalogue is then
  // rewritten with 10 records, F01.ZIP in slot 9, which comes before slot 29
  // in the index order: the walk goes on after the place it had reached.
  RewrittenShorterBeforeLock(2, 10);
  EXPECT_TRUE(app::NextRecord(app::App.fileblock, rec.bytes, 1, ref, key));
  EXPECT_TRUE(isam::IsamSuccess) << isam::IsamError;
  EXPECT_EQ(rec.Name(), "F02.ZIP");
  EXPECT_EQ(ref, 8);
}

// A catalogue of 400 names F00.ZIP .. F399.ZIP, opened as a network
// station: every record read takes a record lock, so the locks taken tell
// how far a search walked.
class LongSearchTest : public SharedSearchTest {
 protected:
  int Records() const override { return 400; }
  // Slot of name F<n>.ZIP (added from the last name down).
  static isam::RecordRef SlotOf(int n) { return 400 - n; }
  long LocksTaken() const { return files_.Calls(platform::FileOp::kLock); }
};

TEST_F(LongSearchTest, AWalkEndsWhereTheKeyOrderRulesOutEveryLaterName) {
  struct Case {
    const char* typed;
    const char* found;  // nullptr: the message
    int leftOn;         // F<n>.ZIP the list is left on; -1: where it was
  };
  const Case cases[] = {
      {"F1Z", nullptr, 20},       // between F199.ZIP and F20.ZIP
      {"F10.ZIPX", nullptr, 100}, // longer than any name that begins with F10.ZIP
      {"F39.", "F39.ZIP", 39},
      {"f3", "F30.ZIP", 30},
      {"G", nullptr, -1},         // no name at or after it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    app::App.CurrentKeyNr = 1;
    app::App.CurrentRef = 999;
    files_.ResetCounts();
    keys_.PushText(c.typed);
    keys_.Push(platform::kKeyEsc);
    if (!c.found) keys_.PushText("x");  // for the message
    app::SearchByName();
    EXPECT_EQ(keys_.Remaining(), 0u);
    EXPECT_EQ(app::App.CurrentRef, c.leftOn < 0 ? 999 : SlotOf(c.leftOn));
    EXPECT_EQ(Prompts().back(), c.found ? "<Esc> ends entry" : " No matching record found  <Press any key>");
    // The whole walk would read all 400 records; the key order lets it stop
    // after the one past the names that could match.
    EXPECT_LT(LocksTaken(), 12);
  }
}

TEST_F(LongSearchTest, ALongWalkTellsItIsSearchingAndEscGivesItUp) {
  // F20.ZIP's record carries another name than its key: the order proves
  // nothing and the walk from there goes through the whole index. Each
  // record lock takes 3 ms (a slow file server): the walk would take 1,200
  // locks and 2.4 s.
  std::string error;
  ASSERT_TRUE(mkdb::PatchFile(dir_.File("DB/allfiles.DAT"),
                              layout_.data.SlotOffset(SlotOf(20)) + catalogue::FileRecordField::kName + 1, "X", &error))
      << error;
  // The operator presses Esc after 400 locks, about 1.2 s into the walk.
  testing::FaultInjectingFileSystem::Fault slow;
  slow.op = platform::FileOp::kLock;
  slow.nth = 1;
  slow.sticky = true;
  long locks = 0;
  slow.before = [&] {
    usleep(3000);
    if (++locks == 400) keys_.Push(platform::kKeyEsc);
  };
  files_.Arm(slow);
  app::App.CurrentKeyNr = 1;
  app::App.CurrentRef = 999;
  keys_.PushText("F1Z");
  keys_.Push(platform::kKeyEsc);
  app::SearchByName();
  files_.Disarm();
  EXPECT_EQ(keys_.Remaining(), 0u);
  EXPECT_GT(CountStatus("Searching...  <Esc to stop>"), 0);
  // Given up silently on the starting entry, long before the walk's end.
  EXPECT_EQ(app::App.CurrentRef, SlotOf(20));
  EXPECT_EQ(Prompts().back(), "<Esc> ends entry");
  // The walk looks at the keyboard about every 50 ms.
  EXPECT_LT(LocksTaken(), 450);
}

// ---- status window -------------------------------------------------------------

using StatusTest = AppTest;

TEST_F(StatusTest, CountsRecordsInUseAndDeleted) {
  struct Case {
    int used;
    int deleted;
    std::string line;
  };
  const Case cases[] = {
      {250, 3, " Records used:250, Deleted:3, Database Mode:Normal  <Press any key>"},
      {0, 0, " Records used:0, Deleted:0, Database Mode:Normal  <Press any key>"},
  };
  for (const Case& c : cases) {
    std::vector<mkdb::CatalogueEntry> entries;
    mkdb::RandomCatalogue random(5);
    for (int i = 0; i < c.used; ++i) entries.push_back(random.Next());
    mkdb::AllfilesOptions options;
    options.deleted = c.deleted;
    WriteDatabase(entries, options);
    OpenDatabaseOrFail();
    keys_.PushText(" ");  // the message waits without dropping keys
    app::ShowStatus();
    EXPECT_EQ(Prompts().back(), c.line);
    EXPECT_EQ(RowRange(1, 37, 8), " Status ");
    isam::CloseFileBlock(app::App.fileblock);
    isam::ExitIsam();
  }
}

// ---- printed listing -------------------------------------------------------------

class PrintTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    std::vector<mkdb::CatalogueEntry> entries = SmallCatalogue();
    entries[0].description = std::string(50, 'D');  // cut to 40 in the listing
    entries[4].size = -5;
    WriteDatabase(entries);
    OpenDatabaseOrFail();
    printed_ = dir_.File("printed.txt");
    setenv("QELMARN_PRN", printed_.c_str(), 1);
  }
  // The lines written, without their CR LF.
  std::vector<std::string> Printed() {
    std::string all = dir_.Read("printed.txt");
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < all.size()) {
      size_t end = all.find("\r\n", at);
      if (end == std::string::npos) {
        lines.push_back("unended: " + all.substr(at));
        break;
      }
      lines.push_back(all.substr(at, end - at));
      at = end + 2;
    }
    return lines;
  }
  // The names of the file lines.
  std::vector<std::string> PrintedNames() {
    std::vector<std::string> names;
    std::vector<std::string> lines = Printed();
    for (size_t i = 3; i < lines.size(); ++i) names.push_back(catalogue::TrimRight(lines[i].substr(5, 14)));
    return names;
  }
  void Order(const char* keys) {
    keys_.PushPause();  // the order prompt drops keys typed ahead
    keys_.PushText(keys);
  }
  std::string printed_;
};

TEST_F(PrintTest, ByAreaAndByFileName) {
  Order("A");
  app::PrintListing();
  std::vector<std::string> lines = Printed();
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], std::string(79, '-'));
  EXPECT_EQ(lines[1], "Area FileName       Size     File Date  Description                        ");
  EXPECT_EQ(lines[2], std::string(79, '-'));
  EXPECT_EQ(lines[3], "1    ALPHA.DOC      1000     01/03/93   About ALPHA.DOC                         ");
  EXPECT_EQ(lines[4], "1    README.TXT     1000     01/03/93   " + std::string(40, 'D'));
  EXPECT_EQ(lines[7], "3    ZIPPER.ZIP     -5       01/03/93   About ZIPPER.ZIP                        ");
  EXPECT_EQ(PrintedNames(), (std::vector<std::string>{"ALPHA.DOC", "README.TXT", "bandit.exe",
                                                      "BANNER.ARC", "ZIPPER.ZIP"}));
  EXPECT_EQ(Prompts(), std::vector<std::string>{"Sort by  F)ilename A)rea  Q)uit"});
  EXPECT_EQ(Row(25), "Press any key to abort print");

  std::filesystem::remove(printed_);
  Order("x");
  keys_.Push(platform::FunctionKey(5));  // ignored, like every key but A, F and Q
  keys_.PushText("f");
  app::PrintListing();
  EXPECT_EQ(PrintedNames(), (std::vector<std::string>{"ALPHA.DOC", "bandit.exe", "BANNER.ARC",
                                                      "README.TXT", "ZIPPER.ZIP"}));
  EXPECT_EQ(keys_.Remaining(), 0u);
}

TEST_F(PrintTest, QuitAtTheOrderPromptPrintsNothing) {
  Order("q");
  app::PrintListing();
  EXPECT_FALSE(dir_.Exists("printed.txt"));
}

TEST_F(PrintTest, AKeyDuringPrintingAsksWhetherToStop) {
  // The key typed while printing, then the answer; each prompt drops what
  // was typed before it, hence the pauses.
  Order("A");
  keys_.PushText("k");
  keys_.PushPause();
  keys_.PushPause();
  keys_.PushText("N");
  app::PrintListing();
  EXPECT_EQ(PrintedNames().size(), 5u) << "N goes on with the next file";
  EXPECT_EQ(Prompts().back(), "Do you really wish to quit? (Y/N)");
  EXPECT_EQ(keys_.Remaining(), 0u);

  std::filesystem::remove(printed_);
  Order("A");
  keys_.PushText("k");
  keys_.PushPause();
  keys_.PushPause();
  keys_.PushText("y");
  app::PrintListing();
  EXPECT_EQ(PrintedNames(), std::vector<std::string>{"ALPHA.DOC"});
}

TEST_F(PrintTest, PrinterFailuresAreReported) {
  // The reason follows the fixed text when the status line holds both.
  struct Case {
    const char* device;  // QELMARN_PRN; nullptr: unset, lpr (not on PATH here)
    const char* shown;
  };
  const Case cases[] = {
      {"/dev/full", " Printer error: no space left on device  <Press any key>"},
      {"/nonexistent-dir/printer", " Printer error: no such file or directory  <Press any key>"},
      {"|cat >/dev/null; exit 3", " Printer error: command ended with exit code 3  <Press any key>"},
      {"|qelmarn-no-such-command", " Printer error: command not found  <Press any key>"},
      {nullptr, " Printer error: lpr not found  <Press any key>"},
  };
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  for (const Case& c : cases) {
    const char* device = c.device ? c.device : "lpr";
    if (c.device) {
      setenv("QELMARN_PRN", c.device, 1);
    } else {
      unsetenv("QELMARN_PRN");
      setenv("PATH", dir_.path().c_str(), 1);
    }
    size_t before = Prompts().size();
    Order("A");
    // A key for the message only once it waits: a key typed earlier would
    // stop the printing.
    OnKeyWait([&](size_t) {
      if (keys_.Remaining() == 0) keys_.PushText(" ");
    });
    app::PrintListing();
    setenv("PATH", path.c_str(), 1);
    ASSERT_EQ(Prompts().size() - before, 2u) << device << ": the order prompt, then the message";
    EXPECT_EQ(Prompts().back(), c.shown) << device;
    EXPECT_EQ(keys_.Remaining(), 0u) << device;
  }
}

TEST_F(PrintTest, AKeyTypedBeforeAPrinterErrorDoesNotDismissIt) {
  setenv("QELMARN_PRN", "/nonexistent-dir/printer", 1);
  Order("A");
  keys_.PushText("k");  // typed ahead, before the message shows
  size_t waits = 0;
  size_t typedAheadLeft = 0;
  OnKeyWait([&](size_t) {
    if (++waits != 2) return;
    typedAheadLeft = keys_.Remaining();
    if (typedAheadLeft == 0) keys_.PushText(" ");
  });
  app::PrintListing();
  EXPECT_EQ(Prompts().back(), " Printer error: no such file or directory  <Press any key>");
  EXPECT_EQ(waits, 2u) << "the order prompt, then the message";
  EXPECT_EQ(typedAheadLeft, 0u) << "the key typed before the message was still there for it";
}

TEST_F(PrintTest, EmptyDatabaseHasNothingToPrint) {
  isam::CloseFileBlock(app::App.fileblock);
  WriteDatabase({});
  ASSERT_TRUE(app::OpenDatabase());
  keys_.PushText(" ");
  app::PrintListing();
  EXPECT_EQ(Prompts(), std::vector<std::string>{" No records available  <Press any key>"});
  EXPECT_FALSE(dir_.Exists("printed.txt"));
}

}  // namespace
}  // namespace qelmarn
