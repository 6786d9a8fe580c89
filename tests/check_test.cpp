// Tests of qelmarn-check on writer-made fileblocks: sound fileblocks of many
// shapes pass and stay byte for byte as they were; each kind of damage, made
// at the place the writer's layout names, gives its own finding; a save log
// is read, never applied; the tool's output and exit codes.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "catalogue/filerecord.h"
#include "tests/support/tempdir.h"
#include "tests/support/tmux_session.h"
#include "check/check.h"
#include "check/stations.h"
#include "testkit/mkdb/catalogue.h"
#include "testkit/mkdb/dia.h"
#include "testkit/mkdb/writer.h"

namespace qelmarn {
namespace {

using check::CheckFileBlock;
using check::CheckOptions;
using check::CheckResult;
using check::Kind;

// Reads in binary so that bytes come back unchanged. A file that cannot be opened gives an empty
// string, the same as an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Maps each regular file's name to its whole contents. Two snapshots are equal when no file was
// added, removed or changed between them, which is how the tests prove that a check writes
// nothing.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.is_regular_file()) files[e.path().filename().string()] = ReadFile(e.path().string());
  }
  return files;
}

// The four bytes of v as isam::Put32 lays them out, ready for Patch. Two results can be joined to
// overwrite neighbouring header fields in one write.
std::string Le32(int32_t v) {
  std::string s(4, '\0');
  isam::Put32(reinterpret_cast<uint8_t*>(s.data()), v);
  return s;
}
std::string Le16(uint16_t v) {
  std::string s(2, '\0');
  isam::Put16(reinterpret_cast<uint8_t*>(s.data()), v);
  return s;
}

// qelmarn-check run with args.
testing::ToolRun RunCheck(const std::vector<std::string>& args) {
  // The tool is run from the build directory by its full path, as argv[0]; the test's own
  // arguments follow it.
  std::vector<std::string> argv = {std::string(QELMARN_BUILD_DIR) + "/qelmarn-check"};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing::RunToEnd(argv);
}

// Looks for part anywhere inside a finding's text, so an expectation may leave out a page number
// it does not know. Just the printed lines are searched: a finding counted beyond linesPerKind is
// not found here.
bool HasLine(const CheckResult& r, const std::string& part) {
  for (const check::Finding& f : r.lines) {
    if (f.text.find(part) != std::string::npos) return true;
  }
  return false;
}

std::string AllLines(const CheckResult& r) { return check::FormatReport(r); }

// Each test writes a fileblock with the mkdb writer, keeps the writer's layout, and works out from
// it the byte offsets to damage and the page or slot numbers the finding must name. The checker's
// own reading of the files is not used for either, so the two can be compared.
class CheckTest : public ::testing::Test {
 public:  // the damage table's lambdas use the helpers
  // The fileblock's path without extension, the form that the writer, the checker and the tool
  // take.
  std::string Base() const { return dir_.File("allfiles"); }
  std::string Dat() const { return Base() + ".DAT"; }
  std::string Ix() const { return Base() + ".IX"; }
  std::string Dia() const { return Base() + ".DIA"; }

  // The catalogue of `records` random records (some of them sharing a file
  // name, so that key 1 carries duplicates).
  void WriteCatalogue(const mkdb::AllfilesOptions& options, int records) {
    // The generator is built with the same 7 on each call, so every call starts the same series.
    // Every tenth record takes the name of the one before it: with i = 9, the entry takes the name
    // of entries[8].
    std::vector<mkdb::CatalogueEntry> entries;
    mkdb::RandomCatalogue random(7);
    for (int i = 0; i < records; ++i) {
      entries.push_back(random.Next());
      if (i % 10 == 9) entries.back().name = entries[static_cast<size_t>(i - 1)].name;
    }
    std::string error;
    // ASSERT leaves this helper, not the test that called it. After a failed write the caller runs
    // on with whatever layout_ holds, though the test is already marked as failed.
    ASSERT_TRUE(mkdb::WriteAllfiles(Base(), options, entries, &layout_, &error)) << error;
  }

  // The catalogue most damage is made on: 150-byte records, four keys with
  // trees of four levels, 6 deleted slots, 3 free pages per key.
  void WriteDamageBase() {
    // The damage table relies on this shape: it indexes levels[1] and levels[2] of key 3 and the
    // second page of its free list. Smaller numbers here could leave those places empty.
    mkdb::AllfilesOptions o;
    o.recordLength = 150;
    o.itemsPerPage = 4;
    o.deleted = 6;
    o.freePagesPerKey = 3;
    WriteCatalogue(o, 150);
  }

  // Runs the library in this process, not the tool. With catalogue set, the keys are also compared
  // with what the records give, so pass false for fileblocks whose records are not catalogue
  // records.
  CheckResult Check(bool catalogue = true, int linesPerKind = 20) {
    CheckOptions options;
    options.keysOfAllfiles = catalogue;
    options.linesPerKind = linesPerKind;
    return CheckFileBlock(Base(), options);
  }

  // Overwrites bytes in place; an offset equal to the file size appends. layout_ is not updated,
  // so it goes on describing the file as it was written.
  void Patch(const std::string& path, int64_t offset, const std::string& bytes) {
    std::string error;
    ASSERT_TRUE(mkdb::PatchFile(path, offset, bytes, &error)) << error;
  }
  // Reads the whole file for each call, which is fine at these sizes. An offset beyond the end
  // throws, and a range running past the end comes back short.
  std::string ReadAt(const std::string& path, int64_t offset, size_t n) const {
    return ReadFile(path).substr(static_cast<size_t>(offset), n);
  }

  const mkdb::KeyLayout& Key(int k) const { return layout_.index.Key(k); }
  int64_t PageAt(int k, isam::PageRef p) const { return layout_.index.PageOffset(k, p); }
  // A page starts with a 2-byte item count and the 4-byte number of its left child, hence the 6.
  // Items count from 1. Each holds a 4-byte record number, a 4-byte right child, a length byte and
  // the key bytes. For a 9-byte key an item takes 18 bytes, so item 2 starts at 6 + 18 = 24.
  int64_t ItemAt(int k, isam::PageRef p, int i) const {
    return PageAt(k, p) + 6 + int64_t{i - 1} * mkdb::ItemSize(Key(k).length);
  }
  int Count(int k, isam::PageRef p) const { return isam::Get16(Bytes(Ix(), PageAt(k, p), 2).data()); }
  // Child 0 is the page's left child, at byte 2; child i is the right child of item i, at byte 4
  // of that item. In a leaf the result is 0, which ends the descents below.
  isam::PageRef Child(int k, isam::PageRef p, int i) const {
    int64_t at = i == 0 ? PageAt(k, p) + 2 : ItemAt(k, p, i) + 4;
    return isam::Get32(Bytes(Ix(), at, 4).data());
  }
  isam::RecordRef Ref(int k, isam::PageRef p, int i) const { return isam::Get32(Bytes(Ix(), ItemAt(k, p, i), 4).data()); }
  std::vector<uint8_t> Bytes(const std::string& path, int64_t offset, size_t n) const {
    std::string s = ReadAt(path, offset, n);
    return std::vector<uint8_t>(s.begin(), s.end());
  }
  // A leaf of key k with at least n items.
  isam::PageRef LeafWith(int k, int n) const {
    // Takes the first leaf that fits. If there is none, the test is marked as failed and the first
    // leaf is returned, so that the lambda calling this can still finish.
    for (isam::PageRef p : Key(k).levels.back()) {
      if (Count(k, p) >= n) return p;
    }
    ADD_FAILURE() << "no leaf of key " << k << " with " << n << " items";
    return Key(k).levels.back().front();
  }
  // Slot 0 holds the file header, so the search starts at 1 and steps over the deleted slots. With
  // slots 1 and 2 deleted the result is 3.
  isam::RecordRef FirstInUse() const {
    std::set<isam::RecordRef> deleted(layout_.data.deletedChain.begin(), layout_.data.deletedChain.end());
    isam::RecordRef r = 1;
    while (deleted.count(r)) ++r;
    return r;
  }

  testing::TempDir dir_;
  // Filled by the last write. Offsets and page numbers taken from it stay those of the undamaged
  // fileblock, even after Patch.
  mkdb::FileBlockLayout layout_;
};

// ---- sound fileblocks ------------------------------------------------------

TEST_F(CheckTest, SoundFileBlocksOfEveryShapeAreOkAndStayUntouched) {
  struct Shape {
    const char* what;
    int32_t recordLength;
    int records;
    int itemsPerPage;
    int deleted;
    int freePages;
    const char* dia;  // "", "fresh", "clean"
    int depth;        // of key 1, as the writer built it
  };
  const Shape shapes[] = {
      {"2339-byte records, one level", 2339, 40, 62, 0, 0, "", 1},
      {"150-byte records, two levels, deleted slots and free pages", 150, 300, 20, 7, 2, "fresh", 2},
      {"three levels and a clean DIA file", 150, 200, 6, 3, 1, "clean", 3},
      {"four levels", 150, 400, 5, 12, 4, "", 4},
  };
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.what);
    // The files of the previous shape must go first: the last shape has no DIA file and would
    // otherwise be checked with the clean one of the shape before it.
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) std::filesystem::remove(e.path());
    mkdb::AllfilesOptions o;
    o.recordLength = s.recordLength;
    o.itemsPerPage = s.itemsPerPage;
    o.deleted = s.deleted;
    o.freePagesPerKey = s.freePages;
    WriteCatalogue(o, s.records);
    // Makes sure the writer built the number of levels the shape is meant to cover; otherwise the
    // test could pass on a flatter tree.
    ASSERT_EQ(Key(1).depth, s.depth);
    if (std::string(s.dia) == "fresh") dir_.Write("allfiles.DIA", mkdb::FreshDiaBytes());
    if (std::string(s.dia) == "clean") dir_.Write("allfiles.DIA", mkdb::CleanDiaBytes(4));
    // Taken after the DIA file is written and before the tool runs. For the shapes without a DIA
    // file the later comparison also shows that the tool creates none.
    auto before = Snapshot(dir_.path());
    testing::ToolRun run = RunCheck({"--keys-of-allfiles", Base()});
    EXPECT_EQ(run.out, "ok\n");
    EXPECT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(Snapshot(dir_.path()), before);
  }
}

TEST_F(CheckTest, AnEmptyKeyAUniqueKeyAndDuplicatesAreSound) {
  mkdb::FileBlockContents contents;
  contents.data.recordLength = 40;
  mkdb::KeyShape empty;
  empty.length = 5;
  empty.freePages = 2;  // an empty key that still owns free pages
  mkdb::KeyShape unique;
  unique.length = 6;
  unique.duplicates = false;
  unique.itemsPerPage = 3;
  mkdb::KeyShape dups;
  dups.length = 1;
  dups.itemsPerPage = 2;
  contents.keys = {empty, unique, dups};
  // One list of entries per key, in the order of contents.keys. The first list stays empty, which
  // gives key 1 no tree.
  contents.entries.resize(3);
  // Record numbers start at 1. Key 2 gets U101 to U130, all different. Key 3 gets 'b', 'c', 'a' in
  // turn, so each of its three values stands for ten records, far more than the two items a page
  // is given.
  for (int r = 1; r <= 30; ++r) {
    contents.records.push_back(std::string(40, '\0'));
    std::string uniqueKey = "U";
    uniqueKey += std::to_string(100 + r);
    contents.entries[1].push_back({isam::KeyString::From(uniqueKey), r});
    contents.entries[2].push_back({isam::KeyString::From(std::string(1, static_cast<char>('a' + r % 3))), r});
  }
  contents.freed = {};
  std::string error;
  ASSERT_TRUE(mkdb::WriteFileBlock(Base(), contents, &layout_, &error)) << error;
  // Root 0 means the key has no tree. The asserts hold the writer to the shapes wanted here before
  // the check is judged on them.
  ASSERT_EQ(Key(1).root, 0);
  ASSERT_GE(Key(3).depth, 3);
  auto before = Snapshot(dir_.path());
  CheckResult r = Check(false);
  EXPECT_TRUE(r.Sound()) << AllLines(r);
  EXPECT_EQ(Snapshot(dir_.path()), before);
}

TEST_F(CheckTest, ARecordLengthBelowTheHeaderIsOneFinding) {
  // With 8-byte records slot 1 begins at byte 8, the place where the header keeps its slot count.
  // Reading slots would take header fields for records, so the check is expected to report the
  // length and nothing that follows from it.
  mkdb::FileBlockContents contents;
  contents.data.recordLength = 8;  // the header runs on into slots 1 and 2
  mkdb::KeyShape key;
  key.length = 2;
  contents.keys = {key};
  contents.entries.resize(1);
  for (int r = 1; r <= 6; ++r) {
    contents.records.push_back(std::string(8, '\0'));
    contents.entries[0].push_back({isam::KeyString::From(std::to_string(10 + r)), r});
  }
  std::string error;
  ASSERT_TRUE(mkdb::WriteFileBlock(Base(), contents, &layout_, &error)) << error;
  CheckResult r = Check(false);
  EXPECT_EQ(r.problems, 1) << AllLines(r);
  EXPECT_TRUE(HasLine(r, "data: header: record length 8 is shorter than the 21-byte header"));
}

TEST_F(CheckTest, RecordsOfAnUnfinishedAddBeyondTheSlotCountAreSound) {
  mkdb::AllfilesOptions o;
  o.recordLength = 150;
  WriteCatalogue(o, 20);
  // Two slots written as an add writes them before its log and header, by
  // a station that stopped there.
  const std::string slot = ReadFile(Dat()).substr(150, 150);
  // Appends two whole slots while the header's slot count and the keys stay as they are. The
  // records have no index entries, yet they must not be reported as missing.
  Patch(Dat(), std::filesystem::file_size(Dat()), slot + slot);
  CheckResult r = Check(true);
  EXPECT_TRUE(r.Sound()) << AllLines(r);
  // Part of a slot is still a finding.
  Patch(Dat(), std::filesystem::file_size(Dat()), slot.substr(0, 10));
  r = Check(true);
  EXPECT_TRUE(HasLine(r, "data: file ends with a partial slot of 10 bytes")) << AllLines(r);
  EXPECT_EQ(r.problems, 1) << AllLines(r);
}

// ---- damage ----------------------------------------------------------------

TEST_F(CheckTest, EachDamageGivesItsOwnFinding) {
  // One row per kind of damage. The table is built once while the files are written anew for each
  // row, so make gets the fixture and reads layout_ when it runs. It returns the text to look for
  // because page and slot numbers are known just then.
  struct Damage {
    const char* what;
    std::function<std::string(CheckTest&)> make;  // damages the files, returns the finding expected
    int problems;                                 // all findings, -1 when consequences vary
  };
  const Damage damages[] = {
      {"items out of order", [](CheckTest& t) {
         isam::PageRef p = t.LeafWith(1, 2);
         // 18 bytes is a whole item of key 1: 4 for the record number, 4 for the child, 1 for the
         // length and 9 for the key. Both items are read before the write, which then puts them
         // back in swapped order.
         std::string a = t.ReadAt(t.Ix(), t.ItemAt(1, p, 1), 18), b = t.ReadAt(t.Ix(), t.ItemAt(1, p, 2), 18);
         t.Patch(t.Ix(), t.ItemAt(1, p, 1), b + a);
         return "key 1: page " + std::to_string(p) + ": items out of order at 2";
       }, 1},
      {"an inner item above the first item of its right subtree", [](CheckTest& t) {
         isam::PageRef root = t.Key(3).root;
         // Going left to the bottom of the root item's right subtree finds the item that follows
         // the root item in key order. It is the one that now sorts below its predecessor, so the
         // finding names this leaf and not the root.
         isam::PageRef leaf = t.Child(3, root, 1);
         while (t.Child(3, leaf, 0) != 0) leaf = t.Child(3, leaf, 0);
         const int L = t.Key(3).length;
         // Byte 8 of an item is its key length. A full-length key of 0xFF bytes sorts above the
         // keys that follow it.
         t.Patch(t.Ix(), t.ItemAt(3, root, 1) + 8, std::string(1, static_cast<char>(L)) + std::string(L, '\xff'));
         return "key 3: page " + std::to_string(leaf) + ": items out of order at 1";
       }, 1},
      {"an inner item below the last item of its left subtree", [](CheckTest& t) {
         isam::PageRef root = t.Key(3).root;
         // A length of 0 makes the key empty, so it sorts below the last item of the left subtree.
         // Here the root's own item is the later one of the pair, and the finding names the root.
         t.Patch(t.Ix(), t.ItemAt(3, root, 1) + 8, std::string(1, '\0'));
         return "key 3: page " + std::to_string(root) + ": items out of order at 1";
       }, 1},
      {"a page reached twice", [](CheckTest& t) {
         isam::PageRef q = t.Key(3).levels[2].front();  // a parent of leaves
         isam::PageRef left = t.Child(3, q, 0);
         // Both sides of item 1 now lead to the same leaf. The walk must notice the second visit
         // instead of reading the leaf's entries twice.
         t.Patch(t.Ix(), t.ItemAt(3, q, 1) + 4, Le32(left));
         return "key 3: page " + std::to_string(left) + " reached twice (again from page " + std::to_string(q) + ")";
       }, 2},  // and the leaf no longer reached is lost
      {"a cycle back to the root", [](CheckTest& t) {
         // A page just below the root gets the root as a child. The pages formerly under that
         // child drop out of the tree, so the number of further findings depends on the tree's
         // shape.
         isam::PageRef q = t.Key(3).levels[1].front();
         t.Patch(t.Ix(), t.ItemAt(3, q, 1) + 4, Le32(t.Key(3).root));
         return "key 3: page " + std::to_string(t.Key(3).root) + " reached twice (again from page " + std::to_string(q) + ")";
       }, -1},
      {"leaves at different depths", [](CheckTest& t) {
         isam::PageRef root = t.Key(3).root;
         int c = t.Count(3, root);
         // Follows the last child from level to level: z at depth 2, y at depth 3, leaf at depth
         // 4. Hanging the leaf directly under the root then puts it at depth 2.
         isam::PageRef z = t.Child(3, root, c);
         isam::PageRef y = t.Child(3, z, t.Count(3, z));
         isam::PageRef leaf = t.Child(3, y, t.Count(3, y));
         t.Patch(t.Ix(), t.ItemAt(3, root, c) + 4, Le32(leaf));
         return "key 3: page " + std::to_string(leaf) + ": leaf at depth 2, the first leaf at depth 4";
       }, -1},
      {"a free page also in the tree", [](CheckTest& t) {
         isam::PageRef head = t.Key(3).freeList.front();
         // A free page keeps the number of the next free page in its first four bytes. The link of
         // the first one now leads to the root.
         t.Patch(t.Ix(), t.PageAt(3, head), Le32(t.Key(3).root));
         return "key 3: free list: page " + std::to_string(t.Key(3).root) + " is also in the tree";
       }, 3},  // and the two free pages after it are lost
      {"a lost page", [](CheckTest& t) {
         const auto& fl = t.Key(3).freeList;
         // A key's header begins with the first free page, followed by the free count. Both are
         // changed together, to the second page and 2, so the list agrees with its count and the
         // page left out is the sole finding.
         t.Patch(t.Ix(), t.layout_.index.HeaderOffset(3), Le32(fl[1]) + Le32(2));
         return "key 3: page " + std::to_string(fl[0]) + " lost: neither in the tree nor free";
       }, 1},
      {"a free list cycle", [](CheckTest& t) {
         const auto& fl = t.Key(3).freeList;
         // The last free page links back to the first. The cycle closes after all three pages were
         // met, so none is lost and the count still agrees.
         t.Patch(t.Ix(), t.PageAt(3, fl.back()), Le32(fl.front()));
         return "key 3: free list: cycle at page " + std::to_string(fl.front());
       }, 1},
      {"a wrong free count", [](CheckTest& t) {
         t.Patch(t.Ix(), t.layout_.index.HeaderOffset(3) + 4, Le32(4));
         return std::string("key 3: free list holds 3 pages, the header counts 4");
       }, 1},
      {"a deleted chain cycle", [](CheckTest& t) {
         const auto& chain = t.layout_.data.deletedChain;
         // A deleted slot links to the next one through its first four bytes, like a free page.
         // Joining the last to the first leaves all six slots on the chain.
         t.Patch(t.Dat(), t.layout_.data.SlotOffset(chain.back()), Le32(chain.front()));
         return "data: deleted chain: cycle at slot " + std::to_string(chain.front());
       }, 1},
      {"a deleted chain leaving the file", [](CheckTest& t) {
         int32_t outside = t.layout_.data.slotCount + 5;
         t.Patch(t.Dat(), t.layout_.data.SlotOffset(t.layout_.data.deletedChain.front()), Le32(outside));
         return "data: deleted chain: slot " + std::to_string(outside) + " outside the file";
       }, -1},
      {"a wrong deleted count", [](CheckTest& t) {
         t.Patch(t.Dat(), 4, Le32(7));
         return std::string("data: deleted chain holds 6 slots, the header counts 7");
       }, 1},
      {"an entry pointing at a deleted slot", [](CheckTest& t) {
         isam::PageRef p = t.LeafWith(3, 1);
         isam::RecordRef d = t.layout_.data.deletedChain.front();
         // The first four bytes of an item are its record number. The record it named before loses
         // its entry in key 3, so other findings may follow.
         t.Patch(t.Ix(), t.ItemAt(3, p, 1), Le32(d));
         return "key 3: page " + std::to_string(p) + ": item 1 points at deleted slot " + std::to_string(d);
       }, -1},
      {"an entry beyond the file", [](CheckTest& t) {
         isam::PageRef p = t.LeafWith(4, 1);
         // Slots run from 1 to slotCount, so this is the nearest number outside.
         int32_t beyond = t.layout_.data.slotCount + 1;
         t.Patch(t.Ix(), t.ItemAt(4, p, 1), Le32(beyond));
         return "key 4: page " + std::to_string(p) + ": item 1 points at slot " + std::to_string(beyond) +
                " outside the file";
       }, -1},
      {"a record missing from key 1", [](CheckTest& t) {
         // The leaf needs two items, because a count of 0 would be a different damage. Lowering
         // the count by one hides the last item, whose record number has to be read before the
         // write.
         isam::PageRef p = t.LeafWith(1, 2);
         int c = t.Count(1, p);
         isam::RecordRef dropped = t.Ref(1, p, c);
         t.Patch(t.Ix(), t.PageAt(1, p), Le16(static_cast<uint16_t>(c - 1)));
         return "key 1: record " + std::to_string(dropped) + " missing";
       }, 1},
      {"a key 2 that is not what BuildKey makes", [](CheckTest& t) {
         isam::RecordRef r = t.FirstInUse();
         // Changes the record and leaves the index alone, so the stored key no longer matches the
         // one built from the record. The expected text starts at the colon and leaves out where
         // the entry was found.
         t.Patch(t.Dat(), t.layout_.data.SlotOffset(r) + catalogue::FileRecordField::kArea, Le16(4321));
         return ": key does not match record " + std::to_string(r);
       }, 1},
      {"a pending save log with an unknown word", [](CheckTest& t) {
         mkdb::SaveLogBuilder log;
         log.AddWord(63);
         std::string error;
         EXPECT_TRUE(log.WriteTo(t.Dia(), &error)) << error;
         return std::string("dia: save log: record 1 at offset 1: unknown record word 63");
       }, 2},  // and the pending log itself
      {"an index marked not usable", [](CheckTest& t) {
         t.Patch(t.Dat(), 20, std::string(1, '\1'));
         return std::string("data: header: index state 1: the index is marked not usable");
       }, 1},
      {"a key count above 10", [](CheckTest& t) {
         // The escape is octal: '\13' is 11, one above the highest count allowed.
         t.Patch(t.Dat(), 16, std::string(1, '\13'));
         return std::string("data: header: key count 11 outside 0..10");
       }, 1},
      {"a page size not of the form 6 + 62 m", [](CheckTest& t) {
         // 6 + 62 * 10 is 626, so 627 misses a valid size by one byte.
         t.Patch(t.Ix(), t.layout_.index.HeaderOffset(2) + 12, Le32(627));
         return std::string("key 2: header: page size 627 is not 6 + 62 * m");
       }, 1},
      {"a negative root", [](CheckTest& t) {
         t.Patch(t.Ix(), t.layout_.index.HeaderOffset(3) + 16, Le32(-3));
         return "key 3: header: root page -3 outside the " + std::to_string(t.Key(3).pageSlots) + " page slots";
       }, -1},
      {"a slot marked deleted off the chain", [](CheckTest& t) {
         isam::RecordRef r = t.FirstInUse();
         t.Patch(t.Dat(), t.layout_.data.SlotOffset(r), Le32(5));
         return "data: slot " + std::to_string(r) + " has record state 5 but is not on the deleted chain";
       }, 5},  // and an entry of each key points at it
      {"a data file ending in a partial slot", [](CheckTest& t) {
         t.Patch(t.Dat(), std::filesystem::file_size(t.Dat()), std::string(10, 'x'));
         return std::string("data: file ends with a partial slot of 10 bytes");
       }, 1},
      {"absurd slot and page slot counts", [](CheckTest& t) {
         // Both counts are far beyond the real files. The check has to hold them against the file
         // sizes and come to an end, not trust them for the length of a loop. The expected text
         // stops before the page number.
         t.Patch(t.Dat(), 8, Le32(INT32_MAX));
         t.Patch(t.Ix(), t.layout_.index.HeaderOffset(3) + 8, Le32(INT32_MAX));
         return std::string("key 3: header: 2147483647 page slots, but the index file ends after page ");
       }, -1},
      {"an item count of 0", [](CheckTest& t) {
         isam::PageRef p = t.LeafWith(3, 1);
         // The one problem expected also says that records whose entries stood on this unusable
         // page are not reported as missing one by one.
         t.Patch(t.Ix(), t.PageAt(3, p), Le16(0));
         return "key 3: page " + std::to_string(p) + ": item count 0 outside 1..62";
       }, 1},
      {"a key length byte above the key length", [](CheckTest& t) {
         isam::PageRef p = t.LeafWith(3, 2);
         // Octal again: '\14' is 12, one more than key 3's length of 11.
         t.Patch(t.Ix(), t.ItemAt(3, p, 2) + 8, std::string(1, '\14'));
         return "key 3: page " + std::to_string(p) + ": item 2: key length 12 above 11";
       }, 1},
      {"an index file that ends inside a page", [](CheckTest& t) {
         isam::PageRef last = t.Key(4).pageSlots;
         // The page to be cut must belong to the tree, since the finding expected is that of a
         // tree page that cannot be read.
         EXPECT_EQ(std::count(t.Key(4).freeList.begin(), t.Key(4).freeList.end(), last), 0);
         // Keeps the first 10 bytes of the page: its count, its left child and the start of item
         // 1.
         std::filesystem::resize_file(t.Ix(), static_cast<uintmax_t>(t.PageAt(4, last) + 10));
         return "key 4: page " + std::to_string(last) + ": cannot be read: IsamError 10070 (the index file ends inside it)";
       }, 1},
      {"a child outside the key's pages", [](CheckTest& t) {
         isam::PageRef root = t.Key(3).root;
         int32_t outside = t.Key(3).pageSlots + 1;
         // The left child stands at byte 2 of the page, after the count. The number chosen is one
         // past the key's last page slot.
         t.Patch(t.Ix(), t.PageAt(3, root) + 2, Le32(outside));
         return "key 3: page " + std::to_string(root) + ": left child page " + std::to_string(outside) +
                " outside pages 1.." + std::to_string(t.Key(3).pageSlots);
       }, -1},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    // Every row starts from newly written files, so no damage carries over to the next.
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) std::filesystem::remove(e.path());
    WriteDamageBase();
    ASSERT_EQ(Key(3).depth, 4);
    ASSERT_EQ(Key(3).freeList.size(), 3u);
    // The fileblock must pass before it is damaged; otherwise a finding could come from the writer
    // and not from the damage.
    ASSERT_TRUE(Check().Sound());
    std::string expected = d.make(*this);
    // Taken after the damage: the check must leave a damaged fileblock as it found it, without
    // repairing it.
    auto before = Snapshot(dir_.path());
    CheckResult r = Check();
    EXPECT_TRUE(HasLine(r, expected)) << "expected: " << expected << "\n" << AllLines(r);
    if (d.problems >= 0) {
      EXPECT_EQ(r.problems, d.problems) << AllLines(r);
    }
    EXPECT_EQ(check::ExitCode(r), 1);
    EXPECT_EQ(Snapshot(dir_.path()), before);
  }
}

TEST_F(CheckTest, ATreeDeeperThanEightLevelsIsReportedAndNotFollowed) {
  mkdb::FileBlockContents contents;
  contents.data.recordLength = 24;
  mkdb::KeyShape deep;
  // With one item per page each inner page has two children, so the levels hold 1, 2, 4 and so on
  // up to 256 pages, 511 entries in all. The keys 1001 to 1511 just fill the length of 4.
  deep.length = 4;
  deep.itemsPerPage = 1;
  deep.depth = 9;
  deep.maxDepth = 9;
  contents.keys = {deep};
  contents.entries.resize(1);
  for (int r = 1; r <= 511; ++r) {  // the fewest entries of nine levels
    contents.records.push_back(std::string(24, '\0'));
    contents.entries[0].push_back({isam::KeyString::From(std::to_string(1000 + r)), r});
  }
  std::string error;
  ASSERT_TRUE(mkdb::WriteFileBlock(Base(), contents, &layout_, &error)) << error;
  CheckResult r = Check(false);
  // The 256 leaves of the ninth level.
  EXPECT_EQ(r.Count(Kind::kTooDeep), 256) << AllLines(r);
  // The total equals the number of leaves too deep, so the records whose entries lie on them are
  // not reported as missing as well.
  EXPECT_EQ(r.problems, 256) << AllLines(r);
  EXPECT_TRUE(HasLine(r, ": deeper than 8 levels"));
}

TEST_F(CheckTest, PrintedLinesAreCappedPerKindButAllAreCounted) {
  WriteDamageBase();
  // Key 1 without a root: every page lost, every record missing.
  Patch(Ix(), layout_.index.HeaderOffset(1) + 16, Le32(0));
  CheckResult r = Check(true, 3);
  // The three free pages are still on the free list, so they are not lost.
  const int64_t pages = Key(1).pageSlots - 3;
  EXPECT_EQ(r.Count(Kind::kLostPage, 1), pages);
  EXPECT_EQ(r.Count(Kind::kRecordMissing, 1), 150);
  EXPECT_EQ(r.problems, pages + 150);
  int lostLines = 0;
  for (const check::Finding& f : r.lines) lostLines += f.kind == Kind::kLostPage ? 1 : 0;
  EXPECT_EQ(lostLines, 3);
  // Three lines for each of the two kinds. With 150 records missing and 3 printed, the line for
  // the rest says 147.
  EXPECT_EQ(r.lines.size(), 6u);
  EXPECT_EQ(r.omitted, (std::vector<std::string>{"key 1: ... and " + std::to_string(pages - 3) + " more lost pages",
                                                 "key 1: ... and 147 more missing records"}));
}

// ---- the save log ----------------------------------------------------------

TEST_F(CheckTest, ASaveLogIsReadRecordByRecordAndNeverApplied) {
  WriteDamageBase();
  // An existing page of key 1, so that a log record naming it is valid unless the row spoils
  // something else.
  const isam::PageRef leaf = Key(1).levels.back().front();
  std::vector<mkdb::PageItem> items(2);
  items[0].ref = 1;
  items[0].key = isam::KeyString::From("A");
  items[1].ref = 2;
  items[1].key = isam::KeyString::From("B");
  mkdb::KeyHeaderImage h;
  // The page size for a 9-byte key is 6 + 62 * 18 = 1122. That fits key 1 but not key 2, whose
  // size is 1246; one row below uses this.
  h.pageSize = mkdb::PageSize(9);
  const std::string applied = "dia: save log pending: the next open of the fileblock applies it";
  const std::string discarded = "dia: save log pending, unfinished, would be discarded";
  const std::string refused = "dia: save log pending: the next open of the fileblock refuses it";
  const std::string refusal = ": the replay refuses the log, writes nothing and the open fails (IsamError 10180)";
  // A log that merely stops early would be discarded, while a wrong record makes the open refuse
  // it. The two outcomes have different pending lines, so each row names the line it expects.
  struct Log {
    const char* what;
    std::function<void(mkdb::SaveLogBuilder&)> build;
    std::string pending;  // the line that names the pending log
    std::string finding;  // besides the pending log; "" for none
  };
  // Offsets in the findings count from the start of the DIA file, and the first record starts at
  // 1. A page record with the two items here takes 50 bytes, so the next one is at 51; a key
  // header record takes 34, so the next is at 35. In the last row the bad first word decides the
  // outcome, although the log is cut off too.
  const Log logs[] = {
      {"well formed", [&](mkdb::SaveLogBuilder& b) { b.AddPage(1, 9, leaf, 0, items).AddKeyHeader(1, h).AddEnd(); },
       applied, ""},
      {"a cut-off last record",
       [&](mkdb::SaveLogBuilder& b) { b.AddPage(1, 9, leaf, 0, items).AddPage(2, 11, leaf, 0, items).CutLast(3); },
       discarded, "dia: save log: record 2 at offset 51 is cut off: unfinished, would be discarded"},
      {"a record word cut in half", [&](mkdb::SaveLogBuilder& b) { b.AddKeyHeader(1, h).AddWord(1000).CutLast(1); },
       discarded, "dia: save log: record 2 at offset 35 is cut off: unfinished, would be discarded"},
      {"no end record", [&](mkdb::SaveLogBuilder& b) { b.AddKeyHeader(1, h); }, discarded,
       "dia: save log: no end record: unfinished, would be discarded"},
      {"a key number outside the keys", [&](mkdb::SaveLogBuilder& b) { b.AddPage(5, 9, leaf, 0, items).AddEnd(); },
       refused, "dia: save log: record 1 at offset 1: key number 5 outside 1..4" + refusal},
      {"a descriptor number outside the keys", [&](mkdb::SaveLogBuilder& b) {
         // Descriptor numbers start at 0 while key numbers start at 1, so 7 lies outside 0..4. The
         // image can stay zero because the number alone is the finding expected.
         std::array<uint8_t, mkdb::kKeyHeaderSize> image{};
         b.AddRawHeader(7, image, mkdb::kNoFreeLink).AddEnd();
       }, refused, "dia: save log: record 1 at offset 1: descriptor number 7 outside 0..4" + refusal},
      {"a page number of 0", [&](mkdb::SaveLogBuilder& b) { b.AddPage(1, 9, 0, 0, items).AddEnd(); }, refused,
       "dia: save log: record 1 at offset 1: page 0 of key 1 is not a page" + refusal},
      {"a free-list link into no slot", [&](mkdb::SaveLogBuilder& b) { b.AddKeyHeader(1, h, 7).AddEnd(); }, refused,
       "dia: save log: record 1 at offset 1: free-list link 7 for slot 0, which is not a slot (the header names 0)" +
           refusal},
      {"a key header the open would refuse, and what follows it",
       [&](mkdb::SaveLogBuilder& b) { b.AddKeyHeader(1, h).AddKeyHeader(2, h).AddWord(63); }, refused,
       "dia: save log: record 2 at offset 35: header of key 2 with page size 1122, the key's is 1246" + refusal},
      {"a damaged record before the cut: the replay's reading stops at the damage",
       [&](mkdb::SaveLogBuilder& b) { b.AddWord(63).AddKeyHeader(1, h).CutLast(2); }, refused,
       "dia: save log: record 1 at offset 1: unknown record word 63" + refusal},
  };
  // The fileblock is written once for all rows. Each row replaces the DIA file, and since the
  // check applies no log, the rows do not affect one another.
  for (const Log& l : logs) {
    SCOPED_TRACE(l.what);
    mkdb::SaveLogBuilder b;
    l.build(b);
    std::string error;
    ASSERT_TRUE(b.WriteTo(Dia(), &error)) << error;
    auto before = Snapshot(dir_.path());
    CheckResult r = Check();
    EXPECT_EQ(r.Count(Kind::kSaveLogPending), 1);
    EXPECT_TRUE(HasLine(r, l.pending)) << AllLines(r);
    if (l.finding.empty()) {
      EXPECT_EQ(r.problems, 1) << AllLines(r);
    } else {
      EXPECT_TRUE(HasLine(r, l.finding)) << AllLines(r);
      // The pending log counts as a problem of its own, beside the one that says what is wrong in
      // it.
      EXPECT_EQ(r.problems, 2) << AllLines(r);
    }
    EXPECT_EQ(Snapshot(dir_.path()), before);
  }
}

// ---- the tool ----------------------------------------------------------------

TEST_F(CheckTest, TheToolPrintsFindingsThenTheirCountAndExitsByTheOutcome) {
  WriteDamageBase();
  isam::RecordRef r = FirstInUse();
  // Changes the area in the record but not in the index, which shows just when the keys are built
  // from the record and compared.
  Patch(Dat(), layout_.data.SlotOffset(r) + catalogue::FileRecordField::kArea, Le16(4321));

  // Without the catalogue's keys the record's area means nothing.
  testing::ToolRun plain = RunCheck({Base()});
  EXPECT_EQ(plain.out, "ok\n");
  EXPECT_EQ(plain.exit, 0);

  testing::ToolRun cat = RunCheck({"--keys-of-allfiles", Base()});
  EXPECT_EQ(cat.exit, 1);
  CheckResult lib = Check();
  // The tool must print exactly what the library reports for the same files, count line included.
  EXPECT_EQ(cat.out, check::FormatReport(lib));
  EXPECT_NE(cat.out.find(": key does not match record " + std::to_string(r) + "\n1 problems\n"), std::string::npos)
      << cat.out;

  // A relative path: the tool changes into the fileblock's directory.
  testing::ToolRun rel = RunCheck({"--keys-of-allfiles", dir_.path() + "/./allfiles"});
  EXPECT_EQ(rel.exit, 1);

  // From here on the files cannot be checked at all. That is exit code 2 with a message on stderr,
  // as against 1 for a check that ran and found problems.
  std::filesystem::rename(Dat(), dir_.File("allfiles.bak"));
  testing::ToolRun missing = RunCheck({Base()});
  EXPECT_EQ(missing.exit, 2);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "qelmarn-check: IsamError 9903: file not found: " + Dat() + "\n");

  // Brings the data file back, so that the missing index is what stops the next run.
  ASSERT_TRUE(std::filesystem::copy_file(dir_.File("allfiles.bak"), Dat()));
  std::filesystem::remove(Ix());
  testing::ToolRun noIndex = RunCheck({Base()});
  EXPECT_EQ(noIndex.exit, 2);
  EXPECT_EQ(noIndex.err, "qelmarn-check: IsamError 10010: index file defective: " + Ix() + "\n");

  // The index file is still gone here, yet the message expected is about the data file: its header
  // is read first.
  dir_.Write("allfiles.DAT", std::string(12, '\0'));  // shorter than its header
  testing::ToolRun shortHeader = RunCheck({Base()});
  EXPECT_EQ(shortHeader.exit, 2);
  EXPECT_EQ(shortHeader.err, "qelmarn-check: IsamError 10070: file ends before the data read: " + Base() + "\n");

  // No fileblock and an unknown option end with the same code as files that cannot be read.
  EXPECT_EQ(RunCheck({}).exit, 2);
  EXPECT_EQ(RunCheck({"--bogus", Base()}).exit, 2);
}


// The survey of the stations: every lock another open holds on the DIA and
// data files shows, each where it is, and the survey itself takes none (a
// station that asks for any range afterwards gets it: nothing of the
// survey's stays).
TEST_F(CheckTest, StationsShowWhatTheLocksOfOtherOpensSay) {
  WriteCatalogue(mkdb::AllfilesOptions{}, 30);
  std::string error;
  ASSERT_TRUE(mkdb::WriteWholeFile(Dia(), mkdb::CleanDiaBytes(4), &error)) << error;
  const int64_t recLen = layout_.data.recordLength;
  // The size of one station's slot in the DIA file depends on the number of keys, four here.
  const int slot = mkdb::DiaSlotSize(4);
  // A byte range locked by another open before the survey runs, on the DIA file when onDia is set
  // and on the data file otherwise.
  struct Held {
    bool onDia;
    int64_t start, length;
  };
  struct Case {
    const char* what;
    std::vector<Held> held;
    // The whole text expected, or null when the output is too long to spell out and single entries
    // are checked instead.
    const char* shown;
  };
  // A station counts as present when its number byte is locked; a lock on its slot shows as the
  // read lock. A record lock covers the first 4 bytes of the record's slot, so 5 * recLen shows as
  // record 5. The station still opening holds just the open lock and is not counted. In the last
  // case slot 1 and the 248 slots from 3 to 250 are locked, which leaves out slot 2, the station's
  // own.
  const Case cases[] = {
      {"nobody", {}, "open lock: free\nrecord locks held: none\n0 stations\n"},
      {"two stations, one reading, a third opening, two records rewritten",
       {{true, mkdb::StationNumberByte(17), 1},
        {true, mkdb::StationSlotOffset(slot, 17), slot},
        {true, mkdb::StationNumberByte(203), 1},
        {true, mkdb::kOpenLockByte, 1},
        {false, 5 * recLen, 4},
        {false, 30 * recLen, 4}},
       "open lock: held (a station is opening the fileblock)\n"
       "station 17: in use, read lock held\n"
       "station 203: in use, read lock free\n"
       "record locks held: 5 30\n"
       "2 stations\n"},
      {"a station changing the fileblock: every slot but its own",
       {{true, mkdb::StationNumberByte(2), 1},
        {true, mkdb::StationSlotOffset(slot, 1), slot},
        {true, mkdb::StationSlotOffset(slot, 3), 248 * slot}},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The locks below belong to the open file description, not to the process. That lets this test
    // play the other stations within one process: the survey's own opens still run into these
    // locks, which ordinary process-owned fcntl locks would not show.
    const int dia = open(Dia().c_str(), O_RDWR | O_CLOEXEC), dat = open(Dat().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(dia, 0);
    ASSERT_GE(dat, 0);
    for (const Held& h : c.held) {
      // Zeroed first because the F_OFD commands require l_pid to be 0.
      struct flock fl = {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      fl.l_start = h.start;
      fl.l_len = h.length;
      ASSERT_EQ(fcntl(h.onDia ? dia : dat, F_OFD_SETLK, &fl), 0);
    }
    check::StationSurvey survey;
    ASSERT_TRUE(check::SurveyStations(Base(), &survey, &error)) << error;
    const std::string shown = check::FormatStationSurvey(survey);
    if (c.shown) {
      EXPECT_EQ(shown, c.shown);
    } else {
      // All 250 stations are listed, since each has its slot or its number byte locked, but just
      // station 2 has claimed a number. The list therefore has 250 entries while the last line
      // says 1 station. Entry i is station i + 1.
      EXPECT_EQ(survey.stations.size(), 250u);
      EXPECT_EQ(survey.stations[0].number, 1);
      EXPECT_FALSE(survey.stations[1].readLockHeld);  // station 2's own slot
      EXPECT_TRUE(survey.stations[1].claimed);
      EXPECT_TRUE(survey.stations[249].readLockHeld);
      EXPECT_NE(shown.find("\n1 station\n"), std::string::npos) << shown;
    }
    // Closing these descriptors gives up the test's own locks. It has to come before the next
    // step, or they would refuse the peer's request.
    close(dia);
    close(dat);
    // Nothing of the survey's stays: another open gets every range.
    const int peer = open(Dia().c_str(), O_RDWR | O_CLOEXEC);
    // Start 0 and length 0 ask for the whole file and whatever lies beyond its end. F_OFD_SETLK
    // does not wait, so a lock left on the DIA file fails the expectation at once instead of
    // hanging the test.
    struct flock all = {};
    all.l_type = F_WRLCK;
    all.l_whence = SEEK_SET;
    EXPECT_EQ(fcntl(peer, F_OFD_SETLK, &all), 0);
    close(peer);
  }
}

}  // namespace
}  // namespace qelmarn
