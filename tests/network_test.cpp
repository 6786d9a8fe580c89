// Network mode: station numbers, the open lock, read locks with change
// bitmaps, record locks. Other stations are played by second opens of the
// same files (open file description locks exclude them like processes) and
// by forked children.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "catalogue/filerecord.h"
#include "isam/dosfile.h"
#include "isam/engine.h"
#include "isam/fileblock.h"
#include "isam/isam.h"
#include "isam/lockwait.h"
#include "isam/netlock.h"
#include "isam/stations.h"
#include "platform/files/hostfs.h"
#include "platform/base/signals.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/faultfs.h"
#include "tests/support/tempdir.h"
#include "tests/support/tmux_session.h"
#include "testkit/mkdb/catalogue.h"
#include "testkit/mkdb/dia.h"
#include "testkit/mkdb/writer.h"

namespace qelmarn {
namespace {

using testing::FaultInjectingFileSystem;
using platform::FileOp;
using testing::TempDir;

constexpr int kKeys = 4;  // B = 1: a clean DIA file is 254 bytes
constexpr int kRecords = 40;

// Another station's open of a file: its locks conflict with ours.
class Peer {
 public:
  explicit Peer(const std::string& path) : fd_(open(path.c_str(), O_RDWR | O_CLOEXEC)) {}
  ~Peer() {
    if (fd_ >= 0) close(fd_);
  }
  bool Lock(off_t start, off_t len) { return Call(F_OFD_SETLK, F_WRLCK, start, len); }
  bool Unlock(off_t start, off_t len) { return Call(F_OFD_SETLK, F_UNLCK, start, len); }
  // Whether anyone else holds a lock over any of these bytes.
  bool Blocked(off_t start, off_t len) {
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = len;
    if (fcntl(fd_, F_OFD_GETLK, &fl) != 0) return true;
    return fl.l_type != F_UNLCK;
  }

 private:
  bool Call(int cmd, short type, off_t start, off_t len) {
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = len;
    return fcntl(fd_, cmd, &fl) == 0;
  }
  int fd_;
};

class NetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mkdb::AllfilesOptions opt;
    opt.keyCount = kKeys;
    opt.itemsPerPage = 4;  // a few levels, so keys have several pages
    mkdb::RandomCatalogue cat(7);
    for (int i = 0; i < kRecords; ++i) entries_.push_back(cat.Next());
    std::string error;
    ASSERT_TRUE(mkdb::WriteAllfiles(dir_.File("allfiles"), opt, entries_, &layout_, &error)) << error;
    dir_.Enter();
    isam::InitIsam(isam::kNetMsNet);
    ASSERT_TRUE(isam::IsamSuccess) << isam::IsamError;
  }
  void TearDown() override {
    platform::SetHostFileSystem(nullptr);
    isam::CloseAllFileBlocks();
    isam::ExitIsam();
  }
  isam::FileBlock* Open() {
    isam::FileBlock* fb = nullptr;
    isam::OpenFileBlock(fb, "allfiles", true);
    return fb;
  }
  std::string Dia() { return dir_.Read("allfiles.DIA"); }
  // Sets bits in one station's slot of the DIA file, as a changing station does.
  void SetBits(uint16_t station, std::initializer_list<int> bits) {
    std::string dia = Dia();
    for (int b : bits) dia[static_cast<size_t>(3 + station + b / 8)] |= static_cast<char>(1 << (b % 8));
    dir_.Write("allfiles.DIA", dia);
  }

  TempDir dir_;
  std::vector<mkdb::CatalogueEntry> entries_;
  mkdb::FileBlockLayout layout_;
  FaultInjectingFileSystem faults_;
};

TEST_F(NetworkTest, OpenMakesTheDiaFileCleanAndClaimsAStation) {
  isam::FileBlock* fb = Open();
  ASSERT_TRUE(isam::IsamSuccess) << isam::IsamError;
  EXPECT_TRUE(isam::IsNetFileBlock(fb));
  std::string dia = Dia();
  ASSERT_EQ(dia.size(), 254u);
  EXPECT_EQ(static_cast<uint8_t>(dia[1]) | static_cast<uint8_t>(dia[2]) << 8, 2000);
  uint16_t s = fb->net->stationNumber;
  ASSERT_GE(s, 1);
  ASSERT_LE(s, 250);
  for (int slot = 1; slot <= 250; ++slot) {
    ASSERT_EQ(static_cast<uint8_t>(dia[static_cast<size_t>(3 + slot)]), slot == s ? 0x00 : 0xFF) << slot;
  }
  Peer peer(dir_.File("allfiles.DIA"));
  EXPECT_TRUE(peer.Blocked(mkdb::StationNumberByte(s), 1));
  EXPECT_FALSE(peer.Blocked(mkdb::kOpenLockByte, 1));  // the open lock is released
  isam::CloseFileBlock(fb);
  ASSERT_TRUE(isam::IsamSuccess) << isam::IsamError;
  EXPECT_FALSE(peer.Blocked(mkdb::StationNumberByte(s), 1));  // the number is given back
  EXPECT_TRUE(dir_.Exists("allfiles.DIA"));              // network use keeps the file
}

// The first station number is drawn from the engine's own random source:
// the process's rand() sequence goes on as if no station had been claimed.
TEST_F(NetworkTest, ClaimingStationsLeavesTheProcesssRandomNumbersAlone) {
  std::srand(4711);
  std::rand();
  const int expected[2] = {std::rand(), std::rand()};
  std::srand(4711);
  std::rand();
  isam::FileBlock* one = Open();
  ASSERT_TRUE(isam::IsamSuccess) << isam::IsamError;
  isam::FileBlock* two = Open();  // a second open is a second station
  ASSERT_TRUE(isam::IsamSuccess) << isam::IsamError;
  EXPECT_NE(one->net->stationNumber, two->net->stationNumber);
  EXPECT_EQ(std::rand(), expected[0]);
  EXPECT_EQ(std::rand(), expected[1]);
}

TEST_F(NetworkTest, WriteStationAreaOfStationThree) {
  isam::FileBlock* fb = Open();
  ASSERT_TRUE(isam::IsamSuccess);
  uint16_t own = fb->net->stationNumber;
  fb->net->stationNumber = 3;
  ASSERT_TRUE(isam::WriteStationArea(fb));
  fb->net->stationNumber = own;
  std::string dia = Dia();
  ASSERT_EQ(dia.size(), 254u);
  EXPECT_EQ(dia.substr(1, 2), std::string("\xD0\x07", 2));
  EXPECT_EQ(dia[6], '\0');
  for (size_t i : {4, 5}) EXPECT_EQ(static_cast<uint8_t>(dia[i]), 0xFF);
  for (size_t i = 7; i < 254; ++i) ASSERT_EQ(static_cast<uint8_t>(dia[i]), 0xFF) << i;
}

TEST_F(NetworkTest, AllStationNumbersTaken) {
  dir_.Write("allfiles.DIA", mkdb::CleanDiaBytes(kKeys));
  Peer peer(dir_.File("allfiles.DIA"));
  ASSERT_TRUE(peer.Lock(mkdb::StationNumberByte(250), 250));
  platform::SetHostFileSystem(&faults_);
  isam::FileBlock* fb = Open();
  EXPECT_EQ(isam::IsamError, isam::kNoStationNumber);
  EXPECT_EQ(isam::ClassifyIsamError(), isam::IsamClass::kLocked);
  EXPECT_EQ(fb, nullptr);
  // The open lock, then every one of the 250 numbers once, then the release
  // of the open lock in the clean-up.
  EXPECT_EQ(faults_.Calls(FileOp::kLock), 1 + 250);
  platform::SetHostFileSystem(nullptr);
  ASSERT_TRUE(peer.Unlock(mkdb::StationNumberByte(250), 250));
  fb = Open();
  EXPECT_TRUE(isam::IsamSuccess) << isam::IsamError;
}

TEST_F(NetworkTest, AFailedOpenDeletesTheDiaFileItCreated) {
  ASSERT_FALSE(dir_.Exists("allfiles.DIA"));
  platform::SetHostFileSystem(&faults_);
  faults_.Arm({FileOp::kLock, 2, EAGAIN, -1, true});  // every station number refused
  isam::FileBlock* fb = Open();
  EXPECT_EQ(isam::IsamError, isam::kNoStationNumber);
  EXPECT_EQ(fb, nullptr);
  EXPECT_FALSE(dir_.Exists("allfiles.DIA"));
}

TEST_F(NetworkTest, ADiaFileGoneRightAfterItsCreationIsCreatedAgain) {
  // Another program deleted the DIA file between its creation and the open
  // that follows: the open creates it again and goes on with it.
  ASSERT_FALSE(dir_.Exists("allfiles.DIA"));
  platform::SetHostFileSystem(&faults_);
  faults_.Arm({FileOp::kOpen, 1, ENOENT, -1, false});
  isam::FileBlock* fb = Open();
  ASSERT_TRUE(isam::IsamSuccess) << isam::IsamError;
  EXPECT_EQ(faults_.Calls(FileOp::kCreate), 2);
  EXPECT_EQ(Dia().size(), 254u);
  Peer peer(dir_.File("allfiles.DIA"));
  EXPECT_TRUE(peer.Blocked(mkdb::StationNumberByte(fb->net->stationNumber), 1));
  isam::CloseFileBlock(fb);

  // A file that never stays ends the open after a few creations, and the
  // open leaves none behind.
  ASSERT_EQ(unlink(dir_.File("allfiles.DIA").c_str()), 0);
  faults_.ResetCounts();
  faults_.Arm({FileOp::kOpen, 1, ENOENT, -1, true});
  fb = Open();
  EXPECT_EQ(isam::IsamError, isam::kFileNotFound);
  EXPECT_EQ(fb, nullptr);
  EXPECT_EQ(faults_.Calls(FileOp::kCreate), 3);
  EXPECT_FALSE(dir_.Exists("allfiles.DIA"));
}

TEST_F(NetworkTest, KeyChangedElsewhere) {
  isam::FileBlock* fb = Open();
  ASSERT_TRUE(isam::IsamSuccess);
  EXPECT_FALSE(isam::KeyChangedElsewhere(fb, 2));
  SetBits(fb->net->stationNumber, {2, kKeys + 1});
  EXPECT_TRUE(isam::KeyChangedElsewhere(fb, 2));
  EXPECT_TRUE(isam::KeyChangedElsewhere(fb, 2));  // reading does not clear the bit
  EXPECT_FALSE(isam::KeyChangedElsewhere(fb, 1));
  // Under an explicit read lock the station already sees every change.
  isam::ReadLockFileBlock(fb);
  EXPECT_FALSE(isam::KeyChangedElsewhere(fb, 2));
  isam::UnlockFileBlock(fb);
  // A DIA file that is not clean tells nothing.
  SetBits(fb->net->stationNumber, {2, kKeys + 1});
  std::string dia = Dia();
  dia[1] = 1;
  dir_.Write("allfiles.DIA", dia);
  EXPECT_FALSE(isam::KeyChangedElsewhere(fb, 2));
}

// The change generation moves with every change of another station: once
// it waits in the bitmap, again once a read lock took it in, and not for
// the station's own read locks that find nothing new.
TEST_F(NetworkTest, ChangeGenerationMovesWithEveryChangeElsewhere) {
  isam::FileBlock* fb = Open();
  ASSERT_TRUE(isam::IsamSuccess);
  std::vector<uint64_t> seen{isam::ChangeGeneration(fb)};
  auto readLock = [&] {
    isam::ReadLockFileBlock(fb);
    ASSERT_TRUE(isam::IsamSuccess);
    isam::UnlockFileBlock(fb);
  };
  readLock();
  EXPECT_EQ(isam::ChangeGeneration(fb), seen.back()) << "the own read lock changed nothing";
  for (int bit : {1, 0}) {  // a key, the data header
    SetBits(fb->net->stationNumber, {bit, kKeys + 1});
    seen.push_back(isam::ChangeGeneration(fb));  // waiting in the bitmap
    readLock();
    seen.push_back(isam::ChangeGeneration(fb));  // taken in
  }
  std::vector<uint64_t> sorted = seen;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end()) << "a change that did not move it";
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  // Under the read lock the bitmap is not looked at; the count stands.
  isam::ReadLockFileBlock(fb);
  EXPECT_EQ(isam::ChangeGeneration(fb), seen.back());
  isam::UnlockFileBlock(fb);
}

TEST_F(NetworkTest, OpenLockHeldElsewhere) {
  dir_.Write("allfiles.DIA", mkdb::CleanDiaBytes(kKeys));
  Peer peer(dir_.File("allfiles.DIA"));
  ASSERT_TRUE(peer.Lock(mkdb::kOpenLockByte, 1));
  platform::SetHostFileSystem(&faults_);
  isam::FileBlock* fb = Open();
  EXPECT_EQ(isam::IsamError, isam::kNetOpenRefused);
  EXPECT_EQ(fb, nullptr);
  EXPECT_EQ(faults_.Calls(FileOp::kLock), 48);  // 3072 ms in steps of 64
  EXPECT_TRUE(dir_.Exists("allfiles.DIA"));     // it existed before: kept
}

TEST_F(NetworkTest, PreparingTheDiaFileWhileAnotherStationReads) {
  // A DIA file with a save log (not clean) and a reader on slot 5.
  dir_.Write("allfiles.DIA", mkdb::SaveLogBuilder().AddEnd().Bytes());
  Peer peer(dir_.File("allfiles.DIA"));
  ASSERT_TRUE(peer.Lock(mkdb::StationSlotOffset(1, 5), 1));
  isam::FileBlock* fb = Open();
  EXPECT_EQ(isam::IsamError, isam::kNetOpenRefused);
  EXPECT_EQ(dir_.Read("allfiles.DIA").size(), 3u);  // untouched
  // With a clean DIA file the reader does not matter.
  dir_.Write("allfiles.DIA", mkdb::CleanDiaBytes(kKeys));
  fb = Open();
  EXPECT_TRUE(isam::IsamSuccess) << isam::IsamError;
  EXPECT_NE(fb, nullptr);
}

TEST_F(NetworkTest, AFreshDiaFileIsRebuiltAtTheReadLock) {
  isam::FileBlock* fb = Open();
  ASSERT_TRUE(isam::IsamSuccess);
  dir_.Write("allfiles.DIA", mkdb::FreshDiaBytes());
  EXPECT_GT(isam::UsedRecords(fb), 0);
  ASSERT_TRUE(isam::IsamSuccess) << isam::IsamError;
  std::string dia = Dia();
  ASSERT_EQ(dia.size(), 254u);
  for (int slot = 1; slot <= 250; ++slot) {
    ASSERT_EQ(static_cast<uint8_t>(dia[static_cast<size_t>(3 + slot)]), slot == fb->net->stationNumber ? 0 : 0xFF);
  }

  // Another station reading at that moment makes the rebuild wait: 10330.
  isam::FileBlock* other = Open();
  ASSERT_TRUE(isam::IsamSuccess);
  isam::ReadLockFileBlock(other);
  ASSERT_TRUE(isam::IsamSuccess) << isam::IsamError;
  dir_.Write("allfiles.DIA", mkdb::FreshDiaBytes());
  uint8_t rec[catalogue::kRecordBufferSize];
  isam::GetRecord(fb, 1, rec, sizeof rec);
  EXPECT_EQ(isam::IsamError, isam::kRebuildWhileActive);
  EXPECT_EQ(isam::ClassifyIsamError(), isam::IsamClass::kLocked);
  isam::UnlockFileBlock(other);
  isam::GetRecord(fb, 1, rec, sizeof rec);
  EXPECT_TRUE(isam::IsamSuccess) << isam::IsamError;
}

TEST_F(NetworkTest, ChangeBitmapReloadsOnlyWhatChanged) {
  isam::FileBlock* fb = Open();
  ASSERT_TRUE(isam::IsamSuccess);
  uint16_t s = fb->net->stationNumber;
  isam::RecordRef ref[kKeys + 1] = {};
  isam::KeyString key[kKeys + 1];
  for (int k : {2, 3, 4, 1}) {  // key 1 last: its pages are the most recent
    isam::SetKeyResync(fb, k, false);
    isam::ResetKeyPosition(fb, k);
    isam::GetNextKey(fb, k, ref[k], key[k]);
    ASSERT_TRUE(isam::IsamSuccess) << k;
  }
  // Another station changed the data header (its deleted count) and key 2,
  // and says so: bits 0, 2 and n + 1.
  std::string dat = dir_.Read("allfiles.DAT");
  dat[4] = 9;
  dat[8] = static_cast<char>(dat[8] + 9);
  dir_.Write("allfiles.DAT", dat);
  SetBits(s, {0, 2, kKeys + 1});
  platform::SetHostFileSystem(&faults_);
  EXPECT_EQ(isam::DeletedRecords(fb), 9);
  const std::vector<int64_t> reads = faults_.ReadPositions();
  auto read = [&](int64_t pos) { return std::find(reads.begin(), reads.end(), pos) != reads.end(); };
  EXPECT_TRUE(read(layout_.index.HeaderOffset(2)));
  EXPECT_FALSE(read(layout_.index.HeaderOffset(3)));
  EXPECT_FALSE(read(layout_.index.HeaderOffset(4)));
  EXPECT_EQ(static_cast<uint8_t>(Dia()[static_cast<size_t>(3 + s)]), 0);  // the own slot is cleared
  // Keys 1, 3 and 4 keep their positions (and key 1 its pages); key 2's is gone.
  faults_.ResetCounts();
  isam::GetNextKey(fb, 1, ref[1], key[1]);
  EXPECT_TRUE(isam::IsamSuccess);
  for (int64_t pos : faults_.ReadPositions()) {
    if (pos >= layout_.index.recordLength) {
      EXPECT_NE((pos - layout_.index.Key(1).slotOffset) % layout_.index.recordLength, 0) << pos;
    }
  }
  isam::GetNextKey(fb, 3, ref[3], key[3]);
  EXPECT_TRUE(isam::IsamSuccess);
  isam::GetNextKey(fb, 2, ref[2], key[2]);
  EXPECT_EQ(isam::IsamError, isam::kNextPositionLost);
  // With KeyResync on, the lost position is found again from the entry.
  isam::SetKeyResync(fb, 2, true);
  isam::RecordRef before = ref[2];
  isam::GetNextKey(fb, 2, ref[2], key[2]);
  EXPECT_TRUE(isam::IsamSuccess);
  EXPECT_NE(ref[2], before);

  // Bit n + 1 clear: nothing is applied, whatever else is set.
  isam::SetKeyResync(fb, 1, false);
  SetBits(s, {1});
  isam::GetNextKey(fb, 1, ref[1], key[1]);
  EXPECT_TRUE(isam::IsamSuccess);
  EXPECT_EQ(static_cast<uint8_t>(Dia()[static_cast<size_t>(3 + s)]), 0x02);
}

TEST_F(NetworkTest, AnEntryDeletedElsewhereContinuesWithItsNeighbour) {
  isam::FileBlock* fb = Open();
  ASSERT_TRUE(isam::IsamSuccess);
  isam::ResetKeyPosition(fb, 1);
  isam::RecordRef ref = 0;
  isam::KeyString key;
  std::vector<isam::RecordRef> order;
  for (int i = 0; i < kRecords; ++i) {
    isam::GetNextKey(fb, 1, ref, key);
    order.push_back(ref);
  }
  isam::ResetKeyPosition(fb, 1);
  for (int i = 0; i < 10; ++i) isam::GetNextKey(fb, 1, ref, key);
  ASSERT_EQ(ref, order[9]);
  // Another station deletes that entry from key 1 and says so.
  mkdb::IndexFileWriter ix;
  for (int k = 1; k <= kKeys; ++k) ix.AddKey(mkdb::AllfilesKeyShape(k, 4));
  for (int r = 1; r <= kRecords; ++r) {
    catalogue::FileRecord rec = mkdb::MakeFileRecord(entries_[static_cast<size_t>(r - 1)]);
    for (int k = 1; k <= kKeys; ++k) {
      if (k == 1 && r == order[9]) continue;
      ix.AddEntry(k, mkdb::AllfilesKey(rec, k), r);
    }
  }
  mkdb::IndexLayout lay;
  std::string error;
  ASSERT_TRUE(ix.Write(dir_.File("allfiles.IX"), &lay, &error)) << error;
  SetBits(fb->net->stationNumber, {1, kKeys + 1});
  isam::GetNextKey(fb, 1, ref, key);
  ASSERT_TRUE(isam::IsamSuccess) << isam::IsamError;
  EXPECT_EQ(ref, order[10]);
}

TEST_F(NetworkTest, RecordLockedByAnotherStation) {
  isam::FileBlock* fb = Open();
  ASSERT_TRUE(isam::IsamSuccess);
  int32_t recLen = fb->header.recLen;
  Peer peer(dir_.File("allfiles.DAT"));
  ASSERT_TRUE(peer.Lock(5 * recLen, 4));
  uint8_t rec[catalogue::kRecordBufferSize];
  isam::GetRecord(fb, 5, rec, sizeof rec);
  EXPECT_EQ(isam::IsamError, isam::kNetDosError);
  EXPECT_EQ(isam::ClassifyIsamError(), isam::IsamClass::kLocked);
  isam::GetRecord(fb, 6, rec, sizeof rec);
  EXPECT_TRUE(isam::IsamSuccess);
  peer.Unlock(5 * recLen, 4);
  isam::GetRecord(fb, 5, rec, sizeof rec);
  EXPECT_TRUE(isam::IsamSuccess);
  EXPECT_FALSE(peer.Blocked(5 * recLen, 4));  // the temporary lock is gone again
}

TEST_F(NetworkTest, ExplicitReadLockIsTakenOnceAndSurvivesAFlush) {
  isam::FileBlock* fb = Open();
  ASSERT_TRUE(isam::IsamSuccess);
  int64_t slot = mkdb::StationSlotOffset(1, fb->net->stationNumber);
  Peer peer(dir_.File("allfiles.DIA"));
  EXPECT_FALSE(peer.Blocked(slot, 1));
  isam::ReadLockFileBlock(fb);
  isam::ReadLockFileBlock(fb);
  ASSERT_TRUE(isam::IsamSuccess);
  EXPECT_TRUE(peer.Blocked(slot, 1));
  // Closing a duplicate of the DIA file (the flush's fallback) keeps the locks.
  isam::Engine.useDosCommit = false;
  bool flushed = false;
  EXPECT_TRUE(isam::FlushDosFile(fb->dia, flushed));
  isam::Engine.useDosCommit = true;
  EXPECT_TRUE(flushed);
  EXPECT_TRUE(peer.Blocked(slot, 1));
  EXPECT_TRUE(peer.Blocked(mkdb::StationNumberByte(fb->net->stationNumber), 1));
  isam::UnlockFileBlock(fb);
  ASSERT_TRUE(isam::IsamSuccess);
  EXPECT_FALSE(peer.Blocked(slot, 1));
}

// A pacer that refuses an attempt: the read lock, explicit or for one
// operation, is refused as another station's change refuses it, no lock
// is taken, and the look at the change bitmap fails too; once it lets the
// attempts begin, each goes through.
bool gPacerLets = false;
int gPacerAsked = 0;
bool TestPacer() {
  ++gPacerAsked;
  return gPacerLets;
}

TEST_F(NetworkTest, APacerThatRefusesAnAttemptLeavesTheSlotAlone) {
  isam::FileBlock* fb = Open();
  ASSERT_TRUE(isam::IsamSuccess);
  const int64_t slot = mkdb::StationSlotOffset(1, fb->net->stationNumber);
  Peer peer(dir_.File("allfiles.DIA"));
  SetBits(fb->net->stationNumber, {1, kKeys + 1});  // a change waits in the bitmap
  const isam::ReadLockPacer before = isam::SetReadLockPacer(TestPacer);
  struct Case {
    const char* what;
    void (*call)(isam::FileBlock*);
    int16_t refused;
  } cases[] = {
      {"explicit", [](isam::FileBlock* f) { isam::ReadLockFileBlock(f); }, isam::kReadLockRefused},
      {"explicit, once", [](isam::FileBlock* f) { isam::ReadLockFileBlockOnce(f); }, isam::kReadLockRefused},
      {"for one operation", [](isam::FileBlock* f) { (void)isam::UsedRecords(f); }, isam::kTemporaryReadLockRefused},
      {"the bitmap's look", [](isam::FileBlock* f) { (void)isam::KeyChangedElsewhere(f, 1); }, isam::kNetDosError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gPacerLets = false;
    gPacerAsked = 0;
    isam::ClearIsamStatus();
    c.call(fb);
    EXPECT_EQ(isam::IsamError, c.refused);
    EXPECT_EQ(gPacerAsked, 1);
    EXPECT_FALSE(peer.Blocked(slot, 1)) << "a refused attempt took the slot";
    gPacerLets = true;
    isam::ClearIsamStatus();
    c.call(fb);
    EXPECT_TRUE(isam::IsamSuccess) << isam::IsamError;
    EXPECT_EQ(gPacerAsked, 2);
    if (isam::IsamSuccess && fb->net->readLockHeld) {
      EXPECT_TRUE(peer.Blocked(slot, 1));
      isam::UnlockFileBlock(fb);
    }
    EXPECT_FALSE(peer.Blocked(slot, 1));
  }
  isam::SetReadLockPacer(before);
}

TEST_F(NetworkTest, AKilledStationLeavesNoLock) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    isam::FileBlock* fb = nullptr;
    isam::OpenFileBlock(fb, "allfiles", true);
    isam::ReadLockFileBlock(fb);
    char c = isam::IsamSuccess ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1) _exit(2);
    pause();
    _exit(0);
  }
  ASSERT_GT(child, 0);
  // The station is killed however the test ends, so that no child is left
  // pausing behind it.
  struct KillOnExit {
    pid_t pid;
    void Now() {
      if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
      pid = -1;
    }
    ~KillOnExit() { Now(); }
  } station{child};
  struct ClosePipe {
    int* fds;
    ~ClosePipe() {
      close(fds[0]);
      close(fds[1]);
    }
  } closePipe{ready};
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  // The child holds its number and its slot; make the DIA file need a rebuild.
  dir_.Write("allfiles.DIA", mkdb::FreshDiaBytes());
  isam::FileBlock* fb = Open();
  EXPECT_EQ(isam::IsamError, isam::kNetOpenRefused);
  station.Now();
  fb = Open();
  ASSERT_TRUE(isam::IsamSuccess) << isam::IsamError;
  isam::ReadLockFileBlock(fb);
  EXPECT_TRUE(isam::IsamSuccess) << isam::IsamError;
}

TEST_F(NetworkTest, ASaveLogLeftByAStationIsReplayedAtTheNextReadLock) {
  isam::FileBlock* fb = Open();
  ASSERT_TRUE(isam::IsamSuccess);
  // The other station rewrote key 3's header counter through a save log.
  mkdb::KeyHeaderImage h;
  h.firstFree = fb->keys[3].firstFree;
  h.freeCount = fb->keys[3].freePages;
  h.pageSlots = fb->keys[3].pageSlots;
  h.pageSize = fb->keys[3].pageSize;
  h.root = fb->keys[3].root;
  h.duplicates = fb->keys[3].duplicates;
  h.counter = 4242;
  dir_.Write("allfiles.DIA", mkdb::SaveLogBuilder().AddKeyHeader(3, h).AddEnd().Bytes());
  isam::ReadLockFileBlock(fb);
  ASSERT_TRUE(isam::IsamSuccess) << isam::IsamError;
  EXPECT_EQ(fb->keys[3].headerCounter, 4242);
  std::string ix = dir_.Read("allfiles.IX");
  int64_t at = layout_.index.HeaderOffset(3) + 22;
  EXPECT_EQ(isam::Get32(reinterpret_cast<const uint8_t*>(ix.data() + at)), 4242);
  EXPECT_EQ(Dia().size(), 254u);  // clean again
  isam::UnlockFileBlock(fb);
}

TEST_F(NetworkTest, DumpAsAStation) {
  // While another station has the fileblock open, the dump joins as a
  // station of its own and sees the same catalogue.
  isam::FileBlock* fb = Open();
  ASSERT_TRUE(isam::IsamSuccess);
  const std::string dump = std::string(QELMARN_BUILD_DIR) + "/qelmarn-dump";
  std::string net = testing::RunCommand({dump, "--mode", "M", "--key", "2", dir_.File("allfiles")});
  EXPECT_EQ(std::count(net.begin(), net.end(), '\n'), kRecords);
  isam::CloseFileBlock(fb);
  std::string single = testing::RunCommand({dump, "--mode", "D", "--key", "2", dir_.File("allfiles")});
  EXPECT_EQ(net, single);
}

TEST_F(NetworkTest, LockRegionNeverLoopsWithoutADelay) {
  isam::FileBlock* fb = Open();
  ASSERT_TRUE(isam::IsamSuccess);
  Peer peer(dir_.File("allfiles.DIA"));
  ASSERT_TRUE(peer.Lock(100, 1));
  platform::SetHostFileSystem(&faults_);
  EXPECT_FALSE(isam::MsNetLockRegion(fb->dia.handle, 100, 1, 500, 0));
  EXPECT_EQ(faults_.Calls(FileOp::kLock), 1);
  faults_.ResetCounts();
  EXPECT_FALSE(isam::MsNetLockRegion(fb->dia.handle, 100, 1, 768, 64));
  EXPECT_EQ(faults_.Calls(FileOp::kLock), 12);
}

// ---- waits for another station -------------------------------------------

// What a wait observer saw: its calls, the times it was told, the ends.
struct Watched {
  int calls = 0;
  int ends = 0;
  int giveUpAt = 0;  // the call that answers false (0: never)
  std::vector<int32_t> times;
};
Watched gWatched;

bool Watch(const isam::LockWaitState& s) {
  if (s.ended) {
    ++gWatched.ends;
    return true;
  }
  ++gWatched.calls;
  gWatched.times.push_back(s.waitedMs);
  return gWatched.giveUpAt == 0 || gWatched.calls < gWatched.giveUpAt;
}

class LockWaitTest : public NetworkTest {
 protected:
  void SetUp() override {
    NetworkTest::SetUp();
    gWatched = Watched{};
    previous_ = isam::SetLockWaitObserver(Watch);
  }
  void TearDown() override {
    isam::SetLockWaitObserver(previous_);
    platform::ClearTerminationForTest();
    NetworkTest::TearDown();
  }
  isam::LockWaitObserver previous_ = nullptr;
};

TEST_F(LockWaitTest, TheObserverSeesTheOpenLockWaitAndMayEndIt) {
  dir_.Write("allfiles.DIA", mkdb::CleanDiaBytes(kKeys));
  Peer peer(dir_.File("allfiles.DIA"));
  ASSERT_TRUE(peer.Lock(mkdb::kOpenLockByte, 1));
  platform::SetHostFileSystem(&faults_);
  gWatched.giveUpAt = 3;
  isam::FileBlock* fb = Open();
  EXPECT_EQ(fb, nullptr);
  EXPECT_EQ(isam::IsamError, isam::kNetOpenRefused);
  // One attempt before each of the three pauses: the wait ended at the
  // observer's word, not after its 48 attempts.
  EXPECT_EQ(faults_.Calls(FileOp::kLock), 3);
  EXPECT_EQ(gWatched.calls, 3);
  EXPECT_EQ(gWatched.ends, 1);
  EXPECT_TRUE(std::is_sorted(gWatched.times.begin(), gWatched.times.end()));
  EXPECT_TRUE(dir_.Exists("allfiles.DIA"));
  // Once the open lock is free the open goes through without a pause.
  ASSERT_TRUE(peer.Unlock(mkdb::kOpenLockByte, 1));
  gWatched = Watched{};
  fb = Open();
  EXPECT_TRUE(isam::IsamSuccess) << isam::IsamError;
  EXPECT_EQ(gWatched.calls + gWatched.ends, 0);
}

TEST_F(LockWaitTest, ATerminationRequestEndsEveryWaitAtOnce) {
  isam::FileBlock* fb = Open();
  ASSERT_TRUE(isam::IsamSuccess) << isam::IsamError;
  Peer peer(dir_.File("allfiles.DIA"));
  ASSERT_TRUE(peer.Lock(mkdb::StationSlotOffset(fb->net->slotSize, fb->net->stationNumber), fb->net->slotSize));
  platform::RequestTermination(SIGTERM);
  platform::SetHostFileSystem(&faults_);
  // The read lock tries once and gives up, without asking the observer.
  isam::RecordRef ref = 0;
  isam::KeyString key;
  isam::GetNextKey(fb, 1, ref, key);
  EXPECT_EQ(isam::IsamError, isam::kTemporaryReadLockRefused);
  EXPECT_EQ(faults_.Calls(FileOp::kLock), 1);
  EXPECT_EQ(gWatched.calls, 0);
  // So does a caller's retry.
  isam::LockWait wait;
  EXPECT_FALSE(wait.PauseBeforeRetry());
  EXPECT_FALSE(wait.Pause(1));
}

TEST_F(LockWaitTest, ATerminationSignalWakesASleepingWait) {
  // A pause of ten minutes: the test ends only because the signal, raised
  // by another thread while the pause sleeps (or just before), ends it.
  std::thread signaller([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    platform::RequestTermination(SIGHUP);
  });
  isam::LockWait wait;
  bool goesOn = wait.Pause(600000);
  signaller.join();
  EXPECT_FALSE(goesOn);
  EXPECT_EQ(gWatched.calls, 0);
}

TEST_F(LockWaitTest, NestedWaitsAreOneWaitForTheObserver) {
  isam::FileBlock* fb = Open();
  ASSERT_TRUE(isam::IsamSuccess) << isam::IsamError;
  Peer peer(dir_.File("allfiles.DIA"));
  ASSERT_TRUE(peer.Lock(mkdb::StationSlotOffset(fb->net->slotSize, fb->net->stationNumber), fb->net->slotSize));
  // A caller's bounded retry around a read lock that another station holds
  // throughout: each attempt waits in the engine (768 ms), the retry pauses
  // between the attempts, and the conflict outlasts the limit.
  int attempts = 0;
  {
    isam::LockWait wait;
    for (;;) {
      ++attempts;
      isam::ReadLockFileBlock(fb);
      if (isam::ClassifyIsamError() != isam::IsamClass::kLocked || !wait.PauseBeforeRetry()) break;
    }
    EXPECT_EQ(isam::IsamError, isam::kReadLockRefused);
    EXPECT_GE(wait.WaitedMs(), isam::kLongestLockWaitMs);
    EXPECT_EQ(gWatched.ends, 0);  // the engine's own waits ended inside this one
  }
  EXPECT_GT(attempts, 1);
  EXPECT_EQ(gWatched.ends, 1);
  // One clock for all: the times grow across the engine's waits and the
  // retry's pauses, and pass the engine's own 768 ms.
  EXPECT_TRUE(std::is_sorted(gWatched.times.begin(), gWatched.times.end()));
  ASSERT_FALSE(gWatched.times.empty());
  EXPECT_GT(gWatched.times.back(), static_cast<int32_t>(isam::kReadLockTimeOut));

  // Given up inside the engine's wait, the whole wait ends: the retry
  // pauses no more and the observer is not asked again.
  gWatched = Watched{};
  gWatched.giveUpAt = 2;
  attempts = 0;
  {
    isam::LockWait wait;
    for (;;) {
      ++attempts;
      isam::ReadLockFileBlock(fb);
      if (isam::ClassifyIsamError() != isam::IsamClass::kLocked || !wait.PauseBeforeRetry()) break;
    }
  }
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(gWatched.calls, 2);
  EXPECT_EQ(gWatched.ends, 1);

  // Free again: the retry's first attempt succeeds and nobody is told.
  ASSERT_TRUE(peer.Unlock(mkdb::StationSlotOffset(fb->net->slotSize, fb->net->stationNumber), fb->net->slotSize));
  gWatched = Watched{};
  {
    isam::LockWait wait;
    isam::ReadLockFileBlock(fb);
    EXPECT_TRUE(isam::IsamSuccess) << isam::IsamError;
  }
  EXPECT_EQ(gWatched.calls + gWatched.ends, 0);
  isam::UnlockFileBlock(fb);
}

// A full disk, a read-only file system and a refused permission are told as
// what they are, in network mode as in single-user mode, never as a lock
// that another station holds.
TEST_F(NetworkTest, FileFailuresAreToldAsWhatTheyAreNotAsLocks) {
  struct Case {
    const char* what;
    bool network;
    bool diaPresent;
    FileOp op;
    long nth;
    int error;
    bool atOpen;  // the open fails; else the first read (network) or the close (single-user)
    int16_t code;
  };
  const Case cases[] = {
      {"network open: the DIA file on a read-only disk", true, true, FileOp::kOpen, 1, EROFS, true, isam::kAccessDenied},
      {"network open: no permission for the DIA file", true, true, FileOp::kOpen, 1, EACCES, true, isam::kAccessDenied},
      {"network open: the DIA file cannot be created", true, false, FileOp::kCreate, 1, EACCES, true, isam::kAccessDenied},
      {"network open: the disk is full for the new DIA file", true, false, FileOp::kWrite, 1, ENOSPC, true, isam::kShortWrite},
      {"network open: the disk is full for the station area", true, false, FileOp::kWrite, 2, ENOSPC, true, isam::kShortWrite},
      {"network open: over quota for the station area", true, false, FileOp::kWrite, 2, EDQUOT, true, isam::kShortWrite},
      // The replay's marker byte is the first write of a rebuild.
      {"network read: the disk is full for the rebuilt station area", true, true, FileOp::kWrite, 2, ENOSPC, false,
       isam::kShortWrite},
      {"network read: the DIA file turned read-only", true, true, FileOp::kWrite, 2, EROFS, false, isam::kAccessDenied},
      {"single-user open: no permission for the DIA file", false, true, FileOp::kOpen, 1, EACCES, true, isam::kAccessDenied},
      {"single-user open: no permission for the data file", false, false, FileOp::kOpen, 1, EACCES, true, isam::kAccessDenied},
      {"single-user open: no permission for the index file", false, false, FileOp::kOpen, 2, EACCES, true,
       isam::kAccessDenied},
      {"single-user close: the disk is full for the data header", false, false, FileOp::kWrite, 1, ENOSPC, false,
       isam::kShortWrite},
  };
  const std::string dia = dir_.File("allfiles.DIA");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    isam::CloseAllFileBlocks();
    isam::ExitIsam();
    isam::InitIsam(c.network ? isam::kNetMsNet : isam::kNetSingleUser);
    ASSERT_TRUE(isam::IsamSuccess) << isam::IsamError;
    std::remove(dia.c_str());
    if (c.diaPresent) dir_.Write("allfiles.DIA", mkdb::CleanDiaBytes(kKeys));
    FaultInjectingFileSystem::Fault f;
    f.op = c.op;
    f.nth = c.nth;
    f.error = c.error;
    f.sticky = true;
    isam::FileBlock* fb = nullptr;
    if (c.atOpen) {
      faults_.Arm(f);
      platform::SetHostFileSystem(&faults_);
      isam::OpenFileBlock(fb, "allfiles", c.network);
      platform::SetHostFileSystem(nullptr);
      faults_.Disarm();
      EXPECT_EQ(fb, nullptr);
      EXPECT_EQ(isam::IsamError, c.code);
      continue;
    }
    isam::OpenFileBlock(fb, "allfiles", c.network);
    ASSERT_TRUE(isam::IsamSuccess) << isam::IsamError;
    if (c.network) dir_.Write("allfiles.DIA", std::string(1, '\0'));  // fresh: the next read lock rebuilds it
    faults_.Arm(f);
    platform::SetHostFileSystem(&faults_);
    if (c.network) {
      isam::UsedRecords(fb);
    } else {
      isam::CloseFileBlock(fb);
    }
    platform::SetHostFileSystem(nullptr);
    faults_.Disarm();
    EXPECT_EQ(isam::IsamError, c.code);
    EXPECT_EQ(isam::ClassifyIsamError(), isam::IsamClass::kFatal);
  }
}

// A single-user open while network stations have the fileblock open, or one
// of them is opening it: refused before any file is touched (no replay, no
// header written, the DIA file left in place with its locks).
TEST_F(NetworkTest, ASingleUserOpenBesideNetworkStationsTouchesNothing) {
  isam::CloseAllFileBlocks();
  isam::ExitIsam();
  isam::InitIsam(isam::kNetSingleUser);
  ASSERT_TRUE(isam::IsamSuccess) << isam::IsamError;
  struct Case {
    const char* what;
    int64_t start;
    bool pendingLog;
  };
  const Case cases[] = {
      {"station 1 has it open", mkdb::StationNumberByte(1), false},
      {"station 250 has it open", mkdb::StationNumberByte(250), false},
      {"station 123 has it open, a save log pending", mkdb::StationNumberByte(123), true},
      {"a station is opening it", mkdb::kOpenLockByte, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dir_.Write("allfiles.DIA", c.pendingLog ? mkdb::SaveLogBuilder().AddEnd().Bytes() : mkdb::CleanDiaBytes(kKeys));
    auto before = testing::Snapshot(dir_.path());
    {
      Peer station(dir_.File("allfiles.DIA"));
      ASSERT_TRUE(station.Lock(c.start, 1));
      isam::FileBlock* fb = nullptr;
      isam::OpenFileBlock(fb, "allfiles", false);
      EXPECT_EQ(fb, nullptr);
      EXPECT_EQ(isam::IsamError, isam::kInUseByStations);
      EXPECT_EQ(testing::Snapshot(dir_.path()), before);
      EXPECT_EQ(platform::DosOpenHandleCount(), 0);
    }
    // Once the station has gone, the open goes on as always.
    isam::FileBlock* fb = nullptr;
    isam::OpenFileBlock(fb, "allfiles", false);
    ASSERT_TRUE(isam::IsamSuccess) << isam::IsamError;
    EXPECT_FALSE(dir_.Exists("allfiles.DIA"));
    isam::CloseFileBlock(fb);
  }
  // The lock test itself failing ends the open with its code, likewise
  // before anything is touched.
  dir_.Write("allfiles.DIA", mkdb::CleanDiaBytes(kKeys));
  auto before = testing::Snapshot(dir_.path());
  FaultInjectingFileSystem::Fault f;
  f.op = FileOp::kTestLock;
  f.nth = 1;
  f.error = EIO;
  faults_.Arm(f);
  platform::SetHostFileSystem(&faults_);
  isam::FileBlock* fb = nullptr;
  isam::OpenFileBlock(fb, "allfiles", false);
  platform::SetHostFileSystem(nullptr);
  EXPECT_EQ(fb, nullptr);
  EXPECT_EQ(isam::IsamError, isam::kDriveNotReady);
  EXPECT_EQ(testing::Snapshot(dir_.path()), before);
}

}  // namespace
}  // namespace qelmarn
