// The data file header and record reads, on a fileblock set up by hand (the
// open sequence has tests of its own).
#include <gtest/gtest.h>

#include <cstring>

#include "isam/datafile.h"
#include "isam/engine.h"
#include "isam/fileblock.h"
#include "isam/netlock.h"
#include "tests/support/tempdir.h"

namespace qelmarn {
namespace {

using testing::TempDir;

std::string Le32(int32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>(static_cast<uint32_t>(v) >> (8 * i));
  return s;
}

// A data file of record length recLen: the header, then records whose bytes
// are all the record's number.
std::string DataFile(int32_t recLen, int records, int32_t deleted, int8_t keys, uint8_t indexState) {
  std::string h = Le32(0) + Le32(deleted) + Le32(records) + Le32(recLen) + Le32(keys);
  h += static_cast<char>(indexState);
  h.resize(static_cast<size_t>(recLen), '\0');
  for (int r = 1; r <= records; ++r) h += std::string(static_cast<size_t>(recLen), static_cast<char>(r));
  return h;
}

class DataFileTest : public ::testing::Test {
 protected:
  void OpenByHand(const std::string& bytes) {
    dir_.Write("t.dat", bytes);
    isam::MakeDosFile(fb_.data, dir_.File("t.dat"));
    ASSERT_TRUE(isam::OpenDosFile(fb_.data, false));
    ASSERT_TRUE(isam::ReadDataHeader(&fb_, &indexState_));
    fb_.signature1 = isam::kSignature1;
    fb_.signature2 = isam::kSignature2;
    ASSERT_TRUE(isam::AppendOpenFileBlock(&fb_));
    isam::Engine.Started = true;
  }
  void TearDown() override {
    isam::Engine.Started = false;
    isam::RemoveOpenFileBlock(&fb_);
    if (fb_.data.handle != platform::kNoHandle) isam::CloseDosFile(fb_.data);
  }
  TempDir dir_;
  isam::FileBlock fb_;
  uint8_t indexState_ = 0xEE;
};

TEST_F(DataFileTest, HeaderRoundTrip) {
  std::string bytes = DataFile(150, 3, 1, 4, 7);
  OpenByHand(bytes);
  EXPECT_EQ(fb_.header.deletedCount, 1);
  EXPECT_EQ(fb_.header.slotCount, 3);
  EXPECT_EQ(fb_.header.recLen, 150);
  EXPECT_EQ(fb_.keyCount, 4);
  EXPECT_EQ(indexState_, 7);
  fb_.header.firstDeleted = 2;
  ASSERT_TRUE(isam::WriteDataHeader(&fb_));
  std::string after = dir_.Read("t.dat");
  ASSERT_EQ(after.size(), bytes.size());
  // Only the 21 header bytes change: the new head and index state 0.
  std::string expect = bytes;
  expect.replace(0, 4, Le32(2));
  expect[20] = 0;
  EXPECT_EQ(after, expect);

  // A negative key count byte reads as a negative count, written back sign-extended.
  fb_.keyCount = -1;
  ASSERT_TRUE(isam::WriteDataHeader(&fb_));
  EXPECT_EQ(dir_.Read("t.dat").substr(16, 4), Le32(-1));
  uint8_t state = 0;
  ASSERT_TRUE(isam::ReadDataHeader(&fb_, &state));
  EXPECT_EQ(fb_.keyCount, -1);
}

TEST_F(DataFileTest, PlausibleHeaders) {
  struct Case {
    isam::DataHeader h;
    bool ok;
  } cases[] = {
      {{0, 0, 0, 4}, true},         {{0, 3, 250, 2339}, true},  {{0, 0, 0, 3}, false},
      {{0, 0, 0, 65521}, false},    {{0, -1, 10, 150}, false},  {{0, 0, -5, 150}, false},
      {{-1, 0, 10, 150}, true},     {{0, 11, 10, 150}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(isam::DataHeaderPlausible(c.h), c.ok) << c.h.recLen << " " << c.h.slotCount;
}

TEST_F(DataFileTest, RecordsAreReadWholeIntoTheCallersBuffer) {
  OpenByHand(DataFile(100, 6, 0, 0, 0));
  EXPECT_EQ(isam::RecordPosition(&fb_, 5), 500);
  fb_.header.recLen = 2339;
  EXPECT_EQ(isam::RecordPosition(&fb_, 2000000), int64_t{2000000} * 2339);  // beyond 32 bits
  fb_.header.recLen = 100;

  // Record 5 fills 100 bytes; the rest of a larger buffer is zero, even
  // where an earlier, longer read left bytes.
  uint8_t buf[300];
  std::memset(buf, 0xAA, sizeof buf);
  isam::GetRecord(&fb_, 5, buf, sizeof buf);
  ASSERT_TRUE(isam::IsamSuccess);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(buf[i], 5) << i;
  for (int i = 100; i < 300; ++i) ASSERT_EQ(buf[i], 0) << i;

  // A buffer shorter than the record gets its first bytes only.
  uint8_t small[40];
  std::memset(small, 0xAA, sizeof small);
  isam::GetRecord(&fb_, 6, small, sizeof small);
  ASSERT_TRUE(isam::IsamSuccess);
  for (uint8_t b : small) ASSERT_EQ(b, 6);

  // Ref 0 is the header slot; refs beyond the file or negative are short reads.
  isam::GetRecord(&fb_, 0, buf, 100);
  EXPECT_TRUE(isam::IsamSuccess);
  EXPECT_EQ(buf[12], 100);
  for (isam::RecordRef bad : {7, -1, 2147483647}) {
    isam::GetRecord(&fb_, bad, buf, 100);
    EXPECT_EQ(isam::IsamError, isam::kShortRead) << bad;
  }
}

// Another station holds the record's 4-byte lock: the read is refused as a
// lock conflict and the caller's buffer, tail included, is left as it was.
TEST_F(DataFileTest, ARefusedRecordLockLeavesTheBufferAlone) {
  OpenByHand(DataFile(100, 6, 0, 0, 0));
  isam::NetInfo net;
  fb_.net = &net;
  const isam::LockRegionProc lockBefore = isam::Engine.LockRegion;
  isam::Engine.LockRegion = [](platform::DosHandle, int64_t, int64_t, uint16_t, uint16_t) { return false; };
  uint8_t buf[300];
  std::memset(buf, 0xAA, sizeof buf);
  isam::GetRecord(&fb_, 5, buf, sizeof buf, true);
  isam::Engine.LockRegion = lockBefore;
  fb_.net = nullptr;
  EXPECT_EQ(isam::IsamError, isam::kNetDosError);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(buf[i], 0xAA) << i;
}

TEST_F(DataFileTest, CountsAndTheEntryCheck) {
  OpenByHand(DataFile(150, 120, 20, 0, 0));
  EXPECT_EQ(isam::UsedRecords(&fb_), 100);
  EXPECT_EQ(isam::DeletedRecords(&fb_), 20);
  uint8_t buf[150];
  isam::FileBlock* none = nullptr;
  EXPECT_EQ(isam::UsedRecords(none), 0);
  EXPECT_EQ(isam::IsamError, isam::kBadFileBlock);
  isam::FileBlock stranger;  // never opened: not in the list of open fileblocks
  isam::GetRecord(&stranger, 1, buf, sizeof buf);
  EXPECT_EQ(isam::IsamError, isam::kBadFileBlock);
  isam::Engine.Started = false;
  EXPECT_EQ(isam::DeletedRecords(&fb_), 0);
  EXPECT_EQ(isam::IsamError, isam::kNotStarted);
}

}  // namespace
}  // namespace qelmarn
