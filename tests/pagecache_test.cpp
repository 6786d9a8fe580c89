// The page buffer cache and the reading of key pages: hits, misses and
// replacement order seen through the reads reaching the file system, the
// release, drop and borrow rules, pages that cannot be right, the key layout
// set up at open, and the pool's and descriptors' lack of memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <deque>
#include <new>
#include <string>
#include <vector>

#include "isam/engine.h"
#include "isam/fileblock.h"
#include "isam/indexfile.h"
#include "isam/isam.h"
#include "isam/pagecache.h"
#include "platform/files/hostfs.h"
#include "tests/support/faultfs.h"
#include "tests/support/nav_fixture.h"

// Nothrow allocations can be made to fail from a chosen one on, to show that
// the pool and the key descriptors cope with a heap that runs out.
namespace {
long gNothrowCalls = 0;
long gFailNothrowFrom = 0;  // 0 = never
bool gFailArrays = false;   // fail array allocations only

void* NothrowAllocate(std::size_t size, bool array) {
  ++gNothrowCalls;
  if (gFailNothrowFrom > 0 && gNothrowCalls >= gFailNothrowFrom && array == gFailArrays) return nullptr;
  try {
    return array ? ::operator new[](size) : ::operator new(size);
  } catch (...) {
    return nullptr;
  }
}
}  // namespace

void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return NothrowAllocate(size, false); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return NothrowAllocate(size, true); }

namespace qelmarn {
namespace {

using testing::FaultInjectingFileSystem;
using platform::FileOp;
using testing::NavEngineTest;
using testing::NavEntry;
using testing::NavKey;
using testing::NavMakeEntries;
using testing::NavShape;
using testing::NavWriteFileBlock;

// Key 1: 15 pages (one item each, four levels); key 2: 7 pages.
class PageCacheTest : public NavEngineTest {
 protected:
  void SetUp() override {
    NavEngineTest::SetUp();
    layout_ = NavWriteFileBlock("pc", {NavKey{NavShape(10, false, 1, 4), NavMakeEntries(15, 10, true)},
                                       NavKey{NavShape(2, true, 1, 3), NavMakeEntries(7, 2, false, 3)}});
    NavWriteFileBlock("pd", {NavKey{NavShape(10, false, 1, 4), NavMakeEntries(15, 10, true, 9)}});
    a_ = Open("pc");
    b_ = Open("pd");
    ASSERT_NE(a_, nullptr);
    ASSERT_NE(b_, nullptr);
    platform::SetHostFileSystem(&fs_);
  }
  void TearDown() override {
    platform::SetHostFileSystem(nullptr);
    NavEngineTest::TearDown();
  }

  // Fetches and tells whether the fetch read the file (and checks that the
  // read was the page's own).
  bool Fetch(isam::FileBlock* fb, int k, isam::PageRef n) {
    fs_.ResetCounts();
    const uint8_t* image = isam::FetchPage(fb, k, n);
    EXPECT_NE(image, nullptr) << "page " << n << " of key " << k << ": " << isam::IsamError;
    if (fs_.Calls(FileOp::kRead) == 0) return false;
    EXPECT_EQ(fs_.Calls(FileOp::kRead), 1);
    EXPECT_EQ(fs_.ReadPositions().front(), isam::PagePosition(fb, k, n));
    return true;
  }
  void ExpectReads(isam::FileBlock* fb, int k, std::vector<isam::PageRef> pages, bool read) {
    for (isam::PageRef n : pages) EXPECT_EQ(Fetch(fb, k, n), read) << "page " << n << " of key " << k;
  }

  mkdb::FileBlockLayout layout_;
  isam::FileBlock* a_ = nullptr;
  isam::FileBlock* b_ = nullptr;
  FaultInjectingFileSystem fs_;
};

TEST_F(PageCacheTest, NinthPageReplacesTheLeastRecentlyUsed) {
  ExpectReads(a_, 1, {1, 2, 3, 4, 5, 6, 7, 8, 9}, true);
  ExpectReads(a_, 1, {2, 3, 4, 5, 6, 7, 8, 9}, false);
  EXPECT_TRUE(Fetch(a_, 1, 1));
}

TEST_F(PageCacheTest, HitsBecomeMostRecentlyUsed) {
  ExpectReads(a_, 1, {1, 2, 3, 4, 5, 6, 7, 8}, true);
  // Page 1 is the least recently used: a hit on it turns the ring by one.
  // Page 3 in the middle is unlinked and put at the most recent end.
  ExpectReads(a_, 1, {1, 3}, false);
  ExpectReads(a_, 1, {9, 10}, true);  // replace 2 and 4
  ExpectReads(a_, 1, {1, 3, 5, 6, 7, 8, 9, 10}, false);
  ExpectReads(a_, 1, {2, 4}, true);
}

// The ring against a model of its rules over a long mixed sequence of
// fetches, releases and drops on two keys and two fileblocks.
TEST_F(PageCacheTest, FollowsTheReplacementRulesOverALongSequence) {
  struct Slot {
    isam::FileBlock* fb;
    int k;
    isam::PageRef n;
  };
  std::deque<Slot> ring;  // least recently used first; fb null = free
  for (int i = 0; i < isam::kPageBufferCount; ++i) ring.push_back(Slot{nullptr, 0, 0});
  uint32_t x = 99;
  auto rnd = [&x](uint32_t m) {
    x = x * 1103515245u + 12345u;
    return (x >> 16) % m;
  };
  for (int step = 0; step < 2000; ++step) {
    uint32_t what = rnd(100);
    isam::FileBlock* fb = rnd(3) == 0 ? b_ : a_;
    if (what < 3) {
      isam::ReleaseFileBlockBuffers(fb);
      for (Slot& s : ring) {
        if (s.fb == fb) s.fb = nullptr;
      }
      std::stable_partition(ring.begin(), ring.end(), [](const Slot& s) { return s.fb == nullptr; });
      continue;
    }
    if (what < 5) {
      int k = fb == a_ ? 1 + static_cast<int>(rnd(2)) : 1;
      isam::DropKeyBuffers(fb, k);
      for (Slot& s : ring) {
        if (s.fb == fb && s.k == k) s.fb = nullptr;
      }
      continue;
    }
    int k = fb == a_ && rnd(4) == 0 ? 2 : 1;
    isam::PageRef n = static_cast<isam::PageRef>(1 + rnd(k == 1 ? 11 : 7));
    auto it = std::find_if(ring.begin(), ring.end(), [&](const Slot& s) { return s.fb == fb && s.k == k && s.n == n; });
    bool miss = it == ring.end();
    if (miss) it = ring.begin();
    ring.erase(it);
    ring.push_back(Slot{fb, k, n});
    ASSERT_EQ(Fetch(fb, k, n), miss) << "step " << step;
  }
}

TEST_F(PageCacheTest, KeysAndFileBlocksNeverShareAnEntry) {
  EXPECT_TRUE(Fetch(a_, 1, 1));
  EXPECT_TRUE(Fetch(a_, 2, 1));
  EXPECT_TRUE(Fetch(b_, 1, 1));
  const uint8_t* a1 = isam::FetchPage(a_, 1, 1);
  std::string keyA1(reinterpret_cast<const char*>(isam::ItemKeyBytes(isam::PageItem(a1, 1))), isam::ItemKeyLength(isam::PageItem(a1, 1)));
  const uint8_t* b1 = isam::FetchPage(b_, 1, 1);
  std::string keyB1(reinterpret_cast<const char*>(isam::ItemKeyBytes(isam::PageItem(b1, 1))), isam::ItemKeyLength(isam::PageItem(b1, 1)));
  EXPECT_NE(keyA1, keyB1);
  const uint8_t* a21 = isam::FetchPage(a_, 2, 1);
  EXPECT_LE(isam::ItemKeyLength(isam::PageItem(a21, 1)), 2);
  ExpectReads(a_, 1, {1}, false);
  ExpectReads(a_, 2, {1}, false);
  ExpectReads(b_, 1, {1}, false);
}

TEST_F(PageCacheTest, BuffersOfAClosedFileBlockAreReusedFirst) {
  ExpectReads(b_, 1, {1, 2, 3, 4}, true);
  ExpectReads(a_, 1, {1, 2, 3, 4}, true);  // the most recently used
  isam::CloseFileBlock(a_);
  ASSERT_TRUE(isam::IsamSuccess);
  ExpectReads(b_, 1, {5, 6, 7, 8}, true);
  ExpectReads(b_, 1, {1, 2, 3, 4}, false);
  // The same by the release alone: the owned entries keep their order.
  ExpectReads(b_, 1, {1, 2, 3, 4, 5, 6, 7, 8}, false);
  isam::ReleaseFileBlockBuffers(b_);
  ExpectReads(b_, 1, {9}, true);
  EXPECT_EQ(Fetch(b_, 1, 1), true);
}

TEST_F(PageCacheTest, DropKeepsTheOrderAndBorrowTakesTheLeastRecentlyUsed) {
  ExpectReads(a_, 1, {1, 2, 3, 4}, true);
  ExpectReads(a_, 2, {1, 2, 3, 4}, true);  // the most recently used
  isam::DropKeyBuffers(a_, 2);
  // The freed entries stayed at the most recent end: new pages replace the
  // least recently used ones first.
  ExpectReads(a_, 1, {5, 6, 7, 8}, true);
  ExpectReads(a_, 1, {1, 2, 3, 4}, true);
  ExpectReads(a_, 1, {5, 6, 7, 8}, false);
  ExpectReads(a_, 2, {1}, true);
  isam::DropFileBlockBuffers(a_);

  ExpectReads(a_, 1, {1, 2, 3, 4, 5, 6, 7, 8}, true);
  uint8_t* staging = isam::BorrowLruBuffer();
  ASSERT_NE(staging, nullptr);
  std::memset(staging, 0xAB, isam::kMaxPageImage);
  // Page 1's buffer was borrowed; the ring did not turn, so page 9 goes into
  // that same buffer and pages 2..8 stay.
  ExpectReads(a_, 1, {9}, true);
  ExpectReads(a_, 1, {2, 3, 4, 5, 6, 7, 8}, false);
  EXPECT_TRUE(Fetch(a_, 1, 1));
}

TEST_F(PageCacheTest, FailedReadLeavesTheChosenEntryFree) {
  ExpectReads(a_, 1, {2, 3, 4, 5, 6, 7, 8, 9}, true);
  fs_.Arm(FaultInjectingFileSystem::Fault{FileOp::kRead, 1, EIO});
  EXPECT_EQ(isam::FetchPage(a_, 1, 1), nullptr);
  EXPECT_EQ(isam::IsamError, isam::kDriveNotReady);
  fs_.Disarm();
  ExpectReads(a_, 1, {3, 4, 5, 6, 7, 8, 9}, false);
  ExpectReads(a_, 1, {2, 1}, true);
}

// ---- key pages as read from the file -----------------------------------------

TEST_F(PageCacheTest, PagesThatCannotBeRightAreNotKept) {
  struct Case {
    int offset;
    std::string bytes;
  } cases[] = {
      {0, testing::NavBytes(0).substr(0, 2)},
      {0, testing::NavBytes(63).substr(0, 2)},
      {6 + 8, std::string(1, '\x0B')},  // key length 11 with L = 10
      {2, testing::NavBytes(-1)},
      {6 + 4, testing::NavBytes(INT32_MIN)},
  };
  isam::PageRef n = 5;
  for (const Case& c : cases) {
    SCOPED_TRACE("offset " + std::to_string(c.offset));
    std::string saved = dir_.Read("pc.IX").substr(static_cast<size_t>(layout_.index.PageOffset(1, n) + c.offset), c.bytes.size());
    testing::NavPatch(layout_.indexPath, layout_.index.PageOffset(1, n) + c.offset, c.bytes);
    for (int attempt = 0; attempt < 2; ++attempt) {
      fs_.ResetCounts();
      EXPECT_EQ(isam::FetchPage(a_, 1, n), nullptr);
      EXPECT_EQ(isam::IsamError, isam::kIndexPageDamaged);
      EXPECT_EQ(fs_.Calls(FileOp::kRead), 1);
    }
    testing::NavPatch(layout_.indexPath, layout_.index.PageOffset(1, n) + c.offset, saved);
    EXPECT_TRUE(Fetch(a_, 1, n));
    ++n;  // a fresh page for the next case
  }
  // No page 0 (the key headers) and no negative page.
  fs_.ResetCounts();
  EXPECT_EQ(isam::FetchPage(a_, 1, 0), nullptr);
  EXPECT_EQ(isam::IsamError, isam::kIndexPageDamaged);
  EXPECT_EQ(isam::FetchPage(a_, 1, -3), nullptr);
  EXPECT_EQ(isam::FetchPage(b_, 2, 1), nullptr);  // b has one key
  EXPECT_EQ(isam::IsamError, isam::kBadKeyNumber);
  EXPECT_EQ(fs_.Calls(FileOp::kRead), 0);
}

TEST_F(NavEngineTest, LastPageMayEndRightAfterItsItems) {
  auto layout = NavWriteFileBlock("tail", {NavKey{NavShape(7, false, 3, 2), NavMakeEntries(10, 7, true)}});
  const mkdb::KeyLayout& key = layout.index.Key(1);
  isam::PageRef last = key.pageSlots;
  std::string ix = dir_.Read("tail.IX");
  const int64_t at = layout.index.PageOffset(1, last);
  const int count = isam::Get16(reinterpret_cast<const uint8_t*>(ix.data()) + at);
  ASSERT_GE(count, 1);
  const int64_t itemsEnd = at + 6 + count * (7 + 9);
  ASSERT_LT(itemsEnd, static_cast<int64_t>(ix.size()));

  struct Case {
    int64_t size;
    bool whole;
  } cases[] = {{itemsEnd, true}, {itemsEnd - 1, false}, {at + 5, false}, {at, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("file size " + std::to_string(c.size));
    std::string error;
    ASSERT_TRUE(mkdb::WriteWholeFile(layout.indexPath, ix.substr(0, static_cast<size_t>(c.size)), &error));
    isam::FileBlock* fb = Open("tail");
    ASSERT_NE(fb, nullptr);
    const uint8_t* image = isam::FetchPage(fb, 1, last);
    if (c.whole) {
      ASSERT_NE(image, nullptr) << isam::IsamError;
      ASSERT_EQ(isam::PageItemCount(image), count);
      const uint8_t* packed = reinterpret_cast<const uint8_t*>(ix.data()) + at + 6 + (count - 1) * 16;
      EXPECT_EQ(isam::ItemRef(isam::PageItem(image, count)), isam::Get32(packed));
      EXPECT_EQ(0, std::memcmp(isam::ItemKeyBytes(isam::PageItem(image, count)), packed + 9, isam::ItemKeyLength(isam::PageItem(image, count))));
    } else {
      EXPECT_EQ(image, nullptr);
      EXPECT_EQ(isam::IsamError, isam::kShortRead);
    }
    isam::CloseFileBlock(fb);
  }
}

TEST_F(NavEngineTest, KeyLayoutOfLengthsThirtyAndOne) {
  auto layout = NavWriteFileBlock("lay", {NavKey{NavShape(30, true, 62), NavMakeEntries(40, 30, false)},
                                          NavKey{NavShape(1, false, 1, 3), NavMakeEntries(7, 1, true)}});
  isam::FileBlock* fb = Open("lay");
  ASSERT_NE(fb, nullptr);
  EXPECT_EQ(fb->indexRecordLength, 3050);
  EXPECT_EQ(fb->keys[1].keyLength, 30);
  EXPECT_EQ(fb->keys[1].pageSize, 2424);
  EXPECT_EQ(fb->keys[2].keyLength, 1);
  EXPECT_EQ(fb->keys[2].pageSize, 626);
  EXPECT_EQ(fb->keys[2].slotOffset, 2424);
  EXPECT_EQ(isam::PagePosition(fb, 2, 5), 17674);
  std::string ix = dir_.Read("lay.IX");
  // Length 30: the page in memory is the page on disk.
  const uint8_t* image = isam::FetchPage(fb, 1, 1);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(0, std::memcmp(image, ix.data() + 3050, 2424));
  // Length 1: the items spread out to 39 bytes each.
  FaultInjectingFileSystem fs;
  platform::SetHostFileSystem(&fs);
  image = isam::FetchPage(fb, 2, 5);
  platform::SetHostFileSystem(nullptr);
  ASSERT_NE(image, nullptr);
  ASSERT_EQ(fs.ReadPositions().size(), 1u);
  EXPECT_EQ(fs.ReadPositions().front(), 17674);
  const auto* disk = reinterpret_cast<const uint8_t*>(ix.data()) + 17674;
  const uint16_t count = isam::PageItemCount(image);
  ASSERT_EQ(count, isam::Get16(disk));
  for (int i = 1; i <= count; ++i) {
    const uint8_t* packed = disk + 6 + (i - 1) * 10;
    EXPECT_EQ(isam::ItemRef(isam::PageItem(image, i)), isam::Get32(packed));
    EXPECT_EQ(isam::ItemChild(isam::PageItem(image, i)), isam::Get32(packed + 4));
    EXPECT_EQ(isam::ItemKeyLength(isam::PageItem(image, i)), packed[8]);
    if (packed[8]) {
      EXPECT_EQ(*isam::ItemKeyBytes(isam::PageItem(image, i)), packed[9]);
    }
  }
  // Packing gives back the disk form.
  uint8_t copy[isam::kMaxPageImage];
  std::memcpy(copy, image, isam::kMaxPageImage);
  isam::PackPage(copy, 1);
  EXPECT_EQ(0, std::memcmp(copy, disk, 6 + count * 10));
}

// Key headers that no sound index holds end the open.
TEST_F(NavEngineTest, KeyHeadersThatEndTheOpen) {
  struct Case {
    const char* what;
    int offset;
    int32_t value;
    int code;
  } cases[] = {
      {"page size 627", 12, 627, isam::kPageSizeNotWhole},
      {"page size of key length 31", 12, 6 + 62 * 40, isam::kKeyLengthOutOfRange},
      {"page size of key length 0", 12, 6 + 62 * 9, isam::kKeyLengthOutOfRange},
      {"page size 6", 12, 6, isam::kKeyLengthOutOfRange},
      {"negative page size", 12, -56, isam::kKeyLengthOutOfRange},
      {"smallest page size", 12, INT32_MIN, isam::kPageSizeNotWhole},
      {"negative root", 16, -1, isam::kIndexDefective},
      {"negative first free page", 0, -3, isam::kIndexDefective},
      {"negative free count", 4, -1, isam::kIndexDefective},
      {"negative page slots", 8, INT32_MIN, isam::kIndexDefective},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Key 2 is damaged, so key 1's layout has been set up before the failure.
    auto layout = NavWriteFileBlock("hdr", {NavKey{NavShape(4, false), {{"A", 1}}}, NavKey{NavShape(4, false), {{"A", 1}}}});
    testing::NavPatch(layout.indexPath, layout.index.HeaderOffset(2) + c.offset, testing::NavBytes(c.value));
    isam::FileBlock* fb = nullptr;
    isam::OpenFileBlock(fb, "hdr", false);
    EXPECT_EQ(isam::IsamError, c.code);
    EXPECT_EQ(fb, nullptr);
  }
  // The unchanged header opens.
  NavWriteFileBlock("hdr", {NavKey{NavShape(4, false), {{"A", 1}}}});
  EXPECT_NE(Open("hdr"), nullptr);
}

// ---- lack of memory ----------------------------------------------------------

TEST(PagePoolMemoryTest, TooFewBuffersStopTheStart) {
  ASSERT_FALSE(isam::Engine.Started);
  // The pool takes a buffer and an entry for each of its 8 buffers.
  for (long n = 1; n <= 2 * isam::kPageBufferCount; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
    gNothrowCalls = 0;
    gFailArrays = false;
    gFailNothrowFrom = n;
    isam::InitIsam(isam::kNetSingleUser);
    gFailNothrowFrom = 0;
    EXPECT_EQ(isam::IsamError, isam::kTooFewPageBuffers);
    EXPECT_FALSE(isam::Engine.Started);
    EXPECT_FALSE(isam::PagePoolExists());
  }
  isam::InitIsam(isam::kNetSingleUser);
  EXPECT_TRUE(isam::IsamSuccess);
  EXPECT_TRUE(isam::PagePoolExists());
  isam::ExitIsam();
  EXPECT_FALSE(isam::PagePoolExists());
}

TEST_F(NavEngineTest, NoHeapForTheKeyDescriptors) {
  NavWriteFileBlock("mem", {NavKey{NavShape(4, false), {{"A", 1}}}});
  gNothrowCalls = 0;
  gFailArrays = true;
  gFailNothrowFrom = 1;
  isam::FileBlock* fb = nullptr;
  isam::OpenFileBlock(fb, "mem", false);
  gFailNothrowFrom = 0;
  gFailArrays = false;
  EXPECT_EQ(isam::IsamError, isam::kNoHeapForDescriptors);
  EXPECT_EQ(fb, nullptr);
  EXPECT_EQ(isam::Engine.openList, nullptr);
  fb = Open("mem");
  ASSERT_NE(fb, nullptr);
  isam::RecordRef ref = 0;
  isam::KeyString key;
  isam::FindKeyAtLeast(fb, 1, ref, key);
  EXPECT_EQ(ref, 1);
}

}  // namespace
}  // namespace qelmarn
