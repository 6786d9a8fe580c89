// Key search and navigation on fileblocks made by the fileblock writer:
// walks over trees of every depth compared with the independently sorted
// entries, searches in all directions, the lost position and its rebuild,
// the entry check, and damaged trees.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "isam/fileblock.h"
#include "isam/isam.h"
#include "platform/files/hostfs.h"
#include "tests/support/faultfs.h"
#include "tests/support/nav_fixture.h"

namespace qelmarn {
namespace {

using testing::NavEngineTest;
using testing::NavEntry;
using testing::NavKey;
using testing::NavMakeEntries;
using testing::NavSorted;
using testing::NavShape;
using testing::NavWriteFileBlock;

// The outcome of one key operation: the entry received, or the code.
struct Outcome {
  int code = 0;
  NavEntry entry;
  // The entry counts only when both codes are 0. Two failures with the same code are equal
  // whatever their entries hold, so Err can leave its entry empty.
  bool operator==(const Outcome& o) const { return code == o.code && (code != 0 || entry == o.entry); }
};
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  if (o.code) return os << "IsamError " << o.code;
  return os << o.entry;
}
Outcome Ok(const NavEntry& e) { return Outcome{0, e}; }
Outcome Ok(const std::string& key, isam::RecordRef ref) { return Outcome{0, NavEntry{key, ref}}; }
Outcome Err(int code) { return Outcome{code, {}}; }

// Selects the call KeyOp makes; the tables of search cases and the loops over both walking
// directions carry it as data.
enum class Op { kNext, kPrevious, kFind, kLocate };

// Runs op with (key, ref) as the caller's variables. A failed operation must
// leave them as they were, except that FindKeyAtLeast zeroes the RecordRef.
Outcome KeyOp(isam::FileBlock* fb, int k, Op op, const std::string& key, isam::RecordRef ref, int direction = 0) {
  // The call works on these copies, so key and ref still hold the caller's values for the
  // comparison after a failure.
  isam::KeyString ks = isam::KeyString::From(key);
  isam::RecordRef r = ref;
  // Only LocateKeyEntry takes the direction; for the other three operations the argument has no
  // effect.
  switch (op) {
    case Op::kNext: isam::GetNextKey(fb, k, r, ks); break;
    case Op::kPrevious: isam::GetPreviousKey(fb, k, r, ks); break;
    case Op::kFind: isam::FindKeyAtLeast(fb, k, r, ks); break;
    case Op::kLocate: isam::LocateKeyEntry(fb, k, r, ks, direction); break;
  }
  // The success flag and the error code are two views of one result and must agree after every
  // call.
  EXPECT_EQ(isam::IsamSuccess, isam::IsamError == 0);
  if (!isam::IsamSuccess) {
    EXPECT_EQ(r, op == Op::kFind ? 0 : ref) << "RecordRef changed by a failure";
    EXPECT_EQ(std::string(ks.View()), key) << "key changed by a failure";
    return Err(isam::IsamError);
  }
  return Ok(std::string(ks.View()), r);
}
// The empty key and ref 0 matter only if the position is invalid and has to be rebuilt. With a
// valid position the walk continues from where the fileblock stands, so a mistaken loss of the
// position in a forward walk shows up as the first entry coming again.
Outcome Next(isam::FileBlock* fb, int k) { return KeyOp(fb, k, Op::kNext, "", 0); }
Outcome Previous(isam::FileBlock* fb, int k) { return KeyOp(fb, k, Op::kPrevious, "", 0); }

// ---- walks over trees of every depth ----------------------------------------

struct Shape {
  int depth;
  int itemsPerPage;
  int count;
  int keyLength;
  bool duplicates;
};

// Printed in test lists and failures as its fields, not as raw bytes.
void PrintTo(const Shape& s, std::ostream* os) {
  *os << "depth " << s.depth << ", " << s.itemsPerPage << " items a page, " << s.count << " entries, key length "
      << s.keyLength << (s.duplicates ? ", duplicates" : ", unique");
}

// Each Shape is one run of the test on a freshly written tree.
class TreeWalkTest : public NavEngineTest, public ::testing::WithParamInterface<Shape> {};

TEST_P(TreeWalkTest, WalksAndSearchesMatchTheSortedEntries) {
  const Shape s = GetParam();
  // The two helpers take opposite flags: NavMakeEntries is asked for unique keys, NavShape for
  // duplicates. Passing the same value to both would put repeated keys under a unique key.
  std::vector<NavEntry> entries = NavMakeEntries(s.count, s.keyLength, !s.duplicates, static_cast<uint32_t>(s.depth));
  auto layout = NavWriteFileBlock("walk", {NavKey{NavShape(s.keyLength, s.duplicates, s.itemsPerPage, s.depth), entries}});
  // Without this check a tree that came out flatter than asked would pass while leaving the
  // intended depth untested.
  ASSERT_EQ(layout.index.Key(1).depth, s.depth);
  isam::FileBlock* fb = Open("walk");
  ASSERT_NE(fb, nullptr);
  const std::vector<NavEntry> sorted = NavSorted(entries);
  const size_t n = sorted.size();

  // Forwards, past the end, and round to the first again.
  isam::ResetKeyPosition(fb, 1);
  ASSERT_TRUE(isam::IsamSuccess);
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(Next(fb, 1), Ok(sorted[i])) << "item " << i;
  EXPECT_EQ(Next(fb, 1), Err(isam::kEndOfIndex));
  EXPECT_EQ(isam::ClassifyIsamError(), isam::IsamClass::kNotFound);
  // Running off the end is not a lost position: the failed call leaves the key so that the next
  // step forwards starts again at the smallest entry.
  EXPECT_EQ(Next(fb, 1), Ok(sorted.front()));

  // Backwards likewise.
  isam::ResetKeyPosition(fb, 1);
  for (size_t i = n; i-- > 0;) ASSERT_EQ(Previous(fb, 1), Ok(sorted[i])) << "item " << i;
  EXPECT_EQ(Previous(fb, 1), Err(isam::kStartOfIndex));
  // The same wrap the other way: after kStartOfIndex a step backwards gives the largest entry.
  EXPECT_EQ(Previous(fb, 1), Ok(sorted.back()));

  // Turning round in the middle.
  isam::ResetKeyPosition(fb, 1);
  // Takes n/2 + 1 steps, so the position rests on sorted[n/2]. With 40 entries that is 21 steps
  // and sorted[20]; the step back must give sorted[19] and the step forward sorted[20] again.
  for (size_t i = 0; i <= n / 2; ++i) Next(fb, 1);
  EXPECT_EQ(Previous(fb, 1), Ok(sorted[n / 2 - 1]));
  EXPECT_EQ(Next(fb, 1), Ok(sorted[n / 2]));

  // Every entry, wherever its page lies in the tree, is found exactly and
  // has the right neighbours.
  for (size_t i = 0; i < n; ++i) {
    const NavEntry& e = sorted[i];
    // Direction 0 accepts only the entry itself. The search replaces the position left by the
    // previous round, so no reset is needed.
    ASSERT_EQ(KeyOp(fb, 1, Op::kLocate, e.key, e.ref, 0), Ok(e)) << "item " << i;
    ASSERT_EQ(Next(fb, 1), i + 1 < n ? Ok(sorted[i + 1]) : Err(isam::kEndOfIndex)) << "after item " << i;
    // Located again because the step forwards has moved the position off the entry, or past the
    // end for the last one.
    ASSERT_EQ(KeyOp(fb, 1, Op::kLocate, e.key, e.ref, 0), Ok(e));
    ASSERT_EQ(Previous(fb, 1), i > 0 ? Ok(sorted[i - 1]) : Err(isam::kStartOfIndex)) << "before item " << i;
    // FindKeyAtLeast gives the first item carrying the key.
    size_t first = i;
    while (first > 0 && sorted[first - 1].key == e.key) --first;
    // The 0 passed as ref does not take part in the choice; among equal keys the lowest ref comes
    // back.
    ASSERT_EQ(KeyOp(fb, 1, Op::kFind, e.key, 0), Ok(sorted[first])) << "item " << i;
  }
}

// With one item a page every page has two children, so a full tree of depth d holds 2^d - 1
// entries: 63 for depth 6 and 255 for depth 8. Depth 8 is the deepest tree the engine walks;
// TreeDeeperThanEightLevels covers the next one.
INSTANTIATE_TEST_SUITE_P(Depths, TreeWalkTest,
                         ::testing::Values(Shape{1, 62, 40, 12, true}, Shape{2, 62, 300, 8, false},
                                           Shape{3, 4, 60, 5, true}, Shape{4, 2, 40, 3, false},
                                           Shape{5, 2, 100, 6, true}, Shape{6, 1, 63, 2, false},
                                           Shape{7, 2, 200, 30, true}, Shape{8, 2, 300, 4, false},
                                           Shape{8, 1, 255, 1, true}),
                         [](const ::testing::TestParamInfo<Shape>& param) {
                           const Shape& s = param.param;
                           // The index at the end keeps names distinct even if two shapes share
                           // depth, page size and kind. The last shape becomes
                           // Depth8Items1Duplicates8.
                           return "Depth" + std::to_string(s.depth) + "Items" + std::to_string(s.itemsPerPage) +
                                  (s.duplicates ? "Duplicates" : "Unique") + std::to_string(param.index);
                         });

// ---- an item of an inner page -------------------------------------------------

TEST_F(NavEngineTest, ItemOfAnInnerPageContinuesWithItsRightSubtree) {
  // Twenty unique entries at two items a page and depth 3 give a root whose items have whole
  // subtrees on both sides.
  std::vector<NavEntry> entries = NavMakeEntries(20, 5, true);
  auto layout = NavWriteFileBlock("inner", {NavKey{NavShape(5, false, 2, 3), entries}});
  // Read the root's first item and the leftmost leaf below its child
  // straight from the file.
  std::string ix = dir_.Read("inner.IX");
  // Gives a pointer into ix, so ix must stay alive and unchanged while root, item and below are in
  // use.
  auto page = [&](isam::PageRef p) { return reinterpret_cast<const uint8_t*>(ix.data()) + layout.index.PageOffset(1, p); };
  const uint8_t* root = page(layout.index.Key(1).root);
  ASSERT_GE(isam::Get16(root), 1);
  // A page starts with a 2-byte item count and the 4-byte number of its left child, which puts the
  // first item at offset 6.
  const uint8_t* item = root + 6;
  // Within an item the RecordRef is at 0, the child page at 4, the key length at 8 and the key's
  // bytes from 9 on.
  NavEntry rootItem{std::string(reinterpret_cast<const char*>(item + 9), item[8]), isam::Get32(item)};
  const uint8_t* below = page(isam::Get32(item + 4));
  while (isam::Get32(below + 2) != 0) below = page(isam::Get32(below + 2));
  // In a leaf the first item is the smallest. Its length byte is at 6 + 8 = 14 and its key starts
  // at 6 + 9 = 15.
  NavEntry smallestRight{std::string(reinterpret_cast<const char*>(below + 6 + 9), below[6 + 8]),
                         isam::Get32(below + 6)};

  isam::FileBlock* fb = Open("inner");
  ASSERT_NE(fb, nullptr);
  // The search stops at the root because the key is unique and matches there, hence a path of one
  // page. Next then has to go down through the item's child instead of taking the root's second
  // item.
  EXPECT_EQ(KeyOp(fb, 1, Op::kFind, rootItem.key, 0), Ok(rootItem));
  EXPECT_EQ(fb->keys[1].pathDepth, 1);
  EXPECT_EQ(Next(fb, 1), Ok(smallestRight));
  // Next has moved the position into a leaf, so the root item is searched again before the step
  // backwards is tried.
  EXPECT_EQ(KeyOp(fb, 1, Op::kFind, rootItem.key, 0), Ok(rootItem));
  std::vector<NavEntry> sorted = NavSorted(entries);
  auto at = std::find(sorted.begin(), sorted.end(), rootItem);
  // Guards the at - 1 below. The entry before a root item is the last one of the subtree to its
  // left.
  ASSERT_NE(at, sorted.begin());
  EXPECT_EQ(Previous(fb, 1), Ok(*(at - 1)));
}

// ---- searches in every direction --------------------------------------------

struct SearchCase {
  Op op;
  std::string key;
  isam::RecordRef ref;
  // For kLocate: 0 wants the exact entry, 1 the nearest at or after it, -1 the nearest at or
  // before it. Between X/4 and X/9, the entry X/5 gives an error, X/9 and X/4 in that order.
  int direction;
  Outcome expected;
  Outcome thenNext;  // GetNextKey right after: shows where the position rests
};

void RunSearchCases(isam::FileBlock* fb, const std::vector<SearchCase>& cases) {
  for (const SearchCase& c : cases) {
    SCOPED_TRACE("key '" + c.key + "' ref " + std::to_string(c.ref) + " direction " + std::to_string(c.direction));
    // Each case starts from a reset, so the table's order does not matter and thenNext depends on
    // this search alone.
    isam::ResetKeyPosition(fb, 1);
    EXPECT_EQ(KeyOp(fb, 1, c.op, c.key, c.ref, c.direction), c.expected);
    EXPECT_EQ(Next(fb, 1), c.thenNext);
  }
}

// The parameter is the number of items a page, which decides whether the three entries share a
// page or form a tree.
class SearchTest : public NavEngineTest, public ::testing::WithParamInterface<int> {};

TEST_P(SearchTest, DuplicatesKey) {
  const int itemsPerPage = GetParam();
  // The entries are given out of order on purpose. In the index they stand as X/4, X/9, Y/2: by
  // key first, then by RecordRef.
  NavWriteFileBlock("dup", {NavKey{NavShape(4, true, itemsPerPage), {{"Y", 2}, {"X", 9}, {"X", 4}}}});
  isam::FileBlock* fb = Open("dup");
  ASSERT_NE(fb, nullptr);
  const Outcome x4 = Ok("X", 4), x9 = Ok("X", 9), y2 = Ok("Y", 2), end = Err(isam::kEndOfIndex);
  // A failed search also leaves a usable position. After the exact search for X/5 fails, Next
  // gives X/9, the entry behind the gap; after a search that ran off the end, Next wraps to X/4.
  RunSearchCases(fb, {
      {Op::kFind, "X", 77, 0, x4, x9},
      {Op::kFind, "", 0, 0, x4, x9},
      {Op::kFind, "W\xFF", 0, 0, x4, x9},
      {Op::kFind, "XA", 0, 0, y2, end},
      {Op::kFind, "Y", 0, 0, y2, end},
      {Op::kFind, "YA", 0, 0, Err(isam::kNoKeyAtLeast), x4},
      {Op::kLocate, "X", 5, 1, x9, y2},
      {Op::kLocate, "X", 5, -1, x4, x9},
      {Op::kLocate, "X", 5, 0, Err(isam::kEntryNotFound), x9},
      {Op::kLocate, "X", 9, 0, x9, y2},
      {Op::kLocate, "X", 9, -1, x9, y2},
      {Op::kLocate, "X", 4, 1, x4, x9},
      {Op::kLocate, "X", 100, -1, x9, y2},
      {Op::kLocate, "Y", 0, 1, y2, end},
      {Op::kLocate, "A", 1, -1, Err(isam::kStartOfIndex), x4},
      {Op::kLocate, "A", 1, 1, x4, x9},
      {Op::kLocate, "Z", 1, 1, Err(isam::kEndOfIndex), x4},
      {Op::kLocate, "Z", 1, -1, y2, end},
  });
}

TEST_P(SearchTest, UniqueKey) {
  const int itemsPerPage = GetParam();
  // On a unique key the RecordRef plays no part in the comparison. A string sorts before its own
  // extensions, so the order is B, BA, C, with B followed by byte 1 between the first two.
  NavWriteFileBlock("uni", {NavKey{NavShape(4, false, itemsPerPage), {{"C", 30}, {"BA", 20}, {"B", 10}}}});
  isam::FileBlock* fb = Open("uni");
  ASSERT_NE(fb, nullptr);
  const Outcome b = Ok("B", 10), ba = Ok("BA", 20), c = Ok("C", 30), end = Err(isam::kEndOfIndex);
  RunSearchCases(fb, {
      {Op::kFind, "B", 5, 0, b, ba},
      {Op::kFind, "A\xFF", 0, 0, b, ba},
      {Op::kFind, std::string("B\x01", 2), 0, 0, ba, c},
      {Op::kFind, "BA", 0, 0, ba, c},
      {Op::kFind, "C\x80", 0, 0, Err(isam::kNoKeyAtLeast), b},
      {Op::kLocate, "BA", 999, 0, ba, c},  // equal strings are the same item
      {Op::kLocate, "BB", 5, 0, Err(isam::kEntryNotFound), c},
      {Op::kLocate, "BB", 5, -1, ba, c},
      {Op::kLocate, "BB", 5, 1, c, end},
      {Op::kLocate, "C\x80", 0, -1, c, end},
      {Op::kLocate, "", 0, -1, Err(isam::kStartOfIndex), b},
  });
}

// At 62 items a page all three entries lie in one page. At 1 each has its own, so the same
// searches and steps must cross between pages and give identical results.
INSTANTIATE_TEST_SUITE_P(OnePageAndDeep, SearchTest, ::testing::Values(62, 1));

TEST_F(NavEngineTest, EmptyKey) {
  // Key 1 has no entries and key 2 has one, so the last check shows that failures on the empty key
  // leave its neighbour alone.
  NavWriteFileBlock("empty", {NavKey{NavShape(6, true), {}}, NavKey{NavShape(6, false), {{"K", 1}}}});
  isam::FileBlock* fb = Open("empty");
  ASSERT_NE(fb, nullptr);
  // Root page 0 stands for an empty tree, so there is no page to go down into.
  ASSERT_EQ(fb->keys[1].root, 0);
  EXPECT_EQ(Next(fb, 1), Err(isam::kEndOfIndex));  // the position rebuilt from an empty key
  isam::ResetKeyPosition(fb, 1);
  EXPECT_EQ(Next(fb, 1), Err(isam::kEndOfIndex));
  isam::ResetKeyPosition(fb, 1);
  EXPECT_EQ(Previous(fb, 1), Err(isam::kStartOfIndex));
  // With nothing to find, the code depends on what was asked: at least this key, exactly this
  // entry, or the nearest entry in one direction.
  EXPECT_EQ(KeyOp(fb, 1, Op::kFind, "K", 3), Err(isam::kNoKeyAtLeast));
  EXPECT_EQ(KeyOp(fb, 1, Op::kLocate, "K", 3, 0), Err(isam::kEntryNotFound));
  EXPECT_EQ(KeyOp(fb, 1, Op::kLocate, "K", 3, 1), Err(isam::kEndOfIndex));
  EXPECT_EQ(KeyOp(fb, 1, Op::kLocate, "K", 3, -1), Err(isam::kStartOfIndex));
  EXPECT_EQ(KeyOp(fb, 2, Op::kFind, "", 0), Ok("K", 1));
}

// ---- a position that is no longer valid -------------------------------------

TEST_F(NavEngineTest, LostPositionWithoutResync) {
  NavWriteFileBlock("lost", {NavKey{NavShape(4, false), {{"A", 1}, {"B", 2}}}});
  isam::FileBlock* fb = Open("lost");
  ASSERT_NE(fb, nullptr);
  EXPECT_TRUE(isam::GetKeyResync(fb, 1));  // on when the fileblock opens
  // With resync off, an invalid position is reported to the caller instead of being rebuilt. The
  // calls below pass entries that do exist and must still fail.
  isam::SetKeyResync(fb, 1, false);
  ASSERT_TRUE(isam::IsamSuccess);
  EXPECT_FALSE(isam::GetKeyResync(fb, 1));
  // Not valid since the open.
  EXPECT_EQ(KeyOp(fb, 1, Op::kNext, "A", 1), Err(isam::kNextPositionLost));
  EXPECT_EQ(isam::ClassifyIsamError(), isam::IsamClass::kNotFound);
  EXPECT_EQ(KeyOp(fb, 1, Op::kPrevious, "B", 2), Err(isam::kPreviousPositionLost));
  // Made valid by a reset or a search, lost again as after another
  // station's change.
  isam::ResetKeyPosition(fb, 1);
  EXPECT_EQ(Next(fb, 1), Ok("A", 1));
  // Clearing the flag by hand stands in for the other station's change.
  fb->keys[1].positionValid = false;
  EXPECT_EQ(KeyOp(fb, 1, Op::kNext, "A", 1), Err(isam::kNextPositionLost));
  // A search needs no valid position and sets a new one, so the step backwards after it works
  // although resync is still off.
  EXPECT_EQ(KeyOp(fb, 1, Op::kLocate, "B", 0, 0), Ok("B", 2));
  EXPECT_EQ(Previous(fb, 1), Ok("A", 1));
  isam::SetKeyResync(fb, 1, true);
  EXPECT_TRUE(isam::GetKeyResync(fb, 1));
}

TEST_F(NavEngineTest, LostPositionIsRebuiltFromTheCallersEntry) {
  // Every third entry is missing from the tree, as if deleted by another
  // station after the caller received it.
  std::vector<NavEntry> all = NavSorted(NavMakeEntries(90, 6, true));
  std::vector<NavEntry> present, gone;
  // Indexes 1, 4, 7 and so on go to gone: 30 of the 90, leaving 60 in the tree. Both lists stay
  // sorted, which the binary searches below need.
  for (size_t i = 0; i < all.size(); ++i) (i % 3 == 1 ? gone : present).push_back(all[i]);
  NavWriteFileBlock("resync", {NavKey{NavShape(6, false, 3), present}});
  isam::FileBlock* fb = Open("resync");
  ASSERT_NE(fb, nullptr);
  // The first GetNextKey after the open rebuilds from the caller's entry.
  EXPECT_EQ(KeyOp(fb, 1, Op::kNext, present[0].key, present[0].ref), Ok(present[1]));
  // Goes over the missing entries as well as the present ones, since the rebuild must work from
  // either.
  for (size_t i = 0; i < all.size(); ++i) {
    const NavEntry& e = all[i];
    SCOPED_TRACE(::testing::PrintToString(e));
    // upper_bound gives the first entry greater than e, and the one before lower_bound is the last
    // smaller than e. For a present e both leave out e itself; for a missing e both bounds point
    // to the same gap.
    auto after = std::upper_bound(present.begin(), present.end(), e, testing::NavLess);
    auto before = std::lower_bound(present.begin(), present.end(), e, testing::NavLess);
    fb->keys[1].positionValid = false;
    EXPECT_EQ(KeyOp(fb, 1, Op::kNext, e.key, e.ref), after != present.end() ? Ok(*after) : Err(isam::kEndOfIndex));
    // Cleared again because the call above may have made the position valid; Previous would then
    // start from there and not from the caller's entry.
    fb->keys[1].positionValid = false;
    EXPECT_EQ(KeyOp(fb, 1, Op::kPrevious, e.key, e.ref),
              before != present.begin() ? Ok(*(before - 1)) : Err(isam::kStartOfIndex));
  }
}

TEST_F(NavEngineTest, LostPositionOnADuplicatesKey) {
  // One item a page spreads the two X entries over different pages, so the rebuild has to compare
  // RecordRefs across pages.
  NavWriteFileBlock("dupres", {NavKey{NavShape(4, true, 1), {{"X", 4}, {"X", 9}, {"Y", 2}}}});
  isam::FileBlock* fb = Open("dupres");
  ASSERT_NE(fb, nullptr);
  fb->keys[1].positionValid = false;
  // X/5 is not in the tree. The rebuild places it between X/4 and X/9, and the step goes on from
  // that gap.
  EXPECT_EQ(KeyOp(fb, 1, Op::kNext, "X", 5), Ok("X", 9));
  fb->keys[1].positionValid = false;
  EXPECT_EQ(KeyOp(fb, 1, Op::kPrevious, "X", 5), Ok("X", 4));
  fb->keys[1].positionValid = false;
  EXPECT_EQ(KeyOp(fb, 1, Op::kPrevious, "X", 4), Err(isam::kStartOfIndex));
  // Shows that the position stayed valid after the failure. A rebuild from the empty key that
  // Previous passes would give kStartOfIndex again, not the last entry.
  EXPECT_EQ(Previous(fb, 1), Ok("Y", 2));
}

// ---- the entry check ---------------------------------------------------------

TEST_F(NavEngineTest, BadKeyNumberTouchesNoFile) {
  NavWriteFileBlock("keys", {NavKey{NavShape(4, false), {{"A", 1}}}, NavKey{NavShape(4, true), {{"A", 1}}}});
  isam::FileBlock* fb = Open("keys");
  ASSERT_NE(fb, nullptr);
  // Put in place only after the open, so that its counters see nothing but the calls made with bad
  // key numbers.
  testing::FaultInjectingFileSystem fs;
  platform::SetHostFileSystem(&fs);
  // The valid keys are 1 and 2. 257 and 0x10001 become 1 when cut to 8 or 16 bits, so a number
  // narrowed before the range check would wrongly reach key 1.
  for (int k : {0, 3, -1, 257, 0x10001}) {
    SCOPED_TRACE("key " + std::to_string(k));
    for (Op op : {Op::kNext, Op::kPrevious, Op::kFind, Op::kLocate}) {
      // These calls bypass KeyOp, which expects a failed FindKeyAtLeast to zero the RecordRef. A
      // bad key number is refused earlier, and r must keep its 7 for all four operations.
      isam::KeyString ks = isam::KeyString::From("A");
      isam::RecordRef r = 7;
      switch (op) {
        case Op::kNext: isam::GetNextKey(fb, k, r, ks); break;
        case Op::kPrevious: isam::GetPreviousKey(fb, k, r, ks); break;
        case Op::kFind: isam::FindKeyAtLeast(fb, k, r, ks); break;
        case Op::kLocate: isam::LocateKeyEntry(fb, k, r, ks, 1); break;
      }
      EXPECT_EQ(isam::IsamError, isam::kBadKeyNumber);
      EXPECT_FALSE(isam::IsamSuccess);
      EXPECT_EQ(r, 7);
    }
    isam::ResetKeyPosition(fb, k);
    EXPECT_EQ(isam::IsamError, isam::kBadKeyNumber);
    isam::SetKeyResync(fb, k, false);
    EXPECT_EQ(isam::IsamError, isam::kBadKeyNumber);
    // The answer is false for a bad number too, so only IsamError tells it from a key whose resync
    // is off.
    EXPECT_FALSE(isam::GetKeyResync(fb, k));
    EXPECT_EQ(isam::IsamError, isam::kBadKeyNumber);
    EXPECT_FALSE(isam::KeyChangedElsewhere(fb, k));
    EXPECT_EQ(isam::IsamError, isam::kBadKeyNumber);
  }
  long calls = 0;
  // Adds up every kind of file operation; a single read or lock would make the sum nonzero.
  for (int op = 0; op < static_cast<int>(platform::FileOp::kCount); ++op) calls += fs.Calls(static_cast<platform::FileOp>(op));
  EXPECT_EQ(calls, 0);
  // fs is local to this test, so the file system must stop pointing to it before it goes out of
  // scope.
  platform::SetHostFileSystem(nullptr);
  EXPECT_TRUE(isam::GetKeyResync(fb, 2));  // key 2 was never touched
  // A single-user fileblock never hears of changes elsewhere.
  EXPECT_FALSE(isam::KeyChangedElsewhere(fb, 1));
  EXPECT_TRUE(isam::IsamSuccess);
  // A closed fileblock is refused as such.
  isam::FileBlock* closed = fb;
  isam::CloseFileBlock(fb);
  ASSERT_TRUE(isam::IsamSuccess);
  isam::ResetKeyPosition(closed, 1);
  EXPECT_EQ(isam::IsamError, isam::kBadFileBlock);
}

// ---- damaged trees -----------------------------------------------------------

enum class Where { kRoot, kFirstLeaf, kHeader };

struct Damage {
  const char* name;
  // The place that offset counts from: the root page, the leftmost leaf, or the header of key 1.
  Where where;
  int offset;
  // What is written over the file. The words "root" and "self" are replaced by page numbers in the
  // test, as those are known only once the tree has been laid out.
  std::string bytes;
  int code;
};

// Printed by its name: the bytes of the fields (and the name's address) say
// nothing in a test list.
void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

// Low byte first, as the index stores its item counts: 63 becomes 3F 00.
std::string Le16(uint16_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }

// Each Damage is patched into a tree that was sound when written, so each run meets exactly one
// fault.
class DamagedTreeTest : public NavEngineTest, public ::testing::WithParamInterface<Damage> {};

// Walks key 1 both ways from a reset and searches every key: each either
// gives the right entry or fails with the damage's code, and the damage is
// met at least once each way.
void ExpectDamageMet(isam::FileBlock* fb, const std::vector<NavEntry>& sorted, int code) {
  for (Op op : {Op::kNext, Op::kPrevious}) {
    isam::ResetKeyPosition(fb, 1);
    Outcome o;
    // Bounds the walk in case a damaged link leads round in a circle. With 20 entries it stops
    // after 21 successes at the latest, and the code is then 0, which fails the check below.
    size_t steps = 0;
    do {
      o = op == Op::kNext ? Next(fb, 1) : Previous(fb, 1);
    } while (o.code == 0 && ++steps <= sorted.size());
    EXPECT_EQ(o.code, code) << (op == Op::kNext ? "forwards" : "backwards") << " after " << steps;
    // Unlike reaching an end of the index, meeting damage must drop the position, because the path
    // to it cannot be relied on.
    EXPECT_FALSE(fb->keys[1].positionValid);
  }
  // Searches for every entry and for a key just after each: each gives the
  // right result or fails with the damage's code.
  int failed = 0;
  // An error other than the wanted one counts as meeting the damage and must carry its code. A
  // success always goes to the comparison, so a wrong entry from a damaged page is not excused.
  auto check = [&](const Outcome& got, const Outcome& want) {
    if (got.code != 0 && got.code != want.code) {
      EXPECT_EQ(got.code, code);
      ++failed;
    } else {
      EXPECT_EQ(got, want);
    }
  };
  // The empty string sorts before every key here, so the search goes down the left edge and on to
  // the leftmost leaf's left child, a link the other searches may miss.
  check(KeyOp(fb, 1, Op::kLocate, "", 0, 1), Ok(sorted.front()));
  for (size_t i = 0; i < sorted.size(); ++i) {
    const NavEntry& e = sorted[i];
    check(KeyOp(fb, 1, Op::kLocate, e.key, e.ref, 0), Ok(e));
    // Adding a zero byte gives the very next string after the key, with no room for another key
    // between. The search passes just behind the item and so has to follow that item's child link.
    check(KeyOp(fb, 1, Op::kLocate, e.key + std::string(1, '\0'), e.ref, 1),
          i + 1 < sorted.size() ? Ok(sorted[i + 1]) : Err(isam::kEndOfIndex));
  }
  // Keeps the test from passing when the patch landed where no search looks.
  EXPECT_GT(failed, 0);
}

TEST_P(DamagedTreeTest, FailsCleanlyAndOtherKeysGoOn) {
  const Damage& d = GetParam();
  // No empty key: a search for it then leads to the leftmost leaf's left child.
  std::vector<NavEntry> entries = NavMakeEntries(21, 5, true);
  entries.erase(std::remove_if(entries.begin(), entries.end(), [](const NavEntry& e) { return e.key.empty(); }),
                entries.end());
  // Of 21 unique keys at most one is empty, so at least 20 remain and this only ever cuts, never
  // adds blank entries.
  entries.resize(20);
  std::vector<NavEntry> others = NavMakeEntries(30, 3, false, 7);
  auto layout = NavWriteFileBlock("dmg", {NavKey{NavShape(5, false, 2, 3), entries}, NavKey{NavShape(3, true), others}});
  const mkdb::KeyLayout& k1 = layout.index.Key(1);
  // levels.back() is the lowest level of the tree and its front() the leftmost leaf, which is on
  // the path of the first step forwards.
  int64_t at = d.where == Where::kHeader ? layout.index.HeaderOffset(1)
               : d.where == Where::kRoot ? layout.index.PageOffset(1, k1.root)
                                         : layout.index.PageOffset(1, k1.levels.back().front());
  std::string bytes = d.bytes;
  if (bytes == "root") bytes = testing::NavBytes(k1.root);
  if (bytes == "self") bytes = testing::NavBytes(k1.levels.back().front());
  // Patched before the open, so the engine has not yet read the sound page.
  testing::NavPatch(layout.indexPath, at + d.offset, bytes);

  isam::FileBlock* fb = Open("dmg");
  ASSERT_NE(fb, nullptr);
  ExpectDamageMet(fb, NavSorted(entries), d.code);
  // Another key of the same fileblock still works in full.
  std::vector<NavEntry> sorted2 = NavSorted(others);
  isam::ResetKeyPosition(fb, 2);
  // Key 2 lies in the same index file, and its walk must be complete although key 1 has just
  // failed.
  for (const NavEntry& e : sorted2) ASSERT_EQ(Next(fb, 2), Ok(e));
  EXPECT_EQ(Next(fb, 2), Err(isam::kEndOfIndex));
  // The damage is met again, not remembered as a good page.
  ExpectDamageMet(fb, NavSorted(entries), d.code);
  isam::CloseFileBlock(fb);
  EXPECT_TRUE(isam::IsamSuccess);
}

const int kItem1 = 6;  // offset of the first item in a page
// In a page, offset 0 is the item count and 2 the left child; kItem1 + 4 is the first item's child
// and kItem1 + 8 its key length. Length 6 is one above the key's 5. Impossible values and circular
// links give kIndexPageDamaged, while page 100000 is a plausible number that fails only when read,
// hence kShortRead.
INSTANTIATE_TEST_SUITE_P(
    Pages, DamagedTreeTest,
    ::testing::Values(Damage{"RootCountZero", Where::kRoot, 0, Le16(0), isam::kIndexPageDamaged},
                      Damage{"RootCount63", Where::kRoot, 0, Le16(63), isam::kIndexPageDamaged},
                      Damage{"RootCountHuge", Where::kRoot, 0, Le16(0xFFFF), isam::kIndexPageDamaged},
                      Damage{"LeafCount63", Where::kFirstLeaf, 0, Le16(63), isam::kIndexPageDamaged},
                      Damage{"LeafKeyLengthAboveL", Where::kFirstLeaf, kItem1 + 8, std::string(1, '\x06'),
                             isam::kIndexPageDamaged},
                      Damage{"RootKeyLength255", Where::kRoot, kItem1 + 8, std::string(1, '\xFF'), isam::kIndexPageDamaged},
                      Damage{"NegativeLeftChild", Where::kRoot, 2, testing::NavBytes(-5), isam::kIndexPageDamaged},
                      Damage{"NegativeItemChild", Where::kRoot, kItem1 + 4, testing::NavBytes(-1), isam::kIndexPageDamaged},
                      Damage{"LeafPointsBackToRoot", Where::kFirstLeaf, 2, "root", isam::kIndexPageDamaged},
                      Damage{"LeafPointsToItself", Where::kFirstLeaf, kItem1 + 4, "self", isam::kIndexPageDamaged},
                      Damage{"ChildBeyondEndOfFile", Where::kRoot, 2, testing::NavBytes(100000), isam::kShortRead},
                      Damage{"RootBeyondEndOfFile", Where::kHeader, 16, testing::NavBytes(100000), isam::kShortRead}),
    [](const ::testing::TestParamInfo<Damage>& param) { return std::string(param.param.name); });

TEST_F(NavEngineTest, TreeDeeperThanEightLevels) {
  mkdb::KeyShape deep = NavShape(3, false, 1, 9);
  // Raises the writer's own limit so that it will build a tree the engine must refuse.
  deep.maxDepth = 9;
  // 511 is 2^9 - 1, a full tree of nine levels at one item a page. The root then has 255 entries
  // on each side, which makes sorted[255] its own item.
  std::vector<NavEntry> entries = NavMakeEntries(511, 3, true);
  NavWriteFileBlock("deep", {NavKey{deep, entries}, NavKey{NavShape(3, false), {{"Q", 1}}}});
  isam::FileBlock* fb = Open("deep");
  ASSERT_NE(fb, nullptr);
  std::vector<NavEntry> sorted = NavSorted(entries);
  isam::ResetKeyPosition(fb, 1);
  // The smallest entry lies in the ninth level. The descent must stop with an error after eight
  // pages and not write past the end of the path.
  EXPECT_EQ(Next(fb, 1), Err(isam::kIndexPageDamaged));
  isam::ResetKeyPosition(fb, 1);
  EXPECT_EQ(Previous(fb, 1), Err(isam::kIndexPageDamaged));
  EXPECT_EQ(KeyOp(fb, 1, Op::kFind, sorted.front().key, 0), Err(isam::kIndexPageDamaged));
  EXPECT_FALSE(fb->keys[1].positionValid);
  // Eight is the most levels the path may record, even after a descent that wanted more.
  EXPECT_LE(fb->keys[1].pathDepth, 8);
  // The root's own item lies within reach.
  EXPECT_EQ(KeyOp(fb, 1, Op::kFind, sorted[255].key, 0), Ok(sorted[255]));
  EXPECT_EQ(KeyOp(fb, 2, Op::kFind, "", 0), Ok("Q", 1));
}

}  // namespace
}  // namespace qelmarn
