// The browse page and the browse loop on writer-made fileblocks through the
// real engine, with a recording row builder and painter and scripted keys.
//
// Changes "by another station" are made by rewriting the fileblock's files in
// place and then doing to the open fileblock what the network refresh does
// when another station changed everything: the headers read again, the page
// buffers dropped, the key positions lost.
#include <gtest/gtest.h>

#include <cerrno>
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
#include "isam/netlock.h"
#include "isam/pagecache.h"
#include "platform/files/hostfs.h"
#include "platform/console/keyboard.h"
#include "platform/console/screen.h"
#include "platform/base/signals.h"
#include "tests/support/faultfs.h"
#include "tests/support/tempdir.h"
#include "testkit/mkdb/writer.h"

namespace qelmarn {
namespace {

using platform::KeyWord;
namespace pf = platform;

// ---- the recording row procedures ------------------------------------------

struct PaintedRow {
  // The key and text are copied out of the BrowseRow, so a record of a paint stays as it was when
  // the page's rows move or are rebuilt.
  std::string key;
  isam::RecordRef ref = 0;
  bool highlighted = false;
  std::string text;
};

struct Recording {
  // Indexed by the painter's row number, which counts from 1, so element 0 is not read. Each paint
  // overwrites its row: what is left is the last thing shown there.
  PaintedRow rows[browse::kBrowseSlots + 1];
  // Counts row builds, not pages. A full page of 20 rows built at the start and once more gives
  // 40, which is how the tests tell one refresh from none or several.
  int builds = 0;
  bool cursorShownWhilePainting = false;
  std::function<void()> onPaint;  // runs after each paint
};
// The builder and painter are plain functions without access to the fixture, so they record into
// this global. SetUp and TearDown reset it; tests with several browses reset it between them so
// that old rows cannot satisfy a check.
Recording gRec;

std::string KeyText(const isam::KeyString& k) { return std::string(k.View()); }

// Puts the number together byte by byte, lowest first, so neither alignment nor the machine's byte
// order matters. The top byte is widened to unsigned before the shift because a value of 0x80 or
// more would otherwise be shifted into the sign bit of an int.
int32_t Le32At(const void* p) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  return static_cast<int32_t>(b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24);
}

// Records hold their own reference at offset 4, so a text shows which record
// was read for the row.
void RecordingBuilder(browse::BrowseRow& row, int, void* buffer) {
  // For a placeholder row the buffer is not looked at and the text is "locked". For other rows the
  // text comes from the record, not from row.ref, so a row built from the wrong record shows up:
  // record 40 gives "rec 40" whatever the row claims.
  ++gRec.builds;
  row.text.Set(row.ref == browse::kPlaceholderRow ? std::string("locked") : "rec " + std::to_string(Le32At(static_cast<uint8_t*>(buffer) + 4)));
}

void RecordingPainter(browse::BrowseRow& row, int, int rowIndex, int, bool highlighted, uint16_t&) {
  gRec.rows[rowIndex] = {KeyText(row.key), row.ref, highlighted, std::string(row.text.View())};
  // Looked at during the paint itself, because Browse shows the cursor again before it returns and
  // a later check would miss it.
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
  // Returns the object so that a script can be written as one chain. The action belongs to this
  // key and runs before Browse sees it, so the page on screen is still the one built before the
  // action's change.
  ActionKeys& Key(KeyWord k, std::function<void()> before = {}) {
    queue_.push_back({k, std::move(before)});
    return *this;
  }
  // The termination check comes first, so a requested end wins over keys still queued. Past the
  // end of the script a negative time-out, a wait without limit, throws; a limited wait returns
  // nothing at once, without sleeping.
  std::optional<KeyWord> NextKey(int timeoutMs) override {
    if (pf::TerminationRequested()) return std::nullopt;
    if (next_ >= queue_.size()) {
      if (timeoutMs < 0) throw pf::KeyScriptExhausted();
      return std::nullopt;
    }
    // The position moves on before the action runs, so Remaining no longer counts this key. An
    // action must not add keys to the same source: the vector could move its entries while e still
    // refers to one.
    Entry& e = queue_[next_++];
    if (e.before) e.before();
    return e.key;
  }
  // Tests expect 0 here after a browse. Anything else means that the browse ended before it had
  // taken the whole script.
  size_t Remaining() const { return queue_.size() - next_; }

 private:
  struct Entry {
    KeyWord key;
    std::function<void()> before;
  };
  std::vector<Entry> queue_;
  size_t next_ = 0;
};

// Keys that come one after another with a pause before each (counted from
// when the previous one was taken), each with an action run as it is
// delivered. Waits honour the time-out by sleeping, like a real keyboard.
// Counts the looks it was asked for.
class TimedKeys : public pf::KeySource {
 public:
  // afterMs is a pause relative to the key before it, not a time from the start. The first key's
  // pause runs from the construction of the object.
  TimedKeys& Key(KeyWord k, int afterMs, std::function<void()> action = {}) {
    queue_.push_back({k, afterMs, std::move(action)});
    return *this;
  }
  // Three outcomes: the key when it is due within the time-out, nothing when the time-out ends
  // first, and an exception when a wait without limit is made on an empty script.
  std::optional<KeyWord> NextKey(int timeoutMs) override {
    using Clock = std::chrono::steady_clock;
    ++looks;
    if (pf::TerminationRequested()) return std::nullopt;
    if (next_ >= queue_.size()) {
      if (timeoutMs < 0) throw pf::KeyScriptExhausted();
      std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
      return std::nullopt;
    }
    Entry& e = queue_[next_];
    // Derived from the moment the previous key was taken, so asking many times in between does not
    // push the key further away. A key with 800 is ready 800 ms after its predecessor, however
    // often the caller looked.
    Clock::time_point readyAt = since_ + std::chrono::milliseconds(e.afterMs);
    Clock::time_point now = Clock::now();
    if (now < readyAt) {
      // A time-out of 0 is a mere look and must not sleep.
      if (timeoutMs == 0) return std::nullopt;
      Clock::duration wait = readyAt - now;
      // Sleeps for the shorter of the two spans. With a key due in 300 ms and a time-out of 55 ms
      // it sleeps 55 ms and returns nothing. A negative time-out leaves the whole span, so the key
      // is then delivered in one call.
      if (timeoutMs > 0) wait = std::min<Clock::duration>(wait, std::chrono::milliseconds(timeoutMs));
      std::this_thread::sleep_for(wait);
      // Looks at the clock again after the sleep: when the time-out was the shorter span the key
      // is still not due and stays in the queue.
      if (Clock::now() < readyAt) return std::nullopt;
    }
    ++next_;
    // Set before the action runs, so the time the action takes counts as part of the pause before
    // the next key.
    since_ = Clock::now();
    if (e.action) e.action();
    return e.key;
  }
  size_t Remaining() const { return queue_.size() - next_; }
  // Grows with every call, including those that return nothing. A caller that spins instead of
  // sleeping in the keyboard gives itself away by a large number.
  int looks = 0;

 private:
  struct Entry {
    KeyWord key;
    int afterMs;
    std::function<void()> action;
  };
  std::vector<Entry> queue_;
  size_t next_ = 0;
  std::chrono::steady_clock::time_point since_ = std::chrono::steady_clock::now();
};

constexpr KeyWord kUp = pf::kKeyUp, kDown = pf::kKeyDown, kPgUp = pf::kKeyPgUp, kPgDn = pf::kKeyPgDn,
                  kHome = pf::kKeyHome, kEnd = pf::kKeyEnd, kLeft = pf::kKeyLeft, kRight = pf::kKeyRight,
                  kEnter = pf::kKeyEnter, kEsc = pf::kKeyEsc;
const KeyWord kPlus = pf::AsciiKey('+');

// ---- the database -----------------------------------------------------------

// Long enough that the data file header (21 bytes) stays inside slot 0.
constexpr int32_t kRecordLength = 32;

// One index entry as the tests expect it, a key and the number of its data record. The key sources
// have nested types of the same name that are unrelated.
struct Entry {
  std::string key;
  isam::RecordRef ref;
};

// Two digits keep the byte order of the keys equal to the number order, which holds up to K99.
// With a single digit K10 would sort before K2.
std::string Name(int i) {
  char b[16];
  std::snprintf(b, sizeof b, "K%02d", i);
  return b;
}

// Keys K00.. with references running the other way, so that key order and
// record order differ.
std::vector<Entry> Entries(int n) {
  std::vector<Entry> v;
  // For 50 entries K00 has record 50, K10 has record 40 and K49 has record 1. Tests that pass a
  // reference by number, such as 40 with K10, rely on this.
  for (int i = 0; i < n; ++i) v.push_back({Name(i), n - i});
  return v;
}

// Works on its own copy, so the caller's list stays complete and can serve as the state before the
// change.
std::vector<Entry> Without(std::vector<Entry> v, const std::vector<std::string>& keys) {
  std::erase_if(v, [&](const Entry& e) { return std::find(keys.begin(), keys.end(), e.key) != keys.end(); });
  return v;
}

// Tests use it in a fixed order: Write makes the files, Open opens them into fb_, and then either
// Window gives a page for the page operations or DoBrowse runs the whole loop with a key source.
// ChangedElsewhere needs an open fileblock, since it works on fb_.
class BrowseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before anything is opened: Write uses the full path of the directory, while Open
    // names the fileblock just "fb", which is found only from inside it.
    dir_.Enter();
    isam::InitIsam(isam::kNetSingleUser);
    ASSERT_TRUE(isam::IsamSuccess) << isam::IsamError;
    gRec = Recording();
    // A test may add its own command to this global key table, so the table is kept here and put
    // back in TearDown.
    savedKeys_ = browse::BrowseKeyBlock;
    pf::ResetScreen();
  }
  void TearDown() override {
    // Comes first. The fault-injecting file system is a local of the test body and is gone by now,
    // so the closing below must not go through it.
    pf::SetHostFileSystem(nullptr);
    isam::CloseAllFileBlocks();
    isam::ExitIsam();
    browse::BrowseKeyBlock = savedKeys_;
    // These settings are globals shared by the tests of the process. Each test counts on finding
    // the values set here, so a newly used setting needs a line here as well.
    browse::LockRetries = 50;
    browse::LockDuringFill = false;
    browse::ScrollStep = 0;
    browse::IdleHook = nullptr;
    browse::IdleCheckTicks = 90;
    gRec = Recording();
  }

  // Writes fb.DAT and fb.IX: one record per reference 1..maxRef (state 0 but
  // for the deleted ones), key 1 unique of length 10, four items a page.
  void Write(const std::vector<Entry>& entries, const std::vector<isam::RecordRef>& deleted = {}, isam::RecordRef maxRef = 0) {
    mkdb::FileBlockContents contents;
    // Every record is 32 bytes, so the record with reference r starts at byte r * 32 of the data
    // file. The shared tests compute lock positions from the same constant.
    contents.data.recordLength = kRecordLength;
    mkdb::KeyShape ks;
    ks.length = 10;
    ks.duplicates = duplicates_;
    ks.itemsPerPage = 4;
    contents.keys.push_back(ks);
    // Adds the list of entries for key 1. The lists count from 0 while key numbers count from 1,
    // hence entries[0] below.
    contents.entries.emplace_back();
    for (const Entry& e : entries) {
      // Records are made for all references up to the highest one used, not just those with an
      // entry. A single entry with reference 99 therefore gives 99 records. The maxRef argument
      // sets a minimum, so a fileblock without entries can still have a record.
      maxRef = std::max(maxRef, e.ref);
      contents.entries[0].push_back({isam::KeyString::From(e.key), e.ref});
    }
    for (isam::RecordRef r = 1; r <= maxRef; ++r) {
      std::string rec(kRecordLength, '\0');
      // The first four bytes are the record's state: 0 for a record in use, and 7, as an example
      // of a value other than 0, for a deleted one.
      bool isDeleted = std::find(deleted.begin(), deleted.end(), r) != deleted.end();
      uint8_t b[4];
      isam::Put32(b, isDeleted ? 7 : 0);
      rec.replace(0, 4, reinterpret_cast<char*>(b), 4);
      // The record's own number goes in at offset 4, where RecordingBuilder and the Select tests
      // read it back.
      isam::Put32(b, r);
      rec.replace(4, 4, reinterpret_cast<char*>(b), 4);
      contents.records.push_back(rec);
    }
    mkdb::FileBlockLayout layout;
    std::string error;
    // An ASSERT in a helper leaves only the helper. The test goes on after a failed Write and will
    // usually report further failures, of which the first is the one to read.
    ASSERT_TRUE(mkdb::WriteFileBlock(dir_.File("fb"), contents, &layout, &error)) << error;
  }

  void Open() {
    fb_ = nullptr;
    isam::OpenFileBlock(fb_, "fb", false);
    ASSERT_TRUE(isam::IsamSuccess) << isam::IsamError;
  }

  // Another station rewrote the fileblock: this station reads the headers
  // again and forgets its pages and positions, as the network refresh does.
  void ChangedElsewhere(const std::vector<Entry>& entries, const std::vector<isam::RecordRef>& deleted = {}) {
    // Rewrites the files underneath the open fb_, so the old contents are still in this station's
    // memory until the steps below have run.
    Write(entries, deleted);
    uint8_t state = 0;
    ASSERT_TRUE(isam::ReadDataHeader(fb_, &state));
    // Each key needs all three steps. With the old header the search would start from the former
    // root, with a position still marked valid a step would continue from a place that may not
    // exist, and with the old page buffers the former entries would be found again.
    for (int k = 1; k <= fb_->keyCount; ++k) {
      ASSERT_TRUE(isam::ReadKeyHeader(fb_, k));
      fb_->keys[k].positionValid = false;
      isam::DropKeyBuffers(fb_, k);
    }
  }

  // A window over key 1 of the open fileblock.
  browse::BrowseWindow Window(int rowCount = 20, const std::string& low = "", const std::string& high = "\xFF") {
    // The cursor and the current entry keep their defaults and the page is not cleared here.
    // Callers run ClearPage before a fill, or set current when the operation starts from it.
    browse::BrowseWindow w;
    w.fileBlock = fb_;
    w.keyNumber = 1;
    // The bounds act on prefixes: an empty low bound and the high bound "\xFF" let every key in.
    w.lowKey = isam::KeyString::From(low);
    w.highKey = isam::KeyString::From(high);
    w.firstRow = 4;
    w.rowCount = rowCount;
    w.recordBuffer = buffer_;
    // The buffer has 64 bytes and a record 32, so the buffer is larger than what is read into it.
    w.recordSize = sizeof buffer_;
    w.builder = RecordingBuilder;
    w.painter = RecordingPainter;
    return w;
  }

  // Looks at all slots and not just at the window's rowCount, so a row filled beyond a small
  // window makes the comparison fail.
  static std::vector<std::string> PageKeys(const browse::BrowseWindow& w) {
    std::vector<std::string> keys;
    for (int i = 1; i <= browse::kBrowseSlots; ++i)
      if (w.rows[i].ref != browse::kEmptyRow) keys.push_back(KeyText(w.rows[i].key));
    return keys;
  }
  // The page's rows are 1..n without gaps and each carries its entry's ref.
  void ExpectSoundPage(const browse::BrowseWindow& w, const std::vector<Entry>& entries) {
    // With n filled rows, rows 1 to n must each carry a known entry with its own reference, and
    // those after them must be fully cleared, key included. A gap in the middle fails, because a
    // row within the first n would then be empty.
    int n = browse::FilledRows(w);
    for (int i = 1; i <= browse::kBrowseSlots; ++i) {
      SCOPED_TRACE("row " + std::to_string(i));
      if (i > n) {
        EXPECT_EQ(w.rows[i].ref, browse::kEmptyRow);
        EXPECT_EQ(w.rows[i].key.len, 0);
        continue;
      }
      // Finds the entry by key alone and takes the first match, so this check suits only lists
      // without equal keys. A placeholder row would fail it too, as its ref is not the entry's.
      auto it = std::find_if(entries.begin(), entries.end(),
                             [&](const Entry& e) { return e.key == KeyText(w.rows[i].key); });
      ASSERT_NE(it, entries.end());
      EXPECT_EQ(w.rows[i].ref, it->ref);
    }
  }

  // The values as Browse left them. The result starts at -1, which differs from the outcomes the
  // tests check: 0 for an end by a command, 1 for nothing to show and 2 for a failure.
  struct Run {
    int result = -1;
    browse::BrowseCommand command = 0;
    int16_t row = 0;
    uint16_t shift = 0;
    std::string key;
    isam::RecordRef ref = 0;
  };
  // The arguments of one browse, with defaults for a full window over all keys starting at K00.
  // Row 0 asks for no particular row, so the current entry comes on row 1 where enough entries
  // follow it.
  struct Call {
    int rowCount = 20;
    int16_t row = 0;
    std::string key = "K00";
    isam::RecordRef ref = 0;
    uint16_t shift = 0;
    browse::BrowseCommand command = 0;
    std::string low = "";
    std::string high = "\xFF";
  };
  Run DoBrowse(pf::KeySource& keys, const Call& c) {
    // The source is in force only while this object lives, so the keys of one browse cannot reach
    // the next.
    pf::ScopedKeySource source(&keys);
    Run run;
    // Row, shift, ref, key and command are passed by reference and serve as input and output. They
    // are loaded from the call first, so that a value Browse leaves alone comes back unchanged and
    // can be checked as such.
    run.row = c.row;
    run.shift = c.shift;
    run.command = c.command;
    run.ref = c.ref;
    isam::KeyString key = isam::KeyString::From(c.key);
    run.result = browse::Browse(fb_, 1, isam::KeyString::From(c.low), isam::KeyString::From(c.high), 4, c.rowCount, run.row,
                        run.shift, std::span<uint8_t>(buffer_), run.ref, key, run.command, RecordingBuilder,
                        RecordingPainter);
    run.key = KeyText(key);
    return run;
  }

  // What the painter last showed: the keys of the filled rows, and the row
  // painted highlighted (exactly one).
  static std::vector<std::string> Shown(int rowCount = 20) {
    // Built from the painter's records rather than from the window, which lives inside Browse and
    // is out of reach. A row painted empty counts as not shown, and so does one never painted.
    std::vector<std::string> keys;
    for (int i = 1; i <= rowCount; ++i)
      if (gRec.rows[i].ref != browse::kEmptyRow) keys.push_back(gRec.rows[i].key);
    return keys;
  }
  // Returns 0 when no row is highlighted. Since the last paint of a row counts, moving the cursor
  // must also repaint the row it left, or two rows are found here.
  static int HighlightedRow() {
    int found = 0;
    for (int i = 1; i <= browse::kBrowseSlots; ++i) {
      if (!gRec.rows[i].highlighted) continue;
      EXPECT_EQ(found, 0) << "two rows highlighted";
      found = i;
    }
    return found;
  }
  // Each shown row's text came from its own record.
  static void ExpectTextsFromOwnRecords(const std::vector<Entry>& entries) {
    // Goes over all slots, including those below a short list, where a text left over from an
    // earlier page is an error. Rows showing "locked" do not pass, so tests with placeholders
    // check their texts themselves.
    for (int i = 1; i <= browse::kBrowseSlots; ++i) {
      const PaintedRow& p = gRec.rows[i];
      if (p.ref == browse::kEmptyRow) {
        EXPECT_EQ(p.text, "") << "row " << i;
        continue;
      }
      auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.key == p.key; });
      ASSERT_NE(it, entries.end()) << p.key;
      EXPECT_EQ(p.text, "rec " + std::to_string(it->ref)) << "row " << i;
    }
  }

  testing::TempDir dir_;
  // Must be set before Write, which builds key 1 accordingly.
  bool duplicates_ = false;  // key 1 allows equal keys
  isam::FileBlock* fb_ = nullptr;
  uint8_t buffer_[64] = {};
  browse::BrowseKeyArray savedKeys_{};
};

// Both ends are included: Names(0, 19) gives 20 keys.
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
  // A key counts as within the high bound when its leading part, cut to the bound's length, is not
  // above it: "K291" cut to three bytes equals "K29" and is in, "K3" is out. A key shorter than
  // the low bound, "K" against "K1", lies below it. The \x80 cases need bytes compared as
  // unsigned; as signed values \x80 would come before \x7F.
  const Case cases[] = {
      {"", "", "\xFF", true},        {"\xFF\xFF", "", "\xFF", true},  {"ABC", "", "\xFF", true},
      {"K15", "K1", "K1", true},     {"K1", "K1", "K1", true},        {"K2", "K1", "K1", false},
      {"K09", "K1", "K1", false},    {"K", "K1", "K2", false},        {"K29", "K1", "K29", true},
      {"K291", "K1", "K29", true},   {"K3", "K1", "K29", false},      {"\x80", "\x7F", "\x80", true},
      {"\x81", "\x7F", "\x80", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(browse::KeyInRange(isam::KeyString::From(c.key), isam::KeyString::From(c.low), isam::KeyString::From(c.high)), c.in)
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
    browse::PageResult result;
    std::vector<std::string> page;
    int cursor;  // FillFromKey only
  };
  // From K45 only K45 to K49 follow, so the 15 entries K30 to K44 are put above them and K45 ends
  // on row 16. The same happens within a range: from K15 in K10 to K19 the page is the ten entries
  // and the cursor is on row 6. A key after the last entry falls back to that entry.
  const Case cases[] = {
      {"top", 50, 20, kTop, "", "", "\xFF", browse::PageResult::kDone, Names(0, 19), 0},
      {"bottom", 50, 20, kBottom, "", "", "\xFF", browse::PageResult::kDone, Names(30, 49), 0},
      {"from a key", 50, 20, kFromKey, "K10", "", "\xFF", browse::PageResult::kDone, Names(10, 29), 1},
      {"from a key near the end completes upwards", 50, 20, kFromKey, "K45", "", "\xFF", browse::PageResult::kDone, Names(30, 49), 16},
      {"from a key between two keys", 50, 20, kFromKey, "K10A", "", "\xFF", browse::PageResult::kDone, Names(10, 29), 1},
      {"from a key before every key", 50, 20, kFromKey, "A", "", "\xFF", browse::PageResult::kDone, Names(0, 19), 1},
      {"short list from the bottom", 10, 20, kBottom, "", "", "\xFF", browse::PageResult::kDone, Names(0, 9), 0},
      {"small window", 50, 4, kBottom, "", "", "\xFF", browse::PageResult::kDone, Names(46, 49), 0},
      {"one entry, top", 1, 20, kTop, "", "", "\xFF", browse::PageResult::kDone, {"K00"}, 0},
      {"one entry, bottom", 1, 20, kBottom, "", "", "\xFF", browse::PageResult::kDone, {"K00"}, 0},
      {"one entry, from a later key", 1, 20, kFromKey, "K40", "", "\xFF", browse::PageResult::kDone, {"K00"}, 1},
      {"range top", 50, 20, kTop, "", "K1", "K1", browse::PageResult::kDone, Names(10, 19), 0},
      {"range bottom", 50, 20, kBottom, "", "K1", "K1", browse::PageResult::kDone, Names(10, 19), 0},
      {"range from a key", 50, 20, kFromKey, "K15", "K1", "K1", browse::PageResult::kDone, Names(10, 19), 6},
      {"range from its low bound", 50, 20, kFromKey, "K1", "K1", "K1", browse::PageResult::kDone, Names(10, 19), 1},
      {"empty range, top", 50, 20, kTop, "", "K7", "K8", browse::PageResult::kNothing, {}, 0},
      {"empty range, bottom", 50, 20, kBottom, "", "K7", "K8", browse::PageResult::kNothing, {}, 0},
      {"empty range, from a key", 50, 20, kFromKey, "K7", "K7", "K8", browse::PageResult::kNothing, {}, 0},
      {"empty key, top", 0, 20, kTop, "", "", "\xFF", browse::PageResult::kNothing, {}, 0},
      {"empty key, bottom", 0, 20, kBottom, "", "", "\xFF", browse::PageResult::kNothing, {}, 0},
      {"empty key, from a key", 0, 20, kFromKey, "K00", "", "\xFF", browse::PageResult::kNothing, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The files are about to be rewritten for the next case, so the fileblock of the last one is
    // closed first.
    isam::CloseAllFileBlocks();
    std::vector<Entry> entries = Entries(c.entries);
    // A minimum of one record, so that the cases with 0 entries have a data file with a record but
    // an empty index.
    Write(entries, {}, 1);
    Open();
    browse::BrowseWindow w = Window(c.rowCount, c.low, c.high);
    browse::ClearPage(w);
    // Reference 0 comes before every real one, so the search starts at the first entry with the
    // key.
    browse::PageResult r = c.op == kTop ? browse::FillFromTop(w) : c.op == kBottom ? browse::FillFromBottom(w) : browse::FillFromKey(w, isam::KeyString::From(c.key), 0);
    EXPECT_EQ(r, c.result);
    // With kNothing the contents of the page are not looked at; only the result matters there.
    if (r != browse::PageResult::kDone) continue;
    EXPECT_EQ(PageKeys(w), c.page);
    ExpectSoundPage(w, entries);
    if (c.op == kFromKey) {
      EXPECT_EQ(w.cursor, c.cursor);
    }
  }
}

TEST_F(BrowseTest, BoundsOfEmptyAndTopByteAdmitEveryKeyIncludingTheEmptyOne) {
  // The empty key sorts before all others and must not be taken for an empty row or for a missing
  // bound. The key \xFF\xFF is longer than the high bound but starts with it, so it is still
  // inside.
  std::vector<Entry> entries = {{"", 3}, {"A", 1}, {"\xFF\xFF", 2}};
  Write(entries);
  Open();
  for (auto fill : {browse::FillFromTop, browse::FillFromBottom}) {
    browse::BrowseWindow w = Window();
    browse::ClearPage(w);
    ASSERT_EQ(fill(w), browse::PageResult::kDone);
    EXPECT_EQ(PageKeys(w), (std::vector<std::string>{"", "A", "\xFF\xFF"}));
  }
}

TEST_F(BrowseTest, OneEntryRangeNeverScrolls) {
  Write(Entries(1));
  Open();
  browse::BrowseWindow w = Window();
  browse::ClearPage(w);
  ASSERT_EQ(browse::FillFromTop(w), browse::PageResult::kDone);
  // Starts at a value no scroll gives, so the checks for 0 show that the function sets it even
  // when nothing moves.
  int moved = -1;
  EXPECT_EQ(browse::ScrollUp(w, 5, moved), browse::PageResult::kDone);
  EXPECT_EQ(moved, 0);
  EXPECT_EQ(browse::ScrollDown(w, 5, moved), browse::PageResult::kDone);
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
  // Scrolling stops at the ends of the list and reports the real distance. From K03 the page is
  // K03 to K22 with three entries above, so a scroll by 10 moves 3 and gives K00 to K19. From K25
  // it is K25 to K44, and only the five entries up to K49 can follow.
  const Case cases[] = {
      {"up within the list", "K20", true, 5, 5, Names(15, 34)},
      {"up beyond the start", "K03", true, 10, 3, Names(0, 19)},
      {"down within the list", "K10", false, 5, 5, Names(15, 34)},
      {"down beyond the end", "K25", false, 10, 5, Names(30, 49)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    browse::BrowseWindow w = Window();
    browse::ClearPage(w);
    ASSERT_EQ(browse::FillFromKey(w, isam::KeyString::From(c.start), 0), browse::PageResult::kDone);
    int moved = -1;
    EXPECT_EQ(c.up ? browse::ScrollUp(w, c.n, moved) : browse::ScrollDown(w, c.n, moved), browse::PageResult::kDone);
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
  // K20 asked for on row 5 gets the four entries before it, so the page starts at K16. K03 on row
  // 10 has only three before it and ends on row 4. Near the end the page stays short: K48 on row 5
  // gives K44 to K49, six rows, as this refill keeps the wanted row instead of filling the page
  // upwards as FillFromKey does.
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
    browse::BrowseWindow w = Window();
    // Only the current entry is needed: the refill builds the page from it, without a ClearPage
    // before. Reference 0 stands before all entries with that key.
    w.current = {isam::KeyString::From(c.current), 0};
    EXPECT_EQ(browse::RefillAround(w, c.a), browse::PageResult::kDone);
    EXPECT_EQ(PageKeys(w), c.page);
    EXPECT_EQ(w.cursor, c.cursor);
    EXPECT_EQ(KeyText(w.current.key), c.currentAfter);
    ExpectSoundPage(w, entries);
  }
}

// ---- changes by another station between page operations --------------------

TEST_F(BrowseTest, PageOperationsAbsorbEntriesChangedElsewhere) {
  std::vector<Entry> all = Entries(50);
  // Each case fills a page from one state of the fileblock, lets another station change it, and
  // runs one operation on the page that is now out of date.
  struct Case {
    const char* what;
    std::vector<Entry> before;
    std::function<void(browse::BrowseWindow&)> fill;
    std::vector<Entry> after;
    std::function<browse::PageResult(browse::BrowseWindow&)> op;
    std::vector<std::string> page;
    int cursor;  // 0: not checked
  };
  const Case cases[] = {
      {"row 1 deleted before a scroll up: the entries before it come in", all,
       [](browse::BrowseWindow& w) { browse::FillFromKey(w, isam::KeyString::From("K10"), 40); },
       Without(all, {"K10"}),
       [](browse::BrowseWindow& w) {
         // The page was K10 to K29 and K10 is gone, so its place must be found by key. K07, K08
         // and K09 come in above, and K27 to K29 drop off below.
         int moved = 0;
         browse::PageResult r = browse::ScrollUp(w, 3, moved);
         EXPECT_EQ(moved, 3);
         return r;
       },
       // The page keeps its rows; the vanished entry goes at the next rebuild.
       Names(7, 26), 0},
      {"last row deleted before a scroll down: the entries after it come in", all,
       [](browse::BrowseWindow& w) { browse::FillFromTop(w); },
       Without(all, {"K19"}),
       [](browse::BrowseWindow& w) {
         // K19 on the last row is gone, so the search goes on from where it stood: K20 and K21
         // come in and K00 and K01 leave at the top.
         int moved = 0;
         browse::PageResult r = browse::ScrollDown(w, 2, moved);
         EXPECT_EQ(moved, 2);
         return r;
       },
       Names(2, 21), 0},
      {"entries added behind a page that is not full are appended", Entries(10),
       [](browse::BrowseWindow& w) { browse::FillFromTop(w); },
       Entries(15),
       [](browse::BrowseWindow& w) {
         // Ten rows are filled and ten are free. The five new entries fit in without pushing
         // anything out at the top, and moved counts them all the same.
         int moved = 0;
         browse::PageResult r = browse::ScrollDown(w, 10, moved);
         EXPECT_EQ(moved, 5);
         return r;
       },
       Names(0, 14), 0},
      {"current entry deleted: the next one takes row 5", all,
       [](browse::BrowseWindow& w) { w.current = {isam::KeyString::From("K10"), 40}; },
       Without(all, {"K10"}),
       [](browse::BrowseWindow& w) { return browse::RefillAround(w, 5); },
       {"K06", "K07", "K08", "K09", "K11", "K12", "K13", "K14", "K15", "K16", "K17", "K18", "K19", "K20", "K21",
        "K22", "K23", "K24", "K25", "K26"},
       5},
      {"current entry deleted with nothing after it: the last one before it takes row 5", all,
       [](browse::BrowseWindow& w) { w.current = {isam::KeyString::From("K49"), 1}; },
       Without(all, {"K49"}),
       [](browse::BrowseWindow& w) { return browse::RefillAround(w, 5); },
       Names(44, 48), 5},
      {"every entry above the cursor's deleted: refresh keeps the cursor on its entry", Entries(20),
       [](browse::BrowseWindow& w) {
         // The cursor is on row 15, which is K14. With K00 to K04 gone there are nine entries
         // before it, so the refresh must move the cursor to row 10 to keep it on K14. Staying on
         // row 15 would silently select K19.
         browse::FillFromTop(w);
         w.cursor = 15;
         w.current = w.EntryOf(15);
       },
       Without(Entries(20), Names(0, 4)),
       [](browse::BrowseWindow& w) {
         browse::PageResult r = browse::RefillKeepingRow(w, true);
         EXPECT_EQ(KeyText(w.Row(w.cursor).key), "K14");
         EXPECT_EQ(KeyText(w.current.key), "K14");
         return r;
       },
       Names(5, 19), 10},
      {"refresh with every entry gone", all,
       [](browse::BrowseWindow& w) {
         // With no entry left the refill gives kNothing. The case's operation turns that into
         // kDone and other results into kFailed, because the loop below expects kDone from every
         // case.
         browse::FillFromTop(w);
         w.current = w.EntryOf(3);
       },
       {},
       [](browse::BrowseWindow& w) { return browse::RefillKeepingRow(w, true) == browse::PageResult::kNothing ? browse::PageResult::kDone : browse::PageResult::kFailed; },
       {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    isam::CloseAllFileBlocks();
    Write(c.before);
    Open();
    browse::BrowseWindow w = Window();
    browse::ClearPage(w);
    c.fill(w);
    // Must stand between the fill and the operation. Earlier, the page would already match the new
    // state and the case would prove nothing.
    ChangedElsewhere(c.after);
    EXPECT_EQ(c.op(w), browse::PageResult::kDone);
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
  // K02 has reference 28. Building the texts does not ask for the state, so its row still shows
  // "rec 28"; the deleted mark matters when the record is selected.
  Write(entries, {entries[2].ref});  // K02's record carries the deleted mark
  Open();
  browse::BrowseWindow w = Window();
  browse::ClearPage(w);
  ASSERT_EQ(browse::FillFromTop(w), browse::PageResult::kDone);
  ASSERT_TRUE(browse::ValidatePage(w));
  for (int i = 1; i <= 20; ++i) EXPECT_EQ(w.rows[i].text.View(), "rec " + std::to_string(entries[i - 1].ref));
  // One build for each row: no row is built twice by a single validation.
  EXPECT_EQ(gRec.builds, 20);
}

TEST_F(BrowseTest, RecordReadFailureFailsTheRowsAndTheBrowse) {
  // K01 points past the end of the data file.
  std::vector<Entry> entries = {{"K00", 1}, {"K01", 99}, {"K02", 2}};
  // Reference 99 makes the writer lay down 99 records, so the index and the data file agree at
  // first.
  Write(entries);
  // Cuts the data file to 96 bytes, that is slots 0, 1 and 2. Records 1 and 2 can still be read,
  // and the entry K01 now points far past the end.
  std::filesystem::resize_file(dir_.File("fb.DAT"), 3 * kRecordLength);
  Open();
  browse::BrowseWindow w = Window();
  browse::ClearPage(w);
  ASSERT_EQ(browse::FillFromTop(w), browse::PageResult::kDone);
  EXPECT_FALSE(browse::BuildRowTexts(w));
  // Kept before the browse runs the engine again, because the browse must end with this very code.
  int16_t code = isam::IsamError;
  EXPECT_EQ(isam::ClassifyIsamCode(code), isam::IsamClass::kFatal);
  // The browse must fail before it waits for its first key, so the script can be empty; a wait
  // would throw.
  pf::ScriptedKeys none;
  Run run = DoBrowse(none, {});
  EXPECT_EQ(run.result, 2);
  EXPECT_EQ(isam::IsamError, code);
  EXPECT_FALSE(isam::IsamSuccess);
}


// ---- lock conflicts ---------------------------------------------------------

// A drive that is not ready is a locked outcome like a lock held by another
// station: the navigation calls again, without waiting, up to LockRetries
// calls in all.
TEST_F(BrowseTest, NavigationRetriesAClassTwoOutcomeUpToLockRetriesCalls) {
  std::vector<Entry> entries = Entries(50);
  Write(entries);
  testing::FaultInjectingFileSystem faults;
  pf::SetHostFileSystem(&faults);
  struct Case {
    const char* what;
    bool sticky;
    uint16_t retries;
    browse::PageResult result;
    long reads;  // reads made while the fault was armed, when checked
  };
  // LockRetries is the number of calls in all, not the number of repeats: 3 gives three reads.
  // With 0 the operation is still tried once. The first case does not check its reads, since a
  // fill that succeeds goes on reading pages.
  const Case cases[] = {
      {"one refusal is absorbed", false, 50, browse::PageResult::kDone, -1},
      {"a lasting refusal ends after the retries", true, 3, browse::PageResult::kFailed, 3},
      {"no retry is still one call", true, 0, browse::PageResult::kFailed, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    isam::CloseAllFileBlocks();
    Open();
    browse::LockRetries = c.retries;
    browse::BrowseWindow w = Window();
    browse::ClearPage(w);
    // Armed after Open, so that the first read counted is the first one of the fill and not one of
    // the headers.
    faults.Arm({pf::FileOp::kRead, 1, EIO, -1, c.sticky});
    faults.ResetCounts();
    browse::PageResult r = browse::FillFromTop(w);
    long reads = faults.Calls(pf::FileOp::kRead);
    faults.Disarm();
    EXPECT_EQ(r, c.result);
    if (c.result == browse::PageResult::kDone) {
      EXPECT_EQ(PageKeys(w), Names(0, 19));
      ExpectSoundPage(w, entries);
    } else {
      EXPECT_EQ(isam::ClassifyIsamError(), isam::IsamClass::kLocked);
      EXPECT_EQ(reads, c.reads);
    }
  }
}

// Uses K45 because that fill works in both directions, down to K49 and then up to K30, so the
// setting has to survive the change of direction too.
TEST_F(BrowseTest, FillLockInSingleUserModeChangesNothingAndStaysOn) {
  Write(Entries(50));
  Open();
  browse::LockDuringFill = true;
  browse::BrowseWindow w = Window();
  browse::ClearPage(w);
  ASSERT_EQ(browse::FillFromKey(w, isam::KeyString::From("K45"), 0), browse::PageResult::kDone);
  EXPECT_TRUE(browse::LockDuringFill);
  EXPECT_EQ(PageKeys(w), Names(30, 49));
  EXPECT_EQ(w.cursor, 16);
  EXPECT_EQ(browse::RebuildAt(w, 5), browse::PageResult::kDone);
  EXPECT_TRUE(browse::LockDuringFill);
}

// ---- the browse loop --------------------------------------------------------

std::vector<KeyWord> Repeat(KeyWord k, int n) { return std::vector<KeyWord>(static_cast<size_t>(n), k); }

TEST_F(BrowseTest, CommandsMoveThePageAndTheCursor) {
  struct Case {
    const char* what;
    int entries;
    // ScrollStep for the case. With 20 rows, 19 presses of Down reach row 20 and the next one
    // scrolls. Step 0 scrolls half the window, 10 rows, which leaves K20 on row 11 under K10. Step
    // 1 leaves it on row 20 under K01. A step of 21, more than the rows, counts as half the window
    // again.
    uint16_t step;
    BrowseTest::Call call;
    std::vector<KeyWord> keys;  // Esc follows
    int16_t row;                // the cursor row returned (and highlighted)
    std::string top;            // the key on row 1
    std::string cursorKey;
    size_t shown;
  };
  auto call = [](int16_t row, const std::string& key) {
    BrowseTest::Call c;
    c.row = row;
    c.key = key;
    return c;
  };
  // The range holds K10 to K29, exactly one page, while the current key K40 lies above it. The
  // browse then starts at the last entry of the range; with K05, below it, at the first.
  BrowseTest::Call range = call(0, "K40");
  range.low = "K1";
  range.high = "K29";
  BrowseTest::Call rangeSmall = range;
  rangeSmall.rowCount = 4;
  BrowseTest::Call below = range;
  below.key = "K05";
  // A window below 4 rows is raised to 4 and one above 20 is cut to 20. The End key in these cases
  // makes the size visible: K46 to K49 against K30 to K49.
  BrowseTest::Call tiny = call(0, "K00");
  tiny.rowCount = 2;
  BrowseTest::Call huge = call(0, "K00");
  huge.rowCount = 30;
  BrowseTest::Call lastFirst = call(0, "K00");
  // Carried out before the first key is read, so the list opens at its end although the current
  // key is K00.
  lastFirst.command = browse::BrowseCmd::LastPage;
  // The first of a two-key command. The browse has to hold it back and take the following letter
  // with it, here c for the last page.
  const KeyWord kCtrlQ = pf::AsciiKey(17);

  // PageDown from K00 gives K20; the next finds only ten more entries and stops at K30, with the
  // cursor on row 1 both times. When the page can no longer move, PageDown puts the cursor on the
  // last row instead. PageUp does the same with row 1 at the start of the list.
  const Case cases[] = {
      {"LineDown on the last row with step 0 scrolls ten rows", 50, 0, call(0, "K00"), Repeat(kDown, 20), 11,
       "K10", "K20", 20},
      {"LineDown on the last row with step 1 scrolls one row", 50, 1, call(0, "K00"), Repeat(kDown, 20), 20,
       "K01", "K20", 20},
      {"a step above the rows is half the window", 50, 21, call(0, "K00"), Repeat(kDown, 20), 11, "K10", "K20",
       20},
      {"LineDown at the end of the list", 50, 0, call(0, "K40"), Repeat(kDown, 12), 20, "K30", "K49", 20},
      {"LineUp within the page", 50, 0, call(0, "K00"), {kDown, kDown, kUp}, 2, "K00", "K01", 20},
      {"LineUp on row 1 scrolls half a window", 50, 0, call(0, "K20"), {kUp}, 10, "K10", "K19", 20},
      {"LineUp on row 1 at the start stays", 50, 0, call(0, "K00"), {kUp}, 1, "K00", "K00", 20},
      {"LastPage", 50, 0, call(0, "K00"), {kEnd}, 20, "K30", "K49", 20},
      {"LastPage by Ctrl-Q C", 50, 0, call(0, "K00"), {kCtrlQ, pf::AsciiKey('c')}, 20, "K30", "K49", 20},
      {"FirstPage", 50, 0, call(0, "K00"), {kPgDn, kPgDn, kHome}, 1, "K00", "K00", 20},
      {"PageDown", 50, 0, call(0, "K00"), {kPgDn}, 1, "K20", "K20", 20},
      {"PageDown towards the end", 50, 0, call(0, "K00"), {kPgDn, kPgDn}, 1, "K30", "K30", 20},
      {"PageDown at the end puts the cursor on the last row", 50, 0, call(0, "K00"), {kPgDn, kPgDn, kPgDn}, 20,
       "K30", "K49", 20},
      {"PageUp", 50, 0, call(0, "K30"), {kPgUp}, 1, "K10", "K10", 20},
      {"PageUp near the start", 50, 0, call(0, "K05"), {kPgUp}, 1, "K00", "K00", 20},
      {"PageUp at the start puts the cursor on row 1", 50, 0, call(0, "K00"), {kDown, kDown, kPgUp}, 1, "K00",
       "K00", 20},
      {"Refresh keeps the entry on its row", 50, 0, call(5, "K10"), {kDown, kPlus}, 6, "K06", "K11", 20},
      {"currentRow 25 counts as 0", 50, 0, call(25, "K05"), {}, 1, "K05", "K05", 20},
      {"currentRow -1 counts as 0", 50, 0, call(-1, "K05"), {}, 1, "K05", "K05", 20},
      {"currentRow 5 puts the entry on row 5", 50, 0, call(5, "K10"), {}, 5, "K06", "K10", 20},
      {"too few entries above the current one", 50, 0, call(10, "K03"), {}, 4, "K00", "K03", 20},
      {"a current key above the range shows its end", 50, 0, range, {}, 20, "K10", "K29", 20},
      {"the same in a small window", 50, 0, rangeSmall, {}, 4, "K26", "K29", 4},
      {"a current key below the range shows its start", 50, 0, below, {}, 1, "K10", "K10", 20},
      {"rowCount 2 is 4 rows", 50, 0, tiny, {kEnd}, 4, "K46", "K49", 4},
      {"rowCount 30 is 20 rows", 50, 0, huge, {kEnd}, 20, "K30", "K49", 20},
      {"a command given with the call comes first", 50, 0, lastFirst, {}, 20, "K30", "K49", 20},
      {"one entry: nothing moves", 1, 0, call(0, "K00"), {kDown, kUp, kPgDn, kPgUp, kEnd, kHome, kPlus}, 1,
       "K00", "K00", 1},
      {"keys without a command do nothing", 50, 0, call(3, "K02"),
       {pf::AsciiKey('a'), pf::FunctionKey(1), pf::FunctionKey(7), pf::AsciiKey(1)}, 3, "K00", "K02", 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    isam::CloseAllFileBlocks();
    std::vector<Entry> entries = Entries(c.entries);
    Write(entries);
    Open();
    browse::ScrollStep = c.step;
    // Rows of a larger page of the previous case would otherwise still be in the record and count
    // as shown.
    gRec = Recording();
    pf::ScriptedKeys keys;
    for (KeyWord k : c.keys) keys.Push(k);
    // Esc ends every script, so each run must come back with Leave and result 0 however the keys
    // before it moved the page.
    keys.Push(kEsc);
    Run run = DoBrowse(keys, c.call);
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.command, browse::BrowseCmd::Leave);
    EXPECT_EQ(keys.Remaining(), 0u);
    EXPECT_EQ(run.row, c.row);
    // The row handed back and the row painted as current must agree, as a caller that opens the
    // next browse on the returned row relies on it.
    EXPECT_EQ(HighlightedRow(), c.row);
    std::vector<std::string> shown = Shown();
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.front(), c.top);
    EXPECT_EQ(shown.size(), c.shown);
    EXPECT_EQ(gRec.rows[c.row].key, c.cursorKey);
    ExpectTextsFromOwnRecords(entries);
  }
}

TEST_F(BrowseTest, LineUpOnRowOneAtTheStartReadsThePageAgain) {
  Write(Entries(50));
  Open();
  pf::ScriptedKeys keys{kUp, kEsc};
  Run run = DoBrowse(keys, {});
  EXPECT_EQ(run.row, 1);
  EXPECT_EQ(gRec.builds, 40);  // every row built at the start and again after LineUp
}

TEST_F(BrowseTest, ShiftCommands) {
  Write(Entries(50));
  Open();
  struct Case {
    const char* what;
    uint16_t shift;
    browse::BrowseCommand command;
    std::vector<KeyWord> keys;
    uint16_t after;
  };
  // The shift goes up to 31999 and from there back to 0 by single steps, but it stops at 0 on the
  // left. The far shift to the right sets 32767 directly, above that turning point.
  const Case cases[] = {
      {"ShiftRight from 31999 gives 0", 31999, 0, {kRight}, 0},
      {"ShiftRight", 5, 0, {kRight, kRight}, 7},
      {"ShiftLeft", 5, 0, {kLeft}, 4},
      {"ShiftLeft at 0 does nothing", 0, 0, {kLeft, kLeft}, 0},
      {"ShiftFarRight", 3, browse::BrowseCmd::ShiftFarRight, {}, 32767},
      {"ShiftFarLeft", 300, browse::BrowseCmd::ShiftFarLeft, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gRec = Recording();
    pf::ScriptedKeys keys;
    for (KeyWord k : c.keys) keys.Push(k);
    keys.Push(kEsc);
    // K10 asked for on row 5 puts K06 on row 1, a page on which any unwanted movement caused by a
    // shift is visible.
    Call call;
    call.row = 5;
    call.key = "K10";
    call.shift = c.shift;
    call.command = c.command;
    Run run = DoBrowse(keys, call);
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.shift, c.after);
    // The page stays where it was; a far shift rebuilds it around the cursor.
    EXPECT_EQ(run.row, 5);
    EXPECT_EQ(gRec.rows[5].key, "K10");
    EXPECT_EQ(gRec.rows[1].key, "K06");
  }
}

TEST_F(BrowseTest, LeaveKeepsTheOlderCurrentEntryAndTheNextBrowseShowsItOnTheCursorRow) {
  Write(Entries(50));
  Open();
  pf::ScriptedKeys first{kDown, kDown, kEsc};
  Call call;
  call.key = "K10";
  call.ref = 40;
  Run run = DoBrowse(first, call);
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(run.command, browse::BrowseCmd::Leave);
  // Two presses of Down move the cursor to row 3, which is K12, yet key and reference stay those
  // given to the call. Only a command that hands out an entry, such as Select, replaces them.
  EXPECT_EQ(run.row, 3);
  EXPECT_EQ(run.key, "K10");
  EXPECT_EQ(run.ref, 40);

  gRec = Recording();
  pf::ScriptedKeys second{kEsc};
  // Only the row is taken over. The next browse therefore puts K10, not K12, on row 3 and starts
  // with K08.
  call.row = run.row;
  Run again = DoBrowse(second, call);
  EXPECT_EQ(again.row, 3);
  EXPECT_EQ(gRec.rows[3].key, "K10");
  EXPECT_EQ(gRec.rows[1].key, "K08");
}

TEST_F(BrowseTest, SelectAndCallerCommandsHandTheEntryAndItsRecordBack) {
  std::vector<Entry> entries = Entries(50);
  Write(entries);
  Open();
  // Binds F2 to command 30, which the browse does not know and therefore returns to its caller
  // like Select. TearDown puts the key table back.
  ASSERT_TRUE(browse::AddBrowseCommand(30, 1, pf::FunctionKey(2)));
  struct Case {
    KeyWord key;
    browse::BrowseCommand command;
  };
  for (const Case& c : {Case{kEnter, browse::BrowseCmd::Select}, Case{pf::FunctionKey(2), browse::BrowseCommand{30}}}) {
    SCOPED_TRACE(c.command);
    // Filled with a value that is in no record, so bytes the browse did not write would be
    // noticed, above all those after the 32 bytes of the record.
    std::fill(std::begin(buffer_), std::end(buffer_), 0xEE);
    pf::ScriptedKeys keys{kDown, kDown, c.key};
    Run run = DoBrowse(keys, {});
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.command, c.command);
    EXPECT_EQ(keys.Remaining(), 0u);
    EXPECT_EQ(run.row, 3);
    EXPECT_EQ(run.key, "K02");
    // K02 is the third of 50 entries, so its record is 48. The reference returned and the number
    // in the buffer must both say so.
    EXPECT_EQ(run.ref, entries[2].ref);
    EXPECT_EQ(Le32At(buffer_), 0);
    EXPECT_EQ(Le32At(buffer_ + 4), entries[2].ref);
    EXPECT_EQ(buffer_[kRecordLength], 0) << "the rest of the buffer is cleared";
  }
}

TEST_F(BrowseTest, SelectOnADeletedRecordRefreshesInstead) {
  std::vector<Entry> entries = Entries(50);
  struct Case {
    const char* what;
    bool indexToo;  // the other station also took the entry out of the index
    std::string cursorKey;
    int16_t row;
  };
  // In the first case the index still has K02, so the refresh keeps the cursor on it at row 3. In
  // the second K01 takes over; it has only K00 above it and so cannot stand lower than row 2.
  const Case cases[] = {
      {"record marked deleted, entry still in the index", false, "K02", 3},
      // The entry before the vanished one takes the cursor, on the row as far
      // as the entries above allow.
      {"record and entry deleted", true, "K01", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    isam::CloseAllFileBlocks();
    Write(entries);
    Open();
    gRec = Recording();
    ActionKeys keys;
    keys.Key(kDown).Key(kDown);
    // Runs as Enter is delivered, after the page was painted. The list still shows K02 when Select
    // reads its record and finds it deleted.
    keys.Key(kEnter, [&] { ChangedElsewhere(c.indexToo ? Without(entries, {"K02"}) : entries, {entries[2].ref}); });
    keys.Key(kEsc);
    Run run = DoBrowse(keys, {});
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.command, browse::BrowseCmd::Leave);
    EXPECT_EQ(keys.Remaining(), 0u);
    EXPECT_EQ(run.row, c.row);
    EXPECT_EQ(gRec.rows[c.row].key, c.cursorKey);
    std::vector<std::string> shown = Shown();
    EXPECT_EQ(std::count(shown.begin(), shown.end(), "K02"), c.indexToo ? 0 : 1);
    // One page at the start and one for the refresh, 20 rows each.
    EXPECT_EQ(gRec.builds, 40);
  }
}

TEST_F(BrowseTest, ResultOneWhenTheRangeIsOrBecomesEmpty) {
  {
    SCOPED_TRACE("no entry at all");
    Write({});
    Open();
    pf::ScriptedKeys none;
    EXPECT_EQ(DoBrowse(none, {}).result, 1);
  }
  {
    SCOPED_TRACE("no entry in the range");
    isam::CloseAllFileBlocks();
    Write(Entries(50));
    Open();
    pf::ScriptedKeys none;
    Call call;
    call.low = "K7";
    call.high = "K9";
    EXPECT_EQ(DoBrowse(none, call).result, 1);
  }
  {
    // Rebuilt around a cursor row: the last entry before the current key lies
    // below the range, so there is nothing to show (not an empty page).
    SCOPED_TRACE("no entry in the range, on a cursor row");
    pf::ScriptedKeys none;
    Call call;
    call.row = 5;
    call.key = "K5";
    call.low = "K5";
    call.high = "K9";
    EXPECT_EQ(DoBrowse(none, call).result, 1);
  }
  {
    SCOPED_TRACE("every entry vanished before a refresh");
    ActionKeys keys;
    // The first page is shown normally; the index is empty only when the refresh reads it. The
    // browse must then end by itself, as no key is left to end it.
    keys.Key(kDown).Key(kPlus, [&] { ChangedElsewhere({}); });
    EXPECT_EQ(DoBrowse(keys, {}).result, 1);
    EXPECT_EQ(keys.Remaining(), 0u);
  }
}

TEST_F(BrowseTest, ReadFailureEndsTheBrowseWithResultTwoAndPutsEverythingBack) {
  Write(Entries(50));
  Open();
  // Turned off beforehand, so that the checks after the browse show this caller's setting is put
  // back.
  isam::SetKeyResync(fb_, 1, false);
  pf::SetCurrentAttr(0x1E);
  uint16_t shape = pf::GetCursorShape();
  // The cursor has to be visible at the start. Were it hidden already, finding the same shape
  // afterwards would not show that the browse put it back.
  ASSERT_NE(shape & pf::kCursorHidden, pf::kCursorHidden);
  testing::FaultInjectingFileSystem faults;
  pf::SetHostFileSystem(&faults);
  struct Case {
    const char* what;
    std::vector<KeyWord> keys;
    long nthRead;  // counted from the first key press
  };
  // The first browse reads every page and record it needs; the fault then
  // hits the page operation of the key.
  for (const Case& c : {Case{"at the start", {}, 0}, Case{"at a page down", {kPgDn}, 1}}) {
    SCOPED_TRACE(c.what);
    ActionKeys keys;
    // For the start, the fault is in place before the browse is called, and the browse fails at
    // its first read.
    if (c.nthRead == 0) {
      faults.Arm({pf::FileOp::kRead, 1, EINVAL, -1, true});
    } else {
      keys.Key(c.keys[0], [&] {
        // Without this the page down could be served from the buffers and would never reach the
        // fault. Arming it inside the key's action leaves the reads of the first page untouched.
        isam::DropKeyBuffers(fb_, 1);
        faults.Arm({pf::FileOp::kRead, c.nthRead, EINVAL, -1, true});
      });
    }
    Run run = DoBrowse(keys, {});
    // Disarmed before the checks, so that the next case can read its first page.
    faults.Disarm();
    EXPECT_EQ(run.result, 2);
    EXPECT_FALSE(isam::IsamSuccess);
    EXPECT_EQ(isam::IsamError, isam::kDosError);
    // The setting, the cursor shape and the attribute must come back on the failing path as well,
    // although the painter may have left 0x5A behind.
    EXPECT_FALSE(isam::GetKeyResync(fb_, 1));
    EXPECT_EQ(pf::GetCursorShape(), shape);
    EXPECT_EQ(pf::CurrentAttr(), 0x1E);
  }
}

TEST_F(BrowseTest, TheCursorIsHiddenWhileBrowsingAndTheAttributeKept) {
  Write(Entries(50));
  Open();
  pf::SetCurrentAttr(0x1E);
  uint16_t shape = pf::GetCursorShape();
  isam::SetKeyResync(fb_, 1, false);
  pf::ScriptedKeys keys{kDown, kPgDn, kEsc};
  Run run = DoBrowse(keys, {});
  EXPECT_EQ(run.result, 0);
  EXPECT_FALSE(gRec.cursorShownWhilePainting);
  EXPECT_EQ(pf::GetCursorShape(), shape);
  EXPECT_EQ(pf::CurrentAttr(), 0x1E);
  EXPECT_FALSE(isam::GetKeyResync(fb_, 1));
  EXPECT_TRUE(isam::IsamSuccess);
}

// Fails the test when it is called at all. It returns false, no change, so that a wrong call is
// reported once and the browse can still finish.
bool IdleHookThatMustNotRun(isam::FileBlock*, int) {
  ADD_FAILURE() << "idle hook asked on a single-user fileblock";
  return false;
}

TEST_F(BrowseTest, TheIdleHookIsOnlyAskedForASharedFileBlock) {
  Write(Entries(50));
  Open();
  browse::IdleHook = IdleHookThatMustNotRun;
  pf::ScriptedKeys keys{kDown, kEsc};
  EXPECT_EQ(DoBrowse(keys, {}).result, 0);
}

// ---- the idle wait ----------------------------------------------------------

TEST_F(BrowseTest, IdleWaitSleepsUntilAKeyComesAndLeavesItWaiting) {
  Write(Entries(5));
  Open();
  browse::IdleCheckTicks = 1;  // an index check about every 55 ms
  TimedKeys late;
  // The pause is several checks long, so the wait has to go round more than once before the key
  // arrives.
  late.Key(pf::AsciiKey('x'), 300);
  pf::ScopedKeySource source(&late);
  auto start = std::chrono::steady_clock::now();
  // False means that the wait ended without an index change; true would make the browse refresh
  // its list.
  EXPECT_FALSE(browse::WaitForKeyOrIndexChange(fb_, 1));
  auto waited = std::chrono::steady_clock::now() - start;
  // Slightly under the 300 ms of the key, because that pause started when the source was made, a
  // moment before start was taken.
  EXPECT_GE(waited, std::chrono::milliseconds(290));
  // It slept in the keyboard between the checks instead of looking again and
  // again.
  EXPECT_LT(late.looks, 20);
  // The wait only looks for the key and must not take it, as the browse reads it afterwards as a
  // command.
  ASSERT_TRUE(pf::KeyPressed());
  EXPECT_EQ(pf::ReadKeyWord(), pf::AsciiKey('x'));
}

TEST_F(BrowseTest, IdleWaitEndsWithoutAKeyboard) {
  Write(Entries(5));
  Open();
  // With no source at all there is nothing that could ever end the wait, so it has to return
  // instead of going on for ever.
  pf::ScopedKeySource none(nullptr);
  EXPECT_FALSE(browse::WaitForKeyOrIndexChange(fb_, 1));
}

struct TerminationSeen {
  int signo;
};
// Takes the place of the handler that ends the process. The exception leaves the wait and lets the
// test see that the handler was reached.
void ThrowOnTermination(int signo) { throw TerminationSeen{signo}; }

TEST_F(BrowseTest, IdleWaitGivesWayToATerminationSignal) {
  Write(Entries(5));
  Open();
  pf::InstallTerminationSignals();
  pf::TerminationHandler previous = pf::SetTerminationHandler(ThrowOnTermination);
  // A keyboard that never has a key; a wait that asks it again after the
  // signal, instead of giving way, is told so at once.
  struct KeptWaiting {};
  // Allows one look after the signal, since the wait may ask the keyboard before it notices. A
  // second look throws KeptWaiting, which is not the type expected below, so a wait that ignores
  // the signal fails the test instead of hanging it.
  struct NoKeys : pf::KeySource {
    std::optional<KeyWord> NextKey(int) override {
      if (pf::TerminationRequested() && ++looksAfterSignal > 1) throw KeptWaiting{};
      return std::nullopt;
    }
    int looksAfterSignal = 0;
  } never;
  pf::ScopedKeySource source(&never);
  // The signal is raised before the wait begins: raise returns only after its handler has run, so
  // the request is already there at the first look.
  std::raise(SIGTERM);
  EXPECT_THROW(browse::WaitForKeyOrIndexChange(fb_, 1), TerminationSeen);
  // The request is a process-wide state. Left set, it would make the key sources of later tests
  // return nothing.
  pf::ClearTerminationForTest();
  pf::SetTerminationHandler(previous);
}


// ---- shared fileblocks --------------------------------------------------------

// The fileblock opened for network use; another station is played by a
// second open file description of the same files.
class SharedBrowseTest : public BrowseTest {
 protected:
  // Repeats the steps of the base class instead of calling it, because the engine must be started
  // in network mode, which the base SetUp does not do.
  void SetUp() override {
    dir_.Enter();
    isam::InitIsam(isam::kNetMsNet);
    ASSERT_TRUE(isam::IsamSuccess) << isam::IsamError;
    gRec = Recording();
    savedKeys_ = browse::BrowseKeyBlock;
    pf::ResetScreen();
    browse::LockDuringFill = true;  // as the application sets it in network mode
  }
  void TearDown() override {
    // The other station's files are closed first, which also gives up the locks it still holds,
    // before the base class closes this station's fileblock.
    for (int fd : otherFds_) other_.Close(fd);
    BrowseTest::TearDown();
  }
  void OpenShared() {
    fb_ = nullptr;
    isam::OpenFileBlock(fb_, "fb", true);
    ASSERT_TRUE(isam::IsamSuccess) << isam::IsamError;
    ASSERT_TRUE(isam::IsNetFileBlock(fb_));
  }
  // The other station holds the 4-byte record lock of ref; returns the file
  // description that holds it.
  int LockRecordElsewhere(isam::RecordRef ref) {
    int fd = -1;
    EXPECT_EQ(other_.Open(dir_.File("fb.DAT"), false, &fd), 0);
    // Locks the four state bytes at the start of the record: for record 4 that is bytes 128 to
    // 131. Offset and length must match what the engine locks when it reads the record, or the two
    // would not collide.
    EXPECT_EQ(other_.Lock(fd, int64_t{ref} * kRecordLength, 4), 0);
    // The descriptor stays open until TearDown, as the lock goes when it is closed.
    otherFds_.push_back(fd);
    return fd;
  }
  void UnlockRecordElsewhere(int fd, isam::RecordRef ref) {
    EXPECT_EQ(other_.Unlock(fd, int64_t{ref} * kRecordLength, 4), 0);
  }
  // The other station rewrote the fileblock and told this station so in its
  // change bitmap: the data header, key 1, and "something changed".
  void ChangedByOtherStation(const std::vector<Entry>& entries) {
    // Unlike ChangedElsewhere this leaves fb_ alone. This station has to learn of the change
    // itself, by reading its slot of the bitmap.
    Write(entries);
    int fd = -1;
    ASSERT_EQ(other_.Open(dir_.File("fb.DIA"), false, &fd), 0);
    otherFds_.push_back(fd);
    const int n = fb_->keyCount;
    std::string slot(fb_->net->slotSize, '\0');
    // With one key the bits are 0, 1 and 2, so the first byte of the slot becomes 7. The last bit
    // lies just behind those of the keys and moves when the fileblock has more keys.
    for (int bit : {0, 1, n + 1}) slot[static_cast<size_t>(bit / 8)] |= static_cast<char>(1 << (bit % 8));
    size_t done = 0;
    // The slots follow three leading bytes, one for each station number. The write goes to the
    // slot of this station, the one it reads for changes made by others.
    ASSERT_EQ(other_.WriteAt(fd, slot.data(), slot.size(),
                             3 + int64_t{fb_->net->stationNumber} * fb_->net->slotSize, &done),
              0);
    ASSERT_EQ(done, slot.size());
  }

  pf::HostFileSystem other_;
  std::vector<int> otherFds_;
};

// A fill from a key near the end of the list completes the page upwards
// within the one read lock of the fill: the page as single-user, the fill
// lock still on for the next call, and the read lock given back.
TEST_F(SharedBrowseTest, AFillFromAKeyNearTheEndCompletesThePageUnderItsOneLock) {
  Write(Entries(50));
  OpenShared();
  // The second round starts from what the first left behind, so a setting switched off or a lock
  // not given back would show there.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    browse::BrowseWindow w = Window();
    browse::ClearPage(w);
    ASSERT_EQ(browse::FillFromKey(w, isam::KeyString::From("K45"), 0), browse::PageResult::kDone) << isam::IsamError;
    EXPECT_EQ(PageKeys(w), Names(30, 49));
    EXPECT_EQ(w.cursor, 16);
    EXPECT_TRUE(browse::LockDuringFill);
    EXPECT_FALSE(fb_->net->readLockHeld);
  }
}

TEST_F(SharedBrowseTest, ALockedRecordIsAPlaceholderThatStillScrollsAndIsReadAgainLater) {
  // Equal keys: a placeholder row must still be found again by its own
  // reference, or a scroll would bring its entry in a second time.
  duplicates_ = true;
  std::vector<Entry> entries = {{"A0", 1}, {"A1", 2}, {"A2", 3}, {"D", 4}, {"D", 5}, {"D", 6}, {"Z", 7}};
  Write(entries);
  OpenShared();
  // Record 4 is the first of the three entries with key D, and it will be on row 4 of the first
  // page.
  int fd = LockRecordElsewhere(4);
  browse::BrowseWindow w = Window(4);
  browse::ClearPage(w);
  ASSERT_EQ(browse::FillFromTop(w), browse::PageResult::kDone);
  ASSERT_TRUE(browse::ValidatePage(w));
  EXPECT_EQ(w.rows[4].ref, browse::kPlaceholderRow);
  EXPECT_EQ(w.rows[4].text.View(), "locked");
  EXPECT_EQ(w.rows[3].text.View(), "rec 3");

  int moved = 0;
  ASSERT_EQ(browse::ScrollDown(w, 2, moved), browse::PageResult::kDone);
  EXPECT_EQ(moved, 2);
  ASSERT_TRUE(browse::ValidatePage(w));
  // Two rows down the page is A2 and the three D entries, with the locked one on row 2. If the
  // placeholder had lost its own reference, the search could not tell the D entries apart, and one
  // of them would appear twice or be left out.
  const isam::RecordRef shown[] = {3, browse::kPlaceholderRow, 5, 6};
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(w.rows[i].ref, shown[i - 1]) << "row " << i;
  ASSERT_EQ(browse::ScrollUp(w, 1, moved), browse::PageResult::kDone);
  EXPECT_EQ(moved, 1);
  // One row up the page is A1, A2 and the first two D entries, so the placeholder moves to row 3.
  EXPECT_EQ(w.rows[1].ref, 2);
  EXPECT_EQ(w.rows[3].ref, browse::kPlaceholderRow);

  // The placeholder stays until a rebuild reads the record again.
  UnlockRecordElsewhere(fd, 4);
  ASSERT_TRUE(browse::ValidatePage(w));
  EXPECT_EQ(w.rows[3].ref, browse::kPlaceholderRow);
  // EntryOf supplies the entry behind the placeholder. The refresh then finds the first D again
  // and not one of its equals, as reference 4 on row 3 shows.
  w.current = w.EntryOf(3);
  w.cursor = 3;
  ASSERT_EQ(browse::RefillKeepingRow(w, true), browse::PageResult::kDone);
  EXPECT_EQ(w.cursor, 3);
  EXPECT_EQ(w.rows[3].ref, 4);
  EXPECT_EQ(w.rows[3].text.View(), "rec 4");
}

TEST_F(SharedBrowseTest, ARecordLockedForAMomentIsReadAgainNotShownAsLocked) {
  Write(Entries(4));
  OpenShared();
  browse::BrowseWindow w = Window(4);
  browse::ClearPage(w);
  ASSERT_EQ(browse::FillFromTop(w), browse::PageResult::kDone);
  // The first record lock asked of the data file is refused, as when another
  // station is reading that record at the same moment.
  testing::FaultInjectingFileSystem faults;
  // Put in place only after the fill, so that the locks counted are those of the validation alone.
  pf::SetHostFileSystem(&faults);
  faults.Arm({pf::FileOp::kLock, 2, EAGAIN, -1, false});  // 1: the read lock, 2: the first record
  bool built = browse::ValidatePage(w);
  // Taken out before the first ASSERT, which may leave the test at once.
  pf::SetHostFileSystem(nullptr);
  ASSERT_TRUE(built);
  for (int i = 1; i <= 4; ++i) EXPECT_NE(w.rows[i].ref, browse::kPlaceholderRow) << "row " << i;
  EXPECT_EQ(w.rows[1].text.View(), "rec " + std::to_string(w.rows[1].ref));
}

TEST_F(SharedBrowseTest, SelectOnALockedRecordGoesOnBrowsingAndHandsItOutOnceFree) {
  std::vector<Entry> entries = Entries(30);
  Write(entries);
  OpenShared();
  const isam::RecordRef k02 = entries[2].ref;
  int fd = LockRecordElsewhere(k02);
  ActionKeys keys;
  std::string placeholderText;
  // The action runs before the second Down is handled, when row 3 shows what the first page build
  // painted there.
  keys.Key(kDown).Key(kDown, [&] { placeholderText = gRec.rows[3].text; });
  keys.Key(kEnter);  // on the placeholder: nothing happens
  // The lock is released just before the refresh, which then reads record 28 and replaces the
  // placeholder. The next Enter finds a real row and hands it out.
  keys.Key(kPlus, [&] { UnlockRecordElsewhere(fd, k02); });
  keys.Key(kEnter);
  Run run = DoBrowse(keys, {});
  EXPECT_EQ(placeholderText, "locked");
  EXPECT_EQ(keys.Remaining(), 0u);
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(run.command, browse::BrowseCmd::Select);
  EXPECT_EQ(run.key, "K02");
  EXPECT_EQ(run.ref, k02);
  EXPECT_EQ(Le32At(buffer_ + 4), k02);
  EXPECT_EQ(gRec.rows[3].text, "rec " + std::to_string(k02));

  // A record that another station locks after the page was built: Select
  // re-reads the page, which now shows the placeholder, and browsing goes on.
  gRec = Recording();
  ActionKeys again;
  // The page was built while K01 could still be read. The lock comes with the Enter, so it is the
  // read for Select that meets it.
  again.Key(kDown).Key(kEnter, [&] { LockRecordElsewhere(entries[1].ref); }).Key(kEsc);
  Run second = DoBrowse(again, {});
  EXPECT_EQ(second.result, 0);
  EXPECT_EQ(second.command, browse::BrowseCmd::Leave);
  EXPECT_EQ(gRec.rows[2].text, "locked");
  EXPECT_EQ(gRec.builds, 40);
}

TEST_F(SharedBrowseTest, AnIdleListIsRefreshedWhenAnotherStationChangesTheIndex) {
  std::vector<Entry> entries = Entries(30);
  Write(entries);
  OpenShared();
  // Nothing but this hook can notice the change: no key comes for 800 ms, and Esc would end the
  // browse without a refresh.
  browse::IdleHook = browse::WaitForKeyOrIndexChange;
  browse::IdleCheckTicks = 2;
  std::vector<Entry> changed = entries;
  // Sorts between K01 and K02, so the refresh shows it on row 3 and the cursor stays with K01 on
  // row 2.
  changed.push_back({"K01A", 31});
  TimedKeys keys;
  // The change is written as Down is delivered, after the first page was built, so that page does
  // not have the new entry yet.
  keys.Key(kDown, 0, [&] { ChangedByOtherStation(changed); });
  // With two ticks between checks, about 110 ms, the pause leaves time for several of them before
  // the browse ends.
  keys.Key(kEsc, 800);
  Run run = DoBrowse(keys, {});
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(run.command, browse::BrowseCmd::Leave);
  EXPECT_EQ(run.row, 2);
  EXPECT_EQ(gRec.rows[2].key, "K01");
  EXPECT_EQ(gRec.rows[3].key, "K01A");
  EXPECT_EQ(gRec.rows[3].text, "rec 31");
  // One refresh: the change bit is cleared when the change is taken in.
  EXPECT_EQ(gRec.builds, 40);
}

TEST_F(SharedBrowseTest, RowsWhoseRecordsAnotherStationCutOffAreReadAgainFromTheIndex) {
  // K00..K29 on refs 30..1: the first page names the last slots.
  Write(Entries(30));
  OpenShared();
  browse::BrowseWindow w = Window(4);
  browse::ClearPage(w);
  ASSERT_EQ(browse::FillFromTop(w), browse::PageResult::kDone);
  ASSERT_TRUE(browse::ValidatePage(w));
  EXPECT_EQ(w.rows[1].ref, 30);
  // Between the fill and the next build another station rewrites the
  // catalogue with 10 records: the rows' refs lie beyond the data file.
  w.cursor = 2;
  // The new file has records 1 to 10, while the page still names 30 to 27. Reading these finds
  // nothing, so the rows have to be taken from the index again, where K00 now has record 10.
  ChangedByOtherStation(Entries(10));
  ASSERT_TRUE(browse::ValidatePage(w)) << isam::IsamError;
  // Reading the page again must not move the cursor off its row, as K01 still exists.
  EXPECT_EQ(w.cursor, 2);
  const char* keys[] = {"K00", "K01", "K02", "K03"};
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(w.rows[i].key.View(), keys[i - 1]) << "row " << i;
    EXPECT_EQ(w.rows[i].ref, 11 - i) << "row " << i;
    EXPECT_EQ(w.rows[i].text.View(), "rec " + std::to_string(11 - i)) << "row " << i;
  }
}

// Also when another station holds up the look at the data file's length
// (the lock after the record's own) through one whole wait of the engine:
// that is a wait, not damage.
TEST_F(SharedBrowseTest, SelectOnARecordAnotherStationCutOffShowsThePageAsItIsNow) {
  for (bool heldUp : {false, true}) {
    SCOPED_TRACE(heldUp ? "the look held up" : "");
    Write(Entries(30));
    OpenShared();
    gRec = Recording();
    testing::FaultInjectingFileSystem faults;
    pf::SetHostFileSystem(&faults);
    int refused = 0;
    ActionKeys keys;
    keys.Key(kDown)
        .Key(kEnter,
             [&] {
               ChangedByOtherStation(Entries(10));
               if (!heldUp) return;
               testing::FaultInjectingFileSystem::Fault f;
               f.op = pf::FileOp::kLock;
               // Picks the third lock after Enter, the one around the look at the file's length,
               // and refuses it again and again because the fault is sticky.
               f.nth = 3;  // 1: the read's read lock, 2: the record's lock
               f.error = EAGAIN;
               f.sticky = true;
               f.before = [&] {
                 // Counts the refusals and ends the fault after as many as fit into one whole wait
                 // of the engine. The first wait thus fails completely, and a later try succeeds.
                 if (++refused == isam::kReadLockTimeOut / isam::kLockRetryDelay) faults.Disarm();
               };
               faults.Arm(f);
             })
        .Key(kEsc);
    Run run = DoBrowse(keys, {});
    // Restored before the fileblock is closed and before faults goes out of scope at the end of
    // the round.
    pf::SetHostFileSystem(nullptr);
    // Proves that the wait really ran to its end in the second round, and that the first met no
    // refusal.
    EXPECT_EQ(refused, heldUp ? isam::kReadLockTimeOut / isam::kLockRetryDelay : 0);
    EXPECT_EQ(keys.Remaining(), 0u);
    EXPECT_EQ(run.result, 0) << isam::IsamError;
    EXPECT_EQ(run.command, browse::BrowseCmd::Leave);
    EXPECT_EQ(gRec.rows[2].key, "K01");
    // K01 had record 29 when Enter was pressed and has record 9 among the ten entries, so the text
    // shows that the page comes from the new files.
    EXPECT_EQ(gRec.rows[2].text, "rec 9");
    // The next round writes the files again and opens them afresh.
    isam::CloseFileBlock(fb_);
  }
}

}  // namespace
}  // namespace qelmarn
