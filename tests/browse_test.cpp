// The browse page and the browse loop on writer-made fileblocks through the
// real engine, with a recording row builder and painter and scripted keys.
//
// Changes "by another station" are made by rewriting the fileblock's files in
// place and then doing to the open fileblock what the network refresh does
// when another station changed everything: the headers read again, the page
// buffers dropped, the key positions lost.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "browser/browse.h"
#include "browser/keytable.h"
#include "browser/page.h"
#include "browser/settings.h"
#include "isam/datafile.h"
#include "isam/fileblock.h"
#include "isam/indexfile.h"
#include "isam/isam.h"
#include "isam/pagecache.h"
#include "platform/hostfs.h"
#include "platform/keyboard.h"
#include "platform/screen.h"
#include "platform/signals.h"
#include "tests/support/tempdir.h"
#include "tools/mkdb/writer.h"

namespace qelmarn {
namespace {

using platform::KeyWord;
namespace pf = platform;

// ---- the recording row procedures ------------------------------------------

struct PaintedRow {
  std::string key;
  RecordRef ref = 0;
  bool highlighted = false;
  std::string text;
};

struct Recording {
  PaintedRow rows[kBrowseSlots + 1];
  int builds = 0;
  bool cursorShownWhilePainting = false;
  std::function<void()> onPaint;  // runs after each paint
};
Recording gRec;

std::string KeyText(const KeyString& k) { return std::string(k.View()); }

int32_t Le32At(const void* p) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  return static_cast<int32_t>(b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24);
}

// Records hold their own reference at offset 4, so a text shows which record
// was read for the row.
void RecordingBuilder(BrowseRow& row, int, void* buffer) {
  ++gRec.builds;
  row.text.Set(row.ref == kPlaceholderRow ? std::string("locked") : "rec " + std::to_string(Le32At(static_cast<uint8_t*>(buffer) + 4)));
}

void RecordingPainter(BrowseRow& row, int, int rowIndex, int, bool highlighted, uint16_t&) {
  gRec.rows[rowIndex] = {KeyText(row.key), row.ref, highlighted, std::string(row.text.View())};
  if (pf::CursorVisible()) gRec.cursorShownWhilePainting = true;
  pf::SetCurrentAttr(0x5A);  // as a real painter does; Browse puts the attribute back
  if (gRec.onPaint) gRec.onPaint();
}

// ---- key sources ------------------------------------------------------------

// Keys with an action that runs just before the key is delivered (another
// station's change while the user looks at the list). Reading past the end
// fails the test instead of hanging.
class ActionKeys : public pf::KeySource {
 public:
  ActionKeys& Key(KeyWord k, std::function<void()> before = {}) {
    queue_.push_back({k, std::move(before)});
    return *this;
  }
  std::optional<KeyWord> NextKey(int timeoutMs) override {
    if (pf::TerminationRequested()) return std::nullopt;
    if (next_ >= queue_.size()) {
      if (timeoutMs < 0) throw pf::KeyScriptExhausted();
      return std::nullopt;
    }
    Entry& e = queue_[next_++];
    if (e.before) e.before();
    return e.key;
  }
  size_t Remaining() const { return queue_.size() - next_; }

 private:
  struct Entry {
    KeyWord key;
    std::function<void()> before;
  };
  std::vector<Entry> queue_;
  size_t next_ = 0;
};

// One key that becomes available after a delay; waits honour the time-out by
// sleeping. Counts the looks it was asked for.
class LateKey : public pf::KeySource {
 public:
  LateKey(KeyWord key, int afterMs)
      : key_(key), readyAt_(std::chrono::steady_clock::now() + std::chrono::milliseconds(afterMs)) {}
  std::optional<KeyWord> NextKey(int timeoutMs) override {
    ++looks;
    auto now = std::chrono::steady_clock::now();
    if (!taken_ && now < readyAt_ && timeoutMs != 0) {
      auto wait = readyAt_ - now;
      if (timeoutMs > 0) wait = std::min<std::chrono::steady_clock::duration>(wait, std::chrono::milliseconds(timeoutMs));
      std::this_thread::sleep_for(wait);
      now = std::chrono::steady_clock::now();
    }
    if (taken_ || now < readyAt_) return std::nullopt;
    taken_ = true;
    return key_;
  }
  int looks = 0;

 private:
  KeyWord key_;
  std::chrono::steady_clock::time_point readyAt_;
  bool taken_ = false;
};

constexpr KeyWord kUp = pf::kKeyUp, kDown = pf::kKeyDown, kPgUp = pf::kKeyPgUp, kPgDn = pf::kKeyPgDn,
                  kHome = pf::kKeyHome, kEnd = pf::kKeyEnd, kLeft = pf::kKeyLeft, kRight = pf::kKeyRight,
                  kEnter = pf::kKeyEnter, kEsc = pf::kKeyEsc;
const KeyWord kPlus = pf::AsciiKey('+');

// ---- the database -----------------------------------------------------------

constexpr int32_t kRecordLength = 16;

struct Entry {
  std::string key;
  RecordRef ref;
};

std::string Name(int i) {
  char b[8];
  std::snprintf(b, sizeof b, "K%02d", i);
  return b;
}

// Keys K00.. with references running the other way, so that key order and
// record order differ.
std::vector<Entry> Entries(int n) {
  std::vector<Entry> v;
  for (int i = 0; i < n; ++i) v.push_back({Name(i), n - i});
  return v;
}

std::vector<Entry> Without(std::vector<Entry> v, const std::vector<std::string>& keys) {
  std::erase_if(v, [&](const Entry& e) { return std::find(keys.begin(), keys.end(), e.key) != keys.end(); });
  return v;
}

class BrowseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Enter();
    InitIsam(kNetSingleUser);
    ASSERT_TRUE(IsamSuccess) << IsamError;
    gRec = Recording();
    savedKeys_ = BrowseKeyBlock;
    pf::ResetScreen();
  }
  void TearDown() override {
    pf::SetHostFileSystem(nullptr);
    CloseAllFileBlocks();
    ExitIsam();
    BrowseKeyBlock = savedKeys_;
    LockRetries = 50;
    LockDuringFill = false;
    ScrollStep = 0;
    IdleHook = nullptr;
    IdleCheckTicks = 90;
    gRec = Recording();
  }

  // Writes fb.DAT and fb.IX: one record per reference 1..maxRef (state 0 but
  // for the deleted ones), key 1 unique of length 10, four items a page.
  void Write(const std::vector<Entry>& entries, const std::vector<RecordRef>& deleted = {}, RecordRef maxRef = 0) {
    mkdb::FileBlockSpec spec;
    spec.data.recordLength = kRecordLength;
    mkdb::KeySpec ks;
    ks.length = 10;
    ks.duplicates = false;
    ks.itemsPerPage = 4;
    spec.keys.push_back(ks);
    spec.entries.emplace_back();
    for (const Entry& e : entries) {
      maxRef = std::max(maxRef, e.ref);
      spec.entries[0].push_back({KeyString::From(e.key), e.ref});
    }
    for (RecordRef r = 1; r <= maxRef; ++r) {
      std::string rec(kRecordLength, '\0');
      bool isDeleted = std::find(deleted.begin(), deleted.end(), r) != deleted.end();
      uint8_t b[4];
      mkdb::PutLE32(b, isDeleted ? 7 : 0);
      rec.replace(0, 4, reinterpret_cast<char*>(b), 4);
      mkdb::PutLE32(b, r);
      rec.replace(4, 4, reinterpret_cast<char*>(b), 4);
      spec.records.push_back(rec);
    }
    mkdb::FileBlockLayout layout;
    std::string error;
    ASSERT_TRUE(mkdb::WriteFileBlock(dir_.File("fb"), spec, &layout, &error)) << error;
  }

  void Open() {
    fb_ = nullptr;
    OpenFileBlock(fb_, "fb", false);
    ASSERT_TRUE(IsamSuccess) << IsamError;
  }

  // Another station rewrote the fileblock: this station reads the headers
  // again and forgets its pages and positions, as the network refresh does.
  void ChangedElsewhere(const std::vector<Entry>& entries, const std::vector<RecordRef>& deleted = {}) {
    Write(entries, deleted);
    uint8_t state = 0;
    ASSERT_TRUE(ReadDataHeader(fb_, &state));
    for (int k = 1; k <= fb_->keyCount; ++k) {
      ASSERT_TRUE(ReadKeyHeader(fb_, k));
      fb_->keys[k].positionValid = false;
      DropKeyBuffers(fb_, k);
    }
  }

  // A window over key 1 of the open fileblock.
  BrowseWindow Window(int rowCount = 20, const std::string& low = "", const std::string& high = "\xFF") {
    BrowseWindow w;
    w.fileBlock = fb_;
    w.keyNumber = 1;
    w.lowKey = KeyString::From(low);
    w.highKey = KeyString::From(high);
    w.firstRow = 4;
    w.rowCount = rowCount;
    w.recordBuffer = buffer_;
    w.recordSize = sizeof buffer_;
    w.builder = RecordingBuilder;
    w.painter = RecordingPainter;
    return w;
  }

  static std::vector<std::string> PageKeys(const BrowseWindow& w) {
    std::vector<std::string> keys;
    for (int i = 1; i <= kBrowseSlots; ++i)
      if (w.rows[i].ref != kEmptyRow) keys.push_back(KeyText(w.rows[i].key));
    return keys;
  }
  // The page's rows are 1..n without gaps and each carries its entry's ref.
  void ExpectSoundPage(const BrowseWindow& w, const std::vector<Entry>& entries) {
    int n = FilledRows(w);
    for (int i = 1; i <= kBrowseSlots; ++i) {
      SCOPED_TRACE("row " + std::to_string(i));
      if (i > n) {
        EXPECT_EQ(w.rows[i].ref, kEmptyRow);
        EXPECT_EQ(w.rows[i].key.len, 0);
        continue;
      }
      auto it = std::find_if(entries.begin(), entries.end(),
                             [&](const Entry& e) { return e.key == KeyText(w.rows[i].key); });
      ASSERT_NE(it, entries.end());
      EXPECT_EQ(w.rows[i].ref, it->ref);
    }
  }

  struct Run {
    int result = -1;
    BrowseCommand command = 0;
    int16_t row = 0;
    uint16_t shift = 0;
    std::string key;
    RecordRef ref = 0;
  };
  struct Call {
    int rowCount = 20;
    int16_t row = 0;
    std::string key = "K00";
    RecordRef ref = 0;
    uint16_t shift = 0;
    BrowseCommand command = 0;
    std::string low = "";
    std::string high = "\xFF";
  };
  Run DoBrowse(pf::KeySource& keys, const Call& c) {
    pf::ScopedKeySource source(&keys);
    Run run;
    run.row = c.row;
    run.shift = c.shift;
    run.command = c.command;
    run.ref = c.ref;
    KeyString key = KeyString::From(c.key);
    run.result = Browse(fb_, 1, KeyString::From(c.low), KeyString::From(c.high), 4, c.rowCount, run.row,
                        run.shift, std::span<uint8_t>(buffer_), run.ref, key, run.command, RecordingBuilder,
                        RecordingPainter);
    run.key = KeyText(key);
    return run;
  }

  // What the painter last showed: the keys of the filled rows, and the row
  // painted highlighted (exactly one).
  static std::vector<std::string> Shown(int rowCount = 20) {
    std::vector<std::string> keys;
    for (int i = 1; i <= rowCount; ++i)
      if (gRec.rows[i].ref != kEmptyRow) keys.push_back(gRec.rows[i].key);
    return keys;
  }
  static int HighlightedRow() {
    int found = 0;
    for (int i = 1; i <= kBrowseSlots; ++i) {
      if (!gRec.rows[i].highlighted) continue;
      EXPECT_EQ(found, 0) << "two rows highlighted";
      found = i;
    }
    return found;
  }
  // Each shown row's text came from its own record.
  static void ExpectTextsFromOwnRecords(const std::vector<Entry>& entries) {
    for (int i = 1; i <= kBrowseSlots; ++i) {
      const PaintedRow& p = gRec.rows[i];
      if (p.ref == kEmptyRow) {
        EXPECT_EQ(p.text, "") << "row " << i;
        continue;
      }
      auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.key == p.key; });
      ASSERT_NE(it, entries.end()) << p.key;
      EXPECT_EQ(p.text, "rec " + std::to_string(it->ref)) << "row " << i;
    }
  }

  testing::TempDir dir_;
  FileBlock* fb_ = nullptr;
  uint8_t buffer_[64] = {};
  BrowseKeyArray savedKeys_{};
};

std::vector<std::string> Names(int from, int to) {
  std::vector<std::string> v;
  for (int i = from; i <= to; ++i) v.push_back(Name(i));
  return v;
}

// ---- the key range ----------------------------------------------------------

TEST(KeyRangeTest, BoundsActOnPrefixes) {
  struct Case {
    const char* key;
    const char* low;
    const char* high;
    bool in;
  };
  const Case cases[] = {
      {"", "", "\xFF", true},        {"\xFF\xFF", "", "\xFF", true},  {"ABC", "", "\xFF", true},
      {"K15", "K1", "K1", true},     {"K1", "K1", "K1", true},        {"K2", "K1", "K1", false},
      {"K09", "K1", "K1", false},    {"K", "K1", "K2", false},        {"K29", "K1", "K29", true},
      {"K291", "K1", "K29", true},   {"K3", "K1", "K29", false},      {"\x80", "\x7F", "\x80", true},
      {"\x81", "\x7F", "\x80", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KeyInRange(KeyString::From(c.key), KeyString::From(c.low), KeyString::From(c.high)), c.in)
        << c.key << " in " << c.low << ".." << c.high;
  }
}

// ---- fills ------------------------------------------------------------------

TEST_F(BrowseTest, FillsPlaceTheRightEntries) {
  enum Op { kTop, kBottom, kFromKey };
  struct Case {
    const char* what;
    int entries;
    int rowCount;
    Op op;
    std::string key;  // FillFromKey
    std::string low, high;
    int result;
    std::vector<std::string> page;
    int cursor;  // FillFromKey only
  };
  const Case cases[] = {
      {"top", 50, 20, kTop, "", "", "\xFF", 0, Names(0, 19), 0},
      {"bottom", 50, 20, kBottom, "", "", "\xFF", 0, Names(30, 49), 0},
      {"from a key", 50, 20, kFromKey, "K10", "", "\xFF", 0, Names(10, 29), 1},
      {"from a key near the end completes upwards", 50, 20, kFromKey, "K45", "", "\xFF", 0, Names(30, 49), 16},
      {"from a key between two keys", 50, 20, kFromKey, "K10A", "", "\xFF", 0, Names(10, 29), 1},
      {"from a key before every key", 50, 20, kFromKey, "A", "", "\xFF", 0, Names(0, 19), 1},
      {"short list from the bottom", 10, 20, kBottom, "", "", "\xFF", 0, Names(0, 9), 0},
      {"small window", 50, 4, kBottom, "", "", "\xFF", 0, Names(46, 49), 0},
      {"one entry, top", 1, 20, kTop, "", "", "\xFF", 0, {"K00"}, 0},
      {"one entry, bottom", 1, 20, kBottom, "", "", "\xFF", 0, {"K00"}, 0},
      {"one entry, from a later key", 1, 20, kFromKey, "K40", "", "\xFF", 0, {"K00"}, 1},
      {"range top", 50, 20, kTop, "", "K1", "K1", 0, Names(10, 19), 0},
      {"range bottom", 50, 20, kBottom, "", "K1", "K1", 0, Names(10, 19), 0},
      {"range from a key", 50, 20, kFromKey, "K15", "K1", "K1", 0, Names(10, 19), 6},
      {"range from its low bound", 50, 20, kFromKey, "K1", "K1", "K1", 0, Names(10, 19), 1},
      {"empty range, top", 50, 20, kTop, "", "K7", "K8", 1, {}, 0},
      {"empty range, bottom", 50, 20, kBottom, "", "K7", "K8", 1, {}, 0},
      {"empty range, from a key", 50, 20, kFromKey, "K7", "K7", "K8", 1, {}, 0},
      {"empty key, top", 0, 20, kTop, "", "", "\xFF", 1, {}, 0},
      {"empty key, bottom", 0, 20, kBottom, "", "", "\xFF", 1, {}, 0},
      {"empty key, from a key", 0, 20, kFromKey, "K00", "", "\xFF", 1, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CloseAllFileBlocks();
    std::vector<Entry> entries = Entries(c.entries);
    Write(entries, {}, 1);
    Open();
    BrowseWindow w = Window(c.rowCount, c.low, c.high);
    ClearPage(w);
    int r = c.op == kTop ? FillFromTop(w) : c.op == kBottom ? FillFromBottom(w) : FillFromKey(w, KeyString::From(c.key), 0);
    EXPECT_EQ(r, c.result);
    if (r != 0) continue;
    EXPECT_EQ(PageKeys(w), c.page);
    ExpectSoundPage(w, entries);
    if (c.op == kFromKey) {
      EXPECT_EQ(w.cursor, c.cursor);
    }
  }
}

TEST_F(BrowseTest, BoundsOfEmptyAndTopByteAdmitEveryKeyIncludingTheEmptyOne) {
  std::vector<Entry> entries = {{"", 3}, {"A", 1}, {"\xFF\xFF", 2}};
  Write(entries);
  Open();
  for (auto fill : {FillFromTop, FillFromBottom}) {
    BrowseWindow w = Window();
    ClearPage(w);
    ASSERT_EQ(fill(w), 0);
    EXPECT_EQ(PageKeys(w), (std::vector<std::string>{"", "A", "\xFF\xFF"}));
  }
}

TEST_F(BrowseTest, OneEntryRangeNeverScrolls) {
  Write(Entries(1));
  Open();
  BrowseWindow w = Window();
  ClearPage(w);
  ASSERT_EQ(FillFromTop(w), 0);
  int moved = -1;
  EXPECT_EQ(ScrollUp(w, 5, moved), 0);
  EXPECT_EQ(moved, 0);
  EXPECT_EQ(ScrollDown(w, 5, moved), 0);
  EXPECT_EQ(moved, 0);
  EXPECT_EQ(PageKeys(w), std::vector<std::string>{"K00"});
  EXPECT_EQ(w.cursor, 1);
}

TEST_F(BrowseTest, ScrollsMoveAsFarAsEntriesAllow) {
  std::vector<Entry> entries = Entries(50);
  Write(entries);
  Open();
  struct Case {
    const char* what;
    std::string start;  // page filled from this key
    bool up;
    int n;
    int moved;
    std::vector<std::string> page;
  };
  const Case cases[] = {
      {"up within the list", "K20", true, 5, 5, Names(15, 34)},
      {"up beyond the start", "K03", true, 10, 3, Names(0, 19)},
      {"down within the list", "K10", false, 5, 5, Names(15, 34)},
      {"down beyond the end", "K25", false, 10, 5, Names(30, 49)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BrowseWindow w = Window();
    ClearPage(w);
    ASSERT_EQ(FillFromKey(w, KeyString::From(c.start), 0), 0);
    int moved = -1;
    EXPECT_EQ(c.up ? ScrollUp(w, c.n, moved) : ScrollDown(w, c.n, moved), 0);
    EXPECT_EQ(moved, c.moved);
    EXPECT_EQ(PageKeys(w), c.page);
    ExpectSoundPage(w, entries);
  }
}

TEST_F(BrowseTest, RefillAroundPutsTheCurrentEntryOnItsRow) {
  std::vector<Entry> entries = Entries(50);
  Write(entries);
  Open();
  struct Case {
    const char* what;
    std::string current;
    int a;
    std::vector<std::string> page;
    int cursor;
    std::string currentAfter;
  };
  const Case cases[] = {
      {"in the middle", "K20", 5, Names(16, 35), 5, "K20"},
      {"fewer entries above than rows", "K03", 10, Names(0, 19), 4, "K03"},
      {"on row 1", "K00", 1, Names(0, 19), 1, "K00"},
      {"near the end", "K48", 5, Names(44, 49), 5, "K48"},
      {"a key that is not there takes the next", "K20A", 5, Names(17, 36), 5, "K21"},
      {"past every key takes the last", "L", 5, Names(45, 49), 5, "L"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BrowseWindow w = Window();
    w.current = {KeyString::From(c.current), 0};
    EXPECT_EQ(RefillAround(w, c.a), 0);
    EXPECT_EQ(PageKeys(w), c.page);
    EXPECT_EQ(w.cursor, c.cursor);
    EXPECT_EQ(KeyText(w.current.key), c.currentAfter);
    ExpectSoundPage(w, entries);
  }
}

// ---- changes by another station between page operations --------------------

TEST_F(BrowseTest, PageOperationsAbsorbEntriesChangedElsewhere) {
  std::vector<Entry> all = Entries(50);
  struct Case {
    const char* what;
    std::vector<Entry> before;
    std::function<void(BrowseWindow&)> fill;
    std::vector<Entry> after;
    std::function<int(BrowseWindow&)> op;
    std::vector<std::string> page;
    int cursor;  // 0: not checked
  };
  const Case cases[] = {
      {"row 1 deleted before a scroll up: the entries before it come in", all,
       [](BrowseWindow& w) { FillFromKey(w, KeyString::From("K10"), 40); },
       Without(all, {"K10"}),
       [](BrowseWindow& w) {
         int moved = 0;
         int r = ScrollUp(w, 3, moved);
         EXPECT_EQ(moved, 3);
         return r;
       },
       // The page keeps its rows; the vanished entry goes at the next rebuild.
       Names(7, 26), 0},
      {"last row deleted before a scroll down: the entries after it come in", all,
       [](BrowseWindow& w) { FillFromTop(w); },
       Without(all, {"K19"}),
       [](BrowseWindow& w) {
         int moved = 0;
         int r = ScrollDown(w, 2, moved);
         EXPECT_EQ(moved, 2);
         return r;
       },
       Names(2, 21), 0},
      {"entries added behind a page that is not full are appended", Entries(10),
       [](BrowseWindow& w) { FillFromTop(w); },
       Entries(15),
       [](BrowseWindow& w) {
         int moved = 0;
         int r = ScrollDown(w, 10, moved);
         EXPECT_EQ(moved, 5);
         return r;
       },
       Names(0, 14), 0},
      {"current entry deleted: the next one takes row 5", all,
       [](BrowseWindow& w) { w.current = {KeyString::From("K10"), 40}; },
       Without(all, {"K10"}),
       [](BrowseWindow& w) { return RefillAround(w, 5); },
       {"K06", "K07", "K08", "K09", "K11", "K12", "K13", "K14", "K15", "K16", "K17", "K18", "K19", "K20", "K21",
        "K22", "K23", "K24", "K25", "K26"},
       5},
      {"current entry deleted with nothing after it: the last one before it takes row 5", all,
       [](BrowseWindow& w) { w.current = {KeyString::From("K49"), 1}; },
       Without(all, {"K49"}),
       [](BrowseWindow& w) { return RefillAround(w, 5); },
       Names(44, 48), 5},
      {"every entry above the cursor's deleted: refresh keeps the cursor on its entry", Entries(20),
       [](BrowseWindow& w) {
         FillFromTop(w);
         w.cursor = 15;
         w.current = w.EntryOf(15);
       },
       Without(Entries(20), Names(0, 4)),
       [](BrowseWindow& w) {
         int r = RefillKeepingRow(w, true);
         EXPECT_EQ(KeyText(w.Row(w.cursor).key), "K14");
         EXPECT_EQ(KeyText(w.current.key), "K14");
         return r;
       },
       Names(5, 19), 10},
      {"refresh with every entry gone", all,
       [](BrowseWindow& w) {
         FillFromTop(w);
         w.current = w.EntryOf(3);
       },
       {},
       [](BrowseWindow& w) { return RefillKeepingRow(w, true) == 1 ? 0 : -1; },
       {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CloseAllFileBlocks();
    Write(c.before);
    Open();
    BrowseWindow w = Window();
    ClearPage(w);
    c.fill(w);
    ChangedElsewhere(c.after);
    EXPECT_EQ(c.op(w), 0);
    if (!c.page.empty()) {
      EXPECT_EQ(PageKeys(w), c.page);
    }
    if (c.cursor) {
      EXPECT_EQ(w.cursor, c.cursor);
    }
  }
}

// ---- rows -------------------------------------------------------------------

TEST_F(BrowseTest, RowTextsComeFromEachRowsRecordAndDeletedRecordsAreNotChecked) {
  std::vector<Entry> entries = Entries(30);
  Write(entries, {entries[2].ref});  // K02's record carries the deleted mark
  Open();
  BrowseWindow w = Window();
  ClearPage(w);
  ASSERT_EQ(FillFromTop(w), 0);
  ASSERT_TRUE(ValidatePage(w));
  for (int i = 1; i <= 20; ++i) EXPECT_EQ(w.rows[i].text.View(), "rec " + std::to_string(entries[i - 1].ref));
  EXPECT_EQ(gRec.builds, 20);
}

TEST_F(BrowseTest, RecordReadFailureFailsTheRowsAndTheBrowse) {
  // K01 points past the end of the data file.
  std::vector<Entry> entries = {{"K00", 1}, {"K01", 99}, {"K02", 2}};
  Write(entries);
  std::filesystem::resize_file(dir_.File("fb.DAT"), 3 * kRecordLength);
  Open();
  BrowseWindow w = Window();
  ClearPage(w);
  ASSERT_EQ(FillFromTop(w), 0);
  EXPECT_FALSE(BuildRowTexts(w));
  int16_t code = IsamError;
  EXPECT_EQ(ClassifyIsamCode(code), 4);
  pf::ScriptedKeys none;
  Run run = DoBrowse(none, {});
  EXPECT_EQ(run.result, 2);
  EXPECT_EQ(IsamError, code);
  EXPECT_FALSE(IsamSuccess);
}

}  // namespace
}  // namespace qelmarn
