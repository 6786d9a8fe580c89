// Save log replay, checked byte for byte on disk: what reaches the data and
// index files, when the log is reset or kept, and the damaged logs that must
// be refused before anything is written.
#include <cerrno>
#include <functional>

#include "isam/datafile.h"
#include "isam/dosfile.h"
#include "isam/fileblock.h"
#include "isam/indexfile.h"
#include "isam/savelog.h"
#include "platform/files/hostfs.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/faultfs.h"

namespace qelmarn {
namespace {

using mkdb::PageItem;
using mkdb::SaveLogBuilder;
using testing::FaultInjectingFileSystem;
using platform::FileOp;
using testing::Le16;
using testing::Le32;
using testing::SmallFileBlock;

std::vector<PageItem> Items(int count, int keyLength, isam::RecordRef firstRef) {
  std::vector<PageItem> items(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    auto& it = items[static_cast<size_t>(i)];
    it.ref = firstRef + i;
    it.child = 0;
    std::string key(static_cast<size_t>(keyLength), static_cast<char>('a' + i));
    key.back() = static_cast<char>(0xE0 + i);
    it.key = isam::KeyString::From(key.substr(0, static_cast<size_t>(keyLength - i)));
  }
  return items;
}

// Replaces bytes at offset, extending the file with zeros if it ends before.
void Put(std::string& file, int64_t offset, const std::string& bytes) {
  // Growing comes first because replace throws when the offset lies past the end. The zeros match
  // what a file holds in the gap left by a write beyond its end.
  auto at = static_cast<size_t>(offset);
  if (file.size() < at + bytes.size()) file.resize(at + bytes.size(), '\0');
  file.replace(at, bytes.size(), bytes);
}

// A log that shows every kind of record, and what the files hold once it has
// been applied.
struct FullLog {
  SaveLogBuilder log;
  std::string data, index;  // the files after the replay
};

class SaveLogTest : public testing::EngineTest {
 public:
  // Public because a free function and the cases' callbacks reach the layout through a SaveLogTest
  // object rather than as members of the running test.
  const mkdb::IndexLayout& Index() const { return small_.layout.index; }

 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_TRUE(small_.Write(File("fb")));
    isam::OpenFileBlock(fb_, "fb", false);
    ASSERT_TRUE(isam::IsamSuccess) << isam::IsamError;
    data_ = testing::ReadWholeFile(File("fb.DAT"));
    index_ = testing::ReadWholeFile(File("fb.IX"));
  }
  void TearDown() override {
    isam::CloseFileBlock(fb_);
    EngineTest::TearDown();
  }
  std::string DataHeaderWritten() const {
    std::string d = data_;
    d.replace(16, 4, Le32(2));
    return d;
  }

  // Replays a DIA file holding log through the open fileblock. The DIA file
  // is put in place and opened by hand, as the open does before a replay.
  bool Replay(const std::string& log, FaultInjectingFileSystem* fs = nullptr) {
    std::string error;
    EXPECT_TRUE(mkdb::WriteWholeFile(File("fb.DIA"), log, &error)) << error;
    isam::MakeDosFile(fb_->dia, "fb.DIA");
    EXPECT_TRUE(isam::OpenDosFile(fb_->dia, false));
    if (fs) platform::SetHostFileSystem(fs);
    bool ok = isam::ReplaySaveLog(fb_);
    int16_t code = isam::IsamError;
    if (fs) {
      fs->Disarm();
      platform::SetHostFileSystem(nullptr);
    }
    isam::CloseDosFile(fb_->dia);
    code_ = code;
    return ok;
  }

  // Nothing of a log reached the data and index files; the DIA file holds dia.
  void ExpectNothingApplied(const std::string& dia) {
    EXPECT_EQ(testing::ReadWholeFile(File("fb.DAT")), data_);
    EXPECT_EQ(testing::ReadWholeFile(File("fb.IX")), index_);
    EXPECT_EQ(testing::ReadWholeFile(File("fb.DIA")), dia);
  }
  // The whole of full's log reached the files and the log was reset. Byte
  // 21 of a key header is reserved: whatever the engine writes there.
  void ExpectApplied(const FullLog& full) {
    std::string gotIndex = testing::ReadWholeFile(File("fb.IX"));
    std::string index = full.index;
    const auto reserved = static_cast<size_t>(Index().HeaderOffset(1) + 21);
    if (reserved < gotIndex.size() && reserved < index.size()) index[reserved] = gotIndex[reserved];
    EXPECT_EQ(testing::ReadWholeFile(File("fb.DAT")), full.data);
    EXPECT_EQ(gotIndex, index);
    EXPECT_EQ(testing::ReadWholeFile(File("fb.DIA")), std::string(1, '\0'));
  }
  // Puts the data and index files back as the fixture wrote them, and the
  // open fileblock's headers with them, for the next case.
  void PutFilesBack() {
    std::string error;
    ASSERT_TRUE(mkdb::WriteWholeFile(File("fb.DAT"), data_, &error)) << error;
    ASSERT_TRUE(mkdb::WriteWholeFile(File("fb.IX"), index_, &error)) << error;
    uint8_t state = 0;
    ASSERT_TRUE(isam::ReadDataHeader(fb_, &state));
    for (int k = 1; k <= fb_->keyCount; ++k) ASSERT_TRUE(isam::ReadKeyHeader(fb_, k));
  }

  SmallFileBlock small_;
  isam::FileBlock* fb_ = nullptr;
  std::string data_, index_;
  int16_t code_ = 0;
};

TEST_F(SaveLogTest, RecordsReachTheirFilesByteForByte) {
  const auto& k1 = Index().Key(1);
  const auto& k2 = Index().Key(2);
  isam::PageRef leaf1 = k1.levels.back().front();
  isam::PageRef beyond2 = k2.pageSlots + 5;
  isam::PageRef freed2 = 3;

  mkdb::KeyHeaderImage h2;
  h2.firstFree = freed2;
  h2.freeCount = 1;
  h2.pageSlots = k2.pageSlots;
  h2.pageSize = mkdb::PageSize(30);
  h2.root = k2.root;
  h2.duplicates = 1;
  h2.counter = 0x12345678;

  mkdb::DataHeaderImage d0;
  d0.firstDeleted = 2;
  d0.deletedCount = 1;
  d0.slotCount = SmallFileBlock::kRecords;
  d0.recordLength = SmallFileBlock::kRecordLength;
  d0.keyCount = 2;

  struct Case {
    const char* what;
    std::string log;
    bool reset;          // log reset (else kept with 10180)
    bool headerWritten;  // the data header went back after the end record
    long commits;
    std::function<void(const SaveLogTest*, std::string& data, std::string& index)> expect;
  };
  auto none = [](const SaveLogTest*, std::string&, std::string&) {};
  auto page1 = [=](const SaveLogTest* t, std::string&, std::string& index) {
    Put(index, t->Index().PageOffset(1, leaf1), Le16(3) + Le32(0) + mkdb::PackItems(10, Items(3, 10, 7)));
  };
  std::string page1Record = SaveLogBuilder().AddPage(1, 10, leaf1, 0, Items(3, 10, 7)).Bytes().substr(1);
  ASSERT_EQ(page1Record.size(), 71u);  // 2 + 2 + 2 + 57 + 4 + 4

  const Case cases[] = {
      {"end record only", SaveLogBuilder().AddEnd().Bytes(), true, true, 3, none},
      {"a page of key 1, length 10, 3 items", SaveLogBuilder().AddPage(1, 10, leaf1, 0, Items(3, 10, 7)).AddEnd().Bytes(),
       true, true, 3, page1},
      {"a page of key 2, length 30, beyond the end of the file",
       SaveLogBuilder().AddPage(2, 30, beyond2, 17, Items(2, 30, 20)).AddEnd().Bytes(), true, true, 3,
       [=](const SaveLogTest* t, std::string&, std::string& index) {
         Put(index, t->Index().PageOffset(2, beyond2), Le16(2) + Le32(17) + mkdb::PackItems(30, Items(2, 30, 20)));
       }},
      {"the last page record cut off: the log is discarded whole",
       SaveLogBuilder().AddPage(1, 10, leaf1, 0, Items(3, 10, 7)).AddPage(2, 30, 2, 0, Items(4, 30, 1)).CutLast(5).Bytes(),
       true, false, 1, none},
      {"no end record: the log is discarded whole", SaveLogBuilder().AddPage(1, 10, leaf1, 0, Items(3, 10, 7)).Bytes(),
       true, false, 1, none},
      {"key 2's header, no free-list link", SaveLogBuilder().AddKeyHeader(2, h2).AddEnd().Bytes(), true, true, 3,
       [=](const SaveLogTest* t, std::string&, std::string& index) {
         auto img = h2.Encode();
         Put(index, t->Index().HeaderOffset(2), std::string(img.begin(), img.end()));
       }},
      {"key 2's header, free-list link 7", SaveLogBuilder().AddKeyHeader(2, h2, 7).AddEnd().Bytes(), true, true, 3,
       [=](const SaveLogTest* t, std::string&, std::string& index) {
         Put(index, t->Index().PageOffset(2, freed2), Le32(7));
         auto img = h2.Encode();
         Put(index, t->Index().HeaderOffset(2), std::string(img.begin(), img.end()));
       }},
      {"the data header, free-list link 5", SaveLogBuilder().AddDataHeader(d0, 5).AddEnd().Bytes(), true, true, 3,
       [=](const SaveLogTest*, std::string& data, std::string&) {
         Put(data, 2 * SmallFileBlock::kRecordLength, Le32(5));
         Put(data, 0, Le32(2) + Le32(1));
       }},
      {"record word 0", SaveLogBuilder().AddWord(0).AddEnd().Bytes(), false, false, 0, none},
      {"record word 63", SaveLogBuilder().AddWord(63).AddEnd().Bytes(), false, false, 0, none},
      {"record word 999 after a page", SaveLogBuilder().AddPage(1, 10, leaf1, 0, Items(3, 10, 7)).AddWord(999).AddEnd().Bytes(),
       false, false, 0, none},
      {"record word 999 before a cut: refused, not discarded",
       SaveLogBuilder().AddPage(1, 10, leaf1, 0, Items(3, 10, 7)).AddWord(999).AddPage(1, 10, 2, 0, Items(2, 10, 1)).CutLast(3).Bytes(),
       false, false, 0, none},
      {"page record of key 0", SaveLogBuilder().AddRawPage(1, 0, std::string(19, 'x'), 1, 0).AddEnd().Bytes(), false,
       false, 0, none},
      {"page record of key 3", SaveLogBuilder().AddPage(3, 10, 1, 0, Items(1, 10, 1)).AddEnd().Bytes(), false, false, 0,
       none},
      {"page record of page 0", SaveLogBuilder().AddPage(1, 10, 0, 0, Items(1, 10, 1)).AddEnd().Bytes(), false, false, 0,
       none},
      {"page record of page -1", SaveLogBuilder().AddPage(1, 10, -1, 0, Items(1, 10, 1)).AddEnd().Bytes(), false, false, 0,
       none},
      {"header record of descriptor 3", SaveLogBuilder().AddKeyHeader(3, h2).AddEnd().Bytes(), false, false, 0, none},
      {"a page, then a free-list link for slot 0 of key 2",
       SaveLogBuilder().AddPage(1, 10, leaf1, 0, Items(3, 10, 7)).AddKeyHeader(2, [&] {
         mkdb::KeyHeaderImage h = h2;
         h.firstFree = 0;
         return h;
       }(), 7).AddEnd().Bytes(), false, false, 0, none},
      {"a free-list link for a slot beyond the key's pages",
       SaveLogBuilder().AddKeyHeader(2, [&] {
         mkdb::KeyHeaderImage h = h2;
         h.firstFree = h2.pageSlots + 1;
         return h;
       }(), 7).AddEnd().Bytes(), false, false, 0, none},
      {"a free-list link for a data slot beyond the header's slots",
       SaveLogBuilder().AddDataHeader([&] {
         mkdb::DataHeaderImage d = d0;
         d.firstDeleted = SmallFileBlock::kRecords + 1;
         return d;
       }(), 5).AddEnd().Bytes(), false, false, 0, none},
      {"a free-list link for data slot -1",
       SaveLogBuilder().AddDataHeader([&] {
         mkdb::DataHeaderImage d = d0;
         d.firstDeleted = -1;
         return d;
       }(), 5).AddEnd().Bytes(), false, false, 0, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FaultInjectingFileSystem fs;
    bool ok = Replay(c.log, &fs);
    EXPECT_EQ(ok, c.reset);
    EXPECT_EQ(code_, c.reset ? 0 : isam::kSaveLogFailed);
    EXPECT_EQ(fs.Calls(FileOp::kCommit), c.commits);
    std::string data = c.headerWritten ? DataHeaderWritten() : data_;
    std::string index = index_;
    c.expect(this, data, index);
    std::string gotIndex = testing::ReadWholeFile(File("fb.IX"));
    // Byte 21 of a key header is reserved: whatever the engine writes there.
    if (gotIndex.size() > static_cast<size_t>(Index().HeaderOffset(2) + 21) && index.size() == gotIndex.size()) {
      index[static_cast<size_t>(Index().HeaderOffset(2) + 21)] = gotIndex[static_cast<size_t>(Index().HeaderOffset(2) + 21)];
    }
    EXPECT_EQ(testing::ReadWholeFile(File("fb.DAT")), data);
    EXPECT_EQ(gotIndex, index);
    EXPECT_EQ(testing::ReadWholeFile(File("fb.DIA")), c.reset ? std::string(1, '\0') : c.log);
    PutFilesBack();
  }
}

TEST_F(SaveLogTest, HeaderRecordsUpdateTheOpenDescriptors) {
  const auto& k2 = Index().Key(2);
  mkdb::KeyHeaderImage h2;
  h2.firstFree = 0;
  h2.pageSlots = k2.pageSlots + 1;
  h2.pageSize = mkdb::PageSize(30);
  h2.root = k2.pageSlots + 1;
  h2.duplicates = 0;
  h2.counter = 99;
  mkdb::DataHeaderImage d0;
  d0.firstDeleted = 4;
  d0.deletedCount = 3;
  d0.slotCount = SmallFileBlock::kRecords;
  d0.recordLength = SmallFileBlock::kRecordLength;
  d0.keyCount = 2;
  fb_->keys[2].headerDirty = true;
  ASSERT_TRUE(Replay(SaveLogBuilder().AddKeyHeader(2, h2).AddDataHeader(d0).AddEnd().Bytes()));
  const isam::KeyDescriptor& key = fb_->keys[2];
  EXPECT_EQ(key.root, h2.root);
  EXPECT_EQ(key.pageSlots, h2.pageSlots);
  EXPECT_EQ(key.headerCounter, 99);
  EXPECT_FALSE(key.duplicates);
  EXPECT_FALSE(key.headerDirty);
  EXPECT_EQ(isam::UsedRecords(fb_), SmallFileBlock::kRecords - 3);
  EXPECT_EQ(isam::DeletedRecords(fb_), 3);
  EXPECT_EQ(fb_->header.firstDeleted, 4);
  std::string data = testing::ReadWholeFile(File("fb.DAT"));
  EXPECT_EQ(data.substr(0, 21), Le32(4) + Le32(3) + Le32(40) + Le32(64) + Le32(2) + std::string(1, '\0'));
}

TEST_F(SaveLogTest, DamagedHeaderImagesAreRefusedBeforeAnythingIsWritten) {
  mkdb::DataHeaderImage d0;
  d0.slotCount = SmallFileBlock::kRecords;
  d0.recordLength = SmallFileBlock::kRecordLength;
  d0.keyCount = 2;
  mkdb::KeyHeaderImage h1;
  h1.pageSize = mkdb::PageSize(10);
  h1.pageSlots = 10;
  h1.root = 1;
  struct Case {
    const char* what;
    std::function<void(mkdb::DataHeaderImage&, mkdb::KeyHeaderImage&)> damage;
    bool dataHeader;
  };
  const Case cases[] = {
      {"data header with 3 keys", [](auto& d, auto&) { d.keyCount = 3; }, true},
      {"data header with record length 0", [](auto& d, auto&) { d.recordLength = 0; }, true},
      {"data header with more deleted than slots", [](auto& d, auto&) { d.deletedCount = 41; }, true},
      {"key header of another page size", [](auto&, auto& h) { h.pageSize = mkdb::PageSize(20); }, false},
      {"key header with a negative root", [](auto&, auto& h) { h.root = -4; }, false},
      {"key header with a negative first free page", [](auto&, auto& h) { h.firstFree = -1; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    mkdb::DataHeaderImage d = d0;
    mkdb::KeyHeaderImage h = h1;
    c.damage(d, h);
    SaveLogBuilder log;
    if (c.dataHeader) {
      log.AddDataHeader(d, 1);
    } else {
      log.AddKeyHeader(1, h, 1);
    }
    log.AddEnd();
    EXPECT_FALSE(Replay(log.Bytes()));
    EXPECT_EQ(code_, isam::kSaveLogFailed);
    ExpectNothingApplied(log.Bytes());
    EXPECT_EQ(fb_->keyCount, 2);
    EXPECT_EQ(fb_->header.recLen, SmallFileBlock::kRecordLength);
  }
}

TEST_F(SaveLogTest, FileFailuresKeepTheLogOrReportTheReset) {
  std::string log = SaveLogBuilder().AddEnd().Bytes();
  struct Case {
    const char* what;
    FileOp op;
    long nth;
    int16_t code;
    bool logKept;
  };
  const Case cases[] = {
      {"the marker byte", FileOp::kWrite, 1, isam::kSaveLogFailed, true},
      {"the data header after the end record", FileOp::kWrite, 2, isam::kSaveLogFailed, true},
      {"reading the log", FileOp::kRead, 1, isam::kSaveLogFailed, true},
      {"cutting the log", FileOp::kTruncate, 1, isam::kAccessDenied, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FaultInjectingFileSystem fs;
    FaultInjectingFileSystem::Fault f;
    f.op = c.op;
    f.nth = c.nth;
    f.error = EACCES;
    fs.Arm(f);
    EXPECT_FALSE(Replay(log, &fs));
    EXPECT_EQ(code_, c.code);
    EXPECT_EQ(testing::ReadWholeFile(File("fb.DIA")), c.logKept ? log : std::string(1, '\0'));
  }
}

// What the replay observer was told, in order.
std::vector<bool> gReplayTold;
void RecordReplay(bool replaying) { gReplayTold.push_back(replaying); }

// A long log (2,000 page records, about 140 KB) is read in large pieces, not
// a record's field at a time, in each of its two passes; the observer hears
// of the replay's start and end.
TEST_F(SaveLogTest, ALongLogIsReadInLargePiecesAndTheReplayIsTold) {
  const isam::PageRef leaf = Index().Key(1).levels.back().front();
  SaveLogBuilder b;
  for (int i = 0; i < 2000; ++i) b.AddPage(1, 10, leaf, 0, Items(3, 10, i % 50));
  const std::string log = b.AddEnd().Bytes();
  gReplayTold.clear();
  const isam::SaveLogReplayObserver before = isam::SetSaveLogReplayObserver(RecordReplay);
  FaultInjectingFileSystem fs;
  const bool ok = Replay(log, &fs);
  isam::SetSaveLogReplayObserver(before);
  EXPECT_TRUE(ok) << code_;
  const long pieces = static_cast<long>(log.size() / isam::kMaxTransfer) + 1;
  EXPECT_LE(fs.Calls(FileOp::kRead), 2 * pieces);
  EXPECT_EQ(gReplayTold, (std::vector<bool>{true, false}));
  // The last image of the page is the one on disk.
  EXPECT_EQ(testing::ReadWholeFile(File("fb.IX")).substr(static_cast<size_t>(Index().PageOffset(1, leaf)), 6),
            Le16(3) + Le32(0));
  EXPECT_EQ(testing::ReadWholeFile(File("fb.DIA")), std::string(1, '\0'));
  PutFilesBack();
}

FullLog BuildFullLog(const SaveLogTest& t, const std::string& data, const std::string& index) {
  const auto& k1 = t.Index().Key(1);
  const auto& k2 = t.Index().Key(2);
  FullLog f{SaveLogBuilder(), data, index};
  isam::PageRef leaf1 = k1.levels.back().front();
  isam::PageRef leaf2 = k2.levels.back().back();
  mkdb::DataHeaderImage d0;
  d0.firstDeleted = 6;
  d0.deletedCount = 1;
  d0.slotCount = SmallFileBlock::kRecords;
  d0.recordLength = SmallFileBlock::kRecordLength;
  d0.keyCount = 2;
  mkdb::KeyHeaderImage h1;
  h1.firstFree = 2;
  h1.freeCount = 1;
  h1.pageSlots = k1.pageSlots;
  h1.pageSize = mkdb::PageSize(10);
  h1.root = k1.root;
  h1.counter = 41;
  f.log.AddDataHeader(d0, 33)
      .AddPage(1, 10, leaf1, 0, Items(3, 10, 7))
      .AddPage(2, 30, leaf2, 0, Items(2, 30, 20))
      .AddKeyHeader(1, h1, 9)
      .AddEnd();
  Put(f.data, 6 * SmallFileBlock::kRecordLength, Le32(33));
  Put(f.data, 0, Le32(6) + Le32(1));
  f.data.replace(16, 4, Le32(2));
  Put(f.index, t.Index().PageOffset(1, leaf1), Le16(3) + Le32(0) + mkdb::PackItems(10, Items(3, 10, 7)));
  Put(f.index, t.Index().PageOffset(2, leaf2), Le16(2) + Le32(0) + mkdb::PackItems(30, Items(2, 30, 20)));
  Put(f.index, t.Index().PageOffset(1, 2), Le32(9));
  auto img = h1.Encode();
  Put(f.index, t.Index().HeaderOffset(1), std::string(img.begin(), img.end()));
  return f;
}

TEST_F(SaveLogTest, AnUnfinishedLogCutAnywhereIsDiscardedWithNothingApplied) {
  FullLog full = BuildFullLog(*this, data_, index_);
  const std::string& log = full.log.Bytes();
  // Every length short of the end record's last byte: at each record
  // boundary, inside every record word and inside every record.
  for (size_t length = 1; length < log.size(); ++length) {
    SCOPED_TRACE("log cut to " + std::to_string(length) + " of " + std::to_string(log.size()) + " bytes");
    // Discarding an unfinished log counts as success, with code 0: the files are as they were
    // before the log.
    EXPECT_TRUE(Replay(log.substr(0, length)));
    EXPECT_EQ(code_, 0);
    ExpectNothingApplied(std::string(1, '\0'));
    if (HasFailure()) break;
  }
  // The whole log, and the same log with the station area that follows the
  // end record in a network DIA file, are applied.
  for (const std::string& whole : {log, log + std::string(251, '\xFF')}) {
    // The 251 trailing bytes must not be read as records. The second round runs on files that
    // already hold the result; the records are whole values for fixed places, so writing them
    // again changes nothing.
    ASSERT_TRUE(Replay(whole)) << code_;
    ExpectApplied(full);
  }
}

// The writer's disk fills while it writes its log record by record: the log
// ends where the first write failed or came up short, and the replay finds
// it unfinished.
TEST_F(SaveLogTest, ALogWhoseDiskFilledWhileItWasWrittenIsDiscarded) {
  FullLog full = BuildFullLog(*this, data_, index_);
  const std::string& log = full.log.Bytes();
  std::vector<size_t> starts = full.log.RecordStarts();
  starts.push_back(log.size());
  const size_t pieces = starts.size();  // the marker byte, then one write per record
  for (size_t failing = 1; failing <= pieces; ++failing) {
    for (bool shortWrite : {false, true}) {
      SCOPED_TRACE("write " + std::to_string(failing) + (shortWrite ? " comes up short" : " fails ENOSPC"));
      FaultInjectingFileSystem fs;
      FaultInjectingFileSystem::Fault f;
      f.op = FileOp::kWrite;
      f.nth = static_cast<long>(failing);
      f.error = ENOSPC;
      if (shortWrite) f.shortBy = 1;
      fs.Arm(f);
      platform::SetHostFileSystem(&fs);
      isam::DosFile writer;
      isam::MakeDosFile(writer, "fb.DIA");
      ASSERT_TRUE(isam::CreateDosFile(writer));
      bool written = isam::WriteBlock(writer, 0, 1, log.data());
      for (size_t i = 0; written && i + 1 < pieces; ++i) {
        written = isam::WriteBlock(writer, static_cast<int64_t>(starts[i]), static_cast<uint32_t>(starts[i + 1] - starts[i]),
                             log.data() + starts[i]);
      }
      int16_t code = isam::IsamError;
      isam::ClearIsamStatus();
      isam::CloseDosFile(writer);
      platform::SetHostFileSystem(nullptr);
      ASSERT_FALSE(written);
      EXPECT_EQ(code, isam::kShortWrite);  // a full disk is a write that came up short
      std::string onDisk = testing::ReadWholeFile(File("fb.DIA"));
      ASSERT_LT(onDisk.size(), log.size());

      isam::MakeDosFile(fb_->dia, "fb.DIA");
      ASSERT_TRUE(isam::OpenDosFile(fb_->dia, false));
      EXPECT_TRUE(isam::ReplaySaveLog(fb_)) << isam::IsamError;
      isam::CloseDosFile(fb_->dia);
      ExpectNothingApplied(std::string(1, '\0'));
    }
  }
}

// The disk fills while the replay writes a complete log: the log stays, and
// the next replay applies it whole.
TEST_F(SaveLogTest, AReplayCutShortByAFullDiskKeepsTheLogAndIsDoneAgainWhole) {
  FullLog full = BuildFullLog(*this, data_, index_);
  const std::string& log = full.log.Bytes();
  // Writes of a replay: the marker byte, then those of the data and index
  // files, gathered (the data header record's link and header, two pages,
  // key 1's link and header, the header after the end record). Each of them
  // fails in turn.
  long writes = 0;
  {
    FaultInjectingFileSystem counting;
    ASSERT_TRUE(Replay(log, &counting)) << code_;
    writes = counting.Calls(FileOp::kWrite);
    ExpectApplied(full);
    PutFilesBack();
  }
  ASSERT_GE(writes, 3);
  for (long failing = 2; failing <= writes; ++failing) {
    SCOPED_TRACE("write " + std::to_string(failing) + " of the replay fails ENOSPC");
    FaultInjectingFileSystem fs;
    FaultInjectingFileSystem::Fault f;
    f.op = FileOp::kWrite;
    f.nth = failing;
    f.error = ENOSPC;
    f.sticky = true;
    fs.Arm(f);
    EXPECT_FALSE(Replay(log, &fs));
    EXPECT_EQ(code_, isam::kSaveLogFailed);
    EXPECT_EQ(testing::ReadWholeFile(File("fb.DIA")), log);
    ASSERT_TRUE(Replay(log)) << code_;
    ExpectApplied(full);
    PutFilesBack();
  }
}

}  // namespace
}  // namespace qelmarn
