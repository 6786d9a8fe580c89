// The fileblock writer, checked by a small reader of its own that parses the
// files byte by byte: data header and deleted chain, key headers, every key's
// B-tree walked page by page (order, depth, counts, free list), the save log
// and DIA bytes, the allfiles catalogue and the qelmarn-mkdb command. The
// reader follows docs/FORMAT.md.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "catalogue/filerecord.h"
#include "check/check.h"
#include "testkit/mkdb/catalogue.h"
#include "testkit/mkdb/dia.h"
#include "testkit/mkdb/writer.h"

namespace qelmarn::mkdb {
namespace {

// ---- an independent reader ------------------------------------------------

std::string ReadAll(const std::string& path) {
  // A file that cannot be opened gives an empty string and no error here. ReadDataFile then stops
  // on its size check, and in ReadIndexFile the first Le throws.
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Reads a little-endian number by shifting in its bytes from the highest address down. Width 4 is
// sign-extended, so FF FF FF FF gives -1, while widths 1 and 2 stay unsigned, so FF FF read as two
// bytes gives 65535. Checks for negative counters and key counts depend on this.
int64_t Le(const std::string& b, int64_t at, int width) {
  uint64_t v = 0;
  // at() throws when the offset lies past the end, so a truncated file fails the test instead of
  // reading stray memory. The cast to uint8_t keeps bytes from 0x80 up from being sign-extended
  // into the higher bits.
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b.at(static_cast<size_t>(at + i)));
  if (width == 4) return static_cast<int32_t>(static_cast<uint32_t>(v));
  return static_cast<int64_t>(v);
}

// One index item as read back: the significant key bytes without their zero padding, and the
// record number they point at.
struct Entry {
  std::string key;
  int32_t ref;
};

// Key order: bytes unsigned, a prefix first; equal keys by reference.
bool Before(const Entry& a, const Entry& b) {
  // memcmp compares bytes as unsigned, so 0x80 sorts after 0x7F, which a comparison of plain char
  // might reverse. Just the common length is compared; the length decides when one key is a prefix
  // of the other.
  int c = std::memcmp(a.key.data(), b.key.data(), std::min(a.key.size(), b.key.size()));
  if (c != 0) return c < 0;
  if (a.key.size() != b.key.size()) return a.key.size() < b.key.size();
  return a.ref < b.ref;
}

// One key of an index file. ReadIndexFile fills the shape and counters from the key header first,
// then the tree walk adds depth, entries and levels, and the free-list walk adds freeList. An
// empty tree has root 0 and keeps depth 0 with no entries.
struct ReadKey {
  int length = 0;
  // slotOffset is where this key's page begins inside each index record: the sum of the page sizes
  // of the keys before it.
  int64_t pageSize = 0, slotOffset = 0;
  int32_t firstFree = 0, freeCount = 0, pageSlots = 0, root = 0, counter = 0;
  int dup = 0, reserved = 0;
  int depth = 0;
  std::vector<Entry> entries;                // in tree order
  std::vector<std::vector<int32_t>> levels;  // page numbers per level, left to right
  std::vector<int32_t> freeList;
};

// recordLength is the sum of all the keys' page sizes, since one index record holds one page slot
// for each key.
struct ReadIndex {
  int64_t recordLength = 0;
  std::vector<ReadKey> keys;
};

// Walks one key's tree; every failure is a test failure.
class TreeWalker {
 public:
  // Keeps a reference to the file's bytes and a pointer to the key, so both must outlive the
  // walker. r is the index record length, and the key's header fields must already be filled in.
  TreeWalker(const std::string& file, int64_t r, ReadKey* key) : f_(file), r_(r), k_(key) {}

  // Visits the subtree under a page in key order, adding its items to the key's entries. A failed
  // ASSERT leaves just the current call, so the recursion tests for a fatal failure after each
  // child. Level 0 is the root.
  void Walk(int32_t page, int level) {
    // Record 0 of the index holds the key headers, so tree pages are numbered from 1 up to the
    // key's pageSlots.
    ASSERT_GE(page, 1);
    ASSERT_LE(page, k_->pageSlots);
    // A page reached a second time stops the walk here, so a cycle in a damaged tree cannot
    // recurse without end.
    ASSERT_TRUE(seen_.insert(page).second) << "page " << page << " reached twice";
    // Each page number selects a whole index record, and slotOffset picks this key's part of it.
    // With records of 2368 bytes and a slot offset of 1122, page 2 begins at 2 * 2368 + 1122 =
    // 5858.
    int64_t at = page * r_ + k_->slotOffset;
    ASSERT_LE(at + k_->pageSize, static_cast<int64_t>(f_.size())) << "page beyond the file";
    int count = static_cast<int>(Le(f_, at, 2));
    ASSERT_GE(count, 1);
    ASSERT_LE(count, 62);
    if (static_cast<int>(k_->levels.size()) <= level) k_->levels.resize(static_cast<size_t>(level) + 1);
    k_->levels[static_cast<size_t>(level)].push_back(page);
    // An item is a four-byte reference, a four-byte child page, a length byte and the key padded
    // to its full length, which makes nine bytes besides the key. A key of length 9 has items of
    // 18 bytes.
    const int isz = k_->length + 9;
    int32_t left = static_cast<int32_t>(Le(f_, at + 2, 4));
    // A page with count items has count + 1 children: the left child from the page head, then the
    // right child of each item. After the loop children[i] is the subtree before items[i].
    std::vector<int32_t> children{left};
    std::vector<Entry> items;
    for (int i = 0; i < count; ++i) {
      // The items start after the two-byte count and the four-byte left child.
      int64_t it = at + 6 + int64_t{i} * isz;
      int len = static_cast<uint8_t>(f_[static_cast<size_t>(it + 8)]);
      ASSERT_LE(len, k_->length);
      items.push_back({f_.substr(static_cast<size_t>(it + 9), static_cast<size_t>(len)),
                       static_cast<int32_t>(Le(f_, it, 4))});
      children.push_back(static_cast<int32_t>(Le(f_, it + 4, 4)));
      // Bytes after the significant key characters are zero.
      for (int j = len; j < k_->length; ++j) ASSERT_EQ(f_[static_cast<size_t>(it + 9 + j)], 0);
    }
    // Checks the room from the last item to the page end. A page has space for 62 items, so this
    // loop does nothing on a full one.
    for (int64_t p = at + 6 + int64_t{count} * isz; p < at + k_->pageSize; ++p)
      ASSERT_EQ(f_[static_cast<size_t>(p)], 0) << "unused page byte not zero";
    // A leaf is recognised by a zero left child, and then its other child links must be zero too.
    // An inner page must have no zero link at all.
    bool leaf = left == 0;
    for (int32_t c : children) ASSERT_EQ(c == 0, leaf) << "page " << page << " mixes leaf and inner";
    if (leaf) {
      // The first leaf reached sets the depth that later leaves must match. Levels count from 0
      // and depths from 1, so a root that is itself a leaf has depth 1.
      if (leafDepth_ < 0) leafDepth_ = level + 1;
      ASSERT_EQ(leafDepth_, level + 1) << "leaves at two depths";
      for (const Entry& e : items) k_->entries.push_back(e);
      return;
    }
    // In-order walk: child 0, item 0, child 1, item 1 and so on to the last child, which has no
    // item after it. This is what makes the collected entries come out sorted when the tree is
    // correct.
    for (int i = 0; i <= count; ++i) {
      Walk(children[static_cast<size_t>(i)], level + 1);
      if (testing::Test::HasFatalFailure()) return;
      if (i < count) k_->entries.push_back(items[static_cast<size_t>(i)]);
    }
  }
  // Stays -1 until a leaf has been reached, so it is meaningful after a walk that had no fatal
  // failure.
  int LeafDepth() const { return leafDepth_; }
  const std::set<int32_t>& Seen() const { return seen_; }

 private:
  const std::string& f_;
  int64_t r_;
  ReadKey* k_;
  std::set<int32_t> seen_;
  int leafDepth_ = -1;
};

// Reads keyCount key headers from record 0, then walks each key's tree and free list and checks
// that together they account for all page slots. It must be told the number of keys, which it does
// not take from the index file. Callers have to test HasFatalFailure before using the result,
// because an ASSERT here ends just this function.
void ReadIndexFile(const std::string& path, int keyCount, ReadIndex* out) {
  std::string f = ReadAll(path);
  int64_t offset = 0;
  for (int k = 0; k < keyCount; ++k) {
    ReadKey key;
    key.slotOffset = offset;
    key.firstFree = static_cast<int32_t>(Le(f, offset, 4));
    key.freeCount = static_cast<int32_t>(Le(f, offset + 4, 4));
    key.pageSlots = static_cast<int32_t>(Le(f, offset + 8, 4));
    key.pageSize = Le(f, offset + 12, 4);
    key.root = static_cast<int32_t>(Le(f, offset + 16, 4));
    key.dup = static_cast<uint8_t>(f[static_cast<size_t>(offset + 20)]);
    key.reserved = static_cast<uint8_t>(f[static_cast<size_t>(offset + 21)]);
    key.counter = static_cast<int32_t>(Le(f, offset + 22, 4));
    // The key length is not stored in the header fields read here; it follows from the page size,
    // 6 + 62 * (length + 9). A page of 1122 bytes gives 1116 / 62 = 18, less 9, so length 9.
    ASSERT_EQ((key.pageSize - 6) % 62, 0);
    key.length = static_cast<int>((key.pageSize - 6) / 62 - 9);
    ASSERT_GE(key.length, 1);
    ASSERT_LE(key.length, 30);
    // Each header occupies a whole page slot of its key, so the next header follows one page size
    // later.
    offset += key.pageSize;
    out->keys.push_back(key);
  }
  // Having passed all headers, offset is now the length of one index record. The page addresses
  // below need it, so no tree can be walked before all headers are read.
  out->recordLength = offset;
  if (keyCount == 0) return;
  int32_t maxSlots = 0;
  for (const ReadKey& k : out->keys) maxSlots = std::max(maxSlots, k.pageSlots);
  // Keys can need different numbers of pages, but they share the index records. The key with the
  // most slots therefore sets the file length, plus one record for the headers.
  EXPECT_EQ(static_cast<int64_t>(f.size()), (int64_t{maxSlots} + 1) * offset);
  for (ReadKey& key : out->keys) {
    std::set<int32_t> tree;
    // Root 0 means an empty tree: the set of tree pages stays empty, and all of the key's slots
    // then have to be on the free list.
    if (key.root != 0) {
      TreeWalker w(f, offset, &key);
      w.Walk(key.root, 0);
      ASSERT_FALSE(testing::Test::HasFatalFailure());
      key.depth = w.LeafDepth();
      tree = w.Seen();
    }
    // Items in order over the whole tree.
    for (size_t i = 1; i < key.entries.size(); ++i) {
      const Entry& a = key.entries[i - 1];
      const Entry& b = key.entries[i];
      // Before is strict and falls back to the reference, so even with duplicates allowed an equal
      // key must have a larger reference than the one before it. A unique key must differ in the
      // key bytes as well.
      if (key.dup) {
        ASSERT_TRUE(Before(a, b)) << "items out of order at " << i;
      } else {
        ASSERT_TRUE(Before(a, b) && a.key != b.key) << "unique key out of order at " << i;
      }
    }
    // The free list: distinct pages, no tree page, together all slots.
    std::set<int32_t> free;
    // Follows the free list from the header until a zero link. The set catches loops, and a page
    // that also belongs to the tree is refused.
    for (int32_t p = key.firstFree; p != 0;) {
      ASSERT_GE(p, 1);
      ASSERT_LE(p, key.pageSlots);
      ASSERT_TRUE(free.insert(p).second) << "free list loops";
      ASSERT_EQ(tree.count(p), 0u) << "free page " << p << " is in the tree";
      key.freeList.push_back(p);
      // A free page keeps the number of the next free page in its first four bytes, where a page
      // in use has its item count and part of its left child.
      p = static_cast<int32_t>(Le(f, p * offset + key.slotOffset, 4));
    }
    EXPECT_EQ(static_cast<int32_t>(free.size()), key.freeCount);
    EXPECT_EQ(static_cast<int32_t>(free.size() + tree.size()), key.pageSlots);
  }
}

// A data file as read back: the header fields, the deleted slots in the order of their links, and
// the raw bytes, kept so that tests can look at single records.
struct ReadData {
  int32_t firstDeleted, deletedCount, slotCount, recLen, keyCount;
  int indexState;
  std::vector<int32_t> chain;
  std::string file;
};

// Reads the 21-byte header, five four-byte numbers and a state byte, then follows the deleted
// chain. The record length must be large enough to keep the header clear of slot 1, or the chain's
// links would be overwritten.
void ReadDataFile(const std::string& path, ReadData* d) {
  d->file = ReadAll(path);
  ASSERT_GE(d->file.size(), 21u);
  d->firstDeleted = static_cast<int32_t>(Le(d->file, 0, 4));
  d->deletedCount = static_cast<int32_t>(Le(d->file, 4, 4));
  d->slotCount = static_cast<int32_t>(Le(d->file, 8, 4));
  d->recLen = static_cast<int32_t>(Le(d->file, 12, 4));
  d->keyCount = static_cast<int32_t>(Le(d->file, 16, 4));
  d->indexState = static_cast<uint8_t>(d->file[20]);
  // Slot 0 belongs to the header, so a file of slotCount records has one slot more. 720 slots of
  // 512 bytes make 721 * 512 = 369152 bytes.
  EXPECT_EQ(static_cast<int64_t>(d->file.size()), (int64_t{d->slotCount} + 1) * d->recLen);
  std::set<int32_t> seen;
  for (int32_t r = d->firstDeleted; r != 0;) {
    ASSERT_GE(r, 1);
    ASSERT_LE(r, d->slotCount);
    ASSERT_TRUE(seen.insert(r).second) << "deleted chain loops";
    d->chain.push_back(r);
    // A deleted slot holds the number of the next one in its first four bytes, and 0 ends the
    // chain.
    r = static_cast<int32_t>(Le(d->file, int64_t{r} * d->recLen, 4));
  }
  EXPECT_EQ(static_cast<int32_t>(d->chain.size()), d->deletedCount);
}

// ---- fixtures -------------------------------------------------------------

class TempDir {
 public:
  // mkdtemp replaces the X characters in place and creates the directory, so it needs a writable
  // buffer. On failure the path stays empty.
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "mkdb_test.XXXXXX").string();
    char* p = mkdtemp(t.data());
    if (p) path_ = p;
  }
  ~TempDir() {
    // The directory goes with all it contains when the object leaves its scope. With an empty path
    // there is nothing to remove.
    if (!path_.empty()) std::filesystem::remove_all(path_);
  }
  // Plain text joining, with no path handling. Since / binds tighter than +, a command such as
  // tool + " --tsv " + dir / "in.tsv" needs no parentheses, and a shell redirection may follow the
  // file name inside the same string.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A key of the test: its shape and how its entries look.
struct KeyCase {
  int length;
  bool dup;
  int itemsPerPage;
  int entries;
  int distinct;  // distinct key values (entries for unique keys)
  int freePages = 0;
};

// Deterministic key bytes for value v: a varying length (prefixes occur) and
// bytes over the whole 0..255 range.
std::string KeyFor(uint32_t v, int length) {
  // Multiplies by a large odd constant, wrapping modulo 2^32, to spread neighbouring values of v.
  // The result chooses the key's length and its filler bytes, the same on each run.
  uint32_t h = v * 2654435761u;
  // Lengths 1 and 2 are used whole so that as much of v as possible survives. Longer ones lose 0,
  // 1 or 2 bytes: a length of 9 gives keys of 9, 8 or 7 bytes.
  int len = length <= 2 ? length : length - static_cast<int>(h % 3);
  std::string s(static_cast<size_t>(len), '\0');
  // Leading bytes carry v itself so distinct values stay distinct.
  uint32_t x = v;
  // Filled from the end: the last four bytes hold v with its high byte first, and the bytes before
  // them come from the hash. A one-byte key keeps just the low byte of v, so it has at most 256
  // distinct values, the number the unique case of length 1 uses.
  for (int i = len - 1; i >= 0; --i) {
    s[static_cast<size_t>(i)] = static_cast<char>(i >= len - 4 ? (x & 0xFF) : (h >> (i % 4 * 8)) & 0xFF);
    if (i >= len - 4) x >>= 8;
  }
  return s;
}

// Builds the entries for one key of a shape. The result depends on nothing but the KeyCase, so the
// test can call it once for the writer and again for the expected result. With 0 entries the loop
// is skipped, and no remainder by zero is taken.
std::vector<IndexEntry> EntriesFor(const KeyCase& kc) {
  std::vector<IndexEntry> out;
  for (int i = 0; i < kc.entries; ++i) {
    // Duplicate keys take their value from i * 7919 modulo the distinct count, which repeats
    // values when there are more entries than values. Unique keys use i itself and ignore
    // distinct.
    uint32_t v = static_cast<uint32_t>(kc.dup ? (i * 7919) % kc.distinct : i);
    // References in a scrambled order, so duplicates must be sorted by ref.
    int32_t ref = 1 + static_cast<int32_t>((static_cast<int64_t>(i) * 48271) % kc.entries);
    out.push_back({isam::KeyString::From(KeyFor(v, kc.length)), ref});
  }
  return out;
}

struct Shape {
  const char* name;
  int32_t recLen;
  std::vector<KeyCase> keys;
  // 0 leaves the depth of the first key without an expected number; it is still compared with the
  // layout the writer reports.
  int expectDepthOfKey1;
};

// Writes each shape, reads the index back with the reader above, and compares it with two things:
// the layout the writer reported and the entries handed to it, sorted here.
TEST(IndexWriter, TreesOfManyShapesReadBackByAnIndependentWalk) {
  std::vector<KeyCase> tenKeys;
  for (int i = 0; i < 10; ++i) {
    // The lengths come out as 1, 4, 7 and so on to 25, then 30 for the last key, so pages of very
    // different sizes share one index record.
    int len = i == 9 ? 30 : 1 + i * 3;  // 1, 4, ..., 28, 30
    tenKeys.push_back({len, i % 2 == 0, 5 + i, 200, 37, i % 3});
  }
  // The expected depths follow from how much full trees hold: (n + 1)^h - 1 entries for n items a
  // page and h levels. Three items a page hold 4^7 - 1 = 16383 entries in seven levels, so 16384
  // need an eighth. With 62 a page two levels hold 63^2 - 1 = 3968, so 5000 entries need three.
  const Shape shapes[] = {
      {"reclen 150, three levels", 150, {{9, true, 62, 5000, 700}}, 3},
      {"reclen 512, one item a page", 512, {{11, false, 1, 255, 255}}, 8},
      {"reclen 2339, two items a page", 2339, {{9, true, 2, 2187, 2187}}, 8},
      {"three items a page", 150, {{5, true, 3, 16384, 16384}}, 8},
      {"many duplicates", 150, {{4, true, 4, 600, 3}}, 4},
      {"unique key of length 1", 150, {{1, false, 62, 256, 256}}, 2},
      {"one entry", 150, {{30, true, 62, 1, 1}}, 1},
      {"empty key with free pages", 150, {{9, true, 62, 0, 1, 3}, {11, true, 62, 70, 70}}, 0},
      {"free pages among the tree", 150, {{9, true, 3, 100, 100, 5}}, 4},
      {"ten keys of lengths 1..30", 512, tenKeys, 0},
  };
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.name);
    TempDir dir;
    FileBlockContents contents;
    contents.data.recordLength = s.recLen;
    int records = 0;
    for (const KeyCase& kc : s.keys) {
      KeyShape ks;
      ks.length = kc.length;
      ks.duplicates = kc.dup;
      ks.itemsPerPage = kc.itemsPerPage;
      ks.freePages = kc.freePages;
      // Four different bytes, so a counter written in the wrong byte order would not read back the
      // same.
      ks.counter = 0x01020304;
      ks.reserved = 7;
      contents.keys.push_back(ks);
      contents.entries.push_back(EntriesFor(kc));
      // References run from 1 to a key's entry count, so the data file needs as many records as
      // the key with the most entries.
      records = std::max(records, kc.entries);
    }
    for (int r = 1; r <= records; ++r) contents.records.push_back("rec" + std::to_string(r));
    FileBlockLayout layout;
    std::string error;
    ASSERT_TRUE(WriteFileBlock(dir / "fb", contents, &layout, &error)) << error;

    ReadIndex ix;
    ReadIndexFile(layout.indexPath, static_cast<int>(s.keys.size()), &ix);
    // The reader's ASSERTs end just the reader. Without this line the test would go on to index
    // keys that may not have been read.
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(ix.recordLength, layout.index.recordLength);
    // The record length is computed again from the key lengths alone. Lengths 9 and 11 give 1122 +
    // 1246 = 2368.
    int64_t wantR = 0;
    for (const KeyCase& kc : s.keys) wantR += 6 + 62 * (kc.length + 9);
    EXPECT_EQ(ix.recordLength, wantR);
    const std::string indexFile = ReadAll(layout.indexPath);
    for (size_t k = 0; k < s.keys.size(); ++k) {
      SCOPED_TRACE("key " + std::to_string(k + 1));
      const KeyCase& kc = s.keys[k];
      const ReadKey& rk = ix.keys[k];
      const KeyLayout& kl = layout.index.Key(static_cast<int>(k + 1));
      EXPECT_EQ(rk.length, kc.length);
      EXPECT_EQ(rk.dup, kc.dup ? 1 : 0);
      EXPECT_EQ(rk.reserved, 7);
      EXPECT_EQ(rk.counter, 0x01020304);
      EXPECT_EQ(rk.root, kl.root);
      EXPECT_EQ(rk.depth, kl.depth);
      // Compares the page numbers themselves, level by level and left to right, so the reported
      // layout has to name the very pages the walk found.
      EXPECT_EQ(rk.levels, kl.levels);
      EXPECT_EQ(rk.freeList, kl.freeList);
      EXPECT_EQ(rk.freeCount, kc.freePages);
      EXPECT_EQ(rk.pageSlots, kl.pageSlots);
      EXPECT_EQ(rk.slotOffset, kl.slotOffset);
      if (rk.root != 0) {
        EXPECT_EQ(layout.index.PageOffset(static_cast<int>(k + 1), rk.root),
                  rk.root * ix.recordLength + rk.slotOffset);
      }
      // The walker accepts up to 62 items on a page; here each page is held to the smaller limit
      // the shape asked for.
      for (const auto& level : rk.levels) {
        for (int32_t p : level) {
          int64_t at = p * ix.recordLength + rk.slotOffset;
          ASSERT_LE(Le(indexFile, at, 2), kc.itemsPerPage);
        }
      }
      // Exactly the entries given, in key order.
      std::vector<IndexEntry> given = EntriesFor(kc);
      std::vector<Entry> want;
      for (const IndexEntry& e : given) want.push_back({std::string(e.key.View()), e.ref});
      // The writer was given scrambled entries, so equality with this sorted list shows that it
      // ordered them itself, by key bytes and then by reference.
      std::sort(want.begin(), want.end(), Before);
      ASSERT_EQ(rk.entries.size(), want.size());
      for (size_t i = 0; i < want.size(); ++i) {
        ASSERT_EQ(rk.entries[i].key, want[i].key) << i;
        ASSERT_EQ(rk.entries[i].ref, want[i].ref) << i;
      }
    }
    if (s.expectDepthOfKey1 > 0) {
      EXPECT_EQ(ix.keys[0].depth, s.expectDepthOfKey1);
    }
    // A key without entries has no root, and its page slots are exactly the free pages that were
    // asked for.
    if (s.keys[0].entries == 0) {
      EXPECT_EQ(ix.keys[0].root, 0);
      EXPECT_EQ(ix.keys[0].pageSlots, s.keys[0].freePages);
    }

    ReadData d;
    ReadDataFile(layout.dataPath, &d);
    EXPECT_EQ(d.recLen, s.recLen);
    EXPECT_EQ(d.slotCount, records);
    EXPECT_EQ(d.keyCount, static_cast<int32_t>(s.keys.size()));
    EXPECT_EQ(d.indexState, 0);
    if (records > 0) {
      // The explicit length 5 takes the zero byte into the comparison, so this also checks that
      // the record text is followed by padding.
      EXPECT_EQ(d.file.substr(static_cast<size_t>(s.recLen), 5), std::string("rec1\0", 5));
    }
  }
}

TEST(IndexWriter, RefusesTreesTheFormatCannotHold) {
  // One item a page forces full binary trees, which hold 1, 3, 7, 15 and so on entries; 4 lies
  // between two of them. 511 = 2^9 - 1 needs nine levels. Two levels with two items a page hold
  // 3^2 - 1 = 8, one short of the 9 given. Seven entries are the fewest that can fill three
  // levels, with 1, 2 and 4 pages of one item.
  struct Case {
    const char* name;
    KeyShape shape;
    int entries;
    bool ok;
  } cases[] = {
      {"one item a page needs 2^h - 1 entries", {9, true, 1}, 4, false},
      {"nine levels are too deep", {9, true, 1}, 511, false},
      {"nine levels when asked for", {9, true, 1, 0, 9}, 511, true},
      {"a forced depth", {9, true, 62, 3}, 7, true},
      {"a forced depth too shallow", {9, true, 2, 2}, 9, false},
      {"key length 0", {0, true}, 1, false},
      {"key length 31", {31, true}, 1, false},
      {"63 items a page", {9, true, 63}, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    IndexFileWriter w;
    w.AddKey(c.shape);
    // The one-byte keys repeat after 200 entries, which the shapes allow because they accept
    // duplicates. The references stay distinct.
    for (int i = 0; i < c.entries; ++i) w.AddEntry(1, std::string(1, static_cast<char>(i % 200)), i + 1);
    IndexLayout layout;
    std::string error;
    EXPECT_EQ(w.Write(dir / "x.IX", &layout, &error), c.ok) << error;
    if (c.ok) {
      // An accepted case either names its depth or is the one with 511 entries at one item a page,
      // which comes out nine levels deep.
      EXPECT_EQ(layout.Key(1).depth, c.shape.depth > 0 ? c.shape.depth : 9);
    } else {
      EXPECT_FALSE(error.empty());
    }
  }
  // A key longer than the key length, equal keys on a unique key.
  TempDir dir;
  // In these three cases the bad input is handed over without a check, and the refusal is expected
  // from Write.
  std::string error;
  IndexFileWriter tooLong;
  tooLong.AddKey({3, true});
  tooLong.AddEntry(1, "ABCD", 1);
  EXPECT_FALSE(tooLong.Write(dir / "a.IX", nullptr, &error));
  IndexFileWriter unique;
  unique.AddKey({3, false});
  unique.AddEntry(1, "AB", 1);
  // A different reference does not make an equal key acceptable when the key is unique.
  unique.AddEntry(1, "AB", 2);
  EXPECT_FALSE(unique.Write(dir / "b.IX", nullptr, &error));
  IndexFileWriter noSuchKey;
  noSuchKey.AddKey({3, false});
  // Key numbers start at 1, so with a single key added there is no key 2.
  noSuchKey.AddEntry(2, "AB", 1);
  EXPECT_FALSE(noSuchKey.Write(dir / "c.IX", nullptr, &error));
}

// Frees slots in a known order and expects the last one freed at the head of the chain. Length 4
// has just enough room for a link; the others are read back in full.
TEST(DataWriter, DeletedChainFollowsTheFreeingRuleAtEveryRecordLength) {
  for (int32_t recLen : {4, 150, 512, 2339}) {
    SCOPED_TRACE(recLen);
    TempDir dir;
    DataFileWriter w;
    std::string error;
    DataFileOptions opts;
    opts.recordLength = recLen;
    opts.keyCount = -3;  // written as given
    opts.indexState = 1;
    ASSERT_TRUE(w.Open(dir / "d.DAT", opts, &error)) << error;
    EXPECT_EQ(w.Append("ABCDEFGH"), 1);
    // The slot is written with its content and then freed, so the link replaces the first four
    // bytes and the remainder can be checked below.
    EXPECT_EQ(w.AppendDeleted("OLDRECORD"), 2);
    EXPECT_EQ(w.Append(""), 3);
    EXPECT_EQ(w.Append("x"), 4);
    // Slot 4 goes before slot 1 on purpose: the chain has to follow the order of freeing, not the
    // slot numbers.
    w.FreeSlot(4);
    w.FreeSlot(1);
    DataFileLayout layout;
    ASSERT_TRUE(w.Finish(&layout, &error)) << error;
    EXPECT_EQ(layout.SlotOffset(3), 3 * recLen);
    if (recLen < 21) {
      // Record length 4: the 21 header bytes run over slots 1..4 and win.
      std::string f = ReadAll(dir / "d.DAT");
      // Five slots of four bytes make 20 bytes, and the header alone is 21, so the header sets the
      // file size. The chain cannot be followed here as its links are covered, and just the header
      // numbers are checked.
      ASSERT_EQ(f.size(), 21u);
      EXPECT_EQ(Le(f, 0, 4), 1);
      EXPECT_EQ(Le(f, 4, 4), 3);
      EXPECT_EQ(Le(f, 8, 4), 4);
      EXPECT_EQ(Le(f, 12, 4), 4);
      continue;
    }
    ReadData d;
    ReadDataFile(dir / "d.DAT", &d);
    {
      // Freed 2, then 4, then 1: the chain runs 1 -> 4 -> 2 -> 0.
      EXPECT_EQ(d.chain, (std::vector<int32_t>{1, 4, 2}));
      EXPECT_EQ(d.chain, layout.deletedChain);
      EXPECT_EQ(d.deletedCount, 3);
      EXPECT_EQ(d.slotCount, 4);
      EXPECT_EQ(d.recLen, recLen);
      EXPECT_EQ(d.keyCount, -3);
      EXPECT_EQ(d.indexState, 1);
      // The rest of a freed slot keeps its content.
      EXPECT_EQ(d.file.substr(static_cast<size_t>(2 * recLen + 4), 6), std::string("ECORD\0", 6));
      for (size_t i = 21; i < static_cast<size_t>(recLen); ++i) EXPECT_EQ(d.file[i], 0);
    }
  }
  // Freeing twice or beyond the last slot fails the writer.
  TempDir dir;
  DataFileWriter w;
  std::string error;
  ASSERT_TRUE(w.Open(dir / "e.DAT", {}, &error));
  w.Append("a");
  w.FreeSlot(1);
  // FreeSlot reports nothing at the call; the failure is kept and shows when Finish returns false.
  w.FreeSlot(1);
  EXPECT_FALSE(w.Finish(nullptr, &error));
  DataFileWriter bad;
  // Here the refusal comes from Open already, before any record is added.
  EXPECT_FALSE(bad.Open(dir / "f.DAT", {3}, &error));
}

// Declared early because a catalogue test runs the command before the helper's definition near the
// end.
int RunTool(const std::string& cmd);

// A deleted slot that is the first of a new write-buffer chunk keeps its
// link: the buffer was written out to make room for it, so the link goes
// into the slot's new place at the start of the buffer.
TEST(DataWriter, ADeletedSlotThatBeginsAWriteChunkKeepsItsLink) {
  // 4096-byte records: 2048 slots fill the 8 MiB buffer, slot 0 among them,
  // so slot 2048 is the first of the second chunk.
  constexpr int32_t kRecLen = 4096;
  TempDir dir;
  DataFileWriter w;
  std::string error;
  DataFileOptions opts;
  opts.recordLength = kRecLen;
  ASSERT_TRUE(w.Open(dir / "d.DAT", opts, &error)) << error;
  EXPECT_EQ(w.AppendDeleted("first"), 1);
  // Slot 1 is already taken, so these records fill slots 2 to 2047 and the next slot starts at
  // 2048 * 4096 = 8388608, exactly 8 MiB. ASSERT stops at the first wrong number instead of
  // reporting thousands.
  for (int32_t r = 2; r < 2048; ++r) ASSERT_EQ(w.Append("record"), r);
  EXPECT_EQ(w.AppendDeleted("boundary"), 2048);
  EXPECT_EQ(w.Append("after"), 2049);
  EXPECT_EQ(w.AppendDeleted("last"), 2050);
  DataFileLayout layout;
  ASSERT_TRUE(w.Finish(&layout, &error)) << error;
  ReadData d;
  ReadDataFile(dir / "d.DAT", &d);
  // Newest first: 2050 links to 2048 across the chunk boundary's first slot, and 2048 links to 1
  // in the chunk already written out.
  EXPECT_EQ(d.chain, (std::vector<int32_t>{2050, 2048, 1}));
  EXPECT_EQ(d.deletedCount, 3);
  // The record after the boundary slot is whole.
  EXPECT_EQ(d.file.substr(2049u * kRecLen, 6), std::string("after\0", 6));
}

// Whole fileblocks with deleted slots, at the BBS's record length and
// others, pass the integrity check: the deleted chain, the keys and the
// records agree.
TEST(Catalogue, FileblocksWithDeletedSlotsPassTheCheck) {
  struct Case {
    int64_t records;
    int32_t deleted;
    int32_t recordLength;
  } cases[] = {
      {10000, 2000, 2339},  // several chunks, deleted slots on chunk boundaries among them
      {5000, 5000, 4096},   // every other slot deleted, 2048 slots a chunk
      {300, 7, 150},
      {0, 50, 2339},        // only deleted slots
      {1, 0, 145},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.records) + " records, " + std::to_string(c.deleted) + " deleted, length " +
                 std::to_string(c.recordLength));
    TempDir dir;
    AllfilesOptions opts;
    opts.recordLength = c.recordLength;
    opts.deleted = c.deleted;
    AllfilesWriter w;
    std::string error;
    // Open is told the number of records in advance, and the loop below adds exactly that many.
    ASSERT_TRUE(w.Open(dir / "allfiles", opts, c.records, &error)) << error;
    RandomCatalogue rnd(7);
    for (int64_t i = 0; i < c.records; ++i) w.Add(rnd.Next());
    ASSERT_TRUE(w.Finish(nullptr, &error)) << error;
    ReadData d;
    ReadDataFile(dir / "allfiles.DAT", &d);
    EXPECT_EQ(d.deletedCount, c.deleted);
    // Deleted slots come on top of the records: 10000 records and 2000 deleted make 12000 slots.
    EXPECT_EQ(d.slotCount, c.records + c.deleted);
    check::CheckOptions options;
    options.keysOfAllfiles = true;
    check::CheckResult result = check::CheckFileBlock(dir / "allfiles", options);
    EXPECT_TRUE(result.Sound()) << check::FormatReport(result);
  }
}

// A data file the engine could not address is refused before anything is
// written: 1,000,000 records at the BBS's record length are 2.34 GB.
TEST(Catalogue, ADataFileBeyondTwoGibibytesIsRefusedBeforeWriting) {
  TempDir dir;
  AllfilesOptions opts;
  AllfilesWriter w;
  std::string error;
  EXPECT_FALSE(w.Open(dir / "big", opts, 1000000, &error));
  // The message has to give the slot count and the record length, which shows that the options'
  // default length is 2339.
  EXPECT_NE(error.find("1000000 record slots of 2339 bytes"), std::string::npos) << error;
  EXPECT_NE(error.find("beyond the 2147483647"), std::string::npos) << error;
  EXPECT_FALSE(std::filesystem::exists(dir / "big.DAT"));
  // The last slot count that fits: (slots + 1) * length <= 2147483647.
  const int64_t fits = 2147483647 / 2339 - 1;
  opts.keyCount = 0;
  EXPECT_FALSE(w.Open(dir / "big", opts, fits + 1, &error));
  EXPECT_TRUE(w.Open(dir / "big", opts, fits, &error)) << error;
  const std::string tool = std::string(QELMARN_BUILD_DIR) + "/qelmarn-mkdb";
  // The redirection is part of the string joined to the directory, and the shell takes it off
  // again. Exit status 1 marks work that failed, as opposed to 2 for wrong arguments.
  EXPECT_EQ(RunTool(tool + " --random 1000000 " + dir / "cli >/dev/null 2>&1"), 1);
  EXPECT_FALSE(std::filesystem::exists(dir / "cli.DAT"));
}

// ---- save log and DIA -----------------------------------------------------

TEST(SaveLog, RecordsAreLaidOutByteForByte) {
  std::vector<PageItem> items;
  // Three items with references 100 to 102, children 0, 10 and 20, and keys K, KK and KKK, so that
  // each field and each padding length differs from item to item.
  for (int i = 0; i < 3; ++i) items.push_back({100 + i, 10 * i, isam::KeyString::From(std::string(static_cast<size_t>(i + 1), 'K'))});
  SaveLogBuilder log(0x5A);
  // The arguments are the key number 2, the key length 10, the page 77 and its left child 5. The
  // key length is not found as a field of the record; it shows in the item size of 19.
  log.AddPage(2, 10, 77, 5, items);
  KeyHeaderImage kh;
  kh.firstFree = 7;
  kh.freeCount = 1;
  kh.pageSlots = 9;
  kh.pageSize = PageSize(10);
  kh.root = 3;
  kh.duplicates = 1;
  kh.counter = -1;
  log.AddKeyHeader(2, kh, 7);
  DataHeaderImage dh;
  dh.firstDeleted = 4;
  dh.deletedCount = 2;
  dh.slotCount = 50;
  dh.recordLength = 2339;
  dh.keyCount = 0x104;
  log.AddDataHeader(dh);
  log.AddEnd();
  const std::string& b = log.Bytes();
  // Marker, the 71-byte page record, two 34-byte header records, the end word.
  ASSERT_EQ(b.size(), 1u + 71 + 34 + 34 + 2);
  // The marker takes byte 0. The page record is 6 bytes of head, 3 * 19 of items and 8 for the
  // page and left child, 71 in all, so the next record starts at 72. Two records of 34 bytes lead
  // to 106 and 140.
  EXPECT_EQ(log.RecordStarts(), (std::vector<size_t>{1, 72, 106, 140}));
  EXPECT_EQ(static_cast<uint8_t>(b[0]), 0x5A);
  EXPECT_EQ(Le(b, 1, 2), 3);   // record word = item count
  EXPECT_EQ(Le(b, 3, 2), 2);   // key number
  EXPECT_EQ(Le(b, 5, 2), 0);   // unused
  for (int i = 0; i < 3; ++i) {
    int64_t it = 7 + i * 19;
    EXPECT_EQ(Le(b, it, 4), 100 + i);
    EXPECT_EQ(Le(b, it + 4, 4), 10 * i);
    EXPECT_EQ(Le(b, it + 8, 1), i + 1);
    EXPECT_EQ(b.substr(static_cast<size_t>(it + 9), 10),
              std::string(static_cast<size_t>(i + 1), 'K') + std::string(static_cast<size_t>(9 - i), '\0'));
  }
  EXPECT_EQ(Le(b, 64, 4), 77);  // PageRef
  EXPECT_EQ(Le(b, 68, 4), 5);   // left child
  // Both header records carry the word 1000 and differ in the key number after it: 2 for this key
  // header, 0 for the data header further down. From byte 76 the fields have the same order and
  // spacing as a key header in the index file.
  EXPECT_EQ(Le(b, 72, 2), 1000);
  EXPECT_EQ(Le(b, 74, 2), 2);
  EXPECT_EQ(Le(b, 76, 4), 7);
  EXPECT_EQ(Le(b, 84, 4), 9);
  EXPECT_EQ(Le(b, 88, 4), 1184);  // page size of length 10
  EXPECT_EQ(Le(b, 92, 4), 3);     // root
  EXPECT_EQ(Le(b, 96, 1), 1);
  EXPECT_EQ(Le(b, 98, 4), -1);
  EXPECT_EQ(Le(b, 102, 4), 7);  // free-list link
  EXPECT_EQ(Le(b, 106, 2), 1000);
  EXPECT_EQ(Le(b, 108, 2), 0);
  EXPECT_EQ(Le(b, 110, 4), 4);
  EXPECT_EQ(Le(b, 122, 4), 2339);
  // The key count was set to 0x104, which does not fit in one byte, so 4 is what remains. The nine
  // bytes after it are zero.
  EXPECT_EQ(Le(b, 126, 1), 4);  // low byte of the key count
  EXPECT_EQ(b.substr(127, 9), std::string(9, '\0'));
  EXPECT_EQ(Le(b, 136, 4), -2);
  EXPECT_EQ(Le(b, 140, 2), 2000);

  // Damaged forms: a cut-off record, an unknown word, a bad key number.
  SaveLogBuilder damaged;
  // Cutting bytes off shortens the last record but leaves its start in the list. What is added
  // next follows the cut directly, at 1 + 71 - 5 = 67.
  damaged.AddPage(1, 10, 2, 0, items).CutLast(5);
  EXPECT_EQ(damaged.Bytes().size(), 1u + 71 - 5);
  EXPECT_EQ(damaged.RecordStarts(), (std::vector<size_t>{1}));
  damaged.AddWord(63).AddRawPage(3, 11, PackItems(10, items), 2, 0);
  EXPECT_EQ(Le(damaged.Bytes(), 67, 2), 63);
  EXPECT_EQ(Le(damaged.Bytes(), 71, 2), 11);
  // Asking to cut more than there is leaves the marker byte, which is 0 when the builder is given
  // none.
  damaged.CutLast(1000);
  EXPECT_EQ(damaged.Bytes(), std::string(1, '\0'));
}

// The lengths follow 3 + slot * (stations + 1): with 250 stations a slot of 1 gives 254, 2 gives
// 505 and 3 gives 756, and with no stations a slot of 1 gives 4.
TEST(DiaFile, FreshAndCleanLengths) {
  EXPECT_EQ(FreshDiaBytes(), std::string(1, '\0'));
  struct Case {
    int keys, stations, slot;
    size_t length;
  } cases[] = {{4, 250, 1, 254}, {6, 250, 1, 254}, {7, 250, 2, 505}, {10, 250, 2, 505},
               {4, 0, 1, 4}, {15, 250, 3, 756}};
  for (const Case& c : cases) {
    EXPECT_EQ(DiaSlotSize(c.keys), c.slot) << c.keys;
    std::string b = CleanDiaBytes(c.keys, c.stations, 0, 0xFF);
    ASSERT_EQ(b.size(), c.length) << c.keys;
    EXPECT_EQ(CleanDiaLength(c.keys, c.stations), static_cast<int64_t>(c.length));
    // The number 2000 at byte 1 equals the end word of a save log. From byte 3 on, the file holds
    // nothing but the fill byte passed in.
    EXPECT_EQ(Le(b, 1, 2), 2000);
    EXPECT_EQ(b.find_first_not_of('\xFF', 3), std::string::npos);
  }
}

// ---- the allfiles catalogue -----------------------------------------------

TEST(Catalogue, LinesParseToCp437AndBadLinesAreRefused) {
  CatalogueEntry e;
  std::string error;
  ASSERT_TRUE(ParseCatalogueLine(
      "7\tZIPTOOL3.ZIP\t123456\t01/03/1993\t\tJürgen Müller\t42\t72\tGEHEIM\tCafé ñ\\tü\\x01",
      &e, &error))
      << error;
  EXPECT_EQ(e.area, 7);
  EXPECT_EQ(e.name, "ZIPTOOL3.ZIP");
  EXPECT_EQ(e.size, 123456);
  // The month comes first: 3 January 1993 is two days after day 33968, which the end of this test
  // fixes as 1 January 1993.
  EXPECT_EQ(e.fileDate, 33970);
  // An empty date column is accepted and becomes kNoDate, unlike a date that cannot exist.
  EXPECT_EQ(e.lastAccessed, catalogue::kNoDate);
  EXPECT_EQ(e.uploader, "J\x81rgen M\x81ller");
  EXPECT_EQ(e.downloads, 42);
  EXPECT_EQ(e.flags, 72);
  EXPECT_EQ(e.password, "GEHEIM");
  // Typed escapes and UTF-8 letters are both turned into single bytes: the two-character \t
  // becomes a tab, \x01 the byte 1, and ü the cp437 byte 81.
  EXPECT_EQ(e.description, "Caf\x82 \xA4\t\x81\x01");

  // Each line is meant to be wrong in one place, so that a refusal can be traced to the rule named
  // beside it.
  const char* bad[] = {
      "7\tA\t1\t\t\tU\t0\t0\t",                     // 9 columns
      "7\tA\t1\t\t\tU\t0\t0\t\t\t",                 // 11 columns
      "65536\tA\t1\t\t\tU\t0\t0\t\t",               // area
      "1\tABCDEFGHIJKLM\t1\t\t\tU\t0\t0\t\t",       // 13-character name
      "1\tA\tx\t\t\tU\t0\t0\t\t",                   // size
      "1\tA\t1\t02/30/1993\t\tU\t0\t0\t\t",         // no such day
      "1\tA\t1\t06/06/2079\t\tU\t0\t0\t\t",         // after the last day number
      "1\tA\t1\t1/3/93\t\tU\t0\t0\t\t",             // two-digit year
      "1\tA\t1\t\t\tU\t0\t256\t\t",                 // flags
      "1\tA\t1\t\t\t\xC3\t0\t0\t\t",                // cut UTF-8
      "1\tA\t1\t\t\t\xE2\x82\xAC\t0\t0\t\t",        // the euro sign has no cp437 form
      "1\tA\t1\t\t\tU\t0\t0\t\t\\q",                // unknown escape
  };
  for (const char* line : bad) {
    EXPECT_FALSE(ParseCatalogueLine(line, &e, &error)) << line;
  }
  // Dates both ways over the whole range.
  for (int32_t n : {0, 59, 33970, 36525, 65534}) {
    catalogue::DayNumber back;
    ASSERT_TRUE(ParseCatalogueDate(CatalogueDateText(static_cast<catalogue::DayNumber>(n)), &back));
    EXPECT_EQ(back, n);
  }
  EXPECT_EQ(catalogue::DateToDayNumber(1993, 1, 1), 33968);
  EXPECT_EQ(catalogue::DateToDayNumber(2079, 6, 5), 65534);
}

TEST(Catalogue, AllfilesKeysAndRecordsReadBack) {
  std::vector<CatalogueEntry> entries;
  RandomCatalogue rnd(99);
  for (int i = 0; i < 700; ++i) entries.push_back(rnd.Next());
  // Makes at least two records share a name, so the index has to cope with equal name parts in its
  // keys.
  entries[5].name = entries[6].name;  // one name in two areas
  TempDir dir;
  AllfilesOptions opts;
  opts.recordLength = 512;
  opts.deleted = 20;
  opts.itemsPerPage = 5;
  opts.freePagesPerKey = 2;
  FileBlockLayout layout;
  std::string error;
  ASSERT_TRUE(WriteAllfiles(dir / "allfiles", opts, entries, &layout, &error)) << error;

  ReadData d;
  ReadDataFile(layout.dataPath, &d);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(d.slotCount, 720);
  EXPECT_EQ(d.deletedCount, 20);
  EXPECT_EQ(d.keyCount, 4);
  ReadIndex ix;
  ReadIndexFile(layout.indexPath, 4, &ix);
  ASSERT_FALSE(HasFatalFailure());
  const int lengths[] = {9, 11, 11, 15};
  std::set<int32_t> deleted(d.chain.begin(), d.chain.end());
  for (int k = 0; k < 4; ++k) {
    const ReadKey& rk = ix.keys[static_cast<size_t>(k)];
    EXPECT_EQ(rk.length, lengths[k]);
    EXPECT_EQ(rk.dup, 1);
    EXPECT_EQ(rk.freeCount, 2);
    ASSERT_EQ(rk.entries.size(), 700u);
    // Every entry points at a record in use whose key it is.
    for (const Entry& en : rk.entries) {
      ASSERT_EQ(deleted.count(en.ref), 0u);
      catalogue::FileRecord rec;
      // The reference is a slot number, so the record lies at reference times record length. 512
      // is the record length set in the options above, and the copy must not run past it.
      std::memcpy(rec.bytes, d.file.data() + int64_t{en.ref} * d.recLen, 512);
      ASSERT_EQ(rec.State(), 0);
      ASSERT_EQ(en.key, std::string(AllfilesKey(rec, k + 1).View()));
      // The first two keys are also compared with the catalogue's own BuildKey, so the test kit
      // and the catalogue code have to agree on them.
      if (k < 2) {
        ASSERT_EQ(AllfilesKey(rec, k + 1), catalogue::BuildKey(rec, k + 1));
      }
    }
  }
  // Records in their order of entry, skipping the deleted slots.
  size_t next = 0;
  for (int32_t r = 1; r <= d.slotCount; ++r) {
    // next moves on for slots in use, so it is the position in entries of the record expected in
    // slot r.
    if (deleted.count(r)) continue;
    catalogue::FileRecord rec;
    std::memcpy(rec.bytes, d.file.data() + int64_t{r} * d.recLen, 512);
    // Stops before reading past the end of entries if the file has more records in use than were
    // given.
    ASSERT_LT(next, entries.size());
    EXPECT_EQ(rec.Name(), entries[next].name);
    EXPECT_EQ(rec.Area(), entries[next].area);
    ++next;
  }
  // The loop shows that what is in the file is right and in order; this shows that no entry was
  // left out.
  EXPECT_EQ(next, entries.size());

  // The same seed gives the same entries.
  RandomCatalogue again(99);
  // Two generators with the same seed must start with the same entry, which the tests with fixed
  // seeds rely on to be repeatable.
  EXPECT_EQ(again.Next().name, RandomCatalogue(99).Next().name);
  CatalogueEntry first = RandomCatalogue(99).Next();
  EXPECT_EQ(first.description, RandomCatalogue(99).Next().description);
}

TEST(Catalogue, TheDemoCatalogueIsValid) {
  std::vector<CatalogueEntry> entries;
  std::string error;
  ASSERT_TRUE(ReadCatalogueFile(std::string(QELMARN_SOURCE_DIR) + "/demo/catalogue.tsv",
                                &entries, &error))
      << error;
  EXPECT_GE(entries.size(), 2000u);
  std::set<int> areas;
  int noDate = 0, accented = 0;
  for (const CatalogueEntry& e : entries) {
    areas.insert(e.area);
    // The comparison adds 1 or 0, so this counts the entries without a date.
    noDate += e.fileDate == catalogue::kNoDate;
    accented += std::any_of(e.uploader.begin(), e.uploader.end(),
                            [](char c) { return static_cast<uint8_t>(c) >= 0x80; });
  }
  EXPECT_GE(areas.size(), 25u);
  EXPECT_GT(noDate, 0);
  EXPECT_GT(accented, 0);
}

TEST(Vazizare, DirectoryAtOffset95) {
  std::string b = VazizareBytes("C:\\BBS\\FILES\\");
  ASSERT_EQ(b.size(), 5368u);
  // Byte 95 holds the length of the directory and the text follows it: 13 characters in bytes 96
  // to 108, then zeros to the end. An empty directory has length 0.
  EXPECT_EQ(b[95], 13);
  EXPECT_EQ(b.substr(96, 13), "C:\\BBS\\FILES\\");
  EXPECT_EQ(b.find_first_not_of('\0', 109), std::string::npos);
  EXPECT_EQ(VazizareBytes("")[95], 0);
}

// ---- the command ----------------------------------------------------------

int RunTool(const std::string& cmd) {
  // The command goes through the shell, so quotes and redirections in it take effect. A command
  // that did not exit normally, for example one ended by a signal, gives -1, which no test
  // expects.
  int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(MkdbCommand, WritesFileblocksDiaAndVazizare) {
  TempDir dir;
  const std::string tool = std::string(QELMARN_BUILD_DIR) + "/qelmarn-mkdb";
  {
    // The braces close the stream before the tool runs, so the whole file has been written out.
    // The comment line, the blank line and the CR LF ending must not count as entries or upset the
    // parsing; two records are expected.
    std::ofstream tsv(dir / "in.tsv");
    tsv << "# area name size date accessed uploader downloads flags password description\n"
        << "1\tABC\t10\t01/01/1900\t\tFrançois\t0\t0\t\tFirst\r\n"
        << "\n"
        << "2\tabc\t20\t\t06/05/2079\tZoë\t1\t8\tPW\tSecond\n";
  }
  ASSERT_EQ(RunTool(tool + " --tsv " + dir / "in.tsv" + " --reclen 150 --keys 2 --dia clean " +
                dir / "t"),
            0);
  ReadData d;
  ReadDataFile(dir / "t.DAT", &d);
  EXPECT_EQ(d.slotCount, 2);
  EXPECT_EQ(d.recLen, 150);
  EXPECT_EQ(d.keyCount, 2);
  ReadIndex ix;
  ReadIndexFile(dir / "t.IX", 2, &ix);
  ASSERT_EQ(ix.keys.size(), 2u);
  // ABC and abc share key 1: both entries, ordered by record.
  ASSERT_EQ(ix.keys[0].entries.size(), 2u);
  // The explicit length is needed because the key contains zero bytes, at which a plain string
  // literal would end.
  EXPECT_EQ(ix.keys[0].entries[0].key, std::string("\x86\x28\xC0\0\0\0\0\0\0", 9));
  EXPECT_EQ(ix.keys[0].entries[0].ref, 1);
  EXPECT_EQ(ix.keys[0].entries[1].ref, 2);
  // The same length as the DIA test expects for 250 stations and a slot of one byte.
  EXPECT_EQ(ReadAll(dir / "t.DIA").size(), 254u);

  ASSERT_EQ(RunTool(tool + " --random 300 --seed 5 --deleted 7 --items-per-page 3 --dia fresh " +
                dir / "r"),
            0);
  ReadData r;
  ReadDataFile(dir / "r.DAT", &r);
  // 300 records and 7 deleted slots. No record length is given on this command line, so 2339 below
  // is the command's default.
  EXPECT_EQ(r.slotCount, 307);
  EXPECT_EQ(r.deletedCount, 7);
  EXPECT_EQ(r.recLen, 2339);
  EXPECT_EQ(ReadAll(dir / "r.DIA").size(), 1u);
  // The same seed and options must give byte-identical data and index files. Leaving out --dia is
  // the one difference, and it must not affect them.
  ASSERT_EQ(RunTool(tool + " --random 300 --seed 5 --deleted 7 --items-per-page 3 " + dir / "r2"), 0);
  EXPECT_EQ(ReadAll(dir / "r.DAT"), ReadAll(dir / "r2.DAT"));
  EXPECT_EQ(ReadAll(dir / "r.IX"), ReadAll(dir / "r2.IX"));

  // The quotes make the shell pass an empty argument; without them it would vanish and the file
  // name would be taken as the directory.
  ASSERT_EQ(RunTool(tool + " --vazizare '' " + dir / "Vazizare.dat"), 0);
  EXPECT_EQ(ReadAll(dir / "Vazizare.dat"), VazizareBytes(""));
  // A DOS directory as typed: its backslashes are separators, not escapes.
  ASSERT_EQ(RunTool(tool + " --vazizare 'c:\\temp\\xfer\\Ärger\\' " + dir / "Vazizare.dat"), 0);
  EXPECT_EQ(ReadAll(dir / "Vazizare.dat"), VazizareBytes("c:\\temp\\xfer\\\x8Erger\\"));

  const std::string quiet = " >/dev/null 2>&1";
  // Wrong arguments end with status 2: a record length that is too short, an unknown option, or no
  // arguments at all. An input file that does not exist is a failure of the work itself and ends
  // with 1.
  EXPECT_EQ(RunTool(tool + " --reclen 100 " + dir / "x" + quiet), 2);
  EXPECT_EQ(RunTool(tool + " --bogus " + dir / "x" + quiet), 2);
  EXPECT_EQ(RunTool(tool + quiet), 2);
  EXPECT_EQ(RunTool(tool + " --tsv " + dir / "missing.tsv " + dir / "x" + quiet), 1);
  EXPECT_EQ(RunTool(tool + " --help >/dev/null"), 0);
}

}  // namespace
}  // namespace qelmarn::mkdb
